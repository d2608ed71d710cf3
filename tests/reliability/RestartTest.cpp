// The nats-server restarted under request traffic, by SIGTERM and by
// SIGKILL in turn: the host stays up, its registrations come back after
// each restart, and requests are lost only around the outages.
// VARO_RELIABILITY_RESTARTS sets how many restarts (scripts/soak: 10).
#include "CHostRun.h"
#include "CNatsSoakDriver.h"
#include "CThreadState.h"

#include <gtest/gtest.h>

#include <signal.h>

#include <cstdlib>
#include <iostream>
#include <sstream>
#include <thread>

namespace
{
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

int Setting(const char* name, int fallback)
{
    const char* value = std::getenv(name);
    return value && std::atoi(value) > 0 ? std::atoi(value) : fallback;
}

double Since(Clock::time_point from, Clock::time_point to)
{
    return std::chrono::duration<double>(to - from).count();
}

struct COutage
{
    int m_signal;
    Clock::time_point m_start; // the signal to the server
    Clock::time_point m_back;  // the first echo after the restart
    std::uint64_t m_lost = 0;
};

TEST(RestartTest, TheHostRidesOutServerRestartsUnderTraffic)
{
    const int restarts = Setting("VARO_RELIABILITY_RESTARTS", 4);
    // A request waits this long for its echo; the loss allowed around an
    // outage starts this long before it, for requests already on the wire.
    const auto patience = 1000ms;
    CNatsServer server;
    CHostOptions options;
    options.m_busUrl = server.Url();
    options.m_subjects = {{"rs.echo", "SUBSCRIBED"}, {"rs.count", "SHARED"}, {"rs.count.report", "UNIQUE"}};
    options.m_components = {CHostOptions::Echo("rs.echo"), CHostOptions::Counter("rs.count", "rs.count.report")};
    CHostRun host("restarts", options);
    CSoakSettings settings;
    settings.m_echoAddress = "rs.echo";
    settings.m_floodAddress = "rs.count";
    settings.m_reportAddress = "rs.count.report";
    settings.m_window = 32;
    settings.m_timeout = patience;
    CNatsSoakDriver driver(server.Url(), "restart driver", settings);
    driver.AwaitEcho();

    CSoakFigures figures;
    std::thread traffic([&] { figures = driver.Requests(~std::uint64_t(0)); });
    std::vector<COutage> outages;
    std::string failure;
    for (int i = 0; i < restarts && failure.empty(); ++i)
    {
        // Traffic flows before each outage.
        const std::uint64_t before = driver.EchoCounts().m_distinct;
        if (!driver.AwaitEchoes(before + 200, 30s))
        {
            failure = "no echoes flowed before restart " + std::to_string(i + 1);
            break;
        }
        COutage outage {i % 2 == 0 ? SIGTERM : SIGKILL, Clock::now(), {}};
        server.Stop(outage.m_signal);
        server.Start();
        // The echo's registration is back when a probe of its own is answered.
        const bool back = WaitUntil([&] { return driver.Request("rs.echo", "probe", 100ms) == "probe"; }, 30s, 0ms);
        outage.m_back = Clock::now();
        if (!back)
            failure = "no echo within 30 s after restart " + std::to_string(i + 1) + " (signal " +
                      std::to_string(outage.m_signal) + ") of the server on " + server.Url();
        outages.push_back(outage);
        if (!host.Running())
            failure = "the host ended at restart " + std::to_string(i + 1) + ": " + host.Err();
    }
    const std::uint64_t last = driver.EchoCounts().m_distinct;
    const bool flowing = driver.AwaitEchoes(last + 200, 30s);
    driver.EndSending();
    traffic.join();
    ASSERT_EQ(failure, "") << "stderr of the host: " << host.Err() << "\ntrace: " << host.Trace();
    EXPECT_TRUE(flowing) << "no echoes after the last restart";

    // Every registration is back: the echo answered above; the counter's
    // SHARED and UNIQUE addresses answer too.
    EXPECT_NO_THROW(driver.Flood(1000));
    const CSoakCounts counted = driver.AskReport();
    EXPECT_EQ(counted.m_distinct, 1000u) << counted.Text();

    std::uint64_t outside = 0;
    std::ostringstream where;
    for (const Clock::time_point sent : driver.LostRequestTimes())
    {
        bool inside = false;
        for (COutage& outage : outages)
            if (sent >= outage.m_start - patience && sent <= outage.m_back)
            {
                ++outage.m_lost;
                inside = true;
                break;
            }
        if (!inside && ++outside <= 5)
            where << " sent " << Since(outages.front().m_start, sent) << " s after the first outage began;";
    }
    std::ostringstream report;
    report << "restarts: " << outages.size() << ", requests " << figures.Text() << "\n";
    for (std::size_t i = 0; i < outages.size(); ++i)
        report << "  restart " << i + 1 << " by signal " << outages[i].m_signal << ": the echo answers again after "
               << Since(outages[i].m_start, outages[i].m_back) << " s, " << outages[i].m_lost << " requests lost\n";
    std::cout << report.str();
    EXPECT_EQ(outside, 0u) << "requests lost outside the outages:" << where.str() << "\n" << report.str();
    EXPECT_EQ(figures.m_seen.m_duplicated, 0u) << report.str();
    std::string samples;
    for (const std::string& sample : driver.CorruptedEchoes())
        samples += " '" + sample + "'";
    EXPECT_EQ(figures.m_seen.m_corrupted, 0u) << "corrupted echoes, the first of them:" << samples << "\n" << report.str();
    const CHostEnd end = host.Stop(SIGTERM, 30s);
    EXPECT_EQ(end.m_code, 0) << "the host after the restarts: " << end.Text() << "; stderr: " << host.Err();
}
} // namespace
