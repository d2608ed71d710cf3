#ifndef VAROSVC2_CSERVICESTATS_H
#define VAROSVC2_CSERVICESTATS_H

#include "CMutex.h"
#include "CDispatchLatency.h"
#include "CTrafficCounters.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

// The counters of one registered address. Kept for the life of the service,
// so that a pointer found on the message path stays good whatever
// registration changes come meanwhile.
struct CAddressStats
{
    CAddressStats(std::string name, bool pattern, std::size_t hash)
        : m_name(std::move(name)), m_hash(hash), m_pattern(pattern)
    {
    }
    const std::string m_name;
    const std::size_t m_hash; // of m_name, so that a lookup rarely compares texts
    const bool m_pattern;     // matches arrivals by pattern, not by equality
    // Whether the address is registered now: the message path skips it
    // while it is not. Written under the service's lock.
    std::atomic<bool> m_inForce {true};
    // Counted through the const pointers the message path holds.
    mutable CTrafficCounters m_counters;
    mutable CDispatchLatency m_latency;
};

// The last failure of a service or an address.
struct CLastError
{
    std::string m_text;
    std::chrono::system_clock::time_point m_time {};
};

// The statistics of one service object: totals, and the same figures per
// registered address. The message path finds an address without a lock or
// an allocation: it reads a published index of every address ever
// registered (a hash table of the plain names, a list of the patterns in
// the order of their first registration) and skips those not in force.
// Addresses are only ever added: a registration writes one slot of the
// index in place, and only a full index is replaced, by one twice its
// size. Replaced indexes and unregistered addresses stay until the service
// goes, so a reader never holds a freed one, and what they keep is at
// most the size of the index in use; an address registered again gets its
// old counters back.
class CServiceStats
{
public:
    CServiceStats();
    CServiceStats(const CServiceStats&) = delete;
    CServiceStats& operator=(const CServiceStats&) = delete;
    ~CServiceStats();

    // Registration changes, from the host thread and admin requests. The
    // name is the one registered on the bus (a completed peer name).
    // `standby`: a UNIQUE address this client may stand by for (see the
    // Standby item of a subject).
    void Registered(const std::string& name, const std::string& registerOption, bool standby = false);
    void Unregistered(const std::string& name);

    // The message path. Null when no address in force takes the name (the
    // totals count regardless): the address itself, else the first
    // pattern that matches it.
    const CAddressStats* Find(const std::string& name) const;
    const CAddressStats* Arrived(const std::string& destination)
    {
        const CAddressStats* address = Find(destination);
        Add(address, ETraffic::Received);
        return address;
    }
    // One counter per event: the totals are summed when read, so the
    // message path pays one atomic increment, not two.
    void Add(const CAddressStats* address, ETraffic kind, std::uint64_t count = 1)
    {
        (address != nullptr ? address->m_counters : m_unlisted).Add(kind, count);
    }
    // What dispatching one arrival came to.
    void Handled(const CAddressStats* address, int handlers)
    {
        if (handlers == 0)
            Add(address, ETraffic::Unhandled);
        else
            Add(address, ETraffic::Dispatched, static_cast<std::uint64_t>(handlers));
    }
    // The same, with the time its handlers took since `started`: the
    // dispatch's one clock read besides its start. An arrival of no
    // address in force is counted, not timed.
    void Handled(const CAddressStats* address, int handlers, CDispatchLatency::CClock::time_point started)
    {
        if (address != nullptr)
            address->m_latency.Observe(CDispatchLatency::CClock::now() - started);
        Handled(address, handlers);
    }
    // A failure: counted, and kept as the last error of the service and of
    // the address (when there is one). Takes the lock; failures are not the
    // steady path.
    void Failed(const CAddressStats* address, ETraffic kind, const std::string& text);

    struct CAddressFigures
    {
        std::string m_name;
        std::string m_registerOption;
        bool m_standby = false;
        bool m_registered = false;
        CTrafficFigures m_counts;
        CDispatchLatency::CFigures m_latency;
        CLastError m_lastError;
    };
    struct CFigures
    {
        std::chrono::system_clock::time_point m_started;
        CTrafficFigures m_totals;
        CLastError m_lastError;
        std::vector<CAddressFigures> m_addresses; // in the order of first registration
    };
    CFigures Read() const;

private:
    // Slots are written under the lock while the message path reads them.
    using CSlot = std::atomic<const CAddressStats*>;
    struct CIndex
    {
        CIndex(std::size_t exactSlots, std::size_t patternSlots);
        const std::size_t m_exactMask; // the number of slots less one; they are a power of two
        const std::unique_ptr<CSlot[]> m_exact; // open addressing, linear probes
        std::size_t m_exactCount = 0;           // written under the lock only
        const std::size_t m_patternCapacity;
        const std::unique_ptr<CSlot[]> m_patterns;
        std::atomic<std::size_t> m_patternCount {0};
    };
    struct CAddressEntry
    {
        std::unique_ptr<CAddressStats> m_stats;
        std::string m_registerOption;
        bool m_standby = false;
        std::unique_ptr<CLastError> m_lastError; // null until the address fails: most never do
    };
    void IndexLocked(const CAddressStats* address) REQUIRES(m_lock);
    // The entry's figures of that name, in force or not; null when it has none.
    const CAddressStats* KnownLocked(const std::string& name) const REQUIRES(m_lock);
    static void Insert(CIndex& index, const CAddressStats* address);

    const std::chrono::system_clock::time_point m_started;
    CTrafficCounters m_unlisted; // messages of no address in force when they came
    std::atomic<const CIndex*> m_index {nullptr};

    mutable CMutex m_lock;
    std::vector<CAddressEntry> m_entries GUARDED_BY(m_lock);
    // The last one is the published one.
    std::vector<std::unique_ptr<CIndex>> m_indexes GUARDED_BY(m_lock);
    CLastError m_lastError GUARDED_BY(m_lock);
};

#endif
