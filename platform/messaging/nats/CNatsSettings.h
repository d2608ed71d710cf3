#ifndef MESSAGING_NATS_CNATSSETTINGS_H
#define MESSAGING_NATS_CNATSSETTINGS_H

#include <chrono>
#include <string>
#include <vector>

// What a NATS connection is opened with. The bus URL list comes from the
// caller (the value of VARO_BUS_URL); everything else from VARO_BUS_*
// variables. The secret fields are handed to the client library and never
// written anywhere else.
struct CNatsSettings
{
    std::vector<std::string> m_urls;
    std::string m_user;
    std::string m_password;
    std::string m_token;
    std::string m_credsFile;
    std::string m_tlsCa;
    std::string m_tlsCert;
    std::string m_tlsKey;
    int m_reconnectBufferBytes = 8 * 1024 * 1024;
    int m_connectTimeoutMs = 2000;
    int m_reconnectWaitMs = 250;
    int m_uniqueClaimMs = 250;
    int m_maxPendingMsgs = 5000000;
    int m_maxPendingBytes = 64 * 1024 * 1024;
    int m_writeGatherMicros = 100;
    // The longest protocol line the server takes (its max_control_line),
    // which it does not announce: a longer one makes it close the connection.
    int m_maxControlLine = 4096;
    // How long a client whose servers cannot be reached at its start keeps
    // trying, in rounds over the URL list: 0 not at all, -1 without end.
    int m_startWaitMs = 0;
    // A link that drops everything silently (no reset, no ICMP) is found
    // only by pings the server leaves unanswered: the library sends one
    // every m_pingIntervalMs and takes the link for dead at the tick that
    // finds m_maxPingsOut of them still open.
    int m_pingIntervalMs = 2000;
    int m_maxPingsOut = 3;

    // The longest a dead link goes unnoticed: from the last answer, the
    // library's check runs m_maxPingsOut + 1 intervals later. Other code
    // that waits for a peer's dead link to show (a standby) waits this long.
    std::chrono::milliseconds DeadLinkBound() const
    {
        return std::chrono::milliseconds(static_cast<long long>(m_pingIntervalMs) * (m_maxPingsOut + 1));
    }

    // Throws CVAROError naming the variable or URL that is wrong.
    static CNatsSettings FromEnvironment(const std::string& busUrl);

    // The URLs as they may be shown: without any user or password part.
    std::string ShownUrls() const;
};

// "nats://user:pw@host:4222" -> "nats://host:4222".
std::string RedactUrl(const std::string& url);

#endif
