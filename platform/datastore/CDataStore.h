#ifndef DATASTORE_CDATASTORE_H
#define DATASTORE_CDATASTORE_H

#include "SPIDataStore.h"
#include "datastore/CStoreTree.h"

#include <memory>
#include <string>

// A store and its positions are one component: each hands out the other,
// so both are declared here.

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

// A position in a CStoreTree: a node and the node whose children it walks,
// or, with no node, the past-the-end position of that parent's children.
// The root has no parent; stepping past it gives a past-the-end position
// without a parent.
class CStorePosition : public IDataStoreIterator
{
public:
    // Codes of the failures raised here; the same values as
    // ERR_INVALID_ARGUMENT and ERR_INVALID_STATE.
    static constexpr unsigned long s_invalidArgumentCode = 0x1001;
    static constexpr unsigned long s_invalidStateCode = 0x100C;

    CStorePosition(std::shared_ptr<CStoreTree> tree, StoreNodePtr node, StoreNodePtr parent);

    static SPIDataStoreIterator Make(const std::shared_ptr<CStoreTree>& tree, StoreNodePtr node,
                                     StoreNodePtr parent);

    SPIDataStore GetStore() override;
    SPIDataStoreIterator GetParent() override;
    std::string GetName() override;
    bool IsEnd() override;

    SPIDataStoreIterator Find(std::string path) override;
    SPIDataStoreIterator Begin() override;
    SPIDataStoreIterator FirstChild() override;
    SPIDataStoreIterator End() override;
    SPIDataStoreIterator Next() override;
    bool IsEqual(const SPIDataStoreIterator& other) override;

    bool HasChildren() override;
    std::size_t GetChildCount() override;
    SPIDataStoreIterator AddChild(std::string name, std::string value) override;
    void Remove() override;
    void RemoveChildren() override;

    std::string GetValue() override;
    void SetValue(const std::string& value) override;
    std::string GetAttribute(const std::string& name) override;
    bool HasAttribute(const std::string& name) override;
    void SetAttribute(const std::string& name, const std::string& value) override;
    std::vector<std::string> GetAttributeNames() override;

    std::string Dump() override;

private:
    // The node, or a KVException naming `operation` on a past-the-end position.
    const StoreNodePtr& Node(const char* operation) const;
    SPIDataStoreIterator At(StoreNodePtr node, StoreNodePtr parent) const;

    const std::shared_ptr<CStoreTree> m_tree;
    const StoreNodePtr m_node;
    const StoreNodePtr m_parent;
};

#endif
