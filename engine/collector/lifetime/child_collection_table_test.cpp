// A forked child that runs a collection of its own (hx_child_collection_host):
// at every moment of its parent's file-mode collection, every format and every
// capability the machine collects. While the parent's collection is alive (it
// runs, or it stopped and awaits its aggregation) every call of the child but
// qvlInitialize is refused with QVL_PARENT_COLLECTION and the child writes
// nothing; before the parent's collection began (also while the parent is only
// configured, and then the two collections overlap) and once it was aggregated
// or destroyed, the child's collection works into its own folder. Either way
// every call of the parent succeeds, its outputs are its own (none of them is
// the child's), and nothing is left in the temporary folder.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "capability_catalogue.h"
#include "collection_configuration.h"
#include "forked_child.h"
#include "parallel_hosts.h"
#include "qvl.h"

namespace {

namespace fs = std::filesystem;

constexpr uint64_t c_periodNs = 50000000;
// A host that has not ended by then hangs.
constexpr auto c_hangAfter = std::chrono::seconds(300);

struct Case {
    const char* moment;
    bool parentAlive;  // the parent's collection is alive at the fork
};

const Case c_cases[] = {
    {"before-initialize", false}, {"configured", false},      {"collecting", true},
    {"after-stop", true},         {"after-aggregate", false}, {"after-destroy", false},
};

std::string caseName(const Case& c) {
    std::string name = c.moment;
    std::replace(name.begin(), name.end(), '-', '_');
    return name;
}

void PrintTo(const Case& c, std::ostream* out) { *out << caseName(c); }

fs::path caseDirectory(const Case& c) { return fs::path(HX_CHILD_TABLE_OUTPUT_DIR) / caseName(c); }

hx_test::HostCase hostCase(const Case& c) {
    const fs::path directory = caseDirectory(c);
    const std::vector<std::string> capabilities = hx_test::collectedCapabilities(false, true);
    const std::vector<std::string> formats = hx_test::everyFileModeFormat(false);
    // The host's folder is made anew when it starts: the configurations wait beside it.
    const fs::path configurations = directory.string() + "-configurations";
    fs::create_directories(configurations);
    for (const char* who : {"parent", "child"}) {
        std::ofstream(configurations / who) << hx_test::collectionConfiguration(
            false, c_periodNs, capabilities, (directory / who / "run").string(), formats);
    }
    return hx_test::HostCase{caseName(c), directory,
                             {HX_CHILD_COLLECTION_HOST, c.moment, (configurations / "parent").string(),
                              (configurations / "child").string()}};
}

// The files below `folder` by name, with their content.
std::map<std::string, std::string> outputsIn(const fs::path& folder) {
    std::map<std::string, std::string> outputs;
    std::error_code error;
    for (const fs::directory_entry& entry : fs::recursive_directory_iterator(folder, error)) {
        if (!entry.is_regular_file()) continue;
        std::ifstream in(entry.path(), std::ios::binary);
        outputs[fs::relative(entry.path(), folder).string()] =
            std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    return outputs;
}

class ChildCollectionTable : public testing::TestWithParam<Case> {
protected:
    static void SetUpTestSuite() {
        hx_test::selectSimulatedMachine(HX_MACHINE_PROFILE, HX_MACHINE_SYSROOT);
        const std::set<std::string> selected = hx_test::selectedCaseNames();
        std::vector<hx_test::HostCase> cases;
        for (const Case& c : c_cases) {
            if (selected.count(caseName(c)) != 0) cases.push_back(hostCase(c));
        }
        s_outcomes = hx_test::runHosts(cases, std::clamp<size_t>(std::thread::hardware_concurrency(), 2, 6),
                                       c_hangAfter);
    }

    static void TearDownTestSuite() { s_outcomes.clear(); }

    static std::map<std::string, hx_test::HostOutcome> s_outcomes;
};

std::map<std::string, hx_test::HostOutcome> ChildCollectionTable::s_outcomes;

TEST_P(ChildCollectionTable, TheChildCollectsAloneOrIsRefusedAndTheParentsOutputsAreItsOwn) {
    const Case& c = GetParam();
    const auto found = s_outcomes.find(caseName(c));
    ASSERT_NE(found, s_outcomes.end());
    const hx_test::HostOutcome& outcome = found->second;
    const std::string& output = outcome.output;
    ASSERT_FALSE(outcome.hung) << "still running after " << c_hangAfter.count() << " s\n" << output;
    ASSERT_TRUE(WIFEXITED(outcome.status)) << "status " << outcome.status << "\n" << output;
    EXPECT_EQ(WEXITSTATUS(outcome.status), 0) << output;
    for (const char* report : {"Sanitizer", "runtime error", "double free"}) {
        EXPECT_EQ(output.find(report), std::string::npos) << output;
    }
    const long long childStatus = hxtest::toldValue(output, "child-status");
    if (childStatus == -3) GTEST_SKIP() << "the child was held by the sanitizer runtime\n" << output;
    ASSERT_TRUE(childStatus >= 0 && WIFEXITED(childStatus) && WEXITSTATUS(childStatus) == 0)
        << "child status " << childStatus << "\n" << output;

    for (const char* call : {"initialize", "configure", "start", "stop", "aggregate", "destroy"}) {
        EXPECT_EQ(hxtest::toldValue(output, call), 0) << call << "\n" << output;
        const long long expected = c.parentAlive && std::string(call) != "initialize" ? QVL_PARENT_COLLECTION : 0;
        EXPECT_EQ(hxtest::toldValue(output, std::string("child-") + call), expected) << call << "\n" << output;
    }
    EXPECT_EQ(output.find("cannot begin in a forked child"), std::string::npos) << output;

    const std::map<std::string, std::string> parent = outputsIn(caseDirectory(c) / "parent");
    const std::map<std::string, std::string> child = outputsIn(caseDirectory(c) / "child");
    EXPECT_TRUE(parent.count("run.halvorix.txt") != 0 && parent.count("run.halvorix.bin") != 0) << output;
    if (c.parentAlive) {
        EXPECT_TRUE(child.empty()) << output;
    } else {
        std::set<std::string> parentNames;
        std::set<std::string> childNames;
        for (const auto& entry : parent) parentNames.insert(entry.first);
        for (const auto& entry : child) childNames.insert(entry.first);
        EXPECT_EQ(childNames, parentNames) << output;
    }
    for (const auto& [name, content] : parent) {
        const auto same = child.find(name);
        EXPECT_FALSE(same != child.end() && same->second == content) << name << " is the child's\n" << output;
    }
    EXPECT_EQ(outcome.left, std::vector<std::string>{}) << output;
}

INSTANTIATE_TEST_SUITE_P(Table, ChildCollectionTable, testing::ValuesIn(c_cases),
                         [](const testing::TestParamInfo<Case>& info) { return caseName(info.param); });

}  // namespace
