#ifndef TESTS_RELIABILITY_CNATSSOAKDRIVER_H
#define TESTS_RELIABILITY_CNATSSOAKDRIVER_H

#include "CSoakDriver.h"

#include <nats/nats.h>

#include <chrono>
#include <string>

// A soak from outside the host: a plain cnats connection of its own (not
// the transport under test), reconnecting for ever to the servers of `urls`
// (comma-separated), with its reply subscription on an inbox. Also sends
// single requests, the admin ones included.
class CNatsSoakDriver : public CSoakDriver
{
public:
    CNatsSoakDriver(const std::string& urls, const std::string& name, CSoakSettings settings);
    ~CNatsSoakDriver() override;

    // The reply's contents; empty when none came within `timeout`. The
    // admin form also gives the reply's ADMIN_STATUS ("ok", "error").
    std::string Request(const std::string& address, const std::string& contents, std::chrono::milliseconds timeout);
    std::string AdminRequest(const std::string& address, const std::string& document, const std::string& token,
                             std::chrono::milliseconds timeout, std::string& status);
    // The server the connection is on now, "" while it has none.
    std::string ConnectedUrl();

private:
    void Send(const std::string& destination, const std::string& contents, bool wantReply) override;
    static void OnMessage(natsConnection* connection, natsSubscription* subscription, natsMsg* message, void* self);

    natsConnection* m_connection = nullptr;
    natsSubscription* m_subscription = nullptr;
    std::string m_inbox;
};

#endif
