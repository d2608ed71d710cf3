#include "messaging/CArrivalQueue.h"

#include "KVLocation.h"
#include "messaging/CNXException.h"

#include <ace/OS_NS_Thread.h>

#include <chrono>
#include <utility>

CArrivalQueue::CArrivalQueue() = default;

CArrivalQueue::~CArrivalQueue() = default;

void CArrivalQueue::Deliver(CNXMessage&& message)
{
    bool wake = false;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // Swapped rather than moved into a used slot: the sender gets back
        // the storage of a message already received, so it can refill it
        // without allocating, and frees it, if at all, on its own thread.
        if (m_incoming.m_count < m_incoming.m_slots.size())
        {
            using std::swap;
            swap(m_incoming.m_slots[m_incoming.m_count], message);
        }
        else
            m_incoming.m_slots.push_back(std::move(message));
        // Waiters sleep only while nothing is queued, so one wake-up per
        // empty spell is enough: the woken waiter passes it on (see Pop).
        // Waking on every arrival would cost a system call per message
        // while the woken thread is still on its way.
        wake = m_incoming.m_count == 0 && m_waiting > 0;
        ++m_incoming.m_count;
        // Released under the queue's own lock: once AsyncSelectSemaphore has
        // swapped the handle, no release can reach the old semaphore.
        if (m_semaphore)
            ACE_OS::sema_post(static_cast<ACE_sema_t*>(m_semaphore));
    }
    if (wake)
        m_arrived.notify_one();
}

void CArrivalQueue::AsyncSelectSemaphore(void* handle, VARO_EVENT_TYPES type)
{
    if (type != VARO_EVENT_SEMAPHORE)
        throw CNXException(KV_LOCATION("CVARO::AsyncSelectSemaphore"), VARO_ERR_EVENT_TYPE,
                           "event type " + std::to_string(static_cast<int>(type)) +
                               " is not supported: pass VARO_EVENT_SEMAPHORE (1) with an ACE_sema_t* handle");
    std::lock_guard<std::mutex> lock(m_mutex);
    m_semaphore = handle;
}

bool CArrivalQueue::TakeNext(CNXMessage& message)
{
    std::lock_guard<std::mutex> takeLock(m_takeMutex);
    if (m_taken == m_taking.m_count)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_incoming.m_count == 0)
            return false;
        // The taken batch's slots hold storage of received messages; they
        // become the slots the next arrivals refill.
        std::swap(m_taking, m_incoming);
        m_incoming.m_count = 0;
        m_taken = 0;
        m_takingLeft = m_taking.m_count;
    }
    // The receiver's previous message stays in the slot for a later arrival
    // to reuse, instead of being freed here.
    using std::swap;
    swap(message, m_taking.m_slots[m_taken++]);
    // A waiter counts itself before it looks at m_takingLeft, and this
    // looks at the waiters after lowering it, so one of the two sees the
    // other. The woken waiter passes the wake-up on in turn.
    if (--m_takingLeft > 0 && m_waiting > 0)
    {
        {
            std::lock_guard<std::mutex> lock(m_mutex); // not between a waiter's check and its sleep
        }
        m_arrived.notify_one();
    }
    return true;
}

bool CArrivalQueue::Pop(CNXMessage& message, unsigned long timeoutMs)
{
    if (TakeNext(message))
        return true;
    if (timeoutMs == 0)
        return false;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;)
    {
        if (TakeNext(message))
            return true;
        std::unique_lock<std::mutex> lock(m_mutex);
        ++m_waiting;
        const bool arrived = m_arrived.wait_until(lock, deadline, [this] { return m_incoming.m_count > 0 || m_takingLeft > 0; });
        --m_waiting;
        lock.unlock();
        if (!arrived)
            return TakeNext(message);
    }
}

std::size_t CArrivalQueue::Size() const
{
    std::lock_guard<std::mutex> takeLock(m_takeMutex);
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_takingLeft + m_incoming.m_count;
}
