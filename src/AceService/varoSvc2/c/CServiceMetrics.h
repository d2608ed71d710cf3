#ifndef VAROSVC2_CSERVICEMETRICS_H
#define VAROSVC2_CSERVICEMETRICS_H

#include "CStatsSnapshot.h"

#include "metrics/CMetricsExporter.h"

#include <functional>
#include <vector>

// A service object's figures as metric families for the scrape endpoint:
// the statistics of "varoSvcStats", labelled by service (its Contact) and,
// per registered address, by address.
class CServiceMetrics : public IMetricsSource
{
public:
    explicit CServiceMetrics(std::function<CStatsSnapshot()> snapshot) : m_snapshot(std::move(snapshot)) {}

    void Collect(std::vector<CMetricFamily>& families) const override { Families(m_snapshot(), families); }

    static void Families(const CStatsSnapshot& snapshot, std::vector<CMetricFamily>& families);

private:
    std::function<CStatsSnapshot()> m_snapshot;
};

#endif
