/*
 * Builds the JSON replies to NATS service-discovery subjects from an identity and a statistics
 * snapshot, keeping no state between calls. Answer splits the subject, checks whatever follows the
 * verb against the identity, and lets the verb choose between Head alone, Info and Stats. Info and
 * Stats both extend Head and walk the endpoint names and the snapshot's addresses by one shared
 * index, so EndpointNames must return exactly one name per address, in the same order.
 */
#include "CServiceDiscovery.h"

#include "CStatsDocument.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>
#include <set>

namespace
{
using CJson = nlohmann::ordered_json;

bool IsNameCharacter(char c)
{
    // The cast matters: isalnum is undefined for a negative char, which a non-ASCII byte can be.
    return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_' || c == '-';
}

// What every answer begins with.
CJson Head(const char* type, const CServiceDiscovery::CIdentity& identity, const CStatsSnapshot& snapshot)
{
    CJson head;
    // ordered_json writes its keys in the order they are first assigned, so these lines fix the
    // order in the reply.
    head["type"] = type;
    head["name"] = identity.m_name;
    head["id"] = identity.m_id;
    head["version"] = snapshot.m_host.m_version;
    head["metadata"] = {{"contact", identity.m_contact}};
    return head;
}

// An address's endpoint as INFO and STATS begin it. A shared registration
// is a queue subscription with the address as its queue (see docs/bus.md);
// the others have none.
CJson Endpoint(const std::string& name, const CStatsSnapshot::CAddress& address)
{
    CJson endpoint;
    endpoint["name"] = name;
    endpoint["subject"] = address.m_name;
    if (address.m_registerOption == "SHARED" || address.m_registerOption == "LOAD_BALANCED")
        endpoint["queue_group"] = address.m_name;
    return endpoint;
}

CJson Info(const CServiceDiscovery::CIdentity& identity, const CStatsSnapshot& snapshot)
{
    CJson answer = Head("io.nats.micro.v1.info_response", identity, snapshot);
    answer["description"] = identity.m_description;
    CJson endpoints = CJson::array();
    const std::vector<std::string> names = CServiceDiscovery::EndpointNames(snapshot.m_addresses);
    for (std::size_t at = 0; at < names.size(); ++at)
    {
        const CStatsSnapshot::CAddress& address = snapshot.m_addresses[at];
        CJson endpoint = Endpoint(names[at], address);
        // Metadata values are strings in this protocol, so the handler count becomes text here,
        // while Stats gives it as a number under data.
        endpoint["metadata"] = {{"register_option", address.m_registerOption},
                                {"handlers", std::to_string(address.m_handlers)}};
        endpoints.push_back(std::move(endpoint));
    }
    answer["endpoints"] = std::move(endpoints);
    return answer;
}

CJson Figures(const CTrafficFigures& counts, std::uint64_t dropped)
{
    CJson figures;
    // Relies on the ETraffic values running from 0 without gaps, with Count last.
    for (std::size_t kind = 0; kind < static_cast<std::size_t>(ETraffic::Count); ++kind)
        figures[CTrafficCounters::Name(static_cast<ETraffic>(kind))] = counts.Get(static_cast<ETraffic>(kind));
    figures["dropped"] = dropped;
    return figures;
}

CJson Stats(const CServiceDiscovery::CIdentity& identity, const CStatsSnapshot& snapshot)
{
    CJson answer = Head("io.nats.micro.v1.stats_response", identity, snapshot);
    answer["started"] = CStatsDocument::TimeText(snapshot.m_started);
    CJson endpoints = CJson::array();
    const std::vector<std::string> names = CServiceDiscovery::EndpointNames(snapshot.m_addresses);
    for (std::size_t at = 0; at < names.size(); ++at)
    {
        const CStatsSnapshot::CAddress& address = snapshot.m_addresses[at];
        CJson endpoint = Endpoint(names[at], address);
        endpoint["num_requests"] = address.m_counts.Get(ETraffic::Received);
        endpoint["num_errors"] = address.m_counts.Get(ETraffic::Failures);
        endpoint["last_error"] = address.m_lastError.m_text;
        // Nanoseconds, as the protocol gives them; the average is over the
        // timed dispatches, those that ended without an exception.
        const std::uint64_t timed = address.m_latency.Count();
        endpoint["processing_time"] = address.m_latency.m_sumNs;
        // Guards against dividing by zero before anything was timed. The division drops the
        // remainder: 1000 ns over 3 dispatches gives 333.
        endpoint["average_processing_time"] = timed == 0 ? 0 : address.m_latency.m_sumNs / timed;
        CJson data = Figures(address.m_counts, address.m_dropped);
        data["handlers"] = address.m_handlers;
        endpoint["data"] = std::move(data);
        endpoints.push_back(std::move(endpoint));
    }
    answer["endpoints"] = std::move(endpoints);
    return answer;
}
} // namespace

std::string CServiceDiscovery::ServiceName(const std::string& text)
{
    std::string name = text;
    // Works byte by byte, so a character of several bytes turns into several underscores in the C
    // locale.
    std::replace_if(name.begin(), name.end(), [](char c) { return !IsNameCharacter(c); }, '_');
    return name;
}

bool CServiceDiscovery::IsServiceName(const std::string& name)
{
    // all_of is true for an empty range, hence the separate test for an empty name.
    return !name.empty() && std::all_of(name.begin(), name.end(), IsNameCharacter);
}

std::vector<std::string> CServiceDiscovery::Subscriptions(const CIdentity& identity)
{
    // In a NATS subject "*" stands for exactly one token, so "$SRV.*" does not cover the longer
    // forms and each needs its own subscription.
    return {"$SRV.*", "$SRV.*." + identity.m_name, "$SRV.*." + identity.m_name + "." + identity.m_id};
}

std::vector<std::string> CServiceDiscovery::EndpointNames(const std::vector<CStatsSnapshot::CAddress>& addresses)
{
    std::vector<std::string> names;
    std::set<std::string> taken;
    for (const CStatsSnapshot::CAddress& address : addresses)
    {
        const std::string base = ServiceName(address.m_name);
        std::string name = base;
        // insert both tests and reserves the name. "a.b" and "a_b" both come to "a_b", so the
        // second becomes "a_b-2"; if that is taken too, "a_b-3" is tried. Which address keeps the
        // plain name depends on their order.
        for (int suffix = 2; !taken.insert(name).second; ++suffix)
            name = base + "-" + std::to_string(suffix);
        names.push_back(name);
    }
    return names;
}

std::string CServiceDiscovery::Answer(const std::string& subject, const CIdentity& identity,
                                      const CStatsSnapshot& snapshot)
{
    // "$SRV.<verb>", then ".<name>", then ".<id>".
    const std::string prefix = "$SRV.";
    if (subject.compare(0, prefix.size(), prefix) != 0)
        return std::string();
    // The search starts behind the prefix to skip its own dot. In "$SRV.INFO.orders.c1" it stops
    // at 9, which gives the verb "INFO" and the rest "orders.c1".
    const std::size_t verbEnd = subject.find('.', prefix.size());
    // With no further dot verbEnd is npos, and substr cuts the huge length down to the end of the
    // subject, so "$SRV.PING" gives "PING".
    const std::string verb = subject.substr(prefix.size(), verbEnd - prefix.size());
    if (verbEnd != std::string::npos)
    {
        const std::string rest = subject.substr(verbEnd + 1);
        // The rest is compared whole, so an id without the name, or the right name with another
        // id, gets no answer.
        if (rest != identity.m_name && rest != identity.m_name + "." + identity.m_id)
            return std::string();
    }
    CJson answer;
    if (verb == "PING")
        answer = Head("io.nats.micro.v1.ping_response", identity, snapshot);
    else if (verb == "INFO")
        answer = Info(identity, snapshot);
    else if (verb == "STATS")
        answer = Stats(identity, snapshot);
    else
        return std::string();
    // Texts from the configuration and the bus need not be UTF-8; JSON
    // must be.
    return answer.dump(-1, ' ', false, CJson::error_handler_t::replace);
}
