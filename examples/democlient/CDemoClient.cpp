/*
 * Runs a scripted demonstration against a message bridge and prints the outcome. Start registers
 * two handlers and launches a thread, on which Run takes its steps in a fixed order: probe, burst,
 * info document, forced failure. OnReply and OnFailing record arrivals under m_lock and signal
 * m_changed, while the step that needs them waits in Await. A wait that times out ends in an
 * exception that skips the remaining steps, and Stop breaks a wait by way of CStopped.
 */
#include "CDemoClient.h"

#include "CRoundTrips.h"

#include "CBridgeHandlers.h"

#include "CNXException.h"
#include "Func.h"
#include "KVDispatchNames.h"
#include "KVLocation.h"
#include "dispatch/DispatchSvc.h"
#include "messaging/CNXMessage.h"
#include "xml/CNXXMLMsg2.h"

#include <ace/Reactor.h>
#include <pugixml.hpp>

#include <cstdio>
#include <iostream>
#include <ostream>
#include <sstream>
#include <stdexcept>
#include <utility>

namespace
{
using MessageServices = DispatchSvcTypenames<KVString, int, CNXMessage&>;
using RequestServices = DispatchSvcTypenames<KVString, int, CNXXMLMsg2&>;

const char* const s_probe = "probe";
const char* const s_marker = "marker";
const char* const s_requestPrefix = "request ";

// Thrown out of a wait when the host closes the client.
struct CStopped
{
};

std::string Milliseconds(double value)
{
    char text[32];
    std::snprintf(text, sizeof text, "%.3f", value);
    return text;
}

double Between(std::chrono::steady_clock::time_point from, std::chrono::steady_clock::time_point to)
{
    return std::chrono::duration<double, std::milli>(to - from).count();
}

// The response, indented one element per line; the text as it came when it
// is not XML.
std::string Indented(const std::string& xml)
{
    pugi::xml_document document;
    if (!document.load_string(xml.c_str()))
        return xml + "\n";
    std::ostringstream out;
    document.save(out, "  ", pugi::format_indent | pugi::format_no_declaration);
    return out.str();
}
} // namespace

CDemoClient::CDemoClient(CDemoSettings settings, std::ostream& out) : m_settings(std::move(settings)), m_out(out)
{
    // The count must not be negative, as the cast would make it huge. The vectors keep this size
    // from here on, and Burst takes the size of m_answered as the number of echoes to expect.
    const std::size_t count = static_cast<std::size_t>(m_settings.m_count);
    m_sentAt.resize(count);
    m_answered.resize(count, false);
    m_roundTrips.reserve(count);
}

CDemoClient::~CDemoClient()
{
    Stop();
}

void CDemoClient::Start()
{
    // Both addresses are checked before anything is registered, so a throw here leaves nothing to
    // undo.
    for (const std::string* address : {&m_settings.m_replyAddress, &m_settings.m_failAddress})
        CBridgeHandlers::Require(*address, KV_LOCATION("CDemoClient::Start()"));
    // The handlers go in before the thread starts, so that the first echo finds OnReply in place.
    auto nameMgr = MessageServices::GetNameMgr();
    FuncRA<CDemoClient, int, CNXMessage&> reply(this, &CDemoClient::OnReply);
    FuncRA<CDemoClient, int, CNXMessage&> failing(this, &CDemoClient::OnFailing);
    nameMgr->AddHandler(reply, INITIAL_DISPATCH_TYPE, m_settings.m_replyAddress, "", 0);
    nameMgr->AddHandler(failing, INITIAL_DISPATCH_TYPE, m_settings.m_failAddress, "", 0);
    try
    {
        m_thread = std::thread([this] { Run(); });
    }
    catch (...)
    {
        // Without a thread the client has not started, so the handlers, which point at this
        // object, must not stay behind.
        MessageServices::PurgeNameMgr_vp(this);
        throw;
    }
}

void CDemoClient::Stop() noexcept
{
    {
        // Set under the lock, so that a waiter cannot test the flag, miss the change and then
        // sleep through the notification.
        CLockGuard lock(m_lock);
        m_stopping = true;
    }
    m_changed.notify_all();
    // Joined without holding m_lock, which the thread needs in order to leave its wait. Stop must
    // not be called on m_thread, since a thread cannot join itself; a second call, as from the
    // destructor, finds nothing to join.
    if (m_thread.joinable())
        m_thread.join();
    CBridgeHandlers::Withdraw(this);
}

int CDemoClient::OnReply(CNXMessage& message)
{
    // Read before taking the lock, so that waiting for the lock does not lengthen the measured
    // round trip.
    const Clock::time_point now = Clock::now();
    const std::string contents = message.GetContents();
    {
        CLockGuard lock(m_lock);
        if (contents == s_probe)
            m_probeAnswered = true;
        else if (contents == s_marker)
            m_markerArrived = true;
        else if (contents.rfind(s_requestPrefix, 0) == 0)
        {
            const std::string number = contents.substr(std::char_traits<char>::length(s_requestPrefix));
            char* end = nullptr;
            const unsigned long index = std::strtoul(number.c_str(), &end, 10);
            // With a count of 1000, "request 999" is accepted once; a repeat of it, "request 1000"
            // and "request 12x" are unexpected. The test for an empty number is needed because
            // strtoul would read it as request 0.
            if (number.empty() || *end != '\0' || index >= m_answered.size() || m_answered[index])
                ++m_unexpected;
            else
            {
                m_answered[index] = true;
                m_roundTrips.push_back(Between(m_sentAt[index], now));
                m_lastAnswer = now;
            }
        }
        else
            ++m_unexpected;
    }
    m_changed.notify_all();
    return 0;
}

int CDemoClient::OnFailing(CNXMessage& message)
{
    {
        // Recorded and signalled before the throw, since nothing after it runs; the inner block
        // frees the lock first.
        CLockGuard lock(m_lock);
        m_failingRan = true;
    }
    m_changed.notify_all();
    throw CNXException(KV_LOCATION("CDemoClient::OnFailing()"), 7,
                       "the handler of " + message.GetDestinationAddress() + " fails on purpose, to show an error report");
}

void CDemoClient::Run()
{
    try
    {
        AwaitBridge();
        Burst();
        ShowInfo();
        CauseFailure();
        Say("demo complete");
    }
    catch (const CStopped&)
    {
        // Returns at once, without touching the event loop: the host is already closing the
        // client.
        Say("stopped by the host before the demo was complete");
        return;
    }
    catch (const CNXException& error)
    {
        Say("demo FAILED: " + error.ReportErrorMessage());
    }
    catch (const std::exception& error)
    {
        Say(std::string("demo FAILED: ") + error.what());
    }
    // Reached after success and after a reported failure alike, so that a host running only for
    // the demo does not hang on when it fails.
    if (m_settings.m_stopHost)
        ACE_Reactor::instance()->end_reactor_event_loop();
}

template <class Predicate>
bool CDemoClient::Await(CUniqueLock& lock, Predicate done)
{
    // The stop flag is part of the condition, so Stop ends the wait early instead of letting it
    // run to the timeout.
    const bool reached =
        lock.WaitFor(m_changed, m_settings.m_timeout, [&]() REQUIRES(m_lock) { return m_stopping || done(); });
    // Tested before the result is used: a stop wins even when the awaited condition holds as well.
    if (m_stopping)
        throw CStopped();
    return reached;
}

// Arrivals wait in the bridge until the host runs its event loop; the first
// echo shows that the whole path is up.
void CDemoClient::AwaitBridge()
{
    const Clock::time_point start = Clock::now();
    SendRequest(m_settings.m_echoAddress, s_probe);
    CUniqueLock lock(m_lock);
    if (!Await(lock, [this]() REQUIRES(m_lock) { return m_probeAnswered; }))
        throw std::runtime_error("no echo from " + m_settings.m_echoAddress + " within " +
                                 std::to_string(m_settings.m_timeout.count()) +
                                 " ms; is varoEcho loaded with -a " + m_settings.m_echoAddress + "?");
    // Released before printing, so that slow output does not hold up OnReply.
    lock.Unlock();
    Say("the bridge answers: first echo from " + m_settings.m_echoAddress + " after " +
        Milliseconds(Between(start, Clock::now())) + " ms");
}

void CDemoClient::Burst()
{
    const Clock::time_point start = Clock::now();
    for (long i = 0; i < m_settings.m_count; ++i)
    {
        {
            // The stop flag is checked for each request, as the sending loop does not pass through
            // Await.
            CLockGuard lock(m_lock);
            if (m_stopping)
                throw CStopped();
            // Stored before the send, because the echo can reach OnReply on another thread before
            // SendRequest returns. The lock is released before sending, since OnReply takes it
            // too.
            m_sentAt[static_cast<std::size_t>(i)] = Clock::now();
        }
        SendRequest(m_settings.m_echoAddress, s_requestPrefix + std::to_string(i));
    }
    CUniqueLock lock(m_lock);
    const std::size_t expected = m_answered.size();
    // A timeout does not throw yet: the figures of the echoes that did come are printed first.
    const bool complete = Await(lock, [&]() REQUIRES(m_lock) { return m_roundTrips.size() >= expected; });
    const CRoundTrips summary = CRoundTrips::Summarise(m_roundTrips);
    const long unexpected = m_unexpected;
    // Measured to the last echo and not to the present, so that a timeout spent on missing echoes
    // does not lower the rate. 1000 echoes in 500 ms print as 2000 per second.
    const double elapsed = summary.m_count > 0 ? Between(start, m_lastAnswer) : 0;
    lock.Unlock();

    std::ostringstream line;
    line << "sent " << m_settings.m_count << " requests to " << m_settings.m_echoAddress << ", received "
         << summary.m_count << " echoes in " << Milliseconds(elapsed) << " ms";
    if (elapsed > 0)
        line << " (" << static_cast<long>(static_cast<double>(summary.m_count) * 1000.0 / elapsed)
             << " per second)";
    if (unexpected > 0)
        line << ", and " << unexpected << " unexpected messages";
    Say(line.str());
    if (summary.m_count > 0)
        Say("round trip ms: min " + Milliseconds(summary.m_min) + ", p50 " + Milliseconds(summary.m_p50) + ", p99 " +
            Milliseconds(summary.m_p99) + ", max " + Milliseconds(summary.m_max));
    // The subtraction cannot wrap, because OnReply adds one round trip at most for each request
    // number. With 997 of 1000 back, the message says 3 of 1000.
    if (!complete)
        throw std::runtime_error(std::to_string(expected - summary.m_count) + " of " + std::to_string(expected) +
                                 " echoes did not come back within " + std::to_string(m_settings.m_timeout.count()) +
                                 " ms");
}

void CDemoClient::ShowInfo()
{
    // The handler answers in the document it is given, so after the dispatch this object holds the
    // response.
    CNXXMLMsg2 request(std::string("<varoSvcInfo/>"));
    const int result = RequestServices::GetNameMgr()->Dispatch(KV_SUPPORT_HANDLERS, "varoSvcInfo", request);
    if (result == DISPATCH_NO_HANDLER)
        throw std::runtime_error("no handler for varoSvcInfo under KVSupportHandlers: is varoSvc2 loaded?");
    Say("varoSvcInfo response:\n" + Indented(request.ToString()));
}

// The bridge handles arrivals in order, reporting a failure before it moves
// on, so when the marker sent after the failing request comes back, the
// error hook has had the report.
void CDemoClient::CauseFailure()
{
    Say("sending one request to " + m_settings.m_failAddress +
        ", whose handler fails on purpose; the error hook reports it:");
    // The order of these two sends matters: a marker sent first could come back before the failure
    // was reported. The marker goes straight to the reply address, without the echo.
    SendRequest(m_settings.m_failAddress, "this request makes its handler fail");
    SendRequest(m_settings.m_replyAddress, s_marker);
    CUniqueLock lock(m_lock);
    // The lock is still held when the message is built, so m_failingRan can be read there to tell
    // which of the two is missing.
    if (!Await(lock, [this]() REQUIRES(m_lock) { return m_failingRan && m_markerArrived; }))
        throw std::runtime_error(std::string(m_failingRan ? "the marker after the failing request"
                                                          : "the request to " + m_settings.m_failAddress) +
                                 " did not arrive within " + std::to_string(m_settings.m_timeout.count()) + " ms");
}

void CDemoClient::SendRequest(const std::string& destination, const std::string& contents)
{
    // The reply address is also the source, and its send handler carries the message whatever the
    // destination.
    CNXMessage message(m_settings.m_replyAddress, destination, m_settings.m_replyAddress, contents);
    const int result = MessageServices::GetNameMgr()->Dispatch(IPC_SEND_HANDLERS, m_settings.m_replyAddress, message);
    // Start found this handler, but it can be withdrawn while the demo runs; without the check the
    // step would wait out its timeout for a message that was not sent.
    if (result == DISPATCH_NO_HANDLER)
        throw std::runtime_error("the bridge no longer has a send handler for " + m_settings.m_replyAddress);
}

void CDemoClient::Say(const std::string& text)
{
    // Adds a line end only where the text has none, as the indented XML brings its own.
    m_out << "varoDemoClient: " + text + (text.empty() || text.back() != '\n' ? "\n" : "") << std::flush;
}
