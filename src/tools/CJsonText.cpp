/*
 * Writes bus messages as JSON, one object per line. WriteMessage builds the object by hand and
 * passes each text through Quoted, which replaces broken UTF-8; for the contents it asks IsUtf8
 * first and falls back to Base64, so their bytes survive.
 */
#include "CJsonText.h"

#include "messaging/CNXMessage.h"

#include <nlohmann/json.hpp>

#include <ostream>

// The default dump is strict and throws type_error on invalid UTF-8, so the attempt itself is the
// test.
bool CJsonText::IsUtf8(const std::string& text)
{
    try
    {
        (void)nlohmann::json(text).dump();
        return true;
    }
    catch (const nlohmann::json::type_error&)
    {
        return false;
    }
}

std::string CJsonText::Quoted(const std::string& text)
{
    return nlohmann::json(text).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string CJsonText::Base64(const std::string& bytes)
{
    static const char s_digits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string encoded;
    // Each started group of three bytes takes four characters: 4 bytes give (4 + 2) / 3 * 4 = 8.
    encoded.reserve((bytes.size() + 2) / 3 * 4);
    for (std::size_t at = 0; at < bytes.size(); at += 3)
    {
        const std::size_t left = bytes.size() - at;
        // "Hi" gives the group 0x486900, whose digits are 18, 6 and 36, so the result is "SGk=".
        // The cast keeps bytes above 127 from being sign-extended.
        unsigned long group = static_cast<unsigned long>(static_cast<unsigned char>(bytes[at])) << 16;
        if (left > 1)
            group |= static_cast<unsigned long>(static_cast<unsigned char>(bytes[at + 1])) << 8;
        if (left > 2)
            group |= static_cast<unsigned char>(bytes[at + 2]);
        encoded += s_digits[(group >> 18) & 63];
        encoded += s_digits[(group >> 12) & 63];
        encoded += left > 1 ? s_digits[(group >> 6) & 63] : '=';
        encoded += left > 2 ? s_digits[group & 63] : '=';
    }
    return encoded;
}

void CJsonText::WriteMessage(std::ostream& out, const CNXMessage& message)
{
    out << "{\"source\":" << Quoted(message.Source()) << ",\"destination\":" << Quoted(message.Destination())
        << ",\"reply\":" << Quoted(message.Reply()) << ",\"attributes\":{";
    bool first = true;
    for (const auto& attribute : message.GetMessageAttributes())
    {
        out << (first ? "" : ",") << Quoted(attribute.first) << ':' << Quoted(attribute.second);
        first = false;
    }
    out << '}';
    const std::string& contents = message.Contents();
    if (IsUtf8(contents))
        out << ",\"contents\":" << Quoted(contents);
    else
        out << ",\"contents_base64\":\"" << Base64(contents) << '"';
    out << "}\n";
    out.flush();
}
