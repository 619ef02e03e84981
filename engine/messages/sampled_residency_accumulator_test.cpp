/*
 * Runs residency samples through a Metric and compares the resulting tables as text. The first two
 * tests share the samples in run and differ in layout and polling interval, so they show the same
 * sums in normal and transposed form. The third builds its own metric to cover pairs without
 * samples and a percentage that cannot be computed.
 */
#include "messages/sampled_residency_accumulator.h"

#include <gtest/gtest.h>

#include "data/data_descriptor.h"
#include "data/quantity.h"
#include "messages/testing/metrics_fixture.h"

namespace pwr {
namespace {

class SampledResidencyTest : public hxtest::MetricsFixture {
protected:
    void SetUp() override {
        MetricsFixture::SetUp();
        // With 500 the expected times have three decimals, such as 1.600; the transposed test sets
        // 0 and expects two.
        m_metadata.pollingIntervalUs = 500;
    }
    // CPU0 spends 1600 of 3000 ticks in C0 and 1400 in C6; CPU1 1500 of 3000 in C0.
    void run(const std::string& layoutText) {
        layout(layoutText);
        Metric metric("Core C-State", Metric::SampledResidency, "c", "f", m_metadata, Quantity::time());
        EntityHandle* cpu0 = entity("CPU0");
        EntityHandle* cpu1 = entity("CPU1");
        const DataDescriptor* c0 = DataDescriptor::create(DataDescriptorBuilder("C0", ""));
        const DataDescriptor* c6 = DataDescriptor::create(DataDescriptorBuilder("C6", ""));
        // CPU0 sums to 600 + 1000 = 1600 ticks in C0 and 400 + 1000 = 1400 in C6, CPU1 to 1000 +
        // 500 = 1500 in C0. CPU1 has no C6 sample on purpose, so its C6 cells must read zero and
        // not be empty.
        const struct {
            std::uint64_t t;
            const EntityHandle* e;
            const DataDescriptor* d;
            unsigned long ticks;
        } samples[] = {{1000, cpu0, c0, 600}, {1000, cpu0, c6, 400}, {1000, cpu1, c0, 1000},
                       {3000, cpu0, c0, 1000}, {3000, cpu0, c6, 1000}, {3000, cpu1, c0, 500}};
        for (const auto& s : samples) {
            DataElement sample(s.e, s.d);
            sample.setValue(s.ticks);
            // The duration argument is 0, and the expected percentages rest on 3000 ticks per CPU,
            // which matches the last time stamp at 1 tick per µs.
            ASSERT_EQ(metric.setData(s.t, sample, 0), 0);
        }
        ASSERT_EQ(metric.finalize(), 0);
    }
};

TEST_F(SampledResidencyTest, NormalTables) {
    // The title is changed for the combined table alone, so the other two must still carry the
    // metric's name.
    run("ALL_f_c_SAMPLE-COUNT_TABLE=NO\nALL_f_c_RESIDENCY-COMBINED_TITLE=Core\n");
    EXPECT_EQ(m_writer.tables(),
              "table: Core Summary: Residency (Percentage and Time)\n"
              "columns: * | Residency (%) | Residency (msec)\n"
              "row: C0 || CPU0: 53.33 | 1.600 ; CPU1: 50.00 | 1.500\n"
              "row: C6 || CPU0: 46.67 | 1.400 ; CPU1: 0.00 | 0.000\n"
              "table: Core C-State Summary: Residency (Percentage)\n"
              "columns: * | Residency (%)\n"
              "row: C0 || CPU0: 53.33 ; CPU1: 50.00\n"
              "row: C6 || CPU0: 46.67 ; CPU1: 0.00\n"
              "table: Core C-State Summary: Residency (Time)\n"
              "columns: * | Residency (msec)\n"
              "row: C0 || CPU0: 1.600 ; CPU1: 1.500\n"
              "row: C6 || CPU0: 1.400 ; CPU1: 0.000\n");
}

TEST_F(SampledResidencyTest, TransposedTablesAndSampleCount) {
    // This has to come after SetUp, which sets 500, and before run, which hands the metadata to
    // the metric.
    m_metadata.pollingIntervalUs = 0;
    run("ALL_f_c_RESIDENCY-COMBINED_TRANSPOSE=YES\nALL_f_c_RESIDENCY-PERCENTAGE_TABLE=NO\n"
        "ALL_f_c_RESIDENCY-MILLISECOND_TRANSPOSE=YES\n");
    // CPU0 received four elements but counts two samples, because its two states at one time stamp
    // form one sample. The interval from 1000 to 3000 µs gives 2.00 ms.
    EXPECT_EQ(m_writer.tables(),
              "table: Core C-State Summary: Residency (Percentage and Time)\n"
              "columns:  | C0 (%) | C6 (%) | C0 (msec) | C6 (msec)\n"
              "row: CPU0 | 53.33 | 46.67 | 1.60 | 1.40\n"
              "row: CPU1 | 50.00 | 0.00 | 1.50 | 0.00\n"
              "table: Core C-State Summary: Residency (Time)\n"
              "columns:  | C0 (msec) | C6 (msec)\n"
              "row: CPU0 | 1.60 | 1.40\n"
              "row: CPU1 | 1.50 | 0.00\n"
              "table: Core C-State Summary: Total Samples Received\n"
              "columns:  | Total # of samples | Min sampling interval (msec) | Max sampling interval (msec) | Avg sampling interval (msec)\n"
              "row: CPU0 | 2 | 2.00 | 2.00 | 2.00\n"
              "row: CPU1 | 2 | 2.00 | 2.00 | 2.00\n");
}

TEST_F(SampledResidencyTest, DeclaredPairsShowZeroAndNoTimeGivesAnEmptyCell) {
    layout("ALL_f_c_SAMPLE-COUNT_TABLE=NO\nALL_f_c_RESIDENCY-PERCENTAGE_TABLE=NO\n"
           "ALL_f_c_RESIDENCY-MILLISECOND_TABLE=NO\n");
    Metric metric("R", Metric::SampledResidency, "c", "f", m_metadata, Quantity::time());
    EntityHandle* idle = entity("GT");
    EntityHandle* declared = entity("NPU");
    const DataDescriptor* rc0 = DataDescriptor::create(DataDescriptorBuilder("RC0", ""));
    const DataDescriptor* rc6 = DataDescriptor::create(DataDescriptorBuilder("RC6", ""));
    // NPU and RC6 are known only through this declaration, yet they get a column group and a row
    // of zeros.
    metric.setEntityDescriptorCombinations({{declared, rc6}});
    DataElement sample(idle, rc0);
    // The suffix makes the value unsigned, the one type that processMessage accepts for this
    // metric.
    sample.setValue(0UL);
    ASSERT_EQ(metric.setData(1000, sample, ~0ULL), 0);
    ASSERT_EQ(metric.finalize(), 0);
    // GT was sampled in RC0 but its percentage cannot be computed, so that cell is empty while the
    // time still shows 0.000. GT in RC6 was never sampled and shows 0.00.
    EXPECT_EQ(m_writer.tables(),
              "table: R Summary: Residency (Percentage and Time)\n"
              "columns: * | Residency (%) | Residency (msec)\n"
              "row: RC6 || GT: 0.00 | 0.000 ; NPU: 0.00 | 0.000\n"
              "row: RC0 || GT: - | 0.000 ; NPU: 0.00 | 0.000\n");
}

}  // namespace
}  // namespace pwr
