#include "CCounterComponent.h"

#include "CBridgeHandlers.h"

#include "CNXException.h"
#include "Func.h"
#include "KVDispatchNames.h"
#include "KVLocation.h"
#include "dispatch/DispatchSvc.h"
#include "messaging/CNXMessage.h"
#include "trace/KVTrace.h"

#include <iostream>
#include <utility>

namespace
{
using MessageServices = DispatchSvcTypenames<KVString, int, CNXMessage&>;
} // namespace

CCounterComponent::CCounterComponent(std::string address, std::string reportAddress)
    : m_address(std::move(address)), m_reportAddress(std::move(reportAddress)), m_traceInstance("Components")
{
}

CCounterComponent::~CCounterComponent()
{
    Stop();
}

void CCounterComponent::Start()
{
    for (const std::string* address : {&m_address, &m_reportAddress})
        CBridgeHandlers::Require(*address, KV_LOCATION("CCounterComponent::Start()"));
    auto nameMgr = MessageServices::GetNameMgr();
    FuncRA<CCounterComponent, int, CNXMessage&> count(this, &CCounterComponent::OnMessage);
    FuncRA<CCounterComponent, int, CNXMessage&> report(this, &CCounterComponent::OnReport);
    nameMgr->AddHandler(count, INITIAL_DISPATCH_TYPE, m_address, "", 0);
    nameMgr->AddHandler(report, INITIAL_DISPATCH_TYPE, m_reportAddress, "", 0);
}

void CCounterComponent::Stop() noexcept
{
    CBridgeHandlers::Withdraw(this);
}

int CCounterComponent::OnMessage(CNXMessage& message)
{
    CLockGuard lock(m_lock);
    m_tally.Note(message.Contents());
    return 0;
}

int CCounterComponent::OnReport(CNXMessage& message)
{
    KVTraceScope scope(m_traceInstance, KV_LOCATION("CCounterComponent::OnReport()"), 9);
    const std::string reply = message.GetReplyAddress();
    if (reply.empty())
    {
        scope(1) << "varoCounter on " << m_reportAddress << ": a report request without reply address from '"
                 << message.GetSourceAddress() << "', nothing to answer" << std::endl;
        return 0;
    }
    CNXMessage answer(m_reportAddress, reply, "", Counts().Text());
    if (MessageServices::GetNameMgr()->Dispatch(IPC_SEND_HANDLERS, m_reportAddress, answer) == DISPATCH_NO_HANDLER)
        throw CNXException(KV_LOCATION("CCounterComponent::OnReport()"), 0,
                           "the bridge no longer has a send handler for '" + m_reportAddress +
                               "'; the report to '" + reply + "' is lost");
    return 0;
}

CSoakCounts CCounterComponent::Counts()
{
    CLockGuard lock(m_lock);
    return m_tally.Counts();
}
