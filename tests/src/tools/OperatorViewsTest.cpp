// What an operator sees of a running varo-host on a real nats-server, read
// the ways operators read it: `varo admin stats`, nats.js's service client
// (the discovery of standard NATS tooling) and a scrape of the metrics
// endpoint judged by promtool. After traffic whose outcome is known, all
// three show the same counts, the host's drops among them.
#include "CHostRun.h"
#include "CMetricsScrape.h"
#include "CThreadState.h"

#include <gtest/gtest.h>
#include <nats/nats.h>
#include <nlohmann/json.hpp>

#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace
{
using namespace std::chrono_literals;
using CJson = nlohmann::json;

const char* const s_service = "reliability"; // the Contact of every CHostRun host
const char* const s_echo = "varo.test.echo";
const char* const s_sink = "varo.test.sink";

class OperatorViewsTest : public ::testing::Test
{
protected:
    static void SetUpTestSuite()
    {
        std::string pattern = (std::filesystem::temp_directory_path() / "varo-views-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        s_dir = pattern;
        s_nats = std::make_unique<CNatsServer>();
        CHostOptions options;
        options.m_busUrl = s_nats->Url();
        options.m_subjects = {{"varo.admin", "SUBSCRIBED"},
                              {s_echo, "SUBSCRIBED"},
                              {s_sink, "SUBSCRIBED"},
                              {"varo.test.spare", "SHARED"}};
        // The sink spends 20 ms on each message: a flood fills the small
        // arrival bound at once, and the host drops what does not fit.
        options.m_components = {CHostOptions::Echo(s_echo), CHostOptions::Gateway("varo.admin"),
                                std::string("dynamic FloodSink Service_Object * ") + VARO_FLOOD_SINK +
                                    ":_make_FloodSink() \"-a " + s_sink + " -m " + s_dir + "/sink.marker -d 20000\""};
        // The system picks the port; the trace (level 3) tells it.
        options.m_settings = {"VARO_METRICS_LISTEN=127.0.0.1:0", "VARO_ARRIVAL_MAX_MSGS=4", "VARO_BUS_MAX_PENDING=4"};
        options.m_traceLevels = "1,2,3";
        s_host = std::make_unique<CHostRun>("views", options);
        const std::string trace = s_host->Trace();
        const std::string served = "metrics served at http://127.0.0.1:";
        const std::size_t at = trace.find(served);
        ASSERT_NE(at, std::string::npos) << trace;
        s_metricsPort = std::atoi(trace.c_str() + at + served.size());
    }

    static void TearDownTestSuite()
    {
        if (s_host)
        {
            const CHostEnd end = s_host->Stop(SIGTERM, 30s);
            EXPECT_EQ(end.m_code, 0) << end.Text() << ": " << s_host->Err();
        }
        s_host.reset();
        s_nats.reset();
        std::error_code ignored;
        std::filesystem::remove_all(s_dir, ignored);
    }

    // A program's exit code and standard output (and its errors when it
    // failed).
    static int Run(std::vector<std::string> args, std::string& out)
    {
        CChildProcess child(std::move(args), {"VARO_BUS_URL=" + s_nats->Url(), "SITE_NAME=viewstest"},
                            s_dir + "/run.out", s_dir + "/run.err");
        const int code = child.Wait(30s);
        out = ReadFile(s_dir + "/run.out");
        if (code != 0)
            out += ReadFile(s_dir + "/run.err");
        return code;
    }

    // Discarded when the host gave no answer: while the arrival bound is
    // full, the stats request may be one of the drops.
    static CJson AdminStats(std::string& out)
    {
        if (Run({VARO_BINARY, "admin", "--timeout", "2", "stats", "--json"}, out) != 0)
            return CJson(CJson::value_t::discarded);
        return CJson::parse(out, nullptr, false);
    }

    static const CJson* Address(const CJson& stats, const std::string& name)
    {
        if (!stats.contains("addresses"))
            return nullptr;
        for (const CJson& address : stats["addresses"])
            if (address.value("address", "") == name)
                return &address;
        return nullptr;
    }

    static std::string s_dir;
    static std::unique_ptr<CNatsServer> s_nats;
    static std::unique_ptr<CHostRun> s_host;
    static int s_metricsPort;
};

std::string OperatorViewsTest::s_dir;
std::unique_ptr<CNatsServer> OperatorViewsTest::s_nats;
std::unique_ptr<CHostRun> OperatorViewsTest::s_host;
int OperatorViewsTest::s_metricsPort = 0;

const char* const s_figures[] = {"received", "dispatched", "unhandled", "failures", "sent",
                                 "published", "send_failures", "publish_failures", "dropped"};
} // namespace

// n requests answered, k whose answer cannot leave (a plain client gives a
// pattern as their reply subject, which the bridge refuses as a
// destination), and a flood into the slow sink of which the host takes
// some and drops the rest: the drops are known in total only, so every view
// must show the one figure the host counted.
TEST_F(OperatorViewsTest, KnownTrafficShowsTheSameCountsEverywhere)
{
    const int answered = 4;
    const int failing = 2;
    const int flood = 300;
    std::string out;
    for (int i = 0; i < answered; ++i)
        ASSERT_EQ(Run({VARO_BINARY, "request", s_echo, "ping", "--timeout", "10"}, out), 0) << out;
    natsConnection* plain = nullptr;
    ASSERT_EQ(natsConnection_ConnectTo(&plain, s_nats->Url().c_str()), NATS_OK);
    for (int i = 0; i < failing; ++i)
        EXPECT_EQ(natsConnection_PublishRequestString(plain, s_echo, "varo.nowhere.*", "lost"), NATS_OK);
    EXPECT_EQ(natsConnection_FlushTimeout(plain, 5000), NATS_OK);

    // The failing sends have no answer to wait for: the figures are read
    // until the host has taken all of them, before the flood can crowd
    // them out.
    CJson stats;
    const CJson* echo = nullptr;
    const CJson* sink = nullptr;
    WaitUntil(
        [&] {
            stats = AdminStats(out);
            echo = Address(stats, s_echo);
            return echo != nullptr && echo->value("failures", 0) >= failing;
        },
        20s, 0ms);
    ASSERT_NE(echo, nullptr) << out;

    for (int i = 0; i < flood; ++i)
        ASSERT_EQ(natsConnection_PublishString(plain, s_sink, "flood"), NATS_OK);
    EXPECT_EQ(natsConnection_FlushTimeout(plain, 5000), NATS_OK);
    natsConnection_Destroy(plain);
    // Read until every flood message is either taken or counted as dropped.
    WaitUntil(
        [&] {
            stats = AdminStats(out);
            echo = Address(stats, s_echo);
            sink = Address(stats, s_sink);
            return sink != nullptr && (*sink)["received"].get<int>() + (*sink)["dropped"].get<int>() >= flood;
        },
        60s, 50ms);
    ASSERT_NE(echo, nullptr) << out;
    ASSERT_NE(sink, nullptr) << out;
    EXPECT_EQ((*sink)["received"].get<int>() + (*sink)["dropped"].get<int>(), flood) << sink->dump();
    EXPECT_GT((*sink)["dropped"].get<int>(), 0) << sink->dump();
    // Later stats requests pass the bound again: the figures read from
    // here on stay as they are.
    stats = AdminStats(out);
    ASSERT_FALSE(stats.is_discarded()) << out;
    echo = Address(stats, s_echo);
    sink = Address(stats, s_sink);
    ASSERT_NE(echo, nullptr) << out;
    ASSERT_NE(sink, nullptr) << out;
    const std::map<std::string, int> expected = {
        {"received", answered + failing}, {"dispatched", answered}, {"unhandled", 0}, {"failures", failing},
        {"sent", answered}, {"published", 0}, {"send_failures", failing}, {"publish_failures", 0}, {"dropped", 0}};
    for (const auto& figure : expected)
        EXPECT_EQ((*echo)[figure.first], figure.second) << figure.first << " in " << echo->dump();

    // The endpoint: the same figures, in text a collector accepts.
    std::string head;
    const std::string text = CMetricsScrape::Get(s_metricsPort, head);
    ASSERT_NE(head.find(" 200 "), std::string::npos) << head;
    std::string said;
    EXPECT_EQ(CMetricsScrape::Check(text, said), 0) << said << "\n" << text;
    const std::string labels = std::string("{service=\"") + s_service + "\",address=\"" + s_echo + "\"}";
    for (const CJson* address : {echo, sink})
        for (const char* figure : s_figures)
            EXPECT_EQ(CMetricsScrape::Value(text, std::string("varo_address_") + figure + "_total{service=\"" +
                                                      s_service + "\",address=\"" +
                                                      (*address)["address"].get<std::string>() + "\"}"),
                      (*address)[figure].get<double>())
                << (*address)["address"] << " " << figure << "\n" << text;
    EXPECT_EQ(CMetricsScrape::Value(text, std::string("varo_service_dropped_total{service=\"") + s_service + "\"}"),
              stats["service"]["dropped"].get<double>())
        << text;
    EXPECT_EQ(CMetricsScrape::Value(text, std::string("varo_address_handlers") + labels), 1) << text;
    EXPECT_EQ(CMetricsScrape::Value(text, std::string("varo_bus_state{service=\"") + s_service +
                                              "\",state=\"connected\"}"),
              1)
        << text;
    // The handler durations of the echo: one observation per dispatch that
    // ended without an exception (the failing sends throw out of theirs),
    // buckets that only grow, the last one the count.
    const std::string duration = "varo_address_handler_duration_seconds";
    std::vector<double> buckets;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);)
        if (line.rfind(duration + "_bucket" + labels.substr(0, labels.size() - 1) + ",le=", 0) == 0)
            buckets.push_back(std::atof(line.c_str() + line.rfind(' ') + 1));
    ASSERT_GE(buckets.size(), 2U) << text;
    EXPECT_NE(text.find(duration + "_bucket" + labels.substr(0, labels.size() - 1) + ",le=\"+Inf\"}"),
              std::string::npos)
        << text;
    for (std::size_t at = 1; at < buckets.size(); ++at)
        EXPECT_LE(buckets[at - 1], buckets[at]) << at << "\n" << text;
    EXPECT_EQ(buckets.back(), CMetricsScrape::Value(text, duration + "_count" + labels)) << text;
    EXPECT_EQ(CMetricsScrape::Value(text, duration + "_count" + labels), (*echo)["dispatched"].get<double>()) << text;
    EXPECT_GT(CMetricsScrape::Value(text, duration + "_sum" + labels), 0) << text;
    // The process's own figures, as every Prometheus client names them (a
    // host this idle may not have used a clock tick of CPU yet).
    EXPECT_GE(CMetricsScrape::Value(text, "process_cpu_seconds_total"), 0) << text;
    for (const char* figure : {"process_resident_memory_bytes", "process_open_fds", "process_start_time_seconds",
                               "process_virtual_memory_bytes", "process_max_fds"})
        EXPECT_GT(CMetricsScrape::Value(text, figure), 0) << figure << "\n" << text;

    // nats.js's service client: one service, every address an endpoint,
    // and the echo's figures as varo admin stats shows them.
    ASSERT_EQ(Run({VARO_NODE, VARO_DISCOVER_SCRIPT, s_nats->Url(), "reliability"}, out), 0) << out;
    const CJson found = CJson::parse(out, nullptr, false);
    ASSERT_FALSE(found.is_discarded()) << out;
    ASSERT_EQ(found["ping"].size(), 1U) << out;
    EXPECT_EQ(found["ping"][0]["name"], "reliability");
    EXPECT_EQ(found["ping"][0]["version"], stats["host"]["version"]);
    EXPECT_EQ(found["pingNamed"], found["ping"]);
    ASSERT_EQ(found["info"].size(), 1U) << out;
    std::vector<std::string> subjects;
    for (const CJson& endpoint : found["info"][0]["endpoints"])
        subjects.push_back(endpoint["subject"]);
    EXPECT_EQ(subjects, (std::vector<std::string> {"varo.admin", s_echo, s_sink, "varo.test.spare"})) << out;
    ASSERT_EQ(found["stats"].size(), 1U) << out;
    for (const CJson* address : {echo, sink})
    {
        const std::string subject = (*address)["address"];
        SCOPED_TRACE(subject);
        const CJson* shown = nullptr;
        for (const CJson& endpoint : found["stats"][0]["endpoints"])
            if (endpoint["subject"] == subject)
                shown = &endpoint;
        ASSERT_NE(shown, nullptr) << out;
        EXPECT_EQ((*shown)["num_requests"], (*address)["received"]);
        EXPECT_EQ((*shown)["num_errors"], (*address)["failures"]);
        // Nanoseconds of handler time, which every taken arrival here has.
        EXPECT_GT((*shown)["processing_time"].get<double>(), 0) << shown->dump();
        EXPECT_GT((*shown)["average_processing_time"].get<double>(), 0) << shown->dump();
        EXPECT_LE((*shown)["average_processing_time"].get<double>(), (*shown)["processing_time"].get<double>());
        for (const char* figure : s_figures)
            EXPECT_EQ((*shown)["data"][figure], (*address)[figure]) << figure;
    }
    const CJson* shown = nullptr;
    for (const CJson& endpoint : found["stats"][0]["endpoints"])
        if (endpoint["subject"] == s_echo)
            shown = &endpoint;
    ASSERT_NE(shown, nullptr) << out;
    EXPECT_EQ((*shown)["name"], "varo_test_echo");
    EXPECT_EQ((*shown)["last_error"], (*echo)["last_error"]["text"]);
}

// A serving host is live and ready on the metrics listener: the host's own
// part ("still loading its services") is withdrawn once every service has
// started, and each service is connected with its addresses registered.
TEST_F(OperatorViewsTest, AServingHostIsLiveAndReady)
{
    for (const char* path : {"/healthz", "/readyz"})
    {
        SCOPED_TRACE(path);
        std::string head;
        std::string body;
        EXPECT_TRUE(WaitUntil([&] {
            body = CMetricsScrape::Get(s_metricsPort, head, path);
            return head.find(" 200 ") != std::string::npos;
        })) << head << body;
        EXPECT_EQ(body, "ok\n");
    }
}
