// A UNIQUE address registered with STANDBY, as a client sees it on either
// bus: a second client stands by instead of being refused, takes the
// address over when the holder leaves, one standby at a time; the other
// registrations of the address are refused as before.
#include "CBusContractFixture.h"
#include "CNatsServer.h"
#include "CThreadState.h"
#include "support/EBus.h"

#include "CNXException.h"
#include "messaging/CVARO.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace
{
// Shared helpers for the tests below, which follow one pattern: several clients register the same
// address, the holder leaves, and the test polls StandsBy until the takeover shows before it sends
// again. Next and StandsBy together tell who owns the address: the owner receives, a standby is
// listed and has nothing pending.
class StandbyContractTest : public CBusContractFixture
{
protected:
    StandbyContractTest() : CBusContractFixture("s") {}

    // Looks the address up in the list the client reports at this moment. False means holder as
    // well as never registered, so it proves a takeover only for a client whose standby Register
    // succeeded earlier.
    static bool StandsBy(const CVARO& client, const std::string& address)
    {
        const std::vector<std::string> names = client.GetStandingBy();
        return std::find(names.begin(), names.end(), address) != names.end();
    }

    // The contents of the next arrival within 5 s; empty when none came.
    static std::string Next(CVARO& client)
    {
        CNXMessage message("", "", "", "");
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        // Receives in slices of 100 ms and looks at the deadline only after a slice that brought
        // nothing, so a message arriving in the last slice still counts and the wait can run
        // slightly past 5 s.
        while (client.Receive(message, 100) != VARO_RECEIVE_OK)
            if (std::chrono::steady_clock::now() > deadline)
                return "";
        return message.Contents();
    }

    // Passes only if Register throws a CNXException with exactly this code. An accepted
    // registration is recorded as a failure without ending the test; an exception of another type
    // is not caught here.
    static void ExpectRefused(CVARO& client, const std::string& address, unsigned long option, unsigned long code)
    {
        try
        {
            client.Register(address, option);
            ADD_FAILURE() << "option " << option << " for \"" << address << "\" was accepted";
        }
        catch (const CNXException& error)
        {
            EXPECT_EQ(error.GetErrorCode(), code) << error.what();
        }
    }

};
} // namespace

VARO_ON_EVERY_BUS(StandbyContractTest);

TEST_P(StandbyContractTest, StandbyTakesOverWhenItsHolderLeaves)
{
    struct CCase
    {
        const char* m_label;
        // Takes the owning pointer by reference so that a case can destroy the client; the pointer
        // is then null when the call returns.
        std::function<void(std::unique_ptr<CVARO>&, const std::string&)> m_leave;
    };
    const std::vector<CCase> cases = {
        {"unregisters", [](std::unique_ptr<CVARO>& holder, const std::string& address) { holder->Unregister(address); }},
        {"closes", [](std::unique_ptr<CVARO>& holder, const std::string&) { holder.reset(); }},
        {"releases its claims", [](std::unique_ptr<CVARO>& holder, const std::string&) { holder->ReleaseClaims(); }},
    };
    for (const CCase& c : cases)
    {
        SCOPED_TRACE(c.m_label);
        const std::string address = Fresh("takeover");
        auto holder = Client();
        auto standby = Client();
        auto sender = Client();
        holder->Register(address, VARO_REG_UNIQUE_STANDBY);
        ASSERT_NO_THROW(standby->Register(address, VARO_REG_UNIQUE_STANDBY)) << "a standby is not refused";
        EXPECT_FALSE(StandsBy(*holder, address));
        EXPECT_TRUE(StandsBy(*standby, address));

        sender->SendAsync(CNXMessage("", address, "", "to the holder"));
        EXPECT_EQ(Next(*holder), "to the holder");
        // Checked after the holder has its message, so the zero is not merely read before the send
        // was delivered.
        EXPECT_EQ(standby->PendingArrivals(), 0U) << "a standby receives nothing";

        c.m_leave(holder, address);
        // The takeover may complete after the leaving call returns, so the next send waits until
        // the standby is no longer listed.
        ASSERT_TRUE(WaitUntil([&] { return !StandsBy(*standby, address); })) << "the standby did not take over";
        sender->SendAsync(CNXMessage("", address, "", "to the new holder"));
        EXPECT_EQ(Next(*standby), "to the new holder");
        // Null after "closes"; in the other two cases the client lives on, and its one earlier
        // message was already taken by Next.
        if (holder)
        {
            EXPECT_EQ(holder->PendingArrivals(), 0U) << "the holder that left still receives";
        }
    }
}

TEST_P(StandbyContractTest, OfTwoStandbysOneTakesOverAndTheOtherWaitsForTheNext)
{
    const std::string address = Fresh("two");
    auto holder = Client();
    auto first = Client();
    auto second = Client();
    auto sender = Client();
    holder->Register(address, VARO_REG_UNIQUE_STANDBY);
    first->Register(address, VARO_REG_UNIQUE_STANDBY);
    second->Register(address, VARO_REG_UNIQUE_STANDBY);

    holder.reset();
    ASSERT_TRUE(WaitUntil([&] { return !StandsBy(*first, address) || !StandsBy(*second, address); }));
    // The wait ended because at least one left the list, so if first still stands by, second won.
    // Had both taken over, first would count as winner and the check on the other below would
    // fail.
    const bool firstWon = !StandsBy(*first, address);
    std::unique_ptr<CVARO>& winner = firstWon ? first : second;
    std::unique_ptr<CVARO>& other = firstWon ? second : first;
    // Only the embedded bus is held to registration order; elsewhere either standby may win.
    if (GetParam() == EBus::Embedded)
    {
        EXPECT_TRUE(firstWon) << "the oldest standby takes over";
    }
    sender->SendAsync(CNXMessage("", address, "", "one"));
    EXPECT_EQ(Next(*winner), "one");
    EXPECT_TRUE(StandsBy(*other, address)) << "both took over";
    EXPECT_EQ(other->PendingArrivals(), 0U) << "both receive the address";

    // Resets first or second through the reference, leaving the remaining standby as the only
    // client registered for the address.
    winner.reset();
    ASSERT_TRUE(WaitUntil([&] { return !StandsBy(*other, address); })) << "the last standby did not take over";
    sender->SendAsync(CNXMessage("", address, "", "two"));
    EXPECT_EQ(Next(*other), "two");
}

TEST_P(StandbyContractTest, OtherRegistrationsOfAStandbyAddressAreRefusedAsBefore)
{
    const std::string address = Fresh("refused");
    auto holder = Client();
    auto standby = Client();
    auto plain = Client();
    holder->Register(address, VARO_REG_UNIQUE_STANDBY);
    standby->Register(address, VARO_REG_UNIQUE_STANDBY);
    ExpectRefused(*plain, address, VARO_REG_UNIQUE, VARO_ERR_UNIQUE);
    // A refused UNIQUE registration must not leave its client queued as a standby.
    EXPECT_TRUE(plain->GetStandingBy().empty());

    // A holder without STANDBY has standbys all the same.
    const std::string mixed = Fresh("mixed");
    plain->Register(mixed, VARO_REG_UNIQUE);
    standby->Register(mixed, VARO_REG_UNIQUE_STANDBY);
    EXPECT_TRUE(StandsBy(*standby, mixed));
    plain->Unregister(mixed);
    EXPECT_TRUE(WaitUntil([&] { return !StandsBy(*standby, mixed); }));
}

TEST_P(StandbyContractTest, StandbyIsAnOptionOfUniqueOnly)
{
    auto client = Client();
    // STANDBY alone and combined with each option other than UNIQUE. The casts give the braced
    // list a single element type to deduce.
    for (const unsigned long option : {static_cast<unsigned long>(VARO_REG_STANDBY),
                                       static_cast<unsigned long>(VARO_REG_SHARED | VARO_REG_STANDBY),
                                       static_cast<unsigned long>(VARO_REG_SUBSCRIBED | VARO_REG_STANDBY),
                                       static_cast<unsigned long>(VARO_REG_LOCAL | VARO_REG_STANDBY)})
        ExpectRefused(*client, Fresh("option"), option, VARO_ERR_OPTION);
}
