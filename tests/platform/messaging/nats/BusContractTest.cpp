// What a client sees the same way on either bus: its arrival queue's bound
// and the drops it counts, and one copy of a message however many of its
// registrations match it.
#include "CNatsServer.h"
#include "CThreadState.h"
#include "support/EBus.h"

#include "messaging/CVARO.h"
#include "trace/KVTrace.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <memory>
#include <thread>
#include <string>
#include <vector>

namespace
{
class BusContractTest : public ::testing::TestWithParam<EBus>
{
protected:
    BusContractTest()
    {
        if (GetParam() == EBus::Nats)
            m_server = std::make_unique<CNatsServer>();
    }

    std::unique_ptr<CVARO> Client()
    {
        return std::make_unique<CVARO>(m_server ? m_server->Url() : std::string("inproc:"));
    }

    // The embedded bus is shared by every test of the process.
    static std::string Fresh(const std::string& name)
    {
        static unsigned s_counter = 0;
        return "c" + std::to_string(++s_counter) + "." + name;
    }

    static std::uint64_t DroppedOn(const CVARO& client, const std::string& address)
    {
        for (const auto& drops : client.GetDropCounts())
            if (drops.m_address == address)
                return drops.m_dropped;
        return 0;
    }

    std::unique_ptr<CNatsServer> m_server;
};

// The bounds of one flood: the arrival queue's, and on NATS what each
// subscription of the library holds meanwhile. Each case sets one kind
// (messages or bytes) low and leaves the other at its default.
struct CFlood
{
    const char* m_label;
    const char* m_queueSetting; // VARO_ARRIVAL_MAX_MSGS or VARO_ARRIVAL_MAX_BYTES
    const char* m_queueValue;
    const char* m_librarySetting; // VARO_BUS_MAX_PENDING or VARO_BUS_MAX_PENDING_BYTES
    const char* m_libraryValue;
    std::size_t m_contentsBytes;
    std::uint64_t m_queueHolds;   // messages, from the queue's bound
    std::uint64_t m_libraryHolds; // messages at most, from the library's bound
};

const std::vector<CFlood> s_floods = {
    {"bound in messages", "VARO_ARRIVAL_MAX_MSGS", "50", "VARO_BUS_MAX_PENDING", "100", 8, 50, 100},
    // A message is taken while the queue holds less than its bound.
    {"bound in bytes", "VARO_ARRIVAL_MAX_BYTES", "5000", "VARO_BUS_MAX_PENDING_BYTES", "10000", 100, 50, 100},
};

TEST_P(BusContractTest, EveryMessageSentIsReceivedOrCountedAsDroppedOnItsRegistration)
{
    constexpr std::uint64_t s_sent = 2000;
    for (const auto& flood : s_floods)
    {
        SCOPED_TRACE(flood.m_label);
        CScopedEnv queueBound(flood.m_queueSetting, flood.m_queueValue);
        CScopedEnv libraryBound(flood.m_librarySetting, flood.m_libraryValue);
        CTraceCapture capture("BusHealth", {2});
        const std::string address = Fresh("flood.in");
        auto receiver = Client();
        auto sender = Client();
        receiver->Register(address, VARO_REG_SUBSCRIBED);
        const auto start = std::chrono::steady_clock::now();
        const std::string contents(flood.m_contentsBytes, 'x');
        for (std::uint64_t i = 0; i < s_sent; ++i)
            sender->SendAsync(CNXMessage("", address, "", contents));

        // Nothing received yet: all but what the queue and the library hold
        // must end up dropped.
        WaitUntil(
            [&] {
                return DroppedOn(*receiver, address) >= s_sent - flood.m_queueHolds - flood.m_libraryHolds &&
                       receiver->PendingArrivals() >= flood.m_queueHolds;
            },
            std::chrono::seconds(10), std::chrono::milliseconds(5));
        EXPECT_EQ(receiver->PendingArrivals(), flood.m_queueHolds)
            << "the arrival queue is not held to " << flood.m_queueSetting << "; dropped " << DroppedOn(*receiver, address);

        std::uint64_t received = 0;
        CNXMessage message("", "", "", "");
        WaitUntil(
            [&] {
                if (received + DroppedOn(*receiver, address) >= s_sent)
                    return true;
                if (receiver->Receive(message, 50) == VARO_RECEIVE_OK)
                    ++received;
                return received + DroppedOn(*receiver, address) >= s_sent;
            },
            std::chrono::seconds(10), std::chrono::milliseconds(0));
        const std::uint64_t dropped = DroppedOn(*receiver, address);
        EXPECT_GE(received, flood.m_queueHolds);
        EXPECT_GE(dropped, s_sent - flood.m_queueHolds - flood.m_libraryHolds)
            << "more held than the bounds allow (" << flood.m_queueSetting << ", " << flood.m_librarySetting << ")";
        EXPECT_EQ(received + dropped, s_sent) << "a message was neither received nor counted as dropped, or counted twice";
        EXPECT_NE(receiver->Receive(message, 100), VARO_RECEIVE_OK) << "more arrived than were sent";

        const auto lines = capture.Find("\"" + address + "\"", 2);
        ASSERT_FALSE(lines.empty()) << "the drops on " << address << " were not traced at level 2 of BusHealth";
        EXPECT_NE(lines.front().m_text.find("dropped"), std::string::npos) << lines.front().m_text;
        const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start);
        EXPECT_LE(lines.size(), static_cast<std::size_t>(seconds.count()) + 1) << "drops traced more than once a second";
    }
}

struct COverlap
{
    const char* m_label;
    std::vector<std::pair<std::string, unsigned long>> m_registrations; // made in this order
    std::string m_destination;
    bool m_otherInGroup; // another client is in the queue group of the registration on m_destination
    std::string m_unregistered; // of m_registrations, unregistered before the sends; empty: none
};

const std::vector<COverlap> s_overlaps = {
    {"exact and wildcard", {{"dup.x", VARO_REG_SUBSCRIBED}, {"dup.>", VARO_REG_SUBSCRIBED}}, "dup.x", false, ""},
    {"wildcard and exact", {{"dup.>", VARO_REG_SUBSCRIBED}, {"dup.x", VARO_REG_SUBSCRIBED}}, "dup.x", false, ""},
    {"two wildcards", {{"dup.*.x", VARO_REG_SUBSCRIBED}, {"dup.a.*", VARO_REG_SUBSCRIBED}}, "dup.a.x", false, ""},
    {"three plain", {{"dup.>", VARO_REG_SUBSCRIBED}, {"dup.*", VARO_REG_SUBSCRIBED}, {"dup.x", VARO_REG_UNIQUE}}, "dup.x", false, ""},
    {"plain and queue", {{"dup.>", VARO_REG_SUBSCRIBED}, {"dup.x", VARO_REG_SHARED}}, "dup.x", false, ""},
    {"queue and plain", {{"dup.x", VARO_REG_SHARED}, {"dup.>", VARO_REG_SUBSCRIBED}}, "dup.x", false, ""},
    {"plain and a queue shared with another client", {{"dup.>", VARO_REG_SUBSCRIBED}, {"dup.x", VARO_REG_SHARED}}, "dup.x", true, ""},
    {"queue and queue", {{"dup.>", VARO_REG_SHARED}, {"dup.x", VARO_REG_SHARED}}, "dup.x", false, ""},
    {"two local", {{"dup.>", VARO_REG_LOCAL}, {"dup.x", VARO_REG_LOCAL}}, "dup.x", false, ""},
    {"three plain, one unregistered",
     {{"dup.>", VARO_REG_SUBSCRIBED}, {"dup.*", VARO_REG_SUBSCRIBED}, {"dup.x", VARO_REG_SUBSCRIBED}},
     "dup.x",
     false,
     "dup.*"},
};

TEST_P(BusContractTest, MessageReachesAClientOnceHoweverManyOfItsRegistrationsMatch)
{
    constexpr int s_messages = 10;
    for (const auto& overlap : s_overlaps)
    {
        SCOPED_TRACE(overlap.m_label);
        const std::string prefix = Fresh("");
        auto receiver = Client();
        auto other = Client();
        for (const auto& registration : overlap.m_registrations)
            receiver->Register(prefix + registration.first, registration.second);
        if (overlap.m_otherInGroup)
            other->Register(prefix + overlap.m_destination, VARO_REG_SHARED);
        if (!overlap.m_unregistered.empty())
            receiver->Unregister(prefix + overlap.m_unregistered);
        // LOCAL is served in the process only, so the sender is the receiver
        // itself there: on NATS a local send does not go on the bus.
        CVARO& sender = overlap.m_registrations.front().second == VARO_REG_LOCAL ? *receiver : *other;
        for (int i = 0; i <= s_messages; ++i)
            sender.SendAsync(CNXMessage("", prefix + overlap.m_destination, "", i == s_messages ? "end" : std::to_string(i)));

        std::map<std::string, int> copies;
        CNXMessage message("", "", "", "");
        WaitUntil(
            [&] {
                if (receiver->Receive(message, 50) == VARO_RECEIVE_OK)
                    ++copies[message.Contents()];
                return copies["end"] != 0;
            },
            std::chrono::seconds(5), std::chrono::milliseconds(0));
        // Copies of other registrations may come a moment after the first
        // "end": whatever arrives within a short while still counts.
        while (receiver->Receive(message, 100) == VARO_RECEIVE_OK)
            ++copies[message.Contents()];
        for (int i = 0; i < s_messages; ++i)
            EXPECT_EQ(copies[std::to_string(i)], 1) << "copies of message " << i << " the client received";
        EXPECT_EQ(copies["end"], 1) << "copies of the last message the client received";
    }
}

VARO_ON_EVERY_BUS(BusContractTest);
} // namespace
