#include "CHost.h"

#include "CAceLogCapture.h"
#include "CCloseWatchdog.h"
#include "CServiceNotifier.h"
#include "CStartSignals.h"
#include "CStopSignals.h"
#include "CSvcConfScan.h"

#include "CNXException.h"
#include "IStopDrain.h"
#include "messaging/connection/CBusLoss.h"
#include "messaging/CVARO.h"
#include "metrics/CHealth.h"
#include "trace/KVTrace.h"

#include <ace/Reactor.h>
#include <ace/Service_Config.h>
#include <ace/Service_Object.h>
#include <ace/Service_Repository.h>
#include <ace/Service_Types.h>

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <thread>
#include <vector>

namespace
{
void Fail(const std::string& reason)
{
    std::fprintf(stderr, "varo-host: %s\n", reason.c_str());
    std::fflush(stderr);
}

void Say(const std::string& text)
{
    std::fprintf(stdout, "varo-host: %s\n", text.c_str());
    std::fflush(stdout);
}

std::string WithDetail(const std::string& reason, const std::string& detail)
{
    return detail.empty() ? reason : reason + " (ACE: " + detail + ")";
}

// The reasons of the services that failed, one for each of `missing`
// (empty when it gave none), by the name ACE's debug output tied each
// reason to; those it tied to no service of `missing` go to `untied`.
std::vector<std::string> ReasonsOf(const std::vector<const CSvcConfScan::CEntry*>& missing,
                                   const std::vector<CAceLogCapture::CServiceReason>& reasons,
                                   std::vector<std::string>& untied)
{
    std::vector<std::string> of(missing.size());
    for (const CAceLogCapture::CServiceReason& r : reasons)
    {
        std::size_t i = 0;
        while (i < missing.size() && (r.m_service.empty() || missing[i]->m_name != r.m_service || !of[i].empty()))
            ++i;
        if (i < missing.size())
            of[i] = r.m_reason;
        else
            untied.push_back(r.m_reason);
    }
    return of;
}
}  // namespace

CHost::CHost(std::string svcConf, std::chrono::milliseconds stopTimeout, double drainShare)
    : m_svcConf(std::move(svcConf)), m_stopTimeout(stopTimeout), m_drainShare(drainShare)
{
}

CHost::~CHost() = default;

int CHost::Run()
{
    if (!CStopSignals::BlockInProcess())
    {
        Fail(std::string("cannot block SIGINT and SIGTERM: ") + std::strerror(errno));
        return HOST_EXIT_RUNTIME;
    }
    // A bus connection closed for good takes every service of the host off
    // the bus: the host stops as on SIGTERM and ends with an exit code of
    // its own, so that a supervisor starts it again, with every
    // registration. A loss during the loading stops the host as soon as it
    // serves.
    CBusLoss::OnLoss([] { ::kill(::getpid(), SIGTERM); });
    m_notifier = CServiceNotifier::FromEnvironment();
    CStartSignals startSignals;
    // /readyz, which the first service opens, waits for the others too.
    CHealth::SetReady("host", false, "still loading its services");
    const int loaded = Load();
    startSignals.Stop();
    const int signo = startSignals.Received();
    if (signo != 0 && loaded != HOST_EXIT_OK)
        return StopBeforeServing(signo, loaded);
    if (loaded != HOST_EXIT_OK)
        return loaded;
    // A signal that came once the services were loaded (a bus lost during
    // the loading sends one too) stops the host the way it stops serving.
    if (signo != 0)
        ::kill(::getpid(), signo);
    return Serve();
}

int CHost::StopBeforeServing(int signo, int loaded)
{
    // The load has closed what it loaded, and its line says what the signal
    // cut short (a bridge waiting for its server).
    const std::string signal = signo == SIGINT ? "SIGINT" : "SIGTERM";
    m_notifier->Stopping("stopping on " + signal + " before serving");
    if (loaded == HOST_EXIT_STOP_TIMEOUT)
        return loaded;
    Say("stopped on " + signal + " while starting, before serving; the services loaded so far closed");
    return HOST_EXIT_OK;
}

int CHost::Load()
{
    // Checked here because ACE, given no readable file, would fall back to
    // defaults of its own; the host only ever runs what the operator named.
    std::ifstream in(m_svcConf, std::ios::binary);
    if (!in)
    {
        Fail("cannot read service configuration '" + m_svcConf + "': " + std::strerror(errno) +
             "; give an existing svc.conf with -f");
        return HOST_EXIT_CONFIG;
    }
    std::ostringstream text;
    text << in.rdbuf();
    in.close();
    // What ACE would crash on, or pass over without a word, is refused
    // before ACE sees the file.
    const CSvcConfScan::CResult scan = CSvcConfScan::Scan(text.str());
    if (scan.m_fault)
    {
        const CSvcConfScan::CFault& fault = *scan.m_fault;
        std::string where = "service configuration '" + m_svcConf + "'";
        if (fault.m_line > 0)
            where += " line " + std::to_string(fault.m_line);
        if (!fault.m_directive.empty())
            where += ", directive '" + fault.m_directive + "'";
        Fail(where + ": " + fault.m_fault + "; " + fault.m_mend);
        return HOST_EXIT_CONFIG;
    }
    const std::vector<CSvcConfScan::CEntry>& expected = scan.m_expected;

    std::string progName = "varo-host";
    std::string fileFlag = "-f";
    std::string file = m_svcConf;
    ACE_TCHAR* argv[] = {progName.data(), fileFlag.data(), file.data(), nullptr};
    const int argc = 3;

    CAceLogCapture capture;
    const int rc = OpenServiceConfig(argc, argv);
    capture.Release();
    const std::string cause = capture.Cause();

    std::string reason;
    std::vector<std::string> knockOn;
    if (rc < 0)
    {
        reason = WithDetail("ACE could not open service configuration '" + m_svcConf + "'", cause);
    }
    else
    {
        // A service missing from the repository is one whose directive
        // failed: its library, its factory, its init or the syntax around it.
        std::vector<const CSvcConfScan::CEntry*> missing;
        for (const CSvcConfScan::CEntry& e : expected)
            if (ACE_Service_Repository::instance()->find(e.m_name.c_str()) == -1)
                missing.push_back(&e);
        if (!missing.empty())
        {
            const CSvcConfScan::CEntry& first = *missing.front();
            reason = "service '" + first.m_name + "' (" + m_svcConf + " line " + std::to_string(first.m_line) +
                     ") failed to load";
            if (missing.size() > 1)
                reason += ", and " + std::to_string(missing.size() - 1) + " more service(s)";
            // With the library and the factory found, ACE only drops a
            // service silently when its init fails.
            std::vector<std::string> untied;
            std::vector<std::string> reasons = ReasonsOf(missing, capture.ServiceReasons(), untied);
            // Without ACE's name for it, the first reason is taken to be
            // the first failed service's when ACE gave no other cause.
            if (reasons.front().empty() && cause.empty() && !untied.empty())
            {
                reasons.front() = untied.front();
                untied.erase(untied.begin());
            }
            if (!reasons.front().empty())
                reason += ": its init returned -1: " + reasons.front() + "; correct what the service reports";
            else
            {
                reason += ": " + (cause.empty() ? std::string("its init returned -1") : cause);
                reason += cause.find("syntax error") != std::string::npos
                              ? "; correct the directive (docs/operations.md shows its form)"
                              : "; check the directive's library path, factory name and arguments";
            }
            for (std::size_t i = 1; i < missing.size(); ++i)
                if (!reasons[i].empty())
                    knockOn.push_back("service '" + missing[i]->m_name + "' (" + m_svcConf + " line " +
                                      std::to_string(missing[i]->m_line) + ") failed to load too: " + reasons[i]);
            for (const std::string& r : untied)
                knockOn.push_back("another service failed to load: " + r);
        }
        else if (rc > 0)
        {
            reason = WithDetail(std::to_string(rc) + " directive(s) of '" + m_svcConf + "' failed", cause);
        }
        else if (cause.find("syntax error") != std::string::npos)
        {
            reason = "service configuration '" + m_svcConf + "' is broken: " + cause;
        }
    }

    if (!reason.empty())
    {
        // The first failure comes first: a service that failed because one
        // before it did not start says so after that one's cause, not
        // before it.
        Fail(reason);
        for (const std::string& line : knockOn)
            Fail(line);
        // Services that did load get their fini and deleter before we go.
        const int closed = CloseServices("closing the services after a failed start");
        return closed == HOST_EXIT_OK ? HOST_EXIT_CONFIG : closed;
    }

    // The services share one bus, the one VARO_BUS_URL names: a supervisor's
    // log shows which from the first line.
    Say(std::to_string(CountServices()) + " service(s) loaded from " + m_svcConf + ", bus: " + CVARO::ConfiguredBus());
    return HOST_EXIT_OK;
}

int CHost::Serve()
{
    // Made on the signal thread when a stop signal comes, so that the whole
    // stop is bounded from the signal on; read here after that thread is
    // joined.
    std::unique_ptr<CCloseWatchdog> stopWatchdog;
    CStopSignals signals([this, &stopWatchdog](int signo) {
        const auto signalled = std::chrono::steady_clock::now();
        stopWatchdog = std::make_unique<CCloseWatchdog>(
            m_stopTimeout, std::string("stopping on ") + (signo == SIGINT ? "SIGINT" : "SIGTERM"),
            HOST_EXIT_STOP_TIMEOUT);
        m_notifier->Stopping(std::string("stopping on ") + (signo == SIGINT ? "SIGINT" : "SIGTERM"));
        CHealth::SetReady("host", false, std::string("stopping on ") + (signo == SIGINT ? "SIGINT" : "SIGTERM"));
        // The services leave the bus first, so that the server sends what
        // comes from now on to the other members of a shared address, and
        // dispatch what they had taken while the reactor still runs; with
        // no share of the stop for it, fini leaves and counts.
        if (m_drainShare > 0)
            DrainServices(signalled + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                          m_stopTimeout * m_drainShare));
        // end_reactor_event_loop waits for the reactor's token, which the
        // reactor thread holds for as long as its handlers keep finding
        // work; a suspended service takes no more arrivals, so the loop
        // runs dry first.
        SuspendServices();
        ACE_Reactor::instance()->end_reactor_event_loop();
    }, &ReopenTraceFiles);
    signals.Start();
    // Each service's init has returned, and with it the bridges'
    // registrations, confirmed by their servers.
    CHealth::SetReady("host", true);
    m_notifier->Ready(*ACE_Reactor::instance(),
                      "serving: " + std::to_string(CountServices()) + " service(s), bus: " + CVARO::ConfiguredBus());
    const int loop = ACE_Reactor::instance()->run_reactor_event_loop();
    const int loopErrno = errno;
    signals.Stop();
    m_notifier->EndPings();
    m_notifier->Stopping("closing the services");

    const int services = CountServices();
    if (!stopWatchdog)
        stopWatchdog = std::make_unique<CCloseWatchdog>(m_stopTimeout, "closing the services", HOST_EXIT_STOP_TIMEOUT);
    ACE_Service_Config::close();
    stopWatchdog.reset();

    const std::string lost = CBusLoss::Reason();
    if (!lost.empty())
    {
        Fail("the bus is lost for good: " + lost + "; " + std::to_string(services) +
             " service(s) closed, exit 5 so that a supervisor starts the host again");
        return HOST_EXIT_BUS_LOST;
    }
    if (signals.Received() != 0)
    {
        Say(std::string("stopped on ") + (signals.Received() == SIGINT ? "SIGINT" : "SIGTERM") + ", " +
            std::to_string(services) + " service(s) closed");
        return HOST_EXIT_OK;
    }
    if (loop < 0)
    {
        Fail(std::string("the reactor event loop failed: ") + std::strerror(loopErrno) + "; services closed");
        return HOST_EXIT_RUNTIME;
    }
    Say("stopped: a service ended the reactor event loop, " + std::to_string(services) + " service(s) closed");
    return HOST_EXIT_OK;
}

int CHost::CloseServices(const char* why)
{
    // The watchdog lives until this function returns, so its limit covers the whole close. On a
    // timeout the process exits from the watchdog's thread with HOST_EXIT_STOP_TIMEOUT and nothing
    // after this call runs.
    CCloseWatchdog watchdog(m_stopTimeout, why, HOST_EXIT_STOP_TIMEOUT);
    ACE_Service_Config::close();
    return HOST_EXIT_OK;
}

int CHost::OpenServiceConfig(int argc, char* argv[])
{
    return ACE_Service_Config::open(argc, argv, ACE_DEFAULT_LOGGER_KEY,
                                    /*ignore_static_svcs=*/true,
                                    /*ignore_default_svc_conf_file=*/true);
}

void CHost::ReopenTraceFiles()
{
    try
    {
        CTraceConfig::ReopenFiles();
    }
    catch (const CNXException& error)
    {
        Fail("SIGHUP: " + error.GetErrorMessage());
    }
}

void CHost::DrainServices(std::chrono::steady_clock::time_point deadline)
{
    std::vector<IStopDrain*> services;
    ACE_Service_Repository_Iterator it(*ACE_Service_Repository::instance(), /*ignored_suspended=*/true);
    for (const ACE_Service_Type* st = nullptr; it.next(st) != 0; it.advance())
    {
        const ACE_Service_Type_Impl* type = st->type();
        if (type == nullptr || type->service_type() != ACE_Service_Type::SERVICE_OBJECT)
            continue;
        if (auto* drained = dynamic_cast<IStopDrain*>(static_cast<ACE_Service_Object*>(type->object())))
            services.push_back(drained);
    }
    if (services.empty())
        return;
    // All leave before any is waited for: each leave costs a round trip to
    // its server, and the arrivals of the others meanwhile are dispatched.
    // A server that does not answer keeps half of the drain at most.
    const auto now = std::chrono::steady_clock::now();
    const auto leaveBy = now + (std::max(deadline, now) - now) / 2;
    for (IStopDrain* service : services)
        service->BeginDrain(leaveBy);
    // The dispatch is the reactor thread's; this only looks now and then.
    constexpr std::chrono::milliseconds s_look(1);
    for (;;)
    {
        bool drained = true;
        for (IStopDrain* service : services)
            drained = drained && service->Drained();
        if (drained || std::chrono::steady_clock::now() >= deadline)
            return;
        std::this_thread::sleep_for(s_look);
    }
}

void CHost::SuspendServices()
{
    std::vector<std::string> names;
    ACE_Service_Repository_Iterator it(*ACE_Service_Repository::instance(), /*ignored_suspended=*/true);
    for (const ACE_Service_Type* st = nullptr; it.next(st) != 0; it.advance())
        names.emplace_back(st->name());
    for (const std::string& name : names)
        ACE_Service_Repository::instance()->suspend(name.c_str());
}

int CHost::CountServices()
{
    int n = 0;
    // Passing false makes the iterator visit suspended services too, so they are part of the
    // count.
    ACE_Service_Repository_Iterator it(*ACE_Service_Repository::instance(), /*ignored_suspended=*/false);
    for (const ACE_Service_Type* st = nullptr; it.next(st) != 0; it.advance())
        ++n;
    return n;
}
