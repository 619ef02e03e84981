/*
 * Runs the application and its session manager against a scripted library, a fake clock and a
 * recording output, so no hardware, real waiting or terminal is involved. RunApp wires these fakes
 * into a QvmonApplication, runs it and leaves the results in the fixture: the calls in script_,
 * the drawn output in frames_, the standard error text in err_. Data flows in through the callback
 * that the script captured, which a test invokes from the clock's sleep hook. The last tests drive
 * QvSessionManager directly, to pin down which library calls it makes in each state. The order of
 * the logged calls is the main thing checked throughout.
 */
#include "qvmon_application.h"

#include <gtest/gtest.h>

#include <functional>
#include <iostream>
#include <map>
#include <sstream>

#include "fakes.h"
#include "qvmon_signal.h"

namespace qvmon {
namespace {

using test::FakeClock;
using test::RecordingOutput;

// An arbitrary non-null value that is compared and never dereferenced. The wrapper below expects
// to get exactly this handle back.
qvlSession* const kHandle = reinterpret_cast<qvlSession*>(0x5e55);

// Scripted library: logs every call and answers with the configured codes.
struct LibraryScript {
    // Answers still to be given, by call name, first one first. With results["Stop"] = {65535} the
    // first Stop answers 65535 and the second answers 0.
    std::map<std::string, std::vector<qv_result_t>> results;
    std::vector<std::string> calls;
    // Captured when the application registers, so that a test can play the library and deliver
    // bundles itself.
    qvlDataCallback callback = nullptr;
    void* user_data = nullptr;
    std::string document;
    // What GetCapabilities answers (not logged as a call).
    std::string capabilities = R"({"capabilities":[{"name":"cpu-frequency-continuous","collectors":["halvorix"]}]})";

    // Logs the call before choosing its answer, so a call that fails is in the log too. A name
    // without a queue gets an empty one from operator[] and answers 0, which means that a test
    // scripts failures alone.
    qv_result_t Next(const std::string& call) {
        calls.push_back(call);
        auto& queue = results[call];
        if (queue.empty()) return 0;
        const qv_result_t r = queue.front();
        queue.erase(queue.begin());
        return r;
    }
};

// Holds a plain pointer to the script, which must outlive the wrapper: the destructors of the
// application and of the session manager can still log Stop and Destroy. The tests therefore keep
// the script in the fixture or declare it before the manager.
class ScriptedWrapper : public IQvWrapper {
public:
    explicit ScriptedWrapper(LibraryScript* script) : s_(script) {}
    qv_result_t Initialize(qvlSession** session) override {
        // A failed Initialize hands out a null session, so there is nothing to destroy afterwards.
        const qv_result_t r = s_->Next("Initialize");
        *session = r == 0 ? kHandle : nullptr;
        return r;
    }
    // The answer points into the script's own string, so it stays valid while the test leaves
    // capabilities unchanged.
    qv_result_t GetCapabilities(qvlSession* session, const char** capabilities_json) override {
        EXPECT_EQ(session, kHandle);
        *capabilities_json = s_->capabilities.c_str();
        return 0;
    }
    qv_result_t SetDataCallback(qvlSession* session, qvlDataCallback callback, void* user_data) override {
        EXPECT_EQ(session, kHandle);
        s_->callback = callback;
        s_->user_data = user_data;
        return s_->Next("SetDataCallback");
    }
    qv_result_t Configure(qvlSession* session, const char* config_json) override {
        EXPECT_EQ(session, kHandle);
        // Copied into a string, so a test can still compare the text after the run has ended.
        s_->document = config_json;
        return s_->Next("Configure");
    }
    qv_result_t Start(qvlSession* session) override {
        EXPECT_EQ(session, kHandle);
        return s_->Next("Start");
    }
    qv_result_t Stop(qvlSession* session) override {
        EXPECT_EQ(session, kHandle);
        return s_->Next("Stop");
    }
    qv_result_t Destroy(qvlSession* session) override {
        EXPECT_EQ(session, kHandle);
        return s_->Next("Destroy");
    }

private:
    LibraryScript* s_;
};

class FixedSource : public IConfigSource {
public:
    explicit FixedSource(std::optional<std::string> text) : text_(std::move(text)) {}
    // Ignores both arguments. An empty optional plays a configuration that cannot be read.
    std::optional<std::string> Load(const QvmonConfig&, const std::string&) override { return text_; }

private:
    std::optional<std::string> text_;
};

// A record accessor over a bundle that is really a vector of snapshots.
class VectorAccessor : public IRecordAccessor {
public:
    // The cast is valid only because the tests pass the address of a std::vector<MetricSnapshot>
    // as the bundle. Any other pointer would be undefined behaviour.
    static const std::vector<MetricSnapshot>& Of(_qvlDataBundle* b) {
        return *reinterpret_cast<const std::vector<MetricSnapshot>*>(b);
    }
    qv_result_t GetCount(_qvlDataBundle* b, std::uint32_t* n) override {
        // An empty vector plays a bundle that cannot be read: the exception starts inside the
        // application's data callback, which has to contain it.
        if (Of(b).empty()) throw std::runtime_error("broken bundle");
        *n = static_cast<std::uint32_t>(Of(b).size());
        return 0;
    }
    qv_result_t GetName(_qvlDataBundle* b, std::uint32_t i, const char** o) override {
        *o = Of(b)[i].name.c_str();
        return 0;
    }
    // The fields that answer 25 leave their output untouched, so only the name and the value of a
    // snapshot come from the bundle.
    qv_result_t GetDevice(_qvlDataBundle*, std::uint32_t, const char**) override { return 25; }
    qv_result_t GetUnit(_qvlDataBundle*, std::uint32_t, const char**) override { return 25; }
    qv_result_t GetProcessName(_qvlDataBundle*, std::uint32_t, const char**) override { return 25; }
    qv_result_t GetDescriptor(_qvlDataBundle*, std::uint32_t, const char**) override { return 25; }
    qv_result_t GetValue(_qvlDataBundle* b, std::uint32_t i, double* o) override {
        *o = Of(b)[i].value;
        return 0;
    }
    qv_result_t GetTimestamp(_qvlDataBundle*, std::uint32_t, std::uint64_t*) override { return 25; }
    qv_result_t GetDuration(_qvlDataBundle*, std::uint32_t, std::uint64_t*) override { return 25; }
    qv_result_t GetPid(_qvlDataBundle*, std::uint32_t, std::uint32_t*) override { return 25; }
};

// A document asking for a continuous collection, whose values are shown live.
const std::string kLiveDocument = R"({"parameters":[{"name":"is_continuous","value":true}]})";

class ApplicationTest : public testing::Test {
protected:
    // The stop flag belongs to no object and would leak from one test into the next. It is cleared
    // here and not in RunApp, because a test may raise it before calling RunApp.
    ApplicationTest() { signal::Reset(); }
    ~ApplicationTest() override { signal::Reset(); }

    // Builds a fresh application around the fixture's script and runs it to its end, teardown
    // included. Tests set script_ and on_sleep_ beforehand and read script_, frames_, sleeps_ and
    // err_ afterwards.
    int RunApp(std::optional<std::string> document = kLiveDocument, int duration = 2) {
        auto clock = std::make_unique<FakeClock>();
        clock->on_sleep = [this](std::size_t count) {
            // Stored before the hook runs, so the count is kept even when the hook throws.
            sleeps_ = count;
            if (on_sleep_) on_sleep_(count);
        };
        // The renderer borrows the clock, so it is built while clock still holds the pointer.
        // Moving the unique_ptr into the application later changes the owner and not the address.
        auto renderer = std::make_unique<TerminalRenderer>(std::make_unique<RecordingOutput>(&frames_),
                                                           OutputMode::log, clock.get());
        auto application = std::make_unique<QvmonApplication>(
            std::make_unique<QvSessionManager>(std::make_unique<ScriptedWrapper>(&script_)),
            std::make_unique<MetricAggregator>(), std::move(renderer),
            std::make_unique<FixedSource>(std::move(document)),
            std::make_unique<SnapshotBuilder>(std::make_unique<VectorAccessor>()), std::move(clock));
        QvmonConfig config;
        config.duration_seconds = duration;
        test::CaptureStream err(std::cerr);
        const int rc = application->Run(config, "/x/");
        // Destroyed before the captured text is read, so that anything printed during teardown
        // lands in err_ as well. When Run throws, this line is skipped, unwinding destroys the
        // application and err_ stays empty.
        application.reset();
        err_ = err.Text();
        return rc;
    }

    LibraryScript script_;
    std::vector<std::string> frames_;
    std::size_t sleeps_ = 0;
    std::function<void(std::size_t)> on_sleep_;
    std::string err_;
};

using Calls = std::vector<std::string>;

struct ExitCase {
    // Empty for the case in which no call fails.
    std::string failing_call;
    qv_result_t code;
    int exit_code;
    std::string message;
    Calls calls;
};

class ApplicationExit : public ApplicationTest, public testing::WithParamInterface<ExitCase> {};

TEST_P(ApplicationExit, FailureMapsToMessageExitCodeAndTearDown) {
    const ExitCase& c = GetParam();
    if (!c.failing_call.empty()) {
        script_.results[c.failing_call] = {c.code};
    }
    // Has to come first: the two checks below read what this run left in the fixture.
    EXPECT_EQ(RunApp(), c.exit_code);
    EXPECT_EQ(err_, c.message);
    EXPECT_EQ(script_.calls, c.calls);
}

const Calls kAll = {"Initialize", "Configure", "SetDataCallback", "Start", "Stop", "Destroy"};
// Only the first Stop is scripted to fail. The second finds an empty queue and answers 0.
const Calls kStoppedTwice = {"Initialize", "Configure", "SetDataCallback", "Start", "Stop", "Stop", "Destroy"};

// Each stage has its own exit code: 2 for Initialize, 3 for Configure, 4 for SetDataCallback, 5
// for Start and 6 for Stop, while the message carries the library's code in decimal. Teardown
// matches what was reached: a failed Initialize is followed by no call at all, and a failed Start
// by Destroy without a Stop.
INSTANTIATE_TEST_SUITE_P(
    Matrix, ApplicationExit,
    testing::Values(
        ExitCase{"", 0, 0, "", kAll},
        ExitCase{"Initialize", 18, 2, "Error: Failed to initialize QV session (qv_result=18)\n", {"Initialize"}},
        ExitCase{"Configure", 7, 3, "Error: Failed to configure session (qv_result=7)\n",
                 {"Initialize", "Configure", "Destroy"}},
        ExitCase{"SetDataCallback", 65535, 4, "Error: Failed to register data callback (qv_result=65535)\n",
                 {"Initialize", "Configure", "SetDataCallback", "Destroy"}},
        ExitCase{"Start", -1, 5, "Error: Failed to start QV session (qv_result=-1)\n",
                 {"Initialize", "Configure", "SetDataCallback", "Start", "Destroy"}},
        // Whatever the code, a failed stop is tried once more before the session is destroyed.
        ExitCase{"Stop", 65535, 6, "Error: Failed to stop QV session (qv_result=65535)\n", kStoppedTwice},
        ExitCase{"Stop", QVL_COLLECTION_FAILED, 6, "Error: Failed to stop QV session (qv_result=27)\n",
                 kStoppedTwice},
        ExitCase{"Stop", QVL_NOT_RUNNING, 6, "Error: Failed to stop QV session (qv_result=10)\n", kStoppedTwice},
        ExitCase{"Stop", -1, 6, "Error: Failed to stop QV session (qv_result=-1)\n", kStoppedTwice}));

// Shares exit code 2 with a failed Initialize, but here the session exists, so Destroy must
// follow.
TEST_F(ApplicationTest, NoOfferedCapabilityEndsWithOneErrorLineBeforeConfiguring) {
    script_.capabilities = R"({"schemaVersion":"1.0.0","parameters":[],"capabilities":[]})";
    EXPECT_EQ(RunApp(), 2);
    EXPECT_EQ(err_,
              "Error: nothing can be collected on this machine: no collector offers any metric "
              "(the lines above say why and what to do)\n");
    EXPECT_EQ(script_.calls, (Calls{"Initialize", "Destroy"}));
    EXPECT_TRUE(frames_.empty());
}

// The configuration is loaded before the library is touched, so there is no session to tear down.
TEST_F(ApplicationTest, UnreadableConfigurationMakesNoLibraryCall) {
    EXPECT_EQ(RunApp(std::nullopt), 1);
    EXPECT_TRUE(script_.calls.empty());
    EXPECT_TRUE(frames_.empty());
}

TEST_F(ApplicationTest, DocumentReachesTheLibraryAndDurationBoundsTheFrames) {
    std::vector<MetricSnapshot> bundle(1);
    bundle[0].name = "delivered";
    on_sleep_ = [&](std::size_t count) {
        // Delivers during the first wait, on the thread of the run. The bundle is a local of the
        // test and outlives the run.
        if (count == 1) script_.callback(reinterpret_cast<_qvlDataBundle*>(&bundle), script_.user_data);
    };
    EXPECT_EQ(RunApp(std::string("{\"a\":1}"), 3), 0);
    EXPECT_EQ(script_.document, "{\"a\":1}");
    EXPECT_EQ(sleeps_, 3u);  // one wait per frame
}

// The flag is up before Run begins. Set-up is still carried out in full and only the drawing is
// skipped, so Stop and Destroy have a started session to end.
TEST_F(ApplicationTest, StopFlagRaisedDuringSetUpDrawsNothingAndStillTearsDown) {
    signal::Request();
    EXPECT_EQ(RunApp(std::string("{}"), 0), 0);
    EXPECT_EQ(script_.calls, kAll);
    EXPECT_TRUE(frames_.empty());
}

TEST_F(ApplicationTest, BundlesReachTheFramesAndABrokenBundleOnlyWarns) {
    std::vector<MetricSnapshot> bundle(1);
    bundle[0].name = "delivered";
    bundle[0].value = 7.5;
    std::vector<MetricSnapshot> broken;
    on_sleep_ = [&](std::size_t count) {
        // The wait comes before the frame is drawn, so values delivered in the only wait of this
        // run are already in its frame.
        if (count != 1) return;
        script_.callback(reinterpret_cast<_qvlDataBundle*>(&bundle), script_.user_data);
        script_.callback(reinterpret_cast<_qvlDataBundle*>(&broken), script_.user_data);
        // Without user data the callback has no application to reach. It must return quietly, as
        // the exact match on err_ below shows.
        script_.callback(reinterpret_cast<_qvlDataBundle*>(&bundle), nullptr);
    };
    EXPECT_EQ(RunApp(kLiveDocument, 1), 0);
    ASSERT_EQ(frames_.size(), 4u);
    EXPECT_NE(frames_[1].find("delivered"), std::string::npos);
    EXPECT_NE(frames_[1].find("Value: 7.50"), std::string::npos);
    // One line for three deliveries: only the empty bundle warns, and the good value delivered
    // before it is still shown.
    EXPECT_EQ(err_, "Warning: Exception in qvmon data callback (metrics update skipped)\n");
}

// The library takes a file-mode configuration and the run goes on as asked: a
// run whose calls all succeed says nothing.
TEST_F(ApplicationTest, AFileModeConfigurationRunsWithoutALine) {
    EXPECT_EQ(RunApp(std::string("{}"), 1), 0);
    EXPECT_EQ(script_.calls, kAll);
    EXPECT_EQ(err_, "");
}

// The exception passes through Run to the caller. Stop and Destroy are logged while the stack
// unwinds, so the teardown can't depend on Run returning normally.
TEST_F(ApplicationTest, ExceptionFromTheLoopStillStopsAndDestroysTheSession) {
    on_sleep_ = [](std::size_t) { throw std::bad_alloc(); };
    EXPECT_THROW(RunApp(), std::bad_alloc);
    EXPECT_EQ(script_.calls, kAll);
}

TEST(SessionManager, StopAndDestroyAreSafeInEveryState) {
    LibraryScript script;
    {
        QvSessionManager manager(std::make_unique<ScriptedWrapper>(&script));
        // Before Initialize there is nothing to stop, which counts as success. The calls that need
        // a session answer 2 from the manager itself, and the script logs none of them.
        EXPECT_EQ(manager.Stop(), 0);
        EXPECT_EQ(manager.Start(), 2);
        EXPECT_EQ(manager.Configure("{}"), 2);
        EXPECT_EQ(manager.SetDataCallback(nullptr, nullptr), 2);
        manager.Destroy();
        EXPECT_TRUE(script.calls.empty());
        EXPECT_EQ(manager.Initialize(), 0);
        manager.Destroy();
        // The second Destroy and the destructor after it must not reach the library again: the log
        // holds a single Destroy.
        manager.Destroy();
    }
    EXPECT_EQ(script.calls, (Calls{"Initialize", "Destroy"}));

    script.calls.clear();
    {
        QvSessionManager manager(std::make_unique<ScriptedWrapper>(&script));
        manager.Initialize();
        manager.Start();
    }  // the destructor stops the started collection, then destroys
    EXPECT_EQ(script.calls, (Calls{"Initialize", "Start", "Stop", "Destroy"}));
}

// What the session manager asks of the library after a stop that failed with
// `code`: the collection still counts as started until a stop succeeds, so the
// session's end tries the stop once more before destroying it.
struct FailedStopCase {
    // Becomes part of the test name, so it may hold only letters, digits and underscores.
    const char* label;
    qv_result_t code;
    std::vector<qv_result_t> later_stops;  // what the stops after the first answer
    // Runs after the failed stop. The manager's destructor follows it in each case and may add
    // calls of its own.
    std::function<void(QvSessionManager&)> then;
    Calls calls;  // after Initialize, Start and the failed Stop
};

class FailedStop : public testing::TestWithParam<FailedStopCase> {};

TEST_P(FailedStop, LeavesTheCollectionStartedUntilAStopSucceeds) {
    const FailedStopCase& c = GetParam();
    LibraryScript script;
    script.results["Stop"] = {c.code};
    // Later answers queue up behind the first failure. For {10, 10} the first two stops fail, and
    // the one made by Destroy finds the queue empty and answers 0.
    script.results["Stop"].insert(script.results["Stop"].end(), c.later_stops.begin(), c.later_stops.end());
    {
        QvSessionManager manager(std::make_unique<ScriptedWrapper>(&script));
        ASSERT_EQ(manager.Initialize(), 0);
        ASSERT_EQ(manager.Start(), 0);
        EXPECT_EQ(manager.Stop(), c.code);
        // Drops Initialize, Start and the failed Stop from the log, so a case lists only what
        // happens afterwards.
        script.calls.clear();
        c.then(manager);
    }
    // Checked after the inner scope, so calls made by the destructor are included.
    EXPECT_EQ(script.calls, c.calls);
}

const auto kDestroy = [](QvSessionManager& manager) { manager.Destroy(); };
const auto kDestroyTwice = [](QvSessionManager& manager) {
    manager.Destroy();
    manager.Destroy();
};
const auto kStopThenDestroy = [](QvSessionManager& manager) {
    manager.Stop();
    manager.Destroy();
};
const auto kNothing = [](QvSessionManager&) {};  // the destructor ends the session

INSTANTIATE_TEST_SUITE_P(
    Sequences, FailedStop,
    testing::Values(
        FailedStopCase{"Failure_Destroy", 65535, {}, kDestroy, {"Stop", "Destroy"}},
        FailedStopCase{"CollectionFailed_Destroy", QVL_COLLECTION_FAILED, {}, kDestroy, {"Stop", "Destroy"}},
        FailedStopCase{"NotRunning_Destroy", QVL_NOT_RUNNING, {}, kDestroy, {"Stop", "Destroy"}},
        FailedStopCase{"Negative_Destroy", -1, {}, kDestroy, {"Stop", "Destroy"}},
        FailedStopCase{"CollectionFailed_Destructor", QVL_COLLECTION_FAILED, {}, kNothing, {"Stop", "Destroy"}},
        FailedStopCase{"NotRunning_Destructor", QVL_NOT_RUNNING, {}, kNothing, {"Stop", "Destroy"}},
        // The second stop fails as well: the session is destroyed once all the same.
        FailedStopCase{"SecondStopFails_DestroyTwice", 65535, {QVL_NOT_RUNNING}, kDestroyTwice, {"Stop", "Destroy"}},
        // A stop asked again that succeeds ends the collection: Destroy stops nothing.
        FailedStopCase{"StopAgainSucceeds", QVL_COLLECTION_FAILED, {0}, kStopThenDestroy, {"Stop", "Destroy"}},
        // A stop asked again that fails leaves it started: Destroy stops once more.
        FailedStopCase{"StopAgainFails", QVL_NOT_RUNNING, {QVL_NOT_RUNNING}, kStopThenDestroy,
                       {"Stop", "Stop", "Destroy"}}),
    [](const testing::TestParamInfo<FailedStopCase>& info) { return info.param.label; });

}  // namespace
}  // namespace qvmon
