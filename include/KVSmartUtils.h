#ifndef KVSMARTUTILS_H
#define KVSMARTUTILS_H

#include "KVException.h"
#include "KVLocation.h"

// Lock policy: nothing is locked. Handles sharing an object stay with one
// thread at a time; the counter is a plain int.
struct NOSCOPE_LOCK
{
};

// The reference-count wrapper of a handle, seen without its held type.
class IKVSmartWrap
{
public:
    virtual ~IKVSmartWrap() = default;
    virtual void addref() = 0;
    virtual void unref() = 0;
    virtual void Invalidate() = 0;
    virtual int* GetRefCount() = 0;
    virtual void* GetObject() = 0;
    virtual int* GetLiveness() = 0;
};

// Handles sharing one object hold copies of the same cell pointers. GCC 12
// cannot see that a count shared by two live handles is at least 2 and
// reports the second handle's release as a use after free.
#pragma GCC diagnostic push
#if defined(__GNUC__) && !defined(__clang__) && __GNUC__ >= 12
#pragma GCC diagnostic ignored "-Wuse-after-free"
#endif

// Held by value inside each handle; every handle sharing an object holds the
// same object pointer, counter cell and liveness cell.
template <class T>
class KVSmartWrap : public IKVSmartWrap
{
public:
    // The liveness cell holds 1 for a live object and 0 otherwise: a flag,
    // not the object's address, which could truncate to 0 in an int.
    explicit KVSmartWrap(T* object = nullptr)
        : m_object(object), m_refCount(new int(1)), m_liveness(new int(object != nullptr ? 1 : 0))
    {
    }

    // Copies take the three fields as they are; the owning handle counts.
    KVSmartWrap(const KVSmartWrap&) = default;
    KVSmartWrap& operator=(const KVSmartWrap&) = default;

    // The owning handle releases before it destroys its wrapper.
    ~KVSmartWrap() override = default;

    void addref() override
    {
        if (m_refCount == nullptr)
            throw KVSmartException<KVSmartWrap<T>>(KV_LOCATION("KVSmartWrap<_T>::addref()"), 0,
                                                   "attempt to addref an invalid object");
        ++*m_refCount;
    }

    void unref() override
    {
        if (m_refCount != nullptr)
        {
            --*m_refCount;
            if (*m_refCount == 0)
            {
                if (*m_liveness != 0)
                {
                    delete m_object;
                    m_object = nullptr;
                    *m_liveness = 0;
                }
                delete m_liveness;
                m_liveness = nullptr;
                delete m_refCount;
                m_refCount = nullptr;
            }
        }
        if (m_refCount != nullptr && *m_refCount < 0)
            throw KVSmartException<KVSmartWrap<T>>("unref", 0, "This object ref count decremented below 0");
    }

    void Invalidate() override
    {
        if (m_liveness != nullptr && *m_liveness != 0)
        {
            delete m_object;
            m_object = nullptr;
        }
        if (m_liveness != nullptr)
            *m_liveness = 0;
    }

    int* GetRefCount() override { return m_refCount; }
    void* GetObject() override { return Object(); }
    int* GetLiveness() override { return m_liveness; }

    T* Object() const { return (m_liveness != nullptr && *m_liveness != 0) ? m_object : nullptr; }

private:
    T* m_object;
    int* m_refCount;
    int* m_liveness;
};

#pragma GCC diagnostic pop

#endif
