#ifndef VAROSVC2_CTRAFFICCOUNTERS_H
#define VAROSVC2_CTRAFFICCOUNTERS_H

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>

// What happened to the messages of one service or one address.
enum class ETraffic : std::size_t
{
    Received,        // arrivals taken from the bus
    Dispatched,      // handler runs they caused
    Unhandled,       // arrivals no handler took
    Failures,        // inbound dispatches that ended in an error report
    Sent,
    Published,
    SendFailures,
    PublishFailures,
    Count
};

// The figures of one service or address at one moment, by kind.
struct CTrafficFigures
{
    std::array<std::uint64_t, static_cast<std::size_t>(ETraffic::Count)> m_counts {};

    std::uint64_t Get(ETraffic kind) const { return m_counts[static_cast<std::size_t>(kind)]; }
    bool operator==(const CTrafficFigures& other) const { return m_counts == other.m_counts; }
};

// Counters for operators, bumped on the message path of the reactor thread
// and of every sender: relaxed increments, since nobody orders anything by
// them and a reader only needs each figure to be whole.
class CTrafficCounters
{
public:
    void Add(ETraffic kind, std::uint64_t count = 1)
    {
        m_counts[static_cast<std::size_t>(kind)].fetch_add(count, std::memory_order_relaxed);
    }
    std::uint64_t Get(ETraffic kind) const
    {
        return m_counts[static_cast<std::size_t>(kind)].load(std::memory_order_relaxed);
    }

    // Each figure whole, though not all of them from one instant: a
    // message counted while this reads may show in one figure only.
    CTrafficFigures Read() const
    {
        CTrafficFigures figures;
        for (std::size_t kind = 0; kind < figures.m_counts.size(); ++kind)
            figures.m_counts[kind] = m_counts[kind].load(std::memory_order_relaxed);
        return figures;
    }

    // The names the stats document and the metrics give each figure.
    static const char* Name(ETraffic kind);

private:
    std::atomic<std::uint64_t> m_counts[static_cast<std::size_t>(ETraffic::Count)] {};
};

#endif
