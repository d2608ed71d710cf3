#ifndef EXAMPLES_COUNTER_CSOAKDRIVER_H
#define EXAMPLES_COUNTER_CSOAKDRIVER_H

#include "CMutex.h"
#include "CSoakPayload.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <string>
#include <vector>

struct CSoakSettings
{
    std::string m_echoAddress;   // requests go here and come back to the driver's reply address
    std::string m_floodAddress;  // a varoCounter's address
    std::string m_reportAddress; // that varoCounter's report address
    std::size_t m_payloadSize = 100;
    std::size_t m_window = 256;            // requests awaiting their echo at most
    // Flood messages the counter may be behind at most: below the bound of
    // an arrival queue (65,536), so that a soak measures loss, not overflow.
    std::uint64_t m_floodBurst = 20000;
    std::chrono::milliseconds m_timeout {30000}; // for one echo, one report, or the counter's progress
};

// One phase's figures: what was sent (and refused by the sender's client)
// and what came back or was counted.
struct CSoakFigures
{
    std::uint64_t m_sent = 0;
    std::uint64_t m_refused = 0;
    CSoakCounts m_seen;

    std::uint64_t Lost() const { return m_sent > m_seen.m_distinct ? m_sent - m_seen.m_distinct : 0; }
    // "sent=S refused=F lost=L " followed by CSoakCounts::Text
    std::string Text() const;
    static bool Parse(const std::string& text, CSoakFigures& figures);
};

// The sending end of a soak, whatever carries its messages: request/reply
// rounds through an echo with a bounded window, and a one-way flood into a
// varoCounter whose backlog it bounds by asking for the counter's report
// after each burst. Every arrival at the driver's reply address must be
// handed to OnArrival, from any thread.
class CSoakDriver
{
public:
    using Clock = std::chrono::steady_clock;

    explicit CSoakDriver(CSoakSettings settings);
    virtual ~CSoakDriver();
    CSoakDriver(const CSoakDriver&) = delete;
    CSoakDriver& operator=(const CSoakDriver&) = delete;

    void OnArrival(const std::string& contents);

    // Sends probes until one is echoed; throws std::runtime_error naming the
    // echo address when none is within the timeout.
    void AwaitEcho();
    // Up to `count` requests, fewer when EndSending is called; a request
    // whose echo is not back within the timeout leaves the window and counts
    // as lost unless its echo still comes before the end.
    CSoakFigures Requests(std::uint64_t count);
    // `count` one-way messages; returns once the counter has them all, or
    // once its count stops growing for the timeout.
    CSoakFigures Flood(std::uint64_t count);
    // `count` one-way messages and nothing else: for counters the caller asks.
    CSoakFigures Publish(std::uint64_t count);
    // The counter's counts; throws std::runtime_error when no report comes.
    CSoakCounts AskReport();

    // Ends the running phase's sending early; the phase still collects.
    void EndSending();
    // The echoes so far, of every phase.
    CSoakCounts EchoCounts();
    // The first few echoes that failed the check.
    std::vector<std::string> CorruptedEchoes();
    // Waits until `distinct` requests in all have had their echo; false on timeout.
    bool AwaitEchoes(std::uint64_t distinct, std::chrono::milliseconds timeout);
    // When each request without an echo so far was sent, refused ones included.
    std::vector<Clock::time_point> LostRequestTimes();

protected:
    // Sends on the driver's bus, with the driver's reply address when
    // `wantReply`. Throws to report a refusal.
    virtual void Send(const std::string& destination, const std::string& contents, bool wantReply) = 0;

private:
    bool TrySend(const std::string& destination, const std::string& contents, bool wantReply);

    const CSoakSettings m_settings;
    CMutex m_lock; // guards everything below
    std::condition_variable m_changed;
    bool m_endSending GUARDED_BY(m_lock) = false;
    bool m_probeAnswered GUARDED_BY(m_lock) = false;
    std::uint64_t m_reportsAnswered GUARDED_BY(m_lock) = 0;
    CSoakCounts m_lastReport GUARDED_BY(m_lock);
    CSoakTally m_echoes GUARDED_BY(m_lock);
    std::vector<Clock::time_point> m_sentAt GUARDED_BY(m_lock); // of every request, by its number
    std::uint64_t m_floodNext GUARDED_BY(m_lock) = 0;
};

#endif
