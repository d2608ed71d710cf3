#ifndef TRACE_KVTRACE_H
#define TRACE_KVTRACE_H

#include "KVString.h"
#include "trace/CTraceLevels.h"
#include "trace/CTraceRecord.h"

#include <atomic>
#include <cstdint>
#include <cstring>
#include <optional>
#include <ostream>
#include <string>
#include <utility>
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
    // Not virtual: a stream lives inside every scope, and nothing deletes one
    // through a base pointer.
    ~IKVStream() = default;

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
    // A location name from KV_LOCATION (or a literal) lives in static
    // storage: the scope keeps the pointer and copies nothing. Only text in
    // static storage may be passed this way.
    KVTraceScope(const KVString& traceInstance, const char* staticScopeName, long level)
        : m_level(level), m_staticScope(staticScopeName)
    {
        const TraceLevelSet any = AnyLevels();
        if (any == 0)
            return;
        // The usual case, a short instance name and a scope level nothing
        // enables: keep a byte copy of the name and do nothing else.
        const std::size_t length = traceInstance.size();
        if (length < sizeof(m_shortInstance) && (any & TraceLevelBit(level)) == 0)
        {
            CopyShort(m_shortInstance, traceInstance.data(), length);
            m_shortLength = static_cast<unsigned char>(length);
            m_namesKept = true;
            return;
        }
        Open(traceInstance, std::string());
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
    struct CState;

    // Copies up to 32 bytes with a few fixed-size moves (overlapping where
    // the length is not a power of two) instead of a call to memcpy.
    static void CopyShort(char* target, const char* source, std::size_t length) noexcept
    {
        if (length >= 16)
        {
            std::memcpy(target, source, 16);
            std::memcpy(target + length - 16, source + length - 16, 16);
        }
        else if (length >= 8)
        {
            std::memcpy(target, source, 8);
            std::memcpy(target + length - 8, source + length - 8, 8);
        }
        else if (length >= 4)
        {
            std::memcpy(target, source, 4);
            std::memcpy(target + length - 4, source + length - 4, 4);
        }
        else
        {
            for (std::size_t i = 0; i < length; ++i)
                target[i] = source[i];
        }
    }
    static TraceLevelSet AnyLevels() noexcept { return CTraceLevels::Any(); }
    void Open(const std::string& traceInstance, std::string scopeName);
    void Close() noexcept;
    IKVStream& Select(long level);
    // The scope name for a line about to be written; a static name is
    // copied only then, since most scopes never write.
    const std::string& InstanceName()
    {
        CNames& names = Names();
        if (m_shortLength != s_noShortInstance)
        {
            names.m_instance.assign(m_shortInstance, m_shortLength);
            m_shortLength = s_noShortInstance;
        }
        return names.m_instance;
    }
    const std::string& ScopeName()
    {
        CNames& names = Names();
        if (m_staticScope != nullptr && names.m_scope.empty())
            names.m_scope = m_staticScope;
        return names.m_scope;
    }
    // Built on first use, so that a scope that keeps no names constructs
    // and destroys no strings.
    struct CNames
    {
        std::string m_instance;
        std::string m_scope;
    };
    CNames& Names()
    {
        if (!m_names)
            m_names.emplace();
        return *m_names;
    }

    CState* m_state = nullptr; // once something of this scope is written
    long m_level;
    bool m_namesKept = false;  // once anything at all may be written
    const char* m_staticScope = nullptr; // the scope name when it is static
    static constexpr unsigned char s_noShortInstance = 0xff;
    unsigned char m_shortLength = s_noShortInstance; // m_shortInstance in use unless s_noShortInstance
    char m_shortInstance[32];
    std::optional<CNames> m_names;
    IKVStream m_disabled; // returned for disabled levels; writes nothing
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
    // Opens every trace file again under its name (log rotation: a file
    // moved away is created anew); the settings stay as they are. A line
    // being written meanwhile still goes to the old file. Throws
    // CNXException naming each file that cannot be opened; those keep
    // writing to the file they had, the others are reopened all the same.
    static void ReopenFiles();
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
