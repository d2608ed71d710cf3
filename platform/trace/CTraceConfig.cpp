/*
 * Forwards the public tracing calls to the one CTraceRegistry and gives access to what each
 * capture recorded. A capture owns its state, but the registry appends the records to it from the
 * tracing threads, so every reader here takes the state's mutex.
 */
#include "trace/CTraceRegistry.h"
#include "trace/KVTrace.h"

// ------------------------------------------------------------- CTraceConfig

void CTraceConfig::Configure(const std::string& settings)
{
    // Parse throws before Apply is entered, so a bad text does not replace the settings in force.
    CTraceRegistry::Get().Apply(CTraceSettings::Parse(settings));
}

void CTraceConfig::ConfigureFromEnvironment() { CTraceRegistry::Get().ApplyEnvironment(); }

void CTraceConfig::ReopenFiles() { CTraceRegistry::Get().ReopenFiles(); }

void CTraceConfig::SetLevels(const std::string& instance, const std::vector<long>& levels)
{
    CTraceRegistry::Get().SetLevels(instance, TraceLevelsOf(levels));
}

bool CTraceConfig::IsEnabled(const std::string& instance, long level)
{
    return CTraceRegistry::Get().IsEnabled(instance, level);
}

// ------------------------------------------------------------ CTraceCapture

struct CTraceCapture::CImpl : CTraceCaptureState
{
};

CTraceCapture::CTraceCapture(const std::string& instance, const std::vector<long>& levels) : m_impl(new CImpl)
{
    m_impl->m_instance = instance;
    try
    {
        m_impl->m_levels = TraceLevelsOf(levels);
        // Comes last: the registry reads the instance and levels from here on.
        CTraceRegistry::Get().AddCapture(m_impl);
    }
    catch (...)
    {
        // The destructor does not run when the constructor throws.
        delete m_impl;
        throw;
    }
}

CTraceCapture::~CTraceCapture()
{
    // Must precede the delete: removal takes the registry's lock exclusively while Emit appends
    // under it shared, so afterwards no writer holds the pointer.
    CTraceRegistry::Get().RemoveCapture(m_impl);
    delete m_impl;
}

std::vector<CTraceRecord> CTraceCapture::Records() const
{
    CLockGuard lock(m_impl->m_mutex);
    return m_impl->m_records;
}

// Level 0 matches records of any level.
std::vector<CTraceRecord> CTraceCapture::Find(const std::string& fragment, long level) const
{
    std::vector<CTraceRecord> found;
    CLockGuard lock(m_impl->m_mutex);
    for (const auto& record : m_impl->m_records)
    {
        if ((level == 0 || record.m_level == level) && record.m_text.find(fragment) != std::string::npos)
            found.push_back(record);
    }
    return found;
}

void CTraceCapture::Clear()
{
    CLockGuard lock(m_impl->m_mutex);
    m_impl->m_records.clear();
}
