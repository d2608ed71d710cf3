/*
 * Keeps the process's liveness and readiness in process-wide state: a heartbeat record and a
 * readiness record, each behind its own lock, and an atomic time stamp. A reactor timer renews the
 * stamp, and Live compares its age with the bound from the environment. Ready combines the states
 * stored by SetReady with the answers of probes it calls at that moment. Starts and stops of the
 * heartbeat are counted, so a start that succeeded needs one stop.
 */
#include "metrics/CHealth.h"

#include "CMutex.h"
#include "CNXException.h"
#include "KVLocation.h"

#include <ace/Event_Handler.h>
#include <ace/Reactor.h>
#include <ace/Time_Value.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <utility>
#include <vector>

namespace
{
using CClock = std::chrono::steady_clock;

// Steady-clock ticks of the last beat; 0 stands for no heartbeat, which Live takes as live.
// Relaxed access is enough, as the value protects no other data.
std::atomic<CClock::rep> s_lastBeat {0};

std::int64_t Now()
{
    return CClock::now().time_since_epoch().count();
}

// Lives as long as the process: a reactor may be inside handle_timeout
// while the last user stops the heartbeat, and a handler is not freed
// under it.
class CHeartbeatHandler : public ACE_Event_Handler
{
public:
    int handle_timeout(const ACE_Time_Value&, const void*) override
    {
        CHealth::Beat();
        return 0;
    }
};

struct CHeartbeat
{
    CMutex m_lock;
    int m_users GUARDED_BY(m_lock) = 0;
    // The reactor of the first start, on which the last stop cancels the timer; null while no
    // timer is scheduled.
    ACE_Reactor* m_reactor GUARDED_BY(m_lock) = nullptr;
    CHeartbeatHandler* const m_handler = new CHeartbeatHandler;
};

CHeartbeat& Heartbeat()
{
    // Never freed, so that a stop made while static objects are being destroyed still finds its
    // lock.
    static CHeartbeat* const heartbeat = new CHeartbeat;
    return *heartbeat;
}

struct CReadiness
{
    // Held while probes run, so that RemoveProbe can promise that a probe
    // it removed is not running.
    CMutex m_lock;
    std::map<std::string, std::pair<bool, std::string>> m_told GUARDED_BY(m_lock);
    // The owner pointer is only compared, never dereferenced.
    std::vector<std::pair<const void*, CHealth::CProbe>> m_probes GUARDED_BY(m_lock);
};

CReadiness& Readiness()
{
    // Never freed either: a service may remove its probe late in the process's exit.
    static CReadiness* const readiness = new CReadiness;
    return *readiness;
}
} // namespace

std::chrono::milliseconds CHealth::Bound()
{
    const char* setting = std::getenv("VARO_HEALTH_BOUND_MS");
    if (setting == nullptr || *setting == '\0')
        return std::chrono::milliseconds(5000);
    char* end = nullptr;
    const long long value = std::strtoll(setting, &end, 10);
    // The check on `end` refuses trailing text such as "5s". The range check also covers overflow,
    // where strtoll returns the largest or smallest long long.
    if (*end != '\0' || value <= 0 || value > 3600000)
        throw CNXException(KV_LOCATION("CHealth::Bound"), 0,
                           std::string("VARO_HEALTH_BOUND_MS=\"") + setting +
                               "\" is not a number of milliseconds from 1 to 3600000: correct or unset it");
    return std::chrono::milliseconds(value);
}

// The interval is a quarter of the bound, kept between 10 ms and 1 s: a bound of 5000 gives 1000,
// 400 gives 100 and 20 gives 10. Bound may throw, and it runs before the user is counted.
void CHealth::StartHeartbeat(ACE_Reactor* reactor)
{
    // Several beats within the bound, so that one late timer does not fail
    // a reading; at most one a second, so that an idle host stays idle.
    const std::chrono::milliseconds interval =
        std::max(std::chrono::milliseconds(10), std::min(std::chrono::milliseconds(1000), Bound() / 4));
    CHeartbeat& heartbeat = Heartbeat();
    CLockGuard guard(heartbeat.m_lock);
    if (heartbeat.m_users++ > 0)
        return;
    Beat();
    // ACE takes seconds and microseconds: 1000 ms becomes (1, 0) and 250 ms becomes (0, 250000).
    const ACE_Time_Value every(interval.count() / 1000, static_cast<suseconds_t>(interval.count() % 1000 * 1000));
    if (reactor->schedule_timer(heartbeat.m_handler, nullptr, every, every) == -1)
    {
        heartbeat.m_users = 0;
        throw CNXException(KV_LOCATION("CHealth::StartHeartbeat"), 0,
                           "the reactor refused the heartbeat timer that /healthz reads; the host is short of "
                           "resources: restart it");
    }
    heartbeat.m_reactor = reactor;
}

void CHealth::StopHeartbeat() noexcept
{
    CHeartbeat& heartbeat = Heartbeat();
    CLockGuard guard(heartbeat.m_lock);
    // A stop without a matching start is ignored, so the count cannot go below zero.
    if (heartbeat.m_users == 0 || --heartbeat.m_users > 0)
        return;
    heartbeat.m_reactor->cancel_timer(heartbeat.m_handler);
    heartbeat.m_reactor = nullptr;
    // Nothing watches the reactor any more: a later start begins afresh.
    s_lastBeat.store(0, std::memory_order_relaxed);
}

void CHealth::Beat() noexcept
{
    s_lastBeat.store(Now(), std::memory_order_relaxed);
}

// With a bound of 5000 ms, a stamp exactly 5000 ms old still passes, while one of 6200 ms fails
// and is reported with that age. The bound is read anew at each call, so a bad setting throws from
// here, though not while the stamp is 0.
bool CHealth::Live(std::string& reason)
{
    const CClock::rep last = s_lastBeat.load(std::memory_order_relaxed);
    if (last == 0)
        return true;
    const CClock::duration age = CClock::duration(Now() - last);
    const std::chrono::milliseconds bound = Bound();
    if (age <= bound)
        return true;
    reason = "the reactor thread has not answered for " +
             std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(age).count()) +
             " ms (bound: VARO_HEALTH_BOUND_MS=" + std::to_string(bound.count()) +
             "): a handler is blocking it; look at the handlers' traces or take a stack of the host";
    return false;
}

void CHealth::SetReady(const std::string& part, bool ready, const std::string& reason)
{
    CReadiness& readiness = Readiness();
    CLockGuard guard(readiness.m_lock);
    readiness.m_told[part] = {ready, reason};
}

void CHealth::Forget(const std::string& part)
{
    CReadiness& readiness = Readiness();
    CLockGuard guard(readiness.m_lock);
    readiness.m_told.erase(part);
}

void CHealth::AddProbe(const void* owner, CProbe probe)
{
    CReadiness& readiness = Readiness();
    CLockGuard guard(readiness.m_lock);
    // A second probe of the same owner replaces the first in place and keeps its position in the
    // order of asking.
    for (auto& known : readiness.m_probes)
        if (known.first == owner)
        {
            known.second = std::move(probe);
            return;
        }
    readiness.m_probes.emplace_back(owner, std::move(probe));
}

void CHealth::RemoveProbe(const void* owner) noexcept
{
    CReadiness& readiness = Readiness();
    CLockGuard guard(readiness.m_lock);
    for (auto at = readiness.m_probes.begin(); at != readiness.m_probes.end(); ++at)
        if (at->first == owner)
        {
            readiness.m_probes.erase(at);
            return;
        }
}

// Appends to `reasons` without clearing it: told parts first, by name, then probes in the order
// they were added. A told part's line starts with its name; a probe's reason is written as given,
// so the probe has to say what it speaks for.
bool CHealth::Ready(std::string& reasons)
{
    CReadiness& readiness = Readiness();
    CLockGuard guard(readiness.m_lock);
    bool ready = true;
    const auto add = [&](const std::string& part, const std::string& reason) {
        ready = false;
        reasons += part + ": " + (reason.empty() ? std::string("not ready") : reason) + "\n";
    };
    for (const auto& told : readiness.m_told)
        if (!told.second.first)
            add(told.first, told.second.second);
    for (const auto& probe : readiness.m_probes)
    {
        std::string reason;
        // Starts as false so that a probe which throws a std::exception counts as unready, and the
        // remaining probes are still asked.
        bool answer = false;
        try
        {
            answer = probe.second(reason);
        }
        catch (const std::exception& error)
        {
            reason = std::string("its readiness could not be read: ") + error.what();
        }
        if (!answer)
        {
            ready = false;
            reasons += reason + "\n";
        }
    }
    return ready;
}
