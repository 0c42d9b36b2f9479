// What loading the library costs a C host: the time of the load and the
// memory it adds, for the library as built (no C++ runtime needed) and for
// the same library linked against the shared C++ runtime, as it was before.
#pragma once

#include <string>
#include <vector>

#include "bench/comparison/bench_options.h"

namespace tov::bench {

struct LoadCost {
    std::string library;  // what the host loaded
    std::string needed;   // the libraries it needs, as the dynamic section names them
    int runs = 0;
    int failures = 0;
    double loadUs = 0;     // median time of dlopen and dlsym
    double processUs = 0;  // median time from start to exit of the host
    double addedKb = 0;    // median resident memory added by the load
    double maxRssKb = 0;   // median peak resident memory of the host
};

std::vector<LoadCost> MeasureLoadCost(const Settings& settings);

}  // namespace tov::bench
