#include "CJsonText.h"

#include "messaging/CNXMessage.h"

#include <cstdio>
#include <ostream>

namespace
{
// The length of the valid UTF-8 sequence at `at`, 0 when there is none
// (overlong forms, surrogates and values past U+10FFFF included).
std::size_t SequenceLength(const std::string& text, std::size_t at)
{
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = byte(at);
    if (lead < 0x80)
        return 1;
    std::size_t length;
    unsigned char low = 0x80, high = 0xBF; // range of the second byte
    if (lead >= 0xC2 && lead <= 0xDF)
        length = 2;
    else if (lead >= 0xE0 && lead <= 0xEF)
    {
        length = 3;
        low = lead == 0xE0 ? 0xA0 : 0x80;
        high = lead == 0xED ? 0x9F : 0xBF;
    }
    else if (lead >= 0xF0 && lead <= 0xF4)
    {
        length = 4;
        low = lead == 0xF0 ? 0x90 : 0x80;
        high = lead == 0xF4 ? 0x8F : 0xBF;
    }
    else
        return 0;
    if (at + length > text.size() || byte(at + 1) < low || byte(at + 1) > high)
        return 0;
    for (std::size_t i = 2; i < length; ++i)
        if (byte(at + i) < 0x80 || byte(at + i) > 0xBF)
            return 0;
    return length;
}
} // namespace

bool CJsonText::IsUtf8(const std::string& text)
{
    for (std::size_t at = 0; at < text.size();)
    {
        const std::size_t length = SequenceLength(text, at);
        if (length == 0)
            return false;
        at += length;
    }
    return true;
}

std::string CJsonText::Quoted(const std::string& text)
{
    std::string quoted = "\"";
    quoted.reserve(text.size() + 2);
    for (std::size_t at = 0; at < text.size();)
    {
        const unsigned char c = static_cast<unsigned char>(text[at]);
        const std::size_t length = SequenceLength(text, at);
        if (length == 0)
        {
            quoted += "\xEF\xBF\xBD"; // U+FFFD
            ++at;
            continue;
        }
        if (length > 1)
            quoted.append(text, at, length);
        else if (c == '"' || c == '\\')
            (quoted += '\\') += static_cast<char>(c);
        else if (c == '\n')
            quoted += "\\n";
        else if (c == '\t')
            quoted += "\\t";
        else if (c == '\r')
            quoted += "\\r";
        else if (c < 0x20 || c == 0x7f)
        {
            char escaped[7];
            std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
            quoted += escaped;
        }
        else
            quoted += static_cast<char>(c);
        at += length;
    }
    return quoted += '"';
}

std::string CJsonText::Base64(const std::string& bytes)
{
    static const char s_digits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string encoded;
    encoded.reserve((bytes.size() + 2) / 3 * 4);
    for (std::size_t at = 0; at < bytes.size(); at += 3)
    {
        const std::size_t left = bytes.size() - at;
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
