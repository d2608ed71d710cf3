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
} // namespace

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
            reg.m_claimSub = connection.Subscribe(reg, s_claimPrefix + reg.m_name, nullptr, &CNatsClaims::OnClaim);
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
            const std::size_t blank = text.find(' ');
            const std::string state = text.substr(0, blank);
            const std::string other = blank == std::string::npos ? std::string() : text.substr(blank + 1);
            if (state == "held" || (state == "claiming" && other < clientName))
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
            if (holder.empty() && !reg.m_claimState.compare_exchange_strong(expected, CNatsRegistration::HELD))
                holder = "a client claiming it at the same time";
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
    const std::string claimant(natsMsg_GetData(msg), static_cast<std::size_t>(natsMsg_GetDataLength(msg)));
    natsMsg_Destroy(msg);
    const std::string& self = *reg->m_clientName;
    if (reply.empty() || claimant == self)
        return;
    int state = reg->m_claimState.load();
    if (state == CNatsRegistration::CLAIMING && claimant < self &&
        reg->m_claimState.compare_exchange_strong(state, CNatsRegistration::YIELDED))
        state = CNatsRegistration::YIELDED;
    if (state == CNatsRegistration::YIELDED)
        return;
    const std::string answer = (state == CNatsRegistration::HELD ? "held " : "claiming ") + self;
    natsConnection_PublishString(nc, reply.c_str(), answer.c_str());
}
