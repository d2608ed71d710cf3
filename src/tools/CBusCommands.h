#ifndef TOOLS_CBUSCOMMANDS_H
#define TOOLS_CBUSCOMMANDS_H

#include <chrono>
#include <iosfwd>
#include <string>
#include <vector>

class CNXMessage;

// What send, publish and request put on the bus.
struct CMessageOptions
{
    std::string m_address;
    std::string m_contents;
    std::string m_reply;
    std::vector<std::string> m_attributes; // KEY=VALUE each
};

// The message commands of varo. Each returns the exit status or throws
// CVaroFailure.
class CBusCommands
{
public:
    CBusCommands(std::ostream& out, std::ostream& err) : m_out(out), m_err(err) {}

    int Send(const CMessageOptions& options);
    int Publish(const CMessageOptions& options);
    // Prints every arrival until SIGINT or SIGTERM, or `count` of them
    // (0: no limit). The two signals must be blocked in every thread.
    int Listen(const std::string& address, const std::string& optionText, unsigned long count);
    int Request(const CMessageOptions& options, std::chrono::milliseconds timeout);

    // The message of the options; a malformed attribute is a usage failure.
    static CNXMessage BuildMessage(const CMessageOptions& options);

private:
    std::ostream& m_out;
    std::ostream& m_err;
};

#endif
