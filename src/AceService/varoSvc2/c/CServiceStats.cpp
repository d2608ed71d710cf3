#include "CServiceStats.h"

#include "messaging/CAddressRules.h"

#include <algorithm>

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

CServiceStats::CServiceStats() : m_started(std::chrono::system_clock::now())
{
    CLockGuard guard(m_lock);
    PublishLocked();
}

CServiceStats::~CServiceStats() = default;

void CServiceStats::Registered(const std::string& name, const std::string& registerOption)
{
    CLockGuard guard(m_lock);
    const auto found = std::find_if(m_entries.begin(), m_entries.end(),
                                    [&name](const CAddressEntry& entry) { return entry.m_stats->m_name == name; });
    if (found != m_entries.end())
    {
        found->m_registerOption = registerOption;
        if (found->m_registered)
            return;
        found->m_registered = true;
    }
    else
    {
        CAddressEntry entry;
        entry.m_stats = std::make_unique<CAddressStats>(name, CAddressRules::IsPattern(name));
        entry.m_registerOption = registerOption;
        m_entries.push_back(std::move(entry));
    }
    PublishLocked();
}

void CServiceStats::Unregistered(const std::string& name)
{
    CLockGuard guard(m_lock);
    // The address itself, else the first one the bus's rules match, as the
    // bus client withdraws them: a pattern given must not take the entry of
    // an address of its own that it happens to cover first.
    auto found = std::find_if(m_entries.begin(), m_entries.end(), [&name](const CAddressEntry& entry) {
        return entry.m_registered && entry.m_stats->m_name == name;
    });
    if (found == m_entries.end())
        found = std::find_if(m_entries.begin(), m_entries.end(), [&name](const CAddressEntry& entry) {
            return entry.m_registered && CAddressRules::NameCompare(name, entry.m_stats->m_name);
        });
    if (found == m_entries.end())
        return;
    found->m_registered = false;
    PublishLocked();
}

void CServiceStats::PublishLocked()
{
    auto table = std::make_unique<CTable>();
    for (const CAddressEntry& entry : m_entries)
        if (entry.m_registered)
            table->m_addresses.push_back({entry.m_stats->m_name.size(), entry.m_stats->m_pattern, entry.m_stats.get()});
    // Patterns last: an address of its own wins over a pattern that also
    // covers it.
    std::stable_partition(table->m_addresses.begin(), table->m_addresses.end(),
                          [](const CTableEntry& entry) { return !entry.m_pattern; });
    m_table.store(table.get(), std::memory_order_release);
    m_tables.push_back(std::move(table));
}

const CAddressStats* CServiceStats::Find(const std::string& name) const
{
    const CTable* table = m_table.load(std::memory_order_acquire);
    for (const CTableEntry& entry : table->m_addresses)
        if (entry.m_pattern ? CAddressRules::Matches(entry.m_stats->m_name, name)
                            : entry.m_size == name.size() && entry.m_stats->m_name == name)
            return entry.m_stats;
    return nullptr;
}

void CServiceStats::Failed(const CAddressStats* address, ETraffic kind, const std::string& text)
{
    Add(address, kind);
    const CLastError error {text, std::chrono::system_clock::now()};
    CLockGuard guard(m_lock);
    m_lastError = error;
    for (CAddressEntry& entry : m_entries)
        if (entry.m_stats.get() == address)
            entry.m_lastError = error;
}

CServiceStats::CFigures CServiceStats::Read() const
{
    CFigures figures;
    figures.m_started = m_started;
    figures.m_totals = m_unlisted.Read();
    CLockGuard guard(m_lock);
    figures.m_lastError = m_lastError;
    for (const CAddressEntry& entry : m_entries)
    {
        CAddressFigures address;
        address.m_name = entry.m_stats->m_name;
        address.m_registerOption = entry.m_registerOption;
        address.m_registered = entry.m_registered;
        address.m_lastError = entry.m_lastError;
        address.m_counts = entry.m_stats->m_counters.Read();
        for (std::size_t kind = 0; kind < address.m_counts.m_counts.size(); ++kind)
            figures.m_totals.m_counts[kind] += address.m_counts.m_counts[kind];
        figures.m_addresses.push_back(std::move(address));
    }
    return figures;
}
