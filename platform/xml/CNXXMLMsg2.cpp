/*
 * Carries a request document and its outcome, which is nothing yet, a response or an error.
 * SetResponse and SetErrorResponse each clear what the other stored, so the later call wins and
 * the two flags are not true together. ToString derives the reply text from that state and builds
 * the error document only when called.
 */
#include "xml/CNXXMLMsg2.h"

#include <utility>

CNXXMLMsg2::CNXXMLMsg2() : m_hasResponse(false), m_hasError(false), m_errorCode(0) {}

CNXXMLMsg2::CNXXMLMsg2(const CNXXMLDocument2& request) : CNXXMLMsg2()
{
    m_request = request;
}

CNXXMLMsg2::CNXXMLMsg2(const std::string& requestText) : CNXXMLMsg2()
{
    m_request.Load(requestText);
}

CNXXMLMsg2::~CNXXMLMsg2() = default;

void CNXXMLMsg2::GetRequest(CNXXMLDocument2& document) const
{
    document = m_request;
}

void CNXXMLMsg2::SetResponse(const CNXXMLDocument2& response)
{
    m_response = response;
    m_hasResponse = true;
    m_hasError = false;
    m_errorSource.clear();
    m_errorCode = 0;
    m_errorSummary.clear();
    m_errorDetail.clear();
}

void CNXXMLMsg2::SetErrorResponse(const std::string& source, const unsigned long& code, const std::string& summary,
                                  const std::string& detail)
{
    // Assigning a new document replaces the tree, so handles on the earlier response keep their
    // nodes.
    m_response = CNXXMLDocument2();
    m_hasResponse = false;
    m_hasError = true;
    m_errorSource = source;
    m_errorCode = code;
    m_errorSummary = summary;
    m_errorDetail = detail;
}

std::string CNXXMLMsg2::GetRequestName() const
{
    const CNXXMLElement2 root = m_request.GetDocumentElement();
    return root.IsNull() ? std::string() : root.GetName();
}

bool CNXXMLMsg2::HasResponse() const { return m_hasResponse; }
const CNXXMLDocument2& CNXXMLMsg2::GetResponse() const { return m_response; }
bool CNXXMLMsg2::HasError() const { return m_hasError; }
const std::string& CNXXMLMsg2::GetErrorSource() const { return m_errorSource; }
unsigned long CNXXMLMsg2::GetErrorCode() const { return m_errorCode; }
const std::string& CNXXMLMsg2::GetErrorSummary() const { return m_errorSummary; }
const std::string& CNXXMLMsg2::GetErrorDetail() const { return m_errorDetail; }

std::string CNXXMLMsg2::ToString() const
{
    if (!m_hasError)
        return m_hasResponse ? m_response.ToString() : std::string();

    CNXXMLDocument2 reply;
    CNXXMLElement2 error = reply.CreateElement("Error");
    // The handle follows its node out of the scratch area, so children can still be added through
    // it afterwards.
    reply.SetDocumentElement(error);
    const std::pair<const char*, std::string> items[] = {{"Source", m_errorSource},
                                                         {"Code", std::to_string(m_errorCode)},
                                                         {"Summary", m_errorSummary},
                                                         {"Detail", m_errorDetail}};
    // The array order is the element order in the reply, and an empty string still gets its
    // element.
    for (const auto& item : items)
    {
        CNXXMLElement2 element = reply.CreateElement(item.first);
        // The value goes in raw, because serialising escapes markup characters; calling EscapeText
        // here would escape them twice.
        element.SetValue(item.second);
        error.AddChildNode(element, false);
    }
    return reply.ToString();
}
