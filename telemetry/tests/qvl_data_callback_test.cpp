// Bundles from a collector to the application: the intercept stamps them,
// the getters read them through the registry, bundles of an ended session
// are refused, and session calls from two threads are serialised.
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "session_fixture.h"

namespace {

using qvtest::Config;
using qvtest::SessionTest;

// Drives bundles from a test collector's Emit into application callbacks and checks what these may
// do with them. A callback gets its state through the user data pointer, fills it on the
// delivering thread, and the test compares it after Emit has returned. Later tests end the session
// during a callback, call the session from inside one, and let two threads configure, start and
// stop while a third emits. That last one needs ConfigureGate, since registry texts are valid only
// until the next configuration.
struct Seen {
    int bundles = 0;
    uint32_t count = 0;
    std::string name, device, unit;
    double value = 0;
    uint64_t timestamp = 0, duration = 0;
    uint32_t pid = 0;
    qv_result_t unregisteredName = -1;
    double unregisteredValue = 0;
    const char* namePointer = nullptr;
};

// Reads record 0 through each getter, then record 1, whose index has no registration, then one
// index past the end. It needs a bundle of at least two records.
void Record(_qvlDataBundle* bundle, void* userData) {
    auto* seen = static_cast<Seen*>(userData);
    ++seen->bundles;
    const char* text = nullptr;
    EXPECT_EQ(qvlDataBundleGetCount(bundle, &seen->count), 0);
    EXPECT_EQ(qvlRecordGetName(bundle, 0, &text), 0);
    seen->name = text;
    seen->namePointer = text;
    EXPECT_EQ(qvlRecordGetDevice(bundle, 0, &text), 0);
    seen->device = text;
    EXPECT_EQ(qvlRecordGetUnit(bundle, 0, &text), 0);
    seen->unit = text;
    EXPECT_EQ(qvlRecordGetValue(bundle, 0, &seen->value), 0);
    EXPECT_EQ(qvlRecordGetTimestamp(bundle, 0, &seen->timestamp), 0);
    EXPECT_EQ(qvlRecordGetDuration(bundle, 0, &seen->duration), 0);
    EXPECT_EQ(qvlRecordGetPid(bundle, 0, &seen->pid), 0);
    seen->unregisteredName = qvlRecordGetName(bundle, 1, &text);
    EXPECT_STREQ(text, "");
    EXPECT_EQ(qvlRecordGetValue(bundle, 1, &seen->unregisteredValue), 0);
    // The index equals the count, so the getter refuses it with 2. It is handed the same `value`
    // as record 0, so the later check for 12.5 also shows that a refused read writes nothing.
    EXPECT_EQ(qvlRecordGetValue(bundle, seen->count, &seen->value), 2);
}

TEST_F(SessionTest, BundleIsStampedAndReadThroughTheRegistry) {
    halvorix().AddCapability("cpu");
    Start();
    ASSERT_EQ(qvlConfigure(m_session, Config({"cpu"}).c_str()), 0);
    ASSERT_EQ(halvorix().Register(0, "package power", "package_0", "mW", 0xFFFFFFFFu), 0);
    // Index 0 is taken already: the call still succeeds, but the first registration stays, as the
    // checks for "package power", "package_0" and "mW" show.
    ASSERT_EQ(halvorix().Register(0, "other name", "x", "y", 1), 0);
    Seen seen;
    ASSERT_EQ(qvlSetDataCallback(m_session, Record, &seen), 0);
    ASSERT_EQ(qvlStart(m_session), 0);

    EXPECT_EQ(halvorix().Emit({12.5, 3.0}, 1000), 1);
    EXPECT_EQ(seen.bundles, 1);
    EXPECT_EQ(seen.count, 2u);
    EXPECT_EQ(seen.name, "package power");
    EXPECT_EQ(seen.device, "package_0");
    EXPECT_EQ(seen.unit, "mW");
    EXPECT_EQ(seen.value, 12.5);
    EXPECT_EQ(seen.timestamp, 1000u);
    EXPECT_EQ(seen.duration, 1000u);
    EXPECT_EQ(seen.pid, 0xFFFFFFFFu);
    // Record 1 was never registered: its name gives code 25 and an empty text, while its value,
    // 3.0, is read as usual.
    EXPECT_EQ(seen.unregisteredName, 25);
    EXPECT_EQ(seen.unregisteredValue, 3.0);
    // Texts outlive the bundle until the next configuration.
    EXPECT_STREQ(seen.namePointer, "package power");
}

TEST_F(SessionTest, BundleWithoutApplicationCallbackIsDroppedUnstamped) {
    halvorix().AddCapability("cpu");
    Start();
    Seen seen;
    ASSERT_EQ(qvlSetDataCallback(m_session, Record, &seen), 0);
    ASSERT_EQ(qvlDestroy(m_session), 0);
    m_session = nullptr;
    // The callback went with the session, so the collector's bundle reaches nobody: Emit gives 0
    // here, against 1 for a delivered bundle.
    EXPECT_EQ(halvorix().Emit({1.0}, 1), 0);
    EXPECT_EQ(seen.bundles, 0);
}

struct EndingSession {
    qvlSession* session = nullptr;
    // Neither expected code is -1, so a callback that did not run fails the test.
    qv_result_t before = -1, after = -1;
};

void EndSessionInsideCallback(_qvlDataBundle* bundle, void* userData) {
    auto* ending = static_cast<EndingSession*>(userData);
    uint32_t count = 0;
    ending->before = qvlDataBundleGetCount(bundle, &count);
    // Destroying on this thread would be refused with QVL_IN_DATA_CALLBACK, so another thread does
    // it. The join makes sure the session has ended before the bundle is read again; it also means
    // that qvlDestroy must not wait for this callback, or both would hang.
    std::thread([ending] { qvlDestroy(ending->session); }).join();
    ending->after = qvlDataBundleGetCount(bundle, &count);
}

TEST_F(SessionTest, BundleOfAnEndedSessionIsRefused) {
    EndingSession ending;
    ending.session = Start();
    ASSERT_EQ(qvlSetDataCallback(m_session, EndSessionInsideCallback, &ending), 0);
    EXPECT_EQ(halvorix().Emit({1.0}, 1), 1);
    EXPECT_EQ(ending.before, 0);
    // The same bundle pointer, readable a moment earlier, now gives 2: the end of the session is
    // what invalidates it.
    EXPECT_EQ(ending.after, 2);
    m_session = nullptr;
}

struct CallsFromCallback {
    qvlSession* session = nullptr;
    std::vector<qv_result_t> results;
};

// Every function that takes the session, called on the thread that runs the callback.
void CallEverySessionFunction(_qvlDataBundle*, void* userData) {
    auto* calls = static_cast<CallsFromCallback*>(userData);
    qvlSession* s = calls->session;
    qvlSession* again = nullptr;
    const char* text = nullptr;
    // A braced list is evaluated left to right, so the calls run in the order written, with
    // qvlDestroy last. Were one let through, those after it would meet a changed session.
    calls->results = {qvlInitialize(&again),      qvlGetCapabilities(s, &text),
                      qvlSetDataCallback(s, CallEverySessionFunction, calls),
                      qvlConfigure(s, "{}"),      qvlStart(s),
                      qvlStartPaused(s),          qvlPause(s),
                      qvlResume(s),               qvlAggregateData(s),
                      qvlStop(s),                 qvlDestroy(s)};
}

// Such a call could wait forever (qvlStop on another thread holding the lock
// while it joins the delivering thread, or a stop that would join this very
// thread): it returns at once, and no collector sees it.
TEST_F(SessionTest, SessionCallsFromInsideTheCallbackReturnAtOnce) {
    halvorix().AddCapability("cpu");
    CallsFromCallback calls;
    calls.session = Start();
    ASSERT_EQ(qvlConfigure(m_session, Config({"cpu"}).c_str()), 0);
    ASSERT_EQ(qvlSetDataCallback(m_session, CallEverySessionFunction, &calls), 0);
    ASSERT_EQ(qvlStart(m_session), 0);
    // Taken after the start, so an equal log afterwards shows that none of the calls made in the
    // callback reached the collector.
    const std::string before = Calls(halvorix());
    EXPECT_EQ(halvorix().Emit({1.0}, 1), 1);
    // Eleven entries, one for each call in the list; a callback that did not run leaves the vector
    // empty and fails here too.
    EXPECT_EQ(calls.results, std::vector<qv_result_t>(11, QVL_IN_DATA_CALLBACK));
    EXPECT_EQ(Calls(halvorix()), before);
    // Outside the callback the same session goes on.
    EXPECT_EQ(qvlStop(m_session), 0);
}

// The application's side of the registry texts' contract (valid until the
// next configuration): bundles are read only while no configuration is under
// way, one coming during one is dropped unread. Configurations wait for the
// bundles being read; a bundle never waits, so the gate cannot hold up the library.
class ConfigureGate {
public:
    // Returns false at once while a configuration is waiting or running. Only a caller that got
    // true may call LeaveReading, or the count goes wrong.
    bool EnterReading() {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_configuring > 0) return false;
        ++m_reading;
        return true;
    }
    void LeaveReading() {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (--m_reading == 0) m_idle.notify_all();
    }
    qv_result_t Configure(qvlSession* session, const std::string& config) {
        {
            std::unique_lock<std::mutex> lock(m_mutex);
            // Raised before the wait, so no new reader gets in and the count can only fall. With
            // two bundles being read, a third is turned away, and the second LeaveReading brings
            // `m_reading` to 0 and ends the wait.
            ++m_configuring;
            m_idle.wait(lock, [this] { return m_reading == 0; });
        }
        // Runs without the mutex, so a bundle arriving meanwhile is turned away at once instead of
        // blocking its delivering thread.
        const qv_result_t result = qvlConfigure(session, config.c_str());
        std::lock_guard<std::mutex> lock(m_mutex);
        --m_configuring;
        return result;
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_idle;
    int m_reading = 0;
    // A count, not a flag: when two threads configure and one finishes, it falls from 2 to 1 and
    // bundles stay refused until the other is done.
    int m_configuring = 0;
};

void ReadEverything(_qvlDataBundle* bundle, void* userData) {
    auto* gate = static_cast<ConfigureGate*>(userData);
    // Leaves without LeaveReading, as nothing was entered.
    if (!gate->EnterReading()) return;
    uint32_t count = 0;
    if (qvlDataBundleGetCount(bundle, &count) == 0) {
        for (uint32_t i = 0; i < count; ++i) {
            const char* name = nullptr;
            double value = 0;
            // The result is ignored: the producer registers index 0 alone, so the name of the
            // second record is not found.
            qvlRecordGetName(bundle, i, &name);
            qvlRecordGetValue(bundle, i, &value);
        }
    }
    gate->LeaveReading();
}

TEST_F(SessionTest, SessionCallsFromTwoThreadsAreSerialised) {
    halvorix().AddCapability("cpu");
    zemetrics().AddCapability("gpu");
    Start();
    ConfigureGate gate;
    ASSERT_EQ(qvlSetDataCallback(m_session, ReadEverything, &gate), 0);
    std::atomic<int> unexpected{0};
    const std::string config = Config({"cpu", "gpu"});
    auto worker = [&] {
        for (int i = 0; i < 30; ++i) {
            const qv_result_t configured = gate.Configure(m_session, config);
            // The other worker may have started the session since this one's last stop, so a
            // refusal as still running is a fair answer. Start and stop have to give 0 even when
            // the other worker got there first.
            if (configured != 0 && configured != QVL_STILL_RUNNING) ++unexpected;
            if (qvlStart(m_session) != 0) ++unexpected;
            const char* text = nullptr;
            if (qvlGetCapabilities(m_session, &text) != 0) ++unexpected;
            if (qvlStop(m_session) != 0) ++unexpected;
        }
    };
    std::atomic<bool> emitting{true};
    std::thread producer([&] {
        while (emitting) {
            halvorix().Register(0, "n", "d", "u", 0);
            halvorix().Emit({1.0, 2.0}, 5);
        }
    });
    std::thread first(worker);
    std::thread second(worker);
    first.join();
    second.join();
    // Cleared only after both workers are joined, so bundles keep coming through all of their
    // rounds.
    emitting = false;
    producer.join();
    EXPECT_EQ(unexpected.load(), 0);
    // Exactly 1: the collector was called, and never by two threads at once.
    EXPECT_EQ(halvorix().MaxConcurrentCalls(), 1);
    EXPECT_EQ(zemetrics().MaxConcurrentCalls(), 1);
}

}  // namespace
