/*
 * Routes messages between the endpoints of one process, with one mutex over registrations and
 * endpoint state. Send picks its targets and raises their m_inFlight under the lock, delivers
 * outside it, then locks again to lower the counts and record what the sinks refused. Detach and
 * Leave first remove the registrations, so that no new delivery is routed, and then wait for
 * m_inFlight to reach zero; only then may an endpoint be deleted. Drop lines are collected under
 * the lock and written after it. Registration order matters: it decides which standby takes over
 * and which registration a drop is counted on.
 */
#include "messaging/inproc/CInprocBus.h"

#include "CNXException.h"
#include "KVLocation.h"
#include "messaging/CAddressRules.h"
#include "messaging/connection/CDropTrace.h"
#include "messaging/VaroTypes.h"

#include <algorithm>
#include <exception>
#include <map>
#include <utility>

// These fields are shared between senders and the endpoint's own client, so they are read and
// written under the bus mutex, not under a lock of their own.
struct CInprocBus::CEndpointState
{
    unsigned m_inFlight = 0; // deliveries routed here and not finished
    bool m_left = false;     // Leave took its registrations; their drops stay

    struct CDrops
    {
        std::uint64_t m_count = 0;
        CDropTrace m_trace;
    };
    std::map<std::string, CDrops> m_drops; // by registration name
};

// Created by Attach and deleted by Detach. The sink is not owned: it must live until Leave or
// Detach has returned, as a sender may be inside it without the lock until then.
class CInprocBus::CEndpoint
{
public:
    CEndpoint(IArrivalSink& sink, std::string clientName) : m_sink(sink), m_clientName(std::move(clientName)) {}

    IArrivalSink& m_sink;
    const std::string m_clientName;

private:
    friend class CInprocBus;
    CEndpointState m_guarded; // only through CInprocBus::Guarded
};

namespace
{
// Routing scratch, per sending thread, so that a send reuses its capacity
// instead of allocating. Taken by swap, so a nested send gets fresh vectors.
thread_local std::vector<CInprocBus::CEndpoint*> s_targets;

// A client with two registrations that match one destination gets a single copy; appending at the
// end keeps the targets in registration order.
void AddOnce(std::vector<CInprocBus::CEndpoint*>& targets, CInprocBus::CEndpoint* endpoint)
{
    if (std::find(targets.begin(), targets.end(), endpoint) == targets.end())
        targets.push_back(endpoint);
}
} // namespace

CInprocBus& CInprocBus::Instance()
{
    // Leaked: clients on other threads may still send during process exit.
    static CInprocBus* s_bus = new CInprocBus;
    return *s_bus;
}

// Inline, or a shared library would reach them through its PLT on every send.
inline CInprocBus::CEndpointState& CInprocBus::Guarded(CEndpoint& endpoint) const { return endpoint.m_guarded; }

inline const CInprocBus::CEndpointState& CInprocBus::Guarded(const CEndpoint& endpoint) const
{
    return endpoint.m_guarded;
}

CInprocBus::CEndpoint& CInprocBus::Attach(IArrivalSink& sink)
{
    CLockGuard lock(m_mutex);
    return *new CEndpoint(sink, "client" + std::to_string(++m_nextClient));
}

void CInprocBus::Detach(CEndpoint& endpoint)
{
    std::vector<CDropLine> lines;
    {
        CUniqueLock lock(m_mutex);
        RemoveLocked([&endpoint](const CRegistration& r) { return r.m_endpoint == &endpoint; });
        // Removing the registrations first stops new deliveries, so the count can only fall from
        // here. The wait gives up the mutex, which senders need to lower it.
        lock.Wait(m_deliveryDone, [&]() REQUIRES(m_mutex) { return Guarded(endpoint).m_inFlight == 0; });
        while (!Guarded(endpoint).m_drops.empty())
            ForgetDropsLocked(endpoint, Guarded(endpoint).m_drops.begin()->first, lines);
    }
    WriteLines(lines);
    delete &endpoint;
}

void CInprocBus::Leave(CEndpoint& endpoint)
{
    CUniqueLock lock(m_mutex);
    // As a Detach would: the oldest standby of a UNIQUE address it held
    // takes the address over now, while this client drains.
    RemoveLocked([&endpoint](const CRegistration& r) { return r.m_endpoint == &endpoint; });
    // DropCounts looks at this flag, as the endpoint has no registrations left to list the drops
    // by.
    Guarded(endpoint).m_left = true;
    lock.Wait(m_deliveryDone, [&]() REQUIRES(m_mutex) { return Guarded(endpoint).m_inFlight == 0; });
}

void CInprocBus::ForgetDropsLocked(CEndpoint& endpoint, const std::string& name, std::vector<CDropLine>& lines)
{
    std::map<std::string, CEndpointState::CDrops>& drops = Guarded(endpoint).m_drops;
    const auto found = drops.find(name);
    if (found == drops.end())
        return;
    std::uint64_t sinceLast = 0;
    // The final flag is true, so the one-second limit is passed over; nothing is written when all
    // drops are already traced. With 12 counted and 10 traced, the last line reports 2.
    if (found->second.m_trace.Due(found->second.m_count, true, sinceLast))
        lines.push_back(CDropLine {name, sinceLast, found->second.m_count});
    // Last, because name may be a reference to this very key: Detach passes the first key of the
    // map.
    drops.erase(found);
}

void CInprocBus::WriteLines(const std::vector<CDropLine>& lines)
{
    for (const auto& line : lines)
        CDropTrace::Write(line.m_address, line.m_sinceLast, line.m_total);
}

const std::string& CInprocBus::ClientName(const CEndpoint& endpoint) { return endpoint.m_clientName; }

// Checks for conflicts before it changes anything, so a conflict leaves the registrations as they
// were. The same name with the same option again is a no-op.
void CInprocBus::Register(CEndpoint& endpoint, const std::string& name, unsigned long option)
{
    std::string subject = name;
    if (option == VARO_REG_PEER)
        CAddressRules::CompletePeerName(name, endpoint.m_clientName, subject);
    const auto isUnique = [](unsigned long o) { return (o & ~VARO_REG_STANDBY) == VARO_REG_UNIQUE; };
    CLockGuard lock(m_mutex);
    for (const auto& registration : m_registrations)
        if (registration.m_endpoint == &endpoint && registration.m_name == name)
        {
            if (registration.m_option == option)
                return;
            throw CNXException(KV_LOCATION("CVARO::Register"), VARO_ERR_OPTION,
                               "\"" + name + "\" is already registered with option " +
                                   std::to_string(registration.m_option) + "; unregister it before registering it with " +
                                   std::to_string(option));
        }
    const bool unique = isUnique(option);
    const CRegistration* holder = nullptr;
    for (const auto& registration : m_registrations)
    {
        // A standby holds nothing; its holder decides.
        if (registration.m_subject != subject || registration.m_endpoint == &endpoint || registration.m_standingBy)
            continue;
        const bool otherUnique = isUnique(registration.m_option);
        // Only this pair may coexist: the newcomer is kept as a standby. A standby request that
        // meets a holder with another option, such as SHARED, still fails below.
        if (otherUnique && option == VARO_REG_UNIQUE_STANDBY)
        {
            holder = &registration;
            continue;
        }
        if (unique || otherUnique)
            throw CNXException(KV_LOCATION("CVARO::Register"), VARO_ERR_UNIQUE,
                               "address \"" + subject + "\" is held by another client (" +
                                   registration.m_endpoint->m_clientName + ") with option " +
                                   std::to_string(registration.m_option) +
                                   " and one of the registrations is UNIQUE; it is free once that client "
                                   "unregisters it or closes");
    }
    const bool pattern = CAddressRules::IsPattern(subject);
    m_registrations.push_back(CRegistration {name, std::move(subject), option, pattern, &endpoint, 0, holder != nullptr});
    if (option == VARO_REG_LOCAL)
        ++m_localCount;
}

// Notes the UNIQUE subjects about to lose their holder, erases, then promotes. The subjects must
// be collected before the erase, and the promotion must follow it, or a standby that drop also
// selects could be promoted and then lost.
template <typename Predicate>
void CInprocBus::RemoveLocked(Predicate drop)
{
    std::vector<std::string> released;
    for (const CRegistration& r : m_registrations)
        if ((r.m_option & ~VARO_REG_STANDBY) == VARO_REG_UNIQUE && !r.m_standingBy && drop(r))
            released.push_back(r.m_subject);
    m_registrations.erase(std::remove_if(m_registrations.begin(), m_registrations.end(), drop), m_registrations.end());
    m_localCount = static_cast<std::size_t>(std::count_if(m_registrations.begin(), m_registrations.end(),
                                                          [](const CRegistration& r) { return r.m_option == VARO_REG_LOCAL; }));
    // The registrations are in the order they were made: the first standby
    // of a name is its oldest.
    for (const std::string& name : released)
        for (CRegistration& r : m_registrations)
            if (r.m_subject == name && r.m_standingBy)
            {
                // One standby per released address, or two clients would hold it.
                r.m_standingBy = false;
                break;
            }
}

void CInprocBus::Unregister(CEndpoint& endpoint, const std::string& name)
{
    std::vector<CDropLine> lines;
    {
        CLockGuard lock(m_mutex);
        RemoveLocked([&](const CRegistration& r) { return r.m_endpoint == &endpoint && r.m_name == name; });
        // The count goes with the registration: the same name registered again starts from 0.
        ForgetDropsLocked(endpoint, name, lines);
    }
    WriteLines(lines);
}

std::vector<std::string> CInprocBus::StandingBy(const CEndpoint& endpoint) const
{
    CLockGuard lock(m_mutex);
    std::vector<std::string> names;
    for (const CRegistration& r : m_registrations)
        if (r.m_endpoint == &endpoint && r.m_standingBy)
            names.push_back(r.m_name);
    return names;
}

void CInprocBus::ReleaseClaims(CEndpoint& endpoint)
{
    CLockGuard lock(m_mutex);
    RemoveLocked([&](const CRegistration& r) {
        return r.m_endpoint == &endpoint && (r.m_option & ~VARO_REG_STANDBY) == VARO_REG_UNIQUE && !r.m_standingBy;
    });
}

bool CInprocBus::CountDropLocked(CEndpoint& endpoint, const std::string& destination, bool localOnly, std::string& address,
                                 std::uint64_t& sinceLast, std::uint64_t& total)
{
    // The registration that selected the endpoint is its first that
    // matches, as in Route; one that went meanwhile leaves the count to the
    // destination itself, which no registration then reports.
    address = destination;
    for (const auto& registration : m_registrations)
        if (registration.m_endpoint == &endpoint &&
            (registration.m_pattern ? CAddressRules::Matches(registration.m_subject, destination)
                                    : registration.m_subject == destination) &&
            (!localOnly || registration.m_option == VARO_REG_LOCAL))
        {
            address = registration.m_name;
            break;
        }
    // Creates the entry on the first drop, with a count and a trace of its own, so a flood on one
    // address does not silence the line of another.
    CEndpointState::CDrops& drops = Guarded(endpoint).m_drops[address];
    total = ++drops.m_count;
    return drops.m_trace.Due(total, false, sinceLast);
}

// LOCAL registrants are looked for first and end the search when one matches; otherwise the list
// is walked in order, with each SHARED name handled at its first matching entry.
bool CInprocBus::Route(const std::string& destination, std::vector<CEndpoint*>& targets)
{
    const auto matches = [&destination](const CRegistration& r) {
        return r.m_pattern ? CAddressRules::Matches(r.m_subject, destination) : r.m_subject == destination;
    };
    if (m_localCount != 0)
    {
        for (const CRegistration& r : m_registrations)
            if (r.m_option == VARO_REG_LOCAL && matches(r))
                AddOnce(targets, r.m_endpoint);
        if (!targets.empty())
            return true;
    }
    const auto sameGroup = [](const CRegistration& a, const CRegistration& b) {
        return b.m_option == VARO_REG_SHARED && b.m_name == a.m_name;
    };
    for (auto it = m_registrations.begin(); it != m_registrations.end(); ++it)
    {
        if (it->m_standingBy || !matches(*it))
            continue;
        if (it->m_option != VARO_REG_SHARED)
        {
            AddOnce(targets, it->m_endpoint);
            continue;
        }
        // A SHARED address is served once, when its first registrant is met:
        // by the registrant served least recently.
        if (std::any_of(m_registrations.begin(), it, [&](const CRegistration& r) { return sameGroup(*it, r); }))
            continue;
        // The strict comparison keeps the earlier registrant on a tie. With A last served at 4 and
        // B at 3, B is chosen and gets 5 if the sequence stood at 4; a new registrant has 0 and so
        // goes first.
        auto chosen = it;
        for (auto other = it + 1; other != m_registrations.end(); ++other)
            if (sameGroup(*it, *other) && other->m_lastServed < chosen->m_lastServed)
                chosen = other;
        chosen->m_lastServed = ++m_servedSequence;
        AddOnce(targets, chosen->m_endpoint);
    }
    return false;
}

// Delivers on the calling thread. A sink that returns false has refused, and that is counted; a
// sink that throws does not keep the message from the other targets, and the first exception is
// rethrown at the very end.
void CInprocBus::Send(const CNXMessage& message)
{
    std::vector<CEndpoint*> targets;
    bool localOnly = false;
    targets.swap(s_targets);
    targets.clear();
    {
        CLockGuard lock(m_mutex);
        localOnly = Route(message.Destination(), targets);
        if (targets.empty())
            ++m_dropped;
        // Raised in the same locked section as the routing: a Detach between the two would find
        // zero and delete an endpoint this send is about to use.
        for (CEndpoint* endpoint : targets)
            ++Guarded(*endpoint).m_inFlight;
    }
    // Every routed delivery is finished (and counted down) even when one of
    // them throws, or a closing client would wait for ever. A refused one
    // stays in `targets`, moved to the front.
    std::exception_ptr failure;
    std::size_t refused = 0;
    for (std::size_t i = 0; i < targets.size(); ++i)
    {
        try
        {
            // The index refused never passes i, so the swap moves only targets already handled.
            // With A, B, C and B refusing, the order becomes B, A, C and refused is 1.
            if (!targets[i]->m_sink.DeliverCopy(message))
                std::swap(targets[refused++], targets[i]);
        }
        catch (...)
        {
            if (!failure)
                failure = std::current_exception();
        }
    }
    std::vector<CDropLine> lines;
    if (!targets.empty())
    {
        CLockGuard lock(m_mutex);
        for (CEndpoint* endpoint : targets)
            --Guarded(*endpoint).m_inFlight;
        // Still attached: a Detach waits for the count just taken down
        // under this lock.
        for (std::size_t i = 0; i < refused; ++i)
        {
            CDropLine line;
            if (CountDropLocked(*targets[i], message.Destination(), localOnly, line.m_address, line.m_sinceLast, line.m_total))
                lines.push_back(std::move(line));
        }
    }
    WriteLines(lines);
    // After the counts are lowered; a waiting Detach or Leave checks its own endpoint's count
    // again. Endpoints are not touched from here on, since one may already be deleted.
    if (!targets.empty())
        m_deliveryDone.notify_all();
    targets.swap(s_targets);
    if (failure)
        std::rethrow_exception(failure);
}

std::uint64_t CInprocBus::DroppedCount() const
{
    CLockGuard lock(m_mutex);
    return m_dropped;
}

std::vector<CRegistrationDrops> CInprocBus::DropCounts(const CEndpoint& endpoint) const
{
    CLockGuard lock(m_mutex);
    std::vector<CRegistrationDrops> counts;
    // An endpoint that left keeps the drops of the registrations it had.
    if (Guarded(endpoint).m_left)
    {
        for (const auto& [name, drops] : Guarded(endpoint).m_drops)
            counts.push_back(CRegistrationDrops {name, drops.m_count});
        return counts;
    }
    // Each registration is listed, with 0 when nothing was dropped on it; after Leave, above, only
    // names that had drops appear.
    for (const auto& registration : m_registrations)
    {
        if (registration.m_endpoint != &endpoint)
            continue;
        const std::map<std::string, CEndpointState::CDrops>& drops = Guarded(endpoint).m_drops;
        const auto found = drops.find(registration.m_name);
        counts.push_back(CRegistrationDrops {registration.m_name, found == drops.end() ? 0 : found->second.m_count});
    }
    return counts;
}
