/*
 * Keeps the stop signals pending through Block, so that Take can collect one with a zero-timeout
 * poll.
 */
#include "CSignalWait.h"

#include "KVStopSignals.h"

#include <signal.h>

#include <ctime>

namespace
{
const KVStopSignals s_signals;
} // namespace

bool CSignalWait::Block()
{
    return s_signals.Block() == 0;
}

int CSignalWait::Take()
{
    const timespec now {0, 0};
    const int signal = sigtimedwait(&s_signals.Set(), nullptr, &now);
    return signal > 0 ? signal : 0;
}
