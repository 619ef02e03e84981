// CPU / integrated-GPU concurrency: the four shares of an interval from the
// three activity counters (scaling in single precision, the cap to the
// interval), counters missing from the metadata, resets and refused records.
#include <gtest/gtest.h>

#include <cstring>

#include "cpu_gpu_concurrency/cpu_gpu_concurrency.h"
#include "environment/plugin_environment.h"
#include "messages/metric.h"
#include "testing/replay_harness.h"

namespace {

using hxtest::ReplayHarness;

// Lines of other metrics are passed over, and the prefix is cut off, so each entry starts with the
// timestamp, as in "3000: Package_0/Both=...". The entries keep the writer's order, which lets the
// tests compare whole vectors.
std::vector<std::string> points(const hxtest::TableDumpWriter& writer) {
    std::vector<std::string> out;
    const std::string prefix = "point CPU-iGPU Concurrency @";
    for (const std::string& line : writer.lines) {
        if (line.compare(0, prefix.size(), prefix) == 0) out.push_back(line.substr(prefix.size()));
    }
    return out;
}

// The payload is the values' memory as it stands, 8 bytes per counter in the host's byte order;
// three counters give 24 bytes.
std::vector<uint8_t> words(const std::vector<uint64_t>& values) {
    std::vector<uint8_t> bytes(values.size() * 8);
    std::memcpy(bytes.data(), values.data(), bytes.size());
    return bytes;
}

// The order of the operation names is the order of the counters in the payload. With the default
// list, word 0 is the overlap, word 1 the CPU and word 2 the GPU, and the records below are
// written to match.
void addConcurrencyMessage(ReplayHarness& harness, std::initializer_list<const char*> operations = {
                                                       "GT-IA-OVERLAP-ANY_MSR", "IA-C0-ANY_MSR", "GT-C0-ANY_MSR"}) {
    harness.addMessage(0, 0, "CPU-GPU-CONCURRENCY", {"POLL"}, operations);
}

// Starts with a space because the text follows the "timestamp:" part of a point. The states must
// stand in the order the writer prints them, and each carries the same duration in brackets, for
// example " Package_0/Both=200(1000)".
std::string sharesText(const std::string& package, uint64_t both, uint64_t cpu, uint64_t gpu, uint64_t neither,
                       uint64_t duration) {
    const std::string d = "(" + std::to_string(duration) + ")";
    return " " + package + "/Both=" + std::to_string(both) + d + " " + package + "/CPU Only=" + std::to_string(cpu) +
           d + " " + package + "/iGPU Only=" + std::to_string(gpu) + d + " " + package +
           "/Neither=" + std::to_string(neither) + d;
}

// Holds raw cumulative counter values, not shares: only the differences between the two records
// matter. From {100, 400, 300} to {300, 900, 600} they are 200, 500 and 300, so both is 200, CPU
// only 500 - 200 = 300, GPU only 300 - 200 = 100, and an interval of 1000 leaves 400 for neither.
struct ShareCase {
    const char* name;
    float scale;
    uint64_t interval;
    std::vector<uint64_t> first;  // overlap, CPU active, GPU active
    std::vector<uint64_t> second;
    uint64_t both, cpu, gpu, neither;
};

class ConcurrencyShares : public ::testing::TestWithParam<ShareCase> {};

TEST_P(ConcurrencyShares, SplitTheInterval) {
    const ShareCase& c = GetParam();
    ReplayHarness harness;
    harness.environment().clockToBaseFreqRatio = c.scale;
    addConcurrencyMessage(harness);
    // The first record only sets the reference, which is why two records are expected to give
    // exactly one point.
    harness.addRecord(2000, 0, 0, 0, words(c.first));
    harness.addRecord(2000 + c.interval, 0, 0, 0, words(c.second));
    CPUGPUConcurrency plugin;
    harness.runDirect(plugin);
    const std::vector<std::string> got = points(harness.writer());
    // Has to be an ASSERT: going on with an empty vector would make got[0] an out-of-range access.
    ASSERT_EQ(got.size(), 1u);
    const std::string at = std::to_string(2000 + c.interval) + ":";
    EXPECT_EQ(got[0], at + sharesText("Package_0", c.both, c.cpu, c.gpu, c.neither, c.interval));
}

// When the shares exceed the interval, the excess comes off both first, then GPU only, then CPU
// only. With an interval of 250 the shares 200, 300 and 100 are 350 too many: both gives 200, GPU
// only 100 and CPU only the last 50, leaving 250. Scaling comes before the split: at 0.5 the
// deltas are 100, 250 and 150. In the last case the GPU delta of 0 is below the overlap, and GPU
// only is expected to stay at 0 instead of wrapping.
INSTANTIATE_TEST_SUITE_P(
    Examples, ConcurrencyShares,
    ::testing::Values(ShareCase{"within_the_interval", 1.0f, 1000, {100, 400, 300}, {300, 900, 600}, 200, 300, 100, 400},
                      ShareCase{"excess_taken_from_both", 1.0f, 500, {100, 400, 300}, {300, 900, 600}, 100, 300, 100, 0},
                      ShareCase{"excess_past_both_and_gpu", 1.0f, 250, {100, 400, 300}, {300, 900, 600}, 0, 250, 0, 0},
                      ShareCase{"scaled_by_half", 0.5f, 1000, {100, 400, 300}, {300, 900, 600}, 100, 150, 50, 700},
                      // 2^24 + 1 is not a single-precision number: the scaled count rounds to 2^24.
                      ShareCase{"single_precision", 1.0f, 20000000, {0, 0, 0}, {16777217, 16777217, 0},
                                16777216, 0, 0, 3222784}),
    [](const ::testing::TestParamInfo<ShareCase>& info) { return std::string(info.param.name); });

// The message names two counters, so the CPU count is now word 0 and the GPU count word 1; the
// third word has no name. With no overlap counter, both is 0 and the full deltas of 500 and 300
// count as exclusive time, leaving 1000 - 800 = 200 for neither.
TEST(CPUGPUConcurrency, ACounterMissingFromTheMetadataCountsZero) {
    ReplayHarness harness;
    addConcurrencyMessage(harness, {"IA-C0-ANY_MSR", "GT-C0-ANY_MSR"});
    harness.addCounters(2000, 0, 0, 0, {400, 300, 0});
    harness.addCounters(3000, 0, 0, 0, {900, 600, 0});
    CPUGPUConcurrency plugin;
    harness.runDirect(plugin);
    EXPECT_EQ(points(harness.writer()), std::vector<std::string>{"3000:" + sharesText("Package_0", 0, 500, 300, 200, 1000)});
}

// The metric has to exist after initReports alone, with a null stream and before any message
// metadata or sample has been processed.
TEST(CPUGPUConcurrency, MetricIdentity) {
    ReplayHarness harness;
    CPUGPUConcurrency plugin;
    plugin.initReports(nullptr, harness.system());
    ASSERT_NE(plugin.metric(), nullptr);
    EXPECT_EQ(plugin.metric()->getMetricContainerTag(), "CPU-GPU-CONCURRENCY-RESIDENCY");
    EXPECT_EQ(plugin.metric()->getFeatureSwitchTag(), "CPU-IGPU-CONCURRENCY");
    EXPECT_EQ(plugin.metric()->getMetricType(), pwr::Metric::SampledResidency);
}

// The counters move exactly as in the plain 1000-tick case, but the reset at the second sample
// makes those deltas unusable: the four shares are expected as 0 and Unknown takes all 1000 ticks.
TEST(CPUGPUConcurrency, ResetReasonZeroPublishesTheIntervalAsUnknown) {
    ReplayHarness harness;
    addConcurrencyMessage(harness);
    harness.addCounters(2000, 0, 0, 0, {100, 400, 300});
    harness.addCounters(3000, 0, 0, 0, {300, 900, 600});
    harness.addReset(0, 0, 3000, 1);
    CPUGPUConcurrency plugin;
    harness.runDirect(plugin);
    EXPECT_EQ(points(harness.writer()),
              std::vector<std::string>{"3000:" + sharesText("Package_0", 0, 0, 0, 0, 1000) + " Package_0/Unknown=1000(1000)"});
}

// The sample at 3000 gives no point, although its counters rose by 5000, but it does become the
// counter reference. From there the deltas are 100, 400 and 300, so the shares are 100, 300 and
// 200, and 2000 - 600 = 1400 is left.
TEST(CPUGPUConcurrency, AResetOfReasonOneRestartsTheCountersButNotTheInterval) {
    ReplayHarness harness;
    addConcurrencyMessage(harness);
    harness.addCounters(2000, 0, 0, 0, {0, 0, 0});
    harness.addCounters(3000, 0, 0, 0, {5000, 5000, 5000});
    harness.addCounters(4000, 0, 0, 0, {5100, 5400, 5300});
    harness.addReset(0, 0, 3000, 4);
    CPUGPUConcurrency plugin;
    harness.runDirect(plugin);
    const std::vector<std::string> got = points(harness.writer());
    ASSERT_EQ(got.size(), 1u);
    // The interval runs from 2000; the shares are those of the last 1000 ticks, the gap is Neither.
    EXPECT_EQ(got[0], "4000: Package_0/Both=100(2000) Package_0/CPU Only=300(2000) Package_0/iGPU Only=200(2000) "
                      "Package_0/Neither=1400(2000) Package_0/Unknown=0(2000)");
}

struct BackwardCase {
    const char* name;
    std::vector<uint64_t> second;  // after {100, 400, 300}
    std::vector<uint64_t> third;   // each counter 100 above the second
    // How many counters of the second record lie below {100, 400, 300}, and so how many warnings
    // are expected.
    size_t fallen;
};

class ConcurrencyBackwardSteps : public ::testing::TestWithParam<BackwardCase> {};

// Every counter that fell says so on a line of its own; the record becomes the new reference.
TEST_P(ConcurrencyBackwardSteps, WarnPerCounterAndMakeANewReference) {
    const BackwardCase& c = GetParam();
    ReplayHarness harness;
    addConcurrencyMessage(harness);
    harness.addRecord(2000, 0, 0, 0, words({100, 400, 300}));
    harness.addRecord(3000, 0, 0, 0, words(c.second));
    harness.addRecord(4000, 0, 0, 0, words(c.third));
    CPUGPUConcurrency plugin;
    harness.runDirect(plugin);
    // The same point is expected in each case because the third record lies 100 above the second
    // in all three counters. Deltas taken from the first record would differ: in the "overlap"
    // case the overlap would come to 50, not 100.
    EXPECT_EQ(points(harness.writer()), std::vector<std::string>{"4000:" + sharesText("Package_0", 100, 0, 0, 900, 1000)});
    const std::string log = harness.takeLog();
    const std::string line =
        "WARNING: Concurrency counters appear to have counted backwards?! prev value greater than current value\n";
    size_t lines = 0;
    for (size_t at = log.find(line); at != std::string::npos; at = log.find(line, at + 1)) ++lines;
    EXPECT_EQ(lines, c.fallen) << log;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ConcurrencyBackwardSteps,
    ::testing::Values(BackwardCase{"overlap", {50, 900, 600}, {150, 1000, 700}, 1},
                      BackwardCase{"overlap_and_cpu", {50, 300, 600}, {150, 400, 700}, 2},
                      BackwardCase{"all_three", {50, 300, 200}, {150, 400, 300}, 3},
                      BackwardCase{"gpu", {200, 500, 100}, {300, 600, 200}, 1}),
    [](const ::testing::TestParamInfo<BackwardCase>& info) { return std::string(info.param.name); });

// After a backward step the next point covers only its own interval: the
// skipped one belongs to no state, so it is in no point's duration either.
TEST(CPUGPUConcurrency, ThePointAfterABackwardStepCarriesItsOwnInterval) {
    // The overlap falls from 200 to 50 at 4000, so that sample gives no point. The one at 5000 is
    // measured from 4000, with deltas of 100 and a duration of 1000, not the 2000 ticks since the
    // last point.
    ReplayHarness harness;
    addConcurrencyMessage(harness);
    harness.addCounters(2000, 0, 0, 0, {100, 400, 300});
    harness.addCounters(3000, 0, 0, 0, {200, 500, 400});
    harness.addCounters(4000, 0, 0, 0, {50, 900, 600});
    harness.addCounters(5000, 0, 0, 0, {150, 1000, 700});
    CPUGPUConcurrency plugin;
    harness.runDirect(plugin);
    EXPECT_EQ(points(harness.writer()),
              (std::vector<std::string>{"3000:" + sharesText("Package_0", 100, 0, 0, 900, 1000),
                                        "5000:" + sharesText("Package_0", 100, 0, 0, 900, 1000)}));
}

// Describes the one bad record placed between two good ones. Each case has a single defect: 16
// bytes hold only two of the three counters, while CPU 77 comes with a full 24-byte payload.
struct RefusalCase {
    const char* name;
    uint16_t cpu;
    size_t bytes;
};

class ConcurrencyRefusals : public ::testing::TestWithParam<RefusalCase> {};

TEST_P(ConcurrencyRefusals, LeaveTheReferenceAlone) {
    ReplayHarness harness;
    addConcurrencyMessage(harness);
    harness.addCounters(2000, 0, 0, 0, {100, 400, 300});
    std::vector<uint8_t> bad = ReplayHarness::u64s({200, 500, 400});
    bad.resize(GetParam().bytes);
    harness.addRecord(2500, GetParam().cpu, 0, 0, bad);
    harness.addCounters(3000, 0, 0, 0, {300, 900, 600});
    CPUGPUConcurrency plugin;
    harness.runDirect(plugin);
    // A single point from 2000 to 3000 shows that the record at 2500 left no trace. Had it become
    // the reference, the point at 3000 would cover 500 ticks and show smaller deltas.
    EXPECT_EQ(points(harness.writer()), std::vector<std::string>{"3000:" + sharesText("Package_0", 200, 300, 100, 400, 1000)});
}

INSTANTIATE_TEST_SUITE_P(Records, ConcurrencyRefusals,
                         ::testing::Values(RefusalCase{"short_payload", 0, 16}, RefusalCase{"unknown_cpu", 77, 24}),
                         [](const ::testing::TestParamInfo<RefusalCase>& info) { return std::string(info.param.name); });

}  // namespace
