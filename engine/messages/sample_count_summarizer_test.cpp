/*
 * Feeds small series of samples through a Metric and compares the sample-count table, as text,
 * with the lines collected by the fixture's writer. The summary tests set metadata and layout
 * before they build the Metric, and their layouts switch off other summary tables to leave the
 * sample counts. The last test is separate and checks how text from a layout becomes table notes.
 */
#include "messages/sample_count_summarizer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "data/data_descriptor.h"
#include "data/quantity.h"
#include "messages/testing/metrics_fixture.h"

namespace pwr {
namespace {

class SampleCountTest : public hxtest::MetricsFixture {
protected:
    // Gives the metric one value for the pair at tick t. ASSERT_EQ needs a void function and on
    // failure leaves just this helper, so the calling test goes on.
    void feed(Metric& metric, const EntityHandle* e, const DataDescriptor* d, std::uint64_t t, unsigned long v,
              std::uint64_t duration) {
        DataElement sample(e, d);
        sample.setValue(v);
        ASSERT_EQ(metric.setData(t, sample, duration), 0);
    }
    const DataDescriptor* descriptor(const std::string& name) {
        return DataDescriptor::create(DataDescriptorBuilder(name, ""));
    }
};

TEST_F(SampleCountTest, IntervalsOfOneEntity) {
    layout("ALL_f_c_AVERAGE-RATE-TOTAL_TABLE=NO\nALL_f_c_TOTAL-DELTA_TABLE=NO\n");
    Metric metric("Energy", Metric::SampledDelta, "c", "f", m_metadata, nullptr);
    EntityHandle* cpu = entity("CPU0");
    EntityHandle* declared = entity("CPU1");
    // CPU1 is declared but never fed, so it has to appear as a row with count 0.
    metric.setEntityDescriptorCombinations({{declared, nullptr}});
    feed(metric, cpu, nullptr, 1000, 1, 1000);
    feed(metric, cpu, nullptr, 3000, 1, 1000);
    feed(metric, cpu, nullptr, 4000, 1, 1000);
    EXPECT_EQ(metric.finalize(), 0);
    // 1000 ticks print as 1.00 here. The instants 1000, 3000 and 4000 lie 2000 and 1000 ticks
    // apart, which averages 1500.
    EXPECT_EQ(m_writer.tables(),
              "table: Energy Summary: Total Samples Received\n"
              "columns:  | Total # of samples | Min sampling interval (msec) | Max sampling interval (msec) | Avg "
              "sampling interval (msec)\n"
              "row: CPU0 | 3 | 1.00 | 2.00 | 1.50\n"
              "row: CPU1 | 0 | 0.00 | 0.00 | 0.00\n");
}

TEST_F(SampleCountTest, OneSampleShowsItsDurationWithThreeDecimalsAndDescriptorsCountOnce) {
    // At 2 MHz a millisecond has 2000 ticks, so 1001 ticks are 0.5005 ms. The number of decimals
    // comes from the metadata as well.
    m_metadata.pollingIntervalUs = 500;
    m_metadata.clockFreqMHz = 2.0f;
    layout("ALL_f_c_SAMPLE-COUNT_TITLE=Foo\n"
           "ALL_f_c_MIN-MAX-AVG_TABLE=NO\nALL_f_c_NUMBER-OF-OCCURENCES_TABLE=NO\n"
           "ALL_f_c_RELATIVE-FREQUENCY-PERCENTAGE_TABLE=NO\nALL_f_c_MIN-MAX_TABLE=NO\n"
           "ALL_f_c_APPROXIMATED-RESIDENCY_TABLE=NO\n");
    Metric metric("Freq", Metric::SampledValue, "c", "f", m_metadata, nullptr);
    EntityHandle* cpu = entity("CPU0");
    feed(metric, cpu, descriptor("a"), 1001, 1, 1001);
    // Same entity and same timestamp: the second descriptor adds no sample in a per-entity table.
    // With no interval to show, the duration fills all three interval cells.
    feed(metric, cpu, descriptor("b"), 1001, 1, 1001);
    EXPECT_EQ(metric.finalize(), 0);
    EXPECT_EQ(m_writer.tables(),
              "table: Foo Summary - Sampled: Total Samples Received\n"
              "columns:  | Total # of samples | Min sampling interval (msec) | Max sampling interval (msec) | Avg "
              "sampling interval (msec)\n"
              "row: CPU0 | 1 | 0.500 | 0.500 | 0.500\n");
}

TEST_F(SampleCountTest, PerDescriptorCountsWithoutIntervals) {
    layout("ALL_f_c_EVENT-NAME-COUNTS_TABLE=NO\nALL_f_c_TOP-TEN-EVENT_TABLE=NO\n");
    Metric metric("Wake", Metric::TracedEvent, "c", "f", m_metadata, nullptr);
    EntityHandle* cpu = entity("CPU0");
    const DataDescriptor* irq = descriptor("irq");
    feed(metric, cpu, irq, 10, 1, 0);
    feed(metric, cpu, irq, 20, 1, 0);
    feed(metric, cpu, nullptr, 30, 1, 0);
    EXPECT_EQ(metric.finalize(), 0);
    // irq is fed first, yet the row without a descriptor leads, because rows follow the key and a
    // missing descriptor has id 0 there.
    EXPECT_EQ(m_writer.tables(),
              "table: Wake Summary: Total Samples Received\n"
              "columns:  |  | Total # of samples\n"
              "row: CPU0 | - | 1\n"
              "row: CPU0 | irq | 2\n");
}

// Entities that share a qualified name are one row of a per-entity table: the
// samples of the second entity are counted in the row of the first, as the
// samples of one entity at the instants of both (an instant they share counts
// once); the declared combinations of such an entity add no row. A table per
// entity and descriptor keeps a row for each.
TEST_F(SampleCountTest, EntitiesSharingANameCountInOneRow) {
    struct Case {
        const char* label;
        Metric::MetricType type;
        std::vector<std::uint64_t> first, second;  // sampling instants of the two entities
        std::vector<std::string> rows;
    };
    // The interleaved instants 1000, 2000, 3000 and 5000 have gaps of 1000, 1000 and 2000, so the
    // average is 4000 / 3 = 1333 ticks, or 1.33. With a shared instant, 3000 arrives twice but
    // counts once, which leaves two gaps of 1000. The traced events keep the two entities apart,
    // hence rows of 2 and 1.
    const std::vector<Case> cases = {
        {"interleaved", Metric::SampledDelta, {1000, 3000}, {2000, 5000}, {"row: GPU | 4 | 1.00 | 2.00 | 1.33"}},
        {"one shared instant", Metric::SampledDelta, {1000, 3000}, {2000, 3000}, {"row: GPU | 3 | 1.00 | 1.00 | 1.00"}},
        {"second entity only", Metric::SampledDelta, {}, {2000, 4000}, {"row: GPU | 2 | 2.00 | 2.00 | 2.00"}},
        {"per descriptor", Metric::TracedEvent, {10, 30}, {20}, {"row: GPU | 2", "row: GPU | 1"}},
    };
    layout("ALL_f_c_AVERAGE-RATE-TOTAL_TABLE=NO\nALL_f_c_TOTAL-DELTA_TABLE=NO\n"
           "ALL_f_c_EVENT-NAME-COUNTS_TABLE=NO\nALL_f_c_TOP-TEN-EVENT_TABLE=NO\n");
    for (const Case& c : cases) {
        // The writer is shared by all cases, so the lines of the previous case have to go.
        m_writer.tableLines.clear();
        Metric metric("Busy", c.type, "c", "f", m_metadata, nullptr);
        EntityHandle* first = entity("GPU");
        EntityHandle* second = entity("GPU");
        // Both handles are declared, so in the case that samples only the second, the first must
        // not add a row with count 0.
        metric.setEntityDescriptorCombinations({{first, nullptr}, {second, nullptr}});
        std::vector<std::pair<std::uint64_t, EntityHandle*>> samples;
        for (std::uint64_t t : c.first) samples.emplace_back(t, first);
        for (std::uint64_t t : c.second) samples.emplace_back(t, second);
        // Intervals are unsigned differences, so samples are fed in time order. At equal times the
        // pair comparison falls back to the pointers; either order counts the shared instant once.
        std::sort(samples.begin(), samples.end());
        const std::uint64_t duration = c.type == Metric::TracedEvent ? 0 : 1000;
        for (const auto& [t, e] : samples) feed(metric, e, nullptr, t, 1, duration);
        EXPECT_EQ(metric.finalize(), 0) << c.label;
        std::vector<std::string> rows;
        // Title and column lines are dropped, as they differ between the metric types.
        for (const std::string& line : m_writer.tableLines) {
            if (line.rfind("row: ", 0) == 0) rows.push_back(line);
        }
        EXPECT_EQ(rows, c.rows) << c.label;
    }
}

TEST_F(SampleCountTest, NoClockGivesEmptyIntervalCells) {
    m_metadata.clockFreqMHz = 0.0f;
    layout("ALL_f_c_AVERAGE-RATE-TOTAL_TABLE=NO\nALL_f_c_TOTAL-DELTA_TABLE=NO\n");
    Metric metric("E", Metric::SampledDelta, "c", "f", m_metadata, nullptr);
    feed(metric, entity("CPU0"), nullptr, 1000, 1, 1000);
    metric.finalize();
    // Without a clock, ticks cannot become milliseconds: the count stays and the unset interval
    // cells print as dashes.
    EXPECT_EQ(m_writer.tableLines.back(), "row: CPU0 | 1 | - | - | -");
}

TEST_F(SampleCountTest, TextNotesFromTheLayout) {
    layout("ALL_f_c_T_POST-TABLE-TEXT=after\n");
    TableInfo info;
    ASSERT_TRUE(WriterInterfaceConfigFileParser::instance()->getTableInfoFor(info, "c", "f", "T"));
    TextNotes* notes = nullptr;
    setTextInfo(&notes, info);
    // Takes ownership of the notes at once, so they are freed even if the next ASSERT ends the
    // test early.
    std::unique_ptr<TextNotes> owned(notes);
    ASSERT_EQ(notes->getNotes().size(), 1u);
    EXPECT_EQ(notes->getNotes().at(TextNotes::AFTER_TABLE), std::vector<std::string>{"after"});
}

}  // namespace
}  // namespace pwr
