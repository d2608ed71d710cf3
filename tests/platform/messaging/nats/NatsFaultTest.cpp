#include "CNatsServer.h"

#include "messaging/CVARO.h"
#include "messaging/nats/CNatsTransport.h"
#include "trace/KVTrace.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <thread>

namespace
{
bool WaitForTrace(const CTraceCapture& capture, const std::string& fragment, long level,
                  std::chrono::milliseconds timeout = std::chrono::seconds(10))
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (capture.Find(fragment, level).empty())
    {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

TEST(NatsFaultTest, ReconnectRestoresRegistrationsAndDeliversWhatWasBuffered)
{
    CTraceCapture capture("SystemTrace", {1, 3});
    CNatsServer server;
    CTestSink inbox, unused;
    // Core NATS hands the buffered send to whoever subscribes when it comes
    // through, so the receiver must be back before the sender.
    auto receiverWait = std::make_unique<CScopedEnv>("VARO_BUS_RECONNECT_WAIT_MS", "20");
    CNatsTransport receiver(server.Url(), inbox);
    receiverWait.reset();
    CScopedEnv senderWait("VARO_BUS_RECONNECT_WAIT_MS", "1000");
    CNatsTransport sender(server.Url(), unused);
    receiver.Register("re.subscribed", VARO_REG_SUBSCRIBED);
    receiver.Register("re.shared", VARO_REG_SHARED);

    server.Stop();
    ASSERT_TRUE(WaitForTrace(capture, "disconnected from the bus", 3));
    sender.SendAsync(CNXMessage("", "re.subscribed", "", "during the outage"));
    server.Start();
    ASSERT_TRUE(WaitForTrace(capture, "reconnected to the bus", 3));

    ASSERT_TRUE(inbox.WaitFor(1)) << "the message buffered during the outage was lost";
    EXPECT_EQ(inbox.Messages().front().Contents(), "during the outage");
    sender.SendAsync(CNXMessage("", "re.shared", "", "after"));
    ASSERT_TRUE(inbox.WaitFor(2)) << "the SHARED registration was not restored";
}

TEST(NatsFaultTest, SendsPastTheReconnectBufferFail)
{
    CScopedEnv buffer("VARO_BUS_RECONNECT_BUFFER", "8192");
    CTraceCapture capture("SystemTrace", {3});
    CNatsServer server;
    CTestSink unused;
    CNatsTransport sender(server.Url(), unused);
    server.Stop();
    ASSERT_TRUE(WaitForTrace(capture, "disconnected from the bus", 3));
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
    // Unregister and the destructor with the server gone: must not hang.
    sender.Register("gone", VARO_REG_SUBSCRIBED);
    sender.Unregister("gone");
}

TEST(NatsFaultTest, SlowConsumerDropsAreCountedAndTraced)
{
    CScopedEnv pending("VARO_BUS_MAX_PENDING", "10");
    CTraceCapture capture("SystemTrace", {1});
    CNatsServer server;
    CTestSink slow, unused;
    CNatsTransport receiver(server.Url(), slow);
    CNatsTransport sender(server.Url(), unused);
    receiver.Register("slow.in", VARO_REG_SUBSCRIBED);
    slow.SetGate(false);
    for (int i = 0; i < 500; ++i)
        sender.SendAsync(CNXMessage("", "slow.in", "", "m"));
    ASSERT_TRUE(WaitForTrace(capture, "\"slow.in\"", 1));
    slow.SetGate(true);
    EXPECT_FALSE(capture.Find("dropped", 1).empty());
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (static_cast<std::int64_t>(slow.Count()) + receiver.GetDroppedCount() < 500 &&
           std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_GT(receiver.GetDroppedCount(), 0);
    EXPECT_EQ(static_cast<std::int64_t>(slow.Count()) + receiver.GetDroppedCount(), 500) << "a message neither arrived nor counted";
    receiver.Unregister("slow.in");
    EXPECT_EQ(static_cast<std::int64_t>(slow.Count()) + receiver.GetDroppedCount(), 500) << "Unregister lost the count";
}

TEST(NatsFaultTest, LameDuckNoticeIsTraced)
{
    CTraceCapture capture("SystemTrace", {3});
    CNatsServer server("lame_duck_grace_period: \"1s\"\nlame_duck_duration: \"30s\"");
    CTestSink unused;
    CNatsTransport client(server.Url(), unused);
    server.Signal(SIGUSR2);
    EXPECT_TRUE(WaitForTrace(capture, "lame duck", 3));
}

TEST(NatsFaultTest, CredentialsNeverShowInErrorsOrTraces)
{
    CTraceCapture capture("SystemTrace", {1, 2, 3, 6, 9});
    CNatsServer server("authorization { user: alice, password: right-one }");
    struct CCase
    {
        const char* m_label;
        std::string m_url;
        std::string m_password;
    };
    const std::string hostPort = server.Url().substr(7);
    const std::vector<CCase> cases = {
        {"password in the URL", "nats://alice:wr0ng-in-url@" + hostPort, ""},
        {"password setting", server.Url(), "wr0ng-in-env"},
    };
    for (const auto& c : cases)
    {
        CScopedEnv user("VARO_BUS_USER", "alice");
        CScopedEnv password("VARO_BUS_PASSWORD", c.m_password);
        CTestSink unused;
        try
        {
            CNatsTransport client(c.m_url, unused);
            FAIL() << c.m_label << ": a wrong password was accepted";
        }
        catch (const CNXException& error)
        {
            EXPECT_EQ(std::string(error.what()).find("wr0ng"), std::string::npos) << error.what();
        }
    }
    CScopedEnv user("VARO_BUS_USER", "alice");
    CScopedEnv password("VARO_BUS_PASSWORD", "right-one");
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
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    bool registered = false;
    while (!registered && std::chrono::steady_clock::now() < deadline)
    {
        try
        {
            client.Register("x.unique", VARO_REG_UNIQUE);
            registered = true;
        }
        catch (const CNXException&)
        {
        }
    }
    EXPECT_TRUE(registered);
    ::close(toPeer[1]);
    ::close(fromPeer[0]);
}
} // namespace
