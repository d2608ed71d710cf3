#include "varoSvc2.h"

#include "CClientUse.h"
#include "CEnvironment.h"
#include "CNotifyTarget.h"
#include "CRegisterOption.h"
#include "CSendBatch.h"
#include "CServiceMetrics.h"
#include "CServiceSettings.h"

#include "Func.h"
#include "KVDispatchNames.h"
#include "KVErrorRegistry.h"
#include "KVException.h"
#include "KVInitFailure.h"
#include "KVLocation.h"
#include "SPIDataStore.h"
#include "config/ConfigMgr.h"
#include "datastore/CGlobalStore.h"
#include "dispatch/CBridgeStart.h"
#include "dispatch/DispatchSvc.h"
#include "memory/CHeapTrim.h"
#include "messaging/ITransport.h"
#include "messaging/connection/CStopDeadline.h"
#include "messaging/CVARO.h"
#include "trace/KVTrace.h"
#include "xml/CNXXMLDocument2.h"

#include <ace/Log_Msg.h>
#include <ace/OS_NS_Thread.h>
#include <ace/Reactor.h>
#include <ace/Thread.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <new>
#include <string>
#include <typeinfo>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace
{
using MessageNameMgr = DispatchSvcTypenames<KVString, int, CNXMessage&>;
using HookNameMgr = DispatchSvcTypenames<KVString, int, SPIDataStoreIterator&>;
using MessageHandler = FuncRA<varoSvc2, int, CNXMessage&>;

// Built once: every received, sent and published message gets it.
const std::string s_varo = "VARO";
const unsigned long s_sendOption = 0;
const unsigned long s_receiveTimeout = 0;
const unsigned long s_handlerFlags = 0x8FFFFFFF;
const int s_receiveBudget = 25;
const KVString s_inbound = INITIAL_DISPATCH_TYPE;
// How long fini waits for the bus to confirm that the service has left it,
// when no drain did so before; a stop bounds it further.
const std::chrono::milliseconds s_finiLeaveWait(2000);

// The limits of one service object: notifications outstanding in the
// reactor's queue, and messages received by one handle_output call.
const long s_notifyLimit = 2;
long s_msgCount = 0; // reactor thread only; for traces

long Load(const std::atomic<long>& counter) { return counter.load(std::memory_order_relaxed); }

unsigned long CodeRule(unsigned long caught) { return caught != 0 ? static_cast<unsigned long>(ERR_MESSAGE_HANDLING) : 0; }

// The names under which a key can match `destination` in NameCompare: the
// destination itself and its other peer form, completed with this client's
// peer prefix ("_PEER.<site>.<client>.") or without it. A key matches only
// when it equals, or as a pattern matches, one of them; how many there are.
std::size_t MatchNames(const std::string& destination, const std::string& peerPrefix, KVString (&names)[2])
{
    names[0] = destination;
    const std::size_t full = peerPrefix.find('.') + 1; // "_PEER.": a name with it is not completed again
    if (destination.compare(0, full, peerPrefix, 0, full) != 0)
    {
        names[1].assign(peerPrefix).append(destination);
        return 2;
    }
    if (destination.size() > peerPrefix.size() && destination.compare(0, peerPrefix.size(), peerPrefix) == 0)
    {
        names[1].assign(destination, peerPrefix.size(), std::string::npos);
        return 2;
    }
    return 1;
}

extern "C" void varoSvc2Deleter(void* object)
{
    delete static_cast<ACE_Service_Object*>(object);
}
} // namespace

extern "C" __attribute__((visibility("default"))) ACE_Service_Object* _make_varoSvc2(void (**deleter)(void*))
{
    if (deleter != nullptr)
        *deleter = &varoSvc2Deleter;
    return new (std::nothrow) varoSvc2;
}

// ---------------------------------------------------------------- life cycle

varoSvc2::varoSvc2()
    : IPCService(nullptr), m_stopRequested(0), m_traceInstance("SystemTrace"), m_client(nullptr),
      m_supportHandlers(m_traceInstance), m_notifyTarget(new CNotifyTarget(*this))
{
    KVTraceScope scope(m_traceInstance, KV_LOCATION("varoSvc::varoSvc"), 9);
}

varoSvc2::~varoSvc2()
{
    KVTraceScope scope(m_traceInstance, KV_LOCATION("varoSvc::~varoSvc"), 9);
    StopMetrics();
    // ACE deletes the object without fini when init failed, and a failing
    // fini may leave work undone: nothing that can still reach this object
    // (handlers, the client and its semaphore releases, the receive thread,
    // queued notifications) may outlive it.
    // A destructor reports nothing; each release goes on whatever the one
    // before it did.
    try
    {
        MessageNameMgr::PurgeNameMgr_vp(this);
    }
    catch (...)
    {
    }
    try
    {
        if (!m_supportHandlersStopped)
            m_supportHandlers.fini();
    }
    catch (...)
    {
    }
    try
    {
        RetireClient();
    }
    catch (...)
    {
    }
    if (thr_count() > 0)
    {
        RequestStop();
        wait();
    }
    m_notifyTarget->Detach();
    WithdrawNotifications();
    CNotifyTarget::Keep(m_notifyTarget);
}

int varoSvc2::init(int argc, ACE_TCHAR* argv[])
{
    KVTraceScope scope(m_traceInstance, KV_LOCATION("varoSvc::init()"), 9);
    int result = 0;
    std::string failure;
    TraceSiteName(scope);
    try
    {
        Start(scope, argc, argv);
    }
    catch (CNXException& error)
    {
        scope(1) << "Caught CNXException: ";
        scope(1).GetStream() << error;
        scope(1) << std::endl;
        result = -1;
        failure = error.GetErrorMessage();
    }
    catch (std::exception& error)
    {
        scope(1) << "Caught std exception: " << error.what() << std::endl;
        result = -1;
        failure = error.what();
    }
    catch (...)
    {
        scope(1) << "Caught unhandled exception." << std::endl;
        result = -1;
        failure = "an exception of unknown type";
    }
    AnnounceStart(result == 0, failure);
    return result;
}

void varoSvc2::TraceSiteName(KVTraceScope& scope)
{
    const char* siteName = std::getenv("SITE_NAME");
    if (siteName == nullptr || *siteName == '\0')
        scope(1) << "SITE_NAME environment varialbe is not defined! VARO addresses may not be resolved correctly."
                 << std::endl;
    else
        scope(3) << "Using Site Name " << siteName << std::endl;
}

void varoSvc2::Start(KVTraceScope& scope, int argc, ACE_TCHAR* argv[])
{
    m_configName = ConfigMgr::ParseConfigArgs(argc, argv);
    {
        // Nothing reads the configuration again once it is in force: its
        // document, which holds every configured subject, goes before the
        // heap is trimmed.
        CNXXMLData configuration;
        ConfigMgr::Get(m_configName, configuration);
        m_supportHandlers.init(this);
        varoConfig(configuration);
    }
    // The document and the start's scratch lie among what stays: the pages
    // they leave free stay resident until trimmed.
    CHeapTrim::Now();
    ShowToOperators(scope);
    activate(0, 1, 0, 0, -1, nullptr, nullptr, nullptr, nullptr, nullptr);
}

void varoSvc2::AnnounceStart(bool started, const std::string& failure)
{
    // The trace may go to a file; the host shows what ACE's log carries.
    // The components loaded after this service learn here why they find
    // none of its send handlers.
    if (!started)
    {
        CBridgeStart::Failed();
        ACE_ERROR((LM_ERROR, ACE_TEXT("%C%C\n"), KV_INIT_FAILURE_MARK, failure.c_str()));
    }
    else
        CBridgeStart::Succeeded();
}

int varoSvc2::fini()
{
    KVTraceScope scope(m_traceInstance, KV_LOCATION("varoSvc::fini()"), 9);
    bool stopSignalled = false;
    try
    {
        StopService(scope);
        RequestStop();
        stopSignalled = true;
    }
    catch (CNXException& error)
    {
        scope(1) << ", caught CNXException: ";
        scope(1).GetStream() << error;
        scope(1) << std::endl;
    }
    catch (std::exception& error)
    {
        scope(1) << ", caught std::exception: " << error.what() << std::endl;
    }
    catch (...)
    {
        scope(1) << ", caught and unhandled exception" << std::endl;
    }
    // A failure above must not leave the receive thread waiting forever.
    if (!stopSignalled)
        RequestStop();

    scope(6) << "waiting for svc task thread..." << std::endl;
    wait();

    // The receive thread is gone, so nothing posts any more: withdraw what
    // is still queued (detached again in case the block above failed first).
    m_notifyTarget->Detach();
    WithdrawNotifications();

    scope(10) << "varoSvc orderly shutdown" << std::endl;
    return 0;
}

void varoSvc2::StopService(KVTraceScope& scope)
{
    StopMetrics();
    MessageNameMgr::PurgeNameMgr_vp(this);
    m_supportHandlers.fini();
    m_supportHandlersStopped = true;
    // From here on no handle_output is inside the service, so the reactor
    // thread cannot be inside the client either.
    m_notifyTarget->Detach();
    // A service the host did not drain leaves the bus here all the same:
    // the server then holds back what it would send during the close, and
    // what it sent before is counted below, not lost.
    LeaveBus(CStopDeadline::Budget(s_finiLeaveWait));
    const CStopDrops dropped = RetireClient();
    for (const auto& [address, count] : dropped.m_byAddress)
        scope(1) << count << " arrival(s) of \"" << address << "\" not dispatched: dropped at the stop" << std::endl;
    if (dropped.m_total > 0)
        scope(1) << dropped.m_total << " arrival(s) not dispatched: dropped at the stop" << std::endl;
}

void varoSvc2::BeginDrain(std::chrono::steady_clock::time_point deadline)
{
    KVTraceScope scope(m_traceInstance, KV_LOCATION("varoSvc::BeginDrain()"), 9);
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    LeaveBus(std::max(left, std::chrono::milliseconds(0)));
}

bool varoSvc2::LeaveBus(std::chrono::milliseconds budget)
{
    KVTraceScope scope(m_traceInstance, KV_LOCATION("varoSvc::LeaveBus()"), 9);
    if (m_left.exchange(true))
        return true;
    const CClientEntry entry(m_clientUsers);
    if (!entry.Entered())
        return false;
    CVARO* const client = m_client.load(std::memory_order_acquire);
    if (client == nullptr)
        return false;
    try
    {
        const bool confirmed = client->Leave(budget);
        scope(3) << "left the bus" << (confirmed ? "" : " (not confirmed)") << "; " << client->Undelivered()
                 << " arrival(s) taken before are still to be dispatched" << std::endl;
        return confirmed;
    }
    catch (CNXException& error)
    {
        scope(1) << "could not leave the bus: ";
        scope(1).GetStream() << error;
        scope(1) << std::endl;
    }
    catch (std::exception& error)
    {
        scope(1) << "could not leave the bus: " << error.what() << std::endl;
    }
    catch (...)
    {
        scope(1) << "could not leave the bus: an exception of unknown type" << std::endl;
    }
    return false;
}

bool varoSvc2::Drained()
{
    const CClientEntry entry(m_clientUsers);
    if (!entry.Entered())
        return true;
    CVARO* const client = m_client.load(std::memory_order_acquire);
    try
    {
        return client == nullptr || client->Undelivered() == 0;
    }
    catch (...)
    {
        return true; // the client cannot tell: the close counts what is left
    }
}

int varoSvc2::suspend()
{
    m_suspended = true;
    return 0;
}

int varoSvc2::resume()
{
    m_suspended = false;
    // What came while suspended was counted but not announced.
    if (Load(m_messagesPending) > 0)
        PostNotification(nullptr);
    return 0;
}

varoSvc2::CStopDrops varoSvc2::RetireClient()
{
    // The send and publish handlers of this service enter the client without
    // counting themselves in (see Transmit), so they go first: fini and the
    // destructor call this after the support handlers have stopped, so no
    // administrative registration can add a handler after this purge, and
    // the purge returns only when none of them runs on another thread.
    // A purge that fails (another component's handler threw) leaves this
    // service's handlers registered, so the dispatcher can reach the service
    // object itself after the deleter frees it: no count here could make
    // that safe. The client is then retired and deleted all the same, and
    // the failure is passed on to be reported.
    std::exception_ptr purgeFailure;
    try
    {
        MessageNameMgr::PurgeNameMgr_vp(this);
    }
    catch (...)
    {
        purgeFailure = std::current_exception();
    }
    // Direct calls of Send and Publish stay out of the client from here on,
    // and those inside have left.
    m_clientUsers.RetireAndWait();
    CVARO* client = nullptr;
    {
        // GetCVARO sees the retirement under this lock and makes no client.
        CLockGuard guard(m_clientLock);
        client = m_client.exchange(nullptr);
    }
    CStopDrops dropped;
    if (client != nullptr)
    {
        std::unique_ptr<CVARO> owned(client);
        dropped = CloseClient(*client);
    }
    if (purgeFailure)
        std::rethrow_exception(purgeFailure);
    return dropped;
}

varoSvc2::CStopDrops varoSvc2::CloseClient(CVARO& client)
{
    CStopDrops dropped;
    const std::size_t queued = client.Close();
    // What is left is counted per registration, as the drops of a client
    // that does not keep up are: the queued arrivals by the address that
    // took each, and what the transport still held.
    std::map<std::string, std::uint64_t> byAddress;
    CNXMessage message("", "", "", "");
    std::size_t named = 0;
    while (named < queued && client.Receive(message, s_receiveTimeout) == VARO_RECEIVE_OK)
    {
        const CAddressStats* address = m_stats.Find(message.Destination());
        ++byAddress[address != nullptr ? address->m_name : message.Destination()];
        ++named;
    }
    for (const CRegistrationDrops& held : client.HeldAtClose())
        byAddress[held.m_address] += held.m_dropped;
    for (const auto& entry : byAddress)
    {
        dropped.m_byAddress.emplace_back(entry.first, entry.second);
        dropped.m_total += entry.second;
    }
    // A raw arrival that could not be decoded (out of memory) was traced as
    // lost where it happened; it still counts in the total.
    dropped.m_total += queued - named;
    return dropped;
}

void varoSvc2::RequestStop()
{
    m_stopRequested = 1;
    m_semaphore.m_semaphore.release();
}

void varoSvc2::WithdrawNotifications()
{
    ACE_Reactor* reactor = ACE_Reactor::instance();
    if (reactor == nullptr)
        return;
    const int withdrawn = reactor->purge_pending_notifications(m_notifyTarget, ACE_Event_Handler::ALL_EVENTS_MASK);
    if (withdrawn > 0)
        m_notifyCount.fetch_sub(withdrawn);
}

CVARO* varoSvc2::GetCVARO()
{
    KVTraceScope scope(m_traceInstance, KV_LOCATION("varoSvc::GetCVARO()"), 9);
    if (CVARO* client = m_client.load(std::memory_order_acquire))
        return client;
    // The first call (the configuration reader's, in init) makes the client.
    // An administrative request may come in at the same time, and after fini
    // a new client would be a bus connection that nothing announces or
    // deletes: made once, under the lock, and never after the retirement.
    CLockGuard guard(m_clientLock);
    if (m_clientUsers.IsRetired())
        throw CNXException(KV_LOCATION("varoSvc::GetCVARO()"), 0, "the service is stopped: its messaging client is gone");
    if (CVARO* client = m_client.load(std::memory_order_relaxed))
        return client;
    CVARO* client = nullptr;
    try
    {
        client = new (std::nothrow) CVARO();
    }
    catch (CVAROError& error)
    {
        scope(1) << error.ReportErrorMessage() << std::endl;
        throw;
    }
    if (client == nullptr)
        throw CNXException("GetCVARO", 0, "problem allocating CVARO object");
    m_client.store(client, std::memory_order_release);
    return client;
}

bool varoSvc2::NameCompare(const KVString& first, const KVString& second)
{
    CClientUse client(*this, KV_LOCATION("varoSvc::NameCompare()"));
    return client->NameCompare(first, second);
}

// ---------------------------------------------------------------- receive thread

int varoSvc2::svc()
{
    KVTraceScope scope(m_traceInstance, KV_LOCATION("varoSvc::svc()"), 9);
    scope(10) << "varoSvc notification thread starting up" << std::endl;
    const unsigned long threadId = static_cast<unsigned long>(ACE_OS::thr_self());
    try
    {
        while (m_stopRequested == 0)
        {
            try
            {
                m_semaphore.m_semaphore.acquire();
                m_messagesPending.fetch_add(1);
                if (!m_suspended && Load(m_notifyCount) < s_notifyLimit && !PostNotification(nullptr))
                    scope(1) << " ACE_Reactor::notify failed, Notify count: " << Load(m_notifyCount)
                             << ", messages pending: " << Load(m_messagesPending) << std::endl;
            }
            catch (CNXException& error)
            {
                scope(1) << "threadid: " << threadId << " Caught a CNXException: ";
                scope(1).GetStream() << error;
                scope(1) << std::endl;
            }
            catch (std::exception& error)
            {
                scope(1) << "threadid: " << threadId << " Caught a std exception: " << error.what() << std::endl;
            }
            catch (...)
            {
                scope(1) << "threadid: " << threadId << " Caught an unhandled exception: " << std::endl;
            }
        }
    }
    catch (std::exception& error)
    {
        scope(1) << "threadid: " << threadId << " Caught a std exception: " << error.what() << std::endl;
    }
    catch (...)
    {
        scope(1) << "threadid: " << threadId << " Caught an unhandled exception: " << std::endl;
    }
    scope(10) << "svc thread exiting..." << std::endl;
    return 0;
}

// ---------------------------------------------------------------- inbound dispatch

// What one handle_output call keeps from one arrival to the next.
struct varoSvc2::CInboundRound
{
    CInboundRound() : m_message("", "", "", "") {}

    CNXMessage m_message;
    const CAddressStats* m_arrival = nullptr; // the figures of the message's address, if it has any
    KVString m_peerPrefix; // this client's, once asked for
    bool m_havePeerPrefix = false;
    KVString m_names[2];
    CDispKeyMatches<KVString> m_matches;   // the keys found for the arrival, or
    NXSmartPtr<std::list<KVString>> m_keys; // every key, while level 9 writes
    IKVStream* m_comparisons = nullptr;     // each comparison (level 9), else null
    int m_handlerCount = 0; // the handlers run in this call, over all its arrivals
    int m_result = 0;       // what the last of them returned
};

int varoSvc2::handle_output(ACE_HANDLE)
{
    KVTraceScope scope(m_traceInstance, KV_LOCATION("varoSvc::handle_output()"), 9);
    CInboundRound round;
    int budget = s_receiveBudget;
    // fini detaches the notification target before it deletes the client.
    const CSendBatch batch(m_client);

    m_notifyCount.fetch_sub(1);

    try
    {
        while (!m_suspended && Load(m_messagesPending) > 0 && --budget > 0)
        {
            if (!ReceiveOne(scope, round))
                break;
            FindKeys(scope, round);
            const CDispatchLatency::CClock::time_point dispatchStarted = CDispatchLatency::CClock::now();
            const int handled = DispatchToKeys(scope, round);
            round.m_handlerCount += handled;
            m_stats.Handled(round.m_arrival, handled, dispatchStarted);
            TraceDispatched(scope, round);
        }
    }
    catch (KVObjectException<CNXMessage>& error)
    {
        scope(1) << "Caught KVMsgException: ";
        scope(1).GetStream() << error;
        scope(1) << std::endl;
        ReportInboundFailure(scope, error.GetErrorContext(), static_cast<int>(CodeRule(error.GetErrorCode())),
                             error.ReportErrorMessage(), error.object);
    }
    catch (CNXException& error)
    {
        scope(1) << "Caught CNXException: ";
        scope(1).GetStream() << error;
        scope(1) << std::endl;
        ReportInboundFailure(scope, KV_LOCATION("varoSvc::handle_output()"),
                             static_cast<int>(CodeRule(error.GetErrorCode())), error.ReportErrorMessage(),
                             round.m_message);
    }
    catch (std::exception& error)
    {
        scope(1) << "Caught std exception: " << error.what() << std::endl;
        ReportInboundFailure(scope, KV_LOCATION("varoSvc::handle_output()"), ERR_MESSAGE_HANDLING, error.what(),
                             round.m_message);
    }
    catch (...)
    {
        scope(1) << "Caught unhandled exception." << std::endl;
        ReportInboundFailure(scope, KV_LOCATION("varoSvc::handle_output()"), ERR_MESSAGE_HANDLING,
                             "Caught Unhandled exception", round.m_message);
    }
    NotifyForWhatIsLeft(scope);
    return round.m_result;
}

inline bool varoSvc2::ReceiveOne(KVTraceScope& scope, CInboundRound& round)
{
    m_messagesPending.fetch_sub(1);
    // A failure before the arrival is known is the service's alone.
    m_arrivalStats.store(nullptr, std::memory_order_relaxed);
    // fini detaches the notification target before it deletes the client.
    const unsigned long status = GetCVARO()->Receive(round.m_message, s_receiveTimeout);
    // Every message is queued before its release is counted, so a count
    // that finds none has no message of its own (the stop release, a failed
    // wait): it is spent, and the previous or an empty message is not
    // dispatched again.
    if (status != VARO_RECEIVE_OK)
        return false;
    ++s_msgCount;
    round.m_arrival = m_stats.Arrived(round.m_message.Destination());
    m_arrivalStats.store(round.m_arrival, std::memory_order_relaxed);

    IKVStream& received = scope(3);
    if (received.IsEnabled())
    {
        received << KV_LOCATION("varoSvc::handle_output()") << ", Msg Count=" << s_msgCount << ", Received Msg:"
                 << std::endl;
        received.GetStream() << round.m_message;
        received << std::endl;
    }
    return true;
}

inline void varoSvc2::FindKeys(KVTraceScope& scope, CInboundRound& round)
{
    // While level 9 writes every comparison, every key is compared, so that
    // those lines stay as they were; otherwise only the keys the key
    // manager's index finds for the destination, which are exactly those
    // NameCompare can match, in the list's order.
    IKVStream& steps = scope(9);
    round.m_comparisons = steps.IsEnabled() ? &steps : nullptr;
    auto nameMgr = MessageNameMgr::GetNameMgr();
    auto keyMgr = nameMgr->GetKeyMgr(s_inbound);
    if (round.m_comparisons != nullptr)
    {
        round.m_keys = keyMgr->GetKeys();
        return;
    }
    if (!round.m_havePeerPrefix)
    {
        GetCVARO()->GetFullPeerName("", round.m_peerPrefix);
        round.m_havePeerPrefix = true;
    }
    keyMgr->GetMatchingKeys(round.m_names, MatchNames(round.m_message.Destination(), round.m_peerPrefix, round.m_names),
                            round.m_matches);
}

int varoSvc2::DispatchToKeys(KVTraceScope& scope, CInboundRound& round)
{
    int handled = 0;
    if (round.m_comparisons != nullptr)
        for (std::list<KVString>& keys = *round.m_keys; !keys.empty(); keys.pop_front())
            handled += DispatchToKey(scope, round, keys.front(), round.m_comparisons);
    else
        for (std::size_t at = 0; at < round.m_matches.Size(); ++at)
            handled += DispatchToKey(scope, round, round.m_matches[at], nullptr);
    return handled;
}

int varoSvc2::DispatchToKey(KVTraceScope& scope, CInboundRound& round, const KVString& key, IKVStream* comparisons)
{
    CNXMessage& message = round.m_message;
    if (comparisons != nullptr)
        *comparisons << "comparing names:  " << key << " - " << message.GetDestinationAddress() << std::endl;
    if (!NameCompare(key, message.GetDestinationAddress()))
        return 0;
    const std::string arrivedAs = message.GetDestinationAddress();
    scope(9) << "dispatching message" << std::endl;
    message.SetDestinationAddress(key);
    message.SetMessageAttribute(TRANSPORT_TYPE, s_varo);
    round.m_result = MessageNameMgr::GetNameMgr()->Dispatch(s_inbound, message.GetDestinationAddress(), message);
    message.SetDestinationAddress(arrivedAs);
    return 1;
}

inline void varoSvc2::TraceDispatched(KVTraceScope& scope, const CInboundRound& round)
{
    if (round.m_handlerCount == 0)
        scope(1) << KV_LOCATION("varoSvc::handle_output()") << ", no initial dispatch handler found for Address:  "
                 << round.m_message.GetDestinationAddress() << std::endl;
    else
        scope(6) << KV_LOCATION("varoSvc::handle_output()") << ", dispatch handler count=" << round.m_handlerCount
                 << ", Notify count: " << Load(m_notifyCount) << ", messages pending: " << Load(m_messagesPending)
                 << std::endl;
}

void varoSvc2::ReportInboundFailure(KVTraceScope& scope, const KVString& context, int code, const KVString& detail,
                                    CNXMessage& message)
{
    scope(1) << "Notify count: " << Load(m_notifyCount) << ", messages pending: " << Load(m_messagesPending)
             << std::endl;
    handle_error(context, code, detail, message);
}

void varoSvc2::NotifyForWhatIsLeft(KVTraceScope& scope)
{
    try
    {
        if (!m_suspended && Load(m_messagesPending) > 0 && Load(m_notifyCount) < s_notifyLimit &&
            Load(m_messagesPending) > Load(m_notifyCount))
        {
            const ACE_Time_Value timeout(1, 0);
            if (!PostNotification(&timeout))
                scope(1) << " ACE_Reactor::notify failed, Notify count: " << Load(m_notifyCount)
                         << ", messages pending: " << Load(m_messagesPending) << std::endl;
        }
    }
    catch (...)
    {
        scope(1) << "Caught exception while checking for Atomic Messages Pending." << std::endl;
    }
}

bool varoSvc2::PostNotification(const ACE_Time_Value* timeout)
{
    // The receive thread and the reactor thread both post. Each takes its
    // place in the count before it posts, so that the two of them never
    // have more than the limit outstanding between them; a place that is
    // gone meanwhile means enough are queued.
    long outstanding = Load(m_notifyCount);
    do
    {
        if (outstanding >= s_notifyLimit)
            return true;
    } while (!m_notifyCount.compare_exchange_weak(outstanding, outstanding + 1));
    // The reactor takes a writable timeout it does not change.
    ACE_Time_Value wait = timeout != nullptr ? *timeout : ACE_Time_Value::zero;
    if (ACE_Reactor::instance()->notify(m_notifyTarget, ACE_Event_Handler::WRITE_MASK,
                                        timeout != nullptr ? &wait : nullptr) != -1)
        return true;
    m_notifyCount.fetch_sub(1);
    return false;
}

// ---------------------------------------------------------------- error hook

namespace
{
bool IsHookRegistered(const KVString& key)
{
    try
    {
        return HookNameMgr::GetNameMgr()->GetKeyMgr(PLINTH_HOOKS)->HasKey(key);
    }
    catch (...)
    {
        return false;
    }
}

int DispatchHook(const KVString& key, SPIDataStoreIterator& position)
{
    try
    {
        return HookNameMgr::GetNameMgr()->GetKeyMgr(PLINTH_HOOKS)->Dispatch(key, position);
    }
    catch (...)
    {
        return 1;
    }
}
} // namespace

void varoSvc2::handle_error(const KVString& context, int code, const KVString& detail, CNXMessage& message)
{
    KVTraceScope scope(m_traceInstance, KV_LOCATION("varoSvc::handle_error"), 9);
    m_stats.Failed(m_arrivalStats.load(std::memory_order_relaxed), ETraffic::Failures, context + ": " + detail);
    scope(1) << context << ": " << detail << " (Code: " << code << ")" << std::endl;
    if (!IsHookRegistered(PLINTH_ERROR_HOOK))
        return;
    try
    {
        SPIDataStoreIterator root = CGlobalStore::Get();
        SPIDataStoreIterator error = CGlobalStore::Get().Find("Error");
        if (error == root.End())
        {
            error = root.AddChild("Error", "");
            error.AddChild("Context", "");
            error.AddChild("Code", "");
            error.AddChild("Detail", "");
            error.Find("Context").SetValue(context);
            error.Find("Code").SetValue(std::to_string(code));
            error.Find("Detail").SetValue(detail);
            SPIDataStoreIterator node = error.AddChild("CNXMessage", "");
            node.AddChild("Source", "");
            node.AddChild("Destination", "");
            node.AddChild("Reply", "");
            node.AddChild("Contents", "");
            error.Find("CNXMessage/Source").SetValue(message.GetSourceAddress());
            error.Find("CNXMessage/Destination").SetValue(message.GetDestinationAddress());
            error.Find("CNXMessage/Reply").SetValue(message.GetReplyAddress());
            error.Find("CNXMessage/Contents").SetValue(message.GetContents());
        }
        DispatchHook(PLINTH_ERROR_HOOK, error);
    }
    catch (...)
    {
        scope(1) << "Exception while dispatching to error hook event." << std::endl;
    }
}

// ---------------------------------------------------------------- outbound

int varoSvc2::Send(CNXMessage& message) { return SendVia(message, CClientAccess::Counted); }

int varoSvc2::Publish(CNXMessage& message) { return PublishVia(message, CClientAccess::Counted); }

int varoSvc2::SendDispatched(CNXMessage& message) { return SendVia(message, CClientAccess::PurgeCovered); }

int varoSvc2::PublishDispatched(CNXMessage& message) { return PublishVia(message, CClientAccess::PurgeCovered); }

// One scope and one pair of failure sites for both ways in, so that a send
// traces and fails with the same texts however it arrived.
int varoSvc2::SendVia(CNXMessage& message, CClientAccess access)
{
    KVTraceScope scope(m_traceInstance, KV_LOCATION("varoSvc::Send()"), 9);
    const CFailureSites sites {KV_LOCATION("varoSvc::Send()"),
                               KV_LOCATION("varoSvc::Send()")};
    return TransmitCounted(scope, message, CBusOperation::Send, sites, access);
}

int varoSvc2::PublishVia(CNXMessage& message, CClientAccess access)
{
    KVTraceScope scope(m_traceInstance, KV_LOCATION("varoSvc::Publish()"), 9);
    const CFailureSites sites {KV_LOCATION("varoSvc::Publish()"),
                               KV_LOCATION("varoSvc::Publish()")};
    return TransmitCounted(scope, message, CBusOperation::Publish, sites, access);
}

namespace
{
// True when the message's own attribute store already holds TRANSPORT_TYPE
// with "VARO", so that setting it again changes nothing. Only for a plain
// CNXMessage: a derived message may do more in its SetMessageAttribute.
bool HoldsVaroTransport(const CNXMessage& message)
{
    if (typeid(message) != typeid(CNXMessage))
        return false;
    for (const auto& attribute : message.GetMessageAttributes())
        if (attribute.first == TRANSPORT_TYPE)
            return attribute.second == s_varo;
    return false;
}
} // namespace

int varoSvc2::Transmit(KVTraceScope& scope, CNXMessage& message, CBusOperation operation, const CFailureSites& sites,
                       CClientAccess access)
{
    try
    {
        message.SetSendOption(s_sendOption);
        IKVStream& sent = scope(3);
        if (sent.IsEnabled())
            sent.GetStream() << message;
        if (!HoldsVaroTransport(message))
            message.SetMessageAttribute(TRANSPORT_TYPE, s_varo);
        HandToClient(message, operation, access);
    }
    catch (...)
    {
        RethrowForMessage(message, sites);
    }
    return 0;
}

inline void varoSvc2::HandToClient(CNXMessage& message, CBusOperation operation, CClientAccess access)
{
    // Through a handler of this service, no count is needed: RetireClient
    // purges those handlers, which waits for every invocation running on
    // another thread and forbids later ones, before it deletes the client.
    // Such a handler can only run after the retirement when a component
    // registered an address directly after fini; that call is ordered after
    // fini by its caller, so the plain load sees it. A direct call has no
    // such ordering and counts itself in. Either way a call that comes in
    // after fini finds no client; creating one here would race and leak.
    const bool counted = access == CClientAccess::Counted;
    if (counted ? !m_clientUsers.Enter() : m_clientUsers.IsRetired())
        throw CNXException(operation == CBusOperation::Send ? KV_LOCATION("varoSvc::Send()")
                                                            : KV_LOCATION("varoSvc::Publish()"),
                           0, "the service is stopped: its messaging client is gone");
    struct CLeave
    {
        CClientUsers* m_users; // null: not counted in
        ~CLeave()
        {
            if (m_users != nullptr)
                m_users->Leave();
        }
    } leave {counted ? &m_clientUsers : nullptr};
    CVARO* client = GetCVARO();
    if (operation == CBusOperation::Send)
        client->SendAsync(message);
    else
        client->Publish(message);
}

void varoSvc2::RethrowForMessage(CNXMessage& message, const CFailureSites& sites)
{
    try
    {
        throw;
    }
    catch (KVObjectException<CNXMessage>& error)
    {
        throw KVObjectException<CNXMessage>(error);
    }
    catch (CNXException& error)
    {
        KVObjectException<CNXMessage> wrapped(error.GetErrorContext(), CodeRule(error.GetErrorCode()),
                                              error.GetErrorMessage());
        wrapped.SetObject(message);
        throw wrapped;
    }
    catch (std::exception& error)
    {
        KVObjectException<CNXMessage> wrapped(sites.m_standardException, ERR_UNEXPECTED_EXCEPTION, error.what());
        wrapped.SetObject(message);
        throw wrapped;
    }
    catch (...)
    {
        KVObjectException<CNXMessage> wrapped(sites.m_unidentified, ERR_UNEXPECTED_EXCEPTION,
                                              "Caught unhandled exception sending VARO Message");
        wrapped.SetObject(message);
        throw wrapped;
    }
}

// ---------------------------------------------------------------- configuration

void varoSvc2::varoConfig(CNXXMLData& data)
{
    KVTraceScope scope(m_traceInstance, KV_LOCATION("varoSvc::varoConfig()"), 9);
    const CServiceSettings settings = ReadServiceSettings(data, scope);
    ApplyIdentity(settings);
    // A subject refused ends the configuration; the ones before it are
    // registered first, as they would be one by one.
    std::vector<CPlannedRegistration> plans;
    for (const CServiceSettings::CSubject& subject : settings.m_subjects)
        plans.push_back(PlanSubject(subject));
    RegisterConfigured(plans);
    if (settings.m_refusal)
        std::rethrow_exception(settings.m_refusal);
}

void varoSvc2::ApplyIdentity(const CServiceSettings& settings)
{
    if (!settings.m_traceInstance.empty())
        m_traceInstance = settings.m_traceInstance;
    m_contact = settings.m_contact;
    m_description = settings.m_description;
    GetCVARO()->SetProgInfo(m_contact, m_description);
    GetCVARO()->AsyncSelectSemaphore(const_cast<ACE_sema_t*>(&m_semaphore.m_semaphore.lock()), VARO_EVENT_SEMAPHORE);
}

varoSvc2::CPlannedRegistration varoSvc2::PlanSubject(const CServiceSettings::CSubject& subject) const
{
    CPlannedRegistration plan =
        PlanRegistration(subject.m_address, subject.m_registerOption, subject.m_environmentVariable, subject.m_registerRetry);
    // The reader let Standby through for a UNIQUE subject only.
    if (subject.m_standby)
        plan.m_optionValue |= VARO_REG_STANDBY;
    return plan;
}

void varoSvc2::RegisterConfigured(std::vector<CPlannedRegistration>& plans)
{
    // All subjects go to the bus in one batch, which costs one round trip
    // instead of one each; a subject the batch could not register takes its
    // retries alone, and the first that still fails ends the configuration.
    // A subject allowed no attempt (a negative RegisterRetry) stays off the
    // bus and is set up all the same.
    std::vector<CRegistrationRequest> requests;
    for (CPlannedRegistration& plan : plans)
    {
        if (plan.m_attempts <= 1)
            continue;
        if (!plan.m_partial.empty())
            GetCVARO()->GetFullPeerName(plan.m_partial, plan.m_registered);
        requests.push_back(CRegistrationRequest {plan.m_registered, plan.m_optionValue, nullptr});
    }
    GetCVARO()->RegisterAll(requests);
    // The endpoint records of the lot are written together: looking for a
    // name's record among those of all the names before it made a start-up
    // with many subjects quadratic in their number.
    std::vector<CEndpointRecord> records;
    try
    {
        std::size_t next = 0;
        for (CPlannedRegistration& plan : plans)
        {
            if (plan.m_attempts > 1)
            {
                const std::exception_ptr failure = requests[next++].m_error;
                if (failure)
                    AttemptRegistration(plan, failure);
            }
            FinishRegistration(plan, &records);
        }
    }
    catch (...)
    {
        RecordEndpoints(records);
        throw;
    }
    RecordEndpoints(records);
}

// ---------------------------------------------------------------- registration

void varoSvc2::AddSendAndPublishHandlers(const KVString& key)
{
    // Without an override the entry points that need no client count are
    // the very operations Send and Publish would run.
    const bool exact = typeid(*this) == typeid(varoSvc2);
    MessageHandler send(this, exact ? &varoSvc2::SendDispatched : &varoSvc2::Send);
    MessageHandler publish(this, exact ? &varoSvc2::PublishDispatched : &varoSvc2::Publish);
    auto nameMgr = MessageNameMgr::GetNameMgr();
    nameMgr->AddHandler(send, IPC_SEND_HANDLERS, key, "", s_handlerFlags);
    nameMgr->AddHandler(publish, IPC_PUBLISH_HANDLERS, key, "", s_handlerFlags);
}

namespace
{
// The first "Subjects" child of each dispatcher that names the configured
// address learns the full name.
void RenameDispatcherSubjects(SPIDataStoreIterator& root, const KVString& partial, const KVString& registered)
{
    SPIDataStoreIterator dispatchers = root.Find("Dispatchers");
    if (dispatchers == root.End())
        return;
    for (SPIDataStoreIterator dispatcher = dispatchers.FirstChild(); dispatcher != dispatchers.End(); dispatcher++)
    {
        SPIDataStoreIterator subjects = dispatcher.Find("Subjects");
        if (subjects == dispatcher.End())
            continue;
        for (SPIDataStoreIterator subject = subjects.FirstChild(); subject != subjects.End(); subject++)
        {
            if (subject.GetValue() == partial)
            {
                subject.SetValue(registered);
                break;
            }
        }
    }
}
} // namespace

void varoSvc2::Register(const KVString& address, const KVString& registerOption)
{
    RegisterImpl(address, registerOption, KVString(""), 0);
}

varoSvc2::CPlannedRegistration varoSvc2::PlanRegistration(const KVString& address, const KVString& registerOption,
                                                           const KVString& environmentVariable, int registerRetry) const
{
    CPlannedRegistration plan;
    plan.m_registered = address;
    plan.m_registerOption = registerOption;
    plan.m_environmentVariable = environmentVariable;
    plan.m_attempts = registerRetry != 0 ? registerRetry + 1 : 2;

    plan.m_optionValue = CRegisterOption::Require(registerOption).m_value;
    if (registerOption == "PARTIAL_PEER")
    {
        plan.m_partial = address;
        if (registerRetry == 0)
            plan.m_attempts = 4;
    }
    return plan;
}

void varoSvc2::RegisterImpl(const KVString& address, const KVString& registerOption,
                            const KVString& environmentVariable, int registerRetry)
{
    CPlannedRegistration plan = PlanRegistration(address, registerOption, environmentVariable, registerRetry);
    // Counted in while it lasts, and refused after fini: a client made for it
    // would be a bus connection that nothing announces or deletes.
    CClientUse client(*this, KV_LOCATION("varoSvc::RegisterImpl"));
    AttemptRegistration(plan, nullptr);
    FinishRegistration(plan);
}

void varoSvc2::AttemptRegistration(CPlannedRegistration& plan, std::exception_ptr failure)
{
    KVTraceScope scope(m_traceInstance, KV_LOCATION("varoSvc::RegisterImpl"), 9);
    int attempts = plan.m_attempts;
    for (;;)
    {
        if (--attempts <= 0)
            break;
        try
        {
            // A failure of a batch that registered the address is its first
            // attempt.
            if (failure)
                std::rethrow_exception(std::exchange(failure, nullptr));
            if (!plan.m_partial.empty())
                GetCVARO()->GetFullPeerName(plan.m_partial, plan.m_registered);
            GetCVARO()->Register(plan.m_registered, plan.m_optionValue);
            break;
        }
        catch (CNXException& error)
        {
            if (attempts <= 1)
                throw;
            scope(2) << "CVARO::Register threw an exception, we will try " << (attempts - 1) << " more times:";
            scope(2).GetStream() << error;
            scope(2) << std::endl;
        }
    }
}

void varoSvc2::FinishRegistration(const CPlannedRegistration& plan, std::vector<CEndpointRecord>* deferred)
{
    KVTraceScope scope(m_traceInstance, KV_LOCATION("varoSvc::RegisterImpl"), 9);
    KVString registered(plan.m_registered);
    if (plan.m_optionValue == CRegisterOption::s_peerValue)
        registered = RewritePeerSubjects(scope, plan);
    PutEnvironment(scope, plan.m_environmentVariable, registered);
    scope(3) << "Registered VARO name <" << registered << "> with option <" << plan.m_registerOption << "> Env=<"
             << plan.m_environmentVariable << ">" << std::endl;

    AddSendAndPublishHandlers(registered);
    if (!plan.m_partial.empty() && plan.m_partial != registered)
        AddPeerAlias(scope, plan.m_partial, registered, deferred);

    const CEndpointRecord record {registered, plan.m_registerOption, (plan.m_optionValue & VARO_REG_STANDBY) != 0};
    if (deferred != nullptr)
        deferred->push_back(record);
    else
        RecordEndpoints({record});
}

KVString varoSvc2::RewritePeerSubjects(KVTraceScope& scope, const CPlannedRegistration& plan)
{
    KVString registered(plan.m_registered);
    const KVString& partial = plan.m_partial;
    if (!partial.empty())
    {
        std::string full;
        GetCVARO()->GetFullPeerName(registered, full);
        registered = full;
    }
    try
    {
        ConfigMgr::Rewrite(m_configName, [&](CNXXMLData& data) {
            bool changed = false;
            // Without children under "IPC" there is nothing to rewrite; the
            // cursor must not wander on to the siblings of "IPC".
            if (!data.HasChild("IPC") || !data.MoveToChild("IPC") || !data.MoveToFirstChild())
                return false;
            std::string topic;
            for (;;)
            {
                if (data.HasAttribute("Topic", ""))
                {
                    data.GetAttribute("Topic", topic, "");
                    if (topic == partial)
                    {
                        scope(6) << "changing attribute: " << topic << " to " << registered << std::endl;
                        data.SetAttribute("Topic", registered, "");
                        changed = true;
                    }
                }
                if (!data.HasNextSibling(""))
                    break;
                data.MoveToNextSibling();
            }
            if (changed)
            {
                scope(6) << "updating ConfigMgr with config containing fully qualified subjects" << std::endl;
                data.MoveToRoot();
            }
            return changed;
        });
    }
    catch (CNXException& error)
    {
        scope(1) << "We caught an exception while trying to update the ConfigMgr with a full peer name:";
        scope(1).GetStream() << error;
        scope(1) << std::endl;
    }
    return registered;
}

void varoSvc2::PutEnvironment(KVTraceScope& scope, const KVString& environmentVariable, const KVString& registered)
{
    if (environmentVariable.empty())
        return;
    const std::string entry = environmentVariable + "=" + registered;
    std::string reason;
    if (CEnvironment::Put(environmentVariable, registered, reason))
        scope(3) << "putenv on:<" << entry << ">" << std::endl;
    else
        scope(1) << "putenv failed on:<" << entry << ">: " << reason << std::endl;
}

void varoSvc2::AddPeerAlias(KVTraceScope& scope, const KVString& partial, const KVString& registered,
                            std::vector<CEndpointRecord>* deferred)
{
    // The alias handlers are other components' code, which may read the
    // records of the addresses registered before.
    if (deferred != nullptr)
    {
        RecordEndpoints(*deferred);
        deferred->clear();
    }
    CNXMessage alias("", partial, "", "<Alias><Name>" + CNXXMLDocument2::EscapeText(registered) + "</Name></Alias>");
    alias.SetMessageAttribute(TRANSPORT_TYPE, s_varo);
    MessageNameMgr::GetNameMgr()->GetKeyMgr(ALIAS_DISPATCH)->Dispatch(partial, alias);
    DispatchSvcTypes::CreateGlobalNameAlias(registered, partial);
    AddSendAndPublishHandlers(partial);
    {
        CLockGuard guard(m_partialNamesLock);
        m_partialNames[registered] = partial;
    }
    MessageNameMgr::GetNameMgr()->GetKeyMgr(INITIAL_DISPATCH_TYPE)->RemoveHandler(partial, "");
    scope(6) << "Added alias <" << registered << "> for address <" << partial << ">" << std::endl;
    SPIDataStoreIterator root = CGlobalStore::Get();
    RenameDispatcherSubjects(root, partial, registered);
}

void varoSvc2::RecordEndpoint(const KVString& registered, const KVString& registerOption)
{
    RecordEndpoints({CEndpointRecord {registered, registerOption}});
}

void varoSvc2::RecordEndpoints(const std::vector<CEndpointRecord>& records)
{
    if (records.empty())
        return;
    // The bus keeps one registration per name and client: registering a
    // name again is the same registration (with the latest option where the
    // bus takes another), so a second record would list, and let an
    // unregistration leave behind, a registration that is not there.
    CGlobalStore::WithChild("Endpoints", true, [&](SPIDataStoreIterator& endpoints) {
        // How often each name comes in the batch, and the first record of
        // each name, in one walk over the records, which ends once every
        // name has one.
        std::unordered_map<std::string_view, std::size_t> left;
        for (const CEndpointRecord& record : records)
            ++left[record.m_name];
        std::unordered_map<std::string_view, SPIDataStoreIterator> recorded;
        for (SPIDataStoreIterator record = endpoints.Begin(); recorded.size() < left.size() && record != endpoints.End();
             record++)
        {
            if (record.GetAttribute("Protocol") != s_varo)
                continue;
            const auto name = left.find(record.GetAttribute("Name"));
            if (name != left.end())
                recorded.emplace(name->first, record);
        }
        for (const CEndpointRecord& record : records)
        {
            const bool again = --left[record.m_name] > 0;
            const auto found = recorded.find(record.m_name);
            if (found != recorded.end())
            {
                if (found->second.GetAttribute("RegOpt") != record.m_registerOption)
                    found->second.SetAttribute("RegOpt", record.m_registerOption);
                continue;
            }
            SPIDataStoreIterator endpoint = endpoints.AddChild("Endpoint", "");
            endpoint.SetAttribute("Name", record.m_name);
            endpoint.SetAttribute("RegOpt", record.m_registerOption);
            endpoint.SetAttribute("Protocol", s_varo);
            // Kept only for a name that comes again: a handle kept for each
            // new record would leave, once freed, a hole beside every record.
            if (again)
                recorded.emplace(record.m_name, endpoint);
            m_stats.Registered(record.m_name, record.m_registerOption, record.m_standby);
        }
    });
}

void varoSvc2::Unregister(const KVString& address)
{
    KVTraceScope scope(m_traceInstance, KV_LOCATION("varoSvc::Unregister()"), 9);
    scope(3) << "Unregistering subject: " << address << std::endl;
    CClientUse client(*this, KV_LOCATION("varoSvc::Unregister()"));
    // The bus registration to withdraw is the one of the record found, made
    // under the record's name: a peer registration given by its other
    // spelling, or a pattern that the address only matches, would otherwise
    // stay on the bus with its record gone.
    KVString name;
    KVString registerOption;
    const bool recorded = FindEndpoint(client, address, name, registerOption);
    if (!recorded)
        name = address;
    client->Unregister(name);
    m_stats.Unregistered(name);

    std::string partial;
    {
        CLockGuard guard(m_partialNamesLock);
        const auto found = m_partialNames.find(name);
        if (found != m_partialNames.end())
        {
            partial = found->second;
            m_partialNames.erase(found);
        }
    }
    // The given address always, as for an address that was never registered.
    std::vector<std::string> keys {address};
    for (const std::string& key : {static_cast<const std::string&>(name), partial})
        if (!key.empty() && std::find(keys.begin(), keys.end(), key) == keys.end())
            keys.push_back(key);
    auto nameMgr = MessageNameMgr::GetNameMgr();
    for (const std::string& key : keys)
    {
        nameMgr->RemoveHandler(IPC_SEND_HANDLERS, key, "");
        nameMgr->RemoveHandler(IPC_PUBLISH_HANDLERS, key, "");
    }
    if (!partial.empty())
        DispatchSvcTypes::RemoveGlobalNameAlias(name, partial);
    if (recorded)
        RemoveEndpoint(name, registerOption);
}

bool varoSvc2::FindEndpoint(CClientUse& client, const KVString& address, KVString& name, KVString& registerOption)
{
    // The record of exactly this name first, then a peer record that this
    // name spells otherwise (the configured name of a completed one, or the
    // full name of one registered by its short name), and only then the
    // first record that the bus's rules find to denote the same address.
    std::string fullAddress;
    const auto spellsPeer = [&](const std::string& recordName) {
        if (fullAddress.empty())
            client->GetFullPeerName(address, fullAddress);
        std::string fullRecord;
        client->GetFullPeerName(recordName, fullRecord);
        return fullRecord == fullAddress;
    };
    const std::function<bool(const std::string&, const std::string&)> rules[] = {
        [&](const std::string& recordName, const std::string&) { return recordName == address; },
        [&](const std::string& recordName, const std::string& option) {
            return CRegisterOption::IsPeer(option) && spellsPeer(recordName);
        },
        [&](const std::string& recordName, const std::string&) { return NameCompare(address, recordName); },
    };
    bool found = false;
    CGlobalStore::WithChild("Endpoints", false, [&](SPIDataStoreIterator& endpoints) {
        if (!endpoints.HasChildren())
            return;
        for (const auto& rule : rules)
        {
            for (SPIDataStoreIterator child = endpoints.Begin(); child != endpoints.End(); child++)
            {
                if (child.GetAttribute("Protocol") != s_varo)
                    continue;
                const std::string recordName = child.GetAttribute("Name");
                const std::string option = child.GetAttribute("RegOpt");
                if (rule(recordName, option))
                {
                    name = recordName;
                    registerOption = option;
                    found = true;
                    return;
                }
            }
        }
    });
    return found;
}

void varoSvc2::RemoveEndpoint(const KVString& name, const KVString& registerOption)
{
    CGlobalStore::WithChild("Endpoints", false, [&](SPIDataStoreIterator& endpoints) {
        for (SPIDataStoreIterator child = endpoints.Begin(); child != endpoints.End(); child++)
        {
            if (child.GetAttribute("Protocol") == s_varo && child.GetAttribute("Name") == name &&
                child.GetAttribute("RegOpt") == registerOption)
            {
                child.Remove();
                return;
            }
        }
    });
}
