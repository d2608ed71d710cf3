/*
 * Carries durable messaging over JetStream: it finds or makes streams, keeps one pull consumer and
 * one fetch thread per registered address, and publishes to streams with a wait for their
 * acknowledgment. A fetched message is decoded, kept in m_held under a new handle and offered to
 * the sink. The handle later comes back through Acknowledge, Release or Reject, which take the
 * message out and answer the server. m_mutex guards the registrations, the held messages, the
 * waiting publishes and the counts. Teardown keeps an order: fetch threads end, held messages are
 * released, running outcomes finish, and then the subscriptions and the JetStream context go.
 */
#include "messaging/nats/CNatsDurable.h"

#include "CNXException.h"
#include "KVLocation.h"
#include "messaging/CAddressRules.h"
#include "messaging/VaroTypes.h"
#include "messaging/nats/CNatsCodec.h"
#include "messaging/nats/CNatsConnection.h"
#include "messaging/nats/CNatsSettings.h"
#include "messaging/nats/CNatsTrace.h"

#include <nats/nats.h>

#include <algorithm>

namespace
{
// The longest a fetch waits for messages: how long a stop may wait for a
// fetch thread, and how often an idle consumer asks the server.
constexpr long s_fetchWaitMs = 200;
// Messages asked for at once, at most.
constexpr int s_fetchBatch = 64;
// How long a fetch thread pauses before it tries a full arrival queue again. The pause is a wait
// on m_stopping, so a stop cuts it short.
constexpr std::chrono::milliseconds s_roomRetry {5};

// Always throws. A JetStream code of 0 means that the server gave none, and the text then leaves
// that part out.
[[noreturn]] void Fail(const char* context, const std::string& what, natsStatus s, jsErrCode code)
{
    throw CNXException(context, VARO_ERR_DURABLE,
                       what + ": " + CNatsTrace::StatusText(s) +
                           (code != 0 ? " (JetStream error " + std::to_string(code) + ")" : std::string()) +
                           "; is JetStream enabled on the server (nats-server -js)?");
}
} // namespace

// Nothing is asked of the server here: Context makes the JetStream context at first use. The
// connect timeout doubles as the wait for a publish acknowledgment.
CNatsDurable::CNatsDurable(CNatsConnection& connection, IArrivalSink& sink, const CNatsSettings& settings,
                           const std::string& clientName)
    : m_connection(connection), m_sink(sink), m_clientName(clientName), m_publishWaitMs(settings.m_connectTimeoutMs)
{
}

CNatsDurable::~CNatsDurable() { Stop(); }

// A client that only declared streams is not empty either, because its captured subjects decide
// how a send must go out. Unregister and Stop leave m_captured as it is, so it does not become
// empty again through them.
bool CNatsDurable::Empty() const
{
    CLockGuard lock(m_mutex);
    return m_registrations.empty() && m_captured.empty();
}

// Made on the first call and kept until Stop takes it away. The callers hold m_mutex, so two
// threads cannot both find m_js null and make one each.
jsCtx* CNatsDurable::Context()
{
    if (m_js == nullptr)
    {
        jsOptions options;
        jsOptions_Init(&options);
        options.Wait = m_publishWaitMs;
        // One handler serves all publishes of the context; OnPublished gets this object back
        // through the closure and finds the waiting send by its message pointer.
        options.PublishAsync.AckHandler = &CNatsDurable::OnPublished;
        options.PublishAsync.AckHandlerClosure = this;
        const natsStatus s = natsConnection_JetStream(&m_js, m_connection.Handle(), &options);
        if (s != NATS_OK)
            Fail(KV_LOCATION("CVARO::RegisterDurable"), "the JetStream context could not be made", s, static_cast<jsErrCode>(0));
    }
    return m_js;
}

// Asks for the stream first and makes it only when the server does not know it, so an existing
// stream keeps its configuration. Returns all subjects of the stream, which may be more than the
// address asked for. Called with m_mutex held, across the round trips to the server.
std::vector<std::string> CNatsDurable::EnsureStream(const std::string& stream, const std::string& address)
{
    const char* context = KV_LOCATION("CVARO::RegisterDurable");
    jsStreamInfo* info = nullptr;
    jsErrCode code = static_cast<jsErrCode>(0);
    natsStatus s = js_GetStreamInfo(&info, Context(), stream.c_str(), nullptr, &code);
    // Either sign counts as a missing stream: the status or the JetStream code. Any other failure
    // skips the creation and ends in Fail below.
    if (s == NATS_NOT_FOUND || code == JSStreamNotFoundErr)
    {
        jsStreamConfig config;
        jsStreamConfig_Init(&config);
        const char* subjects[] = {address.c_str()};
        config.Name = stream.c_str();
        config.Subjects = subjects;
        config.SubjectsLen = 1;
        // File storage lets the stream's messages outlast a restart of the server.
        config.Storage = js_FileStorage;
        code = static_cast<jsErrCode>(0);
        s = js_AddStream(&info, Context(), &config, nullptr, &code);
        // Another client made it meanwhile: take it as it is.
        if (s != NATS_OK && code == JSStreamNameExistErr)
            s = js_GetStreamInfo(&info, Context(), stream.c_str(), nullptr, &code);
    }
    if (s != NATS_OK)
        Fail(context, "the stream \"" + stream + "\" for \"" + address + "\" could not be found or made", s, code);
    std::vector<std::string> subjects;
    // One subject alone must cover the address; several that cover it only together do not count.
    bool captures = false;
    for (int i = 0; i < info->Config->SubjectsLen; ++i)
    {
        // Copied into a string because the text belongs to info, which is destroyed before the
        // subjects are used.
        subjects.emplace_back(info->Config->Subjects[i]);
        captures = captures || DurableCaptures(subjects.back(), address);
    }
    jsStreamInfo_Destroy(info);
    if (!captures)
    {
        std::string shown;
        for (const std::string& subject : subjects)
            shown += (shown.empty() ? "\"" : ", \"") + subject + "\"";
        throw CNXException(context, VARO_ERR_DURABLE,
                           "the stream \"" + stream + "\" keeps " + (shown.empty() ? std::string("no subject") : shown) +
                               ", not all of \"" + address +
                               "\": name another stream, or add the address to this one's subjects");
    }
    return subjects;
}

// Makes sends to the stream's subjects go through the stream without registering a receiver. A
// subject known already is not added twice, so repeated calls do not grow m_captured.
void CNatsDurable::DeclareStream(const std::string& stream, const std::string& address)
{
    CLockGuard lock(m_mutex);
    for (std::string& subject : EnsureStream(stream, address))
        if (std::find(m_captured.begin(), m_captured.end(), subject) == m_captured.end())
            m_captured.push_back(std::move(subject));
    // Set after the subjects are in place, with release order, so that a thread that reads the
    // flag with acquire order also sees what was written before it.
    m_anyCapture.store(true, std::memory_order_release);
}

// Looks through every captured subject, plain equality first and wildcard matching second. It
// takes m_mutex itself, so callers must not hold it.
bool CNatsDurable::CapturesSlow(const std::string& destination) const
{
    CLockGuard lock(m_mutex);
    for (const std::string& subject : m_captured)
        if (subject == destination || CAddressRules::Matches(subject, destination))
            return true;
    return false;
}

// Works from the server inwards: stream, consumer, subscription, and the fetch thread last. The
// registration enters m_registrations only at the end, so a throw before that leaves no half-made
// entry. m_mutex is held throughout, which keeps two calls for one address from both passing the
// duplicate check.
void CNatsDurable::Register(const std::string& address, unsigned long option, const CDurableSettings& settings)
{
    const char* context = KV_LOCATION("CVARO::RegisterDurable");
    CLockGuard lock(m_mutex);
    // Leave sets this and Stop clears it. Without the check, a registration made between the two
    // would start a fetch thread that Leave had not seen.
    if (m_left)
        throw CNXException(context, VARO_ERR_TRANSPORT,
                           "the client has left the bus to stop; cannot register \"" + address + "\"");
    if (m_registrations.count(address) != 0)
        throw CNXException(context, VARO_ERR_DURABLE, "\"" + address + "\" is registered durable by this client already");
    for (std::string& subject : EnsureStream(settings.m_stream, address))
        if (std::find(m_captured.begin(), m_captured.end(), subject) == m_captured.end())
            m_captured.push_back(std::move(subject));
    m_anyCapture.store(true, std::memory_order_release);

    auto registration = std::make_unique<CRegistration>();
    registration->m_address = address;
    registration->m_settings = settings;
    registration->m_consumer = settings.ConsumerFor(option, m_clientName);
    registration->m_counts.m_address = address;
    registration->m_counts.m_stream = settings.m_stream;
    registration->m_counts.m_consumer = registration->m_consumer;
    // The server redelivers a message whose outcome has not come within
    // AckWait; the fetch thread tells it twice per AckWait that the
    // message is still being handled.
    registration->m_progressEvery = std::chrono::milliseconds(std::max(1L, settings.m_ackWaitMs / 2));

    // The back-off of a failed message is the delay of its negative
    // acknowledgment. The consumer has no BackOff list of its own: the
    // server would take it in place of AckWait for a message whose outcome
    // does not come, and hold AckWait to its first entry.
    jsConsumerConfig config;
    jsConsumerConfig_Init(&config);
    config.Durable = registration->m_consumer.c_str();
    config.AckPolicy = js_AckExplicit;
    // The server counts in nanoseconds: 30000 ms become 30,000,000,000, more than 32 bits hold,
    // hence the widening before the multiplication.
    config.AckWait = static_cast<int64_t>(settings.m_ackWaitMs) * 1000000;
    config.MaxDeliver = settings.m_maxDeliver;
    config.FilterSubject = address.c_str();
    const std::string what = "the consumer \"" + registration->m_consumer + "\" of the stream \"" + settings.m_stream +
                             "\" for \"" + address + "\"";
    // Made here rather than by the subscription, which would delete it
    // when it ends: the consumer, and what it has not delivered, stays for
    // the next client.
    jsConsumerInfo* info = nullptr;
    jsErrCode code = static_cast<jsErrCode>(0);
    natsStatus s = js_AddConsumer(&info, Context(), settings.m_stream.c_str(), &config, nullptr, &code);
    if (s != NATS_OK)
    {
        // One that exists with other settings is used as it is.
        const jsErrCode added = code;
        // Reset so that the lookup reports a code of its own; the first code stays in `added`, and
        // it is the one reported if the lookup fails too.
        code = static_cast<jsErrCode>(0);
        if (js_GetConsumerInfo(&info, Context(), settings.m_stream.c_str(), registration->m_consumer.c_str(), nullptr,
                               &code) != NATS_OK)
            Fail(context, what + " could not be made", s, added);
        // Other differing settings are tolerated, but the filter must equal the address exactly: a
        // consumer with another filter would bring this registration messages of other addresses.
        if (info->Config == nullptr || info->Config->FilterSubject == nullptr || address != info->Config->FilterSubject)
        {
            jsConsumerInfo_Destroy(info);
            throw CNXException(context, VARO_ERR_DURABLE,
                               what + " exists and takes other messages: remove it from the server, or name another "
                                      "consumer");
        }
        CNatsTrace::Write(1, context,
                          what + " exists with other settings, which apply (" + CNatsTrace::StatusText(s) + ", JetStream "
                                 "error " + std::to_string(added) + "); remove it from the server for these");
    }
    jsConsumerInfo_Destroy(info);
    jsSubOptions options;
    jsSubOptions_Init(&options);
    // Naming the stream and the consumer binds the subscription to the consumer made or found
    // above.
    options.Stream = settings.m_stream.c_str();
    options.Consumer = registration->m_consumer.c_str();
    // The outcome methods send each acknowledgment themselves, after the receiver has decided.
    options.ManualAck = true;
    code = static_cast<jsErrCode>(0);
    s = js_PullSubscribe(&registration->m_sub, Context(), address.c_str(), registration->m_consumer.c_str(), nullptr,
                         &options, &code);
    if (s != NATS_OK)
        Fail(context, "cannot fetch from " + what, s, code);
    // The thread keeps a plain pointer. Moving the unique_ptr into the map does not move the
    // object, and each teardown joins the thread before the registration is destroyed.
    CRegistration* raw = registration.get();
    raw->m_thread = std::thread([this, raw] { Fetch(*raw); });
    m_registrations.emplace(address, std::move(registration));
}

// Used for the first delivery and again by Reject, which decodes the held message anew for its
// dead letter.
void CNatsDurable::DecodeArrival(natsMsg* msg, CNXMessage& message)
{
    CNatsCodec::Decode(msg, message);
    // On a JetStream delivery the reply subject of the message is the server's acknowledgment
    // address. The sender's own reply address therefore travels in a header, set by SendToStream,
    // and replaces what Decode found; without the header the reply address is emptied.
    const char* reply = nullptr;
    if (natsMsgHeader_Get(msg, s_replyHeader, &reply) != NATS_OK)
        reply = nullptr;
    message.SetReplyAddress(reply ? reply : "");
    // The id was the send's: a handler that sends the message on into the
    // same stream sends a new one, which must not be taken for a resend.
    if (reply != nullptr || message.HasMessageAttribute(CDurableAttributes::s_messageId))
        CDurableAttributes::StripTransport(message);
}

// Returns true once the sink has taken the message and false when a stop came first, in which case
// the message has been given back to the server. Runs on the fetch thread and blocks it while the
// queue is full, so nothing more is fetched meanwhile.
bool CNatsDurable::HandOver(CRegistration& registration, natsMsg* msg, CNXMessage& message)
{
    DecodeArrival(msg, message);
    jsMsgMetaData* meta = nullptr;
    // Without readable metadata the message counts as a first delivery with sequence 0.
    std::uint64_t deliveries = 1;
    std::uint64_t sequence = 0;
    if (natsMsg_GetMetaData(&meta, msg) == NATS_OK)
    {
        deliveries = meta->NumDelivered;
        sequence = meta->Sequence.Stream;
        CLockGuard lock(m_mutex);
        registration.m_counts.m_pending = static_cast<std::int64_t>(meta->NumPending);
        jsMsgMetaData_Destroy(meta);
    }
    std::uint64_t handle = 0;
    {
        CLockGuard lock(m_mutex);
        handle = ++m_nextHandle;
        const CClock::time_point now = CClock::now();
        // Entered before the sink sees the message: the receiver may answer as soon as it is
        // queued, and an outcome whose handle is not found is ignored. Both times start now, so
        // the first progress notice falls due one interval after the fetch.
        m_held.emplace(handle, CHeld {msg, &registration, now, now, deliveries, sequence});
    }
    message.SetDeliveryHandle(handle);
    // Fetched within the room the sink had; a core arrival may have taken
    // it meanwhile.
    while (!m_sink.DeliverCopy(message))
    {
        if (registration.m_stop)
        {
            Release(handle);
            return false;
        }
        // The wait for room has no limit of its own, so the messages held for this registration,
        // this one included, must be kept from running into AckWait.
        SendProgress(registration);
        CUniqueLock lock(m_mutex);
        lock.WaitFor(m_stopping, s_roomRetry, [&registration] { return registration.m_stop.load(); });
    }
    return true;
}

// With an AckWait of 30000 ms the interval is 15000 ms and the check runs every 3750 ms, so a
// notice is due to go out about 18750 ms after the last one at the latest, well before the server
// would redeliver. It is called only from the registration's fetch thread.
void CNatsDurable::SendProgress(CRegistration& registration)
{
    // Looked at four times per interval, so that a message waits at most a
    // quarter interval past its due time, and a long backlog is not walked
    // on every fetch.
    const CClock::time_point now = CClock::now();
    if (now < registration.m_progressCheck)
        return;
    registration.m_progressCheck = now + registration.m_progressEvery / 4;
    CLockGuard lock(m_mutex);
    for (auto& entry : m_held)
    {
        CHeld& held = entry.second;
        if (held.m_registration != &registration || now - held.m_progressAt < registration.m_progressEvery)
            continue;
        // Under the lock, so that no outcome destroys the message meanwhile;
        // the library only buffers it.
        natsMsg_InProgress(held.m_msg, nullptr);
        held.m_progressAt = now;
    }
}

// The body of a registration's thread, which runs until m_stop is set. Each round sends progress
// notices, asks the sink for room, fetches no more messages than fit, and hands them over one by
// one.
void CNatsDurable::Fetch(CRegistration& registration)
{
    const char* context = KV_LOCATION("CNatsTransport::FetchDurable");
    // Short enough that progress notices stay on time: an AckWait of 100 ms gives an interval of
    // 50 ms and a wait of 25 ms, while 30000 ms gives the full 200 ms. The wait never falls below
    // 10 ms.
    const long waitMs = std::min<long>(s_fetchWaitMs, std::max<long>(10, registration.m_progressEvery.count() / 2));
    CNXMessage message("", "", "", "");
    bool failing = false;
    while (!registration.m_stop)
    {
        SendProgress(registration);
        const CArrivalRoom room = m_sink.Room();
        // With room for 10 messages 10 are asked for, with room for 500 only 64. The byte room is
        // only tested for zero, as the sizes are unknown before the fetch; HandOver waits if a
        // message does not fit.
        const int batch = static_cast<int>(std::min<std::size_t>(room.m_messages, s_fetchBatch));
        if (batch == 0 || room.m_bytes == 0)
        {
            CUniqueLock lock(m_mutex);
            lock.WaitFor(m_stopping, s_roomRetry, [&registration] { return registration.m_stop.load(); });
            continue;
        }
        natsMsgList list {nullptr, 0};
        jsErrCode code = static_cast<jsErrCode>(0);
        const natsStatus s = natsSubscription_Fetch(&list, registration.m_sub, batch, waitMs, &code);
        // A timeout only means that no message came within the wait, so it is not treated as a
        // failure.
        if (s != NATS_OK && s != NATS_TIMEOUT)
        {
            if (!failing)
                CNatsTrace::Write(1, context,
                                  "cannot fetch the messages of \"" + registration.m_address + "\" from the consumer \"" +
                                      registration.m_consumer + "\": " + CNatsTrace::StatusText(s) +
                                      (code != 0 ? " (JetStream error " + std::to_string(code) + ")" : std::string()) +
                                      " " + nats_GetLastError(nullptr) + "; trying again until it works");
            failing = true;
            // Pauses before the next try, since a fetch that fails at once would otherwise make
            // the loop spin.
            CUniqueLock lock(m_mutex);
            lock.WaitFor(m_stopping, std::chrono::milliseconds(waitMs),
                         [&registration] { return registration.m_stop.load(); });
            continue;
        }
        if (failing && s == NATS_OK)
            CNatsTrace::Write(1, context, "the messages of \"" + registration.m_address + "\" are fetched again");
        // Only a fetch that brought messages ends the failing state. After an error, a timeout
        // keeps it, so a run of errors and timeouts is traced once and the recovery once.
        failing = failing && s != NATS_OK;
        int i = 0;
        for (; i < list.Count; ++i)
        {
            natsMsg* msg = list.Msgs[i];
            // Cleared because the message now belongs to this loop or to m_held;
            // natsMsgList_Destroy below would otherwise destroy it a second time.
            list.Msgs[i] = nullptr;
            if (registration.m_stop)
            {
                // Fetched as the stop came: for another client at once.
                natsMsg_Nak(msg, nullptr);
                natsMsg_Destroy(msg);
                CLockGuard lock(m_mutex);
                ++registration.m_counts.m_released;
                continue;
            }
            try
            {
                HandOver(registration, msg, message);
            }
            catch (const std::bad_alloc&)
            {
                // Redelivered after AckWait, as a lost message would be.
                CNatsTrace::Write(1, context, "out of memory for a message of \"" + registration.m_address + "\"");
            }
        }
        natsMsgList_Destroy(&list);
    }
}

// The single gate to an outcome: finding and erasing happen under one lock, so of two outcomes for
// a handle only the first goes through. The caller then owns the message. Raising m_outcomes under
// the same lock keeps EndSubscription waiting, so the registration lives until the outcome is
// done.
bool CNatsDurable::TakeHeld(std::uint64_t handle, CHeld& held)
{
    CLockGuard lock(m_mutex);
    const auto found = m_held.find(handle);
    if (found == m_held.end())
        return false;
    held = found->second;
    m_held.erase(found);
    ++held.m_registration->m_outcomes;
    return true;
}

// Ends the outcome that TakeHeld began, once its acknowledgment is sent.
class CNatsDurable::COutcome
{
public:
    COutcome(CNatsDurable& owner, CRegistration* registration) : m_owner(owner), m_registration(registration) {}
    COutcome(const COutcome&) = delete;
    COutcome& operator=(const COutcome&) = delete;
    // Locks m_mutex itself, so a COutcome must be declared before any lock guard of its scope: the
    // guard is then destroyed first. The registration is not touched after the count drops, since
    // EndSubscription may then let it go.
    ~COutcome()
    {
        if (m_registration == nullptr)
            return;
        {
            CLockGuard lock(m_owner.m_mutex);
            --m_registration->m_outcomes;
        }
        m_owner.m_outcomeDone.notify_all();
    }

private:
    CNatsDurable& m_owner;
    CRegistration* m_registration;
};

// An unknown handle, or one already answered, is ignored. The message is answered and destroyed
// outside the lock, which is taken again only for the counts.
void CNatsDurable::Acknowledge(std::uint64_t handle)
{
    CHeld held {};
    if (!TakeHeld(handle, held))
        return;
    const COutcome outcome(*this, held.m_registration);
    natsMsg_Ack(held.m_msg, nullptr);
    natsMsg_Destroy(held.m_msg);
    // Measured from the moment the handle was made, so time spent in the arrival queue counts too.
    // Sum and count together give the mean: 2000 and 4000 microseconds make 6000 over 2, or 3000.
    const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(CClock::now() - held.m_deliveredAt);
    CLockGuard lock(m_mutex);
    CDurableCounts& counts = held.m_registration->m_counts;
    ++counts.m_acknowledged;
    counts.m_ackLatencySumMicros += static_cast<std::uint64_t>(micros.count());
    ++counts.m_ackLatencyCount;
}

// Gives a message back without a verdict on it: the negative acknowledgment carries no delay, so
// the server may deliver it again at once. HandOver and ReleaseHeld use it for a stop as well.
void CNatsDurable::Release(std::uint64_t handle)
{
    CHeld held {};
    if (!TakeHeld(handle, held))
        return;
    const COutcome outcome(*this, held.m_registration);
    // The server delivers a message no more than MaxDeliver times, a
    // released delivery included: past the last one it is done.
    const bool last = held.m_registration->m_settings.LastAttempt(held.m_deliveries);
    if (last)
    {
        natsMsg_Term(held.m_msg, nullptr);
        CNatsTrace::Write(1, KV_LOCATION("CVARO::Release"),
                          "a message of \"" + held.m_registration->m_address + "\" (sequence " +
                              std::to_string(held.m_sequence) + ") was given back unhandled on its last allowed "
                              "delivery (MaxDeliver " + std::to_string(held.m_registration->m_settings.m_maxDeliver) +
                              ") and is dropped");
    }
    else
        natsMsg_Nak(held.m_msg, nullptr);
    natsMsg_Destroy(held.m_msg);
    CLockGuard lock(m_mutex);
    // A last delivery counts as released and as terminated, so the two figures overlap.
    ++held.m_registration->m_counts.m_released;
    if (last)
        ++held.m_registration->m_counts.m_terminated;
}

// Before the last attempt the message goes back to the server, after the back-off if there is one.
// On the last attempt a dead letter is tried when an address is set, and the message is terminated
// whether or not the letter went out.
void CNatsDurable::Reject(std::uint64_t handle, const std::string& errorDocument)
{
    const char* context = KV_LOCATION("CVARO::Reject");
    CHeld held {};
    if (!TakeHeld(handle, held))
        return;
    const COutcome outcome(*this, held.m_registration);
    const CDurableSettings& settings = held.m_registration->m_settings;
    if (!settings.LastAttempt(held.m_deliveries))
    {
        const std::chrono::milliseconds delay = settings.BackoffAfter(held.m_deliveries);
        if (delay.count() > 0)
            natsMsg_NakWithDelay(held.m_msg, delay.count(), nullptr);
        else
            natsMsg_Nak(held.m_msg, nullptr);
        natsMsg_Destroy(held.m_msg);
        CLockGuard lock(m_mutex);
        ++held.m_registration->m_counts.m_redelivered;
        return;
    }
    bool lettered = false;
    if (!settings.m_deadLetter.empty())
    {
        try
        {
            CNXMessage message("", "", "", "");
            DecodeArrival(held.m_msg, message);
            const CNXMessage letter = CDurableAttributes::DeadLetter(message, settings.m_deadLetter, settings.m_stream,
                                                                     held.m_sequence, held.m_deliveries, errorDocument);
            // A dead-letter address that a known stream keeps is published with an acknowledgment,
            // and a missing one throws; another address gets a plain send. Both run without
            // m_mutex, which SendToStream takes itself.
            if (Captures(letter.Destination()))
                SendToStream(letter, context);
            else
                m_connection.Send(letter, context, "the dead-letter send");
            lettered = true;
        }
        catch (const std::exception& error)
        {
            CNatsTrace::Write(1, context,
                              "a message of \"" + held.m_registration->m_address + "\" (stream \"" + settings.m_stream +
                                  "\", sequence " + std::to_string(held.m_sequence) +
                                  ") could not be sent to its dead-letter address \"" + settings.m_deadLetter +
                                  "\" and is dropped: " + error.what());
        }
    }
    natsMsg_Term(held.m_msg, nullptr);
    natsMsg_Destroy(held.m_msg);
    CLockGuard lock(m_mutex);
    // Exactly one of the two counts grows: m_deadLettered when the letter was sent, m_terminated
    // when there was no address or the send failed.
    ++(lettered ? held.m_registration->m_counts.m_deadLettered : held.m_registration->m_counts.m_terminated);
}

// Called by the library with the result of one publish. It looks the sender up under the lock,
// because a sender that gave up has erased its entry and its CPublish, a local of SendToStream, no
// longer exists.
void CNatsDurable::OnPublished(jsCtx*, natsMsg* msg, jsPubAck* ack, jsPubAckErr* error, void* closure)
{
    auto* self = static_cast<CNatsDurable*>(closure);
    {
        CLockGuard lock(self->m_mutex);
        const auto found = self->m_publishing.find(msg);
        if (found != self->m_publishing.end())
        {
            CPublish& publish = *found->second;
            publish.m_done = true;
            if (ack == nullptr || error != nullptr)
            {
                // An error without a status of its own becomes NATS_ERR, so that a failed publish
                // cannot read as NATS_OK.
                publish.m_status = error != nullptr && error->Err != NATS_OK ? error->Err : NATS_ERR;
                publish.m_code = error != nullptr ? static_cast<int>(error->ErrCode) : 0;
                publish.m_text = error != nullptr && error->ErrText != nullptr ? error->ErrText : "";
            }
        }
    }
    // Several senders may wait on the same condition; each wakes and checks its own m_done.
    self->m_published.notify_all();
    natsMsg_Destroy(msg);
}

// An asynchronous publish written at once by the sending thread, and a
// wait for its acknowledgment: the library's own waiting publish would
// leave the write to the loop's gathering interval, which grows while
// the sends keep coming.
void CNatsDurable::SendToStream(const CNXMessage& message, const char* context)
{
    natsMsg* msg = nullptr;
    natsStatus s = natsMsg_Create(&msg, message.Destination().c_str(), nullptr, message.Contents().data(),
                                  static_cast<int>(message.Contents().size()));
    if (s == NATS_OK && CNatsCodec::NeedsHeaders(message))
        s = static_cast<natsStatus>(CNatsCodec::AddHeaders(message, msg));
    if (s == NATS_OK && !message.Reply().empty())
        s = natsMsgHeader_Set(msg, s_replyHeader, message.Reply().c_str());
    // An id set by the caller is kept, so that a resend is recognised as the same message.
    // Otherwise one is made from the client name and a counter: a client named \"orders\" whose
    // counter stands at 7 sends \"orders-8\".
    std::string id = message.GetMessageAttribute(CDurableAttributes::s_messageId);
    if (id.empty())
        id = m_clientName + "-" + std::to_string(++m_nextMessageId);
    CPublish publish;
    // The publish call clears msg when it takes the message over, so the key for m_publishing is
    // remembered beforehand.
    natsMsg* const published = msg;
    if (s == NATS_OK)
    {
        jsPubOptions options;
        jsPubOptions_Init(&options);
        options.MsgId = id.c_str();
        jsCtx* js = nullptr;
        {
            CLockGuard lock(m_mutex);
            js = Context();
            // Entered before the publish, as the acknowledgment may arrive before the call
            // returns. The lock is then let go, since OnPublished needs it to report the result.
            m_publishing[published] = &publish;
        }
        // Takes the message over on success: it comes back to OnPublished.
        s = js_PublishMsgAsync(js, &msg, &options);
        if (s == NATS_OK)
            m_connection.WriteNow();
        CUniqueLock lock(m_mutex);
        // The predicate also covers an acknowledgment that came before the wait began. Only a
        // publish that was accepted is waited for; a refused one keeps its own status.
        if (s == NATS_OK && !lock.WaitFor(m_published, std::chrono::milliseconds(m_publishWaitMs),
                                          [&publish] { return publish.m_done; }))
            s = NATS_TIMEOUT;
        else if (s == NATS_OK)
            s = static_cast<natsStatus>(publish.m_status);
        // Removed on success, failure and timeout alike, still under the lock: the entry points at
        // a local variable of this call.
        m_publishing.erase(published);
    }
    // Null after a successful publish, where this does nothing; otherwise the message is still
    // ours to free.
    natsMsg_Destroy(msg);
    if (s != NATS_OK)
        throw CNXException(context, VARO_ERR_TRANSPORT,
                           "the stream that keeps \"" + message.Destination() + "\" did not acknowledge the message (id \"" +
                               id + "\") within " + std::to_string(m_publishWaitMs) +
                               " ms (VARO_BUS_CONNECT_TIMEOUT_MS): " + CNatsTrace::StatusText(s) +
                               (publish.m_code != 0 ? " (JetStream error " + std::to_string(publish.m_code) + ": " +
                                                          publish.m_text + ")"
                                                    : std::string()) +
                               "; it may be stored or not: send it again with the same \"" +
                               CDurableAttributes::s_messageId + "\" attribute, which the stream keeps once");
}

// Returns copies taken under the lock, in the order of the addresses, so the caller can read them
// while the fetch threads go on counting.
std::vector<CDurableCounts> CNatsDurable::Counts() const
{
    CLockGuard lock(m_mutex);
    std::vector<CDurableCounts> counts;
    for (const auto& entry : m_registrations)
        counts.push_back(entry.second->m_counts);
    return counts;
}

// Must be called without m_mutex, which the fetch thread needs to finish. A second call is
// harmless, because a joined thread is no longer joinable.
void CNatsDurable::StopFetch(CRegistration& registration)
{
    {
        CLockGuard lock(m_mutex);
        // Set under the lock so that a thread between testing its predicate and going to sleep
        // cannot miss the notification.
        registration.m_stop = true;
    }
    m_stopping.notify_all();
    if (registration.m_thread.joinable())
        registration.m_thread.join();
}

// Null stands for all registrations. The handles are collected first because Release takes the
// lock and erases from m_held; one that the receiver answers in between is skipped by Release.
void CNatsDurable::ReleaseHeld(const CRegistration* registration)
{
    std::vector<std::uint64_t> handles;
    {
        CLockGuard lock(m_mutex);
        for (const auto& entry : m_held)
            if (registration == nullptr || entry.second.m_registration == registration)
                handles.push_back(entry.first);
    }
    for (std::uint64_t handle : handles)
        Release(handle);
}

// Expects the fetch thread joined and the held messages released, so that no new outcome can start
// for the registration. It then waits for those still running, which use the registration and its
// counts.
void CNatsDurable::EndSubscription(CRegistration& registration)
{
    {
        CUniqueLock lock(m_mutex);
        lock.Wait(m_outcomeDone, [this, &registration]() REQUIRES(m_mutex) {
            (void)this;
            return registration.m_outcomes == 0;
        });
    }
    if (registration.m_sub == nullptr)
        return;
    // The durable consumer stays on the server for the next client.
    natsSubscription_Unsubscribe(registration.m_sub);
    natsSubscription_Destroy(registration.m_sub);
    registration.m_sub = nullptr;
}

// Taking the entry out of the map first makes this call the only owner, so a second one for the
// address returns false. The registration is destroyed on return, after its thread and its last
// outcome have ended.
bool CNatsDurable::Unregister(const std::string& address)
{
    std::unique_ptr<CRegistration> registration;
    {
        CLockGuard lock(m_mutex);
        const auto found = m_registrations.find(address);
        if (found == m_registrations.end())
            return false;
        registration = std::move(found->second);
        m_registrations.erase(found);
    }
    StopFetch(*registration);
    ReleaseHeld(registration.get());
    EndSubscription(*registration);
    return true;
}

// Ends the fetching but keeps the held messages, so a receiver can still answer what it has. All
// threads are told before the first is joined: three that each sit in a 200 ms fetch then end in
// about 200 ms together, not 600.
void CNatsDurable::Leave()
{
    std::vector<CRegistration*> registrations;
    {
        CLockGuard lock(m_mutex);
        m_left = true;
        for (auto& entry : m_registrations)
        {
            entry.second->m_stop = true;
            registrations.push_back(entry.second.get());
        }
    }
    m_stopping.notify_all();
    for (CRegistration* registration : registrations)
        StopFetch(*registration);
}

// The full teardown, also run by the destructor. It needs the connection still open for the
// released messages to reach the server. Repeating it is harmless, as the registrations and the
// context have then been taken out.
void CNatsDurable::Stop()
{
    Leave();
    ReleaseHeld(nullptr);
    std::map<std::string, std::unique_ptr<CRegistration>> registrations;
    jsCtx* js = nullptr;
    {
        CLockGuard lock(m_mutex);
        registrations.swap(m_registrations);
        std::swap(js, m_js);
        // A connection made again (SetProgInfo) starts afresh.
        m_left = false;
    }
    for (auto& entry : registrations)
        EndSubscription(*entry.second);
    // Destroyed after every subscription made from it has ended.
    jsCtx_Destroy(js);
}
