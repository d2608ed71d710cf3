/*
 * Carries out the commands that send, publish, listen and request, each with a bus client of its
 * own that lives as long as the call. The sending commands first turn their options into a message
 * through BuildMessage, and only then connect, so a usage fault shows without touching the bus.
 * Listen and Request write what arrives to m_out, as JSON or as text for a person.
 */
#include "CBusCommands.h"

#include "CBusClient.h"
#include "CJsonText.h"
#include "CMessageText.h"
#include "CSignalWait.h"
#include "CVaroFailure.h"

#include "messaging/CNXMessage.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <istream>
#include <iterator>
#include <ostream>

namespace
{
std::string ReadAll(std::istream& in, const std::string& what)
{
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Reaching the end of the input sets other flags than bad, so an empty input is valid and
    // gives empty contents.
    if (in.bad())
        throw CVaroFailure(VARO_EXIT_USAGE, "cannot read the contents from " + what);
    return text;
}

std::string Contents(const CMessageOptions& options, std::istream& in)
{
    // Only the argument "-" reads the stream; with neither an argument nor a file the contents are
    // empty.
    if (options.m_contentsFile.empty())
        return options.m_contents == "-" ? ReadAll(in, "standard input") : options.m_contents;
    if (!options.m_contents.empty())
        throw CVaroFailure(VARO_EXIT_USAGE, "the contents come either as an argument or from --file, not both");
    // Binary mode keeps the bytes as they are, line ends included.
    std::ifstream file(options.m_contentsFile, std::ios::binary);
    if (!file)
        throw CVaroFailure(VARO_EXIT_USAGE, "cannot open the contents file " + options.m_contentsFile + ": " +
                                                std::strerror(errno));
    return ReadAll(file, options.m_contentsFile);
}
} // namespace

CNXMessage CBusCommands::BuildMessage(const CMessageOptions& options, std::istream& in)
{
    CNXMessage message("", options.m_address, options.m_reply, Contents(options, in));
    for (const std::string& attribute : options.m_attributes)
    {
        // The first equals sign splits, so "A=B=C" gives key A with value "B=C", and "A=" gives an
        // empty value. A missing sign or an empty key is refused.
        const std::size_t equals = attribute.find('=');
        if (equals == std::string::npos || equals == 0)
            throw CVaroFailure(VARO_EXIT_USAGE, "attribute '" + attribute + "' is not KEY=VALUE");
        message.SetMessageAttribute(attribute.substr(0, equals), attribute.substr(equals + 1));
    }
    return message;
}

int CBusCommands::Send(const CMessageOptions& options)
{
    const CNXMessage message = BuildMessage(options, m_in);
    CBusClient bus("send", m_url);
    bus.Send(message);
    return VARO_EXIT_OK;
}

int CBusCommands::Publish(const CMessageOptions& options)
{
    const CNXMessage message = BuildMessage(options, m_in);
    CBusClient bus("publish", m_url);
    bus.Publish(message);
    return VARO_EXIT_OK;
}

int CBusCommands::Listen(const std::string& address, const std::string& optionText, unsigned long count)
{
    // An unknown option text fails here, before a connection is made.
    const unsigned long option = CBusClient::OptionValue(optionText);
    if (optionText == "LOCAL")
        throw CVaroFailure(VARO_EXIT_USAGE,
                           "listen -o LOCAL cannot receive anything: a LOCAL registration is served only inside "
                           "the process that makes it, and on NATS no other process reaches varo's; use "
                           "SUBSCRIBED (a copy of every message) or SHARED (a share of the messages)");
    CBusClient bus("listen", m_url);
    bus.Register(address, option);
    // Goes to m_err so that m_out carries nothing but messages, which matters to a program reading
    // the JSON.
    m_err << "varo: listening on " << address << " (" << optionText << ")" << std::endl;

    CNXMessage message("", "", "", "");
    unsigned long received = 0;
    while (count == 0 || received < count)
    {
        // A stop signal is a normal end of listening: the loop is left, the address unregistered
        // and the status is OK. Request, in contrast, fails on the same signal.
        if (CSignalWait::Take() != 0)
            break;
        // Short waits, so that a stop signal is noticed promptly.
        if (bus.Receive(message, std::chrono::milliseconds(100)))
        {
            if (m_json)
                CJsonText::WriteMessage(m_out, message);
            else
                CMessageText::Write(m_out, message);
            // Waits that bring nothing are not counted, so a count of 3 means three messages
            // written.
            ++received;
        }
    }
    bus.Unregister(address);
    return VARO_EXIT_OK;
}

int CBusCommands::Request(const CMessageOptions& options, std::chrono::milliseconds timeout)
{
    const CNXMessage request = BuildMessage(options, m_in);
    CBusClient bus("request", m_url);
    const CNXMessage reply = CRequester(bus).Call(request, timeout);
    // The text form shows the contents alone; the reply's addresses and attributes appear only in
    // the JSON.
    if (m_json)
        CJsonText::WriteMessage(m_out, reply);
    else
        m_out << CMessageText::Printable(reply.Contents()) << std::endl;
    return VARO_EXIT_OK;
}
