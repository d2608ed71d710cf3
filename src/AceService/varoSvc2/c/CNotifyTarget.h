#ifndef VAROSVC2_CNOTIFYTARGET_H
#define VAROSVC2_CNOTIFYTARGET_H

#include "CMutex.h"

#include <ace/Event_Handler.h>

#include <condition_variable>

// Stands in for the service in the reactor's notification queue and hands
// each notification on to the service's handle_output while the service is
// attached. A notification that the reactor has already taken from its queue
// cannot be withdrawn, so the target outlives its service: the destructor of
// the service detaches it and keeps it as long as the module is loaded.
class CNotifyTarget : public ACE_Event_Handler
{
public:
    explicit CNotifyTarget(ACE_Event_Handler& service) : m_service(&service) {}
    int handle_output(ACE_HANDLE handle) override;
    // Waits for a call in progress and refuses every later one.
    void Detach();
    // Takes a detached target into the module's keeping.
    static void Keep(CNotifyTarget* target);

private:
    CMutex m_lock;
    std::condition_variable m_idle;
    ACE_Event_Handler* m_service GUARDED_BY(m_lock);
    int m_inside GUARDED_BY(m_lock) = 0;
};

#endif
