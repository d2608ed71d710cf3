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

// Puts each count in the slot numbered by its enumerator. Slots that are not listed keep their
// default, which the tests expect to be 0, as for the service's failures.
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
    // Received and sent are the sums over the two addresses, 10 + 2 and 0 + 4. The one failure of
    // the first address is left out here on purpose of the checks: the service must show 0
    // failures and that address 1, so a view that took the figure from the wrong level is noticed.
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
    // 3 dispatches within 10 us, 4 within 1 ms, 1 above every bound.
    orders.m_latency.m_counts[0] = 3;
    orders.m_latency.m_counts[6] = 4;
    // The index s_bounds is one past the last bound, the slot for dispatches longer than all of
    // them.
    orders.m_latency.m_counts[CDispatchLatency::s_bounds] = 1;
    orders.m_latency.m_sumNs = 20'003'215'000;
    // Keeps the default handlers and latency, so it covers the zero cases: no handlers, no
    // processing time, and an average with nothing to divide by.
    CStatsSnapshot::CAddress shared;
    shared.m_name = "orders.*";
    shared.m_registerOption = "SHARED";
    shared.m_counts = Figures({{ETraffic::Received, 2}, {ETraffic::Unhandled, 2}, {ETraffic::Sent, 4}});
    // The order matters: the tests take endpoint 0 and histogram sample 0 as "orders.new", and
    // number 1 as "orders.*".
    snapshot.m_addresses = {orders, shared};
    return snapshot;
}

TEST(ServiceDiscoveryTest, NamesAreTheOnesTheProtocolAllows)
{
    // The space and the dot each become an underscore, while letters, digits, "-" and "_" stay as
    // they are.
    EXPECT_EQ(CServiceDiscovery::ServiceName("order desk.v2"), "order_desk_v2");
    EXPECT_EQ(CServiceDiscovery::ServiceName("Orders-2_x"), "Orders-2_x");
    EXPECT_TRUE(CServiceDiscovery::IsServiceName("Orders-2_x"));
    EXPECT_FALSE(CServiceDiscovery::IsServiceName(""));
    EXPECT_FALSE(CServiceDiscovery::IsServiceName("orders.new"));

    // Addresses that come to one name each keep one of their own.
    std::vector<CStatsSnapshot::CAddress> addresses(5);
    // The second name is already taken by the first after its dot is replaced, so it gets "-2";
    // the two patterns both come to "orders__" and part the same way. The last comes to
    // "orders_new-2", which is by then the second one's name, and so ends as "orders_new-2-2". A
    // suffixed name therefore has to be checked against the others as well.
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

    // An empty answer means that the request is not for this service. Refused here are another
    // service name, another id, two unknown verbs, a token too many after the id, and a name that
    // merely begins with "orders".
    EXPECT_EQ(CServiceDiscovery::Answer("$SRV.PING.billing", identity, snapshot), "");
    EXPECT_EQ(CServiceDiscovery::Answer("$SRV.PING.orders.ID8", identity, snapshot), "");
    EXPECT_EQ(CServiceDiscovery::Answer("$SRV.HELLO", identity, snapshot), "");
    EXPECT_EQ(CServiceDiscovery::Answer("$SRV.SCHEMA.orders", identity, snapshot), "");
    EXPECT_EQ(CServiceDiscovery::Answer("$SRV.PING.orders.ID7.x", identity, snapshot), "");
    EXPECT_EQ(CServiceDiscovery::Answer("$SRV.PING.ordersX", identity, snapshot), "");

    // A request without a service name is answered by any service, whatever its identity.
    const CJson info = CJson::parse(CServiceDiscovery::Answer("$SRV.INFO", identity, snapshot));
    EXPECT_EQ(info["description"], "takes orders");
    ASSERT_EQ(info["endpoints"].size(), 2U);
    EXPECT_EQ(info["endpoints"][0]["name"], "orders_new");
    // Asked with contains(), since operator[] on a const JSON object requires the key to exist.
    EXPECT_FALSE(info["endpoints"][0].contains("queue_group"));
    EXPECT_EQ(info["endpoints"][1]["subject"], "orders.*");
    EXPECT_EQ(info["endpoints"][1]["queue_group"], "orders.*"); // a shared registration's queue

    // This request names both service and id, and both match. The reference taken next points into
    // stats, which must outlive it.
    const CJson stats = CJson::parse(CServiceDiscovery::Answer("$SRV.STATS.orders.ID7", identity, snapshot));
    const CJson& orders = stats["endpoints"][0];
    EXPECT_EQ(orders["num_requests"], 10);
    EXPECT_EQ(orders["num_errors"], 1);
    EXPECT_EQ(orders["last_error"], "handler threw");
    // Nanoseconds, the average over the timed dispatches.
    EXPECT_EQ(orders["processing_time"], 20'003'215'000);
    // Divided by the 3 + 4 + 1 = 8 timed dispatches of the latency figures, not by the 9 counted
    // as dispatched: 2,500,401,875 ns.
    EXPECT_EQ(orders["average_processing_time"], 20'003'215'000 / 8);
    EXPECT_EQ(stats["endpoints"][1]["processing_time"], 0);
    // No dispatch was timed for this address, so the average must come out as 0 rather than from a
    // division by zero.
    EXPECT_EQ(stats["endpoints"][1]["average_processing_time"], 0);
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
    // The byte that is not UTF-8 becomes U+FFFD, whose UTF-8 form is EF BF BD. Unless told
    // otherwise, the JSON library throws when it writes out such a byte.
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
            // The last label is recognised by its address, so the loop variable has to stay a
            // reference; a copy would never match and leave a comma at the end of each key.
            for (const auto& label : sample.m_labels)
                key += label.first + "=" + label.second + (&label == &sample.m_labels.back() ? "" : ",");
            // A second sample with the same name and labels would replace the first without
            // notice. For a histogram the value kept here is its sum.
            samples[key + "}"] = sample.m_value;
        }
    return samples;
}

TEST(ServiceMetricsTest, EveryFigureOfTheSnapshotIsASample)
{
    std::vector<CMetricFamily> families;
    CServiceMetrics::Families(Snapshot(), families);
    const std::map<std::string, double> samples = Samples(families);
    // Label values keep the raw byte here, unlike the JSON answers, where it is replaced.
    const std::string service = "service=order desk \xff";
    // Samples missing from this table do not fail the test, since the loop below goes through the
    // expected ones. Zeros are listed where a sample must exist even without a count, such as the
    // service's failures, or the "connected" state while the bus is reconnecting.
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
    // The handler durations: cumulative buckets in seconds, "+Inf" (the
    // count) left to the exposition.
    const CMetricFamily* latency = nullptr;
    // The pointer refers to an element of families, so nothing may be added to that vector while
    // it is in use.
    for (const CMetricFamily& family : families)
        if (family.m_name == "varo_address_handler_duration_seconds")
            latency = &family;
    ASSERT_NE(latency, nullptr);
    EXPECT_EQ(latency->m_type, CMetricFamily::EType::Histogram);
    ASSERT_EQ(latency->m_samples.size(), 2U);
    const CMetricFamily::CSample& orders = latency->m_samples[0];
    EXPECT_EQ(orders.m_labels, (std::vector<std::pair<std::string, std::string>> {{"service", "order desk \xff"},
                                                                                {"address", "orders.new"}}));
    ASSERT_EQ(orders.m_buckets.size(), CDispatchLatency::s_bounds);
    // The snapshot's counts are per bucket, these add up: 3 in the first, still 3 at index 5, then
    // 3 + 4 = 7 from index 6 to the last. The eighth dispatch lies above 10 seconds, so it shows
    // in m_count alone. The pairs are compared exactly, so the bounds must be the same doubles as
    // written here.
    EXPECT_EQ(orders.m_buckets.front(), (std::pair<double, std::uint64_t> {1e-5, 3}));
    EXPECT_EQ(orders.m_buckets[5], (std::pair<double, std::uint64_t> {5e-4, 3}));
    EXPECT_EQ(orders.m_buckets[6], (std::pair<double, std::uint64_t> {1e-3, 7}));
    EXPECT_EQ(orders.m_buckets.back(), (std::pair<double, std::uint64_t> {10.0, 7}));
    EXPECT_EQ(orders.m_count, 8U);
    // The sum in seconds: 20,003,215,000 ns divided by 1e9.
    EXPECT_DOUBLE_EQ(orders.m_value, 20.003215);
    EXPECT_EQ(latency->m_samples[1].m_count, 0U);

    // Counters by the convention: a name that ends in _total, and no
    // family twice.
    std::map<std::string, int> seen;
    for (const CMetricFamily& family : families)
    {
        EXPECT_EQ(++seen[family.m_name], 1) << family.m_name;
        if (family.m_type == CMetricFamily::EType::Counter)
        {
            // The subtraction is unsigned, so this expects a name of at least six characters; for
            // a shorter one substr would throw.
            EXPECT_EQ(family.m_name.substr(family.m_name.size() - 6), "_total") << family.m_name;
        }
    }
}

// An observation at a bound is inside that bucket; one above the last
// bound is counted past it; the sum keeps every nanosecond.
TEST(DispatchLatencyTest, ObservationsFallInTheirBuckets)
{
    struct CCase
    {
        std::int64_t m_ns;
        std::size_t m_bucket;
    };
    // 10,000 ns is exactly the first bound and stays in bucket 0, and one more nanosecond moves on
    // to bucket 1. Likewise 10 seconds still belongs to bucket 18, the last with a bound, and one
    // nanosecond more lands in slot 19.
    const CCase cases[] = {
        {0, 0}, {10'000, 0}, {10'001, 1}, {999'999, 6}, {1'000'000, 6}, {10'000'000'000, 18}, {10'000'000'001, 19},
    };
    CDispatchLatency latency;
    std::uint64_t sum = 0;
    for (const CCase& c : cases)
    {
        SCOPED_TRACE(c.m_ns);
        // The same object collects all cases, and some buckets are hit twice, so the check is on
        // the difference: one more in the expected bucket and no change in the others.
        const CDispatchLatency::CFigures before = latency.Read();
        latency.Observe(std::chrono::nanoseconds(c.m_ns));
        sum += static_cast<std::uint64_t>(c.m_ns);
        const CDispatchLatency::CFigures after = latency.Read();
        for (std::size_t at = 0; at < after.m_counts.size(); ++at)
            EXPECT_EQ(after.m_counts[at] - before.m_counts[at], at == c.m_bucket ? 1U : 0U) << at;
        EXPECT_EQ(after.m_sumNs, sum);
    }
    // The total includes the observation above the last bound: 7 for the seven cases.
    EXPECT_EQ(latency.Read().Count(), std::size(cases));
}
} // namespace

TEST(ServiceMetricsTest, AStandbyAddressShowsWhetherItServes)
{
    CStatsSnapshot snapshot;
    snapshot.m_contact = "desk";
    // The state decides both whether there is a sample and its value: "standby" gives 1, "active"
    // gives 0, and an empty state gives none, even though all three addresses are UNIQUE.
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
    // at() throws when the key is missing, so an absent sample fails the test instead of reading
    // as 0.
    EXPECT_EQ(samples.at("varo_address_standby{service=desk,address=leader.waiting}"), 1);
    EXPECT_EQ(samples.at("varo_address_standby{service=desk,address=leader.serving}"), 0);
    EXPECT_EQ(samples.count("varo_address_standby{service=desk,address=plain.unique}"), 0U)
        << "an address without Standby has no such sample";
}
