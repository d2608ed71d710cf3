#ifndef MESSAGING_NATS_CNATSDELIVERY_H
#define MESSAGING_NATS_CNATSDELIVERY_H

#include "messaging/ITransport.h"

#include <chrono>
#include <cstddef>
#include <mutex>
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
    void AfterRead();

    // The registration's subscription is drained from now on.
    void StartDraining(CNatsRegistration& reg);
    // Once it returns, the loop no longer touches the registration.
    void StopDraining(CNatsRegistration& reg);

private:
    bool FirstToDeliver(const CNatsRegistration& reg, const char* subject) const; // under m_drainMutex
    bool OverlapsAnother(const CNatsRegistration& reg) const;                     // under m_drainMutex
    void TraceDropsWhenDue();                                                     // under m_drainMutex

    IArrivalSink& m_sink;
    std::mutex m_drainMutex;
    std::vector<CNatsRegistration*> m_drained; // under m_drainMutex, in the order of registration
    std::size_t m_drainFirst = 0;              // under m_drainMutex: the registration a drain starts with, in turn
    std::chrono::steady_clock::time_point m_nextDropCheck {}; // under m_drainMutex
};

#endif
