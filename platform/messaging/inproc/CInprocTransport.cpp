/*
 * Connects one client to the bus kept in the process's memory by passing calls to two process-wide
 * singletons. CInprocBus serves the plain registrations and knows the client by the endpoint
 * Attach returned; CInprocDurable serves the durable ones and knows it by this object's address. A
 * send goes to both, the durable store first. After Leave, both ways of registering throw, and the
 * destructor ends what remains on both sides.
 */
#include "messaging/inproc/CInprocTransport.h"

#include "messaging/inproc/CInprocDurable.h"

#include "KVLocation.h"
#include "messaging/CAddressRules.h"
#include "messaging/CVARO.h"
#include "messaging/VaroTypes.h"

// The sink is kept by reference and also handed to the bus, so it must outlive this object.
CInprocTransport::CInprocTransport(IArrivalSink& sink) : m_sink(sink), m_endpoint(CInprocBus::Instance().Attach(sink))
{
}

CInprocTransport::~CInprocTransport()
{
    // The durable side knows this client only by its address, which a later transport may get
    // again, so the entries must go before the object does.
    CInprocDurable::Instance().Close(this);
    CInprocBus::Instance().Detach(m_endpoint);
}

namespace
{
// Makes inproc: bus URLs, and an unset one, open this transport.
struct CInprocSchemeRegistrar
{
    // Constructing s_inprocScheme during static initialization adds the scheme; nobody calls in
    // for it, so the program must link this object file.
    CInprocSchemeRegistrar() { CTransportRegistry::AddScheme("inproc", &CInprocTransport::Open); }
} s_inprocScheme;
} // namespace

std::unique_ptr<ITransport> CInprocTransport::Open(const std::string& url, IArrivalSink& sink)
{
    // One embedded bus per process: a name after the scheme would suggest
    // a bus of its own that does not exist.
    if (url != "inproc:" && url != "inproc://")
        throw CVAROError(KV_LOCATION("CInprocTransport::Open"), VARO_ERR_BUS_URL,
                         "the embedded bus takes no name, host or credentials; use \"inproc:\"");
    return std::make_unique<CInprocTransport>(sink);
}

void CInprocTransport::SetProgInfo(const std::string& contact, const std::string& description)
{
    CLockGuard lock(m_progInfoMutex);
    m_contact = contact;
    m_description = description;
}

std::string CInprocTransport::GetProgInfo() const
{
    // One lock covers both fields, so the text never mixes the contact of one SetProgInfo call
    // with the description of another.
    CLockGuard lock(m_progInfoMutex);
    return m_contact + " (" + m_description + ")";
}

void CInprocTransport::Register(const std::string& name, unsigned long option)
{
    // Leaving is final: nothing sets m_left back to false, so a client that wants to register
    // again needs a new transport.
    if (m_left)
        throw CNXException(KV_LOCATION("CVARO::Register"), VARO_ERR_TRANSPORT,
                           "the client has left the bus to stop; cannot register \"" + name + "\"");
    CInprocBus::Instance().Register(m_endpoint, name, option);
}

void CInprocTransport::Unregister(const std::string& name)
{
    // For a name registered both ways, one call ends the durable registration and a second call
    // the plain one.
    if (!CInprocDurable::Instance().Unregister(this, name))
        CInprocBus::Instance().Unregister(m_endpoint, name);
}

bool CInprocTransport::Leave(std::chrono::milliseconds)
{
    // Set before the two Leave calls, so that a registration starting from here on throws instead
    // of joining a bus being left.
    m_left = true;
    CInprocDurable::Instance().Leave(this);
    CInprocBus::Instance().Leave(m_endpoint);
    return true;
}

void CInprocTransport::SendAsync(const CNXMessage& message)
{
    CInprocDurable::Instance().Store(message);
    CInprocBus::Instance().Send(message);
}

void CInprocTransport::Publish(const CNXMessage& message)
{
    CInprocDurable::Instance().Store(message);
    CInprocBus::Instance().Send(message);
}

void CInprocTransport::GetFullPeerName(const std::string& name, std::string& fullName)
{
    CAddressRules::CompletePeerName(name, CInprocBus::ClientName(m_endpoint), fullName);
}

bool CInprocTransport::NameCompare(const std::string& first, const std::string& second)
{
    return CAddressRules::NameCompareAsClient(first, second, CInprocBus::ClientName(m_endpoint));
}

std::string CInprocTransport::GetClientName() const { return CInprocBus::ClientName(m_endpoint); }

CBusStatus CInprocTransport::GetStatus() const
{
    CBusStatus status;
    status.m_url = s_busName;
    status.m_server = status.m_url;
    return status;
}

std::vector<CRegistrationDrops> CInprocTransport::GetDropCounts() const
{
    return CInprocBus::Instance().DropCounts(m_endpoint);
}

std::vector<std::string> CInprocTransport::GetStandingBy() const { return CInprocBus::Instance().StandingBy(m_endpoint); }

void CInprocTransport::ReleaseClaims() { CInprocBus::Instance().ReleaseClaims(m_endpoint); }

void CInprocTransport::RegisterDurable(const std::string& name, unsigned long option, const CDurableSettings& settings)
{
    if (m_left)
        throw CNXException(KV_LOCATION("CVARO::RegisterDurable"), VARO_ERR_TRANSPORT,
                           "the client has left the bus to stop; cannot register \"" + name + "\"");
    CInprocDurable::Instance().Register(this, m_sink, GetClientName(), name, option, settings);
}

void CInprocTransport::DeclareStream(const std::string& stream, const std::string& address)
{
    CInprocDurable::Instance().DeclareStream(stream, address);
}

// The handle is enough without the owner, because CInprocDurable keeps one table of held
// deliveries for all clients, under handles of its own.
void CInprocTransport::Acknowledge(std::uint64_t handle) { CInprocDurable::Instance().Acknowledge(handle); }

void CInprocTransport::Reject(std::uint64_t handle, const std::string& errorDocument)
{
    CInprocDurable::Instance().Reject(handle, errorDocument);
}

void CInprocTransport::Release(std::uint64_t handle) { CInprocDurable::Instance().Release(handle); }

std::vector<CDurableCounts> CInprocTransport::GetDurableCounts() const { return CInprocDurable::Instance().Counts(this); }
