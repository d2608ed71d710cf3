#include "CNatsServer.h"
#include "CThreadState.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <thread>

namespace
{
bool Answers(int port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool answered = false;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0)
    {
        char banner[4] = {0};
        answered = ::recv(fd, banner, sizeof banner, MSG_WAITALL) == 4 && std::string(banner, 4) == "INFO";
    }
    ::close(fd);
    return answered;
}

// The client port the server's log reports, 0 until it does.
int ListeningPort(const std::string& log)
{
    static const std::string s_marker = "Listening for client connections on ";
    std::ifstream in(log);
    for (std::string line; std::getline(in, line);)
    {
        const std::size_t at = line.find(s_marker);
        if (at == std::string::npos)
            continue;
        const std::size_t colon = line.rfind(':');
        if (colon != std::string::npos && colon > at)
            return std::atoi(line.c_str() + colon + 1);
    }
    return 0;
}
} // namespace

// A port probed free and let go is anyone's again: the next probe, here or
// in a test running beside this one, may draw the same number, and a
// server choosing its own port or a connection's source port may take it
// before the caller's server binds it. So the port stays bound (not
// listening) until the process ends: the kernel gives a bound port to no
// automatic choice, while SO_REUSEADDR on both sides lets a listener that
// sets it too, as nats-server's do, bind it; a connection to it meanwhile
// is refused, as to any port nothing listens on.
int CNatsServer::FreePort()
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int on = 1;
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (fd < 0 || ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0 ||
        ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0)
    {
        const std::string why = std::strerror(errno);
        if (fd >= 0)
            ::close(fd);
        throw std::runtime_error("no free loopback port for a test listener: " + why);
    }
    // fd stays open, and the port held, until the process ends.
    return ntohs(address.sin_port);
}

CScratchDir::CScratchDir(const std::string& stem, const std::string& purpose)
{
    std::string pattern = (std::filesystem::temp_directory_path() / (stem + "-XXXXXX")).string();
    if (!::mkdtemp(pattern.data()))
        throw std::runtime_error("cannot make a folder for " + purpose);
    m_path = pattern;
}

CScratchDir::~CScratchDir()
{
    std::error_code ignored;
    std::filesystem::remove_all(m_path, ignored);
}

// The first start lets the server choose its port (-1) and reads it from the
// log: a port probed free beforehand can be taken by a test running beside
// this one, whose server would then answer in place of ours. Restarts ask
// for the same port again.
CNatsServer::CNatsServer(const std::string& extraConfig)
    : m_port(0), m_dir("varo-nats", "the nats-server test configuration"), m_config(m_dir.File("server.conf")),
      m_extraConfig(extraConfig)
{
    Start();
}

CNatsServer::~CNatsServer() { Stop(); }

void CNatsServer::Start()
{
    if (m_pid > 0)
        return;
    const std::string log = m_dir.File("server.log");
    std::filesystem::remove(log);
    std::ofstream(m_config) << "host: 127.0.0.1\nport: " << (m_port > 0 ? m_port : -1) << "\nmax_payload: 2097152\n"
                            << "log_file: \"" << log << "\"\n"
                            << m_extraConfig << "\n";
    m_pid = ::fork();
    if (m_pid == 0)
    {
        // A test that crashes takes its server along, instead of leaving it
        // to hold the port and the output pipe of whoever ran the test.
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        ::execlp("nats-server", "nats-server", "-c", m_config.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    bool ended = false;
    int port = 0;
    const bool settled = WaitUntil(
        [&] {
            int status = 0;
            ended = ::waitpid(m_pid, &status, WNOHANG) == m_pid;
            port = ended ? 0 : ListeningPort(log);
            return ended || (port > 0 && Answers(port));
        },
        std::chrono::seconds(10), std::chrono::milliseconds(10));
    if (ended)
    {
        m_pid = -1;
        throw std::runtime_error("nats-server ended at start (is it installed? see scripts/install-deps); its log: " +
                                 log);
    }
    if (!settled)
        throw std::runtime_error("nats-server did not answer within 10 s; its log: " + log);
    m_port = port;
}

void CNatsServer::Stop(int signal)
{
    if (m_pid <= 0)
        return;
    ::kill(m_pid, signal);
    int status = 0;
    const bool reaped = signal != SIGKILL && WaitUntil([&] { return ::waitpid(m_pid, &status, WNOHANG) == m_pid; },
                                                       std::chrono::seconds(10), std::chrono::milliseconds(5));
    if (!reaped)
    {
        ::kill(m_pid, SIGKILL);
        ::waitpid(m_pid, &status, 0);
    }
    m_pid = -1;
}

void CNatsServer::Signal(int signal) const
{
    if (m_pid > 0)
        ::kill(m_pid, signal);
}

bool CTestSink::Deliver(CNXMessage&& message)
{
    CUniqueLock lock(m_mutex);
    lock.Wait(m_changed, [this]() REQUIRES(m_mutex) { return m_gateOpen; });
    m_messages.push_back(std::move(message));
    m_changed.notify_all();
    return true;
}

bool CTestSink::WaitFor(std::size_t count, std::chrono::milliseconds timeout)
{
    CUniqueLock lock(m_mutex);
    return lock.WaitFor(m_changed, timeout, [&]() REQUIRES(m_mutex) { return m_messages.size() >= count; });
}

std::vector<CNXMessage> CTestSink::Messages()
{
    CLockGuard lock(m_mutex);
    return m_messages;
}

std::size_t CTestSink::Count()
{
    CLockGuard lock(m_mutex);
    return m_messages.size();
}

void CTestSink::SetGate(bool open)
{
    CLockGuard lock(m_mutex);
    m_gateOpen = open;
    m_changed.notify_all();
}

CScopedEnv::CScopedEnv(const char* name, const std::string& value) : m_name(name)
{
    const char* old = std::getenv(name);
    m_had = old != nullptr;
    if (old)
        m_old = old;
    ::setenv(name, value.c_str(), 1);
}

CScopedEnv::~CScopedEnv()
{
    if (m_had)
        ::setenv(m_name.c_str(), m_old.c_str(), 1);
    else
        ::unsetenv(m_name.c_str());
}
