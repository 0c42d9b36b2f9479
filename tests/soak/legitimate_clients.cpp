/*
 * Runs threads that put a fixed table of questions to the loaded library and compare each answer
 * with the expected one. RunUntil starts the threads, Client walks the table and times each call,
 * and CallCase asks one question and returns a text when the answer is wrong. CallCase also says
 * whether an outage could explain the wrong answer; Client then decides by the call's times
 * whether to excuse it or pass it to Fail. Counters are atomics, while the outage, the failures
 * and the latencies are guarded by m_mutex. LoadLibrary must have filled the calls before a client
 * runs.
 */
#include "tests/soak/legitimate_clients.h"

#include <dlfcn.h>

#include <cstring>

namespace tov::soak {
namespace {

constexpr size_t kFailuresKept = 10;

// What the sample directory (tovdird --demo) holds for a few questions.
struct AddressCase {
    const char* id;
    const char* key;
    const char* address;    // nullptr: none held
    const char* secondary;  // held under the secondary kind too, or nullptr
};
// clang-format off
constexpr AddressCase kAddresses[] = {
    {"gw-01",     "alpha",    "192.0.2.10",    "198.51.100.10"},  // the primary kind wins
    {"vault-2",   "beta",     "198.51.100.20", nullptr},
    {"lab-45",    "bench-45", "10.20.0.45",    nullptr},
    {"printer-7", "gamma",    "192.0.2.27",    nullptr},
    {"gw-01",     "wrong",    nullptr,         nullptr},
};
// clang-format on
struct GroupCase {
    const char* name;
    int count;
    const char* firstId;  // as listings give ids: upper-cased
    const char* lastAddress;
};
constexpr GroupCase kGroups[] = {
    {"lab", 48, "LAB-01", "10.21.0.3"},  // three pages of the primary kind, one of the secondary
    {"backup", 2, "VAULT-2", "198.51.100.30"},
    {"office", 3, "GW-01", "198.51.100.10"},
};
// Cases are numbered through both tables: 0 to 4 are kAddresses, 5 to 7 are kGroups.
constexpr size_t kCases = std::size(kAddresses) + std::size(kGroups);
// The size of the array handed to getGroupList; it must hold the largest group above, 48 entries.
constexpr int kMostEntries = 64;

// The fields of a GroupEntry have a fixed width, so the length is bounded by it in case a full
// field has no terminator.
std::string Field(const char* field, size_t width) {
    return std::string(field, strnlen(field, width));
}

}  // namespace

bool LoadLibrary(const std::string& path, LibraryCalls& calls, std::string& error) {
    void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
        error = dlerror();
        return false;
    }
    calls.getAddress = reinterpret_cast<decltype(calls.getAddress)>(dlsym(handle, "TOVGetAddress"));
    calls.getGroupList =
        reinterpret_cast<decltype(calls.getGroupList)>(dlsym(handle, "TOVGetGroupList"));
    // A missing export leaves a null pointer, which the check below turns into an error before a
    // client could call it.
    calls.getLastFailure =
        reinterpret_cast<decltype(calls.getLastFailure)>(dlsym(handle, "TOVGetLastFailure"));
    if (calls.getAddress == nullptr || calls.getGroupList == nullptr ||
        calls.getLastFailure == nullptr) {
        error = path + " lacks an export";
        return false;
    }
    return true;
}

LegitimateClients::LegitimateClients(const LibraryCalls& calls, std::string server, int clients)
    : m_library(calls), m_server(std::move(server)), m_clients(clients) {}

LegitimateClients::~LegitimateClients() = default;

void LegitimateClients::RunUntil(Clock::time_point end, int rounds) {
    std::vector<std::thread> threads;
    for (int i = 0; i < m_clients; ++i) {
        threads.emplace_back([this, i, end, rounds] { Client(i, end, rounds); });
    }
    for (std::thread& thread : threads) thread.join();
}

// May be called while clients run. The default outage begins at the clock's maximum, which no call
// reaches, so nothing is excused until this is called.
void LegitimateClients::SetOutage(Outage outage) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_outage = outage;
}

int64_t LegitimateClients::Failures() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_failures;
}

std::vector<std::string> LegitimateClients::FirstFailures() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_firstFailures;
}

std::vector<double> LegitimateClients::Latencies() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_latencies;
}

void LegitimateClients::Client(int index, Clock::time_point end, int rounds) {
    // Kept local so that clients don't contend for the mutex on each call; Latencies() therefore
    // gains a client's figures only when that client has finished.
    std::vector<double> latencies;
    const size_t first = static_cast<size_t>(index);
    // With one round, client 3 asks n = 3 to 10, which modulo 8 is cases 3 to 7 and then 0 to 2:
    // each case once. With rounds given, `end` is ignored.
    const size_t last = first + static_cast<size_t>(rounds) * kCases;
    // Each client starts at another case, so that all of them are asked at once.
    for (size_t n = first; rounds > 0 ? n < last : Clock::now() < end; ++n) {
        const Clock::time_point began = Clock::now();
        Excuse excuse = Excuse::None;
        const std::string wrong = CallCase(n % kCases, excuse);
        const Clock::time_point ended = Clock::now();
        latencies.push_back(std::chrono::duration<double, std::milli>(ended - began).count());
        // Counts excused and failed calls too.
        ++m_calls;
        if (excuse != Excuse::None) {
            std::unique_lock<std::mutex> lock(m_mutex);
            // True when the call and the outage overlap at all: a call from 9.8 s to 10.4 s is
            // excused by an outage from 10 s to 15 s. While the outage's end is still at its
            // maximum, any call that ends after its beginning is excused.
            const bool excused = began <= m_outage.end && ended >= m_outage.begin;
            lock.unlock();
            if (excused) {
                ++(excuse == Excuse::Unavailable ? m_unavailable : m_fellBack);
                continue;
            }
        }
        // An excuse outside the outage lands here as well: CallCase sets one only together with a
        // text, so the call counts as a failure.
        if (!wrong.empty()) Fail(wrong);
    }
    std::lock_guard<std::mutex> lock(m_mutex);
    m_latencies.insert(m_latencies.end(), latencies.begin(), latencies.end());
}

std::string LegitimateClients::CallCase(size_t n, Excuse& excuse) {
    char reason[256] = {};
    const auto failure = [&](const std::string& call, int result) {
        const int code = m_library.getLastFailure(reason, sizeof reason);
        // All three must hold for the outage to count as the reason; any other failure stays a
        // failure even during the outage.
        if (result == TOV_RESULT_FAILED && code == TOV_FAILURE_QUERY_REFUSED &&
            std::strstr(reason, "451") != nullptr) {
            excuse = Excuse::Unavailable;
        }
        return call + ": result " + std::to_string(result) + ", reason " + std::to_string(code) +
               " (" + reason + ")";
    };
    if (n < std::size(kAddresses)) {
        const AddressCase& c = kAddresses[n];
        const std::string call = std::string("TOVGetAddress ") + c.id + "/" + c.key;
        char address[25] = {};
        const int result = m_library.getAddress(m_server.c_str(), c.id, c.key, address);
        // The wrong key must fail with "not found" exactly. A call that succeeds here is reported
        // too, with its result in the text.
        if (c.address == nullptr) {
            if (result == TOV_RESULT_FAILED &&
                m_library.getLastFailure(reason, sizeof reason) == TOV_FAILURE_NOT_FOUND) {
                return "";
            }
            return failure(call + " (none held)", result);
        }
        if (result != TOV_RESULT_OK) return failure(call, result);
        if (std::strcmp(address, c.address) != 0) {
            if (c.secondary != nullptr && std::strcmp(address, c.secondary) == 0) {
                excuse = Excuse::FellBack;
            }
            return call + ": " + address + " instead of " + c.address;
        }
        return "";
    }
    const GroupCase& c = kGroups[n - std::size(kAddresses)];
    const std::string call = std::string("TOVGetGroupList ") + c.name;
    GroupEntry entries[kMostEntries] = {};
    // Starts at a value no group has, so a call that reports success without setting the count is
    // caught below.
    int count = -1;
    const int result = m_library.getGroupList(m_server.c_str(), c.name, &count, entries);
    if (result != TOV_RESULT_OK) return failure(call, result);
    // This check must come before the entries are read: once it passes, count - 1 is a valid
    // index, since each expected count is at least 2.
    if (count != c.count) {
        return call + ": " + std::to_string(count) + " entries instead of " +
               std::to_string(c.count);
    }
    const std::string firstId = Field(entries[0].Id24, sizeof entries[0].Id24);
    const std::string lastAddress =
        Field(entries[count - 1].Address, sizeof entries[count - 1].Address);
    // The count and both ends of the list stand for the whole; entries in between are not
    // compared.
    if (firstId != c.firstId || lastAddress != c.lastAddress) {
        return call + ": first id " + firstId + ", last address " + lastAddress;
    }
    return "";
}

void LegitimateClients::Fail(const std::string& what) {
    std::lock_guard<std::mutex> lock(m_mutex);
    ++m_failures;
    // The count goes on rising after the first ten texts are kept.
    if (m_firstFailures.size() < kFailuresKept) m_firstFailures.push_back(what);
}

}  // namespace tov::soak
