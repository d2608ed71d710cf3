#include "CBusTestFixture.h"

#include "messaging/inproc/CInprocBus.h"

#include <ace/Semaphore.h>
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>

class InprocBusTest : public CBusTestFixture
{
};

// Turns follow the order of registration: with three clients, message n goes to client n modulo 3,
// so the first gets 0 and 3.
TEST_F(InprocBusTest, SharedRegistrantsTakeTurns)
{
    const std::string address = Fresh("turns");
    CVARO first("inproc:"), second("inproc:"), third("inproc:");
    for (CVARO* client : {&first, &second, &third})
        client->Register(address, VARO_REG_SHARED);
    CVARO sender("inproc:");
    for (int n = 0; n < 6; ++n)
        sender.SendAsync(Message(address, std::to_string(n)));
    EXPECT_EQ(Drain(first), (std::vector<std::string>{"0", "3"}));
    EXPECT_EQ(Drain(second), (std::vector<std::string>{"1", "4"}));
    EXPECT_EQ(Drain(third), (std::vector<std::string>{"2", "5"}));

    second.Unregister(address);
    for (int n = 6; n < 10; ++n)
        sender.SendAsync(Message(address, std::to_string(n)));
    // Only the sum is checked, which leaves open where the rotation goes on after a registrant has
    // left.
    EXPECT_EQ(Drain(first).size() + Drain(third).size(), 4u);
    EXPECT_TRUE(Drain(second).empty());
}

TEST_F(InprocBusTest, WildcardRegistrationsSelectByPatternAndDeliverOnce)
{
    const std::string root = Fresh("w");
    CVARO star("inproc:"), tail("inproc:"), both("inproc:");
    star.Register(root + ".*", VARO_REG_SUBSCRIBED);
    tail.Register(root + ".>", VARO_REG_SUBSCRIBED);
    both.Register(root + ".*", VARO_REG_SHARED);
    both.Register(root + ".x", VARO_REG_SUBSCRIBED);

    CVARO sender("inproc:");
    const std::uint64_t droppedBefore = CInprocBus::Instance().DroppedCount();
    sender.SendAsync(Message(root + ".x", "one token"));
    sender.SendAsync(Message(root + ".x.y", "two tokens"));
    sender.SendAsync(Message(root, "no token"));

    EXPECT_EQ(Drain(star), (std::vector<std::string>{"one token"}));
    EXPECT_EQ(Drain(tail), (std::vector<std::string>{"one token", "two tokens"}));
    EXPECT_EQ(Drain(both), (std::vector<std::string>{"one token"})) << "one copy per client";
    EXPECT_EQ(CInprocBus::Instance().DroppedCount(), droppedBefore + 1);
}

TEST_F(InprocBusTest, ClientsMayCloseWhileOthersSendToThem)
{
    const std::string address = Fresh("closing");
    const std::string sent = "payload that needs its own allocation, longer than a short string";
    std::atomic<bool> stop{false};
    std::atomic<int> sendFailures{0};
    std::thread sender([&] {
        CVARO client("inproc:");
        while (!stop.load())
        {
            try
            {
                client.SendAsync(Message(address, sent));
                client.Publish(Message(address, "p"));
            }
            catch (...)
            {
                ++sendFailures;
            }
        }
    });
    // In a lambda, so that a failed assertion still stops the sender below.
    [&] {
        for (int round = 0; round < 300; ++round)
        {
            SCOPED_TRACE(round);
            ACE_Semaphore semaphore(0);
            CVARO receiver("inproc:");
            receiver.AsyncSelectSemaphore(const_cast<ACE_sema_t*>(&semaphore.lock()), VARO_EVENT_SEMAPHORE);
            receiver.Register(address, round % 2 ? VARO_REG_SHARED : VARO_REG_SUBSCRIBED);
            // The sender never pauses: a client that has just registered hears
            // from it at once, and goes while it still sends.
            CNXMessage message("", "", "", "");
            ASSERT_EQ(receiver.Receive(message, 10000), VARO_RECEIVE_OK);
            EXPECT_TRUE(message.Contents() == sent || message.Contents() == "p") << message.Contents();
        }
    }();
    stop = true;
    sender.join();
    EXPECT_EQ(sendFailures.load(), 0) << "a send failed while its receivers came and went";
}
