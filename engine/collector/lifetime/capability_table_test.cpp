// Every capability the engine offers on a shipped simulated machine (the build
// makes one program per machine), through the telemetry library with the
// engine kept loaded as the release build keeps it: in file mode and in
// continuous mode, in a first session, in a second session after
// qvlDestroy/qvlInitialize, and after a collection of the other mode in the
// same session. Each capability is either refused at qvlConfigure (code 20) or
// collected: continuous data with the records of every metric and
// entity in every period, those that cover time one after the other; file-mode
// reports with every capability's samples, written again by every
// qvlAggregateData.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "bundle_log.h"
#include "capability_catalogue.h"
#include "collection_configuration.h"
#include "engine_pin.h"
#include "profile_expectations.h"
#include "qvl.h"
#include "report_records.h"

namespace {

namespace fs = std::filesystem;

using hx_test::Bundle;
using hx_test::BundleLog;
using hx_test::Record;
using hx_test::describe;

constexpr uint64_t c_periodNs = 100000000;
constexpr size_t c_periods = 4;

enum class Situation { FirstSession, SecondSession, AfterOtherMode };

struct Row {
    bool continuous;
    Situation situation;
};

std::string rowName(const testing::TestParamInfo<Row>& info) {
    static const char* const situations[] = {"FirstSession", "SecondSession", "AfterOtherMode"};
    return std::string(info.param.continuous ? "Continuous" : "File") +
           situations[static_cast<int>(info.param.situation)];
}

// Every capability the machine offers, in every session.
std::set<std::string> machineCapabilities() { return hx_test::machineCapabilities(HX_MACHINE_CONTINUOUS); }

// The metric that shows a capability's data in a collection of any mode.
std::string anyMetric(const std::string& capability) {
    const std::string report = hx_test::shownMetric(capability, false);
    return report.empty() ? hx_test::shownMetric(capability, true) : report;
}

// Whether the machine collects the capability in the mode: else it is refused at configuration.
bool collects(const std::string& capability, bool continuous) {
    return hx_test::collects(capability, continuous, HX_MACHINE_CONTINUOUS);
}

std::string fileText(const fs::path& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

class CapabilityTable : public testing::TestWithParam<Row> {
protected:
    static void SetUpTestSuite() {
        hx_test::selectSimulatedMachine(HX_MACHINE_PROFILE, HX_MACHINE_SYSROOT);
    }

    void SetUp() override {
        m_directory = fs::path(HX_TABLE_OUTPUT_DIR) / rowName({GetParam(), 0});
        fs::remove_all(m_directory);
        fs::create_directories(m_directory);
        ASSERT_NO_FATAL_FAILURE(beginSession());
        // Loaded now, the engine stays as the release build keeps it.
        EXPECT_EQ(hx_test::keepEngineLoaded().size(), 3u);
    }

    void TearDown() override { EXPECT_EQ(qvlDestroy(m_session), 0); }

    void beginSession() {
        ASSERT_EQ(qvlInitialize(&m_session), 0);
        const char* document = nullptr;
        ASSERT_EQ(qvlGetCapabilities(m_session, &document), 0);
        const std::vector<std::string> offered = hx_test::offeredCapabilities(document);
        EXPECT_EQ(std::set<std::string>(offered.begin(), offered.end()), machineCapabilities()) << document;
    }

    std::string configuration(bool continuous, const std::vector<std::string>& capabilities) {
        const std::string output = (m_directory / ("round" + std::to_string(++m_round))).string();
        m_output = continuous ? fs::path() : fs::path(output + ".halvorix");
        return hx_test::collectionConfiguration(continuous, c_periodNs, capabilities, output);
    }

    // The capabilities the mode collects: each one alone is either refused
    // with its line or accepted, as the machine allows. A capability of
    // continuous collections is accepted in file mode too: its plug-in refuses
    // it when the collection is set up, so it is not collected.
    std::vector<std::string> acceptedCapabilities(bool continuous) {
        std::vector<std::string> accepted;
        for (const std::string& capability : machineCapabilities()) {
            SCOPED_TRACE(capability);
            testing::internal::CaptureStderr();
            const qv_result_t result = qvlConfigure(m_session, configuration(continuous, {capability}).c_str());
            const std::string printed = testing::internal::GetCapturedStderr();
            const bool continuousOnly =
                hx_test::shownMetric(capability, false).empty() && !hx_test::shownMetric(capability, true).empty();
            if (result == 0 && !continuous && continuousOnly) {
                continue;
            }
            if (result == 0) {
                EXPECT_TRUE(collects(capability, continuous)) << printed;
                accepted.push_back(capability);
                continue;
            }
            EXPECT_FALSE(collects(capability, continuous)) << result << "\n" << printed;
            EXPECT_EQ(result, 20u) << printed;
            // The engine prints nothing of its own: the library names the collector and the code.
            EXPECT_EQ(printed, "[qvl] halvorix: lifecycle call failed with code 20\n");
        }
        return accepted;
    }

    // A continuous collection of every accepted capability: each delivers
    // its metric, records of every entity in every period.
    void continuousCollection(const std::vector<std::string>& capabilities) {
        if (capabilities.empty()) return;
        BundleLog log;
        ASSERT_EQ(qvlConfigure(m_session, configuration(true, capabilities).c_str()), 0);
        ASSERT_EQ(qvlSetDataCallback(m_session, &BundleLog::receive, &log), 0);
        const uint64_t startedNs = hx_test::wallClockNs();
        ASSERT_EQ(qvlStart(m_session), 0);
        const bool arrived = log.waitFor(c_periods);
        ASSERT_EQ(qvlStop(m_session), 0);
        const std::vector<Bundle> bundles = log.bundles();
        ASSERT_TRUE(arrived) << describe(bundles);
        const std::string all = describe(bundles);
        std::set<std::string> delivered;
        std::map<std::string, std::pair<size_t, uint64_t>> previous;  // series -> (bundle, time stamp) of its last record
        for (size_t i = 0; i < bundles.size(); ++i) {
            for (const Record& record : bundles[i].records) {
                delivered.insert(record.name);
                // A series has records in every bundle, and those that cover time follow one
                // another without gap or overlap, however long a loaded machine made a period
                // (a reading at an instant covers none). The first covers time of this
                // collection only: it begins once the start was asked for, not back in an
                // earlier collection.
                const auto last = previous.find(record.series());
                if (last == previous.end()) {
                    EXPECT_GE(record.timestampNs - record.durationNs, startedNs)
                        << "bundle " << i << ": " << record.series() << " begins before the start at " << startedNs;
                } else {
                    EXPECT_LE(i - last->second.first, 1u) << "bundle " << i << ": " << record.series();
                    if (record.durationNs != 0) {
                        EXPECT_NEAR(static_cast<double>(record.durationNs),
                                    static_cast<double>(record.timestampNs - last->second.second), c_periodNs / 10.0)
                            << "bundle " << i << ": " << record.series();
                    }
                }
                previous[record.series()] = {i, record.timestampNs};
            }
        }
        for (const std::string& capability : capabilities) {
            EXPECT_EQ(delivered.count(anyMetric(capability)), 1u) << capability << "\n" << all;
        }
        hx_test::expectProfileValues(hx_test::recordsOf(bundles), HX_MACHINE_NAME, c_periodNs / 2);
        if (HasFailure()) ADD_FAILURE() << all;
    }

    // A file-mode collection of every accepted capability, post-processed
    // twice: each time the report holds every capability's metric (sampled
    // at the polls and at the processors' context switches).
    void fileCollection(const std::vector<std::string>& capabilities) {
        ASSERT_EQ(qvlConfigure(m_session, configuration(false, capabilities).c_str()), 0);
        ASSERT_EQ(qvlStart(m_session), 0);
        std::this_thread::sleep_for(std::chrono::nanoseconds(c_periodNs * c_periods));
        ASSERT_EQ(qvlStop(m_session), 0);
        const fs::path report = m_output.string() + ".txt";
        std::string firstReport;
        for (int aggregation = 1; aggregation <= 2; ++aggregation) {
            SCOPED_TRACE("aggregation " + std::to_string(aggregation));
            ASSERT_EQ(qvlAggregateData(m_session), 0);
            // One result aggregated again gives the same records.
            const std::string text = fileText(report);
            if (aggregation == 1) firstReport = text;
            EXPECT_TRUE(text == firstReport) << "the second aggregation's " << report << " differs from the first's";
            const std::vector<Record> records = hx_test::reportRecords(report);
            std::set<std::string> sampled;  // metrics
            for (const Record& record : records) sampled.insert(record.name);
            for (const std::string& capability : capabilities) {
                if (sampled.count(anyMetric(capability)) == 0) {
                    ADD_FAILURE() << capability << " wrote no sample into " << report;
                }
            }
            hx_test::expectProfileValues(records, HX_MACHINE_NAME, c_periodNs / 2);
            std::ifstream csv(m_output.string() + ".csv");
            size_t lines = 0;
            for (std::string line; std::getline(csv, line);) ++lines;
            EXPECT_GT(lines, 40u) << "the summary holds no table";
        }
    }

    void collection(bool continuous) {
        const std::vector<std::string> capabilities = acceptedCapabilities(continuous);
        if (continuous) {
            continuousCollection(capabilities);
        } else {
            fileCollection(capabilities);
        }
    }

    qvlSession* m_session = nullptr;
    fs::path m_directory;
    fs::path m_output;
    int m_round = 0;
};

TEST_P(CapabilityTable, EveryCapabilityIsCollectedOrRefusedWithItsLine) {
    const Row row = GetParam();
    if (row.situation == Situation::SecondSession) {
        SCOPED_TRACE("first session");
        collection(row.continuous);
        ASSERT_EQ(qvlDestroy(m_session), 0);
        ASSERT_NO_FATAL_FAILURE(beginSession());
    } else if (row.situation == Situation::AfterOtherMode) {
        SCOPED_TRACE("collection of the other mode");
        collection(!row.continuous);
    }
    if (HasFatalFailure()) return;
    collection(row.continuous);
}

INSTANTIATE_TEST_SUITE_P(Table, CapabilityTable,
                         testing::Values(Row{false, Situation::FirstSession}, Row{true, Situation::FirstSession},
                                         Row{false, Situation::SecondSession}, Row{true, Situation::SecondSession},
                                         Row{false, Situation::AfterOtherMode}, Row{true, Situation::AfterOtherMode}),
                         rowName);

}  // namespace
