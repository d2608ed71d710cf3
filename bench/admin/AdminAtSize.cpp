// varo admin info and varo admin stats against a varo-host with many
// configured subjects, on a nats-server of its own with the default
// max_payload (1 MiB): each command timed end to end, and the round trips of
// sequential echo requests that ran meanwhile.
//
//   admin_at_size [--subjects=N] [--rounds=R]   (defaults 100000 and 3)
//
// Pin it with taskset; the host, the server and varo inherit the cores.
#include "CChildProcess.h"
#include "CNatsServer.h"

#include <nats/nats.h>

#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

namespace
{
using CClock = std::chrono::steady_clock;
// The subject the bench's own echo component answers; it goes into both svc.conf and varoSvc.xml,
// and the probe sends to it, so the three must agree.
const char* const s_echo = "bench.admin.echo";

// One echo round trip. Report assigns it to a window by its start, so a request sent during a
// command counts there even when its reply comes after the command ended.
struct CTrip
{
    CClock::time_point m_start;
    double m_ms; // < 0: no reply within the probe's timeout
};

double Ms(CClock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// Sequential echo requests until stopped.
void Probe(natsConnection* nc, std::atomic<bool>& stop, std::vector<CTrip>& trips)
{
    // The flag is read only between requests, so joining this thread can take as long as one
    // unanswered request, up to 20 s.
    while (!stop.load())
    {
        natsMsg* reply = nullptr;
        const CClock::time_point start = CClock::now();
        const natsStatus s = natsConnection_RequestString(&reply, nc, s_echo, "probe", 20000);
        // A failed request is kept as -1 and not dropped, so that Report can count it as lost. The
        // reply pointer then stays null, which natsMsg_Destroy accepts.
        trips.push_back({start, s == NATS_OK ? Ms(CClock::now() - start) : -1.0});
        natsMsg_Destroy(reply);
    }
}

// Prints the echo figures of the half-open window [from, to). It reads trips without a lock, so
// call it only after the probe thread was joined.
void Report(const char* what, const std::vector<CTrip>& trips, CClock::time_point from, CClock::time_point to)
{
    std::vector<double> ms;
    int lost = 0;
    for (const CTrip& trip : trips)
        if (trip.m_start >= from && trip.m_start < to)
        {
            if (trip.m_ms < 0)
                ++lost;
            else
                ms.push_back(trip.m_ms);
        }
    std::sort(ms.begin(), ms.end());
    // Takes the sample at the truncated index q * (n - 1) of the sorted times, without
    // interpolating. With 200 replies p99 is index 197, from 0.99 * 199 = 197.01. An empty window
    // gives 0 instead of indexing nothing.
    const auto at = [&ms](double q) { return ms.empty() ? 0.0 : ms[static_cast<std::size_t>(q * (ms.size() - 1))]; };
    std::printf("  %-22s echo requests %6zu  p50 %8.3f ms  p99 %8.3f ms  max %8.3f ms  lost %d\n", what, ms.size(),
                at(0.5), at(0.99), ms.empty() ? 0.0 : ms.back(), lost);
}
} // namespace

int main(int argc, char** argv)
{
    int subjects = 100000;
    int rounds = 3;
    for (int i = 1; i < argc; ++i)
    {
        // The lengths 11 and 9 are those of the option prefixes including "=", so atoi starts at
        // the value. Text that is no number becomes 0, which means no idle subjects or no rounds.
        if (std::strncmp(argv[i], "--subjects=", 11) == 0)
            subjects = std::atoi(argv[i] + 11);
        else if (std::strncmp(argv[i], "--rounds=", 9) == 0)
            rounds = std::atoi(argv[i] + 9);
        else
        {
            std::cerr << "usage: admin_at_size [--subjects=N] [--rounds=R]\n";
            return 1;
        }
    }
    CNatsServer server("max_payload: 1048576");
    CScratchDir dir("varo-admin-size", "the host's run directory");
    {
        std::ofstream conf(dir.File("svc.conf"));
        conf << "dynamic varoSvc2 Service_Object * " VARO_MODULE_DIR "/varoSvc2.so:_make_varoSvc2() \"-f "
             << dir.File("varoSvc.xml") << "\"\n"
             << "dynamic varoEcho Service_Object * " VARO_MODULE_DIR "/varoEcho.so:_make_varoEcho() \"-a " << s_echo
             << "\"\n"
             << "dynamic varoAdminGateway Service_Object * " VARO_MODULE_DIR
                "/varoAdminGateway.so:_make_varoAdminGateway() \"-a varo.admin\"\n";
        std::ofstream xml(dir.File("varoSvc.xml"));
        xml << "<varoSvc><Contact>admin at size</Contact><Description>bench</Description>"
               "<ReceiveBuffer>4096</ReceiveBuffer><Subjects>\n<Subject Name=\"varo.admin\" RegOpt=\"SUBSCRIBED\"/>\n"
               "<Subject Name=\""
            << s_echo << "\" RegOpt=\"SHARED\"/>\n";
        // These come on top of the admin and echo subjects: with the default of 100000 the host
        // gets 100002 Subject entries.
        for (int i = 0; i < subjects; ++i)
            xml << "<Subject Name=\"bench.admin.idle." << i << "\" RegOpt=\"SUBSCRIBED\"/>\n";
        xml << "</Subjects></varoSvc>\n";
    }
    const std::vector<std::string> env {"VARO_BUS_URL=" + server.Url(), "SITE_NAME=adminbench",
                                        "VARO_TRACE=*=1@file:" + dir.File("host-trace.log")};
    CChildProcess host({VARO_HOST_BINARY, "-f", dir.File("svc.conf")}, env, dir.File("host.out"),
                       dir.File("host.err"));
    natsConnection* nc = nullptr;
    if (natsConnection_ConnectTo(&nc, server.Url().c_str()) != NATS_OK)
        return 2;
    // Also the lower bound of the quiet window in Report. That adds no foreign samples, since the
    // first trip is recorded only after the probe thread starts further down.
    const CClock::time_point started = CClock::now();
    for (;;)
    {
        natsMsg* reply = nullptr;
        if (natsConnection_RequestString(&reply, nc, s_echo, "up?", 1000) == NATS_OK)
        {
            natsMsg_Destroy(reply);
            break;
        }
        // Tested only after a failed request, so a host that exits early ends the wait at the next
        // failure, and the 120 s limit can be overrun by one request of up to 1 s.
        if (!host.Running() || CClock::now() - started > std::chrono::seconds(120))
        {
            std::cerr << "the host did not answer: " << ReadFile(dir.File("host.err")) << '\n';
            return 2;
        }
    }
    std::printf("%d configured subjects; the echo answered %.0f ms after the start\n", subjects,
                Ms(CClock::now() - started));

    std::atomic<bool> stop {false};
    // Filled by the probe thread without a lock. Nothing here may read it until probe.join() has
    // returned.
    std::vector<CTrip> trips;
    // std::thread copies its arguments, so the flag and the vector need std::ref to be shared. The
    // connection is passed as a pointer and must stay open until the join.
    std::thread probe(Probe, nc, std::ref(stop), std::ref(trips));
    std::this_thread::sleep_for(std::chrono::seconds(1)); // the quiet baseline
    // One run of a varo command: its time span, exit code and output size. Kept until the probe
    // has stopped, because the trips can't be read earlier.
    struct CWindow
    {
        std::string m_name;
        CClock::time_point m_from, m_to;
        int m_code;
        std::size_t m_bytes;
    };
    std::vector<CWindow> windows;
    const CClock::time_point quietEnd = CClock::now();
    for (int round = 0; round < rounds; ++round)
        for (const char* command : {"info", "stats"})
        {
            // The start is taken before the process is created, so the end-to-end time includes
            // starting varo. The end, code and size are filled in below.
            CWindow window {std::string("admin ") + command, CClock::now(), {}, 0, 0};
            CChildProcess varo({VARO_BINARY, "admin", "-t", "60", command, "--json"}, {"VARO_BUS_URL=" + server.Url()},
                               dir.File("varo.out"), dir.File("varo.err"));
            window.m_code = varo.Wait(std::chrono::seconds(600));
            window.m_to = CClock::now();
            // Read now, since the next command uses the same output path.
            window.m_bytes = ReadFile(dir.File("varo.out")).size();
            if (window.m_code != 0)
                std::cerr << command << ": " << ReadFile(dir.File("varo.err"));
            windows.push_back(window);
            // The pause lies after m_to, so trips that start in it belong to no window and appear
            // in no report.
            std::this_thread::sleep_for(std::chrono::milliseconds(300)); // the echo settles
        }
    // The flag must be set before the join, or the probe would never leave its loop.
    stop = true;
    probe.join();

    Report("quiet (1 s)", trips, started, quietEnd);
    for (const CWindow& window : windows)
    {
        std::printf("varo %-11s %9.1f ms end to end, exit %d, %zu bytes of JSON\n", window.m_name.c_str(),
                    Ms(window.m_to - window.m_from), window.m_code, window.m_bytes);
        Report("meanwhile", trips, window.m_from, window.m_to);
    }
    // Closed only after the join, as the probe used this connection.
    natsConnection_Destroy(nc);
    host.Signal(SIGTERM);
    // Gives the host up to 60 s to end while its server and run directory still exist; both are
    // destroyed when main returns. A failed varo command shows in its printed exit code, not in
    // the result of main.
    host.Wait(std::chrono::seconds(60));
    return 0;
}
