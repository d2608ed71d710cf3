#include "CMetricsScrape.h"
#include "CNatsServer.h"
#include "CThreadState.h"

#include "messaging/CVARO.h"
#include "messaging/nats/CNatsTransport.h"
#include "trace/KVTrace.h"

#include <gtest/gtest.h>
#include <nats/nats.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <exception>
#include <atomic>
#include <functional>
#include <future>
#include <memory>
#include <set>
#include <thread>

namespace
{
// Each test gets its own fixture object and so its own server, which means addresses used by one
// test cannot collide with those of another.
class NatsBusTest : public ::testing::Test
{
protected:
    // Deliveries reach the sink after this call has returned, so the sink must outlive the client.
    // The tests declare the sink first, which makes it the later one to be destroyed.
    std::unique_ptr<CNatsTransport> Client(IArrivalSink& sink) { return std::make_unique<CNatsTransport>(m_server.Url(), sink); }

    // A plain cnats connection, as a program without this library has.
    natsConnection* Plain()
    {
        // Stays null if the connect fails. The check is an EXPECT because gtest's ASSERT macros
        // return without a value and cannot be used in a function that returns one; destroying a
        // null connection later does nothing.
        natsConnection* nc = nullptr;
        EXPECT_EQ(natsConnection_ConnectTo(&nc, m_server.Url().c_str()), NATS_OK);
        m_plain.push_back(nc);
        return nc;
    }

    // Runs before the fixture's members are destroyed, so the plain connections are closed while
    // the server object still exists.
    void TearDown() override
    {
        for (natsConnection* nc : m_plain)
            natsConnection_Destroy(nc);
    }

    CNatsServer m_server;
    // Owns what Plain() hands out; a test uses the pointer but must not destroy it.
    std::vector<natsConnection*> m_plain;
};

TEST_F(NatsBusTest, PlainNatsClientsInteroperate)
{
    CTestSink inbox;
    auto client = Client(inbox);
    client->Register("plain.in", VARO_REG_SUBSCRIBED);
    natsConnection* plain = Plain();
    ASSERT_EQ(natsConnection_PublishString(plain, "plain.in", "hello"), NATS_OK);
    ASSERT_TRUE(inbox.WaitFor(1));
    const CNXMessage got = inbox.Messages().front();
    // A message published without headers has nothing to take a source or attributes from, so both
    // must come out empty rather than fail the delivery.
    EXPECT_EQ(got.Source(), "");
    EXPECT_TRUE(got.GetMessageAttributes().empty());
    EXPECT_EQ(got.Contents(), "hello");

    natsSubscription* sub = nullptr;
    ASSERT_EQ(natsConnection_SubscribeSync(&sub, plain, "plain.out"), NATS_OK);
    // The flush makes a round trip to the server, so the subscription is in place before another
    // connection publishes. Without it the message could pass before the server knows of the
    // subscriber.
    ASSERT_EQ(natsConnection_Flush(plain), NATS_OK);
    CNXMessage sent("me", "plain.out", "", "payload");
    sent.SetMessageAttribute("TRANSPORT_TYPE", "VARO");
    client->Publish(sent);
    natsMsg* msg = nullptr;
    ASSERT_EQ(natsSubscription_NextMsg(&msg, sub, 5000), NATS_OK);
    EXPECT_EQ(std::string(natsMsg_GetData(msg), static_cast<std::size_t>(natsMsg_GetDataLength(msg))), "payload");
    const char* value = nullptr;
    ASSERT_EQ(natsMsgHeader_Get(msg, "TRANSPORT_TYPE", &value), NATS_OK);
    EXPECT_STREQ(value, "VARO");
    // The source travels as a header of its own, next to the attributes. The value pointer belongs
    // to the message, so it is read before natsMsg_Destroy.
    ASSERT_EQ(natsMsgHeader_Get(msg, "Varo-Source", &value), NATS_OK);
    EXPECT_STREQ(value, "me");
    natsMsg_Destroy(msg);
    natsSubscription_Destroy(sub);
}

TEST_F(NatsBusTest, LocalIsServedInProcessOnly)
{
    CTestSink local, unused;
    auto server = Client(local);
    auto sender = Client(unused);
    server->Register("loc.*", VARO_REG_LOCAL);
    natsConnection* plain = Plain();
    natsSubscription* sub = nullptr;
    ASSERT_EQ(natsConnection_SubscribeSync(&sub, plain, "loc.>"), NATS_OK);
    ASSERT_EQ(natsConnection_Flush(plain), NATS_OK);

    // Sender and server are separate clients in one process. The plain subscriber already listens
    // on "loc.>", so a copy of this send on the bus would reach it ahead of "loc.b" and fail the
    // subject check below.
    sender->SendAsync(CNXMessage("", "loc.a", "", "inside"));
    ASSERT_TRUE(local.WaitFor(1));
    EXPECT_EQ(local.Messages().front().Contents(), "inside");
    ASSERT_EQ(natsConnection_PublishString(plain, "loc.b", "from the bus"), NATS_OK);
    ASSERT_EQ(natsConnection_Flush(plain), NATS_OK);
    natsMsg* msg = nullptr;
    // The plain subscriber sees only its own message: nothing of the local send.
    ASSERT_EQ(natsSubscription_NextMsg(&msg, sub, 2000), NATS_OK);
    EXPECT_STREQ(natsMsg_GetSubject(msg), "loc.b");
    natsMsg_Destroy(msg);
    // A wait, not a marker: a bus message could reach the LOCAL registrant
    // only through a subscription the client must not have, and anything
    // sent along that subscription is the fault itself.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(local.Count(), 1u) << "a bus message reached a LOCAL registration";

    // Once the LOCAL registration is gone, the same address that was served in process must go out
    // to the bus, where the plain subscriber picks it up.
    server->Unregister("loc.*");
    sender->SendAsync(CNXMessage("", "loc.a", "", "after"));
    ASSERT_EQ(natsSubscription_NextMsg(&msg, sub, 2000), NATS_OK) << "with no LOCAL registrant the send goes on the bus";
    natsMsg_Destroy(msg);
    natsSubscription_Destroy(sub);
}

// NATS registers a PEER name completed as this client's full peer name:
// the plain name is not served, the full one is.
TEST_F(NatsBusTest, APeerRegistrationServesTheFullPeerNameOnly)
{
    CScopedEnv site("SITE_NAME", "siteA");
    CTestSink sinkA, unused;
    auto a = Client(sinkA);
    std::string first;
    a->GetFullPeerName("svc", first);
    a->Register("svc", VARO_REG_PEER);
    auto sender = Client(unused);
    sender->SendAsync(CNXMessage("", "svc", "", "plain name"));
    sender->SendAsync(CNXMessage("", first, "", "full name"));
    ASSERT_TRUE(sinkA.WaitFor(1));
    // A wait, not a marker: the plain name could arrive only through a
    // subscription of its own, and NATS keeps no order across a client's
    // subscriptions, so nothing sent to the full name comes after it.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ASSERT_EQ(sinkA.Count(), 1u);
    EXPECT_EQ(sinkA.Messages().front().Contents(), "full name");
}

TEST_F(NatsBusTest, RegisterTwiceWithAnotherOptionIsRefused)
{
    CTestSink sink, unused;
    auto client = Client(sink);
    client->Register("twice", VARO_REG_SUBSCRIBED);
    EXPECT_NO_THROW(client->Register("twice", VARO_REG_SUBSCRIBED));
    EXPECT_THROW(client->Register("twice", VARO_REG_SHARED), CNXException);
    // The marker takes the way of the message, from the same sender to the
    // same subscription, so a second copy of it arrives before the marker.
    auto sender = Client(unused);
    sender->SendAsync(CNXMessage("", "twice", "", "once"));
    sender->SendAsync(CNXMessage("", "twice", "", "marker"));
    const auto copiesOf = [&sink](const std::string& contents) {
        const std::vector<CNXMessage> messages = sink.Messages();
        return std::count_if(messages.begin(), messages.end(),
                             [&contents](const CNXMessage& message) { return message.Contents() == contents; });
    };
    ASSERT_TRUE(WaitUntil([&] { return copiesOf("marker") != 0; })) << "the marker did not arrive";
    const auto copies = copiesOf("once");
    EXPECT_EQ(copies, 1) << "a repeated registration doubled the delivery";
}

TEST_F(NatsBusTest, CvaroReachesTheBusThroughItsUrl)
{
    CVARO receiver(m_server.Url());
    CVARO sender(m_server.Url());
    receiver.SetProgInfo("tests", "nats transport");
    receiver.Register("cvaro.in", VARO_REG_SUBSCRIBED);
    CNXMessage sent("cvaro.src", "cvaro.in", "", "through the facade");
    sent.SetMessageAttribute("TRANSPORT_TYPE", "VARO");
    sender.SendAsync(sent);
    CNXMessage got("", "", "", "");
    WaitUntil([&] { return receiver.Receive(got, 100) == VARO_RECEIVE_OK; }, std::chrono::seconds(5),
              std::chrono::milliseconds(0));
    EXPECT_EQ(got.Contents(), "through the facade");
    EXPECT_EQ(got.Source(), "cvaro.src");
    EXPECT_EQ(got.GetMessageAttribute("TRANSPORT_TYPE"), "VARO");
}

TEST_F(NatsBusTest, WhatWasSentJustBeforeTheCloseStillArrives)
{
    CTestSink inbox;
    auto receiver = Client(inbox);
    receiver->Register("closing.in", VARO_REG_SUBSCRIBED);
    const std::vector<std::string> sizes = {std::string(10, 'a'), std::string(600 * 1024, 'b'),
                                            std::string(1200 * 1024, 'c')};
    for (const std::string& contents : sizes)
    {
        CTestSink unused;
        auto sender = Client(unused);
        sender->SendAsync(CNXMessage("closing.src", "closing.in", "", contents));
        sender.reset();
        ASSERT_TRUE(inbox.WaitFor(static_cast<std::size_t>(&contents - sizes.data()) + 1)) << contents.size();
        EXPECT_EQ(inbox.Messages().back().Contents().size(), contents.size());
    }
}

// A UNIQUE Register of "lock.unique" on a thread of its own, seen inside its
// claim window: its claim has reached the bus.
class CRegisterInWindow
{
public:
    CRegisterInWindow(CNatsTransport& client, natsConnection* plain)
    {
        EXPECT_EQ(natsConnection_SubscribeSync(&m_claims, plain, "_VARO.UNIQUE.lock.unique"), NATS_OK);
        EXPECT_EQ(natsConnection_Flush(plain), NATS_OK);
        m_thread = std::thread([this, &client] {
            try
            {
                client.Register("lock.unique", VARO_REG_UNIQUE);
            }
            catch (const CNXException& error)
            {
                m_error = error.GetErrorMessage();
            }
            m_done = true;
        });
        natsMsg* claim = nullptr;
        EXPECT_EQ(natsSubscription_NextMsg(&claim, m_claims, 5000), NATS_OK) << "the UNIQUE claim never reached the bus";
        natsMsg_Destroy(claim);
    }
    ~CRegisterInWindow()
    {
        Join();
        natsSubscription_Destroy(m_claims);
    }
    CRegisterInWindow(const CRegisterInWindow&) = delete;
    CRegisterInWindow& operator=(const CRegisterInWindow&) = delete;

    void Join()
    {
        if (m_thread.joinable())
            m_thread.join();
    }
    bool Done() const { return m_done; }
    const std::string& Error() const { return m_error; }

private:
    natsSubscription* m_claims = nullptr;
    std::thread m_thread;
    std::atomic<bool> m_done {false};
    std::string m_error;
};

// A UNIQUE Register waits out its claim window on the network; the
// transport's other calls meanwhile must not wait for it.
TEST_F(NatsBusTest, CallsGoOnWhileARegisterWaitsForItsClaimWindow)
{
    CScopedEnv window("VARO_BUS_UNIQUE_CLAIM_MS", "3000");
    CTestSink inbox;
    auto client = Client(inbox);
    client->Register("lock.other", VARO_REG_SUBSCRIBED);
    CRegisterInWindow registering(*client, Plain());

    const std::vector<std::pair<const char*, std::function<void()>>> calls = {
        {"GetDroppedCount", [&] { client->GetDroppedCount(); }},
        {"Unregister of another address", [&] { client->Unregister("lock.other"); }},
        {"Register of another address", [&] { client->Register("lock.more", VARO_REG_SUBSCRIBED); }},
    };
    for (const auto& call : calls)
    {
        call.second();
        EXPECT_FALSE(registering.Done()) << call.first << " waited for the Register inside its claim window";
    }
}

// The calls that concern the very name, or the whole connection, come after
// the Register under way: an Unregister removes what it registered, and a
// close lets it end before the connection goes.
TEST_F(NatsBusTest, UnregisterAndCloseWaitForARegisterUnderWay)
{
    CScopedEnv window("VARO_BUS_UNIQUE_CLAIM_MS", "1000");
    {
        CTestSink inbox;
        auto client = Client(inbox);
        CRegisterInWindow registering(*client, Plain());
        client->Unregister("lock.unique");
        registering.Join();
        EXPECT_EQ(registering.Error(), "");
        // Still registered as UNIQUE, this would be refused for its option.
        EXPECT_NO_THROW(client->Register("lock.unique", VARO_REG_SUBSCRIBED));
    }
    {
        CTestSink inbox;
        auto client = Client(inbox);
        CRegisterInWindow registering(*client, Plain());
        // A close that went on would fail the Register, or crash it.
        client.reset();
        registering.Join();
        EXPECT_EQ(registering.Error(), "");
    }
}

unsigned long ErrorCodeOf(const CRegistrationRequest& request)
{
    if (!request.m_error)
        return 0;
    try
    {
        std::rethrow_exception(request.m_error);
    }
    catch (const CNXException& error)
    {
        return error.GetErrorCode();
    }
    catch (...)
    {
        return ~0UL;
    }
}

// A batch registers what it can and tells for each address why not, on both
// buses; its UNIQUE addresses are claimed as a Register of each would.
TEST_F(NatsBusTest, ABatchReportsEachAddressAndHonoursUniqueClaims)
{
    struct CCase
    {
        const char* m_name;
        unsigned long m_option;
        unsigned long m_error; // 0: registered
    };
    const std::vector<CCase> cases = {
        {"plain", VARO_REG_SUBSCRIBED, 0},
        {"shared", VARO_REG_SHARED, 0},
        {"one", VARO_REG_UNIQUE, 0},
        {"two", VARO_REG_UNIQUE, 0},
        {"held", VARO_REG_UNIQUE, VARO_ERR_UNIQUE},
        {"held", VARO_REG_SUBSCRIBED, VARO_ERR_UNIQUE},
        {"bad..address", VARO_REG_SUBSCRIBED, VARO_ERR_ADDRESS},
        {"odd", 3, VARO_ERR_OPTION},
        // Another option for a name the client holds, inside a batch as
        // before it.
        {"mine", VARO_REG_SHARED, VARO_ERR_OPTION},
        {"plain", VARO_REG_SHARED, VARO_ERR_OPTION},
    };
    for (const bool nats : {false, true})
    {
        SCOPED_TRACE(nats ? "NATS" : "embedded bus");
        const std::string url = nats ? m_server.Url() : "inproc:";
        const std::string prefix = nats ? "nbatch." : "ibatch.";
        CVARO other(url);
        other.Register(prefix + "held", VARO_REG_UNIQUE);
        CVARO client(url);
        client.Register(prefix + "mine", VARO_REG_SUBSCRIBED);
        std::vector<CRegistrationRequest> requests;
        for (const CCase& c : cases)
            requests.push_back(CRegistrationRequest {prefix + c.m_name, c.m_option, nullptr});
        client.RegisterAll(requests);
        for (std::size_t i = 0; i < cases.size(); ++i)
            EXPECT_EQ(ErrorCodeOf(requests[i]), cases[i].m_error)
                << "case " << i << ": " << cases[i].m_name;

        CVARO sender(url);
        for (const char* name : {"plain", "shared", "one", "two"})
            sender.SendAsync(CNXMessage("", prefix + name, "", name));
        CNXMessage arrival("", "", "", "");
        for (int i = 0; i < 4; ++i)
            EXPECT_EQ(client.Receive(arrival, 5000), VARO_RECEIVE_OK) << "arrival " << i + 1 << " of 4";
        for (const char* name : {"one", "two"})
        {
            try
            {
                other.Register(prefix + name, VARO_REG_UNIQUE);
                ADD_FAILURE() << "the UNIQUE address \"" << name << "\" of the batch was given to another client";
            }
            catch (const CNXException& error)
            {
                EXPECT_EQ(error.GetErrorCode(), VARO_ERR_UNIQUE) << name;
            }
        }
    }
}

TEST_F(NatsBusTest, RequestNobodyServesGetsNoReplyMessage)
{
    CVARO requester(m_server.Url());
    requester.Register("cvaro.reply.lonely", VARO_REG_SUBSCRIBED);
    requester.SendAsync(CNXMessage("cvaro.src", "cvaro.nobody.serves", "cvaro.reply.lonely", "anyone?"));
    // The server's "no responders" notice is not a message from anybody; a
    // marker sent afterwards must be the first thing that arrives.
    requester.SendAsync(CNXMessage("cvaro.src", "cvaro.reply.lonely", "", "marker"));
    CNXMessage got("", "", "", "");
    WaitUntil([&] { return requester.Receive(got, 100) == VARO_RECEIVE_OK; }, std::chrono::seconds(5),
              std::chrono::milliseconds(0));
    EXPECT_EQ(got.Contents(), "marker");
    EXPECT_TRUE(got.GetMessageAttributes().empty());
}
// Questions about a client are answered beside its arrivals: by every client
// that answers the subject, never queued for Receive, and only on a bus that
// reaches other processes.
TEST_F(NatsBusTest, RespondersAnswerEveryAskerBesideTheArrivals)
{
    CVARO first(m_server.Url());
    CVARO second(m_server.Url());
    ASSERT_TRUE(first.AddResponder("ask.who", [](const std::string& subject) { return "first on " + subject; }));
    ASSERT_TRUE(second.AddResponder("ask.who", [](const std::string&) { return std::string("second"); }));
    EXPECT_FALSE(CVARO("inproc:").AddResponder("ask.who", [](const std::string&) { return std::string("x"); }));

    natsConnection* asker = Plain();
    natsSubscription* answers = nullptr;
    ASSERT_EQ(natsConnection_SubscribeSync(&answers, asker, "answers.here"), NATS_OK);
    ASSERT_EQ(natsConnection_PublishRequestString(asker, "ask.who", "answers.here", ""), NATS_OK);
    std::vector<std::string> got;
    for (int i = 0; i < 2; ++i)
    {
        natsMsg* answer = nullptr;
        ASSERT_EQ(natsSubscription_NextMsg(&answer, answers, 5000), NATS_OK) << "answer " << i;
        got.emplace_back(natsMsg_GetData(answer), static_cast<std::size_t>(natsMsg_GetDataLength(answer)));
        natsMsg_Destroy(answer);
    }
    natsSubscription_Destroy(answers);
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, (std::vector<std::string> {"first on ask.who", "second"}));
    EXPECT_EQ(first.PendingArrivals(), 0u);
    EXPECT_EQ(second.PendingArrivals(), 0u);
}

// With a gathering interval far longer than any wait here, only the sender
// itself can have written what a peer receives: a send in a batch, written
// when the batch ends (a reactor thread's replies), and a registration's
// flush, whose PING must not sit in the buffer until the interval is over.
// Each follows a first send that has been written, which starts the
// interval.
TEST_F(NatsBusTest, WhatASenderWaitsForLeavesWithoutWaitingForTheTimer)
{
    CScopedEnv gather("VARO_BUS_WRITE_GATHER_US", "60000000");
    CScopedEnv flushWait("VARO_BUS_CONNECT_TIMEOUT_MS", "60000");
    natsConnection* peer = Plain();
    natsSubscription* watched = nullptr;
    ASSERT_EQ(natsConnection_SubscribeSync(&watched, peer, "gather.watched"), NATS_OK);
    ASSERT_EQ(natsConnection_Flush(peer), NATS_OK);
    struct CCase
    {
        const char* m_what;
        std::function<void(CNatsTransport&, CTestSink&)> m_then; // after the first send
    };
    const CCase cases[] = {
        {"a send in a batch",
         [&](CNatsTransport& client, CTestSink&) {
             client.BeginSendBatch();
             client.SendAsync(CNXMessage("", "gather.watched", "", "second"));
             client.EndSendBatch();
         }},
        {"a registration",
         [&](CNatsTransport& client, CTestSink& sink) {
             // A flush that waits for the interval would hold Register for
             // a minute, the connect timeout being as long.
             auto registering = std::async(std::launch::async,
                                           [&] { client.Register("gather.registered", VARO_REG_SUBSCRIBED); });
             ASSERT_EQ(registering.wait_for(std::chrono::seconds(10)), std::future_status::ready)
                 << "Register's flush waited for the gathering interval";
             registering.get();
             natsConnection_PublishString(peer, "gather.registered", "second");
             natsConnection_Flush(peer);
             EXPECT_TRUE(sink.WaitFor(1, std::chrono::seconds(10))) << "the registration was not in force";
             natsConnection_PublishString(peer, "gather.watched", "second");
         }},
    };
    for (const CCase& c : cases)
    {
        SCOPED_TRACE(c.m_what);
        CTestSink sink;
        auto client = Client(sink);
        const auto arrives = [&](const char* expected) {
            natsMsg* msg = nullptr;
            ASSERT_EQ(natsSubscription_NextMsg(&msg, watched, 10000), NATS_OK) << "no '" << expected << "' within 10 s";
            EXPECT_EQ(std::string(natsMsg_GetData(msg), static_cast<std::size_t>(natsMsg_GetDataLength(msg))), expected);
            natsMsg_Destroy(msg);
        };
        client->SendAsync(CNXMessage("", "gather.watched", "", "first"));
        arrives("first"); // written: the interval runs
        c.m_then(*client, sink);
        arrives("second");
    }
    natsSubscription_Destroy(watched);
}

// Tests beside each other start servers on probed ports at once: a number
// given out twice, or taken by a server that chooses its own port (as
// bind(0) does here) before the listener it was probed for binds it, fails
// a test that did nothing wrong.
TEST(NatsTestServerTest, AFreePortGoesToNoOtherChoiceWhileTheProcessRuns)
{
    std::set<int> given;
    for (int i = 0; i < 100; ++i)
    {
        const int port = CNatsServer::FreePort();
        EXPECT_TRUE(given.insert(port).second) << "port " << port << " given out twice";
    }
    int taken = 0;
    for (int i = 0; i < 2000; ++i)
    {
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address {};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length), 0);
        taken += static_cast<int>(given.count(ntohs(address.sin_port)));
        ::close(fd);
    }
    EXPECT_EQ(taken, 0) << "of 2000 ports the system chose, " << taken << " were among the 100 given out";
}

// What the server's connection monitoring shows as the names of its clients.
TEST(NatsConnectionNameTest, SetProgInfoNamesTheConnectionOnTheServer)
{
    const int monitor = CNatsServer::FreePort();
    CNatsServer server("http: \"127.0.0.1:" + std::to_string(monitor) + "\"");
    CTestSink unused;
    CNatsTransport named(server.Url(), unused);
    CNatsTransport unnamed(server.Url(), unused);
    named.SetProgInfo("ops desk", "order router");
    std::string head;
    const std::string connections = CMetricsScrape::Get(monitor, head, "/connz");
    EXPECT_NE(connections.find("\"name\": \"ops desk - order router\""), std::string::npos) << connections;
    EXPECT_NE(connections.find("\"name\": \"varo "), std::string::npos) << connections;
}
} // namespace
