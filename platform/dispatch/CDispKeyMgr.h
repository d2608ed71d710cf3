/*
 * Fixes one dispatcher's table, so that callers pass only keys: each call goes straight to the
 * registry with that table. The view keeps no entries and takes no lock itself; the registry locks
 * the table per call, so two calls in a row may see different entries.
 */
#ifndef DISPATCH_CDISPKEYMGR_H
#define DISPATCH_CDISPKEYMGR_H

#include "dispatch/CDispatchRegistry.h"
#include "dispatch/IDispKeyMgr.h"

// The key manager handed out for one dispatcher: a small view of its table
// in the process-wide registry. Deleting it leaves the registry untouched.
template <class F>
class CDispKeyMgr final : public IDispKeyMgr<KVString, F>
{
public:
    using Registry = CDispatchRegistry<F>;

    CDispKeyMgr(Registry& registry, typename Registry::CTable& table) : m_registry(registry), m_table(table) {}

    int Dispatch(const KVString& key, typename F::argument_type arg) override
    {
        // Passes no hint, so even a repeated key takes the table's shared lock.
        return m_registry.Dispatch(&m_table, key, static_cast<typename F::argument_type>(arg));
    }

    bool HasKey(const KVString& key) override { return m_registry.HasKey(&m_table, key); }

    void AddHandler(F& handler, const KVString& title, const KVString& display, const KVString& name,
                    const KVString& group, unsigned long flags) override
    {
        // `name` becomes the entry's key and the qualifier stays empty, so RemoveHandler must be
        // given an empty qualifier to take it out.
        m_registry.AddHandler(m_table, handler, CDispEntryInfo<KVString>{name, KVString(), title, display, group, flags});
    }

    void RemoveHandler(const KVString& key, const KVString& qualifier) override
    {
        m_registry.RemoveHandler(m_table, key, qualifier);
    }

    NXSmartPtr<std::list<KVString>> GetKeys() override { return m_registry.GetKeys(m_table); }

    void GetMatchingKeys(const KVString* names, std::size_t count, CDispKeyMatches<KVString>& matches) override
    {
        m_registry.GetMatchingKeys(m_table, names, count, matches);
    }

    bool GetEntryInfo(const KVString& key, CDispEntryInfo<KVString>& info) override
    {
        return m_registry.GetEntryInfo(m_table, key, info);
    }

private:
    Registry& m_registry;
    typename Registry::CTable& m_table;
};

#endif
