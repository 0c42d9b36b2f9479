// The report of a run: the Markdown tables of results.md and the data files
// of the plots.
#pragma once

#include <string>
#include <vector>

#include "bench/comparison/bench_measure.h"
#include "bench/comparison/bench_options.h"
#include "bench/comparison/delayed_link.h"
#include "bench/comparison/load_cost.h"

namespace tov::bench {

struct Results {
    CpuPlacement cpus;
    std::vector<Variant> variants;
    std::vector<Row> rows;
    std::vector<ScalePoint> scale;
    std::vector<Throughput> throughput;
    std::vector<DelayedCase> delayed;
    std::vector<LoadCost> load;
};

std::string Report(const Settings& settings, const Results& results);
// scaling.dat: one line per listing size.
std::string ScalingData(const std::vector<ScalePoint>& scale);
// delayed.dat: one data block per client, one line per round-trip time.
std::string DelayedData(const std::vector<DelayedCase>& cases);
void WriteFile(const std::string& path, const std::string& text);

}  // namespace tov::bench
