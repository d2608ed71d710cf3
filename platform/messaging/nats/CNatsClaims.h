#ifndef MESSAGING_NATS_CNATSCLAIMS_H
#define MESSAGING_NATS_CNATSCLAIMS_H

#include <nats/nats.h>

#include <cstdint>
#include <exception>
#include <string>
#include <vector>

class CNatsConnection;
struct CNatsRegistration;

// UNIQUE addresses on a bus that knows no exclusive subscription: a client
// that registers one asks the others on the claim subject of the address
// who holds it, and answers that question itself for as long as it holds
// it. Of two clients claiming at once, the one with the smaller name wins.
//
// The texts on a claim subject: "<client>" is a claim (with a reply
// subject), answered "held <client> <since>" by the holder and "claiming
// <client>" by a client claiming too; "probe <client>" asks only whether it
// is held (a standby's watch, see CNatsStandby), and "released <client>"
// (without a reply subject) tells the standbys that the holder let go.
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
    // its registration's claim subscription ends. A standby registration
    // (CNatsRegistration::Standby) that finds a holder is not refused: it
    // is left STANDBY. A registration that has its claim subscription
    // already (a standby taking over) keeps it.
    static void Claim(CNatsConnection& connection, const std::string& clientName, long windowMs,
                      std::vector<CClaim>& claims);

    // Gives the address up: a holder tells the standbys at once. The
    // registration claims nothing and answers nothing from now on.
    static void Release(CNatsConnection& connection, CNatsRegistration& reg);

    static std::string Subject(const std::string& name);
    static std::string ProbeText(const std::string& clientName) { return "probe " + clientName; }
    // Reads a holder's answer; false for any other text.
    static bool ReadHeld(const std::string& text, std::string& holder, std::int64_t& since);
    // Milliseconds of the system clock, as holders tell their `since`.
    static std::int64_t Now();
    // How often the connection came back after a loss.
    static std::uint64_t Reconnects(natsConnection* nc);

private:
    // The claim subscription's handler: the closure is the registration.
    static void OnClaim(natsConnection* nc, natsSubscription* sub, natsMsg* msg, void* closure);
};

#endif
