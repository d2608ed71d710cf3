#ifndef EXAMPLES_COUNTER_CCOUNTERCOMPONENT_H
#define EXAMPLES_COUNTER_CCOUNTERCOMPONENT_H

#include "CMutex.h"
#include "CSoakPayload.h"

#include <string>

class CNXMessage;

// The receiving end of a one-way flood: counts every message the bridge
// delivers on one address as a soak payload (received, distinct, duplicated,
// corrupted) and answers a message on its report address with the counts
// (CSoakCounts::Text), sent to that message's reply address.
class CCounterComponent
{
public:
    CCounterComponent(std::string address, std::string reportAddress);
    CCounterComponent(const CCounterComponent&) = delete;
    CCounterComponent& operator=(const CCounterComponent&) = delete;
    ~CCounterComponent();

    // Throws CNXException when the bridge has no send handler for the
    // report address: no report could then leave.
    void Start();
    void Stop() noexcept;

    // The handlers under "INITIAL_DISPATCH_TYPE".
    int OnMessage(CNXMessage& message);
    int OnReport(CNXMessage& message);

    CSoakCounts Counts();

private:
    std::string m_address;
    std::string m_reportAddress;
    std::string m_traceInstance;
    CMutex m_lock; // guards m_tally
    CSoakTally m_tally GUARDED_BY(m_lock);
};

#endif
