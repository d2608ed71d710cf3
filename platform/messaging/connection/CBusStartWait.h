#ifndef MESSAGING_CBUSSTARTWAIT_H
#define MESSAGING_CBUSSTARTWAIT_H

#include <chrono>

// The pause of a transport that waits at its start for a server to come
// (VARO_BUS_START_WAIT_MS). The wait runs inside a service's init, where
// the host cannot stop it with the reactor: a host told to stop while it
// loads its services gives the wait up here, and every wait of the process
// returns at once from then on.
class CBusStartWait
{
public:
    // Returns after `pause`, or earlier (false) once the start is given up.
    static bool Pause(std::chrono::milliseconds pause);
    static void GiveUp();
    static bool GivenUp();
};

#endif
