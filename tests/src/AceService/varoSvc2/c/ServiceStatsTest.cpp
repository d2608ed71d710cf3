// The lookup of the message path: which address counts an arrival, while
// registrations come and go and the index grows under readers.
#include "CServiceStats.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace
{
std::string Plain(int i)
{
    return "stats.plain." + std::to_string(i);
}

std::string PatternOf(int i)
{
    return "stats.pattern" + std::to_string(i) + ".*";
}

const std::string* NameOf(const CAddressStats* address)
{
    return address != nullptr ? &address->m_name : nullptr;
}

// More addresses than the first index holds, plain and pattern, so that
// every lookup below crosses at least one growth.
class ServiceStatsTest : public ::testing::Test
{
protected:
    static constexpr int s_plain = 100;
    static constexpr int s_patterns = 20;

    void SetUp() override
    {
        m_stats.Registered("stats.>", "SUBSCRIBED"); // covers every plain name, registered first
        for (int i = 0; i < s_plain; ++i)
        {
            m_stats.Registered(Plain(i), "SHARED");
            if (i < s_patterns)
                m_stats.Registered(PatternOf(i), "SUBSCRIBED");
        }
    }

    std::string Found(const std::string& name) const
    {
        const std::string* found = NameOf(m_stats.Find(name));
        return found != nullptr ? *found : "(none)";
    }

    CServiceStats m_stats;
};

TEST_F(ServiceStatsTest, AnArrivalCountsForItsOwnAddressElseTheFirstPatternInForce)
{
    for (int i = 0; i < s_plain; ++i)
        ASSERT_EQ(Found(Plain(i)), Plain(i)) << "an address of its own wins over an earlier pattern";
    EXPECT_EQ(Found("stats.pattern7.x"), "stats.>") << "the first registered pattern covering it";
    EXPECT_EQ(Found("other.name"), "(none)");

    m_stats.Unregistered("stats.>");
    EXPECT_EQ(Found("stats.pattern7.x"), PatternOf(7));
    EXPECT_EQ(Found("stats.elsewhere"), "(none)");

    m_stats.Unregistered(Plain(42));
    EXPECT_EQ(Found(Plain(42)), "(none)") << "no pattern in force covers it now";
    m_stats.Registered("stats.>", "SUBSCRIBED");
    EXPECT_EQ(Found(Plain(42)), "stats.>") << "an address not in force falls to a pattern";

    // Registered again: the same record, so the same counters.
    const CAddressStats* before = m_stats.Find(Plain(41));
    m_stats.Add(before, ETraffic::Received, 3);
    m_stats.Unregistered(Plain(41));
    m_stats.Registered(Plain(41), "UNIQUE");
    ASSERT_EQ(m_stats.Find(Plain(41)), before);
    EXPECT_EQ(before->m_counters.Get(ETraffic::Received), 3u);
}

// Readers on other threads while registrations replace the index: each
// lookup gives an address registered under that name or none, never a
// freed one (the sanitizer builds see the rest).
TEST(ServiceStatsGrowthTest, LookupsDuringRegistrationsSeeOnlyWholeAddresses)
{
    CServiceStats stats;
    std::atomic<bool> done {false};
    std::atomic<bool> wrong {false};
    std::vector<std::thread> readers;
    for (int reader = 0; reader < 3; ++reader)
        readers.emplace_back([&] {
            while (!done.load())
                for (int i = 0; i < 500; i += 7)
                {
                    const CAddressStats* found = stats.Find(Plain(i));
                    if (found != nullptr && found->m_name != Plain(i))
                        wrong = true;
                    stats.Add(found, ETraffic::Received);
                }
        });
    for (int i = 0; i < 500; ++i)
    {
        stats.Registered(Plain(i), "SHARED");
        if (i % 50 == 0)
            stats.Registered(PatternOf(i), "SUBSCRIBED");
    }
    done = true;
    for (std::thread& reader : readers)
        reader.join();
    EXPECT_FALSE(wrong);
    for (int i = 0; i < 500; i += 7)
        EXPECT_NE(stats.Find(Plain(i)), nullptr) << Plain(i);
}
} // namespace
