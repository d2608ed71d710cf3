// SIGTERM to a host under request load, admin changes and a flood it cannot
// keep up with, again and again: no crash, every stop within the host's
// --stop-timeout, exit 0. VARO_RELIABILITY_STOPS sets how many stops
// (scripts/soak: 100).
#include "CHostRun.h"
#include "CNatsSoakDriver.h"
#include "CThreadState.h"

#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <sstream>
#include <thread>

namespace
{
using namespace std::chrono_literals;

const char* const s_token = "shutdown-test-token-9e41";
// Half of it goes to draining the bridge's backlog; a sanitized host
// closes its services several times slower: a timing of the sanitizer,
// not of the stop.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
const double s_stopTimeout = 4;
#else
const double s_stopTimeout = 2;
#endif
// What a stop may take beyond --stop-timeout: the signal's way to the host
// and the end of a process, a sanitizer's exit included (ThreadSanitizer
// waits 1 s at the exit of a process that still has threads).
const double s_exitSlack = 4;

int Setting(const char* name, int fallback)
{
    const char* value = std::getenv(name);
    return value && std::atoi(value) > 0 ? std::atoi(value) : fallback;
}

std::string Tail(const std::string& text, std::size_t lines)
{
    // The last `lines` lines, the final line break aside.
    std::size_t at = text.size() > 0 && text.back() == '\n' ? text.size() - 1 : text.size();
    while (lines-- > 0 && at != std::string::npos && at > 0)
        at = text.rfind('\n', at - 1);
    return at == std::string::npos || at == 0 ? text : text.substr(at + 1);
}

// The load of one stop: requests through the echo, admin register/
// unregister rounds and a flood into the counter, each on a thread of its
// own until Finish. The flood comes last: it shares the host's arrival
// queue with the other two and, once it is ahead, may keep their replies
// past any timeout, so it would hide whether they work at all.
class CStopLoad
{
public:
    explicit CStopLoad(const std::string& url)
        : m_requests(url, "shutdown requests", Settings()), m_flood(url, "shutdown flood", Settings())
    {
        m_threads.emplace_back([this] { m_requests.Requests(~std::uint64_t(0)); });
        m_threads.emplace_back([this] {
            for (int i = 0; !m_finish; ++i)
            {
                const std::string address = "sd.dynamic." + std::to_string(i % 4);
                const std::string document =
                    i % 2 == 0 ? "<varoSvcRegister><Address>" + address +
                                     "</Address><RegOpt>SUBSCRIBED</RegOpt><Dispatcher>d</Dispatcher></varoSvcRegister>"
                               : "<varoSvcUnRegister><Address>" + address + "</Address></varoSvcUnRegister>";
                std::string status;
                const std::string reply = m_requests.AdminRequest("sd.admin", document, s_token, 500ms, status);
                if (status == "ok")
                    ++m_adminDone;
                std::lock_guard<std::mutex> lock(m_adminLock);
                m_adminStatus = status.empty() ? "(no reply)" : status;
                m_adminReply = reply;
            }
        });
    }

    // Empty once the host answers requests, has made an admin change and
    // the flood is well ahead of it; otherwise what is missing.
    std::string Underway()
    {
        if (!m_requests.AwaitEchoes(50, 30s))
            return "echoes within 30 s: " + m_requests.EchoCounts().Text() + " (50 wanted)";
        if (!WaitUntil([this] { return m_adminDone != 0; }, 30s, 5ms))
        {
            std::lock_guard<std::mutex> lock(m_adminLock);
            return "no admin change answered \"ok\" within 30 s; the last reply: " + m_adminStatus + ": " +
                   m_adminReply;
        }
        m_threads.emplace_back([this] {
            while (!m_finish)
                m_floodSent += m_flood.Publish(10000).m_sent;
        });
        // More than a host takes in while the signal is on its way.
        return WaitUntil([this] { return m_floodSent >= 50000; }, 30s)
                   ? ""
                   : "the flood sent only " + std::to_string(m_floodSent) + " in 30 s";
    }

    ~CStopLoad() { Finish(); }

    void Finish()
    {
        m_finish = true;
        m_requests.EndSending();
        m_flood.EndSending();
        for (std::thread& thread : m_threads)
            if (thread.joinable())
                thread.join();
    }

private:
    static CSoakSettings Settings()
    {
        CSoakSettings settings;
        settings.m_echoAddress = "sd.echo";
        settings.m_floodAddress = "sd.flood";
        settings.m_window = 64;
        settings.m_timeout = 500ms;
        return settings;
    }

    CNatsSoakDriver m_requests;
    CNatsSoakDriver m_flood;
    std::atomic<bool> m_finish {false};
    std::atomic<int> m_adminDone {0};
    std::atomic<std::uint64_t> m_floodSent {0};
    std::mutex m_adminLock; // guards m_adminStatus, m_adminReply
    std::string m_adminStatus, m_adminReply;
    std::vector<std::thread> m_threads;
};

TEST(ShutdownTest, EveryStopUnderLoadEndsCleanlyWithinTheStopTimeout)
{
    const int stops = Setting("VARO_RELIABILITY_STOPS", 10);
    CNatsServer server;
    CHostOptions options;
    options.m_busUrl = server.Url();
    options.m_subjects = {{"sd.echo", "SUBSCRIBED"}, {"sd.flood", "SUBSCRIBED"}, {"sd.flood.report", "SUBSCRIBED"},
                          {"sd.admin", "SUBSCRIBED"}};
    options.m_components = {CHostOptions::Echo("sd.echo"), CHostOptions::Counter("sd.flood", "sd.flood.report"),
                            CHostOptions::Gateway("sd.admin")};
    // The close's wait for the server to confirm what the host sent last
    // comes behind the flood: with a connect timeout far beyond the stop
    // timeout, only the stop's own bound keeps that wait inside the stop.
    options.m_settings = {std::string("VARO_ADMIN_TOKEN=") + s_token, "VARO_BUS_CONNECT_TIMEOUT_MS=30000"};
    options.m_stopTimeout = s_stopTimeout;

    int crashed = 0, late = 0, unclean = 0;
    std::vector<double> seconds;
    std::ostringstream faults;
    for (int i = 1; i <= stops; ++i)
    {
        CHostRun host("shutdown", options);
        CStopLoad load(server.Url());
        const std::string missing = load.Underway();
        ASSERT_EQ(missing, "") << "stop " << i << ": the host on " << server.Url()
                               << " is not under load; stderr:\n" << Tail(host.Err(), 15) << "trace:\n"
                               << Tail(host.Trace(), 30);
        const CHostEnd end = host.Stop(SIGTERM, std::chrono::milliseconds(static_cast<long>(s_stopTimeout * 1000) + 10000));
        load.Finish();
        seconds.push_back(end.m_seconds);
        const bool crash = end.m_signal != 0;
        const bool over = end.m_killed || end.m_seconds > s_stopTimeout + s_exitSlack;
        const bool bad = !crash && !over && end.m_code != 0;
        crashed += crash;
        late += over;
        unclean += bad;
        if (crash || over || bad)
            faults << "stop " << i << ": " << end.Text() << "; host stderr:\n"
                   << Tail(host.Err(), 15) << "trace:\n" << Tail(host.Trace(), 10) << "\n";
    }
    std::sort(seconds.begin(), seconds.end());
    std::ostringstream figures;
    figures << "stops under load: " << stops << ", crashed " << crashed << ", over " << s_stopTimeout << " s + "
            << s_exitSlack << " s slack " << late << ", other exit than 0 " << unclean << "; stop seconds min "
            << seconds.front() << ", median " << seconds[seconds.size() / 2] << ", max " << seconds.back() << "\n";
    std::cout << figures.str();
    EXPECT_EQ(crashed + late + unclean, 0) << figures.str() << faults.str();
}
} // namespace
