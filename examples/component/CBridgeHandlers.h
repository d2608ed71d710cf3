#ifndef EXAMPLES_COMPONENT_CBRIDGEHANDLERS_H
#define EXAMPLES_COMPONENT_CBRIDGEHANDLERS_H

#include <string>

// A component's dealings with the handlers of the bridge in the host.
class CBridgeHandlers
{
public:
    // Throws CNXException from `context` when the bridge has no send
    // handler for `address`: it did not start, or it has not registered the
    // address; either way nothing the component sends from there could
    // leave.
    static void Require(const std::string& address, const char* context);
    // Removes every handler `owner` added. Runs at shutdown, where an
    // exception would end the process: a failure is reported on stderr and
    // the shutdown goes on.
    static void Withdraw(void* owner) noexcept;
};

#endif
