/*
 * Keeps a service's traffic counters per address and finds the right ones for each message without
 * taking a lock. Registration changes run under m_lock: they add or update an entry in m_entries
 * and write the address into the current index. Find reads only the published index through
 * atomics, and the counting calls use the pointer it returns. Read adds the per-address counters
 * and those of unlisted messages into totals. The scheme rests on the order of the atomic writes
 * and on addresses and indexes staying allocated as long as the object.
 */
#include "CServiceStats.h"

#include "messaging/CAddressRules.h"

#include <algorithm>
#include <functional>

const char* CTrafficCounters::Name(ETraffic kind)
{
    switch (kind)
    {
    case ETraffic::Received:
        return "received";
    case ETraffic::Dispatched:
        return "dispatched";
    case ETraffic::Unhandled:
        return "unhandled";
    case ETraffic::Failures:
        return "failures";
    case ETraffic::Sent:
        return "sent";
    case ETraffic::Published:
        return "published";
    case ETraffic::SendFailures:
        return "send_failures";
    case ETraffic::PublishFailures:
        return "publish_failures";
    case ETraffic::Count:
        break;
    }
    return "unknown";
}

namespace
{
// The one hash for both storing and looking up: m_hash is compared with it, so the two sides must
// use the same function.
std::size_t HashOf(const std::string& name)
{
    return std::hash<std::string>{}(name);
}
} // namespace

// exactSlots must be a power of two, or the mask would not reach every slot. The empty parentheses
// after the arrays set all slots to null, which is what ends a probe.
CServiceStats::CIndex::CIndex(std::size_t exactSlots, std::size_t patternSlots)
    : m_exactMask(exactSlots - 1), m_exact(new CSlot[exactSlots]()), m_patternCapacity(patternSlots),
      m_patterns(new CSlot[patternSlots]())
{
}

CServiceStats::CServiceStats() : m_started(std::chrono::system_clock::now())
{
    CLockGuard guard(m_lock);
    m_indexes.push_back(std::make_unique<CIndex>(8, 4));
    m_index.store(m_indexes.back().get(), std::memory_order_release);
}

CServiceStats::~CServiceStats() = default;

void CServiceStats::Registered(const std::string& name, const std::string& registerOption, bool standby)
{
    CLockGuard guard(m_lock);
    // Looked up in the index first: most registrations are of a new name,
    // and a walk over the entries made a start-up with many addresses
    // quadratic in their number.
    const CAddressStats* known = KnownLocked(name);
    // Only a name already known costs this walk, which matches by pointer because the index hands
    // out the very object that the entry owns.
    const auto found = known == nullptr ? m_entries.end()
                                        : std::find_if(m_entries.begin(), m_entries.end(), [known](const CAddressEntry& entry) {
                                              return entry.m_stats.get() == known;
                                          });
    if (found != m_entries.end())
    {
        // A name registered again takes the new option and standby flag but keeps its counters,
        // since the same CAddressStats is put back in force.
        found->m_registerOption = registerOption;
        found->m_standby = standby;
        found->m_stats->m_inForce.store(true, std::memory_order_relaxed);
        return;
    }
    CAddressEntry entry;
    // The figures live on the heap, so pointers in the index and on the message path stay good
    // when m_entries grows and moves its entries.
    entry.m_stats = std::make_unique<CAddressStats>(name, CAddressRules::IsPattern(name), HashOf(name));
    entry.m_registerOption = registerOption;
    entry.m_standby = standby;
    // The entry has to be in m_entries before IndexLocked runs, because a full index is rebuilt
    // from that list.
    m_entries.push_back(std::move(entry));
    IndexLocked(m_entries.back().m_stats.get());
}

void CServiceStats::Unregistered(const std::string& name)
{
    CLockGuard guard(m_lock);
    const auto inForce = [](const CAddressEntry& entry) {
        return entry.m_stats->m_inForce.load(std::memory_order_relaxed);
    };
    // The address itself, else the first one the bus's rules match, as the
    // bus client withdraws them: a pattern given must not take the entry of
    // an address of its own that it happens to cover first.
    auto found = std::find_if(m_entries.begin(), m_entries.end(), [&](const CAddressEntry& entry) {
        return inForce(entry) && entry.m_stats->m_name == name;
    });
    if (found == m_entries.end())
        found = std::find_if(m_entries.begin(), m_entries.end(), [&](const CAddressEntry& entry) {
            return inForce(entry) && CAddressRules::NameCompare(name, entry.m_stats->m_name);
        });
    // The address stays in the index and only its flag changes, which makes Find pass over it. A
    // name that matches nothing in force changes nothing.
    if (found != m_entries.end())
        found->m_stats->m_inForce.store(false, std::memory_order_relaxed);
}

// Expects a free slot, which IndexLocked ensures. In the published index, readers may be probing
// at the same moment.
void CServiceStats::Insert(CIndex& index, const CAddressStats* address)
{
    if (address->m_pattern)
    {
        const std::size_t count = index.m_patternCount.load(std::memory_order_relaxed);
        index.m_patterns[count].store(address, std::memory_order_relaxed);
        // The count is raised after the slot is written, and with release order, so a reader that
        // sees the new count also sees the pointer. The other way round, it could read a null
        // slot.
        index.m_patternCount.store(count + 1, std::memory_order_release);
        return;
    }
    // The mask cuts the hash down to a slot: with 8 slots the mask is 7 and hash 13 starts at slot
    // 5. If that is taken, the probe goes on to 6, 7 and then 0. It ends because at least half of
    // the slots stay empty.
    std::size_t slot = address->m_hash & index.m_exactMask;
    while (index.m_exact[slot].load(std::memory_order_relaxed) != nullptr)
        slot = (slot + 1) & index.m_exactMask;
    // Release order lets a reader that finds the pointer also see the name and hash behind it.
    index.m_exact[slot].store(address, std::memory_order_release);
    ++index.m_exactCount;
}

void CServiceStats::IndexLocked(const CAddressStats* address)
{
    CIndex& current = *m_indexes.back();
    // Plain names fill at most half of their slots, so that a probe for a
    // name not there ends soon.
    const bool exactFull = !address->m_pattern && (current.m_exactCount + 1) * 2 > current.m_exactMask + 1;
    const bool patternsFull =
        address->m_pattern && current.m_patternCount.load(std::memory_order_relaxed) == current.m_patternCapacity;
    // An index of 8 slots takes four plain names; for the fifth, 5 * 2 is more than 8, so it grows
    // to 16. Patterns are not hashed and may fill their list completely. Only the part that is
    // full doubles.
    if (!exactFull && !patternsFull)
    {
        Insert(current, address);
        return;
    }
    // A bigger index with every address so far, in the order of their
    // first registration (the new one is the last entry), published whole.
    auto grown = std::make_unique<CIndex>((current.m_exactMask + 1) * (exactFull ? 2 : 1),
                                          current.m_patternCapacity * (patternsFull ? 2 : 1));
    for (const CAddressEntry& entry : m_entries)
        Insert(*grown, entry.m_stats.get());
    // Published only after every entry is in, so a reader gets either the old index or the
    // complete new one. One still probing the old index may finish there, since m_indexes keeps
    // it.
    m_index.store(grown.get(), std::memory_order_release);
    m_indexes.push_back(std::move(grown));
}

const CAddressStats* CServiceStats::KnownLocked(const std::string& name) const
{
    // The last index is the published one, and the caller's lock keeps writers out, so relaxed
    // loads are enough here. The in-force flag is ignored on purpose: a withdrawn address must be
    // found to get its counters back.
    const CIndex& index = *m_indexes.back();
    if (CAddressRules::IsPattern(name))
    {
        const std::size_t count = index.m_patternCount.load(std::memory_order_relaxed);
        for (std::size_t n = 0; n < count; ++n)
        {
            const CAddressStats* address = index.m_patterns[n].load(std::memory_order_relaxed);
            // A pattern is looked up by its own text, not by what it matches.
            if (address->m_name == name)
                return address;
        }
        return nullptr;
    }
    const std::size_t hash = HashOf(name);
    for (std::size_t slot = hash & index.m_exactMask;; slot = (slot + 1) & index.m_exactMask)
    {
        const CAddressStats* address = index.m_exact[slot].load(std::memory_order_relaxed);
        if (address == nullptr)
            return nullptr;
        if (address->m_hash == hash && address->m_name == name)
            return address;
    }
}

const CAddressStats* CServiceStats::Find(const std::string& name) const
{
    // Loaded once, so the whole lookup works on one index even if a bigger one is published
    // meanwhile.
    const CIndex* index = m_index.load(std::memory_order_acquire);
    const std::size_t hash = HashOf(name);
    // An address of its own wins over a pattern that also covers it.
    for (std::size_t slot = hash & index->m_exactMask;; slot = (slot + 1) & index->m_exactMask)
    {
        const CAddressStats* address = index->m_exact[slot].load(std::memory_order_acquire);
        if (address == nullptr)
            break;
        if (address->m_hash == hash && address->m_name == name)
        {
            // A name is in the table at most once, so when it is not in force the probe can stop.
            // A pattern may still take the message.
            if (address->m_inForce.load(std::memory_order_relaxed))
                return address;
            break;
        }
    }
    const std::size_t patterns = index->m_patternCount.load(std::memory_order_acquire);
    for (std::size_t i = 0; i < patterns; ++i)
    {
        // Relaxed is enough for the slot, as the acquire load of the count already covers every
        // slot below it. The first match in registration order wins, even if a later pattern is
        // narrower.
        const CAddressStats* address = index->m_patterns[i].load(std::memory_order_relaxed);
        if (address->m_inForce.load(std::memory_order_relaxed) && CAddressRules::Matches(address->m_name, name))
            return address;
    }
    return nullptr;
}

void CServiceStats::Failed(const CAddressStats* address, ETraffic kind, const std::string& text)
{
    // Counted before the lock is taken; with a null address the failure goes to the unlisted
    // counters.
    Add(address, kind);
    const CLastError error {text, std::chrono::system_clock::now()};
    CLockGuard guard(m_lock);
    m_lastError = error;
    // A null address equals no entry, so such a failure is kept only as the service's last error.
    for (CAddressEntry& entry : m_entries)
        if (entry.m_stats.get() == address)
        {
            if (entry.m_lastError)
                *entry.m_lastError = error;
            else
                entry.m_lastError = std::make_unique<CLastError>(error);
        }
}

CServiceStats::CFigures CServiceStats::Read() const
{
    CFigures figures;
    figures.m_started = m_started;
    // The totals start with the messages that had no address, and each address is added below: 2
    // unlisted, 5 and 3 give 10. Counting goes on during the read, so figures of different kinds
    // may be a few events apart.
    figures.m_totals = m_unlisted.Read();
    CLockGuard guard(m_lock);
    figures.m_lastError = m_lastError;
    for (const CAddressEntry& entry : m_entries)
    {
        CAddressFigures address;
        address.m_name = entry.m_stats->m_name;
        address.m_registerOption = entry.m_registerOption;
        address.m_standby = entry.m_standby;
        address.m_registered = entry.m_stats->m_inForce.load(std::memory_order_relaxed);
        if (entry.m_lastError)
            address.m_lastError = *entry.m_lastError;
        address.m_counts = entry.m_stats->m_counters.Read();
        address.m_latency = entry.m_stats->m_latency.Read();
        // Withdrawn addresses are added too, so the totals do not fall when an address is
        // unregistered.
        for (std::size_t kind = 0; kind < address.m_counts.m_counts.size(); ++kind)
            figures.m_totals.m_counts[kind] += address.m_counts.m_counts[kind];
        figures.m_addresses.push_back(std::move(address));
    }
    return figures;
}
