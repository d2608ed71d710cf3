#ifndef DISPATCH_DISPATCHSVC_H
#define DISPATCH_DISPATCHSVC_H

#include "IFunc.h"
#include "KVString.h"
#include "NXSmartPtr.h"
#include "dispatch/DispatchCodes.h"
#include "dispatch/IDispKeyMgr.h"
#include "dispatch/IDispNameMgr.h"

class CNXMessage;
class CNXXMLMsg2;
class SPIDataStoreIterator;

// Modules built with hidden visibility must still bind to the one instance
// of each name manager inside the platform library.
#define VARO_DISPATCH_EXPORT __attribute__((visibility("default")))

// The name services of one argument type A. Each name manager is a
// process-wide singleton inside the platform library; the members are
// defined there, for A = CNXMessage&, CNXXMLMsg2& and SPIDataStoreIterator&
// (with K = KVString, R = int) only.
template <class K, class R, class A>
struct VARO_DISPATCH_EXPORT DispatchSvcTypenames
{
    using Handler = IFuncRA<R, A>;
    using NameMgr = IDispNameMgr<K, K, Handler>;
    using KeyMgr = IDispKeyMgr<K, Handler>;

    // A copy of the calling thread's own handle (one counter increment). The
    // handle and its copies stay with the calling thread.
    static NXSmartPtr<NameMgr> GetNameMgr();
    // Removes every handler whose IsOwner(owner) is true from every
    // dispatcher of this argument type. On return no such handler runs on
    // another thread, and none runs again (the calling thread's own running
    // handlers are not waited for).
    static void PurgeNameMgr_vp(void* owner);
};

extern template struct DispatchSvcTypenames<KVString, int, CNXMessage&>;
extern template struct DispatchSvcTypenames<KVString, int, CNXXMLMsg2&>;
extern template struct DispatchSvcTypenames<KVString, int, SPIDataStoreIterator&>;

struct VARO_DISPATCH_EXPORT DispatchSvcTypes
{
    // From now on, in every dispatcher of every argument type, a key `alias`
    // without a handler of its own reaches the handler under `name`. A later
    // call for the same alias names its new target.
    static void CreateGlobalNameAlias(const KVString& alias, const KVString& name);
    // Withdraws `alias` while it names `name`, so that the owner of an alias
    // can take back its own without undoing one made for the same alias
    // since. True when it was withdrawn.
    static bool RemoveGlobalNameAlias(const KVString& alias, const KVString& name);
};

#endif
