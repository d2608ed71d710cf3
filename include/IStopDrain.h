#ifndef ISTOPDRAIN_H
#define ISTOPDRAIN_H

#include <chrono>

// A service that a stopping host drains before it ends the reactor's event
// loop: it leaves its bus for new arrivals, and its handlers go on taking
// what it had already received, on the reactor thread as ever. The host
// finds the interface with dynamic_cast on the service object, calls
// BeginDrain on its stop thread while the reactor thread still runs, waits
// until Drained holds or the drain's deadline has passed, and only then
// suspends the services, ends the event loop and closes them. A service
// without it is suspended at once.
class IStopDrain
{
public:
    virtual ~IStopDrain() = default;

    // Leaves the bus for new arrivals; returns once the bus has confirmed
    // that it sends no more, or at `deadline`. Never on the reactor thread,
    // which goes on dispatching meanwhile.
    virtual void BeginDrain(std::chrono::steady_clock::time_point deadline) = 0;
    // True once everything taken from the bus has been handed to the
    // dispatch (the last handler may still be running on the reactor
    // thread; the end of the event loop waits for it). From any thread.
    virtual bool Drained() = 0;
};

#endif
