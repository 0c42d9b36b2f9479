// tov_store_bench: the cost of one request to tovdird's store, by the fields
// it carries and where in its matches its page starts, over a database file
// of 100,000 records. Each request should cost a few index seeks whatever it
// asks for; "steps" is SQLite's count of virtual machine steps per request,
// which does not depend on the machine.
//
//   tov_store_bench [--benchmark_filter=...]   (any Google Benchmark option)
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "server/records/record_import.h"
#include "server/store/sqlite/sqlite_store.h"

namespace tov::server {
namespace {

constexpr int kRecords = 100'000;
constexpr int kNames = 100;  // 1,000 records under each name
constexpr int kKeys = 10;
constexpr int kExtras = 1000;

void Put(char* field, size_t width, const std::string& text) {
    (void)std::snprintf(field, width, "%s", text.c_str());
}

// Record i: name n-(i % 100), key k-(i % 10), a unique id, extra e-(i % 1000);
// every tenth record is of the secondary kind.
KindedRecord MakeRecord(int i) {
    KindedRecord r{};
    r.kind = i % 10 == 9 ? QK_SECONDARY : QK_PRIMARY;
    Put(r.record.Name, sizeof r.record.Name, "n-" + std::to_string(i % kNames));
    Put(r.record.Key32, sizeof r.record.Key32, "k-" + std::to_string(i % kKeys));
    Put(r.record.Id24, sizeof r.record.Id24, "id-" + std::to_string(i));
    Put(r.record.Extra16, sizeof r.record.Extra16, "e-" + std::to_string(i % kExtras));
    Put(r.record.Address, sizeof r.record.Address, "10.0.0." + std::to_string(i % 250));
    Put(r.record.Text256, sizeof r.record.Text256, "record " + std::to_string(i));
    return r;
}

// The database, built once per run in the temporary directory.
class Directory {
public:
    static Directory& Get() {
        static Directory directory;
        return directory;
    }
    SqliteStore& Store() { return *m_store; }
    double buildSeconds = 0;

private:
    Directory() {
        const std::string path = "/tmp/tov-store-bench-" + std::to_string(getpid()) + ".sqlite";
        m_path = path;
        std::vector<KindedRecord> records;
        records.reserve(kRecords);
        for (int i = 0; i < kRecords; ++i) records.push_back(MakeRecord(i));
        std::string error;
        m_store = SqliteStore::Open(path, error);
        const auto start = std::chrono::steady_clock::now();
        if (m_store == nullptr || !StoreRecords(*m_store, records, error)) {
            (void)std::fprintf(stderr, "cannot build the directory: %s\n", error.c_str());
            std::exit(1);
        }
        buildSeconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        (void)std::fprintf(stderr, "built %d records in %.1f s\n", kRecords, buildSeconds);
    }
    ~Directory() {
        m_store.reset();
        for (const char* suffix : {"", "-wal", "-shm"})
            (void)std::remove((m_path + suffix).c_str());
    }

    std::string m_path;
    std::unique_ptr<SqliteStore> m_store;
};

struct Request {
    DirRecord query{};
    int32_t flags = 0;
    int32_t start = 0;
};

// One request shape: what it carries, and a page of `count` at `start`.
void RunRequest(benchmark::State& state, const Request& request, int32_t count) {
    SqliteStore& store = Directory::Get().Store();
    DirectoryPage page;
    std::string error;
    int64_t steps = 0;
    for (auto _ : state) {  // NOLINT(clang-analyzer-deadcode.DeadStores): the loop's idiom
        if (!store.FindPage(QK_PRIMARY, request.query, request.flags, request.start, count, page,
                            error)) {
            state.SkipWithError(error.c_str());
            break;
        }
        steps += store.LastFindSteps();
        benchmark::DoNotOptimize(page.records.data());
    }
    state.counters["total"] = page.total;
    state.counters["records"] = static_cast<double>(page.records.size());
    state.counters["steps"] =
        benchmark::Counter(static_cast<double>(steps), benchmark::Counter::kAvgIterations);
}

// Address lookups of records spread over the whole directory, as many
// clients make them: each reads pages that the one before did not.
void RandomAddressLookups(benchmark::State& state) {
    SqliteStore& store = Directory::Get().Store();
    DirectoryPage page;
    std::string error;
    uint32_t next = 12345;
    for (auto _ : state) {  // NOLINT(clang-analyzer-deadcode.DeadStores): the loop's idiom
        next = next * 1664525u + 1013904223u;
        const KindedRecord wanted = MakeRecord(static_cast<int>(next % kRecords));
        if (!store.FindPage(wanted.kind, wanted.record, QF_ID24 | QF_KEY32, 0, 1, page, error) ||
            page.records.size() != 1) {
            state.SkipWithError("a record was not found");
            break;
        }
    }
}

Request Carrying(int32_t flags, int32_t start) {
    Request r;
    const KindedRecord sample = MakeRecord(kRecords - 12);  // a late primary record
    r.query = sample.record;
    r.flags = flags;
    r.start = start;
    return r;
}

void Register() {
    benchmark::RegisterBenchmark("id+key of records all over the directory", RandomAddressLookups);
    struct Shape {
        const char* name;
        int32_t flags;
        int32_t lastStart;  // the last match of the shape, for the late page
    };
    // Totals of the sample record's shapes among the primary records.
    const Shape shapes[] = {
        {"id+key (address lookup)", QF_ID24 | QF_KEY32, 0},
        {"name (group listing)", QF_NAME, 999},
        {"no field (whole kind)", 0, 89'999},
        {"key alone", QF_KEY32, 9'999},
        {"extra16 alone", QF_EXTRA16, 99},
        {"name+key", QF_NAME | QF_KEY32, 999},
        {"name+extra16", QF_NAME | QF_EXTRA16, 99},
        {"all five fields", QF_NAME | QF_KEY32 | QF_ID24 | QF_EXTRA16 | QF_TEXT16B, 0},
    };
    for (const Shape& shape : shapes) {
        for (const bool late : {false, true}) {
            for (const int32_t count : {1, 20}) {
                const Request request = Carrying(shape.flags, late ? shape.lastStart : 0);
                const std::string name = std::string(shape.name) +
                                         (late ? " last page" : " first page") + " count " +
                                         std::to_string(count);
                benchmark::RegisterBenchmark(name.c_str(), [request, count](benchmark::State& s) {
                    RunRequest(s, request, count);
                });
            }
        }
    }
}

}  // namespace
}  // namespace tov::server

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    tov::server::Register();
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
