/*
 * Keeps a registration's drop count from falling, traces it when due, and counts down the
 * asynchronous subscriptions whose end Release awaits.
 */
#include "messaging/nats/CNatsRegistration.h"

#include <algorithm>

CMutex CNatsRegistration::s_dropMutex;

std::int64_t CNatsRegistration::Dropped() const
{
    std::int64_t dropped = 0;
    if (m_sub && natsSubscription_GetDropped(m_sub, &dropped) == NATS_OK)
    {
        // The figure only rises, and readers on two threads may race.
        std::int64_t seen = m_droppedSeen.load();
        // A failed exchange reloads seen, so a reader with 5 stops once another has stored 7.
        while (dropped > seen && !m_droppedSeen.compare_exchange_weak(seen, dropped))
        {
        }
    }
    // With no subscription dropped stays 0, and the kept figure is returned.
    return std::max(dropped, m_droppedSeen.load());
}

std::int64_t CNatsRegistration::NoteDropped(bool final)
{
    const std::int64_t dropped = Dropped();
    std::uint64_t sinceLast = 0;
    bool due = false;
    {
        CLockGuard lock(s_dropMutex);
        due = m_dropTrace.Due(static_cast<std::uint64_t>(dropped), final, sinceLast);
    }
    // Written outside the lock, which all registrations share.
    if (due)
        CDropTrace::Write(Subject(), sinceLast, static_cast<std::uint64_t>(dropped));
    return dropped;
}

void CNatsRegistration::OnSubscriptionDone(void* closure)
{
    auto* reg = static_cast<CNatsRegistration*>(closure);
    CCallbacks& callbacks = *reg->m_callbacks;
    CLockGuard lock(callbacks.m_doneMutex);
    --callbacks.m_open;
    // Notified under the lock, since Release may destroy m_done once it sees m_open at 0.
    callbacks.m_done.notify_all();
}
