#include "messaging/nats/CNatsDelivery.h"

#include "KVLocation.h"
#include "messaging/CAddressRules.h"
#include "messaging/VaroTypes.h"
#include "messaging/nats/CNatsCodec.h"
#include "messaging/nats/CNatsEventLoop.h"
#include "messaging/nats/CNatsRegistration.h"
#include "messaging/nats/CNatsTrace.h"

#include <nats/nats.h>

#include <algorithm>
#include <cstdio>
#include <exception>

namespace
{
void ReleaseArrival(void* raw) { natsMsg_Destroy(static_cast<natsMsg*>(raw)); }

bool DecodeArrival(void* raw, CNXMessage& message)
{
    natsMsg* msg = static_cast<natsMsg*>(raw);
    try
    {
        CNatsCodec::Decode(msg, message);
        CNatsEventLoop::Release(msg);
        return true;
    }
    catch (const std::exception& error)
    {
        // Out of memory: the text goes into a buffer of its own, so that the
        // message is released before anything is allocated.
        char lost[160];
        std::snprintf(lost, sizeof lost, "a message on \"%.127s\" was lost", natsMsg_GetSubject(msg));
        natsMsg_Destroy(msg);
        CNatsTrace::Loss(lost, error.what());
        return false;
    }
}

// Hands drained messages to the client in batches, one queue lock for each.
class CHandOver
{
public:
    explicit CHandOver(IArrivalSink& sink) : m_sink(sink) {}
    CHandOver(const CHandOver&) = delete;
    CHandOver& operator=(const CHandOver&) = delete;
    ~CHandOver() { Flush(); }

    void Add(natsMsg* msg, std::size_t bytes)
    {
        m_batch[m_count].m_raw = msg;
        m_batch[m_count].m_decode = &DecodeArrival;
        m_batch[m_count].m_release = &ReleaseArrival;
        m_batch[m_count].m_bytes = bytes;
        if (++m_count == s_batch)
            Flush();
    }

    void Flush()
    {
        // The sink took the arrivals over even when it throws; tracing runs
        // in a destructor, so nothing may escape.
        const std::size_t count = m_count;
        m_count = 0;
        try
        {
            m_sink.DeliverRaw(m_batch, count);
        }
        catch (const std::exception& error)
        {
            Lost(count, error.what());
        }
        catch (...)
        {
            Lost(count, "an unknown exception");
        }
    }

private:
    static void Lost(std::size_t count, const char* reason) noexcept
    {
        char lost[64];
        std::snprintf(lost, sizeof lost, "up to %zu messages were lost", count);
        CNatsTrace::Loss(lost, reason);
    }

    static constexpr std::size_t s_batch = 64;
    IArrivalSink& m_sink;
    CRawArrival m_batch[s_batch];
    std::size_t m_count = 0;
};
} // namespace

// The registrations' subscriptions have no delivery thread of the
// library's: the loop thread that read the messages takes them out itself
// and queues them as they are, for the receiver to decode, so that an
// arrival crosses one thread boundary (to the receiver), as it does for a
// plain cnats callback, and the loop is soon back at reading.
//
// No more than the arrival queue has room for is taken out: the rest waits
// in the subscriptions, whose pending limit drops and counts what exceeds
// it, as for any slow subscriber of the library. Each drain starts with the
// next registration in turn, so that a flooded one does not take all the
// room every time.
void CNatsDelivery::AfterRead()
{
    CLockGuard lock(m_drainMutex);
    CHandOver handOver(m_sink);
    CArrivalRoom room = m_sink.Room();
    const std::size_t count = m_drained.size();
    for (std::size_t n = 0; n < count; ++n)
    {
        const CDrained& drained = m_drained[(m_drainFirst + n) % count];
        CNatsRegistration* reg = drained.m_reg;
        // Most registrations are idle at any read: asking the library how
        // many it holds costs a lock, while an empty take has it format an
        // error text each time. A closed subscription answers with an error.
        int held = 0;
        for (;;)
        {
            if (held == 0 && (natsSubscription_GetPending(reg->m_sub, &held, nullptr) != NATS_OK || held <= 0))
                break;
            if (room.m_messages == 0 || room.m_bytes == 0)
            {
                // The receiver may have taken some meanwhile; if not, this
                // asking marks the queue for the room callback.
                handOver.Flush();
                room = m_sink.Room();
                if (room.m_messages == 0 || room.m_bytes == 0)
                    break;
            }
            natsMsg* msg = nullptr;
            const natsStatus s = natsSubscription_NextMsg(&msg, reg->m_sub, 0);
            if (s == NATS_OK || s == NATS_NO_RESPONDERS)
                --held;
            // A request sent where nobody is registered comes back from the
            // server as an empty status message on the reply subject, which
            // the library takes out and reports: it is no message of any
            // sender, so only a client that asked for it gets a notice, after
            // what came before it.
            if (s == NATS_NO_RESPONDERS)
            {
                CNatsTrace::Write(3, KV_LOCATION("CNatsTransport::Drain"),
                                  "no registrant answered a request whose reply goes to \"" + reg->Subject() + "\"");
                if (m_noRespondersNotice.load(std::memory_order_relaxed))
                {
                    handOver.Flush();
                    CNXMessage notice("", reg->Subject(), "", "");
                    notice.SetMessageAttribute(VARO_NO_RESPONDERS_ATTRIBUTE, "1");
                    m_sink.Deliver(std::move(notice));
                }
                continue;
            }
            // The library tells once that it dropped some (they are
            // counted); the messages it kept follow.
            if (s == NATS_SLOW_CONSUMER)
                continue;
            if (s != NATS_OK)
                break; // NATS_TIMEOUT: nothing more; otherwise closed
            if (drained.m_overlaps != 0 && !FirstToDeliver(*reg, natsMsg_GetSubject(msg)))
            {
                natsMsg_Destroy(msg); // another registration of this client delivers its copy
                continue;
            }
            const std::size_t bytes = static_cast<std::size_t>(natsMsg_GetDataLength(msg));
            handOver.Add(msg, bytes);
            --room.m_messages;
            room.m_bytes -= std::min(bytes, room.m_bytes);
        }
    }
    if (count != 0)
        m_drainFirst = (m_drainFirst + 1) % count;
    TraceDropsWhenDue();
}

// The server sends a client one copy of a message for each of its
// subscriptions that match, and the client's receiver hands each copy to
// every matching handler: of the copies one is delivered, the one of the
// registration that ranks first among those matching the subject. Plain
// registrations rank first, in the order they were made, since each of them
// is sent every message; SHARED ones after them, for their queue group may
// give the message to another client.
bool CNatsDelivery::FirstToDeliver(const CNatsRegistration& reg, const char* subject) const
{
    for (const bool queue : {false, true})
        for (const CDrained& other : m_drained)
            if (other.m_reg->m_queue == queue && CAddressRules::Matches(other.m_reg->Subject(), subject))
                return other.m_reg == &reg;
    return true;
}

// The drops the library counted on each registration are traced from here,
// at most once a second each: the library reports a slow consumer once when
// it starts to drop, not for every drop.
void CNatsDelivery::TraceDropsWhenDue()
{
    const auto now = std::chrono::steady_clock::now();
    if (now < m_nextDropCheck)
        return;
    m_nextDropCheck = now + std::chrono::milliseconds(250);
    for (const CDrained& drained : m_drained)
        drained.m_reg->NoteDropped(false);
}

void CNatsDelivery::StartDraining(CNatsRegistration& reg)
{
    CLockGuard lock(m_drainMutex);
    const std::size_t place = m_drained.size();
    m_drained.push_back(CDrained {&reg, 0});
    try
    {
        m_index.Add(reg.Subject(), place);
    }
    catch (...)
    {
        m_drained.pop_back();
        throw;
    }
    // Only the pairs with the new registration change, and the index meets
    // only the registrations it can overlap: comparing it with every one
    // made a start-up with many subjects quadratic in their number.
    for (const std::size_t at : Candidates(reg.Subject()))
        if (at != place && CAddressRules::Overlap(m_drained[at].m_reg->Subject(), reg.Subject()))
        {
            ++m_drained[at].m_overlaps;
            ++m_drained[place].m_overlaps;
        }
}

void CNatsDelivery::StopDraining(CNatsRegistration& reg)
{
    CLockGuard lock(m_drainMutex);
    const auto drained = std::find_if(m_drained.begin(), m_drained.end(),
                                      [&reg](const CDrained& entry) { return entry.m_reg == &reg; });
    if (drained == m_drained.end())
        return; // never drained
    const std::size_t place = static_cast<std::size_t>(drained - m_drained.begin());
    m_drained.erase(drained);
    m_index.Remove(reg.Subject(), place);
    m_index.ForEachItem([place](std::size_t& at) {
        if (at > place)
            --at;
    });
    for (const std::size_t at : Candidates(reg.Subject()))
        if (CAddressRules::Overlap(m_drained[at].m_reg->Subject(), reg.Subject()))
            --m_drained[at].m_overlaps;
}

std::vector<CRegistrationDrops> CNatsDelivery::Held() const
{
    std::vector<CRegistrationDrops> held;
    CLockGuard lock(m_drainMutex);
    for (const CDrained& drained : m_drained)
    {
        int pending = 0;
        // A drained subscription that is used up is closed: it holds nothing.
        if (natsSubscription_GetPending(drained.m_reg->m_sub, &pending, nullptr) == NATS_OK && pending > 0)
            held.push_back(CRegistrationDrops {drained.m_reg->m_name, static_cast<std::uint64_t>(pending)});
    }
    return held;
}

std::vector<CRegistrationDrops> CNatsDelivery::TakeHeld()
{
    std::vector<CRegistrationDrops> held;
    CLockGuard lock(m_drainMutex);
    for (const CDrained& drained : m_drained)
    {
        CNatsRegistration* reg = drained.m_reg;
        std::uint64_t count = 0;
        // Without overlaps every held message is one to count, and a flood
        // may have left a great many: the library's figure is exact. A
        // closed (used up) subscription holds none.
        int pending = 0;
        if (drained.m_overlaps == 0)
        {
            if (natsSubscription_GetPending(reg->m_sub, &pending, nullptr) == NATS_OK && pending > 0)
                held.push_back(CRegistrationDrops {reg->m_name, static_cast<std::uint64_t>(pending)});
            continue;
        }
        for (;;)
        {
            natsMsg* msg = nullptr;
            const natsStatus s = natsSubscription_NextMsg(&msg, reg->m_sub, 0);
            if (s == NATS_SLOW_CONSUMER || s == NATS_NO_RESPONDERS)
                continue;
            if (s != NATS_OK)
                break;
            if (FirstToDeliver(*reg, natsMsg_GetSubject(msg)))
                ++count;
            natsMsg_Destroy(msg);
        }
        if (count > 0)
            held.push_back(CRegistrationDrops {reg->m_name, count});
    }
    return held;
}

// Few or none for most subjects: the vector then allocates nothing.
std::vector<std::size_t> CNatsDelivery::Candidates(const std::string& subject) const
{
    std::vector<std::size_t> places;
    m_index.ForEachCandidate(subject, [&places](std::size_t at) { places.push_back(at); });
    return places;
}
