/*
 * Checks the settings of a durable registration, works out its retry delays and consumer name, and
 * prepares the messages that leave it. Check runs before a transport sees the settings and throws
 * at the first setting it refuses; the later calculations count on what it let through.
 * StripTransport and DeadLetter edit the attributes of an arrival or of its copy. DurableCaptures
 * compares two addresses token by token to tell whether one covers the other.
 */
#include "messaging/CDurable.h"

#include "CNXException.h"
#include "KVLocation.h"
#include "messaging/CAddressRules.h"
#include "messaging/VaroTypes.h"

#include <algorithm>

namespace
{
[[noreturn]] void Refuse(const std::string& address, const std::string& why)
{
    throw CNXException(KV_LOCATION("CVARO::RegisterDurable"), VARO_ERR_DURABLE,
                       "the durable registration of \"" + address + "\" is refused: " + why);
}

// A stream or consumer name is one token of a subject on the server (its
// API subjects end with it): no '.', no wildcard, no blank.
bool IsName(const std::string& name)
{
    // The dot is tested apart because IsAcceptable judges whole addresses, in which dots separate
    // tokens.
    return !name.empty() && CAddressRules::IsAcceptable(name, false) && name.find('.') == std::string::npos;
}

// The views point into the caller's text, which must outlive them. Empty tokens are kept: "a..b"
// gives three tokens and an empty text gives one, so a token count is always the number of dots
// plus one.
std::vector<std::string_view> Tokens(std::string_view text)
{
    std::vector<std::string_view> tokens;
    std::size_t start = 0;
    for (;;)
    {
        const std::size_t dot = text.find('.', start);
        tokens.push_back(text.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
        if (dot == std::string_view::npos)
            return tokens;
        start = dot + 1;
    }
}
} // namespace

void CDurableSettings::Check(const std::string& address, unsigned long option) const
{
    if (option != VARO_REG_SHARED && option != VARO_REG_SUBSCRIBED)
        Refuse(address, "only SHARED, LOAD_BALANCED and SUBSCRIBED registrations can be durable (UNIQUE, LOCAL, "
                        "PEER and PARTIAL_PEER cannot); register it SHARED or without Durable");
    if (!IsName(m_stream))
        Refuse(address, "Stream=\"" + m_stream + "\" is not a stream name (required; one token, no '.', '*', '>' or "
                                                 "blank)");
    if (!IsName(m_consumer))
        Refuse(address, "Consumer=\"" + m_consumer +
                            "\" is not a consumer name (required; one token, no '.', '*', '>' or blank)");
    if (m_ackWaitMs < 1)
        Refuse(address, "AckWaitMs=" + std::to_string(m_ackWaitMs) + " is below 1 ms");
    if (m_maxDeliver == 0 || m_maxDeliver < -1)
        Refuse(address, "MaxDeliver=" + std::to_string(m_maxDeliver) + " must be at least 1, or -1 without limit");
    for (long delay : m_backoffMs)
        if (delay < 1)
            Refuse(address, "BackoffMs holds " + std::to_string(delay) + ": every delay must be at least 1 ms");
    if (!m_deadLetter.empty())
    {
        if (!CAddressRules::IsAcceptable(m_deadLetter, false))
            Refuse(address, "DeadLetter=\"" + m_deadLetter + "\" is not an address a message can be sent to");
        // The address may be a pattern, so equality alone is not enough: with "orders.>" a dead
        // letter to "orders.failed" would be taken in again by the same registration, fail again
        // and go round.
        if (CAddressRules::Matches(address, m_deadLetter) || address == m_deadLetter)
            Refuse(address, "DeadLetter=\"" + m_deadLetter +
                                "\" is one of the address's own: a dead letter would come back as a new message");
    }
}

std::chrono::milliseconds CDurableSettings::BackoffAfter(std::uint64_t deliveries) const
{
    if (m_backoffMs.empty() || deliveries == 0)
        return std::chrono::milliseconds(0);
    // Both subtractions need the guard above, since 0 - 1 would wrap to a huge unsigned number.
    // With delays {100, 500}, delivery 1 waits 100 ms, delivery 2 waits 500 ms, and delivery 3 is
    // held to the last index and waits 500 ms as well.
    const std::size_t index = std::min<std::uint64_t>(deliveries - 1, m_backoffMs.size() - 1);
    return std::chrono::milliseconds(m_backoffMs[index]);
}

std::string CDurableSettings::ConsumerFor(unsigned long option, const std::string& clientName) const
{
    // For m_consumer "bill" and client "c7", SUBSCRIBED gives "bill_c7", while other options give
    // "bill", which all sharing clients have in common.
    return option == VARO_REG_SUBSCRIBED ? m_consumer + "_" + clientName : m_consumer;
}

void CDurableAttributes::StripTransport(CNXMessage& message)
{
    // This must be a copy: GetMessageAttributes returns a reference to the very list that the next
    // line empties.
    CNXMessage::Attributes attributes = message.GetMessageAttributes();
    message.ClearMessageAttributes();
    for (const auto& attribute : attributes)
        if (attribute.first != s_messageId && attribute.first != "Varo-Reply")
            message.CNXMessage::SetMessageAttribute(attribute.first, attribute.second);
}

CNXMessage CDurableAttributes::DeadLetter(const CNXMessage& message, const std::string& deadLetter,
                                          const std::string& stream, std::uint64_t sequence, std::uint64_t deliveries,
                                          const std::string& error)
{
    CNXMessage letter(message);
    // The copy carries the arrival's handle along; with 0, reporting an outcome for the letter
    // cannot settle the original delivery.
    letter.SetDeliveryHandle(0);
    letter.SetDestinationAddress(deadLetter);
    letter.SetReplyAddress("");
    // Setting replaces an attribute of the same key, so a letter that fails again in another
    // stream describes its latest failure. Contents, source and the other attributes stay as they
    // were.
    letter.CNXMessage::SetMessageAttribute(s_stream, stream);
    letter.CNXMessage::SetMessageAttribute(s_sequence, std::to_string(sequence));
    letter.CNXMessage::SetMessageAttribute(s_deliveries, std::to_string(deliveries));
    letter.CNXMessage::SetMessageAttribute(s_error, error);
    return letter;
}

bool DurableCaptures(const std::string& pattern, const std::string& address)
{
    const std::vector<std::string_view> p = Tokens(pattern);
    const std::vector<std::string_view> a = Tokens(address);
    for (std::size_t i = 0; i < p.size(); ++i)
    {
        // This test comes before the one for ">" in the address, so "a.>" captures "a.>". The ">"
        // needs at least one token to stand for: "a.>" captures "a.b" but not "a".
        if (p[i] == ">")
            return i < a.size();
        // An address that ends here, or goes on with any number of tokens, is wider than a pattern
        // token that stands for exactly one: "a.*" does not capture "a.>".
        if (i >= a.size() || a[i] == ">")
            return false;
        if (p[i] == "*")
            continue;
        // A "*" in the address stands for many values and a literal pattern token for one, so
        // "a.b" does not capture "a.*".
        if (a[i] == "*" || p[i] != a[i])
            return false;
    }
    // The pattern ran out without a ">", so an address with tokens left over, such as "a.b"
    // against "a", is not captured.
    return p.size() == a.size();
}
