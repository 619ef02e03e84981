// The parts of a core's bookkeeping checked on their own: the fixed counter two
// logical processors share, and the core concurrency accumulator on a traced metric.
#include <gtest/gtest.h>

#include <limits>
#include <list>
#include <memory>
#include <string>
#include <vector>

#include "cpu_c_p_state/cpu_concurrency_accumulator.h"
#include "cpu_c_p_state/cpu_core_node.h"
#include "cpu_c_p_state/cpu_state.h"
#include "cpu_c_p_state/payload.h"
#include "data/data_descriptor.h"
#include "entity/entity_handle.h"
#include "messages/metric.h"
#include "system/top_tree.h"
#include "testing/replay_harness.h"
#include "log_expectation.h"

namespace {

struct FixedStep {
    uint16_t cpu;
    uint64_t value;
    int count;          // deltas computed
    uint64_t delta;     // of the reporting processor
    uint64_t stored[2];  // both processors' kept values afterwards
};

struct FixedCase {
    const char* name;
    int threads;
    std::vector<FixedStep> steps;
};

class SharedFixedCounter : public ::testing::TestWithParam<FixedCase> {};

TEST_P(SharedFixedCounter, CountsEachSpanOnce) {
    const FixedCase& c = GetParam();
    hxtest::ReplayTopology topology;
    topology.coresPerPackage = 1;
    topology.threadsPerCore = c.threads;
    hxtest::ReplayHarness harness(topology);
    std::list<pwr::TNode*> coreNodes;
    harness.system().getCPUMetadata()->getCPUTopology().getAllCores(coreNodes);
    CPUState state;
    const CStateMap map;
    HTCPUCoreNode core(coreNodes.front(), nullptr, map, state, true);
    std::vector<per_thread_counts> threads(static_cast<size_t>(c.threads));
    for (int t = 0; t < c.threads; ++t) {
        threads[static_cast<size_t>(t)].cpu = static_cast<uint16_t>(t);
    }
    for (size_t i = 0; i < c.steps.size(); ++i) {
        const FixedStep& step = c.steps[i];
        fixed_ctr deltas;
        const uint64_t payload[3] = {step.value, 0, 0};
        EXPECT_EQ(core.updateFixedCTRValues_i(deltas, step.cpu, payload, {0}, threads), step.count) << "step " << i;
        EXPECT_EQ(deltas.deltas[0], step.delta) << "step " << i;
        for (int t = 0; t < c.threads; ++t) {
            EXPECT_EQ(threads[static_cast<size_t>(t)].values[0], step.stored[t]) << "step " << i << " thread " << t;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Sequences, SharedFixedCounter,
    ::testing::Values(
        FixedCase{"twoThreads",
                  2,
                  {{0, 100, 0, 0, {100, 0}},
                   {1, 150, 0, 0, {100, 150}},
                   {0, 300, 1, 200, {300, 350}},
                   {1, 400, 1, 50, {350, 400}}}},
        // A sibling that has not reported yet keeps no value to advance: its first report is only a baseline.
        FixedCase{"siblingNotYetReported",
                  2,
                  {{0, 100, 0, 0, {100, 0}}, {0, 300, 1, 200, {300, 0}}, {1, 310, 0, 0, {300, 310}}}},
        FixedCase{"counterRestartedOnTwoThreads", 2, {{0, 500, 0, 0, {500, 0}}, {0, 40, 1, 0, {40, 0}}}},
        // One processor per core: a counter that went backwards becomes the new baseline at once.
        FixedCase{"counterRestartedOnOneThread",
                  1,
                  {{0, 500, 0, 0, {500}}, {0, 40, 0, 0, {40}}, {0, 90, 1, 50, {90}}}},
        FixedCase{"otherProcessor", 1, {{5, 500, -1, 0, {0}}}}),
    [](const auto& info) { return std::string(info.param.name); });

class Concurrency : public ::testing::Test {
protected:
    Concurrency() : m_harness(topology()) {
        m_harness.system().startTsc = 0;
        m_harness.system().clockFreqMHz = 0.1f;  // 100 ticks per millisecond
        m_metric = std::make_unique<pwr::Metric>("Core C-State", pwr::Metric::TracedValueTransition, "C", "F",
                                                 m_harness.system(), nullptr);
        m_accumulator = std::make_shared<CPUConcurrencyAccumulator>("", "CC0", "CC1");
        m_metric->addAccumulator(m_accumulator);
        std::list<pwr::TNode*> nodes;
        m_harness.system().getCPUMetadata()->getCPUTopology().getAllCores(nodes);
        for (const pwr::TNode* node : nodes) {
            m_cores.push_back(pwr::EntityHandle::getCPUEntityHandle(node));
        }
    }
    static hxtest::ReplayTopology topology() {
        hxtest::ReplayTopology t;
        t.threadsPerCore = 1;
        return t;
    }
    void state(size_t core, uint64_t tsc, const std::string& name) {
        pwr::DataElement element(m_cores[core], nullptr);
        element.setValue(*pwr::DataDescriptor::create(pwr::DataDescriptorBuilder(name, "")));
        ASSERT_EQ(m_metric->setData(tsc, element, 0), 0);
    }

    hxtest::ReplayHarness m_harness;
    std::unique_ptr<pwr::Metric> m_metric;
    std::shared_ptr<CPUConcurrencyAccumulator> m_accumulator;
    std::vector<const pwr::EntityHandle*> m_cores;
};

TEST_F(Concurrency, CountsTheCoresActiveBetweenEvents) {
    state(0, 100, "CC0");
    state(1, 200, "CC6");
    state(0, 300, "CC6");
    ASSERT_EQ(m_metric->finalize(), 0);
    const std::string tables = m_harness.writer().tables();
    EXPECT_NE(tables.find("table: CPU Core Concurrency\n"
                          "columns: # Active Cores | Time Active (%) | Time Active (ms)\n"
                          "row: 0 | 33.33 | 1.00\n"
                          "row: 1 | 66.67 | 2.00\n"
                          "row: 2 | 0.00 | 0.00\n"
                          "table: Total time during which at least one core was active: 2.00ms\n"),
              std::string::npos)
        << tables;
}

TEST_F(Concurrency, TimeBeforeAResetIsUnknown) {
    state(0, 100, "CC0");
    state(0, 200, "CC6");
    state(1, 250, "CC6");
    state(0, 400, "Unknown");
    ASSERT_EQ(m_metric->finalize(), 0);
    const std::string tables = m_harness.writer().tables();
    // 0..100 one core, 100..200 none, 200..250 one, 250..400 two but unknown.
    EXPECT_NE(tables.find("row: 0 | 25.00 | 1.00\nrow: 1 | 37.50 | 1.50\nrow: 2 | 0.00 | 0.00\n"
                          "row: Unknown | 37.50 | 1.50\n"),
              std::string::npos)
        << tables;
}

// A failed merge keeps the stores: finalising again meets the same events (a
// deleted store would give a table of no cores instead).
TEST_F(Concurrency, ACoreThatStartsWithAResetSpoilsTheTableAndKeepsTheStores) {
    state(0, 100, "Unknown");
    EXPECT_NE(m_metric->finalize(), 0);
    EXPECT_EQ(m_harness.writer().tables().find("CPU Core Concurrency"), std::string::npos);
    const std::string invalid = "WARNING: cpu c-state metric plugin has invalid event type 2\n";
    EXPECT_TRUE(hxtest::logShows(m_harness.takeLog(), invalid));
    EXPECT_EQ(m_accumulator->finalize(m_metric.get()), -1);
    EXPECT_EQ(m_harness.writer().tables().find("CPU Core Concurrency"), std::string::npos);
    EXPECT_EQ(m_harness.takeLog(), invalid);
}

// A finalize that built its table has spent the stores.
TEST_F(Concurrency, ABuiltTableSpendsTheStores) {
    state(0, 100, "CC0");
    ASSERT_EQ(m_metric->finalize(), 0);
    EXPECT_EQ(m_accumulator->finalize(m_metric.get()), 0);
    // The second table has no core: one row of no time.
    EXPECT_NE(m_harness.writer().tables().find("row: 0 | - | 0.00\ntable: Total time during which at least one core "
                                               "was active: 0.00ms\n"),
              std::string::npos)
        << m_harness.writer().tables();
}

TEST(CounterTicks, RoundToTheNearestTickAtAnyRatio) {
    struct Case {
        uint64_t counts;
        float ratio;
        uint64_t ticks;
    };
    constexpr uint64_t c_2p52 = uint64_t{1} << 52;
    const Case cases[] = {
        {0, 1.0f, 0},
        {7, 1.0f, 7},
        {c_2p52 - 1, 1.0f, c_2p52 - 1},
        // From 2^52 on a double has no halves: a count and a half rounds to the even neighbour.
        {c_2p52 + 1, 1.0f, c_2p52 + 2},
        {c_2p52 + 2, 1.0f, c_2p52 + 2},
        {3, 0.5f, 2},
        {5, 0.25f, 1},
        {10, 1.5f, 15},
    };
    hxtest::ReplayHarness harness;
    for (const Case& c : cases) {
        harness.environment().clockToBaseFreqRatio = c.ratio;
        EXPECT_EQ(toTicks(c.counts, tickRatio()), c.ticks) << c.counts << " at " << c.ratio;
    }
}

// A count beyond the range, or a clock ratio read from a result file that is
// negative or not a number, still gives a number of ticks: the nearest end.
struct SaturationCase {
    const char* name;
    uint64_t counts;
    float ratio;
    uint64_t ticks;
};

class CounterTicksAtTheEnds : public ::testing::TestWithParam<SaturationCase> {};

TEST_P(CounterTicksAtTheEnds, SaturateToTheRange) {
    const SaturationCase& c = GetParam();
    EXPECT_EQ(toTicks(c.counts, c.ratio), c.ticks) << c.counts << " at " << c.ratio;
}

constexpr uint64_t c_maxTicks = std::numeric_limits<uint64_t>::max();
const float c_nan = std::numeric_limits<float>::quiet_NaN();
const float c_infinity = std::numeric_limits<float>::infinity();

INSTANTIATE_TEST_SUITE_P(
    Table, CounterTicksAtTheEnds,
    ::testing::Values(
        // A counter that stepped back by 14 gives a delta of 2^64 - 14 (modulo 2^64).
        SaturationCase{"steppedBackCounter", c_maxTicks - 13, 1.0f, c_maxTicks},
        SaturationCase{"largestCount", c_maxTicks, 1.0f, c_maxTicks},
        SaturationCase{"productAboveTheRange", uint64_t{1} << 63, 2.0f, c_maxTicks},
        SaturationCase{"infiniteRatio", 1000, c_infinity, c_maxTicks},
        // The largest double below 2^64 is kept as it is.
        SaturationCase{"largestInRange", c_maxTicks - 2047, 1.0f, c_maxTicks - 2047},
        SaturationCase{"negativeRatio", 1000, -0.5f, 0},
        SaturationCase{"negativeInfiniteRatio", 1000, -c_infinity, 0},
        SaturationCase{"nanRatio", 1000, c_nan, 0},
        SaturationCase{"zeroTimesInfinity", 0, c_infinity, 0},
        SaturationCase{"normalHalf", 1000, 0.5f, 500},
        SaturationCase{"normalRoundsUp", 10, 1.56f, 16},
        SaturationCase{"normalUnitRatio", 1000, 1.0f, 1000}),
    [](const auto& info) { return std::string(info.param.name); });

// Core 0 changes state every 100 ticks, 400 times (more events than a lane
// takes before it writes them into its store); core 1 leaves idle at 40050.
// Core 0 is active in every other span up to 40000, then up to the end.
TEST_F(Concurrency, EveryEventOfALongRunIsCounted) {
    for (uint64_t k = 1; k <= 400; ++k) {
        state(0, 100 * k, k % 2 == 1 ? "CC0" : "CC6");
    }
    state(1, 40050, "CC6");
    ASSERT_EQ(m_metric->finalize(), 0);
    const std::string tables = m_harness.writer().tables();
    EXPECT_NE(tables.find("row: 0 | 49.94 | 200.00\nrow: 1 | 50.06 | 200.50\nrow: 2 | 0.00 | 0.00\n"),
              std::string::npos)
        << tables;
}

TEST(ConcurrencyEvents, StateNamesAreComparedExactly) {
    hxtest::ReplayHarness harness;
    const CPUConcurrencyAccumulator accumulator("", "CC0", "CC1");
    auto type = [&](const std::string& name) {
        return accumulator.getEventType_i(pwr::Data(*pwr::DataDescriptor::create(pwr::DataDescriptorBuilder(name, ""))));
    };
    EXPECT_EQ(type("CC0"), CPUConcurrencyAccumulator::IDLE_ENTER);
    EXPECT_EQ(type("CC1"), CPUConcurrencyAccumulator::IDLE_ENTER);
    EXPECT_EQ(type("CC0+CC1"), CPUConcurrencyAccumulator::IDLE_EXIT);
    EXPECT_EQ(type("Unknown"), CPUConcurrencyAccumulator::RESET);
    EXPECT_EQ(accumulator.getEventType_i(pwr::Data(1UL)), CPUConcurrencyAccumulator::INVALID);
}

}  // namespace
