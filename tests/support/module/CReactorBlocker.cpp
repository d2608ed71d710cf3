/*
 * Parks the reactor thread inside handle_exception: Block queues a notification and waits for
 * m_held, Release sets m_released to let the handler return. Both flags are guarded by m_mutex,
 * and their waiters share m_changed.
 */
#include "CReactorBlocker.h"

#include <ace/Reactor.h>

#include <chrono>

CReactorBlocker::~CReactorBlocker()
{
    Release();
    ACE_Reactor::instance()->purge_pending_notifications(this, ACE_Event_Handler::ALL_EVENTS_MASK);
    // A dispatch already running cannot be withdrawn: wait until it has left.
    std::unique_lock<std::mutex> lock(m_mutex);
    m_changed.wait_for(lock, std::chrono::seconds(10), [this] { return !m_held; });
}

bool CReactorBlocker::Block()
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // Cleared before the notify: a true left by an earlier Release would let the handler
        // return at once, and Block could miss the short time m_held is set.
        m_released = false;
    }
    if (ACE_Reactor::instance()->notify(this, ACE_Event_Handler::EXCEPT_MASK) == -1)
        return false;
    std::unique_lock<std::mutex> lock(m_mutex);
    return m_changed.wait_for(lock, std::chrono::seconds(10), [this] { return m_held; });
}

void CReactorBlocker::Release()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_released = true;
    m_changed.notify_all();
}

int CReactorBlocker::handle_exception(ACE_HANDLE)
{
    std::unique_lock<std::mutex> lock(m_mutex);
    m_held = true;
    m_changed.notify_all();
    m_changed.wait(lock, [this] { return m_released; });
    m_held = false;
    m_changed.notify_all();
    return 0;
}
