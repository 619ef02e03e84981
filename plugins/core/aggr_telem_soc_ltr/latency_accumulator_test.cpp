// The latency histogram: range edges, duration weighting, marker texts,
// device metrics' Not Received column and the Unknown column.
#include <gtest/gtest.h>

#include <memory>

#include "aggr_telem_soc_ltr/latency_accumulator.h"
#include "data/data_descriptor.h"
#include "data/quantity.h"
#include "entity/entity_handle.h"
#include "environment/plugin_environment.h"
#include "messages/metric.h"
#include "testing/replay_harness.h"

namespace {

using hxtest::ReplayHarness;

// Feeds (value text, duration) samples of entity "E" to a metric named `name` with a latency accumulator;
// the histogram table's lines.
std::vector<std::string> histogram(ReplayHarness& harness, const std::string& name,
                                   const std::vector<std::pair<std::string, uint64_t>>& samples) {
    // Drives the accumulator through the metric, as the plugin environment would: setData delivers
    // the samples and finalize makes the metric emit its tables.
    pwr::Metric metric(name, pwr::Metric::SampledValue, "LTR", "PMT-LTR", harness.system(), pwr::Quantity::time());
    auto accumulator = std::make_shared<LatencyAccumulator>("Device Name");
    metric.addAccumulator(accumulator);
    pwr::EntityHandle* entity = pwr::EntityHandle::create("E", pwr::EntityHandle::getSystemHandle());
    const pwr::DataDescriptor* descriptor = pwr::DataDescriptor::create(pwr::DataDescriptorBuilder("Latency", ""));
    pwr::DataElement element(entity, descriptor);
    uint64_t tsc = 1000;
    for (const auto& [text, duration] : samples) {
        element.setValue(text);
        // The timestamp advances by the sample's own duration, so each sample covers the time
        // since the previous one.
        metric.setData(tsc += duration, element, duration);
    }
    metric.finalize();
    std::vector<std::string> out;
    for (const std::string& line : harness.writer().tableLines) {
        // Skips lines until the histogram's title; once it is stored, the following lines are kept
        // whatever they contain.
        if (out.empty() && line.find("Histogram") == std::string::npos) continue;
        out.push_back(line);
        // Title, columns and one row are the whole table, because the samples all belong to a
        // single entity. A metric that yields no histogram gives an empty result.
        if (out.size() == 3) break;
    }
    return out;
}

// The columns shared by device and other metrics; the first column and the optional Not Received
// and Unknown columns are added by each test.
const char* const c_ranges =
    "<=40us(%) | <=60us(%) | <=110us(%) | <=150us(%) | <=250us(%) | <=350us(%) | <=500us(%) | <=750us(%) | "
    "<=1ms(%) | <=3ms(%) | 3ms<(%) | No Req(%)";

// The total is 10 + 30 = 40. 50000 lies above 40000 and within 60000, so the second range gets 30
// / 40 = 75%, and "No LTR" gets 10 / 40 = 25%. With no Unknown sample, the Unknown column must be
// absent.
TEST(LatencyAccumulator, SharesOfSampledTimePerRange) {
    ReplayHarness harness;
    EXPECT_EQ(histogram(harness, "SoC LTR Snoop", {{"No LTR", 10}, {"50000", 30}}),
              (std::vector<std::string>{"table: SoC LTR Snoop Summary - Sampled: Histogram",
                                        std::string("columns: Component Name | ") + c_ranges,
                                        "row: E | 0.00 | 75.00 | 0.00 | 0.00 | 0.00 | 0.00 | 0.00 | 0.00 | "
                                        "0.00 | 0.00 | 0.00 | 25.00"}));
}

// The durations add up to 8. 0 and 40000 share the first range (2 / 8), 40001 moves to the second
// (1 / 8), 3000000 still belongs to the last bounded range (1 / 8), and 3000001 goes above it (4 /
// 8). Only the row, at index 2, is compared.
TEST(LatencyAccumulator, RangeEdges) {
    ReplayHarness harness;
    EXPECT_EQ(histogram(harness, "LTR", {{"40000", 1}, {"40001", 1}, {"0", 1}, {"3000000", 1}, {"3000001", 4}})[2],
              "row: E | 25.00 | 12.50 | 0.00 | 0.00 | 0.00 | 0.00 | 0.00 | 0.00 | 0.00 | 12.50 | 50.00 | 0.00");
}

// A device metric has a Not Received column and its first column named after the accumulator; texts that
// are no latency (and "Unknown") are shown as Unknown.
TEST(LatencyAccumulator, DeviceMetricAndUnknownValues) {
    ReplayHarness harness;
    // "PCI" in the name makes this a device metric. Of a total duration of 4, "Not Received" has
    // 1, giving 25%, while "Unknown" and "garbage" together have 3, giving 75%.
    const auto lines = histogram(harness, "PCI No-Snoop", {{"Not Received", 1}, {"Unknown", 1}, {"garbage", 2}});
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[1], std::string("columns: Device Name | ") + c_ranges + " | Not Received(%) | Unknown(%)");
    EXPECT_EQ(lines[2], "row: E | 0.00 | 0.00 | 0.00 | 0.00 | 0.00 | 0.00 | 0.00 | 0.00 | 0.00 | 0.00 | "
                        "0.00 | 0.00 | 25.00 | 75.00");
}

TEST(LatencyAccumulator, TypeFromTheMetricName) {
    ReplayHarness harness;
    // "SoC LTR" contains neither snoop name and is typed 0 through the fallback name "LTR";
    // "Package Power" matches none of them.
    const std::pair<const char*, int> cases[] = {
        {"Device No-Snoop Latency", 1}, {"Device Snoop Latency", 0}, {"SoC LTR", 0}, {"Package Power", 2}};
    for (const auto& [name, type] : cases) {
        pwr::Metric metric(name, pwr::Metric::SampledValue, "LTR", "PMT-LTR", harness.system(), pwr::Quantity::time());
        EXPECT_EQ(LatencyAccumulator::getLTRType(&metric), type) << name;
    }
    // Type 2 makes finalize return before it builds a table, so no histogram line is written.
    EXPECT_TRUE(histogram(harness, "Package Power", {{"5", 1}}).empty());
}

}  // namespace
