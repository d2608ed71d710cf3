/*
 * Turns the command line into a CHost and returns the result of its Run as the exit code. Options
 * are checked while parsing, so a usage error ends the process before a host is constructed.
 */
#include "CHost.h"

#include <CLI/CLI.hpp>

#include <cstdio>

int main(int argc, char* argv[])
{
    CLI::App app{"varo-host: loads the services of a svc.conf and runs them until SIGINT or SIGTERM;\n"
                 "SIGHUP opens the trace files again (log rotation).\n"
                 "Exit codes: 0 clean stop, 1 usage, 2 configuration or loading failure,\n"
                 "3 services did not close within the stop timeout, 4 host failure while running,\n"
                 "5 the bus connection was closed for good (start the host again).",
                 "varo-host"};
    std::string svcConf;
    double stopTimeoutSeconds = 10.0;
    app.add_option("-f,--file", svcConf, "service configuration (svc.conf) to load")->required();
    app.add_option("--stop-timeout", stopTimeoutSeconds,
                   "seconds a stop may take, from the signal to the last service closed, before the host "
                   "gives up on the services")
        ->check(CLI::PositiveNumber)
        ->capture_default_str();
    double drainShare = CHost::s_defaultDrainShare;
    app.add_option("--drain-share", drainShare,
                   "part of --stop-timeout (0 to 1) that a stop gives to draining the services: they leave the bus "
                   "at once and dispatch what they had taken until then; 0 dispatches nothing more")
        ->check(CLI::Range(0.0, 1.0))
        ->capture_default_str();
    app.set_version_flag("--version", "varo-host " VARO_HOST_VERSION);

    try
    {
        app.parse(argc, argv);
    }
    catch (const CLI::Success& e)
    {
        return app.exit(e);
    }
    catch (const CLI::ParseError& e)
    {
        std::fprintf(stderr, "varo-host: %s; see varo-host --help\n", e.what());
        return HOST_EXIT_USAGE;
    }

    // Fractions of a second survive down to whole milliseconds: 2.5 becomes 2500.
    CHost host(svcConf, std::chrono::milliseconds(static_cast<long long>(stopTimeoutSeconds * 1000.0)), drainShare);
    return host.Run();
}
