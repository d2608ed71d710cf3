#ifndef FUNC_H
#define FUNC_H

#include "IFunc.h"
#include "KVTypeName.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <new>
#include <ostream>

// Binds an owner object and one of its member functions (virtual ones reach
// the most derived override) into a dispatcher handler.
template <class Owner, class R, class A>
class FuncRA : public IFuncRA<R, A>
{
public:
    using Function = R (Owner::*)(A);

    FuncRA(Owner* owner, Function function) : m_owner(owner), m_function(function) {}
    FuncRA(const FuncRA&) = default;
    ~FuncRA() override = default;

    R Invoke(A argument) override { return (m_owner->*m_function)(static_cast<A>(argument)); }

    bool IsOwner(const void* object) override { return object == static_cast<const void*>(m_owner); }

    IFuncRA<R, A>* Clone() override { return new (std::nothrow) FuncRA(m_owner, m_function); }

    virtual FuncRA& Assign(const FuncRA& other)
    {
        if (&other != this)
        {
            m_owner = other.m_owner;
            m_function = other.m_function;
        }
        return *this;
    }

    std::ostream& Print(std::ostream& out) override
    {
        out << "Object:" << kvtype::Name(typeid(Owner));
        out << ", address:" << std::hex << static_cast<const void*>(m_owner);
        out << ", return:" << kvtype::Name(typeid(R));
        out << ", dispatch:" << kvtype::Name(typeid(A));
        out << ", func:" << std::hex << CodeAddress();
        out << ", this:" << std::hex << static_cast<const void*>(this);
        return out << std::endl;
    }

private:
    // The address a call reaches. A member-function pointer of the Itanium
    // C++ ABI is a pair {function, this adjustment}; for a virtual function
    // the first word is 1 + the slot's offset in the vtable (on ARM the
    // adjustment carries the virtual flag instead), so the code address is
    // read from the owner's vtable, found through the adjusted owner.
    const void* CodeAddress() const
    {
        struct CItaniumMember
        {
            std::uintptr_t m_function;
            std::ptrdiff_t m_adjustment;
        };
        static_assert(sizeof(Function) == sizeof(CItaniumMember), "a member-function pointer of another ABI");
        CItaniumMember member;
        std::memcpy(&member, &m_function, sizeof(member));
#if defined(__arm__) || defined(__aarch64__)
        const bool isVirtual = (member.m_adjustment & 1) != 0;
        const std::ptrdiff_t adjustment = member.m_adjustment >> 1;
        const std::uintptr_t slot = member.m_function;
#else
        const bool isVirtual = (member.m_function & 1) != 0;
        const std::ptrdiff_t adjustment = member.m_adjustment;
        const std::uintptr_t slot = member.m_function - 1;
#endif
        if (!isVirtual)
            return reinterpret_cast<const void*>(member.m_function);
        if (m_owner == nullptr)
            return nullptr; // no vtable at hand
        const char* adjusted = reinterpret_cast<const char*>(m_owner) + adjustment;
        const char* vtable = nullptr;
        std::memcpy(&vtable, adjusted, sizeof(vtable));
        const void* code = nullptr;
        std::memcpy(&code, vtable + slot, sizeof(code));
        return code;
    }

    FuncRA& operator=(const FuncRA&) = delete;

    Owner* m_owner;
    Function m_function;
};

#endif
