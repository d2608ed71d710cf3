/*
 * Carries out the send, publish, listen and request commands, each on a CBusClient that lasts for
 * that one command. Options are checked before the client is created, so a typing mistake is
 * reported without touching the bus. Message text goes to m_out, while the listening notice goes
 * to m_err.
 */
#include "CBusCommands.h"

#include "CBusClient.h"
#include "CMessageText.h"
#include "CSignalWait.h"
#include "CVaroFailure.h"

#include "messaging/CNXMessage.h"

#include <ostream>

CNXMessage CBusCommands::BuildMessage(const CMessageOptions& options)
{
    CNXMessage message("", options.m_address, options.m_reply, options.m_contents);
    for (const std::string& attribute : options.m_attributes)
    {
        // Splits at the first '=', so "A=b=c" sets A to "b=c" and "A=" sets an empty value. "=b"
        // is refused, since it has no key.
        const std::size_t equals = attribute.find('=');
        if (equals == std::string::npos || equals == 0)
            throw CVaroFailure(VARO_EXIT_USAGE, "attribute '" + attribute + "' is not KEY=VALUE");
        message.SetMessageAttribute(attribute.substr(0, equals), attribute.substr(equals + 1));
    }
    return message;
}

int CBusCommands::Send(const CMessageOptions& options)
{
    const CNXMessage message = BuildMessage(options);
    CBusClient bus("send");
    bus.Send(message);
    return VARO_EXIT_OK;
}

int CBusCommands::Publish(const CMessageOptions& options)
{
    const CNXMessage message = BuildMessage(options);
    CBusClient bus("publish");
    bus.Publish(message);
    return VARO_EXIT_OK;
}

int CBusCommands::Listen(const std::string& address, const std::string& optionText, unsigned long count)
{
    const unsigned long option = CBusClient::OptionValue(optionText);
    CBusClient bus("listen");
    bus.Register(address, option);
    m_err << "varo: listening on " << address << " (" << optionText << ")" << std::endl;

    CNXMessage message("", "", "", "");
    unsigned long received = 0;
    // A count of 0 means no limit, leaving a signal or an exception to end the loop.
    while (count == 0 || received < count)
    {
        // Checked before each receive, so a steady stream of messages cannot keep a stop signal
        // waiting.
        if (CSignalWait::Take() != 0)
            break;
        // Short waits, so that a stop signal is noticed promptly.
        if (bus.Receive(message, std::chrono::milliseconds(100)))
        {
            CMessageText::Write(m_out, message);
            // Only real arrivals count; a wait that ran out leaves the total as it was.
            ++received;
        }
    }
    bus.Unregister(address);
    return VARO_EXIT_OK;
}

int CBusCommands::Request(const CMessageOptions& options, std::chrono::milliseconds timeout)
{
    const CNXMessage request = BuildMessage(options);
    CBusClient bus("request");
    // Throws when no reply comes in time, so nothing is printed in that case.
    const CNXMessage reply = CRequester(bus).Call(request, timeout);
    m_out << CMessageText::Printable(reply.Contents()) << std::endl;
    return VARO_EXIT_OK;
}
