#ifndef DISPATCH_CDISPATCHREGISTRY_H
#define DISPATCH_CDISPATCHREGISTRY_H

#include "KVLocation.h"
#include "KVString.h"
#include "NXSmartPtr.h"
#include "dispatch/CGlobalNameAliases.h"
#include "dispatch/DispatchSvc.h"
#include "messaging/CNXException.h"

#include <algorithm>
#include <condition_variable>
#include <iterator>
#include <list>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

namespace kvdispatch
{
// Hands a new object to a handle; the object is freed if the handle's own
// cells cannot be allocated.
template <class Base, class T>
NXSmartPtr<Base> Adopt(std::unique_ptr<T> object)
{
    NXSmartPtr<Base> handle(object.get());
    object.release();
    return handle;
}
} // namespace kvdispatch

// Storage and locking behind the name manager of one handler interface F.
// One mutex guards every table; handlers, their clones' destructors and
// callers' code run outside it. An entry is shared between its table and
// the invocations running it, so removing or replacing it never destroys a
// handler that runs; a removed entry that still runs is "retired" until its
// last invocation ends, which is what a purge waits for.
template <class F>
class CDispatchRegistry
{
    struct CEntry;
    using EntryPtr = std::shared_ptr<CEntry>;

public:
    using Arg = typename F::argument_type;

    // The entries of one dispatcher in registration order, indexed by key.
    class CTable
    {
    public:
        explicit CTable(const KVString& name) : m_name(name) {}

    private:
        friend class CDispatchRegistry;
        KVString m_name;
        std::list<EntryPtr> m_order;
        std::unordered_map<KVString, typename std::list<EntryPtr>::iterator> m_index;
    };

    CDispatchRegistry() = default;
    CDispatchRegistry(const CDispatchRegistry&) = delete;
    CDispatchRegistry& operator=(const CDispatchRegistry&) = delete;

    // Tables are never removed, so the reference stays valid.
    CTable& Table(const KVString& dispatcherName)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        auto found = m_tables.find(dispatcherName);
        if (found == m_tables.end())
            found = m_tables.emplace(dispatcherName, CTable(dispatcherName)).first;
        return found->second;
    }

    // Null when no one has registered in or asked for that dispatcher yet.
    CTable* FindTable(const KVString& dispatcherName)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        auto found = m_tables.find(dispatcherName);
        return found == m_tables.end() ? nullptr : &found->second;
    }

    int Dispatch(CTable* table, const KVString& key, Arg arg)
    {
        EntryPtr entry;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            entry = FindLocked(table, key);
            if (!entry)
                return DISPATCH_NO_HANDLER;
            entry->m_runners.push_back(std::this_thread::get_id());
        }
        CRunGuard guard(*this, *entry);
        return entry->m_handler->Invoke(static_cast<Arg>(arg));
    }

    bool HasKey(CTable* table, const KVString& key)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return FindLocked(table, key) != nullptr;
    }

    void AddHandler(CTable& table, F& handler, CDispEntryInfo<KVString> info)
    {
        std::unique_ptr<F> copy(handler.Clone());
        if (!copy)
            throw CNXException(KV_LOCATION("CDispatchRegistry::AddHandler()"), DISPATCH_ERR_CLONE_FAILED,
                               "the handler for key '" + info.m_key + "' of dispatcher '" + table.m_name +
                                   "' gave no copy (Clone returned null, out of memory?); nothing was "
                                   "registered: free memory and register again");
        auto entry = std::make_shared<CEntry>();
        entry->m_info = std::move(info);
        entry->m_handler = std::move(copy);

        EntryPtr replaced; // released after the lock
        std::lock_guard<std::mutex> lock(m_mutex);
        auto found = table.m_index.find(entry->m_info.m_key);
        if (found == table.m_index.end())
        {
            table.m_order.push_back(entry);
            table.m_index.emplace(entry->m_info.m_key, std::prev(table.m_order.end()));
            return;
        }
        replaced = std::move(*found->second);
        *found->second = std::move(entry); // the key keeps its place
        RetireLocked(replaced);
    }

    void RemoveHandler(CTable& table, const KVString& key, const KVString& qualifier)
    {
        EntryPtr removed; // released after the lock
        std::lock_guard<std::mutex> lock(m_mutex);
        auto found = table.m_index.find(key);
        if (found == table.m_index.end() || (*found->second)->m_info.m_qualifier != qualifier)
            return;
        removed = std::move(*found->second);
        table.m_order.erase(found->second);
        table.m_index.erase(found);
        RetireLocked(removed);
    }

    NXSmartPtr<std::list<KVString>> GetKeys(CTable& table)
    {
        auto keys = std::make_unique<std::list<KVString>>();
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            for (const EntryPtr& entry : table.m_order)
                keys->push_back(entry->m_info.m_key);
        }
        return kvdispatch::Adopt<std::list<KVString>>(std::move(keys));
    }

    bool GetEntryInfo(CTable& table, const KVString& key, CDispEntryInfo<KVString>& info)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        auto found = table.m_index.find(key);
        if (found == table.m_index.end())
            return false;
        info = (*found->second)->m_info;
        return true;
    }

    // IsOwner runs under the lock: it must not call back into the name
    // services (a member-function handler only compares an address).
    void Purge(const void* owner)
    {
        std::vector<EntryPtr> removed; // released after the lock
        std::unique_lock<std::mutex> lock(m_mutex);
        for (auto& named : m_tables)
        {
            CTable& table = named.second;
            for (auto at = table.m_order.begin(); at != table.m_order.end();)
            {
                if (!(*at)->m_handler->IsOwner(owner))
                {
                    ++at;
                    continue;
                }
                removed.push_back(*at);
                RetireLocked(*at);
                table.m_index.erase((*at)->m_info.m_key);
                at = table.m_order.erase(at);
            }
        }

        const std::thread::id self = std::this_thread::get_id();
        m_purgers.emplace_back(self, owner);
        // Others purging the same owner from inside its handlers may now
        // stop waiting for this thread.
        m_drained.notify_all();
        m_drained.wait(lock, [&] { return !RunsElsewhereLocked(owner, self); });
        m_purgers.erase(std::find(m_purgers.begin(), m_purgers.end(), std::make_pair(self, owner)));
    }

private:
    struct CEntry
    {
        CDispEntryInfo<KVString> m_info;
        std::unique_ptr<F> m_handler;
        // One element per running invocation; a thread appears more than
        // once when a handler dispatches to itself.
        std::vector<std::thread::id> m_runners;
        bool m_retired = false;
    };

    // Ends one invocation however the handler leaves.
    class CRunGuard
    {
    public:
        CRunGuard(CDispatchRegistry& registry, CEntry& entry) : m_registry(registry), m_entry(entry) {}
        CRunGuard(const CRunGuard&) = delete;
        CRunGuard& operator=(const CRunGuard&) = delete;
        ~CRunGuard() { m_registry.Finish(m_entry); }

    private:
        CDispatchRegistry& m_registry;
        CEntry& m_entry;
    };

    EntryPtr FindLocked(CTable* table, const KVString& key) const
    {
        if (table == nullptr)
            return nullptr;
        auto found = table->m_index.find(key);
        if (found != table->m_index.end())
            return *found->second;
        KVString target;
        if (!CGlobalNameAliases::Instance().Resolve(key, target))
            return nullptr;
        found = table->m_index.find(target);
        return found == table->m_index.end() ? nullptr : *found->second;
    }

    void RetireLocked(const EntryPtr& entry)
    {
        if (entry->m_runners.empty())
            return;
        m_retired.push_back(entry);
        entry->m_retired = true;
    }

    void Finish(CEntry& entry)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        std::vector<std::thread::id>& runners = entry.m_runners;
        auto mine = std::find(runners.rbegin(), runners.rend(), std::this_thread::get_id());
        runners.erase(std::next(mine).base());
        if (!entry.m_retired)
            return;
        if (runners.empty())
            m_retired.erase(std::find_if(m_retired.begin(), m_retired.end(),
                                         [&](const EntryPtr& retired) { return retired.get() == &entry; }));
        m_drained.notify_all();
    }

    // A thread purging the same owner is not waited for: it may be inside
    // one of that owner's handlers, waiting for us in turn.
    bool RunsElsewhereLocked(const void* owner, std::thread::id self) const
    {
        for (const EntryPtr& entry : m_retired)
        {
            if (!entry->m_handler->IsOwner(owner))
                continue;
            for (std::thread::id runner : entry->m_runners)
                if (runner != self &&
                    std::find(m_purgers.begin(), m_purgers.end(), std::make_pair(runner, owner)) == m_purgers.end())
                    return true;
        }
        return false;
    }

    std::mutex m_mutex;
    std::condition_variable m_drained;
    std::unordered_map<KVString, CTable> m_tables;
    std::vector<EntryPtr> m_retired;
    std::vector<std::pair<std::thread::id, const void*>> m_purgers;
};

#endif
