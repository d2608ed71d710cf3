#include "messaging/nats/CNatsClaims.h"

#include "CNXException.h"
#include "KVLocation.h"
#include "messaging/VaroTypes.h"
#include "messaging/nats/CNatsConnection.h"
#include "messaging/nats/CNatsRegistration.h"
#include "messaging/nats/CNatsTrace.h"

#include <chrono>
#include <cstdlib>

namespace
{
const std::string s_claimPrefix = "_VARO.UNIQUE.";
const std::string s_probe = "probe ";
const std::string s_released = "released ";

bool StartsWith(const std::string& text, const std::string& prefix) { return text.compare(0, prefix.size(), prefix) == 0; }
} // namespace

std::string CNatsClaims::Subject(const std::string& name) { return s_claimPrefix + name; }

std::int64_t CNatsClaims::Now()
{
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
    return reconnects;
}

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
    if (reg.m_claimState.exchange(CNatsRegistration::RELEASED) != CNatsRegistration::HELD)
        return;
    natsConnection* const conn = connection.Handle();
    if (conn != nullptr && natsConnection_Status(conn) == NATS_CONN_STATUS_CONNECTED)
        natsConnection_PublishString(conn, Subject(reg.m_name).c_str(), (s_released + *reg.m_clientName).c_str());
}

void CNatsClaims::Claim(CNatsConnection& connection, const std::string& clientName, long windowMs,
                        std::vector<CClaim>& claims)
{
    const char* context = KV_LOCATION("CNatsTransport::Register");
    natsConnection* const conn = connection.Handle();
    std::vector<CClaim*> asked;
    for (CClaim& claim : claims)
    {
        CNatsRegistration& reg = *claim.m_reg;
        try
        {
            if (natsConnection_Status(conn) != NATS_CONN_STATUS_CONNECTED)
                throw CNXException(context, VARO_ERR_TRANSPORT,
                                   "cannot register \"" + reg.m_name +
                                       "\" as UNIQUE while the bus is unreachable: no holder could answer; retry later");
            if (!reg.m_claimSub)
                reg.m_claimSub = connection.Subscribe(reg, Subject(reg.m_name), nullptr, &CNatsClaims::OnClaim);
            asked.push_back(&claim);
        }
        catch (...)
        {
            *claim.m_error = std::current_exception();
        }
    }
    if (asked.empty())
        return;

    // Who answered that it holds the address, for each claim asked.
    std::vector<std::string> holders(asked.size());
    natsInbox* inbox = nullptr;
    natsSubscription* answers = nullptr;
    natsStatus s = natsInbox_Create(&inbox);
    const std::string replies = s == NATS_OK ? std::string(inbox) + "." : std::string();
    if (s == NATS_OK)
        s = natsConnection_SubscribeSync(&answers, conn, (replies + "*").c_str());
    for (std::size_t i = 0; s == NATS_OK && i < asked.size(); ++i)
        s = natsConnection_PublishRequestString(conn, (s_claimPrefix + asked[i]->m_reg->m_name).c_str(),
                                                (replies + std::to_string(i)).c_str(), clientName.c_str());
    std::size_t open = asked.size();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(windowMs);
    {
        const CWaitScope waiting(connection.Loop());
        while (s == NATS_OK && open > 0)
        {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0)
                break;
            natsMsg* answer = nullptr;
            const natsStatus next = natsSubscription_NextMsg(&answer, answers, left.count());
            if (next == NATS_TIMEOUT)
                break;
            if (next != NATS_OK)
            {
                s = next;
                break;
            }
            const std::string subject = natsMsg_GetSubject(answer);
            const std::string text(natsMsg_GetData(answer), static_cast<std::size_t>(natsMsg_GetDataLength(answer)));
            natsMsg_Destroy(answer);
            const std::size_t index = std::strtoul(subject.c_str() + replies.size(), nullptr, 10);
            if (index >= asked.size() || !holders[index].empty())
                continue;
            std::string other;
            std::int64_t since = 0;
            static const std::string s_claiming = "claiming ";
            if (!ReadHeld(text, other, since) && StartsWith(text, s_claiming) && text.substr(s_claiming.size()) < clientName)
                other = text.substr(s_claiming.size());
            if (!other.empty())
            {
                holders[index] = other;
                --open;
            }
        }
    }
    if (answers)
    {
        natsSubscription_Unsubscribe(answers);
        connection.DestroyUnsubscribed(answers);
    }
    natsInbox_Destroy(inbox);
    for (std::size_t i = 0; i < asked.size(); ++i)
    {
        CNatsRegistration& reg = *asked[i]->m_reg;
        std::string& holder = holders[i];
        try
        {
            if (s != NATS_OK)
                CNatsTrace::ThrowStatus(context, s, "cannot ask the bus who holds the UNIQUE address \"" + reg.m_name + "\"");
            int expected = CNatsRegistration::CLAIMING;
            if (holder.empty())
                reg.m_heldSince = Now();
            if (holder.empty() && !reg.m_claimState.compare_exchange_strong(expected, CNatsRegistration::HELD))
                holder = "a client claiming it at the same time";
            if (!holder.empty() && reg.Standby())
            {
                expected = reg.m_claimState.load();
                while ((expected == CNatsRegistration::CLAIMING || expected == CNatsRegistration::YIELDED) &&
                       !reg.m_claimState.compare_exchange_weak(expected, CNatsRegistration::STANDBY))
                {
                }
                CNatsTrace::Write(3, context, "\"" + reg.m_name + "\" is held by " + holder + "; this client stands by");
                continue;
            }
            if (!holder.empty())
                throw CNXException(context, VARO_ERR_UNIQUE,
                                   "the UNIQUE address \"" + reg.m_name + "\" is held by another client (" + holder +
                                       "); it is free once that client unregisters it or ends");
        }
        catch (...)
        {
            *asked[i]->m_error = std::current_exception();
        }
    }
}

void CNatsClaims::OnClaim(natsConnection* nc, natsSubscription*, natsMsg* msg, void* closure)
{
    auto* reg = static_cast<CNatsRegistration*>(closure);
    const char* replySubject = natsMsg_GetReply(msg);
    const std::string reply(replySubject ? replySubject : "");
    const std::string text(natsMsg_GetData(msg), static_cast<std::size_t>(natsMsg_GetDataLength(msg)));
    natsMsg_Destroy(msg);
    const std::string& self = *reg->m_clientName;
    int state = reg->m_claimState.load();
    if (StartsWith(text, s_released))
    {
        if (reg->m_standby != nullptr && state == CNatsRegistration::STANDBY && text.substr(s_released.size()) != self)
            reg->m_standby->HolderLeft(*reg);
        return;
    }
    const bool probe = StartsWith(text, s_probe);
    const std::string claimant = probe ? text.substr(s_probe.size()) : text;
    if (reply.empty() || claimant == self)
        return;
    if (!probe && state == CNatsRegistration::CLAIMING && claimant < self &&
        reg->m_claimState.compare_exchange_strong(state, CNatsRegistration::YIELDED))
        state = CNatsRegistration::YIELDED;
    if (state != CNatsRegistration::HELD && (probe || state != CNatsRegistration::CLAIMING))
        return;
    if (state == CNatsRegistration::HELD && reg->m_linkLost.load())
        return;
    const std::string answer = state == CNatsRegistration::HELD
                                   ? "held " + self + " " + std::to_string(reg->m_heldSince.load())
                                   : "claiming " + self;
    natsConnection_PublishString(nc, reply.c_str(), answer.c_str());
}
