// Session frame of the C interface: argument and state codes, the size
// limit, exception mapping and the version functions.
#include <cstring>
#include <functional>
#include <regex>
#include <string>

#include "session_fixture.h"

namespace {

using qvtest::Config;
using qvtest::SessionTest;

// Checks the codes the C interface returns around a session, mostly from tables: each row names a
// call or a thrown kind and the code it must give. FrameCodes runs a row's call twice with the
// same handle, first with no session and then with one. ExceptionMapping makes a collector throw
// from a start and from an initialization. The remaining tests cover repeated initialize and
// destroy, the configuration's size limit and the version functions.
void IgnoreBundle(_qvlDataBundle*, void*) {}

// The one valid handle, learnt from a session that is ended again.
qvlSession* ValidHandle() {
    qvlSession* session = nullptr;
    EXPECT_EQ(qvlInitialize(&session), 0);
    EXPECT_EQ(qvlDestroy(session), 0);
    return session;
}

// `label` becomes part of the test's name, so it must be unique and made of letters and digits.
// `call` may ignore the handle it gets and pass null or a foreign one.
struct FrameCase {
    const char* label;
    std::function<qv_result_t(qvlSession* valid)> call;
    qv_result_t uninitialized;
    qv_result_t initialized;
};

class FrameCodes : public SessionTest, public ::testing::WithParamInterface<FrameCase> {};

TEST_P(FrameCodes, BeforeAndAfterInitialize) {
    // Taken from a session that has already ended, yet used again after Start: this relies on the
    // handle being the same for each session of the process.
    qvlSession* valid = ValidHandle();
    EXPECT_EQ(GetParam().call(valid), GetParam().uninitialized);
    Start();
    EXPECT_EQ(GetParam().call(valid), GetParam().initialized);
}

qvlSession* Foreign() {
    // Its address is neither null nor the library's handle, so a call has to recognise its own
    // handle instead of just testing for null.
    static int dummy;
    return reinterpret_cast<qvlSession*>(&dummy);
}

// The pairs also fix the order of the checks. A null or foreign handle gives 2 in either state, so
// it is judged before the state; a null configuration text gives 18 without a session and 2 with
// one, so the state is judged before the text.
INSTANTIATE_TEST_SUITE_P(
    Table, FrameCodes,
    ::testing::Values(
        FrameCase{"initializeNullOut", [](qvlSession*) { return qvlInitialize(nullptr); }, 2, 2},
        FrameCase{"capabilitiesNullOut", [](qvlSession*) { return qvlGetCapabilities(Foreign(), nullptr); }, 2, 2},
        FrameCase{"capabilitiesNullSession",
                  [](qvlSession*) {
                      // Starts non-null, so the row also shows that a refused call clears the
                      // output; if it did not, -1 would match neither expected code.
                      const char* text = "x";
                      const qv_result_t rc = qvlGetCapabilities(nullptr, &text);
                      return text == nullptr ? rc : -1;
                  },
                  2, 2},
        FrameCase{"capabilities",
                  [](qvlSession* s) {
                      const char* text = nullptr;
                      return qvlGetCapabilities(s, &text);
                  },
                  18, 0},
        FrameCase{"startNull", [](qvlSession*) { return qvlStart(nullptr); }, 2, 2},
        FrameCase{"startForeign", [](qvlSession*) { return qvlStart(Foreign()); }, 2, 2},
        FrameCase{"startWithoutConfiguration", [](qvlSession* s) { return qvlStart(s); }, 18, 8},
        FrameCase{"startPaused", [](qvlSession* s) { return qvlStartPaused(s); }, 18, 8},
        FrameCase{"stop", [](qvlSession* s) { return qvlStop(s); }, 18, 0},
        FrameCase{"pause", [](qvlSession* s) { return qvlPause(s); }, 18, 0},
        FrameCase{"resume", [](qvlSession* s) { return qvlResume(s); }, 18, 0},
        FrameCase{"aggregate", [](qvlSession* s) { return qvlAggregateData(s); }, 18, 8},
        FrameCase{"callbackNull", [](qvlSession*) { return qvlSetDataCallback(Foreign(), nullptr, nullptr); }, 2, 2},
        FrameCase{"callbackForeign", [](qvlSession*) { return qvlSetDataCallback(Foreign(), IgnoreBundle, nullptr); },
                  2, 2},
        FrameCase{"callback", [](qvlSession* s) { return qvlSetDataCallback(s, IgnoreBundle, nullptr); }, 18, 0},
        FrameCase{"configureNullText", [](qvlSession* s) { return qvlConfigure(s, nullptr); }, 18, 2},
        FrameCase{"configureForeign", [](qvlSession*) { return qvlConfigure(Foreign(), "{}"); }, 2, 2},
        FrameCase{"configureNotJson", [](qvlSession* s) { return qvlConfigure(s, "{"); }, 18, 7},
        FrameCase{"configureValid", [](qvlSession* s) { return qvlConfigure(s, Config({"cpu"}).c_str()); }, 18, 0},
        FrameCase{"destroyForeign", [](qvlSession*) { return qvlDestroy(Foreign()); }, 2, 2}),
    [](const ::testing::TestParamInfo<FrameCase>& info) { return std::string(info.param.label); });

TEST_F(SessionTest, InitializeTwiceInitializesCollectorsOnce) {
    qvlSession* first = Start();
    qvlSession* second = nullptr;
    EXPECT_EQ(qvlInitialize(&second), 0);
    EXPECT_EQ(first, second);
    // One round of collector calls for two initializations: the second just hands out the existing
    // session.
    EXPECT_EQ(Calls(halvorix()), "SetQvlContext,Initialize,GetCapabilities");
}

TEST_F(SessionTest, DestroyTwiceAndInitializeAgain) {
    qvlSession* session = Start();
    EXPECT_EQ(qvlDestroy(session), 0);
    // An ended handle is still recognised: 18, for no session, and not the 2 a foreign pointer
    // gets.
    EXPECT_EQ(qvlDestroy(session), 18);
    EXPECT_EQ(Calls(halvorix()), "SetQvlContext,Initialize,GetCapabilities,Destroy");
    Start();
    // The log runs on across sessions, so the second round of calls follows the first Destroy.
    EXPECT_EQ(Calls(halvorix()),
              "SetQvlContext,Initialize,GetCapabilities,Destroy,SetQvlContext,Initialize,GetCapabilities");
}

TEST_F(SessionTest, ConfigurationSizeLimitIsOneMebibyte) {
    Start();
    halvorix().AddCapability("cpu");
    const std::string document = Config({"cpu"});
    // JSON allows trailing spaces, so the padding changes the size and nothing else: the text is
    // exactly 1024 * 1024 = 1048576 bytes, the terminator not counted.
    std::string atLimit = document + std::string(1048576 - document.size(), ' ');
    EXPECT_EQ(qvlConfigure(m_session, atLimit.c_str()), 0);
    atLimit.push_back(' ');
    // At 1048577 bytes the same document gives 7, the code that text which is not JSON also gets.
    EXPECT_EQ(qvlConfigure(m_session, atLimit.c_str()), 7);
}

struct Thrown {
    const char* label;
    int32_t kind;
    qv_result_t result;
};

class ExceptionMapping : public SessionTest, public ::testing::WithParamInterface<Thrown> {};

TEST_P(ExceptionMapping, FromCollectorSlot) {
    halvorix().AddCapability("cpu");
    Start();
    ASSERT_EQ(qvlConfigure(m_session, Config({"cpu"}).c_str()), 0);
    // Set after the configuration, so the exception comes from the start itself.
    halvorix().SetThrow("StartCollection", GetParam().kind);
    EXPECT_EQ(qvlStart(m_session), GetParam().result);
}

TEST_P(ExceptionMapping, FromInitializeFailsSessionUntilRetry) {
    halvorix().SetThrow("Initialize", GetParam().kind);
    // A non-null value to begin with, so the null check below shows that a failed initialization
    // clears the output.
    qvlSession* session = reinterpret_cast<qvlSession*>(&session);
    EXPECT_EQ(qvlInitialize(&session), GetParam().result);
    EXPECT_EQ(session, nullptr);
    halvorix().SetThrow("Initialize", QVTEST_THROW_NONE);
    // Succeeds once the collector no longer throws: the failure leaves nothing behind that blocks
    // a retry.
    Start();
}

INSTANTIATE_TEST_SUITE_P(Table, ExceptionMapping,
                         ::testing::Values(Thrown{"invalidArgument", QVTEST_THROW_INVALID_ARGUMENT, 2},
                                           Thrown{"runtimeError", QVTEST_THROW_RUNTIME_ERROR, 65535},
                                           Thrown{"jsonError", QVTEST_THROW_JSON_ERROR, 7},
                                           Thrown{"nonStandard", QVTEST_THROW_NON_STANDARD, 65535}),
                         [](const ::testing::TestParamInfo<Thrown>& info) { return std::string(info.param.label); });

TEST(Version, NumbersAndText) {
    uint32_t major = 9, minor = 9, patch = 9;
    // One null output refuses the whole call, and the nines show that the other two were not
    // written.
    EXPECT_EQ(qvlGetVersion(&major, nullptr, &patch), 2);
    EXPECT_EQ(major, 9u);
    EXPECT_EQ(patch, 9u);
    EXPECT_EQ(qvlGetVersion(&major, &minor, &patch), 0);
    // Folds the three numbers into one check: 1.0.0 gives 1 * 100 + 0 * 10 + 0 = 100.
    EXPECT_EQ(major * 100 + minor * 10 + patch, 100u);

    const char* text = nullptr;
    EXPECT_EQ(qvlGetVersionString(nullptr), 2);
    EXPECT_EQ(qvlGetVersionString(&text), 0);
    // The whole text must match: the version, a hyphen and exactly eight lower-case hexadecimal
    // digits.
    EXPECT_TRUE(std::regex_match(text, std::regex("1\\.0\\.0-[0-9a-f]{8}"))) << text;
}

}  // namespace
