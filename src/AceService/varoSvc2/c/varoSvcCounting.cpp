#include "varoSvc2.h"

#include "CStatsDocument.h"

#include "KVDispatchNames.h"
#include "KVException.h"
#include "dispatch/DispatchSvc.h"
#include "messaging/CVARO.h"
#include "messaging/ITransport.h"

#include <ace/Service_Repository.h>

#include <algorithm>
#include <cstdint>
#include <list>
#include <string>
#include <unordered_map>

namespace
{
using MessageNameMgr = DispatchSvcTypenames<KVString, int, CNXMessage&>;

int LoadedServices()
{
    int count = 0;
    ACE_Service_Repository_Iterator service(*ACE_Service_Repository::instance(), false);
    for (const ACE_Service_Type* type = nullptr; service.next(type) != 0; service.advance())
        ++count;
    return count;
}
NXSmartPtr<std::list<KVString>> InboundKeys()
{
    return MessageNameMgr::GetNameMgr()->GetKeyMgr(INITIAL_DISPATCH_TYPE)->GetKeys();
}
} // namespace

int varoSvc2::CountHandlers(const std::string& address)
{
    int handlers = 0;
    const NXSmartPtr<std::list<KVString>> keys = InboundKeys();
    for (const KVString& key : *keys)
        if (NameCompare(key, address))
            ++handlers;
    return handlers;
}

CStatsSnapshot varoSvc2::TakeStatsSnapshot()
{
    CStatsSnapshot snapshot;
    snapshot.m_host.m_version = VARO_VERSION;
    snapshot.m_host.m_started = CStatsDocument::HostStarted();
    snapshot.m_host.m_services = LoadedServices();
    snapshot.m_contact = m_contact;

    const CServiceStats::CFigures figures = m_stats.Read();
    snapshot.m_started = figures.m_started;
    snapshot.m_totals = figures.m_totals;
    snapshot.m_lastError = figures.m_lastError;
    snapshot.m_backlog = m_messagesPending.load(std::memory_order_relaxed);
    snapshot.m_notifications = m_notifyCount.load(std::memory_order_relaxed);

    for (const CServiceStats::CAddressFigures& address : figures.m_addresses)
        if (address.m_registered)
        {
            CStatsSnapshot::CAddress shown;
            shown.m_name = address.m_name;
            shown.m_registerOption = address.m_registerOption;
            if (address.m_standby)
                shown.m_state = "active";
            shown.m_counts = address.m_counts;
            shown.m_latency = address.m_latency;
            shown.m_lastError = address.m_lastError;
            snapshot.m_addresses.push_back(std::move(shown));
        }

    // The client goes at fini, maybe while this runs on another thread:
    // counted in, as a direct send is, or not at all.
    snapshot.m_bus.m_state = CBusStatus::EState::Closed;
    const CClientEntry entry(m_clientUsers);
    if (!entry.Entered())
        return snapshot;
    if (CVARO* const client = m_client.load(std::memory_order_acquire))
        AddClientFigures(snapshot, *client);
    return snapshot;
}

std::vector<CDurableCounts> varoSvc2::GetDurableCounts()
{
    const CClientEntry entry(m_clientUsers);
    if (!entry.Entered())
        return {};
    CVARO* const client = m_client.load(std::memory_order_acquire);
    return client != nullptr ? client->GetDurableCounts() : std::vector<CDurableCounts>();
}

void varoSvc2::AddClientFigures(CStatsSnapshot& snapshot, CVARO& client)
{
    snapshot.m_bus = client.GetBusStatus();
    // The client's figure covers registrations gone too, where the bus
    // keeps one; the embedded bus counts by registration only.
    // By name, once: a host may have tens of thousands of addresses, and
    // the bus gives its figures in an order of its own.
    std::unordered_map<std::string, CStatsSnapshot::CAddress*> byName;
    byName.reserve(snapshot.m_addresses.size());
    for (CStatsSnapshot::CAddress& address : snapshot.m_addresses)
        byName.emplace(address.m_name, &address); // the first of a name, as a search from the front finds
    std::uint64_t inForce = 0;
    for (const CRegistrationDrops& drops : client.GetDropCounts())
    {
        inForce += drops.m_dropped;
        const auto found = byName.find(drops.m_address);
        if (found != byName.end())
            found->second->m_dropped += drops.m_dropped;
    }
    snapshot.m_dropped = std::max(snapshot.m_bus.m_dropped, inForce);
    for (const std::string& name : client.GetStandingBy())
    {
        const auto found = byName.find(name);
        if (found != byName.end() && !found->second->m_state.empty())
            found->second->m_state = "standby";
    }
    for (CDurableCounts& durable : client.GetDurableCounts())
    {
        const auto found = byName.find(durable.m_address);
        if (found != byName.end())
            found->second->m_durable = std::move(durable);
    }
    const NXSmartPtr<std::list<KVString>> keys = InboundKeys();
    for (CStatsSnapshot::CAddress& address : snapshot.m_addresses)
        for (const KVString& key : *keys)
            if (client.NameCompare(key, address.m_name))
                ++address.m_handlers;
}

// Kept apart from Transmit so that the statistics see every way a send can
// end: Transmit reports each failure as a KVObjectException.
int varoSvc2::TransmitCounted(KVTraceScope& scope, CNXMessage& message, CBusOperation operation,
                              const CFailureSites& sites, CClientAccess access)
{
    const bool send = operation == CBusOperation::Send;
    try
    {
        const int result = Transmit(scope, message, operation, sites, access);
        m_stats.Add(m_stats.Find(message.Source()), send ? ETraffic::Sent : ETraffic::Published);
        return result;
    }
    catch (KVObjectException<CNXMessage>& error)
    {
        m_stats.Failed(m_stats.Find(message.Source()), send ? ETraffic::SendFailures : ETraffic::PublishFailures,
                       error.ReportErrorMessage());
        throw;
    }
}
