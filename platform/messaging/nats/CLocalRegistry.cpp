/*
 * Keeps one list of LOCAL registrations for the process and hands matching messages straight to
 * their sinks. Adding and removing happen under the lock and refresh s_count, which Deliver reads
 * first to skip the lock when the list is empty. Sinks are not owned, so each must live until its
 * entries are removed.
 */
#include "messaging/nats/CLocalRegistry.h"

#include "messaging/CAddressRules.h"

#include <algorithm>

std::atomic<std::size_t> CLocalRegistry::s_count {0};

CLocalRegistry& CLocalRegistry::Get()
{
    // Leaked on purpose: client threads may still send while statics die.
    static CLocalRegistry* s_registry = new CLocalRegistry;
    return *s_registry;
}

void CLocalRegistry::Add(const void* owner, const std::string& pattern, IArrivalSink& sink)
{
    CLockGuard lock(m_mutex);
    // Equal registrations are not merged: adding the same pair twice makes two entries, and one
    // Remove erases both.
    m_entries.push_back(CEntry {owner, pattern, &sink, 0, CDropTrace()});
    s_count = m_entries.size();
}

void CLocalRegistry::Remove(const void* owner, const std::string& pattern)
{
    CLockGuard lock(m_mutex);
    m_entries.erase(std::remove_if(m_entries.begin(), m_entries.end(),
                                   [&](const CEntry& entry) { return entry.m_owner == owner && entry.m_pattern == pattern; }),
                    m_entries.end());
    s_count = m_entries.size();
}

void CLocalRegistry::RemoveAll(const void* owner)
{
    CLockGuard lock(m_mutex);
    m_entries.erase(std::remove_if(m_entries.begin(), m_entries.end(),
                                   [&](const CEntry& entry) { return entry.m_owner == owner; }),
                    m_entries.end());
    s_count = m_entries.size();
}

std::uint64_t CLocalRegistry::Dropped(const void* owner, const std::string& pattern)
{
    CLockGuard lock(m_mutex);
    for (const auto& entry : m_entries)
        if (entry.m_owner == owner && entry.m_pattern == pattern)
            return entry.m_dropped;
    return 0;
}

bool CLocalRegistry::DeliverToRegistrants(const CNXMessage& message)
{
    bool matched = false;
    std::string dropTraceAddress;
    std::uint64_t sinceLast = 0;
    std::uint64_t total = 0;
    {
        // Delivered under the lock so that a registrant that is being
        // removed never receives after Remove returned.
        CLockGuard lock(m_mutex);
        for (auto it = m_entries.begin(); it != m_entries.end(); ++it)
        {
            if (!CAddressRules::Matches(it->m_pattern, message.Destination()))
                continue;
            // Set even when the sink then refuses the copy: a dropped message still counts as
            // handled here.
            matched = true;
            // A client's earlier matching registration delivered already.
            const auto same = [&](const CEntry& other) {
                return other.m_owner == it->m_owner && CAddressRules::Matches(other.m_pattern, message.Destination());
            };
            // If entries 0 and 2 belong to one client and both match, entry 2 is skipped, even
            // when entry 0's sink refused the message.
            if (std::any_of(m_entries.begin(), it, same))
                continue;
            if (it->m_sink->DeliverCopy(message))
                continue;
            ++it->m_dropped;
            std::uint64_t due = 0;
            if (it->m_dropTrace.Due(it->m_dropped, false, due) && dropTraceAddress.empty())
            {
                dropTraceAddress = it->m_pattern;
                sinceLast = due;
                total = it->m_dropped;
            }
        }
    }
    // Written after the lock is released, so that tracing holds up no other sender.
    if (!dropTraceAddress.empty())
        CDropTrace::Write(dropTraceAddress, sinceLast, total);
    return matched;
}
