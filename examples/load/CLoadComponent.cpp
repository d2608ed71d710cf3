#include "CLoadComponent.h"

#include "CBridgeHandlers.h"

#include "CNXException.h"
#include "Func.h"
#include "KVDispatchNames.h"
#include "KVLocation.h"
#include "dispatch/DispatchSvc.h"
#include "messaging/CNXMessage.h"

#include <ace/Reactor.h>

#include <iostream>
#include <ostream>
#include <stdexcept>
#include <utility>

namespace
{
using MessageServices = DispatchSvcTypenames<KVString, int, CNXMessage&>;
} // namespace

CLoadComponent::CLoadComponent(CLoadSettings settings, std::ostream& out)
    : CSoakDriver(settings.m_soak), m_load(std::move(settings)), m_out(out)
{
}

CLoadComponent::~CLoadComponent()
{
    Stop();
}

void CLoadComponent::Start()
{
    CBridgeHandlers::Require(m_load.m_replyAddress, KV_LOCATION("CLoadComponent::Start()"));
    auto nameMgr = MessageServices::GetNameMgr();
    FuncRA<CLoadComponent, int, CNXMessage&> reply(this, &CLoadComponent::OnReply);
    nameMgr->AddHandler(reply, INITIAL_DISPATCH_TYPE, m_load.m_replyAddress, "", 0);
    try
    {
        m_thread = std::thread([this] { Run(); });
    }
    catch (...)
    {
        MessageServices::PurgeNameMgr_vp(this);
        throw;
    }
}

void CLoadComponent::Stop() noexcept
{
    EndSending();
    if (m_thread.joinable())
        m_thread.join();
    CBridgeHandlers::Withdraw(this);
}

int CLoadComponent::OnReply(CNXMessage& message)
{
    OnArrival(message.Contents());
    return 0;
}

void CLoadComponent::Send(const std::string& destination, const std::string& contents, bool wantReply)
{
    CNXMessage message(m_load.m_replyAddress, destination, wantReply ? m_load.m_replyAddress : "", contents);
    if (MessageServices::GetNameMgr()->Dispatch(IPC_SEND_HANDLERS, m_load.m_replyAddress, message) == DISPATCH_NO_HANDLER)
        throw std::runtime_error("the bridge no longer has a send handler for " + m_load.m_replyAddress);
}

void CLoadComponent::Run()
{
    try
    {
        // Arrivals wait in the bridge until the host runs its event loop;
        // the first echo shows that the whole path is up.
        AwaitEcho();
        Say("requests " + Requests(m_load.m_count).Text());
        Say("flood " + Flood(m_load.m_count).Text());
        Say("done");
    }
    catch (const std::exception& error)
    {
        Say(std::string("FAILED: ") + error.what());
    }
    if (m_load.m_stopHost)
        ACE_Reactor::instance()->end_reactor_event_loop();
}

void CLoadComponent::Say(const std::string& text)
{
    m_out << "varoLoad: " + text + "\n" << std::flush;
}
