/*
 * Follows bus messages from their arrival to the handlers. The receive thread counts arrivals and
 * notifies the reactor, whose thread runs handle_output; that call receives messages in batches
 * and dispatches each to the handlers whose key matches. A peer sends, a component records what
 * reaches it, and the trace shows what happened inside the call. Some tests block or stop the
 * reactor, or suspend the service, so that arrivals pile up at a known moment.
 */
#include "CModuleTest.h"

#include "CReactorBlocker.h"
#include "KVException.h"
#include "datastore/CGlobalStore.h"
#include "messaging/CNXException.h"

#include <ace/Reactor.h>
#include <ace/Service_Object.h>

#include <chrono>
#include <thread>

namespace
{
class InboundTest : public CModuleTest
{
protected:
    // Loads the address and adds no listener, because one test needs a message that no handler
    // takes.
    void SetUp() override
    {
        LoadOneAddress("in", m_address);
    }

    // Messages received per handle_output call that received any, in order.
    std::vector<int> Batches() const
    {
        std::vector<int> batches;
        int current = -1;
        // A call is read between its two scope lines: "entry" sets the count to 0, each level-3
        // line with a message count adds one, and "exit" stores the sum. A call that received
        // nothing ends with 0 and is skipped, so a notification without a message does not show up
        // as a batch.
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

    // An absent node gives a marked text instead of an empty string. It thus cannot pass for a
    // node with an empty value, and a failed comparison names the path.
    std::string Value(const CTestComponent::CErrorReport& report, const std::string& path) const
    {
        for (const auto& [name, value] : report.m_nodes)
            if (name == path)
                return value;
        return "<absent " + path + ">";
    }

    std::string m_address;
    CBusPeer m_peer;
    CTestComponent m_component;
};
} // namespace

TEST_F(InboundTest, MessageReachesTheHandlerOnTheReactorThreadMarkedAsVaro)
{
    m_component.Listen(m_address);
    m_peer.Send(m_address, "hello");
    ASSERT_TRUE(m_component.WaitForMessages(1));
    const auto received = m_component.Received();
    ASSERT_EQ(received.size(), 1U);
    EXPECT_EQ(received[0].m_key, m_address);
    EXPECT_EQ(received[0].m_message.GetContents(), "hello");
    EXPECT_EQ(received[0].m_message.GetSourceAddress(), "peer");
    EXPECT_EQ(received[0].m_message.GetMessageAttribute("TRANSPORT_TYPE"), "VARO");
    // The handler must have run on another thread than the test body.
    EXPECT_NE(received[0].m_thread, std::this_thread::get_id());
    // This line states how many handlers ran, so it may come later than the handler the test has
    // just seen; hence the wait.
    EXPECT_TRUE(WaitForLines(", dispatch handler count=1, Notify count: ", 6));
}

TEST_F(InboundTest, EveryMatchingKeySeesItselfAsDestination)
{
    // Cuts at the first dot: an address "a.b" gives the pattern "a.*", which matches the address
    // as well.
    const std::string pattern = m_address.substr(0, m_address.find('.')) + ".*";
    m_component.Listen(m_address);
    m_component.Listen(pattern);
    m_peer.Send(m_address, "twice");
    ASSERT_TRUE(m_component.WaitForMessages(2));
    ASSERT_TRUE(WaitForLines(", dispatch handler count=2, Notify count: ", 6));
    const auto received = m_component.Received();
    // The exact key is served before the pattern, and each copy carries the key it was dispatched
    // under.
    EXPECT_EQ(received[0].m_key, m_address);
    EXPECT_EQ(received[1].m_key, pattern);
    // The second key was compared with the destination the message arrived with.
    EXPECT_EQ(Lines("comparing names:  " + pattern + " - " + m_address, 9), 1U);
}

TEST_F(InboundTest, MessageWithoutHandlerIsReportedAtLevelOne)
{
    m_peer.Send(m_address, "nobody");
    // No handler tells the test that the message has been taken, so the trace line is what it
    // waits for.
    EXPECT_TRUE(WaitForLines(", no initial dispatch handler found for Address:  " + m_address, 1));
    EXPECT_EQ(Lines("varoSvc::handle_output()", 1), 1U); // the line starts with the location
}

// Thirty messages wait while the reactor is held. One call takes 24 of them, a second the
// remaining 6, and the order of sending is kept across the two.
TEST_F(InboundTest, BurstIsReceivedInBatchesOfAtMost24)
{
    m_component.Listen(m_address);
    {
        CReactorBlocker blocker;
        // The block must hold before the first send; otherwise the reactor could take early
        // messages in batches of their own, and 24 and 6 would not come out.
        ASSERT_TRUE(blocker.Block());
        for (int i = 0; i < 30; ++i)
            m_peer.Send(m_address, std::to_string(i));
        // Let the receive thread count every arrival while the reactor is
        // held; it posts two notifications and nothing more.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        blocker.Release();
    }
    ASSERT_TRUE(m_component.WaitForMessages(30));
    // The handler of the last message runs before its call writes its exit line.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // Counts finished calls only: a sum of 24 means that the second call has not written its exit
    // line yet.
    auto total = [this] {
        int sum = 0;
        for (int batch : Batches())
            sum += batch;
        return sum;
    };
    // If the deadline passes, the loop just ends and the comparison below fails with the batches
    // seen so far.
    while (total() < 30 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_EQ(Batches(), (std::vector<int> {24, 6}));
    const auto received = m_component.Received();
    for (int i = 0; i < 30; ++i)
        EXPECT_EQ(received[static_cast<std::size_t>(i)].m_message.GetContents(), std::to_string(i));
}

TEST_F(InboundTest, HandlerFailuresAreReportedToTheErrorHook)
{
    const std::string pattern = m_address.substr(0, m_address.find('.')) + ".*";
    // Travels inside the KVObjectException. The report must then show this message's destination,
    // not that of the message that was sent.
    CNXMessage carried("carried.source", "carried.destination", "carried.reply", "carried contents");
    struct CCase
    {
        const char* m_name;
        CTestComponent::Reaction m_reaction;
        std::string m_context; // fragment
        std::string m_code;
        std::string m_detail;
        // Empty stands for the address the test sends to.
        std::string m_destination;
        std::string m_firstLine;
    };
    // A thrown code 7 or 9 is reported as 4100 and stays visible in the detail text, while code 0
    // is reported as 0. Exceptions that carry no code give 4100 as well.
    const CCase cases[] = {
        {"CNXException code 7", [](CNXMessage&) -> int { throw CNXException("handlerContext", 7, "handlerText"); },
         "varoSvc::handle_output()", "4100", "handlerContext: handlerText (code 7)", "", "Caught CNXException: "},
        {"CNXException code 0", [](CNXMessage&) -> int { throw CNXException("handlerContext", 0, "handlerText"); },
         "varoSvc::handle_output()", "0", "handlerContext: handlerText (code 0)", "", "Caught CNXException: "},
        {"KVObjectException with another message",
         [carried](CNXMessage&) -> int {
             KVObjectException<CNXMessage> error("objectContext", 9, "objectText");
             error.SetObject(carried);
             throw error;
         },
         "objectContext", "4100", "objectContext: objectText (code 9)", "carried.destination",
         "Caught KVMsgException: "},
        {"std::exception", [](CNXMessage&) -> int { throw std::runtime_error("standardText"); },
         "varoSvc::handle_output()", "4100", "standardText", "", "Caught std exception: standardText"},
        {"anything else", [](CNXMessage&) -> int { throw 5; }, "varoSvc::handle_output()", "4100",
         "Caught Unhandled exception", "", "Caught unhandled exception."},
    };
    m_component.Listen(m_address);
    m_component.Listen(pattern); // never reached: the failure ends the key loop
    for (const CCase& c : cases)
    {
        SCOPED_TRACE(c.m_name);
        // An "Error" node left by the case before would be handed to the hook as it stands, so the
        // store has to be emptied first.
        CGlobalStore::Clear();
        // Made anew for each case, so its list of reports starts empty and the size of 1 below
        // holds for this case.
        CTestComponent hook;
        hook.ListenForErrors();
        m_component.SetReaction(m_address, c.m_reaction);
        // The component lives through all cases and its list keeps growing, hence the comparison
        // with the size before the send. Exactly one more entry also shows that the pattern's
        // handler was not reached.
        const std::size_t before = m_component.Received().size();
        m_peer.Send(m_address, "fails");
        ASSERT_TRUE(hook.WaitForErrors(1));
        const auto reports = hook.ErrorReports();
        ASSERT_EQ(reports.size(), 1U);
        EXPECT_EQ(reports[0].m_name, "Error");
        EXPECT_NE(Value(reports[0], "Context").find(c.m_context), std::string::npos) << Value(reports[0], "Context");
        EXPECT_EQ(Value(reports[0], "Code"), c.m_code);
        EXPECT_EQ(Value(reports[0], "Detail"), c.m_detail);
        // The message as it was when the handler failed: its key as destination.
        EXPECT_EQ(Value(reports[0], "CNXMessage/Destination"),
                  c.m_destination.empty() ? m_address : c.m_destination);
        EXPECT_EQ(m_component.Received().size(), before + 1);
        EXPECT_GE(Lines(c.m_firstLine, 1), 1U);
        // Two cases look for the same "Caught CNXException: ", so the line of one must not be left
        // for the next.
        m_trace.Clear();
    }
}

TEST_F(InboundTest, LastHandlerResultIsTheResultOfTheCall)
{
    const std::string pattern = m_address.substr(0, m_address.find('.')) + ".*";
    struct CCase
    {
        const char* m_name;
        int m_first;
        int m_second;
        bool m_secondListens;
        int m_result;
    };
    // Only the last handler decides: -1 followed by 0 gives 0, so the result of an earlier handler
    // is not kept.
    const CCase cases[] = {
        {"one handler, -1", -1, 0, false, -1},
        {"-1 then 0", -1, 0, true, 0},
        {"0 then -1", 0, -1, true, -1},
    };
    ACE_Service_Object* service = m_host.Object();
    ASSERT_NE(service, nullptr);
    // With the reactor running, its thread would serve the notification and the return value would
    // be out of the test's reach.
    m_host.StopReactor(); // this test calls handle_output itself
    for (const CCase& c : cases)
    {
        SCOPED_TRACE(c.m_name);
        CTestComponent component;
        component.Listen(m_address);
        // The reactions hold c by reference, which works because the component ends with this pass
        // of the loop, before c does.
        component.SetReaction(m_address, [&c](CNXMessage&) { return c.m_first; });
        if (c.m_secondListens)
        {
            component.Listen(pattern);
            component.SetReaction(pattern, [&c](CNXMessage&) { return c.m_second; });
        }
        m_peer.Send(m_address, "direct");
        // Take back the notification the receive thread posts and serve it
        // here. It is addressed to a stand-in of the service; with the
        // reactor stopped it is the only one queued, and a null handler
        // withdraws every one.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        // The call returns how many notifications it removed, so 0 means that the receive thread
        // has not posted yet.
        while (ACE_Reactor::instance()->purge_pending_notifications(nullptr, ACE_Event_Handler::WRITE_MASK) == 0)
        {
            ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "no notification was posted";
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        // The reactor passes this handle value too when it serves a notification, as no I/O handle
        // is involved.
        EXPECT_EQ(service->handle_output(ACE_INVALID_HANDLE), c.m_result);
        EXPECT_EQ(component.Received().size(), c.m_secondListens ? 2U : 1U);
    }
    m_host.StartReactor();
}

TEST_F(InboundTest, ReceiveWithoutMessageDispatchesNothingAgain)
{
    // Two service objects share the counters: each may take a count that
    // belongs to the other's arrival.
    CModuleHost otherHost;
    const std::string otherAddress = CModuleHost::Fresh("other");
    ASSERT_EQ(otherHost.Load(CModuleHost::ConfigXml(m_instance, CModuleHost::Subject(otherAddress))), 0);
    m_component.Listen(m_address);
    m_component.Listen(otherAddress);
    for (int round = 0; round < 5; ++round)
    {
        SCOPED_TRACE(round);
        CReactorBlocker blocker;
        // Holding the reactor lets both arrivals gather before either object is called, which is
        // what gives one the chance to take the other's count.
        ASSERT_TRUE(blocker.Block());
        m_peer.Send(m_address, "mine");
        m_peer.Send(otherAddress, "other");
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        blocker.Release();
        // The component's list is never emptied, so the target grows with the rounds: 2, 4, 6, 8
        // and 10.
        ASSERT_TRUE(m_component.WaitForMessages(2 * (round + 1)));
    }
    // The fini release is a count without a message, too.
    otherHost.Remove();
    m_peer.Send(m_address, "last");
    ASSERT_TRUE(m_component.WaitForMessages(11));
    // Removed before the list is read, so that no late dispatch can add to it.
    m_host.Remove();
    const auto received = m_component.Received();
    // Five rounds of two messages and the last one make 5 * 2 + 1 = 11, of which 5 + 1 = 6 went to
    // m_address. A receive that found nothing but dispatched again would raise these counts.
    ASSERT_EQ(received.size(), 11U);
    std::size_t mine = 0;
    for (const auto& r : received)
        mine += r.m_key == m_address ? 1 : 0;
    EXPECT_EQ(mine, 6U);
    EXPECT_EQ(Lines("no initial dispatch handler found", 1), 0U);
}

// What a stopping host does: suspend, then fini.
TEST_F(InboundTest, ASuspendedServiceDispatchesNothingAndFiniCountsWhatItLeft)
{
    m_component.Listen(m_address);
    ASSERT_EQ(m_host.Object()->suspend(), 0);
    for (int i = 0; i < 5; ++i)
        m_peer.Send(m_address, std::to_string(i));
    // Follows the sends without a wait; all five arrivals must be in the count nevertheless.
    m_host.Remove();
    EXPECT_TRUE(m_component.Received().empty());
    EXPECT_EQ(Lines("5 arrival(s) not dispatched: dropped at the stop", 1), 1U);
}

TEST_F(InboundTest, ResumeTakesUpTheArrivalsThatCameWhileSuspended)
{
    m_component.Listen(m_address);
    ASSERT_EQ(m_host.Object()->suspend(), 0);
    for (int i = 0; i < 3; ++i)
        m_peer.Send(m_address, std::to_string(i));
    ASSERT_EQ(m_host.Object()->resume(), 0);
    // Nothing is sent after resume, so these three can only be the messages that came during the
    // suspension.
    ASSERT_TRUE(m_component.WaitForMessages(3));
    m_host.Remove();
    // With all arrivals dispatched there is nothing to count at the stop, and the line is not
    // written.
    EXPECT_EQ(Lines("dropped at the stop", 1), 0U);
}
