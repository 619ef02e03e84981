// The pace of a continuous collection through the telemetry library, with the
// engine as its collector on the reference simulated platform: every period
// arrives once, in one bundle, within one period of its end, with the records
// of its samples (those of one accumulated series added up into one), which
// cover no more than the period; what was measured before
// qvlStop reaches the callback before qvlStop returns. It holds for the
// C-state, frequency and time-stamp metrics alone and for every capability the
// engine collects continuously together (sampled levels and states included).
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "bundle_log.h"
#include "collection_configuration.h"
#include "qvl.h"

namespace {

using hx_test::Bundle;
using hx_test::BundleLog;
using hx_test::Record;
using hx_test::describe;

constexpr uint64_t c_periodNs = 200000000;
constexpr size_t c_periods = 6;
// The schedule test: periods a collection waits for, and pairs of collections made at most until one kept time.
constexpr size_t c_scheduledPeriods = 4;
constexpr int c_scheduleAttempts = 10;

// Every capability the engine offers on the reference machine that a continuous collection collects.
const std::vector<std::string> c_everyContinuousCapability = {
    "core-temp",      "core-thermal-throttling-status", "core-throttling-status", "cpu-core-cstate-continuous",
    "cpu-frequency-continuous", "cpu-pkgc-continuous", "hw-cpu-hwp", "hw-cpu-pstate", "ia-throt-rsn",
    "pkg-energy",     "pmt-pkg-pwr", "ring-throt-rsn", "soc-temp", "tsc"};

struct Capabilities {
    const char* name;
    std::vector<std::string> names;
    // Whether the arrival time is held to the period (every capability at once
    // takes longer per period than a sanitizer build can promise).
    bool timed;
};

void PrintTo(const Capabilities& capabilities, std::ostream* out) { *out << capabilities.name; }

uint64_t periodEnd(const Bundle& bundle) {
    uint64_t end = 0;
    for (const Record& record : bundle.records) end = std::max(end, record.timestampNs);
    return end;
}

class ContinuousPace : public testing::TestWithParam<Capabilities> {};

TEST_P(ContinuousPace, EveryPeriodArrivesOnceOnTimeAndAllOfItBeforeStopReturns) {
    hx_test::selectSimulatedMachine(HX_REFERENCE_PROFILE, HX_REFERENCE_SYSROOT);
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
    uint64_t soonestNs = UINT64_MAX;  // the least time from a period's end (but the last's) to its arrival
    for (size_t i = 0; i < bundles.size(); ++i) {
        SCOPED_TRACE("bundle " + std::to_string(i));
        const Bundle& bundle = bundles[i];
        const bool last = i + 1 == bundles.size();
        ASSERT_FALSE(bundle.records.empty()) << all;
        const uint64_t end = periodEnd(bundle);
        if (!last) soonestNs = std::min(soonestNs, bundle.arrivalNs - end);
        if (i > 0) {
            // One bundle per period: the next one ends a period later, never in the same period.
            const uint64_t step = end - periodEnd(bundles[i - 1]);
            EXPECT_GT(step, last ? 0 : c_periodNs / 2) << all;
            EXPECT_LT(step, c_periodNs * 3 / 2) << all;
        }
        std::map<std::string, uint64_t> perSeriesNs;
        for (const Record& record : bundle.records) {
            perSeriesNs[record.series()] += record.durationNs;
            everySeries.insert(record.series());
            // A record lies in its period (a sample at the period's poll or at a context switch of it):
            // after the previous period's end.
            EXPECT_LT(record.durationNs, c_periodNs * 3 / 2) << record.series() << "\n" << all;
            EXPECT_LE(record.timestampNs, end) << all;
            if (i > 0) {
                EXPECT_GT(record.timestampNs, periodEnd(bundles[i - 1])) << record.series() << "\n" << all;
            }
        }
        // The records of a series follow each other: together they cover no more than a period.
        for (const auto& [series, ns] : perSeriesNs) EXPECT_LT(ns, c_periodNs * 3 / 2) << series << "\n" << all;
        // A filtered throttling reason is recorded only while its reason is active ("Reason", 1 in its set).
        for (const Record& record : bundle.records) {
            if (record.name.rfind("filtered ", 0) == 0) {
                EXPECT_EQ(record.value, 1.0) << record.series() << "\n" << all;
            }
        }
    }
    // A period is fetched half a period after its end and arrives within a period of
    // it, but where a loaded machine held the fetch or the delivery: the periods are
    // held to that by the one that arrived soonest (a period held back to the next
    // fetch would arrive a period and a half after its end, every time).
    if (GetParam().timed) {
        EXPECT_LE(soonestNs, c_periodNs) << all;
    }
    // After the first period every series is in every period.
    for (size_t i = 1; i < bundles.size(); ++i) {
        std::set<std::string> series;
        for (const Record& record : bundles[i].records) series.insert(record.series());
        EXPECT_EQ(series, everySeries) << "bundle " << i << "\n" << all;
    }
}

// A continuous collection delivers its records to the data callback alone: a
// record file asked for beside it is not refused, and nothing is written under
// the output path.
struct IgnoredFormats {
    const char* name;
    std::vector<std::string> formats;
};

void PrintTo(const IgnoredFormats& ignored, std::ostream* out) { *out << ignored.name; }

class ContinuousRecordFiles : public testing::TestWithParam<IgnoredFormats> {};

TEST_P(ContinuousRecordFiles, AreNotWrittenBesideTheCallback) {
    hx_test::selectSimulatedMachine(HX_REFERENCE_PROFILE, HX_REFERENCE_SYSROOT);
    const std::filesystem::path directory =
        std::filesystem::path(testing::TempDir()) / ("continuous_files_" + std::to_string(getpid()));
    std::filesystem::remove_all(directory);
    std::filesystem::create_directories(directory);
    std::string formats;
    for (const std::string& format : GetParam().formats) formats += (formats.empty() ? "\"" : ",\"") + format + "\"";
    const std::string configuration =
        "{\"schemaVersion\":\"1.0.0\",\"parameters\":[{\"name\":\"is_continuous\",\"value\":true},"
        "{\"name\":\"sampling_interval_in_ns\",\"value\":100000000},"
        "{\"name\":\"output_path\",\"value\":\"" + (directory / "run").string() + "\"},"
        "{\"name\":\"output_formats\",\"value\":[" + formats + "]}],"
        "\"capabilities\":[{\"name\":\"tsc\",\"collector_preference\":\"halvorix\"},"
        "{\"name\":\"hw-cpu-hwp\",\"collector_preference\":\"halvorix\"}]}";
    qvlSession* session = nullptr;
    ASSERT_EQ(qvlInitialize(&session), 0);
    testing::internal::CaptureStderr();
    EXPECT_EQ(qvlConfigure(session, configuration.c_str()), 0u);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    BundleLog log;
    ASSERT_EQ(qvlSetDataCallback(session, &BundleLog::receive, &log), 0);
    ASSERT_EQ(qvlStart(session), 0u);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(qvlStop(session), 0u);
    ASSERT_EQ(qvlDestroy(session), 0);
    EXPECT_FALSE(log.bundles().empty());
    EXPECT_TRUE(std::filesystem::is_empty(directory)) << directory;
    std::filesystem::remove_all(directory);
}

INSTANTIATE_TEST_SUITE_P(
    Formats, ContinuousRecordFiles,
    testing::Values(IgnoredFormats{"text", {"qv-text"}}, IgnoredFormats{"binary", {"qv-bin"}},
                    IgnoredFormats{"both_beside_the_callback", {"data-callback", "qv-text", "qv-bin"}}),
    [](const testing::TestParamInfo<IgnoredFormats>& info) { return std::string(info.param.name); });

INSTANTIATE_TEST_SUITE_P(
    Capabilities, ContinuousPace,
    testing::Values(Capabilities{"cstates_frequency_tsc",
                                 {"cpu-core-cstate-continuous", "cpu-frequency-continuous", "cpu-pkgc-continuous", "tsc"},
                                 true},
                    Capabilities{"every_continuous_capability", c_everyContinuousCapability, false}),
    [](const testing::TestParamInfo<Capabilities>& info) { return std::string(info.param.name); });

// One continuous collection of C-states, frequency and TSC lasting `periods`
// periods in the session; its bundles.
std::vector<Bundle> collect(qvlSession* session, size_t periods) {
    BundleLog log;
    const std::vector<std::string> capabilities = {"cpu-core-cstate-continuous", "cpu-frequency-continuous",
                                                   "cpu-pkgc-continuous", "tsc"};
    EXPECT_EQ(qvlConfigure(session, hx_test::collectionConfiguration(true, c_periodNs, capabilities).c_str()), 0);
    EXPECT_EQ(qvlSetDataCallback(session, &BundleLog::receive, &log), 0);
    EXPECT_EQ(qvlStart(session), 0);
    EXPECT_TRUE(log.waitFor(periods));
    EXPECT_EQ(qvlStop(session), 0);
    return log.bundles();
}

// Where a schedule of one event a period, kept on time or late but never early,
// lies: the time of its first event, told from the one that was late by the least
// (each moved back by the periods before it), and how far the latest fell behind it.
struct Schedule {
    uint64_t onScheduleNs = 0;
    uint64_t spreadNs = 0;
};

Schedule scheduleOf(const std::vector<uint64_t>& times) {
    Schedule schedule{UINT64_MAX, 0};
    uint64_t behind = 0;
    for (size_t i = 0; i < times.size(); ++i) {
        const uint64_t moved = times[i] - i * c_periodNs;
        schedule.onScheduleNs = std::min(schedule.onScheduleNs, moved);
        behind = std::max(behind, moved);
    }
    schedule.spreadNs = behind - schedule.onScheduleNs;
    return schedule;
}

// How long after `earlier` `later` comes, within a period.
uint64_t withinPeriod(uint64_t later, uint64_t earlier) {
    const auto apart = static_cast<int64_t>(later - earlier);
    const auto period = static_cast<int64_t>(c_periodNs);
    return static_cast<uint64_t>((apart % period + period) % period);
}

// A collection's two schedules: the driver's samples (the end of each period) and the
// engine's fetches (each bundle's arrival). The last bundle is fetched at the stop.
struct Schedules {
    Schedule samples;
    Schedule fetches;

    // Both kept time: no event half a period behind its schedule's earliest.
    bool keptTime() const { return samples.spreadNs < c_periodNs / 2 && fetches.spreadNs < c_periodNs / 2; }

    uint64_t fetchAfterSampleNs() const { return withinPeriod(fetches.onScheduleNs, samples.onScheduleNs); }

    std::string text() const {
        return "samples " + std::to_string(samples.spreadNs / 1000000) + " ms apart, fetches " +
               std::to_string(fetches.spreadNs / 1000000) + " ms apart, fetched " +
               std::to_string(fetchAfterSampleNs() / 1000000) + " ms after the samples";
    }
};

Schedules schedulesOf(const std::vector<Bundle>& bundles) {
    std::vector<uint64_t> samples;
    std::vector<uint64_t> fetches;
    for (size_t i = 0; i + 1 < bundles.size(); ++i) {
        samples.push_back(periodEnd(bundles[i]));
        fetches.push_back(bundles[i].arrivalNs);
    }
    return Schedules{scheduleOf(samples), scheduleOf(fetches)};
}

// Two collections of a session, the second started so that its samples come when
// the first one's fetches would have come.
struct Pair {
    std::vector<Bundle> collections[2];
    Schedules schedules[2];
    // How far the second's samples fell from the first's fetches, within a period.
    uint64_t samplesFromFirstFetchesNs = 0;

    bool keptTime() const { return schedules[0].keptTime() && schedules[1].keptTime(); }
    // A schedule carried over from the first would fetch within a quarter period of the second's samples.
    bool samplesMetFirstFetches() const { return samplesFromFirstFetchesNs <= c_periodNs / 4; }

    std::string text() const {
        return "collection 1: " + schedules[0].text() + "; collection 2: " + schedules[1].text() + ", its samples " +
               std::to_string(samplesFromFirstFetchesNs / 1000000) + " ms from the first's fetches";
    }
};

// `driverStartNs`: how long after the moment a second collection is meant to be asked for
// its driver samples, within a period (0: not known yet; told by the first collection from
// its call); each pair's second collection tells it for the next (the sleep before it
// included, as late as the machine wakes it).
Pair twoCollections(uint64_t& driverStartNs) {
    Pair pair;
    qvlSession* session = nullptr;
    EXPECT_EQ(qvlInitialize(&session), 0);
    const uint64_t firstStart = hx_test::wallClockNs();
    pair.collections[0] = collect(session, c_scheduledPeriods);
    pair.schedules[0] = schedulesOf(pair.collections[0]);
    if (driverStartNs == 0) driverStartNs = withinPeriod(pair.schedules[0].samples.onScheduleNs, firstStart);
    const uint64_t firstFetch = pair.schedules[0].fetches.onScheduleNs;
    const uint64_t now = hx_test::wallClockNs();
    const uint64_t secondStart = now + withinPeriod(firstFetch - driverStartNs, now);
    std::this_thread::sleep_for(std::chrono::nanoseconds(secondStart - now));
    pair.collections[1] = collect(session, c_scheduledPeriods);
    pair.schedules[1] = schedulesOf(pair.collections[1]);
    EXPECT_EQ(qvlDestroy(session), 0);
    driverStartNs = withinPeriod(pair.schedules[1].samples.onScheduleNs, secondStart);
    const uint64_t apart = withinPeriod(pair.schedules[1].samples.onScheduleNs, firstFetch);
    pair.samplesFromFirstFetchesNs = std::min(apart, c_periodNs - apart);
    return pair;
}

// The driver samples every period from the start of a collection; the engine
// fetches half a period after each sample, so that no fetch races a sample. A
// later collection of the session keeps that schedule from its own start: its
// samples come when the first one's fetches would, where a schedule carried over
// would fetch right at its samples. Samples and fetches keep to their schedules
// or come late, by as much as a loaded machine holds them: the schedules are told
// from the earliest of each. A pair of collections is made again, a few times at
// most, until both kept time and the second's samples met the first's fetches.
TEST(ContinuousSchedule, EveryCollectionFetchesHalfAPeriodAfterItsSamples) {
    hx_test::selectSimulatedMachine(HX_REFERENCE_PROFILE, HX_REFERENCE_SYSROOT);
    std::string tried;
    uint64_t driverStartNs = 0;
    for (int attempt = 1; attempt <= c_scheduleAttempts; ++attempt) {
        const Pair pair = twoCollections(driverStartNs);
        if (testing::Test::HasFailure()) return;
        std::string described = pair.text() + "\n";
        for (size_t c = 0; c < 2; ++c) {
            ASSERT_GE(pair.collections[c].size(), c_scheduledPeriods) << describe(pair.collections[c]);
            described += "collection " + std::to_string(c + 1) + ":\n" + describe(pair.collections[c]);
        }
        std::printf("note: attempt %d: %s\n", attempt, pair.text().c_str());
        tried += "attempt " + std::to_string(attempt) + ": " + described;
        if (!pair.keptTime() || !pair.samplesMetFirstFetches()) continue;
        for (size_t c = 0; c < 2; ++c) {
            EXPECT_GT(pair.schedules[c].fetchAfterSampleNs(), c_periodNs / 4) << "collection " << c + 1 << "\n" << described;
            EXPECT_LT(pair.schedules[c].fetchAfterSampleNs(), c_periodNs * 3 / 4) << "collection " << c + 1 << "\n" << described;
        }
        return;
    }
    ADD_FAILURE() << "no pair of collections kept time with the second's samples at the first's fetches in "
                  << c_scheduleAttempts << " attempts\n" << tried;
}

}  // namespace
