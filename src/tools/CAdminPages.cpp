/*
 * Reads a long address list slice by slice and joins the slices into one XML answer. Request
 * writes the question for one slice; Add takes in its answer, moves m_next on, sizes the next
 * slice and decides whether the list is done. When IsTooLarge recognises a refusal, Shrink leaves
 * m_next alone, so the same slice can be asked for again at half the size.
 */
#include "CAdminPages.h"

#include "CInfoTable.h"

#include "messaging/CNXMessage.h"
#include "xml/CNXXMLElement2.h"

#include "CNXException.h"

#include <algorithm>
#include <utility>

namespace
{
// The admin gateway's code for an answer it could not send and a short
// error it could.
const char* const s_tooLargeCode = "413";

// A text that is no number counts as 0, which ends the paging in Add: as Count it means an empty
// page, as Total it is already reached.
std::size_t Number(const CNXXMLNode2& list, const char* name)
{
    try
    {
        return static_cast<std::size_t>(std::stoull(list.GetAttribute(name)));
    }
    catch (std::exception&)
    {
        return 0;
    }
}
} // namespace

CAdminPages::CAdminPages(std::string root, std::string pattern, std::size_t firstPage, std::size_t pageBytes)
    : m_root(std::move(root)), m_pattern(std::move(pattern)), m_pageSize(std::max<std::size_t>(firstPage, 1)),
      m_pageBytes(pageBytes), m_ceiling(static_cast<std::size_t>(-1))
{
}

bool CAdminPages::Shrink()
{
    if (m_pageSize <= 1)
        return false;
    // Shrinking starts from 2 or more, so the ceiling stays at least 1, as the clamp in Add needs:
    // 1000 becomes 500, 3 becomes 1.
    m_ceiling = m_pageSize / 2;
    m_pageSize = m_ceiling;
    return true;
}

std::string CAdminPages::Request(std::size_t first, std::size_t count) const
{
    CNXXMLDocument2 document;
    CNXXMLElement2 root = document.CreateElement(m_root);
    if (!m_pattern.empty())
        root.SetAttribute("Pattern", m_pattern);
    root.SetAttribute("First", std::to_string(first));
    root.SetAttribute("Count", std::to_string(count));
    document.SetDocumentElement(root);
    return document.ToString();
}

void CAdminPages::Add(const std::string& responseText, const std::string& command)
{
    CNXXMLDocument2 page;
    CInfoTable::LoadResponse(page, responseText, m_root, command);
    const CNXXMLNode2 list = page.SelectSingleNode(m_root + "/Addresses");
    // A host that does not page answers with every address at once.
    const bool paged = !list.IsNull() && list.HasAttribute("Total");
    const std::size_t count = paged ? Number(list, "Count") : 0;
    if (!m_started)
    {
        // The first answer is kept whole; later pages add only their Address elements to it.
        m_joined = page;
        m_started = true;
    }
    else if (count > 0)
    {
        CNXXMLElement2 joined(m_joined.SelectSingleNode(m_root + "/Addresses"));
        for (const CNXXMLNode2& address : list.ChildElements("Address"))
            joined.AddChildNode(CNXXMLElement2(address), true);
    }
    // With 1000 addresses in 200000 bytes, each took 200, so the default 524288 bytes give a next
    // page of 2621, or the ceiling if lower.
    m_next += count;
    if (count > 0)
        m_pageSize = std::clamp<std::size_t>(m_pageBytes / std::max<std::size_t>(responseText.size() / count, 1), 1,
                                             m_ceiling);
    // A page that holds nothing ends the list even when the host counts
    // more: addresses removed meanwhile.
    m_done = !paged || count == 0 || m_next >= Number(list, "Total");
}

bool CAdminPages::IsTooLarge(const CNXMessage& reply)
{
    if (reply.GetMessageAttribute("ADMIN_STATUS") != "error")
        return false;
    CNXXMLDocument2 error;
    try
    {
        error.Load(reply.Contents());
    }
    catch (CNXException&)
    {
        return false;
    }
    const CNXXMLNode2 code = error.SelectSingleNode("Error/Code");
    return !code.IsNull() && code.GetValue() == s_tooLargeCode;
}
