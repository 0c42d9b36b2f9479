/*
 * Plays each case of a sweep against a fake FTP server and compares the call's result, its
 * duration and what the server saw with what the case expects. RunSweep gives each worker thread a
 * server of its own and lets the workers draw cases from a shared counter, so a server plays one
 * session at a time. RunOne handles a single case, and mismatches become lines of text that each
 * worker merges under a mutex, so their order can vary between sweeps. The scenario builders at
 * the end keep plan, expected records and expected requests in step.
 */
#include "tests/robustness/sweep_runner.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <memory>
#include <mutex>
#include <thread>

#include "tests/robustness/call_harness.h"

namespace tovtest {
namespace {

// A cut or a wrong code is seen at once, so a call that takes this long has
// waited on a timeout it should never have needed.
constexpr long kRunBoundMs = 5000;

std::string Describe(const SweepCase& c, const std::string& what) { return c.label + ": " + what; }

void CheckRequests(const SweepCase& c, const Scenario& scenario, const SessionReport& report,
                   std::vector<std::string>& failures) {
    // A fault can end the dialogue early, so the full request list is compared only for the case
    // without one.
    if (c.fault.kind != FaultKind::None) return;
    if (report.requests.size() != scenario.requests.size()) {
        failures.push_back(Describe(c, "made " + std::to_string(report.requests.size()) +
                                           " exchanges, expected " +
                                           std::to_string(scenario.requests.size())));
        // The loop below indexes both lists with the same i, so it needs equal lengths.
        return;
    }
    for (size_t i = 0; i < report.requests.size(); ++i) {
        const SeenRequest& seen = report.requests[i];
        const SeenRequest& want = scenario.requests[i];
        if (seen.kind != want.kind || seen.start != want.start || seen.maxCount != want.maxCount) {
            failures.push_back(Describe(c, "exchange " + std::to_string(i) + " asked kind " +
                                               std::to_string(seen.kind) + " start " +
                                               std::to_string(seen.start)));
        }
    }
}

void RunOne(FakeFtpServer& server, const Endpoint& endpoint, const Scenario& scenario,
            const SweepCase& c, std::vector<std::string>& failures) {
    // Set up before the call connects and ended after it returns, so the report covers the whole
    // dialogue.
    FaultSession session(server, scenario.plan, c.fault);
    int result = -1;
    long elapsed = 0;
    std::string problem;
    int count = 0;
    if (scenario.groupList) {
        GroupCall call = CallGetGroupList(endpoint, "group", scenario.records.size() + 4,
                                          scenario.records, c.expectedCount);
        result = call.result;
        elapsed = static_cast<long>(call.elapsed.count());
        problem = call.problem;
        count = call.count;
    } else {
        AddressCall call = CallGetAddress(endpoint, "user-7", "secret", scenario.address);
        result = call.result;
        elapsed = static_cast<long>(call.elapsed.count());
        problem = call.problem;
    }
    SessionReport report = session.End();

    // A wrong result hides the harness's own complaint, but the checks after this one still run,
    // so one case can add several failures.
    if (result != c.expectedResult) {
        failures.push_back(Describe(
            c,
            "result " + std::to_string(result) + ", expected " + std::to_string(c.expectedResult) +
                (scenario.groupList ? " (count " + std::to_string(count) + ")" : std::string())));
    } else if (!problem.empty()) {
        failures.push_back(Describe(c, problem));
    }
    if (elapsed > kRunBoundMs)
        failures.push_back(Describe(c, "took " + std::to_string(elapsed) + " ms"));
    if (!report.accepted) failures.push_back(Describe(c, "never connected"));
    if (!report.problem.empty()) failures.push_back(Describe(c, "server saw: " + report.problem));
    CheckRequests(c, scenario, report, failures);
}

}  // namespace

std::string SweepAddress(int slot, int worker) {
    // Slots 9 and on take the next block, 127.0.8.x.
    return "127.0." + std::to_string(7 + slot / 9) + "." +
           std::to_string(100 + 16 * (slot % 9) + worker);
}

SweepOutcome RunSweep(const Scenario& scenario, const std::vector<SweepCase>& cases, int slot) {
    // hardware_concurrency may return 0 when the number is unknown; the lower bound still gives
    // two workers.
    const unsigned hardware = std::max(2u, std::thread::hardware_concurrency());
    const int workers = static_cast<int>(std::min(8u, hardware));
    // Probed on the first worker's address only; the answer picks port 21 or a free port for all
    // the servers.
    const bool exports = CanBindPort21(SweepAddress(slot, 0).c_str());

    std::vector<std::unique_ptr<FakeFtpServer>> servers;
    std::vector<Endpoint> endpoints;
    for (int w = 0; w < workers; ++w) {
        const std::string address = SweepAddress(slot, w);
        auto server = std::make_unique<FakeFtpServer>(address, exports ? 21 : 0);
        // Returning here is simple because no thread has started yet; runs stays 0.
        if (!server->Listening()) {
            SweepOutcome outcome;
            outcome.failures.push_back("cannot listen on " + address);
            return outcome;
        }
        endpoints.push_back(Endpoint{address, server->Port(), scenario.pipelining});
        servers.push_back(std::move(server));
    }

    std::atomic<size_t> next{0};
    std::mutex lock;
    SweepOutcome outcome;
    outcome.usedExports = exports;
    std::vector<std::thread> threads;
    threads.reserve(static_cast<size_t>(workers));
    for (int w = 0; w < workers; ++w) {
        // The references stay valid because the threads are joined before this function returns; w
        // is copied because the loop goes on changing it.
        threads.emplace_back([&, w] {
            std::vector<std::string> failures;
            size_t runs = 0;
            // The atomic increment hands each index to exactly one worker, and a worker stops at
            // its first index past the end.
            for (size_t i = next++; i < cases.size(); i = next++) {
                RunOne(*servers[static_cast<size_t>(w)], endpoints[static_cast<size_t>(w)],
                       scenario, cases[i], failures);
                ++runs;
            }
            std::lock_guard<std::mutex> guard(lock);
            outcome.runs += runs;
            outcome.failures.insert(outcome.failures.end(), failures.begin(), failures.end());
        });
    }
    for (std::thread& t : threads) t.join();
    return outcome;
}

Scenario AddressScenario() {
    Scenario s;
    // The empty first page makes the lookup go on to the secondary kind, whose record must carry
    // the address set below.
    s.plan.push_back(PlannedResponse{0, -1, {}});
    s.plan.push_back(PlannedResponse{1, -1, {TaggedRecord(7)}});
    s.address = "10.0.0.7";
    s.requests = {SeenRequest{tov::QK_PRIMARY, 0, 1}, SeenRequest{tov::QK_SECONDARY, 0, 1}};
    return s;
}

Scenario GroupScenario() {
    Scenario s;
    s.groupList = true;
    // The total of 21 is one more than a page of 20, which forces a second request starting at 20.
    // The secondary kind has its own total and starts again at 0.
    PlannedResponse first{21, -1, {}};
    for (int tag = 1; tag <= 20; ++tag) first.records.push_back(TaggedRecord(tag));
    PlannedResponse second{21, -1, {TaggedRecord(21)}};
    PlannedResponse secondary{2, -1, {TaggedRecord(101), TaggedRecord(102)}};
    s.plan = {first, second, secondary};
    // The plan is in request order, so joining its pages gives the expected entry order: tags 1 to
    // 21, then 101 and 102.
    for (const PlannedResponse& page : s.plan) {
        s.records.insert(s.records.end(), page.records.begin(), page.records.end());
    }
    s.requests = {SeenRequest{tov::QK_PRIMARY, 0, 20}, SeenRequest{tov::QK_PRIMARY, 20, 20},
                  SeenRequest{tov::QK_SECONDARY, 0, 20}};
    return s;
}

}  // namespace tovtest
