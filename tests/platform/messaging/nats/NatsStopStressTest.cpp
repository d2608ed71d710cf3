// Clients ended while a flood arrives for them. The loop thread is then, as
// a rule, inside a read, copying a large message out for one of the very
// subscriptions being ended; a subscription freed under it makes the client
// library abort (or, under ASan, read freed memory). Each round starts a
// client, lets the flood reach it, ends one registration and then the whole
// client. VARO_STRESS_ROUNDS gives a longer run than the default of CI.
#include "CMutex.h"
#include "CNatsServer.h"

#include "messaging/CVARO.h"
#include "messaging/nats/CNatsTransport.h"

#include <nats/nats.h>

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <string>
#include <thread>

namespace
{
int Rounds()
{
    const char* text = std::getenv("VARO_STRESS_ROUNDS");
    const int rounds = text ? std::atoi(text) : 0;
#ifdef __SANITIZE_THREAD__
    // Races show without the crash, and every round costs several times more.
    constexpr int s_defaultRounds = 30;
#else
    constexpr int s_defaultRounds = 100;
#endif
    return rounds > 0 ? rounds : s_defaultRounds;
}

// Counts arrivals and releases them undecoded: the test is about the
// transport's end, not the receiver.
class CCountingSink : public IArrivalSink
{
public:
    bool Deliver(CNXMessage&&) override
    {
        Add(1);
        return true;
    }
    void DeliverRaw(const CRawArrival* arrivals, std::size_t count) override
    {
        for (std::size_t i = 0; i < count; ++i)
            arrivals[i].m_release(arrivals[i].m_raw);
        Add(count);
    }
    bool WaitFor(std::size_t count)
    {
        CUniqueLock lock(m_mutex);
        return lock.WaitFor(m_changed, std::chrono::seconds(10),
                            [&]() REQUIRES(m_mutex) { return m_count >= count; });
    }

private:
    void Add(std::size_t count)
    {
        CLockGuard lock(m_mutex);
        m_count += count;
        m_changed.notify_all();
    }
    CMutex m_mutex;
    std::condition_variable m_changed;
    std::size_t m_count GUARDED_BY(m_mutex) = 0;
};

// A plain connection of the client library publishing large messages as
// fast as the server takes them, until it goes. Large, so that copying one
// out of the read buffer takes long enough for a stop to land in it.
class CFlood
{
public:
    explicit CFlood(const std::string& url, const std::string& subject) : m_subject(subject)
    {
        if (natsConnection_ConnectTo(&m_conn, url.c_str()) != NATS_OK)
            throw std::runtime_error("the flood's connection to " + url + " failed");
        m_thread = std::thread([this] { Run(); });
    }
    ~CFlood()
    {
        m_stop = true;
        m_thread.join();
        natsConnection_Destroy(m_conn);
    }
    CFlood(const CFlood&) = delete;
    CFlood& operator=(const CFlood&) = delete;

private:
    void Run()
    {
        const std::string payload(256 * 1024, 'f');
        for (int sent = 1; !m_stop; ++sent)
        {
            natsConnection_Publish(m_conn, m_subject.c_str(), payload.data(), static_cast<int>(payload.size()));
            // A round trip now and then keeps the flood within what the
            // server passes on, so that it never cuts off the slow reader.
            if (sent % 16 == 0)
                natsConnection_FlushTimeout(m_conn, 2000);
        }
    }

    std::string m_subject;
    natsConnection* m_conn = nullptr;
    std::atomic<bool> m_stop {false};
    std::thread m_thread;
};

TEST(NatsStopStressTest, ClientsEndCleanlyUnderAFlood)
{
    CNatsServer server;
    CFlood flood(server.Url(), "stress.x");
    const int rounds = Rounds();
    for (int round = 0; round < rounds; ++round)
    {
        SCOPED_TRACE("round " + std::to_string(round + 1) + " of " + std::to_string(rounds));
        CCountingSink sink;
        CNatsTransport client(server.Url(), sink);
        // Three copies of each message, one per subscription.
        client.Register("stress.>", VARO_REG_SUBSCRIBED);
        client.Register("stress.*", VARO_REG_SUBSCRIBED);
        client.Register("stress.x", VARO_REG_SHARED);
        ASSERT_TRUE(sink.WaitFor(8)) << "the flood did not reach the client";
        client.Unregister("stress.*");
        ASSERT_TRUE(sink.WaitFor(16)) << "the flood stopped reaching the client after an Unregister";
    }
}
} // namespace
