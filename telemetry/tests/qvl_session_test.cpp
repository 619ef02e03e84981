// Session manager through the C interface against three copies of the test
// collector: disabled collectors, configuration, lifecycle fan-out and the
// capabilities JSON.
#include <nlohmann/json.hpp>

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "session_fixture.h"

namespace {

using nlohmann::json;
using qvtest::Config;
using qvtest::SessionTest;

// The session starts even when none of its collectors could be initialized; each is disabled with
// a line of its own. Code 22 has a text, while -1 and 9 are printed as numbers.
TEST_F(SessionTest, FailedInitializeDisablesCollectorButSessionSucceeds) {
    halvorix().SetResult("Initialize", 22);
    // Capabilities of a collector that ends up disabled must not appear in the JSON below.
    halvorix().AddCapability("cpu");
    zemetrics().SetResult("Initialize", -1);
    orla().SetResult("Initialize", 9);
    orla().AddCapability("events");
    zemetrics().AddCapability("gpu");
    testing::internal::CaptureStderr();
    Start();
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "[qvl] halvorix: disabled -- Initialize failed: requires elevated privileges (run as root / with sudo)\n"
              "[qvl] zemetrics: disabled -- Initialize failed: error code -1\n"
              "[qvl] orla: disabled -- Initialize failed: error code 9\n");
    const char* text = nullptr;
    ASSERT_EQ(qvlGetCapabilities(m_session, &text), 0);
    EXPECT_EQ(json::parse(text)["capabilities"], json::array());
    EXPECT_EQ(qvlDestroy(m_session), 0);
    // A disabled collector is not asked for its capabilities and not destroyed either, so its
    // calls end with the failed Initialize.
    EXPECT_EQ(Calls(halvorix()), "SetQvlContext,Initialize");
    // The handle is spent after qvlDestroy; clearing it keeps it from being used again.
    m_session = nullptr;
}

// A rejected configuration is told by its result alone: the library prints nothing.
TEST_F(SessionTest, RejectedConfigurationReturnsSevenAndPrintsNothing) {
    halvorix().AddCapability("cpu");
    Start();
    // Three ways to be rejected: an interval one nanosecond above an hour (3600 * 10^9 + 1), text
    // that ends too early, and valid JSON that is an array instead of an object.
    for (const std::string& document :
         {Config({"cpu"}, R"({"name":"sampling_interval_in_ns","value":3600000000001})"), std::string("{"),
          std::string("[]")}) {
        testing::internal::CaptureStderr();
        EXPECT_EQ(qvlConfigure(m_session, document.c_str()), 7);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "") << document;
    }
}

TEST_F(SessionTest, ConfigureHandsEachCollectorItsOwnRequestsAndSharedParameters) {
    halvorix().AddCapability("cpu");
    zemetrics().AddCapability("gpu");
    Start();
    testing::internal::CaptureStderr();
    // "gpu@zemetrics" is a request for gpu with zemetrics as its preference. A capability that no
    // collector offers is noted and dropped; the call still answers 0.
    ASSERT_EQ(qvlConfigure(m_session,
                           Config({"gpu", "cpu", "gpu@zemetrics", "absent"},
                                  R"({"name":"sampling_interval_in_ns","value":5000000},)"
                                  R"({"name":"output_path","value":"out/run"},{"name":"max_detail","value":true})")
                               .c_str()),
              0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "[qvl] capability 'absent': not offered by any collector; skipping\n");
    const json toZemetrics = json::parse(zemetrics().LastConfiguration());
    // Both gpu requests arrive, in configuration order, each with its own preference.
    EXPECT_EQ(toZemetrics["requests"], json::parse(R"([{"name":"gpu","collector_preference":""},
                                                       {"name":"gpu","collector_preference":"zemetrics"}])"));
    // The interval and the output path become keys of their own at the top level, whereas
    // max_detail is passed inside the "parameters" object.
    EXPECT_EQ(toZemetrics["sampling_interval_in_ns"], 5000000);
    EXPECT_EQ(toZemetrics["output_path"], "out/run");
    EXPECT_EQ(toZemetrics["parameters"], json::parse(R"({"max_detail":true})"));
    EXPECT_EQ(json::parse(halvorix().LastConfiguration())["requests"],
              json::parse(R"([{"name":"cpu","collector_preference":""}])"));
    // No request was routed to orla, so it was never configured.
    EXPECT_EQ(orla().LastConfiguration(), "");
}

TEST_F(SessionTest, LifecycleReachesOnlyConfiguredCollectorsAndReturnsFirstFailure) {
    halvorix().AddCapability("cpu");
    zemetrics().AddCapability("gpu");
    orla().AddCapability("events");
    Start();
    ASSERT_EQ(qvlConfigure(m_session, Config({"cpu", "gpu"}).c_str()), 0);
    EXPECT_EQ(qvlStart(m_session), 0);

    // Different codes in two collectors show which one wins: the call returns 10, from halvorix,
    // but the stop still reaches zemetrics and both failures are printed.
    halvorix().SetResult("StopCollection", 10);
    zemetrics().SetResult("StopCollection", 21);
    testing::internal::CaptureStderr();
    EXPECT_EQ(qvlStop(m_session), 10);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "[qvl] halvorix: lifecycle call failed with code 10\n"
              "[qvl] zemetrics: lifecycle call failed with code 21\n");
    // Initialized and asked for its capabilities, yet without a request, orla sees no
    // configuration, start or stop.
    EXPECT_EQ(Calls(orla()), "SetQvlContext,Initialize,GetCapabilities");
}

// A collector whose start failed ran no collection: an aggregation of it
// answers "not ready" without asking the collector, whatever it would say,
// until a new configuration starts.
TEST_F(SessionTest, AggregatingACollectionThatFailedToStartAnswersNotReady) {
    halvorix().AddCapability("cpu");
    zemetrics().AddCapability("gpu");
    Start();
    ASSERT_EQ(qvlConfigure(m_session, Config({"cpu", "gpu"}).c_str()), 0);
    // Just the start of zemetrics fails; halvorix runs normally, so the session is in a mixed
    // state from here on.
    zemetrics().SetResult("StartCollection", 65535);
    testing::internal::CaptureStderr();
    EXPECT_EQ(qvlStart(m_session), 65535);
    // The stop goes to zemetrics too, although its start failed, and its answer 0 is taken as
    // success.
    EXPECT_EQ(qvlStop(m_session), 0);
    // Asked twice to show that the refusal lasts. The code 8 printed for zemetrics comes from the
    // session, as the collector's call list below has no AggregateData; halvorix is aggregated
    // both times even though the whole call answers "not ready".
    for (int i = 0; i < 2; ++i) EXPECT_EQ(qvlAggregateData(m_session), QVL_NOT_READY);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "[qvl] zemetrics: lifecycle call failed with code 65535\n"
              "[qvl] zemetrics: lifecycle call failed with code 8\n"
              "[qvl] zemetrics: lifecycle call failed with code 8\n");
    EXPECT_EQ(Calls(zemetrics()), "SetQvlContext,Initialize,GetCapabilities,ConfigureCollection,StartCollection,"
                                  "StopCollection");
    EXPECT_EQ(Calls(halvorix()), "SetQvlContext,Initialize,GetCapabilities,ConfigureCollection,StartCollection,"
                                 "StopCollection,AggregateData,AggregateData");

    // The new configuration drops the memory of the failed start, so with a good start the
    // aggregation answers 0 again.
    zemetrics().SetResult("StartCollection", 0);
    ASSERT_EQ(qvlConfigure(m_session, Config({"cpu", "gpu"}).c_str()), 0);
    ASSERT_EQ(qvlStart(m_session), 0);
    ASSERT_EQ(qvlStop(m_session), 0);
    EXPECT_EQ(qvlAggregateData(m_session), 0);
}

// One session call of a call-order row, what the collector answers it (where
// the collector is asked) and what the application gets.
struct Step {
    const char* call;  // "start", "start paused", "stop", "pause", "resume", "aggregate", "configure"
    // Set as the collector's result before the call; a "configure" step does not use it.
    int answer;
    qv_result_t expected;
};

struct CallOrder {
    const char* label;
    std::vector<Step> steps;
};

void PrintTo(const CallOrder& row, std::ostream* out) { *out << row.label; }

// SessionTest is already a fixture, so the parameter is added through WithParamInterface;
// TestWithParam would bring in a second Test base.
class RepeatedCalls : public SessionTest, public testing::WithParamInterface<CallOrder> {};

// Each row ends with a stop and an aggregation that the collector answers 0.
// A refused call (a start while the collection runs or after its stop, a
// second stop, an aggregation while running, a configuration while running,
// an unsupported pause) leaves the collection that started to be aggregated
// by the collector; a start that failed before any succeeded leaves nothing
// to aggregate, and a later successful start in the same configuration has
// its collection aggregated.
TEST_P(RepeatedCalls, ARefusedCallNeverCostsTheGoodCollectionItsAggregation) {
    halvorix().AddCapability("cpu");
    Start();
    ASSERT_EQ(qvlConfigure(m_session, Config({"cpu"}).c_str()), 0);
    // Maps the word of a step to the collector function whose answer is set and the session
    // function that is called. "configure" is not in it since that call takes a document as well.
    const std::map<std::string, std::pair<const char*, qv_result_t (*)(qvlSession*)>> calls = {
        {"start", {"StartCollection", qvlStart}},         {"start paused", {"StartCollectionPaused", qvlStartPaused}},
        {"stop", {"StopCollection", qvlStop}},            {"pause", {"PauseCollection", qvlPause}},
        {"resume", {"ResumeCollection", qvlResume}},      {"aggregate", {"AggregateData", qvlAggregateData}}};
    testing::internal::CaptureStderr();
    size_t number = 0;
    for (const Step& step : GetParam().steps) {
        SCOPED_TRACE("step " + std::to_string(++number) + ": " + step.call);
        if (std::string(step.call) == "configure") {
            EXPECT_EQ(qvlConfigure(m_session, Config({"cpu"}).c_str()), step.expected);
            continue;
        }
        // at() throws on a word the map does not hold, so a misspelled step fails the test instead
        // of being passed over.
        const auto& [slot, call] = calls.at(step.call);
        halvorix().SetResult(slot, step.answer);
        EXPECT_EQ(call(m_session), step.expected);
    }
    // Clears both the recorded calls and the answers set by the steps: after StopTwice the closing
    // stop has to get 0, not the 10 of the last step.
    halvorix().Reset();
    EXPECT_EQ(qvlStop(m_session), 0);
    EXPECT_EQ(qvlAggregateData(m_session), 0);
    const std::string printed = testing::internal::GetCapturedStderr();
    // AggregateData in the list proves that the collector itself was asked; the session can refuse
    // an aggregation without calling it, as it does after a failed start.
    EXPECT_EQ(Calls(halvorix()), "StopCollection,AggregateData") << printed;
}

// Each row has exactly one start answered 0, and the other steps lie before, during or after that
// collection. In the last row the codes 28, 0 and 8 follow each other: the good start lifts the
// mark of the failed one, and the refusal after it must not set the mark again.
INSTANTIATE_TEST_SUITE_P(
    Table, RepeatedCalls,
    testing::Values(
        CallOrder{"StartWhileRunning", {{"start", 0, 0}, {"start", 8, QVL_NOT_READY}}},
        CallOrder{"StartWhileRunningAnsweredStillRunning", {{"start", 0, 0}, {"start", 9, QVL_STILL_RUNNING}}},
        CallOrder{"StartWhileRunningAnsweredWithAFailure", {{"start", 0, 0}, {"start", 65535, QVL_FAILURE}}},
        CallOrder{"StartAfterTheStop", {{"start", 0, 0}, {"stop", 0, 0}, {"start", 8, QVL_NOT_READY}}},
        CallOrder{"StartsAfterTheStopAndTheAggregation",
                  {{"start", 0, 0}, {"stop", 0, 0}, {"aggregate", 0, 0}, {"start", 8, QVL_NOT_READY},
                   {"start", 8, QVL_NOT_READY}}},
        CallOrder{"StartPausedWhileRunning", {{"start", 0, 0}, {"start paused", 20, QVL_NOT_SUPPORTED}}},
        CallOrder{"StartPausedRefusedWhileRunning", {{"start", 0, 0}, {"start paused", 8, QVL_NOT_READY}}},
        CallOrder{"StopTwice", {{"start", 0, 0}, {"stop", 0, 0}, {"stop", 10, QVL_NOT_RUNNING}}},
        CallOrder{"StopBeforeTheStart", {{"stop", 10, QVL_NOT_RUNNING}, {"start", 0, 0}}},
        CallOrder{"AggregateBeforeTheStart", {{"aggregate", 8, QVL_NOT_READY}, {"start", 0, 0}}},
        CallOrder{"AggregateWhileRunning", {{"start", 0, 0}, {"aggregate", 9, QVL_STILL_RUNNING}}},
        CallOrder{"AggregateTwice", {{"start", 0, 0}, {"stop", 0, 0}, {"aggregate", 0, 0}}},
        CallOrder{"PauseAndResumeNotSupported",
                  {{"start", 0, 0}, {"pause", 20, QVL_NOT_SUPPORTED}, {"resume", 20, QVL_NOT_SUPPORTED}}},
        CallOrder{"ConfigureWhileRunning", {{"start", 0, 0}, {"configure", 0, QVL_STILL_RUNNING}}},
        CallOrder{"AFailedStartThenAGoodOne", {{"start", 65535, QVL_FAILURE}, {"start", 0, 0}}},
        CallOrder{"AStartWithoutCallbackThenAGoodOne", {{"start", 21, QVL_NO_DATA_CALLBACK}, {"start", 0, 0}}},
        CallOrder{"AFailedStartThenAGoodOneThenARefusedOne",
                  {{"start", 28, 28}, {"start", 0, 0}, {"start", 8, QVL_NOT_READY}}}),
    [](const testing::TestParamInfo<CallOrder>& info) { return std::string(info.param.label); });

// A start that failed before any succeeded stays the answer to the
// aggregation whatever the refused starts after it say.
TEST_F(SessionTest, RefusedStartsAfterAFailedOneLeaveNothingToAggregate) {
    halvorix().AddCapability("cpu");
    Start();
    ASSERT_EQ(qvlConfigure(m_session, Config({"cpu"}).c_str()), 0);
    testing::internal::CaptureStderr();
    halvorix().SetResult("StartCollection", 65535);
    EXPECT_EQ(qvlStart(m_session), QVL_FAILURE);
    // The second start is refused as "not ready", the same answer a collection already started
    // would bring. It must not be read as a sign that one exists.
    halvorix().SetResult("StartCollection", 8);
    EXPECT_EQ(qvlStart(m_session), QVL_NOT_READY);
    // Answered by the session alone: the third printed line is its own code 8, and the collector's
    // list has no AggregateData.
    EXPECT_EQ(qvlAggregateData(m_session), QVL_NOT_READY);
    const std::string printed = testing::internal::GetCapturedStderr();
    EXPECT_EQ(printed,
              "[qvl] halvorix: lifecycle call failed with code 65535\n"
              "[qvl] halvorix: lifecycle call failed with code 8\n"
              "[qvl] halvorix: lifecycle call failed with code 8\n");
    EXPECT_EQ(Calls(halvorix()).find("AggregateData"), std::string::npos);
}

TEST_F(SessionTest, ConfigurationResultsDecideWhoIsStarted) {
    halvorix().AddCapability("cpu");
    zemetrics().AddCapability("gpu");
    Start();
    // A refused configuration takes zemetrics out of the lifecycle but leaves halvorix configured:
    // the call returns 20, and the start that follows still answers 0.
    zemetrics().SetResult("ConfigureCollection", 20);
    testing::internal::CaptureStderr();
    EXPECT_EQ(qvlConfigure(m_session, Config({"cpu", "gpu"}).c_str()), 20);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "[qvl] zemetrics: lifecycle call failed with code 20\n");
    // Empties the call list, so that the empty list after the start proves zemetrics was not
    // reached. It also drops the answer 20, which lets the later gpu configuration through.
    zemetrics().Reset();
    ASSERT_EQ(qvlStart(m_session), 0);
    EXPECT_EQ(Calls(zemetrics()), "");
    ASSERT_EQ(qvlStop(m_session), 0);

    // A rejected text keeps the configuration in force; one that routes
    // nothing to halvorix leaves it out of the lifecycle.
    halvorix().Reset();
    EXPECT_EQ(qvlConfigure(m_session, Config({}).c_str()), 7);
    EXPECT_EQ(qvlStart(m_session), 0);
    EXPECT_EQ(qvlStop(m_session), 0);
    EXPECT_EQ(Calls(halvorix()), "StartCollection,StopCollection");
    ASSERT_EQ(qvlConfigure(m_session, Config({"gpu"}).c_str()), 0);
    // Answering 0 rather than 8 shows that zemetrics is configured now; the call list of halvorix
    // stays as it was.
    EXPECT_EQ(qvlStart(m_session), 0);
    EXPECT_EQ(Calls(halvorix()), "StartCollection,StopCollection");
}

// A collector that cannot start paused, pause or resume makes the call fail
// with 20: otherwise the application would wait for data (or for a pause) that
// never comes. A collector that can still does it.
TEST_F(SessionTest, PauseAndResumeThatACollectorCannotDoAnswerNotSupported) {
    halvorix().AddCapability("cpu");
    zemetrics().AddCapability("gpu");
    Start();
    ASSERT_EQ(qvlConfigure(m_session, Config({"cpu", "gpu"}).c_str()), 0);
    for (const char* slot : {"StartCollectionPaused", "PauseCollection", "ResumeCollection"}) {
        halvorix().SetResult(slot, 20);
    }
    const std::pair<qv_result_t (*)(qvlSession*), const char*> calls[] = {
        {qvlStartPaused, "[qvl] halvorix: lifecycle call failed with code 20\n"},
        {qvlPause, "[qvl] halvorix: lifecycle call failed with code 20\n"},
        {qvlResume, "[qvl] halvorix: lifecycle call failed with code 20\n"}};
    for (const auto& [call, line] : calls) {
        testing::internal::CaptureStderr();
        EXPECT_EQ(call(m_session), QVL_NOT_SUPPORTED);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), line);
    }
    // The refusal of halvorix, which comes first in load order, does not stop the calls from
    // reaching zemetrics.
    EXPECT_EQ(Calls(zemetrics()),
              "SetQvlContext,Initialize,GetCapabilities,ConfigureCollection,StartCollectionPaused,PauseCollection,"
              "ResumeCollection");
}

TEST_F(SessionTest, ReconfiguringWhileCollectingIsRefusedUntilStopped) {
    halvorix().AddCapability("cpu");
    Start();
    ASSERT_EQ(qvlConfigure(m_session, Config({"cpu"}).c_str()), 0);
    ASSERT_EQ(qvlStart(m_session), 0);
    // Even the configuration already in force is refused while collecting. Stopping is enough to
    // have it accepted, without an aggregation in between.
    EXPECT_EQ(qvlConfigure(m_session, Config({"cpu"}).c_str()), QVL_STILL_RUNNING);
    EXPECT_EQ(qvlStop(m_session), 0);
    EXPECT_EQ(qvlConfigure(m_session, Config({"cpu"}).c_str()), 0);
}

TEST_F(SessionTest, CapabilitiesJsonListsSharedCapabilityOnceInLoadOrder) {
    // The collectors are filled out of load order. The description and units still come from
    // halvorix, the first loaded, and the differing ones of zemetrics are dropped.
    zemetrics().AddCapability("c-states", "second description", "ms");
    halvorix().AddCapability("c-states", "Core C-state residency", "%");
    orla().AddCapability("c-states");
    Start();
    const char* text = nullptr;
    ASSERT_EQ(qvlGetCapabilities(m_session, &text), 0);
    EXPECT_STREQ(text, R"({
  "schemaVersion": "1.0.0",
  "parameters": [
    {
      "name": "output_formats",
      "type": "string-array",
      "value": [
        "qv-bin",
        "qv-text"
      ]
    }
  ],
  "capabilities": [
    {
      "name": "c-states",
      "description": "Core C-state residency",
      "units": "%",
      "collectors": [
        "halvorix",
        "zemetrics",
        "orla"
      ]
    }
  ]
})");
    const char* again = nullptr;
    ASSERT_EQ(qvlGetCapabilities(m_session, &again), 0);
    // Compares addresses, not text: a second call has to return the same buffer, so the pointer
    // from the first one stays usable.
    EXPECT_EQ(again, text);

    // A second session in the same process must not inherit the capabilities of the first. The
    // text pointer is fetched anew, since the old one came from the destroyed session.
    ASSERT_EQ(qvlDestroy(m_session), 0);
    halvorix().Reset();
    zemetrics().Reset();
    orla().Reset();
    Start();
    ASSERT_EQ(qvlGetCapabilities(m_session, &text), 0);
    EXPECT_EQ(json::parse(text)["capabilities"], json::array());
}

TEST_F(SessionTest, IllFormedUtf8CapabilityFailsWithSevenAndIsRetried) {
    // The byte 0xff never occurs in well-formed UTF-8, so the JSON text cannot be built.
    halvorix().AddCapability("cpu", "bad \xff text");
    Start();
    const char* text = nullptr;
    EXPECT_EQ(qvlGetCapabilities(m_session, &text), 7);
    EXPECT_EQ(text, nullptr);
    // The second call has to fail the same way; a half-built text kept from the first would come
    // back with 0.
    EXPECT_EQ(qvlGetCapabilities(m_session, &text), 7);
}

}  // namespace

namespace {

void IgnoreBundle(_qvlDataBundle*, void*) {}

// The collector answers code in slot; call is then made, and the application must get result while
// stderr must hold printed.
struct PassThrough {
    const char* label;
    const char* slot;
    int32_t code;
    qv_result_t (*call)(qvlSession*);
    qv_result_t result;
    const char* printed;
};

void PrintTo(const PassThrough& row, std::ostream* os) { *os << row.label; }

class CollectorCodes : public SessionTest, public ::testing::WithParamInterface<PassThrough> {};

TEST_P(CollectorCodes, ReachTheApplicationAsTheirFunctionSays) {
    halvorix().AddCapability("cpu");
    Start();
    ASSERT_EQ(qvlConfigure(m_session, Config({"cpu"}).c_str()), 0);
    // Set after the configuration, so that the preparing calls still succeed and just the call
    // under test meets the code.
    halvorix().SetResult(GetParam().slot, GetParam().code);
    testing::internal::CaptureStderr();
    EXPECT_EQ(GetParam().call(m_session), GetParam().result);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), GetParam().printed);
}

// Fits the three-argument setter to the one-argument signature that the table uses.
qv_result_t SetCallback(qvlSession* session) {
    return qvlSetDataCallback(session, IgnoreBundle, nullptr);
}

// Destroys the session twice. The first call must return 0 even if a collector fails to clean up,
// or -1 comes back and the row fails; the second then reports 18 for the handle that is gone.
qv_result_t DestroyOnce(qvlSession* session) {
    const qv_result_t rc = qvlDestroy(session);
    return rc == 0 ? qvlDestroy(session) : -1;
}

// Codes go through unchanged except in three rows. The answer 20 to setting a callback or to an
// aggregation counts as success and prints nothing, whereas the same 20 to a pause is handed on. A
// failure to destroy is printed, but the session call returns 0.
INSTANTIATE_TEST_SUITE_P(
    Table, CollectorCodes,
    ::testing::Values(
        PassThrough{"callbackNotSupported", "SetDataCallback", 20, SetCallback, 0, ""},
        PassThrough{"callbackRefused", "SetDataCallback", 2, SetCallback, 2,
                    "[qvl] halvorix: lifecycle call failed with code 2\n"},
        // Every failure a collector answers is told in one form, whatever its code.
        PassThrough{"startWithoutCallback", "StartCollection", 21, qvlStart, 21,
                    "[qvl] halvorix: lifecycle call failed with code 21\n"},
        PassThrough{"startStillRunning", "StartCollection", 9, qvlStart, 9,
                    "[qvl] halvorix: lifecycle call failed with code 9\n"},
        PassThrough{"startOwnCode", "StartCollection", 28, qvlStart, 28,
                    "[qvl] halvorix: lifecycle call failed with code 28\n"},
        PassThrough{"startUndocumented", "StartCollection", 10, qvlStart, 10,
                    "[qvl] halvorix: lifecycle call failed with code 10\n"},
        PassThrough{"stopNotRunning", "StopCollection", 10, qvlStop, 10,
                    "[qvl] halvorix: lifecycle call failed with code 10\n"},
        PassThrough{"stopCollectionFailed", "StopCollection", 27, qvlStop, 27,
                    "[qvl] halvorix: lifecycle call failed with code 27\n"},
        PassThrough{"aggregateNotReady", "AggregateData", 8, qvlAggregateData, 8,
                    "[qvl] halvorix: lifecycle call failed with code 8\n"},
        PassThrough{"aggregateContinuous", "AggregateData", 7, qvlAggregateData, 7,
                    "[qvl] halvorix: lifecycle call failed with code 7\n"},
        PassThrough{"aggregateStillRunning", "AggregateData", 9, qvlAggregateData, 9,
                    "[qvl] halvorix: lifecycle call failed with code 9\n"},
        PassThrough{"aggregateNoResult", "AggregateData", 27, qvlAggregateData, 27,
                    "[qvl] halvorix: lifecycle call failed with code 27\n"},
        PassThrough{"aggregateOwnCode", "AggregateData", 28, qvlAggregateData, 28,
                    "[qvl] halvorix: lifecycle call failed with code 28\n"},
        PassThrough{"aggregateFailure", "AggregateData", 65535, qvlAggregateData, 65535,
                    "[qvl] halvorix: lifecycle call failed with code 65535\n"},
        PassThrough{"pauseNotSupported", "PauseCollection", 20, qvlPause, 20,
                    "[qvl] halvorix: lifecycle call failed with code 20\n"},
        PassThrough{"aggregateNotSupported", "AggregateData", 20, qvlAggregateData, 0, ""},
        PassThrough{"destroyFailureOnlyPrinted", "Destroy", 20, DestroyOnce, 18,
                    "[qvl] halvorix: lifecycle call failed with code 20\n"}),
    [](const ::testing::TestParamInfo<PassThrough>& info) { return std::string(info.param.label); });

}  // namespace

namespace {

// A start the collector refuses as not ready is told in the one form, whether
// nothing started yet, the collection runs or it has already run and stopped.
TEST_F(SessionTest, ARefusedStartIsToldInTheOneFormWhateverTheCollectionsStage) {
    halvorix().AddCapability("cpu");
    Start();
    ASSERT_EQ(qvlConfigure(m_session, Config({"cpu"}).c_str()), 0);
    // Makes one refused start and hands back what it printed. It restores the answer 0 at the end,
    // otherwise the real start between two probes would fail.
    const auto refusedStart = [this] {
        halvorix().SetResult("StartCollection", 8);
        testing::internal::CaptureStderr();
        EXPECT_EQ(qvlStart(m_session), QVL_NOT_READY);
        halvorix().SetResult("StartCollection", 0);
        return testing::internal::GetCapturedStderr();
    };
    const std::string line = "[qvl] halvorix: lifecycle call failed with code 8\n";
    // Four stages are probed in turn: configured but not started, running, stopped, and configured
    // anew.
    EXPECT_EQ(refusedStart(), line);
    ASSERT_EQ(qvlStart(m_session), 0);
    EXPECT_EQ(refusedStart(), line);
    ASSERT_EQ(qvlStop(m_session), 0);
    EXPECT_EQ(refusedStart(), line);
    ASSERT_EQ(qvlConfigure(m_session, Config({"cpu"}).c_str()), 0);
    EXPECT_EQ(refusedStart(), line);
}

// With no collector configured there is nothing to start or aggregate (8);
// a stop, pause or resume has nothing to do and succeeds. No collector is
// reached and nothing is printed.
struct NothingConfigured {
    const char* label;
    // Brings the session into the state; returns what qvlConfigure answered (or 0).
    qv_result_t (*prepare)(qvlSession*, const qvtest::TestCollectorHandle&);
};

class IdleSession : public SessionTest, public ::testing::WithParamInterface<NothingConfigured> {};

TEST_P(IdleSession, StartAndAggregateAnswerNotReadyTheOthersSucceed) {
    halvorix().AddCapability("cpu");
    Start();
    testing::internal::CaptureStderr();
    // The answer is not checked, as the rows need not agree on it; what counts is the state the
    // session is left in.
    GetParam().prepare(m_session, halvorix());
    testing::internal::GetCapturedStderr();
    // Drops the calls made while preparing, so that the empty list at the end speaks for the six
    // calls below.
    halvorix().Reset();
    const std::pair<qv_result_t (*)(qvlSession*), qv_result_t> calls[] = {
        {qvlStart, QVL_NOT_READY},      {qvlStartPaused, QVL_NOT_READY}, {qvlAggregateData, QVL_NOT_READY},
        {qvlStop, QVL_SUCCESS},         {qvlPause, QVL_SUCCESS},         {qvlResume, QVL_SUCCESS},
    };
    for (const auto& [call, expected] : calls) {
        testing::internal::CaptureStderr();
        EXPECT_EQ(call(m_session), expected);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    }
    EXPECT_EQ(Calls(halvorix()), "");
}

INSTANTIATE_TEST_SUITE_P(
    Table, IdleSession,
    ::testing::Values(
        NothingConfigured{"beforeAnyConfigure", [](qvlSession*, const qvtest::TestCollectorHandle&) { return 0; }},
        NothingConfigured{"configureMatchedNoCollector",
                          [](qvlSession* s, const qvtest::TestCollectorHandle&) {
                              return qvlConfigure(s, Config({"absent"}).c_str());
                          }},
        NothingConfigured{"configureRefusedByTheCollector",
                          [](qvlSession* s, const qvtest::TestCollectorHandle& halvorix) {
                              // The one collector that was asked refuses, which leaves the session
                              // with nobody configured, as if nothing had matched.
                              halvorix.SetResult("ConfigureCollection", 20);
                              return qvlConfigure(s, Config({"cpu"}).c_str());
                          }},
        NothingConfigured{"earlierConfigurationReplacedByOneMatchingNothing",
                          [](qvlSession* s, const qvtest::TestCollectorHandle&) {
                              qvlConfigure(s, Config({"cpu"}).c_str());
                              qvlStart(s);
                              // Without this stop the next configuration would be refused as still
                              // running, and the old one would remain in force.
                              qvlStop(s);
                              return qvlConfigure(s, Config({"absent"}).c_str());
                          }}),
    [](const ::testing::TestParamInfo<NothingConfigured>& info) { return std::string(info.param.label); });

}  // namespace

namespace {

// A stop that a collector answers with a failure that still means "stopped"
// ends the collection: the session takes a new configuration again.
class StoppedWithCode : public SessionTest, public ::testing::WithParamInterface<int32_t> {};

TEST_P(StoppedWithCode, ConfigureSucceedsAgain) {
    halvorix().AddCapability("cpu");
    Start();
    ASSERT_EQ(qvlConfigure(m_session, Config({"cpu"}).c_str()), 0);
    ASSERT_EQ(qvlStart(m_session), 0);
    // The collector fails the stop, and the application gets that code; the session must still
    // regard the collection as over, or the configuration below would answer QVL_STILL_RUNNING.
    halvorix().SetResult("StopCollection", GetParam());
    testing::internal::CaptureStderr();
    EXPECT_EQ(qvlStop(m_session), GetParam());
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(qvlConfigure(m_session, Config({"cpu"}).c_str()), 0);
    EXPECT_EQ(qvlStart(m_session), 0);
}

INSTANTIATE_TEST_SUITE_P(Table, StoppedWithCode, ::testing::Values(QVL_NOT_RUNNING, QVL_COLLECTION_FAILED, QVL_FAILURE));

}  // namespace
