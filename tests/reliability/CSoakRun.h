#ifndef TESTS_RELIABILITY_CSOAKRUN_H
#define TESTS_RELIABILITY_CSOAKRUN_H

#include "CHostRun.h"
#include "CSoakDriver.h"

#include <cstdint>
#include <string>

// One soak through a real varo-host: `count` request/reply rounds through
// varoEcho and `count` one-way messages into varoCounter. On NATS the
// sender is a plain client outside the host, on a nats-server of the run's
// own; on the embedded bus it is varoLoad inside the host.
struct CSoakRun
{
    enum EBus
    {
        NATS,
        EMBEDDED
    };

    EBus m_bus = NATS;
    std::uint64_t m_count = 0;
    std::size_t m_payloadSize = 100;

    CSoakFigures m_requests;
    CSoakFigures m_flood;
    std::uint64_t m_dropped = 0; // inbound messages the host traced as dropped
    CRssSampler::CFigures m_rss; // KiB
    double m_seconds = 0;        // of the traffic, both phases
    CHostEnd m_end;              // the host's stop by SIGTERM (or its own end on the embedded bus)
    std::string m_failure;       // what went wrong before the figures were complete, if anything

    static const char* BusName(EBus bus) { return bus == NATS ? "NATS" : "embedded"; }
    // Runs it; failures of the run itself land in m_failure.
    static CSoakRun Run(EBus bus, std::uint64_t count, std::size_t payloadSize = 100);
    // Lost, duplicated or corrupted messages, loss the counters do not
    // explain, a host that did not end with exit 0, or m_failure: each named.
    std::string Faults() const;
    // The figures, several lines.
    std::string Text() const;
};

#endif
