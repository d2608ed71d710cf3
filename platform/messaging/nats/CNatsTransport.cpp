/*
 * Puts the transport interface on top of one NATS connection: CImpl owns the pieces, and the
 * public methods mostly hand each call to the piece concerned. A message goes to a stream when the
 * durable part captures its destination, otherwise straight out on the connection. The destructor,
 * Shut and SetProgInfo all close through CImpl::Close, whose order of steps matters. A static
 * registrar makes the transport available by URL scheme.
 */
#include "messaging/nats/CNatsTransport.h"

#include "CNXException.h"
#include "KVLocation.h"
#include "messaging/CAddressRules.h"
#include "messaging/CVARO.h"
#include "messaging/VaroTypes.h"
#include "messaging/nats/CNatsConnection.h"
#include "messaging/nats/CNatsDelivery.h"
#include "messaging/nats/CNatsDurable.h"
#include "messaging/nats/CNatsRegistrations.h"
#include "messaging/nats/CNatsSettings.h"
#include "messaging/nats/CNatsTrace.h"

#include <nats/nats.h>

// The pieces of one client, each with its own job and its own locks; the
// delivery and the registrations outlive every callback of the connection,
// which the close ends first.
struct CNatsTransport::CImpl
{
    CNatsSettings m_settings;
    std::string m_clientName;
    CNatsDelivery m_delivery;
    CNatsConnection m_connection;
    CNatsRegistrations m_registrations;
    CNatsDurable m_durable;

    // Members are built in the order of their declaration, so the settings, the name and the
    // delivery exist before the pieces that are given them. The second callback uses
    // m_registrations, which is built after the connection, so it must not run before this
    // constructor ends; Connect is called only afterwards.
    CImpl(const std::string& busUrl, IArrivalSink& sink)
        : m_settings(CNatsSettings::FromEnvironment(busUrl)), m_clientName(NewClientName()), m_delivery(sink),
          m_connection(
              m_settings, sink, [this] { m_delivery.AfterRead(); },
              [this](natsSubscription* sub) { m_registrations.OnSlowConsumer(sub); }),
          m_registrations(m_settings, m_clientName, sink, m_connection, m_delivery),
          m_durable(m_connection, sink, m_settings, m_clientName)
    {
    }

    // Takes the client name from a fresh NATS inbox, which the library makes unique:
    // "_INBOX.abc123" gives "abc123". If there were no dot, rfind would return npos, npos + 1
    // wraps to 0, and the whole text would be the name.
    static std::string NewClientName()
    {
        natsInbox* inbox = nullptr;
        if (natsInbox_Create(&inbox) != NATS_OK)
            throw CVAROError(KV_LOCATION("CNatsTransport::CNatsTransport"), VARO_ERR_TRANSPORT,
                             "the NATS client library could not start (out of memory?)");
        std::string name(inbox);
        natsInbox_Destroy(inbox);
        return name.substr(name.rfind('.') + 1);
    }

    // Closes the connection; returns when no callback of it can run
    // anymore. `held`, when given, gets what the subscriptions still held.
    void Close(std::vector<CRegistrationDrops>* held = nullptr)
    {
        // With no open connection the steps below are skipped and `held` stays as the caller
        // passed it.
        if (!m_connection.IsOpen())
            return;
        // While the connection still writes: what the client holds goes
        // back to its consumers for another client at once.
        m_durable.Stop();
        m_connection.StartClosing();
        m_registrations.WaitNothingPending();
        m_registrations.ReleaseClaims();
        // Shut is given the step that empties the delivery, so what is still held is collected
        // before ReleaseAll and Destroy run. Without `held` nothing is taken out.
        m_connection.Shut([this, held] {
            if (held != nullptr)
                *held = m_delivery.TakeHeld();
        });
        m_registrations.ReleaseAll();
        m_connection.Destroy();
    }
};

namespace
{
// Makes nats:// bus URLs open this transport.
struct CNatsSchemeRegistrar
{
    // Runs while the program's static objects are being built, possibly before those of other
    // source files, so AddScheme must work that early.
    CNatsSchemeRegistrar() { CTransportRegistry::AddScheme("nats", &CNatsTransport::Open); }
} s_natsScheme;
} // namespace

CNatsTransport::CNatsTransport(const std::string& busUrl, IArrivalSink& sink)
    : m_impl(std::make_unique<CImpl>(busUrl, sink))
{
    // Connects once CImpl is complete, so that the connection's callbacks find the pieces they
    // use. If Connect throws, ~CNatsTransport does not run, and so neither does Close: only the
    // destructors of CImpl's members clean up.
    m_impl->m_connection.Connect("varo " + m_impl->m_clientName);
}

CNatsTransport::~CNatsTransport()
{
    m_impl->m_registrations.ForgetLocal();
    m_impl->Close();
}

std::unique_ptr<ITransport> CNatsTransport::Open(const std::string& busUrl, IArrivalSink& sink)
{
    return std::make_unique<CNatsTransport>(busUrl, sink);
}

// Joins the two texts into the connection's name: "Billing" and "nightly run" give "Billing -
// nightly run", and if one is empty the other stands alone. Only the connection is renamed;
// m_clientName, which GetClientName returns, stays the same.
void CNatsTransport::SetProgInfo(const std::string& contact, const std::string& description)
{
    const char* context = KV_LOCATION("CNatsTransport::SetProgInfo");
    std::string name = contact;
    if (!description.empty())
        name += (name.empty() ? "" : " - ") + description;
    if (name.empty())
        return;
    if (!m_impl->m_registrations.Empty() || !m_impl->m_durable.Empty())
    {
        CNatsTrace::Write(2, context, "SetProgInfo after Register: the bus connection keeps its name");
        return;
    }
    // The name is fixed when a connection opens; nothing is registered yet,
    // so a fresh connection loses nothing.
    m_impl->Close();
    try
    {
        m_impl->m_connection.Connect(name);
    }
    catch (const CNXException& error)
    {
        // The former connection is closed by now, so a failure leaves none to fall back on. The
        // error is thrown again with this method as its context.
        throw CNXException(context, VARO_ERR_TRANSPORT, error.GetErrorMessage());
    }
}

void CNatsTransport::Register(const std::string& name, unsigned long option)
{
    // A batch of one. RegisterAll leaves a request's failure in its m_error, so it has to be
    // rethrown here; callers of the batch form look at each m_error themselves.
    std::vector<CRegistrationRequest> one {{name, option, nullptr}};
    m_impl->m_registrations.RegisterAll(one);
    if (one.front().m_error)
        std::rethrow_exception(one.front().m_error);
}

void CNatsTransport::RegisterAll(std::vector<CRegistrationRequest>& requests)
{
    m_impl->m_registrations.RegisterAll(requests);
}

void CNatsTransport::Unregister(const std::string& name)
{
    // The durable part is asked first; the plain registrations get the name only when it answers
    // false.
    if (!m_impl->m_durable.Unregister(name))
        m_impl->m_registrations.Unregister(name);
}

std::vector<std::string> CNatsTransport::GetStandingBy() const { return m_impl->m_registrations.StandingBy(); }

void CNatsTransport::ReleaseClaims() { m_impl->m_registrations.ReleaseClaims(); }

void CNatsTransport::SendAsync(const CNXMessage& message)
{
    // The return keeps the two ways apart: a captured message goes through the stream and is not
    // sent a second time below.
    if (m_impl->m_durable.Captures(message.Destination()))
        return m_impl->m_durable.SendToStream(message, KV_LOCATION("CNatsTransport::SendAsync"));
    m_impl->m_connection.Send(message, KV_LOCATION("CNatsTransport::SendAsync"), "SendAsync");
}

void CNatsTransport::BeforeWait(unsigned long)
{
    // Without it the send would wait for the loop thread to wake up; a
    // write here costs the receiver one system call before it sleeps.
    m_impl->m_connection.WriteNow();
}

void CNatsTransport::Flush()
{
    const char* context = KV_LOCATION("CNatsTransport::Flush");
    const std::string urls = m_impl->m_settings.ShownUrls();
    // Checked before flushing, so that a closed connection is reported as such and not as a bare
    // status text.
    if (!m_impl->m_connection.IsOpen())
        throw CNXException(context, VARO_ERR_TRANSPORT,
                           "the bus connection to " + urls + " is closed: the messages sent on it cannot be confirmed");
    const natsStatus s = m_impl->m_connection.Flush();
    // Told apart from other failures because the limit is a setting: with m_connectTimeoutMs at
    // 2000 the text says "within 2000 ms" and names the variable to change.
    if (s == NATS_TIMEOUT)
        throw CNXException(context, VARO_ERR_TRANSPORT,
                           "the server of " + urls + " did not confirm the messages sent to it within " +
                               std::to_string(m_impl->m_settings.m_connectTimeoutMs) + " ms (VARO_BUS_CONNECT_TIMEOUT_MS)");
    if (s != NATS_OK)
        CNatsTrace::ThrowStatus(context, s, "the messages sent to " + urls + " were not confirmed");
}

// The batch is begun and ended through static calls on CNatsEventLoop that are given neither this
// transport nor its connection.
void CNatsTransport::BeginSendBatch() { CNatsEventLoop::BeginBatch(); }

void CNatsTransport::EndSendBatch() noexcept { CNatsEventLoop::EndBatch(); }

void CNatsTransport::Publish(const CNXMessage& message)
{
    if (m_impl->m_durable.Captures(message.Destination()))
        return m_impl->m_durable.SendToStream(message, KV_LOCATION("CNatsTransport::Publish"));
    m_impl->m_connection.Send(message, KV_LOCATION("CNatsTransport::Publish"), "Publish");
}

void CNatsTransport::GetFullPeerName(const std::string& name, std::string& fullName)
{
    CAddressRules::CompletePeerName(name, m_impl->m_clientName, fullName);
}

bool CNatsTransport::NameCompare(const std::string& first, const std::string& second)
{
    return CAddressRules::NameCompareAsClient(first, second, m_impl->m_clientName);
}

std::string CNatsTransport::GetClientName() const { return m_impl->m_clientName; }

std::vector<CRegistrationDrops> CNatsTransport::GetDropCounts() const { return m_impl->m_registrations.DropCounts(); }

bool CNatsTransport::AddResponder(const std::string& subject, CAnswer answer)
{
    m_impl->m_registrations.AddResponder(subject, std::move(answer));
    return true;
}

void CNatsTransport::SetNoRespondersNotice(bool on) { m_impl->m_delivery.SetNoRespondersNotice(on); }

// The durable part leaves first and is given no time limit; the budget and the result concern the
// plain registrations alone.
bool CNatsTransport::Leave(std::chrono::milliseconds budget)
{
    m_impl->m_durable.Leave();
    return m_impl->m_registrations.Leave(budget);
}

std::vector<CRegistrationDrops> CNatsTransport::Held() const { return m_impl->m_delivery.Held(); }

std::vector<CRegistrationDrops> CNatsTransport::Shut()
{
    // Filled by Close through the pointer; it comes back empty when the connection was not open.
    std::vector<CRegistrationDrops> held;
    m_impl->m_registrations.ForgetLocal();
    m_impl->Close(&held);
    return held;
}

std::int64_t CNatsTransport::GetDroppedCount() const { return m_impl->m_registrations.DroppedCount(); }

CBusStatus CNatsTransport::GetStatus() const
{
    CBusStatus status = m_impl->m_connection.Status();
    // The cast would turn a negative count into a huge one, -1 into 18446744073709551615, so
    // anything below zero is shown as 0.
    const std::int64_t dropped = GetDroppedCount();
    status.m_dropped = dropped > 0 ? static_cast<std::uint64_t>(dropped) : 0;
    return status;
}

void CNatsTransport::RegisterDurable(const std::string& name, unsigned long option, const CDurableSettings& settings)
{
    // Refused while the close is under way too: Close stops the durable part before it calls
    // StartClosing, so a registration accepted after that would miss the stop.
    if (!m_impl->m_connection.IsOpen() || m_impl->m_connection.Closing())
        throw CNXException(KV_LOCATION("CVARO::RegisterDurable"), VARO_ERR_TRANSPORT,
                           "the bus connection is closed; cannot register \"" + name + "\"");
    m_impl->m_durable.Register(name, option, settings);
}

void CNatsTransport::DeclareStream(const std::string& stream, const std::string& address)
{
    m_impl->m_durable.DeclareStream(stream, address);
}

void CNatsTransport::Acknowledge(std::uint64_t handle) { m_impl->m_durable.Acknowledge(handle); }

void CNatsTransport::Reject(std::uint64_t handle, const std::string& errorDocument)
{
    m_impl->m_durable.Reject(handle, errorDocument);
}

void CNatsTransport::Release(std::uint64_t handle) { m_impl->m_durable.Release(handle); }

std::vector<CDurableCounts> CNatsTransport::GetDurableCounts() const { return m_impl->m_durable.Counts(); }
