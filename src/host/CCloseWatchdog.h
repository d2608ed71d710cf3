#pragma once

#include "CMutex.h"

#include <chrono>
#include <condition_variable>
#include <string>
#include <thread>

// Bounds the time a shutdown step may take. A service whose fini never
// returns would otherwise keep the host alive after it was told to stop;
// when the limit passes, the watchdog writes one line to stderr and ends the
// process at once with the given exit code.
class CCloseWatchdog
{
public:
    CCloseWatchdog(std::chrono::milliseconds limit, std::string what, int exitCode);
    ~CCloseWatchdog();
    CCloseWatchdog(const CCloseWatchdog&) = delete;
    CCloseWatchdog& operator=(const CCloseWatchdog&) = delete;

private:
    void Watch();

    std::chrono::milliseconds m_limit;
    std::string m_what;
    int m_exitCode;
    CMutex m_mutex;
    std::condition_variable m_done;
    bool m_finished GUARDED_BY(m_mutex) = false;
    std::thread m_thread;
};
