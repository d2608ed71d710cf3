/*
 * Client calls pass first through a shared script, which logs them and may throw in their place,
 * and then reach an in-process transport that does the real work. The script's mutex guards both
 * its log and its pending failures, so tests may script and inspect while clients run on other
 * threads. An install object plugs a factory into the transport registry, and must therefore exist
 * before the clients under test are made.
 */
#include "CScriptedTransport.h"

#include "messaging/inproc/CInprocTransport.h"

#include <algorithm>

using EOp = CTransportScript::EOp;

// Steps are searched from the front, so those for one op run in the order added: after
// Fail(Register, 2, a) and Fail(Register, 1, b), calls one and two run a, the third runs b and the
// fourth goes through.
void CTransportScript::Fail(EOp op, int times, Thrower thrower)
{
    CLockGuard lock(m_mutex);
    m_steps.push_back(CStep{op, times, std::move(thrower)});
}

void CTransportScript::Clear()
{
    CLockGuard lock(m_mutex);
    m_steps.clear();
    m_calls.clear();
}

std::vector<CTransportScript::CCall> CTransportScript::Calls() const
{
    CLockGuard lock(m_mutex);
    return m_calls;
}

std::vector<CTransportScript::CCall> CTransportScript::Calls(EOp op) const
{
    CLockGuard lock(m_mutex);
    std::vector<CCall> selected;
    std::copy_if(m_calls.begin(), m_calls.end(), std::back_inserter(selected),
                 [op](const CCall& call) { return call.m_op == op; });
    return selected;
}

void CTransportScript::Enter(CCall call)
{
    Thrower thrower;
    {
        CLockGuard lock(m_mutex);
        const EOp op = call.m_op;
        m_calls.push_back(std::move(call));
        const auto step = std::find_if(m_steps.begin(), m_steps.end(), [op](const CStep& s) { return s.m_op == op; });
        if (step == m_steps.end())
            return;
        // Copied, because the erase below destroys the step that holds it.
        thrower = step->m_thrower;
        // With a count of 2 the first call leaves 1 and the second reaches 0 and drops the step. A
        // negative count fails the first test, so its step stays until Clear.
        if (step->m_remaining > 0 && --step->m_remaining == 0)
            m_steps.erase(step);
    }
    thrower(); // outside the lock: what it throws may be anything
}

CScriptedTransport::CScriptedTransport(std::shared_ptr<CTransportScript> script, IArrivalSink& sink)
    : m_script(std::move(script)), m_inner(std::make_unique<CInprocTransport>(sink))
{
}

CScriptedTransport::~CScriptedTransport() = default;

void CScriptedTransport::SetProgInfo(const std::string& contact, const std::string& description)
{
    // Entering the script first means that a scripted throw leaves the inner transport untouched,
    // though the call is still logged.
    m_script->Enter({EOp::SetProgInfo, contact, description, 0, std::nullopt});
    m_inner->SetProgInfo(contact, description);
}

void CScriptedTransport::Register(const std::string& name, unsigned long option)
{
    m_script->Enter({EOp::Register, name, std::string(), option, std::nullopt});
    m_inner->Register(name, option);
}

void CScriptedTransport::Unregister(const std::string& name)
{
    m_script->Enter({EOp::Unregister, name, std::string(), 0, std::nullopt});
    m_inner->Unregister(name);
}

void CScriptedTransport::SendAsync(const CNXMessage& message)
{
    m_script->Enter({EOp::SendAsync, message.Destination(), std::string(), message.GetSendOption(), message});
    m_inner->SendAsync(message);
}

void CScriptedTransport::Publish(const CNXMessage& message)
{
    m_script->Enter({EOp::Publish, message.Destination(), std::string(), message.GetSendOption(), message});
    m_inner->Publish(message);
}

void CScriptedTransport::GetFullPeerName(const std::string& name, std::string& fullName)
{
    m_script->Enter({EOp::GetFullPeerName, name, std::string(), 0, std::nullopt});
    m_inner->GetFullPeerName(name, fullName);
}

bool CScriptedTransport::NameCompare(const std::string& first, const std::string& second)
{
    m_script->Enter({EOp::NameCompare, first, second, 0, std::nullopt});
    return m_inner->NameCompare(first, second);
}

std::string CScriptedTransport::GetClientName() const { return m_inner->GetClientName(); }

CScriptedTransportInstall::CScriptedTransportInstall() : m_script(std::make_shared<CTransportScript>())
{
    std::shared_ptr<CTransportScript> script = m_script;
    // The lambda holds its own share of the script, not a pointer to the install, so transports
    // that outlive the install keep a valid script.
    CTransportRegistry::SetOverride([script](const std::string&, IArrivalSink& sink) -> std::unique_ptr<ITransport> {
        return std::make_unique<CScriptedTransport>(script, sink);
    });
}

CScriptedTransportInstall::~CScriptedTransportInstall() { CTransportRegistry::SetOverride(TransportFactory()); }

std::vector<CRegistrationDrops> CScriptedTransport::GetDropCounts() const { return m_inner->GetDropCounts(); }
