/*
 * Tests the process-wide metrics exporter over loopback HTTP, and the parsing of its listen
 * setting and of a process stat line. Small sources hand their figures to the exporter,
 * CMetricsScrape fetches the page, and the tests look up single series in the text. The exporter
 * is shared static state: the first source added opens the port that VARO_METRICS_LISTEN names,
 * and removing the last closes it. A test therefore sets the variable before adding, and removes
 * its sources before they go out of scope.
 */
#include "CMetricsScrape.h"

#include "CNXException.h"
#include "metrics/CHealth.h"
#include "metrics/CMetricsExporter.h"
#include "metrics/CProcessMetrics.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <stdexcept>

namespace
{
TEST(MetricsExporterTest, ListenSettingNamesAnAddressOrNone)
{
    struct CCase
    {
        const char* m_setting;
        const char* m_address; // null: refused
    };
    // The IPv6 address needs its brackets, since its own colons would otherwise run into the one
    // before the port. 65536 is one above the largest TCP port, and a list of two addresses is
    // refused as a whole.
    const CCase cases[] = {
        {"", ""},
        {"9464", "127.0.0.1:9464"}, // a port alone stays on this machine
        {"127.0.0.1:9464", "127.0.0.1:9464"},
        {"0.0.0.0:9464", "0.0.0.0:9464"},
        {"[::1]:9464", "[::1]:9464"},
        {"localhost", nullptr},
        {"127.0.0.1:", nullptr},
        {":9464", nullptr},
        {"127.0.0.1:65536", nullptr},
        {"127.0.0.1:94a", nullptr},
        {"127.0.0.1:9464,0.0.0.0:9465", nullptr},
    };
    for (const CCase& c : cases)
    {
        SCOPED_TRACE(c.m_setting);
        if (c.m_address != nullptr)
            EXPECT_EQ(CMetricsExporter::ListenAddress(c.m_setting), c.m_address);
        else
        {
            // A refusal is an exception whose text names the variable. ADD_FAILURE reports a text
            // that was let through without ending the loop, so the later rows still run.
            try
            {
                CMetricsExporter::ListenAddress(c.m_setting);
                ADD_FAILURE() << "accepted";
            }
            catch (const CNXException& error)
            {
                EXPECT_NE(error.GetErrorMessage().find("VARO_METRICS_LISTEN"), std::string::npos)
                    << error.GetErrorMessage();
            }
        }
    }
}

// Gives one sample labelled with its service, so several instances share a family name. The type
// is left at its default, which the page is expected to show as a counter.
class CFixedSource : public IMetricsSource
{
public:
    CFixedSource(std::string service, double value) : m_service(std::move(service)), m_value(value) {}
    void Collect(std::vector<CMetricFamily>& families) const override
    {
        CMetricFamily family;
        family.m_name = "varo_test_messages_total";
        family.m_help = "Messages of the test.";
        family.m_samples.push_back({{{"service", m_service}}, m_value});
        families.push_back(family);
    }

private:
    std::string m_service;
    double m_value;
};

// Fails halfway: its family is already in the list when the exception leaves Collect, so the
// exporter has to discard it as well as survive the throw.
class CFailingSource : public IMetricsSource
{
public:
    void Collect(std::vector<CMetricFamily>& families) const override
    {
        families.push_back(CMetricFamily {"varo_test_half_written", "Never served.", CMetricFamily::EType::Gauge, {}});
        throw std::runtime_error("the figures are gone");
    }
};

class MetricsEndpointTest : public ::testing::Test
{
protected:
    // Port 0 lets the system pick a free one, so test processes side by side do not collide;
    // CMetricsExporter::Port() tells which it was.
    void SetUp() override { ::setenv("VARO_METRICS_LISTEN", "127.0.0.1:0", 1); }
    void TearDown() override { ::unsetenv("VARO_METRICS_LISTEN"); }
};

// Every source of the process is served at one endpoint, one family per
// name and each series once, as a collector accepts it; a failing source
// costs only its own figures; the endpoint closes with the last source.
TEST_F(MetricsEndpointTest, ServesEverySourceOnceAndClosesWithTheLast)
{
    const CFixedSource first("alpha", 3);
    const CFixedSource second("beta", 5);
    const CFixedSource clash("alpha", 7); // the labels of `first`
    const CFailingSource failing;
    // The failing source comes before `second`, which shows that collecting goes on after the
    // throw. `clash` repeats the name and label of `first` with another value, and the earlier
    // source wins: 3 is served, not 7.
    ASSERT_TRUE(CMetricsExporter::Add(&first));
    ASSERT_TRUE(CMetricsExporter::Add(&failing));
    ASSERT_TRUE(CMetricsExporter::Add(&second));
    ASSERT_TRUE(CMetricsExporter::Add(&clash));
    const int port = CMetricsExporter::Port();
    ASSERT_GT(port, 0);

    std::string head;
    const std::string text = CMetricsScrape::Get(port, head);
    EXPECT_NE(head.find(" 200 "), std::string::npos) << head;
    EXPECT_EQ(CMetricsScrape::Value(text, "varo_test_messages_total{service=\"alpha\"}"), 3) << text;
    EXPECT_EQ(CMetricsScrape::Value(text, "varo_test_messages_total{service=\"beta\"}"), 5) << text;
    EXPECT_EQ(text.find("# TYPE varo_test_messages_total counter"),
              text.rfind("# TYPE varo_test_messages_total counter"))
        << text;
    EXPECT_EQ(text.find("varo_test_half_written"), std::string::npos) << text;
    std::string said;
    EXPECT_EQ(CMetricsScrape::Check(text, said), 0) << said << "\n" << text;
    // The process's own figures, once whatever the number of sources.
    for (const char* family : {"process_cpu_seconds_total counter", "process_resident_memory_bytes gauge",
                               "process_virtual_memory_bytes gauge", "process_open_fds gauge",
                               "process_max_fds gauge", "process_start_time_seconds gauge"})
    {
        const std::string type = std::string("# TYPE ") + family;
        EXPECT_NE(text.find(type), std::string::npos) << type << "\n" << text;
        EXPECT_EQ(text.find(type), text.rfind(type)) << type << "\n" << text;
    }
    EXPECT_GT(CMetricsScrape::Value(text, "process_resident_memory_bytes"), 0) << text;
    EXPECT_GT(CMetricsScrape::Value(text, "process_open_fds"), 2) << text;

    CMetricsExporter::Remove(&failing);
    CMetricsExporter::Remove(&clash);
    CMetricsExporter::Remove(&first);
    // One source is left, so the endpoint stays open on the same port.
    EXPECT_EQ(CMetricsExporter::Port(), port);
    CMetricsExporter::Remove(&second);
    EXPECT_EQ(CMetricsExporter::Port(), 0);
    // With nobody listening the fetch comes back empty, and `head` holds the connection error
    // instead of a response header.
    EXPECT_TRUE(CMetricsScrape::Get(port, head).empty());
    EXPECT_NE(head.find("connect"), std::string::npos) << head;
}

TEST_F(MetricsEndpointTest, OffWithoutTheSettingAndLoudOnAPortInUse)
{
    const CFixedSource source("alpha", 1);
    ::unsetenv("VARO_METRICS_LISTEN");
    // Without the setting Add declines by returning false, not by throwing.
    EXPECT_FALSE(CMetricsExporter::Add(&source));
    EXPECT_EQ(CMetricsExporter::Port(), 0);

    // A plain socket takes a port first. The zeroed address asks bind for a free one, and
    // getsockname reads back the number that goes into the setting.
    const int holder = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(holder, 0);
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ASSERT_EQ(::bind(holder, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(holder, 1), 0);
    ASSERT_EQ(::getsockname(holder, reinterpret_cast<sockaddr*>(&address), &length), 0);
    const std::string taken = "127.0.0.1:" + std::to_string(ntohs(address.sin_port));
    ::setenv("VARO_METRICS_LISTEN", taken.c_str(), 1);
    try
    {
        CMetricsExporter::Add(&source);
        ADD_FAILURE() << "listened on a port in use";
        // Reached only if Add succeeds: `source` lives on the stack and must not stay registered.
        CMetricsExporter::Remove(&source);
    }
    catch (const CNXException& error)
    {
        EXPECT_NE(error.GetErrorMessage().find(taken + " (VARO_METRICS_LISTEN)"), std::string::npos)
            << error.GetErrorMessage();
    }
    ::close(holder);
    EXPECT_EQ(CMetricsExporter::Port(), 0);
}
// Buckets as the exposition format wants them: cumulative, "+Inf" the
// count, whatever the source gives.
TEST_F(MetricsEndpointTest, HistogramsAreServedWithTheirBuckets)
{
    class CHistogramSource : public IMetricsSource
    {
    public:
        void Collect(std::vector<CMetricFamily>& families) const override
        {
            CMetricFamily family {"varo_test_duration_seconds", "Durations of the test.",
                                  CMetricFamily::EType::Histogram, {}};
            CMetricFamily::CSample sample;
            sample.m_labels = {{"service", "alpha"}};
            // Counts are cumulative: 2 durations up to 0.001 s and 5 up to 0.01 s, hence 3 between
            // the two. With 6 in all, one took longer, and no bucket is given for it. m_value
            // carries the sum.
            sample.m_buckets = {{0.001, 2}, {0.01, 5}};
            sample.m_count = 6;
            sample.m_value = 1.5;
            family.m_samples.push_back(sample);
            families.push_back(family);
        }
    } source;
    ASSERT_TRUE(CMetricsExporter::Add(&source));
    std::string head;
    const std::string text = CMetricsScrape::Get(CMetricsExporter::Port(), head);
    CMetricsExporter::Remove(&source);
    EXPECT_NE(text.find("# TYPE varo_test_duration_seconds histogram"), std::string::npos) << text;
    EXPECT_EQ(CMetricsScrape::Value(text, "varo_test_duration_seconds_bucket{service=\"alpha\",le=\"0.001\"}"), 2)
        << text;
    EXPECT_EQ(CMetricsScrape::Value(text, "varo_test_duration_seconds_bucket{service=\"alpha\",le=\"0.01\"}"), 5)
        << text;
    // The source gives no such bucket; it is made from m_count and so equals the _count series.
    EXPECT_EQ(CMetricsScrape::Value(text, "varo_test_duration_seconds_bucket{service=\"alpha\",le=\"+Inf\"}"), 6)
        << text;
    EXPECT_EQ(CMetricsScrape::Value(text, "varo_test_duration_seconds_count{service=\"alpha\"}"), 6) << text;
    EXPECT_EQ(CMetricsScrape::Value(text, "varo_test_duration_seconds_sum{service=\"alpha\"}"), 1.5) << text;
    std::string said;
    EXPECT_EQ(CMetricsScrape::Check(text, said), 0) << said << "\n" << text;
}

// "/readyz" says what every part that is not ready says; "/healthz" holds
// while nothing watches a reactor.
TEST_F(MetricsEndpointTest, HealthPathsAnswerWhatThePartsSay)
{
    const CFixedSource source("alpha", 1);
    ASSERT_TRUE(CMetricsExporter::Add(&source));
    const int port = CMetricsExporter::Port();
    // Returns the status line and leaves the body in `body`. The header text itself is dropped,
    // since the checks need only its first line.
    const auto get = [port](const char* path, std::string& body) {
        std::string head;
        body = CMetricsScrape::Get(port, head, path);
        return head.substr(0, head.find("\r\n"));
    };
    std::string body;
    EXPECT_EQ(get("/healthz", body), "HTTP/1.1 200 OK");
    EXPECT_EQ(body, "ok\n");
    EXPECT_EQ(get("/readyz", body), "HTTP/1.1 200 OK");

    // Two ways of not being ready: a state stored under a name, and a probe that is called for the
    // answer. The stored reason is served with its name in front, the probe's reason as it stands.
    CHealth::SetReady("host", false, "loading its services");
    bool probed = false;
    // The address of `probed` is the key for RemoveProbe. The lambda also writes to the flag, so
    // the probe has to be removed before the flag goes out of scope.
    CHealth::AddProbe(&probed, [&probed](std::string& reason) {
        probed = true;
        reason = "service \"alpha\": the bus is away";
        return false;
    });
    EXPECT_EQ(get("/readyz", body), "HTTP/1.1 503 Service Unavailable");
    EXPECT_EQ(body, "host: loading its services\nservice \"alpha\": the bus is away\n");
    CHealth::RemoveProbe(&probed);
    CHealth::SetReady("host", true);
    // Cleared so that a call of the removed probe would show.
    probed = false;
    EXPECT_EQ(get("/readyz", body), "HTTP/1.1 200 OK");
    EXPECT_FALSE(probed);
    // Readiness is shared by the whole process, so the entry is dropped before other tests run.
    CHealth::Forget("host");
    CMetricsExporter::Remove(&source);
}

TEST(ProcessMetricsTest, StatLinesGiveTheFigures)
{
    struct CCase
    {
        const char* m_label;
        std::string m_stat;
        bool m_parsed;
    };
    // Fields 14, 15 (utime, stime: 150 and 50 ticks), 22 (starttime: 1000
    // ticks), 23 (vsize) and 24 (rss: 3 pages).
    const std::string tail = " S 1 2 3 4 5 6 7 8 9 10 150 50 0 0 20 0 1 0 1000 8192000 3 18446744073709551615";
    // A command may itself hold parentheses, so fields count from the last closing one. Stopping
    // at the first in "(a (b) c)" would take "c)" for the state and shift what follows.
    const std::vector<CCase> cases = {
        {"plain", "42 (varo-host)" + tail, true},
        {"a command with spaces and parentheses", "42 (a (b) c)" + tail, true},
        {"cut short", "42 (varo-host) S 1 2 3", false},
        {"no command", "", false},
    };
    for (const CCase& c : cases)
    {
        SCOPED_TRACE(c.m_label);
        CProcessMetrics::CFigures figures;
        // The arguments are boot time, ticks per second and page size. CPU time is (150 + 50) /
        // 100 = 2 s, the start 1700000000 + 1000 / 100 = 1700000010, and resident memory 3 * 4096
        // = 12288 bytes.
        ASSERT_EQ(CProcessMetrics::ParseStat(c.m_stat, 1700000000, 100, 4096, figures), c.m_parsed);
        if (!c.m_parsed)
            continue;
        EXPECT_DOUBLE_EQ(figures.m_cpuSeconds, 2.0);
        EXPECT_DOUBLE_EQ(figures.m_startTimeSeconds, 1700000010.0);
        EXPECT_DOUBLE_EQ(figures.m_virtualBytes, 8192000.0);
        EXPECT_DOUBLE_EQ(figures.m_residentBytes, 3 * 4096.0);
    }
}
}  // namespace
