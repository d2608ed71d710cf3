#ifndef TESTS_SUPPORT_MODULE_CREACTORBLOCKER_H
#define TESTS_SUPPORT_MODULE_CREACTORBLOCKER_H

#include "CMutex.h"

#include <ace/Event_Handler.h>

#include <condition_variable>

// Holds the reactor thread inside a handler of its own, so that
// notifications for the service queue up behind it until Release.
class CReactorBlocker : public ACE_Event_Handler
{
public:
    CReactorBlocker() = default;
    ~CReactorBlocker() override; // releases, and withdraws what is still queued

    // Returns once the reactor thread is held (false: not within 10 s).
    bool Block();
    void Release();

    int handle_exception(ACE_HANDLE) override;

private:
    CMutex m_mutex;
    std::condition_variable m_changed;
    bool m_held GUARDED_BY(m_mutex) = false;
    bool m_released GUARDED_BY(m_mutex) = false;
};

#endif
