#ifndef MESSAGING_NATS_CNATSREGISTRATION_H
#define MESSAGING_NATS_CNATSREGISTRATION_H

#include "CMutex.h"
#include "messaging/connection/CDropTrace.h"
#include "messaging/ITransport.h"
#include "messaging/VaroTypes.h"

#include <nats/nats.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <string>

struct CNatsRegistration;

// Who watches the holder of a standby registration's address: the claim
// callback tells it that the holder let the address go.
class INatsStandbyWatch
{
public:
    virtual ~INatsStandbyWatch() = default;
    virtual void HolderLeft(CNatsRegistration& reg) = 0;
};

// One registration of the NATS client (or one subject it answers itself),
// shared by the pieces of the transport: the registrations' table owns it,
// the delivery drains its subscription, the UNIQUE claim answers for it.
struct CNatsRegistration
{
    // A claim of a UNIQUE address, as the other clients see it. A standby
    // (VARO_REG_STANDBY) goes from STANDBY to CLAIMING when it takes over,
    // and back when it finds a holder; RELEASED is a holder that gave the
    // address up before its registration ends.
    enum EClaimState : int
    {
        CLAIMING = 0,
        HELD = 1,
        YIELDED = 2,
        STANDBY = 3,
        RELEASED = 4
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
    // Since when the client holds the address without a break of its link,
    // in milliseconds of the system clock: of two holders that meet, the
    // earlier keeps it (see CNatsStandby).
    std::atomic<std::int64_t> m_heldSince {0};
    // A watched holder whose link broke: it answers no claim until it has
    // claimed the address again.
    std::atomic<bool> m_linkLost {false};
    // A standby registration that holds its address and is subscribed to
    // it at the server.
    std::atomic<bool> m_serving {false};
    // Who watches a standby registration's holder; null for the others.
    INatsStandbyWatch* m_standby = nullptr;
    bool Standby() const { return m_option == VARO_REG_UNIQUE_STANDBY; }
    // A registration with another option than UNIQUE that answers the
    // claims of its address (see CNatsClaims).
    bool m_answering = false;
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
