/*
 * Blocks SIGINT and SIGTERM, then polls for them; Block must come first, or the default action
 * ends the process before Take can see them.
 */
#include "CSignalWait.h"

#include <signal.h>

#include <ctime>

namespace
{
sigset_t StopSet()
{
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGINT);
    sigaddset(&stop, SIGTERM);
    return stop;
}
} // namespace

bool CSignalWait::Block()
{
    const sigset_t stop = StopSet();
    return pthread_sigmask(SIG_BLOCK, &stop, nullptr) == 0;
}

int CSignalWait::Take()
{
    const sigset_t stop = StopSet();
    // A zero timeout makes sigtimedwait poll; with nothing pending it returns -1, which becomes 0.
    const timespec now {0, 0};
    const int signal = sigtimedwait(&stop, nullptr, &now);
    return signal > 0 ? signal : 0;
}
