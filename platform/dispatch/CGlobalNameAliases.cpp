/*
 * Keeps alias-to-name pairs under a reader-writer lock; the registry consults them only when a key
 * has no entry of its own.
 */
#include "dispatch/CGlobalNameAliases.h"

#include "dispatch/DispatchSvc.h"

#include <mutex>

CGlobalNameAliases& CGlobalNameAliases::Instance()
{
    // Leaked: threads may still dispatch while the process exits.
    static CGlobalNameAliases* s_instance = new CGlobalNameAliases;
    return *s_instance;
}

void CGlobalNameAliases::Set(const KVString& alias, const KVString& name)
{
    std::unique_lock<std::shared_mutex> lock(m_mutex);
    // Setting an alias again replaces its target.
    m_targets[alias] = name;
}

bool CGlobalNameAliases::Resolve(const KVString& alias, KVString& name) const
{
    std::shared_lock<std::shared_mutex> lock(m_mutex);
    auto found = m_targets.find(alias);
    if (found == m_targets.end())
        return false;
    // Copied while the lock is held, because Set may overwrite the stored string once it is
    // released.
    name = found->second;
    return true;
}

void DispatchSvcTypes::CreateGlobalNameAlias(const KVString& alias, const KVString& name)
{
    CGlobalNameAliases::Instance().Set(alias, name);
}
