/*
 * Keeps messages in in-memory streams and delivers them from one background thread. StoreInStreams
 * appends a message to the streams whose subject matches; Run hands it, per consumer, to a member
 * with room and records a handle in m_held. Acknowledge, Reject and Release settle or return it by
 * that handle. A delivered, unsettled message stays in its consumer's m_open, either held by a
 * member or in m_waiting for its next try. A message's place in the queue is its sequence minus
 * m_first, so messages may be popped only from the front. One mutex guards this state, and
 * m_changed wakes the thread.
 */
#include "messaging/inproc/CInprocDurable.h"

#include "CNXException.h"
#include "KVLocation.h"
#include "messaging/CAddressRules.h"
#include "messaging/VaroTypes.h"
#include "messaging/inproc/CInprocBus.h"

#include <algorithm>
#include <thread>

namespace
{
// What a stream of the server keeps ids for, by default.
constexpr std::chrono::minutes s_duplicateWindow {2};
// How soon a consumer whose members had no room is tried again.
constexpr std::chrono::milliseconds s_roomRetry {5};
} // namespace

// Never destroyed: its thread may still wait when the process ends.
CInprocDurable& CInprocDurable::Instance()
{
    static CInprocDurable* s_instance = new CInprocDurable();
    return *s_instance;
}

// An existing stream keeps its first subject: a later address must be covered by it, or the call
// throws. The caller holds m_mutex.
CInprocDurable::CStream& CInprocDurable::EnsureStream(const std::string& stream, const std::string& address)
{
    auto found = m_streams.find(stream);
    if (found == m_streams.end())
    {
        found = m_streams.emplace(stream, CStream()).first;
        found->second.m_subject = address;
        m_anyStream.store(true, std::memory_order_release);
    }
    else if (!DurableCaptures(found->second.m_subject, address))
        throw CNXException(KV_LOCATION("CVARO::RegisterDurable"), VARO_ERR_DURABLE,
                           "the stream \"" + stream + "\" keeps \"" + found->second.m_subject + "\", not all of \"" +
                               address + "\": name another stream, or widen the subjects of this one");
    return found->second;
}

void CInprocDurable::StartLocked()
{
    if (m_running)
        return;
    m_running = true;
    std::thread([this] { Run(); }).detach();
}

void CInprocDurable::DeclareStream(const std::string& stream, const std::string& address)
{
    CLockGuard lock(m_mutex);
    EnsureStream(stream, address);
}

void CInprocDurable::Register(const void* owner, IArrivalSink& sink, const std::string& clientName,
                              const std::string& address, unsigned long option, const CDurableSettings& settings)
{
    CLockGuard lock(m_mutex);
    for (const auto& member : m_members)
        if (member->m_owner == owner && member->m_counts.m_address == address)
            throw CNXException(KV_LOCATION("CVARO::RegisterDurable"), VARO_ERR_DURABLE,
                               "\"" + address + "\" is registered durable by this client already");
    CStream& stream = EnsureStream(settings.m_stream, address);
    const std::string name = settings.ConsumerFor(option, clientName);
    std::unique_ptr<CConsumer>& consumer = m_consumers[{settings.m_stream, name}];
    if (!consumer)
    {
        consumer = std::make_unique<CConsumer>();
        consumer->m_stream = settings.m_stream;
        consumer->m_name = name;
        consumer->m_address = address;
        // A new consumer starts at the oldest message still kept, so it also gets what was stored
        // before it registered.
        consumer->m_next = stream.m_first;
    }
    else if (consumer->m_address != address)
        throw CNXException(KV_LOCATION("CVARO::RegisterDurable"), VARO_ERR_DURABLE,
                           "the consumer \"" + name + "\" of the stream \"" + settings.m_stream + "\" takes \"" +
                               consumer->m_address + "\", not \"" + address + "\": name another consumer");
    // The latest registration's settings apply to the consumer, as a
    // server applies an updated consumer's.
    consumer->m_settings = settings;
    auto member = std::make_unique<CMember>(CMember {owner, &sink, consumer.get(), CDurableCounts(), false});
    member->m_counts.m_address = address;
    member->m_counts.m_stream = settings.m_stream;
    member->m_counts.m_consumer = name;
    // The list m_members owns the member; the consumer and m_held keep plain pointers, which stay
    // valid when the vector grows because each member is allocated on its own.
    consumer->m_members.push_back(member.get());
    m_members.push_back(std::move(member));
    StartLocked();
    m_changed.notify_all();
}

// Hands back what the member holds, due at once, so that another member can take it. m_deliveries
// is kept: the broken-off delivery counts as an attempt. The old handles are gone, so a late
// Acknowledge finds nothing and does nothing.
void CInprocDurable::RemoveMemberLocked(CMember* member)
{
    const CClock::time_point now = CClock::now();
    for (auto it = m_held.begin(); it != m_held.end();)
    {
        if (it->second.m_member != member)
        {
            ++it;
            continue;
        }
        CState& state = it->second.m_consumer->m_open[it->second.m_sequence];
        state.m_held = false;
        state.m_due = now;
        it->second.m_consumer->m_waiting.insert(it->second.m_sequence);
        it = m_held.erase(it);
    }
    std::vector<CMember*>& members = member->m_consumer->m_members;
    members.erase(std::remove(members.begin(), members.end(), member), members.end());
    m_members.erase(std::find_if(m_members.begin(), m_members.end(),
                                 [member](const std::unique_ptr<CMember>& one) { return one.get() == member; }));
    m_changed.notify_all();
}

bool CInprocDurable::Unregister(const void* owner, const std::string& address)
{
    CLockGuard lock(m_mutex);
    for (const auto& member : m_members)
        if (member->m_owner == owner && member->m_counts.m_address == address)
        {
            // The removal changes the vector being walked, so the loop must end here.
            RemoveMemberLocked(member.get());
            return true;
        }
    return false;
}

void CInprocDurable::Leave(const void* owner)
{
    CLockGuard lock(m_mutex);
    // A member that left gets nothing new but may still settle what it holds; Close returns the
    // rest.
    for (const auto& member : m_members)
        if (member->m_owner == owner)
            member->m_left = true;
}

void CInprocDurable::Close(const void* owner)
{
    CLockGuard lock(m_mutex);
    // Backwards, as each removal shifts only the members behind it, which were already looked at.
    for (std::size_t i = m_members.size(); i-- > 0;)
        if (m_members[i]->m_owner == owner)
            RemoveMemberLocked(m_members[i].get());
}

void CInprocDurable::StoreInStreams(const CNXMessage& message)
{
    CLockGuard lock(m_mutex);
    const CClock::time_point now = CClock::now();
    const std::string id = message.GetMessageAttribute(CDurableAttributes::s_messageId);
    bool stored = false;
    for (auto& entry : m_streams)
    {
        CStream& stream = entry.second;
        if (!CAddressRules::Matches(stream.m_subject, message.Destination()) &&
            stream.m_subject != message.Destination())
            continue;
        if (!id.empty())
        {
            for (auto it = stream.m_ids.begin(); it != stream.m_ids.end();)
                it = now - it->second > s_duplicateWindow ? stream.m_ids.erase(it) : std::next(it);
            // A repeated id is dropped from this stream and does not renew the time. An id stored
            // at 0 s blocks a copy at 90 s, but at 150 s its entry is over two minutes old, is
            // erased above, and the copy is stored.
            if (!stream.m_ids.emplace(id, now).second)
                continue;
        }
        stream.m_messages.push_back(message);
        stream.m_messages.back().SetDeliveryHandle(0);
        if (!id.empty())
            CDurableAttributes::StripTransport(stream.m_messages.back());
        stored = true;
    }
    if (stored)
        m_changed.notify_all();
}

// Taking the entry out makes a handle good for one settlement: a second Acknowledge, Reject or
// Release with it returns without effect.
bool CInprocDurable::TakeHeldLocked(std::uint64_t handle, CHeld& held)
{
    const auto found = m_held.find(handle);
    if (found == m_held.end())
        return false;
    held = found->second;
    m_held.erase(found);
    return true;
}

void CInprocDurable::Acknowledge(std::uint64_t handle)
{
    CLockGuard lock(m_mutex);
    CHeld held {};
    if (!TakeHeldLocked(handle, held))
        return;
    held.m_consumer->m_open.erase(held.m_sequence);
    CDurableCounts& counts = held.m_member->m_counts;
    ++counts.m_acknowledged;
    counts.m_ackLatencySumMicros += static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::microseconds>(CClock::now() - held.m_deliveredAt).count());
    ++counts.m_ackLatencyCount;
    PruneLocked(held.m_consumer->m_stream);
}

void CInprocDurable::Reject(std::uint64_t handle, const std::string& errorDocument)
{
    // Built under the lock but sent after it, as StoreInStreams takes m_mutex itself and Send
    // calls the receivers' sinks on this thread.
    CNXMessage letter("", "", "", "");
    {
        CLockGuard lock(m_mutex);
        CHeld held {};
        if (!TakeHeldLocked(handle, held))
            return;
        CConsumer& consumer = *held.m_consumer;
        CState& state = consumer.m_open[held.m_sequence];
        CDurableCounts& counts = held.m_member->m_counts;
        if (!consumer.m_settings.LastAttempt(state.m_deliveries))
        {
            state.m_held = false;
            state.m_due = CClock::now() + consumer.m_settings.BackoffAfter(state.m_deliveries);
            consumer.m_waiting.insert(held.m_sequence);
            ++counts.m_redelivered;
            m_changed.notify_all();
            return;
        }
        // Copied, since the erase below ends the life of state.
        const std::uint64_t deliveries = state.m_deliveries;
        consumer.m_open.erase(held.m_sequence);
        if (consumer.m_settings.m_deadLetter.empty())
        {
            ++counts.m_terminated;
            PruneLocked(consumer.m_stream);
            return;
        }
        const CStream& stream = m_streams.at(consumer.m_stream);
        // Must come before the pruning, which may pop this very message. With m_first 5, sequence
        // 7 is at index 2.
        letter = CDurableAttributes::DeadLetter(stream.m_messages.at(held.m_sequence - stream.m_first),
                                                consumer.m_settings.m_deadLetter, consumer.m_stream, held.m_sequence,
                                                deliveries, errorDocument);
        ++counts.m_deadLettered;
        PruneLocked(consumer.m_stream);
    }
    // As any send: into a stream that keeps the dead-letter address, and
    // to its registrations.
    Store(letter);
    CInprocBus::Instance().Send(letter);
}

// Gives the message back with no backoff: it is due at once. The delivery still counts towards the
// limit.
void CInprocDurable::Release(std::uint64_t handle)
{
    CLockGuard lock(m_mutex);
    CHeld held {};
    if (!TakeHeldLocked(handle, held))
        return;
    CConsumer& consumer = *held.m_consumer;
    CState& state = consumer.m_open[held.m_sequence];
    ++held.m_member->m_counts.m_released;
    // As on the server: a message delivered as often as allowed is not
    // delivered again.
    if (consumer.m_settings.LastAttempt(state.m_deliveries))
    {
        consumer.m_open.erase(held.m_sequence);
        ++held.m_member->m_counts.m_terminated;
        PruneLocked(consumer.m_stream);
        return;
    }
    state.m_held = false;
    state.m_due = CClock::now();
    consumer.m_waiting.insert(held.m_sequence);
    m_changed.notify_all();
}

// A stream keeps a message until every consumer of it settled it.
void CInprocDurable::PruneLocked(const std::string& name)
{
    CStream& stream = m_streams.at(name);
    // Lowest sequence some consumer still needs: its oldest open one, or m_next if none is open.
    // With messages 5 to 9, a consumer at 10 with 7 open and one at 9 with none give 7, so 5 and 6
    // go and m_first becomes 7.
    std::uint64_t floor = UINT64_MAX;
    for (const auto& entry : m_consumers)
        if (entry.second->m_stream == name)
        {
            const CConsumer& consumer = *entry.second;
            floor = std::min(floor, consumer.m_open.empty() ? consumer.m_next
                                                            : std::min(consumer.m_next, consumer.m_open.begin()->first));
        }
    if (floor == UINT64_MAX)
        return;
    while (!stream.m_messages.empty() && stream.m_first < floor)
    {
        stream.m_messages.pop_front();
        ++stream.m_first;
    }
}

// Delivers until nothing is due or no member takes the next message. False asks for a retry soon;
// on true, next is lowered to the earliest due time still waiting, if that is sooner.
bool CInprocDurable::DeliverConsumerLocked(CConsumer& consumer, CClock::time_point now, CClock::time_point& next)
{
    CStream& stream = m_streams.at(consumer.m_stream);
    const std::uint64_t end = stream.m_first + stream.m_messages.size();
    for (;;)
    {
        // The oldest message due: a redelivery or the next new one.
        std::uint64_t sequence = 0;
        // A sequence of 0 stands for no message, so sequences must start above it. Waiting ones
        // lie below m_next, so a redelivery that is due goes before new messages.
        for (std::uint64_t waiting : consumer.m_waiting)
            if (consumer.m_open[waiting].m_due <= now)
            {
                sequence = waiting;
                break;
            }
        while (consumer.m_next < end && (sequence == 0 || consumer.m_next < sequence))
        {
            const CNXMessage& candidate = stream.m_messages[consumer.m_next - stream.m_first];
            if (CAddressRules::Matches(consumer.m_address, candidate.Destination()) ||
                consumer.m_address == candidate.Destination())
            {
                sequence = consumer.m_next;
                break;
            }
            ++consumer.m_next;
        }
        if (sequence == 0)
            break;
        CMember* member = nullptr;
        for (std::size_t tried = 0; tried < consumer.m_members.size() && member == nullptr; ++tried)
        {
            // The counter m_turn goes on from call to call, so the members take turns. With three
            // members and m_turn at 4, the order tried is 1, 2, 0.
            CMember* candidate = consumer.m_members[consumer.m_turn++ % consumer.m_members.size()];
            if (!candidate->m_left && candidate->m_sink->Room().m_messages > 0)
                member = candidate;
        }
        if (member == nullptr)
            return false;
        CNXMessage message(stream.m_messages[sequence - stream.m_first]);
        const std::uint64_t handle = ++m_nextHandle;
        message.SetDeliveryHandle(handle);
        // Still under the lock until m_held has the handle: a receiver that acknowledges at once
        // has to wait, or its handle would not be found. A refusal records nothing, and the
        // message is tried again later.
        if (!member->m_sink->Deliver(std::move(message)))
            return false;
        if (sequence == consumer.m_next)
            ++consumer.m_next;
        CState& state = consumer.m_open[sequence];
        ++state.m_deliveries;
        state.m_held = true;
        consumer.m_waiting.erase(sequence);
        m_held.emplace(handle, CHeld {&consumer, sequence, member, now});
    }
    for (std::uint64_t waiting : consumer.m_waiting)
        next = std::min(next, consumer.m_open[waiting].m_due);
    return true;
}

CInprocDurable::CClock::time_point CInprocDurable::DeliverLocked(CClock::time_point now)
{
    CClock::time_point next = CClock::time_point::max();
    // Consumers without members are passed over; their messages stay in the stream until one
    // registers.
    for (auto& entry : m_consumers)
        if (!entry.second->m_members.empty() && !DeliverConsumerLocked(*entry.second, now, next))
            next = std::min(next, now + s_roomRetry);
    return next;
}

void CInprocDurable::Run()
{
    CUniqueLock lock(m_mutex);
    for (;;)
    {
        const CClock::time_point next = DeliverLocked(CClock::now());
        // The lock is held from the pass to the wait, so a change cannot slip in between
        // unnoticed. An early wake-up only costs another pass.
        if (next == CClock::time_point::max())
            lock.Wait(m_changed);
        else
            lock.WaitUntil(m_changed, next);
    }
}

std::vector<CDurableCounts> CInprocDurable::Counts(const void* owner) const
{
    CLockGuard lock(m_mutex);
    std::vector<CDurableCounts> counts;
    for (const auto& member : m_members)
        if (member->m_owner == owner)
        {
            counts.push_back(member->m_counts);
            const CConsumer& consumer = *member->m_consumer;
            const CStream& stream = m_streams.at(consumer.m_stream);
            // The figure is the consumer's, so members that share it report the same one. With
            // m_first 5, 4 messages, m_next 7 and one waiting it is 9 - 7 + 1 = 3; messages held
            // by a member are not in it.
            std::int64_t pending = static_cast<std::int64_t>(stream.m_first + stream.m_messages.size() - consumer.m_next);
            pending += static_cast<std::int64_t>(consumer.m_waiting.size());
            counts.back().m_pending = pending;
        }
    return counts;
}
