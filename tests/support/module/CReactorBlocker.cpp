/*
 * Two flags under one mutex form a handshake: Block queues a notification and waits until the
 * handler reports itself held, and the handler waits for Release.
 */
#include "CReactorBlocker.h"

#include <ace/Reactor.h>

#include <chrono>

CReactorBlocker::~CReactorBlocker()
{
    Release();
    ACE_Reactor::instance()->purge_pending_notifications(this, ACE_Event_Handler::ALL_EVENTS_MASK);
    // A dispatch already running cannot be withdrawn: wait until it has left.
    CUniqueLock lock(m_mutex);
    lock.WaitFor(m_changed, std::chrono::seconds(10), [this]() REQUIRES(m_mutex) { return !m_held; });
}

bool CReactorBlocker::Block()
{
    {
        CLockGuard lock(m_mutex);
        // Reset before notifying: a flag left over from an earlier Release would let the handler
        // leave at once, and Block could miss that it was held.
        m_released = false;
    }
    if (ACE_Reactor::instance()->notify(this, ACE_Event_Handler::EXCEPT_MASK) == -1)
        return false;
    CUniqueLock lock(m_mutex);
    return lock.WaitFor(m_changed, std::chrono::seconds(10), [this]() REQUIRES(m_mutex) { return m_held; });
}

void CReactorBlocker::Release()
{
    CLockGuard lock(m_mutex);
    m_released = true;
    m_changed.notify_all();
}

int CReactorBlocker::handle_exception(ACE_HANDLE)
{
    CUniqueLock lock(m_mutex);
    m_held = true;
    m_changed.notify_all();
    lock.Wait(m_changed, [this]() REQUIRES(m_mutex) { return m_released; });
    m_held = false;
    m_changed.notify_all();
    return 0;
}
