/*
 * Turns a bus URL into an open transport. Transports file a factory under their scheme, and Create
 * picks one by the text before the first colon, or takes the override if one is set, then calls it
 * with the URL and the sink for arrivals. The scheme table and the override share one mutex, which
 * is held for lookups and changes but not while a transport opens. Error texts show the URL in the
 * reduced form that ShowableUrl makes.
 */
#include "messaging/ITransport.h"

#include "CMutex.h"
#include "KVLocation.h"
#include "messaging/CVARO.h"
#include "messaging/VaroTypes.h"

#include <algorithm>
#include <cctype>
#include <map>

namespace
{
struct CRegistryState
{
    CMutex m_mutex;
    // Each transport adds its own scheme, the embedded bus included, so
    // that this folder knows the transports only through ITransport.
    std::map<std::string, TransportFactory> m_schemes GUARDED_BY(m_mutex);
    // While this is set it serves every URL, whatever its scheme, and the table is not consulted.
    TransportFactory m_override GUARDED_BY(m_mutex);
};

// Built on first use and leaked, so that transports may add their scheme
// from static initialisers of any translation unit, in any order.
CRegistryState& State()
{
    static CRegistryState* s_state = new CRegistryState;
    return *s_state;
}

std::string Lower(std::string text)
{
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

std::string ShowablePart(const std::string& part)
{
    const std::size_t separator = part.find("://");
    const std::size_t hostStart = separator == std::string::npos ? 0 : separator + 3;
    std::size_t hostEnd = part.find_first_of("/?#", hostStart);
    if (hostEnd == std::string::npos)
        hostEnd = part.size();
    std::string shown = part.substr(0, hostEnd);
    // The last "@" ends the user information, so one inside a password is erased with it. An "@"
    // ahead of the host start is not user information and stays.
    const std::size_t at = shown.rfind('@');
    if (at != std::string::npos && at >= hostStart)
        shown.erase(hostStart, at + 1 - hostStart);
    const std::size_t query = part.find('?', hostEnd);
    shown += part.substr(hostEnd, query == std::string::npos ? std::string::npos : query - hostEnd);
    return shown;
}

// A transport's own message may repeat the URL it was given.
std::string WithoutSecrets(std::string text, const std::string& url, const std::string& shown)
{
    // An empty url would be found at every position and the loop below would not end; equal texts
    // need no replacement.
    if (url == shown || url.empty())
        return text;
    // The search goes on behind the inserted text, so what was just put in is not examined again.
    for (std::size_t at = text.find(url); at != std::string::npos; at = text.find(url, at + shown.size()))
        text.replace(at, url.size(), shown);
    return text;
}
} // namespace

void CTransportRegistry::AddScheme(const std::string& scheme, TransportFactory factory)
{
    CRegistryState& state = State();
    CLockGuard lock(state.m_mutex);
    // A scheme added twice keeps the later factory. Create lowers the scheme of its URL in the
    // same way, so "TCP:" finds what was filed as "tcp".
    state.m_schemes[Lower(scheme)] = std::move(factory);
}

void CTransportRegistry::SetOverride(TransportFactory factory)
{
    CRegistryState& state = State();
    CLockGuard lock(state.m_mutex);
    // An empty factory takes the override away, and Create goes back to the schemes.
    state.m_override = std::move(factory);
}

std::string CTransportRegistry::ShowableUrl(const std::string& url)
{
    std::string shown;
    std::size_t start = 0;
    for (;;)
    {
        const std::size_t comma = url.find(',', start);
        shown += ShowablePart(url.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
        if (comma == std::string::npos)
            return shown;
        shown += ',';
        start = comma + 1;
    }
}

std::string CTransportRegistry::DescribeBus(const std::string& url)
{
    // The embedded bus goes by a fixed name, whether it is chosen by an empty URL or by its scheme
    // in any case.
    if (url.empty() || Lower(url.substr(0, url.find(':'))) == "inproc")
        return VARO_EMBEDDED_BUS_NAME;
    return ShowableUrl(url);
}

std::unique_ptr<ITransport> CTransportRegistry::Create(const std::string& url, IArrivalSink& sink)
{
    const std::string effective = url.empty() ? std::string("inproc:") : url;
    const std::string shown = ShowableUrl(effective);
    const char* context = KV_LOCATION("CVARO::CVARO");

    // A copy, so that the factory can be called after the lock is released even if another thread
    // replaces the registered one meanwhile.
    TransportFactory factory;
    {
        CRegistryState& state = State();
        CLockGuard lock(state.m_mutex);
        if (state.m_override)
            factory = state.m_override;
        else
        {
            const std::size_t colon = effective.find(':');
            // A URL without a colon has no scheme and is treated like an unknown one; the error
            // then lists the schemes that are registered.
            const auto found = colon == std::string::npos ? state.m_schemes.end()
                                                          : state.m_schemes.find(Lower(effective.substr(0, colon)));
            if (found == state.m_schemes.end())
            {
                std::string known;
                for (const auto& scheme : state.m_schemes)
                    known += (known.empty() ? "" : ", ") + scheme.first;
                throw CVAROError(context, VARO_ERR_BUS_URL,
                                 "no transport for the bus URL \"" + shown + "\" (set VARO_BUS_URL to a URL of one of "
                                 "the schemes " + known + ", for example \"inproc:\")");
            }
            factory = found->second;
        }
    }

    // Opened outside the registry lock: connecting may take a while.
    std::unique_ptr<ITransport> transport;
    try
    {
        transport = factory(effective, sink);
    }
    catch (const CNXException& error)
    {
        // The transport's own error code is kept, so callers can still tell its failures apart;
        // other exceptions get the general VARO_ERR_TRANSPORT below.
        throw CVAROError(context, error.GetErrorCode(),
                         "cannot open the bus at \"" + shown + "\": " + WithoutSecrets(error.what(), effective, shown));
    }
    catch (const std::exception& error)
    {
        throw CVAROError(context, VARO_ERR_TRANSPORT,
                         "cannot open the bus at \"" + shown + "\": " + WithoutSecrets(error.what(), effective, shown));
    }
    // A factory may return null without throwing; callers of Create can therefore use the result
    // without a test.
    if (!transport)
        throw CVAROError(context, VARO_ERR_TRANSPORT, "cannot open the bus at \"" + shown + "\": no transport was made");
    return transport;
}

void ITransport::RefuseDurable(const std::string& name)
{
    // Always throws. The error names RegisterDurable as its place, the call the client made,
    // rather than the transport that refused.
    throw CNXException(KV_LOCATION("CVARO::RegisterDurable"), VARO_ERR_DURABLE,
                       "the bus of this client cannot keep \"" + name + "\" durable; register it without Durable");
}
