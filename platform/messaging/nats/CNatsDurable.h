#ifndef MESSAGING_NATS_CNATSDURABLE_H
#define MESSAGING_NATS_CNATSDURABLE_H

#include "CMutex.h"
#include "messaging/CDurable.h"
#include "messaging/CNXMessage.h"
#include "messaging/ITransport.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

class CNatsConnection;
struct CNatsSettings;
typedef struct __natsMsg natsMsg;
typedef struct __natsSubscription natsSubscription;
typedef struct __jsCtx jsCtx;
typedef struct jsPubAck jsPubAck;
typedef struct jsPubAckErr jsPubAckErr;

// The durable addresses of one NATS client, through JetStream (see
// "Durable addresses" in docs/bus.md). Each registration is a durable pull
// consumer fetched by a thread of its own, which hands the messages over
// to the client's sink in their order, no more than the sink has room for,
// and sends the in-progress acknowledgments of the messages it holds, so
// that a receiver's thread never does. A message is held from its fetch to
// its outcome; its handle is this object's.
//
// The reply address of a stream message is the header "Varo-Reply": the
// reply subject of a message a consumer delivers is the acknowledgment
// subject, and the server keeps no reply subject with a stored message.
class CNatsDurable
{
public:
    CNatsDurable(CNatsConnection& connection, IArrivalSink& sink, const CNatsSettings& settings,
                 const std::string& clientName);
    ~CNatsDurable(); // Stop() first
    CNatsDurable(const CNatsDurable&) = delete;
    CNatsDurable& operator=(const CNatsDurable&) = delete;

    static constexpr const char* s_replyHeader = "Varo-Reply";

    bool Empty() const EXCLUDES(m_mutex);
    void Register(const std::string& address, unsigned long option, const CDurableSettings& settings)
        EXCLUDES(m_mutex);
    void DeclareStream(const std::string& stream, const std::string& address) EXCLUDES(m_mutex);
    // False when `address` is not a durable registration of this client.
    bool Unregister(const std::string& address) EXCLUDES(m_mutex);

    // True when a stream this client knows keeps the messages of
    // `destination`; a send to it then goes through SendToStream.
    bool Captures(const std::string& destination) const EXCLUDES(m_mutex)
    {
        return m_anyCapture.load(std::memory_order_acquire) && CapturesSlow(destination);
    }
    // Publishes into the stream and waits for its acknowledgment; throws
    // CNXException with `context` when it does not come.
    void SendToStream(const CNXMessage& message, const char* context) EXCLUDES(m_mutex);

    void Acknowledge(std::uint64_t handle) EXCLUDES(m_mutex);
    void Reject(std::uint64_t handle, const std::string& errorDocument) EXCLUDES(m_mutex);
    void Release(std::uint64_t handle) EXCLUDES(m_mutex);
    std::vector<CDurableCounts> Counts() const EXCLUDES(m_mutex);

    // Stops every fetch; what was fetched and not handed over is released
    // for another client at once. Returns within a fetch's wait.
    void Leave() EXCLUDES(m_mutex);
    // Leave, then releases what the receiver still holds and ends every
    // consumer's subscription: for the close, while the connection is
    // still open.
    void Stop() EXCLUDES(m_mutex);

private:
    using CClock = std::chrono::steady_clock;

    struct CRegistration
    {
        std::string m_address;
        CDurableSettings m_settings;
        std::string m_consumer;
        natsSubscription* m_sub = nullptr;
        std::thread m_thread;
        std::atomic<bool> m_stop {false};
        std::chrono::milliseconds m_progressEvery {0};
        std::chrono::steady_clock::time_point m_progressCheck; // the fetch thread's: when to look again
        CDurableCounts m_counts; // guarded by the owner's m_mutex
        // Outcomes under way, whose acknowledgment still uses the
        // subscription (the library's message does not keep it alive);
        // guarded by the owner's m_mutex.
        int m_outcomes = 0;
    };
    struct CHeld
    {
        natsMsg* m_msg;
        CRegistration* m_registration;
        CClock::time_point m_deliveredAt;
        CClock::time_point m_progressAt;
        std::uint64_t m_deliveries;
        std::uint64_t m_sequence;
    };

    // A send into a stream waiting for its acknowledgment.
    struct CPublish
    {
        bool m_done = false;
        int m_status = 0; // a natsStatus
        int m_code = 0; // the JetStream error
        std::string m_text;
    };

    jsCtx* Context() REQUIRES(m_mutex);
    static void OnPublished(jsCtx* js, natsMsg* msg, jsPubAck* ack, jsPubAckErr* error, void* closure);
    // The stream's subjects once it exists, created when absent.
    std::vector<std::string> EnsureStream(const std::string& stream, const std::string& address) REQUIRES(m_mutex);
    bool CapturesSlow(const std::string& destination) const EXCLUDES(m_mutex);
    void Fetch(CRegistration& registration) EXCLUDES(m_mutex);
    // Hands one fetched message over, waiting for room; false when the
    // fetch stopped meanwhile (the message is released then).
    bool HandOver(CRegistration& registration, natsMsg* msg, CNXMessage& message) EXCLUDES(m_mutex);
    void SendProgress(CRegistration& registration) EXCLUDES(m_mutex);
    // Takes the held message out, counting an outcome under way on its
    // registration, which the guard ends; false when it is not held.
    bool TakeHeld(std::uint64_t handle, CHeld& held) EXCLUDES(m_mutex);
    class COutcome;
    void StopFetch(CRegistration& registration) EXCLUDES(m_mutex);
    // Releases every message held for `registration` (all when null).
    void ReleaseHeld(const CRegistration* registration) EXCLUDES(m_mutex);
    void EndSubscription(CRegistration& registration);
    static void DecodeArrival(natsMsg* msg, CNXMessage& message);

    CNatsConnection& m_connection;
    IArrivalSink& m_sink;
    const std::string m_clientName;
    const int m_publishWaitMs;
    mutable CMutex m_mutex;
    std::condition_variable m_stopping;
    std::condition_variable m_published;
    std::condition_variable m_outcomeDone;
    // The sends waiting for the stream, by their message, which the
    // library hands back with the acknowledgment.
    std::unordered_map<natsMsg*, CPublish*> m_publishing GUARDED_BY(m_mutex);
    jsCtx* m_js GUARDED_BY(m_mutex) = nullptr;
    std::map<std::string, std::unique_ptr<CRegistration>> m_registrations GUARDED_BY(m_mutex);
    std::unordered_map<std::uint64_t, CHeld> m_held GUARDED_BY(m_mutex);
    std::uint64_t m_nextHandle GUARDED_BY(m_mutex) = 0;
    std::vector<std::string> m_captured GUARDED_BY(m_mutex);
    bool m_left GUARDED_BY(m_mutex) = false;
    std::atomic<bool> m_anyCapture {false};
    std::atomic<std::uint64_t> m_nextMessageId {0};
};

#endif
