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
