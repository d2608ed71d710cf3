#ifndef IDATASTORE_H
#define IDATASTORE_H

#include <string>

class SPIDataStoreIterator;

// A whole data store, as reached from any of its positions.
class IDataStore
{
public:
    virtual ~IDataStore() = default;

    virtual SPIDataStoreIterator GetRoot() = 0;
    // Removes every child of the root; positions already taken stay usable.
    virtual void Clear() = 0;
    // The whole store as indented XML, for diagnostics.
    virtual std::string Dump() = 0;
};

#endif
