#include "CBridgeTest.h"

#include "CMutex.h"
#include "CNXException.h"
#include "CReactorBlocker.h"
#include "CThreadState.h"
#include "IvaroSvcAdmin.h"
#include "KVException.h"
#include "SPIDataStore.h"
#include "datastore/CGlobalStore.h"
#include "dispatch/DispatchSvc.h"
#include "xml/CNXXMLDocument2.h"
#include "xml/CNXXMLMsg2.h"

#include <ace/OS_NS_Thread.h>
#include <ace/Reactor.h>
#include <ace/Service_Object.h>
#include <ace/Thread.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace
{
class BusInboundTest : public CBridgeTest
{
protected:
    void SetUp() override
    {
        LoadOneAddress("in", m_address);
        m_pattern = m_address.substr(0, m_address.find('.')) + ".*";
    }

    // Messages received per handle_output call that received any, in order.
    std::vector<int> Batches() const
    {
        std::vector<int> batches;
        int current = -1;
        for (const CTraceRecord& record : m_trace.Records())
        {
            if (record.m_scope.find("varoSvc::handle_output()") == std::string::npos)
                continue;
            if (record.m_text == "entry")
                current = 0;
            else if (record.m_level == 3 && record.m_text.find(", Msg Count=") != std::string::npos)
                ++current;
            else if (record.m_text == "exit" && current > 0)
                batches.push_back(current);
        }
        return batches;
    }

    // The backlog `host`'s service shows, as {arrivals, notifications}.
    static std::pair<long, long> Backlog(const CModuleHost& host)
    {
        // The service's operator view, reached through its base: the
        // module keeps the type information of the service class to itself.
        auto* const admin = dynamic_cast<IvaroSvcAdmin*>(host.Object());
        if (admin == nullptr)
            return {-1, -1};
        const CStatsSnapshot snapshot = admin->TakeStatsSnapshot();
        return {snapshot.m_backlog, snapshot.m_notifications};
    }

    // Polls, bounded, until `host`'s service shows this backlog.
    static ::testing::AssertionResult WaitForBacklog(const CModuleHost& host, std::pair<long, long> expected)
    {
        std::pair<long, long> shown;
        if (WaitUntil([&] { return (shown = Backlog(host)) == expected; }))
            return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure() << "the backlog stayed at " << shown.first << " arrival(s) and "
                                             << shown.second << " notification(s), not " << expected.first << " and "
                                             << expected.second;
    }

    // The backlog in the "varoSvcStats" response, as "<arrivals>/<notifications>".
    static std::string DocumentBacklog()
    {
        CNXXMLMsg2 request("<varoSvcStats/>");
        DispatchSvcTypenames<KVString, int, CNXXMLMsg2&>::GetNameMgr()->GetKeyMgr("KVSupportHandlers")->Dispatch(
            "varoSvcStats", request);
        CNXXMLDocument2 document;
        document.Load(request.GetResponse().ToString());
        const CNXXMLNode2 service = document.SelectSingleNode("varoSvcStats/Service");
        if (service.IsNull())
            return "<no Service element>";
        return service.GetAttribute("Backlog") + "/" + service.GetAttribute("Notifications");
    }

    static std::string Value(const CTestComponent::CErrorReport& report, const std::string& path)
    {
        for (const auto& [name, value] : report.m_nodes)
            if (name == path)
                return value;
        return "<absent " + path + ">";
    }

    std::string m_address;
    std::string m_pattern; // matches m_address; the service registers only m_address
    CTestComponent m_component;
};
} // namespace

VARO_ON_EVERY_BUS(BusInboundTest);

TEST_P(BusInboundTest, PeerMessageReachesTheHandlerWholeOnTheReactorThread)
{
    CMutex mutex;
    ACE_thread_t handlerThread {};
    m_component.Listen(m_address);
    m_component.SetReaction(m_address, [&](CNXMessage&) {
        CLockGuard lock(mutex);
        handlerThread = ACE_Thread::self();
        return 0;
    });
    CNXMessage sent("peer.source", m_address, "peer.reply", std::string("bin\0ary", 7));
    sent.SetMessageAttribute("colour", "blue");
    m_peer.Client().SendAsync(sent);

    ASSERT_TRUE(m_component.WaitForMessages(1));
    const auto received = m_component.Received();
    ASSERT_EQ(received.size(), 1U);
    const CNXMessage& got = received[0].m_message;
    EXPECT_EQ(received[0].m_key, m_address);
    EXPECT_EQ(got.GetDestinationAddress(), m_address);
    EXPECT_EQ(got.GetSourceAddress(), "peer.source");
    EXPECT_EQ(got.GetReplyAddress(), "peer.reply");
    EXPECT_EQ(got.GetContents(), sent.GetContents());
    EXPECT_EQ(got.GetMessageAttribute("colour"), "blue");
    EXPECT_EQ(got.GetMessageAttribute("TRANSPORT_TYPE"), "VARO");
    EXPECT_TRUE(WaitForLines(", dispatch handler count=1, Notify count: ", 6));

    ACE_thread_t reactorThread {};
    ASSERT_EQ(ACE_Reactor::instance()->owner(&reactorThread), 0);
    CLockGuard lock(mutex);
    EXPECT_TRUE(ACE_OS::thr_equal(handlerThread, reactorThread)) << "the handler ran off the reactor thread";
}

TEST_P(BusInboundTest, EveryMatchingKeySeesItselfAsDestination)
{
    m_component.Listen(m_address);
    m_component.Listen(m_pattern);
    m_peer.Send(m_address, "twice");
    ASSERT_TRUE(m_component.WaitForMessages(2));
    ASSERT_TRUE(WaitForLines(", dispatch handler count=2, Notify count: ", 6));
    const auto received = m_component.Received();
    ASSERT_EQ(received.size(), 2U);
    EXPECT_EQ(received[0].m_key, m_address);
    EXPECT_EQ(received[1].m_key, m_pattern);
    for (const auto& r : received)
        EXPECT_EQ(r.m_message.GetContents(), "twice");
    // The second key was compared with the destination the message arrived with.
    EXPECT_EQ(Lines("comparing names:  " + m_pattern + " - " + m_address, 9), 1U);
}

TEST_P(BusInboundTest, MessageWithoutHandlerIsReportedAtLevelOne)
{
    m_peer.Send(m_address, "nobody");
    EXPECT_TRUE(WaitForLines(", no initial dispatch handler found for Address:  " + m_address, 1));
    EXPECT_EQ(Lines("varoSvc::handle_output()", 1), 1U); // the line starts with the location
}

TEST_P(BusInboundTest, BurstIsReceivedInBatchesOfAtMost24)
{
    m_component.Listen(m_address);
    {
        CReactorBlocker blocker;
        ASSERT_TRUE(blocker.Block());
        for (int i = 0; i < 30; ++i)
            m_peer.Send(m_address, std::to_string(i));
        // The receive thread counts every arrival while the reactor is
        // held; it posts two notifications and nothing more.
        ASSERT_TRUE(WaitForBacklog(m_host, {30, 2}));
        EXPECT_EQ(DocumentBacklog(), "30/2");
        blocker.Release();
    }
    ASSERT_TRUE(m_component.WaitForMessages(30));
    EXPECT_TRUE(WaitForBacklog(m_host, {0, 0}));
    EXPECT_EQ(DocumentBacklog(), "0/0");
    // The handler of the last message runs before its call writes its exit line.
    WaitUntil([this] {
        int sum = 0;
        for (int batch : Batches())
            sum += batch;
        return sum >= 30;
    });
    EXPECT_EQ(Batches(), (std::vector<int> {24, 6}));
    const auto received = m_component.Received();
    for (int i = 0; i < 30; ++i)
        EXPECT_EQ(received[static_cast<std::size_t>(i)].m_message.GetContents(), std::to_string(i));
}

TEST_P(BusInboundTest, BurstArrivesWholeAndInOrder)
{
    const int count = 300;
    m_component.Listen(m_address);
    for (int i = 0; i < count; ++i)
        m_peer.Send(m_address, std::to_string(i));
    ASSERT_TRUE(m_component.WaitForMessages(count));
    // Every receive writes its line before its handlers run: once all are
    // there, a receive that dispatched twice would show as a surplus.
    ASSERT_TRUE(WaitForLines(", Msg Count=", 3, count));
    const auto received = m_component.Received();
    ASSERT_EQ(received.size(), static_cast<std::size_t>(count));
    // One sender on one connection: the bus keeps its order.
    for (int i = 0; i < count; ++i)
    {
        const auto& r = received[static_cast<std::size_t>(i)];
        ASSERT_EQ(r.m_message.GetContents(), std::to_string(i));
        ASSERT_EQ(r.m_key, m_address);
    }
    EXPECT_EQ(Lines("no initial dispatch handler found", 1), 0U);
}

TEST_P(BusInboundTest, HandlerFailuresAreReportedToTheErrorHook)
{
    CNXMessage carried("carried.source", "carried.destination", "carried.reply", "carried contents");
    struct CCase
    {
        const char* m_name;
        CTestComponent::Reaction m_reaction;
        std::string m_context; // fragment
        std::string m_code;
        std::string m_detail;
        bool m_carried; // the report has the exception's message, not the arrival
        std::string m_firstLine;
    };
    const CCase cases[] = {
        {"CNXException code 7", [](CNXMessage&) -> int { throw CNXException("handlerContext", 7, "handlerText"); },
         "varoSvc::handle_output()", "4100", "handlerContext: handlerText (code 7)", false, "Caught CNXException: "},
        {"CNXException code 0", [](CNXMessage&) -> int { throw CNXException("handlerContext", 0, "handlerText"); },
         "varoSvc::handle_output()", "0", "handlerContext: handlerText (code 0)", false, "Caught CNXException: "},
        {"KVObjectException with another message",
         [carried](CNXMessage&) -> int {
             KVObjectException<CNXMessage> error("objectContext", 9, "objectText");
             error.SetObject(carried);
             throw error;
         },
         "objectContext", "4100", "objectContext: objectText (code 9)", true, "Caught KVMsgException: "},
        {"std::exception", [](CNXMessage&) -> int { throw std::runtime_error("standardText"); },
         "varoSvc::handle_output()", "4100", "standardText", false, "Caught std exception: standardText"},
        {"anything else", [](CNXMessage&) -> int { throw 5; }, "varoSvc::handle_output()", "4100",
         "Caught Unhandled exception", false, "Caught unhandled exception."},
    };
    m_component.Listen(m_address);
    m_component.Listen(m_pattern); // never reached: the failure ends the key loop
    for (const CCase& c : cases)
    {
        SCOPED_TRACE(c.m_name);
        CGlobalStore::Clear();
        CTestComponent hook;
        hook.ListenForErrors();
        m_component.SetReaction(m_address, c.m_reaction);
        const std::size_t before = m_component.Received().size();
        m_peer.Send(m_address, "fails", "peer.source");
        ASSERT_TRUE(hook.WaitForErrors(1));
        const auto reports = hook.ErrorReports();
        ASSERT_EQ(reports.size(), 1U);
        EXPECT_EQ(reports[0].m_name, "Error");
        EXPECT_NE(Value(reports[0], "Context").find(c.m_context), std::string::npos) << Value(reports[0], "Context");
        EXPECT_EQ(Value(reports[0], "Code"), c.m_code);
        EXPECT_EQ(Value(reports[0], "Detail"), c.m_detail);
        // The message as the handler had it, with what came over the bus and
        // its key as destination.
        EXPECT_EQ(Value(reports[0], "CNXMessage/Source"), c.m_carried ? "carried.source" : "peer.source");
        EXPECT_EQ(Value(reports[0], "CNXMessage/Destination"), c.m_carried ? "carried.destination" : m_address);
        EXPECT_EQ(Value(reports[0], "CNXMessage/Contents"), c.m_carried ? "carried contents" : "fails");
        EXPECT_EQ(m_component.Received().size(), before + 1);
        EXPECT_GE(Lines(c.m_firstLine, 1), 1U);
        m_trace.Clear();
    }
}

TEST_P(BusInboundTest, LastHandlerResultIsTheResultOfTheCall)
{
    struct CCase
    {
        const char* m_name;
        int m_first;
        int m_second;
        bool m_secondListens;
        int m_result;
    };
    const CCase cases[] = {
        {"one handler, -1", -1, 0, false, -1},
        {"-1 then 0", -1, 0, true, 0},
        {"0 then -1", 0, -1, true, -1},
    };
    ACE_Service_Object* service = m_host.Object();
    ASSERT_NE(service, nullptr);
    m_host.StopReactor(); // this test calls handle_output itself
    for (const CCase& c : cases)
    {
        SCOPED_TRACE(c.m_name);
        CTestComponent component;
        component.Listen(m_address);
        component.SetReaction(m_address, [&c](CNXMessage&) { return c.m_first; });
        if (c.m_secondListens)
        {
            component.Listen(m_pattern);
            component.SetReaction(m_pattern, [&c](CNXMessage&) { return c.m_second; });
        }
        m_peer.Send(m_address, "direct");
        // Take back the notification the receive thread posts and serve it
        // here. It is addressed to a stand-in of the service; with the
        // reactor stopped it is the only one queued, and a null handler
        // withdraws every one.
        ASSERT_TRUE(WaitUntil([] {
            return ACE_Reactor::instance()->purge_pending_notifications(nullptr, ACE_Event_Handler::WRITE_MASK) != 0;
        })) << "no notification was posted";
        EXPECT_EQ(service->handle_output(ACE_INVALID_HANDLE), c.m_result);
        EXPECT_EQ(component.Received().size(), c.m_secondListens ? 2U : 1U);
    }
    m_host.StartReactor();
}

TEST_P(BusInboundTest, ReceiveWithoutMessageDispatchesNothingAgain)
{
    // Two service objects in one process: each must take only the counts of
    // its own arrivals.
    CModuleHost otherHost;
    otherHost.SetBusUrl(BusUrl());
    const std::string otherAddress = CModuleHost::Fresh("other");
    ASSERT_EQ(otherHost.Load(CModuleHost::ConfigXml(m_instance, CModuleHost::Subject(otherAddress))), 0);
    m_component.Listen(m_address);
    m_component.Listen(otherAddress);
    for (int round = 0; round < 5; ++round)
    {
        SCOPED_TRACE(round);
        CReactorBlocker blocker;
        ASSERT_TRUE(blocker.Block());
        m_peer.Send(m_address, "mine");
        m_peer.Send(otherAddress, "other");
        // Both arrivals counted, each by its own service, before either is served.
        ASSERT_TRUE(WaitForBacklog(m_host, {1, 1}));
        ASSERT_TRUE(WaitForBacklog(otherHost, {1, 1}));
        blocker.Release();
        ASSERT_TRUE(m_component.WaitForMessages(2 * (round + 1)));
    }
    // The fini release is a count without a message, too.
    otherHost.Remove();
    m_peer.Send(m_address, "last");
    ASSERT_TRUE(m_component.WaitForMessages(11));
    m_host.Remove();
    const auto received = m_component.Received();
    ASSERT_EQ(received.size(), 11U);
    std::size_t mine = 0;
    for (const auto& r : received)
        mine += r.m_key == m_address ? 1 : 0;
    EXPECT_EQ(mine, 6U);
    EXPECT_EQ(Lines("no initial dispatch handler found", 1), 0U);
}

// The keys a message reaches must not depend on whether level 9 is on (the
// walk over every key) or off (the key manager's index): for addresses,
// patterns and both forms of a peer name, as the bus's NameCompare matches
// them after peer completion.
TEST_P(BusInboundTest, TheIndexReachesTheKeysTheLevel9WalkReaches)
{
    m_host.Remove(); // its arrivals would share the counters
    const std::string instance = CModuleHost::Fresh("IndexTrace");
    const std::string peer = CModuleHost::Fresh("idx");
    const std::string plain = CModuleHost::Fresh("idx2");
    CModuleHost host;
    host.SetBusUrl(BusUrl());
    ASSERT_EQ(host.Load(CModuleHost::ConfigXml(instance, CModuleHost::Subject(peer, "PARTIAL_PEER") +
                                                             CModuleHost::Subject(plain, "SUBSCRIBED"))),
              0);
    std::string full; // the peer name as the service registered it
    SPIDataStoreIterator root = CGlobalStore::Get();
    SPIDataStoreIterator endpoints = root.Find("Endpoints");
    ASSERT_NE(endpoints, root.End());
    for (SPIDataStoreIterator record = endpoints.Begin(); record != endpoints.End(); record++)
    {
        const std::string name = record.GetAttribute("Name");
        if (name.size() > peer.size() && name.compare(name.size() - peer.size(), peer.size(), peer) == 0)
            full = name;
    }
    ASSERT_EQ(full.rfind("_PEER.", 0), 0U) << "no full peer name recorded for " << peer;
    const std::string prefix = full.substr(0, full.size() - peer.size());

    const std::string stem = peer.substr(0, peer.find('.'));
    const std::string plainStem = plain.substr(0, plain.find('.'));
    CTestComponent component;
    for (const std::string& key : {std::string(">"), peer, plainStem + ".*", full, stem + ".*", prefix + plain,
                                   std::string("_PEER.>"), std::string("other.*"), plain, std::string("*"),
                                   plain + ".more"})
        component.Listen(key);
    const std::vector<std::string> expected = {// to the full peer name
                                               ">", peer, full, stem + ".*", "_PEER.>",
                                               // to the plain address
                                               ">", plainStem + ".*", prefix + plain, "_PEER.>", plain};
    struct CMode
    {
        const char* m_name;
        std::vector<long> m_levels;
        bool m_walks;
    };
    const CMode modes[] = {{"index, level 9 off", {1, 6}, false}, {"walk, level 9 on", {1, 6, 9}, true}};
    std::size_t seen = 0;
    for (const CMode& mode : modes)
    {
        SCOPED_TRACE(mode.m_name);
        CTraceCapture trace(instance, mode.m_levels);
        m_peer.Send(full, "to the peer name");
        ASSERT_TRUE(component.WaitForMessages(seen + 5));
        m_peer.Send(plain, "to the address");
        ASSERT_TRUE(component.WaitForMessages(seen + 10));
        const auto received = component.Received();
        std::vector<std::string> keys;
        for (std::size_t at = seen; at < received.size(); ++at)
            keys.push_back(received[at].m_key);
        seen = received.size();
        EXPECT_EQ(keys, expected);
        // Walking, every key met the first message before the second came.
        const std::size_t compared = trace.Find("comparing names:  ", 9).size();
        if (mode.m_walks)
            EXPECT_GE(compared, 11U);
        else
            EXPECT_EQ(compared, 0U);
    }
}
