#ifndef METRICS_CMETRICFAMILY_H
#define METRICS_CMETRICFAMILY_H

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

#endif
