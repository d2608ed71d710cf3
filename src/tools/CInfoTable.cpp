/*
 * Turns the text of a varoSvcInfo answer into a table for a person or one line of JSON for a
 * program. Both forms go through Parse, which has LoadResponse check the document and then
 * collects the rows into a CInfo, so they show the same entries in document order. LoadResponse
 * also serves CAdminPages, which passes its own root and command names.
 */
#include "CInfoTable.h"

#include "CJsonText.h"
#include "CMessageText.h"
#include "CVaroFailure.h"

#include "CNXException.h"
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
    // A missing section counts as an empty one, so an answer without Dispatchers still prints,
    // with "(no dispatchers)" in their place.
    if (parent.IsNull())
        return rows;
    for (const CNXXMLNode2& node : parent.ChildElements(child))
        rows.emplace_back(node.GetValue(), attribute ? node.GetAttribute(attribute) : std::string());
    return rows;
}

// Both lists have the same pair type so that Rows can fill either and Write can loop over both;
// the second text of a dispatcher stays empty.
struct CInfo
{
    std::vector<std::pair<std::string, std::string>> m_addresses; // address, register option
    std::vector<std::pair<std::string, std::string>> m_dispatchers;
};

CInfo Parse(const std::string& responseText)
{
    CNXXMLDocument2 document;
    CInfoTable::LoadResponse(document, responseText, "varoSvcInfo", "info");
    return {Rows(document.SelectSingleNode("varoSvcInfo/Addresses"), "Address", "RegOpt"),
            Rows(document.SelectSingleNode("varoSvcInfo/Dispatchers"), "Dispatcher", nullptr)};
}
} // namespace

void CInfoTable::LoadResponse(CNXXMLDocument2& document, const std::string& responseText, const std::string& root,
                              const std::string& command)
{
    try
    {
        document.Load(responseText);
    }
    catch (CNXException& error)
    {
        throw CVaroFailure(VARO_EXIT_ADMIN, "the " + command + " reply is not XML: " +
                                                error.GetErrorMessage());
    }
    // Well-formed XML may still be some other answer, so the root name decides. The name comes
    // from the reply and is made printable before it goes into the error text.
    if (document.GetDocumentElement().GetName() != root)
        throw CVaroFailure(VARO_EXIT_ADMIN, "the " + command + " reply is not a " + root +
                                                " document but <" +
                                                CMessageText::Printable(document.GetDocumentElement().GetName()) +
                                                ">");
}

void CInfoTable::Write(std::ostream& out, const std::string& responseText)
{
    CInfo info = Parse(responseText);
    // Escaping comes before the width is measured, because it lengthens a text: one control byte
    // becomes the four characters of \xNN, and columns measured earlier would not line up.
    for (auto* rows : {&info.m_addresses, &info.m_dispatchers})
        for (auto& row : *rows)
            row = {CMessageText::Printable(row.first), CMessageText::Printable(row.second)};
    const auto& addresses = info.m_addresses;
    // The heading sets the least width, so short addresses do not push the columns out of line.
    std::size_t width = std::string("ADDRESS").size();
    for (const auto& row : addresses)
        width = std::max(width, row.first.size());
    // The width holds for one output only and is set again for each row, while left alignment
    // stays in force until it is changed.
    out << std::left << std::setw(static_cast<int>(width)) << "ADDRESS" << "  REGOPT\n";
    for (const auto& row : addresses)
        out << std::setw(static_cast<int>(width)) << row.first << "  " << row.second << '\n';
    if (addresses.empty())
        out << "(no addresses)\n";

    out << "\nDISPATCHER\n";
    const auto& dispatchers = info.m_dispatchers;
    for (const auto& row : dispatchers)
        out << row.first << '\n';
    if (dispatchers.empty())
        out << "(no dispatchers)\n";
    // Puts the stream back to right alignment, the usual default, for whatever is written to it
    // next.
    out << std::right;
}

void CInfoTable::WriteJson(std::ostream& out, const std::string& responseText)
{
    // The texts go in raw here: Quoted does the escaping JSON needs, and Printable before it would
    // change the values a program reads.
    const CInfo info = Parse(responseText);
    out << "{\"addresses\":[";
    for (std::size_t i = 0; i < info.m_addresses.size(); ++i)
        out << (i ? "," : "") << "{\"address\":" << CJsonText::Quoted(info.m_addresses[i].first)
            << ",\"regopt\":" << CJsonText::Quoted(info.m_addresses[i].second) << '}';
    out << "],\"dispatchers\":[";
    for (std::size_t i = 0; i < info.m_dispatchers.size(); ++i)
        out << (i ? "," : "") << CJsonText::Quoted(info.m_dispatchers[i].first);
    out << "]}" << std::endl;
}
