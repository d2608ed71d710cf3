#ifndef DISPATCH_CGLOBALNAMEALIASES_H
#define DISPATCH_CGLOBALNAMEALIASES_H

#include "CMutex.h"
#include "KVString.h"

#include <unordered_map>

// The process-wide alias table shared by the name managers of every argument
// type. One level only: the target of an alias is looked up as a plain key.
class CGlobalNameAliases
{
public:
    static CGlobalNameAliases& Instance();

    void Set(const KVString& alias, const KVString& name);
    // Withdraws alias while it names `name`; true when it did.
    bool Remove(const KVString& alias, const KVString& name);
    // True, with the target in name, when alias is an alias.
    bool Resolve(const KVString& alias, KVString& name) const;

private:
    CGlobalNameAliases() = default;

    mutable CSharedMutex m_mutex;
    std::unordered_map<KVString, KVString> m_targets GUARDED_BY(m_mutex);
};

#endif
