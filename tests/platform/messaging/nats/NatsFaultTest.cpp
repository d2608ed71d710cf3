#include "CMetricsScrape.h"
#include "CNatsServer.h"
#include "CThreadState.h"

#include "messaging/CVARO.h"
#include "messaging/nats/CNatsTransport.h"
#include "trace/KVTrace.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace
{
bool WaitForTrace(const CTraceCapture& capture, const std::string& fragment, long level,
                  std::chrono::milliseconds timeout = std::chrono::seconds(10))
{
    return WaitUntil([&] { return !capture.Find(fragment, level).empty(); }, timeout, std::chrono::milliseconds(10));
}

// Two certificate authorities of the test's own, made with the openssl
// tool: "ca" signs a server certificate for 127.0.0.1 and a client
// certificate, "other" only itself.
class CTestAuthorities
{
public:
    CTestAuthorities()
    {
        std::ofstream(File("server.ext")) << "subjectAltName=IP:127.0.0.1\n";
        const std::string key = " -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
        Run("req -x509" + key + " -keyout " + File("ca.key") + " -out " + File("ca.pem") + " -days 2 -subj /CN=varo-test-ca");
        Run("req -x509" + key + " -keyout " + File("other.key") + " -out " + File("other.pem") +
            " -days 2 -subj /CN=varo-other-ca");
        for (const std::string name : {"server", "client"})
        {
            Run("req" + key + " -keyout " + File(name + ".key") + " -out " + File(name + ".csr") + " -subj /CN=" + name);
            Run("x509 -req -in " + File(name + ".csr") + " -CA " + File("ca.pem") + " -CAkey " + File("ca.key") +
                " -CAcreateserial -days 2 -out " + File(name + ".pem") +
                (name == "server" ? " -extfile " + File("server.ext") : std::string()));
        }
    }
    std::string File(const std::string& name) const { return m_dir.File(name); }
    // The base64 lines of a key file: none of them may show anywhere.
    std::vector<std::string> KeyLines(const std::string& name) const
    {
        std::ifstream in(File(name));
        std::vector<std::string> lines;
        for (std::string line; std::getline(in, line);)
            if (line.rfind("-----", 0) != 0 && line.size() > 16)
                lines.push_back(line);
        return lines;
    }

private:
    void Run(const std::string& arguments) const
    {
        const std::string command = "openssl " + arguments + " >" + File("openssl.log") + " 2>&1";
        if (std::system(command.c_str()) != 0)
            throw std::runtime_error("making the test certificates failed (is the openssl tool installed? see "
                                     "scripts/install-deps): openssl " + arguments);
    }

    CScratchDir m_dir {"varo-tls", "the test certificates"};
};

TEST(NatsFaultTest, ReconnectRestoresRegistrationsAndDeliversWhatWasBuffered)
{
    CTraceCapture capture("BusHealth", {2});
    CNatsServer server;
    CTestSink inbox, unused;
    // Core NATS hands the buffered send to whoever subscribes when it comes
    // through, so the receiver must be back before the sender: the sender
    // waits long enough for a receiver on a loaded machine under a
    // sanitizer (1 s was not, once).
    auto receiverWait = std::make_unique<CScopedEnv>("VARO_BUS_RECONNECT_WAIT_MS", "20");
    CNatsTransport receiver(server.Url(), inbox);
    receiverWait.reset();
    CScopedEnv senderWait("VARO_BUS_RECONNECT_WAIT_MS", "3000");
    CNatsTransport sender(server.Url(), unused);
    receiver.Register("re.subscribed", VARO_REG_SUBSCRIBED);
    receiver.Register("re.shared", VARO_REG_SHARED);
    receiver.Register("re.unique", VARO_REG_UNIQUE);
    receiver.Register("re.peer", VARO_REG_PEER);
    std::string peerName;
    receiver.GetFullPeerName("re.peer", peerName);

    server.Stop();
    ASSERT_TRUE(WaitForTrace(capture, "disconnected from the bus " + server.Url() + "; reconnecting", 2));
    sender.SendAsync(CNXMessage("", "re.subscribed", "", "during the outage"));
    server.Start();
    ASSERT_TRUE(WaitForTrace(capture, "reconnected to the bus " + server.Url() + " after ", 2));

    ASSERT_TRUE(inbox.WaitFor(1)) << "the message buffered during the outage was lost";
    EXPECT_EQ(inbox.Messages().front().Contents(), "during the outage");
    sender.SendAsync(CNXMessage("", "re.shared", "", "after"));
    ASSERT_TRUE(inbox.WaitFor(2)) << "the SHARED registration was not restored";
    sender.SendAsync(CNXMessage("", "re.unique", "", "after"));
    ASSERT_TRUE(inbox.WaitFor(3)) << "the UNIQUE registration was not restored";
    sender.SendAsync(CNXMessage("", peerName, "", "after"));
    ASSERT_TRUE(inbox.WaitFor(4)) << "the PEER registration was not restored";
    // The holder's claim is back too: the address is still its own.
    CTestSink challenged;
    CNatsTransport challenger(server.Url(), challenged);
    try
    {
        challenger.Register("re.unique", VARO_REG_UNIQUE);
        ADD_FAILURE() << "a second holder got the UNIQUE address after the reconnect";
    }
    catch (const CNXException& error)
    {
        EXPECT_EQ(error.GetErrorCode(), VARO_ERR_UNIQUE) << error.what();
    }
}

// The list holds a server that is not there and two that are, independent
// of each other: the client gets past the missing one and, when its server
// dies, carries on through the other with its registration.
TEST(NatsFaultTest, UrlListFailsOverToAnotherServer)
{
    CTraceCapture capture("SystemTrace", {3});
    CTraceCapture health("BusHealth", {2});
    const auto monitored = [](int port) { return "http: \"127.0.0.1:" + std::to_string(port) + "\""; };
    const int firstMonitor = CNatsServer::FreePort(), secondMonitor = CNatsServer::FreePort();
    CNatsServer first(monitored(firstMonitor)), second(monitored(secondMonitor));
    const std::string missing = "nats://127.0.0.1:" + std::to_string(CNatsServer::FreePort());
    CScopedEnv wait("VARO_BUS_RECONNECT_WAIT_MS", "20");
    CTestSink inbox, unused;
    CNatsTransport client(missing + "," + first.Url() + "," + second.Url(), inbox);
    client.Register("failover.in", VARO_REG_SUBSCRIBED);
    const bool onFirst = !capture.Find("connected to the bus " + first.Url() + " ", 3).empty();
    ASSERT_TRUE(onFirst || !capture.Find("connected to the bus " + second.Url() + " ", 3).empty());
    CNatsServer& serving = onFirst ? first : second;
    CNatsServer& other = onFirst ? second : first;
    const int otherMonitor = onFirst ? secondMonitor : firstMonitor;

    serving.Stop();
    ASSERT_TRUE(WaitForTrace(health, "reconnected to the bus " + other.Url(), 2));
    // The client reports the reconnect once it has written its subscriptions
    // again, not once the server has taken them; a message sent through
    // another connection before then finds no subscriber and is gone.
    // The query lists the subscriptions a send to the address would reach.
    std::string subscriptions, head;
    ASSERT_TRUE(WaitUntil(
        [&] {
            subscriptions = CMetricsScrape::Get(otherMonitor, head, "/subsz?subs=1&test=failover.in");
            return subscriptions.find("\"subject\": \"failover.in\"") != std::string::npos;
        },
        std::chrono::seconds(10), std::chrono::milliseconds(10)))
        << "the other server shows no subscription to failover.in 10 s after the reconnect: " << subscriptions;
    CNatsTransport sender(other.Url(), unused);
    sender.SendAsync(CNXMessage("", "failover.in", "", "through the other server"));
    ASSERT_TRUE(inbox.WaitFor(1)) << "the registration did not follow the client to the other server";
    EXPECT_EQ(inbox.Messages().front().Contents(), "through the other server");
}

// The outage as an operator sees it at the default levels: the disconnect,
// the buffer at half and full, the failed rounds of reconnects.
TEST(NatsFaultTest, SendsPastTheReconnectBufferFail)
{
    CScopedEnv buffer("VARO_BUS_RECONNECT_BUFFER", "8192");
    CScopedEnv wait("VARO_BUS_RECONNECT_WAIT_MS", "20");
    CTraceCapture capture("BusHealth", {2});
    CNatsServer server;
    CTestSink unused;
    CNatsTransport sender(server.Url(), unused);
    server.Stop();
    ASSERT_TRUE(WaitForTrace(capture, "disconnected from the bus", 2));
    const std::string kilobyte(1024, 'k');
    int accepted = 0;
    try
    {
        for (; accepted < 100; ++accepted)
            {
            const CNXMessage message("", "buf", "", kilobyte);
            if (accepted % 2)
                sender.Publish(message);
            else
                sender.SendAsync(message);
        }
        FAIL() << "100 KiB went into an 8 KiB reconnect buffer";
    }
    catch (const CNXException& error)
    {
        EXPECT_NE(std::string(error.what()).find("VARO_BUS_RECONNECT_BUFFER"), std::string::npos) << error.what();
        EXPECT_GE(accepted, 4);
        EXPECT_LE(accepted, 8);
    }
    // What the stats show meanwhile: the sends held, near the limit (the
    // library takes the send that crosses it).
    const CBusStatus status = sender.GetStatus();
    EXPECT_EQ(status.m_state, CBusStatus::EState::Reconnecting);
    EXPECT_GE(status.m_bufferedBytes, 4096u);
    EXPECT_LE(status.m_bufferedBytes, 8192u + 1040u);
    EXPECT_EQ(capture.Find("the outage buffer is half full", 2).size(), 1u);
    EXPECT_EQ(capture.Find("the outage buffer of 8192 bytes (VARO_BUS_RECONNECT_BUFFER) is full", 2).size(), 1u);
    // The first round fails at once: its time is that of the outage so far.
    ASSERT_TRUE(WaitForTrace(capture, "no bus server reachable: 1 round(s) of reconnect attempts to " + server.Url(), 2));
    const std::string round = capture.Find("no bus server reachable: 1 round(s)", 2).front().m_text;
    EXPECT_NE(round.find(" failed in 0."), std::string::npos) << round;
    // Unregister and the destructor with the server gone: must not hang.
    sender.Register("gone", VARO_REG_SUBSCRIBED);
    sender.Unregister("gone");
}

TEST(NatsFaultTest, SlowConsumerDropsAreCountedAndTraced)
{
    CScopedEnv pending("VARO_BUS_MAX_PENDING", "10");
    CTraceCapture capture("BusHealth", {2});
    CNatsServer server;
    CTestSink slow, unused;
    CNatsTransport receiver(server.Url(), slow);
    CNatsTransport sender(server.Url(), unused);
    receiver.Register("slow.in", VARO_REG_SUBSCRIBED);
    slow.SetGate(false);
    // However the test ends: a receiver held at the gate keeps its close waiting.
    struct CGateOpener
    {
        CTestSink& m_sink;
        ~CGateOpener() { m_sink.SetGate(true); }
    } opener {slow};
    // One write, so that one read brings the receiver more than its pending
    // limit; sent one by one, each would wait in the socket behind the gate.
    sender.BeginSendBatch();
    for (int i = 0; i < 500; ++i)
        sender.SendAsync(CNXMessage("", "slow.in", "", "m"));
    sender.EndSendBatch();
    ASSERT_TRUE(WaitForTrace(capture, "\"slow.in\"", 2));
    slow.SetGate(true);
    EXPECT_FALSE(capture.Find("dropped", 2).empty());
    WaitUntil([&] { return static_cast<std::int64_t>(slow.Count()) + receiver.GetDroppedCount() >= 500; },
              std::chrono::seconds(5), std::chrono::milliseconds(5));
    EXPECT_GT(receiver.GetDroppedCount(), 0);
    EXPECT_EQ(static_cast<std::int64_t>(slow.Count()) + receiver.GetDroppedCount(), 500) << "a message neither arrived nor counted";
    receiver.Unregister("slow.in");
    EXPECT_EQ(static_cast<std::int64_t>(slow.Count()) + receiver.GetDroppedCount(), 500) << "Unregister lost the count";
}

// The server closes, for good, a connection whose protocol line is longer
// than its max_control_line (4096 bytes by default). Such an address is
// refused where it enters, naming the limit, and the connection goes on.
TEST(NatsFaultTest, AnAddressTooLongForTheBusIsRefusedAndTheConnectionGoesOn)
{
    CNatsServer server;
    CTestSink inbox;
    CNatsTransport client(server.Url(), inbox);
    client.Register("long.ok", VARO_REG_SUBSCRIBED);
    // The longest address the check lets through: 4096 less 64 for the
    // operation, the numbers and a claim's reply inbox.
    const std::string longest(4032, 'a');
    const std::string over = longest + "a";
    struct CCase
    {
        const char* m_label;
        std::function<void()> m_call;
    };
    const std::vector<CCase> cases = {
        {"Register SUBSCRIBED", [&] { client.Register(over, VARO_REG_SUBSCRIBED); }},
        // The address goes out twice, as subject and as queue group.
        {"Register SHARED", [&] { client.Register(std::string(2017, 's'), VARO_REG_SHARED); }},
        // Its claim subject is longer than the address.
        {"Register UNIQUE", [&] { client.Register(std::string(4020, 'u'), VARO_REG_UNIQUE); }},
        {"SendAsync", [&] { client.SendAsync(CNXMessage("", over, "", "x")); }},
        {"Publish with a reply", [&] { client.Publish(CNXMessage("", std::string(4000, 'p'), std::string(40, 'r'), "x")); }},
    };
    for (const CCase& c : cases)
    {
        SCOPED_TRACE(c.m_label);
        try
        {
            c.m_call();
            ADD_FAILURE() << "an address too long for the bus was taken";
        }
        catch (const CNXException& error)
        {
            EXPECT_EQ(error.GetErrorCode(), VARO_ERR_ADDRESS);
            const std::string text = error.what();
            EXPECT_NE(text.find("limit of 4096 bytes (VARO_BUS_MAX_CONTROL_LINE"), std::string::npos) << text;
            EXPECT_LT(text.size(), 1000U) << "the error repeats the whole address";
        }
    }
    client.Register(longest, VARO_REG_SUBSCRIBED);
    client.SendAsync(CNXMessage("", longest, "", "longest"));
    client.SendAsync(CNXMessage("", "long.ok", "", "still on the bus"));
    ASSERT_TRUE(inbox.WaitFor(2)) << "the connection did not go on";
}

// A connection the server closes and the client library gives up on is
// reported at level 1.
TEST(NatsFaultTest, AConnectionClosedForGoodIsTraced)
{
    CTraceCapture capture("BusHealth", {1});
    CNatsServer server;
    // A limit above the server's lets a line through that it cannot take.
    CScopedEnv limit("VARO_BUS_MAX_CONTROL_LINE", "65536");
    CTestSink inbox;
    CNatsTransport client(server.Url(), inbox);
    try
    {
        client.Register(std::string(5000, 'c'), VARO_REG_SUBSCRIBED);
    }
    catch (const CNXException&)
    {
        // The flush at the end of Register may see the close, or not.
    }
    EXPECT_TRUE(WaitForTrace(capture, "is closed for good and the client library will not reopen it", 1));
    EXPECT_EQ(client.GetStatus().m_state, CBusStatus::EState::Closed);
}

TEST(NatsFaultTest, LameDuckNoticeIsTraced)
{
    CTraceCapture capture("BusHealth", {2});
    CNatsServer server("lame_duck_grace_period: \"1s\"\nlame_duck_duration: \"30s\"");
    CTestSink unused;
    CNatsTransport client(server.Url(), unused);
    server.Signal(SIGUSR2);
    EXPECT_TRUE(WaitForTrace(capture, "lame duck", 2));
}

// Closing the connection, at the end or to rename it, is no outage: no
// line at the default levels speaks of a disconnect or a reconnect.
TEST(NatsFaultTest, AnOrderlyCloseIsNotTracedAsAnOutage)
{
    CTraceCapture capture("BusHealth", {1, 2, 3});
    CNatsServer server;
    CTestSink unused;
    {
        CNatsTransport client(server.Url(), unused);
        client.SetProgInfo("renamed", "");
    }
    EXPECT_EQ(capture.Find("being closed", 3).size(), 2u);
    EXPECT_TRUE(capture.Find("", 2).empty()) << capture.Find("", 2).front().m_text;
    EXPECT_TRUE(capture.Find("", 1).empty());
}

// For each way of logging in: wrong secrets are refused, the right ones let
// messages through, and no secret, wrong or right, is in an error or trace.
TEST(NatsFaultTest, CredentialsNeverShowInErrorsOrTraces)
{
    using CSettings = std::vector<std::pair<const char*, std::string>>;
    struct CAttempt
    {
        const char* m_label;
        std::string m_userInfo; // goes into the URL before the host
        CSettings m_settings;
    };
    struct CScheme
    {
        const char* m_label;
        const char* m_serverConfig;
        std::vector<CAttempt> m_refused;
        CSettings m_accepted;
    };
    const std::vector<CScheme> schemes = {
        {"user and password",
         "authorization { user: alice, password: right-one }",
         {{"password in the URL", "alice:wr0ng-in-url@", {{"VARO_BUS_USER", "alice"}}},
          {"password setting", "", {{"VARO_BUS_USER", "alice"}, {"VARO_BUS_PASSWORD", "wr0ng-in-env"}}}},
         {{"VARO_BUS_USER", "alice"}, {"VARO_BUS_PASSWORD", "right-one"}}},
        {"token",
         "authorization { token: right-one }",
         {{"token setting", "", {{"VARO_BUS_TOKEN", "wr0ng-token"}}}, {"no token", "", {}}},
         {{"VARO_BUS_TOKEN", "right-one"}}},
    };
    for (const auto& scheme : schemes)
    {
        SCOPED_TRACE(scheme.m_label);
        CTraceCapture capture("SystemTrace", {1, 2, 3, 6, 9});
        CNatsServer server(scheme.m_serverConfig);
        const std::string hostPort = server.Url().substr(7);
        for (const auto& attempt : scheme.m_refused)
        {
            std::vector<std::unique_ptr<CScopedEnv>> settings;
            for (const auto& setting : attempt.m_settings)
                settings.push_back(std::make_unique<CScopedEnv>(setting.first, setting.second));
            CTestSink unused;
            try
            {
                CNatsTransport client("nats://" + attempt.m_userInfo + hostPort, unused);
                ADD_FAILURE() << attempt.m_label << ": wrong credentials were accepted";
            }
            catch (const CNXException& error)
            {
                EXPECT_EQ(std::string(error.what()).find("wr0ng"), std::string::npos) << error.what();
            }
        }
        std::vector<std::unique_ptr<CScopedEnv>> settings;
        for (const auto& setting : scheme.m_accepted)
            settings.push_back(std::make_unique<CScopedEnv>(setting.first, setting.second));
        CTestSink inbox;
        CNatsTransport client(server.Url(), inbox);
        client.Register("auth.in", VARO_REG_SUBSCRIBED);
        client.SendAsync(CNXMessage("", "auth.in", "", "x"));
        EXPECT_TRUE(inbox.WaitFor(1));
        for (const auto& record : capture.Records())
        {
            EXPECT_EQ(record.m_text.find("wr0ng"), std::string::npos) << record.m_text;
            EXPECT_EQ(record.m_text.find("right-one"), std::string::npos) << record.m_text;
        }
    }
}

// The server wants a client certificate of its authority. The client that
// trusts that authority and shows such a certificate gets its messages
// through; one without a certificate, or trusting another authority, is
// refused; no key's text is in an error or a trace.
TEST(NatsFaultTest, TlsSettingsAuthenticateBothEnds)
{
    const CTestAuthorities authorities;
    CTraceCapture capture("SystemTrace", {1, 2, 3, 6, 9});
    CNatsServer server("tls { cert_file: \"" + authorities.File("server.pem") + "\", key_file: \"" +
                       authorities.File("server.key") + "\", ca_file: \"" + authorities.File("ca.pem") +
                       "\", verify: true }");
    CScopedEnv timeout("VARO_BUS_CONNECT_TIMEOUT_MS", "2000");
    struct CAttempt
    {
        const char* m_label;
        std::string m_ca, m_cert, m_key;
        bool m_accepted;
    };
    const CAttempt attempts[] = {
        {"no client certificate", authorities.File("ca.pem"), "", "", false},
        {"trusts another authority", authorities.File("other.pem"), authorities.File("client.pem"),
         authorities.File("client.key"), false},
        {"trusted, with its certificate", authorities.File("ca.pem"), authorities.File("client.pem"),
         authorities.File("client.key"), true},
    };
    std::vector<std::string> errors;
    for (const auto& attempt : attempts)
    {
        SCOPED_TRACE(attempt.m_label);
        std::vector<std::unique_ptr<CScopedEnv>> settings;
        settings.push_back(std::make_unique<CScopedEnv>("VARO_BUS_TLS_CA", attempt.m_ca));
        if (!attempt.m_cert.empty())
        {
            settings.push_back(std::make_unique<CScopedEnv>("VARO_BUS_TLS_CERT", attempt.m_cert));
            settings.push_back(std::make_unique<CScopedEnv>("VARO_BUS_TLS_KEY", attempt.m_key));
        }
        CTestSink inbox;
        try
        {
            CNatsTransport client(server.Url(), inbox);
            EXPECT_TRUE(attempt.m_accepted) << "the connection was accepted";
            client.Register("tls.in", VARO_REG_SUBSCRIBED);
            client.SendAsync(CNXMessage("tls.src", "tls.in", "", "over tls"));
            ASSERT_TRUE(inbox.WaitFor(1));
            EXPECT_EQ(inbox.Messages()[0].Contents(), "over tls");
        }
        catch (const CNXException& error)
        {
            EXPECT_FALSE(attempt.m_accepted) << error.what();
            errors.push_back(error.what());
        }
    }
    for (const std::string keyFile : {"client.key", "server.key", "ca.key"})
        for (const auto& line : authorities.KeyLines(keyFile))
        {
            for (const auto& error : errors)
                EXPECT_EQ(error.find(line), std::string::npos) << error;
            for (const auto& record : capture.Records())
                EXPECT_EQ(record.m_text.find(line), std::string::npos) << record.m_text;
        }
}

TEST(NatsFaultTest, NoServerMeansCVAROError)
{
    CScopedEnv timeout("VARO_BUS_CONNECT_TIMEOUT_MS", "200");
    CTestSink unused;
    const std::string url = "nats://127.0.0.1:" + std::to_string(CNatsServer::FreePort());
    EXPECT_THROW(CNatsTransport(url, unused), CVAROError);
    EXPECT_THROW(CNatsTransport("http://127.0.0.1:1", unused), CVAROError);
}

// Another process holds the address; its death frees it.
TEST(NatsFaultTest, UniqueAcrossProcessesIsFreedWhenTheHolderDies)
{
    CNatsServer server;
    int toPeer[2], fromPeer[2];
    ASSERT_EQ(::pipe(toPeer), 0);
    ASSERT_EQ(::pipe(fromPeer), 0);
    const pid_t peer = ::fork();
    if (peer == 0)
    {
        ::dup2(toPeer[0], STDIN_FILENO);
        ::dup2(fromPeer[1], STDOUT_FILENO);
        ::close(toPeer[1]);
        ::close(fromPeer[0]);
        ::execl(VARO_NATS_PEER, VARO_NATS_PEER, server.Url().c_str(), "x.unique", static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ::close(toPeer[0]);
    ::close(fromPeer[1]);
    char said[5] = {0};
    ASSERT_EQ(::read(fromPeer[0], said, 4), 4);
    ASSERT_STREQ(said, "held");

    CTestSink unused;
    CNatsTransport client(server.Url(), unused);
    EXPECT_THROW(client.Register("x.unique", VARO_REG_UNIQUE), CNXException);

    ::kill(peer, SIGKILL);
    int status = 0;
    ::waitpid(peer, &status, 0);
    // The documented bound: one claim window once the server saw the
    // holder's connection close, which for a dead process is at once.
    EXPECT_TRUE(WaitUntil(
        [&client] {
            try
            {
                client.Register("x.unique", VARO_REG_UNIQUE);
                return true;
            }
            catch (const CNXException&)
            {
                return false;
            }
        },
        std::chrono::seconds(1), std::chrono::milliseconds(0)));
    ::close(toPeer[1]);
    ::close(fromPeer[0]);
}
} // namespace
