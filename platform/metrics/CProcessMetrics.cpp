/*
 * Gathers the process's own CPU, memory, descriptor and start-time figures and turns them into
 * metric families. Collect drives it: the text of /proc/self/stat goes through ParseStat, the
 * descriptor counts are filled in afterwards, and Families appends the finished set. ParseStat and
 * Families read nothing from the system, so they work on made-up text and figures as well.
 */
#include "metrics/CProcessMetrics.h"

#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

namespace
{
std::string FileText(const char* path)
{
    // Files under /proc report a size of zero, so the text is read to its end instead of by
    // length. A file that cannot be opened gives an empty text, which ParseStat refuses for want
    // of a ")".
    std::ifstream file(path);
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
}

double BootTime()
{
    std::istringstream stat(FileText("/proc/stat"));
    std::string line;
    while (std::getline(stat, line))
        if (line.compare(0, 6, "btime ") == 0)
            return std::stod(line.substr(6));
    return 0;
}

double OpenFds()
{
    DIR* dir = ::opendir("/proc/self/fd");
    if (dir == nullptr)
        return 0;
    double count = 0;
    // The "." and ".." entries are not descriptors.
    while (const dirent* entry = ::readdir(dir))
        if (entry->d_name[0] != '.')
            ++count;
    ::closedir(dir);
    return count - 1; // the descriptor that reads the folder
}

void Add(std::vector<CMetricFamily>& families, const char* name, const char* help, CMetricFamily::EType type,
         double value)
{
    CMetricFamily family;
    family.m_name = name;
    family.m_help = help;
    family.m_type = type;
    family.m_samples.push_back({{}, value});
    families.push_back(std::move(family));
}
} // namespace

bool CProcessMetrics::ParseStat(const std::string& stat, double bootTime, double ticks, double pageSize,
                                CFigures& figures)
{
    // The command name in parentheses may hold spaces and parentheses of
    // its own: the fields start after the last ")".
    const std::size_t close = stat.rfind(')');
    // sysconf gives -1 on failure, and the tick rate divides the times below.
    if (close == std::string::npos || ticks <= 0)
        return false;
    std::istringstream fields(stat.substr(close + 1));
    // Fields 3 to 24 of proc(5): state, then numbers.
    std::string state;
    double field[22] = {};
    fields >> state;
    for (int at = 4; at <= 24; ++at)
        fields >> field[at - 3];
    // Once one extraction fails the later ones fail too, so a single check covers a short line;
    // figures is still untouched here.
    if (!fields)
        return false;
    // utime 14, stime 15, starttime 22, vsize 23, rss 24 (in pages).
    figures.m_cpuSeconds = (field[14 - 3] + field[15 - 3]) / ticks;
    // The field counts ticks since boot: with a boot time of 1000, 100 ticks a second and a field
    // of 2500, the result is 1025.
    figures.m_startTimeSeconds = bootTime + field[22 - 3] / ticks;
    figures.m_virtualBytes = field[23 - 3];
    figures.m_residentBytes = field[24 - 3] * pageSize;
    return true;
}

void CProcessMetrics::Families(const CFigures& figures, std::vector<CMetricFamily>& families)
{
    using EType = CMetricFamily::EType;
    Add(families, "process_cpu_seconds_total", "Total user and system CPU time spent in seconds.", EType::Counter,
        figures.m_cpuSeconds);
    Add(families, "process_open_fds", "Number of open file descriptors.", EType::Gauge, figures.m_openFds);
    Add(families, "process_max_fds", "Maximum number of open file descriptors.", EType::Gauge, figures.m_maxFds);
    Add(families, "process_virtual_memory_bytes", "Virtual memory size in bytes.", EType::Gauge,
        figures.m_virtualBytes);
    Add(families, "process_resident_memory_bytes", "Resident memory size in bytes.", EType::Gauge,
        figures.m_residentBytes);
    Add(families, "process_start_time_seconds", "Start time of the process since unix epoch in seconds.",
        EType::Gauge, figures.m_startTimeSeconds);
}

void CProcessMetrics::Collect(std::vector<CMetricFamily>& families)
{
    CFigures figures;
    if (!ParseStat(FileText("/proc/self/stat"), BootTime(), static_cast<double>(::sysconf(_SC_CLK_TCK)),
                   static_cast<double>(::sysconf(_SC_PAGESIZE)), figures))
        return;
    figures.m_openFds = OpenFds();
    // The soft limit is the one in force; m_maxFds stays 0 if the call fails.
    rlimit limit {};
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0)
        figures.m_maxFds = static_cast<double>(limit.rlim_cur);
    Families(figures, families);
}
