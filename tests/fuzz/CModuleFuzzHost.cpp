/*
 * Gives each fuzz input a newly created service inside one long-lived process, then undoes what
 * that run left behind. The constructor sets up the environment, tracing and a scratch folder
 * once, and keeps a snapshot of the environment. For each input the order is Start, Stop, then
 * AfterRun, with WriteConfiguration before Start whenever the text changes. AfterRun relies on the
 * service being gone: it aborts if the dispatchers still hold keys, and only then drains the
 * reactor and resets the shared state.
 */
#include "CModuleFuzzHost.h"

#include "FuzzRequire.h"
#include "varoSvc2.h"

#include "datastore/CGlobalStore.h"
#include "dispatch/DispatchSvc.h"
#include "trace/KVTrace.h"
#include "xml/CNXXMLMsg2.h"

#include <ace/Reactor.h>
#include <ace/Thread.h>
#include <ace/Time_Value.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace
{
// Splits each entry at its first '=', so "A=b=c" becomes A with the value "b=c". An entry without
// '=' is skipped, and emplace keeps the first of two entries with the same name.
std::map<std::string, std::string> Environment()
{
    std::map<std::string, std::string> entries;
    for (char** entry = environ; *entry != nullptr; ++entry)
    {
        const char* equals = std::strchr(*entry, '=');
        if (equals != nullptr)
            entries.emplace(std::string(*entry, static_cast<std::size_t>(equals - *entry)), equals + 1);
    }
    return entries;
}

bool NoKeys(const char* dispatcher)
{
    return DispatchSvcTypenames<KVString, int, CNXMessage&>::GetNameMgr()->GetKeyMgr(dispatcher)->GetKeys()->empty();
}

bool NoRequestKeys()
{
    return DispatchSvcTypenames<KVString, int, CNXXMLMsg2&>::GetNameMgr()
        ->GetKeyMgr("KVSupportHandlers")
        ->GetKeys()
        ->empty();
}

// Created by the constructor and dereferenced by AfterRun. It is shared by the process, so a
// second host would replace the first one's capture.
std::unique_ptr<CTraceCapture> s_capture;
} // namespace

CModuleFuzzHost::CModuleFuzzHost(const char* target) : m_target(target)
{
    ::setenv("SITE_NAME", "fuzzsite", 1);
    ::unsetenv("VARO_BUS_URL"); // the embedded bus: no server, nothing outside the process
    CTraceConfig::Configure("off");
    s_capture = std::make_unique<CTraceCapture>("SystemTrace");

    const char* base = std::getenv("TMPDIR");
    std::string pattern = std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/varo-fuzz-XXXXXX";
    // mkdtemp overwrites the X's in place, so it needs a writable, null-terminated buffer; the
    // untouched pattern remains for the error message.
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    if (::mkdtemp(name.data()) == nullptr)
    {
        std::fprintf(stderr, "%s: cannot make a scratch folder from %s: set TMPDIR to a writable folder\n", target,
                     pattern.c_str());
        std::abort();
    }
    m_directory = name.data();
    m_file = m_directory + "/cfg.xml";
    // Taken after the changes above, so AfterRun restores SITE_NAME as "fuzzsite" and keeps
    // VARO_BUS_URL unset.
    m_environment = Environment();
}

CModuleFuzzHost::~CModuleFuzzHost()
{
    // The file goes first because rmdir removes only an empty folder.
    std::remove(m_file.c_str());
    ::rmdir(m_directory.c_str());
}

void CModuleFuzzHost::WriteConfiguration(const std::string& text) const
{
    std::ofstream out(m_file, std::ios::binary | std::ios::trunc);
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
    // Closing flushes the buffer, so a write that fails late still shows in the stream state
    // checked next.
    out.close();
    FuzzRequire(static_cast<bool>(out), m_target, "the configuration file can be written");
}

varoSvc2* CModuleFuzzHost::Start()
{
    auto* service = new varoSvc2;
    std::string option = "-f";
    std::string file = m_file;
    // The option stands first, with no program name before it. Both strings are locals and live
    // only until Start returns.
    char* argv[] = {option.data(), file.data(), nullptr};
    const int result = service->init(2, argv);
    FuzzRequire(result == 0 || result == -1, m_target, "init answers 0 or -1");
    if (result == 0)
        return service;
    delete service;
    return nullptr;
}

void CModuleFuzzHost::Stop(varoSvc2* service)
{
    if (service == nullptr)
        return;
    // A failed fini aborts here, so the delete is reached only after a clean stop.
    FuzzRequire(service->fini() == 0, m_target, "fini answers 0");
    delete service;
}

void CModuleFuzzHost::AfterRun()
{
    // A handler left behind would call into a deleted service.
    FuzzRequire(NoKeys("IPC_SEND_HANDLERS") && NoKeys("IPC_PUBLISH_HANDLERS"), m_target,
                "no send or publish handler outlives its service");
    FuzzRequire(NoRequestKeys(), m_target, "no administrative handler outlives its service");

    // Nothing runs the reactor's loop here, as the host would: a stopping
    // service's withdrawn notification leaves its wake-up in the reactor's
    // pipe, and a full pipe would block the next service's receive thread.
    ACE_Reactor* reactor = ACE_Reactor::instance();
    reactor->owner(ACE_Thread::self()); // only its owner may run its events
    ACE_Time_Value none = ACE_Time_Value::zero;
    // The zero timeout makes handle_events return 0 instead of waiting when nothing is pending,
    // and 64 turns bound the drain. The call may update the time value, hence the reset.
    for (int turn = 0; turn < 64 && reactor->handle_events(none) > 0; ++turn)
        none = ACE_Time_Value::zero;

    CGlobalStore::Clear();
    s_capture->Clear();
    // Both loops work on this copy, because setenv and unsetenv alter the environment being
    // compared. The first removes names the run added; the second puts back those it removed or
    // changed.
    const std::map<std::string, std::string> now = Environment();
    for (const auto& entry : now)
        if (m_environment.count(entry.first) == 0)
            ::unsetenv(entry.first.c_str());
    for (const auto& entry : m_environment)
    {
        const auto found = now.find(entry.first);
        if (found == now.end() || found->second != entry.second)
            ::setenv(entry.first.c_str(), entry.second.c_str(), 1);
    }
}
