// Collections on the reference simulated machine with the shipped configuration
// and the features that read per-core and throttling registers: the throttling
// status of every core in instant and interval mode (read-and-clear reads of
// the thermal status registers), the core temperatures and the throttling
// reasons. The machine's profile runs its cores at 50, 55, 60 and 70 degrees;
// core 3 is throttled throughout and core 2 has the thermal log bit latched
// from before the collection; the cores are limited for thermal reasons and
// the ring by its power limit; HWP offers levels 30, 24, 12 and 4 and is asked
// for 20 (in units of 100 MHz).
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <string>
#include <vector>

#include "../testing/reference_engine.h"

namespace fs = std::filesystem;

namespace {

// Per metric and entity: the values recorded, in order.
using Values = std::map<std::string, std::map<std::string, std::vector<std::string>>>;

Values readRecording(const fs::path& path) {
    Values values;
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);) {
        const std::vector<std::string> fields = hxtest::pointFields(line);
        if (!fields.empty()) values[fields[1]][fields[3]].push_back(fields[5]);
    }
    return values;
}

class ReferenceRegisters : public hxtest::ReferenceEngineTest {
protected:
    Values collect(const std::string& name, std::vector<std::string> features, std::vector<std::string> options) {
        Controller::CommandLineArgs a = args(name, std::move(features));
        a.options = std::move(options);
        EXPECT_EQ(m_controller->configure(m_system, a), 0) << m_log.all();
        EXPECT_TRUE(m_controller->requiresCollection(a));
        EXPECT_EQ(m_controller->runCollection(m_system, a, m_configs, m_outputConfigs, nullptr), 0) << m_log.all();
        EXPECT_EQ(m_controller->postProcess(m_system, a, m_outputConfigs), 0) << m_log.all();
        if (std::getenv("HX_SHOW_RECORDING") != nullptr) {
            std::ifstream in(m_dir / (name + ".rec"));
            std::cerr << in.rdbuf() << m_log.all();
        }
        return readRecording(m_dir / (name + ".rec"));
    }
};

// Every value of `values` equals `expected`, and there are at least `atLeast` of them.
void expectAll(const std::vector<std::string>& values, const std::string& expected, size_t atLeast,
               const std::string& where) {
    EXPECT_GE(values.size(), atLeast) << where;
    for (const std::string& value : values) {
        EXPECT_EQ(value, expected) << where;
    }
}

TEST_F(ReferenceRegisters, InstantThrottlingStatusAndTemperatures) {
    const Values v = collect("instant", {"core-throttling-status", "core-thermal-throttling-status", "core-temp"}, {});
    ASSERT_FALSE(v.empty()) << m_log.all();
    for (const char* metric : {"CPU Core Throttling Status", "CPU Core Thermal Throttling Status"}) {
        const auto& cores = v.at(metric);
        expectAll(cores.at("Core_0"), "0", 3, metric);
        expectAll(cores.at("Core_1"), "0", 3, metric);
        expectAll(cores.at("Core_2"), "0", 3, metric);  // a latched log bit is not the instant's status
        expectAll(cores.at("Core_3"), "1", 3, metric);
    }
    const auto& temperatures = v.at("Temperature Metrics");
    const std::map<std::string, std::string> expected{{"Core_0", "50"}, {"Core_1", "55"}, {"Core_2", "60"}, {"Core_3", "70"}};
    for (const auto& [core, degrees] : expected) {
        expectAll(temperatures.at(core), degrees, 3, core);
    }
}

// In interval mode the first reading of every core is its baseline and clears
// its log bits: core 2's latched bit belongs to the time before the collection.
TEST_F(ReferenceRegisters, IntervalThrottlingStatusReadsAndClearsTheLogBits) {
    const Values v = collect("interval", {"core-throttling-status", "core-thermal-throttling-status"},
                             {"core-throttling-mode=interval"});
    ASSERT_FALSE(v.empty()) << m_log.all();
    for (const char* metric : {"CPU Core Throttling Status", "CPU Core Thermal Throttling Status"}) {
        const auto& cores = v.at(metric);
        expectAll(cores.at("Core_2"), "0", 2, metric);
        expectAll(cores.at("Core_3"), "1", 2, metric);
    }
}

TEST_F(ReferenceRegisters, ThrottlingReasonsOfTheCoresAndTheRing) {
    const Values v = collect("reasons", {"ia-throt-rsn", "ring-throt-rsn"}, {});
    ASSERT_FALSE(v.empty()) << m_log.all();
    const auto& cpu = v.at("CPU Throttling Reasons");
    expectAll(cpu.at("THERMAL"), "Reason", 3, "THERMAL");
    for (const char* reason : {"PROCHOT", "PL1", "PL2"}) {
        expectAll(cpu.at(reason), "Not Reason", 3, reason);
    }
    EXPECT_EQ(v.at("Filtered CPU Throttling Reasons").size(), 1u);
    expectAll(v.at("Filtered CPU Throttling Reasons").at("THERMAL"), "Reason", 3, "filtered THERMAL");
    expectAll(v.at("Ring Throttling Reasons").at("PL1"), "Reason", 3, "ring PL1");
    expectAll(v.at("Ring Throttling Reasons").at("THERMAL"), "Not Reason", 3, "ring THERMAL");
}

TEST_F(ReferenceRegisters, HwpCapabilitiesAndDesiredPerformance) {
    const Values v = collect("hwp", {"hw-cpu-hwp"}, {});
    ASSERT_FALSE(v.empty()) << m_log.all();
    const std::map<std::string, std::string> expected{{"HWP Capabilities - Highest_Performance", "3000"},
                                                      {"HWP Capabilities - Guaranteed_Performance", "2400"},
                                                      {"HWP Capabilities - Most-Efficient_Performance", "1200"},
                                                      {"HWP Capabilities - Lowest_Performance", "400"},
                                                      {"HWP Capabilities - Desired_Performance", "2000"}};
    EXPECT_EQ(v.size(), expected.size()) << m_log.all();
    for (const auto& [metric, value] : expected) {
        ASSERT_EQ(v.count(metric), 1u) << metric;
        const auto& threads = v.at(metric);
        EXPECT_EQ(threads.size(), 4u) << metric;
        for (const auto& [thread, values] : threads) {
            expectAll(values, value, 3, metric + " " + thread);
        }
    }
}

}  // namespace
