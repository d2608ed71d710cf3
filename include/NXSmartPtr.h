#ifndef NXSMARTPTR_H
#define NXSMARTPTR_H

#include "KVSmartPtr.h"

// The handle the framework's factories return; its empty-handle exception
// names NXSmartPtr<T, LOCK>, also for every class derived from it.
template <class T, class LOCK = NOSCOPE_LOCK>
class NXSmartPtr : public KVSmartPtr<T, LOCK>
{
public:
    NXSmartPtr(T* object = nullptr) : KVSmartPtr<T, LOCK>(object) {}
    NXSmartPtr(const NXSmartPtr&) = default;
    NXSmartPtr& operator=(const NXSmartPtr&) = default;
    ~NXSmartPtr() override = default;

    [[noreturn]] void ThrowEmpty(const char* context, unsigned long code, const char* message) const override
    {
        throw KVSmartException<NXSmartPtr<T, LOCK>>(context, code, message);
    }
};

#endif
