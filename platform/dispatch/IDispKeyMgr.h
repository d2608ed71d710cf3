#ifndef DISPATCH_IDISPKEYMGR_H
#define DISPATCH_IDISPKEYMGR_H

#include "KVString.h"
#include "NXSmartPtr.h"

#include <cstddef>
#include <cstdint>
#include <list>
#include <utility>
#include <vector>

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

// The keys a look-up by name found, in the key list's order. Kept by the
// caller from one look-up to the next: once its vectors have grown, a
// look-up allocates nothing for keys that fit the capacity of their slot.
template <class K>
class CDispKeyMatches
{
public:
    std::size_t Size() const { return m_size; }
    const K& operator[](std::size_t at) const { return m_keys[at]; }

    // For the key manager that fills it.
    void Clear()
    {
        m_size = 0;
        m_found.clear();
    }
    void Add(const K& key)
    {
        if (m_size == m_keys.size())
            m_keys.push_back(key);
        else
            m_keys[m_size] = key;
        ++m_size;
    }
    // The key manager's scratch: each key found with its place in the list.
    std::vector<std::pair<std::uint64_t, const K*>> m_found;

private:
    std::vector<K> m_keys;
    std::size_t m_size = 0;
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
    // The registered keys that can match one of `names` as bus addresses,
    // in registration order, each once: every key equal to one of them and
    // every pattern key ("*" for one token, a final ">" for one or more)
    // that matches one of them; every key when one of the names is itself a
    // pattern. Aliases are not followed. It looks at the keys that can
    // match, never at all of them, so a caller with many keys pays for the
    // few that match.
    virtual void GetMatchingKeys(const K* names, std::size_t count, CDispKeyMatches<K>& matches) = 0;
    // Diagnostics: fills info for a registered key (aliases not followed).
    virtual bool GetEntryInfo(const K& key, CDispEntryInfo<K>& info) = 0;
};

#endif
