#pragma once

#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <thread>

// SIGINT and SIGTERM end the reactor event loop, taken by sigwait on a
// thread of our own rather than by a handler in signal context.
// BlockInProcess() must run before any other thread exists (before the
// service configuration is opened) so that every thread a service starts
// inherits the blocked mask and the signals reach only the waiting thread.
class CStopSignals
{
public:
    // Blocks SIGINT and SIGTERM on the calling thread; returns false (errno
    // kept) when the mask cannot be set.
    static bool BlockInProcess();

    CStopSignals() = default;
    ~CStopSignals();
    CStopSignals(const CStopSignals&) = delete;
    CStopSignals& operator=(const CStopSignals&) = delete;

    // Starts the waiting thread, which ends ACE_Reactor::instance()'s event
    // loop on the first SIGINT or SIGTERM.
    void Start();
    // Ends the waiting thread if no signal came; safe to call twice.
    void Stop();

    // The signal that ended the loop, or 0 if none did.
    int Received() const { return m_received.load(); }

private:
    void WaitLoop();

    std::thread m_thread;
    std::atomic<int> m_received{0};
    std::atomic<bool> m_stopping{false};
};
