// Three nats-servers routed on loopback, host A on the first, host B on the
// second, the test's client on the third: SHARED spreads across the hosts,
// A's UNIQUE address is refused to B, and when A's server dies A moves to
// another server within a bounded time with its registrations.
#include "CHostRun.h"
#include "CNatsSoakDriver.h"
#include "CThreadState.h"

#include <gtest/gtest.h>

#include <signal.h>

#include <array>
#include <functional>
#include <iostream>
#include <memory>
#include <thread>

namespace
{
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

const char* const s_token = "cluster-test-token-51c2";
std::string RegisterUnique(const std::string& address)
{
    return "<varoSvcRegister><Address>" + address + "</Address><RegOpt>UNIQUE</RegOpt><Dispatcher>d</Dispatcher>"
           "</varoSvcRegister>";
}

class ClusterTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        std::array<int, 3> routes {CNatsServer::FreePort(), CNatsServer::FreePort(), CNatsServer::FreePort()};
        for (std::size_t i = 0; i < 3; ++i)
        {
            std::string config = "cluster { name: varo-reliability, host: 127.0.0.1, port: " +
                                 std::to_string(routes[i]) + ", routes: [";
            const char* separator = "";
            for (std::size_t j = 0; j < 3; ++j)
                if (j != i)
                {
                    config += separator + std::string(" \"nats-route://127.0.0.1:") + std::to_string(routes[j]) + "\"";
                    separator = ",";
                }
            m_servers[i] = std::make_unique<CNatsServer>(config + " ] }");
        }
        m_a = StartHost("A", 0, {{"cl.single", "UNIQUE"}}, {});
        m_b = StartHost("B", 1, {{"cl.admin", "SUBSCRIBED"}},
                        {CHostOptions::Gateway("cl.admin")});
        CSoakSettings settings;
        settings.m_floodAddress = "cl.work";
        m_driver = std::make_unique<CNatsSoakDriver>(m_servers[2]->Url(), "cluster driver", settings);
        m_claimProbe = std::make_unique<CNatsSoakDriver>(m_servers[1]->Url(), "cluster claim probe", CSoakSettings {});
        // Both hosts serve through the routes: the cluster is formed.
        ASSERT_TRUE(Serving(Clock::now() + 30s));
    }

    // A host on server `home`, with a counter on the SHARED cl.work and an
    // echo of its own. Its URL names only that server: the client library
    // shuffles a list, and the servers of the cluster announce each other,
    // which is what the host fails over to.
    std::unique_ptr<CHostRun> StartHost(const std::string& name, std::size_t home,
                                        std::vector<std::pair<std::string, std::string>> subjects,
                                        std::vector<std::string> components)
    {
        CHostOptions options;
        options.m_busUrl = m_servers[home]->Url();
        subjects.insert(subjects.end(), {{"cl.work", "SHARED"}, {"cl.report." + name, "SUBSCRIBED"},
                                         {"cl.echo." + name, "SUBSCRIBED"}});
        options.m_subjects = subjects;
        options.m_components = {CHostOptions::Echo("cl.echo." + name),
                                CHostOptions::Counter("cl.work", "cl.report." + name)};
        options.m_components.insert(options.m_components.end(), components.begin(), components.end());
        options.m_settings = {std::string("VARO_ADMIN_TOKEN=") + s_token};
        return std::make_unique<CHostRun>("cluster-" + name, options);
    }

    bool Probe(const std::string& echo, std::chrono::milliseconds within)
    {
        return WaitUntil([&] { return m_driver->Request(echo, "probe", 100ms) == "probe"; }, within, 0ms);
    }

    // Whether everything the checks rely on has reached the servers the test
    // talks through, by the deadline: each host's echo and report answer on
    // the third server, each takes a share of cl.work published there, A's
    // hold of cl.single answers a claim on B's server, and B's admin
    // gateway, which the checks ask once each time, answers on the third
    // server. A host's subscriptions cross the routes one by one, after a
    // move too, so that one of them answering proves nothing of the others.
    ::testing::AssertionResult Serving(Clock::time_point deadline)
    {
        // Polls, since a request that finds no interest returns at once.
        const auto until = [&](const std::function<bool()>& answered) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
            return WaitUntil(answered, left, 10ms);
        };
        for (const char* host : {"A", "B"})
        {
            const std::string echo = std::string("cl.echo.") + host, report = std::string("cl.report.") + host;
            if (!until([&] { return m_driver->Request(echo, "probe", 100ms) == "probe"; }))
                return ::testing::AssertionFailure() << echo << " does not answer on the third server "
                                                     << m_servers[2]->Url();
            CSoakCounts counts;
            if (!until([&] { return CSoakCounts::Parse(m_driver->Request(report, "report", 100ms), counts); }))
                return ::testing::AssertionFailure() << report << " does not answer on the third server";
        }
        if (!until([&] {
                const auto [a, b] = Share(20, deadline);
                return a.m_distinct > 0 && b.m_distinct > 0;
            }))
            return ::testing::AssertionFailure() << "the hosts do not both take a share of cl.work published on the "
                                                    "third server";
        if (!until([&] {
                return m_claimProbe->Request("_VARO.UNIQUE.cl.single", "cluster claim probe", 100ms).rfind("held ", 0) ==
                       0;
            }))
            return ::testing::AssertionFailure() << "host A's hold of cl.single does not answer a claim on B's server "
                                                 << m_servers[1]->Url();
        if (!until([&] {
                std::string status;
                m_driver->AdminRequest("cl.admin", "<varoSvcInfo/>", s_token, 100ms, status);
                return status == "ok";
            }))
            return ::testing::AssertionFailure() << "host B's gateway cl.admin does not answer on the third server";
        return ::testing::AssertionSuccess();
    }

    CSoakCounts Report(const std::string& host)
    {
        CSoakCounts counts;
        const std::string text = m_driver->Request("cl.report." + host, "report", 5s);
        EXPECT_TRUE(CSoakCounts::Parse(text, counts)) << "host " << host << " gave no report: '" << text << "'";
        return counts;
    }

    // Publishes `count` on cl.work and waits until the two counters have
    // them all (or the deadline); gives what each host counted of them.
    std::pair<CSoakCounts, CSoakCounts> Share(std::uint64_t count, Clock::time_point deadline)
    {
        const CSoakCounts a0 = Report("A"), b0 = Report("B");
        EXPECT_EQ(m_driver->Publish(count).m_sent, count);
        CSoakCounts a, b;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        WaitUntil(
            [&] {
                a = Report("A").Since(a0);
                b = Report("B").Since(b0);
                return a.m_received + b.m_received >= count;
            },
            left, 0ms);
        return {a, b};
    }

    // Floods cl.work and gives each host's share of it.
    std::pair<std::uint64_t, std::uint64_t> Spread(std::uint64_t count)
    {
        const auto [a, b] = Share(count, Clock::now() + 30s);
        EXPECT_EQ(a.m_distinct + b.m_distinct, count) << "A: " << a.Text() << ", B: " << b.Text();
        EXPECT_EQ(a.m_duplicated + b.m_duplicated + a.m_corrupted + b.m_corrupted, 0u)
            << "A: " << a.Text() << ", B: " << b.Text();
        return {a.m_distinct, b.m_distinct};
    }

    // B's claim of a UNIQUE address, through B's admin gateway: the reply's
    // status, ": " and its contents.
    std::string ClaimFromB(const std::string& address)
    {
        std::string status;
        const std::string reply = m_driver->AdminRequest("cl.admin", RegisterUnique(address), s_token, 10s, status);
        return status + ": " + reply;
    }

    std::array<std::unique_ptr<CNatsServer>, 3> m_servers;
    std::unique_ptr<CHostRun> m_a, m_b;
    std::unique_ptr<CNatsSoakDriver> m_driver;
    // A plain client on B's server, where B's claims are decided.
    std::unique_ptr<CNatsSoakDriver> m_claimProbe;
};

TEST_F(ClusterTest, SharedSpreadsUniqueHoldsAndAHostMovesWhenItsServerDies)
{
    const auto before = Spread(2000);
    EXPECT_GT(before.first, 0u) << "SHARED cl.work: host A got none of 2000";
    EXPECT_GT(before.second, 0u) << "SHARED cl.work: host B got none of 2000";
    // An address nobody holds B may claim: what refuses cl.single is A's hold.
    const std::string free = ClaimFromB("cl.free");
    EXPECT_EQ(free.rfind("ok: ", 0), 0u) << "B's gateway refused an unheld UNIQUE address: " << free;
    const std::string held = ClaimFromB("cl.single");
    EXPECT_EQ(held.rfind("error: ", 0), 0u) << "B took A's UNIQUE cl.single: " << held;

    const Clock::time_point killed = Clock::now();
    m_servers[0]->Stop(SIGKILL);
    ASSERT_TRUE(Probe("cl.echo.A", 20s)) << "host A did not answer within 20 s after its server " << m_servers[0]->Url()
                                         << " was killed; its trace: " << m_a->Trace();
    const double moved = std::chrono::duration<double>(Clock::now() - killed).count();
    std::cout << "host A answered again " << moved << " s after its server was killed\n";
    EXPECT_TRUE(m_a->Running());
    ASSERT_TRUE(Serving(Clock::now() + 20s)) << "after A's move; its trace: " << m_a->Trace();

    // Its registrations came along: the SHARED one still takes a share, the
    // UNIQUE one still refuses B.
    const auto after = Spread(2000);
    EXPECT_GT(after.first, 0u) << "host A got none of cl.work after the move";
    EXPECT_GT(after.second, 0u) << "host B got none of cl.work after A's move";
    const std::string stillHeld = ClaimFromB("cl.single");
    EXPECT_EQ(stillHeld.rfind("error: ", 0), 0u) << "B took A's UNIQUE cl.single after A moved: " << stillHeld;
    std::cout << "B's claim of cl.single after A moved: " << stillHeld << "\n";

    for (auto* host : {&m_a, &m_b})
    {
        const CHostEnd end = (*host)->Stop(SIGTERM, 30s);
        EXPECT_EQ(end.m_code, 0) << end.Text() << "; stderr: " << (*host)->Err();
    }
}
} // namespace
