/*
 * Fetches a metrics page over loopback HTTP, has promtool judge the text and picks single samples
 * out of it. The three functions share no state: the body that Get returns is what Check and Value
 * take as `text`. Failures come back as text in the output argument, beside an empty body or -1.
 */
#include "CMetricsScrape.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <sstream>

std::string CMetricsScrape::Get(int port, std::string& head, const std::string& path)
{
    head.clear();
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0)
    {
        head = std::string("socket: ") + std::strerror(errno);
        return std::string();
    }
    // The limit holds for each recv, not for the whole answer.
    timeval timeout {10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
    {
        head = "connect to port " + std::to_string(port) + ": " + std::strerror(errno);
        ::close(fd);
        return std::string();
    }
    // With HTTP/1.0 and no keep-alive the server closes after its answer, which ends the recv loop
    // below.
    const std::string request = "GET " + path + " HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n";
    // MSG_NOSIGNAL turns a connection the peer closed into an error here; SIGPIPE would end the
    // test process.
    if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size()))
    {
        head = std::string("send: ") + std::strerror(errno);
        ::close(fd);
        return std::string();
    }
    std::string response;
    char buffer[8192];
    for (ssize_t got; (got = ::recv(fd, buffer, sizeof buffer, 0)) > 0;)
        response.append(buffer, static_cast<std::size_t>(got));
    ::close(fd);
    // For "HTTP/1.0 200 OK\r\n\r\nup 1" end is 15 and the body starts at 19. The status is not
    // judged, so a 404 page is returned too and the caller must look at `head`.
    const std::size_t end = response.find("\r\n\r\n");
    if (end == std::string::npos)
    {
        head = "no complete answer: " + response;
        return std::string();
    }
    head = response.substr(0, end);
    return response.substr(end + 4);
}

int CMetricsScrape::Check(const std::string& text, std::string& said)
{
    std::string pattern = (std::filesystem::temp_directory_path() / "varo-metrics-XXXXXX").string();
    // mkstemp writes the chosen name over the X's in place, so `name` then leads to the real file.
    char* name = pattern.data();
    const int fd = ::mkstemp(name);
    if (fd < 0)
    {
        said = std::string("mkstemp: ") + std::strerror(errno);
        return -1;
    }
    const bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    ::close(fd);
    if (!written)
    {
        ::unlink(name);
        said = "could not write the scrape for promtool";
        return -1;
    }
    // promtool's stderr joins the pipe, so `said` holds its complaints as well.
    const std::string command = std::string(VARO_PROMTOOL) + " check metrics < '" + name + "' 2>&1";
    said.clear();
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr)
    {
        ::unlink(name);
        said = "cannot run " + command;
        return -1;
    }
    char buffer[4096];
    for (std::size_t got; (got = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;)
        said.append(buffer, got);
    const int status = ::pclose(pipe);
    ::unlink(name);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

double CMetricsScrape::Value(const std::string& text, const std::string& series)
{
    // The space after the series rules out longer names: "up" matches "up 1" but not "up_total 3".
    // The first match wins, and strtod stops before a timestamp.
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);)
        if (line.size() > series.size() && line.compare(0, series.size(), series) == 0 && line[series.size()] == ' ')
            return std::strtod(line.c_str() + series.size() + 1, nullptr);
    return -1;
}
