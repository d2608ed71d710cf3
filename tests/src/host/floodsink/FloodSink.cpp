// A component for the host's stop tests: takes every message on one address
// and spends a set time on each, so that a flood leaves the host behind on
// its arrivals. Arguments:
//   -a <address>    the address to take messages on
//   -m <file>       appends "busy" after the first 100 messages and
//                   "fini <count>" at fini to <file>
//   -d <us>         microseconds spent on each message
#include "CComponentArgs.h"
#include "CComponentService.h"
#include "Func.h"
#include "KVDispatchNames.h"
#include "KVString.h"
#include "dispatch/DispatchSvc.h"
#include "messaging/CNXMessage.h"

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

namespace
{
using MessageServices = DispatchSvcTypenames<KVString, int, CNXMessage&>;

class CFloodSink : public CComponentService
{
public:
    CFloodSink() : CComponentService("FloodSink") {}
    ~CFloodSink() override { MessageServices::PurgeNameMgr_vp(this); }

protected:
    void Start(int argc, ACE_TCHAR* argv[]) override
    {
        CComponentArgs args("a:m:d:", "-a <address> -m <marker file> [-d <microseconds>]");
        args.Parse(argc, argv);
        m_marker = args.Required('m');
        m_delay = std::chrono::microseconds(args.Number('d', 0, 0, 1000000));
        FuncRA<CFloodSink, int, CNXMessage&> handler(this, &CFloodSink::OnMessage);
        MessageServices::GetNameMgr()->AddHandler(handler, INITIAL_DISPATCH_TYPE, args.Required('a'), "", 0);
    }

    void Stop() noexcept override
    {
        try
        {
            MessageServices::PurgeNameMgr_vp(this);
        }
        catch (...)
        {
        }
        Mark("fini " + std::to_string(m_count));
    }

private:
    // On the reactor thread only.
    int OnMessage(CNXMessage&)
    {
        if (++m_count == 100)
            Mark("busy");
        std::this_thread::sleep_for(m_delay);
        return 0;
    }

    void Mark(const std::string& line) const
    {
        if (FILE* f = std::fopen(m_marker.c_str(), "a"))
        {
            std::fprintf(f, "%s\n", line.c_str());
            std::fclose(f);
        }
    }

    std::string m_marker;
    std::chrono::microseconds m_delay {0};
    long m_count = 0;
};
} // namespace

VARO_COMPONENT_FACTORY(FloodSink, CFloodSink)
