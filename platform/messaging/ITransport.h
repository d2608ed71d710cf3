#ifndef MESSAGING_ITRANSPORT_H
#define MESSAGING_ITRANSPORT_H

#include "messaging/CBusStatus.h"
#include "messaging/CDurable.h"
#include "messaging/CNXMessage.h"
#include "messaging/CRegistrationRequest.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

// An arrival still in the transport's own form. The receiver that takes it
// turns it into a message, so that the transport's reading thread spends
// on each arrival no more than a queue slot. The functions belong to the
// transport's code, not to a transport object: an arrival may outlive the
// transport that read it.
struct CRawArrival
{
    void* m_raw = nullptr;
    // Fills `message` from `raw`, reusing the message's storage, and
    // releases `raw`. False when the arrival could not be turned into a
    // message; it is then released and the loss traced.
    bool (*m_decode)(void* raw, CNXMessage& message) = nullptr;
    // Releases an arrival nobody took (its client is deleted).
    void (*m_release)(void* raw) = nullptr;
    // The size of its contents, for the sink's bound in bytes.
    std::size_t m_bytes = 0;
};

// How many more arrivals a sink takes before it is full.
struct CArrivalRoom
{
    std::size_t m_messages;
    std::size_t m_bytes; // of contents
};

// Messages of one registration that were dropped because its client did
// not keep up, over the registration's life.
struct CRegistrationDrops
{
    std::string m_address;
    std::uint64_t m_dropped;
};

// Where a transport puts what arrives for its client: the client's arrival
// queue, which then releases the client's semaphore once per message.
class IArrivalSink
{
public:
    virtual ~IArrivalSink() = default;
    // False when the sink is full: the message is not queued, and the
    // caller counts it as dropped.
    virtual bool Deliver(CNXMessage&& message) = 0;
    // Queues a copy of `message`. A sink that keeps its arrivals copies it
    // into the storage of one received earlier, which spares the sender the
    // allocations of a new message and the receiver their release.
    virtual bool DeliverCopy(const CNXMessage& message) { return Deliver(CNXMessage(message)); }
    // What the sink takes before it is full. A transport that can leave
    // arrivals where they are (in its bus library) hands over no more than
    // this, and waits for the room callback before it hands over again.
    virtual CArrivalRoom Room() { return {SIZE_MAX, SIZE_MAX}; }
    // Runs, on a receiver's thread, when a sink that a Room() call found
    // full has room again. An empty function clears it; once the call
    // returns, the previous function does not run anymore.
    virtual void SetRoomCallback(std::function<void()> /*onRoom*/) {}
    // Queues `count` arrivals in their order, taking every one of them over,
    // even when it throws (the arrivals it could not queue are released
    // then), and whatever Room() said: the transport keeps to the bound. A
    // sink that keeps no arrivals of its own turns each into a message at
    // once.
    virtual void DeliverRaw(const CRawArrival* arrivals, std::size_t count)
    {
        std::size_t next = 0;
        try
        {
            for (; next < count; ++next)
            {
                CNXMessage message("", "", "", "");
                const CRawArrival& arrival = arrivals[next];
                if (arrival.m_decode(arrival.m_raw, message)) // releases the arrival
                    Deliver(std::move(message));
            }
        }
        catch (...)
        {
            for (++next; next < count; ++next)
                arrivals[next].m_release(arrivals[next].m_raw);
            throw;
        }
    }
};

// One bus connection of one CVARO client. Every operation may throw
// CNXException. CVARO checks addresses and register options with
// CAddressRules before it calls the transport, so a transport sees only
// addresses the bus can carry.
class ITransport
{
public:
    virtual ~ITransport() = default;
    virtual void SetProgInfo(const std::string& contact, const std::string& description) = 0;
    virtual void Register(const std::string& name, unsigned long option) = 0;
    // Registers each request as Register would, keeping what Register would
    // throw in the request's m_error instead, so that one failure leaves the
    // others registered. A transport that waits for its server in each
    // Register waits once for the lot.
    virtual void RegisterAll(std::vector<CRegistrationRequest>& requests)
    {
        for (CRegistrationRequest& request : requests)
        {
            try
            {
                Register(request.m_name, request.m_option);
            }
            catch (...)
            {
                request.m_error = std::current_exception();
            }
        }
    }
    virtual void Unregister(const std::string& name) = 0;
    virtual void SendAsync(const CNXMessage& message) = 0;
    virtual void Publish(const CNXMessage& message) = 0;
    virtual void GetFullPeerName(const std::string& name, std::string& fullName) = 0;
    virtual bool NameCompare(const std::string& first, const std::string& second) = 0;
    // Unique among the live clients of the bus; stable for this client.
    virtual std::string GetClientName() const = 0;
    // Called when a Receive found nothing and is about to wait up to
    // `timeoutMs`: a transport that holds sends in a buffer writes them now,
    // since the caller most likely waits for the answer to one of them.
    virtual void BeforeWait(unsigned long /*timeoutMs*/) {}
    // Returns once the bus has taken every message this client sent before
    // the call; throws CNXException when it does not confirm them. A bus
    // that delivers within the send has nothing to wait for.
    virtual void Flush() {}
    // Around a batch of the calling thread's sends (see CVARO::BeginSendBatch):
    // a transport that holds sends in a buffer writes them at the end.
    virtual void BeginSendBatch() {}
    virtual void EndSendBatch() noexcept {}
    // The connection as an operator sees it; callable from any thread.
    virtual CBusStatus GetStatus() const = 0;
    // The drops of every registration in force, by address.
    virtual std::vector<CRegistrationDrops> GetDropCounts() const { return {}; }
    // The UNIQUE registrations made with VARO_REG_STANDBY that stand by
    // now (another client holds the address), by name.
    virtual std::vector<std::string> GetStandingBy() const { return {}; }
    // Gives up every UNIQUE address this client holds, at once, so that a
    // standby of another client takes it over without waiting for this
    // client's close; the registrations stay until then but receive
    // nothing more. For the first step of a stop.
    virtual void ReleaseClaims() {}

    // The first step of a stop (see CVARO::Leave): every registration stops
    // taking new arrivals from the bus, while what the bus sent before goes
    // on to the sink. True once the bus has confirmed that it sends nothing
    // more, false when it did not within `budget`. Registrations made
    // afterwards fail.
    virtual bool Leave(std::chrono::milliseconds /*budget*/) { return true; }
    // What the transport has read for the client and not yet handed to its
    // sink, per registration. A transport that hands over every arrival at
    // once holds nothing.
    virtual std::vector<CRegistrationDrops> Held() const { return {}; }
    // Ends the connection, as the destructor would, and gives what it held
    // at that moment (as Held() does), which is lost with the connection.
    // Only the destructor may follow.
    virtual std::vector<CRegistrationDrops> Shut() { return {}; }

    // Answers each request on `subject` with what `answer` returns for it
    // (nothing is sent for an empty text), on a thread of the transport's
    // own: such a request is neither queued for Receive nor counted as the
    // client's traffic, so that questions about the client (service
    // discovery) are answered however long its backlog. Every client that
    // answers a subject receives each request on it. False when the bus has
    // no use for it (it serves one process only). The answers end with the
    // connection: the transport's destructor returns once none runs.
    using CAnswer = std::function<std::string(const std::string& subject)>;
    // With `on`, a request that the bus finds no registrant for comes back
    // at once on its reply address as an empty message with the attribute
    // VARO_NO_RESPONDERS_ATTRIBUTE, instead of nothing: for a requester that
    // would otherwise wait out its timeout. Off by default, since a
    // component's reply handler expects replies only. A bus that cannot
    // tell sends no notice.
    virtual void SetNoRespondersNotice(bool /*on*/) {}
    virtual bool AddResponder(const std::string& /*subject*/, CAnswer /*answer*/) { return false; }

    // Durable addresses (see CVARO::RegisterDurable). The caller checked
    // name, option and settings. Each arrival of the registration carries
    // a delivery handle (CNXMessage::GetDeliveryHandle), and the
    // transport keeps the message until one of Acknowledge (handled),
    // Reject (failed: redelivered after the back-off, or after the last
    // attempt sent to the dead-letter address with `errorDocument`) or
    // Release (not handled, at a stop: redelivered at once, to another
    // client if there is one) reports its outcome; a handle reported
    // twice, or after Unregister, is ignored. Unregister and the close
    // release what is still held. A transport without them refuses the
    // registration.
    virtual void RegisterDurable(const std::string& name, unsigned long /*option*/,
                                 const CDurableSettings& /*settings*/)
    {
        RefuseDurable(name);
    }
    // Makes the sends to `address` go into the stream `stream` (created
    // when absent, refused when it does not keep the address's messages)
    // and wait for its acknowledgment; RegisterDurable does it too.
    virtual void DeclareStream(const std::string& /*stream*/, const std::string& address) { RefuseDurable(address); }
    virtual void Acknowledge(std::uint64_t /*handle*/) {}
    virtual void Reject(std::uint64_t /*handle*/, const std::string& /*errorDocument*/) {}
    virtual void Release(std::uint64_t /*handle*/) {}
    // One entry per durable registration in force.
    virtual std::vector<CDurableCounts> GetDurableCounts() const { return {}; }

protected:
    [[noreturn]] static void RefuseDurable(const std::string& name);
};

// Builds a transport for a bus URL; the sink outlives the transport.
using TransportFactory = std::function<std::unique_ptr<ITransport>(const std::string& url, IArrivalSink& sink)>;

// Chooses the transport of a new client by the scheme of its bus URL
// ("inproc:" when the URL is empty, "nats://..."). Tests may override the
// choice for every client created while the override is set.
class CTransportRegistry
{
public:
    static void AddScheme(const std::string& scheme, TransportFactory factory);
    static void SetOverride(TransportFactory factory); // an empty factory clears it
    // Throws CVAROError for an unknown scheme or a transport that fails to
    // open; the error names the URL without its credentials.
    static std::unique_ptr<ITransport> Create(const std::string& url, IArrivalSink& sink);
    // The URL fit for a trace or an error: without "user:password@" or
    // "token@" before a host, and without a query ("?..."), in every
    // comma-separated part.
    static std::string ShowableUrl(const std::string& url);
    // The bus as an operator is shown it: "embedded in-process bus" for the
    // embedded bus (an empty URL included), else the showable URL.
    static std::string DescribeBus(const std::string& url);
};

#endif
