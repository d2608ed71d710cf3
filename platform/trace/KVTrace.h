#ifndef TRACE_KVTRACE_H
#define TRACE_KVTRACE_H

#include "KVString.h"

#include <cstdint>
#include <iosfwd>
#include <string>
#include <vector>

class CTraceLine;

// The stream one trace message is written on. Insertions chain; std::endl
// ends the message. On a disabled level every insertion is a no-op.
class IKVStream
{
public:
    IKVStream() = default;
    IKVStream(const IKVStream&) = delete;
    IKVStream& operator=(const IKVStream&) = delete;
    virtual ~IKVStream();

    IKVStream& operator<<(const char* text);
    IKVStream& operator<<(const std::string& text);
    IKVStream& operator<<(char value);
    IKVStream& operator<<(int value);
    IKVStream& operator<<(long value);
    IKVStream& operator<<(long long value);
    IKVStream& operator<<(unsigned value);
    IKVStream& operator<<(unsigned long value);
    IKVStream& operator<<(unsigned long long value);
    IKVStream& operator<<(double value);
    IKVStream& operator<<(const void* value);
    IKVStream& operator<<(std::ostream& (*manipulator)(std::ostream&));
    // For values with their own std::ostream inserter; the chain goes on on
    // this IKVStream afterwards.
    std::ostream& GetStream();

    bool IsEnabled() const { return m_line != nullptr; }

private:
    friend class KVTraceScope;
    CTraceLine* m_line = nullptr; // null: level disabled
};

// One per traced method invocation. Keeps its own copy of the scope name.
class KVTraceScope
{
public:
    KVTraceScope(const KVString& traceInstance, const KVString& scopeName, long level);
    KVTraceScope(const KVTraceScope&) = delete;
    KVTraceScope& operator=(const KVTraceScope&) = delete;
    virtual ~KVTraceScope();

    IKVStream& operator()(long level);

private:
    struct CState;
    CState* m_state; // null when nothing of this instance can be written
    long m_level;
};

// One line as written, for tests and for the sinks.
struct CTraceRecord
{
    std::string m_instance;
    long m_level = 0;
    std::string m_scope;
    std::string m_text;
};

// Process-wide trace settings. Levels are 1..31.
class CTraceConfig
{
public:
    // Replaces every setting by the text of the VARO_TRACE syntax (see
    // docs/tracing.md); throws CNXException naming the fault for bad text.
    static void Configure(const std::string& settings);
    // Reads VARO_TRACE (and VARO_TRACE_FILE); done once at first use anyway.
    static void ConfigureFromEnvironment();
    static void SetLevels(const std::string& instance, const std::vector<long>& levels);
    static bool IsEnabled(const std::string& instance, long level);
};

// While alive, records every line written on `instance` (also at levels
// otherwise disabled, when `levels` enables them for the capture).
class CTraceCapture
{
public:
    explicit CTraceCapture(const std::string& instance, const std::vector<long>& levels = {1, 2, 3, 6, 9, 10});
    CTraceCapture(const CTraceCapture&) = delete;
    CTraceCapture& operator=(const CTraceCapture&) = delete;
    ~CTraceCapture();

    std::vector<CTraceRecord> Records() const;
    // Records whose text contains `fragment` (optionally at one level).
    std::vector<CTraceRecord> Find(const std::string& fragment, long level = 0) const;
    void Clear();

private:
    struct CImpl;
    CImpl* m_impl;
};

#endif
