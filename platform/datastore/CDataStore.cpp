#include "datastore/CDataStore.h"

CDataStore::CDataStore(std::shared_ptr<CStoreTree> tree) : m_tree(std::move(tree))
{
}

SPIDataStoreIterator CDataStore::Create(const std::string& rootName)
{
    auto tree = std::make_shared<CStoreTree>(rootName);
    // The position's shared pointer keeps the new tree alive after this function returns.
    return CStorePosition::Make(tree, tree->Root(), nullptr);
}

SPIDataStoreIterator CDataStore::GetRoot()
{
    return CStorePosition::Make(m_tree, m_tree->Root(), nullptr);
}

void CDataStore::Clear()
{
    m_tree->RemoveChildren(m_tree->Root());
}

std::string CDataStore::Dump()
{
    return m_tree->Render(m_tree->Root());
}
