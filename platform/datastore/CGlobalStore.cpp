#include "datastore/CGlobalStore.h"

#include "datastore/CDataStore.h"

namespace
{
// Leaked on purpose: threads of other modules may still reach the store
// while static objects are destroyed at exit.
IDataStore& GlobalStore()
{
    static IDataStore* const s_store = new CDataStore(std::make_shared<CStoreTree>("Root"));
    return *s_store;
}
} // namespace

SPIDataStoreIterator CGlobalStore::Get()
{
    return GlobalStore().GetRoot();
}

void CGlobalStore::Clear()
{
    GlobalStore().Clear();
}

CMutex CGlobalStore::s_recordLock;

bool CGlobalStore::WithChild(const std::string& name, bool add, const std::function<void(SPIDataStoreIterator&)>& visit)
{
    CLockGuard guard(s_recordLock);
    SPIDataStoreIterator root = Get();
    SPIDataStoreIterator child = root.Find(name);
    if (child == root.End())
    {
        if (!add)
            return false;
        root.AddChild(name, "");
        child = root.Find(name);
    }
    visit(child);
    return true;
}
