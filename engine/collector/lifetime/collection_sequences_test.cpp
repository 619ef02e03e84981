// Collections of both modes in any order in one session of the telemetry
// library, with the engine as its collector on a shipped simulated machine
// (the build makes one program per machine): file mode with and without
// post-processing, and continuous mode, each round asking for every capability
// the engine offers in that mode and checking that its own data came, none of
// an earlier round's writers, streams or metrics.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "bundle_log.h"
#include "capability_catalogue.h"
#include "collection_configuration.h"
#include "engine_pin.h"
#include "qvl.h"

namespace {

namespace fs = std::filesystem;

using hx_test::Bundle;
using hx_test::BundleLog;
using hx_test::Record;

using hx_test::capabilityMetrics;
using hx_test::shownMetric;
using hx_test::reportedMetrics;

// A collection of the mode asking for those of the capabilities that show
// something in it.
std::string configuration(bool continuous, const std::vector<std::string>& capabilities, const std::string& output) {
    std::vector<std::string> asked;
    for (const std::string& name : capabilities) {
        if (!shownMetric(name, continuous).empty()) asked.push_back(name);
    }
    return hx_test::collectionConfiguration(continuous, 20000000, asked, output);
}

// The residency a text report gives each C-state level and entity ("core c-state
// Package_0/Module_0/Core_0"), summed over its states and samples.
std::map<std::string, double> cstateResidencies(const fs::path& report) {
    std::map<std::string, std::string> series;  // metric id -> level and entity
    std::map<std::string, double> sums;
    std::ifstream in(report);
    const auto field = hx_test::reportField;
    for (std::string line; std::getline(in, line);) {
        const std::string id = field(line, "Metric ID: ");
        const std::string name = field(line, "MetricName: ");
        if (name.find("c-state") != std::string::npos) {
            series[id] = name + " " + field(line, "Device: ");
            sums[series[id]] += 0;
        } else if (series.count(id) != 0 && !field(line, "Value: ").empty()) {
            sums[series[id]] += std::stod(field(line, "Value: "));
        }
    }
    return sums;
}

struct Sequence {
    // One letter a round: F file mode, A file mode post-processed with qvlAggregateData, C continuous.
    const char* rounds;
};

class CollectionSequences : public testing::TestWithParam<Sequence> {
protected:
    static void SetUpTestSuite() {
        hx_test::selectSimulatedMachine(HX_MACHINE_PROFILE, HX_MACHINE_SYSROOT);
    }

    void SetUp() override {
        ASSERT_EQ(qvlInitialize(&m_session), 0);
        // Loaded now, the engine stays as the release build keeps it.
        EXPECT_EQ(hx_test::keepEngineLoaded().size(), 3u);
        const char* document = nullptr;
        ASSERT_EQ(qvlGetCapabilities(m_session, &document), 0);
        m_capabilities = hx_test::offeredCapabilities(document);
        ASSERT_FALSE(m_capabilities.empty()) << document;
        for (const std::string& name : m_capabilities) {
            ASSERT_EQ(capabilityMetrics().count(name), 1u) << "what does " << name << " show? " << document;
        }
        m_directory = fs::path(HX_SEQUENCES_OUTPUT_DIR) / GetParam().rounds;
        fs::remove_all(m_directory);
        fs::create_directories(m_directory);
    }

    void TearDown() override { EXPECT_EQ(qvlDestroy(m_session), 0); }

    void fileRound(const fs::path& output, bool aggregate) {
        ASSERT_EQ(qvlConfigure(m_session, configuration(false, m_capabilities, output.string()).c_str()), 0);
        ASSERT_EQ(qvlStart(m_session), 0);
        ASSERT_EQ(qvlStop(m_session), 0);
        const fs::path report = output.string() + ".halvorix.txt";
        if (!aggregate) {
            EXPECT_FALSE(fs::exists(report)) << report;
            return;
        }
        ASSERT_EQ(qvlAggregateData(m_session), 0);
        const std::set<std::string> reported = reportedMetrics(report);
        for (const std::string& capability : m_capabilities) {
            const std::string metric = shownMetric(capability, false);
            if (metric.empty()) continue;
            EXPECT_EQ(reported.count(metric), 1u) << capability << " in " << report << " (" << reported.size() << " metrics, " << fs::file_size(report) << " bytes)";
        }
        // Every C-state entity of the report was measured: no residency of nothing shown as 0 %.
        for (const auto& entry : cstateResidencies(report)) {
            EXPECT_GT(entry.second, 0) << entry.first << " in " << report;
        }
    }

    void continuousRound() {
        BundleLog log;
        const uint64_t roundStart = hx_test::wallClockNs();
        ASSERT_EQ(qvlConfigure(m_session, configuration(true, m_capabilities, "").c_str()), 0);
        ASSERT_EQ(qvlSetDataCallback(m_session, &BundleLog::receive, &log), 0);
        ASSERT_EQ(qvlStart(m_session), 0);
        ASSERT_TRUE(log.waitFor(3));
        ASSERT_EQ(qvlStop(m_session), 0);
        std::set<std::string> delivered;
        for (const Bundle& bundle : log.bundles()) {
            for (const Record& record : bundle.records) {
                delivered.insert(record.name);
                EXPECT_GT(record.timestampNs, roundStart) << record.series();
            }
        }
        for (const std::string& capability : m_capabilities) {
            const std::string metric = shownMetric(capability, true);
            if (!metric.empty()) {
                EXPECT_EQ(delivered.count(metric), 1u) << capability;
            }
        }
    }

    // A machine whose driver cannot collect continuously: the round is refused
    // at configuration and leaves the session usable.
    void continuousRoundWithoutContinuousDriver() {
        EXPECT_EQ(qvlConfigure(m_session, configuration(true, m_capabilities, "").c_str()), 20u);
    }

    qvlSession* m_session = nullptr;
    std::vector<std::string> m_capabilities;
    fs::path m_directory;
};

TEST_P(CollectionSequences, EveryRoundCollectsItsOwnData) {
    const std::string rounds = GetParam().rounds;
    for (size_t i = 0; i < rounds.size(); ++i) {
        SCOPED_TRACE(std::string("round ") + std::to_string(i + 1) + " (" + rounds[i] + ")");
        if (rounds[i] == 'C') {
            if (HX_MACHINE_CONTINUOUS) {
                continuousRound();
            } else {
                continuousRoundWithoutContinuousDriver();
            }
        } else {
            fileRound(m_directory / ("round" + std::to_string(i + 1)), rounds[i] == 'A');
        }
        if (HasFatalFailure()) return;
    }
}

INSTANTIATE_TEST_SUITE_P(Sequences, CollectionSequences,
                         testing::Values(Sequence{"F"}, Sequence{"A"}, Sequence{"C"}, Sequence{"FC"}, Sequence{"AC"},
                                         Sequence{"CF"}, Sequence{"CA"}, Sequence{"FCF"}, Sequence{"ACA"},
                                         Sequence{"CAC"}, Sequence{"CC"}, Sequence{"FF"}, Sequence{"AA"}),
                         [](const testing::TestParamInfo<Sequence>& info) { return std::string(info.param.rounds); });

}  // namespace
