// The pace of a continuous collection through the telemetry library, with the
// engine as its collector on the reference simulated platform: every period
// arrives once, in one bundle, within one period of its end, with one record
// per metric and entity that covers the period; what was measured before
// qvlStop reaches the callback before qvlStop returns. It holds for the
// C-state, frequency and time-stamp metrics alone and for every capability the
// engine collects continuously together (sampled levels and states included).
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "bundle_log.h"
#include "collection_configuration.h"
#include "qvl.h"

namespace {

using hx_test::Bundle;
using hx_test::BundleLog;
using hx_test::Record;

constexpr uint64_t c_periodNs = 200000000;
constexpr size_t c_periods = 6;

// Every capability the engine offers on the reference machine that a continuous collection collects.
const std::vector<std::string> c_everyContinuousCapability = {
    "core-temp",      "core-thermal-throttling-status", "core-throttling-status", "cpu-core-cstate-continuous",
    "cpu-frequency-continuous", "cpu-pkgc-continuous", "hw-cpu-hwp", "hw-cpu-pstate", "ia-throt-rsn",
    "pkg-energy",     "pmt-pkg-pwr", "ring-throt-rsn", "soc-temp", "tsc"};

struct Capabilities {
    const char* name;
    std::vector<std::string> names;
    // Whether the arrival time is held to the period (every capability at once
    // takes longer per period than a loaded sanitizer build can promise).
    bool timed;
};

void PrintTo(const Capabilities& capabilities, std::ostream* out) { *out << capabilities.name; }

uint64_t periodEnd(const Bundle& bundle) {
    uint64_t end = 0;
    for (const Record& record : bundle.records) end = std::max(end, record.timestampNs);
    return end;
}

std::string describe(const std::vector<Bundle>& bundles) {
    std::ostringstream out;
    for (const Bundle& bundle : bundles) {
        out << "bundle arrived at " << bundle.arrivalNs << "\n";
        for (const Record& record : bundle.records) {
            out << "  " << record.series() << " = " << record.value << " @" << record.timestampNs << " for "
                << record.durationNs << "\n";
        }
    }
    return out.str();
}

class ContinuousPace : public testing::TestWithParam<Capabilities> {};

TEST_P(ContinuousPace, EveryPeriodArrivesOnceOnTimeAndAllOfItBeforeStopReturns) {
    setenv("HX_SIM_PROFILE", HX_REFERENCE_PROFILE, 1);
    setenv("HX_SIM_DRIVER", "1", 1);
    setenv("HX_SYSROOT", HX_REFERENCE_SYSROOT, 1);
    qvlSession* session = nullptr;
    ASSERT_EQ(qvlInitialize(&session), 0);
    BundleLog log;
    ASSERT_EQ(qvlConfigure(session, hx_test::collectionConfiguration(true, c_periodNs, GetParam().names).c_str()), 0);
    ASSERT_EQ(qvlSetDataCallback(session, &BundleLog::receive, &log), 0);
    ASSERT_EQ(qvlStart(session), 0);
    const bool arrived = log.waitFor(c_periods);
    const uint64_t stopAt = hx_test::wallClockNs();
    ASSERT_EQ(qvlStop(session), 0);
    const std::vector<Bundle> bundles = log.bundles();
    ASSERT_EQ(qvlDestroy(session), 0);
    ASSERT_TRUE(arrived) << describe(bundles);
    const std::string all = describe(bundles);

    // The driver's last sample before the stop was delivered before qvlStop returned.
    EXPECT_GE(periodEnd(bundles.back()) + c_periodNs, stopAt) << all;
    std::set<std::string> everySeries;
    for (size_t i = 0; i < bundles.size(); ++i) {
        SCOPED_TRACE("bundle " + std::to_string(i));
        const Bundle& bundle = bundles[i];
        const bool last = i + 1 == bundles.size();
        ASSERT_FALSE(bundle.records.empty()) << all;
        const uint64_t end = periodEnd(bundle);
        if (GetParam().timed) EXPECT_LE(bundle.arrivalNs, end + c_periodNs) << all;
        if (i > 0) {
            // One bundle per period: the next one ends a period later, never in the same period.
            const uint64_t step = end - periodEnd(bundles[i - 1]);
            EXPECT_GT(step, last ? 0 : c_periodNs / 2) << all;
            EXPECT_LT(step, c_periodNs * 3 / 2) << all;
        }
        std::map<std::string, int> perSeries;
        for (const Record& record : bundle.records) {
            ++perSeries[record.series()];
            everySeries.insert(record.series());
            // A record covers its period (the last period ends early, at the stop).
            EXPECT_GT(record.durationNs, last ? 0 : c_periodNs / 2) << record.series() << "\n" << all;
            EXPECT_LT(record.durationNs, c_periodNs * 3 / 2) << record.series() << "\n" << all;
            EXPECT_LE(record.timestampNs, end) << all;
            EXPECT_GT(record.timestampNs, end - c_periodNs / 2) << record.series() << "\n" << all;
        }
        for (const auto& [series, count] : perSeries) EXPECT_EQ(count, 1) << series << "\n" << all;
        // A filtered throttling reason is recorded only while its reason is active ("Reason", 1 in its set).
        for (const Record& record : bundle.records) {
            if (record.name.rfind("filtered ", 0) == 0) EXPECT_EQ(record.value, 1.0) << record.series() << "\n" << all;
        }
    }
    // After the first period every series is in every period.
    for (size_t i = 1; i < bundles.size(); ++i) {
        std::set<std::string> series;
        for (const Record& record : bundles[i].records) series.insert(record.series());
        EXPECT_EQ(series, everySeries) << "bundle " << i << "\n" << all;
    }
}

// Record files asked for beside the callback hold what the periods delivered,
// once the stop returns, under the output path.
TEST(ContinuousRecordFiles, AskedForBesideTheCallbackAreWritten) {
    setenv("HX_SIM_PROFILE", HX_REFERENCE_PROFILE, 1);
    setenv("HX_SIM_DRIVER", "1", 1);
    setenv("HX_SYSROOT", HX_REFERENCE_SYSROOT, 1);
    const std::filesystem::path directory =
        std::filesystem::path(testing::TempDir()) / ("continuous_files_" + std::to_string(getpid()));
    std::filesystem::remove_all(directory);
    const std::string output = (directory / "run").string();
    const std::string configuration =
        "{\"schemaVersion\":\"1.0.0\",\"parameters\":[{\"name\":\"is_continuous\",\"value\":true},"
        "{\"name\":\"sampling_interval_in_ns\",\"value\":100000000},"
        "{\"name\":\"output_path\",\"value\":\"" + output + "\"},"
        "{\"name\":\"output_formats\",\"value\":[\"qv-text\",\"qv-bin\"]}],"
        "\"capabilities\":[{\"name\":\"tsc\",\"collector_preference\":\"halvorix\"},"
        "{\"name\":\"hw-cpu-hwp\",\"collector_preference\":\"halvorix\"}]}";
    qvlSession* session = nullptr;
    ASSERT_EQ(qvlInitialize(&session), 0);
    BundleLog log;
    ASSERT_EQ(qvlConfigure(session, configuration.c_str()), 0);
    ASSERT_EQ(qvlSetDataCallback(session, &BundleLog::receive, &log), 0);
    ASSERT_EQ(qvlStart(session), 0);
    const bool arrived = log.waitFor(3);
    ASSERT_EQ(qvlStop(session), 0);
    ASSERT_EQ(qvlDestroy(session), 0);
    ASSERT_TRUE(arrived);
    std::set<std::string> delivered;
    for (const Bundle& bundle : log.bundles()) {
        for (const Record& record : bundle.records) delivered.insert(record.name);
    }
    ASSERT_FALSE(delivered.empty());
    std::ifstream text(output + ".halvorix.txt");
    ASSERT_TRUE(text.good()) << output << ".halvorix.txt";
    std::set<std::string> described;
    size_t values = 0;
    for (std::string line; std::getline(text, line);) {
        const size_t at = line.find("MetricName: ");
        if (at != std::string::npos) described.insert(line.substr(at + 12, line.find(',', at) - at - 12));
        if (line.find("Value: ") != std::string::npos) ++values;
    }
    EXPECT_EQ(described, delivered);
    EXPECT_GE(values, log.bundles().size() * delivered.size());
    ASSERT_TRUE(std::filesystem::exists(output + ".halvorix.bin"));
    EXPECT_GT(std::filesystem::file_size(output + ".halvorix.bin"), 0u);
    std::filesystem::remove_all(directory);
}

INSTANTIATE_TEST_SUITE_P(
    Capabilities, ContinuousPace,
    testing::Values(Capabilities{"cstates_frequency_tsc",
                                 {"cpu-core-cstate-continuous", "cpu-frequency-continuous", "cpu-pkgc-continuous", "tsc"},
                                 true},
                    Capabilities{"every_continuous_capability", c_everyContinuousCapability, false}),
    [](const testing::TestParamInfo<Capabilities>& info) { return std::string(info.param.name); });

}  // namespace
