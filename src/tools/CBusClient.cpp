/*
 * Wraps the messaging client for one command and turns its exceptions into CVaroFailure with an
 * exit status. Send and Publish share Transmit, which hands the message over and then flushes, so
 * that a failure to deliver it to the server surfaces before the command ends. CRequester builds a
 * request and its reply on top: it registers a fresh address, sends, then polls Receive until a
 * reply, a stop signal or the deadline ends the wait, and unregisters the address in each of those
 * three cases.
 */
#include "CBusClient.h"

#include "CSignalWait.h"
#include "CVaroFailure.h"

#include "CNXException.h"
#include "messaging/CVARO.h"
#include "messaging/VaroTypes.h"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <random>

namespace
{
struct CRegisterOption
{
    const char* m_text;
    unsigned long m_value;
};

// Two texts may share a value: LOAD_BALANCED registers as SHARED, PARTIAL_PEER as PEER.
// OptionValue compares exactly, so lower case is refused.
const CRegisterOption s_options[] = {
    {"UNIQUE", VARO_REG_UNIQUE}, {"SUBSCRIBED", VARO_REG_SUBSCRIBED}, {"SHARED", VARO_REG_SHARED},
    {"LOAD_BALANCED", VARO_REG_SHARED}, {"LOCAL", VARO_REG_LOCAL}, {"PEER", VARO_REG_PEER},
    {"PARTIAL_PEER", VARO_REG_PEER},
};

// Refusals of what the user typed are usage faults; the rest is the bus.
EVaroExit ExitFor(const CNXException& error)
{
    const unsigned long code = error.GetErrorCode();
    return code == VARO_ERR_ADDRESS || code == VARO_ERR_OPTION ? VARO_EXIT_USAGE : VARO_EXIT_BUS;
}
} // namespace

CBusClient::CBusClient(const std::string& command, const std::string& url)
{
    try
    {
        m_client = std::make_unique<CVARO>(url);
        // getenv gives null when USER is unset, which must not reach a string; an empty USER is
        // treated the same, and both give "varo".
        const char* user = std::getenv("USER");
        m_client->SetProgInfo(user && *user ? user : "varo", "varo " + command);
    }
    catch (CNXException& error)
    {
        // The text shows the URL without credentials.
        throw CVaroFailure(VARO_EXIT_BUS, error.GetErrorMessage());
    }
}

// Defined here because the header only declares CVARO, and destroying the unique_ptr needs the
// complete type.
CBusClient::~CBusClient() = default;

unsigned long CBusClient::OptionValue(const std::string& optionText)
{
    for (const CRegisterOption& option : s_options)
        if (optionText == option.m_text)
            return option.m_value;
    throw CVaroFailure(VARO_EXIT_USAGE, "unknown register option '" + optionText +
                                            "'; use UNIQUE, SUBSCRIBED, SHARED, LOAD_BALANCED, LOCAL, PEER "
                                            "or PARTIAL_PEER");
}

void CBusClient::Register(const std::string& address, unsigned long option)
{
    try
    {
        m_client->Register(address, option);
    }
    catch (CNXException& error)
    {
        throw CVaroFailure(ExitFor(error), "cannot register " + address + ": " + error.GetErrorMessage());
    }
}

void CBusClient::Unregister(const std::string& address) noexcept
{
    try
    {
        m_client->Unregister(address);
    }
    catch (...)
    {
        // The client's end removes it anyway.
    }
}

void CBusClient::Send(const CNXMessage& message)
{
    Transmit(&CVARO::SendAsync, "send", message);
}

void CBusClient::Publish(const CNXMessage& message)
{
    Transmit(&CVARO::Publish, "publish", message);
}

// Taking the operation as a member pointer lets both senders share the two failure steps: an error
// from the call itself may be a usage fault, by ExitFor, while a failed flush is a bus fault
// whatever its code.
void CBusClient::Transmit(void (CVARO::*operation)(const CNXMessage&), const char* verb, const CNXMessage& message)
{
    const std::string failed = std::string("cannot ") + verb + " to " + message.Destination() + ": ";
    try
    {
        (m_client.get()->*operation)(message);
    }
    catch (CNXException& error)
    {
        throw CVaroFailure(ExitFor(error), failed + error.GetErrorMessage());
    }
    // The close that ends a command only traces a flush that failed: without
    // this wait a message the server never took would be reported as sent.
    try
    {
        m_client->Flush();
    }
    catch (CNXException& error)
    {
        throw CVaroFailure(VARO_EXIT_BUS, failed + error.GetErrorMessage() +
                                              "; the message may not have arrived: check the server (its log says "
                                              "why it refused or dropped the connection) and " + verb + " it again");
    }
}

bool CBusClient::Receive(CNXMessage& message, std::chrono::milliseconds wait)
{
    try
    {
        // A negative wait becomes 0, since the cast to unsigned would turn it into a huge timeout.
        const unsigned long timeout = wait.count() > 0 ? static_cast<unsigned long>(wait.count()) : 0;
        return m_client->Receive(message, timeout) == VARO_RECEIVE_OK;
    }
    catch (CNXException& error)
    {
        throw CVaroFailure(VARO_EXIT_BUS, "cannot receive: " + error.GetErrorMessage());
    }
}

void CBusClient::AskForNoRespondersNotice() { m_client->SetNoRespondersNotice(true); }

std::string CBusClient::FreshReplyAddress() const
{
    std::random_device random;
    // Each draw is cut to 32 bits and padded to 8 hex digits when printed, so the text is 16
    // characters long and fits the buffer with its terminator.
    const unsigned long long high = random(), low = random();
    char text[40];
    std::snprintf(text, sizeof text, "%08llx%08llx", high & 0xffffffffULL, low & 0xffffffffULL);
    return "varo.reply." + std::to_string(::getpid()) + "." + text;
}

CNXMessage CRequester::Call(CNXMessage request, std::chrono::milliseconds timeout)
{
    const std::string replyAddress = m_bus.FreshReplyAddress();
    m_bus.AskForNoRespondersNotice();
    // The registration comes before the send: a quick reply would otherwise find nobody registered
    // on the address.
    m_bus.Register(replyAddress, VARO_REG_SUBSCRIBED);
    request.SetReplyAddress(replyAddress);
    // A source set by the caller is kept; only an empty one is filled in.
    if (request.Source().empty())
        request.SetSourceAddress(replyAddress);
    m_bus.Send(request);

    // The time starts after the send, so a slow flush does not shorten the wait for the reply. The
    // steady clock is not moved by changes of the system time.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    CNXMessage reply("", "", "", "");
    for (;;)
    {
        // A user who gives up on a long wait presses Ctrl-C: short waits
        // let the stop signal end the command at once.
        if (const int signal = CSignalWait::Take())
        {
            m_bus.Unregister(replyAddress);
            throw CVaroFailure(static_cast<EVaroExit>(VARO_EXIT_SIGNAL + signal),
                               std::string("interrupted by ") + (signal == SIGINT ? "SIGINT" : "SIGTERM") +
                                   " while waiting for the reply from " + request.Destination());
        }
        // The cast rounds down, so less than one millisecond left counts as a timeout. With 250 ms
        // and no arrival, the receives wait up to 100, 100 and then about 50 ms.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            break;
        if (!m_bus.Receive(reply, std::min(left, std::chrono::milliseconds(100))))
            continue;
        // An arrival for another address is dropped and the deadline stays as it was, so such
        // messages cannot prolong the wait.
        if (reply.Destination() != replyAddress)
            continue;
        // The first arrival settles the call, so the address goes before the outcome is known. The
        // notice arrives on this address as a reply does and is told apart only by its attribute;
        // without that test it would be returned as the reply.
        m_bus.Unregister(replyAddress);
        if (reply.HasMessageAttribute(VARO_NO_RESPONDERS_ATTRIBUTE))
            throw CVaroFailure(VARO_EXIT_NO_RESPONDERS,
                               "nobody serves " + request.Destination() +
                                   ": the server found no registration for it (check the address, and that its "
                                   "host runs and has registered it)");
        return reply;
    }
    m_bus.Unregister(replyAddress);
    throw CVaroFailure(VARO_EXIT_TIMEOUT, "no reply from " + request.Destination() + " within " +
                                              std::to_string(timeout.count()) + " ms");
}
