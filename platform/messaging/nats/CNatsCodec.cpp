#include "messaging/nats/CNatsCodec.h"

#include <nats/nats.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace
{
bool IsUnreserved(unsigned char c)
{
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
           c == '.' || c == '~';
}

bool IsPlainKey(const std::string& key)
{
    if (key.empty() || key.rfind("Varo-", 0) == 0)
        return false;
    return std::all_of(key.begin(), key.end(), [](char ch) {
        const unsigned char c = static_cast<unsigned char>(ch);
        return c > 0x20 && c < 0x7f && c != ':';
    });
}

// An empty header value comes back as the next header's line in cnats 3.4,
// so it travels encoded too.
bool IsPlainValue(const std::string& value)
{
    if (value.empty() || (value.front() == ' ' || value.front() == '\t' || value.back() == ' ' || value.back() == '\t'))
        return false;
    return std::all_of(value.begin(), value.end(), [](char ch) {
        const unsigned char c = static_cast<unsigned char>(ch);
        return (c >= 0x20 && c != 0x7f) || c == '\t';
    });
}

int HexValue(char ch)
{
    if (ch >= '0' && ch <= '9')
        return ch - '0';
    if (ch >= 'A' && ch <= 'F')
        return ch - 'A' + 10;
    if (ch >= 'a' && ch <= 'f')
        return ch - 'a' + 10;
    return -1;
}
} // namespace

std::string CNatsCodec::PercentEncode(const std::string& text)
{
    static const char s_hex[] = "0123456789ABCDEF";
    std::string encoded;
    encoded.reserve(text.size());
    for (char ch : text)
    {
        const unsigned char c = static_cast<unsigned char>(ch);
        if (IsUnreserved(c))
        {
            encoded += ch;
            continue;
        }
        encoded += '%';
        encoded += s_hex[c >> 4];
        encoded += s_hex[c & 0xf];
    }
    return encoded;
}

std::string CNatsCodec::PercentDecode(const std::string& text)
{
    std::string decoded;
    decoded.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i)
    {
        if (text[i] == '%' && i + 2 < text.size() && HexValue(text[i + 1]) >= 0 && HexValue(text[i + 2]) >= 0)
        {
            decoded += static_cast<char>(HexValue(text[i + 1]) * 16 + HexValue(text[i + 2]));
            i += 2;
        }
        else
            decoded += text[i];
    }
    return decoded;
}

int CNatsCodec::AddHeaders(const CNXMessage& message, natsMsg* msg)
{
    natsStatus status = NATS_OK;
    // A source is any text a component set; sent raw, a line break in it
    // would end the header and start one of the sender's choosing.
    const std::string& source = message.Source();
    if (!source.empty())
        status = IsPlainValue(source) ? natsMsgHeader_Set(msg, s_sourceHeader, source.c_str())
                                      : natsMsgHeader_Set(msg, s_encodedSourceHeader, PercentEncode(source).c_str());
    for (const auto& attribute : message.GetMessageAttributes())
    {
        if (status != NATS_OK)
            break;
        if (IsPlainKey(attribute.first) && IsPlainValue(attribute.second))
            status = natsMsgHeader_Set(msg, attribute.first.c_str(), attribute.second.c_str());
        else
            status = natsMsgHeader_Set(msg, (s_encodedPrefix + PercentEncode(attribute.first)).c_str(),
                                       ("=" + PercentEncode(attribute.second)).c_str());
    }
    return static_cast<int>(status);
}

void CNatsCodec::Decode(natsMsg* msg, CNXMessage& message)
{
    const char* reply = natsMsg_GetReply(msg);
    const char* data = natsMsg_GetData(msg);
    const int length = natsMsg_GetDataLength(msg);
    message.Refill(natsMsg_GetSubject(msg), reply ? reply : "", length > 0 ? data : "",
                   length > 0 ? static_cast<std::size_t>(length) : 0);

    const char** keys = nullptr;
    int count = 0;
    if (natsMsgHeader_Keys(msg, &keys, &count) != NATS_OK)
        return;
    const std::unique_ptr<const char*, void (*)(void*)> ownedKeys(keys, &std::free);
    const std::size_t prefixLength = std::strlen(s_encodedPrefix);
    CNXMessage::Attributes attributes;
    // Keys come in no particular order: an encoded source wins over a plain
    // one whichever is met first.
    bool encodedSource = false;
    for (int i = 0; i < count; ++i)
    {
        const char* value = nullptr;
        if (natsMsgHeader_Get(msg, keys[i], &value) != NATS_OK)
            continue;
        const std::string key(keys[i]);
        const std::string text(value ? value : "");
        if (key == s_encodedSourceHeader)
        {
            message.SetSourceAddress(PercentDecode(text));
            encodedSource = true;
        }
        else if (key == s_sourceHeader)
        {
            if (!encodedSource)
                message.SetSourceAddress(text);
        }
        else if (key.compare(0, prefixLength, s_encodedPrefix) == 0)
            attributes.emplace_back(PercentDecode(key.substr(prefixLength)), PercentDecode(text.substr(text.empty() ? 0 : 1)));
        else
            attributes.emplace_back(key, text);
    }
    std::sort(attributes.begin(), attributes.end());
    // The plain store's rule (a repeated key replaces the value), whatever
    // a derived message does with its attributes.
    for (const auto& attribute : attributes)
        message.CNXMessage::SetMessageAttribute(attribute.first, attribute.second);
}
