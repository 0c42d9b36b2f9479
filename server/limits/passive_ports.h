// The ports passive listeners take: a range given by the operator (which a
// firewall can open), so that no PASV makes the kernel search for a free
// port, and no two listeners of this server share one. Each port is drawn at
// random from those free, never the one given back last, so that another
// program on the client's address cannot guess the next one and connect to
// it first.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <vector>

namespace tov::server {

struct PortRange {
    uint16_t low = 0;  // 0: any free port the kernel picks
    uint16_t high = 0;
    bool Ephemeral() const { return low == 0; }
    size_t Size() const { return Ephemeral() ? 0 : size_t{high} - low + 1; }
};

// Above the kernel's usual ephemeral range (32768-60999), so outgoing
// connections of the host do not compete for these ports.
inline constexpr PortRange kDefaultPassivePorts{61000, 65535};

// "LOW-HIGH" with 1 <= LOW <= HIGH <= 65535, or "0" for kernel-chosen ports.
bool ParsePortRange(const std::string& text, PortRange& range);

class PassivePortPool {
public:
    explicit PassivePortPool(PortRange range);

    // A random port of the range that no listener of this pool holds, taken
    // until Release; none when every port is held. Never called for an
    // ephemeral range.
    std::optional<uint16_t> Take();
    void Release(uint16_t port);

    const PortRange& Range() const { return m_range; }

private:
    PortRange m_range;
    std::mutex m_mutex;
    std::vector<bool> m_held;
    size_t m_heldCount = 0;
    std::optional<size_t> m_lastReleased;
    // The kernel's generator: not to be foretold. Named on Linux because the
    // library's default source there can hand out one value twice in a row
    // far more often than chance (seen about 1 draw in 700 on this kind of
    // machine), which makes the port next to the last one a likely guess.
    std::random_device m_random{kRandomSource};
#ifdef _WIN32
    static constexpr const char* kRandomSource = "default";
#else
    static constexpr const char* kRandomSource = "/dev/urandom";
#endif
};

}  // namespace tov::server
