// A host whose main thread forks while another of its threads is in qvlStop or
// in qvlAggregateData of a file-mode collection (every format, with "qv-text"
// or with "raw"; every capability the machine collects), or in qvlStop of a
// continuous one, must find its outputs exactly as they were published,
// whatever its children do as they end: a child that ends by exit() or a
// return from main flushes the streams it inherited and runs the static
// destructors, one that ends by _exit() does neither, one that flushes every
// stream at once lives on until the parent read its outputs, and ("exit-soon")
// children forked every 2 ms of the call end by exit() while it runs. Each
// host (hx_fork_in_call_host, which keeps the engine loaded as the release
// build does) forks a child every few milliseconds of the call, so each row
// tries two dozen moments (hundreds for "exit-soon"), and makes the call again
// while no fork met it; the waiting children end once the parent read its
// outputs. The outputs must then be byte for byte what was read, and what a
// second aggregation of the same collection writes; a continuous collection's
// records reach its stop and nothing is delivered after it. The build makes
// one program per machine; the hosts run in parallel batches.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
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

// A host that has not ended by then hangs.
constexpr auto c_hangAfter = std::chrono::seconds(300);
// Hosts of each row: each forks at other moments of its call.
constexpr int c_rounds = 1;

const char* const c_calls[] = {"stop", "aggregation"};
const char* const c_endings[] = {"exit", "return", "_exit", "flush-live", "exit-soon"};
// "continuous": a continuous collection, whose only call to meet is the stop.
const char* const c_textFormats[] = {"qv-text", "raw", "continuous"};
// The records of a continuous collection reach its stop call within a few 10 ms periods.
constexpr long long c_coverageSlackMs = 400;

struct Case {
    std::string call;
    std::string ending;
    std::string textFormat;
};

std::string identifier(std::string text) {
    std::replace(text.begin(), text.end(), '-', '_');
    return text;
}

std::string caseName(const Case& c) {
    return "Fork_during_" + c.call + "_child_" + identifier(c.ending == "_exit" ? "quick-exit" : c.ending) +
           (c.textFormat == "continuous" ? std::string("_continuous") : "_with_" + identifier(c.textFormat));
}

void PrintTo(const Case& c, std::ostream* out) { *out << caseName(c); }

std::vector<Case> table() {
    std::vector<Case> cases;
    for (const char* call : c_calls) {
        for (const char* ending : c_endings) {
            for (const char* format : c_textFormats) {
                const bool continuous = std::string(format) == "continuous";
                if (continuous && (std::string(call) != "stop" || !HX_MACHINE_REFERENCE)) continue;
                cases.push_back(Case{call, ending, format});
            }
        }
    }
    return cases;
}

std::string hostName(const Case& c, int round) { return caseName(c) + "_" + std::to_string(round); }

hx_test::HostCase hostCase(const Case& c, int round) {
    const fs::path directory = fs::path(HX_FORK_TABLE_OUTPUT_DIR) / hostName(c, round);
    std::vector<std::string> words = {HX_FORK_IN_CALL_HOST, c.call, c.ending, c.textFormat,
                                      (directory / "run").string()};
    const bool continuous = c.textFormat == "continuous";
    for (const std::string& name : hx_test::collectedCapabilities(continuous, HX_MACHINE_REFERENCE)) {
        words.push_back(name);
    }
    return hx_test::HostCase{hostName(c, round), directory, words};
}

class ForkInCallTable : public testing::TestWithParam<Case> {
protected:
    static void SetUpTestSuite() {
        hx_test::selectSimulatedMachine(HX_MACHINE_PROFILE, HX_MACHINE_SYSROOT);
        const std::set<std::string> selected = hx_test::selectedCaseNames();
        std::vector<hx_test::HostCase> cases;
        for (int round = 0; round < c_rounds; ++round) {
            for (const Case& c : table()) {
                if (selected.count(caseName(c)) != 0) cases.push_back(hostCase(c, round));
            }
        }
        // Each host's forty children end together: a few hosts at a time.
        s_outcomes = hx_test::runHosts(cases, std::clamp<size_t>(std::thread::hardware_concurrency() / 2, 1, 3),
                                       c_hangAfter);
    }

    static void TearDownTestSuite() { s_outcomes.clear(); }

    static std::map<std::string, hx_test::HostOutcome> s_outcomes;
};

std::map<std::string, hx_test::HostOutcome> ForkInCallTable::s_outcomes;

long long told(const hx_test::HostOutcome& outcome, const std::string& key) {
    return hxtest::toldValue(outcome.output, key);
}

TEST_P(ForkInCallTable, TheChildrensEndsLeaveEveryPublishedOutputAsItWas) {
    const Case& c = GetParam();
    for (int round = 0; round < c_rounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        const auto found = s_outcomes.find(hostName(c, round));
        ASSERT_NE(found, s_outcomes.end());
        const hx_test::HostOutcome& outcome = found->second;
        ASSERT_FALSE(outcome.hung) << "still running after " << c_hangAfter.count() << " s\n" << outcome.output;
        ASSERT_TRUE(WIFEXITED(outcome.status)) << "status " << outcome.status << "\n" << outcome.output;
        EXPECT_EQ(WEXITSTATUS(outcome.status), 0) << outcome.output;
        for (const char* report : {"Sanitizer", "runtime error", "double free", "Broken pipe"}) {
            EXPECT_EQ(outcome.output.find(report), std::string::npos) << outcome.output;
        }
        for (const char* key : {"start", "stop", "first", "call", "aggregate", "again", "destroy"}) {
            if (told(outcome, key) != -2) {
                EXPECT_EQ(told(outcome, key), 0) << key << "\n" << outcome.output;
            }
        }
        // The children: forked during the call, each ended by itself (the host gives them a minute
        // together), but for one held by the sanitizer runtime of the test build, which does not hold
        // its allocator's locks across fork(): that one never ends, whatever this system does.
        const long long children = told(outcome, "children");
        const long long held = told(outcome, "children-held-by-sanitizer");
        EXPECT_GT(children, 0) << outcome.output;
        EXPECT_EQ(told(outcome, "children-ended") + held, children) << outcome.output;
        EXPECT_LT(held, children) << outcome.output;
        if (held > 0) std::printf("note: %lld children held by the sanitizer runtime\n", held);
        // A fork met the call (the host makes it again until one does).
        EXPECT_GT(told(outcome, "children-in-call"), 0) << outcome.output;
        if (c.textFormat == "continuous") {
            // The records reach the stop, and none comes after it.
            EXPECT_GT(told(outcome, "last-end-ms"), told(outcome, "collected-ms") - c_coverageSlackMs) << outcome.output;
            EXPECT_EQ(told(outcome, "late-bundles"), 0) << outcome.output;
            EXPECT_EQ(outcome.left, std::vector<std::string>{}) << outcome.output;
            continue;
        }
        // The outputs: every format's, untouched by the children, and whole.
        EXPECT_GE(told(outcome, "outputs"), 9) << outcome.output;
        EXPECT_EQ(told(outcome, "changed"), 0) << outcome.output;
        EXPECT_EQ(told(outcome, "differ"), 0) << outcome.output;
        EXPECT_EQ(outcome.left, std::vector<std::string>{}) << outcome.output;
    }
}

INSTANTIATE_TEST_SUITE_P(Table, ForkInCallTable, testing::ValuesIn(table()),
                         [](const testing::TestParamInfo<Case>& info) { return caseName(info.param); });

}  // namespace
