#ifndef DISPATCH_CDISPNAMEMGR_H
#define DISPATCH_CDISPNAMEMGR_H

#include "dispatch/CDispKeyMgr.h"
#include "dispatch/IDispNameMgr.h"

// The name manager handed out by GetNameMgr: a small view of the
// process-wide registry of one argument type. Deleting it leaves the
// registry untouched.
template <class F>
class CDispNameMgr final : public IDispNameMgr<KVString, KVString, F>
{
public:
    using Registry = CDispatchRegistry<F>;

    explicit CDispNameMgr(Registry& registry) : m_registry(registry) {}

    int Dispatch(const KVString& dispatcherName, const KVString& key, typename F::argument_type arg) override
    {
        return m_registry.Dispatch(m_registry.FindTable(dispatcherName), key,
                                   static_cast<typename F::argument_type>(arg));
    }

    void AddHandler(F& handler, const KVString& dispatcherName, const KVString& key, const KVString& qualifier,
                    unsigned long flags) override
    {
        m_registry.AddHandler(m_registry.Table(dispatcherName), handler,
                              CDispEntryInfo<KVString>{key, qualifier, KVString(), KVString(), KVString(), flags});
    }

    void RemoveHandler(const KVString& dispatcherName, const KVString& key, const KVString& qualifier) override
    {
        if (typename Registry::CTable* table = m_registry.FindTable(dispatcherName))
            m_registry.RemoveHandler(*table, key, qualifier);
    }

    NXSmartPtr<IDispKeyMgr<KVString, F>> GetKeyMgr(const KVString& dispatcherName) override
    {
        return kvdispatch::Adopt<IDispKeyMgr<KVString, F>>(
            std::make_unique<CDispKeyMgr<F>>(m_registry, m_registry.Table(dispatcherName)));
    }

private:
    Registry& m_registry;
};

#endif
