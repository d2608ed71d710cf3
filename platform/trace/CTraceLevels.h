#ifndef TRACE_CTRACELEVELS_H
#define TRACE_CTRACELEVELS_H

#include <atomic>
#include <cstdint>

// Trace levels as a bit set: bit n stands for level n, for levels 1 to 31.
using TraceLevelSet = std::uint32_t;

// The bit of one level; 0 for a level outside 1..31, which is never enabled.
constexpr TraceLevelSet TraceLevelBit(long level) noexcept
{
    return level >= 1 && level <= 31 ? TraceLevelSet(1) << level : 0;
}

// Every level that some instance or capture enables (bit n: level n): the
// registry publishes it, every scope reads it without a lock. Every bit is
// set until the settings are first read, so that the first scope goes on to
// read them.
class CTraceLevels
{
public:
    static TraceLevelSet Any() noexcept { return s_any.load(std::memory_order_relaxed); }

private:
    friend class CTraceRegistry;
    static std::atomic<TraceLevelSet> s_any;
};

#endif
