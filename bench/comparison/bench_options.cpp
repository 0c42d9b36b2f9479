/*
 * Turns command-line words into the two settings structs. Both parsers start from the defaults
 * already in the struct and overwrite a field as soon as its option is read, so a later repeat
 * wins and a false return can leave the struct partly changed. Numbers are clamped to a range
 * here, and the first unknown option ends the parsing with a message on stderr.
 */
#include "bench/comparison/bench_options.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace tov::bench {

bool ParseRunOptions(int argc, char** argv, int first, Settings* settings) {
    for (int i = first; i < argc; ++i) {
        const char* opt = argv[i];
        // Null when the option is the last word. The options that need a value test for this, so a
        // bare "--out" at the end falls through to the bad-option message instead of reading past
        // argv.
        const char* value = i + 1 < argc ? argv[i + 1] : nullptr;
        if (std::strcmp(opt, "--quick") == 0) {
            settings->quick = true;
            settings->lookups = 500;
            settings->seconds = 1.0;
        } else if (std::strcmp(opt, "--out") == 0 && value) {
            settings->outDir = value;
            ++i;
        } else if (std::strcmp(opt, "--only") == 0 && value &&
                   std::any_of(std::begin(kParts), std::end(kParts),
                               [&](const char* part) { return std::strcmp(part, value) == 0; })) {
            settings->only = value;
            ++i;
        } else if (std::strcmp(opt, "--tovdird") == 0 && value) {
            settings->tovdird = value;
            ++i;
        } else if (std::strcmp(opt, "--pasv-delay-us") == 0 && value) {
            // Text that is no number reads as 0, which means no delay; 2000000 is cut to 1000000,
            // one second.
            settings->pasvDelayUs = std::clamp(std::atol(value), 0L, 1'000'000L);
            ++i;
        } else {
            (void)std::fprintf(stderr, "tov_bench run: bad option %s\n", opt);
            return false;
        }
    }
    return true;
}

bool ParseClientOptions(int argc, char** argv, int first, ClientOptions* options) {
    // Options come in pairs here, so each pass moves on by two words.
    for (int i = first; i + 1 < argc; i += 2) {
        const char* opt = argv[i];
        const char* value = argv[i + 1];
        // A name that ParseClient or ParseLookup refuses matches none of the later tests either,
        // so it ends in the bad-option message, which names the option and not the value.
        if (std::strcmp(opt, "--client") == 0 && ParseClient(value, &options->client)) continue;
        if (std::strcmp(opt, "--lookup") == 0 && ParseLookup(value, &options->lookup)) continue;
        if (std::strcmp(opt, "--server") == 0) {
            options->server = value;
            continue;
        }
        if (std::strcmp(opt, "--count") == 0) {
            options->count = std::clamp(std::atol(value), 0L, 100000L);
            continue;
        }
        if (std::strcmp(opt, "--max-seconds") == 0) {
            options->maxSeconds = std::clamp(std::atof(value), 0.1, 600.0);
            continue;
        }
        if (std::strcmp(opt, "--count-file") == 0) {
            options->countFile = value;
            continue;
        }
        (void)std::fprintf(stderr, "tov_bench client: bad option %s\n", opt);
        return false;
    }
    return true;
}

void PrintUsage() {
    (void)std::fprintf(
        stderr,
        "usage: tov_bench run [--out DIR] [--quick] [--tovdird PATH] [--pasv-delay-us N]\n"
        "                     [--only lookups|scaling|throughput|delayed|load]\n"
        "       tov_bench client --client library|minimal|libcurl --lookup address|group\n"
        "                        --server ADDR --count N\n");
}

}  // namespace tov::bench
