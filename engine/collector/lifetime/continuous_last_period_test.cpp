// The end of a continuous collection through the telemetry library, on the
// reference simulated machine (the dual-socket machine's driver collects no
// continuous data): whenever qvlStop comes, the period it interrupts reaches
// the callback before qvlStop returns, with the records of every metric and
// entity up to the stop (a record that covers time goes on from the one before
// it; a reading at an instant covers none), with the values of the simulated
// registers; a stop inside the first period delivers that period. For every
// continuous capability alone and for all of them together.
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "bundle_log.h"
#include "capability_catalogue.h"
#include "collection_configuration.h"
#include "profile_expectations.h"
#include "qvl.h"
#include "sample_log.h"

namespace {

using hx_test::Bundle;
using hx_test::BundleLog;
using hx_test::Record;
using hx_test::continuousCapabilities;
using hx_test::describe;

constexpr uint64_t c_periodNs = 200000000;
// The first period of a collection stopped inside it: long enough that the
// engine's start-up and the stop both fall inside it on a loaded machine. The
// record starts at the collection's start, before the driver's first readings:
// its rate is held as a series' first record's is.
constexpr uint64_t c_longPeriodNs = 8000000000;
constexpr auto c_beforeStopInFirstPeriod = std::chrono::milliseconds(2000);
// A rate over a shorter record is not told apart from its rounding.
constexpr uint64_t c_shortestRateNs = 10000000;

struct Stopped {
    std::vector<Bundle> bundles;
    uint64_t startCalledNs = 0;
    uint64_t stopCalledNs = 0;
    uint64_t stopReturnedNs = 0;
    // Bundles that had arrived when qvlStop was called.
    size_t beforeStop = 0;
    // How late the driver stamped its samples, and how many the engine took in one fetch.
    hx_test::SampleLog samples;
};

// Every record of the bundles, by series, in order of arrival.
std::map<std::string, std::vector<Record>> bySeries(const std::vector<Bundle>& bundles, size_t from = 0) {
    std::map<std::string, std::vector<Record>> series;
    for (size_t i = from; i < bundles.size(); ++i) {
        for (const Record& record : bundles[i].records) series[record.series()].push_back(record);
    }
    return series;
}

class ContinuousLastPeriod : public testing::TestWithParam<std::vector<std::string>> {
protected:
    static void SetUpTestSuite() {
        hx_test::selectSimulatedMachine(HX_REFERENCE_PROFILE, HX_REFERENCE_SYSROOT);
        hx_test::beginSampleLog();
        ASSERT_EQ(qvlInitialize(&s_session), 0);
    }

    static void TearDownTestSuite() {
        EXPECT_EQ(qvlDestroy(s_session), 0);
        hx_test::endSampleLog();
    }

    // A continuous collection at `periodNs`, stopped once `bundles` bundles arrived and then `wait` passed.
    Stopped collect(uint64_t periodNs, size_t bundles, std::chrono::milliseconds wait) {
        Stopped stopped;
        BundleLog log;
        EXPECT_EQ(qvlConfigure(s_session, hx_test::collectionConfiguration(true, periodNs, GetParam()).c_str()), 0);
        EXPECT_EQ(qvlSetDataCallback(s_session, &BundleLog::receive, &log), 0);
        stopped.startCalledNs = hx_test::wallClockNs();
        EXPECT_EQ(qvlStart(s_session), 0);
        EXPECT_TRUE(bundles == 0 || log.waitFor(bundles));
        std::this_thread::sleep_for(wait);
        stopped.beforeStop = log.bundles().size();
        stopped.stopCalledNs = hx_test::wallClockNs();
        EXPECT_EQ(qvlStop(s_session), 0);
        stopped.stopReturnedNs = hx_test::wallClockNs();
        stopped.bundles = log.bundles();
        stopped.samples = hx_test::readSampleLog(hx_test::sampleLogPath());
        return stopped;
    }

    static qvlSession* s_session;
};

qvlSession* ContinuousLastPeriod::s_session = nullptr;

// The collection is stopped half a period after a bundle arrived (a period
// after the driver's last sample): the rest of that period, from the last
// bundle's end to the stop, arrives before qvlStop returns.
TEST_P(ContinuousLastPeriod, ThePeriodInProgressAtTheStopIsDelivered) {
    const Stopped run = collect(c_periodNs, 2, std::chrono::milliseconds(0));
    const std::string all = describe(run.bundles);
    ASSERT_GE(run.beforeStop, 2u) << all;
    ASSERT_GT(run.bundles.size(), run.beforeStop) << "nothing arrived for the period the stop ended\n" << all;
    const auto before = bySeries(run.bundles);
    const auto delivered = bySeries({run.bundles.begin(), run.bundles.begin() + static_cast<long>(run.beforeStop)});
    const auto last = bySeries(run.bundles, run.beforeStop);
    std::set<std::string> lastSeries;
    for (const auto& [series, records] : last) lastSeries.insert(series);
    std::set<std::string> everySeries;
    for (const auto& [series, records] : before) everySeries.insert(series);
    EXPECT_EQ(lastSeries, everySeries) << all;
    for (const auto& [series, records] : last) {
        SCOPED_TRACE(series);
        // What the driver sampled since the engine's last fetch (more where a
        // busy machine held the engine back) goes out with the readings of the
        // stop: the rest of the interrupted period is the last record. Each is
        // checked below to be at most about a period long (as many as the
        // engine's last fetch took samples at once, where it came after the
        // next sample) and to go on from the one before it.
        ASSERT_GE(records.size(), 1u) << all;
        const Record& final = records.back();
        EXPECT_GE(final.timestampNs, run.stopCalledNs) << all;
        EXPECT_LE(final.timestampNs, run.stopReturnedNs) << all;
        // The records that cover time go on from where the series' previous record ended, one after
        // the other; a reading at an instant covers none.
        const auto previous = delivered.find(series);
        ASSERT_NE(previous, delivered.end()) << all;
        uint64_t end = previous->second.back().timestampNs;
        for (const Record& record : records) {
            if (record.durationNs != 0) {
                EXPECT_NEAR(static_cast<double>(record.timestampNs - record.durationNs), static_cast<double>(end),
                            c_periodNs / 10.0)
                    << all;
            }
            EXPECT_LE(record.durationNs, run.samples.longestRecordNs(c_periodNs) + c_periodNs / 4)
                << run.samples.samplesPerFetch << " samples in one fetch at most, one at most " << run.samples.latestNs
                << " ns late\n"
                << all;
            end = record.timestampNs;
        }
    }
    hx_test::expectProfileValues(hx_test::recordsOf(run.bundles), "reference", c_periodNs / 4);
    if (HasFailure()) ADD_FAILURE() << all;
}

// A stop inside the first period: the records of every metric and entity (those a
// longer collection delivers every period) up to the stop, within the collection.
TEST_P(ContinuousLastPeriod, AStopInsideTheFirstPeriodDeliversThatPeriod) {
    const Stopped first = collect(c_longPeriodNs, 0, c_beforeStopInFirstPeriod);
    ASSERT_EQ(first.beforeStop, 0u) << describe(first.bundles);
    const Stopped longer = collect(c_periodNs, 2, std::chrono::milliseconds(0));
    const std::string all = describe(first.bundles);
    std::set<std::string> everySeries;
    for (const Record& record : longer.bundles.at(1).records) everySeries.insert(record.series());
    const auto series = bySeries(first.bundles);
    std::set<std::string> delivered;
    for (const auto& [name, records] : series) delivered.insert(name);
    EXPECT_EQ(delivered, everySeries) << all << "a longer collection's second period:\n"
                                      << describe({longer.bundles.at(1)});
    for (const auto& [name, records] : series) {
        SCOPED_TRACE(name);
        ASSERT_GE(records.size(), 1u) << all;
        const Record& record = records.back();
        EXPECT_GE(record.timestampNs, first.stopCalledNs) << all;
        EXPECT_LE(record.timestampNs, first.stopReturnedNs) << all;
        for (const Record& each : records) EXPECT_GE(each.timestampNs - each.durationNs, first.startCalledNs) << all;
        hx_test::expectProfileValues(records, "reference", c_shortestRateNs);
    }
    if (HasFailure()) ADD_FAILURE() << all;
}

std::vector<std::vector<std::string>> capabilitySets() {
    std::vector<std::vector<std::string>> sets;
    for (const std::string& name : continuousCapabilities()) sets.push_back({name});
    sets.push_back(continuousCapabilities());
    return sets;
}

INSTANTIATE_TEST_SUITE_P(Capabilities, ContinuousLastPeriod, testing::ValuesIn(capabilitySets()),
                         [](const testing::TestParamInfo<std::vector<std::string>>& info) {
                             std::string name = info.param.size() == 1 ? info.param.front() : "every_capability";
                             for (char& c : name) {
                                 if (c == '-') c = '_';
                             }
                             return name;
                         });

}  // namespace
