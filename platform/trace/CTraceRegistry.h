#ifndef TRACE_CTRACEREGISTRY_H
#define TRACE_CTRACEREGISTRY_H

#include "CMutex.h"
#include "trace/CTraceLevels.h"
#include "trace/CTraceRecord.h"
#include "trace/CTraceSettings.h"

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace spdlog
{
class logger;
}

// What one CTraceCapture records; shared by the capture and the registry.
struct CTraceCaptureState
{
    std::string m_instance;
    TraceLevelSet m_levels = 0;
    mutable CMutex m_mutex;
    std::vector<CTraceRecord> m_records GUARDED_BY(m_mutex);
};

// The process-wide trace state: the settings in force, one logger per
// destination, the live captures. Lives in libvaro_platform.so only and is
// never destroyed, so that threads still tracing at exit find it intact.
class CTraceRegistry
{
public:
    // The first call reads VARO_TRACE and VARO_TRACE_FILE.
    static CTraceRegistry& Get();

    // Opens the destinations first, so a file that cannot be opened throws
    // CNXException and leaves the settings in force untouched.
    void Apply(const CTraceSettings& settings, const std::string& defaultFile = {});
    // Reads the environment; a bad text is reported on stderr and the
    // defaults apply.
    void ApplyEnvironment();
    void SetLevels(const std::string& instance, TraceLevelSet levels);
    // Opens every trace file again under its name; see CTraceConfig.
    void ReopenFiles();

    bool IsEnabled(std::string_view instance, long level) const;
    void Emit(const CTraceRecord& record) const;

    void AddCapture(CTraceCaptureState* capture);
    void RemoveCapture(CTraceCaptureState* capture);

private:
    using CLoggerPtr = std::shared_ptr<spdlog::logger>;
    struct CRoute
    {
        TraceLevelSet m_levels = 0;
        CLoggerPtr m_logger;
    };

    CTraceRegistry();
    const CRoute& RouteOf(std::string_view instance) const REQUIRES_SHARED(m_mutex);
    TraceLevelSet CaptureLevelsOf(std::string_view instance) const REQUIRES_SHARED(m_mutex);
    CLoggerPtr LoggerFor(const CTraceDestination& destination, std::map<std::string, CLoggerPtr>& loggers) const
        REQUIRES(m_mutex);
    static CLoggerPtr MakeLogger(const std::string& key, const CTraceDestination& destination);
    void UpdateAnyLevels() REQUIRES(m_mutex);

    mutable CSharedMutex m_mutex;
    CRoute m_default GUARDED_BY(m_mutex);
    std::map<std::string, CRoute, std::less<>> m_routes GUARDED_BY(m_mutex);
    // By destination: one per stderr or file.
    std::map<std::string, CLoggerPtr> m_loggers GUARDED_BY(m_mutex);
    std::multimap<std::string, CTraceCaptureState*, std::less<>> m_captures GUARDED_BY(m_mutex);
};

#endif
