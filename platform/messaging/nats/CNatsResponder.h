#ifndef MESSAGING_NATS_CNATSRESPONDER_H
#define MESSAGING_NATS_CNATSRESPONDER_H

#include <nats/nats.h>

class CNatsConnection;
struct CNatsRegistration;

// A subject the client answers itself, on a thread of the library's, with
// what the registration's answer gives for each request.
class CNatsResponder
{
public:
    // Subscribes the registration and returns once the server knows it, so
    // that an asker right after it is answered. Throws when the subscription
    // fails; the caller then releases the registration.
    static void Start(CNatsConnection& connection, CNatsRegistration& reg);

private:
    static void OnRequest(natsConnection* nc, natsSubscription* sub, natsMsg* msg, void* closure);
};

#endif
