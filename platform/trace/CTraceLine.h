#ifndef TRACE_CTRACELINE_H
#define TRACE_CTRACELINE_H

#include <ostream>
#include <streambuf>
#include <string>

// The message being written on one scope: the level and the text so far; the
// names are the scope's own, which outlives its line. A message ends with
// std::endl, when a message at another level starts on the scope, or when the
// scope ends. Used by one thread at a time, like the scope that owns it.
class CTraceLine
{
public:
    CTraceLine(const std::string& instance, const std::string& scope);
    CTraceLine(const CTraceLine&) = delete;
    CTraceLine& operator=(const CTraceLine&) = delete;

    // Starts a message at `level`; whatever an earlier one left in the stream's
    // format (hex, precision) is reset.
    void Start(long level);
    std::ostream& Out() { return m_out; }
    // Ends the message when the manipulator wrote a newline (std::endl).
    void Apply(std::ostream& (*manipulator)(std::ostream&));
    // True while a message at `level` has begun and not ended: the module
    // writes one message through several calls of the scope at one level
    // (text, then an exception through GetStream(), then std::endl). Text that
    // ends in a newline written through GetStream() has ended.
    bool Continues(long level) const;
    // Writes the message begun and not ended, if it has any text.
    void Flush();
    // Writes one whole line of its own (the scope's entry and exit).
    void Write(long level, const std::string& text) const;

private:
    // Collects the text in a string; the ostream on top does the formatting.
    class CBuffer : public std::streambuf
    {
    public:
        std::string m_text;

    protected:
        int_type overflow(int_type character) override;
        std::streamsize xsputn(const char* text, std::streamsize count) override;
    };

    void Emit();

    const std::string& m_instance;
    const std::string& m_scope;
    long m_level = 0;
    CBuffer m_buffer;
    std::ostream m_out;
};

#endif
