#ifndef DISPATCH_CDISPATCHREGISTRY_H
#define DISPATCH_CDISPATCHREGISTRY_H

#include "CMutex.h"
#include "CNXException.h"
#include "KVLocation.h"
#include "KVShortText.h"
#include "KVString.h"
#include "NXSmartPtr.h"
#include "dispatch/CDispatchFrame.h"
#include "dispatch/CGlobalNameAliases.h"
#include "dispatch/DispatchCodes.h"
#include "dispatch/IDispKeyMgr.h"
#include "messaging/CAddressRules.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <iterator>
#include <list>
#include <memory>
#include <string_view>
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
//
// Each dispatcher table has a reader-writer lock of its own; a dispatch
// takes it shared once, to find the entry and count itself in. Tables are
// never removed, so a table pointer, once found, stays valid and callers may
// keep it. Handlers, their clones' destructors and callers' code run outside
// every lock.
//
// An entry counts its running invocations in an atomic state word. Removing
// or replacing an entry that runs marks it retired and parks it in the
// retired list, which keeps it alive; its last invocation takes it out
// again. A purge waits on that list. Lock order: tables map, then one table,
// then the retired list.
//
// A thread that dispatches under the same key again and again may skip the
// table lock and the lookup through a CHint, which remembers the key's
// entry and the version of its table. Every writer that takes an entry out
// of a table bumps the table's version first. The handler clone of a
// removed entry is destroyed when its last invocation ends, even while
// hints still hold the entry itself.
//
// For look-ups by bus address (GetMatchingKeys) a table also indexes its
// pattern keys by their first token, and every entry carries its place in
// the key list, so that what a look-up finds comes out in the list's order
// without a walk over the list. The index changes under the same exclusive
// lock as the list, so a look-up sees every change made before it.
template <class F>
class CDispatchRegistry
{
    struct CEntry;
    using EntryPtr = std::shared_ptr<CEntry>;

public:
    using Arg = typename F::argument_type;

    // A table's entries by the hash of their key: the key's text is held by
    // its entry alone, and a lookup compares hashes before it compares long
    // key texts.
    class CKeyIndex
    {
    public:
        // Null when no entry has the key.
        CEntry* Find(std::string_view key) const
        {
            const auto range = m_entries.equal_range(Hash(key));
            for (auto at = range.first; at != range.second; ++at)
                if (at->second->m_key == key)
                    return at->second;
            return nullptr;
        }
        void Add(std::string_view key, CEntry* entry) { m_entries.emplace(Hash(key), entry); }
        void Remove(std::string_view key, const CEntry* entry)
        {
            const auto range = m_entries.equal_range(Hash(key));
            for (auto at = range.first; at != range.second; ++at)
                if (at->second == entry)
                {
                    m_entries.erase(at);
                    return;
                }
        }
        // The entry that replaces one under the same key.
        void Replace(std::string_view key, const CEntry* old, CEntry* entry)
        {
            const auto range = m_entries.equal_range(Hash(key));
            for (auto at = range.first; at != range.second; ++at)
                if (at->second == old)
                    at->second = entry;
        }

    private:
        static std::size_t Hash(std::string_view key) { return std::hash<std::string_view>()(key); }

        std::unordered_multimap<std::size_t, CEntry*> m_entries;
    };

    // The entries of one dispatcher in registration order, indexed by key.
    class CTable
    {
    public:
        explicit CTable(const KVString& name) : m_name(name) {}
        CTable(const CTable&) = delete;
        CTable& operator=(const CTable&) = delete;

        const KVString& Name() const { return m_name; }

    private:
        friend class CDispatchRegistry;
        const KVString m_name;
        mutable CSharedMutex m_mutex;
        // Bumped, under the exclusive lock, before an entry leaves the table.
        std::atomic<std::uint64_t> m_version {0};
        // In the order of their places, which only grow: a list node per
        // entry cost 48 bytes, a slot here 16.
        std::vector<EntryPtr> m_order GUARDED_BY(m_mutex);
        // The place the next new key takes in m_order; a replaced entry's
        // successor takes over its place.
        std::uint64_t m_nextPlace GUARDED_BY(m_mutex) = 0;
        // Pattern keys by the hash of their first token ("*" and ">"
        // included); a bucket may hold other tokens' patterns too, which a
        // look-up's match weeds out.
        std::unordered_map<std::size_t, std::vector<CEntry*>> m_patterns GUARDED_BY(m_mutex);
        CKeyIndex m_index GUARDED_BY(m_mutex);
    };

    // What one thread remembers of its last dispatch in one table: a key
    // found directly (never through an alias) and its entry. Belongs to one
    // thread; the registry alone reads and writes it.
    class CHint
    {
    private:
        friend class CDispatchRegistry;
        const CTable* m_table = nullptr;
        KVString m_key;
        EntryPtr m_entry; // null: nothing remembered
        std::uint64_t m_version = 0;
    };

    CDispatchRegistry() = default;
    CDispatchRegistry(const CDispatchRegistry&) = delete;
    CDispatchRegistry& operator=(const CDispatchRegistry&) = delete;

    // Creates the table on first use.
    CTable& Table(const KVString& dispatcherName)
    {
        if (CTable* table = FindTable(dispatcherName))
            return *table;
        CLockGuard lock(m_tablesMutex);
        return m_tables.try_emplace(dispatcherName, dispatcherName).first->second;
    }

    // Null when no one has registered in or asked for that dispatcher yet.
    CTable* FindTable(const KVString& dispatcherName)
    {
        CSharedLock lock(m_tablesMutex);
        auto found = m_tables.find(dispatcherName);
        return found == m_tables.end() ? nullptr : &found->second;
    }

    int Dispatch(CTable* table, const KVString& key, Arg arg)
    {
        if (table == nullptr)
            return DISPATCH_NO_HANDLER;
        return DispatchLocked(*table, key, static_cast<Arg>(arg), nullptr);
    }

    // As above; a repeated key found directly takes no lock.
    //
    // Why the unlocked path is safe: the reader counts itself into the
    // remembered entry and then reads the table version; a writer bumps the
    // version and then, in Retire, reads the entry's count. All four are
    // sequentially consistent, so in their single order either the
    // reader's count comes before the writer's read, and the writer sees
    // the invocation and parks the entry for purges to wait on, or the
    // writer's bump comes before the reader's read, and the reader sees the
    // new version and backs out through Finish without touching the
    // handler. A reader that backs out may meet an entry already retired or
    // parked; Finish copes with both. The hint's reference keeps the entry's
    // memory alive for that count, never the handler (see ReleaseHandler).
    int Dispatch(CTable* table, const KVString& key, Arg arg, CHint& hint)
    {
        if (table == nullptr)
            return DISPATCH_NO_HANDLER;
        if (hint.m_entry != nullptr && hint.m_table == table && KVShortText::Equal(hint.m_key, key))
        {
            CEntry& entry = *hint.m_entry;
            entry.m_state.fetch_add(1, std::memory_order_seq_cst);
            if (table->m_version.load(std::memory_order_seq_cst) == hint.m_version)
                return Run(entry, static_cast<Arg>(arg));
            Finish(entry);
        }
        EntryPtr forgotten = std::move(hint.m_entry); // may be the last reference: released after the lock
        return DispatchLocked(*table, key, static_cast<Arg>(arg), &hint);
    }

    bool HasKey(CTable* table, const KVString& key)
    {
        if (table == nullptr)
            return false;
        CSharedLock lock(table->m_mutex);
        return FindLocked(*table, key) != nullptr;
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
        entry->m_key = std::move(info.m_key);
        entry->m_flags = info.m_flags;
        if (!(info.m_qualifier.empty() && info.m_title.empty() && info.m_display.empty() && info.m_group.empty()))
            entry->m_details = std::make_unique<CDetails>(
                CDetails {std::move(info.m_qualifier), std::move(info.m_title), std::move(info.m_display),
                          std::move(info.m_group)});
        entry->m_handler = std::move(copy);

        EntryPtr replaced;
        bool parked = false;
        {
            CLockGuard lock(table.m_mutex);
            CEntry* found = table.m_index.Find(entry->m_key);
            if (found == nullptr)
            {
                entry->m_place = table.m_nextPlace;
                table.m_order.push_back(entry);
                try
                {
                    table.m_index.Add(entry->m_key, entry.get());
                    IndexPattern(table, entry.get());
                }
                catch (...)
                {
                    table.m_index.Remove(entry->m_key, entry.get());
                    table.m_order.pop_back();
                    throw;
                }
                ++table.m_nextPlace;
                return;
            }
            const auto place = OrderOf(table, *found);
            entry->m_place = found->m_place; // the key keeps its place
            ReplacePattern(table, found, entry.get());
            table.m_index.Replace(entry->m_key, found, entry.get());
            replaced = std::move(*place);
            *place = std::move(entry);
            parked = Retire(table, replaced);
        }
        ReleaseHandler(replaced, parked);
    }

    void RemoveHandler(CTable& table, const KVString& key, const KVString& qualifier)
    {
        EntryPtr removed;
        bool parked = false;
        {
            CLockGuard lock(table.m_mutex);
            CEntry* found = table.m_index.Find(key);
            if (found == nullptr || found->Qualifier() != qualifier)
                return;
            const auto place = OrderOf(table, *found);
            table.m_index.Remove(key, found);
            UnindexPattern(table, found);
            removed = std::move(*place);
            table.m_order.erase(place);
            parked = Retire(table, removed);
        }
        ReleaseHandler(removed, parked);
    }

    NXSmartPtr<std::list<KVString>> GetKeys(CTable& table)
    {
        auto keys = std::make_unique<std::list<KVString>>();
        {
            CSharedLock lock(table.m_mutex);
            for (const EntryPtr& entry : table.m_order)
                keys->push_back(entry->m_key);
        }
        return kvdispatch::Adopt<std::list<KVString>>(std::move(keys));
    }

    // See IDispKeyMgr::GetMatchingKeys.
    void GetMatchingKeys(CTable& table, const KVString* names, std::size_t count, CDispKeyMatches<KVString>& matches)
    {
        matches.Clear();
        CSharedLock lock(table.m_mutex);
        for (std::size_t n = 0; n < count; ++n)
        {
            if (!CAddressRules::IsPattern(names[n]))
                continue;
            for (const EntryPtr& entry : table.m_order)
                matches.Add(entry->m_key);
            return;
        }
        for (std::size_t n = 0; n < count; ++n)
        {
            const KVString& name = names[n];
            if (const CEntry* found = table.m_index.Find(name))
                matches.m_found.emplace_back(found->m_place, &found->m_key);
            if (table.m_patterns.empty())
                continue;
            for (std::string_view token : {FirstToken(name), std::string_view("*"), std::string_view(">")})
            {
                auto bucket = table.m_patterns.find(std::hash<std::string_view>()(token));
                if (bucket == table.m_patterns.end())
                    continue;
                for (const CEntry* pattern : bucket->second)
                    if (CAddressRules::Matches(pattern->m_key, name))
                        matches.m_found.emplace_back(pattern->m_place, &pattern->m_key);
            }
        }
        auto& found = matches.m_found;
        std::sort(found.begin(), found.end());
        found.erase(std::unique(found.begin(), found.end()), found.end());
        for (const auto& key : found)
            matches.Add(*key.second);
    }

    bool GetEntryInfo(CTable& table, const KVString& key, CDispEntryInfo<KVString>& info)
    {
        CSharedLock lock(table.m_mutex);
        const CEntry* found = table.m_index.Find(key);
        if (found == nullptr)
            return false;
        const CEntry& entry = *found;
        info.m_key = entry.m_key;
        info.m_flags = entry.m_flags;
        if (entry.m_details)
        {
            info.m_qualifier = entry.m_details->m_qualifier;
            info.m_title = entry.m_details->m_title;
            info.m_display = entry.m_details->m_display;
            info.m_group = entry.m_details->m_group;
        }
        else
            info.m_qualifier = info.m_title = info.m_display = info.m_group = KVString();
        return true;
    }

    // IsOwner runs under the locks: it must not call back into the name
    // services (a member-function handler only compares an address).
    void Purge(const void* owner)
    {
        std::vector<CTable*> tables;
        {
            CSharedLock lock(m_tablesMutex);
            tables.reserve(m_tables.size());
            for (auto& named : m_tables)
                tables.push_back(&named.second);
        }
        std::vector<std::pair<EntryPtr, bool>> removed; // with "parked"; handlers released after the locks
        for (CTable* table : tables)
        {
            CLockGuard lock(table->m_mutex);
            auto& order = table->m_order;
            // Room first, so that nothing throws once entries start to leave.
            removed.reserve(removed.size() + static_cast<std::size_t>(std::count_if(
                                                 order.begin(), order.end(),
                                                 [owner](const EntryPtr& entry) { return entry->m_handler->IsOwner(owner); })));
            auto kept = order.begin();
            for (auto at = order.begin(); at != order.end(); ++at)
            {
                if (!(*at)->m_handler->IsOwner(owner))
                {
                    if (kept != at)
                        *kept = std::move(*at);
                    ++kept;
                    continue;
                }
                const bool parked = Retire(*table, *at);
                UnindexPattern(*table, at->get());
                table->m_index.Remove((*at)->m_key, at->get());
                removed.emplace_back(std::move(*at), parked);
            }
            order.erase(kept, order.end());
        }
        for (auto& entry : removed)
            ReleaseHandler(entry.first, entry.second);

        CUniqueLock lock(m_retiredMutex);
        const CPurger self {owner, CDispatchFrame::Top()};
        m_purgers.push_back(self);
        // Others purging the same owner from inside its handlers may now
        // stop waiting for this thread.
        m_drained.notify_all();
        lock.Wait(m_drained, [&]() REQUIRES(m_retiredMutex) { return !RunsElsewhereLocked(owner); });
        m_purgers.erase(std::find(m_purgers.begin(), m_purgers.end(), self));
    }

private:
    // The state word of an entry: running invocations below, retired on top.
    static constexpr unsigned s_retired = 1u << 31;
    static constexpr unsigned s_running = s_retired - 1;

    // What tools may ask of an entry besides its key; most entries have
    // none of it, and a table may hold thousands of entries.
    struct CDetails
    {
        KVString m_qualifier;
        KVString m_title;
        KVString m_display;
        KVString m_group;
    };

    struct CEntry
    {
        const KVString& Qualifier() const
        {
            static const KVString s_none;
            return m_details ? m_details->m_qualifier : s_none;
        }

        KVString m_key;
        unsigned long m_flags = 0;
        std::unique_ptr<CDetails> m_details; // null: all empty
        std::unique_ptr<F> m_handler;
        std::atomic<unsigned> m_state {0};
        std::uint64_t m_place = 0; // in its table's key list; see CTable::m_nextPlace
    };

    struct CPurger
    {
        const void* m_owner;
        const CDispatchFrame* m_frames;
        bool operator==(const CPurger& other) const { return m_owner == other.m_owner && m_frames == other.m_frames; }
    };

    // Ends one invocation however the handler leaves.
    class CRunGuard
    {
    public:
        CRunGuard(CDispatchRegistry& registry, CEntry& entry) : m_registry(registry), m_entry(entry), m_frame(&entry)
        {
        }
        CRunGuard(const CRunGuard&) = delete;
        CRunGuard& operator=(const CRunGuard&) = delete;
        ~CRunGuard() { m_registry.Finish(m_entry); }

    private:
        CDispatchRegistry& m_registry;
        CEntry& m_entry;
        CDispatchFrame m_frame;
    };

    // Runs a counted-in invocation and counts it out however it ends.
    int Run(CEntry& entry, Arg arg)
    {
        CRunGuard guard(*this, entry);
        return entry.m_handler->Invoke(static_cast<Arg>(arg));
    }

    static std::string_view FirstToken(std::string_view key) { return key.substr(0, key.find('.')); }

    // The slot of an entry the table holds: the list is in the order of
    // the entries' places.
    template <class Table>
    static auto OrderOf(Table& table, const CEntry& entry) REQUIRES_SHARED(table.m_mutex)
    {
        return std::lower_bound(table.m_order.begin(), table.m_order.end(), entry.m_place,
                                [](const EntryPtr& slot, std::uint64_t place) { return slot->m_place < place; });
    }

    static std::size_t BucketOf(const KVString& key) { return std::hash<std::string_view>()(FirstToken(key)); }

    // The pattern index, changed with the table locked exclusively.
    static void IndexPattern(CTable& table, CEntry* entry) REQUIRES(table.m_mutex)
    {
        if (CAddressRules::IsPattern(entry->m_key))
            table.m_patterns[BucketOf(entry->m_key)].push_back(entry);
    }

    static void UnindexPattern(CTable& table, const CEntry* entry) REQUIRES(table.m_mutex)
    {
        if (!CAddressRules::IsPattern(entry->m_key))
            return;
        auto bucket = table.m_patterns.find(BucketOf(entry->m_key));
        if (bucket == table.m_patterns.end())
            return;
        auto& entries = bucket->second;
        entries.erase(std::remove(entries.begin(), entries.end(), entry), entries.end());
        if (entries.empty())
            table.m_patterns.erase(bucket);
    }

    // Both under the same key, so in the same bucket; allocates nothing.
    static void ReplacePattern(CTable& table, const CEntry* old, CEntry* entry) REQUIRES(table.m_mutex)
    {
        auto bucket = table.m_patterns.find(BucketOf(entry->m_key));
        if (bucket == table.m_patterns.end())
            return; // not a pattern
        for (CEntry*& indexed : bucket->second)
            if (indexed == old)
                indexed = entry;
    }

    // Finds the entry under the table's lock and counts the invocation in
    // while the table still holds the entry: a remover, holding the lock
    // exclusively, sees the count and retires it. A key found directly is
    // remembered in `hint`, when there is one.
    int DispatchLocked(CTable& table, const KVString& key, Arg arg, CHint* hint)
    {
        CEntry* entry = nullptr;
        {
            CSharedLock lock(table.m_mutex);
            if (CEntry* found = table.m_index.Find(key))
            {
                entry = found;
                if (hint != nullptr)
                {
                    hint->m_entry = *OrderOf(table, *found);
                    hint->m_version = table.m_version.load(std::memory_order_seq_cst);
                    hint->m_table = &table;
                    hint->m_key = key;
                }
            }
            else
            {
                entry = FindThroughAliasLocked(table, key);
                if (entry == nullptr)
                    return DISPATCH_NO_HANDLER;
            }
            entry->m_state.fetch_add(1);
        }
        return Run(*entry, static_cast<Arg>(arg));
    }

    static CEntry* FindLocked(const CTable& table, const KVString& key) REQUIRES_SHARED(table.m_mutex)
    {
        CEntry* found = table.m_index.Find(key);
        return found != nullptr ? found : FindThroughAliasLocked(table, key);
    }

    // For a key that has no entry of its own.
    static CEntry* FindThroughAliasLocked(const CTable& table, const KVString& key) REQUIRES_SHARED(table.m_mutex)
    {
        KVString target;
        if (!CGlobalNameAliases::Instance().Resolve(key, target))
            return nullptr;
        return table.m_index.Find(target);
    }

    // Called with the entry's table locked exclusively, after the entry left
    // the table and before the lock is released, so that no locked
    // invocation can start meanwhile; unlocked ones see the bumped version
    // and back out (see the hinted Dispatch). An entry that runs is parked;
    // the retired mark and the parking happen under one lock, so the last
    // invocation, which must see the mark to unpark it, finds it parked.
    // True when parked: its last invocation then releases the handler.
    bool Retire(CTable& table, const EntryPtr& entry) REQUIRES(table.m_mutex) EXCLUDES(m_retiredMutex)
    {
        table.m_version.fetch_add(1, std::memory_order_seq_cst);
        if ((entry->m_state.load(std::memory_order_seq_cst) & s_running) == 0)
            return false;
        CLockGuard lock(m_retiredMutex);
        if ((entry->m_state.fetch_or(s_retired) & s_running) == 0)
            return false;
        m_retired.push_back(entry);
        return true;
    }

    // Destroys the clone of an entry that left its table, outside every
    // lock, unless a parked invocation still runs it. Hints may keep the
    // entry, but no invocation of it can start any more.
    static void ReleaseHandler(const EntryPtr& entry, bool parked)
    {
        if (!parked)
            entry->m_handler.reset();
    }

    void Finish(CEntry& entry) EXCLUDES(m_retiredMutex)
    {
        const unsigned before = entry.m_state.fetch_sub(1);
        if ((before & s_retired) == 0)
            return; // still in its table: no purge waits for it
        EntryPtr last; // the handler's clone dies after the lock
        {
            CLockGuard lock(m_retiredMutex);
            if (before == (s_retired | 1))
            {
                // Absent when the entry was retired idle and this is an
                // unlocked dispatch backing out.
                auto parked = std::find_if(m_retired.begin(), m_retired.end(),
                                           [&](const EntryPtr& retired) { return retired.get() == &entry; });
                if (parked != m_retired.end())
                {
                    last = std::move(*parked);
                    m_retired.erase(parked);
                }
            }
            // Every end of a retired entry's invocation may be the one a purge
            // waits for, not only the last: a purger excuses the invocations of
            // its own thread and of other purgers, and those purgers may have
            // left before their invocations ended.
            m_drained.notify_all();
        }
        if (last != nullptr)
            last->m_handler.reset();
    }

    // Invocations on this thread and on threads purging the same owner are
    // not waited for: those threads may be inside one of that owner's
    // handlers, waiting for us in turn.
    bool RunsElsewhereLocked(const void* owner) const REQUIRES(m_retiredMutex)
    {
        for (const EntryPtr& entry : m_retired)
        {
            if (!entry->m_handler->IsOwner(owner))
                continue;
            unsigned excused = 0;
            for (const CPurger& purger : m_purgers)
                if (purger.m_owner == owner)
                    excused += CDispatchFrame::Count(purger.m_frames, entry.get());
            if ((entry->m_state.load() & s_running) > excused)
                return true;
        }
        return false;
    }

    CSharedMutex m_tablesMutex;
    std::unordered_map<KVString, CTable, std::hash<std::string>> m_tables GUARDED_BY(m_tablesMutex);
    CMutex m_retiredMutex;
    std::condition_variable m_drained;
    std::vector<EntryPtr> m_retired GUARDED_BY(m_retiredMutex);
    std::vector<CPurger> m_purgers GUARDED_BY(m_retiredMutex);
};

#endif
