// Two bridge services in one varo-host over a real nats-server, each with an
// address and an echo of its own: while the first address is flooded with
// echo requests, sequential requests go to the second and those without an
// answer within the timeout are counted. With "--layout one" a single bridge
// serves both addresses, for comparison. "--bridge-module" loads another
// build of the bridge, to set the figures of two builds side by side.
// Prints the figures; exits 1 when the host could not be set up, 2 on a bad
// command line. Not a test: the figures are what it is for.
#include "CHostRun.h"
#include "CNatsSoakDriver.h"

#include <atomic>
#include <cstdlib>
#include <exception>
#include <iomanip>
#include <iostream>
#include <string>
#include <thread>

namespace
{
using namespace std::chrono_literals;

const char* const s_flooded = "two.flooded";
const char* const s_quiet = "two.quiet";

int Usage(const std::string& problem)
{
    std::cerr << "varo_two_bridges: " << problem
              << "\nusage: varo_two_bridges [--requests <count>] [--timeout-ms <ms>] [--window <flood requests "
                 "outstanding>] [--layout two|one] [--bridge-module <library>]\n";
    return 2;
}

bool Number(const std::string& text, unsigned long& value)
{
    char* end = nullptr;
    value = std::strtoul(text.c_str(), &end, 10);
    return !text.empty() && *end == '\0' && value > 0;
}
} // namespace

int main(int argc, char* argv[])
{
    unsigned long requests = 2000;
    unsigned long timeoutMs = 500;
    unsigned long window = 256;
    bool twoBridges = true;
    std::string module;
    for (int i = 1; i < argc; ++i)
    {
        const std::string option = argv[i];
        if (i + 1 >= argc)
            return Usage("option " + option + " needs a value");
        const std::string value = argv[++i];
        if (option == "--requests" && Number(value, requests))
            continue;
        if (option == "--timeout-ms" && Number(value, timeoutMs))
            continue;
        if (option == "--window" && Number(value, window))
            continue;
        if (option == "--layout" && (value == "two" || value == "one"))
            twoBridges = value == "two";
        else if (option == "--bridge-module")
            module = value;
        else
            return Usage("bad option or value: " + option + " " + value);
    }

    try
    {
        CNatsServer server;
        CHostOptions options;
        options.m_busUrl = server.Url();
        options.m_bridgeModule = module;
        options.m_subjects = {{s_flooded, "SUBSCRIBED"}};
        if (twoBridges)
            options.m_moreBridges = {{{s_quiet, "SUBSCRIBED"}}};
        else
            options.m_subjects.push_back({s_quiet, "SUBSCRIBED"});
        options.m_components = {CHostOptions::Echo(s_flooded), CHostOptions::Echo(s_quiet, "varoEcho_2")};
        CHostRun host(twoBridges ? "two-bridges" : "one-bridge", options);

        CSoakSettings floodSettings;
        floodSettings.m_echoAddress = s_flooded;
        floodSettings.m_window = window;
        floodSettings.m_timeout = 10s;
        CNatsSoakDriver flood(server.Url(), "flood driver", floodSettings);
        CNatsSoakDriver quiet(server.Url(), "quiet driver", CSoakSettings());
        flood.AwaitEcho();
        if (quiet.Request(s_quiet, "probe", 10s) != "probe")
            throw std::runtime_error(std::string("no echo on ") + s_quiet + " within 10 s; host trace: " +
                                     host.Trace());

        CSoakFigures flooded;
        std::thread flooder([&] { flooded = flood.Requests(~0ull); });
        unsigned long timedOut = 0;
        for (unsigned long i = 0; i < requests; ++i)
        {
            const std::string contents = "quiet " + std::to_string(i);
            if (quiet.Request(s_quiet, contents, std::chrono::milliseconds(timeoutMs)) != contents)
                ++timedOut;
        }
        flood.EndSending();
        flooder.join();

        std::cout << (twoBridges ? "two bridges" : "one bridge for both addresses") << ", "
                  << (module.empty() ? "the bridge built here" : "bridge " + module) << "\n"
                  << "  requests to " << s_quiet << ": " << requests << ", without an answer within " << timeoutMs
                  << " ms: " << timedOut << " (" << std::fixed << std::setprecision(2)
                  << 100.0 * static_cast<double>(timedOut) / static_cast<double>(requests) << " %)\n"
                  << "  flood of " << s_flooded << " meanwhile (window " << window << "): " << flooded.Text()
                  << std::endl;
        return 0;
    }
    catch (const std::exception& error)
    {
        std::cerr << "varo_two_bridges: " << error.what() << std::endl;
        return 1;
    }
}
