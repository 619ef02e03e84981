// One result read three times by the same plug-in object, as the engine reads
// it on every aggregation of a collection (and a later collection of the same
// session reads its own result with the same objects): before each read the
// reader builds the entity tree anew and tells the plug-in that a read begins.
// Every read must hand the writers what the first one did, with every entity
// named as in the first. The plug-ins here are those no shipped simulated
// machine offers; the machines' own capabilities are read again through the
// telemetry library by the engine's lifetime tests.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <ostream>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "aggr_telem/aggr_telem_pkgc_dbg.h"
#include "aggr_telem/aggr_telem_power.h"
#include "aggr_telem/aggr_telem_test_support.h"
#include "aggr_telem/aggr_telem_thermals.h"
#include "big_core_bw/big_core_bw.h"
#include "graphics_states/graphics_state.h"
#include "graphics_states/graphics_test_support.h"
#include "testing/replay_harness.h"

namespace {

using hxtest::ReplayHarness;
using hxtest::withFeature;

struct ReadCase {
    const char* name;
    std::function<std::unique_ptr<MetricPlugin>()> make;
    // Adds the result's metadata and records.
    std::function<void(ReplayHarness&)> record;
};

void PrintTo(const ReadCase& c, std::ostream* out) { *out << c.name; }

// The writer's lines without the numbers the id registry hands out anew for every read.
std::vector<std::string> withoutIds(const std::vector<std::string>& lines) {
    static const std::regex container("^container [0-9]+ ");
    std::vector<std::string> out;
    for (const std::string& line : lines) out.push_back(std::regex_replace(line, container, "container # "));
    return out;
}

class RepeatedRead : public ::testing::TestWithParam<ReadCase> {};

TEST_P(RepeatedRead, EveryReadWritesWhatTheFirstWrote) {
    const ReadCase& c = GetParam();
    ReplayHarness harness;
    c.record(harness);
    const std::unique_ptr<MetricPlugin> plugin = c.make();
    harness.runDirect(*plugin);
    const std::vector<std::string> first = withoutIds(harness.writer().lines);
    const std::set<std::string> entities = harness.writer().entityPaths;
    ASSERT_FALSE(entities.empty()) << harness.writer().dump() << harness.takeLog();
    const std::string firstLog = harness.takeLog();
    for (int read = 2; read <= 3; ++read) {
        SCOPED_TRACE("read " + std::to_string(read));
        harness.readAgain(*plugin);
        harness.runDirect(*plugin);
        EXPECT_EQ(withoutIds(harness.writer().lines), first);
        EXPECT_EQ(harness.writer().entityPaths, entities);
        EXPECT_EQ(harness.takeLog(), firstLog);
    }
}

template <class Plugin>
std::function<std::unique_ptr<MetricPlugin>()> make() {
    return [] { return std::make_unique<Plugin>(); };
}

// Two IP blocks with three C-states, read with the range and slice words.
void graphicsCstates(ReplayHarness& harness) {
    hxtest::setProcessor(harness, 0x8C);
    harness.system().clockFreqMHz = 2000.0f;
    hxtest::addTwoBlockCstates(harness);
    harness.addRecord(1000000, 0, 1, 0, ReplayHarness::u32s({0, 0, 0, 0, 0, 0, 0, 0x10}));
    harness.addRecord(2000000, 0, 1, 0, ReplayHarness::u32s({7, 100, 50, 0, 0, 0, 0, 0x10}));
    harness.addRecord(3000000, 0, 1, 0, ReplayHarness::u32s({9, 300, 90, 10, 0, 0, 0, 0x30}));
}

// The sampled frequency register and the operating system's frequency changes.
void graphicsPstates(ReplayHarness& harness) {
    constexpr uint8_t traced = 5;
    hxtest::setProcessor(harness, 0x8C);
    harness.system().stopTsc = 9000;
    harness.addMessage(0, 0, "GRAPHICS-PSTATE", {"POLL"}, {});
    harness.addMessage(0, traced, "TRACED-GFX-PSTATE", {"POLL"}, {});
    harness.addMetricRecord(0, {{"GFX-PSTATE_FREQ-UNIT", "50000"}, {"GFX-PSTATE_FREQ-MASK", "0xFF00"}});
    harness.addRecord(2000, 0, 0, 0, ReplayHarness::u32s({0x0900}));
    harness.addRecord(3000, 0, 0, traced, ReplayHarness::keyValues({{"/sys/gt/cur_freq", "new_freq=300"}}));
    harness.addRecord(4000, 0, 0, 0, ReplayHarness::u32s({0x0C00}));
    harness.addRecord(5000, 0, 0, traced, ReplayHarness::keyValues({{"/sys/gt/cur_freq", "new_freq=600"}}));
}

void ddrBandwidth(ReplayHarness& harness) {
    harness.addMetricRecord(1, {{"GT-REQUESTS", "0x50"},
                                {"READS-ACTUAL", "0x58"},
                                {"WRITES-ACTUAL", "0x60"},
                                {"PW_MEM_BW_REQUESTS", "1"},
                                {"PW_MEM_BW_COUNTERS", "3"}});
    harness.addRecord(2000, 0, 1, 0, ReplayHarness::u32s({10, 20, 30}));
    harness.addRecord(3000, 0, 1, 0, ReplayHarness::u32s({11, 22, 33}));
    harness.addRecord(4000, 0, 1, 0, ReplayHarness::u32s({15, 30, 40}));
}

// One counter of the SoC's telemetry endpoint under `key`, sampled three times.
std::function<void(ReplayHarness&)> telemetry(int metricId, const char* key, const char* field) {
    return [=](ReplayHarness& harness) {
        hxtest::addEndpoint(harness, 1, 0x03072005);
        hxtest::addTelemMessage(harness, metricId, key, {{1, "31:0", field}});
        harness.addCounters(1000, 0, static_cast<uint8_t>(metricId), 0, {45});
        harness.addCounters(2000, 0, static_cast<uint8_t>(metricId), 0, {46});
        harness.addCounters(3000, 0, static_cast<uint8_t>(metricId), 0, {48});
    };
}

INSTANTIATE_TEST_SUITE_P(
    UnshippedPlugins, RepeatedRead,
    ::testing::Values(ReadCase{"graphics_cstates", make<GraphicsState>(), graphicsCstates},
                      ReadCase{"graphics_pstates", make<GraphicsState>(), graphicsPstates},
                      ReadCase{"ddr_bandwidth", make<BigCoreBW>(), ddrBandwidth},
                      ReadCase{"telemetry_power", withFeature<AggrTelemPower>(7), telemetry(7, "PMT-SOC-PWR", "E")},
                      ReadCase{"telemetry_thermals", withFeature<AggrTelemThermals>(5),
                               telemetry(5, "PMT-SOC-TEMP", "Die")},
                      ReadCase{"package_cstate_debug", withFeature<AggrTelemPkgCDbg>(2),
                               telemetry(2, "PMT-CPU-PKGC-DBG", "PKG-WAKE-CAUSE-USB")}),
    [](const ::testing::TestParamInfo<ReadCase>& info) { return std::string(info.param.name); });

}  // namespace
