#ifndef TESTS_SUPPORT_CTHREADSTATE_H
#define TESTS_SUPPORT_CTHREADSTATE_H

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <string>

// What the kernel says of one thread of this process, for a test that must
// know another thread is blocked (inside a wait it cannot see into), not
// merely that some time has passed.
class CThreadState
{
public:
    // Of the calling thread.
    CThreadState();

    // Blocked, in an interruptible wait.
    bool Sleeping() const;
    // Grows each time the thread blocks.
    long VoluntarySwitches() const;

private:
    std::string Read(const char* file) const;

    pid_t m_tid;
};

// Polls `condition` every `period` until it holds (true) or `timeout` has
// passed (false). A condition that is costly to ask (a request, a scrape, a
// child's output read back) is asked less often with a longer period.
bool WaitUntil(const std::function<bool()>& condition,
               std::chrono::milliseconds timeout = std::chrono::seconds(10),
               std::chrono::milliseconds period = std::chrono::milliseconds(1));

#endif
