#pragma once

#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <functional>
#include <thread>

// SIGINT and SIGTERM stop the host and SIGHUP asks it to reopen its log
// files, all taken by sigwait on a thread of our own rather than by a
// handler in signal context.
// BlockInProcess() must run before any other thread exists (before the
// service configuration is opened) so that every thread a service starts
// inherits the blocked mask and the signals reach only the waiting thread.
class CStopSignals
{
public:
    // Blocks SIGINT, SIGTERM and SIGHUP on the calling thread; returns false
    // (errno kept) when the mask cannot be set.
    static bool BlockInProcess();

    // `onStop` runs on the waiting thread for the first SIGINT or SIGTERM,
    // with the signal; it is to end ACE_Reactor::instance()'s event loop.
    // `onHangup` runs there for every SIGHUP until then.
    CStopSignals(std::function<void(int)> onStop, std::function<void()> onHangup);
    ~CStopSignals();
    CStopSignals(const CStopSignals&) = delete;
    CStopSignals& operator=(const CStopSignals&) = delete;

    void Start();
    // Ends the waiting thread if no signal came, or waits for `onStop` to
    // return if one did; safe to call twice.
    void Stop();

    // The signal that ended the loop, or 0 if none did.
    int Received() const { return m_received.load(); }

private:
    void WaitLoop();

    std::function<void(int)> m_onStop;
    std::function<void()> m_onHangup;
    std::thread m_thread;
    std::atomic<int> m_received{0};
    std::atomic<bool> m_stopping{false};
};
