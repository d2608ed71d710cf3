#ifndef XML_CNXXMLMSG2_H
#define XML_CNXXMLMSG2_H

#include "xml/CNXXMLDocument2.h"

#include <string>

// An administrative request: the request document, and what the handler
// made of it, either a response document or an error. Success without a
// response is neither.
//
// A request belongs to one thread at a time (the one that dispatches it).
class CNXXMLMsg2
{
public:
    // A request with an empty document.
    CNXXMLMsg2();
    explicit CNXXMLMsg2(const CNXXMLDocument2& request);
    // Parses `requestText`; throws CNXException (VARO_ERR_XML_PARSE) with
    // line and column when it is not well-formed XML.
    explicit CNXXMLMsg2(const std::string& requestText);
    CNXXMLMsg2(const CNXXMLMsg2&) = default;
    CNXXMLMsg2(CNXXMLMsg2&&) noexcept = default;
    CNXXMLMsg2& operator=(const CNXXMLMsg2&) = default;
    CNXXMLMsg2& operator=(CNXXMLMsg2&&) noexcept = default;
    virtual ~CNXXMLMsg2();

    // Replaces the contents of `document` with a copy of the request.
    virtual void GetRequest(CNXXMLDocument2& document) const;
    // Keeps a copy of `response` and drops an error set before.
    virtual void SetResponse(const CNXXMLDocument2& response);
    // Records an error and drops a response set before.
    virtual void SetErrorResponse(const std::string& source, const unsigned long& code, const std::string& summary,
                                  const std::string& detail);

    // The name of the request document's element ("varoSvcInfo"); empty when
    // the request is empty.
    std::string GetRequestName() const;

    bool HasResponse() const;
    // The response; an empty document when none was set.
    const CNXXMLDocument2& GetResponse() const;

    bool HasError() const;
    const std::string& GetErrorSource() const;
    unsigned long GetErrorCode() const;
    const std::string& GetErrorSummary() const;
    const std::string& GetErrorDetail() const;

    // The reply to send back over the bus: with an error the document
    // "<Error><Source>..</Source><Code>..</Code><Summary>..</Summary><Detail>..</Detail></Error>"
    // (code in decimal); otherwise the response document's text; empty when
    // the handler set neither.
    std::string ToString() const;

private:
    CNXXMLDocument2 m_request;
    CNXXMLDocument2 m_response;
    bool m_hasResponse;
    bool m_hasError;
    std::string m_errorSource;
    unsigned long m_errorCode;
    std::string m_errorSummary;
    std::string m_errorDetail;
};

#endif
