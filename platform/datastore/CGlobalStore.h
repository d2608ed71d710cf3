#ifndef DATASTORE_CGLOBALSTORE_H
#define DATASTORE_CGLOBALSTORE_H

#include "SPIDataStore.h"

// The one data store of the process, shared by every module that links the
// platform library.
class CGlobalStore
{
public:
    // The root of the process-wide store; every call returns a position of
    // the same store. The root element is named "Root".
    static SPIDataStoreIterator Get();
    // Removes every child of the root; for tests and tools that need a
    // fresh store.
    static void Clear();
};

#endif
