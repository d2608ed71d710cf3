#ifndef TOOLS_CBUSURL_H
#define TOOLS_CBUSURL_H

#include <string>

// The bus varo talks to: -s/--server, else VARO_BUS_URL, else NATS_URL, else the local
// NATS server on its usual port. Each URL of a comma-separated list may be
// a bare host:port (or host), taken as nats://. The embedded bus is refused:
// it lives inside one process, and varo's own would reach nobody.
class CBusUrl
{
public:
    static const char* const s_default; // nats://127.0.0.1:4222

    // Throws CVaroFailure (VARO_EXIT_USAGE) for an embedded-bus URL or an
    // empty entry of the list.
    static std::string Resolve(const std::string& server);
};

#endif
