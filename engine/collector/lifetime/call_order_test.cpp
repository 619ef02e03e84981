// Session calls repeated and refused in every order, through the telemetry
// library with the engine on the reference simulated machine (kept loaded, as
// the release build keeps it) and, in file mode, the Level Zero collector
// beside it over its test driver. Each row answers every call with the code
// the application is told, and the collection that started still delivers
// its data (continuous mode) or aggregates into its outputs (file mode): a
// refused call never costs the good collection its results. A configuration
// refused at qvlConfigure, in each way it can be refused, leaves nothing to the
// next one: nothing to start, and the next collection collects what its own
// configuration asks for alone.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "bundle_log.h"
#include "capability_catalogue.h"
#include "collection_configuration.h"
#include "engine_pin.h"
#include "qvl.h"

namespace {

namespace fs = std::filesystem;

using hx_test::BundleLog;

constexpr uint64_t c_periodNs = 100000000;

// The engine's capabilities of a row, and the metric each one shows in its mode.
const std::vector<std::string> c_fileCapabilities = {"tsc", "core-temp"};
const std::vector<std::string> c_continuousCapabilities = {"tsc", "cpu-core-cstate-continuous"};
// The Level Zero groups of the test driver's scenario: 3 GPU reports of 2
// metrics and 4 NPU reports of 1 metric, each metric described by every
// aggregation (a later one appends the descriptions again).
const std::vector<std::string> c_levelZeroCapabilities = {"GPU-ComputeBasic", "NPU-NOC"};
constexpr size_t c_gpuDescriptions = 2;
constexpr size_t c_gpuRecords = 6;
constexpr size_t c_npuDescriptions = 1;
constexpr size_t c_npuRecords = 4;

// One call of a row and what the application gets. Besides the session
// calls: "wait" lets the collection run (two more bundles in continuous
// mode, three periods in file mode), "callback" registers the data callback,
// "unblock" makes the output folder that a file stood in the way of,
// "configure rejected" hands qvlConfigure a text that is no JSON.
struct Step {
    const char* call;
    qv_result_t expected;
};

struct Row {
    const char* label;
    bool continuous;
    // A file stands where the output folder goes: the Level Zero collector,
    // which opens its record files at the start, cannot start until "unblock".
    bool blocked;
    std::vector<Step> steps;
};

void PrintTo(const Row& row, std::ostream* out) { *out << row.label; }

std::string configuration(bool continuous, const fs::path& output) {
    std::string parameters = std::string("{\"name\":\"is_continuous\",\"value\":") +
                             (continuous ? "true" : "false") +
                             "},{\"name\":\"sampling_interval_in_ns\",\"value\":" + std::to_string(c_periodNs) + "}";
    std::string requests;
    const auto ask = [&requests](const std::string& name, const char* collector) {
        requests += std::string(requests.empty() ? "" : ",") + "{\"name\":\"" + name +
                    "\",\"collector_preference\":\"" + collector + "\"}";
    };
    for (const std::string& name : continuous ? c_continuousCapabilities : c_fileCapabilities) ask(name, "halvorix");
    if (!continuous) {
        parameters += ",{\"name\":\"output_path\",\"value\":\"" + output.string() +
                      "\"},{\"name\":\"output_formats\",\"value\":[\"qv-text\"]},"
                      "{\"name\":\"event_timeout_ms\",\"value\":0}";
        for (const std::string& name : c_levelZeroCapabilities) ask(name, "zemetrics");
    }
    return "{\"schemaVersion\":\"1.0.0\",\"parameters\":[" + parameters + "],\"capabilities\":[" + requests + "]}";
}

size_t lineCount(const fs::path& path) {
    std::ifstream in(path);
    size_t lines = 0;
    for (std::string line; std::getline(in, line);) ++lines;
    return lines;
}

// The reference simulated machine for the engine, the test driver's scenario for the Level Zero collector.
void selectMachines() {
    hx_test::selectSimulatedMachine(HX_REFERENCE_PROFILE, HX_REFERENCE_SYSROOT);
    setenv("ZE_ENABLE_ALT_DRIVERS", HX_ZE_TEST_DRIVER, 1);
    setenv("HX_ZE_SCENARIO", HX_ZE_SCENARIO, 1);
}

class CallOrder : public testing::TestWithParam<Row> {
protected:
    static void SetUpTestSuite() { selectMachines(); }

    void SetUp() override {
        m_directory = fs::path(HX_CALL_ORDER_OUTPUT_DIR) / GetParam().label;
        fs::remove_all(m_directory);
        fs::create_directories(m_directory);
        ASSERT_EQ(qvlInitialize(&m_session), 0);
        // Loaded now, the engine stays as the release build keeps it.
        EXPECT_EQ(hx_test::keepEngineLoaded().size(), 3u);
    }

    void TearDown() override { EXPECT_EQ(qvlDestroy(m_session), 0); }

    qv_result_t call(const std::string& name, const std::string& document) {
        if (name == "start") return qvlStart(m_session);
        if (name == "start paused") return qvlStartPaused(m_session);
        if (name == "stop") return qvlStop(m_session);
        if (name == "pause") return qvlPause(m_session);
        if (name == "resume") return qvlResume(m_session);
        if (name == "aggregate") return qvlAggregateData(m_session);
        if (name == "configure") return qvlConfigure(m_session, document.c_str());
        if (name == "configure rejected") return qvlConfigure(m_session, "{");
        if (name == "callback") return qvlSetDataCallback(m_session, &BundleLog::receive, &m_log);
        if (name == "unblock") {
            fs::remove(m_folder);
            fs::create_directories(m_folder);
            return 0;
        }
        if (name == "wait") {
            if (GetParam().continuous) return m_log.waitFor(m_log.bundles().size() + 2) ? 0 : -1;
            std::this_thread::sleep_for(std::chrono::nanoseconds(c_periodNs * 3));
            return 0;
        }
        ADD_FAILURE() << "no such call: " << name;
        return -1;
    }

    // The outputs of the file-mode collection after `aggregations` aggregations: the
    // engine's report with every capability's metric, and the Level Zero record
    // files with every record once.
    void expectFileOutputs(const fs::path& output, size_t aggregations) {
        const std::set<std::string> reported = hx_test::reportedMetrics(output.string() + ".halvorix.txt");
        for (const std::string& capability : c_fileCapabilities) {
            EXPECT_EQ(reported.count(hx_test::shownMetric(capability, false)), 1u) << capability;
        }
        EXPECT_EQ(lineCount(output.string() + ".l0_gpu.txt"), aggregations * c_gpuDescriptions + c_gpuRecords);
        EXPECT_EQ(lineCount(output.string() + ".l0_npu.txt"), aggregations * c_npuDescriptions + c_npuRecords);
    }

    // The continuous collection delivered every capability's metric.
    void expectDelivered() {
        std::set<std::string> delivered;
        for (const hx_test::Bundle& bundle : m_log.bundles()) {
            for (const hx_test::Record& record : bundle.records) delivered.insert(record.name);
        }
        for (const std::string& capability : c_continuousCapabilities) {
            EXPECT_EQ(delivered.count(hx_test::shownMetric(capability, true)), 1u) << capability;
        }
    }

    qvlSession* m_session = nullptr;
    fs::path m_directory;
    fs::path m_folder;
    BundleLog m_log;
};

TEST_P(CallOrder, ARefusedCallNeverCostsTheGoodCollectionItsResults) {
    const Row& row = GetParam();
    m_folder = m_directory / "out";
    // The Level Zero collector opens its record files at the start and makes no folder.
    if (row.blocked) {
        std::ofstream(m_folder) << "in the way";
    } else {
        fs::create_directories(m_folder);
    }
    const fs::path output = m_folder / "run";
    const std::string document = configuration(row.continuous, output);
    ASSERT_EQ(qvlConfigure(m_session, document.c_str()), 0);
    // A row that starts without the data callback registers it itself.
    if (row.continuous && row.steps.front().expected != QVL_NO_DATA_CALLBACK) {
        ASSERT_EQ(call("callback", document), 0);
    }
    size_t number = 0;
    size_t aggregations = 0;
    for (const Step& step : row.steps) {
        SCOPED_TRACE("step " + std::to_string(++number) + ": " + step.call);
        EXPECT_EQ(call(step.call, document), step.expected);
        if (std::string(step.call) == "aggregate" && step.expected == 0) ++aggregations;
    }
    if (row.continuous) {
        expectDelivered();
    } else {
        expectFileOutputs(output, aggregations);
    }
}

// The codes of a file-mode row are those of the first collector in load order
// that refuses: the engine, then the Level Zero collector.
INSTANTIATE_TEST_SUITE_P(
    Table, CallOrder,
    testing::Values(
        Row{"FileStartWhileRunning", false, false,
            {{"start", 0}, {"start", QVL_NOT_READY}, {"wait", 0}, {"stop", 0}, {"aggregate", 0}}},
        Row{"FileStartAfterTheStop", false, false,
            {{"start", 0}, {"wait", 0}, {"stop", 0}, {"start", QVL_NOT_READY}, {"aggregate", 0}}},
        Row{"FileStartAfterTheAggregation", false, false,
            {{"start", 0}, {"wait", 0}, {"stop", 0}, {"aggregate", 0}, {"start", QVL_NOT_READY},
             {"start", QVL_NOT_READY}, {"aggregate", 0}}},
        Row{"FileStopTwice", false, false,
            {{"start", 0}, {"wait", 0}, {"stop", 0}, {"stop", QVL_NOT_RUNNING}, {"aggregate", 0}}},
        Row{"FileStopAndAggregateBeforeTheStart", false, false,
            {{"stop", QVL_NOT_RUNNING}, {"aggregate", QVL_NOT_READY}, {"start", 0}, {"wait", 0}, {"stop", 0},
             {"aggregate", 0}}},
        Row{"FileAggregateWhileRunning", false, false,
            {{"start", 0}, {"aggregate", QVL_STILL_RUNNING}, {"wait", 0}, {"stop", 0}, {"aggregate", 0}}},
        Row{"FileAggregateThreeTimes", false, false,
            {{"start", 0}, {"wait", 0}, {"stop", 0}, {"aggregate", 0}, {"aggregate", 0}, {"aggregate", 0}}},
        Row{"FilePauseResumeAndStartPausedWhileRunning", false, false,
            {{"start", 0}, {"pause", QVL_NOT_SUPPORTED}, {"resume", QVL_NOT_SUPPORTED},
             {"start paused", QVL_NOT_SUPPORTED}, {"wait", 0}, {"stop", 0}, {"aggregate", 0}}},
        Row{"FileConfigureWhileRunning", false, false,
            {{"start", 0}, {"configure", QVL_STILL_RUNNING}, {"wait", 0}, {"stop", 0}, {"aggregate", 0}}},
        Row{"FileRejectedConfigurationsWhileRunningAndAfterTheStop", false, false,
            {{"start", 0}, {"configure rejected", QVL_CONFIG_REJECTED}, {"wait", 0}, {"stop", 0},
             {"configure rejected", QVL_CONFIG_REJECTED}, {"aggregate", 0}}},
        Row{"FileAFailedStartThenAGoodOne", false, true,
            {{"start", QVL_FAILURE}, {"unblock", 0}, {"start", QVL_NOT_READY}, {"wait", 0}, {"stop", 0},
             {"aggregate", 0}}},
        Row{"ContinuousStartWhileRunning", true, false,
            {{"start", 0}, {"wait", 0}, {"start", QVL_NOT_READY}, {"wait", 0}, {"stop", 0},
             {"aggregate", QVL_CONTINUOUS_MODE}}},
        Row{"ContinuousStartAfterTheStop", true, false,
            {{"start", 0}, {"wait", 0}, {"stop", 0}, {"start", QVL_NOT_READY}, {"aggregate", QVL_CONTINUOUS_MODE},
             {"stop", QVL_NOT_RUNNING}}},
        Row{"ContinuousAStartWithoutCallbackThenAGoodOne", true, false,
            {{"start", QVL_NO_DATA_CALLBACK}, {"callback", 0}, {"start", 0}, {"wait", 0}, {"stop", 0},
             {"aggregate", QVL_CONTINUOUS_MODE}}},
        Row{"ContinuousEveryRefusedCallWhileRunning", true, false,
            {{"start", 0}, {"wait", 0}, {"aggregate", QVL_STILL_RUNNING}, {"configure", QVL_STILL_RUNNING},
             {"configure rejected", QVL_CONFIG_REJECTED},
             {"pause", QVL_NOT_SUPPORTED}, {"resume", QVL_NOT_SUPPORTED}, {"start paused", QVL_NOT_SUPPORTED},
             {"start", QVL_NOT_READY}, {"wait", 0}, {"stop", 0}, {"stop", QVL_NOT_RUNNING},
             {"aggregate", QVL_CONTINUOUS_MODE}}}),
    [](const testing::TestParamInfo<Row>& info) { return std::string(info.param.label); });

// A continuous configuration that qvlConfigure refuses, and the code it answers. Each
// asks for what the next configuration does not: other capabilities (CPU frequency and
// P-states), a short interval (20 ms) and the maximum detail.
struct Refusal {
    const char* label;
    // The parameters and capabilities beside the refused configuration's own.
    const char* parameters;
    const char* capabilities;
    qv_result_t expected;
    // The collectors that took their part stay configured (as qvl.h says of the GPU/NPU
    // collector's refusal): the refusal leaves nothing to start only when none did.
    bool othersConfigured;
};

void PrintTo(const Refusal& refusal, std::ostream* out) { *out << refusal.label; }

constexpr uint64_t c_nextIntervalNs = 100000000;

std::string refusedConfiguration(const Refusal& refusal) {
    return std::string("{\"schemaVersion\":\"1.0.0\",\"parameters\":[{\"name\":\"is_continuous\",\"value\":true},"
                       "{\"name\":\"max_detail\",\"value\":true}") +
           refusal.parameters +
           "],\"capabilities\":[{\"name\":\"cpu-frequency-continuous\",\"collector_preference\":\"halvorix\"},"
           "{\"name\":\"hw-cpu-pstate\",\"collector_preference\":\"halvorix\"}" +
           refusal.capabilities + "]}";
}

// A session of the library on the reference machine, the engine kept loaded.
class LibrarySession : public testing::Test {
protected:
    static void SetUpTestSuite() { selectMachines(); }
    void SetUp() override {
        ASSERT_EQ(qvlInitialize(&m_session), 0);
        EXPECT_EQ(hx_test::keepEngineLoaded().size(), 3u);
    }
    void TearDown() override { EXPECT_EQ(qvlDestroy(m_session), 0); }

    qvlSession* m_session = nullptr;
    BundleLog m_log;
};

class RefusedConfiguration : public LibrarySession, public testing::WithParamInterface<Refusal> {};

// A start refused because the collection already runs, or has run, is told as
// the collector's failure code.
TEST_F(LibrarySession, ARedundantStartIsToldAsTheCollectorsCode) {
    const std::string document = hx_test::collectionConfiguration(true, c_nextIntervalNs, {"tsc"});
    ASSERT_EQ(qvlConfigure(m_session, document.c_str()), 0);
    ASSERT_EQ(qvlSetDataCallback(m_session, &BundleLog::receive, &m_log), 0);
    ASSERT_EQ(qvlStart(m_session), 0);
    testing::internal::CaptureStderr();
    EXPECT_EQ(qvlStart(m_session), QVL_NOT_READY);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "[qvl] halvorix: lifecycle call failed with code 8\n");
    EXPECT_TRUE(m_log.waitFor(2));
    ASSERT_EQ(qvlStop(m_session), 0);
    testing::internal::CaptureStderr();
    EXPECT_EQ(qvlStart(m_session), QVL_NOT_READY);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "[qvl] halvorix: lifecycle call failed with code 8\n");
}

TEST_P(RefusedConfiguration, LeavesNothingToTheNextConfiguration) {
    const Refusal& refusal = GetParam();
    ASSERT_EQ(qvlSetDataCallback(m_session, &BundleLog::receive, &m_log), 0);
    EXPECT_EQ(qvlConfigure(m_session, refusedConfiguration(refusal).c_str()), refusal.expected);
    if (!refusal.othersConfigured) {
        // Nothing of it can be started, and a stop has nothing to do.
        EXPECT_EQ(qvlStart(m_session), QVL_NOT_READY);
        EXPECT_EQ(qvlStop(m_session), QVL_SUCCESS);
    }
    EXPECT_TRUE(m_log.bundles().empty());

    // The next configuration: the time-stamp counter alone at 100 ms, regular detail.
    const std::string next = hx_test::collectionConfiguration(true, c_nextIntervalNs, {"tsc"});
    ASSERT_EQ(qvlConfigure(m_session, next.c_str()), 0);
    ASSERT_EQ(qvlStart(m_session), 0);
    const bool delivered = m_log.waitFor(6);
    ASSERT_EQ(qvlStop(m_session), 0);
    ASSERT_TRUE(delivered);
    const std::vector<hx_test::Bundle> bundles = m_log.bundles();
    std::set<std::string> names;
    for (const hx_test::Bundle& bundle : bundles) {
        for (const hx_test::Record& record : bundle.records) names.insert(record.name);
    }
    EXPECT_EQ(names, std::set<std::string>{hx_test::shownMetric("tsc", true)}) << hx_test::describe(bundles);
    // The whole periods between the first and the last bundle are the next
    // configuration's 100 ms, not the refused 20 ms. A busy machine lengthens
    // a period and may shorten the one after it as the pace catches up, so
    // the periods are judged together: on average over half of 100 ms (five
    // times the refused interval), and the shortest under two of them.
    uint64_t totalNs = 0;
    uint64_t shortestNs = UINT64_MAX;
    size_t periods = 0;
    for (size_t i = 1; i + 1 < bundles.size(); ++i) {
        for (const hx_test::Record& record : bundles[i].records) {
            totalNs += record.durationNs;
            shortestNs = std::min(shortestNs, record.durationNs);
            ++periods;
        }
    }
    ASSERT_GT(periods, 0u) << hx_test::describe(bundles);
    EXPECT_GT(totalNs / periods, c_nextIntervalNs / 2) << hx_test::describe(bundles);
    EXPECT_LT(shortestNs, c_nextIntervalNs * 2) << hx_test::describe(bundles);
}

INSTANTIATE_TEST_SUITE_P(
    Table, RefusedConfiguration,
    testing::Values(
        // The library's own rules: an interval that is no number.
        Refusal{"AValueTheLibraryRefuses", ",{\"name\":\"sampling_interval_in_ns\",\"value\":\"fast\"}", "",
                QVL_CONFIG_REJECTED, false},
        // The engine: an interval longer than its setting holds.
        Refusal{"AnIntervalTooLongForTheEngine", ",{\"name\":\"sampling_interval_in_ns\",\"value\":65536000000}", "",
                QVL_INVALID_ARGUMENT, false},
        // The engine: a capability it collects in file mode only.
        Refusal{"ACapabilityTheModeCannotCollect", ",{\"name\":\"sampling_interval_in_ns\",\"value\":20000000}",
                ",{\"name\":\"pch-ip-active\",\"collector_preference\":\"halvorix\"}", QVL_NOT_SUPPORTED,
                false},
        // The Level Zero collector refuses a continuous collection that the engine's part of it would take.
        Refusal{"AnotherCollectorRefusesWhatTheEngineTakes",
                ",{\"name\":\"sampling_interval_in_ns\",\"value\":20000000}",
                ",{\"name\":\"GPU-ComputeBasic\",\"collector_preference\":\"zemetrics\"}", QVL_NOT_SUPPORTED,
                true}),
    [](const testing::TestParamInfo<Refusal>& info) { return std::string(info.param.label); });

}  // namespace
