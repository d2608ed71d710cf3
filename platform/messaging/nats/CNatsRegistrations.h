#ifndef MESSAGING_NATS_CNATSREGISTRATIONS_H
#define MESSAGING_NATS_CNATSREGISTRATIONS_H

#include "CMutex.h"
#include "messaging/CRegistrationRequest.h"
#include "messaging/ITransport.h"
#include "messaging/nats/CNatsClaims.h"
#include "messaging/nats/CNatsSettings.h"
#include "messaging/nats/CNatsStandby.h"

#include <nats/nats.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

class CNatsConnection;
class CNatsDelivery;
struct CNatsRegistration;

// The client's registrations and the subjects it answers itself: what is
// registered, with which option, and what each lost.
//
// m_mutex is never held across a wait on the network: the library's error
// callback, Unregister and the drop counts go on while a Register waits.
class CNatsRegistrations
{
public:
    CNatsRegistrations(const CNatsSettings& settings, const std::string& clientName, IArrivalSink& sink,
                       CNatsConnection& connection, CNatsDelivery& delivery);
    ~CNatsRegistrations();
    CNatsRegistrations(const CNatsRegistrations&) = delete;
    CNatsRegistrations& operator=(const CNatsRegistrations&) = delete;

    // Registers the lot with one wait on the network for the UNIQUE claims
    // and one flush; each request gets its own error.
    void RegisterAll(std::vector<CRegistrationRequest>& requests) EXCLUDES(m_mutex);
    void Unregister(const std::string& name) EXCLUDES(m_mutex);
    void AddResponder(const std::string& subject, ITransport::CAnswer answer) EXCLUDES(m_mutex);

    // Nothing is registered, being registered or answered.
    bool Empty() const EXCLUDES(m_mutex);

    // The two steps of a close around the connection's: the first returns
    // once no Register is under way (none starts once the connection is
    // closing), the second, once the connection no longer delivers, ends
    // every registration.
    void WaitNothingPending() EXCLUDES(m_mutex);
    void ReleaseAll() EXCLUDES(m_mutex);
    // Before a close: the LOCAL registrations take no more sends.
    void ForgetLocal();
    // The first step of a stop: every subscription is drained (the server
    // is told to send nothing more for it, and the library keeps what came
    // before for the loop to hand over), LOCAL registrations take no more
    // sends, and no Register starts afterwards. True once the server has
    // confirmed within `budget`.
    bool Leave(std::chrono::milliseconds budget) EXCLUDES(m_mutex);

    // The standby registrations that do not hold their address now.
    std::vector<std::string> StandingBy() const EXCLUDES(m_mutex);
    // Every UNIQUE address held is given up, a standby of another client
    // told at once; the standby watch ends. Before the connection closes.
    void ReleaseClaims() EXCLUDES(m_mutex);

    std::vector<CRegistrationDrops> DropCounts() const EXCLUDES(m_mutex);
    // Over the client's life, registrations gone included.
    std::int64_t DroppedCount() const EXCLUDES(m_mutex);

    // The library reports that a subscription drops messages.
    void OnSlowConsumer(natsSubscription* sub) EXCLUDES(m_mutex);

private:
    // A registration of a batch on its way, with what became of it.
    struct CStarted
    {
        CRegistrationRequest* m_request;
        std::unique_ptr<CNatsRegistration> m_reg;
    };

    std::unique_ptr<CNatsRegistration> NewRegistration(const std::string& name) const;
    void StartRegistering(std::vector<CRegistrationRequest*>& batch, std::vector<CStarted>& started)
        REQUIRES(m_mutex);
    // `drain`: the delivery takes its arrivals from now on; else once it
    // is decided (StartDraining), so that a refused one delivers nothing.
    void Subscribe(CStarted& started, bool drain = true);
    void Release(std::unique_ptr<CNatsRegistration> reg);
    // The registrations of `claims` that are not UNIQUE answer the claims of
    // their address from now on, on the client's responder of the
    // registrants' subjects, which the first of them starts.
    void StartAnswering(const std::vector<CNatsClaims::CClaim>& claims) EXCLUDES(m_mutex);
    std::string AnswerClaim(const std::string& subject) const EXCLUDES(m_mutex);
    // The standby watch's steps, on its thread: a standby claims the
    // address and serves it once it holds it; a holder that yields stops
    // serving it.
    // `again`: by a holder whose link came back.
    void TakeOver(CNatsRegistration& reg, bool again = false) EXCLUDES(m_mutex);
    void StandBy(CNatsRegistration& reg, const std::string& rival) EXCLUDES(m_mutex);
    void ClaimAgain(CNatsRegistration& reg) EXCLUDES(m_mutex);
    // Ends the subscription that serves the address (not its claim's).
    void StopServing(CNatsRegistration& reg) EXCLUDES(m_mutex);

    const CNatsSettings& m_settings;
    const std::string& m_clientName;
    IArrivalSink& m_sink;
    CNatsConnection& m_connection;
    CNatsDelivery& m_delivery;

    mutable CMutex m_mutex;
    // Keyed by a view of each registration's own name, which it outlives.
    using CRegistrationMap = std::map<std::string_view, std::unique_ptr<CNatsRegistration>>;
    CRegistrationMap m_registrations GUARDED_BY(m_mutex);
    // Names whose Register is under way outside m_mutex (subscribing, the
    // UNIQUE claim window, the flush); a second Register or an Unregister of
    // one of them, and a close, wait for m_pendingDone.
    std::set<std::string> m_pending GUARDED_BY(m_mutex);
    std::condition_variable m_pendingDone;
    std::vector<std::unique_ptr<CNatsRegistration>> m_responders GUARDED_BY(m_mutex);
    // The registrations that answer claims (StartAnswering), by subject:
    // each outlives its entry.
    std::multimap<std::string_view, const CNatsRegistration*> m_answering GUARDED_BY(m_mutex);
    bool m_answeringStarted GUARDED_BY(m_mutex) = false;
    std::atomic<std::int64_t> m_droppedGone {0};
    bool m_left GUARDED_BY(m_mutex) = false;
    // Last: it ends first, and its thread uses the pieces above.
    CNatsStandby m_standby;
};

#endif
