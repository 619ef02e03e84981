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
// In file mode, with every capability together, the host also ends at several
// moments into its qvlStop and qvlAggregateData (every file-mode format): by
// exit() from another thread during the aggregation, which must end with the
// host's status and publish every output whole (the same files as an exit
// after the aggregation), and by each ending signal at its default, which must
// end the process by that signal. Neither leaves a staged ".part" output, a
// temporary file or the engine's result file of the process.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "capability_catalogue.h"
#include "child_process.h"
#include "collection_configuration.h"
#include "forked_child.h"
#include "parallel_hosts.h"

namespace {

namespace fs = std::filesystem;

constexpr int c_hostStatus = 57;  // what hx_exit_host ends with
// A host that has not ended by then hangs: a case takes seconds, even under a loaded machine.
constexpr auto c_hangAfter = std::chrono::seconds(240);

const char* const c_endings[] = {"exit-main", "exit-callback", "exit-thread", "return-main", "exit-during-stop"};

// Moments (ms) into qvlStop, and into qvlAggregateData from its first output, at which a
// host ends: at once, early, in the midst of the work and (for the aggregation of every
// format) near its end.
constexpr int c_stopMoments[] = {0, 5, 20, 60};
constexpr int c_aggregationMoments[] = {0, 50, 200, 800};
// The ending whose outputs the exits during an aggregation are compared with.
constexpr const char* c_exitAfterAggregation = "exit-after-aggregation";
// The aggregations' second set of formats: "raw" for "qv-text".
constexpr const char* c_rawFormats = "-raw";
// A file-mode host that exits after its stop and asks for an aggregation from a handler
// that runs after the collectors' exit-time steps: refused, and nothing is written.
constexpr const char* c_aggregateAtExit = "aggregate-at-exit";
constexpr long long c_refusedAtExit = 18;  // QVL_NOT_INITIALIZED: the process is exiting

struct Case {
    bool continuous;
    std::string capability;  // empty: every one the machine collects in the mode
    std::string ending;
    int signalNumber = 0;  // the signal that must end the host; 0: it exits with c_hostStatus
};

const char* signalName(int signalNumber) {
    switch (signalNumber) {
        case SIGINT: return "SIGINT";
        case SIGTERM: return "SIGTERM";
        case SIGHUP: return "SIGHUP";
        case SIGQUIT: return "SIGQUIT";
        case SIGXFSZ: return "SIGXFSZ";
        case SIGXCPU: return "SIGXCPU";
        case SIGPIPE: return "SIGPIPE";
        default: return "signal";
    }
}

std::string identifier(std::string text) {
    std::replace(text.begin(), text.end(), '-', '_');
    const size_t at = text.find('@');
    if (at != std::string::npos) text.replace(at, 1, "_at_").append("ms");
    const size_t number = text.find("signal_");
    if (number != std::string::npos) {
        const size_t end = text.find('_', number + 7);
        text.replace(number, end - number, signalName(std::atoi(text.c_str() + number + 7)));
    }
    return text;
}

bool exitDuringAggregation(const Case& c) { return c.signalNumber == 0 && c.ending.find("exit-during-aggregation") == 0; }

// The row whose outputs an exit during an aggregation must have published.
Case exitAfter(const Case& c) {
    const bool raw = c.ending.find(c_rawFormats) != std::string::npos;
    return Case{false, "", std::string(c_exitAfterAggregation) + (raw ? c_rawFormats : "")};
}

std::string caseName(const Case& c) {
    return std::string(c.continuous ? "Continuous_" : "File_") +
           (c.capability.empty() ? "all" : identifier(c.capability)) + "_" + identifier(c.ending);
}

void PrintTo(const Case& c, std::ostream* out) { *out << caseName(c); }

std::vector<Case> table() {
    std::vector<Case> cases;
    for (const bool continuous : {false, true}) {
        std::vector<std::string> sets = hx_test::collectedCapabilities(continuous, HX_MACHINE_REFERENCE);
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
    cases.push_back(Case{false, "", c_aggregateAtExit});
    for (const std::string formats : {"", c_rawFormats}) {
        for (const int moment : c_aggregationMoments) {
            cases.push_back(Case{false, "", "exit-during-aggregation" + formats + "@" + std::to_string(moment)});
        }
        cases.push_back(Case{false, "", c_exitAfterAggregation + formats});
    }
    for (const int signalNumber : hxtest::kEndingSignals) {
        for (const int moment : c_stopMoments) {
            cases.push_back(Case{false, "", "signal-" + std::to_string(signalNumber) + "-during-stop@" +
                                                std::to_string(moment), signalNumber});
        }
        for (const int moment : c_aggregationMoments) {
            cases.push_back(Case{false, "", "signal-" + std::to_string(signalNumber) + "-during-aggregation@" +
                                                std::to_string(moment), signalNumber});
        }
    }
    return cases;
}

// What a case left beside its outputs, and the outputs it published.
struct Files {
    std::vector<std::string> staged;     // ".part" files left beside the outputs
    std::vector<std::string> published;  // each format's main output; "(empty)" marks an empty one
    bool resultLeft = false;             // the engine's result file of the process's own name
};

fs::path caseDirectory(const Case& c) { return fs::path(HX_EXIT_TABLE_OUTPUT_DIR) / caseName(c); }

hx_test::HostCase hostCase(const Case& c) {
    std::vector<std::string> words = {HX_EXIT_HOST, c.continuous ? "continuous" : "file", c.ending,
                                      (caseDirectory(c) / "run").string()};
    if (c.capability.empty()) {
        for (const std::string& name : hx_test::collectedCapabilities(c.continuous, HX_MACHINE_REFERENCE)) words.push_back(name);
    } else {
        words.push_back(c.capability);
    }
    return hx_test::HostCase{caseName(c), caseDirectory(c), words};
}

// A table of the "vek-csv" format for one metric: whether a short collection has one
// depends on what it sampled, so it is not counted among the outputs every run writes.
bool perMetricTable(const std::string& name) {
    const std::string table = "_vek.csv";
    return name.size() > table.size() && name.compare(name.size() - table.size(), table.size(), table) == 0 &&
           name.find("_meta_vek.csv") == std::string::npos;
}

// The engine directory of the host, where a process that shares it with others keeps a
// result file of its own name.
fs::path engineDirectory() { return fs::path(HX_EXIT_HOST).parent_path() / "collectors" / "halvorix"; }

// The files of a case whose host, process `host`, has ended; its own result file is removed.
Files filesOf(const Case& c, pid_t host) {
    Files files;
    for (const fs::directory_entry& entry : fs::directory_iterator(caseDirectory(c))) {
        const std::string name = entry.path().filename().string();
        if (!entry.is_regular_file() || name == "output.txt") continue;
        if (name.size() > 5 && name.compare(name.size() - 5, 5, ".part") == 0) {
            files.staged.push_back(name);
        } else if (!perMetricTable(name)) {
            files.published.push_back(name + (entry.file_size() == 0 ? " (empty)" : ""));
        }
    }
    std::sort(files.published.begin(), files.published.end());
    const fs::path own = engineDirectory() / ("_HalvorixMetadata." + std::to_string(host) + ".hx2");
    files.resultLeft = fs::exists(own);
    fs::remove(own);
    return files;
}

class ExitTable : public testing::TestWithParam<Case> {
protected:
    // Runs every case the filter selects, all at once: a case takes seconds mostly spent waiting.
    static void SetUpTestSuite() {
        hx_test::selectSimulatedMachine(HX_MACHINE_PROFILE, HX_MACHINE_SYSROOT);
        std::set<std::string> selected = hx_test::selectedCaseNames();
        std::vector<hx_test::HostCase> cases;
        for (const Case& c : table()) {
            if (exitDuringAggregation(c) && selected.count(caseName(c)) != 0) selected.insert(caseName(exitAfter(c)));
        }
        for (const Case& c : table()) {
            if (selected.count(caseName(c)) != 0) cases.push_back(hostCase(c));
        }
        const size_t parallel = std::clamp<size_t>(std::thread::hardware_concurrency(), 2, 6);
        s_outcomes = hx_test::runHosts(cases, parallel, c_hangAfter);
        for (const Case& c : table()) {
            const auto found = s_outcomes.find(caseName(c));
            if (found != s_outcomes.end()) s_files[caseName(c)] = filesOf(c, found->second.pid);
        }
    }

    static void TearDownTestSuite() {
        s_outcomes.clear();
        s_files.clear();
    }

    static std::map<std::string, hx_test::HostOutcome> s_outcomes;
    static std::map<std::string, Files> s_files;
};

std::map<std::string, hx_test::HostOutcome> ExitTable::s_outcomes;
std::map<std::string, Files> ExitTable::s_files;

TEST_P(ExitTable, EndsWithTheHostStatusAndLeavesNothing) {
    const auto found = s_outcomes.find(caseName(GetParam()));
    ASSERT_NE(found, s_outcomes.end());
    const hx_test::HostOutcome& outcome = found->second;
    ASSERT_FALSE(outcome.hung) << "still running after " << c_hangAfter.count() << " s\n" << outcome.output;
    const Case& c = GetParam();
    if (c.signalNumber != 0) {
        ASSERT_TRUE(WIFSIGNALED(outcome.status)) << "status " << outcome.status << "\n" << outcome.output;
        EXPECT_EQ(WTERMSIG(outcome.status), c.signalNumber) << outcome.output;
    } else {
        ASSERT_TRUE(WIFEXITED(outcome.status)) << "status " << outcome.status << "\n" << outcome.output;
        EXPECT_EQ(WEXITSTATUS(outcome.status), c_hostStatus) << outcome.output;
    }
    for (const char* report : {"Sanitizer", "runtime error", "double free"}) {
        EXPECT_EQ(outcome.output.find(report), std::string::npos) << outcome.output;
    }
    EXPECT_EQ(outcome.left, std::vector<std::string>{}) << outcome.output;
    const Files& files = s_files.at(caseName(c));
    EXPECT_EQ(files.staged, std::vector<std::string>{}) << outcome.output;
    EXPECT_FALSE(files.resultLeft) << "the result file of the process's own name is left\n" << outcome.output;
    if (exitDuringAggregation(c)) {
        // An exit while the outputs are written lets them be finished: every format's is published.
        const auto after = s_files.find(caseName(exitAfter(c)));
        ASSERT_NE(after, s_files.end());
        ASSERT_FALSE(after->second.published.empty());
        EXPECT_EQ(files.published, after->second.published) << outcome.output;
    }
    if (c.ending == c_aggregateAtExit) {
        EXPECT_EQ(hxtest::toldValues(outcome.output)[c_aggregateAtExit], c_refusedAtExit) << outcome.output;
        EXPECT_EQ(files.published, std::vector<std::string>{}) << outcome.output;
    }
}

INSTANTIATE_TEST_SUITE_P(Table, ExitTable, testing::ValuesIn(table()),
                         [](const testing::TestParamInfo<Case>& info) { return caseName(info.param); });

}  // namespace
