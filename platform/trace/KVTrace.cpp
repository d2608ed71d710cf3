#include "trace/KVTrace.h"

#include "trace/CTraceLine.h"
#include "trace/CTraceRegistry.h"

#include <cstring>
#include <string_view>

namespace
{
// Shared by every disabled message: its insertions only read the null line.
// Never destroyed, for threads that still trace during exit.
IKVStream& DisabledStream()
{
    static IKVStream& s_disabled = *new IKVStream;
    return s_disabled;
}
} // namespace

// ---------------------------------------------------------------- IKVStream

IKVStream::~IKVStream() = default;

std::ostream& IKVStream::GetStream()
{
    if (m_line)
        return m_line->Out();
    // One per thread: even a stream that writes nothing changes its state
    // flags on every insertion.
    thread_local std::ostream s_discard(nullptr);
    return s_discard;
}

std::ostream& IKVStream::LineStream() { return m_line->Out(); }

void IKVStream::Apply(Manipulator manipulator)
{
    try
    {
        m_line->Apply(manipulator);
    }
    catch (...)
    {
        // A line that cannot be written is lost; the traced method goes on.
    }
}

// ------------------------------------------------------------- KVTraceScope

struct KVTraceScope::CState
{
    CState(std::string_view instance, std::string_view scope) : m_line(instance, scope) {}

    IKVStream& Begin(long level)
    {
        m_line.Start(level);
        m_stream.m_line = &m_line;
        return m_stream;
    }

    CTraceLine m_line;
    IKVStream m_stream;
    bool m_entered = false;
};

KVTraceScope::KVTraceScope(const KVString& traceInstance, const KVString& scopeName, long level)
    : m_state(nullptr), m_level(level)
{
    const TraceLevelSet anyLevels = CTraceRegistry::AnyLevels();
    if (anyLevels == 0)
        return;
    try
    {
        if ((anyLevels & TraceLevelBit(level)) != 0 && CTraceRegistry::Get().IsEnabled(traceInstance, level))
        {
            m_state = new CState(traceInstance, scopeName);
            m_state->m_line.Write(level, "entry");
            m_state->m_entered = true;
            return;
        }
        KeepNames(traceInstance, scopeName);
    }
    catch (...)
    {
        // Out of memory while tracing: the scope stays silent.
    }
}

void KVTraceScope::KeepNames(const std::string& traceInstance, const std::string& scopeName)
{
    if (traceInstance.size() + scopeName.size() > s_keptNamesSize)
    {
        m_state = new CState(traceInstance, scopeName);
        return;
    }
    std::memcpy(m_keptNames, traceInstance.data(), traceInstance.size());
    std::memcpy(m_keptNames + traceInstance.size(), scopeName.data(), scopeName.size());
    m_keptInstanceLength = static_cast<std::uint16_t>(traceInstance.size());
    m_keptScopeLength = static_cast<std::uint16_t>(scopeName.size());
}

KVTraceScope::~KVTraceScope()
{
    if (!m_state)
        return;
    try
    {
        m_state->m_line.Flush();
        if (m_state->m_entered)
            m_state->m_line.Write(m_level, "exit");
    }
    catch (...)
    {
    }
    delete m_state;
}

IKVStream& KVTraceScope::operator()(long level)
{
    try
    {
        // A message written without std::endl ends where the next one starts.
        if (m_state)
            m_state->m_line.Flush();
        if ((CTraceRegistry::AnyLevels() & TraceLevelBit(level)) == 0 || !HasNames())
            return DisabledStream();
        if (!m_state)
        {
            const std::string_view instance(m_keptNames, m_keptInstanceLength);
            if (!CTraceRegistry::Get().IsEnabled(instance, level))
                return DisabledStream();
            m_state = new CState(instance, std::string_view(m_keptNames + m_keptInstanceLength, m_keptScopeLength));
        }
        else if (!CTraceRegistry::Get().IsEnabled(m_state->m_line.Instance(), level))
            return DisabledStream();
        return m_state->Begin(level);
    }
    catch (...)
    {
        return DisabledStream();
    }
}
