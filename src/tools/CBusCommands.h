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
    std::string m_contents;     // "-": standard input
    std::string m_contentsFile; // --file; excludes m_contents
    std::string m_reply;
    std::vector<std::string> m_attributes; // KEY=VALUE each
};

// The message commands of varo, on the bus at `url`. Each returns the exit
// status or throws CVaroFailure.
class CBusCommands
{
public:
    CBusCommands(std::ostream& out, std::ostream& err, std::istream& in) : m_out(out), m_err(err), m_in(in) {}

    void SetUrl(const std::string& url) { m_url = url; }
    void SetJson(bool json) { m_json = json; }

    int Send(const CMessageOptions& options);
    int Publish(const CMessageOptions& options);
    // Prints every arrival until SIGINT or SIGTERM, or `count` of them
    // (0: no limit). The two signals must be blocked in every thread.
    int Listen(const std::string& address, const std::string& optionText, unsigned long count);
    int Request(const CMessageOptions& options, std::chrono::milliseconds timeout);

    // The message of the options, its contents read from `in` or the file
    // when the options say so; a malformed attribute, both contents and a
    // file, or an unreadable file is a usage failure.
    static CNXMessage BuildMessage(const CMessageOptions& options, std::istream& in);

private:
    std::ostream& m_out;
    std::ostream& m_err;
    std::istream& m_in;
    std::string m_url;
    bool m_json = false;
};

#endif
