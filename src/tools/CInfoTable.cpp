/*
 * Prints the gateway's XML reply as two text lists. Write parses the reply, refuses a root other
 * than varoSvcInfo, and has Rows collect each list. Rows passes its values through
 * CMessageText::Printable, so control bytes in a reply do not reach the terminal raw.
 */
#include "CInfoTable.h"

#include "CMessageText.h"
#include "CVaroFailure.h"

#include "messaging/CNXException.h"
#include "xml/CNXXMLDocument2.h"

#include <algorithm>
#include <iomanip>
#include <ostream>
#include <utility>
#include <vector>

namespace
{
// The texts of the element children of `parent`, with one attribute each.
std::vector<std::pair<std::string, std::string>> Rows(const CNXXMLNode2& parent, const char* child,
                                                      const char* attribute)
{
    std::vector<std::pair<std::string, std::string>> rows;
    // A reply without the list element gives no rows, which Write shows as "(no addresses)" or
    // "(no dispatchers)".
    if (parent.IsNull())
        return rows;
    // Positions in the path count from 1: Address[1], Address[2] and so on, until the first that
    // matches no node.
    for (int i = 1;; ++i)
    {
        CNXXMLNode2 node = parent.SelectSingleNode(std::string(child) + "[" + std::to_string(i) + "]");
        if (node.IsNull())
            break;
        rows.emplace_back(CMessageText::Printable(node.GetValue()),
                          attribute ? CMessageText::Printable(node.GetAttribute(attribute)) : std::string());
    }
    return rows;
}
} // namespace

void CInfoTable::Write(std::ostream& out, const std::string& responseText)
{
    CNXXMLDocument2 document;
    try
    {
        document.Load(responseText);
    }
    catch (CNXException& error)
    {
        throw CVaroFailure(VARO_EXIT_ADMIN, "the info reply is not XML: " + error.GetErrorMessage());
    }
    if (document.GetDocumentElement().GetName() != "varoSvcInfo")
        throw CVaroFailure(VARO_EXIT_ADMIN, "the info reply is not a varoSvcInfo document but <" +
                                                CMessageText::Printable(document.GetDocumentElement().GetName()) +
                                                ">");

    const auto addresses = Rows(document.SelectSingleNode("varoSvcInfo/Addresses"), "Address", "RegOpt");
    // The column starts at the 7 characters of the heading and grows to the longest address; a
    // 12-character address makes it 12 wide.
    std::size_t width = std::string("ADDRESS").size();
    for (const auto& row : addresses)
        width = std::max(width, row.first.size());
    out << std::left << std::setw(static_cast<int>(width)) << "ADDRESS" << "  REGOPT\n";
    // setw lasts for one output only and is set again for each row, while std::left from the
    // heading stays in force.
    for (const auto& row : addresses)
        out << std::setw(static_cast<int>(width)) << row.first << "  " << row.second << '\n';
    if (addresses.empty())
        out << "(no addresses)\n";

    out << "\nDISPATCHER\n";
    const auto dispatchers = Rows(document.SelectSingleNode("varoSvcInfo/Dispatchers"), "Dispatcher", nullptr);
    for (const auto& row : dispatchers)
        out << row.first << '\n';
    if (dispatchers.empty())
        out << "(no dispatchers)\n";
    // std::left would otherwise stay set on the caller's stream.
    out << std::right;
}
