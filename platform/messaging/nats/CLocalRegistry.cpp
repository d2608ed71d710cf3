/*
 * Keeps one process-wide list of owner, pattern and sink entries, and hands a message to the sink
 * of each entry whose pattern matches its destination. One mutex guards the list, while s_count
 * mirrors its size so that Deliver can test for an empty list without locking.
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
    std::lock_guard<std::mutex> lock(m_mutex);
    // Duplicates are kept: the same owner and pattern added twice receives a matching message
    // twice. The sink is held by pointer and must stay alive until its entry is removed.
    m_entries.push_back(CEntry {owner, pattern, &sink});
    s_count = m_entries.size();
}

void CLocalRegistry::Remove(const void* owner, const std::string& pattern)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // Takes out every duplicate of the pair at once; a pair that is not listed changes nothing.
    m_entries.erase(std::remove_if(m_entries.begin(), m_entries.end(),
                                   [&](const CEntry& entry) { return entry.m_owner == owner && entry.m_pattern == pattern; }),
                    m_entries.end());
    s_count = m_entries.size();
}

void CLocalRegistry::RemoveAll(const void* owner)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_entries.erase(std::remove_if(m_entries.begin(), m_entries.end(),
                                   [&](const CEntry& entry) { return entry.m_owner == owner; }),
                    m_entries.end());
    s_count = m_entries.size();
}

bool CLocalRegistry::DeliverToRegistrants(const CNXMessage& message)
{
    // Delivered under the lock so that a registrant that is being removed
    // never receives after Remove returned.
    std::lock_guard<std::mutex> lock(m_mutex);
    bool delivered = false;
    for (const auto& entry : m_entries)
    {
        if (!CAddressRules::Matches(entry.m_pattern, message.Destination()))
            continue;
        entry.m_sink->DeliverCopy(message);
        delivered = true;
    }
    return delivered;
}
