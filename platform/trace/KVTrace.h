#ifndef TRACE_KVTRACE_H
#define TRACE_KVTRACE_H

#include "KVString.h"

#include <cstddef>
#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

class CTraceLine;

// The stream one trace message is written on. Insertions chain; std::endl
// ends the message. On a disabled level every insertion is a no-op.
class IKVStream
{
public:
    using Manipulator = std::ostream& (*)(std::ostream&);

    IKVStream() = default;
    IKVStream(const IKVStream&) = delete;
    IKVStream& operator=(const IKVStream&) = delete;
    virtual ~IKVStream();

    // Inline so that a disabled message costs one test per insertion.
    IKVStream& operator<<(const char* text) { if (m_line) LineStream() << (text ? text : "(null)"); return *this; }
    IKVStream& operator<<(const std::string& text) { return Put(text); }
    IKVStream& operator<<(char value) { return Put(value); }
    IKVStream& operator<<(int value) { return Put(value); }
    IKVStream& operator<<(long value) { return Put(value); }
    IKVStream& operator<<(long long value) { return Put(value); }
    IKVStream& operator<<(unsigned value) { return Put(value); }
    IKVStream& operator<<(unsigned long value) { return Put(value); }
    IKVStream& operator<<(unsigned long long value) { return Put(value); }
    IKVStream& operator<<(double value) { return Put(value); }
    IKVStream& operator<<(const void* value) { return Put(value); }
    // std::endl ends the message.
    IKVStream& operator<<(Manipulator manipulator) { if (m_line) Apply(manipulator); return *this; }
    // For values with their own std::ostream inserter; the chain goes on on
    // this IKVStream afterwards. On a disabled level: a stream of this thread
    // that discards.
    std::ostream& GetStream();

    bool IsEnabled() const { return m_line != nullptr; }

private:
    friend class KVTraceScope;

    template <typename T>
    IKVStream& Put(const T& value)
    {
        if (m_line)
            LineStream() << value;
        return *this;
    }
    std::ostream& LineStream();
    void Apply(Manipulator manipulator);

    CTraceLine* m_line = nullptr; // null: level disabled
};

// One per traced method invocation. Keeps its own copy of the scope name.
// Writes an entry line at its level when that level is enabled, and then an
// exit line when it ends.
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
    // Room for the instance and scope names of a scope whose own level is
    // disabled, so that a later error message can still name them without the
    // scope allocating: most scopes never write anything.
    static constexpr std::size_t s_keptNamesSize = 176;

    void KeepNames(const std::string& traceInstance, const std::string& scopeName);
    bool HasNames() const { return m_state != nullptr || m_keptInstanceLength != s_noNames; }

    static constexpr std::uint16_t s_noNames = 0xffff;

    CState* m_state; // null until something of this scope is written
    long m_level;
    std::uint16_t m_keptInstanceLength = s_noNames;
    std::uint16_t m_keptScopeLength = 0;
    char m_keptNames[s_keptNamesSize];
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
    // Reads VARO_TRACE (and VARO_TRACE_FILE, the file of every instance that
    // names no destination); done once at first use anyway. Bad text is
    // reported on stderr and the defaults apply: a host never stops for it.
    static void ConfigureFromEnvironment();
    // Replaces the levels of one instance (or of `*`), keeping its destination;
    // throws CNXException for a level outside 1..31.
    static void SetLevels(const std::string& instance, const std::vector<long>& levels);
    // True when a message at `level` of `instance` would be written (by the
    // settings or by a capture).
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
