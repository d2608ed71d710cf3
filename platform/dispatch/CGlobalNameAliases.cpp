/*
 * Keeps one alias-to-name map behind a shared mutex: changes lock it exclusively, while look-ups
 * can run side by side.
 */
#include "dispatch/CGlobalNameAliases.h"

CGlobalNameAliases& CGlobalNameAliases::Instance()
{
    // Leaked: threads may still dispatch while the process exits.
    static CGlobalNameAliases* s_instance = new CGlobalNameAliases;
    return *s_instance;
}

void CGlobalNameAliases::Set(const KVString& alias, const KVString& name)
{
    CLockGuard lock(m_mutex);
    m_targets[alias] = name;
}

bool CGlobalNameAliases::Remove(const KVString& alias, const KVString& name)
{
    CLockGuard lock(m_mutex);
    auto found = m_targets.find(alias);
    // After Set(a, x) and Set(a, y), Remove(a, x) returns false and a keeps y.
    if (found == m_targets.end() || found->second != name)
        return false;
    m_targets.erase(found);
    return true;
}

bool CGlobalNameAliases::Resolve(const KVString& alias, KVString& name) const
{
    CSharedLock lock(m_mutex);
    auto found = m_targets.find(alias);
    if (found == m_targets.end())
        return false;
    // Copied under the lock, since a later Set or Remove may change the entry; a miss leaves name
    // untouched.
    name = found->second;
    return true;
}
