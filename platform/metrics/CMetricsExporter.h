#ifndef METRICS_CMETRICSEXPORTER_H
#define METRICS_CMETRICSEXPORTER_H

#include "metrics/CMetricFamily.h"

#include <string>

// The process's scrape endpoint, in the Prometheus text format at
// "/metrics", with the process's own figures (CProcessMetrics) once beside
// those of the sources; "/healthz" and "/readyz" on the same listener
// answer what CHealth says. Off unless the setting VARO_METRICS_LISTEN
// names where to listen ("127.0.0.1:9464"; a port alone listens on the
// loopback address only). One endpoint serves every source of the process:
// it starts with the first source and stops when the last one goes.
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
