#ifndef MESSAGING_NATS_CNATSSTANDBY_H
#define MESSAGING_NATS_CNATSSTANDBY_H

#include "CMutex.h"
#include "KVThreadSafety.h"

#include <nats/nats.h>

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>

#include "messaging/nats/CNatsRegistration.h"

class CNatsConnection;

// The watch over the UNIQUE registrations of one client that were made
// with VARO_REG_STANDBY. On a thread of its own it probes, a quarter of the
// ping interval apart, the claim subject of each such address: the holder
// answers with its name and since when it holds the address.
//
// - A standby that hears no holder for three probes in a row, or hears its
//   holder let go, takes the address over: it claims it as a Register
//   does, and the claim decides between standbys that try at once.
// - A holder that hears another holder (the two sides of a partition that
//   healed) compares: the one holding since earlier keeps the address, the
//   other, or on equal times the greater client name, goes back to standby
//   and traces it at level 1.
// - A holder whose link broke answers no claim from then on, stops serving
//   the address once connected again, and claims it anew: a standby that
//   took it over meanwhile keeps it, and this one stands by.
//
// The take-over and the step back are the registrations' (COwner), run on
// the watch's thread outside its lock.
class CNatsStandby : public INatsStandbyWatch
{
public:
    struct COwner
    {
        std::function<void(CNatsRegistration&)> m_takeOver;
        std::function<void(CNatsRegistration&, const std::string& rival)> m_standBy;
        // A holder whose link came back claims the address again.
        std::function<void(CNatsRegistration&)> m_claimAgain;
    };

    // `intervalMs` is the connection's ping interval
    // (VARO_BUS_PING_INTERVAL_MS): a holder gone is noticed within about one
    // interval and a claim window, as a dead link is.
    CNatsStandby(CNatsConnection& connection, const std::string& clientName, long intervalMs, COwner owner);
    ~CNatsStandby();
    CNatsStandby(const CNatsStandby&) = delete;
    CNatsStandby& operator=(const CNatsStandby&) = delete;

    // Watches a registration from now on (the first starts the thread).
    void Watch(CNatsRegistration& reg) EXCLUDES(m_mutex);
    // Returns once the watch does not touch the registration anymore.
    void Forget(CNatsRegistration& reg) EXCLUDES(m_mutex);
    // A holder said that it let the address go (from a claim callback).
    void HolderLeft(CNatsRegistration& reg) override EXCLUDES(m_mutex);
    // Ends the thread and forgets every registration; before the
    // connection closes. A later Watch starts again.
    void Stop() EXCLUDES(m_mutex);

    static constexpr int s_probesPerInterval = 4;
    static constexpr int s_missesToTakeOver = 3;

private:
    struct CEntry
    {
        std::uint64_t m_token = 0; // the registration's token in the probes' reply subject
        int m_misses = 0;          // rounds in a row without a holder's answer
        bool m_heard = false;      // a holder answered in this round
        bool m_left = false;       // the holder let go
        std::string m_rival;       // another holder that keeps the address
        std::uint64_t m_round = 0; // of the last probe, the last token of its reply subject
        std::uint64_t m_heldAfter = 0; // the last round sent before it held the address
    };

    void Run() EXCLUDES(m_mutex);
    void Probe(CNatsRegistration& reg, std::uint64_t token, std::uint64_t round) REQUIRES(m_mutex);
    static void OnAnswer(natsConnection* nc, natsSubscription* sub, natsMsg* msg, void* closure);
    void Answered(const std::string& subject, const std::string& text) EXCLUDES(m_mutex);

    CNatsConnection& m_connection;
    const std::string& m_clientName;
    const COwner m_owner;
    const long m_intervalMs;

    CMutex m_mutex;
    std::condition_variable m_wake;
    std::condition_variable m_idle;
    std::map<CNatsRegistration*, CEntry> m_entries GUARDED_BY(m_mutex);
    CNatsRegistration* m_busy GUARDED_BY(m_mutex) = nullptr; // the one the thread acts for
    bool m_stop GUARDED_BY(m_mutex) = false;
    bool m_urgent GUARDED_BY(m_mutex) = false; // act before the next round
    std::uint64_t m_nextToken GUARDED_BY(m_mutex) = 0;
    std::uint64_t m_reconnects GUARDED_BY(m_mutex) = 0;
    std::string m_inbox GUARDED_BY(m_mutex);
    // The probes' answers come to an asynchronous subscription, whose
    // closure is this record; its m_standby leads back here.
    std::unique_ptr<CNatsRegistration> m_answers;
    natsSubscription* m_answersSub = nullptr;
    std::thread m_thread;
};

#endif
