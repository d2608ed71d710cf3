#ifndef MESSAGING_NATS_CNATSCLAIMS_H
#define MESSAGING_NATS_CNATSCLAIMS_H

#include "CMutex.h"

#include <nats/nats.h>

#include <condition_variable>
#include <cstdint>
#include <exception>
#include <memory>
#include <string>
#include <vector>

class CNatsConnection;
struct CNatsRegistration;

// UNIQUE addresses on a bus that knows no exclusive subscription: a client
// that registers one asks the others on the claim subject of the address
// who holds it, and answers that question itself for as long as it holds
// it. Of two clients claiming at once, the one with the smaller name wins.
// A UNIQUE address is exclusive: the clients that register it with another
// option answer its claims too, on the registrants' subject of the address,
// and ask on its claim subject whether it is held UNIQUE before they take it.
//
// The texts on a claim subject: "<client>" is a claim (with a reply
// subject), answered "held <client> <since>" by the holder and "claiming
// <client>" by a client claiming too; "probe <client>" asks only whether it
// is held (a standby's watch, see CNatsStandby), "ask <client>" whether it
// is held or claimed (a registration with another option: the server's
// "no responders" notice says at once that nobody claims it), and
// "released <client>" (without a reply subject) tells the standbys that the
// holder let go. On the registrants' subject a claim is answered
// "registered <client> <option>".
class CNatsClaims
{
public:
    // A registration to claim (UNIQUE) or to ask about (another option),
    // and where its refusal goes.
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
    // (CNatsRegistration::Standby) that finds a UNIQUE holder is not
    // refused: it is left STANDBY; one that finds a registration with
    // another option is refused, but when it takes over (it has its claim
    // subscription already, and keeps it), it stands by again.
    //
    // A registration with another option (Answering) answers claims from
    // now on, and is refused when a client holds or claims its address
    // UNIQUE; while the bus is unreachable it is not asked about. Its wait
    // ends when every address asked about is answered, within the window.
    // Whether a registration with `option` of `subject` answers claims (on
    // its client's responder of RegistrantsPattern) and is asked about: an
    // exact address, short enough for its claim subject.
    static bool Answering(const CNatsConnection& connection, unsigned long option, const std::string& subject);
    static std::string RegistrantsSubject(const std::string& name);
    static const std::string& RegistrantsPattern();
    // The address a claim on a registrants' subject is about.
    static std::string RegistrantsAddress(const std::string& subject);
    // The answer to it of a client that registers the address with `option`.
    static std::string RegisteredText(const std::string& clientName, unsigned long option);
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
    // The answers to one Claim, as a delivery thread of the library takes
    // them; shared by Claim and the subscription, whose end (an unsubscribe,
    // or the connection's close) sets m_ended.
    struct CAnswer
    {
        std::string m_subject;
        std::string m_text;
        bool m_nobody; // the server's "no responders" notice
    };
    struct CAnswers
    {
        CMutex m_mutex;
        std::condition_variable m_arrived;
        std::vector<CAnswer> m_answers GUARDED_BY(m_mutex);
        bool m_ended GUARDED_BY(m_mutex) = false;
    };
    static void OnAnswer(natsConnection* nc, natsSubscription* sub, natsMsg* msg, void* closure);
    static void OnAnswersDone(void* closure);
};

#endif
