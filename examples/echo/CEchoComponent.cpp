#include "CEchoComponent.h"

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

CEchoComponent::CEchoComponent(std::string address) : m_address(std::move(address)), m_traceInstance("Components") {}

CEchoComponent::~CEchoComponent()
{
    Stop();
}

void CEchoComponent::Start()
{
    CBridgeHandlers::Require(m_address, KV_LOCATION("CEchoComponent::Start()"));
    FuncRA<CEchoComponent, int, CNXMessage&> handler(this, &CEchoComponent::OnMessage);
    MessageServices::GetNameMgr()->AddHandler(handler, INITIAL_DISPATCH_TYPE, m_address, "", 0);
}

void CEchoComponent::Stop() noexcept
{
    CBridgeHandlers::Withdraw(this);
}

int CEchoComponent::OnMessage(CNXMessage& message)
{
    KVTraceScope scope(m_traceInstance, KV_LOCATION("CEchoComponent::OnMessage()"), 9);
    const std::string reply = message.GetReplyAddress();
    if (reply.empty())
    {
        scope(1) << "varoEcho on " << m_address << ": a message without reply address, nothing to answer: "
                 << message.GetContents().size() << " bytes from '" << message.GetSourceAddress() << "'"
                 << std::endl;
        return 0;
    }
    CNXMessage answer(m_address, reply, "", message.GetContents());
    const int result = MessageServices::GetNameMgr()->Dispatch(IPC_SEND_HANDLERS, m_address, answer);
    if (result == DISPATCH_NO_HANDLER)
        throw CNXException(KV_LOCATION("CEchoComponent::OnMessage()"), 0,
                           "the bridge no longer has a send handler for '" + m_address + "'; the answer to '" +
                               reply + "' is lost");
    return 0;
}
