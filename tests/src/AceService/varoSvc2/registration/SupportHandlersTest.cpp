/*
 * Follows the service's entries in the "KVSupportHandlers" dispatcher from start to stop. A start
 * must add the four requests in a fixed order, and a stop must take away those and leave another
 * component's entry working. The handlers' trace must go to the default instance and not to the
 * configured one. The last test holds a register request inside its handler while the service
 * stops on another thread, and then checks that nothing it added stays bound to the destroyed
 * object.
 */
#include "CMutex.h"
#include "SupportFixture.h"
#include "CThreadState.h"

#include "Func.h"

#include <chrono>
#include <condition_variable>
#include <future>
#include <list>
#include <thread>

namespace
{
class SupportHandlersTest : public CSupportTest
{
protected:
    // Copies the dispatcher's keys in the order GetKeys gives them. Callers compare the whole
    // vector, so an extra, missing or moved entry fails the test.
    static std::vector<std::string> SupportKeys()
    {
        NXSmartPtr<std::list<KVString>> keys = RequestServices::GetNameMgr()->GetKeyMgr("KVSupportHandlers")->GetKeys();
        return std::vector<std::string>(keys->begin(), keys->end());
    }

    // A scope of the support handlers was entered on the default instance.
    bool SawScope(const std::string& scope) const
    {
        for (const CTraceRecord& record : m_systemTrace.Records())
            if (record.m_scope.find(scope) != std::string::npos)
                return true;
        return false;
    }
};

// Another component's administrative request.
class COtherRequests
{
public:
    // The entry is bound to this object's address. The destructor therefore purges by the same
    // pointer, and copying is deleted because a copy would have no entry of its own.
    COtherRequests()
    {
        FuncRA<COtherRequests, int, CNXXMLMsg2&> handler(this, &COtherRequests::Handle);
        DispatchSvcTypenames<KVString, int, CNXXMLMsg2&>::GetNameMgr()->GetKeyMgr("KVSupportHandlers")->AddHandler(
            handler, "Other", "EDIT", "otherRequest", "otherGroup", 0);
    }
    ~COtherRequests() { DispatchSvcTypenames<KVString, int, CNXXMLMsg2&>::PurgeNameMgr_vp(this); }
    COtherRequests(const COtherRequests&) = delete;
    COtherRequests& operator=(const COtherRequests&) = delete;

private:
    // The service's handlers return 0, so a 7 shows that the dispatcher reached this handler and
    // no other.
    int Handle(CNXXMLMsg2&) { return 7; }
};
} // namespace

TEST_F(SupportHandlersTest, StartRegistersTheRequestsInOrder)
{
    LoadPlain();
    EXPECT_EQ(SupportKeys(), (std::vector<std::string> {"varoSvcInfo", "varoSvcRegister", "varoSvcUnRegister",
                                                        "varoSvcStats"}));

    struct CCase
    {
        const char* m_name;
        const char* m_title;
        const char* m_display;
    };
    const CCase cases[] = {{"varoSvcInfo", "VARO Service", "EDIT"},
                           {"varoSvcRegister", "VARO Register", "HIDDEN"},
                           {"varoSvcUnRegister", "VARO Unregister", "HIDDEN"},
                           {"varoSvcStats", "VARO Statistics", "EDIT"}};
    for (const CCase& c : cases)
    {
        SCOPED_TRACE(c.m_name);
        CDispEntryInfo<KVString> info;
        // Fatal on failure, because the checks below read what GetEntryInfo filled in.
        ASSERT_TRUE(RequestServices::GetNameMgr()->GetKeyMgr("KVSupportHandlers")->GetEntryInfo(c.m_name, info));
        EXPECT_EQ(info.m_title, c.m_title);
        EXPECT_EQ(info.m_display, c.m_display);
        EXPECT_EQ(info.m_group, "varoSvcSupportHandlers");
        EXPECT_EQ(info.m_qualifier, "");
        EXPECT_EQ(info.m_flags, 0x8FFFFFFFul);
    }
}

TEST_F(SupportHandlersTest, StopRemovesOnlyTheServicesRequests)
{
    // Declared before the service is loaded and destroyed after it has stopped, so its entry is
    // present through the service's whole life in this test.
    COtherRequests other;
    LoadPlain();
    StopService();

    EXPECT_EQ(SupportKeys(), std::vector<std::string> {"otherRequest"});
    CNXXMLMsg2 request;
    EXPECT_EQ(Request("otherRequest", request), 7);
    // The same dispatcher still answers after the stop, but it no longer knows the service's key.
    EXPECT_EQ(Request("varoSvcInfo", request), DISPATCH_NO_HANDLER);
}

TEST_F(SupportHandlersTest, TraceOnTheDefaultInstanceWhateverTheConfigurationNames)
{
    LoadPlain();
    CNXXMLMsg2 request("<varoSvcInfo/>");
    ASSERT_EQ(Request("varoSvcInfo", request), 0);
    // The stop comes before the checks because the fini and destructor scopes are entered only
    // when the service is torn down.
    StopService();

    for (const char* scope : {"varoSvcSupportHandlers::varoSvcSupportHandlers()", "varoSvcSupportHandlers::init()",
                              "varoSvcSupportHandlers::handle_varoSvcInfo()", "varoSvcSupportHandlers::fini()",
                              "varoSvcSupportHandlers::~varoSvcSupportHandlers()"})
        EXPECT_TRUE(SawScope(scope)) << scope;
    // The other half of the rule: no support handler scope may show up in the trace that the
    // configuration names.
    for (const CTraceRecord& record : m_trace.Records())
        EXPECT_EQ(record.m_scope.find("varoSvcSupportHandlers"), std::string::npos) << record.m_scope;
}

namespace
{
// A register request whose document is read only when the test says so:
// the request is then inside its handler while the service stops.
class CHeldRequest : public CNXXMLMsg2
{
public:
    explicit CHeldRequest(const std::string& text) : CNXXMLMsg2(text) {}

    // Reports that the handler has arrived, then blocks until Release. The wait gives up the
    // mutex, which lets WaitInside and Release take it meanwhile. The method is const, hence the
    // mutable members it touches.
    void GetRequest(CNXXMLDocument2& document) const override
    {
        CUniqueLock lock(m_mutex);
        m_inside = true;
        m_changed.notify_all();
        lock.Wait(m_changed, [this]() REQUIRES(m_mutex) { return m_released; });
        CNXXMLMsg2::GetRequest(document);
    }
    bool WaitInside()
    {
        CUniqueLock lock(m_mutex);
        // The flag is tested as well as the notification, so a handler that arrived before this
        // call is not missed.
        return lock.WaitFor(m_changed, std::chrono::seconds(10),
                            [this]() REQUIRES(m_mutex) { return m_inside; });
    }
    void Release()
    {
        // The flag is never reset, so any later read of the same request passes without waiting.
        CLockGuard lock(m_mutex);
        m_released = true;
        m_changed.notify_all();
    }

private:
    mutable CMutex m_mutex;
    mutable std::condition_variable m_changed;
    mutable bool m_inside GUARDED_BY(m_mutex) = false;
    bool m_released GUARDED_BY(m_mutex) = false;
};
} // namespace

TEST_F(SupportHandlersTest, RegisterRequestRunningWhileTheServiceStopsLeavesNoHandlerBehind)
{
    LoadPlain();
    // Kept for the purge at the end, where the pointer serves as a key after the object itself is
    // gone.
    varoSvc2* const service = m_host.Service();
    const std::string address = CModuleHost::Fresh("support.stopping");
    CHeldRequest request("<varoSvcRegister><Address>" + address +
                         "</Address><RegOpt>SUBSCRIBED</RegOpt><Dispatcher>support.none</Dispatcher></varoSvcRegister>");
    // Dispatched on a thread of its own, because the call does not return before Release.
    std::thread requester([&request] { Request("varoSvcRegister", request); });
    ASSERT_TRUE(request.WaitInside());

    // The async policy starts the stop at once. A deferred one would run only at get(), and the
    // wait for fini below could not succeed.
    std::future<void> stopped = std::async(std::launch::async, [this] { StopService(); });
    // fini is past its own purge once the support handlers start theirs.
    ASSERT_TRUE(WaitUntil([this] { return SawScope("varoSvcSupportHandlers::fini()"); }))
        << "fini did not reach the support handlers";
    // Only now may the handler read its document, so its registration falls after the purge in
    // fini. The get() below also passes on an exception from the stop.
    request.Release();
    requester.join();
    stopped.get();

    // The request registered after fini had purged the message handlers:
    // what it added must still be gone with the object.
    EXPECT_FALSE(request.HasError()) << request.GetErrorDetail();
    // Read before the purge below, which would remove the very handlers being looked for.
    const bool leftBehind =
        HasOwnHandler("IPC_SEND_HANDLERS", address) || HasOwnHandler("IPC_PUBLISH_HANDLERS", address);
    // Never dispatch to them: the object they are bound to is gone.
    MessageServices::PurgeNameMgr_vp(service);
    EXPECT_FALSE(leftBehind);
}
