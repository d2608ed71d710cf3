/*
 * A service is loaded by composing a directive for the ACE Service Configurator, and the service
 * repository is then asked whether it is there. The loaded flag set from that answer governs later
 * calls: a second load is refused, object lookups give null without it, and removal does nothing.
 * The reactor thread is started and stopped separately, with the thread's joinable state as its
 * running flag. Names come from process-wide counters, so hosts in one process do not clash.
 */
#include "CModuleHost.h"

#include "datastore/CGlobalStore.h"
#include "varoSvc2.h"

#include <ace/Reactor.h>
#include <ace/Service_Config.h>
#include <ace/Service_Object.h>
#include <ace/Service_Repository.h>
#include <ace/Service_Types.h>
#include <ace/Thread.h>

#include <gtest/gtest.h>

#include <atomic>
#include <dlfcn.h>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <system_error>
#include <vector>

namespace
{
std::atomic<unsigned> s_freshCounter {0};
std::atomic<unsigned> s_serviceCounter {0};

std::string MakeDirectory()
{
    // mkdtemp replaces the six X characters in place, so it needs a writable, terminated copy of
    // the pattern.
    std::string pattern = (std::filesystem::temp_directory_path() / "varoSvc2-test-XXXXXX").string();
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    if (::mkdtemp(buffer.data()) == nullptr)
        throw std::runtime_error("CModuleHost: cannot create a temporary directory from " + pattern);
    return buffer.data();
}

// VARO_BUS_URL for the life of the object, when a URL is given.
class CBusUrlSetting
{
public:
    // The environment belongs to the whole process, so the change is visible to other threads
    // until the destructor undoes it. An empty URL makes both ends do nothing.
    explicit CBusUrlSetting(const std::string& busUrl) : m_active(!busUrl.empty())
    {
        if (!m_active)
            return;
        const char* old = std::getenv("VARO_BUS_URL");
        // An unset variable is told apart from an empty one, so that the destructor can unset it
        // again instead of leaving it empty. The text is copied because setenv may invalidate the
        // pointer getenv returned.
        m_had = old != nullptr;
        if (m_had)
            m_old = old;
        ::setenv("VARO_BUS_URL", busUrl.c_str(), 1);
    }
    CBusUrlSetting(const CBusUrlSetting&) = delete;
    CBusUrlSetting& operator=(const CBusUrlSetting&) = delete;
    ~CBusUrlSetting()
    {
        if (!m_active)
            return;
        if (m_had)
            ::setenv("VARO_BUS_URL", m_old.c_str(), 1);
        else
            ::unsetenv("VARO_BUS_URL");
    }

private:
    bool m_active;
    bool m_had = false;
    std::string m_old;
};
} // namespace

// The configuration path is built from the directory, so m_directory must stay declared before
// m_configPath: members are initialised in the order of their declaration.
CModuleHost::CModuleHost(bool runsReactor)
    : m_directory(MakeDirectory()), m_configPath(m_directory + "/varoSvc.xml"),
      m_serviceName("varoSvc2_" + std::to_string(++s_serviceCounter))
{
    CGlobalStore::Clear();
    if (runsReactor)
        StartReactor();
}

CModuleHost::~CModuleHost()
{
    // The service is removed while the reactor thread still runs, and the directory with its
    // configuration goes last. The error_code form of remove_all reports a failure to delete
    // without throwing it out of the destructor.
    Remove();
    StopReactor();
    CGlobalStore::Clear();
    std::error_code ignored;
    std::filesystem::remove_all(m_directory, ignored);
}

std::string CModuleHost::Fresh(const std::string& stem)
{
    return stem + "." + std::to_string(++s_freshCounter);
}

std::string CModuleHost::ConfigXml(const std::string& traceInstance, const std::string& subjects,
                                   const std::string& receiveBuffer)
{
    // The arguments are inserted as they are, without escaping, so they must already be valid
    // inside XML.
    std::string xml = "<varoSvc>";
    if (!traceInstance.empty())
        xml += "<TraceInstance>" + traceInstance + "</TraceInstance>";
    xml += "<Contact>tests</Contact><Description>module under test</Description>";
    xml += "<ReceiveBuffer>" + receiveBuffer + "</ReceiveBuffer>";
    xml += "<Subjects>" + subjects + "</Subjects></varoSvc>";
    return xml;
}

std::string CModuleHost::Subject(const std::string& address, const std::string& option)
{
    return "<Subject Name=\"" + address + "\" RegOpt=\"" + option + "\"/>";
}

std::string CModuleHost::ModuleFile()
{
    return VARO_MODULE_FILE;
}

CModuleHost::Factory CModuleHost::ModuleFactory()
{
    // The handle is not closed, because closing it could unmap the code that the returned pointer
    // leads to.
    void* library = ::dlopen(ModuleFile().c_str(), RTLD_LAZY | RTLD_GLOBAL);
    if (library == nullptr)
        throw std::runtime_error("CModuleHost: dlopen " + ModuleFile() + " failed: " + ::dlerror());
    void* symbol = ::dlsym(library, "_make_varoSvc2");
    if (symbol == nullptr)
        throw std::runtime_error("CModuleHost: " + ModuleFile() + " has no _make_varoSvc2");
    return reinterpret_cast<Factory>(symbol);
}

int CModuleHost::Load(const std::string& configXml, const std::string& extraArguments)
{
    {
        // The inner block closes the stream, and so flushes it, before the service is told to read
        // the file.
        std::ofstream file(m_configPath, std::ios::trunc);
        file << configXml;
        if (!file)
            throw std::runtime_error("CModuleHost: cannot write the configuration file " + m_configPath);
    }
    std::string arguments = "-f " + m_configPath;
    if (!extraArguments.empty())
        arguments += " " + extraArguments;
    return LoadWithArguments(arguments);
}

int CModuleHost::LoadWithArguments(const std::string& arguments)
{
    // Without this check, a failed second load would find the earlier service under the same name
    // and pass for a success.
    if (m_loaded)
        throw std::logic_error("CModuleHost: " + m_serviceName + " is already loaded; Remove it first");
    // For the first host the directive reads: dynamic varoSvc2_1 Service_Object * <module
    // file>:_make_varoSvc2() "-f <directory>/varoSvc.xml". The arguments stand in double quotes,
    // so they should contain none themselves.
    const std::string directive = "dynamic " + m_serviceName + " Service_Object * " + ModuleFile() +
                                  ":_make_varoSvc2() \"" + arguments + "\"";
    {
        // Scoped to the directive, so the old value is back before the result is examined.
        const CBusUrlSetting bus(m_busUrl);
        ACE_Service_Config::process_directive(directive.c_str());
    }
    // A failed init still leaves process_directive's result open to
    // interpretation; the repository tells whether the service is there.
    const ACE_Service_Type* type = nullptr;
    m_loaded = ACE_Service_Repository::instance()->find(m_serviceName.c_str(), &type) == 0;
    return m_loaded ? 0 : -1;
}

bool CModuleHost::IsLoaded() const
{
    return m_loaded;
}

ACE_Service_Object* CModuleHost::Object() const
{
    if (!m_loaded)
        return nullptr;
    const ACE_Service_Type* type = nullptr;
    if (ACE_Service_Repository::instance()->find(m_serviceName.c_str(), &type) != 0 || type == nullptr)
        return nullptr;
    return static_cast<ACE_Service_Object*>(type->type()->object());
}

// varoSvc2 derives from ACE_Service_Object along one line of single bases,
// so the addresses agree. No static_cast: without the module's hidden type
// information a sanitizer build could not link its check.
varoSvc2* CModuleHost::Service() const
{
    return reinterpret_cast<varoSvc2*>(Object());
}

IIPCSvc* CModuleHost::Ipc() const
{
    return reinterpret_cast<IIPCSvc*>(Object());
}

void CModuleHost::Remove()
{
    if (!m_loaded)
        return;
    // Cleared before the attempt, so that a removal that fails is not tried again by the
    // destructor. The failure is recorded against the running test.
    m_loaded = false;
    if (ACE_Service_Config::remove(m_serviceName.c_str()) != 0)
        ADD_FAILURE() << "CModuleHost: ACE_Service_Config::remove(" << m_serviceName << ") failed";
}

void CModuleHost::StartReactor()
{
    if (m_reactorThread.joinable())
        return;
    ACE_Reactor* reactor = ACE_Reactor::instance();
    // Reset here, not on the new thread: a StopReactor that follows at once
    // must find the loop armed, or the thread would run forever.
    reactor->reset_reactor_event_loop();
    m_reactorThread = std::thread([reactor] {
        // A select-based ACE reactor handles events only on the thread that owns it, so ownership
        // must move here before the loop starts.
        reactor->owner(ACE_Thread::self());
        reactor->run_reactor_event_loop();
    });
}

void CModuleHost::StopReactor()
{
    if (!m_reactorThread.joinable())
        return;
    // Ending the loop lets the thread return, and the join makes it non-joinable, so StartReactor
    // can start a new one. The reactor thread must not call this, as it cannot join itself.
    ACE_Reactor::instance()->end_reactor_event_loop();
    m_reactorThread.join();
}
