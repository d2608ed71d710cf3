#ifndef MESSAGING_NATS_CNATSREGISTRATION_H
#define MESSAGING_NATS_CNATSREGISTRATION_H

#include "CMutex.h"
#include "messaging/CDropTrace.h"
#include "messaging/ITransport.h"

#include <nats/nats.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <string>

// One registration of the NATS client (or one subject it answers itself),
// shared by the pieces of the transport: the registrations' table owns it,
// the delivery drains its subscription, the UNIQUE claim answers for it.
struct CNatsRegistration
{
    // A claim of a UNIQUE address, as the other clients see it.
    enum EClaimState : int
    {
        CLAIMING = 0,
        HELD = 1,
        YIELDED = 2
    };

    // What only registrations with asynchronous subscriptions need (UNIQUE
    // claims, and the subjects a client answers): the wait for their last
    // callbacks, and the answer.
    struct CCallbacks
    {
        CMutex m_doneMutex;
        std::condition_variable m_done;
        int m_open GUARDED_BY(m_doneMutex) = 0; // asynchronous subscriptions whose last callback may still run
        // A subject the client answers itself (AddResponder): m_sub is then
        // asynchronous, and the responder answers on a thread of the library's.
        ITransport::CAnswer m_answer;
    };

    // The subject on the bus: the name, but for a peer name completed.
    const std::string& Subject() const { return m_subject ? *m_subject : m_name; }
    bool Answers() const { return m_callbacks && m_callbacks->m_answer; }

    const std::string* m_clientName = nullptr; // of the client it belongs to, who outlives it
    std::string m_name;
    std::unique_ptr<const std::string> m_subject; // null where it is the name, as it is but for peer names
    unsigned long m_option = 0;
    natsSubscription* m_sub = nullptr;      // synchronous: drained by the loop thread
    natsSubscription* m_claimSub = nullptr; // asynchronous: OnClaim on a thread of the library's
    std::atomic<int> m_claimState {CLAIMING};
    // Copies from a SHARED registration rank after every plain one (see
    // CNatsDelivery::FirstToDeliver).
    bool m_queue = false;
    // The drop traces of every registration: one is written at most a
    // second, and a lock in each registration would cost it 40 bytes.
    static CMutex s_dropMutex;
    CDropTrace m_dropTrace GUARDED_BY(s_dropMutex);
    // Made before its first asynchronous subscription, and kept.
    std::unique_ptr<CCallbacks> m_callbacks;

    // What the library dropped of the subscription's messages so far. The
    // library forgets it once a drained subscription is used up, so the
    // last figure read is kept.
    std::int64_t Dropped() const;
    mutable std::atomic<std::int64_t> m_droppedSeen {0};
    // Traces the drops when a line is due; gives the count.
    std::int64_t NoteDropped(bool final) EXCLUDES(s_dropMutex);

    // The closure is the registration: one asynchronous subscription of it
    // is over.
    static void OnSubscriptionDone(void* closure);
};

#endif
