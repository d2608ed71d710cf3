/*
 * Settles by messages between the clients themselves who holds an address UNIQUE. Claim subscribes
 * to the address's claim subject, asks who holds it, gathers the replies through OnAnswer for a
 * limited time and turns them into a held claim, a standby or an error. OnClaim is the other side:
 * it answers rivals from the registration's claim state, and of two simultaneous claimants the
 * lower client name wins. That state is atomic because the library's threads and the claiming
 * thread both change it.
 */
#include "messaging/nats/CNatsClaims.h"

#include "CNXException.h"
#include "KVLocation.h"
#include "messaging/CAddressRules.h"
#include "messaging/VaroTypes.h"
#include "messaging/nats/CNatsConnection.h"
#include "messaging/nats/CNatsRegistration.h"
#include "messaging/nats/CNatsTrace.h"

#include <chrono>
#include <cstdlib>

namespace
{
const std::string s_claimPrefix = "_VARO.UNIQUE.";
const std::string s_registrantsPrefix = "_VARO.HELD.";
// These words are the wire format between clients, and "held " and "claiming " are spelled out
// again in ReadHeld and OnClaim. OnClaim takes a text with none of its known prefixes as the bare
// name of a claimant, so a new kind of message would look like a claim to clients that don't know
// it.
const std::string s_probe = "probe ";
const std::string s_ask = "ask ";
const std::string s_released = "released ";
const std::string s_claiming = "claiming ";
const std::string s_registered = "registered ";

bool StartsWith(const std::string& text, const std::string& prefix) { return text.compare(0, prefix.size(), prefix) == 0; }
} // namespace

std::string CNatsClaims::Subject(const std::string& name) { return s_claimPrefix + name; }

std::string CNatsClaims::RegistrantsSubject(const std::string& name) { return s_registrantsPrefix + name; }

const std::string& CNatsClaims::RegistrantsPattern()
{
    static const std::string s_pattern = s_registrantsPrefix + ">";
    return s_pattern;
}

std::string CNatsClaims::RegistrantsAddress(const std::string& subject)
{
    return StartsWith(subject, s_registrantsPrefix) ? subject.substr(s_registrantsPrefix.size()) : std::string();
}

std::string CNatsClaims::RegisteredText(const std::string& clientName, unsigned long option)
{
    // Claim splits this text at the first blank after the name, so it relies on client names
    // without blanks.
    return s_registered + clientName + " " + std::to_string(option);
}

std::int64_t CNatsClaims::Now()
{
    // Wall-clock time, since the value is sent to other processes, where a steady clock's reading
    // would mean nothing.
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

std::uint64_t CNatsClaims::Reconnects(natsConnection* nc)
{
    natsStatistics* stats = nullptr;
    uint64_t reconnects = 0;
    if (nc != nullptr && natsStatistics_Create(&stats) == NATS_OK)
    {
        if (natsConnection_GetStats(nc, stats) == NATS_OK)
            natsStatistics_GetCounts(stats, nullptr, nullptr, nullptr, nullptr, &reconnects);
        natsStatistics_Destroy(stats);
    }
    // Zero also stands for no connection or for statistics that could not be read.
    return reconnects;
}

// "held app1 1700" gives holder "app1" and since 1700; "held app1" gives since 0; "held " alone
// returns false. A text without the prefix leaves both outputs untouched, which Claim relies on.
bool CNatsClaims::ReadHeld(const std::string& text, std::string& holder, std::int64_t& since)
{
    static const std::string s_held = "held ";
    if (!StartsWith(text, s_held))
        return false;
    const std::size_t blank = text.find(' ', s_held.size());
    holder = text.substr(s_held.size(), blank == std::string::npos ? std::string::npos : blank - s_held.size());
    since = blank == std::string::npos ? 0 : std::strtoll(text.c_str() + blank + 1, nullptr, 10);
    return !holder.empty();
}

void CNatsClaims::Release(CNatsConnection& connection, CNatsRegistration& reg)
{
    // The state becomes RELEASED whatever it was, but only the caller that finds it HELD announces
    // the release, so one hold is announced at most once.
    if (reg.m_claimState.exchange(CNatsRegistration::RELEASED) != CNatsRegistration::HELD)
        return;
    natsConnection* const conn = connection.Handle();
    if (conn != nullptr && natsConnection_Status(conn) == NATS_CONN_STATUS_CONNECTED)
        natsConnection_PublishString(conn, Subject(reg.m_name).c_str(), (s_released + *reg.m_clientName).c_str());
}

bool CNatsClaims::Answering(const CNatsConnection& connection, unsigned long option, const std::string& subject)
{
    // It asks on the claim subject, the longer one.
    return (option & ~VARO_REG_STANDBY) != VARO_REG_UNIQUE && !CAddressRules::IsPattern(subject) &&
           connection.FitsLine(Subject(subject).size());
}

// All claims share one window, so ten take no longer than one. A failure goes to its own claim's
// m_error and the others carry on. A UNIQUE registration must come in with its state at CLAIMING,
// since only from there can it become HELD.
void CNatsClaims::Claim(CNatsConnection& connection, const std::string& clientName, long windowMs,
                        std::vector<CClaim>& claims)
{
    const char* context = KV_LOCATION("CNatsTransport::Register");
    natsConnection* const conn = connection.Handle();
    // One entry per question asked: the claim, whether it claims (or asks),
    // and whether it is its registration's first.
    struct CAsked
    {
        CClaim* m_claim;
        bool m_unique;
        bool m_first;
    };
    std::vector<CAsked> asked;
    for (CClaim& claim : claims)
    {
        CNatsRegistration& reg = *claim.m_reg;
        const bool unique = (reg.m_option & ~VARO_REG_STANDBY) == VARO_REG_UNIQUE;
        try
        {
            const bool connected = natsConnection_Status(conn) == NATS_CONN_STATUS_CONNECTED;
            if (unique && !connected)
                throw CNXException(context, VARO_ERR_TRANSPORT,
                                   "cannot register \"" + reg.m_name +
                                       "\" as UNIQUE while the bus is unreachable: no holder could answer; retry later");
            // A registration that already has its subscription is claiming again; it keeps that
            // subscription, and the flag later decides how an answer from a registrant is treated.
            const bool first = !reg.m_claimSub;
            // Subscribed before it asks, so that of a claim and a question
            // that cross, at least one is heard (a registration with another
            // option answers through its client's registrants' responder).
            if (first && unique)
                reg.m_claimSub = connection.Subscribe(reg, Subject(reg.m_name), nullptr, &CNatsClaims::OnClaim);
            if (unique || connected)
                asked.push_back(CAsked {&claim, unique, first});
        }
        catch (...)
        {
            *claim.m_error = std::current_exception();
        }
    }
    if (asked.empty())
        return;

    // Who answered that it holds the address, for each question asked.
    std::vector<std::string> holders(asked.size());
    natsInbox* inbox = nullptr;
    natsStatus s = natsInbox_Create(&inbox);
    // With the inbox "_INBOX.x", question 2 gets the reply subject "_INBOX.x.2", and one
    // subscription to "_INBOX.x.*" hears the answers to all of them.
    const std::string replies = s == NATS_OK ? std::string(inbox) + "." : std::string();
    // Taken on a delivery thread of the library: a synchronous subscription
    // would hand over the server's "no responders" notice without its
    // subject, which says which question nobody can answer.
    const auto collected = std::make_shared<CAnswers>();
    // Gives the callbacks a share of their own, so an answer that comes after Claim has returned
    // still finds a live collection. OnAnswersDone deletes it.
    auto* closure = new std::shared_ptr<CAnswers>(collected);
    natsSubscription* answers = nullptr;
    if (s == NATS_OK)
        s = natsConnection_Subscribe(&answers, conn, (replies + "*").c_str(), &CNatsClaims::OnAnswer, closure);
    if (s == NATS_OK)
        s = natsSubscription_SetOnCompleteCB(answers, &CNatsClaims::OnAnswersDone, closure);
    if (!answers)
        delete closure;
    else if (s != NATS_OK)
    {
        // Without its end's callback the closure is left to the
        // subscription, which might still use it.
        natsSubscription_Unsubscribe(answers);
        connection.DestroyUnsubscribed(answers);
        answers = nullptr;
    }
    const std::string askText = s_ask + clientName;
    // The first failed publish ends the asking, and s then fails every UNIQUE claim of this call,
    // including those already sent.
    for (std::size_t i = 0; s == NATS_OK && i < asked.size(); ++i)
    {
        const CNatsRegistration& reg = *asked[i].m_claim->m_reg;
        const std::string reply = replies + std::to_string(i);
        if (!asked[i].m_unique)
        {
            s = natsConnection_PublishRequestString(conn, Subject(reg.Subject()).c_str(), reply.c_str(), askText.c_str());
            continue;
        }
        // A claim asks twice with the same reply subject: once for UNIQUE holders and rivals, once
        // for clients registered with another option. The bare name marks it as a claim, to which
        // a rival may yield; "ask " never makes one yield.
        s = natsConnection_PublishRequestString(conn, Subject(reg.m_name).c_str(), reply.c_str(), clientName.c_str());
        if (s == NATS_OK)
            s = natsConnection_PublishRequestString(conn, RegistrantsSubject(reg.m_name).c_str(), reply.c_str(),
                                                    clientName.c_str());
    }
    // A claim is open for the whole window, for a rival claiming at the
    // same moment; a question only until it is answered.
    std::size_t open = asked.size();
    std::vector<bool> answered(asked.size(), false);
    std::vector<bool> byRegistrant(asked.size(), false);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(windowMs);
    if (s == NATS_OK)
    {
        const CWaitScope waiting(connection.Loop());
        std::vector<CAnswer> got;
        while (open > 0)
        {
            {
                CUniqueLock lock(collected->m_mutex);
                lock.WaitUntil(collected->m_arrived, deadline, [&collected]() REQUIRES(collected->m_mutex) {
                    return !collected->m_answers.empty() || collected->m_ended;
                });
                // Takes the whole batch and leaves an empty vector, so OnAnswer is held up only
                // for the swap and not while the answers are read.
                got.swap(collected->m_answers);
            }
            if (got.empty())
                break; // the window is over, or the connection closed
            for (const CAnswer& answer : got)
            {
                const std::size_t index = std::strtoul(answer.m_subject.c_str() + replies.size(), nullptr, 10);
                // The first deciding answer stands; later ones are ignored, so open goes down once
                // per question.
                if (index >= asked.size() || answered[index])
                    continue;
                const std::string& text = answer.m_text;
                std::string other;
                std::int64_t since = 0;
                // When "app2" claims, "claiming app1" defeats it because "app1" sorts lower, while
                // "claiming app3" does not. A mere question takes any claimant as the holder.
                if (!ReadHeld(text, other, since) && StartsWith(text, s_claiming) &&
                    (!asked[index].m_unique || text.substr(s_claiming.size()) < clientName))
                    other = text.substr(s_claiming.size());
                // The blank is part of the comparison so that "app1" ignores its own registration
                // but not that of "app10".
                if (other.empty() && asked[index].m_unique && StartsWith(text, s_registered) &&
                    text.compare(s_registered.size(), clientName.size() + 1, clientName + " ") != 0)
                {
                    other = text.substr(s_registered.size());
                    byRegistrant[index] = true;
                }
                if (!other.empty())
                    holders[index] = other;
                // "No responders" settles a question, but not a claim: it speaks for just one of
                // the claim's two subjects, and a rival may still turn up within the window.
                if (!other.empty() || (answer.m_nobody && !asked[index].m_unique))
                {
                    answered[index] = true;
                    --open;
                }
            }
            got.clear();
        }
    }
    if (answers)
    {
        natsSubscription_Unsubscribe(answers);
        // The collection goes with the subscription's last callback.
        connection.DestroyUnsubscribed(answers);
    }
    natsInbox_Destroy(inbox);
    for (std::size_t i = 0; i < asked.size(); ++i)
    {
        CNatsRegistration& reg = *asked[i].m_claim->m_reg;
        std::string& holder = holders[i];
        try
        {
            // A registration with another option that could not ask goes on
            // as one made while the bus is unreachable.
            if (s != NATS_OK && asked[i].m_unique)
                CNatsTrace::ThrowStatus(context, s, "cannot ask the bus who holds the UNIQUE address \"" + reg.Subject() + "\"");
            if (!asked[i].m_unique)
            {
                if (!holder.empty())
                    throw CNXException(context, VARO_ERR_UNIQUE,
                                       "cannot register \"" + reg.Subject() + "\" with option " +
                                           std::to_string(reg.m_option) +
                                           ": another client holds it UNIQUE (" + holder +
                                           "); it is free once that client unregisters it or ends");
                continue;
            }
            int expected = CNatsRegistration::CLAIMING;
            // Stored before the state turns HELD, because OnClaim may send this time from another
            // thread as soon as it sees HELD.
            if (holder.empty())
                reg.m_heldSince = Now();
            // Silence until the deadline counts as a free address. The exchange fails when OnClaim
            // yielded to a lower name meanwhile, even if no answer named that rival.
            if (holder.empty() && !reg.m_claimState.compare_exchange_strong(expected, CNatsRegistration::HELD))
                holder = "a client claiming it at the same time";
            // Standby waits behind a UNIQUE holder. Behind a registration with another option it
            // waits only when claiming again; a first claim goes on to the error below.
            if (!holder.empty() && reg.Standby() && (!byRegistrant[i] || !asked[i].m_first))
            {
                expected = reg.m_claimState.load();
                // The weak exchange may fail without cause or because OnClaim changed the state,
                // so it retries with the reloaded value. A state such as RELEASED ends the loop
                // and is left alone.
                while ((expected == CNatsRegistration::CLAIMING || expected == CNatsRegistration::YIELDED) &&
                       !reg.m_claimState.compare_exchange_weak(expected, CNatsRegistration::STANDBY))
                {
                }
                CNatsTrace::Write(3, context, "\"" + reg.m_name + "\" is held by " + holder + "; this client stands by");
                continue;
            }
            if (byRegistrant[i])
            {
                // "app10 4" splits into client "app10" and option "4"; without a blank the option
                // shows as "?".
                const std::size_t blank = holder.find(' ');
                throw CNXException(context, VARO_ERR_UNIQUE,
                                   "the UNIQUE address \"" + reg.m_name + "\" is registered by another client (" +
                                       holder.substr(0, blank) + ") with option " +
                                       (blank == std::string::npos ? std::string("?") : holder.substr(blank + 1)) +
                                       "; it is free once that client unregisters it or ends");
            }
            if (!holder.empty())
                throw CNXException(context, VARO_ERR_UNIQUE,
                                   "the UNIQUE address \"" + reg.m_name + "\" is held by another client (" + holder +
                                       "); it is free once that client unregisters it or ends");
        }
        catch (...)
        {
            *asked[i].m_claim->m_error = std::current_exception();
        }
    }
}

void CNatsClaims::OnAnswer(natsConnection*, natsSubscription*, natsMsg* msg, void* closure)
{
    CAnswers* collected = static_cast<std::shared_ptr<CAnswers>*>(closure)->get();
    // Copied out in full, because destroying the message frees the buffers these pointers lead to.
    CAnswer answer {natsMsg_GetSubject(msg),
                    std::string(natsMsg_GetData(msg), static_cast<std::size_t>(natsMsg_GetDataLength(msg))),
                    natsMsg_IsNoResponders(msg)};
    natsMsg_Destroy(msg);
    CLockGuard lock(collected->m_mutex);
    collected->m_answers.push_back(std::move(answer));
    collected->m_arrived.notify_all();
}

void CNatsClaims::OnAnswersDone(void* closure)
{
    auto* shared = static_cast<std::shared_ptr<CAnswers>*>(closure);
    {
        // Ending the wait here spares Claim the rest of its window when the connection closes. The
        // guard's block must finish before the delete, which may drop the last share and the mutex
        // with it.
        CLockGuard lock((*shared)->m_mutex);
        (*shared)->m_ended = true;
        (*shared)->m_arrived.notify_all();
    }
    delete shared;
}

void CNatsClaims::OnClaim(natsConnection* nc, natsSubscription*, natsMsg* msg, void* closure)
{
    // The closure is a plain pointer, so the registration must outlive its claim subscription.
    auto* reg = static_cast<CNatsRegistration*>(closure);
    const char* replySubject = natsMsg_GetReply(msg);
    const std::string reply(replySubject ? replySubject : "");
    const std::string text(natsMsg_GetData(msg), static_cast<std::size_t>(natsMsg_GetDataLength(msg)));
    natsMsg_Destroy(msg);
    const std::string& self = *reg->m_clientName;
    int state = reg->m_claimState.load();
    if (StartsWith(text, s_released))
    {
        // Only a client standing by acts on a release, and not on one sent under its own name.
        if (reg->m_standby != nullptr && state == CNatsRegistration::STANDBY && text.substr(s_released.size()) != self)
            reg->m_standby->HolderLeft(*reg);
        return;
    }
    // A question is answered as a probe is, and by a claimant too.
    const bool ask = StartsWith(text, s_ask);
    const bool probe = StartsWith(text, s_probe);
    const std::string claimant = probe ? text.substr(s_probe.size()) : ask ? text.substr(s_ask.size()) : text;
    // The claim subscription also hears this client's own claim, which must not be taken for a
    // rival's.
    if (reply.empty() || claimant == self)
        return;
    // With "app1" and "app2" both claiming, "app2" yields here and stays silent, while "app1"
    // stays and answers "claiming app1". If Claim has just made the state HELD, the exchange
    // fails, loads that value, and the answer below says "held".
    if (!probe && !ask && state == CNatsRegistration::CLAIMING && claimant < self &&
        reg->m_claimState.compare_exchange_strong(state, CNatsRegistration::YIELDED))
        state = CNatsRegistration::YIELDED;
    // A holder answers every kind of question, a claimant only claims and "ask", not probes. Those
    // that yielded, stand by or released say nothing.
    if (state != CNatsRegistration::HELD && (probe || state != CNatsRegistration::CLAIMING))
        return;
    // While m_linkLost is set the holder does not assert its hold, so a claimant hears nothing
    // from it.
    if (state == CNatsRegistration::HELD && reg->m_linkLost.load())
        return;
    // ReadHeld parses the first form, so the order of name and time must match it.
    const std::string answer = state == CNatsRegistration::HELD
                                   ? "held " + self + " " + std::to_string(reg->m_heldSince.load())
                                   : "claiming " + self;
    natsConnection_PublishString(nc, reply.c_str(), answer.c_str());
}
