#ifndef MESSAGING_CSTOPDEADLINE_H
#define MESSAGING_CSTOPDEADLINE_H

#include <chrono>

// When the process's stop must be over. A host that promises to stop
// within a limit sets it when the stop begins; a transport whose close
// waits on its server bounds that wait by what is left, so that a server
// slow to answer (behind a flood) costs the stop what it could not confirm
// rather than the whole stop.
class CStopDeadline
{
public:
    using CClock = std::chrono::steady_clock;

    static void Set(CClock::time_point deadline);
    static void Clear();
    // How long a wait inside the stop may take: `wanted`, or half of what is
    // left of the stop if that is less (the other half is for the rest of
    // the stop), zero once it has passed. `wanted` while no stop is set.
    static std::chrono::milliseconds Budget(std::chrono::milliseconds wanted);
};

#endif
