// Many threads calling both exports at once against the reference server,
// every result checked; the byte-order probe first used by several threads
// at the same moment; no descriptor left behind.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "DllTovFtpCtrl.h"
#include "query/field_codec.h"
#include "tests/robustness/call_harness.h"
#include "tests/support/child_process.h"

namespace tov::test {
namespace {

constexpr const char* kServerAddress = "127.0.7.250";
constexpr int kThreads = 40;
constexpr int kRoundsPerThread = 16;  // five calls per round
constexpr int kCallsPerRound = 5;

// Lets every thread go at the same moment.
class StartLine {
public:
    explicit StartLine(int parties) : m_waiting(parties) {}
    void ArriveAndWait() {
        std::unique_lock<std::mutex> lock(m_mutex);
        if (--m_waiting == 0) {
            m_cv.notify_all();
        } else {
            m_cv.wait(lock, [this] { return m_waiting == 0; });
        }
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_cv;
    int m_waiting;
};

// tovdird --demo as a child process, stopped when this goes out of scope.
class ReferenceServer {
public:
    bool Start(uint16_t port) {
        m_port = port;
        const std::string listen = std::string(kServerAddress) + ":" + std::to_string(port);
        // Every caller connects from the same address.
        if (!m_process.Start({TOVDIRD_PATH, "--demo", "--listen", listen, "--max-clients", "512",
                              "--max-per-address", "512"})) {
            return false;
        }
        // Ready once it accepts a connection; bounded wait.
        for (int attempt = 0; attempt < 200; ++attempt) {
            if (Accepts()) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return false;
    }

private:
    bool Accepts() const {
        int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_port = htons(m_port);
        ::inet_pton(AF_INET, kServerAddress, &sa.sin_addr);
        const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
        ::close(fd);
        return ok;
    }

    tov::test::ChildProcess m_process;  // stops the server with the object
    uint16_t m_port = 0;
};

// A text field read bounded by its width, as a host reads it.
template <size_t Width>
bool FieldIs(const char (&field)[Width], const char* text) {
    return std::string(field, strnlen(field, Width)) == text;
}

// The calls of one round, against the sample directory.
struct Caller {
    std::vector<GroupEntry> entries = std::vector<GroupEntry>(64);

    static int Address(const char* id, const char* key, char* out) {
        return TOVGetAddress(kServerAddress, id, key, out);
    }
    int Group(const char* name, int* count) {
        return TOVGetGroupList(kServerAddress, name, count, entries.data());
    }

    // Returns the first thing that went wrong, or an empty string.
    std::string Round() {
        char address[25];
        if (Address("gw-01", "alpha", address) != TOV_RESULT_OK ||
            std::strcmp(address, "192.0.2.10") != 0) {
            return "gw-01: primary address";
        }
        if (Address("vault-2", "beta", address) != TOV_RESULT_OK ||
            std::strcmp(address, "198.51.100.20") != 0) {
            return "vault-2: secondary address";
        }
        std::memset(address, 0x5A, sizeof address);
        if (Address("nobody", "none", address) != TOV_RESULT_FAILED || address[0] != 0x5A) {
            return "nobody: expected result 2 with the buffer untouched";
        }
        int count = -1;
        if (Group("lab", &count) != TOV_RESULT_OK || count != 48) return "lab: 48 entries";
        if (!FieldIs(entries[0].Id24, "LAB-01") || !FieldIs(entries[44].Id24, "LAB-45") ||
            !FieldIs(entries[45].Id24, "LAB-SPARE-1") ||
            !FieldIs(entries[47].Address, "10.21.0.3")) {
            return "lab: entries out of order or wrong";
        }
        count = -1;
        if (Group("backup", &count) != TOV_RESULT_OK || count != 2 ||
            !FieldIs(entries[0].Name, "backup")) {
            return "backup: 2 secondary entries";
        }
        return std::string();
    }
};

TEST(Concurrency, ManyThreadsCallBothExports) {
    // Before anything else in this process: the first uses of the byte order
    // all at once, on many threads, must agree on the wire bytes.
    {
        constexpr int kProbeThreads = 16;
        StartLine start(kProbeThreads);
        std::atomic<int> wrong{0};
        std::vector<std::thread> threads;
        threads.reserve(kProbeThreads);
        for (int t = 0; t < kProbeThreads; ++t) {
            threads.emplace_back([&] {
                start.ArriveAndWait();
                uint8_t bytes[4];
                uint32_t pos = 0;
                tov::PutInt32(bytes, pos, 0x12345678);
                int32_t back = 0;
                pos = 0;
                tov::GetInt32(bytes, pos, back);
                if (bytes[0] != 0x78 || bytes[3] != 0x12 || back != 0x12345678 ||
                    tov::HostByteOrder() != tov::BO_LITTLE_ENDIAN) {
                    ++wrong;
                }
            });
        }
        for (std::thread& t : threads) t.join();
        EXPECT_EQ(wrong.load(), 0);
    }

    const bool exports = CanBindPort21(kServerAddress);
    if (!exports) GTEST_SKIP() << "port 21 on " << kServerAddress << " is not ours to bind here";
    const int descriptorsBefore = CountOpenDescriptors();
    std::atomic<long> calls{0};
    std::vector<std::string> failures;
    {
        ReferenceServer server;
        ASSERT_TRUE(server.Start(21)) << "tovdird did not start";
        StartLine start(kThreads);
        std::mutex lock;
        std::vector<std::thread> threads;
        threads.reserve(kThreads);
        for (int t = 0; t < kThreads; ++t) {
            threads.emplace_back([&] {
                Caller caller;
                start.ArriveAndWait();
                for (int round = 0; round < kRoundsPerThread; ++round) {
                    std::string problem = caller.Round();
                    calls += kCallsPerRound;
                    if (!problem.empty()) {
                        std::lock_guard<std::mutex> guard(lock);
                        failures.push_back(problem);
                    }
                }
            });
        }
        for (std::thread& t : threads) t.join();
    }
    std::printf("%ld calls on %d threads\n", calls.load(), kThreads);
    EXPECT_EQ(calls.load(), static_cast<long>(kThreads) * kRoundsPerThread * kCallsPerRound);
    for (size_t i = 0; i < failures.size() && i < 20; ++i) ADD_FAILURE() << failures[i];
    EXPECT_TRUE(failures.empty()) << failures.size() << " rounds went wrong";
    EXPECT_EQ(CountOpenDescriptors(), descriptorsBefore);
}

}  // namespace
}  // namespace tov::test
