#ifndef TESTS_SUPPORT_CSCRIPTEDTRANSPORT_H
#define TESTS_SUPPORT_CSCRIPTEDTRANSPORT_H

#include "CMutex.h"
#include "messaging/CNXMessage.h"
#include "messaging/ITransport.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

// A fault-injection seam: a transport over the embedded bus whose client
// operations throw whatever a test scripts, and which records every call it
// sees. The script is shared by all the transports made while a
// CScriptedTransportInstall is alive, including those of clients created
// inside a loaded module.
class CTransportScript
{
public:
    enum class EOp
    {
        SetProgInfo,
        Register,
        Unregister,
        SendAsync,
        Publish,
        GetFullPeerName,
        NameCompare
    };

    struct CCall
    {
        EOp m_op;
        std::string m_name;   // the address, the first name, or the contact
        std::string m_second; // NameCompare's second name, SetProgInfo's description
        unsigned long m_option = 0;
        std::optional<CNXMessage> m_message;
    };

    using Thrower = std::function<void()>;

    // Each of the next `times` calls of `op` runs `thrower` instead of the
    // call (times < 0: every call). Scripts for one op run in turn.
    void Fail(EOp op, int times, Thrower thrower);
    void Clear(); // forgets scripts and calls

    std::vector<CCall> Calls() const;
    std::vector<CCall> Calls(EOp op) const;

    template <class E>
    static Thrower Throwing(E error)
    {
        return [error] { throw error; };
    }

    // Records the call, then throws when a script says so.
    void Enter(CCall call);

private:
    struct CStep
    {
        EOp m_op;
        int m_remaining;
        Thrower m_thrower;
    };

    mutable CMutex m_mutex;
    std::vector<CStep> m_steps GUARDED_BY(m_mutex);
    std::vector<CCall> m_calls GUARDED_BY(m_mutex);
};

class CScriptedTransport : public ITransport
{
public:
    CScriptedTransport(std::shared_ptr<CTransportScript> script, IArrivalSink& sink);
    ~CScriptedTransport() override;

    void SetProgInfo(const std::string& contact, const std::string& description) override;
    void Register(const std::string& name, unsigned long option) override;
    void Unregister(const std::string& name) override;
    void SendAsync(const CNXMessage& message) override;
    void Publish(const CNXMessage& message) override;
    void GetFullPeerName(const std::string& name, std::string& fullName) override;
    bool NameCompare(const std::string& first, const std::string& second) override;
    std::string GetClientName() const override;
    CBusStatus GetStatus() const override { return m_inner->GetStatus(); }
    std::vector<CRegistrationDrops> GetDropCounts() const override;

private:
    std::shared_ptr<CTransportScript> m_script;
    std::unique_ptr<ITransport> m_inner;
};

// While alive, every new CVARO client gets a CScriptedTransport on `Script()`.
class CScriptedTransportInstall
{
public:
    CScriptedTransportInstall();
    CScriptedTransportInstall(const CScriptedTransportInstall&) = delete;
    CScriptedTransportInstall& operator=(const CScriptedTransportInstall&) = delete;
    ~CScriptedTransportInstall();

    CTransportScript& Script() { return *m_script; }

private:
    std::shared_ptr<CTransportScript> m_script;
};

#endif
