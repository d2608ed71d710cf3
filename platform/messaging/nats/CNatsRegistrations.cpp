#include "messaging/nats/CNatsRegistrations.h"

#include "CNXException.h"
#include "KVLocation.h"
#include "messaging/CAddressRules.h"
#include "messaging/VaroTypes.h"
#include "messaging/nats/CLocalRegistry.h"
#include "messaging/nats/CNatsClaims.h"
#include "messaging/nats/CNatsConnection.h"
#include "messaging/nats/CNatsDelivery.h"
#include "messaging/nats/CNatsRegistration.h"
#include "messaging/nats/CNatsResponder.h"
#include "messaging/nats/CNatsTrace.h"

#include <algorithm>
#include <chrono>
#include <exception>

namespace
{
constexpr std::chrono::seconds s_closeWait(10);
// The library closes a drained subscription whose messages are not all
// taken by then, and discards them uncounted: its deadline lies beyond any
// stop, whose close counts what is left itself.
constexpr std::int64_t s_libraryDrainMs = 10 * 60 * 1000;
} // namespace

CNatsRegistrations::CNatsRegistrations(const CNatsSettings& settings, const std::string& clientName, IArrivalSink& sink,
                                       CNatsConnection& connection, CNatsDelivery& delivery)
    : m_settings(settings), m_clientName(clientName), m_sink(sink), m_connection(connection), m_delivery(delivery),
      m_standby(connection, clientName, settings.m_pingIntervalMs,
                CNatsStandby::COwner {[this](CNatsRegistration& reg) { TakeOver(reg); },
                                      [this](CNatsRegistration& reg, const std::string& rival) { StandBy(reg, rival); },
                                      [this](CNatsRegistration& reg) { ClaimAgain(reg); }})
{
}

CNatsRegistrations::~CNatsRegistrations() = default;

std::unique_ptr<CNatsRegistration> CNatsRegistrations::NewRegistration(const std::string& name) const
{
    auto reg = std::make_unique<CNatsRegistration>();
    reg->m_clientName = &m_clientName;
    reg->m_name = name;
    return reg;
}

// Ends the registration's subscriptions once the loop no longer takes from
// them, and waits until the claim's callbacks are over, so that the record
// can go. A callback that does not end in time keeps its record alive for
// good rather than run on freed memory.
void CNatsRegistrations::Release(std::unique_ptr<CNatsRegistration> reg)
{
    if (reg->m_answering)
    {
        CLockGuard lock(m_mutex);
        const auto range = m_answering.equal_range(reg->Subject());
        for (auto it = range.first; it != range.second; ++it)
            if (it->second == reg.get())
            {
                m_answering.erase(it);
                break;
            }
    }
    if (reg->m_option == VARO_REG_LOCAL)
    {
        CLocalRegistry::Get().Remove(this, reg->m_name);
        return;
    }
    if (reg->m_standby)
        m_standby.Forget(*reg);
    // A standby of another client takes the address over at once.
    if ((reg->m_option & ~VARO_REG_STANDBY) == VARO_REG_UNIQUE)
        CNatsClaims::Release(m_connection, *reg);
    m_delivery.StopDraining(*reg);
    const auto dropped = reg->NoteDropped(true);
    // What a responder lost was no arrival of the client's.
    if (!reg->Answers())
        m_droppedGone += dropped;
    for (natsSubscription* sub : {reg->m_sub, reg->m_claimSub})
        if (sub)
            natsSubscription_Unsubscribe(sub);
    if (reg->m_callbacks)
    {
        CNatsRegistration::CCallbacks* callbacks = reg->m_callbacks.get();
        CUniqueLock lock(callbacks->m_doneMutex);
        if (!lock.WaitFor(callbacks->m_done, s_closeWait,
                          [callbacks]() REQUIRES(callbacks->m_doneMutex) { return callbacks->m_open == 0; }))
        {
            CNatsTrace::Write(1, KV_LOCATION("CNatsTransport::Unregister"),
                              "a message callback of \"" + reg->m_name + "\" did not end in time; its record is kept");
            reg.release();
            return;
        }
    }
    for (natsSubscription* sub : {reg->m_sub, reg->m_claimSub})
        if (sub)
            m_connection.DestroyUnsubscribed(sub);
}

// Each name of the batch at most once; the others are left to the caller.
// Once no name of the batch has a Register under way.
void CNatsRegistrations::StartRegistering(std::vector<CRegistrationRequest*>& batch, std::vector<CStarted>& started)
{
    const char* context = KV_LOCATION("CNatsTransport::Register");
    for (CRegistrationRequest* request : batch)
    {
        const std::string& name = request->m_name;
        const unsigned long option = request->m_option;
        const auto found = m_registrations.find(name);
        if (found != m_registrations.end())
        {
            if (found->second->m_option != option)
                request->m_error = std::make_exception_ptr(CNXException(
                    context, VARO_ERR_OPTION,
                    "\"" + name + "\" is already registered with option " + std::to_string(found->second->m_option) +
                        "; unregister it before registering it with " + std::to_string(option)));
            continue;
        }
        if (m_connection.Closing() || !m_connection.IsOpen())
        {
            request->m_error = std::make_exception_ptr(CNXException(
                context, VARO_ERR_TRANSPORT, "the bus connection is closed; cannot register \"" + name + "\""));
            continue;
        }
        if (m_left)
        {
            request->m_error = std::make_exception_ptr(CNXException(
                context, VARO_ERR_TRANSPORT, "the client has left the bus to stop; cannot register \"" + name + "\""));
            continue;
        }
        m_pending.insert(name);
        auto reg = NewRegistration(name);
        reg->m_option = option;
        if (option == VARO_REG_PEER)
        {
            std::string full;
            CAddressRules::CompletePeerName(name, m_clientName, full);
            if (full != name)
                reg->m_subject = std::make_unique<const std::string>(std::move(full));
        }
        started.push_back(CStarted {request, std::move(reg)});
    }
}

void CNatsRegistrations::Subscribe(CStarted& started, bool drain)
{
    CNatsRegistration& reg = *started.m_reg;
    const std::string& name = reg.m_name;
    switch (reg.m_option)
    {
    case VARO_REG_UNIQUE_STANDBY:
        if (reg.m_claimState.load() != CNatsRegistration::HELD)
            break; // standing by: the claim is all it has on the bus
        [[fallthrough]];
    case VARO_REG_SUBSCRIBED:
    case VARO_REG_UNIQUE:
        reg.m_sub = m_connection.Subscribe(reg, name, nullptr, nullptr);
        break;
    case VARO_REG_SHARED:
        reg.m_queue = true;
        reg.m_sub = m_connection.Subscribe(reg, name, name.c_str(), nullptr);
        break;
    case VARO_REG_PEER:
        reg.m_sub = m_connection.Subscribe(reg, reg.Subject(), nullptr, nullptr);
        break;
    case VARO_REG_LOCAL:
        CLocalRegistry::Get().Add(this, name, m_sink);
        break;
    default:
        throw CNXException(KV_LOCATION("CNatsTransport::Register"), VARO_ERR_OPTION,
                           "register option " + std::to_string(reg.m_option) + " for \"" + name +
                               "\" is not one of SHARED (4), UNIQUE (8), SUBSCRIBED (16), PEER (18), LOCAL (64), "
                               "UNIQUE with STANDBY (264)");
    }
    if (reg.m_sub && drain)
        m_delivery.StartDraining(reg);
}

// Holds m_mutex across neither the claims' wait nor the flush.
void CNatsRegistrations::RegisterAll(std::vector<CRegistrationRequest>& requests)
{
    std::vector<CRegistrationRequest*> batch;
    std::vector<CRegistrationRequest*> again; // a name the batch holds twice, registered after it
    {
        std::set<std::string> names;
        for (CRegistrationRequest& request : requests)
            (names.insert(request.m_name).second ? batch : again).push_back(&request);
    }
    std::vector<CStarted> started;
    {
        CUniqueLock lock(m_mutex);
        // Registers of one name on two threads decide as if one came after
        // the other.
        lock.Wait(m_pendingDone, [&]() REQUIRES(m_mutex) {
            return std::none_of(batch.begin(), batch.end(),
                                [&](const CRegistrationRequest* r) REQUIRES(m_mutex) { return m_pending.count(r->m_name) > 0; });
        });
        StartRegistering(batch, started);
    }

    // The UNIQUE addresses are claimed, and the others asked about, in one
    // claim window.
    std::vector<CNatsClaims::CClaim> claims;
    for (CStarted& entry : started)
        if ((entry.m_reg->m_option & ~VARO_REG_STANDBY) == VARO_REG_UNIQUE)
        {
            if (entry.m_reg->Standby())
                entry.m_reg->m_standby = &m_standby;
            claims.push_back(CNatsClaims::CClaim {entry.m_reg.get(), &entry.m_request->m_error});
        }
        else if (CNatsClaims::Answering(m_connection, entry.m_reg->m_option, entry.m_reg->Subject()))
            claims.push_back(CNatsClaims::CClaim {entry.m_reg.get(), &entry.m_request->m_error});
    // A registration with another option is subscribed before it asks, as
    // it would be without the question, but delivers nothing until it is
    // decided; LOCAL and UNIQUE ones take their addresses once decided.
    const auto early = [this](const CStarted& entry) {
        const CNatsRegistration& reg = *entry.m_reg;
        return (reg.m_option & ~VARO_REG_STANDBY) != VARO_REG_UNIQUE && reg.m_option != VARO_REG_LOCAL &&
               CNatsClaims::Answering(m_connection, reg.m_option, reg.Subject());
    };
    bool subscribed = false;
    for (CStarted& entry : started)
        if (early(entry))
        {
            try
            {
                Subscribe(entry, false);
                subscribed = true;
            }
            catch (...)
            {
                entry.m_request->m_error = std::current_exception();
            }
        }
    // Answering before the questions go out, so that of a claim and a
    // question that cross, at least one is heard.
    StartAnswering(claims);
    claims.erase(std::remove_if(claims.begin(), claims.end(),
                                [](const CNatsClaims::CClaim& claim) { return *claim.m_error != nullptr; }),
                 claims.end());
    if (!claims.empty())
        CNatsClaims::Claim(m_connection, m_clientName, m_settings.m_uniqueClaimMs, claims);
    for (CStarted& entry : started)
    {
        if (entry.m_request->m_error)
            continue;
        if (early(entry))
        {
            if (entry.m_reg->m_sub)
                m_delivery.StartDraining(*entry.m_reg);
            continue;
        }
        try
        {
            Subscribe(entry);
            subscribed = subscribed || entry.m_reg->m_option != VARO_REG_LOCAL;
        }
        catch (...)
        {
            entry.m_request->m_error = std::current_exception();
        }
    }
    // The subscriptions are known to the server before Register returns, so
    // that a send right after it reaches this client.
    if (subscribed)
        m_connection.Flush();

    // Released first: a UNIQUE claim that failed must not answer the claim
    // of a Register that waits for the name.
    for (CStarted& entry : started)
    {
        if (entry.m_request->m_error)
            Release(std::move(entry.m_reg));
        else
        {
            entry.m_reg->m_serving = entry.m_reg->m_sub != nullptr;
            CNatsTrace::Write(3, KV_LOCATION("CNatsTransport::Register"),
                              "registered \"" + entry.m_reg->Subject() + "\" with option " +
                                  std::to_string(entry.m_reg->m_option));
        }
    }
    {
        CLockGuard lock(m_mutex);
        for (CStarted& entry : started)
        {
            if (entry.m_reg)
            {
                if (entry.m_reg->m_standby)
                    m_standby.Watch(*entry.m_reg);
                // Keyed by a view of the registration's own name.
                const std::string& name = entry.m_reg->m_name;
                m_registrations.emplace(name, std::move(entry.m_reg));
            }
            m_pending.erase(entry.m_request->m_name);
        }
        m_pendingDone.notify_all();
    }
    for (CRegistrationRequest* request : again)
    {
        std::vector<CRegistrationRequest> one {{request->m_name, request->m_option, nullptr}};
        RegisterAll(one);
        request->m_error = one.front().m_error;
    }
}

void CNatsRegistrations::StartAnswering(const std::vector<CNatsClaims::CClaim>& claims)
{
    bool start = false;
    {
        CLockGuard lock(m_mutex);
        for (const CNatsClaims::CClaim& claim : claims)
            if ((claim.m_reg->m_option & ~VARO_REG_STANDBY) != VARO_REG_UNIQUE)
            {
                claim.m_reg->m_answering = true;
                m_answering.emplace(claim.m_reg->Subject(), claim.m_reg);
                start = start || !m_answeringStarted;
            }
        m_answeringStarted = m_answeringStarted || start;
    }
    if (!start)
        return;
    try
    {
        AddResponder(CNatsClaims::RegistrantsPattern(),
                     [this](const std::string& subject) { return AnswerClaim(subject); });
    }
    catch (const std::exception& failure)
    {
        {
            CLockGuard lock(m_mutex);
            m_answeringStarted = false;
        }
        CNatsTrace::Write(1, KV_LOCATION("CNatsTransport::Register"),
                          std::string("the client cannot answer the UNIQUE claims of the addresses it registers: ") +
                              failure.what() + "; a client may claim one of them meanwhile");
    }
}

std::string CNatsRegistrations::AnswerClaim(const std::string& subject) const
{
    const std::string address = CNatsClaims::RegistrantsAddress(subject);
    CLockGuard lock(m_mutex);
    const auto found = m_answering.find(address);
    return found == m_answering.end() ? std::string() : CNatsClaims::RegisteredText(m_clientName, found->second->m_option);
}

void CNatsRegistrations::Unregister(const std::string& name)
{
    std::unique_ptr<CNatsRegistration> reg;
    {
        CUniqueLock lock(m_mutex);
        // A Register of the name under way on another thread came first:
        // what it registers is what goes.
        lock.Wait(m_pendingDone, [&]() REQUIRES(m_mutex) { return m_pending.count(name) == 0; });
        const auto found = m_registrations.find(name);
        if (found == m_registrations.end())
            return;
        reg = std::move(found->second);
        m_registrations.erase(found);
    }
    Release(std::move(reg));
}

void CNatsRegistrations::AddResponder(const std::string& subject, ITransport::CAnswer answer)
{
    const char* context = KV_LOCATION("CNatsTransport::AddResponder");
    // Under way as a Register is, so that a close waits for it; the blank
    // keeps it apart from every address.
    const std::string pending = "responder " + subject;
    {
        CLockGuard lock(m_mutex);
        if (m_connection.Closing() || !m_connection.IsOpen())
            throw CNXException(context, VARO_ERR_TRANSPORT,
                               "the bus connection is closed; cannot answer on \"" + subject + "\"");
        m_pending.insert(pending);
    }
    auto reg = NewRegistration(subject);
    reg->m_callbacks = std::make_unique<CNatsRegistration::CCallbacks>();
    reg->m_callbacks->m_answer = std::move(answer);
    std::exception_ptr failure;
    try
    {
        CNatsResponder::Start(m_connection, *reg);
    }
    catch (...)
    {
        failure = std::current_exception();
        Release(std::move(reg));
    }
    {
        CLockGuard lock(m_mutex);
        if (!failure)
            m_responders.push_back(std::move(reg));
        m_pending.erase(pending);
        m_pendingDone.notify_all();
    }
    if (failure)
        std::rethrow_exception(failure);
    CNatsTrace::Write(6, context, "answering requests on \"" + subject + "\"");
}

bool CNatsRegistrations::Empty() const
{
    CLockGuard lock(m_mutex);
    return m_registrations.empty() && m_pending.empty() && m_responders.empty();
}

void CNatsRegistrations::WaitNothingPending()
{
    // A Register under way uses the connection until it ends; its wait on
    // the server is bounded by the claim window and the flush's timeout.
    CUniqueLock lock(m_mutex);
    lock.Wait(m_pendingDone, [this]() REQUIRES(m_mutex) { return m_pending.empty(); });
}

void CNatsRegistrations::ReleaseAll()
{
    CRegistrationMap registrations;
    std::vector<std::unique_ptr<CNatsRegistration>> responders;
    {
        CLockGuard lock(m_mutex);
        registrations.swap(m_registrations);
        responders.swap(m_responders);
    }
    for (auto& entry : registrations)
        Release(std::move(entry.second));
    for (auto& responder : responders)
        Release(std::move(responder));
}

void CNatsRegistrations::ForgetLocal() { CLocalRegistry::Get().RemoveAll(this); }

bool CNatsRegistrations::Leave(std::chrono::milliseconds budget)
{
    const auto deadline = std::chrono::steady_clock::now() + budget;
    ForgetLocal();
    {
        CUniqueLock lock(m_mutex);
        // A Register under way finishes first, so that what it registers
        // leaves too; past the budget the others leave without it.
        lock.WaitFor(m_pendingDone, budget, [this]() REQUIRES(m_mutex) { return m_pending.empty(); });
        m_left = true;
        if (m_connection.Closing() || !m_connection.IsOpen())
            return false;
        // Under the lock, so that an Unregister cannot free a subscription
        // meanwhile; the library only queues the unsubscription here.
        for (auto& entry : m_registrations)
            if (entry.second->m_sub)
            {
                const natsStatus s = natsSubscription_DrainTimeout(entry.second->m_sub, s_libraryDrainMs);
                if (s != NATS_OK)
                    CNatsTrace::Write(1, KV_LOCATION("CNatsTransport::Leave"),
                                      "cannot leave the bus for \"" + entry.second->Subject() +
                                          "\": " + CNatsTrace::StatusText(s) + "; it takes arrivals until the close");
            }
    }
    // The server answers the flush after it has processed every
    // unsubscription written before: what it sent for them lies ahead of
    // the answer on the socket, and nothing follows it.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    const natsStatus s = m_connection.Flush(left);
    if (s != NATS_OK)
        CNatsTrace::Write(1, KV_LOCATION("CNatsTransport::Leave"),
                          "the server did not confirm within " + std::to_string(budget.count()) +
                              " ms that it sends no more arrivals (" + CNatsTrace::StatusText(s) +
                              "); what it still sends until the close is counted as dropped at the stop");
    // The standbys of a UNIQUE address it held take it over now, while this
    // client dispatches what it had taken.
    ReleaseClaims();
    return s == NATS_OK;
}

void CNatsRegistrations::StopServing(CNatsRegistration& reg)
{
    reg.m_serving = false;
    m_delivery.StopDraining(reg);
    natsSubscription* sub = nullptr;
    {
        CLockGuard lock(m_mutex);
        m_droppedGone += reg.Dropped();
        std::swap(sub, reg.m_sub);
    }
    if (sub)
    {
        natsSubscription_Unsubscribe(sub);
        m_connection.DestroyUnsubscribed(sub);
    }
}

void CNatsRegistrations::TakeOver(CNatsRegistration& reg, bool again)
{
    const char* context = KV_LOCATION("CNatsTransport::TakeOver");
    int expected = CNatsRegistration::STANDBY;
    if (!reg.m_claimState.compare_exchange_strong(expected, CNatsRegistration::CLAIMING))
        return;
    std::exception_ptr error;
    std::vector<CNatsClaims::CClaim> claims {CNatsClaims::CClaim {&reg, &error}};
    CNatsClaims::Claim(m_connection, m_clientName, m_settings.m_uniqueClaimMs, claims);
    if (error)
    {
        expected = CNatsRegistration::CLAIMING;
        reg.m_claimState.compare_exchange_strong(expected, CNatsRegistration::STANDBY);
        try
        {
            std::rethrow_exception(error);
        }
        catch (const std::exception& failure)
        {
            CNatsTrace::Write(2, context, "cannot take over \"" + reg.m_name + "\" yet: " + failure.what());
        }
        return;
    }
    if (reg.m_claimState.load() != CNatsRegistration::HELD)
        return; // another standby was quicker, or the holder is back
    try
    {
        natsSubscription* const sub = m_connection.Subscribe(reg, reg.m_name, nullptr, nullptr);
        {
            CLockGuard lock(m_mutex);
            reg.m_sub = sub;
        }
        m_delivery.StartDraining(reg);
        m_connection.Flush();
        reg.m_serving = true;
    }
    catch (const std::exception& failure)
    {
        CNatsTrace::Write(1, context,
                          "took over the UNIQUE address \"" + reg.m_name + "\" but cannot serve it: " + failure.what() +
                              "; this client stands by again");
        StopServing(reg);
        expected = CNatsRegistration::HELD;
        reg.m_claimState.compare_exchange_strong(expected, CNatsRegistration::STANDBY);
        return;
    }
    CNatsTrace::Write(2, context,
                      again ? "holds the UNIQUE address \"" + reg.m_name + "\" again now that its link is back"
                            : "took over the UNIQUE address \"" + reg.m_name + "\": its holder left");
}

void CNatsRegistrations::StandBy(CNatsRegistration& reg, const std::string& rival)
{
    int expected = CNatsRegistration::HELD;
    if (!reg.m_claimState.compare_exchange_strong(expected, CNatsRegistration::STANDBY))
        return;
    StopServing(reg);
    CNatsTrace::Write(1, KV_LOCATION("CNatsTransport::StandBy"),
                      "the UNIQUE address \"" + reg.m_name + "\" is held by another client too (" + rival +
                          "), which keeps it: this client stops serving it and stands by");
}

void CNatsRegistrations::ClaimAgain(CNatsRegistration& reg)
{
    int expected = CNatsRegistration::HELD;
    if (!reg.m_claimState.compare_exchange_strong(expected, CNatsRegistration::STANDBY))
        return;
    StopServing(reg);
    reg.m_linkLost = false;
    TakeOver(reg, true);
    if (reg.m_claimState.load() != CNatsRegistration::HELD)
        CNatsTrace::Write(1, KV_LOCATION("CNatsTransport::StandBy"),
                          "the UNIQUE address \"" + reg.m_name + "\" went to another client while this client's link "
                          "to the bus was broken: this client stopped serving it and stands by");
}

std::vector<std::string> CNatsRegistrations::StandingBy() const
{
    std::vector<std::string> names;
    CLockGuard lock(m_mutex);
    for (const auto& entry : m_registrations)
        if (entry.second->Standby() && !entry.second->m_serving.load())
            names.push_back(entry.second->m_name);
    return names;
}

void CNatsRegistrations::ReleaseClaims()
{
    m_standby.Stop();
    std::vector<CNatsRegistration*> unique;
    bool left = false;
    {
        CLockGuard lock(m_mutex);
        left = m_left;
        for (const auto& entry : m_registrations)
            if ((entry.second->m_option & ~VARO_REG_STANDBY) == VARO_REG_UNIQUE)
                unique.push_back(entry.second.get());
    }
    // The registrations stay in the table (only a Register or Unregister,
    // which the stop does not run beside this, would take them out).
    bool released = false;
    for (CNatsRegistration* reg : unique)
    {
        released = released || reg->m_claimState.load() == CNatsRegistration::HELD;
        CNatsClaims::Release(m_connection, *reg);
        // A registration that left the bus is being drained by the library:
        // what it still holds is dispatched, or counted at the close.
        if (!left)
            StopServing(*reg);
    }
    if (released && m_connection.IsOpen())
        m_connection.Flush();
}

std::vector<CRegistrationDrops> CNatsRegistrations::DropCounts() const
{
    std::vector<CRegistrationDrops> counts;
    CLockGuard lock(m_mutex);
    for (const auto& entry : m_registrations)
    {
        const std::uint64_t dropped = entry.second->m_option == VARO_REG_LOCAL
                                          ? CLocalRegistry::Get().Dropped(this, entry.second->m_name)
                                          : static_cast<std::uint64_t>(entry.second->Dropped());
        counts.push_back(CRegistrationDrops {entry.second->m_name, dropped});
    }
    return counts;
}

std::int64_t CNatsRegistrations::DroppedCount() const
{
    std::int64_t dropped = m_droppedGone;
    CLockGuard lock(m_mutex);
    for (const auto& entry : m_registrations)
        dropped += entry.second->Dropped();
    return dropped;
}

void CNatsRegistrations::OnSlowConsumer(natsSubscription* sub)
{
    CLockGuard lock(m_mutex);
    for (auto& entry : m_registrations)
        if (entry.second->m_sub == sub)
            entry.second->NoteDropped(false);
}
