/*
 * Turns the results of a run into text: one Markdown report, and plain columns for the plots.
 * Report appends its sections to a single string in reading order, finding the row or case for
 * each table cell by its key; a lookup that finds nothing gives null and is printed as a dash. The
 * text builders touch no file, and WriteFile puts a finished string on disk. A table's header,
 * separator line and row format must have the same number of columns, so they have to be changed
 * together.
 */
#include "bench/comparison/bench_report.h"

#include <algorithm>
#include <cstdio>
#include <map>

#include "bench/support/report_text.h"

namespace tov::bench {
namespace {

// Gives the first match, or null. The round-trip time is compared as an exact double with no
// tolerance, which is why callers pass values straight from kRoundTripsMs. The pointer leads into
// the caller's vector and holds as long as that vector is unchanged.
const DelayedCase* FindDelayed(const std::vector<DelayedCase>& cases, LinkClient client,
                               LookupKind lookup, double roundTripMs) {
    for (const DelayedCase& c : cases) {
        if (c.client == client && c.lookup == lookup && c.roundTripMs == roundTripMs) return &c;
    }
    return nullptr;
}

std::string DelayedSection(const std::vector<DelayedCase>& cases) {
    // With no cases the whole section goes, heading included, so Report can append the result
    // without a test.
    if (cases.empty()) return "";
    std::string md =
        "\n## Over a delayed link (round trips per lookup)\n\n"
        "The delaying proxy on loopback holds every byte of the control and data connections "
        "back for half the round-trip time in each direction, and lets each new connection "
        "reach the server one and a half round trips after the client connected (the "
        "handshake). Round trips: what the delay adds to the median wall time of a lookup "
        "(against the same lookup through the proxy without delay, the baseline), divided by "
        "the round-trip time. `TOVGetGroupList` lists 45 "
        "records of the primary kind and 3 of the secondary kind. Plot: `delayed.png`.\n\n";
    // Three fixed columns, then two for each round-trip time. The separator loop below runs over
    // the same array, so adding a time to kRoundTripsMs widens the header, the separator and the
    // rows alike.
    md += "| Lookup | Client | Baseline ms |";
    for (const double rtt : kRoundTripsMs) md += Format(" %.0f ms: round trips | wall ms |", rtt);
    md += "\n|---|---|---:|";
    for (size_t i = 0; i < std::size(kRoundTripsMs); ++i) md += "---:|---:|";
    md += "\n";
    // Each pair of lookup and client gets a row even when it has no case; its cells are then
    // dashes.
    for (const LookupKind lookup : kLookups) {
        for (const LinkClient client : kLinkClients) {
            // The baseline column is taken from the case with the first round-trip time alone. If
            // that case is absent the column shows a dash, even when later times were measured.
            const DelayedCase* first = FindDelayed(cases, client, lookup, kRoundTripsMs[0]);
            // The string made by the inner Format lives until the end of the whole statement, so
            // its c_str() is still valid when the outer Format reads it.
            md += Format("| %s | %s | %s |", LookupName(lookup), LinkClientName(client),
                         first ? Format("%.1f", first->baselineWallMs).c_str() : "–");
            for (const double rtt : kRoundTripsMs) {
                const DelayedCase* c = FindDelayed(cases, client, lookup, rtt);
                md += c ? Format(" %.1f | %.1f |%s", c->RoundTrips(), c->medianWallMs,
                                 c->failures ? " FAILED" : "")
                        : std::string(" – | – |");
            }
            md += "\n";
        }
    }
    md +=
        "\nTargets with pipelining: `TOVGetAddress` at most 5 round trips, the 45 + 3 "
        "listing at most 11, at 10 and 50 ms (at 1 ms the proxy's own timing, about "
        "0.1 ms per hop, is a tenth of a round trip each time).\n\n";
    md += "| Round trip | `TOVGetAddress` (≤ 5) | 45 + 3 listing (≤ 11) |\n|---|---|---|\n";
    for (const double rtt : kRoundTripsMs) {
        // The targets are set for 10 ms and above; at 1 ms the proxy's own timing weighs too much
        // in the figure.
        if (rtt < 10) continue;
        md += Format("| %.0f ms |", rtt);
        // The limits are the ones named in the table's heading, so both places must change
        // together. With a limit of 5, a figure of 5.4 round trips is below 5.5 and counts as met,
        // while 5.6 is missed.
        for (const auto& [lookup, limit] :
             {std::pair{LookupKind::Address, 5.0}, std::pair{LookupKind::Group, 11.0}}) {
            // The targets judge the pipelined library client alone; the other clients appear just
            // in the table above.
            const DelayedCase* c = FindDelayed(cases, LinkClient::LibraryPipelined, lookup, rtt);
            // Rounded to the nearest whole round trip: the measured figure
            // carries the timing noise of the machine.
            md += c ? Format(" %.1f %s |", c->RoundTrips(),
                             c->RoundTrips() < limit + 0.5 ? "met" : "**missed**")
                    : std::string(" – |");
        }
        md += "\n";
    }
    return md;
}

// One table row per entry, in the order given. As in DelayedSection, an empty list yields an empty
// string and so no heading.
std::string LoadSection(const std::vector<LoadCost>& costs) {
    if (costs.empty()) return "";
    std::string md =
        "\n## Loading the library into a C host\n\n"
        "A C program that loads the library with `dlopen`, finds both exports and exits "
        "(`tov_c_host`), started afresh for every run; medians. Load: the time of `dlopen` and "
        "`dlsym`. Process: from the start of the host to its exit. Memory added: resident "
        "memory after the load less before it. Peak: the host's peak resident memory (`VmHWM`).\n\n"
        "| Host loads | Needs | Runs | Load µs | Process µs | Memory added kB | Peak kB |\n"
        "|---|---|---:|---:|---:|---:|---:|\n";
    for (const LoadCost& c : costs) {
        md += Format("| %s | %s | %d | %.1f | %.1f | %.0f | %.0f |%s\n", c.library.c_str(),
                     c.needed.c_str(), c.runs, c.loadUs, c.processUs, c.addedKb, c.maxRssKb,
                     c.failures ? Format(" %d FAILED", c.failures).c_str() : "");
    }
    return md;
}

// Gives the first row with this variant, lookup and client, or null when that combination was not
// measured. Callers must test the result, and must not keep it beyond a change to rows.
const Row* Find(const std::vector<Row>& rows, const std::string& variant, LookupKind lookup,
                ClientKind client) {
    for (const Row& r : rows) {
        if (r.variant == variant && r.lookup == lookup && r.client == client) return &r;
    }
    return nullptr;
}

// A quotient with two decimals, or a dash. The test on b keeps a zero out of the division, and
// together the tests keep out the -1 that marks system calls as not counted: 120 and 100 give
// "1.20", while -1 and 100 give a dash.
std::string Ratio(double a, double b) { return b > 0 && a >= 0 ? Format("%.2f", a / b) : "–"; }

}  // namespace

// The per-lookup and target tables are written with their headers even when there are no rows,
// while the later sections appear only when they have data.
std::string Report(const Settings& settings, const Results& results) {
    const std::vector<Variant>& variants = results.variants;
    const std::vector<Row>& rows = results.rows;
    const std::vector<ScalePoint>& scale = results.scale;
    const std::vector<Throughput>& throughput = results.throughput;
    std::string md;
    md += "# Benchmark results\n\n";
    // The two spaces before the newline are a Markdown line break; without them this line and the
    // next would run together.
    md += "Machine: " + MachineLine() + ".  \n";
    // The client's CPU decides for both: at -1 nothing was pinned and the sentence is left out.
    if (results.cpus.client >= 0) {
        md += Format(
            "Single-client measurements: client on CPU %d, server on CPU %d; the "
            "throughput runs use every CPU.  \n",
            results.cpus.client, results.cpus.server);
    }
    md += Format(
        "Loopback only. Per client and case at most %ld lookups in at most %.1f s, in "
        "five interleaved rounds. Wall time per lookup: median and 10th–90th "
        "percentile. CPU: the client process's user + system time per lookup. System "
        "calls: `strace -f -c`, the difference between two bounded runs. Server CPU: "
        "the benchmark server's own user + system time per lookup.\n\n",
        settings.lookups, settings.seconds);
    md += "Server variants:\n\n";
    for (const Variant& v : variants) {
        md += "- **" + v.name + "** (" + v.address + ":21";
        for (const auto& a : v.serverArgs) md += " " + a;
        md += ")\n";
    }
    md += "\n## Per lookup\n\n";
    md +=
        "| Server | Lookup | Client | Lookups | Wall median µs | Wall p10–p90 µs | CPU µs | "
        "Syscalls | Server CPU µs | Wall × minimal | CPU × minimal | CPU × libcurl | "
        "Syscalls × minimal | Note |\n";
    md += "|---|---|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---|\n";
    for (const Row& r : rows) {
        // The reference rows share this row's server and lookup, so ratios never mix variants. The
        // minimal client's own row finds itself and shows 1.00 wherever its figure is above zero.
        const Row* minimal = Find(rows, r.variant, r.lookup, ClientKind::Minimal);
        const Row* curl = Find(rows, r.variant, r.lookup, ClientKind::Curl);
        std::string note;
        // Slow lookups are put down to the libcurl stall for that client alone; the other clients'
        // long lookups get no such note.
        if (r.client == ClientKind::Curl && r.m.Stalled() > 0) {
            note = Format("libcurl stalled about 200 ms after PASV in %ld of %ld lookups",
                          r.m.Stalled(), r.m.lookups);
        }
        if (r.m.serverEofTimeouts > 0) {
            // The separator is added only when an earlier remark is present, so a note never
            // starts with "; ".
            note += (note.empty() ? "" : "; ") +
                    Format("server waited out %ld data connections", r.m.serverEofTimeouts);
        }
        if (r.m.failures > 0)
            note += (note.empty() ? "" : "; ") + Format("%ld FAILED", r.m.failures);
        // The arguments must follow the column order of the header above. The temporary strings
        // behind the c_str() calls last until this statement ends, which is long enough for Format
        // to copy them.
        md += Format(
            "| %s | %s | %s | %ld | %.1f | %.1f–%.1f | %.1f | %s | %.1f | %s | %s | %s | "
            "%s | %s |\n",
            r.variant.c_str(), LookupName(r.lookup), ClientName(r.client), r.m.lookups,
            r.m.MedianWall(), Percentile(r.m.wallUs, 0.1), Percentile(r.m.wallUs, 0.9),
            r.m.CpuPerLookup(), r.m.syscalls >= 0 ? Format("%.1f", r.m.syscalls).c_str() : "–",
            r.m.ServerCpuPerLookup(),
            minimal ? Ratio(r.m.MedianWall(), minimal->m.MedianWall()).c_str() : "–",
            minimal ? Ratio(r.m.CpuPerLookup(), minimal->m.CpuPerLookup()).c_str() : "–",
            curl ? Ratio(r.m.CpuPerLookup(), curl->m.CpuPerLookup()).c_str() : "–",
            minimal ? Ratio(r.m.syscalls, minimal->m.syscalls).c_str() : "–", note.c_str());
    }

    md += "\n## Targets for `TOVGetAddress`\n\n";
    md +=
        "Where libcurl stalls on a 227 answered at once, its CPU figure includes the stall; "
        "the fair comparison with libcurl is the server that holds the 227 back.\n\n";
    md +=
        "| Server | CPU × minimal (≤ 1.15) | CPU × libcurl (≤ 0.40) | Wall × minimal (≤ 1.10) | "
        "Syscalls × minimal (≤ 1.25) |\n|---|---|---|---|---|\n";
    for (const Variant& v : variants) {
        const Row* lib = Find(rows, v.name, LookupKind::Address, ClientKind::Library);
        const Row* minimal = Find(rows, v.name, LookupKind::Address, ClientKind::Minimal);
        const Row* curl = Find(rows, v.name, LookupKind::Address, ClientKind::Curl);
        // A server needs all three clients measured for the address lookup; with one missing it
        // gets no line at all.
        if (!lib || !minimal || !curl) continue;
        // Judges the exact ratio but prints it rounded, so 115.1 against 100 with a limit of 1.15
        // reads "1.15" and is still missed. There is no allowance here like the half round trip in
        // the delayed-link targets. A reference of 0 or a count of -1 gives a dash without a
        // verdict.
        auto cell = [](double a, double b, double limit) {
            if (!(a >= 0 && b > 0)) return std::string("–");
            const double r = a / b;
            return Format("%.2f %s", r, r <= limit ? "met" : "**missed**");
        };
        // The stall remark follows the CPU ratio against libcurl, as that is the cell whose
        // reference the stall inflates.
        md += "| " + v.name + " | " + cell(lib->m.CpuPerLookup(), minimal->m.CpuPerLookup(), 1.15) +
              " | " + cell(lib->m.CpuPerLookup(), curl->m.CpuPerLookup(), 0.40) +
              (curl->m.Stalled() > 0 ? " (libcurl stalled)" : "") + " | " +
              cell(lib->m.MedianWall(), minimal->m.MedianWall(), 1.10) + " | " +
              cell(lib->m.syscalls, minimal->m.syscalls, 1.25) + " |\n";
    }

    // Guards the use of variants[0]: the table covers the first server variant alone.
    if (!variants.empty()) {
        md += "\n## System calls per lookup by name (`TOVGetAddress`, server " + variants[0].name +
              ")\n\n| System call | library | minimal | libcurl |\n|---|---:|---:|---:|\n";
        // Used as a sorted set: the keys are the names seen with at least one client, and the
        // value 1 is never read. A call made by one client alone still gets a row, with dashes for
        // the others.
        std::map<std::string, int> names;
        for (ClientKind c : kClients) {
            if (const Row* r = Find(rows, variants[0].name, LookupKind::Address, c)) {
                for (const auto& [name, calls] : r->m.syscallsByName) names[name] = 1;
            }
        }
        for (const auto& [name, unused] : names) {
            md += "| " + name + " |";
            for (ClientKind c : kClients) {
                const Row* r = Find(rows, variants[0].name, LookupKind::Address, c);
                // Without a row there is no map to search, so the iterator is an empty
                // placeholder. The test of r comes first in the condition below and keeps that
                // placeholder from being compared or read.
                auto it =
                    r ? r->m.syscallsByName.find(name) : decltype(r->m.syscallsByName.end()){};
                md += (r && it != r->m.syscallsByName.end()) ? Format(" %.1f |", it->second)
                                                             : std::string(" – |");
            }
            md += "\n";
        }
    }

    if (!scale.empty()) {
        md +=
            "\n## Scaling of a group listing (library, `RunGroupListing` with a counting "
            "sink, server fast)\n\n";
        md +=
            "| Records | Listings | Wall median ms | Wall µs per record | vs 1,000 | Client CPU µs "
            "per record | Server CPU µs per record |\n|---:|---:|---:|---:|---:|---:|---:|\n";
        // The first point is the reference for the table, and the text calls it the 1,000-record
        // figure, so that size must come first in scale. Its record count must not be zero.
        const double base = scale[0].wallUs / scale[0].records;
        bool flat = true;
        for (const ScalePoint& p : scale) {
            const double perRecord = p.wallUs / p.records;
            const double vs = perRecord / base;
            // One size outside the band is enough to miss the target, and the edges 0.75 and 1.25
            // still pass. With 2,000 µs for 1,000 records the base is 2.0; 26,000 µs for 10,000
            // records is 2.6 per record, so vs is 1.30 and the target is missed.
            if (vs < 0.75 || vs > 1.25) flat = false;
            md += Format("| %d | %d | %.2f | %.3f | %.2f | %.3f | %.3f |%s\n", p.records,
                         p.listings, p.wallUs / 1000, perRecord, vs, p.cpuUs / p.records,
                         p.serverCpuUs / p.records, p.ok ? "" : " FAILED");
        }
        md += Format(
            "\nTime per record within ±25%% of the 1,000-record figure at every size: %s. "
            "Plot: `scaling.png`.\n",
            flat ? "met" : "**missed**");
    }

    if (!throughput.empty()) {
        md += "\n## Throughput, 16 clients at once (`TOVGetAddress` in 16 threads)\n\n";
        md +=
            "| Server | Lookups/s | Lookups | Failures | Seconds | Server CPU µs per lookup |\n"
            "|---|---:|---:|---:|---:|---:|\n";
        // The rate is lookups over elapsed seconds: 48,000 in 3.0 s print as 16000. A server CPU
        // figure of -1 means it was not measured and becomes a dash.
        for (const Throughput& t : throughput) {
            md += Format(
                "| %s | %.0f | %ld | %ld | %.1f | %s |\n", t.server.c_str(),
                static_cast<double>(t.lookups) / t.seconds, t.lookups, t.failures, t.seconds,
                t.serverCpuPerLookup >= 0 ? Format("%.1f", t.serverCpuPerLookup).c_str() : "–");
        }
    }
    // Both calls return an empty string when their part was not run, so they need no test here.
    md += DelayedSection(results.delayed);
    md += LoadSection(results.load);
    return md;
}

// Replaces a file that already exists, but does not create a directory, so the one in path must be
// there. A failed open is reported on stderr and not to the caller, which goes on with its other
// files.
void WriteFile(const std::string& path, const std::string& text) {
    if (FILE* f = std::fopen(path.c_str(), "w")) {
        (void)std::fputs(text.c_str(), f);
        (void)std::fclose(f);
    } else {
        (void)std::fprintf(stderr, "cannot write %s\n", path.c_str());
    }
}
// Figures are divided by the record count, so linear scaling plots as a flat line: 2,000 µs for
// 1,000 records gives 2.0000. The heading starts with #, which gnuplot skips as a comment.
std::string ScalingData(const std::vector<ScalePoint>& scale) {
    std::string dat =
        "# records  wall_us_per_record  client_cpu_us_per_record  "
        "server_cpu_us_per_record\n";
    for (const ScalePoint& p : scale) {
        dat += Format("%d %.4f %.4f %.4f\n", p.records, p.wallUs / p.records, p.cpuUs / p.records,
                      p.serverCpuUs / p.records);
    }
    return dat;
}

std::string DelayedData(const std::vector<DelayedCase>& cases) {
    std::string dat;
    for (const LinkClient client : kLinkClients) {
        dat += Format(
            "# %s\n# rtt_ms  address_round_trips  listing_round_trips  address_ms  "
            "listing_ms\n",
            LinkClientName(client));
        for (const double rtt : kRoundTripsMs) {
            const DelayedCase* a = FindDelayed(cases, client, LookupKind::Address, rtt);
            const DelayedCase* g = FindDelayed(cases, client, LookupKind::Group, rtt);
            // A line needs both lookups. Leaving out the whole line when one is missing keeps the
            // later columns from moving into the wrong place.
            if (!a || !g) continue;
            dat += Format("%.0f %.3f %.3f %.3f %.3f\n", rtt, a->RoundTrips(), g->RoundTrips(),
                          a->medianWallMs, g->medianWallMs);
        }
        // The last line has already ended, so this adds two empty lines. Gnuplot needs both to
        // start a new block; a single one would merely break the curve.
        dat += "\n\n";  // one gnuplot data block per client
    }
    return dat;
}

}  // namespace tov::bench
