#ifndef EXAMPLES_DEMOCLIENT_CDEMOCLIENT_H
#define EXAMPLES_DEMOCLIENT_CDEMOCLIENT_H

#include "CMutex.h"

#include <chrono>
#include <condition_variable>
#include <iosfwd>
#include <string>
#include <thread>
#include <vector>

class CNXMessage;

struct CDemoSettings
{
    std::string m_echoAddress;  // where the requests go
    std::string m_replyAddress; // one of the bridge's addresses: the echoes come back here
    std::string m_failAddress;  // one of the bridge's addresses: its handler here fails on purpose
    long m_count = 1000;        // requests in the burst
    std::chrono::milliseconds m_timeout {30000}; // for each wait on the bus
    bool m_stopHost = false;    // end the host's event loop when done
};

// The demo driver. On a thread of its own, once the bridge answers, it sends
// a burst of requests through the bridge's send handler to the echo address,
// prints how many came back and their round trips, prints the bridge's
// varoSvcInfo document, makes one inbound handler fail so that the error
// hook prints a report, and ends with "demo complete" (or "demo FAILED").
class CDemoClient
{
public:
    CDemoClient(CDemoSettings settings, std::ostream& out);
    CDemoClient(const CDemoClient&) = delete;
    CDemoClient& operator=(const CDemoClient&) = delete;
    ~CDemoClient();

    // Throws CNXException when the bridge has no send handler for the reply
    // or the failing address; starts nothing then.
    void Start();
    // Wakes and joins the thread, then withdraws the handlers.
    void Stop() noexcept;

    // Handlers under "INITIAL_DISPATCH_TYPE": the echoes, and the one that fails.
    int OnReply(CNXMessage& message);
    int OnFailing(CNXMessage& message);

private:
    using Clock = std::chrono::steady_clock;

    void Run();
    void AwaitBridge();
    void Burst();
    void ShowInfo();
    void CauseFailure();
    void SendRequest(const std::string& destination, const std::string& contents);
    // Waits, under m_lock, until `done` holds; false on timeout. Throws when
    // the client is being stopped.
    template <class Predicate>
    bool Await(CUniqueLock& lock, Predicate done) REQUIRES(m_lock);
    void Say(const std::string& text);

    const CDemoSettings m_settings;
    std::ostream& m_out;
    std::thread m_thread;

    CMutex m_lock; // guards everything below
    std::condition_variable m_changed;
    bool m_stopping GUARDED_BY(m_lock) = false;
    bool m_probeAnswered GUARDED_BY(m_lock) = false;
    bool m_markerArrived GUARDED_BY(m_lock) = false;
    bool m_failingRan GUARDED_BY(m_lock) = false;
    std::vector<Clock::time_point> m_sentAt GUARDED_BY(m_lock);
    std::vector<bool> m_answered GUARDED_BY(m_lock);
    std::vector<double> m_roundTrips GUARDED_BY(m_lock); // milliseconds
    long m_unexpected GUARDED_BY(m_lock) = 0;
    Clock::time_point m_lastAnswer GUARDED_BY(m_lock);
};

#endif
