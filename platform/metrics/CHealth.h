#ifndef METRICS_CHEALTH_H
#define METRICS_CHEALTH_H

#include <chrono>
#include <functional>
#include <string>

class ACE_Reactor;

// What the process says of its own health, process-wide: whether it is
// live (its reactor thread still answers) and whether it is ready (every
// part that has a say is ready). The metrics endpoint serves both as
// "/healthz" and "/readyz"; a host may read them too, to tell its
// supervisor.
//
// Liveness: a timer on the reactor stamps a heartbeat; the process is live
// while the last stamp is younger than the bound (the setting
// VARO_HEALTH_BOUND_MS, 5000 by default).
//
// Readiness: parts that are told (SetReady: the host, which knows when
// every service has started) and parts that are asked at each reading
// (probes: a service, which looks at its bus and its registrations then).
// Ready when none of them says otherwise.
class CHealth
{
public:
    using CProbe = std::function<bool(std::string& reason)>;

    // The heartbeat runs on `reactor` while at least one user wants it:
    // the first start schedules its timer (and stamps at once), the last
    // stop cancels it. A second reactor is not watched.
    static void StartHeartbeat(ACE_Reactor* reactor);
    static void StopHeartbeat() noexcept;
    // Stamps the heartbeat now: what the timer does on the reactor thread.
    static void Beat() noexcept;
    // Whether the last stamp is within the bound; `reason` says why not.
    // Live while no heartbeat was ever started: nothing watches a reactor.
    static bool Live(std::string& reason);
    // The bound, from VARO_HEALTH_BOUND_MS. Throws CNXException for a
    // setting that is not a positive number of milliseconds.
    static std::chrono::milliseconds Bound();

    // A told part: `ready`, or not for `reason`. A part told again takes
    // the new state; Forget withdraws it.
    static void SetReady(const std::string& part, bool ready, const std::string& reason = std::string());
    static void Forget(const std::string& part);
    // An asked part, one per owner. Once RemoveProbe returns, the probe of
    // `owner` is not running, nor will it run. Probes run under the lock
    // that these calls take: a probe takes no lock that a caller of them
    // may hold (the ACE service repository's, held through a service's init
    // and fini).
    static void AddProbe(const void* owner, CProbe probe);
    static void RemoveProbe(const void* owner) noexcept;
    // Every part's answer: true when none is unready; else `reasons` holds
    // each unready part's reason, one a line.
    static bool Ready(std::string& reasons);
};

#endif
