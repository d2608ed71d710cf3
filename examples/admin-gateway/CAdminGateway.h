#ifndef ADMIN_GATEWAY_CADMINGATEWAY_H
#define ADMIN_GATEWAY_CADMINGATEWAY_H

#include "CAdminToken.h"

#include "KVString.h"

#include <cstddef>
#include <string>

class CNXMessage;
class CNXXMLMsg2;

// Turns administrative request messages that arrive on one bus address into
// requests of the "KVSupportHandlers" dispatcher, and sends each outcome to
// the request's reply address. It never talks to the bus itself: the service
// that registered the address delivers the requests (INITIAL_DISPATCH_TYPE)
// and sends the replies (IPC_SEND_HANDLERS under the same address).
class CAdminGateway
{
public:
    // Error codes of the replies the gateway makes itself.
    enum : unsigned long
    {
        CODE_MALFORMED = 400,      // the contents are not an XML document
        CODE_TOKEN_REQUIRED = 401, // a change without a token
        CODE_TOKEN_INVALID = 403,  // a change with a token that is not accepted
        CODE_UNKNOWN_REQUEST = 404,// no support handler of the root's name
        CODE_ANSWER_TOO_LARGE = 413,// the answer could not be sent, a short error could
        CODE_HANDLER_FAILED = 500  // the support handler threw
    };

    CAdminGateway(const std::string& address, std::string token);
    CAdminGateway(const CAdminGateway&) = delete;
    CAdminGateway& operator=(const CAdminGateway&) = delete;
    virtual ~CAdminGateway();

    // Adds the inbound handler for the address; throws CNXException when
    // varoSvc2 has no send handler for it. Stop removes the handler and
    // returns once no request runs on another thread.
    void Start();
    void Stop();

    const std::string& GetAddress() const { return m_address; }
    bool HasToken() const { return m_token.IsConfigured(); }

    // The inbound handler: always 0, whatever became of the request.
    int handle_request(CNXMessage& message);

    // Requests that change the service, and so need the token.
    static bool IsChange(const std::string& requestName);

private:
    // Fills `request` with the outcome of the message's contents.
    void Serve(const CNXMessage& message, CNXXMLMsg2& request);
    bool Admit(const CNXMessage& message, const std::string& requestName, CNXXMLMsg2& request);
    void Reply(const std::string& replyAddress, CNXXMLMsg2& request);
    // Sends the request's outcome; "" when it went, else why not.
    std::string Send(const std::string& replyAddress, const CNXXMLMsg2& request, std::size_t& bytes);

    KVString m_traceInstance;
    KVString m_address;
    CAdminToken m_token;
};

#endif
