/*
 * Reads a pattern, a start and a limit from the root of an XML request, then applies them to
 * addresses offered one at a time. Take counts the matches and picks those inside the slice, and
 * Mark writes the counts to the answer. Mark has to follow the last Take, since its Total is the
 * number of matches seen so far.
 */
#include "CAddressPage.h"

#include "CNXException.h"
#include "messaging/CAddressRules.h"
#include "xml/CNXXMLDocument2.h"
#include "xml/CNXXMLElement2.h"

#include <cctype>
#include <limits>

namespace
{
// The parameter as the root's attribute, else as its child element's text.
bool Parameter(const CNXXMLElement2& root, const char* name, std::string& value)
{
    if (root.HasAttribute(name))
    {
        value = root.GetAttribute(name);
        return true;
    }
    const CNXXMLNode2 child = root.SelectSingleNode(name);
    if (child.IsNull())
        return false;
    value = child.GetValue();
    return true;
}

std::size_t WholeNumber(const std::string& request, const char* name, const std::string& text)
{
    std::size_t value = 0;
    // Eighteen digits always fit a 64-bit size_t. Longer text still runs through the loop, but its
    // value is discarded by the throw below.
    bool valid = !text.empty() && text.size() <= 18;
    for (char c : text)
    {
        if (!std::isdigit(static_cast<unsigned char>(c)))
        {
            valid = false;
            break;
        }
        value = value * 10 + static_cast<std::size_t>(c - '0');
    }
    if (!valid)
        throw CNXException("Reading the " + request + " request", 1000,
                           std::string(name) + "=[" + text + "] is not a whole number; give " + name +
                               " as 0, 1, 2, ... or leave it out");
    return value;
}
} // namespace

CAddressPage::CAddressPage(const CNXXMLDocument2& request)
{
    const CNXXMLElement2 root = request.GetDocumentElement();
    if (root.IsNull())
        return;
    const std::string name = root.GetName();
    std::string text;
    if (Parameter(root, "Pattern", text))
    {
        // Even an empty Pattern makes the request paged, although Take then lets every address
        // match.
        m_paged = true;
        m_pattern = text;
    }
    if (Parameter(root, "First", text))
    {
        m_paged = true;
        m_first = WholeNumber(name, "First", text);
    }
    if (Parameter(root, "Count", text))
    {
        m_paged = true;
        m_count = WholeNumber(name, "Count", text);
    }
}

bool CAddressPage::Take(const std::string& address)
{
    if (!m_pattern.empty() && !CAddressRules::NameCompare(m_pattern, address))
        return false;
    // Counted before the slice test, so that Total covers matches outside it: First=1, Count=2 and
    // five matches take indexes 1 and 2 and leave Total at 5.
    const std::size_t index = m_matching++;
    if (index < m_first || m_taken >= m_count)
        return false;
    ++m_taken;
    return true;
}

void CAddressPage::Mark(CNXXMLElement2& addresses) const
{
    if (!m_paged)
        return;
    addresses.SetAttribute("Total", std::to_string(m_matching));
    addresses.SetAttribute("First", std::to_string(m_first));
    addresses.SetAttribute("Count", std::to_string(m_taken));
}
