// The options of "tov_bench run" and "tov_bench client".
#pragma once

#include <string>

#include "bench/clients/clients.h"

namespace tov::bench {

struct Settings {
    std::string outDir = ".";
    std::string tovdird;
    bool quick = false;
    // Empty: every part; otherwise one of kParts.
    std::string only;
    long pasvDelayUs = 100;
    // Per client and case: at most this many lookups, in at most this long.
    long lookups = 3000;
    double seconds = 3.0;

    bool Wants(const char* part) const { return only.empty() || only == part; }
};

// The parts of a run, each of which --only can pick.
inline constexpr const char* kParts[] = {"lookups", "scaling", "throughput", "delayed", "load"};

struct ClientOptions {
    ClientKind client = ClientKind::Library;
    LookupKind lookup = LookupKind::Address;
    std::string server = "127.0.8.1";
    long count = 1;
    double maxSeconds = 60;
    std::string countFile;
};

// argv[first..argc) of "tov_bench run"; false (after a message) on a bad option.
bool ParseRunOptions(int argc, char** argv, int first, Settings* settings);
// argv[first..argc) of "tov_bench client"; false (after a message) on a bad option.
bool ParseClientOptions(int argc, char** argv, int first, ClientOptions* options);
void PrintUsage();

}  // namespace tov::bench
