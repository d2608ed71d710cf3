#ifndef MESSAGING_NATS_CNATSDELIVERY_H
#define MESSAGING_NATS_CNATSDELIVERY_H

#include "CMutex.h"
#include "messaging/CSubjectIndex.h"
#include "messaging/ITransport.h"

#include <atomic>
#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

struct CNatsRegistration;

// Hands what the loop thread read for the registrations to the client's
// arrival queue, one copy of each message however many registrations match
// it, and no more than the queue has room for.
//
// The loop thread takes no other lock of the transport's than m_drainMutex:
// a Register waits for the server's answer, which only the loop can read.
class CNatsDelivery
{
public:
    explicit CNatsDelivery(IArrivalSink& sink) : m_sink(sink) {}
    CNatsDelivery(const CNatsDelivery&) = delete;
    CNatsDelivery& operator=(const CNatsDelivery&) = delete;

    // On the loop thread, after each read.
    void AfterRead() EXCLUDES(m_drainMutex);
    // See ITransport::SetNoRespondersNotice.
    void SetNoRespondersNotice(bool on) { m_noRespondersNotice.store(on, std::memory_order_relaxed); }

    // The registration's subscription is drained from now on.
    void StartDraining(CNatsRegistration& reg) EXCLUDES(m_drainMutex);
    // Once it returns, the loop no longer touches the registration.
    void StopDraining(CNatsRegistration& reg) EXCLUDES(m_drainMutex);

    // What the drained subscriptions hold, not yet handed over, per
    // registration (a copy that another registration of the client
    // delivers included); from any thread.
    std::vector<CRegistrationDrops> Held() const EXCLUDES(m_drainMutex);
    // Once the loop has stopped: what the subscriptions still hold, per
    // registration, that would have been handed over (the copies another
    // registration delivers are taken out and not counted).
    std::vector<CRegistrationDrops> TakeHeld() EXCLUDES(m_drainMutex);

private:
    // A registration whose subscription is drained.
    struct CDrained
    {
        CNatsRegistration* m_reg;
        // How many other drained registrations' subjects overlap this one's.
        std::size_t m_overlaps;
    };

    bool FirstToDeliver(const CNatsRegistration& reg, const char* subject) const REQUIRES(m_drainMutex);
    void TraceDropsWhenDue() REQUIRES(m_drainMutex);
    // The places of the drained registrations whose subjects may overlap it.
    std::vector<std::size_t> Candidates(const std::string& subject) const REQUIRES(m_drainMutex);

    IArrivalSink& m_sink;
    std::atomic<bool> m_noRespondersNotice {false};
    mutable CMutex m_drainMutex;
    std::vector<CDrained> m_drained GUARDED_BY(m_drainMutex); // in the order of registration
    // Their places in m_drained by subject, to find the overlaps of one.
    CSubjectIndex<std::size_t> m_index GUARDED_BY(m_drainMutex);
    std::size_t m_drainFirst GUARDED_BY(m_drainMutex) = 0;    // the registration a drain starts with, in turn
    std::chrono::steady_clock::time_point m_nextDropCheck GUARDED_BY(m_drainMutex) {};
};

#endif
