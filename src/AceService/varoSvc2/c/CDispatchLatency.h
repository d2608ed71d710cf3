#ifndef VAROSVC2_CDISPATCHLATENCY_H
#define VAROSVC2_CDISPATCHLATENCY_H

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>

// How long the handlers of one address took per arrival, as a histogram
// of fixed buckets: relaxed atomic increments on the reactor thread, no
// lock and no allocation, as the traffic counters.
class CDispatchLatency
{
public:
    using CClock = std::chrono::steady_clock;

    // The buckets' upper bounds in nanoseconds: from 10 us (a handler that
    // only hands the message on) to 10 s (one that waits on something).
    static constexpr std::size_t s_bounds = 19;
    static constexpr std::array<std::int64_t, s_bounds> s_boundsNs {
        10'000,      25'000,      50'000,      100'000,       250'000,       500'000,      1'000'000,
        2'500'000,   5'000'000,   10'000'000,  25'000'000,    50'000'000,    100'000'000,  250'000'000,
        500'000'000, 1'000'000'000, 2'500'000'000, 5'000'000'000, 10'000'000'000};

    // The figures at one moment. m_counts are per bucket, not cumulative:
    // the last one holds what took longer than every bound.
    struct CFigures
    {
        std::array<std::uint64_t, s_bounds + 1> m_counts {};
        std::uint64_t m_sumNs = 0;

        std::uint64_t Count() const
        {
            std::uint64_t count = 0;
            for (const std::uint64_t each : m_counts)
                count += each;
            return count;
        }
    };

    void Observe(CClock::duration took)
    {
        const std::int64_t ns = std::chrono::duration_cast<std::chrono::nanoseconds>(took).count();
        std::size_t bucket = 0;
        while (bucket < s_bounds && ns > s_boundsNs[bucket])
            ++bucket;
        m_counts[bucket].fetch_add(1, std::memory_order_relaxed);
        m_sumNs.fetch_add(static_cast<std::uint64_t>(ns < 0 ? 0 : ns), std::memory_order_relaxed);
    }

    // Each figure whole; an observation made while this reads may show in
    // its bucket and not yet in the sum.
    CFigures Read() const
    {
        CFigures figures;
        for (std::size_t at = 0; at < figures.m_counts.size(); ++at)
            figures.m_counts[at] = m_counts[at].load(std::memory_order_relaxed);
        figures.m_sumNs = m_sumNs.load(std::memory_order_relaxed);
        return figures;
    }

private:
    std::atomic<std::uint64_t> m_counts[s_bounds + 1] {};
    std::atomic<std::uint64_t> m_sumNs {0};
};

#endif
