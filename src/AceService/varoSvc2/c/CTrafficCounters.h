#ifndef VAROSVC2_CTRAFFICCOUNTERS_H
#define VAROSVC2_CTRAFFICCOUNTERS_H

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

    // The names the stats document and the metrics give each figure.
    static const char* Name(ETraffic kind);

private:
    std::atomic<std::uint64_t> m_counts[static_cast<std::size_t>(ETraffic::Count)] {};
};

#endif
