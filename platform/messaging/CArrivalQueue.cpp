#include "messaging/CArrivalQueue.h"

#include "CNXException.h"
#include "KVLocation.h"

#include <ace/OS_NS_Thread.h>

#include <chrono>
#include <string>
#include <utility>

namespace
{
constexpr std::size_t s_initialSlots = 64;
// How long a receiver that found the queue empty watches it before it
// sleeps. Within a stream the next batch comes sooner; a receiver asleep
// would cost the delivering thread a wake-up call for each batch, which on
// a bus transport is the thread that reads the socket.
constexpr std::chrono::microseconds s_watch {30};
// Contents up to this size are copied under the queue's lock: a copy that
// short costs the receivers less than the allocations it spares.
constexpr std::size_t s_copyInPlaceBytes = 4096;
// A used-up batch keeps at most this many slots, with the storage of the
// messages received from them: enough for the batches of a steady stream,
// which then allocates nothing, and no more than a few MiB.
constexpr std::size_t s_keptSlots = 1024;
} // namespace

CArrivalQueue::CArrivalQueue(const CArrivalLimits& limits) : m_limits(limits)
{
    m_incoming.m_slots.reserve(s_initialSlots);
    m_taking.m_slots.reserve(s_initialSlots);
}

CArrivalQueue::~CArrivalQueue()
{
    Release(m_incoming, 0);
    Release(m_taking, m_taken);
}

void CArrivalQueue::Release(CBatch& batch, std::size_t from)
{
    for (std::size_t i = from; i < batch.m_count; ++i)
        if (batch.m_slots[i].m_raw.m_raw != nullptr)
            batch.m_slots[i].m_raw.m_release(batch.m_slots[i].m_raw.m_raw);
}

bool CArrivalQueue::FullLocked() const
{
    return m_queued.load(std::memory_order_relaxed) >= m_limits.m_messages ||
           m_queuedBytes.load(std::memory_order_relaxed) >= m_limits.m_bytes;
}

bool CArrivalQueue::Arrived(std::size_t count, std::size_t bytes)
{
    // Waiters sleep only while nothing is queued, so one wake-up per empty
    // spell is enough: the woken waiter passes it on (see TakeNext). Waking
    // on every arrival would cost a system call per message while the woken
    // thread is still on its way.
    const bool wake = m_incoming.m_count == 0 && m_waiting > 0;
    m_incoming.m_count += count;
    m_anyIncoming.store(true, std::memory_order_relaxed);
    const std::size_t queued = m_queued.fetch_add(count, std::memory_order_relaxed) + count;
    const std::size_t queuedBytes = m_queuedBytes.fetch_add(bytes, std::memory_order_relaxed) + bytes;
    m_backlog.Grew(queued, queuedBytes);
    // Released under the queue's own lock: once AsyncSelectSemaphore has
    // swapped the handle, no release can reach the old semaphore.
    if (m_semaphore)
        for (std::size_t i = 0; i < count; ++i)
            ACE_OS::sema_post(static_cast<ACE_sema_t*>(m_semaphore));
    return wake;
}

template <class M>
bool CArrivalQueue::QueueOne(M&& message)
{
    bool wake = false;
    {
        CLockGuard<CAdaptiveMutex> lock(m_lock);
        if (FullLocked())
        {
            m_full.store(true, std::memory_order_relaxed);
            return false;
        }
        if (m_incoming.m_count == m_incoming.m_slots.size())
            m_incoming.m_slots.emplace_back();
        CSlot& slot = m_incoming.m_slots[m_incoming.m_count];
        slot.m_message = std::forward<M>(message);
        slot.m_raw = CRawArrival();
        slot.m_bytes = slot.m_message.Contents().size();
        wake = Arrived(1, slot.m_bytes);
    }
    if (wake)
        m_arrived.NotifyOne();
    return true;
}

bool CArrivalQueue::Deliver(CNXMessage&& message)
{
    // Moved into a used slot, the message leaves this thread holding the
    // storage of one received earlier, which it frees here, where it was
    // allocated.
    return QueueOne(std::move(message));
}

bool CArrivalQueue::DeliverCopy(const CNXMessage& message)
{
    // A large message is copied before the lock is taken, so that the
    // receivers, which need the lock to swap batches, never wait for the
    // copy; a small one is copied into the slot, reusing its storage.
    if (message.Contents().size() > s_copyInPlaceBytes)
        return QueueOne(CNXMessage(message));
    return QueueOne(message);
}

CArrivalRoom CArrivalQueue::Room()
{
    CLockGuard<CAdaptiveMutex> lock(m_lock);
    const std::size_t queued = m_queued.load(std::memory_order_relaxed);
    const std::size_t bytes = m_queuedBytes.load(std::memory_order_relaxed);
    const CArrivalRoom room {queued < m_limits.m_messages ? m_limits.m_messages - queued : 0,
                             bytes < m_limits.m_bytes ? m_limits.m_bytes - bytes : 0};
    if (room.m_messages == 0 || room.m_bytes == 0)
        m_full.store(true, std::memory_order_relaxed);
    return room;
}

void CArrivalQueue::SetRoomCallback(std::function<void()> onRoom)
{
    CLockGuard lock(m_roomMutex);
    m_onRoom = std::move(onRoom);
}

void CArrivalQueue::SignalRoom()
{
    CLockGuard lock(m_roomMutex);
    if (m_onRoom)
        m_onRoom();
}

void CArrivalQueue::DeliverRaw(const CRawArrival* arrivals, std::size_t count)
{
    if (count == 0)
        return;
    bool wake = false;
    {
        CLockGuard<CAdaptiveMutex> lock(m_lock);
        const std::size_t needed = m_incoming.m_count + count;
        if (m_incoming.m_slots.size() < needed)
        {
            // Room for all first: a failed allocation then loses nothing
            // already queued, only the arrivals of this call.
            try
            {
                m_incoming.m_slots.resize(needed);
            }
            catch (...)
            {
                for (std::size_t i = 0; i < count; ++i)
                    arrivals[i].m_release(arrivals[i].m_raw);
                throw;
            }
        }
        std::size_t bytes = 0;
        for (std::size_t i = 0; i < count; ++i)
        {
            CSlot& slot = m_incoming.m_slots[m_incoming.m_count + i];
            slot.m_raw = arrivals[i];
            slot.m_bytes = arrivals[i].m_bytes;
            bytes += arrivals[i].m_bytes;
        }
        wake = Arrived(count, bytes);
    }
    if (wake)
        m_arrived.NotifyOne();
}

void CArrivalQueue::AsyncSelectSemaphore(void* handle, VARO_EVENT_TYPES type)
{
    if (type != VARO_EVENT_SEMAPHORE)
        throw CNXException(KV_LOCATION("CVARO::AsyncSelectSemaphore"), VARO_ERR_EVENT_TYPE,
                           "event type " + std::to_string(static_cast<int>(type)) +
                               " is not supported: pass VARO_EVENT_SEMAPHORE (1) with an ACE_sema_t* handle");
    CLockGuard<CAdaptiveMutex> lock(m_lock);
    m_semaphore = handle;
}

bool CArrivalQueue::TakeNext(CNXMessage& message, CRawArrival& raw, bool& room)
{
    if (m_taken == m_taking.m_count)
    {
        CLockGuard<CAdaptiveMutex> lock(m_lock);
        if (m_incoming.m_count == 0)
            return false;
        std::swap(m_taking, m_incoming);
        m_incoming.m_count = 0;
        m_anyIncoming.store(false, std::memory_order_relaxed);
        m_taken = 0;
        m_takingLeft.store(m_taking.m_count, std::memory_order_relaxed);
        // Receivers asleep now have work in the batch; the producer woke at
        // most one of them.
        if (m_taking.m_count > 1 && m_waiting > 0)
            m_arrived.NotifyAll();
    }
    CSlot& slot = m_taking.m_slots[m_taken++];
    if (slot.m_raw.m_raw != nullptr)
    {
        raw = slot.m_raw;
        slot.m_raw = CRawArrival();
    }
    else
    {
        // The receiver's previous message stays in the slot, attributes
        // included, and a copied arrival reuses its storage; unless it is
        // large, which is copied outside the slot anyway.
        std::swap(message, slot.m_message);
        if (slot.m_message.Contents().capacity() > s_copyInPlaceBytes)
        {
            CNXMessage released(std::move(slot.m_message));
        }
    }
    m_takingLeft.fetch_sub(1, std::memory_order_relaxed);
    const std::size_t queued = m_queued.fetch_sub(1, std::memory_order_relaxed) - 1;
    const std::size_t bytes = m_queuedBytes.fetch_sub(slot.m_bytes, std::memory_order_relaxed) - slot.m_bytes;
    // Signalled at half the bound, so that a transport that waits for room
    // hands over a large batch each time, not one message.
    room = m_full.load(std::memory_order_relaxed) && queued <= m_limits.m_messages / 2 &&
           bytes <= m_limits.m_bytes / 2 && m_full.exchange(false, std::memory_order_relaxed);
    if (m_taken == m_taking.m_count)
        UsedUp();
    return true;
}

void CArrivalQueue::UsedUp()
{
    if (m_taking.m_slots.size() > s_keptSlots)
    {
        std::vector<CSlot> kept;
        kept.reserve(s_keptSlots);
        kept.insert(kept.end(), std::make_move_iterator(m_taking.m_slots.begin()),
                    std::make_move_iterator(m_taking.m_slots.begin() + s_keptSlots));
        m_taking.m_slots.swap(kept);
        m_taking.m_count = 0;
        m_taken = 0;
    }
    if (!m_anyIncoming.load(std::memory_order_relaxed))
        m_backlog.Drained();
}

CArrivalQueue::ETake CArrivalQueue::Take(CNXMessage& message)
{
    CRawArrival raw;
    bool room = false;
    {
        CLockGuard<CAdaptiveMutex> take(m_takeLock);
        if (!TakeNext(message, raw, room))
            return ETake::Empty;
    }
    if (room)
        SignalRoom();
    // Decoded by the receiver and outside the locks, so that neither the
    // transport's thread nor other receivers wait for it.
    if (raw.m_raw == nullptr || raw.m_decode(raw.m_raw, message))
        return ETake::Taken;
    return ETake::Lost;
}

bool CArrivalQueue::AwaitArrival() const
{
    const auto until = std::chrono::steady_clock::now() + s_watch;
    do
    {
        if (m_anyIncoming.load(std::memory_order_relaxed))
            return true;
#if defined(__x86_64__) || defined(__i386__)
        __builtin_ia32_pause();
#endif
    } while (std::chrono::steady_clock::now() < until);
    return false;
}

bool CArrivalQueue::Pop(CNXMessage& message, unsigned long timeoutMs)
{
    bool inTime = true;
    timespec deadline {};
    bool deadlineSet = false;
    for (;;)
    {
        const ETake taken = Take(message);
        if (taken == ETake::Taken)
            return true;
        if (taken == ETake::Lost)
            continue;
        if (timeoutMs == 0 || !inTime)
            return false;
        if (!deadlineSet)
        {
            deadline = CMonotonicCondition::DeadlineAfter(timeoutMs);
            deadlineSet = true;
            if (AwaitArrival())
                continue;
        }
        CLockGuard<CAdaptiveMutex> lock(m_lock);
        ++m_waiting;
        // The batch only grows under m_lock, which this holds, and a
        // growing batch wakes the waiters: no wake-up is missed.
        while (m_incoming.m_count == 0 && m_takingLeft.load(std::memory_order_relaxed) == 0 && inTime)
            inTime = m_arrived.WaitUntil(m_lock, deadline);
        --m_waiting;
    }
}

std::size_t CArrivalQueue::Capacity() const
{
    CLockGuard<CAdaptiveMutex> take(m_takeLock);
    CLockGuard<CAdaptiveMutex> lock(m_lock);
    return m_taking.m_slots.size() + m_incoming.m_slots.size();
}

std::size_t CArrivalQueue::Size() const
{
    // A batch swap needs m_lock too, so the two counts are of one moment.
    CLockGuard<CAdaptiveMutex> lock(m_lock);
    return m_takingLeft.load(std::memory_order_relaxed) + m_incoming.m_count;
}
