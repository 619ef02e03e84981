// The trace files of a file-mode collection on the dual-socket simulated
// machine, read back by a plain JSON reader: every core of both packages is
// there under a name of its own, as in the record files, and no object holds
// a key twice (a reader keeps one of a pair, and a package's cores vanish).
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "collection_configuration.h"
#include "qvl.h"

namespace {

namespace fs = std::filesystem;

// The per-core metrics the machine collects in a file-mode collection.
const std::vector<std::string> c_capabilities = {"core-temp", "core-thermal-throttling-status",
                                                 "core-throttling-status", "hw-cpu-cstate"};
const std::vector<std::string> c_coreMetrics = {"Temperature Metrics", "CPU Core Throttling Status",
                                                "CPU Core Thermal Throttling Status", "Core C-State"};
constexpr int c_packages = 2;
constexpr int c_coresPerPackage = 4;

std::string readFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Parses `text`, counting every key that an object holds more than once.
nlohmann::json parseCountingDuplicates(const std::string& text, std::vector<std::string>& duplicates) {
    std::vector<std::set<std::string>> open;
    const nlohmann::json::parser_callback_t callback = [&](int, nlohmann::json::parse_event_t event,
                                                           nlohmann::json& parsed) {
        if (event == nlohmann::json::parse_event_t::object_start) {
            open.emplace_back();
        } else if (event == nlohmann::json::parse_event_t::object_end) {
            open.pop_back();
        } else if (event == nlohmann::json::parse_event_t::key && !open.back().insert(parsed.get<std::string>()).second) {
            duplicates.push_back(parsed.get<std::string>());
        }
        return true;
    };
    return nlohmann::json::parse(text, callback);
}

// Every core of both packages, named as the record files name it: the machine's cores
// sit in module 0 of each package, so the name goes up to the package.
std::set<std::string> everyCore() {
    std::set<std::string> names;
    for (int package = 0; package < c_packages; ++package) {
        for (int core = 0; core < c_coresPerPackage; ++core) {
            names.insert("Package_" + std::to_string(package) + "/Module_0/Core_" + std::to_string(core * 2));
        }
    }
    return names;
}

class DualSocketTrace : public testing::Test {
protected:
    static void SetUpTestSuite() {
        setenv("HX_SIM_PROFILE", HX_DUAL_SOCKET_PROFILE, 1);
        setenv("HX_SIM_DRIVER", "1", 1);
        setenv("HX_SYSROOT", HX_DUAL_SOCKET_SYSROOT, 1);
        const fs::path directory = fs::path(HX_TRACE_ENTITIES_OUTPUT_DIR);
        fs::remove_all(directory);
        fs::create_directories(directory);
        s_output = (directory / "run").string();
        qvlSession* session = nullptr;
        ASSERT_EQ(qvlInitialize(&session), 0u);
        const std::string configuration = hx_test::collectionConfiguration(
            false, 50000000, c_capabilities, s_output, {"hxjson", "json", "bin"});
        ASSERT_EQ(qvlConfigure(session, configuration.c_str()), 0u);
        ASSERT_EQ(qvlStart(session), 0u);
        std::this_thread::sleep_for(std::chrono::milliseconds(400));
        ASSERT_EQ(qvlStop(session), 0u);
        ASSERT_EQ(qvlAggregateData(session), 0u);
        EXPECT_EQ(qvlDestroy(session), 0u);
    }

    static std::string s_output;
};

std::string DualSocketTrace::s_output;

TEST_F(DualSocketTrace, HxjsonHoldsEveryCoreOfBothPackages) {
    std::vector<std::string> duplicates;
    const nlohmann::json document = parseCountingDuplicates(readFile(s_output + ".halvorix.hxjson"), duplicates);
    EXPECT_EQ(duplicates, std::vector<std::string>{});
    for (const std::string& metric : c_coreMetrics) {
        SCOPED_TRACE(metric);
        std::set<std::string> found;
        for (const auto& series : document.at("data").at(metric).at("data").items()) found.insert(series.key());
        for (const std::string& core : everyCore()) EXPECT_EQ(found.count(core), 1u) << core;
    }
}

// The binary trace's text store names each core of both packages.
TEST_F(DualSocketTrace, HxbinNamesEveryCoreOfBothPackages) {
    const std::string bytes = readFile(s_output + ".halvorix.hxbin");
    ASSERT_FALSE(bytes.empty());
    for (const std::string& core : everyCore()) EXPECT_NE(bytes.find(core), std::string::npos) << core;
}

TEST_F(DualSocketTrace, TraceEventJsonHasOneTrackPerCoreOfBothPackages) {
    std::vector<std::string> duplicates;
    const nlohmann::json document = parseCountingDuplicates(readFile(s_output + ".halvorix.json"), duplicates);
    EXPECT_EQ(duplicates, std::vector<std::string>{});
    const nlohmann::json& events = document.is_array() ? document : document.at("traceEvents");
    std::map<std::string, std::set<std::string>> tracks;
    for (const nlohmann::json& event : events) {
        if (event.contains("name") && event["name"].is_string()) {
            const std::string name = event["name"];
            for (const std::string& metric : c_coreMetrics) {
                if (name.rfind(metric + ": ", 0) == 0) tracks[metric].insert(name.substr(metric.size() + 2));
            }
        }
    }
    for (const std::string& metric : c_coreMetrics) {
        SCOPED_TRACE(metric);
        for (const std::string& core : everyCore()) EXPECT_EQ(tracks[metric].count(core), 1u) << core;
    }
}

}  // namespace
