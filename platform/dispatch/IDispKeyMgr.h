#ifndef DISPATCH_IDISPKEYMGR_H
#define DISPATCH_IDISPKEYMGR_H

#include "KVString.h"
#include "NXSmartPtr.h"

#include <list>

// What a registration carries besides its handler. None of it changes how a
// dispatch is routed; it is kept so that tools can show who registered what.
template <class K>
struct CDispEntryInfo
{
    K m_key;
    K m_qualifier;
    K m_title;
    K m_display;
    K m_group;
    unsigned long m_flags = 0;
};

// The handlers of one dispatcher, one per key. F is the handler interface,
// IFuncRA<int, A&>.
template <class K, class F>
class IDispKeyMgr
{
public:
    virtual ~IDispKeyMgr() = default;

    // Runs the handler under key (or under the name key is an alias of) and
    // returns its result; DISPATCH_NO_HANDLER when there is none.
    virtual int Dispatch(const K& key, typename F::argument_type arg) = 0;
    virtual bool HasKey(const K& key) = 0;
    // Keeps handler.Clone() under `name`, with an empty qualifier; replaces
    // the handler a key already has.
    virtual void AddHandler(F& handler, const K& title, const K& display, const K& name, const K& group,
                            unsigned long flags) = 0;
    // Removes the entry of key when its qualifier matches; otherwise nothing.
    virtual void RemoveHandler(const K& key, const K& qualifier) = 0;
    // A copy of the registered keys in registration order, the caller's own.
    virtual NXSmartPtr<std::list<KVString>> GetKeys() = 0;
    // Diagnostics: fills info for a registered key (aliases not followed).
    virtual bool GetEntryInfo(const K& key, CDispEntryInfo<K>& info) = 0;
};

#endif
