/*
 * Keeps one process-wide stop deadline in an atomic, set and read without a lock, and cuts waits
 * to fit it.
 */
#include "messaging/connection/CStopDeadline.h"

#include <algorithm>
#include <atomic>

namespace
{
// Nanoseconds since the clock's epoch; 0 while no stop is set.
std::atomic<long long> s_deadline {0};
} // namespace

void CStopDeadline::Set(CClock::time_point deadline)
{
    // At least 1, as 0 means that no stop is set.
    s_deadline.store(std::max<long long>(1, deadline.time_since_epoch().count()));
}

void CStopDeadline::Clear() { s_deadline.store(0); }

std::chrono::milliseconds CStopDeadline::Budget(std::chrono::milliseconds wanted)
{
    const long long deadline = s_deadline.load();
    if (deadline == 0)
        return wanted;
    const CClock::duration left = CClock::time_point(CClock::duration(deadline)) - CClock::now();
    if (left <= CClock::duration::zero())
        return std::chrono::milliseconds(0);
    // With 3 s left, a wanted 5 s becomes 1.5 s.
    return std::min(wanted, std::chrono::duration_cast<std::chrono::milliseconds>(left / 2));
}
