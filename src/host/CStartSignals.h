#pragma once

#include <atomic>
#include <thread>

// Takes SIGINT and SIGTERM while the host loads its services. A service's
// init may wait (a bridge waiting for its server, VARO_BUS_START_WAIT_MS),
// and the reactor that a stop normally ends does not run yet: the signal
// gives that wait up, and the host stops once the loading is over. SIGHUP
// stays pending until the host serves.
class CStartSignals
{
public:
    CStartSignals();
    // Stops watching; a signal that comes later stays pending for the
    // serving host's own signal thread.
    ~CStartSignals();
    CStartSignals(const CStartSignals&) = delete;
    CStartSignals& operator=(const CStartSignals&) = delete;

    void Stop();
    // The stop signal taken, or 0 if none came.
    int Received() const { return m_received.load(); }

private:
    void Watch();

    std::atomic<bool> m_done{false};
    std::atomic<int> m_received{0};
    std::thread m_thread;
};
