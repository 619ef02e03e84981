// Where in a period a continuous collection is stopped, through the telemetry
// library on the reference simulated machine (the dual-socket machine's driver
// collects no continuous data). The driver samples on a timer of its own, once
// a period, and the engine fetches half a period after each sample, so a stop
// falls either before the fetch of the driver's last sample or after it.
// Wherever it falls: a bundle holds the records of its samples, and the last
// one the same series as the first; each series' records that cover time meet; no record
// between two samples is longer than a period and the most a sample of that
// run was stamped after it was due, or as many periods as the engine took
// samples at once where its fetch came after the next sample (the driver tells
// both), so two periods in one record show wherever the driver kept within a
// period of its schedule and the engine fetched every sample alone; the last
// record goes on from the one before it up to the stop, and holds the period
// of the driver's last sample as well where the stop came before its fetch.
// Periods of 10 ms, 100 ms and 1 s, each continuous capability alone and all
// of them together.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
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
using hx_test::describe;

constexpr uint64_t c_msNs = 1000000;

struct EdgeCase {
    std::string capabilityLabel;
    std::vector<std::string> capabilities;
    uint64_t periodNs;
    // Where the stop falls after the driver's sample, in periods: before 0.5 the
    // sample is not fetched yet when the stop comes.
    double phase;
};

void PrintTo(const EdgeCase& c, std::ostream* out) {
    *out << c.capabilityLabel << " at " << c.periodNs / c_msNs << " ms, stopped " << c.phase << " into a period";
}

// The records' end: the driver's latest sample in the bundle.
uint64_t periodEnd(const Bundle& bundle) {
    uint64_t end = 0;
    for (const Record& record : bundle.records) end = std::max(end, record.timestampNs);
    return end;
}

// A time on the driver's schedule. Its samples keep to one schedule, each one
// on time or late, never early: of the bundles' ends moved onto a common
// period, the earliest is the closest to the schedule.
uint64_t sampleSchedule(const std::vector<Bundle>& bundles, uint64_t periodNs) {
    const uint64_t latest = periodEnd(bundles.back());
    uint64_t onSchedule = latest;
    for (const Bundle& bundle : bundles) {
        const uint64_t end = periodEnd(bundle);
        onSchedule = std::min(onSchedule, end + (latest - end + periodNs / 2) / periodNs * periodNs);
    }
    return onSchedule;
}

// The engine's conversion of the driver's stamps: a record's length may differ from the
// driver's by this much.
constexpr uint64_t c_stampToleranceNs = c_msNs;

// How late a loaded machine may stop: the slack the last record may run over a period by.
uint64_t schedulingSlackNs(uint64_t periodNs) { return std::max(periodNs / 4, 60 * c_msNs); }

struct Stopped {
    std::vector<Bundle> bundles;
    uint64_t stopCalledNs = 0;
    uint64_t stopReturnedNs = 0;
    // Bundles that had arrived when the stop was timed, and when it was called.
    size_t settled = 0;
    size_t beforeStop = 0;
    // The driver's last sample before the stop, as its schedule has it.
    uint64_t lastSampleNs = 0;
    // The most the driver stamped a sample after it was due, and took the engine's fetch.
    hx_test::SampleLog samples;
};

class ContinuousPeriodEdges : public testing::TestWithParam<EdgeCase> {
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

    // A collection stopped `phase` periods after a sample of the driver, once
    // its start-up is over (a fifth of a second, at least one bundle).
    Stopped collect(const EdgeCase& c) {
        Stopped stopped;
        BundleLog log;
        EXPECT_EQ(qvlConfigure(s_session, hx_test::collectionConfiguration(true, c.periodNs, c.capabilities).c_str()),
                  0);
        EXPECT_EQ(qvlSetDataCallback(s_session, &BundleLog::receive, &log), 0);
        EXPECT_EQ(qvlStart(s_session), 0);
        EXPECT_TRUE(log.waitFor(std::max<uint64_t>(1, 200 * c_msNs / c.periodNs)));
        const std::vector<Bundle> settled = log.bundles();
        stopped.settled = settled.size();
        const uint64_t onSchedule = settled.empty() ? hx_test::wallClockNs() : sampleSchedule(settled, c.periodNs);
        const uint64_t now = hx_test::wallClockNs();
        uint64_t stopAt = onSchedule + c.periodNs + static_cast<uint64_t>(c.phase * static_cast<double>(c.periodNs));
        while (stopAt < now) stopAt += c.periodNs;
        std::this_thread::sleep_for(std::chrono::nanoseconds(stopAt - now));
        stopped.beforeStop = log.bundles().size();
        stopped.stopCalledNs = hx_test::wallClockNs();
        EXPECT_EQ(qvlStop(s_session), 0);
        stopped.stopReturnedNs = hx_test::wallClockNs();
        stopped.bundles = log.bundles();
        stopped.lastSampleNs = onSchedule + (stopped.stopCalledNs - onSchedule) / c.periodNs * c.periodNs;
        stopped.samples = hx_test::readSampleLog(hx_test::sampleLogPath());
        return stopped;
    }

    static qvlSession* s_session;
};

qvlSession* ContinuousPeriodEdges::s_session = nullptr;

std::string startOf(const Record& record) { return std::to_string(record.timestampNs - record.durationNs); }

TEST_P(ContinuousPeriodEdges, EveryPeriodIsDeliveredUpToTheStop) {
    const EdgeCase& c = GetParam();
    const Stopped run = collect(c);
    std::ostringstream timing;
    timing << "stop called at " << run.stopCalledNs << ", returned at " << run.stopReturnedNs
           << "; the driver's last sample before it due at " << run.lastSampleNs << "; a sample at most "
           << run.samples.latestNs << " ns late; at most " << run.samples.samplesPerFetch << " in one fetch\n";
    const std::string all = timing.str() + describe(run.bundles);
    ASSERT_GT(run.bundles.size(), run.beforeStop) << "nothing arrived for the period the stop ended\n" << all;
    const uint64_t periodNs = c.periodNs;

    // A bundle holds the records of its samples (a core's event between two
    // samples of the driver may bring one core's alone); the last holds no
    // series the first has not (a state not held in the last period has no record there).
    std::vector<std::set<std::string>> bundleSeries;
    std::map<std::string, std::vector<Record>> series;
    for (size_t i = 0; i < run.bundles.size(); ++i) {
        std::set<std::string>& names = bundleSeries.emplace_back();
        for (const Record& record : run.bundles[i].records) {
            names.insert(record.series());
            series[record.series()].push_back(record);
        }
    }
    EXPECT_TRUE(std::includes(bundleSeries.front().begin(), bundleSeries.front().end(), bundleSeries.back().begin(),
                              bundleSeries.back().end()))
        << "the last bundle's series and the first's";

    for (const auto& [name, records] : series) {
        SCOPED_TRACE(name);
        // A series' records that cover time meet: one goes on where the one before ended (a
        // reading at an instant covers none).
        for (size_t i = 1; i < records.size(); ++i) {
            if (records[i].durationNs == 0) continue;
            EXPECT_NEAR(static_cast<double>(records[i].timestampNs - records[i].durationNs),
                        static_cast<double>(records[i - 1].timestampNs), static_cast<double>(c_msNs))
                << "record " << i << " starts at " << startOf(records[i]);
        }
        // Once the start-up is over, a record between two samples is no longer than the periods of
        // the samples one fetch took and the most a sample was late (which lengthens the record it
        // ends by as much); the last one, which the stop ends, may hold the period of a sample not
        // fetched yet (a stop up to half a period after it) and the slack a loaded machine's stop takes.
        const uint64_t fetchedNs = run.samples.longestRecordNs(periodNs);
        for (size_t i = run.settled; i < records.size(); ++i) {
            const bool last = i + 1 == records.size();
            EXPECT_LE(records[i].durationNs,
                      fetchedNs + (last ? periodNs / 2 + schedulingSlackNs(periodNs) : c_stampToleranceNs))
                << "record " << i << " from " << startOf(records[i]) << " to " << records[i].timestampNs;
        }
        // The last record of a series in the last bundle ends at the stop.
        if (bundleSeries.back().count(name) == 0) continue;
        const Record& last = records.back();
        EXPECT_GE(last.timestampNs, run.stopCalledNs);
        EXPECT_LE(last.timestampNs, run.stopReturnedNs);
    }
    hx_test::expectProfileValues(hx_test::recordsOf(run.bundles), "reference", std::max(periodNs / 4, 50 * c_msNs));
    if (HasFailure()) ADD_FAILURE() << all;
}

// Each capability at 10 ms and at 100 ms, the stop at one place in the period
// (the places taken in turn); all capabilities together at 100 ms at every
// place (at 10 ms a sanitizer build cannot process them all within a period);
// at 1 s, a stop early in a period and a late one.
std::vector<EdgeCase> edgeCases() {
    const std::vector<std::string> every = hx_test::continuousCapabilities();
    const std::vector<double> tenMs = {0.2, 0.45, 0.7, 0.95};
    const std::vector<double> hundredMs = {0.45, 0.7, 0.9, 0.4};
    std::vector<EdgeCase> cases;
    for (size_t i = 0; i < every.size(); ++i) {
        cases.push_back({every[i], {every[i]}, 10 * c_msNs, tenMs[i % tenMs.size()]});
        cases.push_back({every[i], {every[i]}, 100 * c_msNs, hundredMs[i % hundredMs.size()]});
    }
    for (double phase : hundredMs) cases.push_back({"every_capability", every, 100 * c_msNs, phase});
    cases.push_back({"every_capability", every, 1000 * c_msNs, 0.25});
    cases.push_back({"hw-cpu-pstate", {"hw-cpu-pstate"}, 1000 * c_msNs, 0.75});
    return cases;
}

INSTANTIATE_TEST_SUITE_P(Stops, ContinuousPeriodEdges, testing::ValuesIn(edgeCases()),
                         [](const testing::TestParamInfo<EdgeCase>& info) {
                             std::ostringstream name;
                             name << info.param.capabilityLabel << "_" << info.param.periodNs / c_msNs << "ms_at_"
                                  << std::lround(info.param.phase * 100);
                             std::string text = name.str();
                             for (char& ch : text) {
                                 if (ch == '-') ch = '_';
                             }
                             return text;
                         });

}  // namespace
