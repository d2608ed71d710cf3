// Two varo-host processes configured alike, with one UNIQUE subject that
// says Standby="true": both start, one serves, and when it is stopped
// (SIGTERM) or killed (SIGKILL) the other takes the address over; on two
// servers whose route stalls, each side gets a holder, and once the route
// is mended one of them stands by again.
// tests/reliability/varoStandbyFigures.cpp measures how fast.
#include "CHostRun.h"
#include "CNatsSoakDriver.h"
#include "CRelayedCluster.h"
#include "CTcpRelay.h"
#include "CThreadState.h"

#include <nats/nats.h>

#include <gtest/gtest.h>

#include <signal.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace
{
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

const char* const s_address = "sb.echo";

CHostOptions HostOptions(const CNatsServer& server)
{
    CHostOptions options;
    options.m_busUrl = server.Url();
    options.m_subjects = {{s_address, "UNIQUE"}};
    options.m_standby = {s_address};
    options.m_components = {CHostOptions::Echo(s_address)};
    options.m_settings = {"VARO_BUS_PING_INTERVAL_MS=400"};
    options.m_stopTimeout = 2;
    return options;
}

// An echo within `wait`, asked again and again.
bool Answered(CNatsSoakDriver& driver, std::chrono::milliseconds wait)
{
    const Clock::time_point deadline = Clock::now() + wait;
    while (Clock::now() < deadline)
        if (driver.Request(s_address, "probe", 50ms) == "probe")
            return true;
    return false;
}
// How many answers each of `count` requests from `url` got.
std::vector<int> AnswersPerRequest(const std::string& url, int count)
{
    natsConnection* conn = nullptr;
    natsSubscription* sub = nullptr;
    natsInbox* inbox = nullptr;
    std::vector<int> answers(static_cast<std::size_t>(count));
    if (natsConnection_ConnectTo(&conn, url.c_str()) == NATS_OK && natsInbox_Create(&inbox) == NATS_OK &&
        natsConnection_SubscribeSync(&sub, conn, (std::string(inbox) + ".*").c_str()) == NATS_OK)
    {
        const std::string replies = std::string(inbox) + ".";
        for (int i = 0; i < count; ++i)
            natsConnection_PublishRequestString(conn, s_address, (replies + std::to_string(i)).c_str(), "n");
        natsConnection_Flush(conn);
        natsMsg* msg = nullptr;
        // Every answer there is comes within the wait for the one after it.
        while (natsSubscription_NextMsg(&msg, sub, 500) == NATS_OK)
        {
            const std::size_t index = std::strtoul(natsMsg_GetSubject(msg) + replies.size(), nullptr, 10);
            if (index < answers.size())
                ++answers[index];
            natsMsg_Destroy(msg);
        }
    }
    natsSubscription_Destroy(sub);
    natsInbox_Destroy(inbox);
    natsConnection_Destroy(conn);
    return answers;
}
} // namespace

TEST(StandbyTest, TheStandbyHostServesOnceTheHolderIsStoppedOrKilled)
{
    for (const int signal : {SIGTERM, SIGKILL})
    {
        SCOPED_TRACE(signal == SIGTERM ? "SIGTERM" : "SIGKILL");
        CNatsServer server;
        CHostRun holder("standby-holder", HostOptions(server));
        CNatsSoakDriver driver(server.Url(), "standby driver", CSoakSettings {});
        ASSERT_TRUE(Answered(driver, 10s)) << holder.Err();
        CHostRun standby("standby-standby", HostOptions(server));
        EXPECT_TRUE(standby.Running()) << "a host that stands by starts: " << standby.Err();

        holder.Stop(signal, 10s);
        ASSERT_TRUE(Answered(driver, 10s)) << "nobody serves the address after the holder went\n" << standby.Trace();
        // The trace line is written after the subscription is in force, so
        // the first answer may come before it.
        const std::string tookOver = "took over the UNIQUE address \"" + std::string(s_address) + "\"";
        EXPECT_TRUE(WaitUntil([&] { return standby.Trace().find(tookOver) != std::string::npos; }))
            << standby.Trace();
        EXPECT_TRUE(standby.Running());
    }
}

TEST(StandbyTest, AHealedPartitionEndsWithOneHostServing)
{
    CRelayedCluster cluster;
    CTcpRelay& route = cluster.Route();
    CNatsServer& a = cluster.A();
    CNatsServer& b = cluster.B();
    CHostRun first("standby-side-a", HostOptions(a));
    CNatsSoakDriver sideB(b.Url(), "standby side b", CSoakSettings {});
    ASSERT_TRUE(Answered(sideB, 20s)) << "the cluster did not form";
    CHostRun second("standby-side-b", HostOptions(b));

    const std::string yielded = "this client stops serving it and stands by";
    route.Stall();
    ASSERT_TRUE(WaitUntil([&] { return second.Trace().find("took over the UNIQUE address") != std::string::npos; }))
        << "side b took no holder";
    route.Mend();
    ASSERT_TRUE(WaitUntil([&] {
        return first.Trace().find(yielded) != std::string::npos || second.Trace().find(yielded) != std::string::npos;
    })) << "both hosts still serve after the route was mended";
    EXPECT_EQ(first.Trace().find(yielded), std::string::npos) << "the host that held the address longer yielded";
    for (const CNatsServer* side : {&a, &b})
        EXPECT_EQ(AnswersPerRequest(side->Url(), 20), std::vector<int>(20, 1)) << "from " << side->Url();
    EXPECT_TRUE(first.Running());
    EXPECT_TRUE(second.Running());
}
