/*
 * Builds the settings of a connection from the bus URL list and the VARO_BUS_* variables.
 * FromEnvironment splits and checks the list, copies the texts as they are and passes the numbers
 * through ReadNumber, which leaves a field's default where the variable is unset. A wrong value
 * throws, so a caller gets either complete settings or none. RedactUrl keeps user and password out
 * of error messages and out of ShownUrls.
 */
#include "messaging/nats/CNatsSettings.h"

#include "messaging/CVARO.h"
#include "messaging/VaroTypes.h"
#include "KVLocation.h"

#include <cerrno>
#include <climits>
#include <cstdlib>

namespace
{
// An unset variable and one set to nothing both come back empty, so callers cannot tell them
// apart.
std::string Variable(const char* name)
{
    const char* value = std::getenv(name);
    return value ? std::string(value) : std::string();
}

void ReadNumber(const char* name, int minimum, int& target)
{
    const std::string text = Variable(name);
    if (text.empty())
        return;
    // strtol reports an overflow only through errno and does not reset it on success, so an older
    // error would otherwise refuse a good number.
    errno = 0;
    char* end = nullptr;
    const long value = std::strtol(text.c_str(), &end, 10);
    // The whole text must be the number: "12x" leaves end at the x and "abc" leaves it at the
    // start. The INT_MAX check matters where long is wider than int, before the cast below.
    if (errno != 0 || end == text.c_str() || *end != '\0' || value < minimum || value > INT_MAX)
        throw CVAROError(KV_LOCATION("CNatsSettings::FromEnvironment"), VARO_ERR_TRANSPORT,
                         std::string(name) + "=\"" + text + "\" is not a whole number from " +
                             std::to_string(minimum) + " to " + std::to_string(INT_MAX) +
                             ": correct or unset it");
    target = static_cast<int>(value);
}
} // namespace

std::string RedactUrl(const std::string& url)
{
    const std::size_t scheme = url.find("://");
    const std::size_t hostStart = scheme == std::string::npos ? 0 : scheme + 3;
    const std::size_t at = url.rfind('@');
    if (at == std::string::npos || at < hostStart)
        return url;
    return url.substr(0, hostStart) + url.substr(at + 1);
}

CNatsSettings CNatsSettings::FromEnvironment(const std::string& busUrl)
{
    CNatsSettings settings;
    std::size_t start = 0;
    // With <= an empty list, or one that ends in a comma, still gets a pass with an empty URL,
    // which the check below refuses. After the last URL start is size + 1, which ends the loop.
    while (start <= busUrl.size())
    {
        std::size_t comma = busUrl.find(',', start);
        if (comma == std::string::npos)
            comma = busUrl.size();
        std::string url = busUrl.substr(start, comma - start);
        url.erase(0, url.find_first_not_of(" \t"));
        url.erase(url.find_last_not_of(" \t") + 1);
        if (url.rfind("nats://", 0) != 0 || url.size() == 7)
            throw CVAROError(KV_LOCATION("CNatsSettings::FromEnvironment"), VARO_ERR_BUS_URL,
                             "bus URL \"" + RedactUrl(url) +
                                 "\" is not of the form nats://host:port: correct VARO_BUS_URL "
                                 "(several URLs are separated by commas)");
        settings.m_urls.push_back(url);
        start = comma + 1;
    }
    settings.m_user = Variable("VARO_BUS_USER");
    settings.m_password = Variable("VARO_BUS_PASSWORD");
    settings.m_token = Variable("VARO_BUS_TOKEN");
    settings.m_credsFile = Variable("VARO_BUS_CREDS");
    settings.m_tlsCa = Variable("VARO_BUS_TLS_CA");
    settings.m_tlsCert = Variable("VARO_BUS_TLS_CERT");
    settings.m_tlsKey = Variable("VARO_BUS_TLS_KEY");
    // True when exactly one of the two is set.
    if (settings.m_tlsCert.empty() != settings.m_tlsKey.empty())
        throw CVAROError(KV_LOCATION("CNatsSettings::FromEnvironment"), VARO_ERR_TRANSPORT,
                         "VARO_BUS_TLS_CERT and VARO_BUS_TLS_KEY go together: set both or neither");
    ReadNumber("VARO_BUS_RECONNECT_BUFFER", 1, settings.m_reconnectBufferBytes);
    ReadNumber("VARO_BUS_CONNECT_TIMEOUT_MS", 1, settings.m_connectTimeoutMs);
    ReadNumber("VARO_BUS_RECONNECT_WAIT_MS", 1, settings.m_reconnectWaitMs);
    ReadNumber("VARO_BUS_UNIQUE_CLAIM_MS", 1, settings.m_uniqueClaimMs);
    ReadNumber("VARO_BUS_MAX_PENDING", 1, settings.m_maxPendingMsgs);
    ReadNumber("VARO_BUS_MAX_PENDING_BYTES", 1, settings.m_maxPendingBytes);
    ReadNumber("VARO_BUS_WRITE_GATHER_US", 0, settings.m_writeGatherMicros);
    ReadNumber("VARO_BUS_MAX_CONTROL_LINE", 256, settings.m_maxControlLine);
    ReadNumber("VARO_BUS_START_WAIT_MS", -1, settings.m_startWaitMs);
    ReadNumber("VARO_BUS_PING_INTERVAL_MS", 1, settings.m_pingIntervalMs);
    ReadNumber("VARO_BUS_MAX_PINGS_OUT", 1, settings.m_maxPingsOut);
    // The same product as in DeadLinkBound: with the defaults 2000 * (3 + 1) = 8000 ms.
    if (static_cast<long long>(settings.m_pingIntervalMs) * (settings.m_maxPingsOut + 1) > INT_MAX)
        throw CVAROError(KV_LOCATION("CNatsSettings::FromEnvironment"), VARO_ERR_TRANSPORT,
                         "VARO_BUS_PING_INTERVAL_MS=" + std::to_string(settings.m_pingIntervalMs) +
                             " times VARO_BUS_MAX_PINGS_OUT=" + std::to_string(settings.m_maxPingsOut) +
                             " plus one is longer than " + std::to_string(INT_MAX) +
                             " ms before a dead link is found: lower one of them");
    return settings;
}

std::string CNatsSettings::ShownUrls() const
{
    std::string shown;
    for (const auto& url : m_urls)
        shown += (shown.empty() ? "" : ",") + RedactUrl(url);
    return shown;
}
