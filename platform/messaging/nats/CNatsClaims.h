#ifndef MESSAGING_NATS_CNATSCLAIMS_H
#define MESSAGING_NATS_CNATSCLAIMS_H

#include <nats/nats.h>

#include <exception>
#include <string>
#include <vector>

class CNatsConnection;
struct CNatsRegistration;

// UNIQUE addresses on a bus that knows no exclusive subscription: a client
// that registers one asks the others on the claim subject of the address
// who holds it, and answers that question itself for as long as it holds
// it. Of two clients claiming at once, the one with the smaller name wins.
class CNatsClaims
{
public:
    // A UNIQUE registration to claim, and where its refusal goes.
    struct CClaim
    {
        CNatsRegistration* m_reg;
        std::exception_ptr* m_error;
    };

    // Asks the bus once, for every claim of a batch together, who holds its
    // address: each claim goes out with a reply subject of its own, and one
    // claim window of `windowMs` covers them all. A claim that is refused
    // gets its error; one that is not holds its address from now on, until
    // its registration's claim subscription ends.
    static void Claim(CNatsConnection& connection, const std::string& clientName, long windowMs,
                      std::vector<CClaim>& claims);

private:
    // The claim subscription's handler: the closure is the registration.
    static void OnClaim(natsConnection* nc, natsSubscription* sub, natsMsg* msg, void* closure);
};

#endif
