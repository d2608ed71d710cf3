#ifndef METRICS_CPROCESSMETRICS_H
#define METRICS_CPROCESSMETRICS_H

#include "metrics/CMetricFamily.h"

#include <string>
#include <vector>

// The process figures every Prometheus client serves under the same names
// (process_cpu_seconds_total, process_resident_memory_bytes and the rest),
// read from /proc/self at each scrape.
class CProcessMetrics
{
public:
    struct CFigures
    {
        double m_cpuSeconds = 0;
        double m_residentBytes = 0;
        double m_virtualBytes = 0;
        double m_startTimeSeconds = 0; // since the epoch
        double m_openFds = 0;
        double m_maxFds = 0;
    };

    // Appends this process's families; none when /proc cannot be read.
    static void Collect(std::vector<CMetricFamily>& families);

    // The figures of /proc/<pid>/stat's text, given the system's boot time
    // (/proc/stat's "btime"), its clock ticks a second and its page size.
    // False for a text that is not a stat line.
    static bool ParseStat(const std::string& stat, double bootTime, double ticks, double pageSize, CFigures& figures);
    static void Families(const CFigures& figures, std::vector<CMetricFamily>& families);
};

#endif
