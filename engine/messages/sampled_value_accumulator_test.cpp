/*
 * Drives the sampled-value tables from the outside: samples go into a Metric of kind SampledValue,
 * and the text of the tables it writes is compared with literals. No test touches the accumulator
 * itself; it is reached only through setData and finalize. Each test sets its layout lines, builds
 * the metric, feeds samples and calls finalize before reading m_writer.tables(). Titles, column
 * headers, row order and rounding are all part of the compared text, so a change to any of them
 * shows up here.
 */
#include "messages/sampled_value_accumulator.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "data/data_descriptor.h"
#include "data/description.h"
#include "data/quantity.h"
#include "messages/metric.h"
#include "messages/testing/metrics_fixture.h"

namespace pwr {
namespace {

class SampledValueTest : public hxtest::MetricsFixture {
protected:
    // T becomes the type of the sample's value, so callers write 5UL or std::string(...) rather
    // than a bare 5 or a literal. A failed ASSERT_EQ leaves only this helper; the calling test
    // carries on with its next statement.
    template <typename T>
    void sample(Metric& metric, const EntityHandle* e, const DataDescriptor* d, std::uint64_t t, const T& value,
                std::uint64_t duration) {
        DataElement element(e, d);
        element.setValue(value);
        ASSERT_EQ(metric.setData(t, element, duration), 0);
    }
    const DataDescriptor* descriptor(const std::string& name) {
        return DataDescriptor::create(DataDescriptorBuilder(name, ""));
    }
};

// More pairs than the accumulator's cache keeps, sampled in turns, so cached
// pairs give way to others and come back: each entity's minimum and maximum
// are its own (entity i samples i % 3, then one and two more).
TEST_F(SampledValueTest, EveryPairKeepsItsOwnStatsAcrossManyPairs) {
    m_metadata.clockFreqMHz = 1000.0f;
    layout("ALL_f_c_MIN-MAX_TITLE=Freq\n");
    Metric metric("Core Frequency", Metric::SampledValue, "c", "f", m_metadata, Quantity::frequency());
    constexpr unsigned long c_entities = 300;
    std::vector<EntityHandle*> entities;
    std::string expected = "table: Freq Summary - Sampled: Min/Max\ncolumns:  | Min (MHz) | Max (MHz)\n";
    for (unsigned long i = 0; i < c_entities; ++i) {
        entities.push_back(entity("E" + std::to_string(i)));
        // The sampled values are i % 3 + 0, + 1 and + 2. Entity 4 samples 1, 2 and 3, giving "row:
        // E4 | 1 | 3". Rows are expected in creation order, not text order, which would put E10
        // before E2.
        expected +=
            "row: E" + std::to_string(i) + " | " + std::to_string(i % 3) + " | " + std::to_string(i % 3 + 2) + "\n";
    }
    // The rounds must stay the outer loop: 299 other pairs are then sampled between two samples of
    // one entity. With the loops swapped, an entity's three samples would follow each other and no
    // pair would have to come back.
    for (unsigned long round = 0; round < 3; ++round) {
        for (unsigned long i = 0; i < c_entities; ++i) {
            sample(metric, entities[i], nullptr, 1000 * (round + 1), i % 3 + round, 1000);
        }
    }
    ASSERT_EQ(metric.finalize(), 0);
    const std::string tables = m_writer.tables();
    // Only the start is compared, because the tables after Min/Max are written too and do not
    // matter here. If the text is shorter than expected, substr returns what there is and the
    // comparison fails normally.
    EXPECT_EQ(tables.substr(0, expected.size()), expected);
}

TEST_F(SampledValueTest, WeightedExampleInEveryNormalTable) {
    m_metadata.clockFreqMHz = 1000.0f;
    layout("ALL_f_c_MIN-MAX_TITLE=Freq\n");
    Metric metric("Core Frequency", Metric::SampledValue, "c", "f", m_metadata, Quantity::frequency());
    EntityHandle* cpu = entity("CPU0");
    // Each duration equals the time since the previous sample, the first counted from 0, so the
    // weights add up to 4000 ticks. The value 5 comes twice with 7 in between and must still end
    // up in a single row.
    sample(metric, cpu, nullptr, 1000, 5UL, 1000);
    sample(metric, cpu, nullptr, 3000, 7UL, 2000);
    sample(metric, cpu, nullptr, 4000, 5UL, 1000);
    ASSERT_EQ(metric.finalize(), 0);
    // Plain average: (5 + 7 + 5) / 3 = 5.67. Weighted: (5 * 1000 + 7 * 2000 + 5 * 1000) / 4000 =
    // 6.00. The distribution counts samples, 2 of 3 being 66.67, while residency uses durations,
    // 2000 of 4000 being 50.00. Sampling intervals print as 0.00 because at 1000 MHz even 2000
    // ticks are just 0.002 msec. The configured title replaces the metric's name in the Min/Max
    // table alone.
    EXPECT_EQ(m_writer.tables(),
              "table: Freq Summary - Sampled: Min/Max\n"
              "columns:  | Min (MHz) | Max (MHz)\n"
              "row: CPU0 | 5 | 7\n"
              "table: Core Frequency Summary - Sampled: Total Samples Received\n"
              "columns:  | Total # of samples | Min sampling interval (msec) | Max sampling interval (msec) | Avg sampling interval (msec)\n"
              "row: CPU0 | 3 | 0.00 | 0.00 | 0.00\n"
              "table: Core Frequency Summary - Sampled: Min/Max/Avg\n"
              "columns:  | Min (MHz) | Max (MHz) | Avg (MHz) | Time-weighted Avg (MHz)\n"
              "row: CPU0 | 5 | 7 | 5.67 | 6.00\n"
              "table: Core Frequency Summary - Sampled: Counts\n"
              "columns: *Frequency (MHz) | CPU0\n"
              "row: 5 | 2\n"
              "row: 7 | 1\n"
              "table: Core Frequency Summary - Sampled: Sample Distribution\n"
              "columns: *Frequency (MHz) | CPU0 (%)\n"
              "row: 5 | 66.67\n"
              "row: 7 | 33.33\n"
              "table: Core Frequency Summary - Sampled: Approximated Residency (Percentage)\n"
              "columns: *Frequency (MHz) | CPU0 (%)\n"
              "row: 5 | 50.00\n"
              "row: 7 | 50.00\n");
}

TEST_F(SampledValueTest, TwoDescriptorsFiniteSetAndTransposedLayouts) {
    m_metadata.clockFreqMHz = 1.0f;
    layout("ALL_f_c_SAMPLE-COUNT_TABLE=NO\nALL_f_c_MIN-MAX-AVG_TABLE=NO\n"
           "ALL_f_c_NUMBER-OF-OCCURENCES_TRANSPOSE=YES\nALL_f_c_RELATIVE-FREQUENCY-PERCENTAGE_TRANSPOSE=YES\n"
           "ALL_f_c_APPROXIMATED-RESIDENCY_TRANSPOSE=YES\n");
    Metric metric("Ratio", Metric::SampledValue, "c", "f", m_metadata, nullptr);
    metric.setValueGroupInfo(FieldDescription("Multiplier", ""));
    // Values of the finite set get a column even without samples: 0 is never sampled but appears
    // everywhere. A sampled value outside the set adds a column only for its own descriptor, so 5
    // appears for Core and not for Ring.
    metric.setFiniteSetValues(std::vector<Data>{Data(0UL), Data(1UL), Data(2UL)});
    metric.setSuppressEntityInfoInSummary(true);
    metric.setSuppressDescriptorInfoInSummary(true);
    EntityHandle* cpu0 = entity("CPU0");
    EntityHandle* cpu1 = entity("CPU1");
    const DataDescriptor* core = descriptor("Core");
    const DataDescriptor* ring = descriptor("Ring");
    // All durations are 0 in this test, and the residency expected below then equals the sample
    // distribution, 50.0 and 50.0 for CPU0 on Core. CPU1 never samples Ring, so the Ring tables
    // have no row for it.
    sample(metric, cpu0, core, 1000, 2UL, 0);
    sample(metric, cpu1, core, 1000, 5UL, 0);
    sample(metric, cpu0, ring, 1000, 1UL, 0);
    sample(metric, cpu0, core, 2000, 5UL, 0);
    ASSERT_EQ(metric.finalize(), 0);
    // The Min/Max rows name no descriptor: the first CPU0 row is Core (2 and 5), the second is
    // Ring (1 and 1). Rows are grouped by entity, so CPU1 comes last although it was sampled
    // before CPU0's Ring value.
    EXPECT_EQ(m_writer.tables(),
              "table: Ratio Summary - Sampled: Counts for Core\n"
              "columns:  | 0 | 1 | 2 | 5\n"
              "row: CPU0 | 0 | 0 | 1 | 1\n"
              "row: CPU1 | 0 | 0 | 0 | 1\n"
              "table: Ratio Summary - Sampled: Counts for Ring\n"
              "columns:  | 0 | 1 | 2\n"
              "row: CPU0 | 0 | 1 | 0\n"
              "table: Ratio Summary - Sampled: Sample Distribution for Core\n"
              "columns:  | 0 (%) | 1 (%) | 2 (%) | 5 (%)\n"
              "row: CPU0 | 0.00 | 0.00 | 50.00 | 50.00\n"
              "row: CPU1 | 0.00 | 0.00 | 0.00 | 100.00\n"
              "table: Ratio Summary - Sampled: Sample Distribution for Ring\n"
              "columns:  | 0 (%) | 1 (%) | 2 (%)\n"
              "row: CPU0 | 0.00 | 100.00 | 0.00\n"
              "table: Ratio Summary - Sampled: Approximated Residency (Percentage) for Core\n"
              "columns: 0 (%) | 1 (%) | 2 (%) | 5 (%)\n"
              "row: 0.0 | 0.0 | 50.0 | 50.0\n"
              "row: 0.0 | 0.0 | 0.0 | 100.0\n"
              "table: Ratio Summary - Sampled: Approximated Residency (Percentage) for Ring\n"
              "columns: 0 (%) | 1 (%) | 2 (%)\n"
              "row: 0.0 | 100.0 | 0.0\n"
              "table: Ratio Summary - Sampled: Min/Max\n"
              "columns:  | Min | Max\n"
              "row: CPU0 | 2 | 5\n"
              "row: CPU0 | 1 | 1\n"
              "row: CPU1 | 5 | 5\n");
}

TEST_F(SampledValueTest, TextValuesHaveNoMinMaxAndSortAscending) {
    layout("ALL_f_c_SAMPLE-COUNT_TABLE=NO\nALL_f_c_APPROXIMATED-RESIDENCY_TABLE=NO\n"
           "ALL_f_c_RELATIVE-FREQUENCY-PERCENTAGE_TABLE=NO\n");
    Metric metric("Mode", Metric::SampledValue, "c", "f", m_metadata, nullptr);
    EntityHandle* gpu = entity("GPU");
    sample(metric, gpu, nullptr, 10, std::string("turbo"), 0);
    sample(metric, gpu, nullptr, 20, std::string("eco"), 0);
    takeLog();
    ASSERT_EQ(metric.finalize(), 0);
    const std::string warning = "WARNING: Unable to provide min/max/avg summary for non-numeric data.\n";
    // The doubled text needs two warnings with nothing between them, one from each of the two
    // min/max summaries the layout leaves enabled. Neither of them writes a table.
    EXPECT_NE(takeLog().find(warning + warning), std::string::npos);
    // "turbo" is sampled first, yet "eco" must come first, since rows follow the order of the
    // values and not of their arrival.
    EXPECT_EQ(m_writer.tables(),
              "table: Mode Summary - Sampled: Counts\n"
              "columns: * | GPU\n"
              "row: eco | 1\n"
              "row: turbo | 1\n");
}

}  // namespace
}  // namespace pwr
