/*
 * Serves the process's figures to Prometheus, and the two health paths beside them, from one HTTP
 * server that the first Add starts and the Remove of the last source ends. At a scrape CCollector
 * gathers families from the process and from the sources, then merges them into the library's own
 * types. The exporter's lock guards the server's start and end, the collector's lock the list of
 * sources. Add and Remove take them in that order.
 */
#include "metrics/CMetricsExporter.h"

#include "metrics/CHealth.h"
#include "metrics/CProcessMetrics.h"

#include "CMutex.h"
#include "KVLocation.h"
#include "CNXException.h"
#include "trace/KVTrace.h"

#include <prometheus/collectable.h>
#include <prometheus/exposer.h>
#include <prometheus/metric_family.h>

#include <CivetServer.h>
#include <civetweb.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <ostream>

namespace
{
const KVString s_traceInstance("SystemTrace");

// Serves what the sources hold at the time of each scrape. A scrape holds
// m_mutex while it collects, so that Remove can promise that a source it
// removed is never read again.
class CCollector : public prometheus::Collectable
{
public:
    // The process's own figures are gathered first, and Converted keeps the first of two equal
    // series. It works on the gathered copies, so the lock is needed only while the sources are
    // read.
    std::vector<prometheus::MetricFamily> Collect() const override
    {
        std::vector<CMetricFamily> families;
        CProcessMetrics::Collect(families);
        {
            CLockGuard guard(m_mutex);
            for (const IMetricsSource* source : m_sources)
                CollectFrom(*source, families);
        }
        return Converted(families);
    }

    void Add(const IMetricsSource* source)
    {
        CLockGuard guard(m_mutex);
        // A source added twice is listed once; otherwise each of its series would clash with
        // itself at every scrape.
        if (std::find(m_sources.begin(), m_sources.end(), source) == m_sources.end())
            m_sources.push_back(source);
    }

    // Whether any source is left.
    bool Remove(const IMetricsSource* source)
    {
        CLockGuard guard(m_mutex);
        m_sources.erase(std::remove(m_sources.begin(), m_sources.end(), source), m_sources.end());
        return !m_sources.empty();
    }

private:
    // A source that fails is left out of this scrape; the others are served.
    static void CollectFrom(const IMetricsSource& source, std::vector<CMetricFamily>& families)
    {
        const std::size_t before = families.size();
        try
        {
            source.Collect(families);
        }
        catch (const std::exception& error)
        {
            // Cuts off what the failing source had already appended: with 3 families before it and
            // 5 when it threw, the list goes back to 3, so no partial figures are served.
            families.resize(before);
            KVTraceScope trace(s_traceInstance, KV_LOCATION("CMetricsExporter::Collect"), 9);
            trace(1) << "a scrape left out the figures of one service: " << error.what() << std::endl;
        }
    }

    // A series twice makes a collector refuse the whole scrape: of two
    // sources that give the same labels (two services of one Contact), the
    // first is served and the clash traced.
    static std::vector<prometheus::MetricFamily> Converted(const std::vector<CMetricFamily>& families)
    {
        std::vector<prometheus::MetricFamily> converted;
        // Maps a family's name to its index in `converted`. An index stays valid when push_back
        // moves the elements; a pointer or reference would not.
        std::map<std::string, std::size_t> byName;
        std::set<std::pair<std::string, std::vector<std::pair<std::string, std::string>>>> seen;
        for (const CMetricFamily& family : families)
        {
            // The current size is the index a new family would get. For the names x, y, x this
            // yields 0, then 1, then 0 again, because emplace leaves a known name as it is.
            const auto found = byName.emplace(family.m_name, converted.size());
            if (found.second)
            {
                prometheus::MetricFamily added;
                added.name = family.m_name;
                added.help = family.m_help;
                added.type = family.m_type == CMetricFamily::EType::Counter     ? prometheus::MetricType::Counter
                             : family.m_type == CMetricFamily::EType::Histogram ? prometheus::MetricType::Histogram
                                                                                : prometheus::MetricType::Gauge;
                converted.push_back(std::move(added));
            }
            // Help and type come from the first family of a name, and the samples of later ones
            // are converted by that type.
            prometheus::MetricFamily& target = converted[found.first->second];
            for (const CMetricFamily::CSample& sample : family.m_samples)
            {
                // Name and labels together identify a series; emplace answers false when that pair
                // has been served already in this scrape.
                if (!seen.emplace(family.m_name, sample.m_labels).second)
                {
                    TraceClash(family.m_name, sample.m_labels);
                    continue;
                }
                prometheus::ClientMetric metric;
                for (const auto& label : sample.m_labels)
                    metric.label.push_back(prometheus::ClientMetric::Label {label.first, label.second});
                if (target.type == prometheus::MetricType::Counter)
                    metric.counter.value = sample.m_value;
                else if (target.type == prometheus::MetricType::Histogram)
                {
                    metric.histogram.sample_count = sample.m_count;
                    metric.histogram.sample_sum = sample.m_value;
                    // The library's bucket takes the count first and the bound second, the reverse
                    // of the pair in m_buckets: {0.5, 7} becomes count 7 at bound 0.5.
                    for (const auto& bucket : sample.m_buckets)
                        metric.histogram.bucket.push_back(prometheus::ClientMetric::Bucket {bucket.second, bucket.first});
                }
                else
                    metric.gauge.value = sample.m_value;
                target.metric.push_back(std::move(metric));
            }
        }
        return converted;
    }

    static void TraceClash(const std::string& name, const std::vector<std::pair<std::string, std::string>>& labels)
    {
        // Builds text such as jobs{service="a",kind="b" and leaves the closing brace to the trace
        // line. The comma is left out after the last label, found by its address.
        std::string series = name + "{";
        for (const auto& label : labels)
            series += label.first + "=\"" + label.second + "\"" + (&label == &labels.back() ? "" : ",");
        KVTraceScope trace(s_traceInstance, KV_LOCATION("CMetricsExporter::Collect"), 9);
        trace(1) << "two sources gave the series " << series
                 << "}; the second is left out: give each service of the host a Contact of its own" << std::endl;
    }

    mutable CMutex m_mutex;
    // Not owned: a source has to be removed before it is destroyed, because a scrape reads through
    // these pointers.
    std::vector<const IMetricsSource*> m_sources GUARDED_BY(m_mutex);
};

struct CExporterState
{
    CMutex m_lock; // never taken by a scrape
    // Only the collector's own sources change; the pointer stays.
    const std::shared_ptr<CCollector> m_collector = std::make_shared<CCollector>();
    // Set only while the server runs; Add takes a null pointer as the sign to start one.
    std::unique_ptr<prometheus::Exposer> m_exposer GUARDED_BY(m_lock);
};

CExporterState& State()
{
    static CExporterState state;
    return state;
}

// "/healthz" and "/readyz", answered on the endpoint's own server before
// it looks for a handler: 200 and "ok", or 503 and the reasons, as plain
// text. Every other path goes on to the metrics handler (0).
int AnswerHealth(mg_connection* connection)
{
    const mg_request_info* request = mg_get_request_info(connection);
    const std::string path = request != nullptr && request->local_uri != nullptr ? request->local_uri : "";
    if (path != "/healthz" && path != "/readyz")
        return 0;
    std::string reasons;
    // Stays false if the reading throws, as CHealth::Bound does for a bad setting, so the answer
    // is then a 503 with the exception's text.
    bool healthy = false;
    try
    {
        healthy = path == "/healthz" ? CHealth::Live(reasons) : CHealth::Ready(reasons);
    }
    catch (const std::exception& error)
    {
        reasons = error.what();
    }
    // Ready ends each reason with a newline, while Live and exception texts do not; after this
    // every non-empty body ends with one.
    if (!reasons.empty() && reasons.back() != '\n')
        reasons += '\n';
    const std::string body = healthy ? std::string("ok\n") : reasons;
    const int status = healthy ? 200 : 503;
    mg_printf(connection,
              "HTTP/1.1 %d %s\r\nContent-Type: text/plain; charset=utf-8\r\nCache-Control: no-store\r\n"
              "Content-Length: %zu\r\nConnection: close\r\n\r\n",
              status, healthy ? "OK" : "Service Unavailable", body.size());
    // A HEAD request gets the same headers, including the length of the body, but not the body
    // itself.
    if (request == nullptr || request->request_method == nullptr || std::string(request->request_method) != "HEAD")
        mg_write(connection, body.data(), body.size());
    // Any value other than 0 tells CivetWeb that the request has been answered, so the metrics
    // handler does not run for it.
    return status;
}

bool AllDigits(const std::string& text)
{
    // The cast matters because isdigit is undefined for negative values, which a plain char may
    // hold. Empty text is refused, and with it a setting that ends in a colon.
    return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return std::isdigit(static_cast<unsigned char>(c)) != 0; });
}
} // namespace

std::string CMetricsExporter::ListenAddress(const std::string& setting)
{
    if (setting.empty())
        return std::string();
    // Without a host the endpoint stays on this machine: opening it to the
    // network is a choice an operator makes by naming the address.
    const std::size_t colon = setting.rfind(':');
    const std::string port = colon == std::string::npos ? setting : setting.substr(colon + 1);
    const std::string host = colon == std::string::npos ? std::string("127.0.0.1") : setting.substr(0, colon);
    // The length is checked before atoi, so at most 99999 is converted and int cannot overflow. A
    // comma in the host is refused because CivetWeb would read the address as a list. Port 0
    // passes.
    if (!AllDigits(port) || port.size() > 5 || std::atoi(port.c_str()) > 65535 || host.empty() ||
        host.find_first_of(" \t/,") != std::string::npos)
        throw CNXException(KV_LOCATION("CMetricsExporter::ListenAddress"), 0,
                           "VARO_METRICS_LISTEN=\"" + setting +
                               "\" is not an address to listen on: give host:port (such as 127.0.0.1:9464) or a "
                               "port alone, or unset it");
    return host + ":" + port;
}

bool CMetricsExporter::Add(const IMetricsSource* source)
{
    CExporterState& state = State();
    CLockGuard guard(state.m_lock);
    // The setting is read only when no server is running, so a changed value takes effect after
    // the last source has gone and another is added.
    if (!state.m_exposer)
    {
        const char* setting = std::getenv("VARO_METRICS_LISTEN");
        const std::string address = ListenAddress(setting ? setting : "");
        // The source is not stored in this case; false tells the caller that nothing will read it.
        if (address.empty())
            return false;
        try
        {
            // The server copies the callbacks.
            CivetCallbacks callbacks {};
            callbacks.begin_request = &AnswerHealth;
            // The 1 is the number of server threads: requests are handled one after another, so a
            // slow scrape also delays a health answer.
            state.m_exposer = std::make_unique<prometheus::Exposer>(address, 1, &callbacks);
        }
        catch (const std::exception& error)
        {
            throw CNXException(KV_LOCATION("CMetricsExporter::Add"), 0,
                               "the metrics endpoint cannot listen on " + address + " (VARO_METRICS_LISTEN): " +
                                   error.what() + "; choose a free port or unset the setting");
        }
        // The exposer keeps only a weak reference; the state owns the collector, which is used
        // again if the server is started a second time.
        state.m_exposer->RegisterCollectable(state.m_collector);
        // The port as bound: port 0 lets the system choose one.
        const std::vector<int> ports = state.m_exposer->GetListeningPorts();
        const std::string bound = address.substr(0, address.rfind(':') + 1) +
                                  (ports.empty() ? address.substr(address.rfind(':') + 1) : std::to_string(ports.front()));
        KVTraceScope trace(s_traceInstance, KV_LOCATION("CMetricsExporter::Add"), 9);
        trace(3) << "metrics served at http://" << bound << "/metrics" << std::endl;
    }
    // Reached only with a running server; if starting it threw, the list of sources is unchanged.
    state.m_collector->Add(source);
    return true;
}

void CMetricsExporter::Remove(const IMetricsSource* source)
{
    CExporterState& state = State();
    CLockGuard guard(state.m_lock);
    // The server's threads are waited for with m_lock held, so nothing that runs during a scrape,
    // such as a source's Collect, may call Add, Remove or Port: both sides would wait for each
    // other.
    if (!state.m_collector->Remove(source))
        state.m_exposer.reset(); // waits for a scrape in progress
}

// Asks the server and not the setting, since the system may have chosen the port; 0 means that no
// server is running or that it reports no port.
int CMetricsExporter::Port()
{
    CExporterState& state = State();
    CLockGuard guard(state.m_lock);
    if (!state.m_exposer)
        return 0;
    const std::vector<int> ports = state.m_exposer->GetListeningPorts();
    return ports.empty() ? 0 : ports.front();
}
