#ifndef MESSAGING_CVARO_H
#define MESSAGING_CVARO_H

#include "CNXException.h"
#include "messaging/CBusStatus.h"
#include "messaging/CDurable.h"
#include "messaging/CNXMessage.h"
#include "messaging/CRegistrationRequest.h"
#include "messaging/VaroTypes.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

// Raised when a client cannot be created (unknown bus URL, bus unreachable).
class CVAROError : public CNXException
{
public:
    CVAROError(const std::string& context, unsigned long code, const std::string& message)
        : CNXException(context, code, message)
    {
    }
};

class CArrivalQueue;
class ITransport;
struct CRegistrationDrops;

// The messaging client: a facade over the transport chosen by the bus URL
// (setting VARO_BUS_URL; the embedded in-process bus when unset). Its
// arrival queue is bounded by VARO_ARRIVAL_MAX_MSGS and
// VARO_ARRIVAL_MAX_BYTES.
class CVARO
{
public:
    CVARO();
    explicit CVARO(const std::string& busUrl);
    CVARO(const CVARO&) = delete;
    CVARO& operator=(const CVARO&) = delete;
    virtual ~CVARO();

    virtual void SetProgInfo(std::string contact, std::string description);
    virtual void AsyncSelectSemaphore(void* handle, VARO_EVENT_TYPES type);
    // Takes the oldest arrival into `message` (all of it replaced, attributes
    // included). timeout in milliseconds, 0 = do not wait.
    virtual unsigned long Receive(CNXMessage& message, const unsigned long& timeout);
    virtual void Register(const std::string& name, const unsigned long& option);
    // Registers many addresses at once, each as Register would: a failure is
    // kept in its request's m_error and leaves the others registered. On NATS
    // the lot costs one round trip to the server instead of one each.
    virtual void RegisterAll(std::vector<CRegistrationRequest>& requests);
    virtual void GetFullPeerName(const std::string& name, std::string& fullName);
    virtual void Unregister(const std::string& name);
    virtual bool NameCompare(const std::string& first, const std::string& second);
    virtual void SendAsync(const CNXMessage& message);
    virtual void Publish(const CNXMessage& message);
    // Waits until the bus has taken what this client sent so far: a sender
    // that ends right after learns whether its messages got there, where
    // the close only traces a failure. Throws CNXException when they were
    // not confirmed.
    void Flush();

    // Sends of the calling thread from here to EndSendBatch leave when the
    // batch ends, in one write (a long stream in several), instead of when
    // the transport's gathering interval guesses a stream is over: a
    // thread answering a batch of arrivals calls these around it, so that
    // no reply waits for a timer. Batches nest; every Begin needs its End,
    // on the same thread.
    void BeginSendBatch();
    void EndSendBatch() noexcept;

    std::string GetClientName() const;
    std::size_t PendingArrivals() const;
    // See ITransport::AddResponder: `answer` runs on a thread of the
    // transport's until Close returns.
    bool AddResponder(const std::string& subject, std::function<std::string(const std::string& subject)> answer);
    // See ITransport::SetNoRespondersNotice.
    void SetNoRespondersNotice(bool on);
    // The first step of a stop: every registration leaves the bus for new
    // arrivals (on NATS the server is told, and then sends the messages of a
    // SHARED address to the other members), while what the bus had sent
    // before still arrives and can be received. Waits up to `budget` for
    // the bus to confirm; false when it did not (what it sends after that is
    // never seen). Registering fails afterwards.
    bool Leave(std::chrono::milliseconds budget);
    // Arrivals taken from the bus and not yet received: those queued, and
    // those the transport holds beyond the queue's bound. Once the client
    // has left the bus, 0 means that every arrival was received.
    std::size_t Undelivered() const;
    // Ends the connection to the bus: nothing arrives after it returns.
    // Returns the arrivals still queued, which Receive still takes (with no
    // wait) and no one else will. Only Receive, HeldAtClose and the
    // destructor may follow.
    std::size_t Close();
    // What the transport still held beyond the queue when Close ended it,
    // per registration: lost with the connection, never queued.
    const std::vector<CRegistrationDrops>& HeldAtClose() const { return m_heldAtClose; }
    CBusStatus GetBusStatus() const;
    // The bus a client made without a URL connects to (VARO_BUS_URL), as
    // an operator is shown it: without credentials.
    static std::string ConfiguredBus();
    // Messages dropped because this client did not keep up, per
    // registration in force (address and count over the registration's
    // life), in no particular order.
    std::vector<CRegistrationDrops> GetDropCounts() const;
    // See ITransport::GetStandingBy and ITransport::ReleaseClaims.
    std::vector<std::string> GetStandingBy() const;
    void ReleaseClaims();

    // Registers `name` as a durable address: its messages are kept in the
    // stream of `settings` (created when absent) and handed out by the
    // consumer of `settings` until their outcome is reported, at least
    // once each. SHARED (LOAD_BALANCED) registrations of one consumer
    // share its messages; a SUBSCRIBED one takes a consumer of its own
    // (CDurableSettings::ConsumerFor). Throws CNXException
    // (VARO_ERR_DURABLE) for other options, settings CDurableSettings::Check
    // refuses, or a stream that exists and does not keep the address's
    // messages. Unregister ends it like any registration.
    void RegisterDurable(const std::string& name, unsigned long option, const CDurableSettings& settings);
    // Sends and publishes to `address` go into `stream` and wait for its
    // acknowledgment (a send it did not acknowledge throws), with the
    // attribute "Nats-Msg-Id", or one made up, as their id: a resend
    // with the same id within the stream's duplicate window is kept
    // once. For a client that sends to a stream it does not consume.
    void DeclareStream(const std::string& stream, const std::string& address);
    // The outcome of the arrival with `handle` (CNXMessage::GetDeliveryHandle),
    // once its handlers ran: handled; failed with `errorDocument` (the
    // message comes again after the back-off, or after its last allowed
    // delivery goes to the dead-letter address with the document); or not
    // handled because the client stops (another client gets it at once).
    // A handle of 0, one already reported, or one of a closed client is
    // ignored. Callable from any thread.
    void Acknowledge(std::uint64_t handle);
    void Reject(std::uint64_t handle, const std::string& errorDocument);
    void Release(std::uint64_t handle);
    // The counts of each durable registration in force.
    std::vector<CDurableCounts> GetDurableCounts() const;

private:
    std::unique_ptr<CArrivalQueue> m_arrivals;
    std::unique_ptr<ITransport> m_transport;
    std::vector<CRegistrationDrops> m_heldAtClose;
};

#endif
