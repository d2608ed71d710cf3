// When the transport writes what its client sends: a send that finds the
// connection quiet leaves at once; one that follows a write within the
// gathering interval waits for the interval, unless the client starts to
// wait in Receive, which writes it at once, or it fills a buffer; a stream
// arrives whole and in order, under a long interval and under the default
// one that a dense stream stretches.
#include "CNatsServer.h"

#include "messaging/CVARO.h"

#include <gtest/gtest.h>
#include <nats/nats.h>

#include <chrono>
#include <string>
#include <thread>

namespace
{
using CClock = std::chrono::steady_clock;

class NatsWriteTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_EQ(natsConnection_ConnectTo(&m_plain, m_server.Url().c_str()), NATS_OK);
        ASSERT_EQ(natsConnection_SubscribeSync(&m_sub, m_plain, "write.>"), NATS_OK);
        natsSubscription_SetPendingLimits(m_sub, -1, -1);
        ASSERT_EQ(natsConnection_Flush(m_plain), NATS_OK);
    }
    void TearDown() override
    {
        natsSubscription_Destroy(m_sub);
        natsConnection_Destroy(m_plain);
    }

    // The contents of the next message the plain subscriber gets, or "none".
    std::string Next(long timeoutMs)
    {
        natsMsg* msg = nullptr;
        if (natsSubscription_NextMsg(&msg, m_sub, timeoutMs) != NATS_OK)
            return "none";
        std::string contents(natsMsg_GetData(msg), static_cast<std::size_t>(natsMsg_GetDataLength(msg)));
        natsMsg_Destroy(msg);
        return contents;
    }

    static CNXMessage Message(const std::string& contents) { return CNXMessage("", "write.out", "", contents); }

    CNatsServer m_server;
    natsConnection* m_plain = nullptr;
    natsSubscription* m_sub = nullptr;
};

constexpr const char* s_gather = "VARO_BUS_WRITE_GATHER_US";

TEST_F(NatsWriteTest, LoneSendLeavesAtOnceAndAFollowingOneAtTheEndOfTheInterval)
{
    CScopedEnv gather(s_gather, "600000"); // 0.6 s
    CVARO client(m_server.Url());
    client.SendAsync(Message("first"));
    const auto start = CClock::now();
    EXPECT_EQ(Next(400), "first") << "a send on a quiet connection waited";
    client.SendAsync(Message("second"));
    EXPECT_EQ(Next(5000), "second") << "a send within the interval was never written";
    EXPECT_GE(CClock::now() - start, std::chrono::milliseconds(300)) << "the send within the interval did not wait";
}

TEST_F(NatsWriteTest, ReceiveAboutToWaitWritesWhatItsClientBuffered)
{
    CScopedEnv gather(s_gather, "30000000"); // 30 s: only the Receive can write the second send in time
    CVARO client(m_server.Url());
    client.SendAsync(Message("first"));
    ASSERT_EQ(Next(2000), "first");
    client.SendAsync(Message("second"));
    CNXMessage none("", "", "", "");
    EXPECT_EQ(client.Receive(none, 50), static_cast<unsigned long>(VARO_RECEIVE_NO_MESSAGE));
    EXPECT_EQ(Next(5000), "second") << "the send waited for the interval although its client waited to receive";
}

// A sender of a stream writes once it has sent 64 KiB,
// as a plain client does, instead of leaving it all to the interval's end.
TEST_F(NatsWriteTest, StreamIsWrittenByItsSenderOnceItFillsABuffer)
{
    CScopedEnv gather(s_gather, "30000000"); // 30 s
    CVARO client(m_server.Url());
    client.SendAsync(Message("first"));
    ASSERT_EQ(Next(2000), "first");
    const std::string kibibyte(1024, 'k');
    for (int i = 0; i < 80; ++i)
        client.SendAsync(Message(std::to_string(i) + kibibyte));
    for (int i = 0; i < 64; ++i)
        ASSERT_EQ(Next(5000), std::to_string(i) + kibibyte) << "the stream waited for the interval";
}

// Under the default interval a dense stream stretches the interval and a
// pause brings it back; neither may leave the tail of a stream unwritten.
TEST_F(NatsWriteTest, StreamArrivesWholeAndInOrderUnderEveryInterval)
{
    constexpr int s_count = 20000;
    for (const char* interval : {"200000", "100"})
    {
        SCOPED_TRACE(std::string("interval ") + interval + " us");
        CScopedEnv gather(s_gather, interval);
        CVARO client(m_server.Url());
        for (int burst = 0; burst < 2; ++burst)
        {
            for (int i = 0; i < s_count; ++i)
                client.SendAsync(Message(std::to_string(i)));
            for (int i = 0; i < s_count; ++i)
                ASSERT_EQ(Next(5000), std::to_string(i)) << "burst " << burst;
            // Long enough for every interval to end without sends.
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }
}
} // namespace
