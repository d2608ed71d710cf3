#ifndef TESTS_SUPPORT_MODULE_CMODULEHOST_H
#define TESTS_SUPPORT_MODULE_CMODULEHOST_H

#include <string>
#include <thread>

class ACE_Service_Object;
class IIPCSvc;
class varoSvc2;

// Hosts one varoSvc2 service the way varo-host does: the ACE Service
// Configurator loads the shared object from a dynamic directive and the
// event loop of ACE_Reactor::instance() runs on a thread of its own.
//
// Every host writes its configuration into a fresh temporary directory and
// gives its service a name of its own, so that several hosts (and so
// several service objects) may live in one process. At destruction the
// service is removed (fini, then the deleter), the reactor thread stops and
// the global data store is cleared.
class CModuleHost
{
public:
    // Without `runsReactor` the host starts no reactor thread of its own:
    // for a second host in a process whose event loop another host runs.
    explicit CModuleHost(bool runsReactor = true);
    CModuleHost(const CModuleHost&) = delete;
    CModuleHost& operator=(const CModuleHost&) = delete;
    ~CModuleHost();

    // A bus address no other test of the process uses: "<stem>.<n>".
    static std::string Fresh(const std::string& stem);

    // A configuration node for the service with the three required items,
    // the given trace instance (none when empty) and `subjects` (the inner
    // XML of "Subjects").
    static std::string ConfigXml(const std::string& traceInstance, const std::string& subjects,
                                 const std::string& receiveBuffer = "1024");
    // <Subject Name="address" RegOpt="option"/>
    static std::string Subject(const std::string& address, const std::string& option = "SUBSCRIBED");

    // Writes `configXml` as the configuration file and loads the service
    // with the arguments "-f <file> <extraArguments>". Returns 0 when init
    // succeeded (the service is in the repository), -1 otherwise.
    int Load(const std::string& configXml, const std::string& extraArguments = std::string());
    // Loads with exactly these service arguments (no configuration written).
    int LoadWithArguments(const std::string& arguments);

    // The bus of the services loaded from now on: VARO_BUS_URL holds it
    // while a service loads (its client is made during init) and gets its
    // old value back afterwards. Empty: the process's own setting.
    void SetBusUrl(const std::string& busUrl) { m_busUrl = busUrl; }

    bool IsLoaded() const;
    // The loaded service object; null when none is loaded. The module keeps
    // the type information of varoSvc2 to itself, so a build with
    // UndefinedBehaviorSanitizer cannot link a call made through varoSvc2*
    // (its vptr check needs that type information): call through the bases,
    // Ipc() for the IIPCSvc operations, Object() for the ACE ones.
    varoSvc2* Service() const;
    IIPCSvc* Ipc() const;
    ACE_Service_Object* Object() const;
    const std::string& ServiceName() const { return m_serviceName; }
    const std::string& ConfigPath() const { return m_configPath; }
    const std::string& Directory() const { return m_directory; }

    // fini and the deleter, through the Service Configurator. Nothing when
    // nothing is loaded.
    void Remove();

    // The reactor thread runs from construction; a test may stop and
    // restart it (to let notifications queue up, for instance).
    void StartReactor();
    void StopReactor();
    bool IsReactorRunning() const { return m_reactorThread.joinable(); }

    static std::string ModuleFile();

    // The module's factory, from the shared object opened as ACE opens it
    // (it stays open): for tests that drive the life cycle by hand.
    using Deleter = void (*)(void*);
    using Factory = ACE_Service_Object* (*)(Deleter*);
    static Factory ModuleFactory();

private:
    std::string m_directory;
    std::string m_configPath;
    std::string m_serviceName;
    std::string m_busUrl;
    bool m_loaded = false;
    std::thread m_reactorThread;
};

#endif
