#include "dispatch/DispatchSvc.h"

#include "dispatch/CDispNameMgr.h"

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

template <class K, class R, class A>
NXSmartPtr<typename DispatchSvcTypenames<K, R, A>::NameMgr> DispatchSvcTypenames<K, R, A>::GetNameMgr()
{
    return kvdispatch::Adopt<NameMgr>(std::make_unique<CDispNameMgr<Handler>>(RegistryOf<Handler>()));
}

template <class K, class R, class A>
void DispatchSvcTypenames<K, R, A>::PurgeNameMgr_vp(void* owner)
{
    RegistryOf<Handler>().Purge(owner);
}

template struct DispatchSvcTypenames<KVString, int, CNXMessage&>;
template struct DispatchSvcTypenames<KVString, int, CNXXMLMsg2&>;
template struct DispatchSvcTypenames<KVString, int, SPIDataStoreIterator&>;
