/*
 * Pauses threads on a condition variable that a process-wide flag, never reset, cuts short.
 */
#include "messaging/connection/CBusStartWait.h"

#include "CMutex.h"

#include <condition_variable>

namespace
{
CMutex s_mutex;
std::condition_variable s_changed;
bool s_givenUp GUARDED_BY(s_mutex) = false;
} // namespace

bool CBusStartWait::Pause(std::chrono::milliseconds pause)
{
    CUniqueLock lock(s_mutex);
    // The predicate makes an earlier GiveUp() count and spurious wake-ups not; true means the
    // pause ran out.
    return !lock.WaitFor(s_changed, pause, []() REQUIRES(s_mutex) { return s_givenUp; });
}

void CBusStartWait::GiveUp()
{
    {
        CLockGuard lock(s_mutex);
        s_givenUp = true;
    }
    s_changed.notify_all();
}

bool CBusStartWait::GivenUp()
{
    CLockGuard lock(s_mutex);
    return s_givenUp;
}
