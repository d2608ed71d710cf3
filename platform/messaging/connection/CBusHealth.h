#ifndef MESSAGING_CBUSHEALTH_H
#define MESSAGING_CBUSHEALTH_H

#include <chrono>
#include <string>

// The events of a bus connection that an operator needs to see at the
// default trace levels: losing and regaining the server, a server's
// lame-duck notice, the outage buffer filling, arrivals dropped. They go to
// a trace instance of their own, "BusHealth", at level 2 (level 3 for an
// orderly close), so that they can be routed and filtered apart from the
// per-message lines.
class CBusHealth
{
public:
    static const char* const s_instance; // "BusHealth"

    static void Write(long level, const char* scope, const std::string& text);

    // "1.25 s": the length of an outage, as the lines show it.
    static std::string Seconds(std::chrono::steady_clock::duration duration);
};

#endif
