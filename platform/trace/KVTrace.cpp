#include "trace/KVTrace.h"

#include "trace/CTraceLine.h"
#include "trace/CTraceRegistry.h"

// ---------------------------------------------------------------- IKVStream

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
    CState(const std::string& instance, const std::string& scope) : m_line(instance, scope) {}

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

void KVTraceScope::Open(const std::string& traceInstance, std::string scopeName)
{
    try
    {
        CNames& names = Names();
        names.m_instance = traceInstance;
        if (m_staticScope == nullptr)
            names.m_scope = std::move(scopeName);
        m_namesKept = true;
        if ((AnyLevels() & TraceLevelBit(m_level)) != 0 && CTraceRegistry::Get().IsEnabled(names.m_instance, m_level))
        {
            m_state = new CState(names.m_instance, ScopeName());
            m_state->m_line.Write(m_level, "entry");
            m_state->m_entered = true;
        }
    }
    catch (...)
    {
        // Out of memory while tracing: the scope stays silent.
    }
}

void KVTraceScope::Close() noexcept
{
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
    m_state = nullptr;
}

IKVStream& KVTraceScope::Select(long level)
{
    try
    {
        if (m_state)
        {
            if (m_state->m_line.Continues(level))
                return m_state->m_stream;
            // A message written without std::endl ends where the next starts.
            m_state->m_line.Flush();
        }
        if (!m_namesKept || (AnyLevels() & TraceLevelBit(level)) == 0 ||
            !CTraceRegistry::Get().IsEnabled(InstanceName(), level))
            return m_disabled;
        if (!m_state)
            m_state = new CState(InstanceName(), ScopeName());
        return m_state->Begin(level);
    }
    catch (...)
    {
        return m_disabled;
    }
}
