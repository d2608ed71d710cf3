/*
 * Tests the functor that binds an object to one of its member functions and calls it through the
 * IFuncRA interface. The small classes here are built so that a wrong override or a wrong object
 * address changes the result. The first tests cover calling, cloning, ownership and assignment.
 * The later ones read the line Print writes, and compare its function address with the one GCC
 * resolves for the same binding.
 */
#include "Func.h"

#include <gtest/gtest.h>

#include <memory>
#include <sstream>

namespace
{
struct CArgument
{
    int m_value = 0;
};

class CBase
{
public:
    virtual ~CBase() = default;
    virtual int Handle(CArgument& argument) { return argument.m_value; }
    // Not virtual, so a pointer to it holds a code address directly, where one to Handle needs a
    // vtable lookup.
    int Plain(CArgument& argument) { return argument.m_value + 100; }
};

// A second base shifts CDerived's CBase part, so the bound member pointer
// must carry an object adjustment to reach the right override.
class COther
{
public:
    virtual ~COther() = default;
    int m_padding[4] = {};
};

class CDerived : public COther, public CBase
{
public:
    // Reading m_padding ties the last digit to a correct this pointer: a value of 4 with zeroed
    // padding gives 4 * 10 + 1 = 41.
    int Handle(CArgument& argument) override { return argument.m_value * 10 + (m_padding[0] == 0 ? 1 : 2); }
};

using Functor = FuncRA<CBase, int, CArgument&>;

TEST(FuncRA, InvokesTheMostDerivedOverride)
{
    CDerived derived;
    Functor functor(&derived, &CBase::Handle);
    CArgument argument {4};
    // CBase::Handle would answer 4, so 41 shows that the override ran.
    EXPECT_EQ(functor.Invoke(argument), 41);
}

TEST(FuncRA, CloneOutlivesItsOriginal)
{
    CDerived derived;
    // Held through the interface, so the clone is called and deleted without its concrete type.
    // The caller owns what Clone returns.
    std::unique_ptr<IFuncRA<int, CArgument&>> clone;
    {
        Functor original(&derived, &CBase::Handle);
        clone.reset(original.Clone());
    }
    ASSERT_TRUE(clone);
    CArgument argument {2};
    EXPECT_EQ(clone->Invoke(argument), 21);
    // The functor was bound through a CBase pointer, and the CBase part does not start where the
    // whole object does, so the cast supplies the matching address.
    EXPECT_TRUE(clone->IsOwner(static_cast<CBase*>(&derived)));
}

TEST(FuncRA, IsOwnerOnlyForTheBoundObject)
{
    CBase owner;
    CBase other;
    Functor functor(&owner, &CBase::Handle);
    EXPECT_TRUE(functor.IsOwner(&owner));
    EXPECT_FALSE(functor.IsOwner(&other));
    EXPECT_FALSE(functor.IsOwner(nullptr));
}

TEST(FuncRA, AssignCopiesUnlessSelf)
{
    CBase first;
    CBase second;
    Functor a(&first, &CBase::Handle);
    Functor b(&second, &CBase::Handle);
    a.Assign(a);
    EXPECT_TRUE(a.IsOwner(&first));
    a.Assign(b);
    EXPECT_TRUE(a.IsOwner(&second));
}

TEST(FuncRA, PrintWritesOneLineWithItsItemsInOrder)
{
    CDerived derived;
    Functor functor(&derived, &CBase::Handle);
    std::ostringstream out;
    functor.Print(out);
    const std::string line = out.str();
    // rfind with position 0 can match only at the start, which makes this a prefix test.
    ASSERT_EQ(line.rfind("Object:", 0), 0u) << line;
    std::size_t at = 0;
    for (const char* item : {"CBase", ", address:", ", return:int", ", dispatch:", "CArgument", ", func:", ", this:"})
    {
        const std::size_t found = line.find(item, at);
        ASSERT_NE(found, std::string::npos) << item << " missing after " << at << " in " << line;
        // The next search starts here, so an item that appears only before its predecessor counts
        // as missing.
        at = found;
    }
    // The first newline must also be the last character, which rules out both a second line and a
    // missing line end.
    EXPECT_EQ(line.find('\n'), line.size() - 1);
}

// The text after ", func:" in the line that Print writes.
template <class Owner>
std::string PrintedFunction(Owner* owner, int (Owner::*function)(CArgument&))
{
    FuncRA<Owner, int, CArgument&> functor(owner, function);
    std::ostringstream out;
    functor.Print(out);
    const std::string line = out.str();
    // The 7 skips the characters of ", func:" itself, leaving the text up to ", this:".
    const std::size_t from = line.find(", func:") + 7;
    return line.substr(from, line.find(", this:") - from);
}

// What the compiler itself finds a bound member function to call (GCC's
// extension, which looks a virtual function up in the object's vtable).
template <class Owner>
std::string CalledFunction(Owner* owner, int (Owner::*function)(CArgument&))
{
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wpmf-conversions"
#pragma GCC diagnostic ignored "-Wpedantic"
    const void* code = reinterpret_cast<const void*>(owner->*function);
#pragma GCC diagnostic pop
    std::ostringstream out;
    // Addresses are compared as text, so Print has to format one just as a stream writes a const
    // void pointer.
    out << std::hex << code;
    return out.str();
#else
    (void)owner;
    (void)function;
    return std::string();
#endif
}

TEST(FuncRA, PrintWritesTheCodeAddressTheCallReaches)
{
#if !defined(__GNUC__) || defined(__clang__)
    // The skip returns from the test, so the empty strings CalledFunction gives on other compilers
    // are never compared.
    GTEST_SKIP() << "the expected addresses come from a GCC extension";
#endif
    CBase base;
    CDerived derived;
    CBase* derivedAsBase = &derived;
    struct CCase
    {
        const char* m_name;
        std::string m_printed;
        std::string m_called;
    };
    // The last case names CDerived explicitly because the pointer's own class is CBase and
    // deduction would conflict. The conversion to a CDerived member pointer adds the object
    // adjustment under test.
    const CCase cases[] = {
        {"non-virtual member", PrintedFunction(&base, &CBase::Plain), CalledFunction(&base, &CBase::Plain)},
        {"virtual member of the owner's own class", PrintedFunction(&base, &CBase::Handle),
         CalledFunction(&base, &CBase::Handle)},
        {"override reached through a base", PrintedFunction(derivedAsBase, &CBase::Handle),
         CalledFunction(derivedAsBase, &CBase::Handle)},
        {"base's virtual bound in the derived class (adjusted owner)",
         PrintedFunction<CDerived>(&derived, &CBase::Handle), CalledFunction<CDerived>(&derived, &CBase::Handle)},
    };
    for (const CCase& c : cases)
    {
        SCOPED_TRACE(c.m_name);
        EXPECT_EQ(c.m_printed, c.m_called);
        // With the Itanium C++ ABI on x86-64, Handle follows two destructor slots, so its raw
        // member pointer holds 16 + 1, printed as "0x11": four characters, which this rejects.
        EXPECT_GT(c.m_printed.size(), 4u) << "a vtable slot, not a code address";
    }
}
} // namespace
