#ifndef IFUNC_H
#define IFUNC_H

#include <iosfwd>

class IFuncBase
{
public:
    virtual ~IFuncBase() = default;
    virtual std::ostream& Print(std::ostream& out) = 0;
};

// The handler interface the dispatcher calls; A is the argument type as
// passed (a reference, such as CNXMessage&).
template <class R, class A>
class IFuncRA : public IFuncBase
{
public:
    using result_type = R;
    using argument_type = A;

    virtual R Invoke(A argument) = 0;
    virtual bool IsOwner(const void* object) = 0;
    // A heap copy for the dispatcher to keep; null when no memory is left.
    virtual IFuncRA* Clone() = 0;
};

#endif
