/*
 * Runs one soak against a host process and turns the outcome into figures and a verdict. On the
 * embedded bus the load runs as a component inside the host, and its figures are parsed from the
 * host's stdout; on NATS a CNatsSoakDriver sends from this process and returns them directly. Run
 * fills a CSoakRun either way and turns exceptions into m_failure, so a caller reads Faults for
 * the verdict and Text for the numbers.
 */
#include "CSoakRun.h"

#include "CNatsSoakDriver.h"

#include <signal.h>

#include <memory>
#include <sstream>

namespace
{
using namespace std::chrono_literals;

// The host registers all four addresses on both buses, but s_reply is passed on only to the
// embedded load: the NATS driver takes its replies on an inbox.
const char* const s_echo = "soak.echo";
const char* const s_reply = "soak.reply";
const char* const s_flood = "soak.flood";
const char* const s_report = "soak.flood.report";

CHostOptions SoakHostOptions(const std::string& url)
{
    CHostOptions options;
    options.m_busUrl = url;
    for (const char* address : {s_echo, s_reply, s_flood, s_report})
        options.m_subjects.emplace_back(address, "SUBSCRIBED");
    options.m_components = {CHostOptions::Echo(s_echo), CHostOptions::Counter(s_flood, s_report)};
    return options;
}

// The figures of one of varoLoad's lines ("varoLoad: <phase> sent=...").
bool LoadFigures(const std::string& out, const std::string& phase, CSoakFigures& figures)
{
    // The trailing space keeps a phase from matching a longer word that begins with it.
    const std::string prefix = "varoLoad: " + phase + " ";
    const std::size_t at = out.find(prefix);
    if (at == std::string::npos)
        return false;
    const std::size_t start = at + prefix.size();
    // Without a newline after it, the rest of the output is taken, since substr stops at the end
    // of the string.
    return CSoakFigures::Parse(out.substr(start, out.find('\n', start) - start), figures);
}

// Losses are left out here: whether they are a fault depends on the host's drop count, which
// CSoakRun::Faults compares.
std::string Faults(const char* phase, const CSoakFigures& figures)
{
    std::ostringstream faults;
    if (figures.m_seen.m_duplicated > 0)
        faults << phase << ": " << figures.m_seen.m_duplicated << " duplicated; ";
    if (figures.m_seen.m_corrupted > 0)
        faults << phase << ": " << figures.m_seen.m_corrupted << " corrupted; ";
    if (figures.m_refused > 0)
        faults << phase << ": " << figures.m_refused << " sends refused; ";
    return faults.str();
}
} // namespace

CSoakRun CSoakRun::Run(EBus bus, std::uint64_t count, std::size_t payloadSize)
{
    CSoakRun run;
    run.m_bus = bus;
    run.m_count = count;
    run.m_payloadSize = payloadSize;
    // Wide enough for a slow sanitizer build and a busy machine; a healthy
    // run ends far sooner.
    const auto traffic = std::chrono::milliseconds(120000 + count / 5);
    // Whatever throws in here ends up in m_failure, and the figures gathered up to then are kept.
    try
    {
        if (bus == EMBEDDED)
        {
            CHostOptions options = SoakHostOptions("");
            options.m_components.push_back(CHostOptions::Load("-e " + std::string(s_echo) + " -r " + s_reply + " -f " +
                                                              s_flood + " -q " + s_report + " -n " +
                                                              std::to_string(count) + " -z " +
                                                              std::to_string(payloadSize) + " -s"));
            CHostRun host("soak-embedded", options);
            CRssSampler rss(host.Pid());
            const auto start = std::chrono::steady_clock::now();
            // The limit grows with the load: a count of 1000000 gives 120000 + 200000 = 320000 ms.
            const bool done = host.AwaitOutput("varoLoad: done", traffic);
            run.m_seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
            run.m_rss = rss.Finish();
            // No signal is sent on this bus: the host is expected to end by itself.
            run.m_end = host.Await(60s);
            run.m_dropped = host.TracedDrops();
            const std::string out = host.Out();
            // An unfinished load is reported ahead of missing figures, which would only be its
            // consequence.
            if (!done)
                run.m_failure = "varoLoad did not finish within " + std::to_string(traffic.count()) +
                                " ms; host stdout: " + out + "stderr: " + host.Err();
            else if (!LoadFigures(out, "requests", run.m_requests) || !LoadFigures(out, "flood", run.m_flood))
                run.m_failure = "varoLoad's figures are not in the host's stdout: " + out;
            return run;
        }
        // The locals go in reverse order: the driver first, then the host, and last the server
        // both are connected to.
        CNatsServer server;
        CHostRun host("soak-nats", SoakHostOptions(server.Url()));
        CSoakSettings settings;
        settings.m_echoAddress = s_echo;
        settings.m_floodAddress = s_flood;
        settings.m_reportAddress = s_report;
        settings.m_payloadSize = payloadSize;
        CNatsSoakDriver driver(server.Url(), "soak driver", settings);
        // Waits before the sampler and the clock start, so the host's start-up does not count in
        // the figures.
        driver.AwaitEcho();
        CRssSampler rss(host.Pid());
        const auto start = std::chrono::steady_clock::now();
        run.m_requests = driver.Requests(count);
        run.m_flood = driver.Flood(count);
        run.m_seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        // Sampling ends before the host is told to stop, so the memory figures cover the traffic
        // and not the shutdown.
        run.m_rss = rss.Finish();
        run.m_dropped = host.TracedDrops();
        run.m_end = host.Stop(SIGTERM, 60s);
    }
    catch (const std::exception& error)
    {
        run.m_failure = error.what();
    }
    return run;
}

// An empty result means a healthy run.
std::string CSoakRun::Faults() const
{
    std::string faults = m_failure.empty() ? std::string() : m_failure + "; ";
    // The leading :: reaches the helper above; inside this member the plain name would find the
    // member itself.
    faults += ::Faults("requests", m_requests) + ::Faults("flood", m_flood);
    // Every loss must be one the host counted: sent = received + dropped.
    const std::uint64_t lost = m_requests.Lost() + m_flood.Lost();
    // Both phases are weighed together, as the host's count does not tell them apart. With 3
    // requests and 4 flood messages lost, 7 counted drops explain them all, while 6 make a fault.
    if (lost > m_dropped)
        faults += std::to_string(m_requests.Lost()) + " requests and " + std::to_string(m_flood.Lost()) +
                  " flood messages lost, but only " + std::to_string(m_dropped) +
                  " counted as dropped by the host (its level 1 trace); ";
    // Looked at only when the run got through: after a failure m_end may still hold its defaults.
    if (m_failure.empty() && (m_end.m_code != 0 || m_end.m_signal != 0))
        faults += "the host: " + m_end.Text();
    return faults;
}

std::string CSoakRun::Text() const
{
    std::ostringstream text;
    // A request passes the host twice, as request and as reply, a flood message once. With 1000 of
    // each sent that makes 3000 messages, and over 1.5 s a rate of 2000 per second.
    const double messages = static_cast<double>(2 * m_requests.m_sent + m_flood.m_sent);
    text << "soak on the " << BusName(m_bus) << " bus, " << m_count << " requests and " << m_count
         << " flood messages of " << m_payloadSize << " bytes, in " << m_seconds << " s";
    // m_seconds is still 0 when the run failed before its traffic was timed; the rate is then left
    // out.
    if (m_seconds > 0)
        text << " (" << static_cast<long>(messages / m_seconds) << " messages/s through the host)";
    text << "\n  requests: " << m_requests.Text() << "\n  flood:    " << m_flood.Text()
         << "\n  dropped as counted by the host: " << m_dropped << "\n  host RSS KiB: start " << m_rss.m_start
         << ", middle " << m_rss.m_middle << ", end " << m_rss.m_end << ", max " << m_rss.m_max
         << "\n  host end: " << m_end.Text() << "\n";
    return text.str();
}
