/*
 * Keeps watch over UNIQUE addresses with one thread and one subscription for the answers to its
 * probes. The callbacks only mark what they learn in the registration's entry and wake the thread;
 * Run reads the marks, decides who takes over, steps back or claims again, and calls the owner for
 * it with the lock released. Entries are found by pointer from inside the client and by token from
 * an answer. The first Watch starts the subscription and the thread, and Stop ends them in the
 * opposite order.
 */
#include "messaging/nats/CNatsStandby.h"

#include "KVLocation.h"
#include "messaging/nats/CNatsClaims.h"
#include "messaging/nats/CNatsConnection.h"
#include "messaging/nats/CNatsRegistration.h"
#include "messaging/nats/CNatsTrace.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <utility>
#include <vector>

namespace
{
// The longest Stop waits for callbacks of the answers' subscription still running.
constexpr std::chrono::seconds s_closeWait(10);
} // namespace

CNatsStandby::CNatsStandby(CNatsConnection& connection, const std::string& clientName, long intervalMs, COwner owner)
    : m_connection(connection), m_clientName(clientName), m_owner(std::move(owner)), m_intervalMs(intervalMs)
{
}

CNatsStandby::~CNatsStandby() { Stop(); }

// Each call gives the entry a new token, so answers to probes sent under an earlier one match
// nothing. If the inbox or the subscription fails, no thread runs and the next Watch tries again.
void CNatsStandby::Watch(CNatsRegistration& reg)
{
    CLockGuard lock(m_mutex);
    m_entries[&reg].m_token = ++m_nextToken;
    if (m_thread.joinable())
    {
        m_urgent = true; // its first probe at once
        m_wake.notify_all();
        return;
    }
    natsInbox* inbox = nullptr;
    if (natsInbox_Create(&inbox) != NATS_OK)
    {
        CNatsTrace::Write(1, KV_LOCATION("CNatsTransport::Register"),
                          "cannot watch the holder of \"" + reg.m_name + "\" (out of memory?): this client stands by "
                                                                          "without taking it over");
        return;
    }
    m_inbox = inbox;
    natsInbox_Destroy(inbox);
    m_answers = std::make_unique<CNatsRegistration>();
    m_answers->m_clientName = &m_clientName;
    m_answers->m_name = m_inbox;
    m_answers->m_standby = this;
    try
    {
        // The two wildcards stand for the token and the round that Probe appends to the inbox.
        m_answersSub = m_connection.Subscribe(*m_answers, m_inbox + ".*.*", nullptr, &CNatsStandby::OnAnswer);
    }
    catch (const std::exception& error)
    {
        CNatsTrace::Write(1, KV_LOCATION("CNatsTransport::Register"),
                          "cannot watch the holder of \"" + reg.m_name + "\": " + error.what() +
                              "; this client stands by without taking it over");
        return;
    }
    // Stop leaves this true; without the reset a thread started after a Stop would end at once.
    m_stop = false;
    m_thread = std::thread([this] { Run(); });
}

// Must not be called for a registration from within the watch's own action on it: m_busy is
// cleared only after that action returns, so the wait would never end.
void CNatsStandby::Forget(CNatsRegistration& reg)
{
    CUniqueLock lock(m_mutex);
    lock.Wait(m_idle, [&]() REQUIRES(m_mutex) { return m_busy != &reg; });
    m_entries.erase(&reg);
}

// Only a mark: the thread takes over if the registration is still a standby when it looks, and
// drops the mark otherwise.
void CNatsStandby::HolderLeft(CNatsRegistration& reg)
{
    CLockGuard lock(m_mutex);
    const auto found = m_entries.find(&reg);
    if (found == m_entries.end())
        return;
    found->second.m_left = true;
    m_urgent = true;
    m_wake.notify_all();
}

void CNatsStandby::Stop()
{
    {
        CLockGuard lock(m_mutex);
        m_stop = true;
        m_entries.clear();
        m_wake.notify_all();
    }
    // Joined outside the lock, which Run needs to see m_stop. The owner's actions run on this
    // thread, so none of them may call Stop.
    if (m_thread.joinable())
        m_thread.join();
    if (m_answersSub == nullptr)
        return;
    natsSubscription_Unsubscribe(m_answersSub);
    CNatsRegistration::CCallbacks* callbacks = m_answers->m_callbacks.get();
    {
        CUniqueLock lock(callbacks->m_doneMutex);
        if (!lock.WaitFor(callbacks->m_done, s_closeWait,
                          [callbacks]() REQUIRES(callbacks->m_doneMutex) { return callbacks->m_open == 0; }))
        {
            // Rather kept for good than freed under a callback.
            CNatsTrace::Write(1, KV_LOCATION("CNatsTransport::Unregister"),
                              "a callback of the standby watch did not end in time; its record is kept");
            m_answers.release();
            m_answersSub = nullptr;
            return;
        }
    }
    m_connection.DestroyUnsubscribed(m_answersSub);
    m_answersSub = nullptr;
    m_answers.reset();
}

// The reply subject carries token and round back to Answered: token 3 in round 12 gives the inbox
// followed by ".3.12". The result of the publish is not looked at, since a probe that got lost
// shows as a round without an answer.
void CNatsStandby::Probe(CNatsRegistration& reg, std::uint64_t token, std::uint64_t round)
{
    natsConnection* const conn = m_connection.Handle();
    if (conn == nullptr || natsConnection_Status(conn) != NATS_CONN_STATUS_CONNECTED)
        return;
    natsConnection_PublishRequestString(conn, CNatsClaims::Subject(reg.m_name).c_str(),
                                        (m_inbox + "." + std::to_string(token) + "." + std::to_string(round)).c_str(),
                                        CNatsClaims::ProbeText(m_clientName).c_str());
}

void CNatsStandby::Run()
{
    // With a ping interval of 2000 ms a round lasts 500 ms; an interval under 4 ms would divide to
    // 0, hence the minimum of 1.
    const auto round = std::chrono::milliseconds(std::max(1L, m_intervalMs / s_probesPerInterval));
    CUniqueLock lock(m_mutex);
    m_reconnects = CNatsClaims::Reconnects(m_connection.Handle());
    auto next = std::chrono::steady_clock::now();
    while (!m_stop)
    {
        lock.WaitUntil(m_wake, next, [this]() REQUIRES(m_mutex) { return m_stop || m_urgent; });
        if (m_stop)
            break;
        m_urgent = false;
        // Tells a round that is due from an early wake. Only a due round counts misses and clears
        // m_heard, so urgent wakes cannot bring a take-over closer.
        const bool newRound = std::chrono::steady_clock::now() >= next;

        // A short break shows in the count of reconnects, a long one in
        // the status as well.
        natsConnection* const conn = m_connection.Handle();
        const bool connected = conn != nullptr && natsConnection_Status(conn) == NATS_CONN_STATUS_CONNECTED;
        const std::uint64_t reconnects = CNatsClaims::Reconnects(conn);
        const bool broke = !connected || reconnects != m_reconnects;
        m_reconnects = reconnects;

        // Decisions are gathered first and acted on afterwards, because the actions run unlocked
        // and m_entries may change meanwhile, which would break this iteration.
        std::vector<std::pair<CNatsRegistration*, std::string>> yields;
        std::vector<CNatsRegistration*> takeOvers;
        std::vector<CNatsRegistration*> claimsAgain;
        for (auto& [reg, entry] : m_entries)
        {
            const int state = reg->m_claimState.load();
            if (state == CNatsRegistration::HELD && broke)
                reg->m_linkLost = true;
            // After a break shorter than a round both this and the condition above hold in the
            // same pass. The claim is asked for again in each pass until m_linkLost is cleared.
            if (state == CNatsRegistration::HELD && connected && reg->m_linkLost.load())
                claimsAgain.push_back(reg);
            if (state == CNatsRegistration::HELD && !entry.m_rival.empty())
                yields.emplace_back(reg, std::move(entry.m_rival));
            // Also drops a rival noted for a registration that no longer holds its address.
            entry.m_rival.clear();
            if (state == CNatsRegistration::STANDBY)
            {
                // After a round with an answer the count is 0, then 1, 2 and 3 for silent ones,
                // and the third takes over. The count then starts again, even if the link is down
                // and the take-over is skipped.
                if (newRound)
                    entry.m_misses = entry.m_heard ? 0 : entry.m_misses + 1;
                if (entry.m_left || entry.m_misses >= s_missesToTakeOver)
                {
                    takeOvers.push_back(reg);
                    entry.m_misses = 0;
                }
            }
            entry.m_left = false;
            if (newRound)
                entry.m_heard = false;
        }
        std::vector<std::pair<CNatsRegistration*, std::function<void()>>> acts;
        for (const auto& yield : yields)
            acts.emplace_back(yield.first, [&] { m_owner.m_standBy(*yield.first, yield.second); });
        // A standby whose own link is down cannot learn whether the holder
        // is there: it tries once connected again.
        if (connected)
        {
            for (CNatsRegistration* reg : claimsAgain)
                acts.emplace_back(reg, [this, reg] { m_owner.m_claimAgain(*reg); });
            for (CNatsRegistration* reg : takeOvers)
                acts.emplace_back(reg, [this, reg] { m_owner.m_takeOver(*reg); });
        }
        // Each outside the lock, unless its registration went meanwhile.
        for (const auto& [reg, act] : acts)
        {
            // An earlier action released the lock, so this registration may be gone: the pointer
            // is only looked up here, not followed.
            if (m_stop || m_entries.count(reg) == 0)
                continue;
            // Set before the lock is released, so that a Forget of this registration waits for the
            // action to end.
            m_busy = reg;
            lock.Unlock();
            act();
            lock.Lock();
            m_busy = nullptr;
            m_idle.notify_all();
        }
        if (m_stop || !newRound)
            continue;

        for (auto& [reg, entry] : m_entries)
        {
            // Read again, since the actions above may have changed it.
            const int state = reg->m_claimState.load();
            if (state != CNatsRegistration::HELD)
                entry.m_heldAfter = entry.m_round;
            if (state == CNatsRegistration::HELD || state == CNatsRegistration::STANDBY)
                Probe(*reg, entry.m_token, ++entry.m_round);
        }
        {
            const CWaitScope writing(m_connection.Loop());
            m_connection.WriteNow();
        }
        // Counted from now, so a slow action delays the next round instead of letting missed ones
        // pile up.
        next = std::chrono::steady_clock::now() + round;
    }
}

void CNatsStandby::OnAnswer(natsConnection*, natsSubscription*, natsMsg* msg, void* closure)
{
    const std::string subject = natsMsg_GetSubject(msg);
    const std::string text(natsMsg_GetData(msg), static_cast<std::size_t>(natsMsg_GetDataLength(msg)));
    natsMsg_Destroy(msg);
    static_cast<CNatsStandby*>(static_cast<CNatsRegistration*>(closure)->m_standby)->Answered(subject, text);
}

void CNatsStandby::Answered(const std::string& subject, const std::string& text)
{
    std::string holder;
    std::int64_t since = 0;
    // A holder's own probes are answered by itself as well; such an answer says nothing about
    // another holder.
    if (!CNatsClaims::ReadHeld(text, holder, since) || holder == m_clientName)
        return;
    CLockGuard lock(m_mutex);
    if (subject.size() <= m_inbox.size() + 1)
        return;
    char* end = nullptr;
    // Parsing stops at the dot between token and round. Tokens start at 1, so text that is no
    // number reads as 0 and matches no entry.
    const std::uint64_t token = std::strtoull(subject.c_str() + m_inbox.size() + 1, &end, 10);
    const std::uint64_t round = *end == '.' ? std::strtoull(end + 1, nullptr, 10) : 0;
    const auto found = std::find_if(m_entries.begin(), m_entries.end(),
                                    [token](const auto& entry) { return entry.second.m_token == token; });
    if (found == m_entries.end())
        return;
    CNatsRegistration& reg = *found->first;
    found->second.m_heard = true;
    if (reg.m_claimState.load() != CNatsRegistration::HELD)
        return;
    // An answer can come late (held in a sender's buffer while its link was
    // down): only one to a probe sent since this client holds counts.
    if (reg.m_linkLost.load() || round <= found->second.m_heldAfter)
        return;
    const std::int64_t mine = reg.m_heldSince.load();
    // The earlier time wins, then the smaller name. With equal times "a" and "b" reach opposite
    // results, since (1000, "a") < (1000, "b") holds on one side only: "b" steps back and "a"
    // stays.
    if (std::make_pair(since, holder) < std::make_pair(mine, m_clientName))
    {
        found->second.m_rival = holder + ", holding it since " + std::to_string(since) + " ms against " +
                                std::to_string(mine) + " ms here";
        m_urgent = true;
        m_wake.notify_all();
    }
}
