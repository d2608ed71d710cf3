#ifndef SPIDATASTORE_H
#define SPIDATASTORE_H

#include "IDataStore.h"
#include "IDataStoreIterator.h"
#include "NXSmartPtr.h"

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

// Handles on the data store and its positions. Every forwarder calls get()
// first, so an empty handle raises
// KVSmartException<NXSmartPtr<IDataStoreIterator, NOSCOPE_LOCK>> (or the
// IDataStore one) with code 62102 before the store is touched. A handle and
// its copies stay with one thread; the store itself is safe to share.

namespace kvdatastore
{
// get() throws rather than return null; telling the compiler keeps its
// null-dereference analysis quiet on every forwarder. The qualified call is
// the handle's own get(), which never returns null.
template <class T>
T& Held(const NXSmartPtr<T, NOSCOPE_LOCK>& handle)
{
    T* held = handle.KVSmartPtr<T, NOSCOPE_LOCK>::get();
    if (held == nullptr)
        __builtin_unreachable();
    return *held;
}
} // namespace kvdatastore

class SPIDataStore : public NXSmartPtr<IDataStore, NOSCOPE_LOCK>
{
public:
    using Base = NXSmartPtr<IDataStore, NOSCOPE_LOCK>;

    SPIDataStore(IDataStore* store = nullptr) : Base(store) {}
    SPIDataStore(const Base& other) : Base(other) {}
    SPIDataStore(const SPIDataStore&) = default;
    ~SPIDataStore() override = default;

    virtual SPIDataStore operator=(const SPIDataStore& other)
    {
        Base::operator=(other);
        return *this;
    }

    virtual SPIDataStoreIterator GetRoot() const;
    virtual void Clear() const { Held().Clear(); }
    virtual std::string Dump() const { return Held().Dump(); }

private:
    IDataStore& Held() const { return kvdatastore::Held(*this); }
};

class SPIDataStoreIterator : public NXSmartPtr<IDataStoreIterator, NOSCOPE_LOCK>
{
public:
    using Base = NXSmartPtr<IDataStoreIterator, NOSCOPE_LOCK>;

    SPIDataStoreIterator(IDataStoreIterator* position = nullptr) : Base(position) {}
    SPIDataStoreIterator(const Base& other) : Base(other) {}
    SPIDataStoreIterator(const SPIDataStoreIterator&) = default;
    ~SPIDataStoreIterator() override = default;

    virtual SPIDataStore GetStore() const { return Held().GetStore(); }

    virtual SPIDataStoreIterator operator=(const SPIDataStoreIterator& other)
    {
        Base::operator=(other);
        return *this;
    }

    virtual SPIDataStoreIterator Find(std::string path) const { return Held().Find(std::move(path)); }
    virtual SPIDataStoreIterator Begin() const { return Held().Begin(); }

    // Moves this handle, not its copies, to the next sibling (or the
    // parent's End()) and returns the position it held before.
    virtual SPIDataStoreIterator operator++(int)
    {
        SPIDataStoreIterator previous(*this);
        Base::operator=(Held().Next());
        return previous;
    }

    virtual void Remove() const { Held().Remove(); }
    virtual SPIDataStoreIterator AddChild(std::string name, std::string value) const
    {
        return Held().AddChild(std::move(name), std::move(value));
    }
    virtual bool operator==(const SPIDataStoreIterator& other) const { return Held().IsEqual(other); }
    virtual bool operator!=(const SPIDataStoreIterator& other) const { return !Held().IsEqual(other); }
    virtual bool HasChildren() const { return Held().HasChildren(); }
    virtual SPIDataStoreIterator FirstChild() const { return Held().FirstChild(); }
    virtual SPIDataStoreIterator End() const { return Held().End(); }
    virtual std::string GetAttribute(const std::string& name) const { return Held().GetAttribute(name); }
    virtual void SetAttribute(const std::string& name, const std::string& value) const
    {
        Held().SetAttribute(name, value);
    }
    virtual void SetValue(const std::string& value) const { Held().SetValue(value); }
    virtual std::string GetValue() const { return Held().GetValue(); }

    virtual std::string GetName() const { return Held().GetName(); }
    virtual SPIDataStoreIterator GetParent() const { return Held().GetParent(); }
    virtual bool IsEnd() const { return Held().IsEnd(); }
    virtual std::size_t GetChildCount() const { return Held().GetChildCount(); }
    virtual bool HasAttribute(const std::string& name) const { return Held().HasAttribute(name); }
    virtual std::vector<std::string> GetAttributeNames() const { return Held().GetAttributeNames(); }
    virtual void RemoveChildren() const { Held().RemoveChildren(); }
    virtual std::string Dump() const { return Held().Dump(); }

private:
    IDataStoreIterator& Held() const { return kvdatastore::Held(*this); }
};

inline SPIDataStoreIterator SPIDataStore::GetRoot() const
{
    return Held().GetRoot();
}

#endif
