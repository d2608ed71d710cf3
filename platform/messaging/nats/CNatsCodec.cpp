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
    // A key with the reserved prefix is encoded, or Decode would take it for the source or for an
    // encoded attribute.
    if (key.empty() || key.rfind("Varo-", 0) == 0)
        return false;
    return std::all_of(key.begin(), key.end(), [](char ch) {
        // With a signed char, bytes from 0x80 up would be negative; the cast makes the range tests
        // see 128 to 255. Such bytes fail here but pass in IsPlainValue, so UTF-8 text is plain as
        // a value, not as a key.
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
        // High half first: ':' is 0x3A, giving "%3A".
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
        // A '%' without two hex digits after it is kept literally: "%4" and "%zz" come out
        // unchanged. The bound makes sure both digits exist before they are read.
        if (text[i] == '%' && i + 2 < text.size() && HexValue(text[i + 1]) >= 0 && HexValue(text[i + 2]) >= 0)
        {
            // "%3A" gives 3 * 16 + 10 = 58, which is ':'.
            decoded += static_cast<char>(HexValue(text[i + 1]) * 16 + HexValue(text[i + 2]));
            i += 2;
        }
        else
            decoded += text[i];
    }
    return decoded;
}

namespace
{
bool BeginsLonger(const std::string& shorter, const std::string& longer)
{
    return longer.size() > shorter.size() && longer.compare(0, shorter.size(), shorter) == 0;
}

// The receiving client library (3.4) keeps headers in a table that takes a
// key for a longer key it begins when their hashes meet ("Keee" for
// "Keeeee"): one of the two arrives with the other's value, or not at all.
// So no header key written here begins another. An encoded key ends in
// s_encodedKeyEnd, which the encoding never produces, so no encoded key
// begins another; a plain key that begins another header key goes encoded.
const char s_encodedKeyEnd = ';';

bool BeginsAnotherHeader(const CNXMessage::Attributes& attributes, std::size_t index, const char* sourceHeader,
                         bool anyEncoded)
{
    const std::string& key = attributes[index].first;
    if (sourceHeader != nullptr && BeginsLonger(key, sourceHeader))
        return true;
    if (anyEncoded && BeginsLonger(key, CNatsCodec::s_encodedPrefix))
        return true;
    for (std::size_t other = 0; other < attributes.size(); ++other)
        if (other != index && BeginsLonger(key, attributes[other].first))
            return true;
    return false;
}
} // namespace

int CNatsCodec::AddHeaders(const CNXMessage& message, natsMsg* msg)
{
    natsStatus status = NATS_OK;
    // A source is any text a component set; sent raw, a line break in it
    // would end the header and start one of the sender's choosing.
    const std::string& source = message.Source();
    const char* sourceHeader = nullptr;
    if (!source.empty() && IsPlainValue(source))
    {
        sourceHeader = s_sourceHeader;
        status = natsMsgHeader_Set(msg, sourceHeader, source.c_str());
    }
    else if (!source.empty())
    {
        sourceHeader = s_encodedSourceHeader;
        status = natsMsgHeader_Set(msg, sourceHeader, PercentEncode(source).c_str());
    }
    const CNXMessage::Attributes& attributes = message.GetMessageAttributes();
    auto plainByItself = [&](std::size_t i) {
        return IsPlainKey(attributes[i].first) && IsPlainValue(attributes[i].second);
    };
    // Whether any key goes encoded decides whether a plain key that begins
    // the encoded prefix ("V", "Varo") must go encoded too; that one then
    // goes encoded for the same reason as the first.
    bool anyEncoded = false;
    for (std::size_t i = 0; i < attributes.size() && !anyEncoded; ++i)
        anyEncoded = !plainByItself(i) || BeginsAnotherHeader(attributes, i, sourceHeader, false);
    for (std::size_t i = 0; i < attributes.size() && status == NATS_OK; ++i)
    {
        const auto& attribute = attributes[i];
        if (plainByItself(i) && !BeginsAnotherHeader(attributes, i, sourceHeader, anyEncoded))
            status = natsMsgHeader_Set(msg, attribute.first.c_str(), attribute.second.c_str());
        else
            status = natsMsgHeader_Set(msg, (s_encodedPrefix + PercentEncode(attribute.first) + s_encodedKeyEnd).c_str(),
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
        {
            // Senders before the end mark wrote none.
            const std::size_t end = key.size() - (key.back() == s_encodedKeyEnd ? 1 : 0);
            attributes.emplace_back(PercentDecode(key.substr(prefixLength, end - prefixLength)),
                                    PercentDecode(text.substr(text.empty() ? 0 : 1)));
        }
        else
            attributes.emplace_back(key, text);
    }
    std::sort(attributes.begin(), attributes.end());
    // The plain store's rule (a repeated key replaces the value), whatever
    // a derived message does with its attributes.
    for (const auto& attribute : attributes)
        message.CNXMessage::SetMessageAttribute(attribute.first, attribute.second);
}
