// What discovery and the metrics make of one snapshot of a service's
// figures: names the protocols accept, and every figure where it belongs.
#include "CServiceDiscovery.h"
#include "CServiceMetrics.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <map>

namespace
{
using CJson = nlohmann::json;

CTrafficFigures Figures(std::initializer_list<std::pair<ETraffic, std::uint64_t>> counts)
{
    CTrafficFigures figures;
    for (const auto& count : counts)
        figures.m_counts[static_cast<std::size_t>(count.first)] = count.second;
    return figures;
}

// A service with a plain and a shared address, traffic on both, drops and
// a failure on the first.
CStatsSnapshot Snapshot()
{
    CStatsSnapshot snapshot;
    snapshot.m_host.m_version = "1.2.3";
    snapshot.m_contact = "order desk \xff"; // not UTF-8
    snapshot.m_totals = Figures({{ETraffic::Received, 12}, {ETraffic::Sent, 4}});
    snapshot.m_dropped = 3;
    snapshot.m_backlog = 5;
    snapshot.m_notifications = 2;
    snapshot.m_bus.m_state = CBusStatus::EState::Reconnecting;
    snapshot.m_bus.m_reconnects = 2;
    CStatsSnapshot::CAddress orders;
    orders.m_name = "orders.new";
    orders.m_registerOption = "SUBSCRIBED";
    orders.m_handlers = 1;
    orders.m_counts = Figures({{ETraffic::Received, 10}, {ETraffic::Dispatched, 9}, {ETraffic::Failures, 1}});
    orders.m_dropped = 3;
    orders.m_lastError.m_text = "handler threw";
    CStatsSnapshot::CAddress shared;
    shared.m_name = "orders.*";
    shared.m_registerOption = "SHARED";
    shared.m_counts = Figures({{ETraffic::Received, 2}, {ETraffic::Unhandled, 2}, {ETraffic::Sent, 4}});
    snapshot.m_addresses = {orders, shared};
    return snapshot;
}

TEST(ServiceDiscoveryTest, NamesAreTheOnesTheProtocolAllows)
{
    EXPECT_EQ(CServiceDiscovery::ServiceName("order desk.v2"), "order_desk_v2");
    EXPECT_EQ(CServiceDiscovery::ServiceName("Orders-2_x"), "Orders-2_x");
    EXPECT_TRUE(CServiceDiscovery::IsServiceName("Orders-2_x"));
    EXPECT_FALSE(CServiceDiscovery::IsServiceName(""));
    EXPECT_FALSE(CServiceDiscovery::IsServiceName("orders.new"));

    // Addresses that come to one name each keep one of their own.
    std::vector<CStatsSnapshot::CAddress> addresses(5);
    const char* const names[] = {"orders.new", "orders_new", "orders.*", "orders.>", "orders.new-2"};
    for (std::size_t at = 0; at < addresses.size(); ++at)
        addresses[at].m_name = names[at];
    EXPECT_EQ(CServiceDiscovery::EndpointNames(addresses),
              (std::vector<std::string> {"orders_new", "orders_new-2", "orders__", "orders__-2", "orders_new-2-2"}));
}

TEST(ServiceDiscoveryTest, AnswersCarryTheFiguresOfEachAddress)
{
    const CServiceDiscovery::CIdentity identity {"orders", "ID7", "order desk", "takes orders"};
    const CStatsSnapshot snapshot = Snapshot();

    EXPECT_EQ(CServiceDiscovery::Answer("$SRV.PING.billing", identity, snapshot), "");
    EXPECT_EQ(CServiceDiscovery::Answer("$SRV.PING.orders.ID8", identity, snapshot), "");
    EXPECT_EQ(CServiceDiscovery::Answer("$SRV.HELLO", identity, snapshot), "");
    EXPECT_EQ(CServiceDiscovery::Answer("$SRV.SCHEMA.orders", identity, snapshot), "");
    EXPECT_EQ(CServiceDiscovery::Answer("$SRV.PING.orders.ID7.x", identity, snapshot), "");
    EXPECT_EQ(CServiceDiscovery::Answer("$SRV.PING.ordersX", identity, snapshot), "");

    const CJson info = CJson::parse(CServiceDiscovery::Answer("$SRV.INFO", identity, snapshot));
    EXPECT_EQ(info["description"], "takes orders");
    ASSERT_EQ(info["endpoints"].size(), 2U);
    EXPECT_EQ(info["endpoints"][0]["name"], "orders_new");
    EXPECT_FALSE(info["endpoints"][0].contains("queue_group"));
    EXPECT_EQ(info["endpoints"][1]["subject"], "orders.*");
    EXPECT_EQ(info["endpoints"][1]["queue_group"], "orders.*"); // a shared registration's queue

    const CJson stats = CJson::parse(CServiceDiscovery::Answer("$SRV.STATS.orders.ID7", identity, snapshot));
    const CJson& orders = stats["endpoints"][0];
    EXPECT_EQ(orders["num_requests"], 10);
    EXPECT_EQ(orders["num_errors"], 1);
    EXPECT_EQ(orders["last_error"], "handler threw");
    EXPECT_EQ(orders["data"]["dispatched"], 9);
    EXPECT_EQ(orders["data"]["dropped"], 3);
    EXPECT_EQ(orders["data"]["handlers"], 1);
    EXPECT_EQ(stats["endpoints"][1]["data"]["unhandled"], 2);
    EXPECT_EQ(stats["endpoints"][1]["data"]["sent"], 4);
    EXPECT_EQ(stats["endpoints"][1]["last_error"], "");
}

TEST(ServiceDiscoveryTest, TextsThatAreNotUtf8StillMakeJson)
{
    const CServiceDiscovery::CIdentity identity {"orders", "ID7", "order desk \xff", ""};
    const CJson ping = CJson::parse(CServiceDiscovery::Answer("$SRV.PING", identity, Snapshot()));
    EXPECT_EQ(ping["metadata"]["contact"], "order desk \xEF\xBF\xBD");
}

// The value of each sample, by family and labels, as "name{k=v,...}".
std::map<std::string, double> Samples(const std::vector<CMetricFamily>& families)
{
    std::map<std::string, double> samples;
    for (const CMetricFamily& family : families)
        for (const CMetricFamily::CSample& sample : family.m_samples)
        {
            std::string key = family.m_name + "{";
            for (const auto& label : sample.m_labels)
                key += label.first + "=" + label.second + (&label == &sample.m_labels.back() ? "" : ",");
            samples[key + "}"] = sample.m_value;
        }
    return samples;
}

TEST(ServiceMetricsTest, EveryFigureOfTheSnapshotIsASample)
{
    std::vector<CMetricFamily> families;
    CServiceMetrics::Families(Snapshot(), families);
    const std::map<std::string, double> samples = Samples(families);
    const std::string service = "service=order desk \xff";
    const std::map<std::string, double> expected = {
        {"varo_service_received_total{" + service + "}", 12},
        {"varo_service_sent_total{" + service + "}", 4},
        {"varo_service_failures_total{" + service + "}", 0},
        {"varo_service_dropped_total{" + service + "}", 3},
        {"varo_address_received_total{" + service + ",address=orders.new}", 10},
        {"varo_address_dispatched_total{" + service + ",address=orders.new}", 9},
        {"varo_address_failures_total{" + service + ",address=orders.new}", 1},
        {"varo_address_dropped_total{" + service + ",address=orders.new}", 3},
        {"varo_address_unhandled_total{" + service + ",address=orders.*}", 2},
        {"varo_address_sent_total{" + service + ",address=orders.*}", 4},
        {"varo_address_handlers{" + service + ",address=orders.new}", 1},
        {"varo_address_handlers{" + service + ",address=orders.*}", 0},
        {"varo_bus_state{" + service + ",state=reconnecting}", 1},
        {"varo_bus_state{" + service + ",state=connected}", 0},
        {"varo_service_backlog{" + service + "}", 5},
        {"varo_service_notifications{" + service + "}", 2},
        {"varo_bus_reconnects_total{" + service + "}", 2},
        {"varo_service_info{" + service + ",version=1.2.3}", 1},
    };
    for (const auto& sample : expected)
    {
        const auto found = samples.find(sample.first);
        ASSERT_NE(found, samples.end()) << sample.first;
        EXPECT_EQ(found->second, sample.second) << sample.first;
    }
    // Counters by the convention: a name that ends in _total, and no
    // family twice.
    std::map<std::string, int> seen;
    for (const CMetricFamily& family : families)
    {
        EXPECT_EQ(++seen[family.m_name], 1) << family.m_name;
        if (family.m_type == CMetricFamily::EType::Counter)
        {
            EXPECT_EQ(family.m_name.substr(family.m_name.size() - 6), "_total") << family.m_name;
        }
    }
}
} // namespace

TEST(ServiceMetricsTest, AStandbyAddressShowsWhetherItServes)
{
    CStatsSnapshot snapshot;
    snapshot.m_contact = "desk";
    for (const auto& [name, state] : std::vector<std::pair<std::string, std::string>> {
             {"leader.waiting", "standby"}, {"leader.serving", "active"}, {"plain.unique", ""}})
    {
        CStatsSnapshot::CAddress address;
        address.m_name = name;
        address.m_registerOption = "UNIQUE";
        address.m_state = state;
        snapshot.m_addresses.push_back(address);
    }
    std::vector<CMetricFamily> families;
    CServiceMetrics::Families(snapshot, families);
    const std::map<std::string, double> samples = Samples(families);
    EXPECT_EQ(samples.at("varo_address_standby{service=desk,address=leader.waiting}"), 1);
    EXPECT_EQ(samples.at("varo_address_standby{service=desk,address=leader.serving}"), 0);
    EXPECT_EQ(samples.count("varo_address_standby{service=desk,address=plain.unique}"), 0U)
        << "an address without Standby has no such sample";
}
