#include "varoSvc2.h"

#include "CServiceDiscovery.h"
#include "CServiceMetrics.h"

#include "KVLocation.h"
#include "CNXException.h"
#include "messaging/CVARO.h"
#include "metrics/CHealth.h"
#include "metrics/CMetricsExporter.h"
#include "trace/KVTrace.h"

#include <ace/Reactor.h>

#include <cstdlib>
#include <ostream>
#include <string>
#include <unordered_set>

namespace
{
std::string Setting(const char* name)
{
    const char* value = std::getenv(name);
    return value ? std::string(value) : std::string();
}
} // namespace

void varoSvc2::ShowToOperators(KVTraceScope& scope)
{
    StartDiscovery(scope);
    // The configured registrations are in force by now: readiness wants
    // each of them, whatever comes and goes later.
    for (const CServiceStats::CAddressFigures& address : m_stats.Read().m_addresses)
        if (address.m_registered)
            m_configuredAddresses.push_back(address.m_name);
    CHealth::AddProbe(this, [this](std::string& reason) { return ReadyForTraffic(reason); });
    m_healthShown = true;
    CHealth::StartHeartbeat(reactor() != nullptr ? reactor() : ACE_Reactor::instance());
    m_heartbeat = true;
    auto metrics = std::make_unique<CServiceMetrics>([this] { return TakeStatsSnapshot(); });
    if (CMetricsExporter::Add(metrics.get()))
        m_metrics = std::move(metrics);
}

bool varoSvc2::ReadyForTraffic(std::string& reason)
{
    const std::string who = "service \"" + std::string(m_contact) + "\": ";
    if (m_suspended.load())
    {
        reason = who + "the host is stopping it";
        return false;
    }
    // Neither the snapshot nor anything else that takes the service
    // repository's lock: a service holds it while it adds its probe.
    CBusStatus bus;
    bus.m_state = CBusStatus::EState::Closed;
    {
        const CClientEntry entry(m_clientUsers);
        CVARO* const client = entry.Entered() ? m_client.load(std::memory_order_acquire) : nullptr;
        if (client != nullptr)
            bus = client->GetBusStatus();
    }
    if (bus.m_state != CBusStatus::EState::Connected)
    {
        reason = who + "the bus " + bus.m_url + " is " + CBusStatus::StateText(bus.m_state) +
                 "; it takes no traffic until the connection is back";
        return false;
    }
    const CServiceStats::CFigures figures = m_stats.Read();
    // By name, once: a host may have tens of thousands of addresses.
    std::unordered_set<std::string> inForce;
    for (const CServiceStats::CAddressFigures& address : figures.m_addresses)
        if (address.m_registered)
            inForce.insert(address.m_name);
    std::string missing;
    for (const std::string& name : m_configuredAddresses)
        if (inForce.count(name) == 0)
            missing += (missing.empty() ? "" : ", ") + name;
    if (!missing.empty())
    {
        reason = who + "configured addresses not registered: " + missing +
                 "; register them again (varo admin register) or restart the host";
        return false;
    }
    return true;
}

void varoSvc2::StartDiscovery(KVTraceScope& scope)
{
    const char* context = KV_LOCATION("varoSvc::StartDiscovery()");
    const std::string enabled = Setting("VARO_DISCOVERY");
    if (enabled == "off")
    {
        scope(3) << "service discovery is off (VARO_DISCOVERY=off)" << std::endl;
        return;
    }
    if (!enabled.empty() && enabled != "on")
        throw CNXException(context, 0,
                           "VARO_DISCOVERY=\"" + enabled + "\" is neither \"on\" nor \"off\": correct or unset it");
    const std::string named = Setting("VARO_DISCOVERY_NAME");
    if (!named.empty() && !CServiceDiscovery::IsServiceName(named))
        throw CNXException(context, 0,
                           "VARO_DISCOVERY_NAME=\"" + named +
                               "\" is not a service name: use letters, digits, \"_\" and \"-\" only");

    CVARO* client = GetCVARO();
    CServiceDiscovery::CIdentity identity;
    identity.m_name = !named.empty() ? named : CServiceDiscovery::ServiceName(m_contact);
    if (identity.m_name.empty())
        identity.m_name = "varoSvc2";
    identity.m_id = client->GetClientName();
    identity.m_contact = m_contact;
    identity.m_description = m_description;
    // Each answer runs on a thread of the client's, which ends before the
    // client goes (RetireClient), and so before the service object. A bus
    // that fails here fails the traffic too, which its own path reports:
    // discovery is not worth refusing the service for.
    try
    {
        for (const std::string& subject : CServiceDiscovery::Subscriptions(identity))
            if (!client->AddResponder(subject, [this, identity](const std::string& asked) {
                    return CServiceDiscovery::Answer(asked, identity, TakeStatsSnapshot());
                }))
            {
                scope(6) << "no service discovery: the bus serves this process only" << std::endl;
                return;
            }
    }
    catch (CNXException& error)
    {
        scope(1) << "service discovery is not answered: " << error.ReportErrorMessage() << std::endl;
        return;
    }
    scope(3) << "answering service discovery as \"" << identity.m_name << "\", id " << identity.m_id << std::endl;
}

void varoSvc2::StopMetrics() noexcept
{
    if (m_healthShown)
        CHealth::RemoveProbe(this);
    m_healthShown = false;
    if (m_heartbeat)
        CHealth::StopHeartbeat();
    m_heartbeat = false;
    if (!m_metrics)
        return;
    try
    {
        CMetricsExporter::Remove(m_metrics.get());
    }
    catch (...)
    {
        // Only a lock can fail here; the source then stays registered, so
        // it must outlive the service rather than be read once freed.
        m_metrics.release();
        return;
    }
    m_metrics.reset();
}
