#ifndef TESTS_NATS_CNATSSERVER_H
#define TESTS_NATS_CNATSSERVER_H

#include "CMutex.h"
#include "messaging/CNXMessage.h"
#include "messaging/ITransport.h"

#include <signal.h>
#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <string>
#include <vector>

// A folder of the test's own under the temporary directory, removed with
// everything in it when the object goes. `purpose` goes into the error.
class CScratchDir
{
public:
    CScratchDir(const std::string& stem, const std::string& purpose);
    ~CScratchDir();
    CScratchDir(const CScratchDir&) = delete;
    CScratchDir& operator=(const CScratchDir&) = delete;

    std::string File(const std::string& name) const { return m_path + "/" + name; }

private:
    std::string m_path;
};

// A nats-server of the test's own on a loopback port it chose itself,
// stopped by its pid. Start after Stop brings it back on the same port.
class CNatsServer
{
public:
    // With `jetStream`, JetStream is on, its store in the server's folder.
    explicit CNatsServer(const std::string& extraConfig = std::string(), bool jetStream = false);
    ~CNatsServer();
    CNatsServer(const CNatsServer&) = delete;
    CNatsServer& operator=(const CNatsServer&) = delete;

    std::string Url() const { return "nats://127.0.0.1:" + std::to_string(m_port); }
    int Port() const { return m_port; }
    void Start();
    // Sends `signal` and reaps; a server that has not ended 10 s after
    // another signal is killed. With SIGKILL the server is gone at once.
    void Stop(int signal = SIGKILL);
    void Signal(int signal) const;
    bool Running() const { return m_pid > 0; }

    // A port nothing listens on, for a URL that must find no server or a
    // listener of the server's configuration; no other such call, in any
    // process, and no port the system picks gives it out again while this
    // process runs. A listener on it must set SO_REUSEADDR.
    static int FreePort();

private:
    int m_port;
    pid_t m_pid = -1;
    CScratchDir m_dir;
    std::string m_config;
    std::string m_extraConfig;
    bool m_jetStream;
};

// Collects arrivals; a closed gate holds the delivering thread, as a slow
// receiver would.
class CTestSink : public IArrivalSink
{
public:
    bool Deliver(CNXMessage&& message) override;
    bool WaitFor(std::size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(5));
    std::vector<CNXMessage> Messages();
    std::size_t Count();
    void SetGate(bool open);

private:
    CMutex m_mutex;
    std::condition_variable m_changed;
    std::vector<CNXMessage> m_messages GUARDED_BY(m_mutex);
    bool m_gateOpen GUARDED_BY(m_mutex) = true;
};

// Sets an environment variable for the life of the object.
class CScopedEnv
{
public:
    CScopedEnv(const char* name, const std::string& value);
    ~CScopedEnv();
    CScopedEnv(const CScopedEnv&) = delete;
    CScopedEnv& operator=(const CScopedEnv&) = delete;

private:
    std::string m_name;
    bool m_had;
    std::string m_old;
};

#endif
