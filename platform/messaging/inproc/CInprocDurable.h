#ifndef MESSAGING_INPROC_CINPROCDURABLE_H
#define MESSAGING_INPROC_CINPROCDURABLE_H

#include "CMutex.h"
#include "messaging/CDurable.h"
#include "messaging/CNXMessage.h"
#include "messaging/ITransport.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

// The durable addresses of the embedded bus: streams and consumers in the
// process's memory, with the contract of the NATS ones (see "Durable
// addresses" in docs/bus.md), and gone with the process. A message sent
// to an address a stream keeps is stored there; a thread of the bus hands
// each consumer's messages out in their order, one member of the consumer
// at a time and only where its sink has room, and holds each until its
// outcome. AckWaitMs does not apply: the bus knows when a client goes, and
// what a client held then comes again at once; a live client keeps what
// it holds.
class CInprocDurable
{
public:
    static CInprocDurable& Instance();

    CInprocDurable(const CInprocDurable&) = delete;
    CInprocDurable& operator=(const CInprocDurable&) = delete;

    // `owner` is the client's transport; the sink outlives its Leave.
    void Register(const void* owner, IArrivalSink& sink, const std::string& clientName, const std::string& address,
                  unsigned long option, const CDurableSettings& settings) EXCLUDES(m_mutex);
    void DeclareStream(const std::string& stream, const std::string& address) EXCLUDES(m_mutex);
    // False when the owner has no durable registration of `address`.
    bool Unregister(const void* owner, const std::string& address) EXCLUDES(m_mutex);
    // The owner's registrations take no new deliveries; what it holds
    // stays its own until its outcome or Close.
    void Leave(const void* owner) EXCLUDES(m_mutex);
    // Ends every durable registration of the owner; what it held comes
    // again at once, to another member if there is one.
    void Close(const void* owner) EXCLUDES(m_mutex);

    // Keeps `message` in every stream whose subject takes its
    // destination, but once for an id ("Nats-Msg-Id") seen within the
    // duplicate window.
    void Store(const CNXMessage& message) EXCLUDES(m_mutex)
    {
        if (m_anyStream.load(std::memory_order_acquire))
            StoreInStreams(message);
    }

    void Acknowledge(std::uint64_t handle) EXCLUDES(m_mutex);
    void Reject(std::uint64_t handle, const std::string& errorDocument) EXCLUDES(m_mutex);
    void Release(std::uint64_t handle) EXCLUDES(m_mutex);
    std::vector<CDurableCounts> Counts(const void* owner) const EXCLUDES(m_mutex);

private:
    using CClock = std::chrono::steady_clock;

    struct CStream
    {
        std::string m_subject;
        std::uint64_t m_first = 1; // the sequence of m_messages.front()
        std::deque<CNXMessage> m_messages;
        std::map<std::string, CClock::time_point> m_ids; // id -> when stored
    };
    struct CState
    {
        std::uint64_t m_deliveries = 0;
        bool m_held = false;
        CClock::time_point m_due; // when not held
    };
    struct CMember;
    struct CConsumer
    {
        std::string m_stream;
        std::string m_name;
        CDurableSettings m_settings;
        std::string m_address;
        std::uint64_t m_next = 1;               // the next sequence never delivered
        std::map<std::uint64_t, CState> m_open; // delivered and not settled
        std::set<std::uint64_t> m_waiting;      // of those, the ones not held: waiting for a redelivery
        std::vector<CMember*> m_members;
        std::size_t m_turn = 0;
    };
    struct CMember
    {
        const void* m_owner;
        IArrivalSink* m_sink;
        CConsumer* m_consumer;
        CDurableCounts m_counts;
        bool m_left = false;
    };
    struct CHeld
    {
        CConsumer* m_consumer;
        std::uint64_t m_sequence;
        CMember* m_member;
        CClock::time_point m_deliveredAt;
    };

    CInprocDurable() = default;
    ~CInprocDurable() = default;

    void StoreInStreams(const CNXMessage& message) EXCLUDES(m_mutex);
    CStream& EnsureStream(const std::string& stream, const std::string& address) REQUIRES(m_mutex);
    void StartLocked() REQUIRES(m_mutex);
    void Run() EXCLUDES(m_mutex);
    // Hands out what is due; returns when the next redelivery is due.
    CClock::time_point DeliverLocked(CClock::time_point now) REQUIRES(m_mutex);
    // Hands out what is due of one consumer; false when no member had room.
    bool DeliverConsumerLocked(CConsumer& consumer, CClock::time_point now, CClock::time_point& next)
        REQUIRES(m_mutex);
    void PruneLocked(const std::string& stream) REQUIRES(m_mutex);
    void RemoveMemberLocked(CMember* member) REQUIRES(m_mutex);
    // Takes the held delivery out; false when the handle is not held.
    bool TakeHeldLocked(std::uint64_t handle, CHeld& held) REQUIRES(m_mutex);

    mutable CMutex m_mutex;
    std::condition_variable m_changed;
    std::atomic<bool> m_anyStream {false};
    bool m_running GUARDED_BY(m_mutex) = false;
    std::map<std::string, CStream> m_streams GUARDED_BY(m_mutex);
    std::map<std::pair<std::string, std::string>, std::unique_ptr<CConsumer>> m_consumers GUARDED_BY(m_mutex);
    std::vector<std::unique_ptr<CMember>> m_members GUARDED_BY(m_mutex);
    std::map<std::uint64_t, CHeld> m_held GUARDED_BY(m_mutex);
    std::uint64_t m_nextHandle GUARDED_BY(m_mutex) = 0;
};

#endif
