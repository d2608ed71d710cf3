#ifndef DATASTORE_CDATASTORE_H
#define DATASTORE_CDATASTORE_H

#include "SPIDataStore.h"
#include "datastore/CStoreTree.h"

#include <memory>
#include <string>

// A view of one whole store; every view and position of a store shares its
// tree, which lives as long as the last of them.
class CDataStore : public IDataStore
{
public:
    explicit CDataStore(std::shared_ptr<CStoreTree> tree);

    // The root of a new, empty store of its own (the process-wide one is
    // CGlobalStore::Get()).
    static SPIDataStoreIterator Create(const std::string& rootName);

    SPIDataStoreIterator GetRoot() override;
    void Clear() override;
    std::string Dump() override;

private:
    const std::shared_ptr<CStoreTree> m_tree;
};

#endif
