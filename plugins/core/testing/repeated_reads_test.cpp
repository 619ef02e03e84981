// One result read three times by the same plug-in object, as the engine reads
// it on every aggregation of a collection (and a later collection of the same
// session reads its own result with the same objects): before each read the
// reader builds the entity tree anew and tells the plug-in that a read begins.
// Every read must hand the writers what the first one did, with every entity
// named as in the first (or, for a plug-in that makes no metrics, log what the
// first logged); a telemetry endpoint left out is told again by every read. The plug-ins here include those no shipped simulated machine
// offers; the machines' own capabilities are read again through the telemetry
// library by the engine's lifetime tests.
#include <gtest/gtest.h>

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
#include "aggr_telem_residency/aggr_telem_residency.h"
#include "aggr_telem_soc_ltr/aggr_telem_soc_ltr.h"
#include "big_core_bw/big_core_bw.h"
#include "cpu_gpu_concurrency/cpu_gpu_concurrency.h"
#include "flexible_telemetry/flexible_telemetry.h"
#include "graphics_states/graphics_state.h"
#include "graphics_states/graphics_test_support.h"
#include "jvx_telem/jvx_telem_delta.h"
#include "jvx_telem_residency/jvx_telem_residency.h"
#include "jvx_telem_thermals/jvx_telem_thermals.h"
#include "msr_dumper/msr_dumper.h"
#include "pch_slps0_dbg/pch_slps0_dbg.h"
#include "pmc_residency/pmc_residency.h"
#include "pmc_residency/pmc_residency_test_support.h"
#include "power/power.h"
#include "sstate/sstate.h"
#include "sstate/sstate_test_support.h"
#include "system/message_metadata.h"
#include "testing/metric_plugin_harness.h"
#include "wakelock/wakelock.h"
#include "wakelock/wakelock_test_support.h"

namespace {

using hxtest::MetricPluginHarness;
using hxtest::ReplayHarness;
using hxtest::withFeature;

constexpr uint32_t c_socGuid = 0x03072005;
constexpr uint32_t c_cardGuid = 0x41fe79a4;

struct ReadCase {
    const char* name;
    std::function<std::unique_ptr<MetricPlugin>()> make;
    // Adds the result's metadata and records.
    std::function<void(ReplayHarness&)> record;
    // The collection's set-up of the plug-in, for plug-ins whose set-up stores metadata the read needs.
    std::function<void(MetricPluginHarness&, MetricPlugin&)> setUp = {};
    // The plug-in makes no metrics: what it logs is all a read gives.
    bool logsOnly = false;
    // What every read tells in its log, e.g. that it leaves an endpoint out.
    const char* tells = nullptr;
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
    MetricPluginHarness harness;
    const std::unique_ptr<MetricPlugin> plugin = c.make();
    if (c.setUp) c.setUp(harness, *plugin);
    c.record(harness);
    harness.runDirect(*plugin);
    const std::vector<std::string> first = withoutIds(harness.writer().lines);
    const std::set<std::string> entities = harness.writer().entityPaths;
    const std::string firstLog = harness.takeLog();
    ASSERT_FALSE(c.logsOnly ? firstLog.empty() : entities.empty()) << harness.writer().dump() << firstLog;
    if (c.tells != nullptr) {
        EXPECT_NE(firstLog.find(c.tells), std::string::npos) << firstLog;
    }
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

// Counter A of endpoint 1 (GUID `guid`, bus `pci`) and B of endpoint 2, whose GUID names no known
// device, sampled three times.
std::function<void(ReplayHarness&)> besideUnplaced(int metricId, const char* key, uint32_t guid, uint16_t pci,
                                                   const hxtest::TelemCounter& a, const hxtest::TelemCounter& b) {
    return [=](ReplayHarness& harness) {
        hxtest::addEndpoint(harness, 1, guid, pci);
        hxtest::addEndpoint(harness, 2, hxtest::c_unplacedGuid, pci);
        hxtest::addTelemMessage(harness, metricId, key, {a, b});
        const auto id = static_cast<uint8_t>(metricId);
        harness.addCounters(2000, 0, id, 0, {10, 100});
        harness.addCounters(3000, 0, id, 0, {60, 130});
        harness.addCounters(4000, 0, id, 0, {160, 190});
    };
}

// Endpoint 2 of the rows above, left out and told on every read.
const char* const c_leavesOut = "leaves out PMT endpoint 2 (GUID 0xBADBAD0)";

// The set-up of `feature` with `settings`, as the collection made it.
std::function<void(MetricPluginHarness&, MetricPlugin&)> setUpFeature(const char* feature,
                                                                       MetricPlugin::KeyValues settings) {
    return [=](MetricPluginHarness& harness, MetricPlugin& plugin) {
        ASSERT_EQ(harness.initializeCollection(plugin, feature, settings), 0) << harness.takeLog();
    };
}

// Blocking and wake-up bits of the SLP_S0 debug registers; the ever-observed table sums the reads' samples.
void slpS0Debug(ReplayHarness& harness) {
    harness.addMessage(0, 0, "pch-slps0-dbg", {"BEGIN"}, {"PCH-SLPS0-DBG_DBG0_MMIO", "PCH-SLPS0-DBG_WAKE1_MMIO"});
    harness.addMetricRecord(0, {{"PCH-SLPS0-DBG_DBG0_USB-HOST", "5"},
                                {"PCH-SLPS0-DBG_DBG0_SATA", "1"},
                                {"PCH-SLPS0-DBG_WAKE1_LAN", "0"},
                                {"PCH-SLPS0-DBG_WAKE1_XHCI", "3"}});
    harness.addRecord(1000, 0, 0, 0, ReplayHarness::u32s({0x20, 0}));
    harness.addRecord(2000, 0, 0, 0, ReplayHarness::u32s({0x2, 1}));
    harness.addRecord(3000, 0, 0, 0, ReplayHarness::u32s({0x22, 8}));
}

// Two PMC residency counters with a wrap, the inferred state and a recorded reset.
void pmcResidency(ReplayHarness& harness) {
    hxtest::addS0ixSubstateCounters(harness);
    harness.addMetricRecord(1, {{"S0IX-SUBS-RES_CALC-SCALE", "38.4"},
                                {"S0IX-SUBS-RES_CALC-MASK", "0xFFFFFFFF"},
                                {"S0IX-SUBS-RES_INFERRED-STATE", "S0"}});
    harness.addRecord(1000, 0, 1, 0, ReplayHarness::u32s({0xFFFFFFF0, 100}));
    harness.addRecord(2000, 0, 1, 0, ReplayHarness::u32s({0xFFFFFFF4, 108}));
    harness.addRecord(3000, 0, 1, 0, ReplayHarness::u32s({0x00000000, 116}));
    harness.addReset(1, 0, 4000, 1);
    harness.addRecord(4000, 0, 1, 0, ReplayHarness::u32s({0x00000004, 118}));
    harness.addRecord(5000, 0, 1, 0, ReplayHarness::u32s({0x00000008, 120}));
}

// S0ix residencies from counters and ACPI S-states from suspend and boundary records.
void sStates(ReplayHarness& harness) {
    harness.addMetricRecord(1, hxtest::s0ixStateSettings());
    harness.addMetricRecord(0, {{"TRACED-ACPI-SSTATE_ACPI-NAME_S3", "S3"},
                                {"TRACED-ACPI-SSTATE_ACPI-MASK_S3", "0x08"},
                                {"TRACED-ACPI-SSTATE_NORMAL_S3", "READTSC"},
                                {"TRACED-ACPI-SSTATE_ACPI-NAME_S0", "S0"},
                                {"TRACED-ACPI-SSTATE_WAKEUP_S0", "READTSC"}});
    harness.addRecord(2000, 0, 1, 1, ReplayHarness::u32s({0, 0}));
    harness.addRecord(3000, 0, 1, 1, ReplayHarness::u32s({100, 300}));
    harness.addRecord(4000, 0, 1, 1, ReplayHarness::u32s({400, 500}));
    harness.addRecord(2000, 0, 0, 255, ReplayHarness::u64s({2000}));
    harness.addRecord(3000, 0, 0, 8, ReplayHarness::u64s({3000}));
    harness.addRecord(4000, 0, 0, 255, ReplayHarness::u64s({4000}));
}

// Two latency fields of the SoC endpoint; the summary keeps their minimum, maximum and histogram.
void socLatencyTolerance(ReplayHarness& harness) {
    hxtest::addEndpoint(harness, 4, 0x03072005);
    hxtest::addTelemMessage(harness, 0, "PMT-LTR",
                            {{4, "15:0", "Snoop"}, {4, "31:16", "Half", {{"SCALE-FACTOR", "0.5"}}}});
    harness.addCounters(2000, 0, 0, 0, {5, uint64_t{3} << 16});
    harness.addCounters(3000, 0, 0, 0, {0, uint64_t{0xFFFF} << 16});
    harness.addCounters(4000, 0, 0, 0, {3, 0});
}

// GT C-state residencies of a data-centre GPU card (bus 3), the first sample a baseline.
void gpuResidency(ReplayHarness& harness) {
    hxtest::addEndpoint(harness, 1, 0x41fe79a4, 0x0003);
    hxtest::addTelemMessage(harness, 2, "PMT-DGFX-VF0-CSTATE", {{1, "31:0", "RC0"}, {1, "31:0", "RC6"}});
    harness.addCounters(2000, 0, 2, 0, {100, 200});
    harness.addCounters(3000, 0, 2, 0, {400, 700});
    harness.addCounters(4000, 0, 2, 0, {900, 800});
}

// EDRAM residency and voltage-regulator states of the flexible telemetry.
void flexibleTelemetry(ReplayHarness& harness) {
    harness.addMessage(0, 3, "EDRAM", {"POLL"}, {"FT_EDRAM-EC0-RESIDENCY_MMIO"});
    harness.addMessage(0, 40, "VR", {"POLL"},
                       {"FT_C0_MMIO", "FT_C1_MMIO", "FT_C2_MMIO", "FT_C3_MMIO", "FT_C4_MMIO", "FT_C5_MMIO"});
    harness.addRecord(2000, 0, 0, 3, ReplayHarness::u32s({0}));
    harness.addRecord(1002000, 0, 0, 3, ReplayHarness::u32s({400}));
    harness.addRecord(2002000, 0, 0, 3, ReplayHarness::u32s({900}));
    harness.addRecord(2000, 0, 0, 40, ReplayHarness::u32s({0, 0, 0, 0, 0, 0}));
    harness.addRecord(1002000, 0, 0, 40, ReplayHarness::u32s({0, 0, 500, 500, 0, 0}));
    harness.addRecord(2002000, 0, 0, 40, ReplayHarness::u32s({100, 0, 600, 900, 0, 0}));
}

// Overlap, CPU-active and GPU-active counters split each interval four ways.
void cpuGpuConcurrency(ReplayHarness& harness) {
    harness.environment().clockToBaseFreqRatio = 1.0f;
    harness.addMessage(0, 0, "CPU-GPU-CONCURRENCY", {"POLL"},
                       {"GT-IA-OVERLAP-ANY_MSR", "IA-C0-ANY_MSR", "GT-C0-ANY_MSR"});
    harness.addRecord(2000, 0, 0, 0, ReplayHarness::u64s({100, 400, 300}));
    harness.addRecord(3000, 0, 0, 0, ReplayHarness::u64s({300, 900, 600}));
    harness.addRecord(4000, 0, 0, 0, ReplayHarness::u64s({350, 1200, 700}));
}

// Package energy readings across a wrap; the first only starts the count.
void packagePower(ReplayHarness& harness) {
    harness.addRecord(2000, 0, 0, 0, ReplayHarness::u32s({0xFFFFE000u}));
    harness.addRecord(3000, 0, 0, 0, ReplayHarness::u32s({8192}));
    harness.addRecord(4000, 0, 0, 0, ReplayHarness::u32s({16384}));
}

// Kernel wakelocks acquired and released, one with a timeout and one held to the end.
void kernelWakelocks(ReplayHarness& harness) {
    harness.system().clockFreqMHz = 2.0f;
    harness.system().startTsc = 1000;
    harness.system().stopTsc = 9000;
    harness.addMessage(0, 3, "WAKELOCK-TP", {"BEGIN"}, {})
        .addOperation(std::make_unique<pwr::OperationMetadata>("WAKELOCK", "TRACEPOINT", 0));
    harness.addRecord(2000, 0, 0, 3, hxtest::kernelWakelockEvent("wlan", 0, 4200));
    harness.addRecord(3000, 0, 0, 3, hxtest::kernelWakelockEvent("wlan", 1, 4200));
    harness.addRecord(3500, 0, 0, 3, hxtest::kernelWakelockEvent("timed", 0, 4201, 2));
    harness.addRecord(4000, 0, 0, 3, hxtest::kernelWakelockEvent("held", 0, 4202));
}

// Register values of the dump message, one line each.
void msrDump(ReplayHarness& harness) {
    pwr::MsgMetadata& message = harness.addMessage(0, 1, "DUMP-MSR", {"POLL"}, {});
    message.addOperation(std::make_unique<pwr::OperationMetadata>("A", "MSR", 8));
    message.addOperation(std::make_unique<pwr::OperationMetadata>("B", "MSR", 8));
    harness.addRecord(2000, 0, 0, 1, ReplayHarness::u64s({42}));
    harness.addRecord(3000, 0, 0, 1, ReplayHarness::u32s({7}));
}

INSTANTIATE_TEST_SUITE_P(
    MetricPlugins, RepeatedRead,
    ::testing::Values(ReadCase{"graphics_cstates", make<GraphicsState>(), graphicsCstates},
                      ReadCase{"graphics_pstates", make<GraphicsState>(), graphicsPstates},
                      ReadCase{"ddr_bandwidth", make<BigCoreBW>(), ddrBandwidth},
                      ReadCase{"telemetry_power", withFeature<AggrTelemPower>(7), telemetry(7, "PMT-SOC-PWR", "E")},
                      ReadCase{"telemetry_thermals", withFeature<AggrTelemThermals>(5),
                               telemetry(5, "PMT-SOC-TEMP", "Die")},
                      ReadCase{"package_cstate_debug", withFeature<AggrTelemPkgCDbg>(2),
                               telemetry(2, "PMT-CPU-PKGC-DBG", "PKG-WAKE-CAUSE-USB")},
                      ReadCase{"slp_s0_debug", make<PCHSlpS0Dbg>(), slpS0Debug},
                      ReadCase{"pmc_residency", make<PMCResidency>(), pmcResidency},
                      ReadCase{"s_states", make<SState>(), sStates},
                      ReadCase{"soc_latency_tolerance", withFeature<AggrTelemSocLtr>(0), socLatencyTolerance},
                      ReadCase{"gpu_residency", make<JvxTelemResidency>(), gpuResidency,
                               setUpFeature("dgfx-vf0-cstate", {{"RC_XTAL-CLOCK", "1000"}})},
                      ReadCase{"flexible_telemetry", make<FlexibleTelemetry>(), flexibleTelemetry},
                      ReadCase{"cpu_gpu_concurrency", make<CPUGPUConcurrency>(), cpuGpuConcurrency},
                      ReadCase{"package_power", make<Power>(), packagePower,
                               setUpFeature("pkg-pwr",
                                            {{"PKG-PWR_PKG-E_MSR-ADDRESS", "0x611"}, {"PKG-PWR_PKG-EU", "0xE03"}})},
                      ReadCase{"kernel_wakelocks", make<Wakelock>(), kernelWakelocks},
                      ReadCase{"msr_dump", make<MSRDumper>(), msrDump, {}, true},
                      ReadCase{"telemetry_thermals_unplaced_endpoint", withFeature<AggrTelemThermals>(5),
                               besideUnplaced(5, "PMT-SOC-TEMP", c_socGuid, 0, {1, "7:0", "A"}, {2, "7:0", "B"}),
                               {}, false, c_leavesOut},
                      ReadCase{"telemetry_power_unplaced_endpoint", withFeature<AggrTelemPower>(7),
                               besideUnplaced(7, "PMT-SOC-PWR", c_socGuid, 0, {1, "31:0", "A"}, {2, "31:0", "B"}),
                               {}, false, c_leavesOut},
                      ReadCase{"package_cstate_debug_unplaced_endpoint", withFeature<AggrTelemPkgCDbg>(2),
                               besideUnplaced(2, "PMT-CPU-PKGC-DBG", c_socGuid, 0, {1, "31:0", "PKG-WAKE-CAUSE-USB"},
                                              {2, "31:0", "PKG-WAKE-CAUSE-GT"}),
                               {}, false, c_leavesOut},
                      ReadCase{"soc_latency_tolerance_unplaced_endpoint", withFeature<AggrTelemSocLtr>(0),
                               besideUnplaced(0, "PMT-LTR", c_socGuid, 0, {1, "15:0", "A"}, {2, "15:0", "B"}), {},
                               false, c_leavesOut},
                      ReadCase{"telemetry_residency_unplaced_endpoint", make<AggrTelemResidency>(),
                               besideUnplaced(12, "PMT-PERF-LIMIT-RSN", c_socGuid, 0, {1, "15:0", "A"},
                                              {2, "15:0", "B"}),
                               setUpFeature("perf-limit-rsn", {{"PLR_XTAL-CLOCK", "1000"}}), false, c_leavesOut},
                      ReadCase{"cumulative_residency_unplaced_endpoint", make<AggrTelemResCumulative>(),
                               besideUnplaced(0, "PMT-NPU-DSTATE-RES", c_socGuid, 0, {1, "15:0", "A"},
                                              {2, "15:0", "B"}),
                               setUpFeature("npu-dstate-res", {{"NPU_XTAL-CLOCK", "500"}}), false, c_leavesOut},
                      ReadCase{"gpu_delta_unplaced_endpoint", make<JvxTelemDelta>(),
                               besideUnplaced(0, "PMT-DGFX-CARD-PWR", c_cardGuid, 3, {1, "31:0", "E"},
                                              {2, "31:0", "F"}),
                               setUpFeature("dgfx-card-pwr", {}), false, c_leavesOut},
                      ReadCase{"gpu_residency_unplaced_endpoint", make<JvxTelemResidency>(),
                               besideUnplaced(2, "PMT-DGFX-VF0-CSTATE", c_cardGuid, 3, {1, "31:0", "RC0"},
                                              {2, "31:0", "RC6"}),
                               setUpFeature("dgfx-vf0-cstate", {{"RC_XTAL-CLOCK", "1000"}}), false, c_leavesOut},
                      ReadCase{"gpu_thermals_unplaced_endpoint", make<JvxTelemThermals>(),
                               besideUnplaced(2, "PMT-DGFX-HBM-TEMP", c_cardGuid, 3,
                                              {1, "15:0", "Temperature", {{"ENTITY", "GPU/HBM0"}}},
                                              {2, "15:0", "Temperature", {{"ENTITY", "GPU/HBM1"}}}),
                               setUpFeature("dgfx-hbm-temp", {{"HBM_NOTE", "x"}}), false, c_leavesOut}),
    [](const ::testing::TestParamInfo<ReadCase>& info) { return std::string(info.param.name); });

}  // namespace
