// A host that forks during its life must find its collection untouched by the
// child's end: for every moment of the fork (before qvlStart, while the
// collection runs, after qvlStop), a child that ends by exit(), by a return
// from main or by _exit(), or one that flushes every stream it inherited at
// once and lives on until its parent has read its outputs, in file mode and in
// continuous mode wherever the machine collects it (the build makes one program
// per machine), every capability the machine collects in the mode at once.
// Forks during qvlStop and qvlAggregateData are the fork-in-call table's. Each
// case is a host process of its own (hx_fork_host, which keeps the engine
// loaded as the release build does) with a temporary folder of its own; the
// cases run in parallel batches. The child must end promptly with its own
// status (one that lives on, once released); the parent's calls must all
// succeed, its records must reach to its stop (not to the child's end), its
// record files must be written, byte for byte the same once the child ended
// and what a second aggregation of the same collection writes; a continuous
// collection delivers nothing after its stop; and nothing may be left in its
// temporary folder.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "capability_catalogue.h"
#include "collection_configuration.h"
#include "forked_child.h"
#include "parallel_hosts.h"

namespace {

namespace fs = std::filesystem;

constexpr int c_childStatus = 41;  // what hx_fork_host's child ends with
// The child sleeps 300 ms; whatever its end does beyond that must be quick even on a loaded machine.
constexpr long long c_childPromptMs = 5000;
// The records of a collection reach its stop call within a few 50 ms periods.
constexpr long long c_coverageSlackMs = 400;
// A host that has not ended by then hangs.
constexpr auto c_hangAfter = std::chrono::seconds(240);

const char* const c_moments[] = {"before-start", "collecting", "after-stop"};
const char* const c_childEndings[] = {"exit", "return", "_exit", "flush-live"};

struct Case {
    bool continuous;
    std::string moment;
    std::string ending;
};

std::string identifier(std::string text) {
    std::replace(text.begin(), text.end(), '-', '_');
    return text;
}

std::string caseName(const Case& c) {
    return std::string(c.continuous ? "Continuous_" : "File_") + identifier(c.moment) + "_child_" +
           identifier(c.ending == "_exit" ? "quick-exit" : c.ending);
}

void PrintTo(const Case& c, std::ostream* out) { *out << caseName(c); }

std::vector<Case> table() {
    std::vector<Case> cases;
    for (const bool continuous : {false, true}) {
        if (hx_test::collectedCapabilities(continuous, HX_MACHINE_REFERENCE).empty()) continue;
        for (const char* moment : c_moments) {
            for (const char* ending : c_childEndings) cases.push_back(Case{continuous, moment, ending});
        }
    }
    return cases;
}

fs::path caseDirectory(const Case& c) { return fs::path(HX_FORK_TABLE_OUTPUT_DIR) / caseName(c); }

hx_test::HostCase hostCase(const Case& c) {
    std::vector<std::string> words = {HX_FORK_HOST, c.continuous ? "continuous" : "file", c.moment, c.ending,
                                      (caseDirectory(c) / "run").string()};
    for (const std::string& name : hx_test::collectedCapabilities(c.continuous, HX_MACHINE_REFERENCE)) words.push_back(name);
    return hx_test::HostCase{caseName(c), caseDirectory(c), words};
}

// The latest end (time stamp plus duration, wall-clock nanoseconds) of the records of a text record file; 0: none.
unsigned long long latestRecordEnd(const fs::path& file) {
    std::ifstream in(file);
    unsigned long long latest = 0;
    for (std::string line; std::getline(in, line);) {
        const size_t stamp = line.find(", Timestamp: ");
        const size_t duration = line.find(", Duration: ");
        if (stamp == std::string::npos || duration == std::string::npos) continue;
        latest = std::max(latest, std::stoull(line.substr(stamp + 13)) + std::stoull(line.substr(duration + 12)));
    }
    return latest;
}

class ForkTable : public testing::TestWithParam<Case> {
protected:
    static void SetUpTestSuite() {
        hx_test::selectSimulatedMachine(HX_MACHINE_PROFILE, HX_MACHINE_SYSROOT);
        const std::set<std::string> selected = hx_test::selectedCaseNames();
        std::vector<hx_test::HostCase> cases;
        for (const Case& c : table()) {
            if (selected.count(caseName(c)) != 0) cases.push_back(hostCase(c));
        }
        s_outcomes = hx_test::runHosts(cases, std::clamp<size_t>(std::thread::hardware_concurrency(), 2, 6),
                                       c_hangAfter);
    }

    static void TearDownTestSuite() { s_outcomes.clear(); }

    static std::map<std::string, hx_test::HostOutcome> s_outcomes;
};

std::map<std::string, hx_test::HostOutcome> ForkTable::s_outcomes;

long long told(const hx_test::HostOutcome& outcome, const std::string& key) {
    return hxtest::toldValue(outcome.output, key);
}

TEST_P(ForkTable, TheChildEndsAloneAndTheParentsCollectionIsWhole) {
    const Case& c = GetParam();
    const auto found = s_outcomes.find(caseName(c));
    ASSERT_NE(found, s_outcomes.end());
    const hx_test::HostOutcome& outcome = found->second;
    ASSERT_FALSE(outcome.hung) << "still running after " << c_hangAfter.count() << " s\n" << outcome.output;
    ASSERT_TRUE(WIFEXITED(outcome.status)) << "status " << outcome.status << "\n" << outcome.output;
    EXPECT_EQ(WEXITSTATUS(outcome.status), 0) << outcome.output;
    for (const char* report : {"Sanitizer", "runtime error", "double free", "Broken pipe"}) {
        EXPECT_EQ(outcome.output.find(report), std::string::npos) << outcome.output;
    }

    // The child: its own status, soon.
    const long long childStatus = told(outcome, "child-status");
    ASSERT_NE(childStatus, -1) << "the child did not end\n" << outcome.output;
    // The test build's sanitizer does not hold its allocator's locks across fork(): a child it holds never ends.
    if (childStatus == -3) GTEST_SKIP() << "the child was held by the sanitizer runtime\n" << outcome.output;
    ASSERT_TRUE(WIFEXITED(childStatus)) << "child status " << childStatus << "\n" << outcome.output;
    EXPECT_EQ(WEXITSTATUS(childStatus), c_childStatus) << outcome.output;
    // One that lives on ends once released, after the parent's aggregation.
    if (c.ending != "flush-live") EXPECT_LT(told(outcome, "child-ms"), c_childPromptMs) << outcome.output;

    // The parent: every call succeeded and its records reach its stop.
    EXPECT_EQ(told(outcome, "start"), 0) << outcome.output;
    EXPECT_EQ(told(outcome, "stop"), 0) << outcome.output;
    EXPECT_EQ(told(outcome, "destroy"), 0) << outcome.output;
    const long long collectedMs = told(outcome, "collected-ms");
    if (c.continuous) {
        EXPECT_GT(told(outcome, "last-end-ms"), collectedMs - c_coverageSlackMs) << outcome.output;
        EXPECT_EQ(told(outcome, "late-bundles"), 0) << outcome.output;
    } else {
        EXPECT_EQ(told(outcome, "aggregate"), 0) << outcome.output;
        EXPECT_EQ(told(outcome, "again"), 0) << outcome.output;
        // Both record files and the summary the text records keep, untouched by the child's end, and whole.
        EXPECT_EQ(told(outcome, "outputs"), 3) << outcome.output;
        EXPECT_EQ(told(outcome, "changed"), 0) << outcome.output;
        EXPECT_EQ(told(outcome, "differ"), 0) << outcome.output;
        const fs::path text = caseDirectory(c) / "run.halvorix.txt";
        ASSERT_TRUE(fs::exists(text)) << outcome.output;
        EXPECT_TRUE(fs::exists(caseDirectory(c) / "run.halvorix.bin")) << outcome.output;
        // Its records reach its stop.
        const unsigned long long latest = latestRecordEnd(text);
        ASSERT_NE(latest, 0u) << text;
        const long long stopMs = told(outcome, "stop-wall-ms");
        EXPECT_GT(static_cast<long long>(latest / 1000000), stopMs - c_coverageSlackMs) << outcome.output;
    }
    EXPECT_EQ(outcome.left, std::vector<std::string>{}) << outcome.output;
}

INSTANTIATE_TEST_SUITE_P(Table, ForkTable, testing::ValuesIn(table()),
                         [](const testing::TestParamInfo<Case>& info) { return caseName(info.param); });

}  // namespace
