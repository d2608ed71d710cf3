/*
 * Writes a statistics snapshot as an XML document with the sections Host, Service, Bus and
 * Addresses under one root. Build works through the snapshot from top to bottom, and small helpers
 * add the parts that recur: the traffic counts, the last error and the durable figures. A
 * CAddressPage decides which addresses are written and then marks the Addresses element. Times are
 * written as UTC text, and the count attributes take their names from the same list as the
 * metrics.
 */
#include "CStatsDocument.h"

#include "CAddressPage.h"

#include "xml/CNXXMLDocument2.h"

#include <ace/OS_NS_time.h>

#include <cctype>
#include <cstdint>
#include <cstdio>

namespace
{
// Set as the module is loaded.
const std::chrono::system_clock::time_point s_hostStarted = std::chrono::system_clock::now();

void SetCounts(CNXXMLElement2& element, const CTrafficFigures& counts, std::uint64_t dropped)
{
    // The position in m_counts is the ETraffic value, so a new kind shows up here by itself once
    // it has a name. The drops are not among the kinds and come as a separate argument.
    for (std::size_t kind = 0; kind < counts.m_counts.size(); ++kind)
        element.SetAttribute(CStatsDocument::AttributeName(static_cast<ETraffic>(kind)),
                             std::to_string(counts.m_counts[kind]));
    element.SetAttribute("Dropped", std::to_string(dropped));
}

void AddLastError(CNXXMLDocument2& document, CNXXMLElement2& parent, const CLastError& error)
{
    // An empty text stands for no failure so far, and the element is then left out. An error kept
    // with an empty text would not show either.
    if (error.m_text.empty())
        return;
    CNXXMLElement2 element = document.CreateElement("LastError");
    element.SetAttribute("Time", CStatsDocument::TimeText(error.m_time));
    element.SetValue(error.m_text);
    parent.AddChildNode(element, false);
}

void AddDurable(CNXXMLDocument2& document, CNXXMLElement2& parent, const CDurableCounts& counts)
{
    CNXXMLElement2 element = document.CreateElement("Durable");
    element.SetAttribute("Stream", counts.m_stream);
    element.SetAttribute("Consumer", counts.m_consumer);
    element.SetAttribute("Acknowledged", std::to_string(counts.m_acknowledged));
    element.SetAttribute("Redelivered", std::to_string(counts.m_redelivered));
    element.SetAttribute("DeadLettered", std::to_string(counts.m_deadLettered));
    element.SetAttribute("Terminated", std::to_string(counts.m_terminated));
    element.SetAttribute("Released", std::to_string(counts.m_released));
    element.SetAttribute("Pending", std::to_string(counts.m_pending));
    // Sum and count are given instead of a mean, so a reader can form the mean for any period from
    // two documents. A sum that grew by 1200 while the count grew by 4 means 300 microseconds per
    // acknowledgement.
    element.SetAttribute("AckLatencySumUs", std::to_string(counts.m_ackLatencySumMicros));
    element.SetAttribute("AckLatencyCount", std::to_string(counts.m_ackLatencyCount));
    parent.AddChildNode(element, false);
}
} // namespace

std::chrono::system_clock::time_point CStatsDocument::HostStarted() { return s_hostStarted; }

std::string CStatsDocument::TimeText(std::chrono::system_clock::time_point time)
{
    // Whole seconds only; the fraction of the time point is lost here.
    const time_t seconds = std::chrono::system_clock::to_time_t(time);
    struct tm parts {};
    // Fills a local struct, so calls from several threads do not share a buffer. A time that
    // cannot be converted gives an empty text.
    if (ACE_OS::gmtime_r(&seconds, &parts) == nullptr)
        return std::string();
    char text[80];
    // tm_year counts from 1900 and tm_mon from 0, so 124 and 2 are written as 2024-03. Six ints of
    // at most 11 characters, six separators and the end mark make 73, which fits the buffer.
    std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02dZ", parts.tm_year + 1900, parts.tm_mon + 1,
                  parts.tm_mday, parts.tm_hour, parts.tm_min, parts.tm_sec);
    return text;
}

// Drops each underscore and raises the letter after it, as well as the first one: send_failures
// becomes SendFailures. Changing a counter's name therefore changes the attribute too.
std::string CStatsDocument::AttributeName(ETraffic kind)
{
    std::string name;
    bool upper = true;
    for (const char* c = CTrafficCounters::Name(kind); *c != '\0'; ++c)
    {
        if (*c == '_')
        {
            upper = true;
            continue;
        }
        // The cast to unsigned char is needed because toupper is undefined for negative values,
        // which a plain char can have.
        name += upper ? static_cast<char>(std::toupper(static_cast<unsigned char>(*c))) : *c;
        upper = false;
    }
    return name;
}

void CStatsDocument::Build(CNXXMLDocument2& document, const CStatsSnapshot& snapshot)
{
    // A default-constructed page, local to this call; the marks it leaves are in the document, and
    // the page itself is dropped.
    CAddressPage everything;
    Build(document, snapshot, everything);
}

// The page is taken by reference because Take and Mark work on it during the build. Each element
// gets its attributes and children before it is attached to its parent, and new parts should keep
// to that order.
void CStatsDocument::Build(CNXXMLDocument2& document, const CStatsSnapshot& snapshot, CAddressPage& page)
{
    CNXXMLElement2 root = document.CreateElement("varoSvcStats");
    document.SetDocumentElement(root);

    CNXXMLElement2 host = document.CreateElement("Host");
    host.SetAttribute("Version", snapshot.m_host.m_version);
    host.SetAttribute("Started", TimeText(snapshot.m_host.m_started));
    host.SetAttribute("Services", std::to_string(snapshot.m_host.m_services));
    root.AddChildNode(host, false);

    CNXXMLElement2 service = document.CreateElement("Service");
    service.SetAttribute("Contact", snapshot.m_contact);
    service.SetAttribute("Started", TimeText(snapshot.m_started));
    SetCounts(service, snapshot.m_totals, snapshot.m_dropped);
    service.SetAttribute("Backlog", std::to_string(snapshot.m_backlog));
    service.SetAttribute("Notifications", std::to_string(snapshot.m_notifications));
    AddLastError(document, service, snapshot.m_lastError);
    root.AddChildNode(service, false);

    CNXXMLElement2 bus = document.CreateElement("Bus");
    bus.SetAttribute("Url", snapshot.m_bus.m_url);
    bus.SetAttribute("State", CBusStatus::StateText(snapshot.m_bus.m_state));
    bus.SetAttribute("Server", snapshot.m_bus.m_server);
    bus.SetAttribute("Reconnects", std::to_string(snapshot.m_bus.m_reconnects));
    bus.SetAttribute("BufferedBytes", std::to_string(snapshot.m_bus.m_bufferedBytes));
    root.AddChildNode(bus, false);

    CNXXMLElement2 addresses = document.CreateElement("Addresses");
    for (const CStatsSnapshot::CAddress& figures : snapshot.m_addresses)
    {
        // Asked once for every address, in the snapshot's order, including those it turns down.
        // Nothing is built for an address that is not taken.
        if (!page.Take(figures.m_name))
            continue;
        CNXXMLElement2 address = document.CreateElement("Address");
        address.SetAttribute("Name", figures.m_name);
        address.SetAttribute("RegOpt", figures.m_registerOption);
        // The attribute is missing, not empty, for an address without a state.
        if (!figures.m_state.empty())
            address.SetAttribute("State", figures.m_state);
        address.SetAttribute("Handlers", std::to_string(figures.m_handlers));
        SetCounts(address, figures.m_counts, figures.m_dropped);
        AddLastError(document, address, figures.m_lastError);
        // Only an address with durable figures gets the element, so its absence differs from
        // counts of 0.
        if (figures.m_durable)
            AddDurable(document, address, *figures.m_durable);
        addresses.AddChildNode(address, false);
    }
    // Comes after the loop, when the page has been offered every address.
    page.Mark(addresses);
    root.AddChildNode(addresses, false);
}
