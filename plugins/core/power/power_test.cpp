// The RAPL power plug-in driven through the engine's order: messages per
// package or die, energy from 32-bit readings with wraps, resets, and the
// package power-limit table with limits cut to hundredths.
#include <gtest/gtest.h>

#include "operations/input_msg.h"
#include "power/power.h"
#include "system/keyvalue_metadata.h"
#include "testing/metric_plugin_harness.h"

namespace {

using hxtest::MetricPluginHarness;

size_t count(const std::string& text, const std::string& part) {
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
    return n;
}

std::vector<std::string> linesWith(const hxtest::TableDumpWriter& writer, const std::string& prefix) {
    std::vector<std::string> out;
    for (const std::string& line : writer.lines) {
        if (line.compare(0, prefix.size(), prefix) == 0) out.push_back(line.substr(line.find(": ") + 2));
    }
    return out;
}

const MetricPlugin::KeyValues c_packageFeature = {{"PKG-PWR_PKG-E_MSR-ADDRESS", "0x611"},
                                                  {"PKG-PWR_PKG-EU", "0xE03"}};

TEST(Power, EnergyFromWrappingReadings) {
    MetricPluginHarness harness;
    Power plugin;
    ASSERT_EQ(harness.initializeCollection(plugin, "pkg-pwr", c_packageFeature), 0);
    ASSERT_EQ(harness.capturedMessages().size(), 1u);
    EXPECT_EQ(harness.capturedMessages()[0]->getName(), "PWR-0-0");
    // E = 14: 16384 counts are 1000 mJ; the first reading only starts the count (0.0).
    harness.addRecord(2000, 0, 0, 0, MetricPluginHarness::u32s({0xFFFFE000u}));
    harness.addRecord(3000, 0, 0, 0, MetricPluginHarness::u32s({8192}));
    harness.addRecord(4000, 0, 0, 0, MetricPluginHarness::u32s({8192 + 8192}));
    harness.addRecord(5000, 0, 0, 0, MetricPluginHarness::u32s({0}));  // a wrap to exactly 0 is a reading too
    harness.addRecord(6000, 0, 0, 0, MetricPluginHarness::u32s({16384}));
    harness.run(plugin);
    EXPECT_EQ(linesWith(harness.writer(), "point Package Power @"),
              (std::vector<std::string>{"Package_0/Power=0.0(1000)", "Package_0/Power=1000.0(1000)",
                                        "Package_0/Power=500.0(1000)", "Package_0/Power=262143000.0(1000)",
                                        "Package_0/Power=1000.0(1000)"}))
        << harness.takeLog();
}

// On a processor with dies the package feature reads per die, DRAM stays per package.
TEST(Power, MessagesPerDieAndDramPerPackage) {
    hxtest::ReplayTopology topology;
    topology.packages = 2;
    topology.coresPerPackage = 2;
    topology.threadsPerCore = 1;
    topology.diesPerPackage = 2;
    MetricPluginHarness harness(topology);
    Power plugin;
    ASSERT_EQ(harness.initializeCollection(plugin, "pkg-pwr", c_packageFeature), 0);
    ASSERT_EQ(harness.initializeCollection(plugin, "dram-pwr",
                                           {{"DRAM-PWR_DRAM-E_MSR-ADDRESS", "0x619"}, {"DRAM-PWR_DRAM-EU", "0xE03"}}),
              0);
    std::vector<std::string> names;
    for (const auto& message : harness.capturedMessages()) {
        names.push_back(message->getName() + "@" + message->getCPU() + "#" + std::to_string(message->getMetricId()) +
                        "/" + std::to_string(message->getMsgId()));
    }
    EXPECT_EQ(names, (std::vector<std::string>{"PWR-0-0@0#0/0", "PWR-1-1@1#0/1", "PWR-0-2@2#0/2", "PWR-1-3@3#0/3",
                                               "PWR-0-0@0#1/0", "PWR-1-2@2#1/1"}));
    for (uint8_t msg = 0; msg < 4; ++msg) {
        harness.addRecord(2000, msg, 0, msg, MetricPluginHarness::u32s({0}));
        harness.addRecord(3000, msg, 0, msg, MetricPluginHarness::u32s({16384u * (msg + 1)}));
    }
    harness.addRecord(2000, 0, 1, 1, MetricPluginHarness::u32s({0}));
    harness.addRecord(3000, 0, 1, 1, MetricPluginHarness::u32s({16384}));
    harness.run(plugin);
    EXPECT_EQ(linesWith(harness.writer(), "point DRAM Power @3000"), (std::vector<std::string>{"DRAM_1/Power=1000.0(1000)"}));
    EXPECT_EQ(linesWith(harness.writer(), "point Package Power @3000"),
              (std::vector<std::string>{"Die_0/Power=1000.0(1000) Die_1/Power=2000.0(1000) Die_0/Power=3000.0(1000) "
                                        "Die_1/Power=4000.0(1000)"}));
}

// Reason 1 drops the sample (the next delta spans both intervals); reason 0 only re-bases, and the
// next sample of that message carries the time since.
TEST(Power, ResetsDropOrRebase) {
    MetricPluginHarness harness;
    Power plugin;
    ASSERT_EQ(harness.initializeCollection(plugin, "pkg-pwr", c_packageFeature), 0);
    for (uint64_t tsc : {2000, 3000, 4000, 5000, 6000}) {
        harness.addRecord(tsc, 0, 0, 0, MetricPluginHarness::u32s({static_cast<uint32_t>(tsc / 1000 * 16384)}));
    }
    harness.addReset(0, 0, 3000, 4);  // reason 1
    harness.addReset(0, 0, 5000, 1);  // reason 0
    harness.run(plugin);
    EXPECT_EQ(linesWith(harness.writer(), "point Package Power @"),
              (std::vector<std::string>{"Package_0/Power=0.0(1000)", "Package_0/Power=2000.0(2000)",
                                        "Package_0/Power=1000.0(1000)"}))
        << harness.takeLog();
}

// A new plug-in, and a plug-in at the start of a result read, takes a sample at TSC 0 as one that
// carries a reason-0 reset: it only re-bases and reaches no metric (which would refuse TSC 0). A
// second set-up of the reports clears that, so its sample at TSC 0 goes to the metric as usual.
enum class Reads { Once, AgainAfterReadStart, AgainWithoutReadStart };

struct FirstSampleCase {
    const char* name;
    Reads reads;
    size_t refusalsOfTscZero;  // in the last read
};

class PowerSampleAtTscZero : public ::testing::TestWithParam<FirstSampleCase> {};

TEST_P(PowerSampleAtTscZero, OnlyRebasesUntilTheReportsAreSetUpAgain) {
    const FirstSampleCase& c = GetParam();
    MetricPluginHarness harness;
    Power plugin;
    ASSERT_EQ(harness.initializeCollection(plugin, "pkg-pwr", c_packageFeature), 0);
    // E = 14: 16384 counts are 1000 mJ.
    harness.addRecord(0, 0, 0, 0, MetricPluginHarness::u32s({16384}));
    harness.addRecord(2000, 0, 0, 0, MetricPluginHarness::u32s({32768}));
    harness.addRecord(3000, 0, 0, 0, MetricPluginHarness::u32s({49152}));
    if (c.reads != Reads::Once) {
        harness.run(plugin);
        if (c.reads == Reads::AgainAfterReadStart) harness.readAgain(plugin);
        harness.takeLog();
    }
    harness.run(plugin);
    const std::string log = harness.takeLog();
    EXPECT_EQ(count(log, "WARNING: Package Power: Please provide a valid non-zero timestamp."), c.refusalsOfTscZero)
        << log;
    if (c.reads != Reads::AgainWithoutReadStart) {
        EXPECT_EQ(linesWith(harness.writer(), "point Package Power @"),
                  (std::vector<std::string>{"Package_0/Power=1000.0(1000)", "Package_0/Power=1000.0(1000)"}));
    }
}

INSTANTIATE_TEST_SUITE_P(Examples, PowerSampleAtTscZero,
                         ::testing::Values(FirstSampleCase{"new_plugin", Reads::Once, 0},
                                           FirstSampleCase{"read_again", Reads::AgainAfterReadStart, 0},
                                           FirstSampleCase{"reports_set_up_again", Reads::AgainWithoutReadStart, 1}),
                         [](const ::testing::TestParamInfo<FirstSampleCase>& info) {
                             return std::string(info.param.name);
                         });

// PL1 is bits 14:0, PL2 bits 46:32 and the power unit P bits 3:0 of their registers: 360 / 2^3 = 45 W,
// 450 / 2^3 = 56.25 W, 360 / 2^4 = 22.5 W, 361 / 2^5 = 11.28125 W shown as 11.28.
struct LimitCase {
    const char* name;
    MetricPlugin::KeyValues limits;
    std::vector<std::string> rows;  // the table's rows, empty when there is no table
};

class PowerLimits : public ::testing::TestWithParam<LimitCase> {};

TEST_P(PowerLimits, AreCutToHundredthsOfAWatt) {
    const LimitCase& c = GetParam();
    MetricPluginHarness harness;
    Power plugin;
    MetricPlugin::KeyValues settings = c_packageFeature;
    settings.insert(settings.end(), c.limits.begin(), c.limits.end());
    ASSERT_EQ(harness.initializeCollection(plugin, "pkg-pwr", settings), 0);
    harness.addRecord(2000, 0, 0, 0, MetricPluginHarness::u32s({0}));
    harness.run(plugin);
    std::vector<std::string> rows;
    for (const std::string& line : harness.writer().tableLines) {
        if (line.compare(0, 18, "row: Package Limit") == 0) rows.push_back(line);
    }
    EXPECT_EQ(rows, c.rows) << harness.writer().tables();
}

MetricPlugin::KeyValues limits(const char* pl1, const char* pl2, const char* unit) {
    return {{"PL1-LIMIT-MASK-LOW", "0"}, {"PL1-LIMIT-MASK-HIGH", "14"}, {"PL1-LIMIT-VAL", pl1},
            {"PL2-LIMIT-MASK-LOW", "32"}, {"PL2-LIMIT-MASK-HIGH", "46"}, {"PL2-LIMIT-VAL", pl2},
            {"POWER-UNIT-MASK-LOW", "0"}, {"POWER-UNIT-MASK-HIGH", "3"}, {"POWER-UNIT-VAL", unit}};
}

INSTANTIATE_TEST_SUITE_P(
    Examples, PowerLimits,
    ::testing::Values(LimitCase{"whole_watts", limits("0x8168", "0x1C200000000", "0xA0E03"),
                                {"row: Package Limit 1 | 45", "row: Package Limit 2 | 56.25"}},
                      LimitCase{"halves", limits("360", "0x16800000000", "4"),
                                {"row: Package Limit 1 | 22.5", "row: Package Limit 2 | 22.5"}},
                      LimitCase{"cut_not_rounded", limits("361", "0x16900000000", "5"),
                                {"row: Package Limit 1 | 11.28", "row: Package Limit 2 | 11.28"}},
                      LimitCase{"two_raw_values_only", limits("361", "0x16900000000", "0"), {}},
                      LimitCase{"bound_missing", {{"PL1-LIMIT-VAL", "360"}, {"PL2-LIMIT-VAL", "360"},
                                                  {"POWER-UNIT-VAL", "3"}}, {}}),
    [](const ::testing::TestParamInfo<LimitCase>& info) { return std::string(info.param.name); });

TEST(Power, UnknownKeyRefusesTheFeature) {
    MetricPluginHarness harness;
    harness.environment().debugLevel = 2;
    Power plugin;
    EXPECT_EQ(harness.initializeCollection(plugin, "pkg-pwr", {{"PKG-PWR_SOMETHING", "1"}}), 1);
    EXPECT_NE(harness.takeLog().find("WARNING: Invalid key PKG-PWR_SOMETHING passed to power plugin"),
              std::string::npos);
}

}  // namespace
