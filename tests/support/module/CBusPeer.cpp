/*
 * Passes a test's calls to the peer's own CVARO client, and turns any receive result other than
 * VARO_RECEIVE_OK into an empty optional.
 */
#include "CBusPeer.h"

void CBusPeer::Register(const std::string& address, unsigned long option)
{
    m_client.Register(address, option);
}

void CBusPeer::Send(const std::string& destination, const std::string& contents, const std::string& source)
{
    m_client.SendAsync(CNXMessage(source, destination, "", contents));
}

std::optional<CNXMessage> CBusPeer::Receive(unsigned long timeoutMs)
{
    CNXMessage message("", "", "", "");
    if (m_client.Receive(message, timeoutMs) != VARO_RECEIVE_OK)
        return std::nullopt;
    return message;
}
