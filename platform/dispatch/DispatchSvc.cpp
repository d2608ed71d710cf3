#include "dispatch/DispatchSvc.h"

#include "dispatch/CDispNameMgr.h"
#include "dispatch/CGlobalNameAliases.h"

__thread CDispatchFrame* CDispatchFrame::s_top __attribute__((tls_model("initial-exec"))) = nullptr;

namespace
{
// One registry per argument type, in this library only. Leaked: threads may
// still dispatch or purge while the process exits.
template <class F>
CDispatchRegistry<F>& RegistryOf()
{
    static CDispatchRegistry<F>* s_registry = new CDispatchRegistry<F>;
    return *s_registry;
}
} // namespace

// Each thread keeps one view and hands out copies of its handle: a copy
// costs one increment of the handle's plain counter, which is sound because
// the copies stay on this thread (handles are single-thread objects). The
// thread's original goes at thread exit; copies that outlive it keep the view
// alive, and the view only refers to the registry, which is never destroyed.
template <class K, class R, class A>
NXSmartPtr<typename DispatchSvcTypenames<K, R, A>::NameMgr> DispatchSvcTypenames<K, R, A>::GetNameMgr()
{
    thread_local NXSmartPtr<NameMgr> s_nameMgr;
    // A caller may have invalidated the shared object through its copy.
    if (!s_nameMgr.IsValid())
        s_nameMgr = kvdispatch::Adopt<NameMgr>(std::make_unique<CDispNameMgr<Handler>>(RegistryOf<Handler>()));
    return s_nameMgr;
}

template <class K, class R, class A>
void DispatchSvcTypenames<K, R, A>::PurgeNameMgr_vp(void* owner)
{
    RegistryOf<Handler>().Purge(owner);
}

template struct DispatchSvcTypenames<KVString, int, CNXMessage&>;
template struct DispatchSvcTypenames<KVString, int, CNXXMLMsg2&>;
template struct DispatchSvcTypenames<KVString, int, SPIDataStoreIterator&>;

void DispatchSvcTypes::CreateGlobalNameAlias(const KVString& alias, const KVString& name)
{
    CGlobalNameAliases::Instance().Set(alias, name);
}

bool DispatchSvcTypes::RemoveGlobalNameAlias(const KVString& alias, const KVString& name)
{
    return CGlobalNameAliases::Instance().Remove(alias, name);
}
