#ifndef VAROSVC2_CSTATSSNAPSHOT_H
#define VAROSVC2_CSTATSSNAPSHOT_H

#include "CServiceStats.h"

#include "messaging/CBusStatus.h"
#include "messaging/CDurable.h"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

// Every figure an operator sees of one service object, copied at one
// moment by varoSvc2::TakeStatsSnapshot: what the "varoSvcStats" response,
// service discovery and the metrics show. It holds no reference into the
// service, so it may be kept, compared and read on any thread.
//
// Each counter only grows over the life of the service object, whatever
// registration changes come; an address unregistered and registered again
// keeps its counters. Counters are read one by one without a pause of the
// traffic, so figures of one snapshot may be a message apart.
struct CStatsSnapshot
{
    struct CHost
    {
        std::string m_version;
        // When the host loaded the module: its start, for a host that loads
        // its services as it starts.
        std::chrono::system_clock::time_point m_started;
        int m_services = 0; // service objects loaded in the host
    };

    struct CAddress
    {
        std::string m_name;           // as registered on the bus
        std::string m_registerOption; // SUBSCRIBED, SHARED, UNIQUE, LOCAL
        // For a UNIQUE address configured with Standby: "active" while this
        // client holds and serves it, "standby" while another does; empty
        // for every other address.
        std::string m_state;
        // The inbound handlers whose key takes arrivals for the address, at
        // the moment of the snapshot: 0 means its arrivals go unhandled.
        int m_handlers = 0;
        // Received: arrivals whose destination is the address or, for a
        // pattern registration, matches it (an address of its own wins over
        // a pattern). Sent and published (and their failures): messages
        // whose source is the address.
        CTrafficFigures m_counts;
        // Arrivals the bus client dropped for this registration because
        // the service did not keep up (queue full, slow consumer).
        std::uint64_t m_dropped = 0;
        // How long the handlers took per arrival, for the arrivals whose
        // dispatch ended without an exception.
        CDispatchLatency::CFigures m_latency;
        CLastError m_lastError; // empty text: none yet
        // For a durable address: what became of its messages, as the bus
        // client counts them; none for every other address.
        std::optional<CDurableCounts> m_durable;
    };

    CHost m_host;
    std::string m_contact; // the service's configured Contact
    std::chrono::system_clock::time_point m_started; // the service's init
    CTrafficFigures m_totals; // every message of the service, listed address or not
    std::uint64_t m_dropped = 0; // every drop of the service's bus client
    CLastError m_lastError;
    // The service's backlog: arrivals the receive thread has announced and
    // no handle_output has taken from the client yet, and the reactor
    // notifications posted for them and not yet served (at most two). Both
    // fall to 0 once the service has caught up.
    long m_backlog = 0;
    long m_notifications = 0;
    CBusStatus m_bus;
    // The addresses in force, in the order of their first registration.
    std::vector<CAddress> m_addresses;
};

#endif
