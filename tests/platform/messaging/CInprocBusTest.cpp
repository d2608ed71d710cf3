/*
 * Checks how the embedded bus hands messages to its clients: by registration option, in turn among
 * shared registrants, by pattern, and to a single holder of a unique address. The tests register
 * clients under fresh addresses, send from a client and then count or drain what is waiting, with
 * no delay because delivery is done when the send returns. The bus serves the whole process, so
 * its count of dropped messages is compared with a value read shortly before, not with zero. The
 * last test closes clients while another thread keeps sending to them.
 */
#include "CBusTestFixture.h"

#include "messaging/inproc/CInprocBus.h"

#include <ace/Semaphore.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <thread>

namespace
{
struct COptionCase
{
    const char* m_label;
    unsigned long m_option;
    bool m_publish;
    std::vector<std::size_t> m_perClient; // of 6 messages sent to 3 registrants
};

// Shared registrants split the 6 messages, 2 for each of the 3 clients, while under the other
// options each client gets all 6. SendAsync and Publish give the same result for the options tried
// with both.
const COptionCase s_optionCases[] = {
    {"SubscribedSend", VARO_REG_SUBSCRIBED, false, {6, 6, 6}},
    {"SubscribedPublish", VARO_REG_SUBSCRIBED, true, {6, 6, 6}},
    {"LocalSend", VARO_REG_LOCAL, false, {6, 6, 6}},
    {"PeerPublish", VARO_REG_PEER, true, {6, 6, 6}},
    {"SharedSend", VARO_REG_SHARED, false, {2, 2, 2}},
    {"SharedPublish", VARO_REG_SHARED, true, {2, 2, 2}},
};

class InprocOptionTest : public CBusTestFixture, public ::testing::WithParamInterface<COptionCase>
{
};
} // namespace

TEST_P(InprocOptionTest, DeliversByTheRegistrationOption)
{
    const COptionCase& row = GetParam();
    const std::string address = Fresh("opt");
    // Keeps the clients alive until they are counted, since a destroyed client gives up its
    // registration.
    std::vector<std::unique_ptr<CVARO>> receivers;
    for (int i = 0; i < 3; ++i)
    {
        receivers.push_back(std::make_unique<CVARO>("inproc:"));
        receivers.back()->Register(address, row.m_option);
    }
    CVARO sender("inproc:");
    for (int n = 0; n < 6; ++n)
        row.m_publish ? sender.Publish(Message(address, std::to_string(n)))
                      : sender.SendAsync(Message(address, std::to_string(n)));
    for (std::size_t i = 0; i < receivers.size(); ++i)
        EXPECT_EQ(receivers[i]->PendingArrivals(), row.m_perClient[i]) << "client " << i;
}

// The label becomes part of the test's name, where GoogleTest accepts only letters, digits and
// underscores, and it has to be unique.
INSTANTIATE_TEST_SUITE_P(Options, InprocOptionTest, ::testing::ValuesIn(s_optionCases),
                         [](const auto& row) { return std::string(row.param.m_label); });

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

TEST_F(InprocBusTest, TwoClientsReachEachOther)
{
    const std::string addressA = Fresh("a");
    const std::string addressB = Fresh("b");
    CVARO a("inproc:"), b("inproc:");
    EXPECT_NE(a.GetClientName(), b.GetClientName());
    a.Register(addressA, VARO_REG_SUBSCRIBED);
    b.Register(addressB, VARO_REG_UNIQUE);

    // The message carries its sender's address as the reply address, and b answers to that alone.
    a.SendAsync(Message(addressB, "ping", addressA));
    CNXMessage arrived("", "", "", "");
    ASSERT_EQ(b.Receive(arrived, 0), VARO_RECEIVE_OK);
    EXPECT_EQ(arrived.Contents(), "ping");
    b.SendAsync(Message(arrived.Reply(), "pong"));
    ASSERT_EQ(a.Receive(arrived, 0), VARO_RECEIVE_OK);
    EXPECT_EQ(arrived.Contents(), "pong");
    EXPECT_EQ(a.PendingArrivals() + b.PendingArrivals(), 0u);
}

TEST_F(InprocBusTest, UniqueAddressIsExclusiveUntilReleased)
{
    const std::string address = Fresh("unique");
    // Expects the refusal to have the code for unique addresses and to quote the address, so a
    // refusal for another reason fails the test.
    auto expectRefused = [&address](CVARO& client, unsigned long option) {
        try
        {
            client.Register(address, option);
            ADD_FAILURE() << "registration with option " << option << " was accepted";
        }
        catch (const CNXException& error)
        {
            EXPECT_EQ(error.GetErrorCode(), VARO_ERR_UNIQUE);
            EXPECT_NE(std::string(error.what()).find("\"" + address + "\""), std::string::npos) << error.what();
        }
    };
    CVARO holder("inproc:");
    // Held by pointer so that it can be destroyed in the middle of the test.
    auto other = std::make_unique<CVARO>("inproc:");
    holder.Register(address, VARO_REG_UNIQUE);
    holder.Register(address, VARO_REG_UNIQUE); // the holder again: fine
    expectRefused(*other, VARO_REG_UNIQUE);
    // A unique address shuts out plain subscribers too, not just a second unique holder.
    expectRefused(*other, VARO_REG_SUBSCRIBED);

    holder.Unregister(address);
    other->Register(address, VARO_REG_UNIQUE);
    expectRefused(holder, VARO_REG_UNIQUE);

    other.reset(); // a destroyed client frees what it held
    holder.Register(address, VARO_REG_UNIQUE);
    CVARO sender("inproc:");
    // A delivered message shows that the holder's new registration works and was not merely
    // accepted.
    sender.SendAsync(Message(address, "x"));
    EXPECT_EQ(holder.PendingArrivals(), 1u);
}

TEST_F(InprocBusTest, WildcardRegistrationsSelectByPatternAndDeliverOnce)
{
    const std::string root = Fresh("w");
    CVARO star("inproc:"), tail("inproc:"), both("inproc:");
    star.Register(root + ".*", VARO_REG_SUBSCRIBED);
    tail.Register(root + ".>", VARO_REG_LOCAL);
    both.Register(root + ".*", VARO_REG_SHARED);
    // "x" matches both of this client's registrations, the shared pattern and the exact name, yet
    // it must arrive once.
    both.Register(root + ".x", VARO_REG_SUBSCRIBED);

    CVARO sender("inproc:");
    const std::uint64_t droppedBefore = CInprocBus::Instance().DroppedCount();
    // The first message reaches all three clients. The second has two tokens after the root, which
    // only '>' accepts. The third has none, and since '>' needs at least one it reaches nobody and
    // raises the dropped count by one.
    sender.SendAsync(Message(root + ".x", "one token"));
    sender.SendAsync(Message(root + ".x.y", "two tokens"));
    sender.SendAsync(Message(root, "no token"));

    EXPECT_EQ(Drain(star), (std::vector<std::string>{"one token"}));
    EXPECT_EQ(Drain(tail), (std::vector<std::string>{"one token", "two tokens"}));
    EXPECT_EQ(Drain(both), (std::vector<std::string>{"one token"})) << "one copy per client";
    EXPECT_EQ(CInprocBus::Instance().DroppedCount(), droppedBefore + 1);
}

TEST_F(InprocBusTest, RegisteringTwiceIsOneRegistrationAndUnregisterOfUnknownNamesIsHarmless)
{
    const std::string address = Fresh("twice");
    CVARO client("inproc:");
    client.Register(address, VARO_REG_SUBSCRIBED);
    client.Register(address, VARO_REG_SUBSCRIBED);
    CVARO sender("inproc:");
    sender.SendAsync(Message(address, "x"));
    EXPECT_EQ(client.PendingArrivals(), 1u);

    EXPECT_NO_THROW(client.Unregister(""));
    EXPECT_NO_THROW(client.Unregister(Fresh("never")));
    // A name with a space could not be registered at all, yet unregistering it must not throw.
    EXPECT_NO_THROW(client.Unregister("bad address"));
    sender.SendAsync(Message(address, "y"));
    EXPECT_EQ(client.PendingArrivals(), 2u) << "unregistering other names changed nothing";

    // One call undoes both registrations from the start of the test, so the next message finds no
    // receiver and counts as dropped.
    client.Unregister(address);
    const std::uint64_t droppedBefore = CInprocBus::Instance().DroppedCount();
    sender.SendAsync(Message(address, "z"));
    EXPECT_EQ(client.PendingArrivals(), 2u);
    EXPECT_EQ(CInprocBus::Instance().DroppedCount(), droppedBefore + 1);
}

TEST_F(InprocBusTest, FullPeerNamesAreStablePerClientAndUniqueAcrossClients)
{
    const char* savedSite = std::getenv("SITE_NAME");
    // Copied because the calls to setenv and unsetenv below may invalidate the pointer from
    // getenv; from here on that pointer is only compared with null.
    const std::string saved = savedSite ? savedSite : "";
    CVARO first("inproc:"), second("inproc:");

    ::unsetenv("SITE_NAME");
    std::string name = "svc";
    // Input and output are the same string here, so the result must not depend on reading the name
    // after the output was written.
    first.GetFullPeerName(name, name); // one object for both
    EXPECT_EQ(name, "_PEER.local." + first.GetClientName() + ".svc");
    std::string again;
    first.GetFullPeerName("svc", again);
    EXPECT_EQ(again, name);
    std::string others;
    second.GetFullPeerName("svc", others);
    EXPECT_NE(others, name);
    std::string unchanged;
    // The full name belongs to the first client, and the second must not put its own prefix in
    // front of it.
    second.GetFullPeerName(name, unchanged);
    EXPECT_EQ(unchanged, name) << "a full name stays as it is";

    ::setenv("SITE_NAME", "", 1);
    first.GetFullPeerName("svc", again);
    EXPECT_EQ(again, name) << "an empty site is the local one";
    ::setenv("SITE_NAME", "plant7", 1);
    // The same client now gives another name, so the site is read on each call and not kept from
    // the first one.
    first.GetFullPeerName("svc", again);
    EXPECT_EQ(again, "_PEER.plant7." + first.GetClientName() + ".svc");

    first.Register(again, VARO_REG_PEER);
    second.SendAsync(Message(again, "to the peer"));
    EXPECT_EQ(first.PendingArrivals(), 1u);

    // Puts the environment back for later tests, keeping a variable that was not set apart from
    // one set to an empty value.
    if (savedSite)
        ::setenv("SITE_NAME", saved.c_str(), 1);
    else
        ::unsetenv("SITE_NAME");
}

// There is no expectation in this test: it passes if closing clients during delivery neither
// crashes nor hangs, and a sanitizer build can report more.
TEST_F(InprocBusTest, ClientsMayCloseWhileOthersSendToThem)
{
    const std::string address = Fresh("closing");
    std::atomic<bool> stop{false};
    std::thread sender([&] {
        CVARO client("inproc:");
        while (!stop.load())
        {
            client.SendAsync(Message(address, "payload that needs its own allocation, longer than a short string"));
            client.Publish(Message(address, "p"));
        }
    });
    for (int round = 0; round < 300; ++round)
    {
        // Declared before the receiver and so destroyed after it, because a send in progress may
        // release the semaphore until the client is gone.
        ACE_Semaphore semaphore(0);
        CVARO receiver("inproc:");
        receiver.AsyncSelectSemaphore(const_cast<ACE_sema_t*>(&semaphore.lock()), VARO_EVENT_SEMAPHORE);
        // Alternates the option so that clients close under both kinds of delivery, to all
        // registrants and to one in turn.
        receiver.Register(address, round % 2 ? VARO_REG_SHARED : VARO_REG_SUBSCRIBED);
        CNXMessage message("", "", "", "");
        // The result does not matter; the short wait gives the sender a chance to be in the middle
        // of a delivery when the receiver closes.
        receiver.Receive(message, 1);
    }
    stop = true;
    // The thread refers to the stop flag and the address on this stack frame, so it has to finish
    // before the test returns.
    sender.join();
}
