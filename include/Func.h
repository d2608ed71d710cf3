#ifndef FUNC_H
#define FUNC_H

#include "IFunc.h"
#include "KVTypeName.h"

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
        // A member-function pointer has no portable code address; its first
        // word is the function's address (or vtable slot for a virtual one).
        void* code = nullptr;
        std::memcpy(&code, &m_function, sizeof(code) < sizeof(m_function) ? sizeof(code) : sizeof(m_function));
        out << "Object:" << kvtype::Name(typeid(Owner));
        out << ", address:" << std::hex << static_cast<const void*>(m_owner);
        out << ", return:" << kvtype::Name(typeid(R));
        out << ", dispatch:" << kvtype::Name(typeid(A));
        out << ", func:" << std::hex << code;
        out << ", this:" << std::hex << static_cast<const void*>(this);
        return out << std::endl;
    }

private:
    FuncRA& operator=(const FuncRA&) = delete;

    Owner* m_owner;
    Function m_function;
};

#endif
