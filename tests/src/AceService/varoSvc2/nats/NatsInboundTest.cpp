/*
 * Exercises the path from a NATS peer into the service: a message published by the peer is
 * dispatched to every component handler whose key matches, and failures go to the error hook. Each
 * test first makes a component listen, then sends through the peer, and waits for deliveries or
 * trace lines before it counts anything, because dispatch runs on the reactor thread rather than
 * the test's own. The last test replaces the fixture's service with one of its own and compares
 * the two ways of finding the matching keys.
 */
#include "CNatsModuleTest.h"

#include "SPIDataStore.h"
#include "datastore/CGlobalStore.h"
#include "messaging/CNXException.h"

#include <ace/OS_NS_Thread.h>
#include <ace/Reactor.h>
#include <ace/Thread.h>

#include <mutex>
#include <string>
#include <vector>

namespace
{
class NatsInboundTest : public CNatsModuleTest
{
protected:
    void SetUp() override
    {
        LoadOneAddress("natsin", m_address);
        // Cuts at the first dot and puts a wildcard in place of the rest: an address "abc.def"
        // would give "abc.*". The address therefore needs exactly one dot for the pattern to match
        // it.
        m_pattern = m_address.substr(0, m_address.find('.')) + ".*";
    }

    static std::string Value(const CTestComponent::CErrorReport& report, const std::string& path)
    {
        // Returns the first node with that name. A missing node gives a marker naming the path, so
        // a failed comparison tells an absent node from an empty one.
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

TEST_F(NatsInboundTest, PeerMessageReachesTheHandlerWholeOnTheReactorThread)
{
    // The reaction writes handlerThread on the dispatching thread while the test body reads it, so
    // both sides take this mutex.
    std::mutex mutex;
    ACE_thread_t handlerThread {};
    m_component.Listen(m_address);
    m_component.SetReaction(m_address, [&](CNXMessage&) {
        std::lock_guard<std::mutex> lock(mutex);
        handlerThread = ACE_Thread::self();
        return 0;
    });
    // The explicit length of 7 keeps the zero byte and the three characters after it; built from
    // the literal alone, the string would end at "bin".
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
    // The test sets only "colour" on the message, so this attribute is expected without the sender
    // asking for it.
    EXPECT_EQ(got.GetMessageAttribute("TRANSPORT_TYPE"), "VARO");

    ACE_thread_t reactorThread {};
    // The reactor's owner is the thread that runs its event loop; owner() returns 0 when it has
    // written that thread's id.
    ASSERT_EQ(ACE_Reactor::instance()->owner(&reactorThread), 0);
    std::lock_guard<std::mutex> lock(mutex);
    EXPECT_TRUE(ACE_OS::thr_equal(handlerThread, reactorThread)) << "the handler ran off the reactor thread";
}

TEST_F(NatsInboundTest, EveryMatchingKeySeesItselfAsDestination)
{
    // The exact key is listened to before the pattern, and the deliveries below are expected in
    // that same order.
    m_component.Listen(m_address);
    m_component.Listen(m_pattern);
    m_peer.Send(m_address, "twice");
    ASSERT_TRUE(m_component.WaitForMessages(2));
    // The summary line states how many handlers the dispatch reached, so waiting for it makes the
    // size check below a check against surplus deliveries too.
    ASSERT_TRUE(WaitForLines(", dispatch handler count=2, Notify count: ", 6));
    const auto received = m_component.Received();
    ASSERT_EQ(received.size(), 2U);
    EXPECT_EQ(received[0].m_key, m_address);
    EXPECT_EQ(received[1].m_key, m_pattern);
    for (const auto& r : received)
        EXPECT_EQ(r.m_message.GetContents(), "twice");
    // The second key met the destination the message arrived with.
    EXPECT_EQ(Lines("comparing names:  " + m_pattern + " - " + m_address, 9), 1U);
}

TEST_F(NatsInboundTest, MessageWithoutHandlerIsReportedAtLevelOne)
{
    // No component listens in this test, so the dispatch finds no key for the address and has only
    // its trace line to show for the message.
    m_peer.Send(m_address, "nobody");
    EXPECT_TRUE(WaitForLines(", no initial dispatch handler found for Address:  " + m_address, 1));
}

TEST_F(NatsInboundTest, BurstArrivesWholeAndInOrder)
{
    const int count = 300;
    // Listening comes before the first send, since a message that finds no handler is reported and
    // not delivered later; the last check of this test would then fail.
    m_component.Listen(m_address);
    for (int i = 0; i < count; ++i)
        m_peer.Send(m_address, std::to_string(i));
    ASSERT_TRUE(m_component.WaitForMessages(count));
    // Every receive writes its line before its handlers run: once all are
    // there, a receive that dispatched twice would show as a surplus.
    ASSERT_TRUE(WaitForLines(", Msg Count=", 3, count));
    const auto received = m_component.Received();
    ASSERT_EQ(received.size(), static_cast<std::size_t>(count));
    // One sender on one connection: NATS keeps its order.
    for (int i = 0; i < count; ++i)
    {
        const auto& r = received[static_cast<std::size_t>(i)];
        // ASSERT rather than EXPECT: one lost or swapped message shifts those behind it, and a
        // single failure says enough.
        ASSERT_EQ(r.m_message.GetContents(), std::to_string(i));
        ASSERT_EQ(r.m_key, m_address);
    }
    EXPECT_EQ(Lines("no initial dispatch handler found", 1), 0U);
}

TEST_F(NatsInboundTest, HandlerFailureReachesTheErrorHook)
{
    // A second component takes the error reports, which keeps them apart from the message
    // deliveries counted on m_component.
    CTestComponent hook;
    hook.ListenForErrors();
    m_component.Listen(m_address);
    m_component.Listen(m_pattern); // never reached: the failure ends the key loop
    // The return type is spelled out because a body that only throws would otherwise be deduced as
    // returning void, while a reaction returns an int.
    m_component.SetReaction(m_address,
                            [](CNXMessage&) -> int { throw CNXException("handlerContext", 7, "handlerText"); });
    m_peer.Send(m_address, "fails", "peer.source");

    ASSERT_TRUE(hook.WaitForErrors(1));
    const auto reports = hook.ErrorReports();
    ASSERT_EQ(reports.size(), 1U);
    const auto& report = reports[0];
    EXPECT_EQ(report.m_name, "Error");
    EXPECT_NE(Value(report, "Context").find("varoSvc::handle_output()"), std::string::npos)
        << Value(report, "Context");
    // This is the service's own code for the report. The 7 thrown by the handler appears only
    // inside Detail, together with its context and text.
    EXPECT_EQ(Value(report, "Code"), "4100");
    EXPECT_EQ(Value(report, "Detail"), "handlerContext: handlerText (code 7)");
    // The message as the handler had it, with what came over the bus.
    EXPECT_EQ(Value(report, "CNXMessage/Source"), "peer.source");
    EXPECT_EQ(Value(report, "CNXMessage/Destination"), m_address);
    EXPECT_EQ(Value(report, "CNXMessage/Contents"), "fails");
    // The delivery to the throwing handler is counted; had the key loop gone on to m_pattern,
    // there would be two.
    EXPECT_EQ(m_component.Received().size(), 1U);
    EXPECT_GE(Lines("Caught CNXException: ", 1), 1U);
}

// The keys a message reaches must not depend on whether level 9 is on (the
// walk over every key) or off (the key manager's index): for addresses,
// patterns and both forms of a peer name, as the bus's NameCompare matches
// them after peer completion.
TEST_F(NatsInboundTest, TheIndexReachesTheKeysTheLevel9WalkReaches)
{
    m_host.Remove(); // its arrivals would share the counters
    const std::string instance = CModuleHost::Fresh("IndexTrace");
    const std::string peer = CModuleHost::Fresh("natsidx");
    const std::string plain = CModuleHost::Fresh("natsidx2");
    CModuleHost host;
    host.SetBusUrl(Server().Url());
    ASSERT_EQ(host.Load(CModuleHost::ConfigXml(instance, CModuleHost::Subject(peer, "PARTIAL_PEER") +
                                                             CModuleHost::Subject(plain, "SUBSCRIBED"))),
              0);
    // The service completes a PARTIAL_PEER name with a prefix the test cannot predict, so the full
    // name is read back from the data store: it is the record whose name ends with the configured
    // one and is longer.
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
    // rfind with position 0 tests for a prefix. It also fails when the loop found no record, as
    // full is then empty.
    ASSERT_EQ(full.rfind("_PEER.", 0), 0U) << "no full peer name recorded for " << peer;
    // What the service put in front of the configured name. With a full name "_PEER.x.natsidx.1"
    // and a peer "natsidx.1", the prefix would be "_PEER.x.".
    const std::string prefix = full.substr(0, full.size() - peer.size());

    const std::string stem = peer.substr(0, peer.find('.'));
    const std::string plainStem = plain.substr(0, plain.find('.'));
    CTestComponent component;
    // Eleven keys, of which each message matches five. "other.*", "*" and the longer plain address
    // match neither: "*" stands for one token only, and the last key has one token too many. The
    // order matters, as deliveries are expected in the order of listening.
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
    // Deliveries pile up in the component over both modes, so each mode looks only at those from
    // this index on: 0 for the first and 10 for the second.
    std::size_t seen = 0;
    for (const CMode& mode : modes)
    {
        SCOPED_TRACE(mode.m_name);
        // Lives for one mode only, so level 9 is captured in the second round and not in the
        // first.
        CTraceCapture trace(instance, mode.m_levels);
        m_peer.Send(full, "to the peer name");
        // Waits for all five deliveries of the first message before sending the second, which
        // keeps the two groups apart in the expected list.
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
