#include "messaging/nats/CNatsTransport.h"

#include "KVLocation.h"
#include "messaging/CAddressRules.h"
#include "messaging/CBusHealth.h"
#include "messaging/CBusLoss.h"
#include "messaging/CDropTrace.h"
#include "messaging/CStopDeadline.h"
#include "messaging/CVARO.h"
#include "messaging/VaroTypes.h"
#include "messaging/nats/CLocalRegistry.h"
#include "messaging/nats/CNatsCodec.h"
#include "messaging/nats/CNatsEventLoop.h"
#include "messaging/nats/CNatsSettings.h"
#include "trace/KVTrace.h"

#include <nats/nats.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <map>
#include <mutex>
#include <ostream>
#include <random>
#include <set>
#include <thread>

namespace
{
const KVString s_traceInstance("SystemTrace");
constexpr std::chrono::seconds s_closeWait(10);
// How often an outage that goes on is traced again.
constexpr std::chrono::seconds s_awayTraceInterval(10);
const std::string s_claimPrefix = "_VARO.UNIQUE.";
// What a protocol line holds besides its addresses: the operation, the
// numbers (a subscription's id, the sizes), the blanks and the line end, and
// for a UNIQUE claim its reply inbox.
constexpr std::size_t s_lineOverhead = 64;

void Trace(long level, const char* scope, const std::string& text)
{
    KVTraceScope trace(s_traceInstance, KVString(scope), 9);
    trace(level) << text << std::endl;
}

std::string StatusText(natsStatus status) { return natsStatus_GetText(status); }

// The one place a cnats failure becomes a CNXException. The texts come
// from the status table, never from the connection, so that no URL with
// credentials can slip into them.
[[noreturn]] void ThrowStatus(const char* context, natsStatus status, const std::string& what)
{
    throw CNXException(context, VARO_ERR_TRANSPORT, what + ": " + StatusText(status));
}

// A claim of a UNIQUE address, as the other clients see it.
enum EClaimState : int
{
    CLAIMING = 0,
    HELD = 1,
    YIELDED = 2
};
} // namespace

// Marks a call that waits for the server, so that the connection's loop
// writes what it asks to write at once.
class CWaitScope
{
public:
    explicit CWaitScope(CNatsEventLoop* loop) : m_loop(loop)
    {
        if (m_loop)
            m_loop->WaitStarted();
    }
    ~CWaitScope()
    {
        if (m_loop)
            CNatsEventLoop::WaitFinished();
    }
    CWaitScope(const CWaitScope&) = delete;
    CWaitScope& operator=(const CWaitScope&) = delete;

private:
    CNatsEventLoop* m_loop;
};

// Marks a publish for the connection's loop, which then lets a publish on a
// quiet connection, or the latest of a stream, be written by this thread
// once the publish is over.
class CSendScope
{
public:
    CSendScope(CNatsEventLoop* loop, std::size_t bytes) : m_loop(loop), m_bytes(bytes)
    {
        if (m_loop)
            m_loop->SendStarted();
    }
    ~CSendScope()
    {
        if (m_loop)
            m_loop->SendFinished(m_bytes);
    }
    CSendScope(const CSendScope&) = delete;
    CSendScope& operator=(const CSendScope&) = delete;

private:
    CNatsEventLoop* m_loop;
    std::size_t m_bytes;
};

struct CNatsTransport::CImpl
{
    struct CRegistration
    {
        CImpl* m_owner = nullptr;
        std::string m_name;
        std::string m_subject;
        unsigned long m_option = 0;
        natsSubscription* m_sub = nullptr;      // synchronous: drained by the loop thread
        natsSubscription* m_claimSub = nullptr; // asynchronous: OnClaim on a thread of the library's
        std::atomic<int> m_claimState {CLAIMING};
        // Copies from a SHARED registration rank after every plain one (see
        // FirstToDeliver).
        bool m_queue = false;
        // Another drained registration's subjects overlap this one's; under
        // the owner's m_drainMutex.
        bool m_overlapped = false;
        std::mutex m_dropMutex; // guards m_dropTrace
        CDropTrace m_dropTrace;
        // A subject the client answers itself (AddResponder): m_sub is then
        // asynchronous, and OnRequest answers on a thread of the library's.
        ITransport::CAnswer m_answer;

        std::mutex m_doneMutex;
        std::condition_variable m_done;
        int m_open = 0; // asynchronous subscriptions whose last callback may still run
    };

    IArrivalSink& m_sink;
    CNatsSettings m_settings;
    std::string m_clientName;
    natsConnection* m_conn = nullptr;
    natsOptions* m_opts = nullptr;

    // Never held across a wait on the network: the library's error
    // callback, Unregister and GetDroppedCount take it.
    mutable std::mutex m_mutex;
    std::map<std::string, std::unique_ptr<CRegistration>> m_registrations;
    // Names whose Register is under way outside m_mutex (subscribing, the
    // UNIQUE claim window, the flush); a second Register or an Unregister of
    // one of them, and a close, wait for m_pendingDone. Under m_mutex.
    std::set<std::string> m_pending;
    std::condition_variable m_pendingDone;
    std::vector<std::unique_ptr<CRegistration>> m_responders; // under m_mutex
    std::atomic<std::int64_t> m_droppedGone {0};

    std::mutex m_closedMutex;
    std::condition_variable m_closedSignal;
    bool m_closed = false;

    // The connection's health, as its callbacks see it. m_closing marks an
    // orderly close, whose disconnect is no outage and during which no
    // Register starts; m_away is read by every
    // send, so that only sends during an outage look at the buffer.
    std::atomic<bool> m_closing {false};
    std::atomic<bool> m_away {false};
    // The library does not say how much its outage buffer holds: the sends
    // that went into it are counted here, as the protocol lines they make.
    std::atomic<std::int64_t> m_awayBytes {0};
    std::atomic<bool> m_bufferHalfTraced {false};
    std::atomic<bool> m_bufferFullTraced {false};
    std::mutex m_healthMutex;
    std::string m_server;                               // under m_healthMutex: the last one connected to
    // Under m_healthMutex: the start of the outage, set by whichever of the
    // disconnect (on the callback thread) and the first failed round (on
    // the reconnect thread) comes first.
    std::chrono::steady_clock::time_point m_awaySince;
    bool m_awayKnown = false;
    std::chrono::steady_clock::time_point m_roundTraced; // under m_healthMutex
    std::minstd_rand m_jitter {std::random_device {}()}; // the library's reconnect thread only

    // Our own thread drives the socket (see CNatsEventLoop): a send is
    // written as soon as the loop sees it, and a receiver about to wait
    // writes what is buffered itself.
    std::unique_ptr<CNatsEventLoop> m_loop;

    // The registrations whose subscriptions the loop drains. The loop
    // thread takes no other lock of ours: a Register waits for the server's
    // answer, which only the loop can read.
    std::mutex m_drainMutex;
    std::vector<CRegistration*> m_drained; // in the order of registration
    std::size_t m_drainFirst = 0;          // the registration a drain starts with, in turn
    std::chrono::steady_clock::time_point m_nextDropCheck {}; // under m_drainMutex

    CImpl(const std::string& busUrl, IArrivalSink& sink)
        : m_sink(sink), m_settings(CNatsSettings::FromEnvironment(busUrl)), m_clientName(NewClientName())
    {
    }

    static std::string NewClientName()
    {
        natsInbox* inbox = nullptr;
        if (natsInbox_Create(&inbox) != NATS_OK)
            throw CVAROError(KV_LOCATION("CNatsTransport::CNatsTransport"), VARO_ERR_TRANSPORT,
                             "the NATS client library could not start (out of memory?)");
        std::string name(inbox);
        natsInbox_Destroy(inbox);
        return name.substr(name.rfind('.') + 1);
    }

    void Connect(const std::string& connectionName)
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
        if (s == NATS_OK)
            s = natsOptions_SetMaxReconnect(opts, -1);
        if (s == NATS_OK)
            s = natsOptions_SetCustomReconnectDelay(opts, &CImpl::OnReconnectDelay, this);
        if (s == NATS_OK)
            s = natsOptions_SetReconnectBufSize(opts, m_settings.m_reconnectBufferBytes);
        if (s == NATS_OK)
            s = natsOptions_SetMaxPendingMsgs(opts, m_settings.m_maxPendingMsgs);
        std::unique_ptr<CNatsEventLoop> loop = std::make_unique<CNatsEventLoop>(m_settings.m_writeGatherMicros, [this] { AfterRead(); });
        if (s == NATS_OK)
            s = loop->Install(opts);
        if (s == NATS_OK)
            s = natsOptions_SetErrorHandler(opts, &CImpl::OnAsyncError, this);
        if (s == NATS_OK)
            s = natsOptions_SetDisconnectedCB(opts, &CImpl::OnDisconnected, this);
        if (s == NATS_OK)
            s = natsOptions_SetReconnectedCB(opts, &CImpl::OnReconnected, this);
        if (s == NATS_OK)
            s = natsOptions_SetLameDuckModeCB(opts, &CImpl::OnLameDuck, this);
        if (s == NATS_OK)
            s = natsOptions_SetClosedCB(opts, &CImpl::OnClosed, this);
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
            s = natsOptions_SetUserCredentialsFromFiles(opts, m_settings.m_credsFile.c_str(), nullptr);
        }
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
            natsOptions_Destroy(opts);
            throw CVAROError(context, VARO_ERR_TRANSPORT,
                             std::string("NATS connection options refused ") + step + ": " + StatusText(s));
        }
        {
            std::lock_guard<std::mutex> lock(m_closedMutex);
            m_closed = false;
        }
        m_closing = false;
        m_away = false;
        {
            std::lock_guard<std::mutex> lock(m_healthMutex);
            m_awayKnown = false;
        }
        s = natsConnection_Connect(&m_conn, opts);
        if (s != NATS_OK)
        {
            m_conn = nullptr;
            loop->Stop();
            natsOptions_Destroy(opts);
            throw CVAROError(context, VARO_ERR_TRANSPORT,
                             "cannot connect to the bus " + m_settings.ShownUrls() + ": " + StatusText(s) +
                                 " (check VARO_BUS_URL, the credentials settings, and that the server runs)");
        }
        m_opts = opts;
        m_loop = std::move(loop);
        // A full arrival queue leaves arrivals in the subscriptions, whose
        // pending limit then applies; once the receiver has made room the
        // loop hands over the rest without waiting for the next read.
        m_sink.SetRoomCallback([this] { m_loop->Wake(); });
        const std::string server = ConnectedUrl();
        {
            std::lock_guard<std::mutex> lock(m_healthMutex);
            m_server = server;
        }
        Trace(3, context, "connected to the bus " + server + " as \"" + connectionName + "\"");
    }

    // Closes the connection; returns when no callback of it can run anymore.
    void Close()
    {
        if (!m_conn)
            return;
        m_closing = true;
        // A Register under way uses the connection until it ends; its wait
        // on the server is bounded by the claim window and the flush's
        // timeout. One that starts from now on finds m_closing set.
        {
            std::unique_lock<std::mutex> lock(m_mutex);
            m_pendingDone.wait(lock, [this] { return m_pending.empty(); });
        }
        // Sends are buffered and written by the loop: without a flush, what
        // was sent just before the close was accepted and then dropped. The
        // flush goes first, while the loop can still read its answer.
        // Within a stop the server's answer may wait behind a flood of
        // arrivals: the wait gets what the stop can spare, and what it does
        // not confirm is the stop's loss.
        if (natsConnection_Status(m_conn) == NATS_CONN_STATUS_CONNECTED)
        {
            const long long budgetMs =
                CStopDeadline::Budget(std::chrono::milliseconds(m_settings.m_connectTimeoutMs)).count();
            const int unconfirmed = natsConnection_Buffered(m_conn);
            natsStatus s = NATS_TIMEOUT;
            if (budgetMs > 0)
            {
                const CWaitScope waiting(m_loop.get());
                s = natsConnection_FlushTimeout(m_conn, budgetMs);
            }
            if (s == NATS_TIMEOUT)
                Trace(1, KV_LOCATION("CNatsTransport::Close"),
                      "messages sent just before the close may be lost: the server did not confirm them within " +
                          std::to_string(budgetMs) + " ms (" + std::to_string(std::max(unconfirmed, 0)) +
                          " byte(s) not yet written at the close)");
            else if (s != NATS_OK)
                Trace(1, KV_LOCATION("CNatsTransport::Close"),
                      "messages sent just before the close may be lost: the flush failed: " + StatusText(s));
        }
        // The library closes the socket on the calling thread, and a read
        // under way holds subscriptions the close takes out: the loop ends
        // first, and a receiver that makes room no longer wakes it.
        m_sink.SetRoomCallback({});
        m_loop->Stop();
        natsConnection_Close(m_conn);
        {
            std::unique_lock<std::mutex> lock(m_closedMutex);
            if (!m_closedSignal.wait_for(lock, s_closeWait, [this] { return m_closed; }))
                Trace(1, KV_LOCATION("CNatsTransport::Close"), "the bus connection did not report its close in time");
        }
        std::map<std::string, std::unique_ptr<CRegistration>> registrations;
        std::vector<std::unique_ptr<CRegistration>> responders;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            registrations.swap(m_registrations);
            responders.swap(m_responders);
        }
        for (auto& entry : registrations)
            Release(std::move(entry.second));
        for (auto& responder : responders)
            Release(std::move(responder));
        natsConnection_Destroy(m_conn);
        m_conn = nullptr;
        m_loop.reset();
        natsOptions_Destroy(m_opts);
        m_opts = nullptr;
    }

    std::string ConnectedUrl() const
    {
        char url[512] = {0};
        if (natsConnection_GetConnectedUrl(m_conn, url, sizeof url) != NATS_OK)
            return m_settings.ShownUrls();
        return RedactUrl(url);
    }

    // --- subscriptions -----------------------------------------------------

    // With a handler, the library calls it on a thread of its own; without
    // one, the subscription is the loop's to drain (see AfterRead).
    natsSubscription* Subscribe(CRegistration& reg, const std::string& subject, const char* queue,
                                natsMsgHandler handler)
    {
        CheckLine(subject.size() + (queue ? std::strlen(queue) : 0), reg.m_name, KV_LOCATION("CNatsTransport::Register"),
                  "Register");
        natsSubscription* sub = nullptr;
        natsStatus s;
        if (handler == nullptr)
            s = queue ? natsConnection_QueueSubscribeSync(&sub, m_conn, subject.c_str(), queue)
                      : natsConnection_SubscribeSync(&sub, m_conn, subject.c_str());
        else
            s = queue ? natsConnection_QueueSubscribe(&sub, m_conn, subject.c_str(), queue, handler, &reg)
                      : natsConnection_Subscribe(&sub, m_conn, subject.c_str(), handler, &reg);
        // The library's default bound in bytes does not hold once the bound
        // in messages is set; a registration left to pile up while the
        // arrival queue is full would hold every byte a flood brings.
        if (s == NATS_OK && handler == nullptr)
            s = natsSubscription_SetPendingLimits(sub, m_settings.m_maxPendingMsgs, m_settings.m_maxPendingBytes);
        if (s == NATS_OK && handler != nullptr)
        {
            std::lock_guard<std::mutex> lock(reg.m_doneMutex);
            ++reg.m_open;
            s = natsSubscription_SetOnCompleteCB(sub, &CImpl::OnSubscriptionDone, &reg);
            if (s != NATS_OK)
                --reg.m_open;
        }
        if (s != NATS_OK)
        {
            if (sub)
            {
                natsSubscription_Unsubscribe(sub);
                DestroyUnsubscribed(sub);
            }
            ThrowStatus(KV_LOCATION("CNatsTransport::Register"), s,
                        "cannot subscribe to \"" + subject + "\" for the registration of \"" + reg.m_name + "\"");
        }
        return sub;
    }

    // Ends the registration's subscriptions once the loop no longer takes
    // from them, and waits until the claim's callbacks are over, so that the
    // record can go. A callback that does not end in time keeps its record
    // alive for good rather than run on freed memory.
    void Release(std::unique_ptr<CRegistration> reg)
    {
        if (reg->m_option == VARO_REG_LOCAL)
        {
            CLocalRegistry::Get().Remove(this, reg->m_name);
            return;
        }
        StopDraining(*reg);
        const auto dropped = NoteDropped(*reg, true);
        // What a responder lost was no arrival of the client's.
        if (!reg->m_answer)
            m_droppedGone += dropped;
        for (natsSubscription* sub : {reg->m_sub, reg->m_claimSub})
            if (sub)
                natsSubscription_Unsubscribe(sub);
        {
            std::unique_lock<std::mutex> lock(reg->m_doneMutex);
            CRegistration* raw = reg.get();
            if (!reg->m_done.wait_for(lock, s_closeWait, [raw] { return raw->m_open == 0; }))
            {
                Trace(1, KV_LOCATION("CNatsTransport::Unregister"),
                      "a message callback of \"" + reg->m_name + "\" did not end in time; its record is kept");
                reg.release();
                return;
            }
        }
        for (natsSubscription* sub : {reg->m_sub, reg->m_claimSub})
            if (sub)
                DestroyUnsubscribed(sub);
    }

    // For a subscription that is out of the connection already (by an
    // unsubscribe or the connection's close): see CNatsEventLoop::WaitOutRead.
    void DestroyUnsubscribed(natsSubscription* sub)
    {
        if (m_loop)
            m_loop->WaitOutRead();
        natsSubscription_Destroy(sub);
    }

    std::int64_t DroppedOf(const CRegistration& reg) const
    {
        std::int64_t dropped = 0;
        if (reg.m_sub)
            natsSubscription_GetDropped(reg.m_sub, &dropped);
        return dropped;
    }

    // Traces the registration's drops when a line is due; gives the count.
    std::int64_t NoteDropped(CRegistration& reg, bool final)
    {
        const std::int64_t dropped = DroppedOf(reg);
        std::uint64_t sinceLast = 0;
        bool due = false;
        {
            std::lock_guard<std::mutex> lock(reg.m_dropMutex);
            due = reg.m_dropTrace.Due(static_cast<std::uint64_t>(dropped), final, sinceLast);
        }
        if (due)
            CDropTrace::Write(reg.m_subject, sinceLast, static_cast<std::uint64_t>(dropped));
        return dropped;
    }

    // --- UNIQUE ------------------------------------------------------------

    // A registration of a batch on its way, with what became of it.
    struct CStarted
    {
        CRegistrationRequest* m_request;
        std::unique_ptr<CRegistration> m_reg;
        std::string m_holder; // of a UNIQUE address: who answered that it holds it
    };

    static void Failed(CStarted& started) { started.m_request->m_error = std::current_exception(); }

    // Asks the bus once, for every UNIQUE registration of a batch together,
    // who holds its address: each claim goes out with a reply subject of
    // its own, and one claim window covers them all.
    void Claim(std::vector<CStarted*>& claims)
    {
        const char* context = KV_LOCATION("CNatsTransport::Register");
        std::vector<CStarted*> asked;
        for (CStarted* started : claims)
        {
            CRegistration& reg = *started->m_reg;
            try
            {
                if (natsConnection_Status(m_conn) != NATS_CONN_STATUS_CONNECTED)
                    throw CNXException(context, VARO_ERR_TRANSPORT,
                                       "cannot register \"" + reg.m_name +
                                           "\" as UNIQUE while the bus is unreachable: no holder could answer; retry later");
                reg.m_claimSub = Subscribe(reg, s_claimPrefix + reg.m_name, nullptr, &CImpl::OnClaim);
                asked.push_back(started);
            }
            catch (...)
            {
                Failed(*started);
            }
        }
        if (asked.empty())
            return;

        natsInbox* inbox = nullptr;
        natsSubscription* answers = nullptr;
        natsStatus s = natsInbox_Create(&inbox);
        const std::string replies = s == NATS_OK ? std::string(inbox) + "." : std::string();
        if (s == NATS_OK)
            s = natsConnection_SubscribeSync(&answers, m_conn, (replies + "*").c_str());
        for (std::size_t i = 0; s == NATS_OK && i < asked.size(); ++i)
            s = natsConnection_PublishRequestString(m_conn, (s_claimPrefix + asked[i]->m_reg->m_name).c_str(),
                                                    (replies + std::to_string(i)).c_str(), m_clientName.c_str());
        std::size_t open = asked.size();
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(m_settings.m_uniqueClaimMs);
        {
            const CWaitScope waiting(m_loop.get());
            while (s == NATS_OK && open > 0)
            {
                const auto left =
                    std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
                if (left.count() <= 0)
                    break;
                natsMsg* answer = nullptr;
                const natsStatus next = natsSubscription_NextMsg(&answer, answers, left.count());
                if (next == NATS_TIMEOUT)
                    break;
                if (next != NATS_OK)
                {
                    s = next;
                    break;
                }
                const std::string subject = natsMsg_GetSubject(answer);
                const std::string text(natsMsg_GetData(answer), static_cast<std::size_t>(natsMsg_GetDataLength(answer)));
                natsMsg_Destroy(answer);
                const std::size_t index = std::strtoul(subject.c_str() + replies.size(), nullptr, 10);
                if (index >= asked.size() || !asked[index]->m_holder.empty())
                    continue;
                const std::size_t blank = text.find(' ');
                const std::string state = text.substr(0, blank);
                const std::string other = blank == std::string::npos ? std::string() : text.substr(blank + 1);
                // Of two clients claiming at once, the one with the smaller name wins.
                if (state == "held" || (state == "claiming" && other < m_clientName))
                {
                    asked[index]->m_holder = other;
                    --open;
                }
            }
        }
        if (answers)
        {
            natsSubscription_Unsubscribe(answers);
            DestroyUnsubscribed(answers);
        }
        natsInbox_Destroy(inbox);
        for (CStarted* started : asked)
        {
            CRegistration& reg = *started->m_reg;
            try
            {
                if (s != NATS_OK)
                    ThrowStatus(context, s, "cannot ask the bus who holds the UNIQUE address \"" + reg.m_name + "\"");
                int expected = CLAIMING;
                if (started->m_holder.empty() && !reg.m_claimState.compare_exchange_strong(expected, HELD))
                    started->m_holder = "a client claiming it at the same time";
                if (!started->m_holder.empty())
                    throw CNXException(context, VARO_ERR_UNIQUE,
                                       "the UNIQUE address \"" + reg.m_name + "\" is held by another client (" +
                                           started->m_holder + "); it is free once that client unregisters it or ends");
            }
            catch (...)
            {
                Failed(*started);
            }
        }
    }

    // --- registering -------------------------------------------------------

    // Each name of the batch at most once; the others are left to the caller.
    // Under m_mutex, once no name of the batch has a Register under way.
    void StartRegistering(std::vector<CRegistrationRequest*>& batch, std::vector<CStarted>& started)
    {
        const char* context = KV_LOCATION("CNatsTransport::Register");
        for (CRegistrationRequest* request : batch)
        {
            const std::string& name = request->m_name;
            const unsigned long option = request->m_option;
            const auto found = m_registrations.find(name);
            if (found != m_registrations.end())
            {
                if (found->second->m_option != option)
                    request->m_error = std::make_exception_ptr(CNXException(
                        context, VARO_ERR_OPTION,
                        "\"" + name + "\" is already registered with option " + std::to_string(found->second->m_option) +
                            "; unregister it before registering it with " + std::to_string(option)));
                continue;
            }
            if (m_closing || !m_conn)
            {
                request->m_error = std::make_exception_ptr(CNXException(
                    context, VARO_ERR_TRANSPORT, "the bus connection is closed; cannot register \"" + name + "\""));
                continue;
            }
            m_pending.insert(name);
            auto reg = std::make_unique<CRegistration>();
            reg->m_owner = this;
            reg->m_name = name;
            reg->m_subject = name;
            reg->m_option = option;
            started.push_back(CStarted {request, std::move(reg), std::string()});
        }
    }

    void Subscribe(CStarted& started)
    {
        CRegistration& reg = *started.m_reg;
        const std::string& name = reg.m_name;
        switch (reg.m_option)
        {
        case VARO_REG_SUBSCRIBED:
        case VARO_REG_UNIQUE:
            reg.m_sub = Subscribe(reg, name, nullptr, nullptr);
            break;
        case VARO_REG_SHARED:
            reg.m_queue = true;
            reg.m_sub = Subscribe(reg, name, name.c_str(), nullptr);
            break;
        case VARO_REG_PEER:
            CAddressRules::CompletePeerName(name, m_clientName, reg.m_subject);
            reg.m_sub = Subscribe(reg, reg.m_subject, nullptr, nullptr);
            break;
        case VARO_REG_LOCAL:
            CLocalRegistry::Get().Add(this, name, m_sink);
            break;
        default:
            throw CNXException(KV_LOCATION("CNatsTransport::Register"), VARO_ERR_OPTION,
                               "register option " + std::to_string(reg.m_option) + " for \"" + name +
                                   "\" is not one of SHARED (4), UNIQUE (8), SUBSCRIBED (16), PEER (18), LOCAL (64)");
        }
        if (reg.m_sub)
            StartDraining(reg);
    }

    // Registers the lot with one wait on the network for the UNIQUE claims
    // and one flush, holding m_mutex across neither: the library's error
    // callback, Unregister and GetDroppedCount go on meanwhile.
    void RegisterAll(std::vector<CRegistrationRequest>& requests)
    {
        std::vector<CRegistrationRequest*> batch;
        std::vector<CRegistrationRequest*> again; // a name the batch holds twice, registered after it
        {
            std::set<std::string> names;
            for (CRegistrationRequest& request : requests)
                (names.insert(request.m_name).second ? batch : again).push_back(&request);
        }
        std::vector<CStarted> started;
        {
            std::unique_lock<std::mutex> lock(m_mutex);
            // Registers of one name on two threads decide as if one came
            // after the other.
            m_pendingDone.wait(lock, [&] {
                return std::none_of(batch.begin(), batch.end(),
                                    [&](const CRegistrationRequest* r) { return m_pending.count(r->m_name) > 0; });
            });
            StartRegistering(batch, started);
        }

        std::vector<CStarted*> claims;
        for (CStarted& entry : started)
            if (entry.m_reg->m_option == VARO_REG_UNIQUE)
                claims.push_back(&entry);
        Claim(claims);
        bool subscribed = false;
        for (CStarted& entry : started)
        {
            if (entry.m_request->m_error)
                continue;
            try
            {
                Subscribe(entry);
                subscribed = subscribed || entry.m_reg->m_option != VARO_REG_LOCAL;
            }
            catch (...)
            {
                Failed(entry);
            }
        }
        // The subscriptions are known to the server before Register returns,
        // so that a send right after it reaches this client.
        if (subscribed)
        {
            const CWaitScope waiting(m_loop.get());
            natsConnection_FlushTimeout(m_conn, m_settings.m_connectTimeoutMs);
        }

        // Released first: a UNIQUE claim that failed must not answer the
        // claim of a Register that waits for the name.
        for (CStarted& entry : started)
        {
            if (entry.m_request->m_error)
                Release(std::move(entry.m_reg));
            else
                Trace(3, KV_LOCATION("CNatsTransport::Register"),
                      "registered \"" + entry.m_reg->m_subject + "\" with option " +
                          std::to_string(entry.m_reg->m_option));
        }
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            for (CStarted& entry : started)
            {
                if (entry.m_reg)
                    m_registrations.emplace(entry.m_request->m_name, std::move(entry.m_reg));
                m_pending.erase(entry.m_request->m_name);
            }
            m_pendingDone.notify_all();
        }
        for (CRegistrationRequest* request : again)
        {
            std::vector<CRegistrationRequest> one {{request->m_name, request->m_option, nullptr}};
            RegisterAll(one);
            request->m_error = one.front().m_error;
        }
    }

    // --- arrivals, on the loop thread ------------------------------------

    // Hands what the reads brought for each registration to the client. The
    // registrations' subscriptions have no delivery thread of the
    // library's: the loop thread that read the messages takes them out
    // itself and queues them as they are, for the receiver to decode, so
    // that an arrival crosses one thread boundary (to the receiver), as it
    // does for a plain cnats callback, and the loop is soon back at reading.
    //
    // No more than the arrival queue has room for is taken out: the rest
    // waits in the subscriptions, whose pending limit drops and counts what
    // exceeds it, as for any slow subscriber of the library. Each drain
    // starts with the next registration in turn, so that a flooded one does
    // not take all the room every time.
    void AfterRead()
    {
        std::lock_guard<std::mutex> lock(m_drainMutex);
        CHandOver handOver(m_sink);
        CArrivalRoom room = m_sink.Room();
        const std::size_t count = m_drained.size();
        for (std::size_t n = 0; n < count; ++n)
        {
            CRegistration* reg = m_drained[(m_drainFirst + n) % count];
            for (;;)
            {
                if (room.m_messages == 0 || room.m_bytes == 0)
                {
                    // The receiver may have taken some meanwhile; if not,
                    // this asking marks the queue for the room callback.
                    handOver.Flush();
                    room = m_sink.Room();
                    if (room.m_messages == 0 || room.m_bytes == 0)
                        break;
                }
                natsMsg* msg = nullptr;
                const natsStatus s = natsSubscription_NextMsg(&msg, reg->m_sub, 0);
                // A request sent where nobody is registered comes back from
                // the server as an empty status message on the reply
                // subject, which the library takes out and reports: it is no
                // message of any sender, so nothing is handed on.
                if (s == NATS_NO_RESPONDERS)
                {
                    Trace(3, KV_LOCATION("CNatsTransport::Drain"),
                          "no registrant answered a request whose reply goes to \"" + reg->m_subject + "\"");
                    continue;
                }
                // The library tells once that it dropped some (they are
                // counted); the messages it kept follow.
                if (s == NATS_SLOW_CONSUMER)
                    continue;
                if (s != NATS_OK)
                    break; // NATS_TIMEOUT: nothing more; otherwise closed
                if (reg->m_overlapped && !FirstToDeliver(*reg, natsMsg_GetSubject(msg)))
                {
                    natsMsg_Destroy(msg); // another registration of this client delivers its copy
                    continue;
                }
                const std::size_t bytes = static_cast<std::size_t>(natsMsg_GetDataLength(msg));
                handOver.Add(msg, bytes);
                --room.m_messages;
                room.m_bytes -= std::min(bytes, room.m_bytes);
            }
        }
        if (count != 0)
            m_drainFirst = (m_drainFirst + 1) % count;
        TraceDropsWhenDue();
    }

    // The server sends a client one copy of a message for each of its
    // subscriptions that match, and the client's receiver hands each copy
    // to every matching handler: of the copies one is delivered, the one of
    // the registration that ranks first among those matching the subject.
    // Plain registrations rank first, in the order they were made, since
    // each of them is sent every message; SHARED ones after them, for their
    // queue group may give the message to another client. Under
    // m_drainMutex.
    bool FirstToDeliver(const CRegistration& reg, const char* subject) const
    {
        for (const bool queue : {false, true})
            for (const CRegistration* other : m_drained)
                if (other->m_queue == queue && CAddressRules::Matches(other->m_subject, subject))
                    return other == &reg;
        return true;
    }

    // Under m_drainMutex.
    bool OverlapsAnother(const CRegistration& reg) const
    {
        return std::any_of(m_drained.begin(), m_drained.end(), [&reg](const CRegistration* other) {
            return other != &reg && CAddressRules::Overlap(other->m_subject, reg.m_subject);
        });
    }

    // The drops the library counted on each registration are traced from
    // here, at most once a second each: the library reports a slow consumer
    // once when it starts to drop, not for every drop. Under m_drainMutex.
    void TraceDropsWhenDue()
    {
        const auto now = std::chrono::steady_clock::now();
        if (now < m_nextDropCheck)
            return;
        m_nextDropCheck = now + std::chrono::milliseconds(250);
        for (CRegistration* reg : m_drained)
            NoteDropped(*reg, false);
    }

    // Hands drained messages to the client in batches, one queue lock for
    // each.
    class CHandOver
    {
    public:
        explicit CHandOver(IArrivalSink& sink) : m_sink(sink) {}
        CHandOver(const CHandOver&) = delete;
        CHandOver& operator=(const CHandOver&) = delete;
        ~CHandOver() { Flush(); }

        void Add(natsMsg* msg, std::size_t bytes)
        {
            m_batch[m_count].m_raw = msg;
            m_batch[m_count].m_decode = &DecodeArrival;
            m_batch[m_count].m_release = &ReleaseArrival;
            m_batch[m_count].m_bytes = bytes;
            if (++m_count == s_batch)
                Flush();
        }

        void Flush()
        {
            // The sink took the arrivals over even when it throws; tracing
            // runs in a destructor, so nothing may escape.
            const std::size_t count = m_count;
            m_count = 0;
            try
            {
                m_sink.DeliverRaw(m_batch, count);
            }
            catch (const std::exception& error)
            {
                Lost(count, error.what());
            }
            catch (...)
            {
                Lost(count, "an unknown exception");
            }
        }

    private:
        static void Lost(std::size_t count, const char* reason) noexcept
        {
            char lost[64];
            std::snprintf(lost, sizeof lost, "up to %zu messages were lost", count);
            TraceLoss(lost, reason);
        }

        static constexpr std::size_t s_batch = 64;
        IArrivalSink& m_sink;
        CRawArrival m_batch[s_batch];
        std::size_t m_count = 0;
    };

    static void ReleaseArrival(void* raw) { natsMsg_Destroy(static_cast<natsMsg*>(raw)); }

    static bool DecodeArrival(void* raw, CNXMessage& message)
    {
        natsMsg* msg = static_cast<natsMsg*>(raw);
        try
        {
            CNatsCodec::Decode(msg, message);
            natsMsg_Destroy(msg);
            return true;
        }
        catch (const std::exception& error)
        {
            // Out of memory: the text goes into a buffer of its own, so that
            // the message is released before anything is allocated.
            char lost[160];
            std::snprintf(lost, sizeof lost, "a message on \"%.127s\" was lost", natsMsg_GetSubject(msg));
            natsMsg_Destroy(msg);
            TraceLoss(lost, error.what());
            return false;
        }
    }

    // A loss, traced where memory may have run out and nothing may escape.
    static void TraceLoss(const char* lost, const char* reason) noexcept
    {
        try
        {
            Trace(1, KV_LOCATION("CNatsTransport::HandOver"), std::string(lost) + ": " + reason);
        }
        catch (...)
        {
        }
    }

    void StartDraining(CRegistration& reg)
    {
        std::lock_guard<std::mutex> lock(m_drainMutex);
        // Only the pairs with the new registration can change: marking every
        // pair again made a start-up with many subjects cubic in their number.
        reg.m_overlapped = false;
        for (CRegistration* other : m_drained)
            if (CAddressRules::Overlap(other->m_subject, reg.m_subject))
                other->m_overlapped = reg.m_overlapped = true;
        m_drained.push_back(&reg);
    }

    // Once it returns, the loop no longer touches the registration.
    void StopDraining(CRegistration& reg)
    {
        std::lock_guard<std::mutex> lock(m_drainMutex);
        m_drained.erase(std::remove(m_drained.begin(), m_drained.end(), &reg), m_drained.end());
        for (CRegistration* other : m_drained)
            if (other->m_overlapped && CAddressRules::Overlap(other->m_subject, reg.m_subject))
                other->m_overlapped = OverlapsAnother(*other);
    }

    // --- callbacks from the client library's threads -----------------------

    static void OnClaim(natsConnection* nc, natsSubscription*, natsMsg* msg, void* closure)
    {
        auto* reg = static_cast<CRegistration*>(closure);
        const char* replySubject = natsMsg_GetReply(msg);
        const std::string reply(replySubject ? replySubject : "");
        const std::string claimant(natsMsg_GetData(msg), static_cast<std::size_t>(natsMsg_GetDataLength(msg)));
        natsMsg_Destroy(msg);
        const std::string& self = reg->m_owner->m_clientName;
        if (reply.empty() || claimant == self)
            return;
        int state = reg->m_claimState.load();
        if (state == CLAIMING && claimant < self && reg->m_claimState.compare_exchange_strong(state, YIELDED))
            state = YIELDED;
        if (state == YIELDED)
            return;
        const std::string answer = (state == HELD ? "held " : "claiming ") + self;
        natsConnection_PublishString(nc, reply.c_str(), answer.c_str());
    }

    static void OnRequest(natsConnection* nc, natsSubscription*, natsMsg* msg, void* closure)
    {
        auto* reg = static_cast<CRegistration*>(closure);
        const char* replySubject = natsMsg_GetReply(msg);
        const std::string reply(replySubject ? replySubject : "");
        const std::string subject(natsMsg_GetSubject(msg));
        natsMsg_Destroy(msg);
        if (reply.empty())
            return;
        std::string answer;
        try
        {
            answer = reg->m_answer(subject);
        }
        catch (const std::exception& error)
        {
            Trace(1, KV_LOCATION("CNatsTransport::OnRequest"),
                  "no answer to a request on \"" + subject + "\": " + error.what());
            return;
        }
        if (answer.empty())
            return;
        // Written by the loop as soon as it sees it, as every write of a
        // library thread is; the loop may already be stopping here.
        const natsStatus s =
            natsConnection_Publish(nc, reply.c_str(), answer.data(), static_cast<int>(answer.size()));
        if (s != NATS_OK)
            Trace(2, KV_LOCATION("CNatsTransport::OnRequest"),
                  "the answer to a request on \"" + subject + "\" was not sent: " + StatusText(s));
    }

    static void OnSubscriptionDone(void* closure)
    {
        auto* reg = static_cast<CRegistration*>(closure);
        std::lock_guard<std::mutex> lock(reg->m_doneMutex);
        --reg->m_open;
        reg->m_done.notify_all();
    }

    static void OnAsyncError(natsConnection*, natsSubscription* sub, natsStatus err, void* closure)
    {
        auto* self = static_cast<CImpl*>(closure);
        if (err != NATS_SLOW_CONSUMER || !sub)
        {
            Trace(1, KV_LOCATION("CNatsTransport::OnAsyncError"), "bus error: " + StatusText(err));
            return;
        }
        std::lock_guard<std::mutex> lock(self->m_mutex);
        for (auto& entry : self->m_registrations)
            if (entry.second->m_sub == sub)
                self->NoteDropped(*entry.second, false);
    }

    static void OnDisconnected(natsConnection*, void* closure)
    {
        auto* self = static_cast<CImpl*>(closure);
        const char* scope = KV_LOCATION("CNatsTransport::OnDisconnected");
        std::string server;
        {
            std::lock_guard<std::mutex> lock(self->m_healthMutex);
            server = self->m_server;
            if (!self->m_closing)
                self->StartOutageLocked(std::chrono::steady_clock::now());
        }
        if (self->m_closing)
        {
            CBusHealth::Write(3, scope, "disconnected from the bus " + server + ": the connection is being closed");
            return;
        }
        self->m_awayBytes = 0;
        self->m_bufferHalfTraced = false;
        self->m_bufferFullTraced = false;
        self->m_away = true;
        CBusHealth::Write(2, scope,
                          "disconnected from the bus " + server + "; reconnecting to " + self->m_settings.ShownUrls() +
                              ", and buffering up to " + std::to_string(self->m_settings.m_reconnectBufferBytes) +
                              " bytes of sends meanwhile");
    }

    void StartOutageLocked(std::chrono::steady_clock::time_point now)
    {
        if (m_awayKnown)
            return;
        m_awayKnown = true;
        m_awaySince = now;
        m_roundTraced = now;
    }

    // Called by the library each time it has tried every server in vain:
    // the wait before the next round, and a line now and then that the bus
    // is still away, which a supervisor's log would otherwise not show.
    static int64_t OnReconnectDelay(natsConnection*, int attempts, void* closure)
    {
        auto* self = static_cast<CImpl*>(closure);
        bool due = false;
        std::chrono::steady_clock::duration away {};
        {
            std::lock_guard<std::mutex> lock(self->m_healthMutex);
            // Read under the lock: a disconnect on the callback thread may
            // start the outage just before, and must not lie in our future.
            const auto now = std::chrono::steady_clock::now();
            self->StartOutageLocked(now);
            away = now - self->m_awaySince;
            if (attempts == 1 || now - self->m_roundTraced >= s_awayTraceInterval)
            {
                self->m_roundTraced = now;
                due = true;
            }
        }
        if (due)
            CBusHealth::Write(2, KV_LOCATION("CNatsTransport::OnReconnectDelay"),
                              "no bus server reachable: " + std::to_string(attempts) +
                                  " round(s) of reconnect attempts to " + self->m_settings.ShownUrls() + " failed in " +
                                  CBusHealth::Seconds(away) + "; still trying");
        // As the library's own wait would be: the configured wait, and a
        // jitter that keeps many clients from coming back all at once.
        const bool tls = !(self->m_settings.m_tlsCa.empty() && self->m_settings.m_tlsCert.empty());
        std::uniform_int_distribution<int64_t> jitter(0, tls ? 1000 : 100);
        return self->m_settings.m_reconnectWaitMs + jitter(self->m_jitter);
    }

    static void OnReconnected(natsConnection*, void* closure)
    {
        auto* self = static_cast<CImpl*>(closure);
        const std::string server = self->ConnectedUrl();
        std::chrono::steady_clock::duration away {};
        {
            std::lock_guard<std::mutex> lock(self->m_healthMutex);
            self->m_server = server;
            away = std::chrono::steady_clock::now() - self->m_awaySince;
            self->m_awayKnown = false;
        }
        self->m_away = false;
        CBusHealth::Write(2, KV_LOCATION("CNatsTransport::OnReconnected"),
                          "reconnected to the bus " + server + " after " + CBusHealth::Seconds(away) +
                              " away; every registration is in force again");
    }

    static void OnLameDuck(natsConnection*, void* closure)
    {
        auto* self = static_cast<CImpl*>(closure);
        CBusHealth::Write(2, KV_LOCATION("CNatsTransport::OnLameDuck"),
                          "the bus server " + self->ConnectedUrl() +
                              " entered lame duck mode; the client moves to another server when it closes");
    }

    // A send during an outage: the buffer it went into, once at half and
    // once full, so that an operator sees the loss coming.
    __attribute__((noinline, cold)) void NoteBuffered(natsStatus s, const CNXMessage& message)
    {
        const char* scope = KV_LOCATION("CNatsTransport::Send");
        const std::string limit = std::to_string(m_settings.m_reconnectBufferBytes);
        if (s == NATS_INSUFFICIENT_BUFFER)
        {
            if (!m_bufferFullTraced.exchange(true))
                CBusHealth::Write(2, scope,
                                  "the outage buffer of " + limit +
                                      " bytes (VARO_BUS_RECONNECT_BUFFER) is full: sends fail until the bus is back");
            return;
        }
        if (s != NATS_OK)
            return;
        // "PUB <subject> [<reply> ]<size>\r\n<contents>\r\n"; headers add
        // a little more than this counts.
        const std::string& contents = message.Contents();
        const std::int64_t line = 4 + static_cast<std::int64_t>(message.Destination().size()) + 1 +
                                  (message.Reply().empty() ? 0 : static_cast<std::int64_t>(message.Reply().size()) + 1) +
                                  static_cast<std::int64_t>(std::to_string(contents.size()).size()) + 2 +
                                  static_cast<std::int64_t>(contents.size()) + 2;
        const std::int64_t buffered = m_awayBytes.fetch_add(line) + line;
        if (buffered * 2 >= m_settings.m_reconnectBufferBytes && !m_bufferHalfTraced.exchange(true))
            CBusHealth::Write(2, scope,
                              "the outage buffer is half full: " + std::to_string(buffered) + " of " + limit +
                                  " bytes (VARO_BUS_RECONNECT_BUFFER) of sends held for the bus's return");
    }

    static void OnClosed(natsConnection* nc, void* closure)
    {
        auto* self = static_cast<CImpl*>(closure);
        if (!self->m_closing)
        {
            // The library gives up on a connection the server closed for a
            // protocol error or a login it no longer takes: nothing arrives
            // and every send fails from now on.
            const char* reason = nullptr;
            natsConnection_GetLastError(nc, &reason);
            const std::string why = std::string(reason && *reason ? reason : "no reason given").substr(0, 200);
            CBusHealth::Write(1, KV_LOCATION("CNatsTransport::OnClosed"),
                              "the bus connection to " + self->m_settings.ShownUrls() +
                                  " is closed for good and the client library will not reopen it (" + why +
                                  "); nothing arrives and every send fails until the service is restarted");
            CBusLoss::Report("the connection to " + self->m_settings.ShownUrls() + " was closed (" + why + ")");
        }
        std::lock_guard<std::mutex> lock(self->m_closedMutex);
        self->m_closed = true;
        self->m_closedSignal.notify_all();
    }

    // --- sending -----------------------------------------------------------

    void Send(const CNXMessage& message, const char* context, const char* use)
    {
        if (CLocalRegistry::Deliver(message))
            return;
        const std::string& destination = message.Destination();
        const char* reply = message.Reply().empty() ? nullptr : message.Reply().c_str();
        const void* data = message.Contents().data();
        const int length = static_cast<int>(message.Contents().size());
        CheckLine(destination.size() + message.Reply().size(), destination, context, use);
        // Near enough for when to write: the protocol line adds a few dozen
        // bytes, headers more.
        CSendScope sending(m_loop.get(), destination.size() + message.Reply().size() + message.Contents().size());
        natsStatus s;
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
            natsMsg_Destroy(msg);
        }
        if (m_away.load(std::memory_order_relaxed))
            NoteBuffered(s, message);
        if (s != NATS_OK)
            SendFailed(s, destination, context, use);
    }

    // Out of line, so that the texts' strings cost the sending path nothing.
    [[noreturn]] __attribute__((noinline, cold)) void SendFailed(natsStatus s, const std::string& destination,
                                                                 const char* context, const char* use) const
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
        ThrowStatus(context, s, std::string(use) + " to \"" + destination + "\" failed");
    }

    // The server closes a connection that sends a longer protocol line than
    // it takes, and the client library does not reopen it: such an address
    // is refused before it goes out.
    void CheckLine(std::size_t addressBytes, const std::string& address, const char* context, const char* use) const
    {
        if (addressBytes + s_lineOverhead > static_cast<std::size_t>(m_settings.m_maxControlLine))
            LineTooLong(addressBytes, address, context, use);
    }

    [[noreturn]] __attribute__((noinline, cold)) void LineTooLong(std::size_t addressBytes, const std::string& address,
                                                                  const char* context, const char* use) const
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
};

namespace
{
// Makes nats:// bus URLs open this transport.
struct CNatsSchemeRegistrar
{
    CNatsSchemeRegistrar() { CTransportRegistry::AddScheme("nats", &CNatsTransport::Open); }
} s_natsScheme;
} // namespace

CNatsTransport::CNatsTransport(const std::string& busUrl, IArrivalSink& sink)
    : m_impl(std::make_unique<CImpl>(busUrl, sink))
{
    m_impl->Connect("varo " + m_impl->m_clientName);
}

CNatsTransport::~CNatsTransport()
{
    CLocalRegistry::Get().RemoveAll(m_impl.get());
    m_impl->Close();
}

std::unique_ptr<ITransport> CNatsTransport::Open(const std::string& busUrl, IArrivalSink& sink)
{
    return std::make_unique<CNatsTransport>(busUrl, sink);
}

void CNatsTransport::SetProgInfo(const std::string& contact, const std::string& description)
{
    const char* context = KV_LOCATION("CNatsTransport::SetProgInfo");
    std::string name = contact;
    if (!description.empty())
        name += (name.empty() ? "" : " - ") + description;
    if (name.empty())
        return;
    {
        std::lock_guard<std::mutex> lock(m_impl->m_mutex);
        if (!m_impl->m_registrations.empty() || !m_impl->m_pending.empty() || !m_impl->m_responders.empty())
        {
            Trace(2, context, "SetProgInfo after Register: the bus connection keeps its name");
            return;
        }
    }
    // The name is fixed when a connection opens; nothing is registered yet,
    // so a fresh connection loses nothing.
    m_impl->Close();
    try
    {
        m_impl->Connect(name);
    }
    catch (const CNXException& error)
    {
        throw CNXException(context, VARO_ERR_TRANSPORT, error.GetErrorMessage());
    }
}

void CNatsTransport::Register(const std::string& name, unsigned long option)
{
    std::vector<CRegistrationRequest> one {{name, option, nullptr}};
    m_impl->RegisterAll(one);
    if (one.front().m_error)
        std::rethrow_exception(one.front().m_error);
}

void CNatsTransport::RegisterAll(std::vector<CRegistrationRequest>& requests) { m_impl->RegisterAll(requests); }

void CNatsTransport::Unregister(const std::string& name)
{
    std::unique_ptr<CImpl::CRegistration> reg;
    {
        std::unique_lock<std::mutex> lock(m_impl->m_mutex);
        // A Register of the name under way on another thread came first:
        // what it registers is what goes.
        m_impl->m_pendingDone.wait(lock, [&] { return m_impl->m_pending.count(name) == 0; });
        const auto found = m_impl->m_registrations.find(name);
        if (found == m_impl->m_registrations.end())
            return;
        reg = std::move(found->second);
        m_impl->m_registrations.erase(found);
    }
    m_impl->Release(std::move(reg));
}

void CNatsTransport::SendAsync(const CNXMessage& message)
{
    m_impl->Send(message, KV_LOCATION("CNatsTransport::SendAsync"), "SendAsync");
}

void CNatsTransport::BeforeWait(unsigned long)
{
    // Without it the send would wait for the loop thread to wake up; a
    // write here costs the receiver one system call before it sleeps.
    if (m_impl->m_loop)
        m_impl->m_loop->WriteNow();
}

void CNatsTransport::BeginSendBatch() { CNatsEventLoop::BeginBatch(); }

void CNatsTransport::EndSendBatch() noexcept { CNatsEventLoop::EndBatch(); }

void CNatsTransport::Publish(const CNXMessage& message)
{
    m_impl->Send(message, KV_LOCATION("CNatsTransport::Publish"), "Publish");
}

void CNatsTransport::GetFullPeerName(const std::string& name, std::string& fullName)
{
    CAddressRules::CompletePeerName(name, m_impl->m_clientName, fullName);
}

bool CNatsTransport::NameCompare(const std::string& first, const std::string& second)
{
    return CAddressRules::NameCompareAsClient(first, second, m_impl->m_clientName);
}

std::string CNatsTransport::GetClientName() const { return m_impl->m_clientName; }

std::vector<CRegistrationDrops> CNatsTransport::GetDropCounts() const
{
    std::vector<CRegistrationDrops> counts;
    std::lock_guard<std::mutex> lock(m_impl->m_mutex);
    for (const auto& entry : m_impl->m_registrations)
    {
        const std::uint64_t dropped = entry.second->m_option == VARO_REG_LOCAL
                                          ? CLocalRegistry::Get().Dropped(m_impl.get(), entry.first)
                                          : static_cast<std::uint64_t>(m_impl->DroppedOf(*entry.second));
        counts.push_back(CRegistrationDrops {entry.first, dropped});
    }
    return counts;
}

bool CNatsTransport::AddResponder(const std::string& subject, CAnswer answer)
{
    const char* context = KV_LOCATION("CNatsTransport::AddResponder");
    // Under way as a Register is, so that a close waits for it; the blank
    // keeps it apart from every address.
    const std::string pending = "responder " + subject;
    {
        std::lock_guard<std::mutex> lock(m_impl->m_mutex);
        if (m_impl->m_closing || !m_impl->m_conn)
            throw CNXException(context, VARO_ERR_TRANSPORT,
                               "the bus connection is closed; cannot answer on \"" + subject + "\"");
        m_impl->m_pending.insert(pending);
    }
    auto reg = std::make_unique<CImpl::CRegistration>();
    reg->m_owner = m_impl.get();
    reg->m_name = subject;
    reg->m_subject = subject;
    reg->m_answer = std::move(answer);
    std::exception_ptr failure;
    try
    {
        reg->m_sub = m_impl->Subscribe(*reg, subject, nullptr, &CImpl::OnRequest);
        // Known to the server before this returns, so that an asker right
        // after it is answered.
        const CWaitScope waiting(m_impl->m_loop.get());
        natsConnection_FlushTimeout(m_impl->m_conn, m_impl->m_settings.m_connectTimeoutMs);
    }
    catch (...)
    {
        failure = std::current_exception();
        m_impl->Release(std::move(reg));
    }
    {
        std::lock_guard<std::mutex> lock(m_impl->m_mutex);
        if (!failure)
            m_impl->m_responders.push_back(std::move(reg));
        m_impl->m_pending.erase(pending);
        m_impl->m_pendingDone.notify_all();
    }
    if (failure)
        std::rethrow_exception(failure);
    Trace(6, context, "answering requests on \"" + subject + "\"");
    return true;
}

std::int64_t CNatsTransport::GetDroppedCount() const
{
    std::int64_t dropped = m_impl->m_droppedGone;
    std::lock_guard<std::mutex> lock(m_impl->m_mutex);
    for (const auto& entry : m_impl->m_registrations)
        dropped += m_impl->DroppedOf(*entry.second);
    return dropped;
}

CBusStatus CNatsTransport::GetStatus() const
{
    CBusStatus status;
    status.m_url = m_impl->m_settings.ShownUrls();
    switch (natsConnection_Status(m_impl->m_conn))
    {
    case NATS_CONN_STATUS_CONNECTED:
    case NATS_CONN_STATUS_DRAINING_SUBS:
    case NATS_CONN_STATUS_DRAINING_PUBS:
        status.m_state = CBusStatus::EState::Connected;
        status.m_server = m_impl->ConnectedUrl();
        break;
    case NATS_CONN_STATUS_CLOSED:
        status.m_state = CBusStatus::EState::Closed;
        break;
    default: // disconnected, connecting and reconnecting all wait for a server
        status.m_state = CBusStatus::EState::Reconnecting;
        break;
    }
    natsStatistics* statistics = nullptr;
    if (natsStatistics_Create(&statistics) == NATS_OK)
    {
        uint64_t reconnects = 0;
        if (natsConnection_GetStats(m_impl->m_conn, statistics) == NATS_OK &&
            natsStatistics_GetCounts(statistics, nullptr, nullptr, nullptr, nullptr, &reconnects) == NATS_OK)
            status.m_reconnects = reconnects;
        natsStatistics_Destroy(statistics);
    }
    const std::int64_t buffered = status.m_state == CBusStatus::EState::Reconnecting
                                      ? m_impl->m_awayBytes.load()
                                      : natsConnection_Buffered(m_impl->m_conn);
    status.m_bufferedBytes = buffered > 0 ? static_cast<std::uint64_t>(buffered) : 0;
    const std::int64_t dropped = GetDroppedCount();
    status.m_dropped = dropped > 0 ? static_cast<std::uint64_t>(dropped) : 0;
    return status;
}
