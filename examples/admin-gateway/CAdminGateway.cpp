/*
 * Serves administrative XML requests that arrive as bus messages on one address and answers each
 * at its reply address. After registration, a message is parsed, its request name is looked up
 * among the support handlers, requests that may change the host are checked against the admin
 * token, and the handler fills in the answer. One request object travels the whole path: the
 * handler or any failing step writes its result into it, and the reply is made from it. Replies
 * leave through the send handler registered for the gateway's own address, so that handler must
 * exist before the gateway starts.
 */
#include "CAdminGateway.h"

#include "CNXException.h"
#include "Func.h"
#include "KVDispatchNames.h"
#include "KVLocation.h"
#include "dispatch/DispatchSvc.h"
#include "messaging/CNXMessage.h"
#include "trace/KVTrace.h"
#include "xml/CNXXMLMsg2.h"

#include <exception>

namespace
{
using MessageNameMgr = DispatchSvcTypenames<KVString, int, CNXMessage&>;
using RequestNameMgr = DispatchSvcTypenames<KVString, int, CNXXMLMsg2&>;
using InboundHandler = FuncRA<CAdminGateway, int, CNXMessage&>;

const char* const s_source = "varoAdminGateway";
const char* const s_tokenAttribute = "ADMIN_TOKEN";
// Set on each reply to "ok" or "error", so a requester can tell the outcome without parsing the
// XML.
const char* const s_statusAttribute = "ADMIN_STATUS";
const unsigned long s_handlerFlags = 0x8FFFFFFF;
} // namespace

// Only stores its arguments; no message is taken until Start() registers the handler.
CAdminGateway::CAdminGateway(const std::string& address, std::string token)
    : m_traceInstance("SystemTrace"), m_address(address), m_token(std::move(token))
{
}

// Does not call Stop() itself. The handler registered by Start() is bound to this object, so
// Stop() has to run first.
CAdminGateway::~CAdminGateway() = default;

// Throws before registering anything if the send handler is missing, so a failed Start() leaves no
// handler behind.
void CAdminGateway::Start()
{
    KVTraceScope scope(m_traceInstance, KV_LOCATION("CAdminGateway::Start()"), 9);
    auto nameMgr = MessageNameMgr::GetNameMgr();
    // Without the bridge's send handler no reply could ever leave.
    if (!nameMgr->GetKeyMgr(IPC_SEND_HANDLERS)->HasKey(m_address))
        throw CNXException(KV_LOCATION("CAdminGateway::Start()"), 0,
                           "varoSvc2 has no send handler for '" + m_address +
                               "'; list it under Subjects in varoSvc2's configuration and load varoSvc2 first in "
                               "svc.conf");
    // Bound to this raw pointer: the gateway must outlive the registration.
    InboundHandler handler(this, &CAdminGateway::handle_request);
    nameMgr->AddHandler(handler, INITIAL_DISPATCH_TYPE, m_address, "", s_handlerFlags);
    scope(3) << "Admin requests taken on " << m_address
             << (m_token.IsConfigured() ? "" : "; no VARO_ADMIN_TOKEN set, so only varoSvcInfo is served")
             << std::endl;
}

void CAdminGateway::Stop()
{
    KVTraceScope scope(m_traceInstance, KV_LOCATION("CAdminGateway::Stop()"), 9);
    MessageNameMgr::PurgeNameMgr_vp(this);
}

// Only the information and statistics requests are known to change nothing;
// any other handler under "KVSupportHandlers" (another component may add its
// own) may change the host, so it needs the token.
bool CAdminGateway::IsChange(const std::string& requestName)
{
    // The comparison is exact and case-sensitive, and unlisted names count as changes. A new
    // read-only request therefore needs the token until its name is added here.
    return requestName != "varoSvcInfo" && requestName != "varoSvcStats";
}

// Returns 0 on both paths; the outcome reaches the requester only through the reply. Serve()
// leaves either the answer or an error in the request, and Reply() sends whichever it finds.
int CAdminGateway::handle_request(CNXMessage& message)
{
    KVTraceScope scope(m_traceInstance, KV_LOCATION("CAdminGateway::handle_request()"), 9);
    const std::string replyAddress = message.GetReplyAddress();
    if (replyAddress.empty())
    {
        // Nobody could learn the outcome; a change without a requester to
        // tell is not made either.
        scope(1) << "Admin request on " << m_address << " from '" << message.GetSourceAddress()
                 << "' has no reply address; ignored" << std::endl;
        return 0;
    }
    CNXXMLMsg2 request;
    Serve(message, request);
    Reply(replyAddress, request);
    return 0;
}

void CAdminGateway::Serve(const CNXMessage& message, CNXXMLMsg2& request)
{
    KVTraceScope scope(m_traceInstance, KV_LOCATION("CAdminGateway::Serve()"), 9);
    try
    {
        // If this throws, the assignment never happens and the error below is set on the
        // default-constructed request.
        request = CNXXMLMsg2(message.GetContents());
    }
    catch (CNXException& error)
    {
        request.SetErrorResponse(s_source, CODE_MALFORMED, "malformed request",
                                 "the contents are not an XML request document: " + error.GetErrorMessage());
        return;
    }
    const std::string name = request.GetRequestName();
    try
    {
        auto handlers = RequestNameMgr::GetNameMgr()->GetKeyMgr(KV_SUPPORT_HANDLERS);
        // Checked before the token, so an unknown name gets CODE_UNKNOWN_REQUEST whether or not a
        // token came with it.
        if (!handlers->HasKey(name))
        {
            request.SetErrorResponse(s_source, CODE_UNKNOWN_REQUEST, "unknown request",
                                     "no administrative request '" + name + "' is served here; try varoSvcInfo");
            return;
        }
        if (!Admit(message, name, request))
            return;
        scope(3) << "Admin request " << name << " from '" << message.GetSourceAddress() << "'" << std::endl;
        // The handler takes the request by reference and what it leaves there is what Reply()
        // sends. The catch blocks below turn a throwing handler into an error response, so the
        // requester still hears back.
        handlers->Dispatch(name, request);
    }
    catch (CNXException& error)
    {
        scope(1) << "Admin request " << name << " failed: " << error.ReportErrorMessage() << std::endl;
        request.SetErrorResponse(s_source, CODE_HANDLER_FAILED, "request failed", error.ReportErrorMessage());
    }
    catch (std::exception& error)
    {
        scope(1) << "Admin request " << name << " failed: " << error.what() << std::endl;
        request.SetErrorResponse(s_source, CODE_HANDLER_FAILED, "request failed", error.what());
    }
    catch (...)
    {
        scope(1) << "Admin request " << name << " failed with an unknown exception" << std::endl;
        request.SetErrorResponse(s_source, CODE_HANDLER_FAILED, "request failed", "unknown exception");
    }
}

// True lets Serve() dispatch. False means that an error response is already in the request, so the
// caller only has to return.
bool CAdminGateway::Admit(const CNXMessage& message, const std::string& requestName, CNXXMLMsg2& request)
{
    if (!IsChange(requestName))
        return true;
    KVTraceScope scope(m_traceInstance, KV_LOCATION("CAdminGateway::Admit()"), 9);
    const bool present = message.HasMessageAttribute(s_tokenAttribute);
    // Presence is passed apart from the value, so that a missing attribute can be told from an
    // empty one.
    switch (m_token.Check(present, message.GetMessageAttribute(s_tokenAttribute)))
    {
    case CAdminToken::Outcome::Accepted:
        return true;
    case CAdminToken::Outcome::Missing:
        request.SetErrorResponse(s_source, CODE_TOKEN_REQUIRED, "admin token required",
                                 requestName + " changes the service; send it with the admin token "
                                               "(varo reads it from --token-file or VARO_ADMIN_TOKEN)");
        break;
    case CAdminToken::Outcome::Invalid:
        request.SetErrorResponse(s_source, CODE_TOKEN_INVALID, "admin token invalid",
                                 requestName + " refused: the admin token does not match the host's");
        break;
    // Shares its code with the Invalid case; only the text tells the requester that the host has
    // no token at all.
    case CAdminToken::Outcome::NotConfigured:
        request.SetErrorResponse(s_source, CODE_TOKEN_INVALID, "admin token invalid",
                                 requestName + " refused: this host has no admin token (VARO_ADMIN_TOKEN "
                                               "unset for varo-host), so it accepts no changes");
        break;
    }
    // Must come after the switch, since the summary logged is that of the error just set.
    scope(1) << "Admin request " << requestName << " from '" << message.GetSourceAddress()
             << "' refused: " << request.GetErrorSummary() << std::endl;
    return false;
}

// Makes at most two attempts: the answer itself and, if that fails and was not already an error, a
// short error in its place.
void CAdminGateway::Reply(const std::string& replyAddress, CNXXMLMsg2& request)
{
    KVTraceScope scope(m_traceInstance, KV_LOCATION("CAdminGateway::Reply()"), 9);
    std::size_t bytes = 0;
    const std::string failure = Send(replyAddress, request, bytes);
    if (failure.empty())
        return;
    // An error that could not be sent is only logged; it is not replaced by another one.
    if (request.HasError())
    {
        scope(1) << "No reply sent to " << replyAddress << ": " << failure << std::endl;
        return;
    }
    // The answer did not go, but a short error to the same address may: then
    // what kept the answer back was its size (the server's max_payload, or
    // a full reconnect buffer), which the transport's text names. The
    // requester learns that at once instead of waiting out its timeout.
    const std::string name = request.GetRequestName();
    request.SetErrorResponse(
        s_source, CODE_ANSWER_TOO_LARGE, "answer too large",
        "the " + name + " answer of " + std::to_string(bytes) + " bytes could not be sent: " + failure +
            "; ask for fewer addresses at a time with First and Count on the request (from 0), and filter them "
            "with Pattern (the bus's wildcards), as varo admin info and varo admin stats do by themselves");
    // Kept apart from bytes so that the log still gives the size of the original answer: if
    // 2000000 bytes failed and the error took 600, the line says 2000000.
    std::size_t errorBytes = 0;
    const std::string again = Send(replyAddress, request, errorBytes);
    if (again.empty())
        scope(2) << "The " << name << " answer of " << bytes << " bytes to " << replyAddress
                 << " could not be sent (" << failure << "); the requester was told so" << std::endl;
    else
        scope(1) << "No reply sent to " << replyAddress << ": " << failure << "; nor the error saying so: " << again
                 << std::endl;
}

// Returns an empty string on success and otherwise the reason as text. The size is stored before
// dispatching, so the caller has it after a failure too.
std::string CAdminGateway::Send(const std::string& replyAddress, const CNXXMLMsg2& request, std::size_t& bytes)
{
    CNXMessage reply(m_address, replyAddress, "", request.ToString());
    reply.SetMessageAttribute(s_statusAttribute, request.HasError() ? "error" : "ok");
    bytes = reply.Contents().size();
    try
    {
        // The key is the gateway's own address, the one Start() checked, not the requester's; the
        // destination travels inside the reply.
        const int result = MessageNameMgr::GetNameMgr()->Dispatch(IPC_SEND_HANDLERS, m_address, reply);
        // Start() checked for the handler only once, so its absence is handled again for each
        // reply.
        if (result == DISPATCH_NO_HANDLER)
            return "the service has no send handler for " + m_address + "; register " + m_address +
                   " in the varoSvc2 configuration";
    }
    catch (CNXException& error)
    {
        return error.ReportErrorMessage();
    }
    catch (std::exception& error)
    {
        return error.what();
    }
    return std::string();
}
