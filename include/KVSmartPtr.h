#ifndef KVSMARTPTR_H
#define KVSMARTPTR_H

#include "KVSmartUtils.h"

class KVSmartGrandParent
{
public:
    virtual ~KVSmartGrandParent() = default;
    virtual IKVSmartWrap* GetWrap() = 0;
};

template <class T>
class KVSmartParent : public KVSmartGrandParent
{
};

// A reference-counted handle: copies share the object, the last one deletes
// it. Using an empty handle throws the exception ThrowEmpty builds, which
// names the handle's own type.
template <class T, class LOCK = NOSCOPE_LOCK>
class KVSmartPtr : public KVSmartParent<T>
{
public:
    KVSmartPtr(T* object = nullptr) : m_wrap(object) {}

    KVSmartPtr(const KVSmartPtr& other) : KVSmartParent<T>(), m_wrap(other.m_wrap) { m_wrap.addref(); }

    KVSmartPtr& operator=(const KVSmartPtr& other)
    {
        if (this != &other)
        {
            // Count the new share before releasing the old one, so that
            // two handles of one object never pass through a zero count.
            KVSmartWrap<T> incoming(other.m_wrap);
            incoming.addref();
            m_wrap.unref();
            m_wrap = incoming;
        }
        return *this;
    }

    ~KVSmartPtr() override { Release(); }

    IKVSmartWrap* GetWrap() override { return &m_wrap; }

    virtual T* get() const
    {
        T* object = m_wrap.Object();
        if (object == nullptr)
            ThrowEmpty(KV_LOCATION("KVSmartPtr::get()"), 62102,
                       "Attempt to dereference an empty KVSmartPtr, see typeid in exception context");
        return object;
    }

    virtual bool IsValid() const { return m_wrap.Object() != nullptr; }

    [[noreturn]] virtual void ThrowEmpty(const char* context, unsigned long code, const char* message) const
    {
        throw KVSmartException<KVSmartPtr<T, LOCK>>(context, code, message);
    }

    T* operator->() const { return get(); }
    T& operator*() const { return *get(); }

protected:
    // A counter driven below zero by misuse must not escape a destructor.
    void Release() noexcept
    {
        try
        {
            m_wrap.unref();
        }
        catch (...)
        {
        }
    }

private:
    mutable KVSmartWrap<T> m_wrap;
};

#endif
