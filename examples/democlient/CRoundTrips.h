#ifndef EXAMPLES_DEMOCLIENT_CROUNDTRIPS_H
#define EXAMPLES_DEMOCLIENT_CROUNDTRIPS_H

#include <cstddef>
#include <vector>

// Order statistics of measured round trips, in milliseconds. Percentiles
// use the nearest rank: the smallest sample that at least p percent of the
// samples do not exceed.
struct CRoundTrips
{
    std::size_t m_count = 0;
    double m_min = 0;
    double m_p50 = 0;
    double m_p99 = 0;
    double m_max = 0;

    // All zero for no samples.
    static CRoundTrips Summarise(std::vector<double> milliseconds);
};

#endif
