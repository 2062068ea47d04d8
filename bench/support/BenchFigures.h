#pragma once

// The figures of a benchmark run kept for the ratios a benchmark prints at its end: by each
// benchmark's function name, its items per second and its wall-clock time per iteration (in the
// benchmark's own unit).

#include <map>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

namespace kvlt {

class FigureReporter : public benchmark::ConsoleReporter {
  public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& run : runs) {
            const std::string name = run.run_name.function_name;
            const auto it = run.counters.find("items_per_second");
            if (it != run.counters.end())
                itemsPerSecond[name] = it->second;
            if (run.iterations > 0)
                realTime[name] = run.GetAdjustedRealTime();
        }
        ConsoleReporter::ReportRuns(runs);
    }

    std::map<std::string, double> itemsPerSecond;
    std::map<std::string, double> realTime;
};

}  // namespace kvlt
