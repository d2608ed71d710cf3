#include "CNXException.h"

#include <ostream>

CNXException::CNXException(const char* context, unsigned long code, const char* message)
    : m_what(message ? message : ""), m_context(context ? context : ""), m_code(code), m_message(m_what)
{
}

CNXException::CNXException(const std::string& context, unsigned long code, const std::string& message)
    : m_what(message), m_context(context), m_code(code), m_message(message)
{
}

CNXException::~CNXException() = default;

const char* CNXException::what() const noexcept { return m_what.c_str(); }
unsigned long CNXException::GetErrorCode() const { return m_code; }
std::string CNXException::GetErrorContext() const { return m_context; }
std::string CNXException::GetErrorMessage() const { return m_message; }
void CNXException::SetErrorCode(unsigned long code) { m_code = code; }
void CNXException::SetErrorContext(const std::string& context) { m_context = context; }
void CNXException::SetErrorMessage(const std::string& message) { m_message = message; }

std::string CNXException::ReportErrorMessage() const
{
    return m_context + ": " + m_message + " (code " + std::to_string(m_code) + ")";
}

void CNXException::SetError(const std::string& context, unsigned long code, const std::string& message)
{
    m_context = context;
    m_code = code;
    m_message = message;
}

std::ostream& operator<<(std::ostream& out, const CNXException& error)
{
    return out << error.ReportErrorMessage();
}
