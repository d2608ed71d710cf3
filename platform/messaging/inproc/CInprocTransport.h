#ifndef MESSAGING_INPROC_CINPROCTRANSPORT_H
#define MESSAGING_INPROC_CINPROCTRANSPORT_H

#include "CMutex.h"
#include "messaging/ITransport.h"
#include "messaging/VaroTypes.h"
#include "messaging/inproc/CInprocBus.h"

#include <atomic>
#include <memory>
#include <string>

// A client's connection to the process's embedded bus (URL "inproc:").
// SendAsync and Publish deliver the same way here: by the options of the
// registrations the destination selects. LOCAL behaves like SUBSCRIBED,
// since nothing on this bus leaves the process.
class CInprocTransport : public ITransport
{
public:
    explicit CInprocTransport(IArrivalSink& sink);
    CInprocTransport(const CInprocTransport&) = delete;
    CInprocTransport& operator=(const CInprocTransport&) = delete;
    ~CInprocTransport() override;

    // How the embedded bus is named to operators: it has no URL to show.
    static constexpr const char* s_busName = VARO_EMBEDDED_BUS_NAME;

    // The factory for the "inproc" scheme: accepts "inproc:" and "inproc://".
    static std::unique_ptr<ITransport> Open(const std::string& url, IArrivalSink& sink);

    void SetProgInfo(const std::string& contact, const std::string& description) override;
    void Register(const std::string& name, unsigned long option) override;
    void Unregister(const std::string& name) override;
    void SendAsync(const CNXMessage& message) override;
    void Publish(const CNXMessage& message) override;
    void GetFullPeerName(const std::string& name, std::string& fullName) override;
    bool NameCompare(const std::string& first, const std::string& second) override;
    std::string GetClientName() const override;
    CBusStatus GetStatus() const override;
    std::vector<CRegistrationDrops> GetDropCounts() const override;
    // Confirmed at once: a send delivers within the call.
    bool Leave(std::chrono::milliseconds budget) override;
    std::vector<std::string> GetStandingBy() const override;
    void ReleaseClaims() override;

    // Durable addresses in the process's memory: see CInprocDurable.
    void RegisterDurable(const std::string& name, unsigned long option, const CDurableSettings& settings) override;
    void DeclareStream(const std::string& stream, const std::string& address) override;
    void Acknowledge(std::uint64_t handle) override;
    void Reject(std::uint64_t handle, const std::string& errorDocument) override;
    void Release(std::uint64_t handle) override;
    std::vector<CDurableCounts> GetDurableCounts() const override;

    // What SetProgInfo named, for diagnostics: "<contact> (<description>)".
    std::string GetProgInfo() const;

private:
    IArrivalSink& m_sink;
    CInprocBus::CEndpoint& m_endpoint;
    std::atomic<bool> m_left {false};
    mutable CMutex m_progInfoMutex;
    std::string m_contact GUARDED_BY(m_progInfoMutex);
    std::string m_description GUARDED_BY(m_progInfoMutex);
};

#endif
