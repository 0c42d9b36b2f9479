// The process series every Prometheus exporter serves (CPU time, memory,
// descriptors, start time), read from /proc at each scrape. The server
// budgets its descriptors (descriptor_budget.h): process_open_fds beside
// process_max_fds shows how close it runs to the limit.
#pragma once

#include <string>

namespace tov::server {

// Appends the process_* families; a value /proc does not give is left out.
void AppendProcessMetrics(std::string& out);

}  // namespace tov::server
