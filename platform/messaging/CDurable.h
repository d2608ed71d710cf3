#ifndef MESSAGING_CDURABLE_H
#define MESSAGING_CDURABLE_H

#include "messaging/CNXMessage.h"

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

// The settings of a durable registration (see CVARO::RegisterDurable and
// "Durable addresses" in docs/bus.md): the address's messages are kept in
// a stream and handed out by a consumer until the receiver reports that
// they were handled.
struct CDurableSettings
{
    std::string m_stream;   // required: the stream that keeps the address's messages
    std::string m_consumer; // required: the consumer; registrations that share it share the work
    long m_ackWaitMs = 30000;
    // Deliveries of one message at most; -1 without limit (a message that
    // always fails then comes back for ever).
    long m_maxDeliver = 5;
    // The delays before the second, third, ... delivery of a failed
    // message; the last one repeats. Empty: redelivered at once.
    std::vector<long> m_backoffMs;
    // Where a message goes after its last allowed delivery failed; empty:
    // it is dropped (terminated) and counted.
    std::string m_deadLetter;

    // Throws CNXException (VARO_ERR_DURABLE) naming the setting that is
    // wrong for a registration of `address` with `option`: a missing
    // stream or consumer, a name the bus cannot carry, a wait or delay
    // below 1 ms, MaxDeliver 0 or below -1, a dead-letter address that is
    // a pattern or that the address itself would take, or an option other
    // than SHARED, SUBSCRIBED and LOAD_BALANCED.
    void Check(const std::string& address, unsigned long option) const;

    // True when the failure of delivery number `deliveries` (from 1) was
    // the last one allowed.
    bool LastAttempt(std::uint64_t deliveries) const
    {
        return m_maxDeliver >= 0 && deliveries >= static_cast<std::uint64_t>(m_maxDeliver);
    }
    // How long a message waits for its next delivery after delivery
    // number `deliveries` failed.
    std::chrono::milliseconds BackoffAfter(std::uint64_t deliveries) const;
    // The consumer's name for a registration with `option` of a client:
    // a SUBSCRIBED registration takes a consumer of its own,
    // "<consumer>_<client name>".
    std::string ConsumerFor(unsigned long option, const std::string& clientName) const;
};

// What became of the messages of one durable registration, for operators.
struct CDurableCounts
{
    std::string m_address;
    std::string m_stream;
    std::string m_consumer;
    std::uint64_t m_acknowledged = 0;
    std::uint64_t m_redelivered = 0;  // failed, and delivered again after the back-off
    std::uint64_t m_deadLettered = 0; // failed for the last time, and sent to the dead-letter address
    std::uint64_t m_terminated = 0;   // failed for the last time with no dead-letter address, or its send failed
    std::uint64_t m_released = 0;     // given back unhandled at a stop, for another client at once
    // From each delivery to its acknowledgment.
    std::uint64_t m_ackLatencySumMicros = 0;
    std::uint64_t m_ackLatencyCount = 0;
    // Messages the consumer has not delivered yet, as its bus last said;
    // -1 when unknown.
    std::int64_t m_pending = -1;
};

// The attributes a message sent to a dead-letter address gets beside its
// own, and the attribute that gives a message sent to a stream its id
// (de-duplication within the stream's window).
struct CDurableAttributes
{
    static constexpr const char* s_stream = "Durable-Stream";
    static constexpr const char* s_sequence = "Durable-Sequence";
    static constexpr const char* s_deliveries = "Durable-Deliveries";
    static constexpr const char* s_error = "Durable-Error";
    static constexpr const char* s_messageId = "Nats-Msg-Id";

    // The message for the dead-letter address: `message` as it arrived
    // (its handle and reply address cleared), plus the four attributes.
    // Takes out of an arrival what only its transport used: the message id
    // of its send and the header that carried its reply address.
    static void StripTransport(CNXMessage& message);

    static CNXMessage DeadLetter(const CNXMessage& message, const std::string& deadLetter, const std::string& stream,
                                 std::uint64_t sequence, std::uint64_t deliveries, const std::string& error);
};

// True when every address `address` matches is one `pattern` matches too
// (either may be a pattern): a stream with subject `pattern` keeps all of
// the address's messages.
bool DurableCaptures(const std::string& pattern, const std::string& address);

#endif
