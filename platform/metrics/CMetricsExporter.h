#ifndef METRICS_CMETRICSEXPORTER_H
#define METRICS_CMETRICSEXPORTER_H

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

// One metric family as a source hands it over: the exposition format's
// name, help and type, and one sample per label set.
struct CMetricFamily
{
    enum class EType
    {
        Counter,
        Gauge,
        Histogram
    };
    struct CSample
    {
        std::vector<std::pair<std::string, std::string>> m_labels;
        double m_value = 0; // of a histogram: the sum of the observations
        // A histogram's buckets: upper bound and the observations at or
        // below it, ascending; "+Inf" is m_count, which is not listed.
        std::vector<std::pair<double, std::uint64_t>> m_buckets {};
        std::uint64_t m_count = 0;
    };

    std::string m_name;
    std::string m_help;
    EType m_type = EType::Counter;
    std::vector<CSample> m_samples;
};

// What a scrape reads: a service object's figures, collected on the
// endpoint's own thread at each scrape.
class IMetricsSource
{
public:
    virtual ~IMetricsSource() = default;
    // Appends the source's families; families of the same name from
    // several sources are served as one.
    virtual void Collect(std::vector<CMetricFamily>& families) const = 0;
};

// The process's scrape endpoint, in the Prometheus text format at
// "/metrics", with the process's own figures (CProcessMetrics) once beside
// those of the sources; "/healthz" and "/readyz" on the same listener
// answer what CHealth says. Off unless the setting VARO_METRICS_LISTEN names where to
// listen ("127.0.0.1:9464"; a port alone listens on the loopback address
// only). One endpoint serves every source of the process: it starts with
// the first source and stops when the last one goes.
class CMetricsExporter
{
public:
    // True when an endpoint serves the source from now on, false when the
    // setting is unset. Throws CNXException when the setting is not an
    // address to listen on or the endpoint cannot listen there.
    static bool Add(const IMetricsSource* source);
    // Once it returns, no Collect of `source` runs, nor will one.
    static void Remove(const IMetricsSource* source);
    // The port the endpoint listens on, 0 when none does.
    static int Port();

    // VARO_METRICS_LISTEN's value as the address to listen on: "" for
    // none, a port alone on the loopback address. Throws CNXException for
    // a text that is neither.
    static std::string ListenAddress(const std::string& setting);
};

#endif
