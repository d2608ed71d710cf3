#ifndef MESSAGING_NATS_CLOCALREGISTRY_H
#define MESSAGING_NATS_CLOCALREGISTRY_H

#include "CMutex.h"
#include "messaging/ITransport.h"

#include "messaging/connection/CDropTrace.h"

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

// The LOCAL registrations of every NATS client of this process. They never
// reach the server: a send whose destination one of them matches is handed
// to the registrants here and does not go on the bus.
class CLocalRegistry
{
public:
    static CLocalRegistry& Get();

    void Add(const void* owner, const std::string& pattern, IArrivalSink& sink) EXCLUDES(m_mutex);
    void Remove(const void* owner, const std::string& pattern) EXCLUDES(m_mutex);
    void RemoveAll(const void* owner) EXCLUDES(m_mutex);
    // Messages the registration's client did not keep up with.
    std::uint64_t Dropped(const void* owner, const std::string& pattern) EXCLUDES(m_mutex);
    // True when at least one registration matched the message; each client
    // gets one copy, counted as dropped on its first matching registration
    // when its queue is full. Inline up to the registry's lock, since every
    // send asks and mostly nobody in the process is LOCAL.
    static bool Deliver(const CNXMessage& message)
    {
        return s_count.load(std::memory_order_acquire) != 0 && Get().DeliverToRegistrants(message);
    }

private:
    bool DeliverToRegistrants(const CNXMessage& message) EXCLUDES(m_mutex);

    struct CEntry
    {
        const void* m_owner;
        std::string m_pattern;
        IArrivalSink* m_sink;
        std::uint64_t m_dropped;
        CDropTrace m_dropTrace;
    };
    CMutex m_mutex;
    std::vector<CEntry> m_entries GUARDED_BY(m_mutex);
    // Lets sends skip the lock while nobody in the process is LOCAL.
    static std::atomic<std::size_t> s_count;
};

#endif
