// Percentiles of a set of call durations, for the soak's report.
#pragma once

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

namespace tov::soak {

// "p50 1.2 p90 3.4 p99 9.9 max 20.0 ms"; "none" for no figures.
inline std::string LatencyFigures(std::vector<double> milliseconds) {
    if (milliseconds.empty()) return "none";
    std::sort(milliseconds.begin(), milliseconds.end());
    const auto at = [&](double fraction) {
        const size_t index =
            static_cast<size_t>(fraction * static_cast<double>(milliseconds.size()));
        return milliseconds[std::min(index, milliseconds.size() - 1)];
    };
    char text[128];
    (void)std::snprintf(text, sizeof text, "p50 %.1f p90 %.1f p99 %.1f max %.1f ms", at(0.50),
                        at(0.90), at(0.99), milliseconds.back());
    return text;
}

}  // namespace tov::soak
