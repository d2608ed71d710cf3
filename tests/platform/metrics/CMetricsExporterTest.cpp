#include "CMetricsScrape.h"

#include "CNXException.h"
#include "metrics/CMetricsExporter.h"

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

    CMetricsExporter::Remove(&failing);
    CMetricsExporter::Remove(&clash);
    CMetricsExporter::Remove(&first);
    EXPECT_EQ(CMetricsExporter::Port(), port);
    CMetricsExporter::Remove(&second);
    EXPECT_EQ(CMetricsExporter::Port(), 0);
    EXPECT_TRUE(CMetricsScrape::Get(port, head).empty());
    EXPECT_NE(head.find("connect"), std::string::npos) << head;
}

TEST_F(MetricsEndpointTest, OffWithoutTheSettingAndLoudOnAPortInUse)
{
    const CFixedSource source("alpha", 1);
    ::unsetenv("VARO_METRICS_LISTEN");
    EXPECT_FALSE(CMetricsExporter::Add(&source));
    EXPECT_EQ(CMetricsExporter::Port(), 0);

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
}  // namespace
