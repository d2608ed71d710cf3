#include "CSoakDriver.h"

#include <algorithm>
#include <sstream>
#include <stdexcept>
#include <utility>

namespace
{
const char* const s_probe = "probe";
const char* const s_requester = "rq";
const char* const s_flooder = "fl";
} // namespace

std::string CSoakFigures::Text() const
{
    return "sent=" + std::to_string(m_sent) + " refused=" + std::to_string(m_refused) +
           " lost=" + std::to_string(Lost()) + " " + m_seen.Text();
}

bool CSoakFigures::Parse(const std::string& text, CSoakFigures& figures)
{
    std::istringstream in(text);
    std::string sent, refused, lost;
    if (!(in >> sent >> refused >> lost) || sent.rfind("sent=", 0) != 0 || refused.rfind("refused=", 0) != 0 ||
        lost.rfind("lost=", 0) != 0)
        return false;
    std::string rest;
    std::getline(in, rest);
    CSoakFigures read;
    try
    {
        read.m_sent = std::stoull(sent.substr(5));
        read.m_refused = std::stoull(refused.substr(8));
    }
    catch (const std::exception&)
    {
        return false;
    }
    if (!CSoakCounts::Parse(rest, read.m_seen))
        return false;
    figures = read;
    return true;
}

CSoakDriver::CSoakDriver(CSoakSettings settings) : m_settings(std::move(settings)) {}

CSoakDriver::~CSoakDriver() = default;

void CSoakDriver::OnArrival(const std::string& contents)
{
    {
        CLockGuard lock(m_lock);
        CSoakCounts report;
        if (contents == s_probe)
            m_probeAnswered = true;
        else if (CSoakCounts::Parse(contents, report))
        {
            m_lastReport = report;
            ++m_reportsAnswered;
        }
        else
            m_echoes.Note(contents);
    }
    m_changed.notify_all();
}

bool CSoakDriver::TrySend(const std::string& destination, const std::string& contents, bool wantReply)
{
    try
    {
        Send(destination, contents, wantReply);
        return true;
    }
    catch (const std::exception&)
    {
        return false;
    }
}

void CSoakDriver::AwaitEcho()
{
    const Clock::time_point deadline = Clock::now() + m_settings.m_timeout;
    CUniqueLock lock(m_lock);
    while (!m_probeAnswered && Clock::now() < deadline)
    {
        lock.Unlock();
        TrySend(m_settings.m_echoAddress, s_probe, true);
        lock.Lock();
        // A probe may go before the echo's registration is known everywhere:
        // each one gets a short wait, then another goes.
        lock.WaitFor(m_changed, std::chrono::milliseconds(200), [this]() REQUIRES(m_lock) { return m_probeAnswered; });
    }
    if (!m_probeAnswered)
        throw std::runtime_error("no echo from '" + m_settings.m_echoAddress + "' within " +
                                 std::to_string(m_settings.m_timeout.count()) +
                                 " ms: is varoEcho loaded with that address and registered by varoSvc2?");
}

CSoakFigures CSoakDriver::Requests(std::uint64_t count)
{
    CSoakFigures figures;
    std::deque<std::uint64_t> window;
    CUniqueLock lock(m_lock);
    const CSoakCounts before = m_echoes.Counts();
    // Drops from the window what came back or waited too long.
    auto prune = [&]() REQUIRES(m_lock) {
        const Clock::time_point oldest = Clock::now() - m_settings.m_timeout;
        while (!window.empty() &&
               (m_echoes.Seen(s_requester, window.front()) || m_sentAt[window.front()] < oldest))
            window.pop_front();
    };
    for (std::uint64_t i = 0; i < count && !m_endSending; ++i)
    {
        prune();
        while (window.size() >= m_settings.m_window && !m_endSending)
        {
            const Clock::time_point expiry = m_sentAt[window.front()] + m_settings.m_timeout;
            lock.WaitUntil(m_changed, expiry, [&]() REQUIRES(m_lock) {
                return m_endSending || m_echoes.Seen(s_requester, window.front());
            });
            prune();
        }
        if (m_endSending)
            break;
        const std::uint64_t sequence = m_sentAt.size();
        m_sentAt.push_back(Clock::now());
        lock.Unlock();
        const bool sent = TrySend(m_settings.m_echoAddress, CSoakPayload::Make(s_requester, sequence, m_settings.m_payloadSize), true);
        lock.Lock();
        if (sent)
        {
            ++figures.m_sent;
            window.push_back(sequence);
        }
        else
            ++figures.m_refused;
    }
    // The stragglers get their time in full.
    while (!window.empty())
    {
        const Clock::time_point expiry = m_sentAt[window.front()] + m_settings.m_timeout;
        lock.WaitUntil(m_changed, expiry,
                       [&]() REQUIRES(m_lock) { return m_echoes.Seen(s_requester, window.front()); });
        prune();
    }
    m_endSending = false;
    figures.m_seen = m_echoes.Counts().Since(before);
    return figures;
}

CSoakCounts CSoakDriver::AskReport()
{
    CUniqueLock lock(m_lock);
    const std::uint64_t asked = m_reportsAnswered;
    lock.Unlock();
    const bool sent = TrySend(m_settings.m_reportAddress, "report", true);
    lock.Lock();
    if (!sent ||
        !lock.WaitFor(m_changed, m_settings.m_timeout, [&]() REQUIRES(m_lock) { return m_reportsAnswered > asked; }))
        throw std::runtime_error("no report from the counter at '" + m_settings.m_reportAddress + "' within " +
                                 std::to_string(m_settings.m_timeout.count()) +
                                 " ms: is varoCounter loaded with -r " + m_settings.m_reportAddress + "?");
    return m_lastReport;
}

CSoakFigures CSoakDriver::Publish(std::uint64_t count)
{
    CSoakFigures figures;
    // Numbers go on from the driver's earlier floods: the counters keep
    // what they saw, and a number sent again would count as a duplicate.
    std::uint64_t sequence = 0;
    {
        CLockGuard lock(m_lock);
        sequence = m_floodNext;
        m_floodNext += count;
    }
    for (std::uint64_t i = 0; i < count; ++i)
    {
        {
            CLockGuard lock(m_lock);
            if (m_endSending)
                break;
        }
        if (TrySend(m_settings.m_floodAddress, CSoakPayload::Make(s_flooder, sequence + i, m_settings.m_payloadSize),
                    false))
            ++figures.m_sent;
        else
            ++figures.m_refused;
    }
    return figures;
}

CSoakFigures CSoakDriver::Flood(std::uint64_t count)
{
    CSoakFigures figures;
    const CSoakCounts before = AskReport();
    // The counter is asked after each burst until it is at most one burst
    // behind, so that the backlog and with it the host's memory stay bounded.
    // Each report comes after what was sent before its request, so asking
    // paces itself.
    auto awaitCounter = [&](std::uint64_t behind) {
        CSoakCounts last = AskReport();
        Clock::time_point progress = Clock::now();
        while (last.m_received - before.m_received + behind < figures.m_sent)
        {
            const CSoakCounts now = AskReport();
            if (now.m_received != last.m_received)
                progress = Clock::now();
            else if (Clock::now() - progress > m_settings.m_timeout)
                break;
            last = now;
        }
        return last;
    };
    for (std::uint64_t done = 0; done < count;)
    {
        const CSoakFigures burst = Publish(std::min(m_settings.m_floodBurst, count - done));
        figures.m_sent += burst.m_sent;
        figures.m_refused += burst.m_refused;
        done += burst.m_sent + burst.m_refused;
        if (burst.m_sent + burst.m_refused == 0)
            break; // EndSending
        if (done < count)
            awaitCounter(m_settings.m_floodBurst);
    }
    const CSoakCounts after = awaitCounter(0);
    {
        CLockGuard lock(m_lock);
        m_endSending = false;
    }
    figures.m_seen = after.Since(before);
    return figures;
}

void CSoakDriver::EndSending()
{
    {
        CLockGuard lock(m_lock);
        m_endSending = true;
    }
    m_changed.notify_all();
}

CSoakCounts CSoakDriver::EchoCounts()
{
    CLockGuard lock(m_lock);
    return m_echoes.Counts();
}

std::vector<std::string> CSoakDriver::CorruptedEchoes()
{
    CLockGuard lock(m_lock);
    return m_echoes.CorruptedSamples();
}

bool CSoakDriver::AwaitEchoes(std::uint64_t distinct, std::chrono::milliseconds timeout)
{
    CUniqueLock lock(m_lock);
    return lock.WaitFor(m_changed, timeout,
                        [&]() REQUIRES(m_lock) { return m_echoes.Counts().m_distinct >= distinct; });
}

std::vector<CSoakDriver::Clock::time_point> CSoakDriver::LostRequestTimes()
{
    CLockGuard lock(m_lock);
    std::vector<Clock::time_point> lost;
    for (std::uint64_t i = 0; i < m_sentAt.size(); ++i)
        if (!m_echoes.Seen(s_requester, i))
            lost.push_back(m_sentAt[i]);
    return lost;
}
