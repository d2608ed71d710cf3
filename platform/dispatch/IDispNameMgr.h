#ifndef DISPATCH_IDISPNAMEMGR_H
#define DISPATCH_IDISPNAMEMGR_H

#include "dispatch/IDispKeyMgr.h"

// The dispatchers of one argument type, by name. D is the dispatcher name
// type, K the key type, F the handler interface IFuncRA<int, A&>.
template <class D, class K, class F>
class IDispNameMgr
{
public:
    virtual ~IDispNameMgr() = default;

    virtual int Dispatch(const D& dispatcherName, const K& key, typename F::argument_type arg) = 0;
    virtual void AddHandler(F& handler, const D& dispatcherName, const K& key, const K& qualifier,
                            unsigned long flags) = 0;
    virtual void RemoveHandler(const D& dispatcherName, const K& key, const K& qualifier) = 0;
    // The key manager of one dispatcher; its table is created on first use.
    virtual NXSmartPtr<IDispKeyMgr<K, F>> GetKeyMgr(const D& dispatcherName) = 0;
};

#endif
