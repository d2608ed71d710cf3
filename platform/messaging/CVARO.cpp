/*
 * The client's side of the bus: checks what the caller passes in, then hands the work to the
 * transport, while arrivals come back through a queue that both share. The constructor makes the
 * queue, then opens the transport on it, and Receive takes messages from that queue. Close
 * destroys the transport but keeps the queue, so what had already arrived can still be read. After
 * Close, the methods that use m_transport without testing it must not be called.
 */
#include "messaging/CVARO.h"

#include "messaging/CAddressRules.h"
#include "messaging/CArrivalQueue.h"
#include "messaging/ITransport.h"

#include "KVLocation.h"

#include <cerrno>
#include <cstdlib>
#include <utility>

namespace
{
std::string BusUrlFromEnvironment()
{
    const char* url = std::getenv("VARO_BUS_URL");
    return (url && *url) ? std::string(url) : std::string("inproc:");
}

// The reply address travels in the protocol line beside the destination: a
// blank or a line break in it makes the server drop the connection. Scanned
// apart from the destination's check, whose remembered address a reply on
// every send would keep replacing.
void CheckReply(const std::string& reply, const char* use)
{
    // An empty reply means that none is wanted and passes. CheckConcrete is reached just for a
    // reply that was already found unacceptable, to report it with the use it was meant for.
    if (!reply.empty() && !CAddressRules::IsAcceptable(reply, false))
        CAddressRules::CheckConcrete(reply, use);
}

void ReadLimit(const char* name, std::size_t& limit)
{
    const char* text = std::getenv(name);
    // Unset and empty both leave the caller's default in place.
    if (text == nullptr || *text == '\0')
        return;
    // strtoull sets errno on overflow but does not clear it on success, so an older error would
    // otherwise be taken for one of this number.
    errno = 0;
    char* end = nullptr;
    const unsigned long long value = std::strtoull(text, &end, 10);
    // No digits at all leave end at the start of the text, and trailing characters as in "10k"
    // leave it before the end; both are refused rather than read as a number in part. Zero is
    // refused as well.
    if (errno != 0 || end == text || *end != '\0' || value == 0 || *text == '-')
        throw CVAROError(KV_LOCATION("CVARO::CVARO"), VARO_ERR_TRANSPORT,
                         std::string(name) + "=\"" + text +
                             "\" is not a whole number of at least 1: correct or unset it");
    limit = static_cast<std::size_t>(value);
}

CArrivalLimits LimitsFromEnvironment()
{
    CArrivalLimits limits;
    ReadLimit("VARO_ARRIVAL_MAX_MSGS", limits.m_messages);
    ReadLimit("VARO_ARRIVAL_MAX_BYTES", limits.m_bytes);
    return limits;
}
} // namespace

CVARO::CVARO() : CVARO(BusUrlFromEnvironment()) {}

// The queue is made first and goes last: the transport delivers into it
// until the transport is gone.
CVARO::CVARO(const std::string& busUrl)
    : m_arrivals(std::make_unique<CArrivalQueue>(LimitsFromEnvironment())), m_transport(CTransportRegistry::Create(busUrl, *m_arrivals))
{
}

// Defined here, where the queue and transport types are complete, as std::unique_ptr needs to
// delete them.
CVARO::~CVARO() = default;

void CVARO::SetProgInfo(std::string contact, std::string description)
{
    m_transport->SetProgInfo(contact, description);
}

void CVARO::AsyncSelectSemaphore(void* handle, VARO_EVENT_TYPES type) { m_arrivals->AsyncSelectSemaphore(handle, type); }

unsigned long CVARO::Receive(CNXMessage& message, const unsigned long& timeout)
{
    // A message that is already queued is returned without troubling the transport, and a timeout
    // of 0 is a pure poll. This path works without a transport, so the queue can be drained with
    // timeout 0 after Close.
    if (m_arrivals->Pop(message, 0))
        return VARO_RECEIVE_OK;
    if (timeout == 0)
        return VARO_RECEIVE_NO_MESSAGE;
    // The transport is told before the thread blocks; the second Pop then also finds anything that
    // came in since the first.
    m_transport->BeforeWait(timeout);
    return m_arrivals->Pop(message, timeout) ? VARO_RECEIVE_OK : VARO_RECEIVE_NO_MESSAGE;
}

void CVARO::Flush() { m_transport->Flush(); }

void CVARO::BeginSendBatch() { m_transport->BeginSendBatch(); }

void CVARO::EndSendBatch() noexcept { m_transport->EndSendBatch(); }

void CVARO::Register(const std::string& name, const unsigned long& option)
{
    CAddressRules::CheckRegistration(name, option);
    m_transport->Register(name, option);
}

void CVARO::RegisterAll(std::vector<CRegistrationRequest>& requests)
{
    // An address that fails the check gets its error and does not stop the others. The rest go to
    // the transport as one batch, with positions leading back: if request 0 of two is refused,
    // checked[0] is request 1 and positions is {1}.
    std::vector<CRegistrationRequest> checked;
    std::vector<std::size_t> positions;
    for (std::size_t i = 0; i < requests.size(); ++i)
    {
        try
        {
            CAddressRules::CheckRegistration(requests[i].m_name, requests[i].m_option);
            checked.push_back(CRegistrationRequest {requests[i].m_name, requests[i].m_option, nullptr});
            positions.push_back(i);
        }
        catch (...)
        {
            requests[i].m_error = std::current_exception();
        }
    }
    m_transport->RegisterAll(checked);
    // This also clears an error left in a request from an earlier batch, once its address is
    // registered.
    for (std::size_t i = 0; i < checked.size(); ++i)
        requests[positions[i]].m_error = checked[i].m_error;
}

void CVARO::GetFullPeerName(const std::string& name, std::string& fullName)
{
    m_transport->GetFullPeerName(name, fullName);
}

void CVARO::Unregister(const std::string& name) { m_transport->Unregister(name); }

bool CVARO::NameCompare(const std::string& first, const std::string& second)
{
    return m_transport->NameCompare(first, second);
}

void CVARO::SendAsync(const CNXMessage& message)
{
    // Both addresses are checked before the transport is called, so a refused message is not sent
    // in part.
    CAddressRules::CheckConcrete(message.Destination(), "SendAsync");
    CheckReply(message.Reply(), "the reply address of SendAsync");
    m_transport->SendAsync(message);
}

void CVARO::Publish(const CNXMessage& message)
{
    CAddressRules::CheckConcrete(message.Destination(), "Publish");
    CheckReply(message.Reply(), "the reply address of Publish");
    m_transport->Publish(message);
}

std::string CVARO::GetClientName() const { return m_transport->GetClientName(); }

// Counts the queue alone; Undelivered adds what the transport still holds.
std::size_t CVARO::PendingArrivals() const { return m_arrivals->Size(); }

bool CVARO::AddResponder(const std::string& subject, std::function<std::string(const std::string& subject)> answer)
{
    return m_transport->AddResponder(subject, std::move(answer));
}

void CVARO::SetNoRespondersNotice(bool on) { m_transport->SetNoRespondersNotice(on); }

// False also when Close has already removed the transport.
bool CVARO::Leave(std::chrono::milliseconds budget) { return m_transport && m_transport->Leave(budget); }

std::size_t CVARO::Undelivered() const
{
    // Upstream first: an arrival that moves from the transport into the
    // queue between the two reads is seen in the queue.
    std::size_t held = 0;
    if (m_transport)
        for (const CRegistrationDrops& registration : m_transport->Held())
            held += static_cast<std::size_t>(registration.m_dropped);
    return held + m_arrivals->Size();
}

std::size_t CVARO::Close()
{
    if (m_transport)
    {
        // Shut comes first because its count is lost with the transport. Only after the reset can
        // nothing more be delivered into the queue, so the size returned below is final apart from
        // what the caller takes out. A second call skips this block and returns what is left.
        m_heldAtClose = m_transport->Shut();
        m_transport.reset();
    }
    return m_arrivals->Size();
}

CBusStatus CVARO::GetBusStatus() const { return m_transport->GetStatus(); }

// Reads the environment anew, so it names the bus a default-constructed client would use, not the
// one of a client that was given its own URL.
std::string CVARO::ConfiguredBus() { return CTransportRegistry::DescribeBus(BusUrlFromEnvironment()); }

std::vector<CRegistrationDrops> CVARO::GetDropCounts() const { return m_transport->GetDropCounts(); }

std::vector<std::string> CVARO::GetStandingBy() const { return m_transport->GetStandingBy(); }

void CVARO::ReleaseClaims() { m_transport->ReleaseClaims(); }

void CVARO::RegisterDurable(const std::string& name, unsigned long option, const CDurableSettings& settings)
{
    // The general address rules come first, then the durable ones, so the transport sees only
    // settings that passed both.
    CAddressRules::CheckRegistration(name, option);
    settings.Check(name, option);
    m_transport->RegisterDurable(name, option, settings);
}

void CVARO::DeclareStream(const std::string& stream, const std::string& address)
{
    CAddressRules::CheckPattern(address, "DeclareStream");
    // Borrows the registration's check for the stream name. The consumer is a placeholder that
    // passes it, SHARED is an allowed option, and the defaults for waits and deliveries are valid,
    // so the stream is the one setting that can be refused.
    CDurableSettings settings;
    settings.m_stream = stream;
    settings.m_consumer = "unused";
    settings.Check(address, VARO_REG_SHARED);
    m_transport->DeclareStream(stream, address);
}

void CVARO::Acknowledge(std::uint64_t handle)
{
    // Handle 0 marks a message that no durable registration delivered, so a receiver may report
    // every message without asking which kind it is. After Close the report is dropped.
    if (handle != 0 && m_transport)
        m_transport->Acknowledge(handle);
}

void CVARO::Reject(std::uint64_t handle, const std::string& errorDocument)
{
    if (handle != 0 && m_transport)
        m_transport->Reject(handle, errorDocument);
}

void CVARO::Release(std::uint64_t handle)
{
    if (handle != 0 && m_transport)
        m_transport->Release(handle);
}

std::vector<CDurableCounts> CVARO::GetDurableCounts() const
{
    // An empty list after Close, since the counts are the transport's and go with it.
    return m_transport ? m_transport->GetDurableCounts() : std::vector<CDurableCounts>();
}
