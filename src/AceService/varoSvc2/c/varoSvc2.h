#ifndef VAROSVC2_VAROSVC2_H
#define VAROSVC2_VAROSVC2_H

#include "CClientUsers.h"
#include "CMutex.h"
#include "CServiceSettings.h"
#include "CServiceStats.h"
#include "IStopDrain.h"
#include "CStatsSnapshot.h"
#include "IIPCSvc.h"
#include "IvaroSvcAdmin.h"
#include "varoSvcSupportHandlers.h"

#include "KVString.h"
#include "config/CNXXMLData.h"
#include "messaging/CNXMessage.h"

#include <ace/Semaphore.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <exception>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

class CClientUse;
class CNotifyTarget;
class CServiceMetrics;
class CVARO;
class IKVStream;
class KVTraceScope;

struct RK_semaphore
{
    RK_semaphore() : m_semaphore(0, 1, nullptr, nullptr, 2147483647) {}
    virtual ~RK_semaphore() = default;

    ACE_Semaphore m_semaphore;
};

// The service object: a bridge between the bus client and the host's
// dispatcher, loaded by the ACE Service Configurator.
class varoSvc2 : public IPCService, public IvaroSvcAdmin, public IStopDrain
{
public:
    varoSvc2();
    varoSvc2(const varoSvc2&) = delete;
    varoSvc2& operator=(const varoSvc2&) = delete;
    ~varoSvc2() override;

    int handle_output(ACE_HANDLE handle) override;
    int svc() override;

    int Send(CNXMessage& message) override;
    void Register(const KVString& address, const KVString& registerOption) override;
    void Unregister(const KVString& address) override;
    bool NameCompare(const KVString& first, const KVString& second) override;
    virtual int Publish(CNXMessage& message);

    int init(int argc, ACE_TCHAR* argv[]) override;
    int fini() override;
    // A stopping host first drains the service: BeginDrain leaves the bus
    // for new arrivals while handle_output goes on with what the client had
    // taken, and Drained tells when that is all dispatched.
    void BeginDrain(std::chrono::steady_clock::time_point deadline) override;
    bool Drained() override;
    // Then, drained or out of time, it suspends the service before it ends
    // the reactor loop: from then on no arrival is taken from the client
    // and no notification posted, so the loop runs dry and can end however
    // fast traffic comes. fini counts what is left. resume takes up the
    // arrivals again.
    int suspend() override;
    int resume() override;

    CVARO* GetCVARO();
    CStatsSnapshot TakeStatsSnapshot() override;
    int CountHandlers(const std::string& address) override;

    void handle_error(const KVString& context, int code, const KVString& detail, CNXMessage& message);
    // Reads the service's configuration node and puts it in force.
    void varoConfig(CNXXMLData& data);
    void RegisterImpl(const KVString& address, const KVString& registerOption, const KVString& environmentVariable,
                      int registerRetry);

private:
    // Counts itself in m_clientUsers and takes the client.
    friend class CClientUse;

    // A registration on its way, from its option's text to the name it has
    // on the bus and the attempts it is allowed.
    struct CPlannedRegistration
    {
        KVString m_registered; // on the bus: a PARTIAL_PEER address completed
        KVString m_partial;    // the PARTIAL_PEER address as given, else empty
        KVString m_registerOption;
        KVString m_environmentVariable;
        unsigned long m_optionValue = 0; // with VARO_REG_STANDBY for a standby
        int m_attempts = 0;
    };
    CPlannedRegistration PlanRegistration(const KVString& address, const KVString& registerOption,
                                          const KVString& environmentVariable, int registerRetry) const;
    CPlannedRegistration PlanSubject(const CServiceSettings::CSubject& subject) const;
    // Registers the address, trying again while attempts are left; a
    // `failure` stands for a first attempt made elsewhere.
    void AttemptRegistration(CPlannedRegistration& plan, std::exception_ptr failure);
    // An endpoint record to write.
    struct CEndpointRecord
    {
        KVString m_name;
        KVString m_registerOption;
        bool m_standby = false;
    };
    // What follows a registration on the bus: configuration, environment,
    // handlers, alias and the endpoint record; with `deferred`, the record
    // is left there for RecordEndpoints, and the records left before are
    // written before anything outside the service can run.
    void FinishRegistration(const CPlannedRegistration& plan, std::vector<CEndpointRecord>* deferred = nullptr);
    // FinishRegistration's steps. A peer registration's configured subjects
    // learn the full name, which it returns.
    KVString RewritePeerSubjects(KVTraceScope& scope, const CPlannedRegistration& plan);
    void PutEnvironment(KVTraceScope& scope, const KVString& environmentVariable, const KVString& registered);
    void AddPeerAlias(KVTraceScope& scope, const KVString& partial, const KVString& registered,
                      std::vector<CEndpointRecord>* deferred);

    // init's steps: the configuration read and in force, and what the host
    // and the components loaded after the service learn of the start.
    static void TraceSiteName(KVTraceScope& scope);
    void Start(KVTraceScope& scope, int argc, ACE_TCHAR* argv[]);
    static void AnnounceStart(bool started, const std::string& failure);
    // varoConfig's steps: the client named and told how to announce
    // arrivals, and the subjects registered in one batch.
    void ApplyIdentity(const CServiceSettings& settings);
    void RegisterConfigured(std::vector<CPlannedRegistration>& plans);
    // fini's steps up to the receive thread's stop: nothing is taken in
    // any more, the bus is left and the client retired, its drops traced.
    void StopService(KVTraceScope& scope);

    // handle_output's steps, on what one call keeps between its arrivals:
    // the next arrival taken from the client (false when there is none),
    // the inbound keys that can match its destination found, the arrival
    // dispatched to each that matches (the number of handlers run: the part
    // the handler latency times), traced; a failure reported; at the end, a
    // notification for what is still pending. ReceiveOne, FindKeys and
    // TraceDispatched are inline, defined in varoSvc.cpp and called there
    // alone: as calls they would cost the per-message path what the single
    // function did not.
    struct CInboundRound;
    inline bool ReceiveOne(KVTraceScope& scope, CInboundRound& round);
    inline void FindKeys(KVTraceScope& scope, CInboundRound& round);
    int DispatchToKeys(KVTraceScope& scope, CInboundRound& round);
    int DispatchToKey(KVTraceScope& scope, CInboundRound& round, const KVString& key, IKVStream* comparisons);
    inline void TraceDispatched(KVTraceScope& scope, const CInboundRound& round);
    void ReportInboundFailure(KVTraceScope& scope, const KVString& context, int code, const KVString& detail,
                              CNXMessage& message);
    void NotifyForWhatIsLeft(KVTraceScope& scope);

    enum class CBusOperation
    {
        Send,
        Publish
    };
    // How a send reaches the client: counted in m_clientUsers (a direct
    // call, which nothing else keeps out of a retired client), or through a
    // handler of this service, which RetireClient purges first.
    enum class CClientAccess
    {
        Counted,
        PurgeCovered
    };
    // Location names of the clauses that wrap a failure of unknown kind.
    struct CFailureSites
    {
        const char* m_standardException;
        const char* m_unidentified;
    };
    // The send and publish handlers that registration adds: the ones below
    // for a service of exactly this class, Send and Publish themselves for a
    // derived class, whose overrides must be the ones called.
    void AddSendAndPublishHandlers(const KVString& key);
    int SendDispatched(CNXMessage& message);
    int PublishDispatched(CNXMessage& message);
    int SendVia(CNXMessage& message, CClientAccess access);
    int PublishVia(CNXMessage& message, CClientAccess access);
    int Transmit(KVTraceScope& scope, CNXMessage& message, CBusOperation operation, const CFailureSites& sites,
                 CClientAccess access);
    // Transmit's steps: the message sent or published through the client
    // (inline, as ReceiveOne is), and a failure of any kind passed on as a
    // KVObjectException that carries the message (called inside a catch
    // clause).
    inline void HandToClient(CNXMessage& message, CBusOperation operation, CClientAccess access);
    [[noreturn]] static void RethrowForMessage(CNXMessage& message, const CFailureSites& sites);
    // Transmit, counted in the statistics of the message's source address.
    int TransmitCounted(KVTraceScope& scope, CNXMessage& message, CBusOperation operation,
                        const CFailureSites& sites, CClientAccess access);
    // Posts one notification for this service; false when the reactor refused it.
    bool PostNotification(const ACE_Time_Value* timeout);
    // The arrivals a retired client still held, never to be dispatched,
    // per registration (by its name, or the destination when none took it).
    struct CStopDrops
    {
        std::vector<std::pair<std::string, std::uint64_t>> m_byAddress;
        std::uint64_t m_total = 0;
    };
    CStopDrops RetireClient();
    // Closes the retired client and counts what it still held.
    CStopDrops CloseClient(CVARO& client);
    // The snapshot's figures that the client holds.
    static void AddClientFigures(CStatsSnapshot& snapshot, CVARO& client);
    // Leaves the bus within `budget`, once; false when the client is gone.
    bool LeaveBus(std::chrono::milliseconds budget);
    // What operators see besides "varoSvcStats", once the configuration is
    // read: the answers to service discovery on the bus (they end with the
    // client) and the figures at the metrics endpoint (until
    // StopMetrics). Throws CNXException for a setting that is wrong.
    void ShowToOperators(KVTraceScope& scope);
    void StartDiscovery(KVTraceScope& scope);
    // What "/readyz" asks of the service, on the endpoint's thread: false,
    // with the reason, while it is stopping, its bus is away, or an address
    // of its configuration is not registered.
    bool ReadyForTraffic(std::string& reason);
    // Ends what ShowToOperators began: the metrics, the readiness probe and
    // the heartbeat.
    void StopMetrics() noexcept;
    void RequestStop();
    // Unregister's parts: the endpoint record it withdraws, and the name
    // the bus registration of that record was made with.
    bool FindEndpoint(CClientUse& client, const KVString& address, KVString& name, KVString& registerOption);
    void RemoveEndpoint(const KVString& name, const KVString& registerOption);
    // One record per name in force: appends one, or gives the option to the
    // record the name has. A batch looks at the records once.
    void RecordEndpoint(const KVString& registered, const KVString& registerOption);
    void RecordEndpoints(const std::vector<CEndpointRecord>& records);
    void WithdrawNotifications();

    std::atomic<int> m_stopRequested; // written by fini, read by the receive thread
    std::atomic<bool> m_suspended {false}; // written by the host's stop, read on the receive and reactor threads
    std::atomic<bool> m_left {false};      // the client has left the bus (BeginDrain, or fini)
    KVString m_configName;
    KVString m_contact;
    KVString m_description;
    KVString m_traceInstance;
    // Made once, by the first GetCVARO (the configuration reader, in init),
    // under m_clientLock; read without it. RetireClient clears it for good.
    std::atomic<CVARO*> m_client;
    CMutex m_clientLock;
    RK_semaphore m_semaphore;
    varoSvcSupportHandlers m_supportHandlers;

    // Shutdown safety: direct calls of Send and Publish use the client only
    // while counted in m_clientUsers, and dispatched ones only through
    // handlers that RetireClient purges. RetireClient retires m_clientUsers
    // after the purge and deletes the client last. Reactor notifications
    // reach the service only through m_notifyTarget, which fini detaches.
    CClientUsers m_clientUsers;
    CNotifyTarget* m_notifyTarget; // kept while the module is loaded, once the service goes
    bool m_supportHandlersStopped = false; // fini stopped them; the destructor need not
    std::unique_ptr<CServiceMetrics> m_metrics; // null while the endpoint does not serve this service
    std::vector<std::string> m_configuredAddresses; // in force at the end of init; written before the probe runs
    bool m_healthShown = false; // the readiness probe is in place
    bool m_heartbeat = false;   // this service keeps the reactor's heartbeat going

    CServiceStats m_stats;
    // The address of the arrival being dispatched, for the failure that
    // handle_error reports.
    std::atomic<const CAddressStats*> m_arrivalStats {nullptr};

    // Arrivals and notifications of this object alone: shared with another
    // service object of the process, one object's notifications could use
    // up the limit of two while the arrival they were counted for belonged
    // to the other, which then waited for an arrival of its own.
    std::atomic<long> m_messagesPending {0};
    std::atomic<long> m_notifyCount {0};

    // The configured names of this service's peer registrations that the
    // bus completed, by full name: what Unregister must withdraw with them.
    CMutex m_partialNamesLock;
    std::map<std::string, std::string> m_partialNames GUARDED_BY(m_partialNamesLock);
};

#endif
