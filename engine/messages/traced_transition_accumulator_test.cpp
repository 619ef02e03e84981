/*
 * Feeds timed state samples into metrics of the TracedValueTransition kind and compares the
 * summary tables they print with literal text. Each test sets its layout first, then makes the
 * metric, passes samples through setData(), and calls finalize(), after which the fixture's writer
 * holds the tables. The cases cover clock conversion, descriptors and finite value sets, entry
 * counts over many pairs, and one accumulator shared by two metrics. Expected strings fix the
 * order of tables, rows and columns as well as the numbers.
 */
#include "messages/traced_transition_accumulator.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "data/data_descriptor.h"
#include "data/description.h"
#include "messages/metric.h"
#include "messages/testing/metrics_fixture.h"

namespace pwr {
namespace {

// Adds shorthands to the metrics fixture, whose m_metadata, layout(), entity() and m_writer the
// tests use directly.
class TracedTransitionTest : public hxtest::MetricsFixture {
protected:
    // Reports one finished stay in a state: t is the tick at which it ended and duration its
    // length, so t - duration is the end of the stay before it. The descriptor may be null.
    void transition(Metric& metric, const EntityHandle* e, const DataDescriptor* d, std::uint64_t t,
                    const std::string& state, std::uint64_t duration) {
        DataElement sample(e, d);
        sample.setValue(state);
        // A failed ASSERT leaves just this helper, which is why it returns void; the calling test
        // runs on and its table comparison reports the consequences.
        ASSERT_EQ(metric.setData(t, sample, duration), 0);
    }
    const DataDescriptor* descriptor(const std::string& name) {
        return DataDescriptor::create(DataDescriptorBuilder(name, ""));
    }
};

TEST_F(TracedTransitionTest, OneEntityWithoutDescriptor) {
    // At 0.01 MHz one tick lasts 100 microseconds, so 10 ticks make a millisecond.
    m_metadata.clockFreqMHz = 0.01f;
    // The title override concerns the combined table alone: it prints as "Link" while the other
    // two keep the metric's name "PCIe". With the percentage table off, three tables remain.
    layout("ALL_f_c_RESIDENCY-COMBINED_TITLE=Link\nALL_f_c_TRANSITION-COUNTS_SUPPRESS-TOTAL=YES\n"
           "ALL_f_c_TRANSITION-COUNTS_TRANSPOSE=YES\nALL_f_c_RESIDENCY-PERCENTAGE_TABLE=NO\n");
    Metric metric("PCIe", Metric::TracedValueTransition, "c", "f", m_metadata, nullptr);
    // The group name ends up in the first column's heading, "*Link State"; the tests that set none
    // get a bare "*".
    metric.setValueGroupInfo(FieldDescription("Link State", ""));
    EntityHandle* port = entity("Port0");
    // The stays follow each other without a gap: 0 to 30 in A, 30 to 40 in B, 40 to 100 in A. A
    // has 30 + 60 = 90 of 100 ticks, that is 90.00 % and 9.00 ms, from two entries; B has 10
    // ticks, 10.00 % and 1.00 ms, from one.
    transition(metric, port, nullptr, 30, "A", 30);
    transition(metric, port, nullptr, 40, "B", 10);
    transition(metric, port, nullptr, 100, "A", 60);
    ASSERT_EQ(metric.finalize(), 0);
    EXPECT_EQ(m_writer.tables(),
              "table: Link Summary: Residency (Percentage and Time)\n"
              "columns: *Link State | Residency (%) | Residency (msec)\n"
              "row: A || Port0: 90.00 | 9.00\n"
              "row: B || Port0: 10.00 | 1.00\n"
              "table: PCIe Summary: Entry Counts\n"
              "columns: *Link State | Entry Count\n"
              "row: A || Port0: 2\n"
              "row: B || Port0: 1\n"
              "row: - || Port0: 3\n"
              "table: PCIe Summary: Residency (Time)\n"
              "columns: *Link State | Residency (msec)\n"
              "row: A || Port0: 9.00\n"
              "row: B || Port0: 1.00\n");
}

TEST_F(TracedTransitionTest, DescriptorsFiniteSetAndTransposedLayout) {
    // One tick is a nanosecond here, so 1000000 ticks are a millisecond.
    m_metadata.clockFreqMHz = 1000.0f;
    m_metadata.pollingIntervalUs = 500;
    layout("ALL_f_c_RESIDENCY-MILLISECOND_TITLE=Device\nALL_f_c_RESIDENCY-COMBINED_TRANSPOSE=YES\n"
           "ALL_f_c_RESIDENCY-PERCENTAGE_TABLE=NO\nALL_f_c_TRANSITION-COUNTS_TABLE=NO\n");
    Metric metric("Dev", Metric::TracedValueTransition, "c", "f", m_metadata, nullptr);
    EntityHandle* gpu = entity("GPU");
    EntityHandle* npu = entity("NPU");
    const DataDescriptor* power = descriptor("Power State");
    const DataDescriptor* link = descriptor("Link");
    // Declared values come first and in this order, whether or not they occur. "Off" is not
    // declared, so it follows them, and only in the tables of the descriptor under which it was
    // seen.
    metric.setFiniteSetValues(std::vector<Data>{Data(std::string("Idle")), Data(std::string("Busy"))});
    // Announces a pair that gets no sample. It is enough to give Link its own tables and NPU a row
    // in each of them: zero times in the time table, dashes in the combined one.
    metric.setEntityDescriptorCombinations({{npu, link}});
    // Of 3 ms in total, Busy takes 1 ms (33.33 %), Off 0.5 ms (16.67 %) and Idle 1.5 ms (50.00 %).
    transition(metric, gpu, power, 1000000, "Busy", 1000000);
    transition(metric, gpu, power, 1500000, "Off", 500000);
    transition(metric, gpu, power, 3000000, "Idle", 1500000);
    // Were this stay counted under Power State, Idle would show 4.500 ms instead of 1.500.
    transition(metric, gpu, nullptr, 3000000, "Idle", 3000000);
    ASSERT_EQ(metric.finalize(), 0);
    // The transition without descriptor is in no table: the tables follow the descriptors known.
    EXPECT_EQ(m_writer.tables(),
              "table: Device Summary: Residency (Time) for Power State\n"
              "columns: * | Residency (msec)\n"
              "row: Idle || GPU: 1.500 ; NPU: 0.000\n"
              "row: Busy || GPU: 1.000 ; NPU: 0.000\n"
              "row: Off || GPU: 0.500 ; NPU: 0.000\n"
              "table: Device Summary: Residency (Time) for Link\n"
              "columns: * | Residency (msec)\n"
              "row: Idle || GPU: 0.000 ; NPU: 0.000\n"
              "row: Busy || GPU: 0.000 ; NPU: 0.000\n"
              "table: Dev Summary: Residency (Percentage and Time) for Power State\n"
              "columns:  | Idle (%) | Busy (%) | Off (%) | Idle (msec) | Busy (msec) | Off (msec)\n"
              "row: GPU | 50.00 | 33.33 | 16.67 | 1.500 | 1.000 | 0.500\n"
              "row: NPU | - | - | - | - | - | -\n"
              "table: Dev Summary: Residency (Percentage and Time) for Link\n"
              "columns:  | Idle (%) | Busy (%) | Idle (msec) | Busy (msec)\n"
              "row: GPU | - | - | - | -\n"
              "row: NPU | - | - | - | -\n");
}

// State handles as values (as the C-state timelines publish them) over more
// (entity, state) pairs than the accumulator keeps at hand, interleaved: entity
// e enters state s exactly s + 1 times, whatever else happens in between.
TEST_F(TracedTransitionTest, HandleStatesOfManyEntitiesAreCountedApart) {
    // Leaves the entry counts as the one table, so the zero durations passed below play no part in
    // the result.
    layout("ALL_f_c_RESIDENCY-PERCENTAGE_TABLE=NO\nALL_f_c_RESIDENCY-MILLISECOND_TABLE=NO\n"
           "ALL_f_c_RESIDENCY-COMBINED_TABLE=NO\n");
    Metric metric("Cores", Metric::TracedValueTransition, "c", "f", m_metadata, nullptr);
    // 40 entities times 10 states give 400 distinct pairs.
    constexpr int c_entities = 40;
    constexpr int c_states = 10;
    std::vector<EntityHandle*> entities;
    for (int e = 0; e < c_entities; ++e) {
        entities.push_back(entity("E" + std::to_string(e)));
    }
    std::vector<const DataDescriptor*> states;
    for (int s = 0; s < c_states; ++s) {
        states.push_back(descriptor("S" + std::to_string(s)));
    }
    std::uint64_t t = 10;
    // Round r visits the states from 9 down to r, so state s occurs in rounds 0 to s: S0 once, S9
    // ten times. The entity loop is innermost, so the same pair never comes twice in a row.
    for (int round = 0; round < c_states; ++round) {
        for (int s = c_states - 1; s >= round; --s) {
            for (int e = 0; e < c_entities; ++e) {
                DataElement sample(entities[static_cast<std::size_t>(e)], nullptr);
                // The value is the descriptor handle itself rather than a text; the table still
                // shows the descriptor's name.
                sample.setValue(*states[static_cast<std::size_t>(s)]);
                ASSERT_EQ(metric.setData(t++, sample, 0), 0);
            }
        }
    }
    ASSERT_EQ(metric.finalize(), 0);
    std::string expected = "table: Cores Summary: Entry Counts\ncolumns: * | Entry Count\n";
    // One step past the last state builds the Total row. Its 55 is 1 + 2 + ... + 10, the samples
    // each entity received.
    for (int s = 0; s <= c_states; ++s) {
        expected += s < c_states ? "row: S" + std::to_string(s) + " ||" : std::string("row: Total ||");
        for (int e = 0; e < c_entities; ++e) {
            expected += std::string(e == 0 ? " " : " ; ") + "E" + std::to_string(e) + ": " +
                        std::to_string(s < c_states ? s + 1 : 55);
        }
        expected += "\n";
    }
    EXPECT_EQ(m_writer.tables(), expected);
}

// One accumulator fed by two metrics, which number their pairs from 0 each: what
// it keeps at hand for a pair of one metric is not taken for the other's pair.
TEST_F(TracedTransitionTest, AnAccumulatorFedByTwoMetricsKeepsTheirPairsApart) {
    // Switches off all four summaries of the metrics' own, yet the counts table of the accumulator
    // added by hand is still printed.
    layout("ALL_f_c_RESIDENCY-PERCENTAGE_TABLE=NO\nALL_f_c_RESIDENCY-MILLISECOND_TABLE=NO\n"
           "ALL_f_c_RESIDENCY-COMBINED_TABLE=NO\nALL_f_c_TRANSITION-COUNTS_TABLE=NO\n");
    auto shared = std::make_shared<TracedTransitionAccumulator>(
        std::vector<TracedTransitionAccumulator::Summary>{TracedTransitionAccumulator::TRANSITION_COUNTS});
    Metric first("First", Metric::TracedValueTransition, "c", "f", m_metadata, nullptr);
    Metric second("Second", Metric::TracedValueTransition, "c", "f", m_metadata, nullptr);
    // Both metrics hold the same object, so samples of either one land in the same counts.
    ASSERT_EQ(first.addAccumulator(shared), 0);
    ASSERT_EQ(second.addAccumulator(shared), 0);
    const DataDescriptor* s0 = descriptor("S0");
    const DataDescriptor* s1 = descriptor("S1");
    auto enter = [](Metric& metric, const EntityHandle* e, std::uint64_t t, const DataDescriptor* state) {
        DataElement sample(e, nullptr);
        sample.setValue(*state);
        ASSERT_EQ(metric.setData(t, sample, 0), 0);
    };
    EntityHandle* a = entity("A");
    EntityHandle* b = entity("B");
    // The first metric meets (A, S0) and then (A, S1), while the second's first pair is (B, S1).
    // With numbers starting at 0 in each metric, (A, S0) and (B, S1) share a number, and the calls
    // alternate so that a mix-up would move counts between A and B.
    enter(first, a, 10, s0);
    enter(first, a, 20, s1);
    enter(second, b, 10, s1);
    enter(first, a, 30, s0);
    // Entering S1 again straight after S1 counts as another entry, hence B's 2.
    enter(second, b, 20, s1);
    // Finalizing the first metric prints the shared table under its name with B's counts included,
    // so the second metric must have delivered its samples by now.
    ASSERT_EQ(first.finalize(), 0);
    EXPECT_EQ(m_writer.tables(),
              "table: First Summary: Entry Counts\n"
              "columns: * | Entry Count\n"
              "row: S0 || A: 2 ; B: 0\n"
              "row: S1 || A: 1 ; B: 2\n"
              "row: Total || A: 3 ; B: 2\n");
}

}  // namespace
}  // namespace pwr
