/*
 * Supplies the shared parse flags, turns byte offsets into readable positions and checks names
 * byte by byte, without decoding UTF-8.
 */
#include "xml/CXMLText.h"

#include <pugixml.hpp>

unsigned int CXMLText::ParseOptions()
{
    return pugi::parse_default | pugi::parse_ws_pcdata | pugi::parse_comments | pugi::parse_declaration |
           pugi::parse_pi | pugi::parse_doctype;
}

std::string CXMLText::Position(const std::string& text, std::ptrdiff_t offset)
{
    // An offset equal to the size is accepted, as an error may lie at the very end of the text.
    if (offset < 0 || static_cast<std::size_t>(offset) > text.size())
        return "an unknown position";
    std::size_t line = 1;
    std::size_t lineStart = 0;
    for (std::size_t i = 0; i < static_cast<std::size_t>(offset); ++i)
    {
        if (text[i] == '\n')
        {
            ++line;
            lineStart = i + 1;
        }
    }
    return "line " + std::to_string(line) + ", column " + std::to_string(static_cast<std::size_t>(offset) - lineStart + 1);
}

namespace
{
bool IsNameStart(unsigned char c)
{
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_' || c == ':' || c >= 0x80;
}

bool IsNameChar(unsigned char c)
{
    return IsNameStart(c) || (c >= '0' && c <= '9') || c == '-' || c == '.';
}
} // namespace

bool CXMLText::IsName(const std::string& name)
{
    // The cast matters where char is signed: bytes from 0x80 up would otherwise be negative.
    if (name.empty() || !IsNameStart(static_cast<unsigned char>(name[0])))
        return false;
    for (char c : name)
    {
        if (!IsNameChar(static_cast<unsigned char>(c)))
            return false;
    }
    return true;
}
