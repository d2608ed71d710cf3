#ifndef MESSAGING_CARRIVALQUEUE_H
#define MESSAGING_CARRIVALQUEUE_H

#include "messaging/CNXMessage.h"
#include "messaging/ITransport.h"
#include "messaging/VaroTypes.h"

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <vector>

// A client's arrivals, oldest first. Every delivered message releases the
// armed semaphore exactly once, after it is queued, so the waiter that wakes
// always finds it. Arrivals gather in one batch while receivers take from
// another, which they swap in whole when it runs out: the delivering thread
// and the receiver share a lock once per batch, not once per message. The
// batches only grow, so once they have room for the backlog, queueing
// allocates nothing beyond the message.
class CArrivalQueue : public IArrivalSink
{
public:
    CArrivalQueue();
    CArrivalQueue(const CArrivalQueue&) = delete;
    CArrivalQueue& operator=(const CArrivalQueue&) = delete;
    ~CArrivalQueue() override;

    // Leaves in `message` the storage of an earlier arrival, for the caller
    // to refill or drop.
    void Deliver(CNXMessage&& message) override;

    // `handle` is an ACE_sema_t*; a null handle disarms. Arrivals before
    // arming queue without releasing anything. After the call returns no
    // release reaches a semaphore armed before. Throws CNXException for an
    // event type other than VARO_EVENT_SEMAPHORE.
    void AsyncSelectSemaphore(void* handle, VARO_EVENT_TYPES type);

    // Moves the oldest arrival into `message` (its old contents stay with
    // the queue for reuse), waiting up to `timeoutMs`
    // milliseconds (0: not at all). False, `message` untouched, when none came.
    bool Pop(CNXMessage& message, unsigned long timeoutMs);

    std::size_t Size() const;

private:
    // Messages [0, m_count) are queued; later slots keep storage for reuse.
    struct CBatch
    {
        std::vector<CNXMessage> m_slots;
        std::size_t m_count = 0;
    };
    bool TakeNext(CNXMessage& message);

    // Order: m_takeMutex before m_mutex.
    mutable std::mutex m_takeMutex;
    CBatch m_taking;           // under m_takeMutex
    std::size_t m_taken = 0;   // under m_takeMutex: next slot of m_taking
    std::atomic<std::size_t> m_takingLeft {0}; // written under m_takeMutex, read by waiters
    mutable std::mutex m_mutex;
    std::condition_variable m_arrived;
    CBatch m_incoming;         // under m_mutex
    std::atomic<std::size_t> m_waiting {0}; // written under m_mutex
    void* m_semaphore = nullptr; // an ACE_sema_t*; ACE declares it in a way that cannot be forward declared
};

#endif
