// A host's own pipes, beside every public interface of the suite: made before
// the first call of any library, while a file-mode collection runs, after its
// aggregation, after qvlDestroy, after KAPAPI_Cleanup and after PLXK_close, at
// numbers the libraries' files had, with nothing set on them, with the host as
// their owner (F_SETOWN) or with the host named as a thread (F_SETOWN_EX). So do
// FIFOs and regular files the host makes where the libraries' temporary files
// were deleted, which a filesystem may give those files' inode numbers, with the
// host named as a thread and SIGURG as their signal, the settings of the
// libraries' own marks. A child that writes and _exit()s and one whose exit()
// flushes a stream into each pipe both end with their own status, every byte they
// write arrives, and each pipe keeps the settings the host gave it. One host
// process (hx_host_pipes_host) per kind and setting goes through every moment;
// the hosts run at once.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "capability_catalogue.h"
#include "collection_configuration.h"
#include "forked_child.h"
#include "parallel_hosts.h"

namespace {

namespace fs = std::filesystem;

// A host that has not ended by then hangs.
constexpr auto c_hangAfter = std::chrono::seconds(300);

const char* const c_moments[] = {"before-first-call", "collecting",           "after-aggregation",
                                 "after-destroy",     "after-kapapi-cleanup", "after-plxk-close"};
// A host's kind of pipe and the setting on its write ends.
struct Host {
    const char* kind;
    const char* setting;
};

const Host c_hosts[] = {{"pipe", "nothing"},
                        {"pipe", "owner-self"},
                        {"pipe", "owner-self-as-thread"},
                        {"fifo", "owner-self-as-thread-with-urgent-signal"},
                        {"file", "owner-self-as-thread-with-urgent-signal"}};

std::string hostName(const Host& host) { return std::string(host.kind) + "-" + host.setting; }

struct Row {
    std::string moment;
    std::string host;
};

std::string identifier(std::string text) {
    std::replace(text.begin(), text.end(), '-', '_');
    return text;
}

std::string rowName(const Row& row) { return identifier(row.moment) + "_" + identifier(row.host); }

void PrintTo(const Row& row, std::ostream* out) { *out << rowName(row); }

std::vector<Row> table() {
    std::vector<Row> rows;
    for (const char* moment : c_moments) {
        for (const Host& host : c_hosts) rows.push_back({moment, hostName(host)});
    }
    return rows;
}

class HostPipesTable : public testing::TestWithParam<Row> {
protected:
    static void SetUpTestSuite() {
        hx_test::selectSimulatedMachine(HX_MACHINE_PROFILE, HX_MACHINE_SYSROOT);
        std::vector<hx_test::HostCase> cases;
        for (const Host& host : c_hosts) {
            const fs::path folder = fs::path(HX_HOST_PIPES_OUTPUT_DIR) / hostName(host);
            std::vector<std::string> words = {HX_HOST_PIPES_HOST, host.kind, host.setting, (folder / "out").string()};
            for (const std::string& name : hx_test::collectedCapabilities(false, true)) words.push_back(name);
            cases.push_back(hx_test::HostCase{hostName(host), folder, words});
        }
        s_outcomes = hx_test::runHosts(cases, cases.size(), c_hangAfter);
    }

    static void TearDownTestSuite() { s_outcomes.clear(); }

    static std::map<std::string, hx_test::HostOutcome> s_outcomes;
};

std::map<std::string, hx_test::HostOutcome> HostPipesTable::s_outcomes;

TEST_P(HostPipesTable, EveryByteAChildWritesIntoTheHostsPipesArrives) {
    const Row& row = GetParam();
    const auto found = s_outcomes.find(row.host);
    ASSERT_NE(found, s_outcomes.end());
    const hx_test::HostOutcome& outcome = found->second;
    ASSERT_FALSE(outcome.hung) << "still running after " << c_hangAfter.count() << " s\n" << outcome.output;
    ASSERT_TRUE(WIFEXITED(outcome.status)) << "status " << outcome.status << "\n" << outcome.output;
    EXPECT_EQ(WEXITSTATUS(outcome.status), 0) << outcome.output;
    for (const char* report : {"Sanitizer", "runtime error"}) {
        EXPECT_EQ(outcome.output.find(report), std::string::npos) << outcome.output;
    }
    const auto told = [&](const std::string& key) { return hxtest::toldValue(outcome.output, key + "-" + row.moment); };
    // The test build's sanitizer does not hold its allocator's locks across fork(): a child it holds never ends.
    if (told("held") > 0) GTEST_SKIP() << "a child was held by the sanitizer runtime\n" << outcome.output;
    EXPECT_EQ(told("children"), 2) << outcome.output;
    EXPECT_EQ(told("lost"), 0) << outcome.output;
    EXPECT_EQ(told("settings-changed"), 0) << outcome.output;
}

INSTANTIATE_TEST_SUITE_P(Table, HostPipesTable, testing::ValuesIn(table()),
                         [](const testing::TestParamInfo<Row>& info) { return rowName(info.param); });

}  // namespace
