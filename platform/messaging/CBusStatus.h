#ifndef MESSAGING_CBUSSTATUS_H
#define MESSAGING_CBUSSTATUS_H

#include <cstdint>
#include <string>

// What an operator asks of a client's bus connection. Read on demand from
// the transport, never kept on the message path.
struct CBusStatus
{
    enum class EState
    {
        Connected,
        Reconnecting,
        Closed
    };

    std::string m_url;    // the configured bus, without credentials
    EState m_state = EState::Connected;
    std::string m_server; // the server in use, without credentials; empty when none
    std::uint64_t m_reconnects = 0;
    // Sends held while the server is away (or not yet written while it is
    // there).
    std::uint64_t m_bufferedBytes = 0;
    // Arrivals the bus library dropped because this client did not keep up.
    std::uint64_t m_dropped = 0;

    static const char* StateText(EState state)
    {
        switch (state)
        {
        case EState::Connected:
            return "connected";
        case EState::Reconnecting:
            return "reconnecting";
        case EState::Closed:
            return "closed";
        }
        return "closed";
    }
};

#endif
