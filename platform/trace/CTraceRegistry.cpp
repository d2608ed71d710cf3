#include "trace/CTraceRegistry.h"

#include "CNXException.h"
#include "KVLocation.h"

#include <spdlog/logger.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/basic_file_sink.h>
#include <spdlog/sinks/stdout_sinks.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>

namespace
{
// Time in UTC with milliseconds, the writer's thread id, then the record.
const char* const s_linePattern = "%Y-%m-%dT%H:%M:%S.%eZ [%t] %v";

std::string DestinationKey(const CTraceDestination& destination)
{
    if (destination.m_kind != CTraceDestination::EKind::File)
        return "stderr";
    // Two spellings of one file share one logger rather than two handles
    // whose buffers would interleave.
    std::error_code error;
    const auto canonical = std::filesystem::weakly_canonical(destination.m_path, error);
    return "file:" + (error ? destination.m_path : canonical.string());
}
} // namespace

CTraceRegistry& CTraceRegistry::Get()
{
    static CTraceRegistry* const s_registry = new CTraceRegistry;
    return *s_registry;
}

CTraceRegistry::CTraceRegistry() { ApplyEnvironment(); }

void CTraceRegistry::ApplyEnvironment()
{
    const char* text = std::getenv("VARO_TRACE");
    const char* file = std::getenv("VARO_TRACE_FILE");
    try
    {
        Apply(CTraceSettings::Parse(text ? text : ""), file ? file : "");
    }
    catch (const CNXException& error)
    {
        // A bad setting must never stop the host; say what is wrong and trace
        // with the defaults until it is corrected.
        std::fprintf(stderr,
                     "varo trace: VARO_TRACE/VARO_TRACE_FILE not used: %s. Tracing levels 1 and 2 of every "
                     "instance to stderr instead.\n",
                     error.what());
        Apply(CTraceSettings::Defaults());
    }
}

CTraceRegistry::CLoggerPtr CTraceRegistry::LoggerFor(const CTraceDestination& destination,
                                                     std::map<std::string, CLoggerPtr>& loggers) const
{
    const std::string key = DestinationKey(destination);
    if (auto found = loggers.find(key); found != loggers.end())
        return found->second;
    if (auto kept = m_loggers.find(key); kept != m_loggers.end())
        return loggers[key] = kept->second;
    return loggers[key] = MakeLogger(key, destination);
}

CTraceRegistry::CLoggerPtr CTraceRegistry::MakeLogger(const std::string& key, const CTraceDestination& destination)
{
    spdlog::sink_ptr sink;
    if (destination.m_kind == CTraceDestination::EKind::File)
    {
        try
        {
            sink = std::make_shared<spdlog::sinks::basic_file_sink_mt>(destination.m_path, false);
        }
        catch (const std::exception& error)
        {
            throw CNXException(KV_LOCATION("CTraceRegistry::LoggerFor"), s_traceSettingsErrorCode,
                               "cannot open the trace file \"" + destination.m_path + "\" (" + error.what() +
                                   "); check that its directory exists and is writable");
        }
    }
    else
        sink = std::make_shared<spdlog::sinks::stderr_sink_mt>();

    // Not registered with spdlog's own registry: a host may use spdlog under
    // the same names for its own purposes.
    auto logger = std::make_shared<spdlog::logger>("varo-trace " + key, std::move(sink));
    logger->set_formatter(std::make_unique<spdlog::pattern_formatter>(s_linePattern, spdlog::pattern_time_type::utc));
    logger->set_level(spdlog::level::trace);
    // Every line reaches the file at once: the lines before a crash are the
    // ones most wanted.
    logger->flush_on(spdlog::level::trace);
    return logger;
}

void CTraceRegistry::ReopenFiles()
{
    CLockGuard lock(m_mutex);
    std::string failures;
    for (auto& [key, logger] : m_loggers)
    {
        if (key.rfind("file:", 0) != 0)
            continue;
        CTraceDestination destination;
        destination.m_kind = CTraceDestination::EKind::File;
        destination.m_path = key.substr(5); // the path as made absolute when it was first opened
        CLoggerPtr reopened;
        try
        {
            reopened = MakeLogger(key, destination);
        }
        catch (const CNXException& error)
        {
            failures += (failures.empty() ? "" : "; ") + error.GetErrorMessage();
            continue;
        }
        // A writer that took the old logger before the lock finishes its
        // line in the old file, which is where a rotated file's last lines
        // belong.
        if (m_default.m_logger == logger)
            m_default.m_logger = reopened;
        for (auto& route : m_routes)
            if (route.second.m_logger == logger)
                route.second.m_logger = reopened;
        logger = reopened;
    }
    if (!failures.empty())
        throw CNXException(KV_LOCATION("CTraceRegistry::ReopenFiles"), s_traceSettingsErrorCode,
                           failures + "; lines go on to the file as it was until the next reopen");
}

void CTraceRegistry::Apply(const CTraceSettings& settings, const std::string& defaultFile)
{
    CLockGuard lock(m_mutex);
    CTraceDestination defaultDestination = settings.m_default.m_destination;
    if (defaultDestination.m_kind == CTraceDestination::EKind::Inherit)
    {
        defaultDestination.m_kind = defaultFile.empty() ? CTraceDestination::EKind::Stderr
                                                        : CTraceDestination::EKind::File;
        defaultDestination.m_path = defaultFile;
    }

    std::map<std::string, CLoggerPtr> loggers;
    const CRoute defaultRoute {settings.m_default.m_levels, LoggerFor(defaultDestination, loggers)};
    std::map<std::string, CRoute, std::less<>> routes;
    for (const auto& [name, setting] : settings.m_instances)
    {
        const bool inherits = setting.m_destination.m_kind == CTraceDestination::EKind::Inherit;
        routes[name] = CRoute {setting.m_levels, inherits ? defaultRoute.m_logger
                                                          : LoggerFor(setting.m_destination, loggers)};
    }

    m_default = defaultRoute;
    m_routes.swap(routes);
    m_loggers.swap(loggers);
    UpdateAnyLevels();
}

void CTraceRegistry::SetLevels(const std::string& instance, TraceLevelSet levels)
{
    CLockGuard lock(m_mutex);
    if (instance == "*")
        m_default.m_levels = levels;
    else
    {
        auto [route, added] = m_routes.try_emplace(instance, m_default);
        route->second.m_levels = levels;
        (void)added;
    }
    UpdateAnyLevels();
}

const CTraceRegistry::CRoute& CTraceRegistry::RouteOf(std::string_view instance) const
{
    const auto found = m_routes.find(instance);
    return found == m_routes.end() ? m_default : found->second;
}

TraceLevelSet CTraceRegistry::CaptureLevelsOf(std::string_view instance) const
{
    TraceLevelSet levels = 0;
    const auto [first, last] = m_captures.equal_range(instance);
    for (auto capture = first; capture != last; ++capture)
        levels |= capture->second->m_levels;
    return levels;
}

bool CTraceRegistry::IsEnabled(std::string_view instance, long level) const
{
    CSharedLock lock(m_mutex);
    return ((RouteOf(instance).m_levels | CaptureLevelsOf(instance)) & TraceLevelBit(level)) != 0;
}

void CTraceRegistry::Emit(const CTraceRecord& record) const
{
    CLoggerPtr logger;
    {
        CSharedLock lock(m_mutex);
        const CRoute& route = RouteOf(record.m_instance);
        // Levels that only a capture enables are recorded, not printed: a
        // test's capture does not flood the destination.
        if ((route.m_levels & TraceLevelBit(record.m_level)) != 0)
            logger = route.m_logger;
        const auto [first, last] = m_captures.equal_range(record.m_instance);
        for (auto capture = first; capture != last; ++capture)
        {
            CLockGuard captureLock(capture->second->m_mutex);
            capture->second->m_records.push_back(record);
        }
    }
    // Outside the lock: a slow destination holds up only its own writers.
    if (logger)
        logger->log(spdlog::level::info, "{} {} {} {}", record.m_instance, record.m_level, record.m_scope,
                    record.m_text);
}

void CTraceRegistry::AddCapture(CTraceCaptureState* capture)
{
    CLockGuard lock(m_mutex);
    m_captures.emplace(capture->m_instance, capture);
    UpdateAnyLevels();
}

void CTraceRegistry::RemoveCapture(CTraceCaptureState* capture)
{
    CLockGuard lock(m_mutex);
    const auto [first, last] = m_captures.equal_range(capture->m_instance);
    for (auto entry = first; entry != last; ++entry)
    {
        if (entry->second == capture)
        {
            m_captures.erase(entry);
            break;
        }
    }
    UpdateAnyLevels();
}

void CTraceRegistry::UpdateAnyLevels()
{
    TraceLevelSet levels = m_default.m_levels;
    for (const auto& route : m_routes)
        levels |= route.second.m_levels;
    for (const auto& capture : m_captures)
        levels |= capture.second->m_levels;
    // Published for the scopes' lock-free check; a scope that reads the old
    // value a moment longer merely asks the registry or stays silent.
    CTraceLevels::s_any.store(levels, std::memory_order_relaxed);
}
