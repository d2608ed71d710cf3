#ifndef VAROSVC2_CSERVICEDISCOVERY_H
#define VAROSVC2_CSERVICEDISCOVERY_H

#include "CStatsSnapshot.h"

#include <string>
#include <vector>

// What a service object answers to the service-discovery requests of
// standard NATS tooling ("$SRV.PING", "$SRV.INFO", "$SRV.STATS"): one
// service instance with one endpoint per registered address, whose figures
// are the address's statistics.
class CServiceDiscovery
{
public:
    struct CIdentity
    {
        std::string m_name;        // as the protocol allows: letters, digits, "_", "-"
        std::string m_id;          // unique among the bus's clients: the client name
        std::string m_contact;     // the configured Contact, as it stands
        std::string m_description; // the configured Description
    };

    // The name the protocol allows for a configured text: every character
    // other than a letter, a digit, "_" or "-" becomes "_".
    static std::string ServiceName(const std::string& text);
    // Whether `name` is one the protocol allows as it stands.
    static bool IsServiceName(const std::string& name);

    // What to subscribe to: the requests alone, with the name, and with
    // name and id, every verb in one subscription each ("$SRV.*.<name>").
    static std::vector<std::string> Subscriptions(const CIdentity& identity);

    // The JSON answer to a request on `subject`, "" for a subject that asks
    // for something else (another verb, another service).
    static std::string Answer(const std::string& subject, const CIdentity& identity, const CStatsSnapshot& snapshot);

    // One endpoint name per address, in their order: the address as a
    // name allows it ("orders.new" -> "orders_new"), made unique by a
    // suffix where two addresses come to the same name.
    static std::vector<std::string> EndpointNames(const std::vector<CStatsSnapshot::CAddress>& addresses);
};

#endif
