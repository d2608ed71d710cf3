#ifndef BENCH_PAIRED_CPAIREDROUNDS_H
#define BENCH_PAIRED_CPAIREDROUNDS_H

#include <benchmark/benchmark.h>

#include <algorithm>
#include <functional>
#include <vector>

// Rounds of a raw client and of ours, run in turn so that neither always
// runs first, whose figures are reported as medians and as the median of
// the ratios of each round: a comparison that holds while the machine's
// speed drifts. Each side returns its rate in messages per second.
class CPairedRounds
{
public:
    // With `warmUp`, one round of each first, not counted: connections,
    // subscriptions and buffers at their working size.
    static void Run(benchmark::State& state, const std::function<double()>& raw, const std::function<double()>& varo,
                    bool warmUp = true)
    {
        if (warmUp)
        {
            raw();
            varo();
        }
        std::vector<double> rawRates, varoRates, ratios;
        bool rawFirst = true;
        for (auto _ : state)
        {
            double rawRate = 0, varoRate = 0;
            if (rawFirst)
            {
                rawRate = raw();
                varoRate = varo();
            }
            else
            {
                varoRate = varo();
                rawRate = raw();
            }
            rawFirst = !rawFirst;
            rawRates.push_back(rawRate);
            varoRates.push_back(varoRate);
            ratios.push_back(rawRate > 0 ? varoRate / rawRate : 0);
        }
        state.counters["raw_per_s"] = Median(rawRates);
        state.counters["varo_per_s"] = Median(varoRates);
        state.counters["ratio"] = Median(ratios);
    }

private:
    static double Median(std::vector<double> values)
    {
        if (values.empty())
            return 0;
        std::sort(values.begin(), values.end());
        return values[values.size() / 2];
    }
};

#endif
