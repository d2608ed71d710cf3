/*
 * Builds XML requests for the admin gateway, sends them over the bus and prints the outcome.
 * Register and Unregister make one call with a token through Call; Info and Stats loop over pages
 * in Show without one. Both ways meet in Ask, which sends, and in CheckReply, which turns a
 * refusal into an exception. Output is therefore written only after the replies it rests on have
 * been accepted.
 */
#include "CAdminCommands.h"

#include "CAdminPages.h"
#include "CBusClient.h"
#include "CInfoTable.h"
#include "CMessageText.h"
#include "CStatsTable.h"
#include "CTokenSource.h"
#include "CVaroFailure.h"

#include "CNXException.h"
#include "messaging/CNXMessage.h"
#include "xml/CNXXMLDocument2.h"

#include <initializer_list>
#include <ostream>
#include <utility>

namespace
{
// Addresses of the first page: some 450 KB of answer for addresses of
// common length, half the 1 MB a server carries by default. Later pages
// are sized from what an address took (see CAdminPages).
const std::size_t s_infoPage = 8000;
const std::size_t s_statsPage = 2500;

// A request document: the root named by the request, one child a parameter.
std::string RequestDocument(const std::string& name,
                            std::initializer_list<std::pair<const char*, std::string>> parameters)
{
    // For example, the name varoSvcUnRegister with one parameter Address gives a root of that name
    // holding one Address element. Children keep the order of the list.
    CNXXMLDocument2 document;
    CNXXMLElement2 root = document.CreateElement(name);
    document.SetDocumentElement(root);
    for (const auto& parameter : parameters)
    {
        CNXXMLElement2 child = document.CreateElement(parameter.first);
        child.SetValue(parameter.second);
        root.AddChildNode(child, false);
    }
    return document.ToString();
}

std::string OneLine(std::string text)
{
    // Line breaks become spaces before Printable sees the text, so "a\nb" reads "a b" in a
    // one-line error.
    for (char& c : text)
        if (c == '\n' || c == '\r')
            c = ' ';
    return CMessageText::Printable(text);
}
} // namespace

std::string CAdminCommands::RegisterRequest(const std::string& address, const std::string& optionText,
                                            const std::string& dispatcher)
{
    return RequestDocument("varoSvcRegister",
                           {{"Address", address}, {"RegOpt", optionText}, {"Dispatcher", dispatcher}});
}

std::string CAdminCommands::UnregisterRequest(const std::string& address)
{
    return RequestDocument("varoSvcUnRegister", {{"Address", address}});
}

void CAdminCommands::CheckReply(const std::string& command, const CNXMessage& reply)
{
    // A reply without the attribute, or with another value, counts as accepted.
    if (reply.GetMessageAttribute("ADMIN_STATUS") != "error")
        return;
    std::string reason = "admin " + command + " refused by " + reply.Source() + ": ";
    CNXXMLDocument2 error;
    try
    {
        error.Load(reply.Contents());
    }
    catch (CNXException&)
    {
        // An error reply that does not load as XML is still a refusal, so its raw contents serve
        // as the reason.
        throw CVaroFailure(VARO_EXIT_ADMIN, reason + OneLine(reply.Contents()));
    }
    // A missing element yields an empty string instead of a failure, so a partial error document
    // still produces a message; only the detail is left out when empty.
    const auto text = [&error](const char* path) {
        const CNXXMLNode2 node = error.SelectSingleNode(path);
        return OneLine(node.IsNull() ? std::string() : node.GetValue());
    };
    reason += text("Error/Summary") + " (code " + text("Error/Code") + ", from " + text("Error/Source") + ")";
    const std::string detail = text("Error/Detail");
    if (!detail.empty())
        reason += ": " + detail;
    throw CVaroFailure(VARO_EXIT_ADMIN, reason);
}

CNXMessage CAdminCommands::Call(const std::string& command, const std::string& requestText, bool withToken)
{
    // Read before the bus is opened: a bad token file fails fast.
    const std::string token = withToken ? CTokenSource::Read(m_options.m_tokenFile) : std::string();
    // The requester works on the bus, so the bus is declared first and destroyed last.
    CBusClient bus("admin " + command, m_options.m_url);
    CRequester requester(bus);
    CNXMessage reply = Ask(requester, requestText, token);
    CheckReply(command, reply);
    return reply;
}

CNXMessage CAdminCommands::Ask(CRequester& requester, const std::string& requestText, const std::string& token)
{
    CNXMessage request("", m_options.m_address, "", requestText);
    // An empty token leaves the attribute off altogether; Show relies on this for its requests.
    if (!token.empty())
        request.SetMessageAttribute("ADMIN_TOKEN", token);
    CNXMessage reply = requester.Call(request, m_options.m_timeout);
    // CheckReply names the reply's source in its message, so a reply without one is given the
    // address that was asked.
    if (reply.Source().empty())
        reply.SetSourceAddress(m_options.m_address);
    return reply;
}

int CAdminCommands::Info()
{
    return Show("info", "varoSvcInfo", s_infoPage, &CInfoTable::Write, &CInfoTable::WriteJson);
}

int CAdminCommands::Stats()
{
    return Show("stats", "varoSvcStats", s_statsPage, &CStatsTable::Write, &CStatsTable::WriteJson);
}

int CAdminCommands::Show(const std::string& command, const std::string& root, std::size_t firstPage, Writer table,
                         Writer json)
{
    // One connection and one requester serve all the pages.
    CBusClient bus("admin " + command, m_options.m_url);
    CRequester requester(bus);
    CAdminPages pages(root, m_options.m_pattern, firstPage);
    do
    {
        const CNXMessage reply = Ask(requester, pages.Request(pages.Next(), pages.PageSize()), std::string());
        // In a do-while, continue goes to the Done() test, not straight to the top, so the smaller
        // page is requested only while pages are still outstanding. When Shrink() returns false,
        // the oversized reply falls through to CheckReply like any other.
        if (CAdminPages::IsTooLarge(reply) && pages.Shrink())
            continue;
        // Checked before Add, so an error document is never joined to the pages. A refusal on a
        // later page throws before anything is written, and no partial table appears.
        CheckReply(command, reply);
        pages.Add(reply.Contents(), command);
    } while (!pages.Done());
    (m_options.m_json ? json : table)(m_out, pages.Joined());
    return VARO_EXIT_OK;
}

int CAdminCommands::Register(const std::string& address, const std::string& optionText, const std::string& dispatcher)
{
    // Called only for its refusal of a bad text; the value is dropped, and the request carries the
    // text itself.
    CBusClient::OptionValue(optionText); // refuse a typo before the request goes out
    // Call throws on a refusal, so the line below is printed only for a registration that was
    // accepted.
    Call("register", RegisterRequest(address, optionText, dispatcher), true);
    m_out << "registered " << address << " (" << optionText << "), dispatcher " << dispatcher << std::endl;
    return VARO_EXIT_OK;
}

int CAdminCommands::Unregister(const std::string& address)
{
    // The reply is not needed beyond the check Call has made; a refused request never reaches the
    // output line.
    Call("unregister", UnregisterRequest(address), true);
    m_out << "unregistered " << address << std::endl;
    return VARO_EXIT_OK;
}
