// The figures of `varo admin stats --json` after a scripted run of known
// traffic through a real varo-host on a nats-server of the test's own:
// requests answered by the echo, requests whose answer cannot leave, and a
// flood into a component too slow for it, so that the host drops some.
#include "CChildProcess.h"
#include "CNatsServer.h"
#include "CThreadState.h"

#include <gtest/gtest.h>
#include <nats/nats.h>

#include <signal.h>
#include <unistd.h>

#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace
{
using namespace std::chrono_literals;

// The numbers of one object of the JSON text: the one that follows
// `anchor` (the first object when empty), up to its first '}' or '{'.
std::map<std::string, std::uint64_t> Figures(const std::string& json, const std::string& anchor)
{
    std::map<std::string, std::uint64_t> figures;
    std::size_t at = json.find(anchor);
    if (at == std::string::npos)
        return figures;
    at += anchor.size();
    const std::size_t end = json.find_first_of("{}", at);
    while (at < end)
    {
        const std::size_t open = json.find('"', at);
        if (open >= end)
            break;
        const std::size_t close = json.find('"', open + 1);
        const std::string name = json.substr(open + 1, close - open - 1);
        at = close + 1;
        if (at < json.size() && json[at] == ':' && at + 1 < json.size() && std::isdigit(static_cast<unsigned char>(json[at + 1])))
        {
            std::size_t digits = at + 1;
            while (digits < json.size() && std::isdigit(static_cast<unsigned char>(json[digits])))
                ++digits;
            figures[name] = std::stoull(json.substr(at + 1, digits - at - 1));
            at = digits;
        }
        else if (at < json.size() && json[at] == ':' && at + 1 < json.size() && json[at + 1] == '"')
            at = json.find('"', at + 2) + 1; // a text value
    }
    return figures;
}

class AdminStatsProcessTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        std::string pattern = (std::filesystem::temp_directory_path() / "varo-stats-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        m_dir = pattern;
        std::ofstream(m_dir + "/cfg.xml")
            << "<varoSvc><Contact>stats run</Contact><Description>known traffic</Description>"
               "<ReceiveBuffer>4096</ReceiveBuffer><Subjects>"
               "<Subject Name=\"varo.admin\" RegOpt=\"SUBSCRIBED\"/>"
               "<Subject Name=\"stats.echo\" RegOpt=\"SUBSCRIBED\"/>"
               "<Subject Name=\"stats.sink\" RegOpt=\"SUBSCRIBED\"/>"
               "</Subjects></varoSvc>\n";
        // The sink spends 20 ms on each message: a flood fills the host's
        // small arrival bound at once.
        std::ofstream(m_dir + "/svc.conf")
            << "dynamic varoSvc2 Service_Object * " VARO_SVC_MODULE ":_make_varoSvc2() \"-f " << m_dir
            << "/cfg.xml\"\n"
               "dynamic varoEcho Service_Object * " VARO_ECHO_MODULE ":_make_varoEcho() \"-a stats.echo\"\n"
               "dynamic varoAdminGateway Service_Object * " VARO_GATEWAY_MODULE
               ":_make_varoAdminGateway() \"-a varo.admin\"\n"
               "dynamic FloodSink Service_Object * " VARO_FLOOD_SINK ":_make_FloodSink() \"-a stats.sink -m "
            << m_dir << "/sink.marker -d 20000\"\n";
        const char* tsan = std::getenv("TSAN_OPTIONS");
        m_host = std::make_unique<CChildProcess>(
            std::vector<std::string> {VARO_HOST_BINARY, "-f", m_dir + "/svc.conf"},
            std::vector<std::string> {"VARO_BUS_URL=" + m_nats.Url(), "SITE_NAME=statstest",
                                      "VARO_ARRIVAL_MAX_MSGS=4", "VARO_BUS_MAX_PENDING=4",
                                      "VARO_TRACE=*=1,2@file:" + m_dir + "/host-trace.log",
                                      std::string("TSAN_OPTIONS=") + (tsan ? std::string(tsan) + ":" : "") +
                                          "suppressions=" VARO_HOST_TSAN_SUPPRESSIONS},
            m_dir + "/host.out", m_dir + "/host.err");
        const auto loaded = [this] { return ReadFile(m_dir + "/host.out").find("loaded from") != std::string::npos; };
        ASSERT_TRUE(WaitUntil([&] { return loaded() || !m_host->Running(); }, 30s, 10ms)) << "varo-host did not start";
        ASSERT_TRUE(loaded()) << "varo-host ended: " << ReadFile(m_dir + "/host.err");
        ASSERT_EQ(natsConnection_ConnectTo(&m_plain, m_nats.Url().c_str()), NATS_OK);
    }

    void TearDown() override
    {
        natsConnection_Destroy(m_plain);
        if (m_host)
        {
            m_host->Signal(SIGTERM);
            EXPECT_EQ(m_host->Wait(30s), 0) << ReadFile(m_dir + "/host.err");
        }
        std::error_code ignored;
        std::filesystem::remove_all(m_dir, ignored);
    }

    int Varo(std::vector<std::string> args, std::string& out)
    {
        args.insert(args.begin(), VARO_BINARY);
        CChildProcess child(args, {"VARO_BUS_URL=" + m_nats.Url(), "SITE_NAME=statstest"}, m_dir + "/varo.out",
                            m_dir + "/varo.err");
        const int code = child.Wait(20s);
        out = ReadFile(m_dir + "/varo.out") + ReadFile(m_dir + "/varo.err");
        return code;
    }

    CNatsServer m_nats;
    std::string m_dir;
    std::unique_ptr<CChildProcess> m_host;
    natsConnection* m_plain = nullptr;
};
} // namespace

TEST_F(AdminStatsProcessTest, KnownTrafficShowsExactlyInTheJsonStats)
{
    const int answered = 5;
    const int failing = 2;
    const int flood = 300;
    std::string out;
    for (int i = 0; i < answered; ++i)
        ASSERT_EQ(Varo({"request", "stats.echo", "ping", "--timeout", "10"}, out), 0) << out;
    // A pattern as reply subject passes the server; the bridge refuses it
    // as the echo's destination, so the echo's handler fails.
    for (int i = 0; i < failing; ++i)
        ASSERT_EQ(natsConnection_PublishRequestString(m_plain, "stats.echo", "stats.nowhere.*", "lost"), NATS_OK);
    for (int i = 0; i < flood; ++i)
        ASSERT_EQ(natsConnection_PublishString(m_plain, "stats.sink", "flood"), NATS_OK);
    ASSERT_EQ(natsConnection_FlushTimeout(m_plain, 5000), NATS_OK);

    // Read until every flood message is either taken or counted as dropped.
    // A stats request that comes while the bound is full may be dropped
    // itself, and is asked again.
    std::map<std::string, std::uint64_t> sink;
    std::map<std::string, std::uint64_t> echo;
    std::map<std::string, std::uint64_t> admin;
    std::map<std::string, std::uint64_t> service;
    WaitUntil(
        [&] {
            if (Varo({"admin", "--timeout", "2", "stats", "--json"}, out) == 0)
            {
                sink = Figures(out, "{\"address\":\"stats.sink\"");
                echo = Figures(out, "{\"address\":\"stats.echo\"");
                admin = Figures(out, "{\"address\":\"varo.admin\"");
                service = Figures(out, "\"service\":{");
            }
            return sink["received"] + sink["dropped"] >= flood;
        },
        60s, 50ms);

    const std::map<std::string, std::uint64_t> echoExpected {
        {"handlers", 1},
        {"received", answered + failing},
        {"dispatched", answered},
        {"unhandled", 0},
        {"failures", failing},
        {"sent", answered},
        {"published", 0},
        {"send_failures", failing},
        {"publish_failures", 0},
        {"dropped", 0}};
    EXPECT_EQ(echo, echoExpected) << out;

    EXPECT_EQ(sink["received"] + sink["dropped"], static_cast<std::uint64_t>(flood)) << out;
    EXPECT_GT(sink["dropped"], 0u) << out;
    EXPECT_EQ(sink["dispatched"], sink["received"]) << out;
    EXPECT_EQ(sink["failures"] + sink["unhandled"] + sink["sent"], 0u) << out;
    // The service's totals of arrivals are its addresses' sums (what it
    // sends may come from an address it did not register).
    for (const char* figure : {"received", "dispatched", "unhandled", "failures", "dropped"})
        EXPECT_EQ(service[figure], echo[figure] + sink[figure] + admin[figure]) << figure << ": " << out;
    // Every arrival is taken: the backlog is gone (the request that asked
    // was taken before its handler ran).
    ASSERT_EQ(service.count("backlog"), 1u) << out;
    EXPECT_EQ(service["backlog"], 0u) << out;
    EXPECT_EQ(service.count("notifications"), 1u) << out;

    // The sink itself saw exactly what the stats call dispatched.
    m_host->Signal(SIGTERM);
    EXPECT_EQ(m_host->Wait(30s), 0) << ReadFile(m_dir + "/host.err");
    m_host.reset();
    EXPECT_NE(ReadFile(m_dir + "/sink.marker").find("fini " + std::to_string(sink["dispatched"]) + "\n"),
              std::string::npos)
        << ReadFile(m_dir + "/sink.marker");
}
