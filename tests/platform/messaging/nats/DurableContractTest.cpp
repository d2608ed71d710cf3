// Durable addresses, the same on either bus: a message is kept until its
// receiver reports an outcome; a failure comes back after the back-off and,
// after the last allowed delivery, goes to the dead-letter address with the
// error; a slow outcome keeps its message; members of one consumer share
// the work; a stop gives back what it held; sends into a stream wait for
// it and are kept once per id.
#include "CBusContractFixture.h"
#include "CNatsServer.h"
#include "support/EBus.h"

#include "CNXException.h"
#include "messaging/CDurable.h"
#include "messaging/CVARO.h"
#include "messaging/VaroTypes.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace
{
using namespace std::chrono_literals;
using CClock = std::chrono::steady_clock;

// Each test makes its own clients, addresses and streams through these helpers, so what one leaves
// in a stream cannot reach the next. Tests that pass the same settings to two clients make them
// members of one consumer, because the stream and the consumer name are then the same.
class DurableContractTest : public CBusContractFixture
{
protected:
    DurableContractTest() : CBusContractFixture("du", true) {}

    // As the fixture's, but with no dot of its own: a stream's name may
    // hold none, so an address passes its own (".ok").
    static std::string Fresh(const std::string& name)
    {
        // The counter is shared by all tests in the process, so no two calls return the same name.
        // Fresh(".ok") followed by Fresh("OK") can give "du1.ok" and "du2OK": an address and its
        // stream carry different numbers, and only the settings tie them together.
        static unsigned s_counter = 0;
        return "du" + std::to_string(++s_counter) + name;
    }

    // The default AckWait of 30 s is far longer than the 5 s a test waits for one message. A
    // message that comes back sooner under the defaults was therefore given back or rejected, not
    // timed out. Tests about AckWait itself pass a short one.
    static CDurableSettings Settings(const std::string& stream, long ackWaitMs = 30000, long maxDeliver = 5,
                                     std::vector<long> backoffMs = {}, const std::string& deadLetter = std::string())
    {
        CDurableSettings settings;
        settings.m_stream = stream;
        settings.m_consumer = "worker";
        settings.m_ackWaitMs = ackWaitMs;
        settings.m_maxDeliver = maxDeliver;
        settings.m_backoffMs = std::move(backoffMs);
        settings.m_deadLetter = deadLetter;
        return settings;
    }

    // The "kind" attribute goes with every message so that tests can check that attributes survive
    // the stream, the redelivery and the dead-lettering.
    static void Send(CVARO& sender, const std::string& address, const std::string& contents,
                     const std::string& reply = std::string(), const std::string& id = std::string())
    {
        CNXMessage message("", address, reply, contents);
        message.SetMessageAttribute("kind", "order");
        // An empty id leaves the attribute off altogether, so the message goes out without an id
        // instead of with an empty one that other messages would share.
        if (!id.empty())
            message.SetMessageAttribute(CDurableAttributes::s_messageId, id);
        sender.SendAsync(message);
    }

    // What arrives within `quiet`, outcomes not reported.
    static std::vector<CNXMessage> Drain(CVARO& client, unsigned long quiet)
    {
        std::vector<CNXMessage> messages;
        CNXMessage message("", "", "", "");
        // The quiet time starts again with each message, so a drain lasts at least `quiet` and
        // longer while messages keep coming. With 0 it takes only what is already there. The
        // copies keep their delivery handles, so a caller can still report the outcomes
        // afterwards.
        while (client.Receive(message, quiet) == VARO_RECEIVE_OK)
            messages.push_back(message);
        return messages;
    }

    // For clients with exactly one durable registration. The check is an EXPECT because a function
    // that returns a value cannot use ASSERT; the default counts then keep front() off an empty
    // vector, and the test goes on to report its own mismatches.
    static CDurableCounts Counts(const CVARO& client)
    {
        const std::vector<CDurableCounts> counts = client.GetDurableCounts();
        EXPECT_EQ(counts.size(), 1U);
        return counts.empty() ? CDurableCounts() : counts.front();
    }

};

std::chrono::milliseconds Since(CClock::time_point start)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(CClock::now() - start);
}
} // namespace

// The tests below run once per bus, and GetParam() tells a test which one it is on.
VARO_ON_EVERY_BUS(DurableContractTest);

TEST_P(DurableContractTest, AHandledMessageIsAcknowledgedOnceAndNotDeliveredAgain)
{
    constexpr int s_count = 20;
    const std::string address = Fresh(".ok");
    auto receiver = Client();
    auto sender = Client();
    // The short AckWait of 300 ms lets the later drain of 800 ms cover more than two expiries, so
    // an acknowledgment that got lost would show as a redelivery within the test.
    receiver->RegisterDurable(address, VARO_REG_SHARED, Settings(Fresh("OK"), 300));
    for (int i = 0; i < s_count; ++i)
        Send(*sender, address, "m" + std::to_string(i));

    CNXMessage message("", "", "", "");
    for (int i = 0; i < s_count; ++i)
    {
        ASSERT_EQ(receiver->Receive(message, 5000), VARO_RECEIVE_OK) << "message " << i << " did not come";
        EXPECT_EQ(message.Contents(), "m" + std::to_string(i)) << "out of order";
        EXPECT_EQ(message.GetMessageAttribute("kind"), "order");
        // A handle of 0 marks a message with no outcome to report, as the dead-letter test checks
        // for a plain registration. Going on with 0 would make the acknowledgments below
        // meaningless, hence the ASSERT.
        ASSERT_NE(message.GetDeliveryHandle(), 0U);
        receiver->Acknowledge(message.GetDeliveryHandle());
        receiver->Acknowledge(message.GetDeliveryHandle()); // a second report is ignored
    }
    // Past twice AckWait, nothing comes again.
    EXPECT_TRUE(Drain(*receiver, 800).empty()) << "an acknowledged message was delivered again";
    // Each message was reported twice, so 20 here and not 40 shows that the second report is not
    // counted either. The latency count must match, one sample per acknowledged message.
    const CDurableCounts counts = Counts(*receiver);
    EXPECT_EQ(counts.m_acknowledged, static_cast<std::uint64_t>(s_count));
    EXPECT_EQ(counts.m_redelivered, 0U);
    EXPECT_EQ(counts.m_ackLatencyCount, static_cast<std::uint64_t>(s_count));
    EXPECT_EQ(counts.m_pending, 0);
}

// Every delivery fails: the next comes after the back-off (its last entry
// repeating), and the one after the last allowed attempt goes to the
// dead-letter address with the error, or is dropped without one.
TEST_P(DurableContractTest, AFailingMessageComesBackAfterTheBackoffAndThenGoesToTheDeadLetterAddress)
{
    struct CCase
    {
        const char* m_label;
        long m_maxDeliver;
        std::vector<long> m_backoffMs;
        bool m_deadLetter;
    };
    // The cases cover no back-off list, a list shorter than the retries, a list longer than them,
    // and no retry at all. With two deliveries only the 150 ms entry of the third case is used;
    // 300 and 600 are never reached.
    const CCase cases[] = {
        {"at once, dead-lettered", 3, {}, true},
        {"back-off, last entry repeats, dead-lettered", 4, {100, 250}, true},
        {"more delays than deliveries, dropped", 2, {150, 300, 600}, false},
        {"one delivery only, dead-lettered", 1, {100}, true},
    };
    // The error holds quotes, markup and a line break on purpose: it travels as a message
    // attribute and must arrive unchanged, although a raw line break would end a header.
    const std::string error = "<error code=\"42\">the handler failed\nat line 2</error>";
    for (const CCase& c : cases)
    {
        SCOPED_TRACE(c.m_label);
        const std::string address = Fresh(".poison");
        const std::string dead = address + "-dead";
        const std::string stream = Fresh("POISON");
        auto receiver = Client();
        auto sender = Client();
        auto letters = Client();
        // The dead-letter address is an ordinary subscription and is registered before anything is
        // sent, so that the letter finds a receiver when it goes out.
        letters->Register(dead, VARO_REG_SUBSCRIBED);
        receiver->RegisterDurable(address, VARO_REG_SHARED,
                                  Settings(stream, 30000, c.m_maxDeliver, c.m_backoffMs, c.m_deadLetter ? dead : ""));
        Send(*sender, address, "poison");

        CNXMessage message("", "", "", "");
        CClock::time_point rejected;
        for (long attempt = 1; attempt <= c.m_maxDeliver; ++attempt)
        {
            ASSERT_EQ(receiver->Receive(message, 5000), VARO_RECEIVE_OK) << "delivery " << attempt << " did not come";
            if (attempt > 1)
            {
                // Delivery 2 waits for entry 0, delivery 3 for entry 1, and later ones stay on the
                // last entry. With {100, 250} and four deliveries the waits are 100, 250 and 250
                // ms: for attempt 4, min(2, 1) picks index 1.
                const long expected = c.m_backoffMs.empty()
                                          ? 0
                                          : c.m_backoffMs[std::min<std::size_t>(attempt - 2, c.m_backoffMs.size() - 1)];
                // A fifth of the delay, but at least 30 ms, so that short waits are not judged
                // more finely than scheduling allows. A delay of 250 ms accepts 200 to 300; one of
                // 100 ms accepts 70 to 130.
                const long tolerance = std::max(30L, expected / 5);
                const long took = static_cast<long>(Since(rejected).count());
                EXPECT_NEAR(took, expected, tolerance) << "delivery " << attempt;
            }
            EXPECT_EQ(message.Contents(), "poison");
            // The clock is read before the reject, so the measured time includes the call itself
            // and the back-off cannot appear shorter than it was.
            rejected = CClock::now();
            receiver->Reject(message.GetDeliveryHandle(), error);
        }
        EXPECT_TRUE(Drain(*receiver, 400).empty()) << "delivered more than MaxDeliver times";

        const CDurableCounts counts = Counts(*receiver);
        // The first delivery is not a redelivery: four deliveries count as 3, a single one as 0.
        EXPECT_EQ(counts.m_redelivered, static_cast<std::uint64_t>(c.m_maxDeliver - 1));
        EXPECT_EQ(counts.m_deadLettered, c.m_deadLetter ? 1U : 0U);
        // A message that used up its deliveries is counted in one place only, as dead-lettered
        // when there is an address for it and as terminated when it is dropped.
        EXPECT_EQ(counts.m_terminated, c.m_deadLetter ? 0U : 1U);
        if (!c.m_deadLetter)
        {
            EXPECT_TRUE(Drain(*letters, 100).empty());
            continue;
        }
        ASSERT_EQ(letters->Receive(message, 5000), VARO_RECEIVE_OK) << "nothing reached the dead-letter address";
        // The letter is addressed to the dead-letter address but keeps the contents and attributes
        // of the original. Where it came from is told by added attributes: the stream, its
        // sequence there ("1", the only message in a fresh stream), the number of deliveries and
        // the last error.
        EXPECT_EQ(message.Destination(), dead);
        EXPECT_EQ(message.Contents(), "poison");
        EXPECT_EQ(message.GetMessageAttribute("kind"), "order");
        EXPECT_EQ(message.GetMessageAttribute(CDurableAttributes::s_stream), stream);
        EXPECT_EQ(message.GetMessageAttribute(CDurableAttributes::s_sequence), "1");
        EXPECT_EQ(message.GetMessageAttribute(CDurableAttributes::s_deliveries), std::to_string(c.m_maxDeliver));
        EXPECT_EQ(message.GetMessageAttribute(CDurableAttributes::s_error), error);
        // The letter came through a plain registration, so there is no outcome to report for it.
        EXPECT_EQ(message.GetDeliveryHandle(), 0U);
    }
}

// A handler that runs past AckWait keeps its message: no other member of
// the consumer gets it meanwhile, and it is not delivered again.
TEST_P(DurableContractTest, AMessageWhoseOutcomeIsSlowIsKeptPastAckWait)
{
    constexpr long s_ackWaitMs = 300;
    const std::string address = Fresh(".slow");
    const CDurableSettings settings = Settings(Fresh("SLOW"), s_ackWaitMs);
    auto slow = Client();
    auto other = Client();
    auto sender = Client();
    slow->RegisterDurable(address, VARO_REG_SHARED, settings);
    Send(*sender, address, "long job");
    CNXMessage message("", "", "", "");
    ASSERT_EQ(slow->Receive(message, 5000), VARO_RECEIVE_OK);
    // The second member joins only after the first holds the message. Registered earlier, it could
    // have been given the first delivery, and the test would prove nothing.
    other->RegisterDurable(address, VARO_REG_SHARED, settings);

    const auto start = CClock::now();
    std::vector<CNXMessage> elsewhere;
    // Watches for 1200 ms, four times AckWait. Without something extending the wait on the
    // holder's behalf, the message would have been offered again several times by then.
    while (Since(start) < std::chrono::milliseconds(4 * s_ackWaitMs))
        for (CNXMessage& stolen : Drain(*other, 50))
            elsewhere.push_back(stolen);
    EXPECT_TRUE(elsewhere.empty()) << "another member got the message while its outcome was pending";
    EXPECT_TRUE(Drain(*slow, 0).empty()) << "the holder got it a second time";
    // The handle must still work after 1200 ms. The drain of 600 ms that follows, twice AckWait,
    // shows that the late acknowledgment was accepted and ended the message.
    slow->Acknowledge(message.GetDeliveryHandle());
    EXPECT_TRUE(Drain(*other, 2 * s_ackWaitMs).empty());
    EXPECT_EQ(Counts(*slow).m_acknowledged, 1U);
}

TEST_P(DurableContractTest, MembersOfOneConsumerShareTheWorkAndNoneGetsAMessageTwice)
{
    constexpr int s_count = 200;
    const std::string address = Fresh(".shared");
    const CDurableSettings settings = Settings(Fresh("SHARED"), 2000);
    auto first = Client();
    auto second = Client();
    auto sender = Client();
    first->RegisterDurable(address, VARO_REG_SHARED, settings);
    second->RegisterDurable(address, VARO_REG_SHARED, settings);

    // Tells the workers that no more sends follow. Until then a receive that times out may only
    // mean that the sender is slower than the workers, so they go on.
    std::atomic<bool> sent {false};
    auto work = [&sent](CVARO& client, std::vector<std::string>& got) {
        CNXMessage message("", "", "", "");
        for (;;)
        {
            if (client.Receive(message, 300) != VARO_RECEIVE_OK)
            {
                if (sent)
                    return;
                continue;
            }
            got.push_back(message.Contents());
            client.Acknowledge(message.GetDeliveryHandle());
        }
    };
    // Each thread fills its own vector, and both are read only after the joins, so no lock is
    // needed.
    std::vector<std::string> firstGot;
    std::vector<std::string> secondGot;
    std::thread firstThread([&] { work(*first, firstGot); });
    std::thread secondThread([&] { work(*second, secondGot); });
    for (int i = 0; i < s_count; ++i)
        Send(*sender, address, "m" + std::to_string(i));
    sent = true;
    firstThread.join();
    secondThread.join();

    // The multiset keeps duplicates and the set does not, so both sizes are needed. One message
    // lost and another delivered twice would still total 200, but only 199 would be distinct.
    std::multiset<std::string> all(firstGot.begin(), firstGot.end());
    all.insert(secondGot.begin(), secondGot.end());
    EXPECT_EQ(all.size(), static_cast<std::size_t>(s_count)) << "a message was lost or delivered twice";
    EXPECT_EQ(std::set<std::string>(all.begin(), all.end()).size(), static_cast<std::size_t>(s_count));
    EXPECT_GT(firstGot.size(), 0U) << "the first member got no share";
    EXPECT_GT(secondGot.size(), 0U) << "the second member got no share";
}

TEST_P(DurableContractTest, ARequestThroughAStreamKeepsItsReplyAddress)
{
    const std::string address = Fresh(".request");
    const std::string stream = Fresh("REQUEST");
    auto receiver = Client();
    auto sender = Client();
    receiver->RegisterDurable(address, VARO_REG_SUBSCRIBED, Settings(stream));
    sender->DeclareStream(stream, address);
    Send(*sender, address, "question", "answers.here");
    // The second message goes without a reply address and is received into the same object as the
    // first, so an address left over from the first would show.
    Send(*sender, address, "no question");

    CNXMessage message("", "", "", "");
    ASSERT_EQ(receiver->Receive(message, 5000), VARO_RECEIVE_OK);
    // JetStream uses the reply subject of a delivery for its acknowledgment, so the sender's own
    // reply address has to travel another way. It must come back as Reply() and not remain visible
    // as an attribute.
    EXPECT_EQ(message.Reply(), "answers.here") << "the reply address was lost or replaced";
    EXPECT_FALSE(message.HasMessageAttribute("Varo-Reply"));
    receiver->Acknowledge(message.GetDeliveryHandle());
    ASSERT_EQ(receiver->Receive(message, 5000), VARO_RECEIVE_OK);
    EXPECT_EQ(message.Reply(), "") << "a message without a reply address got one";
    receiver->Acknowledge(message.GetDeliveryHandle());
}

// What a stopping client held goes to another member at once, not after
// AckWait (30 s here); Leave or the close alone does it.
TEST_P(DurableContractTest, AStopGivesWhatTheClientHeldToAnotherMemberAtOnce)
{
    struct CCase
    {
        const char* m_label;
        bool m_leaveFirst;
        bool m_releaseEach;
    };
    const CCase cases[] = {
        {"released one by one, then closed", false, true},
        {"left the bus, then closed", true, false},
        {"closed", false, false},
    };
    constexpr int s_count = 5;
    for (const CCase& c : cases)
    {
        SCOPED_TRACE(c.m_label);
        const std::string address = Fresh(".stop");
        const CDurableSettings settings = Settings(Fresh("STOP"));
        auto stopping = Client();
        auto sender = Client();
        stopping->RegisterDurable(address, VARO_REG_SHARED, settings);
        for (int i = 0; i < s_count; ++i)
            Send(*sender, address, "m" + std::to_string(i));
        CNXMessage message("", "", "", "");
        std::vector<std::uint64_t> handles;
        for (int i = 0; i < s_count; ++i)
        {
            ASSERT_EQ(stopping->Receive(message, 5000), VARO_RECEIVE_OK);
            // The handles are collected because `message` is overwritten by each receive, and no
            // outcome is reported: all five messages stay held by this client.
            handles.push_back(message.GetDeliveryHandle());
        }
        // The taker joins once all five are held elsewhere, so whatever it receives must have been
        // given back.
        auto taker = Client();
        taker->RegisterDurable(address, VARO_REG_SHARED, settings);
        const auto start = CClock::now();
        if (c.m_releaseEach)
            for (std::uint64_t handle : handles)
                stopping->Release(handle);
        if (c.m_leaveFirst)
        {
            // Leaving alone gives nothing back. It ends new registrations and deliveries, while
            // the messages already taken stay with the client until the close below.
            ASSERT_TRUE(stopping->Leave(5s));
            EXPECT_THROW(stopping->RegisterDurable(Fresh(".late"), VARO_REG_SHARED, settings), CNXException)
                << "a client that left registered";
            // Its queue still holds them for its handlers: another member
            // getting them now would handle them twice.
            EXPECT_TRUE(Drain(*taker, 300).empty()) << "another member got what the leaver still holds";
        }
        stopping->Close();

        std::set<std::string> taken;
        for (int i = 0; i < s_count; ++i)
        {
            ASSERT_EQ(taker->Receive(message, 5000), VARO_RECEIVE_OK) << "message " << i << " was not given back";
            // A set, so that one message given back twice cannot stand in for another that is
            // missing: five receives must yield five different contents.
            taken.insert(message.Contents());
            taker->Acknowledge(message.GetDeliveryHandle());
        }
        EXPECT_EQ(taken.size(), static_cast<std::size_t>(s_count));
        // The limit lies well below the 30 s AckWait, so an expiry cannot pass for a release. In
        // the case that leaves first, the 300 ms drain counts towards it.
        EXPECT_LT(Since(start), 5s) << "given back only after AckWait";
    }
}

TEST_P(DurableContractTest, ASendIntoAStreamIsKeptOncePerId)
{
    const std::string address = Fresh(".dedup");
    const std::string stream = Fresh("DEDUP");
    auto receiver = Client();
    auto sender = Client();
    receiver->RegisterDurable(address, VARO_REG_SHARED, Settings(stream));
    sender->DeclareStream(stream, address);
    // The second message repeats the id with different contents, so the result shows which was
    // kept: the first. The two published without an id must both arrive, so the ids made up for
    // them have to differ.
    Send(*sender, address, "first", "", "id-1");
    Send(*sender, address, "first again", "", "id-1");
    Send(*sender, address, "second", "", "id-2");
    sender->Publish(CNXMessage("", address, "", "third, its id made up"));
    sender->Publish(CNXMessage("", address, "", "fourth, its id made up"));

    std::vector<CNXMessage> arrived = Drain(*receiver, 500);
    std::vector<std::string> got;
    for (const CNXMessage& message : arrived)
    {
        got.push_back(message.Contents());
        receiver->Acknowledge(message.GetDeliveryHandle());
    }
    EXPECT_EQ(got, (std::vector<std::string> {"first", "second", "third, its id made up", "fourth, its id made up"}));
    // Needed before front() below, which is undefined on an empty vector.
    ASSERT_FALSE(arrived.empty());

    // A handler that sends what it received on into the same stream sends
    // a new message, not a resend of the old one.
    sender->SendAsync(arrived.front());
    // A new object, so that neither the contents nor the attribute checked below can be left over
    // from an earlier receive.
    CNXMessage again("", "", "", "");
    ASSERT_EQ(receiver->Receive(again, 5000), VARO_RECEIVE_OK) << "a received message sent on was taken for a resend";
    EXPECT_EQ(again.Contents(), "first");
    EXPECT_EQ(again.GetMessageAttribute("kind"), "order");
    receiver->Acknowledge(again.GetDeliveryHandle());
}

// On NATS a send waits for the stream's acknowledgment: one that does not
// come (no server) is a failed send.
TEST_P(DurableContractTest, ASendTheStreamDidNotAcknowledgeFails)
{
    if (GetParam() != EBus::Nats)
        GTEST_SKIP() << "the embedded bus keeps every message within the send";
    const std::string address = Fresh(".unacked");
    const std::string stream = Fresh("UNACKED");
    // Set before the client is created, so that it is in force for the client's whole life.
    CScopedEnv timeout("VARO_BUS_CONNECT_TIMEOUT_MS", "500");
    auto sender = Client();
    sender->DeclareStream(stream, address);
    // This send has to succeed while the server runs. It shows that the stream exists, so the
    // failure after the stop comes from the missing acknowledgment.
    Send(*sender, address, "kept");
    m_server->Stop();
    try
    {
        Send(*sender, address, "lost");
        ADD_FAILURE() << "a send the stream did not acknowledge succeeded";
    }
    catch (const CNXException& error)
    {
        EXPECT_NE(error.GetErrorMessage().find("did not acknowledge"), std::string::npos) << error.GetErrorMessage();
    }
}

TEST_P(DurableContractTest, InvalidDurableRegistrationsAreRefused)
{
    const std::string taken = Fresh(".taken");
    const std::string narrowStream = Fresh("NARROW");
    auto client = Client();
    // This registration is valid and serves the last two cases below: its stream keeps only this
    // address, so another address does not fit it, and the same address cannot be registered
    // again.
    client->RegisterDurable(taken, VARO_REG_SHARED, Settings(narrowStream));

    struct CCase
    {
        const char* m_label;
        unsigned long m_option;
        CDurableSettings m_settings;
        std::string m_address;
    };
    // Starts from valid settings and changes one thing, so each refusal can only come from the
    // setting its label names.
    auto with = [](auto change) {
        CDurableSettings settings = Settings("VALID");
        change(settings);
        return settings;
    };
    const std::string address = Fresh(".refused");
    const CCase cases[] = {
        {"UNIQUE", VARO_REG_UNIQUE, Settings("VALID"), address},
        {"UNIQUE standby", VARO_REG_UNIQUE_STANDBY, Settings("VALID"), address},
        {"LOCAL", VARO_REG_LOCAL, Settings("VALID"), address},
        {"PEER", VARO_REG_PEER, Settings("VALID"), address},
        {"no stream", VARO_REG_SHARED, with([](CDurableSettings& s) { s.m_stream.clear(); }), address},
        {"a stream name with a dot", VARO_REG_SHARED, with([](CDurableSettings& s) { s.m_stream = "A.B"; }), address},
        {"no consumer", VARO_REG_SHARED, with([](CDurableSettings& s) { s.m_consumer.clear(); }), address},
        {"AckWaitMs 0", VARO_REG_SHARED, with([](CDurableSettings& s) { s.m_ackWaitMs = 0; }), address},
        {"MaxDeliver 0", VARO_REG_SHARED, with([](CDurableSettings& s) { s.m_maxDeliver = 0; }), address},
        {"MaxDeliver -2", VARO_REG_SHARED, with([](CDurableSettings& s) { s.m_maxDeliver = -2; }), address},
        {"a back-off of 0", VARO_REG_SHARED, with([](CDurableSettings& s) { s.m_backoffMs = {100, 0}; }), address},
        {"a dead-letter pattern", VARO_REG_SHARED, with([](CDurableSettings& s) { s.m_deadLetter = "dead.>"; }),
         address},
        {"the address as its own dead letter", VARO_REG_SHARED,
         with([&address](CDurableSettings& s) { s.m_deadLetter = address; }), address},
        {"a stream that does not keep the address", VARO_REG_SHARED, Settings(narrowStream), Fresh(".other")},
        {"registered durable twice", VARO_REG_SHARED, Settings(narrowStream), taken},
    };
    // All refusals must carry the same error code. The message is printed on a mismatch to tell
    // which check answered instead.
    for (const CCase& c : cases)
    {
        SCOPED_TRACE(c.m_label);
        try
        {
            client->RegisterDurable(c.m_address, c.m_option, c.m_settings);
            ADD_FAILURE() << "registered";
        }
        catch (const CNXException& error)
        {
            EXPECT_EQ(error.GetErrorCode(), VARO_ERR_DURABLE) << error.GetErrorMessage();
        }
    }
    // Without limit is a sound setting, however risky.
    EXPECT_NO_THROW(client->RegisterDurable(Fresh(".unlimited"), VARO_REG_SUBSCRIBED,
                                            with([](CDurableSettings& s) {
                                                s.m_stream = Fresh("UNLIMITED");
                                                // Of the values below 1 only -1 is accepted, meaning
                                                // no limit; 0 and -2 are refused above. With no last
                                                // delivery, the single back-off entry serves every
                                                // retry.
                                                s.m_maxDeliver = -1;
                                                s.m_backoffMs = {100};
                                            })));
}
