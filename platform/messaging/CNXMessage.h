#ifndef MESSAGING_CNXMESSAGE_H
#define MESSAGING_CNXMESSAGE_H

#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <string>
#include <utility>
#include <vector>

// A bus message: source, destination and reply addresses, contents (any
// bytes, empty allowed), named attributes in the order first set, and the
// send option the sender chose.
class CNXMessage
{
public:
    using Attributes = std::vector<std::pair<std::string, std::string>>;

    CNXMessage(const std::string& source, const std::string& destination, const std::string& reply,
               const std::string& contents);
    CNXMessage(const CNXMessage&) = default;
    CNXMessage(CNXMessage&&) noexcept = default;
    CNXMessage& operator=(const CNXMessage&) = default;
    CNXMessage& operator=(CNXMessage&&) noexcept = default;
    virtual ~CNXMessage();

    virtual std::string GetSourceAddress() const;
    virtual std::string GetDestinationAddress() const;
    virtual std::string GetReplyAddress() const;
    virtual std::string GetContents() const;
    virtual void SetDestinationAddress(const std::string& destination);
    // Adds the attribute, or replaces the value of one with the same key.
    virtual void SetMessageAttribute(const std::string& key, const std::string& value);
    virtual void SetSendOption(const unsigned long& option);

    void SetSourceAddress(const std::string& source) { m_source = source; }
    void SetReplyAddress(const std::string& reply) { m_reply = reply; }
    void SetContents(const std::string& contents) { m_contents = contents; }
    void SetContents(std::string&& contents) { m_contents = std::move(contents); }
    // Makes this the message of an arrival, in place, so that the storage
    // its strings already hold is reused: no source, no attributes, send
    // option 0.
    void Refill(const char* destination, const char* reply, const char* contents, std::size_t length);

    // Allocation-free views for transports and tests.
    const std::string& Source() const { return m_source; }
    const std::string& Destination() const { return m_destination; }
    const std::string& Reply() const { return m_reply; }
    const std::string& Contents() const { return m_contents; }
    unsigned long GetSendOption() const { return m_sendOption; }

    // The delivery of an arrival of a durable registration, which the
    // receiver reports the outcome of (CVARO::Acknowledge, Reject,
    // Release); 0 for every other message. Kept by copies, not compared.
    std::uint64_t GetDeliveryHandle() const { return m_delivery; }
    void SetDeliveryHandle(std::uint64_t handle) { m_delivery = handle; }

    bool HasMessageAttribute(const std::string& key) const;
    // The attribute's value, or the empty string when it is absent.
    std::string GetMessageAttribute(const std::string& key) const;
    const Attributes& GetMessageAttributes() const { return m_attributes; }
    void ClearMessageAttributes() { m_attributes.clear(); }

    bool operator==(const CNXMessage& other) const;
    bool operator!=(const CNXMessage& other) const { return !(*this == other); }

private:
    std::string m_source;
    std::string m_destination;
    std::string m_reply;
    std::string m_contents;
    Attributes m_attributes;
    unsigned long m_sendOption = 0;
    std::uint64_t m_delivery = 0;
};

// One line for traces: addresses, attributes, and the contents with
// control bytes escaped, cut after 256 bytes.
std::ostream& operator<<(std::ostream& out, const CNXMessage& message);

#endif
