#ifndef MESSAGING_INPROC_CINPROCBUS_H
#define MESSAGING_INPROC_CINPROCBUS_H

#include "CMutex.h"
#include "messaging/CNXMessage.h"
#include "messaging/ITransport.h"

#include <condition_variable>
#include <cstdint>
#include <string>
#include <vector>

// The embedded bus: one per process, shared by every inproc client. Each
// client attaches an endpoint; a message is copied into the arrival sink of
// every endpoint that one of its registrations selects, on the sender's
// thread and outside the bus lock. An endpoint is deleted only after the
// deliveries already routed to it are done, so a client may go away while
// others send to it.
class CInprocBus
{
public:
    class CEndpoint;

    static CInprocBus& Instance();

    CInprocBus(const CInprocBus&) = delete;
    CInprocBus& operator=(const CInprocBus&) = delete;

    // The endpoint carries a client name unique on this bus.
    CEndpoint& Attach(IArrivalSink& sink) EXCLUDES(m_mutex);
    // Drops every registration of the endpoint, waits for deliveries in
    // flight to it, and deletes it.
    void Detach(CEndpoint& endpoint) EXCLUDES(m_mutex);
    // The first half of Detach: drops every registration of the endpoint
    // and returns once the deliveries in flight to it are done, so that
    // nothing reaches its sink afterwards; its drop counts stay for Detach.
    void Leave(CEndpoint& endpoint) EXCLUDES(m_mutex);
    static const std::string& ClientName(const CEndpoint& endpoint);

    // The option is one of VARO_REG_*; the caller checked name and option.
    // A PEER registration serves the full peer name of `name`. Throws
    // CNXException when the endpoint holds `name` with another option, and
    // when another client holds the address while one of the two is UNIQUE,
    // but for a UNIQUE registration with VARO_REG_STANDBY that meets a
    // UNIQUE holder, which then stands by: it receives nothing until the
    // holder's registration goes, when the oldest standby of the address
    // takes it over. A standby holds nothing.
    void Register(CEndpoint& endpoint, const std::string& name, unsigned long option) EXCLUDES(m_mutex);
    void Unregister(CEndpoint& endpoint, const std::string& name) EXCLUDES(m_mutex);
    // The endpoint's UNIQUE registrations that stand by.
    std::vector<std::string> StandingBy(const CEndpoint& endpoint) const EXCLUDES(m_mutex);
    // The endpoint gives up the UNIQUE addresses it holds: its registrations
    // of them go, and a standby takes each over.
    void ReleaseClaims(CEndpoint& endpoint) EXCLUDES(m_mutex);

    // Delivers to every registration the destination selects: each
    // SUBSCRIBED, PEER or UNIQUE registrant, and one registrant of each
    // SHARED address in turn; a client receives one copy at most. When a
    // LOCAL registration selects it, it reaches the LOCAL registrants only,
    // as a send on NATS does in the process that holds the address LOCAL. A
    // client whose arrival queue is full misses the message, which is
    // counted as dropped on its registration that selected it.
    void Send(const CNXMessage& message) EXCLUDES(m_mutex);

    // Messages that no registration selected, since the process started.
    std::uint64_t DroppedCount() const EXCLUDES(m_mutex);
    // The drops of each registration of the endpoint.
    std::vector<CRegistrationDrops> DropCounts(const CEndpoint& endpoint) const EXCLUDES(m_mutex);

private:
    struct CRegistration
    {
        std::string m_name;    // as registered
        std::string m_subject; // what it serves: the full peer name of a PEER one
        unsigned long m_option;
        bool m_pattern;
        CEndpoint* m_endpoint;
        std::uint64_t m_lastServed; // for the turn among SHARED registrants
        bool m_standingBy = false;  // a UNIQUE standby: routed nothing
    };

    CInprocBus() = default;
    ~CInprocBus() = default;

    // What the bus lock guards in an endpoint. The analysis cannot tie a
    // field of the endpoint to the lock of the bus that owns it, so the bus
    // reaches that state only through Guarded(), which needs the lock.
    struct CEndpointState;
    CEndpointState& Guarded(CEndpoint& endpoint) const REQUIRES(m_mutex);
    const CEndpointState& Guarded(const CEndpoint& endpoint) const REQUIRES(m_mutex);

    // Removes the registrations `drop` selects; a UNIQUE address left
    // without its holder goes to its oldest standby.
    template <typename Predicate>
    void RemoveLocked(Predicate drop) REQUIRES(m_mutex);
    // True when the targets are LOCAL registrants only.
    bool Route(const std::string& destination, std::vector<CEndpoint*>& targets) REQUIRES(m_mutex);
    // Counts a message the endpoint's queue refused (on a LOCAL
    // registration, `localOnly`); true when a trace line is due, described
    // in the last three arguments.
    bool CountDropLocked(CEndpoint& endpoint, const std::string& destination, bool localOnly, std::string& address,
                         std::uint64_t& sinceLast, std::uint64_t& total) REQUIRES(m_mutex);
    // Forgets the drops of the endpoint's registration `name`, tracing what
    // is not traced yet; the lines go to `lines`.
    struct CDropLine
    {
        std::string m_address;
        std::uint64_t m_sinceLast;
        std::uint64_t m_total;
    };
    void ForgetDropsLocked(CEndpoint& endpoint, const std::string& name, std::vector<CDropLine>& lines)
        REQUIRES(m_mutex);
    static void WriteLines(const std::vector<CDropLine>& lines);

    mutable CMutex m_mutex;
    std::condition_variable m_deliveryDone;
    std::vector<CRegistration> m_registrations GUARDED_BY(m_mutex);
    std::uint64_t m_nextClient GUARDED_BY(m_mutex) = 0;
    std::uint64_t m_servedSequence GUARDED_BY(m_mutex) = 0;
    std::uint64_t m_dropped GUARDED_BY(m_mutex) = 0;
    // Lets a send skip the look for LOCAL registrations while there is none.
    std::size_t m_localCount GUARDED_BY(m_mutex) = 0;
};

#endif
