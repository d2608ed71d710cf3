#ifndef DISPATCH_CDISPNAMEMGR_H
#define DISPATCH_CDISPNAMEMGR_H

#include "KVShortText.h"
#include "dispatch/CDispKeyMgr.h"
#include "dispatch/IDispNameMgr.h"

#include <array>
#include <cstddef>

// The name manager handed out by GetNameMgr: a view of the process-wide
// registry of one argument type. Deleting it leaves the registry untouched.
//
// A view belongs to one thread (GetNameMgr keeps one per thread and hands
// out copies of its handle), so it remembers, without a lock, the tables of
// the dispatchers it was last asked for and a key-manager handle for each:
// a repeated dispatcher name costs a string comparison instead of a hash
// lookup under the tables lock, and GetKeyMgr a handle copy instead of three
// allocations. Tables are never removed, so a remembered table stays valid.
// Each slot also holds the registry's hint for the last key dispatched in
// its table, so a component sending to one address again and again takes
// no lock at all.
template <class F>
class CDispNameMgr final : public IDispNameMgr<KVString, KVString, F>
{
public:
    using Registry = CDispatchRegistry<F>;
    using Table = typename Registry::CTable;
    using KeyMgr = IDispKeyMgr<KVString, F>;

    explicit CDispNameMgr(Registry& registry) : m_registry(registry) {}

    int Dispatch(const KVString& dispatcherName, const KVString& key, typename F::argument_type arg) override
    {
        CSlot* slot = FindExisting(dispatcherName);
        if (slot == nullptr)
            return DISPATCH_NO_HANDLER;
        return m_registry.Dispatch(slot->m_table, key, static_cast<typename F::argument_type>(arg), slot->m_hint);
    }

    void AddHandler(F& handler, const KVString& dispatcherName, const KVString& key, const KVString& qualifier,
                    unsigned long flags) override
    {
        m_registry.AddHandler(*Remember(dispatcherName).m_table, handler,
                              CDispEntryInfo<KVString>{key, qualifier, KVString(), KVString(), KVString(), flags});
    }

    void RemoveHandler(const KVString& dispatcherName, const KVString& key, const KVString& qualifier) override
    {
        if (CSlot* slot = FindExisting(dispatcherName))
            m_registry.RemoveHandler(*slot->m_table, key, qualifier);
    }

    NXSmartPtr<KeyMgr> GetKeyMgr(const KVString& dispatcherName) override
    {
        CSlot& slot = Remember(dispatcherName);
        // A caller may have invalidated the shared object through its copy.
        if (!slot.m_keyMgr.IsValid())
            slot.m_keyMgr = kvdispatch::Adopt<KeyMgr>(std::make_unique<CDispKeyMgr<F>>(m_registry, *slot.m_table));
        return slot.m_keyMgr;
    }

private:
    // Enough for every dispatcher name in use; beyond it the oldest slot is
    // reused.
    static constexpr std::size_t s_slots = 8;

    struct CSlot
    {
        KVString m_name;
        Table* m_table = nullptr; // null: the slot is free
        NXSmartPtr<KeyMgr> m_keyMgr;
        typename Registry::CHint m_hint;
    };

    CSlot* Find(const KVString& dispatcherName)
    {
        for (CSlot& slot : m_slots)
        {
            if (slot.m_table == nullptr)
                return nullptr;
            if (KVShortText::Equal(slot.m_name, dispatcherName))
                return &slot;
        }
        return nullptr;
    }

    CSlot& Keep(const KVString& dispatcherName, Table& table)
    {
        CSlot& slot = m_slots[m_nextSlot];
        m_nextSlot = (m_nextSlot + 1) % s_slots;
        slot.m_name = dispatcherName;
        slot.m_table = &table;
        slot.m_keyMgr = NXSmartPtr<KeyMgr>();
        slot.m_hint = typename Registry::CHint();
        return slot;
    }

    // The table, created if need be, in a slot.
    CSlot& Remember(const KVString& dispatcherName)
    {
        if (CSlot* slot = Find(dispatcherName))
            return *slot;
        return Keep(dispatcherName, m_registry.Table(dispatcherName));
    }

    // The remembered slot, or a new one for an existing table; null, and
    // nothing remembered, when the dispatcher does not exist yet.
    CSlot* FindExisting(const KVString& dispatcherName)
    {
        if (CSlot* slot = Find(dispatcherName))
            return slot;
        Table* table = m_registry.FindTable(dispatcherName);
        return table != nullptr ? &Keep(dispatcherName, *table) : nullptr;
    }

    Registry& m_registry;
    std::array<CSlot, s_slots> m_slots;
    std::size_t m_nextSlot = 0;
};

#endif
