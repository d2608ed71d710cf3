// A standby on NATS when the holder does not leave but is cut off: the
// standby takes over once its probes go unanswered, and when the two
// holders meet again (the holder's link back, a cluster's route mended)
// exactly one keeps the address: the one that held it without a break.
#include "CNatsServer.h"
#include "CRelayedCluster.h"
#include "CTcpRelay.h"
#include "CThreadState.h"

#include "messaging/CVARO.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

namespace
{
bool StandsBy(const CVARO& client, const std::string& address)
{
    const std::vector<std::string> names = client.GetStandingBy();
    return std::find(names.begin(), names.end(), address) != names.end();
}

// Sends to `address` and gives what each receiver took within `wait`.
std::vector<std::size_t> Deliveries(CVARO& sender, const std::string& address, const std::vector<CVARO*>& receivers,
                                    std::chrono::milliseconds wait)
{
    sender.SendAsync(CNXMessage("", address, "", "which"));
    sender.Flush();
    std::vector<std::size_t> taken(receivers.size());
    CNXMessage message("", "", "", "");
    const auto deadline = std::chrono::steady_clock::now() + wait;
    while (std::chrono::steady_clock::now() < deadline)
        for (std::size_t i = 0; i < receivers.size(); ++i)
            while (receivers[i]->Receive(message, 1) == VARO_RECEIVE_OK)
                ++taken[i];
    return taken;
}

class StandbyNatsTest : public ::testing::Test
{
protected:
    // Probes 100 ms apart: a holder gone is noticed in about 0.4 s.
    CScopedEnv m_interval {"VARO_BUS_PING_INTERVAL_MS", "400"};
    CScopedEnv m_reconnect {"VARO_BUS_RECONNECT_WAIT_MS", "100"};
};
} // namespace

TEST_F(StandbyNatsTest, AHolderCutOffIsReplacedAndStandsByOnceItsLinkIsBack)
{
    CNatsServer server;
    const int relayPort = CNatsServer::FreePort();
    CTcpRelay link(relayPort, server.Port());
    const std::string address = "cut.unique";
    CVARO holder("nats://127.0.0.1:" + std::to_string(relayPort));
    CVARO standby(server.Url());
    CVARO sender(server.Url());
    holder.Register(address, VARO_REG_UNIQUE_STANDBY);
    standby.Register(address, VARO_REG_UNIQUE_STANDBY);
    ASSERT_TRUE(StandsBy(standby, address));

    // The holder says nothing as it goes: only the probes tell.
    link.Cut();
    ASSERT_TRUE(WaitUntil([&] { return !StandsBy(standby, address); })) << "the standby did not take over";
    EXPECT_FALSE(StandsBy(holder, address)) << "cut off, the holder cannot know";

    link.Mend();
    ASSERT_TRUE(WaitUntil([&] { return StandsBy(holder, address); })) << "two holders once the link is back";
    EXPECT_FALSE(StandsBy(standby, address)) << "the client that stayed connected keeps the address";
    EXPECT_EQ(Deliveries(sender, address, {&standby, &holder}, std::chrono::milliseconds(300)),
              (std::vector<std::size_t> {1, 0}));
}

TEST_F(StandbyNatsTest, AHealedClusterPartitionEndsWithOneHolder)
{
    CRelayedCluster cluster;
    CTcpRelay& route = cluster.Route();
    CNatsServer& a = cluster.A();
    CNatsServer& b = cluster.B();
    const std::string address = "split.unique";
    CVARO holder(a.Url());
    CVARO standby(b.Url());
    CVARO senderA(a.Url());
    CVARO senderB(b.Url());
    // The route carries a subscription of one side to the other.
    const std::string check = "split.route";
    holder.Register(check, VARO_REG_SUBSCRIBED);
    ASSERT_TRUE(WaitUntil([&] {
        CNXMessage message("", "", "", "");
        senderB.SendAsync(CNXMessage("", check, "", "?"));
        return holder.Receive(message, 50) == VARO_RECEIVE_OK;
    })) << "the cluster did not form";
    holder.Register(address, VARO_REG_UNIQUE_STANDBY);
    standby.Register(address, VARO_REG_UNIQUE_STANDBY);
    ASSERT_TRUE(StandsBy(standby, address));

    // Silent, as a partition is: the servers keep the route.
    route.Stall();
    ASSERT_TRUE(WaitUntil([&] { return !StandsBy(standby, address); })) << "the other side took no holder";
    EXPECT_FALSE(StandsBy(holder, address));

    route.Mend();
    ASSERT_TRUE(WaitUntil([&] { return StandsBy(holder, address) || StandsBy(standby, address); }))
        << "two holders after the partition healed";
    EXPECT_TRUE(StandsBy(standby, address)) << "the client that held the address longer keeps it";
    EXPECT_FALSE(StandsBy(holder, address));
    CNXMessage message("", "", "", "");
    while (holder.Receive(message, 0) == VARO_RECEIVE_OK)
    {
    }
    for (CVARO* sender : {&senderA, &senderB})
        EXPECT_EQ(Deliveries(*sender, address, {&holder, &standby}, std::chrono::milliseconds(300)),
                  (std::vector<std::size_t> {1, 0}))
            << "from " << (sender == &senderA ? "a" : "b");
}
