#pragma once

#include <chrono>
#include <memory>
#include <string>

class CServiceNotifier;

// Exit codes of varo-host; docs/operations.md lists them for operators.
enum EHostExit : int
{
    HOST_EXIT_OK = 0,              // stopped by SIGINT or SIGTERM, every service closed
    HOST_EXIT_USAGE = 1,           // bad command line
    HOST_EXIT_CONFIG = 2,          // svc.conf missing, unreadable or broken, or a service failed to load
    HOST_EXIT_STOP_TIMEOUT = 3,    // closing the services took longer than the stop timeout
    HOST_EXIT_RUNTIME = 4,         // the host itself failed while running (signals, reactor)
    HOST_EXIT_BUS_LOST = 5,        // the bus connection was closed for good; a supervisor should start it again
};

// The Service Configurator host: loads the services of one svc.conf, runs
// the reactor event loop on the calling thread until SIGINT or SIGTERM, and
// closes every service (fini, then its deleter) before returning.
class CHost
{
public:
    // `drainShare` (0 to 1) is the part of the stop timeout a stop gives to
    // draining the services before it ends the event loop.
    CHost(std::string svcConf, std::chrono::milliseconds stopTimeout, double drainShare = s_defaultDrainShare);
    ~CHost();

    static constexpr double s_defaultDrainShare = 0.5;

    // Runs until stopped; returns one of EHostExit. Call once per process,
    // from main and before any other thread exists.
    int Run();

private:
    int Load();
    // A stop signal cut the load short: says so, and what the exit is.
    int StopBeforeServing(int signo, int loaded);
    int Serve();
    int CloseServices(const char* why);
    static void SuspendServices();
    // Leaves the bus with every service that can be drained and waits, until
    // `deadline` at most, for them to dispatch what they had taken; the
    // reactor thread goes on running meanwhile.
    static void DrainServices(std::chrono::steady_clock::time_point deadline);
    static void ReopenTraceFiles();
    static int CountServices();
    // ACE_Service_Config::open, out of line. ACE is not instrumented, so
    // ThreadSanitizer names a lock taken inside it by the caller of this
    // frame, CHost::Load, whatever the compiler inlines (tests/tsan.supp).
    __attribute__((noinline)) static int OpenServiceConfig(int argc, char* argv[]);

    std::string m_svcConf;
    std::chrono::milliseconds m_stopTimeout;
    double m_drainShare;
    // Tells a service manager (NOTIFY_SOCKET) when the host serves and stops.
    std::unique_ptr<CServiceNotifier> m_notifier;
};
