#ifndef MESSAGING_NATS_CNATSTRANSPORT_H
#define MESSAGING_NATS_CNATSTRANSPORT_H

#include "messaging/ITransport.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

// The transport for nats:// bus URLs (see docs/bus.md for the mapping of
// the bus model onto NATS and for the VARO_BUS_* settings).
class CNatsTransport : public ITransport
{
public:
    // Connects at once; throws CVAROError when the settings are wrong or no
    // server of the URL list answers.
    CNatsTransport(const std::string& busUrl, IArrivalSink& sink);
    ~CNatsTransport() override;

    static std::unique_ptr<ITransport> Open(const std::string& busUrl, IArrivalSink& sink);

    void SetProgInfo(const std::string& contact, const std::string& description) override;
    void Register(const std::string& name, unsigned long option) override;
    void RegisterAll(std::vector<CRegistrationRequest>& requests) override;
    void Unregister(const std::string& name) override;
    void SendAsync(const CNXMessage& message) override;
    void BeforeWait(unsigned long timeoutMs) override;
    void Flush() override;
    void BeginSendBatch() override;
    void EndSendBatch() noexcept override;
    void Publish(const CNXMessage& message) override;
    void GetFullPeerName(const std::string& name, std::string& fullName) override;
    bool NameCompare(const std::string& first, const std::string& second) override;
    std::string GetClientName() const override;
    CBusStatus GetStatus() const override;
    std::vector<CRegistrationDrops> GetDropCounts() const override;
    std::vector<std::string> GetStandingBy() const override;
    void ReleaseClaims() override;
    bool AddResponder(const std::string& subject, CAnswer answer) override;
    void SetNoRespondersNotice(bool on) override;
    bool Leave(std::chrono::milliseconds budget) override;
    std::vector<CRegistrationDrops> Held() const override;
    std::vector<CRegistrationDrops> Shut() override;
    // Durable addresses through JetStream: see CNatsDurable.
    void RegisterDurable(const std::string& name, unsigned long option, const CDurableSettings& settings) override;
    void DeclareStream(const std::string& stream, const std::string& address) override;
    void Acknowledge(std::uint64_t handle) override;
    void Reject(std::uint64_t handle, const std::string& errorDocument) override;
    void Release(std::uint64_t handle) override;
    std::vector<CDurableCounts> GetDurableCounts() const override;

    // Inbound messages the client library dropped because this client did
    // not keep up, over the client's life.
    std::int64_t GetDroppedCount() const;

private:
    struct CImpl;
    std::unique_ptr<CImpl> m_impl;
};

#endif
