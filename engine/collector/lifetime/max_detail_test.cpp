// Maximum-detail collections ("max_detail": true) through the telemetry library
// on a shipped simulated machine (the build makes one program per machine).
// Such a collection reads each message of the engine's definitions on its
// maximum-detail triggers only; every capability the machine collects in a
// mode is collected with maximum detail too: alone, its stop tells of no
// failure (a feature left without messages would end it with its "CANNOT be
// collected" line); all together in file mode, every series of every
// capability's metric is sampled over the run, not only at its start and end,
// with the values the machine's profile gives; in continuous mode, every
// capability delivers its metric.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "bundle_log.h"
#include "capability_catalogue.h"
#include "collection_configuration.h"
#include "profile_expectations.h"
#include "qvl.h"
#include "report_records.h"
#include "sample_log.h"

namespace {

namespace fs = std::filesystem;

using hx_test::Bundle;
using hx_test::BundleLog;
using hx_test::Record;

constexpr uint64_t c_periodNs = 100000000;
constexpr size_t c_periods = 10;
// A series read at the start and end only has at most this many records (a
// reading at each, or one interval between them).
constexpr size_t c_beginEndRecords = 2;

// The collection document of the lifetime tests, with maximum detail asked for.
std::string maxDetailConfiguration(bool continuous, const std::vector<std::string>& capabilities,
                                   const std::string& outputPath) {
    std::string document = hx_test::collectionConfiguration(continuous, c_periodNs, capabilities, outputPath);
    const std::string parameters = "\"parameters\":[";
    document.insert(document.find(parameters) + parameters.size(), "{\"name\":\"max_detail\",\"value\":true},");
    return document;
}

// True once `path` exists; false after a minute without it.
bool waitForFile(const std::string& path) {
    for (int waited = 0; waited < 6000; ++waited) {
        if (fs::exists(path)) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

std::string modeName(const testing::TestParamInfo<bool>& info) { return info.param ? "Continuous" : "File"; }

class MaxDetail : public testing::Test {
protected:
    static void SetUpTestSuite() { hx_test::selectSimulatedMachine(HX_MACHINE_PROFILE, HX_MACHINE_SYSROOT); }

    void SetUp() override {
        m_directory = fs::path(HX_MAX_DETAIL_OUTPUT_DIR) / testing::UnitTest::GetInstance()->current_test_info()->name();
        fs::remove_all(m_directory);
        fs::create_directories(m_directory);
        ASSERT_EQ(qvlInitialize(&m_session), 0);
    }

    void TearDown() override { EXPECT_EQ(qvlDestroy(m_session), 0); }

    qvlSession* m_session = nullptr;
    fs::path m_directory;
};

class MaxDetailAlone : public MaxDetail, public testing::WithParamInterface<bool> {};

// Each capability alone: its stop reports no failure, so it was not left out;
// continuous data carries its metric.
TEST_P(MaxDetailAlone, EveryCapabilityIsCollected) {
    const bool continuous = GetParam();
    const std::vector<std::string> capabilities = hx_test::collectedCapabilities(continuous, HX_MACHINE_REFERENCE);
    if (capabilities.empty()) GTEST_SKIP() << "the machine collects nothing in this mode";
    for (const std::string& capability : capabilities) {
        SCOPED_TRACE(capability);
        const std::string output = (m_directory / capability).string();
        ASSERT_EQ(qvlConfigure(m_session, maxDetailConfiguration(continuous, {capability}, output).c_str()), 0);
        BundleLog log;
        ASSERT_EQ(qvlSetDataCallback(m_session, &BundleLog::receive, &log), 0);
        testing::internal::CaptureStderr();
        const qv_result_t started = qvlStart(m_session);
        // Continuous data arrives in bundles: the first one that carries records has the capability's.
        const bool arrived = !continuous || log.waitFor(2);
        const qv_result_t stopped = qvlStop(m_session);
        const std::string printed = testing::internal::GetCapturedStderr();
        EXPECT_EQ(started, 0) << printed;
        EXPECT_EQ(stopped, 0) << printed;
        EXPECT_EQ(printed.find("CANNOT be collected"), std::string::npos) << printed;
        EXPECT_EQ(printed.find("the collection failed"), std::string::npos) << printed;
        if (!continuous) continue;
        EXPECT_TRUE(arrived);
        const std::vector<Bundle> bundles = log.bundles();
        bool delivered = false;
        for (const Record& record : hx_test::recordsOf(bundles)) {
            delivered = delivered || record.name == hx_test::shownMetric(capability, true);
        }
        EXPECT_TRUE(delivered) << hx_test::describe(bundles);
    }
}

INSTANTIATE_TEST_SUITE_P(Modes, MaxDetailAlone, testing::Values(false, true), modeName);

// Every capability of a file-mode collection at once, post-processed: every
// series of each capability's metric has records from the polls between the
// collection's start and end, with the values the machine's profile gives.
TEST_F(MaxDetail, EverySeriesOfAFileModeCollectionIsSampledOverTime) {
    const std::vector<std::string> capabilities = hx_test::collectedCapabilities(false, HX_MACHINE_REFERENCE);
    const std::string output = (m_directory / "run").string();
    ASSERT_EQ(qvlConfigure(m_session, maxDetailConfiguration(false, capabilities, output).c_str()), 0);
    // The driver makes its sample log when the collection starts: the polls are due from then on,
    // however long the engine took to set the collection up.
    hx_test::beginSampleLog();
    std::remove(hx_test::sampleLogPath().c_str());
    ASSERT_EQ(qvlStart(m_session), 0);
    const bool started = waitForFile(hx_test::sampleLogPath());
    std::this_thread::sleep_for(std::chrono::nanoseconds(c_periodNs * c_periods));
    const qv_result_t stopped = qvlStop(m_session);
    hx_test::endSampleLog();
    ASSERT_EQ(stopped, 0);
    ASSERT_TRUE(started) << "the driver was not started";
    ASSERT_EQ(qvlAggregateData(m_session), 0);

    const fs::path report = output + ".halvorix.txt";
    const std::vector<Record> records = hx_test::reportRecords(report);
    std::map<std::string, std::map<std::string, size_t>> counts;  // metric -> series -> records
    for (const Record& record : records) ++counts[record.name][record.series()];
    for (const std::string& capability : capabilities) {
        SCOPED_TRACE(capability);
        const auto series = counts.find(hx_test::shownMetric(capability, false));
        if (series == counts.end()) {
            ADD_FAILURE() << "no record of its metric in " << report;
            continue;
        }
        for (const auto& [name, count] : series->second) {
            EXPECT_GT(count, c_beginEndRecords) << name << " in " << report;
        }
    }
    hx_test::expectProfileValues(records, HX_MACHINE_NAME, c_periodNs / 2);
}

}  // namespace
