#ifndef TESTS_SUPPORT_MODULE_CBUSPEER_H
#define TESTS_SUPPORT_MODULE_CBUSPEER_H

#include "messaging/CNXMessage.h"
#include "messaging/CVARO.h"

#include <optional>
#include <string>

// Another client on the bus (the embedded one unless given a bus URL):
// sends to the service's addresses and receives what the service sends or
// publishes.
class CBusPeer
{
public:
    CBusPeer() = default;
    // A client on the bus of `busUrl` ("nats://...") instead of the process's own.
    explicit CBusPeer(const std::string& busUrl) : m_client(busUrl) {}

    void Register(const std::string& address, unsigned long option = VARO_REG_SUBSCRIBED);
    void Send(const std::string& destination, const std::string& contents, const std::string& source = "peer");
    // The oldest arrival, waiting up to `timeoutMs`; nothing when none came.
    std::optional<CNXMessage> Receive(unsigned long timeoutMs = 5000);

    CVARO& Client() { return m_client; }

private:
    CVARO m_client;
};

#endif
