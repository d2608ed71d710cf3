#include "CNotifyTarget.h"

#include <memory>
#include <vector>

int CNotifyTarget::handle_output(ACE_HANDLE handle)
{
    ACE_Event_Handler* service = nullptr;
    {
        CLockGuard guard(m_lock);
        service = m_service;
        if (service != nullptr)
            ++m_inside;
    }
    if (service == nullptr)
        return 0; // the service it was posted for, and its count, are gone
    const int result = service->handle_output(handle);
    CLockGuard guard(m_lock);
    if (--m_inside == 0)
        m_idle.notify_all();
    return result;
}

void CNotifyTarget::Detach()
{
    CUniqueLock guard(m_lock);
    m_service = nullptr;
    guard.Wait(m_idle, [this]() REQUIRES(m_lock) { return m_inside == 0; });
}

// Detached targets live as long as the module: a notification the reactor
// had already taken when its service went away still finds one. They cannot
// usefully outlive the module, whose code they run, so they go with its
// static objects (a host that unloads the module at exit leaks nothing).
void CNotifyTarget::Keep(CNotifyTarget* target)
{
    static CMutex s_lock;
    static std::vector<std::unique_ptr<CNotifyTarget>> s_kept;
    CLockGuard guard(s_lock);
    s_kept.emplace_back(target);
}
