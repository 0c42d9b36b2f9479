// Runs many fault cases against fake FTP servers on several loopback addresses
// at once and gathers every case whose outcome differs from the one
// expected.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tests/robustness/fault_plan.h"

namespace tovtest {

// The dialogue a sweep breaks: one complete call and what the server sends.
struct Scenario {
    bool groupList = false;
    std::vector<PlannedResponse> plan;
    // Group listing: the records in the order they must reach the entries.
    std::vector<tov::DirRecord> records;
    // Address lookup: what the second kind finds.
    std::string address;
    // The requests (kind, start, maxCount) a call without faults makes.
    std::vector<SeenRequest> requests;
    // Pipelining on: every case must end as it does without it.
    bool pipelining = false;
};

struct SweepCase {
    std::string label;
    Fault fault;
    int expectedResult = 0;
    int expectedCount = 0;  // group listing only
};

struct SweepOutcome {
    size_t runs = 0;
    std::vector<std::string> failures;
    bool usedExports = false;
};

// `slot` (0 to 17) picks this sweep's own block of loopback addresses,
// 127.0.(7 + slot / 9).(100 + 16 * (slot % 9) ...), so sweeps in different processes do not
// meet on port 21. Every address has a three-digit last part, so the 227
// line, and with it every control offset, has the same length on each.
std::string SweepAddress(int slot, int worker);
// Runs every case; see SweepAddress for `slot`.
SweepOutcome RunSweep(const Scenario& scenario, const std::vector<SweepCase>& cases, int slot);

Scenario AddressScenario();
Scenario GroupScenario();

}  // namespace tovtest
