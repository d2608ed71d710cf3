#ifndef TOOLS_CBUSCLIENT_H
#define TOOLS_CBUSCLIENT_H

#include "messaging/CNXMessage.h"

#include <chrono>
#include <memory>
#include <string>

class CVARO;

// The messaging client of one varo command, on the bus `url` names (see
// CBusUrl), with the credential settings of varo-host. Failures become
// CVaroFailure with the exit status that fits them.
class CBusClient
{
public:
    CBusClient(const std::string& command, const std::string& url);
    CBusClient(const CBusClient&) = delete;
    CBusClient& operator=(const CBusClient&) = delete;
    ~CBusClient();

    // Register option text (SUBSCRIBED, SHARED, ...) to its value; an
    // unknown text is a usage failure.
    static unsigned long OptionValue(const std::string& optionText);

    void Register(const std::string& address, unsigned long option);
    void Unregister(const std::string& address) noexcept;
    // Return once the server has taken the message.
    void Send(const CNXMessage& message);
    void Publish(const CNXMessage& message);
    // The next arrival within `wait`; false when none came.
    bool Receive(CNXMessage& message, std::chrono::milliseconds wait);

    // A request to an address nobody serves comes back at once as a notice
    // (see CVARO::SetNoRespondersNotice) instead of nothing.
    void AskForNoRespondersNotice();
    // An address no other requester uses, for one reply.
    std::string FreshReplyAddress() const;

private:
    void Transmit(void (CVARO::*operation)(const CNXMessage&), const char* verb, const CNXMessage& message);

    std::unique_ptr<CVARO> m_client;
};

// One request and its reply: a fresh reply address registered SUBSCRIBED
// for the call, the message sent, the first arrival on it taken.
class CRequester
{
public:
    explicit CRequester(CBusClient& bus) : m_bus(bus) {}

    // The reply to `request` (whose reply address is set here); throws
    // CVaroFailure with VARO_EXIT_TIMEOUT when none came within `timeout`.
    CNXMessage Call(CNXMessage request, std::chrono::milliseconds timeout);

private:
    CBusClient& m_bus;
};

#endif
