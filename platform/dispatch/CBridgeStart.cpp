/*
 * Holds one process-wide flag, false until a start fails, that the latest report overwrites.
 */
#include "dispatch/CBridgeStart.h"

#include <atomic>

namespace
{
std::atomic<bool> s_lastFailed {false};
} // namespace

void CBridgeStart::Failed()
{
    s_lastFailed.store(true);
}

void CBridgeStart::Succeeded()
{
    s_lastFailed.store(false);
}

bool CBridgeStart::LastFailed()
{
    return s_lastFailed.load();
}
