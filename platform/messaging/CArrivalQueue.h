#ifndef MESSAGING_CARRIVALQUEUE_H
#define MESSAGING_CARRIVALQUEUE_H

#include "messaging/CNXMessage.h"
#include "messaging/ITransport.h"
#include "messaging/VaroTypes.h"

#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <vector>

// A client's arrivals, oldest first. Every delivered message releases the
// armed semaphore exactly once, after it is queued, so the waiter that wakes
// always finds it. The messages live in a ring that only grows: once it has
// room for the backlog, queueing allocates nothing beyond the message.
class CArrivalQueue : public IArrivalSink
{
public:
    CArrivalQueue();
    CArrivalQueue(const CArrivalQueue&) = delete;
    CArrivalQueue& operator=(const CArrivalQueue&) = delete;
    ~CArrivalQueue() override;

    void Deliver(CNXMessage&& message) override;

    // `handle` is an ACE_sema_t*; a null handle disarms. Arrivals before
    // arming queue without releasing anything. After the call returns no
    // release reaches a semaphore armed before. Throws CNXException for an
    // event type other than VARO_EVENT_SEMAPHORE.
    void AsyncSelectSemaphore(void* handle, VARO_EVENT_TYPES type);

    // Moves the oldest arrival into `message`, waiting up to `timeoutMs`
    // milliseconds (0: not at all). False, `message` untouched, when none came.
    bool Pop(CNXMessage& message, unsigned long timeoutMs);

    std::size_t Size() const;

private:
    void Grow();

    mutable std::mutex m_mutex;
    std::condition_variable m_arrived;
    std::vector<CNXMessage> m_ring;
    std::size_t m_head = 0;
    std::size_t m_count = 0;
    std::size_t m_waiting = 0;
    void* m_semaphore = nullptr; // an ACE_sema_t*; ACE declares it in a way that cannot be forward declared
};

#endif
