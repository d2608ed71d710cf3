/*
 * Feeds sample lists to the round-trip summary and checks count, minimum, percentiles and maximum,
 * down to one sample and none.
 */
#include "CRoundTrips.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <vector>

namespace
{
TEST(RoundTrips, NearestRankPercentiles)
{
    std::vector<double> samples;
    for (int i = 1; i <= 200; ++i)
        samples.push_back(i);
    // Shuffled so that the summary can't rely on sorted input; the fixed seed keeps the order
    // repeatable.
    std::shuffle(samples.begin(), samples.end(), std::mt19937(7));
    const CRoundTrips summary = CRoundTrips::Summarise(samples);
    EXPECT_EQ(summary.m_count, 200u);
    EXPECT_EQ(summary.m_min, 1);
    // Nearest rank picks an existing sample: 0.50 * 200 is rank 100 and 0.99 * 200 is rank 198,
    // and each value equals its rank.
    EXPECT_EQ(summary.m_p50, 100);
    EXPECT_EQ(summary.m_p99, 198);
    EXPECT_EQ(summary.m_max, 200);
}

TEST(RoundTrips, OneSampleIsEveryStatistic)
{
    const CRoundTrips summary = CRoundTrips::Summarise({2.5});
    EXPECT_EQ(summary.m_min, 2.5);
    EXPECT_EQ(summary.m_p50, 2.5);
    EXPECT_EQ(summary.m_p99, 2.5);
    EXPECT_EQ(summary.m_max, 2.5);
}

TEST(RoundTrips, NoSamples)
{
    // An empty list must give zeros, not read a first or last element.
    const CRoundTrips summary = CRoundTrips::Summarise({});
    EXPECT_EQ(summary.m_count, 0u);
    EXPECT_EQ(summary.m_max, 0);
}
} // namespace
