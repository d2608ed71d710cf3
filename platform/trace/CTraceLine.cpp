/*
 * Builds one trace message at a time in a string behind an ostream and hands the finished text to
 * the registry as a record. Start() opens a message, stream output fills it, and a manipulator
 * that writes a newline, or Flush(), ends it through Emit().
 */
#include "trace/CTraceLine.h"

#include "trace/CTraceRegistry.h"

CTraceLine::CTraceLine(const std::string& instance, const std::string& scope)
    : m_instance(instance), m_scope(scope), m_out(&m_buffer)
{
}

CTraceLine::CBuffer::int_type CTraceLine::CBuffer::overflow(int_type character)
{
    if (!traits_type::eq_int_type(character, traits_type::eof()))
        m_text.push_back(traits_type::to_char_type(character));
    return traits_type::not_eof(character);
}

std::streamsize CTraceLine::CBuffer::xsputn(const char* text, std::streamsize count)
{
    m_text.append(text, static_cast<std::size_t>(count));
    return count;
}

void CTraceLine::Start(long level)
{
    m_level = level;
    // Drops any text still pending, so an unfinished message has to be flushed before Start().
    m_buffer.m_text.clear();
    m_out.clear();
    m_out.flags(std::ios_base::dec | std::ios_base::skipws);
    m_out.precision(6);
    m_out.fill(' ');
    m_out.width(0);
}

void CTraceLine::Apply(std::ostream& (*manipulator)(std::ostream&))
{
    // The old size tells a newline written by this manipulator from one already there: after
    // "a\n", std::hex adds nothing and ends no message.
    const std::size_t before = m_buffer.m_text.size();
    manipulator(m_out);
    const std::string& text = m_buffer.m_text;
    if (text.size() > before && text.back() == '\n')
        Emit();
}

bool CTraceLine::Continues(long level) const
{
    const std::string& text = m_buffer.m_text;
    return level == m_level && !text.empty() && text.back() != '\n';
}

void CTraceLine::Flush()
{
    if (!m_buffer.m_text.empty())
        Emit();
}

void CTraceLine::Emit()
{
    std::string& text = m_buffer.m_text;
    // The newline of std::endl, or one written through GetStream(), belongs
    // to the sink's line format, not to the text.
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r'))
        text.pop_back();
    Write(m_level, text);
    // Empty text makes Continues() false, so later output at the same level begins a new message.
    text.clear();
}

void CTraceLine::Write(long level, const std::string& text) const
{
    CTraceRegistry::Get().Emit(CTraceRecord {m_instance, level, m_scope, text});
}
