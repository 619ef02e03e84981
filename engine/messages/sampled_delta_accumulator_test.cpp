/*
 * Feeds energy and byte deltas into SampledDelta metrics through setData, calls finalize and
 * compares the text of the tables gathered by the fixture's writer. The layout text given first
 * decides which tables appear and in which form. The last test works on the accumulator directly
 * and checks how initialize adjusts the requested summary list.
 */
#include "messages/sampled_delta_accumulator.h"

#include <gtest/gtest.h>

#include "data/data_descriptor.h"
#include "data/quantity.h"
#include "messages/metric.h"
#include "messages/testing/metrics_fixture.h"

namespace pwr {
namespace {

using S = SampledDeltaAccumulator;

class SampledDeltaTest : public hxtest::MetricsFixture {
protected:
    // An ASSERT in a helper leaves only the helper, so after a failed setData the calling test
    // still runs on to finalize and its table comparison.
    void delta(Metric& metric, const EntityHandle* e, const DataDescriptor* d, std::uint64_t t, double value) {
        DataElement element(e, d);
        element.setValue(value);
        ASSERT_EQ(metric.setData(t, element, 0), 0);
    }
    const DataDescriptor* descriptor(const std::string& name) {
        return DataDescriptor::create(DataDescriptorBuilder(name, ""));
    }
};

// Energy in mJ converts to power in mW at factor 1: 10 mJ over half a second is 20 mW.
TEST_F(SampledDeltaTest, AverageRateAndTotalWithTotalRow) {
    layout("ALL_f_c_SAMPLE-COUNT_TABLE=NO\n");
    Metric metric("Energy", Metric::SampledDelta, "c", "f", m_metadata, Quantity::energy());
    EntityHandle* cpu0 = entity("CPU0");
    EntityHandle* cpu1 = entity("CPU1");
    EntityHandle* idle = entity("CPU2");
    // CPU2 is declared but gets no sample. It still takes up a row, with all three cells empty
    // including the name, and adds nothing to the total of 30.00 and 15.00.
    metric.setEntityDescriptorCombinations({{idle, nullptr}});
    delta(metric, cpu0, nullptr, 250000, 4.0);
    delta(metric, cpu1, nullptr, 250000, 2.0);
    // The second point brings the sums to 4 + 6 = 10 mJ for CPU0 and 2 + 3 = 5 mJ for CPU1, both
    // over 500000 µs, hence 20 and 10 mW.
    delta(metric, cpu0, nullptr, 500000, 6.0);
    delta(metric, cpu1, nullptr, 500000, 3.0);
    ASSERT_EQ(metric.finalize(), 0);
    EXPECT_EQ(m_writer.tables(),
              "table: Energy Summary: Average Rate and Total\n"
              "columns:  | Average Rate (mW) | Total (mJ)\n"
              "row: CPU0 | 20.00 | 10.00\n"
              "row: CPU1 | 10.00 | 5.00\n"
              "row: - | - | -\n"
              "row: Total | 30.00 | 15.00\n");
}

TEST_F(SampledDeltaTest, WithoutQuantityTotalsReplaceRates) {
    // TOTAL-DELTA is set to transposed, yet the expected table keeps one row per entity and
    // descriptor.
    layout("ALL_f_c_TOTAL-DELTA_TRANSPOSE=YES\nALL_f_c_SAMPLE-COUNT_TABLE=NO\n");
    Metric metric("Bytes", Metric::SampledDelta, "c", "f", m_metadata, nullptr);
    EntityHandle* nic = entity("NIC");
    delta(metric, nic, descriptor("rx"), 100, 1.5);
    delta(metric, nic, descriptor("tx"), 100, 2.25);
    // Text logged so far is taken and dropped, so that the warning searched for below comes from
    // finalize.
    takeLog();
    ASSERT_EQ(metric.finalize(), 0);
    EXPECT_NE(takeLog().find("WARNING: Quantity and rate conversion are not specified. Disabling rate calculations.\n"),
              std::string::npos);
    EXPECT_EQ(m_writer.tables(),
              "table: Bytes Summary: Total\n"
              "columns:  |  | Total\n"
              "row: NIC | rx | 1.50\n"
              "row: NIC | tx | 2.25\n"
              "row: Total |  | 3.75\n");
}

TEST_F(SampledDeltaTest, TransposedRatesPerDescriptor) {
    // Suppressing the total removes the Total row. Transposing gives one row per descriptor with a
    // group of rate and total cells for each entity.
    layout("ALL_f_c_SAMPLE-COUNT_TABLE=NO\nALL_f_c_AVERAGE-RATE-TOTAL_TRANSPOSE=YES\n"
           "ALL_f_c_AVERAGE-RATE-TOTAL_SUPPRESS-TOTAL=YES\n");
    Metric metric("Energy", Metric::SampledDelta, "c", "f", m_metadata, Quantity::energy());
    EntityHandle* pkg0 = entity("PKG0");
    EntityHandle* pkg1 = entity("PKG1");
    const DataDescriptor* core = descriptor("core");
    const DataDescriptor* uncore = descriptor("uncore");
    delta(metric, pkg0, core, 500000, 10.0);
    delta(metric, pkg0, uncore, 500000, 1.0);
    // PKG1 gets no uncore sample, so the uncore row shows empty cells for it and not zeros.
    delta(metric, pkg1, core, 500000, 5.0);
    ASSERT_EQ(metric.finalize(), 0);
    EXPECT_EQ(m_writer.tables(),
              "table: Energy Summary: Average Rate and Total\n"
              "columns: * | Average Rate (mW) | Total (mJ)\n"
              "row: core || PKG0: 20.00 | 10.00 ; PKG1: 10.00 | 5.00\n"
              "row: uncore || PKG0: 2.00 | 1.00 ; PKG1: - | -\n");
}

TEST_F(SampledDeltaTest, SummaryListAdjustmentIsRepeatable) {
    struct Case {
        std::vector<S::Summary> requested;
        bool rates;
        std::vector<S::Summary> expected;
    };
    // With rates on, TOTAL_DELTA is dropped beside AVERAGE_RATE_TOTAL. With rates off, TOTAL_DELTA
    // stands in for AVERAGE_RATE_TOTAL, even when it was not requested. TOTAL_DELTA alone leaves
    // an empty list either way.
    const Case cases[] = {
        {{S::AVERAGE_RATE_TOTAL, S::TOTAL_DELTA}, true, {S::AVERAGE_RATE_TOTAL}},
        {{S::AVERAGE_RATE_TOTAL, S::TOTAL_DELTA}, false, {S::TOTAL_DELTA}},
        {{S::SAMPLE_COUNT, S::AVERAGE_RATE_TOTAL}, false, {S::SAMPLE_COUNT, S::TOTAL_DELTA}},
        {{S::TOTAL_DELTA}, true, {}},
        {{S::TOTAL_DELTA}, false, {}},
    };
    for (const Case& c : cases) {
        // A null quantity is what turns the rates off.
        Metric metric("E", Metric::SampledDelta, "c", "f", m_metadata, c.rates ? Quantity::energy() : nullptr);
        S accumulator(c.requested);
        // The second initialize on the same object must give the same list as the first, with no
        // entry lost or doubled.
        for (int call = 0; call < 2; ++call) {
            EXPECT_EQ(accumulator.initialize(&metric, m_metadata), 0);
            EXPECT_EQ(accumulator.getSummaries(), c.expected) << c.rates << " call " << call;
        }
    }
}

}  // namespace
}  // namespace pwr
