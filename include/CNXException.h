#ifndef CNXEXCEPTION_H
#define CNXEXCEPTION_H

#include <exception>
#include <iosfwd>
#include <string>

// The root of every framework failure: a context text (where, or in which
// request), a code and a message text. what() keeps the message given at
// construction even when SetErrorMessage later replaces the stored one.
class CNXException : public std::exception
{
public:
    CNXException(const char* context, unsigned long code, const char* message);
    CNXException(const std::string& context, unsigned long code, const std::string& message);
    CNXException(const CNXException&) = default;
    CNXException& operator=(const CNXException&) = default;
    ~CNXException() override;

    const char* what() const noexcept override;
    virtual unsigned long GetErrorCode() const;
    virtual std::string GetErrorContext() const;
    virtual std::string GetErrorMessage() const;
    virtual void SetErrorCode(unsigned long code);
    virtual void SetErrorContext(const std::string& context);
    virtual void SetErrorMessage(const std::string& message);
    // One line: "<context>: <message> (code <code>)".
    virtual std::string ReportErrorMessage() const;
    virtual void SetError(const std::string& context, unsigned long code, const std::string& message);

private:
    std::string m_what;
    std::string m_context;
    unsigned long m_code;
    std::string m_message;
};

std::ostream& operator<<(std::ostream& out, const CNXException& error);

#endif
