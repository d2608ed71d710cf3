#ifndef TESTS_DISPATCH_DISPATCHTESTHANDLERS_H
#define TESTS_DISPATCH_DISPATCHTESTHANDLERS_H

#include "IFunc.h"
#include "messaging/CNXMessage.h"

#include <atomic>
#include <functional>
#include <ostream>
#include <utility>

// A handler whose copies share one probe: how many copies are alive, how
// often any of them ran, and what they do when invoked.
template <class A>
class CProbeHandler : public IFuncRA<int, A>
{
public:
    struct CProbe
    {
        std::atomic<int> m_liveCopies {0};
        std::atomic<int> m_calls {0};
    };
    using Body = std::function<int(A)>;

    CProbeHandler(CProbe& probe, const void* owner, Body body) : m_probe(probe), m_owner(owner), m_body(std::move(body))
    {
        ++m_probe.m_liveCopies;
    }
    CProbeHandler(const CProbeHandler& other) : CProbeHandler(other.m_probe, other.m_owner, other.m_body) {}
    CProbeHandler& operator=(const CProbeHandler&) = delete;
    ~CProbeHandler() override { --m_probe.m_liveCopies; }

    int Invoke(A argument) override
    {
        ++m_probe.m_calls;
        return m_body(argument);
    }
    bool IsOwner(const void* object) override { return object == m_owner; }
    IFuncRA<int, A>* Clone() override { return new CProbeHandler(*this); }
    std::ostream& Print(std::ostream& out) override { return out << "probe" << std::endl; }

private:
    CProbe& m_probe;
    const void* m_owner;
    Body m_body;
};

using CMessageProbe = CProbeHandler<CNXMessage&>;

#endif
