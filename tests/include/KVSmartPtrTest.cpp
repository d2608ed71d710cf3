#include "KVException.h"
#include "NXSmartPtr.h"

#include <gtest/gtest.h>

#include <string>

namespace
{
// Counts its own destructions so a test can tell "deleted once" from
// "deleted twice" or "leaked".
struct CTracked
{
    // The counter lies outside the object and must outlive it, since the destructor writes through
    // this pointer.
    explicit CTracked(int* deletions) : m_deletions(deletions) {}
    virtual ~CTracked() { ++*m_deletions; }
    int* m_deletions;
};

using Handle = KVSmartPtr<CTracked, NOSCOPE_LOCK>;
using NXHandle = NXSmartPtr<CTracked, NOSCOPE_LOCK>;

// GoogleTest makes a new fixture for each test, so the counter starts at 0. A pointer from Make
// has no owner until a handle or wrapper takes it.
class KVSmartPtrTest : public ::testing::Test
{
protected:
    int m_deletions = 0;
    CTracked* Make() { return new CTracked(&m_deletions); }
};

TEST_F(KVSmartPtrTest, EmptyHandleThrowsNamingItsType)
{
    const Handle empty;
    EXPECT_FALSE(empty.IsValid());
    try
    {
        empty.get();
        // FAIL records the failure and returns without throwing, so the handler below sees only
        // what get() throws.
        FAIL() << "get() on an empty handle returned";
    }
    catch (const CNXException& error)
    {
        EXPECT_EQ(error.GetErrorCode(), 62102u);
        const std::string context = error.GetErrorContext();
        EXPECT_NE(context.find("KVSmartPtr::get()"), std::string::npos) << context;
        EXPECT_NE(context.find("{KVSmartPtr<"), std::string::npos) << context;
        EXPECT_EQ(context.back(), '}');
        EXPECT_STREQ(error.what(), "Attempt to dereference an empty KVSmartPtr, see typeid in exception context");
    }
}

TEST_F(KVSmartPtrTest, EmptyNXHandleNamesNXSmartPtr)
{
    // Here the failure comes through operator->, and both the exception type and the context must
    // name NXSmartPtr rather than KVSmartPtr.
    const NXHandle empty;
    try
    {
        (void)empty->m_deletions;
        FAIL() << "operator-> on an empty handle returned";
    }
    catch (const KVSmartException<NXHandle>& error)
    {
        const std::string context = error.GetErrorContext();
        EXPECT_NE(context.find("{NXSmartPtr<"), std::string::npos) << context;
        EXPECT_NE(context.find("NOSCOPE_LOCK>}"), std::string::npos) << context;
    }
}

TEST_F(KVSmartPtrTest, LastHandleDeletesOnceAndCopiesShare)
{
    {
        // The count goes from 1 to 2 with the copy, back to 1 when the copy ends, and to 0 at the
        // closing brace, where the object is deleted.
        Handle first(Make());
        {
            Handle copy(first);
            EXPECT_EQ(copy.get(), first.get());
            EXPECT_EQ(*first.GetWrap()->GetRefCount(), 2);
        }
        EXPECT_EQ(m_deletions, 0);
        EXPECT_EQ(*first.GetWrap()->GetRefCount(), 1);
    }
    EXPECT_EQ(m_deletions, 1);
}

TEST_F(KVSmartPtrTest, AssignmentReleasesTheOldObject)
{
    Handle a(Make());
    Handle b(Make());
    Handle sameAsA(a);

    Handle& alsoA = a; // a plain `a = a` is refused by clang's -Wself-assign-overloaded
    a = alsoA;         // self-assignment leaves the count alone
    EXPECT_EQ(*a.GetWrap()->GetRefCount(), 2);

    a = sameAsA; // sharing the same object already: nothing deleted
    EXPECT_EQ(m_deletions, 0);
    EXPECT_EQ(*a.GetWrap()->GetRefCount(), 2);

    sameAsA = b; // a keeps the first object alive
    EXPECT_EQ(m_deletions, 0);
    a = b; // last reference to the first object goes
    EXPECT_EQ(m_deletions, 1);
    EXPECT_EQ(*b.GetWrap()->GetRefCount(), 3);
}

TEST_F(KVSmartPtrTest, InvalidateEmptiesEverySharingHandle)
{
    {
        Handle a(Make());
        Handle b(a);
        // The object goes although two handles remain; b notices through the state it shares with
        // a.
        a.GetWrap()->Invalidate();
        EXPECT_EQ(m_deletions, 1);
        EXPECT_FALSE(b.IsValid());
        EXPECT_TRUE(b.GetWrap()->GetObject() == nullptr);
        EXPECT_THROW(b.get(), CNXException);
    }
    EXPECT_EQ(m_deletions, 1); // the handles free their cells, nothing more
}

TEST_F(KVSmartPtrTest, HandleFromNullFreesItsCells)
{
    // Under ASan a leaked cell or a delete of the null object shows here.
    Handle empty(nullptr);
    Handle copy(empty);
    // Handles without an object are counted like others: two of them give 2, while the liveness
    // reads 0.
    EXPECT_EQ(*empty.GetWrap()->GetRefCount(), 2);
    EXPECT_EQ(*empty.GetWrap()->GetLiveness(), 0);
}

TEST_F(KVSmartPtrTest, WrapperFailuresRaiseWithCodeZero)
{
    // The wrapper begins with a count of 1, so a single unref releases the object.
    KVSmartWrap<CTracked> wrap(Make());
    wrap.unref(); // the count reaches 0: the object goes, the cells are freed
    EXPECT_EQ(m_deletions, 1);
    try
    {
        wrap.addref();
        FAIL() << "addref on a released wrapper returned";
    }
    catch (const CNXException& error)
    {
        // The handle's get() raises with 62102, but the wrapper's own failures carry 0.
        EXPECT_EQ(error.GetErrorCode(), 0u);
        EXPECT_STREQ(error.what(), "attempt to addref an invalid object");
        EXPECT_NE(error.GetErrorContext().find("KVSmartWrap<_T>::addref()"), std::string::npos);
    }
}

TEST(KVSmartException, TypeNameIsComputedOnceAndShared)
{
    const std::string* first = &KVSmartException<NXHandle>::TypeName();
    const std::string* second = &KVSmartException<NXHandle>::TypeName();
    // Compares addresses, not text: both calls must return the same string object.
    EXPECT_EQ(first, second);
    KVSmartException<NXHandle> a("x", 1, "m");
    KVSmartException<NXHandle> b("y", 2, "n");
    // substr(1) drops the one-letter contexts "x" and "y"; what is left is the type part, which
    // must be the same for both.
    EXPECT_EQ(a.GetErrorContext().substr(1), b.GetErrorContext().substr(1));
}
} // namespace
