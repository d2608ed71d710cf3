// The long soak behind scripts/soak: the figures of CSoakRun for each bus
// asked for. Exits 1 when a run shows a fault, 2 on a bad command line.
#include "CSoakRun.h"

#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>
#include <vector>

namespace
{
int Usage(const std::string& problem)
{
    std::cerr << "varo_soak: " << problem
              << "\nusage: varo_soak [--bus nats|embedded|both] [--count <messages per phase>] [--payload <bytes>]\n";
    return 2;
}
} // namespace

int main(int argc, char* argv[])
{
    std::string bus = "both";
    std::uint64_t count = 10000000;
    std::size_t payload = 100;
    for (int i = 1; i < argc; ++i)
    {
        const std::string option = argv[i];
        // A last argument standing alone, such as "--count", is refused here, before ++i would
        // step past the arguments.
        if (i + 1 >= argc)
            return Usage("option " + option + " needs a value");
        const std::string value = argv[++i];
        // Null until strtoull or strtoul sets it; the && order below reads *end only after a
        // conversion gave more than 0. "10x" stops at the x and is refused, as is "abc", which
        // converts to 0.
        char* end = nullptr;
        if (option == "--bus" && (value == "nats" || value == "embedded" || value == "both"))
            bus = value;
        else if (option == "--count" && (count = std::strtoull(value.c_str(), &end, 10)) > 0 && *end == '\0')
            continue;
        else if (option == "--payload" && (payload = std::strtoul(value.c_str(), &end, 10)) > 0 && *end == '\0')
            continue;
        else
            return Usage("bad option or value: " + option + " " + value);
    }
    std::vector<CSoakRun::EBus> buses;
    // "both" passes this test and the next, so NATS runs first, then embedded.
    if (bus != "embedded")
        buses.push_back(CSoakRun::NATS);
    if (bus != "nats")
        buses.push_back(CSoakRun::EMBEDDED);
    int result = 0;
    for (CSoakRun::EBus which : buses)
    {
        // endl flushes, so the line shows before the long run starts.
        std::cout << "soak on the " << CSoakRun::BusName(which) << " bus: running..." << std::endl;
        const CSoakRun run = CSoakRun::Run(which, count, payload);
        std::cout << run.Text();
        const std::string faults = run.Faults();
        std::cout << "  verdict: " << (faults.empty() ? "no fault" : "FAULT: " + faults) << "\n" << std::endl;
        // Never reset to 0: after a fault on the first bus the second still runs, and the exit
        // code stays 1.
        if (!faults.empty())
            result = 1;
    }
    return result;
}
