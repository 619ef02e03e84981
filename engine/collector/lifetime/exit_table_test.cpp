// Every way a host may end while a collection runs, for every capability the
// engine offers on a shipped simulated machine (the build makes one program
// per machine), alone and all together, in file mode and in continuous mode
// wherever the machine collects it: exit() from main, from the data callback
// (continuous mode) and from another thread, a return from main, and exit()
// while two other threads are in qvlStop. Each case is a host process of its
// own (hx_exit_host, which keeps the engine loaded as the release build does)
// with a temporary folder of its own; the cases run in parallel batches. Each
// must end with the host's status, without a report of the sanitizers the
// build carries and within a generous time (a hang fails), and leave nothing
// in its temporary folder.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "capability_catalogue.h"
#include "collection_configuration.h"
#include "parallel_hosts.h"

namespace {

namespace fs = std::filesystem;

constexpr int c_hostStatus = 57;  // what hx_exit_host ends with
// A host that has not ended by then hangs: a case takes seconds, even under a loaded machine.
constexpr auto c_hangAfter = std::chrono::seconds(240);

const char* const c_endings[] = {"exit-main", "exit-callback", "exit-thread", "return-main", "exit-during-stop"};

struct Case {
    bool continuous;
    std::string capability;  // empty: every one the machine collects in the mode
    std::string ending;
};

std::string identifier(std::string text) {
    std::replace(text.begin(), text.end(), '-', '_');
    return text;
}

std::string caseName(const Case& c) {
    return std::string(c.continuous ? "Continuous_" : "File_") +
           (c.capability.empty() ? "all" : identifier(c.capability)) + "_" + identifier(c.ending);
}

void PrintTo(const Case& c, std::ostream* out) { *out << caseName(c); }

// The capabilities the machine collects in the mode.
std::vector<std::string> collected(bool continuous) {
    std::vector<std::string> names;
    for (const std::string& name : hx_test::machineCapabilities(HX_MACHINE_REFERENCE)) {
        if (hx_test::collects(name, continuous, HX_MACHINE_REFERENCE)) names.push_back(name);
    }
    return names;
}

std::vector<Case> table() {
    std::vector<Case> cases;
    for (const bool continuous : {false, true}) {
        std::vector<std::string> sets = collected(continuous);
        if (sets.empty()) continue;
        sets.emplace_back();
        for (const std::string& capability : sets) {
            for (const char* ending : c_endings) {
                // A file-mode collection delivers nothing to a data callback.
                if (!continuous && std::string(ending) == "exit-callback") continue;
                cases.push_back(Case{continuous, capability, ending});
            }
        }
    }
    return cases;
}

fs::path caseDirectory(const Case& c) { return fs::path(HX_EXIT_TABLE_OUTPUT_DIR) / caseName(c); }

hx_test::HostCase hostCase(const Case& c) {
    std::vector<std::string> words = {HX_EXIT_HOST, c.continuous ? "continuous" : "file", c.ending,
                                      (caseDirectory(c) / "run").string()};
    if (c.capability.empty()) {
        for (const std::string& name : collected(c.continuous)) words.push_back(name);
    } else {
        words.push_back(c.capability);
    }
    return hx_test::HostCase{caseName(c), caseDirectory(c), words};
}

class ExitTable : public testing::TestWithParam<Case> {
protected:
    // Runs every case the filter selects, all at once: a case takes seconds mostly spent waiting.
    static void SetUpTestSuite() {
        hx_test::selectSimulatedMachine(HX_MACHINE_PROFILE, HX_MACHINE_SYSROOT);
        const testing::TestSuite* suite = testing::UnitTest::GetInstance()->current_test_suite();
        std::set<std::string> selected;
        for (int i = 0; i < suite->total_test_count(); ++i) {
            const testing::TestInfo* info = suite->GetTestInfo(i);
            const std::string name = info->name();
            if (info->should_run()) selected.insert(name.substr(name.find('/') + 1));
        }
        std::vector<hx_test::HostCase> cases;
        for (const Case& c : table()) {
            if (selected.count(caseName(c)) != 0) cases.push_back(hostCase(c));
        }
        const size_t parallel = std::clamp<size_t>(std::thread::hardware_concurrency(), 2, 6);
        s_outcomes = hx_test::runHosts(cases, parallel, c_hangAfter);
    }

    static void TearDownTestSuite() { s_outcomes.clear(); }

    static std::map<std::string, hx_test::HostOutcome> s_outcomes;
};

std::map<std::string, hx_test::HostOutcome> ExitTable::s_outcomes;

TEST_P(ExitTable, EndsWithTheHostStatusAndLeavesNothing) {
    const auto found = s_outcomes.find(caseName(GetParam()));
    ASSERT_NE(found, s_outcomes.end());
    const hx_test::HostOutcome& outcome = found->second;
    ASSERT_FALSE(outcome.hung) << "still running after " << c_hangAfter.count() << " s\n" << outcome.output;
    ASSERT_TRUE(WIFEXITED(outcome.status)) << "status " << outcome.status << "\n" << outcome.output;
    EXPECT_EQ(WEXITSTATUS(outcome.status), c_hostStatus) << outcome.output;
    for (const char* report : {"Sanitizer", "runtime error", "double free"}) {
        EXPECT_EQ(outcome.output.find(report), std::string::npos) << outcome.output;
    }
    EXPECT_EQ(outcome.left, std::vector<std::string>{}) << outcome.output;
}

INSTANTIATE_TEST_SUITE_P(Table, ExitTable, testing::ValuesIn(table()),
                         [](const testing::TestParamInfo<Case>& info) { return caseName(info.param); });

}  // namespace
