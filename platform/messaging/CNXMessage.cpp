/*
 * Holds the parts of a bus message as plain strings and a small ordered list of attributes, and
 * prints them for traces. Attributes are found by a walk from the front, and since
 * SetMessageAttribute is the one way to add them, a key occurs at most once. Refill turns an
 * existing object into a new arrival without giving up its buffers. The stream operator shortens
 * and escapes contents and masks attribute values whose key hints at a credential.
 */
#include "messaging/CNXMessage.h"

#include <algorithm>
#include <cctype>
#include <ostream>

CNXMessage::CNXMessage(const std::string& source, const std::string& destination, const std::string& reply,
                       const std::string& contents)
    : m_source(source), m_destination(destination), m_reply(reply), m_contents(contents)
{
}

CNXMessage::~CNXMessage() = default;

std::string CNXMessage::GetSourceAddress() const { return m_source; }
std::string CNXMessage::GetDestinationAddress() const { return m_destination; }
std::string CNXMessage::GetReplyAddress() const { return m_reply; }
std::string CNXMessage::GetContents() const { return m_contents; }
void CNXMessage::SetDestinationAddress(const std::string& destination) { m_destination = destination; }
void CNXMessage::SetSendOption(const unsigned long& option) { m_sendOption = option; }

// Each field is reset or overwritten, because anything left over would pass from the previous
// message to this one, a delivery handle included. The addresses must be non-null, zero-terminated
// strings; contents are taken by length and may hold zero bytes.
void CNXMessage::Refill(const char* destination, const char* reply, const char* contents, std::size_t length)
{
    m_source.clear();
    m_destination.assign(destination);
    m_reply.assign(reply);
    m_contents.assign(contents, length);
    m_attributes.clear();
    m_sendOption = 0;
    m_delivery = 0;
}

void CNXMessage::SetMessageAttribute(const std::string& key, const std::string& value)
{
    for (auto& attribute : m_attributes)
    {
        if (attribute.first == key)
        {
            // The value changes in its old place: setting a to 3 in {a=1, b=2} gives {a=3, b=2}.
            // The order counts, since operator== compares the lists position by position.
            attribute.second = value;
            return;
        }
    }
    m_attributes.emplace_back(key, value);
}

bool CNXMessage::HasMessageAttribute(const std::string& key) const
{
    return std::any_of(m_attributes.begin(), m_attributes.end(),
                       [&key](const auto& attribute) { return attribute.first == key; });
}

// An empty result can also be an attribute whose value is empty; HasMessageAttribute tells the two
// apart.
std::string CNXMessage::GetMessageAttribute(const std::string& key) const
{
    for (const auto& attribute : m_attributes)
        if (attribute.first == key)
            return attribute.second;
    return std::string();
}

// The same attributes set in another order make two messages unequal.
bool CNXMessage::operator==(const CNXMessage& other) const
{
    return m_source == other.m_source && m_destination == other.m_destination && m_reply == other.m_reply &&
           m_contents == other.m_contents && m_attributes == other.m_attributes &&
           m_sendOption == other.m_sendOption;
}

namespace
{
constexpr std::size_t s_contentsShown = 256;

void WriteEscaped(std::ostream& out, const std::string& text)
{
    static const char s_hex[] = "0123456789abcdef";
    // The limit counts bytes of the input, before escaping, so the output can be longer than 256
    // characters.
    const std::size_t shown = std::min(text.size(), s_contentsShown);
    for (std::size_t i = 0; i < shown; ++i)
    {
        // Where char is signed, bytes from 0x80 up would be negative, pass for control characters
        // and give a negative index into s_hex. As unsigned they are written as they are, while a
        // line feed (0x0a) becomes \x0a and keeps the trace on one line.
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (c == '\\' || c == '"')
            out << '\\' << static_cast<char>(c);
        else if (c < 0x20 || c == 0x7f)
            out << "\\x" << s_hex[c >> 4] << s_hex[c & 0xf];
        else
            out << static_cast<char>(c);
    }
    if (text.size() > shown)
        out << "...";
}
// Attributes that carry credentials (an admin token, a password) must never
// reach a trace in the clear; the key tells.
bool IsSecretKey(const std::string& key)
{
    std::string upper(key);
    std::transform(upper.begin(), upper.end(), upper.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    // A marker counts anywhere in the key and in any case, so "X-Admin-Token" is masked. A new
    // kind of credential needs a marker that its key contains.
    for (const char* marker : {"TOKEN", "PASSWORD", "SECRET", "CREDENTIAL"})
        if (upper.find(marker) != std::string::npos)
            return true;
    return false;
}
} // namespace

std::ostream& operator<<(std::ostream& out, const CNXMessage& message)
{
    out << "CNXMessage{source=\"" << message.Source() << "\", destination=\"" << message.Destination()
        << "\", reply=\"" << message.Reply() << "\", attributes={";
    bool first = true;
    for (const auto& attribute : message.GetMessageAttributes())
    {
        out << (first ? "" : ", ") << attribute.first << '=';
        if (IsSecretKey(attribute.first))
            out << "***";
        else
            WriteEscaped(out, attribute.second);
        first = false;
    }
    // The number in brackets is the full size, so a reader can tell how much was cut from the text
    // that follows.
    out << "}, contents[" << message.Contents().size() << "]=\"";
    WriteEscaped(out, message.Contents());
    return out << "\"}";
}
