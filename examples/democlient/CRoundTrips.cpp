/*
 * Sorts its own copy of the samples once, then reads extremes and percentiles by position.
 */
#include "CRoundTrips.h"

#include <algorithm>
#include <cmath>

namespace
{
double NearestRank(const std::vector<double>& sorted, double percent)
{
    const double rank = std::ceil(percent / 100.0 * static_cast<double>(sorted.size()));
    // Ranks count from 1, indexes from 0: with 10 samples, p50 has rank 5 and index 4, p99 has
    // rank ceil(9.9) = 10 and index 9.
    const std::size_t index = rank < 1 ? 0 : static_cast<std::size_t>(rank) - 1;
    return sorted[std::min(index, sorted.size() - 1)];
}
} // namespace

CRoundTrips CRoundTrips::Summarise(std::vector<double> milliseconds)
{
    CRoundTrips summary;
    // NearestRank indexes the vector, so it needs at least one sample.
    if (milliseconds.empty())
        return summary;
    std::sort(milliseconds.begin(), milliseconds.end());
    summary.m_count = milliseconds.size();
    summary.m_min = milliseconds.front();
    summary.m_p50 = NearestRank(milliseconds, 50);
    summary.m_p99 = NearestRank(milliseconds, 99);
    summary.m_max = milliseconds.back();
    return summary;
}
