/*
 * Exercises both outcomes of building a metric, with a replay harness supplying the system
 * metadata. Each test gathers the refusal reasons in a vector through the callback, so the
 * returned pointer and the logging are checked together.
 */
#include "kit/metric_factory.h"

#include <gtest/gtest.h>

#include <vector>

#include "data/quantity.h"
#include "testing/replay_harness.h"

namespace {

TEST(KitMetricFactory, MakesTheMetricWithItsTagsAndLogsNothing) {
    hxtest::ReplayHarness harness;
    std::vector<std::string> refusals;
    const auto metric = kit::makeMetric("SoC Temperature", pwr::Metric::SampledValue, "PMT-VALUE", "PMT-SOC-TEMP",
                                        harness.system(), pwr::Quantity::temperature(),
                                        [&refusals](const char* reason) { refusals.emplace_back(reason); });
    // The assertion ends the test on null, because the lines after it dereference the metric.
    ASSERT_NE(metric, nullptr);
    EXPECT_EQ(metric->getName(), "SoC Temperature");
    EXPECT_EQ(metric->getMetricContainerTag(), "PMT-VALUE");
    EXPECT_EQ(metric->getFeatureSwitchTag(), "PMT-SOC-TEMP");
    EXPECT_TRUE(refusals.empty());
}

TEST(KitMetricFactory, ARefusedMetricIsNullAndItsReasonGoesToTheCallersLine) {
    hxtest::ReplayHarness harness;
    std::vector<std::string> refusals;
    // A residency metric must be measured in time, so the temperature quantity makes the
    // constructor throw.
    const auto metric = kit::makeMetric("Residency", pwr::Metric::SampledResidency, "RES", "FEATURE", harness.system(),
                                        pwr::Quantity::temperature(),
                                        [&refusals](const char* reason) { refusals.emplace_back(reason); });
    EXPECT_EQ(metric, nullptr);
    EXPECT_EQ(refusals,
              std::vector<std::string>{"Quantity for MetricType::SampledResidency metric must be pwr::Quantity::time()"});
}

}  // namespace
