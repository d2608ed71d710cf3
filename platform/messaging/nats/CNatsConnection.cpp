/*
 * Opens, uses and closes one connection to the NATS bus. Connect repeats Attempt, which builds the
 * options, ties the event loop and the health callbacks to them, and stores loop and options only
 * once a server has answered. Send and Subscribe then work on that connection and turn a failing
 * library status into an exception. The end takes two calls in order: Shut flushes, stops the loop
 * and closes, then Destroy frees the connection, the loop and the options.
 */
#include "messaging/nats/CNatsConnection.h"

#include "KVLocation.h"
#include "messaging/connection/CBusStartWait.h"
#include "messaging/connection/CBusHealth.h"
#include "messaging/connection/CStopDeadline.h"
#include "messaging/CVARO.h"
#include "messaging/VaroTypes.h"
#include "messaging/nats/CLocalRegistry.h"
#include "messaging/nats/CNatsCodec.h"
#include "messaging/nats/CNatsRegistration.h"
#include "messaging/nats/CNatsTrace.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <vector>

namespace
{
// Bounds the wait in Shut for the health callbacks to report the close; running out of it costs a
// warning line, and Shut returns all the same.
constexpr std::chrono::seconds s_closeWait(10);
// The shortest pause between two rounds of the start's connect attempts,
// each of which writes a line.
constexpr std::chrono::milliseconds s_startRound(1000);
} // namespace

// Connects nothing yet: connection, loop and options come with a successful Attempt. The read
// callback stays a member because every attempt hands it to a new loop.
CNatsConnection::CNatsConnection(const CNatsSettings& settings, IArrivalSink& sink, std::function<void()> afterRead,
                                 std::function<void(natsSubscription*)> onSlowConsumer)
    : m_settings(settings), m_sink(sink), m_afterRead(std::move(afterRead)),
      m_onSlowConsumer(std::move(onSlowConsumer)), m_health(settings)
{
}

// Returns only with a live connection; any other end is a CVAROError. A start wait of 0 allows one
// round, a negative one sets no limit, and a positive one bounds the rounds in milliseconds.
void CNatsConnection::Connect(const std::string& connectionName)
{
    const char* context = KV_LOCATION("CNatsTransport::Connect");
    // A host may start before its server (VARO_BUS_START_WAIT_MS): the URL
    // list is tried in rounds, a pause between them, until a server answers,
    // the wait is over or the host is told to stop.
    const auto started = std::chrono::steady_clock::now();
    // Negative when there is no limit, so it is used only where `endless` is false.
    const std::chrono::milliseconds wait(m_settings.m_startWaitMs);
    for (int round = 1;; ++round)
    {
        const natsStatus s = Attempt(connectionName);
        // Taken after the attempt, so the time spent connecting counts towards the wait as well as
        // the pauses.
        const auto waited = std::chrono::steady_clock::now() - started;
        if (s == NATS_OK)
        {
            // A connection made in the first round needs no line here, since Attempt has written
            // its own.
            if (round > 1)
                CBusHealth::Write(2, context,
                                  "connected to the bus " + ConnectedUrl() + " after " + std::to_string(round) +
                                      " round(s) of connect attempts in " + CBusHealth::Seconds(waited));
            return;
        }
        std::string failure = "cannot connect to the bus " + m_settings.ShownUrls() + ": " + CNatsTrace::StatusText(s);
        // Wrong credentials or TLS files do not mend by waiting.
        const bool unreachable = s == NATS_NO_SERVER || s == NATS_TIMEOUT || s == NATS_IO_ERROR;
        const bool endless = m_settings.m_startWaitMs < 0;
        if (!unreachable || m_settings.m_startWaitMs == 0)
            throw CVAROError(context, VARO_ERR_TRANSPORT,
                             failure + " (check VARO_BUS_URL, the credentials settings, and that the server runs)");
        // Asked before the time limit, so a host that is stopping gives that as the reason even
        // when the wait is over too.
        if (CBusStartWait::GivenUp())
            throw CVAROError(context, VARO_ERR_TRANSPORT,
                             failure + "; the host is stopping, so it waits for the bus no longer");
        // Checked only after a failed round: the last pause is always followed by one more
        // attempt, and the whole start can outlast the wait by the length of that attempt.
        if (!endless && waited >= wait)
            throw CVAROError(context, VARO_ERR_TRANSPORT,
                             failure + " after " + std::to_string(round) + " round(s) of attempts in " +
                                 CBusHealth::Seconds(waited) + " (VARO_BUS_START_WAIT_MS=" +
                                 std::to_string(m_settings.m_startWaitMs) +
                                 "; check VARO_BUS_URL and that the server runs, or wait longer)");
        // With a wait of 5000 ms, a reconnect wait of 2000 ms and attempts that fail at once,
        // rounds start at about 0, 2000 and 4000 ms; the next pause is cut to 1000 ms, and the
        // fourth round, at 5000 ms, is the last.
        std::chrono::milliseconds pause = std::max(std::chrono::milliseconds(m_settings.m_reconnectWaitMs), s_startRound);
        // Rounded up, so that the pause covers all that is left: with 0.4 ms to go it is 1 ms,
        // where rounding down would give 0 and start another round before the wait is over.
        if (!endless)
            pause = std::min(pause, std::chrono::ceil<std::chrono::milliseconds>(wait - waited));
        CBusHealth::Write(2, context,
                          failure + "; round " + std::to_string(round) + " of connect attempts at the start, " +
                              CBusHealth::Seconds(waited) + " waited of " +
                              (endless ? std::string("no limit") : CBusHealth::Seconds(wait)) +
                              " (VARO_BUS_START_WAIT_MS); trying again");
        if (!CBusStartWait::Pause(pause))
            throw CVAROError(context, VARO_ERR_TRANSPORT,
                             failure + "; the host is stopping, so it waits for the bus no longer");
    }
}

// One round over the URL list. Refused options throw, since another round would meet the same
// refusal; a failed connect returns its status, for Connect to judge. The members are filled only
// on success, so the next round starts from nothing.
natsStatus CNatsConnection::Attempt(const std::string& connectionName)
{
    const char* context = KV_LOCATION("CNatsTransport::Connect");
    natsOptions* opts = nullptr;
    natsStatus s = natsOptions_Create(&opts);
    std::vector<const char*> urls;
    for (const auto& url : m_settings.m_urls)
        urls.push_back(url.c_str());
    const char* step = "the URL list";
    if (s == NATS_OK)
        s = natsOptions_SetServers(opts, urls.data(), static_cast<int>(urls.size()));
    if (s == NATS_OK)
        s = natsOptions_SetName(opts, connectionName.c_str());
    if (s == NATS_OK)
        s = natsOptions_SetTimeout(opts, m_settings.m_connectTimeoutMs);
    // A negative count means no limit: after a loss the library goes on looking for a server
    // instead of closing the connection for good.
    if (s == NATS_OK)
        s = natsOptions_SetMaxReconnect(opts, -1);
    // Bounds what is published while no server is connected. Once it is full a publish fails with
    // NATS_INSUFFICIENT_BUFFER, which SendFailed explains to the sender.
    if (s == NATS_OK)
        s = natsOptions_SetReconnectBufSize(opts, m_settings.m_reconnectBufferBytes);
    if (s == NATS_OK)
        s = natsOptions_SetMaxPendingMsgs(opts, m_settings.m_maxPendingMsgs);
    // Owned by this function until the connect succeeds, so a throw or a failed return takes the
    // loop along. It must exist before the connect, because the options lead the library to it.
    std::unique_ptr<CNatsEventLoop> loop = std::make_unique<CNatsEventLoop>(m_settings.m_writeGatherMicros, m_afterRead);
    if (s == NATS_OK)
        s = loop->Install(opts);
    // The handler gets this object back as its closure, so the object must stay where it is for as
    // long as the connection can report errors.
    if (s == NATS_OK)
        s = natsOptions_SetErrorHandler(opts, &CNatsConnection::OnAsyncError, this);
    if (s == NATS_OK)
        s = m_health.Install(opts, *loop);
    if (s == NATS_OK)
    {
        // Names both settings because the next call still runs under this text if it is refused.
        step = "VARO_BUS_PING_INTERVAL_MS and VARO_BUS_MAX_PINGS_OUT";
        s = natsOptions_SetPingInterval(opts, m_settings.m_pingIntervalMs);
    }
    if (s == NATS_OK)
        s = natsOptions_SetMaxPingsOut(opts, m_settings.m_maxPingsOut);
    if (s == NATS_OK && !m_settings.m_user.empty())
    {
        step = "VARO_BUS_USER and VARO_BUS_PASSWORD";
        s = natsOptions_SetUserInfo(opts, m_settings.m_user.c_str(), m_settings.m_password.c_str());
    }
    if (s == NATS_OK && !m_settings.m_token.empty())
    {
        step = "VARO_BUS_TOKEN";
        s = natsOptions_SetToken(opts, m_settings.m_token.c_str());
    }
    if (s == NATS_OK && !m_settings.m_credsFile.empty())
    {
        step = "VARO_BUS_CREDS";
        // Without a second file the library reads both the user JWT and the seed from this one.
        s = natsOptions_SetUserCredentialsFromFiles(opts, m_settings.m_credsFile.c_str(), nullptr);
    }
    // A CA file or a certificate is enough to ask for TLS; each is then loaded by its own step
    // below, after TLS is switched on.
    if (s == NATS_OK && !(m_settings.m_tlsCa.empty() && m_settings.m_tlsCert.empty()))
    {
        step = "TLS (the client library may lack TLS support)";
        s = natsOptions_SetSecure(opts, true);
    }
    if (s == NATS_OK && !m_settings.m_tlsCa.empty())
    {
        step = "VARO_BUS_TLS_CA";
        s = natsOptions_LoadCATrustedCertificates(opts, m_settings.m_tlsCa.c_str());
    }
    if (s == NATS_OK && !m_settings.m_tlsCert.empty())
    {
        step = "VARO_BUS_TLS_CERT and VARO_BUS_TLS_KEY";
        s = natsOptions_LoadCertificatesChain(opts, m_settings.m_tlsCert.c_str(), m_settings.m_tlsKey.c_str());
    }
    if (s != NATS_OK)
    {
        // Options have no owner that frees them on a throw, so it happens by hand. They are still
        // null if their creation failed, which the library accepts here.
        natsOptions_Destroy(opts);
        throw CVAROError(context, VARO_ERR_TRANSPORT,
                         std::string("NATS connection options refused ") + step + ": " + CNatsTrace::StatusText(s));
    }
    m_health.Reset();
    s = natsConnection_Connect(&m_conn, opts);
    if (s != NATS_OK)
    {
        // Back to the state before the round. The loop ends before the options it was installed in
        // are freed.
        m_conn = nullptr;
        loop->Stop();
        natsOptions_Destroy(opts);
        return s;
    }
    m_opts = opts;
    // Must be in place before the room callback below is set, which wakes the loop through this
    // member.
    m_loop = std::move(loop);
    // A full arrival queue leaves arrivals in the subscriptions, whose
    // pending limit then applies; once the receiver has made room the loop
    // hands over the rest without waiting for the next read.
    m_sink.SetRoomCallback([this] { m_loop->Wake(); });
    const std::string server = ConnectedUrl();
    m_health.Connected(server);
    CNatsTrace::Write(3, context, "connected to the bus " + server + " as \"" + connectionName + "\"");
    return NATS_OK;
}

// Needs a connection made by Connect, as the loop is used unchecked. It frees nothing:
// subscriptions can still be destroyed afterwards, and Destroy does the rest.
void CNatsConnection::Shut(const std::function<void()>& beforeClose)
{
    // Sends are buffered and written by the loop: without a flush, what was
    // sent just before the close was accepted and then dropped. The flush
    // goes first, while the loop can still read its answer. Within a stop
    // the server's answer may wait behind a flood of arrivals: the wait gets
    // what the stop can spare, and what it does not confirm is the stop's
    // loss.
    if (natsConnection_Status(m_conn) == NATS_CONN_STATUS_CONNECTED)
    {
        const long long budgetMs =
            CStopDeadline::Budget(std::chrono::milliseconds(m_settings.m_connectTimeoutMs)).count();
        // Read before the flush, to tell in the warning how much was still unwritten. The library
        // gives -1 for a closed connection, which the text shows as 0.
        const int unconfirmed = natsConnection_Buffered(m_conn);
        // Stays a timeout when the stop has no time to spare: the flush is then skipped, and the
        // possible loss is reported just as if it had run out.
        natsStatus s = NATS_TIMEOUT;
        if (budgetMs > 0)
        {
            const CWaitScope waiting(m_loop.get());
            s = natsConnection_FlushTimeout(m_conn, budgetMs);
        }
        if (s == NATS_TIMEOUT)
            CNatsTrace::Write(1, KV_LOCATION("CNatsTransport::Close"),
                              "messages sent just before the close may be lost: the server did not confirm them within " +
                                  std::to_string(budgetMs) + " ms (" + std::to_string(std::max(unconfirmed, 0)) +
                                  " byte(s) not yet written at the close)");
        else if (s != NATS_OK)
            CNatsTrace::Write(1, KV_LOCATION("CNatsTransport::Close"),
                              "messages sent just before the close may be lost: the flush failed: " +
                                  CNatsTrace::StatusText(s));
    }
    // The library closes the socket on the calling thread, and a read under
    // way holds subscriptions the close takes out: the loop ends first, and
    // a receiver that makes room no longer wakes it.
    m_sink.SetRoomCallback({});
    m_loop->Stop();
    // Runs at the one point where the loop no longer reads but the connection is still open.
    if (beforeClose)
        beforeClose();
    natsConnection_Close(m_conn);
    if (!m_health.WaitClosed(s_closeWait))
        CNatsTrace::Write(1, KV_LOCATION("CNatsTransport::Close"), "the bus connection did not report its close in time");
}

// The connection goes before the loop that served it. The members are left null, which
// DestroyUnsubscribed relies on when it looks for a loop.
void CNatsConnection::Destroy()
{
    natsConnection_Destroy(m_conn);
    m_conn = nullptr;
    m_loop.reset();
    natsOptions_Destroy(m_opts);
    m_opts = nullptr;
}

// A message the local registry delivers never reaches the bus. For the others, a return means that
// the library accepted the message, not that the server has it; a refusal throws.
void CNatsConnection::Send(const CNXMessage& message, const char* context, const char* use)
{
    if (CLocalRegistry::Deliver(message))
        return;
    const std::string& destination = message.Destination();
    const char* reply = message.Reply().empty() ? nullptr : message.Reply().c_str();
    const void* data = message.Contents().data();
    const int length = static_cast<int>(message.Contents().size());
    // Subject and reply subject share one protocol line, so their lengths count together; the
    // contents do not belong to it. The server drops a connection that sends too long a line, so
    // it is refused beforehand.
    CheckLine(destination.size() + message.Reply().size(), destination, context, use);
    // Near enough for when to write: the protocol line adds a few dozen
    // bytes, headers more.
    CSendScope sending(m_loop.get(), destination.size() + message.Reply().size() + message.Contents().size());
    natsStatus s;
    // Without source and attributes no message object is needed, which spares the common publish
    // an allocation.
    if (!CNatsCodec::NeedsHeaders(message))
        s = reply ? natsConnection_PublishRequest(m_conn, destination.c_str(), reply, data, length)
                  : natsConnection_Publish(m_conn, destination.c_str(), data, length);
    else
    {
        natsMsg* msg = nullptr;
        s = natsMsg_Create(&msg, destination.c_str(), reply, static_cast<const char*>(data), length);
        if (s == NATS_OK)
            s = static_cast<natsStatus>(CNatsCodec::AddHeaders(message, msg));
        if (s == NATS_OK)
            s = natsConnection_PublishMsg(m_conn, msg);
        // Publishing does not take the message over, so it is released whether the steps above
        // succeeded or not; it is null only if its creation failed.
        if (msg != nullptr)
            CNatsEventLoop::Release(msg);
    }
    // Comes before the throw below, so sends refused during an outage are noted with their status
    // too.
    if (m_health.Away())
        m_health.NoteBuffered(s, message);
    if (s != NATS_OK)
        SendFailed(s, destination, context, use);
}

// Turns a failed publish into an exception. Two failures a sender can act on, a full reconnect
// buffer and too large a message, get a text that names the limit; other statuses go out with the
// library's text.
void CNatsConnection::SendFailed(natsStatus s, const std::string& destination, const char* context,
                                 const char* use) const
{
    if (s == NATS_INSUFFICIENT_BUFFER)
        throw CNXException(context, VARO_ERR_TRANSPORT,
                           std::string(use) + " to \"" + destination +
                               "\" failed: the bus is unreachable and the reconnect buffer of " +
                               std::to_string(m_settings.m_reconnectBufferBytes) +
                               " bytes (VARO_BUS_RECONNECT_BUFFER) is full; send again once the bus is back");
    if (s == NATS_MAX_PAYLOAD)
        throw CNXException(context, VARO_ERR_TRANSPORT,
                           std::string(use) + " to \"" + destination + "\" failed: the message is larger than the " +
                               std::to_string(natsConnection_GetMaxPayload(m_conn)) +
                               " bytes the server takes (its max_payload, contents and attributes together)");
    CNatsTrace::ThrowStatus(context, s, std::string(use) + " to \"" + destination + "\" failed");
}

// Shortens the address for the text only: one of 60 characters is shown as its first 48 and "...",
// with the count 60. `addressBytes` can exceed the address's own length, as it includes the reply
// subject or the queue.
void CNatsConnection::LineTooLong(std::size_t addressBytes, const std::string& address, const char* context,
                                  const char* use) const
{
    constexpr std::size_t s_shown = 48;
    const std::string shown = address.size() > s_shown ? address.substr(0, s_shown) + "..." : address;
    throw CNXException(context, VARO_ERR_ADDRESS,
                       std::string(use) + " refused: the address \"" + shown + "\" (" +
                           std::to_string(address.size()) + " characters) is too long for the bus: its protocol line of about " +
                           std::to_string(addressBytes + s_lineOverhead) + " bytes exceeds the server's limit of " +
                           std::to_string(m_settings.m_maxControlLine) +
                           " bytes (VARO_BUS_MAX_CONTROL_LINE, which must match the server's max_control_line)");
}

// Without a handler the messages wait in the subscription until they are fetched; with one the
// library calls it with `reg` as the closure, so `reg` must outlive the subscription's completion.
// The caller owns the result and ends it by unsubscribing, then calling DestroyUnsubscribed.
natsSubscription* CNatsConnection::Subscribe(CNatsRegistration& reg, const std::string& subject, const char* queue,
                                             natsMsgHandler handler)
{
    // The queue name travels on the same protocol line as the subject: "orders.new" with the queue
    // "workers" counts 10 + 7 = 17 bytes before the overhead.
    CheckLine(subject.size() + (queue ? std::strlen(queue) : 0), reg.m_name, KV_LOCATION("CNatsTransport::Register"),
              "Register");
    // Made before subscribing, since the handler can run for a first message before the subscribe
    // call returns. Further handler subscriptions of the registration share it.
    if (handler != nullptr && !reg.m_callbacks)
        reg.m_callbacks = std::make_unique<CNatsRegistration::CCallbacks>();
    natsSubscription* sub = nullptr;
    natsStatus s;
    if (handler == nullptr)
        s = queue ? natsConnection_QueueSubscribeSync(&sub, m_conn, subject.c_str(), queue)
                  : natsConnection_SubscribeSync(&sub, m_conn, subject.c_str());
    else
        s = queue ? natsConnection_QueueSubscribe(&sub, m_conn, subject.c_str(), queue, handler, &reg)
                  : natsConnection_Subscribe(&sub, m_conn, subject.c_str(), handler, &reg);
    // The library's default bound in bytes does not hold once the bound in
    // messages is set; a registration left to pile up while the arrival
    // queue is full would hold every byte a flood brings.
    if (s == NATS_OK && handler == nullptr)
        s = natsSubscription_SetPendingLimits(sub, m_settings.m_maxPendingMsgs, m_settings.m_maxPendingBytes);
    if (s == NATS_OK && handler != nullptr)
    {
        CNatsRegistration::CCallbacks& callbacks = *reg.m_callbacks;
        CLockGuard lock(callbacks.m_doneMutex);
        // Counted before the completion callback is set, so a subscription that ends at once is
        // not reported done while uncounted. If the callback cannot be set no completion will
        // follow, and the count is taken back.
        ++callbacks.m_open;
        s = natsSubscription_SetOnCompleteCB(sub, &CNatsRegistration::OnSubscriptionDone, &reg);
        if (s != NATS_OK)
            --callbacks.m_open;
    }
    if (s != NATS_OK)
    {
        // Set when the subscribe itself worked and a later step failed; it is ended here, so that
        // the exception leaves no subscription behind.
        if (sub)
        {
            natsSubscription_Unsubscribe(sub);
            DestroyUnsubscribed(sub);
        }
        CNatsTrace::ThrowStatus(KV_LOCATION("CNatsTransport::Register"), s,
                                "cannot subscribe to \"" + subject + "\" for the registration of \"" + reg.m_name + "\"");
    }
    return sub;
}

// Expects a subscription already unsubscribed. A read under way on the loop may still hold it, so
// the destruction waits until that read is over.
void CNatsConnection::DestroyUnsubscribed(natsSubscription* sub)
{
    if (m_loop)
        m_loop->WaitOutRead();
    natsSubscription_Destroy(sub);
}

natsStatus CNatsConnection::Flush() { return Flush(std::chrono::milliseconds(m_settings.m_connectTimeoutMs)); }

// NATS_OK means the server answered a ping sent after everything buffered so far, so earlier
// publishes and subscriptions have reached it. A timeout of zero or less gives NATS_TIMEOUT
// without asking, where the library would call the argument invalid.
natsStatus CNatsConnection::Flush(std::chrono::milliseconds timeout)
{
    if (timeout.count() <= 0)
        return NATS_TIMEOUT;
    const CWaitScope waiting(m_loop.get());
    return natsConnection_FlushTimeout(m_conn, timeout.count());
}

// Called by the library on a thread of its own. Only a slow consumer with a known subscription
// goes to the owner's callback; anything else just leaves a line.
void CNatsConnection::OnAsyncError(natsConnection*, natsSubscription* sub, natsStatus err, void* closure)
{
    auto* self = static_cast<CNatsConnection*>(closure);
    if (err != NATS_SLOW_CONSUMER || !sub)
    {
        CNatsTrace::Write(1, KV_LOCATION("CNatsTransport::OnAsyncError"), "bus error: " + CNatsTrace::StatusText(err));
        return;
    }
    self->m_onSlowConsumer(sub);
}

// The values are read one after another, so a connection that changes meanwhile can give a mixed
// picture.
CBusStatus CNatsConnection::Status() const
{
    CBusStatus status;
    status.m_url = m_settings.ShownUrls();
    switch (natsConnection_Status(m_conn))
    {
    // A draining connection still has its server, so it counts as connected.
    case NATS_CONN_STATUS_CONNECTED:
    case NATS_CONN_STATUS_DRAINING_SUBS:
    case NATS_CONN_STATUS_DRAINING_PUBS:
        status.m_state = CBusStatus::EState::Connected;
        status.m_server = ConnectedUrl();
        break;
    case NATS_CONN_STATUS_CLOSED:
        status.m_state = CBusStatus::EState::Closed;
        break;
    default: // disconnected, connecting and reconnecting all wait for a server
        status.m_state = CBusStatus::EState::Reconnecting;
        break;
    }
    natsStatistics* statistics = nullptr;
    // If the statistics cannot be had, the reconnect count keeps its initial value and the rest of
    // the status is still filled.
    if (natsStatistics_Create(&statistics) == NATS_OK)
    {
        uint64_t reconnects = 0;
        if (natsConnection_GetStats(m_conn, statistics) == NATS_OK &&
            natsStatistics_GetCounts(statistics, nullptr, nullptr, nullptr, nullptr, &reconnects) == NATS_OK)
            status.m_reconnects = reconnects;
        natsStatistics_Destroy(statistics);
    }
    // While the connection is away the count comes from the health object, otherwise from the
    // library's own write buffer.
    const std::int64_t buffered = status.m_state == CBusStatus::EState::Reconnecting ? m_health.AwayBytes()
                                                                                      : natsConnection_Buffered(m_conn);
    // The library's -1 for a closed connection would turn into a huge number in the unsigned
    // field, so a negative count becomes 0.
    status.m_bufferedBytes = buffered > 0 ? static_cast<std::uint64_t>(buffered) : 0;
    return status;
}
