/*
 * Receives the messages of one address, holds them up while a file exists, and keeps a count of
 * them on disk. Start adds OnMessage to the shared name manager, then starts a thread that writes
 * the counts and, if asked, one that sends messages to the same address. The threads share just
 * two atomic counters and a stop flag. Stop sets that flag, which ends the stall and both thread
 * loops, and then joins the threads and removes the handler.
 */
#include "CBacklogSink.h"

#include "CComponentArgs.h"
#include "CComponentService.h"
#include "CNXException.h"
#include "Func.h"
#include "KVLocation.h"
#include "dispatch/DispatchSvc.h"
#include "messaging/CNXMessage.h"

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <utility>

namespace
{
using MessageServices = DispatchSvcTypenames<KVString, int, CNXMessage&>;
const char* const s_inbound = "INITIAL_DISPATCH_TYPE";
const char* const s_send = "IPC_SEND_HANDLERS";

bool Exists(const std::string& path) { return !path.empty() && ::access(path.c_str(), F_OK) == 0; }
} // namespace

CBacklogSink::CBacklogSink(CSettings settings) : m_settings(std::move(settings)) {}

CBacklogSink::~CBacklogSink() { Stop(); }

void CBacklogSink::Start()
{
    auto nameMgr = MessageServices::GetNameMgr();
    // Checked before anything is registered or started, so a throw here leaves nothing to undo.
    if (!nameMgr->GetKeyMgr(s_send)->HasKey(m_settings.m_address))
        throw CNXException(KV_LOCATION("CBacklogSink::Start()"), 0,
                           "the bridge has no handlers for '" + m_settings.m_address +
                               "'; list it under Subjects in varoSvc2's configuration and load varoSvc2 first");
    FuncRA<CBacklogSink, int, CNXMessage&> handler(this, &CBacklogSink::OnMessage);
    // The handler points at this object, so it must be purged before the object goes away; Stop
    // does so. It is added before the flood thread starts.
    nameMgr->AddHandler(handler, s_inbound, m_settings.m_address, "", 0);
    m_writer = std::thread([this] { WriteCounts(); });
    if (m_settings.m_flood > 0)
        m_flooder = std::thread([this] { Flood(); });
}

void CBacklogSink::Stop() noexcept
{
    // Set first: it also releases a handler waiting in OnMessage, and without it the joins below
    // would not return while the loops run.
    m_stop = true;
    if (m_flooder.joinable())
        m_flooder.join();
    // Stop is noexcept, so an exception leaving it would end the process. After a failed purge the
    // writer is still joined.
    try
    {
        MessageServices::PurgeNameMgr_vp(this);
    }
    catch (const std::exception& error)
    {
        std::fprintf(stderr, "varoBacklogSink: could not remove its handler: %s\n", error.what());
    }
    if (m_writer.joinable())
        m_writer.join();
}

int CBacklogSink::OnMessage(CNXMessage&)
{
    // The reactor thread waits here, as behind a handler that blocks.
    while (Exists(m_settings.m_stallFile) && !m_stop)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // Counted after the stall, so a message being held up is not yet in the count file. Relaxed
    // order is enough, as the counter guards no other data.
    m_received.fetch_add(1, std::memory_order_relaxed);
    return 0;
}

void CBacklogSink::WriteCounts()
{
    for (bool last = false; !last;)
    {
        // The flag is read before the counts, so one more write follows once the stop is seen.
        last = m_stop;
        const std::string temporary = m_settings.m_countFile + ".new";
        {
            std::ofstream out(temporary, std::ios::trunc);
            out << m_received.load() << " " << m_sent.load() << "\n";
        }
        // The stream above is closed by now, and rename replaces the old file in one step, so a
        // reader finds either the old line or the new one, never half of it.
        std::rename(temporary.c_str(), m_settings.m_countFile.c_str());
        if (!last)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

void CBacklogSink::Flood()
{
    // A second first, so that the host's idle size can be taken.
    for (int i = 0; i < 100 && !m_stop; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    CNXMessage message("", m_settings.m_address, "", std::string(m_settings.m_floodBytes, 'x'));
    auto nameMgr = MessageServices::GetNameMgr();
    for (std::size_t i = 0; i < m_settings.m_flood && !m_stop; ++i)
    {
        nameMgr->Dispatch(s_send, m_settings.m_address, message);
        m_sent.fetch_add(1, std::memory_order_relaxed);
    }
}

namespace
{
class CBacklogSinkService : public CComponentHost<CBacklogSink>
{
public:
    CBacklogSinkService() : CComponentHost("varoBacklogSink") {}

protected:
    // Only builds the sink from the arguments; no handler or thread exists until its Start is
    // called.
    std::unique_ptr<CBacklogSink> Create(int argc, ACE_TCHAR* argv[]) override
    {
        CComponentArgs args("a:s:o:n:b:", "-a <address> -o <count file> [-s <stall file>] [-n <flood> -b <bytes>]");
        args.Parse(argc, argv);
        CBacklogSink::CSettings settings;
        settings.m_address = args.Required('a');
        settings.m_countFile = args.Required('o');
        settings.m_stallFile = args.Text('s');
        settings.m_flood = static_cast<std::size_t>(args.Number('n', 0, 0, 100000000));
        settings.m_floodBytes = static_cast<std::size_t>(args.Number('b', 16, 0, 1 << 20));
        return std::make_unique<CBacklogSink>(settings);
    }
};
} // namespace

VARO_COMPONENT_FACTORY(varoBacklogSink, CBacklogSinkService)
