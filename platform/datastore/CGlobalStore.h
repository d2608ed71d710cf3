#ifndef DATASTORE_CGLOBALSTORE_H
#define DATASTORE_CGLOBALSTORE_H

#include "CMutex.h"
#include "SPIDataStore.h"

#include <functional>
#include <string>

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

    // Runs `visit` on the child `name` of the root under the store's record
    // lock, so that a look at a record's children and the changes made from
    // what it found are one step for every caller that goes through here
    // (each position call alone is atomic, a sequence of them is not).
    // With `add`, the child is added first when the root has none; without,
    // `visit` runs only on a child that is there. False when it did not run.
    // `visit` must not call WithChild again.
    static bool WithChild(const std::string& name, bool add, const std::function<void(SPIDataStoreIterator&)>& visit)
        EXCLUDES(s_recordLock);

private:
    static CMutex s_recordLock;
};

#endif
