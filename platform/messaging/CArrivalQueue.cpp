#include "messaging/CArrivalQueue.h"

#include "KVLocation.h"
#include "messaging/CNXException.h"

#include <ace/OS_NS_Thread.h>

#include <chrono>
#include <utility>

namespace
{
constexpr std::size_t s_initialRing = 64;

CNXMessage EmptyMessage() { return CNXMessage(std::string(), std::string(), std::string(), std::string()); }
} // namespace

CArrivalQueue::CArrivalQueue() : m_ring(s_initialRing, EmptyMessage()) {}

CArrivalQueue::~CArrivalQueue() = default;

void CArrivalQueue::Deliver(CNXMessage&& message)
{
    bool wake = false;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_count == m_ring.size())
            Grow();
        m_ring[(m_head + m_count) % m_ring.size()] = std::move(message);
        // Waiters sleep only on an empty queue, so one wake-up per empty
        // spell is enough: the woken waiter passes it on (see Pop). Waking
        // on every arrival would cost a system call per message while the
        // woken thread is still on its way.
        wake = m_count == 0 && m_waiting > 0;
        ++m_count;
        // Released under the queue's own lock: once AsyncSelectSemaphore has
        // swapped the handle, no release can reach the old semaphore.
        if (m_semaphore)
            ACE_OS::sema_post(static_cast<ACE_sema_t*>(m_semaphore));
    }
    if (wake)
        m_arrived.notify_one();
}

void CArrivalQueue::Grow()
{
    std::vector<CNXMessage> larger;
    larger.reserve(m_ring.size() * 2);
    for (std::size_t i = 0; i < m_count; ++i)
        larger.push_back(std::move(m_ring[(m_head + i) % m_ring.size()]));
    larger.resize(m_ring.size() * 2, EmptyMessage());
    m_ring.swap(larger);
    m_head = 0;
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

bool CArrivalQueue::Pop(CNXMessage& message, unsigned long timeoutMs)
{
    std::unique_lock<std::mutex> lock(m_mutex);
    if (m_count == 0 && timeoutMs > 0)
    {
        ++m_waiting;
        m_arrived.wait_for(lock, std::chrono::milliseconds(timeoutMs), [this] { return m_count > 0; });
        --m_waiting;
    }
    if (m_count == 0)
        return false;
    message = std::move(m_ring[m_head]);
    m_head = (m_head + 1) % m_ring.size();
    --m_count;
    const bool passOn = m_count > 0 && m_waiting > 0;
    lock.unlock();
    if (passOn)
        m_arrived.notify_one();
    return true;
}

std::size_t CArrivalQueue::Size() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_count;
}
