#ifndef MESSAGING_NATS_CNATSTRACE_H
#define MESSAGING_NATS_CNATSTRACE_H

#include <nats/nats.h>

#include <string>

// How the pieces of the NATS transport tell what happened: their trace
// lines, and the one way a cnats failure becomes a CNXException.
class CNatsTrace
{
public:
    static void Write(long level, const char* scope, const std::string& text);

    static std::string StatusText(natsStatus status);

    // The texts come from the status table, never from the connection, so
    // that no URL with credentials can slip into them.
    [[noreturn]] static void ThrowStatus(const char* context, natsStatus status, const std::string& what);

    // A loss, traced where memory may have run out and nothing may escape.
    static void Loss(const char* lost, const char* reason) noexcept;
};

#endif
