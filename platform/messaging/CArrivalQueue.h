#ifndef MESSAGING_CARRIVALQUEUE_H
#define MESSAGING_CARRIVALQUEUE_H

#include "CMutex.h"
#include "memory/CHeapTrim.h"
#include "messaging/CNXMessage.h"
#include "messaging/ITransport.h"
#include "messaging/VaroTypes.h"

#include <atomic>
#include <cstddef>
#include <functional>
#include <vector>

// The bound of a client's arrival queue. The defaults are what a plain
// subscription of the bus library holds before it drops.
struct CArrivalLimits
{
    std::size_t m_messages = 65536;
    std::size_t m_bytes = 64 * 1024 * 1024; // of contents
};

// A client's arrivals, oldest first. Every delivered message releases the
// armed semaphore exactly once, after it is queued, so the waiter that wakes
// always finds it (unless it was a raw arrival that could not be decoded
// for want of memory, and so was lost). Arrivals fill one batch while
// receivers take from the other; a batch keeps the storage of the messages
// received from it, so that a steady stream queues without allocating
// beyond the message. A batch that a backlog made large gives its storage
// back once it is used up, and the heap is trimmed after a backlog.
//
// The queue is full once it holds the limit's messages or bytes: Deliver
// and DeliverCopy then refuse, and Room() says so to a transport that can
// leave its arrivals in the bus library meanwhile.
class CArrivalQueue : public IArrivalSink
{
public:
    explicit CArrivalQueue(const CArrivalLimits& limits = CArrivalLimits());
    CArrivalQueue(const CArrivalQueue&) = delete;
    CArrivalQueue& operator=(const CArrivalQueue&) = delete;
    ~CArrivalQueue() override;

    bool Deliver(CNXMessage&& message) override EXCLUDES(m_lock);
    bool DeliverCopy(const CNXMessage& message) override EXCLUDES(m_lock);
    // The receiver that takes a raw arrival decodes it, outside the queue's
    // locks.
    void DeliverRaw(const CRawArrival* arrivals, std::size_t count) override EXCLUDES(m_lock);
    CArrivalRoom Room() override EXCLUDES(m_lock);
    // The callback runs once the queue is down to half of both limits.
    void SetRoomCallback(std::function<void()> onRoom) override EXCLUDES(m_roomMutex);

    // `handle` is an ACE_sema_t*; a null handle disarms. Arrivals before
    // arming queue without releasing anything. After the call returns no
    // release reaches a semaphore armed before. Throws CNXException for an
    // event type other than VARO_EVENT_SEMAPHORE.
    void AsyncSelectSemaphore(void* handle, VARO_EVENT_TYPES type) EXCLUDES(m_lock);

    // Moves the oldest arrival into `message`, waiting up to `timeoutMs`
    // milliseconds (0: not at all). False when none came; `message` is then
    // untouched, unless a raw arrival that could not be decoded (out of
    // memory) was lost on the way.
    bool Pop(CNXMessage& message, unsigned long timeoutMs) EXCLUDES(m_takeLock, m_lock);

    std::size_t Size() const EXCLUDES(m_lock);
    const CArrivalLimits& Limits() const { return m_limits; }
    // Slots the two batches hold, filled or not: what the queue's storage
    // amounts to.
    std::size_t Capacity() const EXCLUDES(m_takeLock, m_lock);

private:
    // An arrival: a message, or a raw arrival when m_raw.m_raw is set.
    struct CSlot
    {
        CNXMessage m_message {"", "", "", ""};
        CRawArrival m_raw;
        std::size_t m_bytes = 0;
    };

    // Slots of the arrivals in their order; the first `m_count` are filled.
    // The others hold the storage of messages already received, which later
    // arrivals take over.
    struct CBatch
    {
        std::vector<CSlot> m_slots;
        std::size_t m_count = 0;
    };

    enum class ETake
    {
        Taken,
        Lost, // a raw arrival that could not be decoded: take the next
        Empty
    };

    // Moves or copies `message` into the next slot of the incoming batch;
    // false when the queue is full.
    template <class M>
    bool QueueOne(M&& message) EXCLUDES(m_lock);
    bool FullLocked() const REQUIRES(m_lock);
    // Takes the oldest arrival into `message`, decoding a raw one.
    ETake Take(CNXMessage& message) EXCLUDES(m_takeLock, m_lock);
    // Takes the next arrival of the batch the receivers hold, or swaps in
    // the arrivals when that batch is used up: a message goes to `message`,
    // a raw arrival to `raw`; `room` tells that the room callback is due.
    bool TakeNext(CNXMessage& message, CRawArrival& raw, bool& room) REQUIRES(m_takeLock) EXCLUDES(m_lock);
    // Counts `count` arrivals in, just queued; true when a sleeping
    // receiver must be woken.
    bool Arrived(std::size_t count, std::size_t bytes) REQUIRES(m_lock);
    static void Release(CBatch& batch, std::size_t from);
    // After the receivers used up m_taking: gives back what a backlog made
    // it hold.
    void UsedUp() REQUIRES(m_takeLock);
    void SignalRoom() EXCLUDES(m_roomMutex);
    // True when arrivals came within a short watch, looked for without a
    // lock.
    bool AwaitArrival() const;

    // Deliver holds m_lock only; receivers hold m_takeLock, and m_lock only
    // to swap a whole batch or to sleep, so a steady stream makes them meet
    // once per batch instead of once per message. The transport's delivery
    // thread and a receiver hold m_lock a few dozen nanoseconds each: a lock
    // that spins before it sleeps spares both a system call per meeting.
    mutable CAdaptiveMutex m_takeLock;
    mutable CAdaptiveMutex m_lock;
    CMonotonicCondition m_arrived;
    CBatch m_incoming GUARDED_BY(m_lock);
    CBatch m_taking GUARDED_BY(m_takeLock);
    std::size_t m_taken GUARDED_BY(m_takeLock) = 0;
    std::atomic<std::size_t> m_takingLeft {0}; // rises only under both locks, so a sleeper sees it rise
    std::size_t m_waiting GUARDED_BY(m_lock) = 0;
    std::atomic<bool> m_anyIncoming {false}; // m_incoming.m_count != 0, for a watch without the lock
    const CArrivalLimits m_limits;
    // Arrivals and their bytes in both batches: rise under m_lock, fall
    // under m_takeLock, so that a producer holding m_lock never overshoots.
    std::atomic<std::size_t> m_queued {0};
    std::atomic<std::size_t> m_queuedBytes {0};
    std::atomic<bool> m_full {false}; // found full since it last had room
    CHeapTrim::CBacklog m_backlog;    // Grew under m_lock, Drained under m_takeLock
    CMutex m_roomMutex;               // held while the room callback runs or changes
    std::function<void()> m_onRoom GUARDED_BY(m_roomMutex);
    // An ACE_sema_t*; ACE declares it in a way that cannot be forward declared.
    void* m_semaphore GUARDED_BY(m_lock) = nullptr;
};

#endif
