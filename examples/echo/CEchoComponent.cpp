/*
 * Answers messages arriving at one bus address by sending their contents to the reply address they
 * name. Start registers OnMessage with the dispatcher, and OnMessage dispatches the answer to the
 * bridge's send handler for the same address. Messages that name no reply address go to
 * CountUnanswered, which keeps a running total under a mutex and traces it at intervals. Stop
 * withdraws the handler and then writes the remaining count.
 */
#include "CEchoComponent.h"

#include "CBridgeHandlers.h"

#include "CNXException.h"
#include "Func.h"
#include "KVDispatchNames.h"
#include "KVLocation.h"
#include "dispatch/DispatchSvc.h"
#include "messaging/CNXMessage.h"
#include "trace/KVTrace.h"

#include <exception>
#include <iostream>
#include <utility>

namespace
{
using MessageServices = DispatchSvcTypenames<KVString, int, CNXMessage&>;
} // namespace

CEchoComponent::CEchoComponent(std::string address, CClock clock)
    : m_address(std::move(address)), m_traceInstance("Components"), m_clock(std::move(clock))
{
}

CEchoComponent::~CEchoComponent()
{
    Stop();
}

void CEchoComponent::Start()
{
    // Checked before registering, so that a throw leaves no handler behind.
    CBridgeHandlers::Require(m_address, KV_LOCATION("CEchoComponent::Start()"));
    FuncRA<CEchoComponent, int, CNXMessage&> handler(this, &CEchoComponent::OnMessage);
    MessageServices::GetNameMgr()->AddHandler(handler, INITIAL_DISPATCH_TYPE, m_address, "", 0);
}

void CEchoComponent::Stop() noexcept
{
    // The handler goes first, so that the final count is taken after deliveries end.
    CBridgeHandlers::Withdraw(this);
    // Tracing can throw, and an exception leaving a noexcept function would end the process.
    try
    {
        CountUnanswered(nullptr, true);
    }
    catch (const std::exception& error)
    {
        std::cerr << "varoEcho on " << m_address << ": cannot trace the messages without reply address: "
                  << error.what() << std::endl;
    }
}

void CEchoComponent::CountUnanswered(const CNXMessage* message, bool final)
{
    std::uint64_t sinceLast = 0;
    std::uint64_t total = 0;
    std::string source;
    std::size_t size = 0;
    {
        CLockGuard lock(m_unansweredMutex);
        // The closing call has no message: it adds nothing and reports the last source and size on
        // record.
        if (message != nullptr)
        {
            ++m_unanswered;
            m_lastSource = message->GetSourceAddress();
            m_lastSize = message->GetContents().size();
        }
        total = m_unanswered;
        if (!m_unansweredTrace.Due(total, final, sinceLast, m_clock()))
            return;
        // Copied under the lock and traced after it is released, so that slow trace output does
        // not hold up other threads in the handler.
        source = m_lastSource;
        size = m_lastSize;
    }
    KVTraceScope scope(m_traceInstance, KV_LOCATION("CEchoComponent::CountUnanswered()"), 9);
    scope(1) << "varoEcho on " << m_address << ": " << sinceLast
             << " message(s) without reply address since the last such line (" << total
             << " in all), nothing to answer; the last: " << size << " bytes from '" << source << "'" << std::endl;
}

int CEchoComponent::OnMessage(CNXMessage& message)
{
    KVTraceScope scope(m_traceInstance, KV_LOCATION("CEchoComponent::OnMessage()"), 9);
    const std::string reply = message.GetReplyAddress();
    if (reply.empty())
    {
        CountUnanswered(&message, false);
        return 0;
    }
    // The answer names no reply address. If it reaches another echo it is counted there and not
    // returned, so two echoes cannot bounce a message between them endlessly.
    CNXMessage answer(m_address, reply, "", message.GetContents());
    const int result = MessageServices::GetNameMgr()->Dispatch(IPC_SEND_HANDLERS, m_address, answer);
    if (result == DISPATCH_NO_HANDLER)
        throw CNXException(KV_LOCATION("CEchoComponent::OnMessage()"), 0,
                           "the bridge no longer has a send handler for '" + m_address + "'; the answer to '" +
                               reply + "' is lost");
    return 0;
}
