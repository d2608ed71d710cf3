// The first step of a stop, the same on either bus: a client that leaves
// the bus takes nothing new (the other members of a shared address get it
// at once), can still receive everything taken before, and what it does
// not receive is counted when it closes, per registration.
#include "CBusContractFixture.h"
#include "CNatsServer.h"
#include "support/EBus.h"

#include "CNXException.h"
#include "messaging/CVARO.h"
#include "messaging/ITransport.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

namespace
{
using namespace std::chrono_literals;

class LeaveContractTest : public CBusContractFixture
{
protected:
    LeaveContractTest() : CBusContractFixture("lv") {}

    // Sends `count` messages "<stem><n>" and waits until the bus has taken
    // them: on NATS the server has then passed each to the connection of
    // the registrant it chose.
    static void SendAll(CVARO& sender, const std::string& address, const std::string& stem, int count)
    {
        for (int n = 0; n < count; ++n)
            sender.SendAsync(CNXMessage("", address, "", stem + std::to_string(n)));
        sender.Flush();
    }

    // Receives until nothing more comes within `quiet`; how many came, and
    // how many of those began with `stem`.
    static std::pair<std::uint64_t, std::uint64_t> Drain(CVARO& client, const std::string& stem,
                                                        unsigned long quiet = 200)
    {
        std::uint64_t all = 0;
        std::uint64_t stemmed = 0;
        CNXMessage message("", "", "", "");
        while (client.Receive(message, quiet) == VARO_RECEIVE_OK)
        {
            ++all;
            if (message.Contents().compare(0, stem.size(), stem) == 0)
                ++stemmed;
        }
        return {all, stemmed};
    }

    static std::uint64_t Sum(const std::vector<CRegistrationDrops>& counts, const std::string& address)
    {
        std::uint64_t sum = 0;
        for (const CRegistrationDrops& count : counts)
        {
            EXPECT_EQ(count.m_address, address);
            sum += count.m_dropped;
        }
        return sum;
    }

};
} // namespace

VARO_ON_EVERY_BUS(LeaveContractTest);

TEST_P(LeaveContractTest, AfterLeavingASharedAddressGoesToTheOtherMembersAndNothingTakenIsLost)
{
    constexpr int s_before = 200;
    constexpr int s_after = 200;
    const std::string address = Fresh("shared");
    auto leaver = Client();
    auto stayer = Client();
    auto sender = Client();
    leaver->Register(address, VARO_REG_SHARED);
    stayer->Register(address, VARO_REG_SHARED);
    SendAll(*sender, address, "before", s_before);

    ASSERT_TRUE(leaver->Leave(5s)) << "the bus did not confirm the leave";
    // Everything the bus gave the leaver is in its hands now, and no more
    // comes: the messages sent from here on are the stayer's alone.
    const std::uint64_t taken = leaver->Undelivered();
    SendAll(*sender, address, "after", s_after);

    const auto [leaverGot, leaverAfter] = Drain(*leaver, "after");
    const auto [stayerGot, stayerAfter] = Drain(*stayer, "after");
    EXPECT_EQ(leaverGot, taken) << "the leaver received other than what it had taken";
    EXPECT_EQ(leaverAfter, 0U) << "the leaver was sent messages after it left";
    EXPECT_EQ(stayerAfter, static_cast<std::uint64_t>(s_after)) << "the stayer missed messages sent after the leave";
    EXPECT_EQ(leaverGot + stayerGot, static_cast<std::uint64_t>(s_before + s_after)) << "a message was lost";
    EXPECT_EQ(leaver->Undelivered(), 0U);
}

// What the client left undelivered at its close is counted exactly: the
// arrivals still queued, which Receive still takes, and on NATS those the
// library held back beyond the queue's bound, per registration.
TEST_P(LeaveContractTest, WhatALeftClientDidNotReceiveIsCountedAtItsClose)
{
    struct CCase
    {
        const char* m_label;
        const char* m_queueBound; // VARO_ARRIVAL_MAX_MSGS
    };
    const CCase cases[] = {
        {"the queue holds every arrival", "65536"},
        {"the queue holds few, the library the rest", "40"},
    };
    constexpr int s_sent = 300;
    constexpr int s_received = 25;
    for (const CCase& c : cases)
    {
        SCOPED_TRACE(c.m_label);
        CScopedEnv bound("VARO_ARRIVAL_MAX_MSGS", c.m_queueBound);
        const std::string address = Fresh("left");
        auto receiver = Client();
        auto sender = Client();
        receiver->Register(address, VARO_REG_SUBSCRIBED);
        SendAll(*sender, address, "m", s_sent);
        ASSERT_TRUE(receiver->Leave(5s));
        // The embedded bus refuses what a full queue cannot take at the
        // send and counts it there; on NATS nothing is dropped yet.
        std::uint64_t dropped = 0;
        for (const CRegistrationDrops& drops : receiver->GetDropCounts())
            dropped += drops.m_dropped;
        EXPECT_EQ(receiver->Undelivered() + dropped, static_cast<std::uint64_t>(s_sent));

        CNXMessage message("", "", "", "");
        std::uint64_t received = 0;
        for (int i = 0; i < s_received; ++i)
            if (receiver->Receive(message, 5000) == VARO_RECEIVE_OK)
                ++received;
        const std::uint64_t queued = receiver->Close();
        const std::uint64_t held = Sum(receiver->HeldAtClose(), address);
        EXPECT_EQ(received + queued + held + dropped, static_cast<std::uint64_t>(s_sent))
            << received << " received, " << queued << " queued, " << held << " held, " << dropped << " dropped";
        if (GetParam() == EBus::Nats && std::string(c.m_queueBound) == "40")
        {
            EXPECT_GT(held, 0U) << "the library held nothing back beyond the queue's bound";
        }
        // The queued ones are still there to take, and nothing else.
        EXPECT_EQ(Drain(*receiver, "", 0).first, queued);
    }
}

TEST_P(LeaveContractTest, AClientThatLeftRegistersNothing)
{
    auto client = Client();
    client->Register(Fresh("before"), VARO_REG_SUBSCRIBED);
    ASSERT_TRUE(client->Leave(5s));
    EXPECT_THROW(client->Register(Fresh("after"), VARO_REG_SUBSCRIBED), CNXException);
}
