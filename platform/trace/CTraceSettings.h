#ifndef TRACE_CTRACESETTINGS_H
#define TRACE_CTRACESETTINGS_H

#include "trace/CTraceLevels.h"

#include <functional>
#include <map>
#include <string>
#include <vector>

// The code of a bad trace setting: the value the module's ERR_CONFIGURATION
// takes (third from 0x1000); the platform does not link the module's codes.
constexpr unsigned long s_traceSettingsErrorCode = 0x1002;

// Throws CNXException for a level outside 1..31.
TraceLevelSet TraceLevelsOf(const std::vector<long>& levels);

// Where the lines of an instance go.
struct CTraceDestination
{
    enum class EKind
    {
        Inherit, // an instance entry without '@': whatever `*` uses
        Stderr,
        File,
    };
    EKind m_kind = EKind::Inherit;
    std::string m_path; // for File

    bool operator==(const CTraceDestination& other) const { return m_kind == other.m_kind && m_path == other.m_path; }
};

struct CTraceInstanceSetting
{
    TraceLevelSet m_levels = 0;
    CTraceDestination m_destination;
};

// The parsed form of a VARO_TRACE text (syntax in docs/tracing.md). Parsing
// only reads text; opening destinations is the registry's job.
struct CTraceSettings
{
    // Levels 1 and 2 of every instance to stderr.
    static CTraceSettings Defaults();
    // Throws CNXException naming the faulty entry and what to write instead.
    static CTraceSettings Parse(const std::string& text);

    CTraceInstanceSetting m_default;
    std::map<std::string, CTraceInstanceSetting, std::less<>> m_instances;
};

#endif
