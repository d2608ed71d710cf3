#ifndef VAROSVC2_VAROSVC2_H
#define VAROSVC2_VAROSVC2_H

#include "IIPCSvc.h"
#include "varoSvcSupportHandlers.h"

#include "KVString.h"
#include "config/CNXXMLData.h"
#include "messaging/CNXMessage.h"

#include <ace/Semaphore.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <shared_mutex>

class CVARO;
class KVTraceScope;

struct RK_semaphore
{
    RK_semaphore() : m_semaphore(0, 1, nullptr, nullptr, 2147483647) {}
    virtual ~RK_semaphore() = default;

    ACE_Semaphore m_semaphore;
};

// Lets fini wait until no reactor callback is inside the service and refuse
// every later one, so that the deleter never frees an object that a
// notification is still being served for.
class CReactorGate
{
public:
    bool Enter();
    void Leave();
    void CloseAndWait();

private:
    std::mutex m_lock;
    std::condition_variable m_idle;
    int m_inside = 0;
    bool m_closed = false;
};

// The service object: a bridge between the bus client and the host's
// dispatcher, loaded by the ACE Service Configurator.
class varoSvc2 : public IPCService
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

    CVARO* GetCVARO();

    void handle_error(const KVString& context, int code, const KVString& detail, CNXMessage& message);
    void varoConfig();
    void RegisterImpl(const KVString& address, const KVString& registerOption, const KVString& environmentVariable,
                      int registerRetry);

private:
    enum class CBusOperation
    {
        Send,
        Publish
    };
    // Location names of the clauses that wrap a failure of unknown kind.
    struct CFailureSites
    {
        const char* m_standardException;
        const char* m_unidentified;
    };
    int Transmit(KVTraceScope& scope, CNXMessage& message, CBusOperation operation, const CFailureSites& sites);
    void RetireClient();
    void RequestStop();
    void WithdrawNotifications();

    std::atomic<int> m_stopRequested; // written by fini, read by the receive thread
    int m_receiveBuffer;
    KVString m_configName;
    KVString m_contact;
    KVString m_description;
    KVString m_traceInstance;
    CNXXMLData m_configData;
    CVARO* m_client;
    RK_semaphore m_semaphore;
    varoSvcSupportHandlers m_supportHandlers;

    // Shutdown safety: the client is used under the shared side and deleted
    // under the exclusive side; reactor callbacks pass the gate.
    std::shared_mutex m_clientLock;
    bool m_clientRetired = false;
    CReactorGate m_reactorGate;
    bool m_finiDone = false;
};

#endif
