#ifndef TESTS_DISPATCH_DISPATCHTESTHANDLERS_H
#define TESTS_DISPATCH_DISPATCHTESTHANDLERS_H

#include "IFunc.h"
#include "messaging/CNXMessage.h"

#include <atomic>
#include <functional>
#include <memory>
#include <ostream>
#include <utility>

// A handler whose copies share one probe: how many copies are alive, how
// often any of them ran, and what they do when invoked.
template <class A>
class CProbeHandler : public IFuncRA<int, A>
{
public:
    struct CCounts
    {
        std::atomic<int> m_liveCopies {0};
        std::atomic<int> m_calls {0};
    };
    // The counts live on the heap, shared by every copy: a copy that the
    // name services destroy after the test's probe went out of scope (a
    // purge by an owner address a later fixture reuses) must not write into
    // a dead stack frame.
    struct CProbe
    {
        CProbe() = default;
        CProbe(const CProbe&) = delete;
        CProbe& operator=(const CProbe&) = delete;
        std::shared_ptr<CCounts> m_counts = std::make_shared<CCounts>();
        std::atomic<int>& m_liveCopies = m_counts->m_liveCopies;
        std::atomic<int>& m_calls = m_counts->m_calls;
    };
    using Body = std::function<int(A)>;

    CProbeHandler(CProbe& probe, const void* owner, Body body) : CProbeHandler(probe.m_counts, owner, std::move(body)) {}
    CProbeHandler(const CProbeHandler& other) : CProbeHandler(other.m_probe, other.m_owner, other.m_body) {}
    CProbeHandler& operator=(const CProbeHandler&) = delete;
    ~CProbeHandler() override { --m_probe->m_liveCopies; }

    int Invoke(A argument) override
    {
        ++m_probe->m_calls;
        return m_body(argument);
    }
    bool IsOwner(const void* object) override { return object == m_owner; }
    IFuncRA<int, A>* Clone() override { return new CProbeHandler(*this); }
    std::ostream& Print(std::ostream& out) override { return out << "probe" << std::endl; }

private:
    CProbeHandler(std::shared_ptr<CCounts> counts, const void* owner, Body body)
        : m_probe(std::move(counts)), m_owner(owner), m_body(std::move(body))
    {
        ++m_probe->m_liveCopies;
    }

    std::shared_ptr<CCounts> m_probe;
    const void* m_owner;
    Body m_body;
};

using CMessageProbe = CProbeHandler<CNXMessage&>;

#endif
