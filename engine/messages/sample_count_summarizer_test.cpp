#include "messages/sample_count_summarizer.h"

#include <gtest/gtest.h>

#include "data/data_descriptor.h"
#include "data/quantity.h"
#include "messages/testing/metrics_fixture.h"

namespace pwr {
namespace {

class SampleCountTest : public hxtest::MetricsFixture {
protected:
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
    metric.setEntityDescriptorCombinations({{declared, nullptr}});
    feed(metric, cpu, nullptr, 1000, 1, 1000);
    feed(metric, cpu, nullptr, 3000, 1, 1000);
    feed(metric, cpu, nullptr, 4000, 1, 1000);
    EXPECT_EQ(metric.finalize(), 0);
    EXPECT_EQ(m_writer.tables(),
              "table: Energy Summary: Total Samples Received\n"
              "columns:  | Total # of samples | Min sampling interval (msec) | Max sampling interval (msec) | Avg "
              "sampling interval (msec)\n"
              "row: CPU0 | 3 | 1.00 | 2.00 | 1.50\n"
              "row: CPU1 | 0 | 0.00 | 0.00 | 0.00\n");
}

TEST_F(SampleCountTest, OneSampleShowsItsDurationWithThreeDecimalsAndDescriptorsCountOnce) {
    m_metadata.pollingIntervalUs = 500;
    m_metadata.clockFreqMHz = 2.0f;
    layout("ALL_f_c_SAMPLE-COUNT_TITLE=Foo\n"
           "ALL_f_c_MIN-MAX-AVG_TABLE=NO\nALL_f_c_NUMBER-OF-OCCURENCES_TABLE=NO\n"
           "ALL_f_c_RELATIVE-FREQUENCY-PERCENTAGE_TABLE=NO\nALL_f_c_MIN-MAX_TABLE=NO\n"
           "ALL_f_c_APPROXIMATED-RESIDENCY_TABLE=NO\n");
    Metric metric("Freq", Metric::SampledValue, "c", "f", m_metadata, nullptr);
    EntityHandle* cpu = entity("CPU0");
    feed(metric, cpu, descriptor("a"), 1001, 1, 1001);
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
    EXPECT_EQ(m_writer.tables(),
              "table: Wake Summary: Total Samples Received\n"
              "columns:  |  | Total # of samples\n"
              "row: CPU0 | - | 1\n"
              "row: CPU0 | irq | 2\n");
}

TEST_F(SampleCountTest, NoClockGivesEmptyIntervalCells) {
    m_metadata.clockFreqMHz = 0.0f;
    layout("ALL_f_c_AVERAGE-RATE-TOTAL_TABLE=NO\nALL_f_c_TOTAL-DELTA_TABLE=NO\n");
    Metric metric("E", Metric::SampledDelta, "c", "f", m_metadata, nullptr);
    feed(metric, entity("CPU0"), nullptr, 1000, 1, 1000);
    metric.finalize();
    EXPECT_EQ(m_writer.tableLines.back(), "row: CPU0 | 1 | - | - | -");
}

TEST_F(SampleCountTest, TextNotesFromTheLayout) {
    layout("ALL_f_c_T_POST-TABLE-TEXT=after\n");
    TableInfo info;
    ASSERT_TRUE(WriterInterfaceConfigFileParser::instance()->getTableInfoFor(info, "c", "f", "T"));
    TextNotes* notes = nullptr;
    setTextInfo(&notes, info);
    std::unique_ptr<TextNotes> owned(notes);
    ASSERT_EQ(notes->getNotes().size(), 1u);
    EXPECT_EQ(notes->getNotes().at(TextNotes::AFTER_TABLE), std::vector<std::string>{"after"});
}

}  // namespace
}  // namespace pwr
