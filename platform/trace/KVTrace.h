#ifndef TRACE_KVTRACE_H
#define TRACE_KVTRACE_H

#include "KVString.h"

#include <atomic>
#include <cstdint>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

class CTraceLine;

// Trace levels as a bit set: bit n stands for level n, for levels 1 to 31.
using TraceLevelSet = std::uint32_t;

// The bit of one level; 0 for a level outside 1..31, which is never enabled.
constexpr TraceLevelSet TraceLevelBit(long level) noexcept
{
    return level >= 1 && level <= 31 ? TraceLevelSet(1) << level : 0;
}

// The stream one trace message is written on. Insertions chain; std::endl
// ends the message. On a disabled level every insertion is a no-op.
class IKVStream
{
public:
    using Manipulator = std::ostream& (*)(std::ostream&);

    IKVStream() = default;
    IKVStream(const IKVStream&) = delete;
    IKVStream& operator=(const IKVStream&) = delete;
    virtual ~IKVStream() = default;

    // Inline so that a disabled message costs one test per insertion.
    IKVStream& operator<<(const char* text) { return Put(text ? text : "(null)"); }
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
// exit line when it ends. The checks that decide that nothing is written are
// inline: most scopes never write anything.
class KVTraceScope
{
public:
    KVTraceScope(const KVString& traceInstance, const KVString& scopeName, long level) : m_level(level)
    {
        if (AnyLevels() != 0)
            Open(traceInstance, scopeName);
    }
    // The usual call passes the location name as a temporary: its text is
    // taken over rather than copied.
    KVTraceScope(const KVString& traceInstance, KVString&& scopeName, long level) : m_level(level)
    {
        if (AnyLevels() != 0)
            Open(traceInstance, std::move(scopeName));
    }
    KVTraceScope(const KVTraceScope&) = delete;
    KVTraceScope& operator=(const KVTraceScope&) = delete;
    virtual ~KVTraceScope()
    {
        if (m_state)
            Close();
    }

    IKVStream& operator()(long level)
    {
        if (m_state == nullptr && (AnyLevels() & TraceLevelBit(level)) == 0)
            return m_disabled;
        return Select(level);
    }

private:
    friend class CTraceRegistry;
    struct CState;

    static TraceLevelSet AnyLevels() noexcept { return s_anyLevels.load(std::memory_order_relaxed); }
    void Open(const std::string& traceInstance, std::string scopeName);
    void Close() noexcept;
    IKVStream& Select(long level);

    // Every level that some instance or capture enables (bit n: level n).
    // Every bit is set until the settings are first read, so that the first
    // scope goes on to read them.
    static std::atomic<TraceLevelSet> s_anyLevels;

    CState* m_state = nullptr; // once something of this scope is written
    long m_level;
    bool m_namesKept = false;  // once anything at all may be written
    std::string m_instance;
    std::string m_scope;
    IKVStream m_disabled; // returned for disabled levels; writes nothing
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
