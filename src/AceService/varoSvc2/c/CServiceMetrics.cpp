/*
 * Turns one statistics snapshot into metric families and appends them to the caller's list.
 * Families runs the traffic counters twice, once for the service's totals and once per address,
 * then adds the address gauges and latency histograms, and last the single figures of the service
 * and its bus connection. Every sample carries the service's Contact as a label, and the
 * per-address ones the address name too. Nothing is kept between calls: the snapshot is only read,
 * and each family is built locally and moved into the list when its samples are complete.
 */
#include "CServiceMetrics.h"

#include <string>
#include <utility>

namespace
{
using CLabels = std::vector<std::pair<std::string, std::string>>;

// What each traffic figure counts, for the help texts.
const char* Help(ETraffic kind)
{
    // There is no default label, so a compiler that checks enum switches can point out a new kind
    // that has no text here.
    switch (kind)
    {
    case ETraffic::Received:
        return "Messages taken from the bus.";
    case ETraffic::Dispatched:
        return "Handler runs that arrivals caused.";
    case ETraffic::Unhandled:
        return "Arrivals that no handler took.";
    case ETraffic::Failures:
        return "Inbound dispatches that ended in an error report.";
    case ETraffic::Sent:
        return "Messages sent.";
    case ETraffic::Published:
        return "Messages published.";
    case ETraffic::SendFailures:
        return "Sends that failed.";
    case ETraffic::PublishFailures:
        return "Publishes that failed.";
    case ETraffic::Count:
        // Count is the number of kinds and not a kind, so it shares the empty text below with any
        // value outside the enum.
        break;
    }
    return "";
}

CMetricFamily Family(std::string name, std::string help, CMetricFamily::EType type)
{
    CMetricFamily family;
    family.m_name = std::move(name);
    family.m_help = std::move(help);
    family.m_type = type;
    return family;
}

double Seconds(std::chrono::system_clock::time_point time)
{
    // A duration of double keeps the fraction that a cast to whole seconds would cut off: 1500
    // milliseconds after the epoch give 1.5.
    return std::chrono::duration<double>(time.time_since_epoch()).count();
}

// Cumulative, in seconds, as the exposition format counts buckets.
CMetricFamily::CSample Histogram(CLabels labels, const CDispatchLatency::CFigures& figures)
{
    CMetricFamily::CSample sample;
    sample.m_labels = std::move(labels);
    // The snapshot counts each bucket on its own, while a sample needs the running sum. Counts of
    // 3, 2 and 4 become 3, 5 and 9.
    std::uint64_t below = 0;
    for (std::size_t at = 0; at < CDispatchLatency::s_bounds; ++at)
    {
        below += figures.m_counts[at];
        // The bounds are kept in nanoseconds, so a bound of 1000000 is reported as 0.001.
        sample.m_buckets.emplace_back(static_cast<double>(CDispatchLatency::s_boundsNs[at]) / 1e9, below);
    }
    // The slot after the last bound holds what was slower than every bound. It gets no bucket of
    // its own here and shows only in the total count, which is therefore never below the last
    // bucket.
    sample.m_count = below + figures.m_counts[CDispatchLatency::s_bounds];
    sample.m_value = static_cast<double>(figures.m_sumNs) / 1e9;
    return sample;
}

// The traffic counters, one family per figure, for the service's totals
// ("service") or for its addresses ("address").
void AddTraffic(const char* scope, const CStatsSnapshot& snapshot, std::vector<CMetricFamily>& families)
{
    // The scope is compared as a std::string because == on two char pointers would compare
    // addresses, not texts. The same word also becomes part of the metric name.
    const bool perAddress = std::string(scope) == "address";
    const CLabels service {{"service", snapshot.m_contact}};
    const std::string of = perAddress ? " Per registered address." : " All of the service's, any address.";
    // The loop runs up to and including Count, so one extra round produces the drops. A kind added
    // before Count gets its families without a change here.
    for (std::size_t at = 0; at <= static_cast<std::size_t>(ETraffic::Count); ++at)
    {
        // One past the traffic kinds: the drops, which the bus client counts.
        const bool dropped = at == static_cast<std::size_t>(ETraffic::Count);
        // In the extra round this equals Count, for which there is neither a name nor a counter.
        // Each use of it below therefore sits behind a test of dropped.
        const ETraffic kind = static_cast<ETraffic>(at);
        // Scope and kind make the name: "address" with SendFailures gives
        // varo_address_send_failures_total, and the extra round for "service" gives
        // varo_service_dropped_total. Renaming a kind in CTrafficCounters::Name thus renames the
        // metric as well.
        CMetricFamily family =
            Family(std::string("varo_") + scope + "_" + (dropped ? "dropped" : CTrafficCounters::Name(kind)) + "_total",
                   (dropped ? std::string("Arrivals the bus client dropped because the service did not keep up.")
                            : std::string(Help(kind))) +
                       of,
                   CMetricFamily::EType::Counter);
        // The service scope yields exactly one sample and the address scope one per address in the
        // snapshot, so the two differ in labels and in where the figure comes from. The values
        // become doubles, which hold whole numbers exactly up to 2^53.
        if (!perAddress)
            family.m_samples.push_back(
                {service, static_cast<double>(dropped ? snapshot.m_dropped : snapshot.m_totals.Get(kind))});
        else
            for (const CStatsSnapshot::CAddress& address : snapshot.m_addresses)
                family.m_samples.push_back({{{"service", snapshot.m_contact}, {"address", address.m_name}},
                                            static_cast<double>(dropped ? address.m_dropped : address.m_counts.Get(kind))});
        // The family is added even when the snapshot has no addresses; it then has a name and a
        // help text but no samples.
        families.push_back(std::move(family));
    }
}
// The families per registered address besides its traffic: its handlers,
// whether it stands by, and how long its handlers took.
void AddAddressGauges(const CStatsSnapshot& snapshot, std::vector<CMetricFamily>& families)
{
    CMetricFamily handlers = Family("varo_address_handlers", "Inbound handlers that take arrivals for the address.",
                                    CMetricFamily::EType::Gauge);
    for (const CStatsSnapshot::CAddress& address : snapshot.m_addresses)
        handlers.m_samples.push_back(
            {{{"service", snapshot.m_contact}, {"address", address.m_name}}, static_cast<double>(address.m_handlers)});
    families.push_back(std::move(handlers));

    CMetricFamily standby = Family("varo_address_standby",
                                   "1 while a UNIQUE address configured with Standby is held by another client and "
                                   "this one stands by, 0 while this one serves it.",
                                   CMetricFamily::EType::Gauge);
    // An empty state means that standing by does not apply to the address, so it gets no sample
    // instead of a misleading 0. Any state other than "standby" counts as 0.
    for (const CStatsSnapshot::CAddress& address : snapshot.m_addresses)
        if (!address.m_state.empty())
            standby.m_samples.push_back({{{"service", snapshot.m_contact}, {"address", address.m_name}},
                                         address.m_state == "standby" ? 1.0 : 0.0});
    // Unlike the other families, this one is left out altogether when no address has a state.
    if (!standby.m_samples.empty())
        families.push_back(std::move(standby));
    CMetricFamily latency =
        Family("varo_address_handler_duration_seconds",
               "Time the inbound handlers took for one arrival of the address, for dispatches that ended without an "
               "exception.",
               CMetricFamily::EType::Histogram);
    // Each address gets its histogram even before its first timed arrival; the buckets, count and
    // sum are then all 0.
    for (const CStatsSnapshot::CAddress& address : snapshot.m_addresses)
        latency.m_samples.push_back(Histogram({{"service", snapshot.m_contact}, {"address", address.m_name}},
                                              address.m_latency));
    families.push_back(std::move(latency));
}
} // namespace

// Appends to the list and leaves what is already in it, so several sources can fill the same one.
// All the figures come from the one snapshot passed in, which keeps the families of a call
// consistent with each other.
void CServiceMetrics::Families(const CStatsSnapshot& snapshot, std::vector<CMetricFamily>& families)
{
    const CLabels service {{"service", snapshot.m_contact}};
    AddTraffic("service", snapshot, families);
    AddTraffic("address", snapshot, families);
    AddAddressGauges(snapshot, families);

    CMetricFamily backlog = Family("varo_service_backlog",
                                   "Arrivals announced to the service and not yet taken for dispatch.",
                                   CMetricFamily::EType::Gauge);
    backlog.m_samples.push_back({service, static_cast<double>(snapshot.m_backlog)});
    families.push_back(std::move(backlog));

    CMetricFamily notifications = Family("varo_service_notifications",
                                         "Reactor notifications posted for the backlog and not yet served.",
                                         CMetricFamily::EType::Gauge);
    notifications.m_samples.push_back({service, static_cast<double>(snapshot.m_notifications)});
    families.push_back(std::move(notifications));

    CMetricFamily state = Family("varo_bus_state", "1 for the state the service's bus connection is in, 0 for the others.",
                                 CMetricFamily::EType::Gauge);
    // One sample per state lets a query pick a state by its label. While reconnecting, the three
    // samples read 0, 1, 0 in the order of this list. A state added to CBusStatus must be added
    // here too, or all samples would be 0 while the connection is in it.
    for (const CBusStatus::EState each :
         {CBusStatus::EState::Connected, CBusStatus::EState::Reconnecting, CBusStatus::EState::Closed})
        state.m_samples.push_back({{{"service", snapshot.m_contact}, {"state", CBusStatus::StateText(each)}},
                                   snapshot.m_bus.m_state == each ? 1.0 : 0.0});
    families.push_back(std::move(state));

    CMetricFamily reconnects =
        Family("varo_bus_reconnects_total", "Reconnections of the service's bus connection.", CMetricFamily::EType::Counter);
    reconnects.m_samples.push_back({service, static_cast<double>(snapshot.m_bus.m_reconnects)});
    families.push_back(std::move(reconnects));

    CMetricFamily buffered = Family("varo_bus_buffered_bytes",
                                    "Bytes of sends held while the server is away, or not yet written.",
                                    CMetricFamily::EType::Gauge);
    buffered.m_samples.push_back({service, static_cast<double>(snapshot.m_bus.m_bufferedBytes)});
    families.push_back(std::move(buffered));

    CMetricFamily started =
        Family("varo_service_start_time_seconds", "When the service started, in seconds since the epoch.",
               CMetricFamily::EType::Gauge);
    // The point in time is exported, not the age, so the value stays the same from scrape to
    // scrape and the reader works out the uptime.
    started.m_samples.push_back({service, Seconds(snapshot.m_started)});
    families.push_back(std::move(started));

    CMetricFamily info = Family("varo_service_info", "The service's version; always 1.", CMetricFamily::EType::Gauge);
    // A sample's value is a number, so the version text travels as a label and the value is a
    // constant 1.
    info.m_samples.push_back({{{"service", snapshot.m_contact}, {"version", snapshot.m_host.m_version}}, 1.0});
    families.push_back(std::move(info));
}
