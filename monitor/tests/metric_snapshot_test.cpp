/*
 * Checks the key that identifies a metric and the order in which metrics are sorted. The key joins
 * name, entity, pid and descriptor; sorting compares the same fields in that order and then the
 * process name, which the key leaves out.
 */
#include "metric_snapshot.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace qvmon {
namespace {

TEST(AggregationKey, LengthPrefixesEveryIdentityField) {
    MetricSnapshot s;
    s.name = "Temp";
    s.entity = "cpu0";
    s.pid = 1234;
    s.descriptor = "max";
    EXPECT_EQ(AggregationKey(s), "4:Temp4:cpu04:12343:max");
    // The pid is written as decimal text, so 0 is one character long and gives 1:0 even in an
    // empty snapshot.
    EXPECT_EQ(AggregationKey(MetricSnapshot{}), "0:0:1:00:");
    // Without the prefixes these two would read alike.
    MetricSnapshot a;
    a.name = "ab";
    MetricSnapshot b;
    b.name = "a";
    b.entity = "b";
    // The keys are 2:ab0:1:00: and 1:a1:b1:00:.
    EXPECT_NE(AggregationKey(a), AggregationKey(b));
}

TEST(SortMetrics, OrdersByNameEntityPidDescriptorProcess) {
    auto make = [](std::string name, std::string entity, std::uint32_t pid, std::string descriptor,
                   std::string process) {
        MetricSnapshot s;
        s.name = std::move(name);
        s.entity = std::move(entity);
        s.pid = pid;
        s.descriptor = std::move(descriptor);
        s.process_name = std::move(process);
        return s;
    };
    // Pids compare as numbers, putting 2 before 10, a name precedes its own extensions, and
    // uppercase precedes lowercase.
    const std::vector<MetricSnapshot> expected = {
        make("CPU", "", 0, "", ""),     make("CPU", "x", 2, "", ""),    make("CPU", "x", 10, "", ""),
        make("CPU", "x", 10, "a", "p"), make("CPU", "x", 10, "a", "q"), make("CPU0", "", 0, "", ""),
        make("Power", "", 0, "", ""),   make("power", "", 0, "", ""),
    };
    std::vector<MetricSnapshot> shuffled(expected.rbegin(), expected.rend());
    // Rotating the reversed list makes the input neither sorted nor exactly reversed.
    std::rotate(shuffled.begin(), shuffled.begin() + 3, shuffled.end());
    SortMetrics(shuffled);
    ASSERT_EQ(shuffled.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        // The process name is appended because the rows for p and q share one key and would
        // otherwise pass in either order.
        EXPECT_EQ(AggregationKey(shuffled[i]) + shuffled[i].process_name,
                  AggregationKey(expected[i]) + expected[i].process_name)
            << i;
    }
}

}  // namespace
}  // namespace qvmon
