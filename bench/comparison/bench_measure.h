// The measurements on loopback: each client's lookups against the server
// variants, the scaling of a group listing with its size, and the throughput
// of sixteen clients at once.
#pragma once

#include <netinet/in.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "bench/clients/clients.h"
#include "bench/comparison/bench_options.h"

namespace tov::bench {

inline constexpr ClientKind kClients[] = {ClientKind::Library, ClientKind::Minimal,
                                          ClientKind::Curl};
inline constexpr LookupKind kLookups[] = {LookupKind::Address, LookupKind::Group};

double NowUs();
double ProcessCpuUs();
double Percentile(std::vector<double> values, double q);
in_addr Address(const char* text);
std::string ServerProgram();

// CPUs of the client and of its server during the single-client
// measurements (-1: not pinned).
struct CpuPlacement {
    int client = -1;
    int server = -1;
};

struct Variant {
    std::string name;
    std::string address;
    std::vector<std::string> serverArgs;
};

struct Measured {
    std::vector<double> wallUs;
    double cpuUs = 0;
    long lookups = 0;
    long failures = 0;
    long serverCpuUs = 0;
    long serverSessions = 0;
    long serverEofTimeouts = 0;
    double syscalls = -1;
    std::map<std::string, double> syscallsByName;

    double MedianWall() const { return Percentile(wallUs, 0.5); }
    // Lookups that took longer than libcurl's 200 ms stall less a margin.
    long Stalled() const {
        return std::count_if(wallUs.begin(), wallUs.end(), [](double w) { return w > 150000; });
    }
    double CpuPerLookup() const { return lookups ? cpuUs / static_cast<double>(lookups) : 0; }
    double ServerCpuPerLookup() const {
        return serverSessions
                   ? static_cast<double>(serverCpuUs) / static_cast<double>(serverSessions)
                   : 0;
    }
};

struct Row {
    std::string variant;
    LookupKind lookup;
    ClientKind client;
    Measured m;
};

struct ScalePoint {
    int records = 0;
    int listings = 0;
    double wallUs = 0;       // median per listing
    double cpuUs = 0;        // client CPU per listing
    double serverCpuUs = 0;  // server CPU per listing
    bool ok = true;
};

struct Throughput {
    std::string server;
    int clients = 16;
    long lookups = 0;
    long failures = 0;
    double seconds = 0;
    double serverCpuPerLookup = -1;
};

void MeasureVariant(const Settings& settings, const Variant& variant, const CpuPlacement& cpus,
                    std::vector<Row>& rows);
std::vector<ScalePoint> MeasureScaling(const Settings& settings, const CpuPlacement& cpus);
std::vector<Throughput> MeasureAllThroughput(const Settings& settings);

}  // namespace tov::bench
