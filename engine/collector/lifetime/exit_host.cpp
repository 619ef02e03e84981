// A host of the telemetry library that keeps the engine loaded (as the release
// build does), starts one collection on the simulated machine its environment
// selects and ends the process while that collection runs, with the status
// c_hostStatus, in the way its second argument says:
//   exit-main         exit() from main
//   exit-callback     exit() inside the data callback (continuous mode)
//   exit-thread       exit() from a thread of the host while main sleeps
//   return-main       a return from main
//   exit-during-stop  exit() while two other threads of the host are in qvlStop:
//                     from the data callback, which holds the delivery the stop
//                     waits for (continuous mode), or from main (file mode)
// and, in file mode:
//   aggregate-at-exit  exit() from main after qvlStop, with a handler of the host,
//                      registered before qvlStart, that calls qvlAggregateData as
//                      the process exits; it prints "aggregate-at-exit <code>"
// and, in file mode, at a moment (in ms) into a call of main, counted in
// qvlAggregateData from its first output (a staged file beside the output path):
//   exit-during-aggregation@<ms>       exit() from another thread while main is in
//                                      qvlAggregateData (every file-mode format)
//   exit-during-aggregation-raw@<ms>   the same with "raw" for "qv-text"
//   exit-after-aggregation[-raw]       exit() from another thread once qvlAggregateData returned
//   signal-<n>-during-stop@<ms>        signal n sent to the process while main is in qvlStop
//   signal-<n>-during-aggregation@<ms> signal n while main is in qvlAggregateData
// The callback's user data is a local of main, as in the usual C host, and the
// callback writes to it. Before it returns, main waits for a callback that is
// writing and keeps later ones from writing: the exit's own stack takes the
// place of main's frame. Once the library ended delivery at the exit no data
// callback may be called at all: a callback that begins after the host's exit
// handler (registered before the start, so it runs after the library's end of
// delivery and the collectors' exit-time stops) ends the process with status 9.
// Usage: hx_exit_host <continuous|file> <ending> <output path> <capability>...
// A step that fails before the ending prints its line and ends with another status.
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "collection_configuration.h"
#include "engine_pin.h"
#include "qvl.h"

namespace {

constexpr int c_hostStatus = 57;
constexpr uint64_t c_periodNs = 50000000;
// How long a file-mode collection runs before the ending: it tells nothing while it runs.
constexpr auto c_fileModeRun = std::chrono::milliseconds(300);
// How long the ending waits once the stopping threads said they call qvlStop:
// the data callback holds a continuous collection's stop as long as it likes,
// a file-mode stop takes a moment only.
constexpr auto c_intoHeldStop = std::chrono::milliseconds(200);
constexpr auto c_intoStop = std::chrono::milliseconds(5);
// Nothing the host waits for takes this long, however loaded the machine.
constexpr auto c_patience = std::chrono::seconds(60);

enum class Ending { ExitMain, ExitCallback, ExitThread, ReturnMain, ExitDuringStop, AggregateAtExit, DuringCall, Unknown };

// An ending at a moment into a call of main: exit() or a signal, in qvlStop or qvlAggregateData.
struct Timed {
    bool inAggregation = false;
    bool raw = false;
    int signalNumber = 0;  // 0: exit()
    int moment = 0;        // ms into the call; -1: once the call returned
};

bool timedNamed(const std::string& name, Timed& timed) {
    if (name == "exit-after-aggregation" || name == "exit-after-aggregation-raw") {
        timed.inAggregation = true;
        timed.raw = name != "exit-after-aggregation";
        timed.moment = -1;
        return true;
    }
    const size_t at = name.find('@');
    if (at == std::string::npos || at + 1 == name.size()) return false;
    const std::string what = name.substr(0, at);
    timed.moment = std::atoi(name.c_str() + at + 1);
    if (what == "exit-during-aggregation" || what == "exit-during-aggregation-raw") {
        timed.inAggregation = true;
        timed.raw = what == "exit-during-aggregation-raw";
        return true;
    }
    char call[32] = {};
    if (std::sscanf(what.c_str(), "signal-%d-during-%31s", &timed.signalNumber, call) != 2 || timed.signalNumber <= 0) {
        return false;
    }
    timed.inAggregation = std::string(call) == "aggregation";
    return timed.inAggregation || std::string(call) == "stop";
}

Ending endingNamed(const std::string& name, Timed& timed) {
    if (name == "exit-main") return Ending::ExitMain;
    if (name == "exit-callback") return Ending::ExitCallback;
    if (name == "exit-thread") return Ending::ExitThread;
    if (name == "return-main") return Ending::ReturnMain;
    if (name == "exit-during-stop") return Ending::ExitDuringStop;
    if (name == "aggregate-at-exit") return Ending::AggregateAtExit;
    if (timedNamed(name, timed)) return Ending::DuringCall;
    return Ending::Unknown;
}

// What the threads of the host share. Made once and never destroyed: the exit
// destroys no object another thread still waits on.
struct Shared {
    std::mutex mutex;
    std::condition_variable changed;
    Ending ending = Ending::Unknown;
    qvlSession* session = nullptr;
    std::string outputPath;
    int bundles = 0;
    int inStop = 0;
    bool inTimedCall = false;
    std::atomic<bool> exiting{false};
    // Main is returning: a callback that has not begun writing to main's frame leaves it alone.
    std::atomic<bool> mainReturns{false};
    std::atomic<int> writing{0};
};

Shared& shared() {
    static Shared* const s_shared = new Shared;
    return *s_shared;
}

[[noreturn]] void sleepForever() {
    for (;;) pause();
}

// True once the first bundle arrived; false after c_patience without one.
bool awaitFirstBundle() {
    Shared& s = shared();
    std::unique_lock<std::mutex> lock(s.mutex);
    return s.changed.wait_for(lock, c_patience, [&] { return s.bundles > 0; });
}

// The time the collection runs before the ending: until the first bundle in
// continuous mode, a while in file mode. False when no bundle came.
bool letItRun(bool continuous) {
    if (continuous) return awaitFirstBundle();
    std::this_thread::sleep_for(c_fileModeRun);
    return true;
}

// Says so and calls qvlStop; the process ends meanwhile.
[[noreturn]] void stopFromThisThread() {
    Shared& s = shared();
    {
        std::lock_guard<std::mutex> lock(s.mutex);
        ++s.inStop;
        s.changed.notify_all();
    }
    qvlStop(s.session);
    sleepForever();
}

// Waits until two threads are about to call qvlStop, gives them `time` to get
// in, and ends the process.
[[noreturn]] void exitOnceTwoStop(std::chrono::milliseconds time) {
    Shared& s = shared();
    {
        std::unique_lock<std::mutex> lock(s.mutex);
        if (!s.changed.wait_for(lock, c_patience, [&] { return s.inStop >= 2; })) {
            std::fprintf(stderr, "the stopping threads did not call qvlStop\n");
            std::_Exit(8);
        }
    }
    std::this_thread::sleep_for(time);
    std::exit(c_hostStatus);
}

// What the callback keeps for main, on main's stack.
struct Tally {
    uint32_t bundles = 0;
    uint32_t records = 0;
    unsigned char scratch[4096] = {};
};

void markExiting() { shared().exiting.store(true); }

// Called by main before it returns; the callback counts itself as writing
// before it looks, so one of the two sees the other.
void leaveMainsFrame() {
    Shared& s = shared();
    s.mainReturns.store(true);
    while (s.writing.load() != 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

void onBundle(_qvlDataBundle* bundle, void* userData) {
    if (shared().exiting.load()) {
        std::fprintf(stderr, "the data callback was called while the process exits\n");
        std::_Exit(9);
    }
    Shared& s = shared();
    s.writing.fetch_add(1);
    if (!s.mainReturns.load()) {
        auto* tally = static_cast<Tally*>(userData);
        uint32_t count = 0;
        if (qvlDataBundleGetCount(bundle, &count) == 0) tally->records += count;
        ++tally->bundles;
        std::memset(tally->scratch, static_cast<int>(tally->bundles & 0xFF), sizeof(tally->scratch));
    }
    s.writing.fetch_sub(1);
    bool first = false;
    {
        std::lock_guard<std::mutex> lock(s.mutex);
        first = ++s.bundles == 1;
        s.changed.notify_all();
    }
    if (!first) return;
    if (s.ending == Ending::ExitCallback) std::exit(c_hostStatus);
    if (s.ending == Ending::ExitDuringStop) exitOnceTwoStop(c_intoHeldStop);
}

// True once an output of the collection (a staged file of one) is beside the output
// path: the aggregation began. False after c_patience without one.
bool awaitFirstOutput() {
    namespace fs = std::filesystem;
    const fs::path output(shared().outputPath);
    const std::string prefix = output.filename().string() + ".";
    const auto until = std::chrono::steady_clock::now() + c_patience;
    while (std::chrono::steady_clock::now() < until) {
        std::error_code error;
        for (const fs::directory_entry& entry : fs::directory_iterator(output.parent_path(), error)) {
            if (entry.path().filename().string().rfind(prefix, 0) == 0) return true;
        }
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return false;
}

// Waits until main is in the timed call (in qvlAggregateData, until its first output),
// lets `moment` pass and ends the process as `timed` says.
[[noreturn]] void endDuringCall(const Timed& timed) {
    Shared& s = shared();
    {
        std::unique_lock<std::mutex> lock(s.mutex);
        if (!s.changed.wait_for(lock, c_patience, [&] { return s.inTimedCall; })) {
            std::fprintf(stderr, "main did not make its call\n");
            std::_Exit(8);
        }
    }
    if (timed.inAggregation && timed.moment >= 0 && !awaitFirstOutput()) {
        std::fprintf(stderr, "the aggregation made no output\n");
        std::_Exit(8);
    }
    if (timed.moment > 0) std::this_thread::sleep_for(std::chrono::milliseconds(timed.moment));
    if (timed.signalNumber == 0) std::exit(c_hostStatus);
    kill(getpid(), timed.signalNumber);
    sleepForever();
}

// Stops the collection and aggregates it, the timed call announced as it begins; the
// process ends meanwhile or after it, from the thread of endDuringCall.
[[noreturn]] void stopAndAggregate(const Timed& timed) {
    Shared& s = shared();
    std::thread([timed] { endDuringCall(timed); }).detach();
    std::this_thread::sleep_for(c_fileModeRun);
    const auto announce = [&] {
        std::lock_guard<std::mutex> lock(s.mutex);
        s.inTimedCall = true;
        s.changed.notify_all();
    };
    if (!timed.inAggregation) announce();
    const qv_result_t stopped = qvlStop(s.session);
    if (timed.inAggregation) {
        if (stopped != QVL_SUCCESS) {
            std::fprintf(stderr, "qvlStop failed with %u\n", static_cast<unsigned>(stopped));
            std::_Exit(1);
        }
        if (timed.moment >= 0) announce();
    }
    const qv_result_t aggregated = qvlAggregateData(s.session);
    if (timed.moment < 0) {
        if (aggregated != QVL_SUCCESS) {
            std::fprintf(stderr, "qvlAggregateData failed with %u\n", static_cast<unsigned>(aggregated));
            std::_Exit(1);
        }
        announce();
    }
    sleepForever();
}

// An aggregation asked for while the process exits, after the collectors' exit-time steps.
void aggregateAtExit() {
    std::fprintf(stderr, "aggregate-at-exit %u\n", static_cast<unsigned>(qvlAggregateData(shared().session)));
}

int fail(const char* step, qv_result_t result) {
    std::fprintf(stderr, "%s failed with %u\n", step, static_cast<unsigned>(result));
    return 1;
}

int noDelivery() {
    std::fprintf(stderr, "no bundle was delivered\n");
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 5) {
        std::fprintf(stderr, "usage: %s <continuous|file> <ending> <output path> <capability>...\n", argv[0]);
        return 2;
    }
    const bool continuous = std::string(argv[1]) == "continuous";
    Shared& s = shared();
    Timed timed;
    s.ending = endingNamed(argv[2], timed);
    if (s.ending == Ending::Unknown || (!continuous && s.ending == Ending::ExitCallback) ||
        (continuous && (s.ending == Ending::DuringCall || s.ending == Ending::AggregateAtExit))) {
        std::fprintf(stderr, "no such ending in this mode: %s\n", argv[2]);
        return 2;
    }
    s.outputPath = argv[3];
    const std::vector<std::string> capabilities(argv + 4, argv + argc);
    if (const qv_result_t result = qvlInitialize(&s.session)) return fail("qvlInitialize", result);
    if (hx_test::keepEngineLoaded().size() != 3) {
        std::fprintf(stderr, "the engine and its two plug-in libraries are not all loaded\n");
        return 3;
    }
    const std::vector<std::string> formats =
        timed.inAggregation ? hx_test::everyFileModeFormat(timed.raw) : std::vector<std::string>{"qv-text", "qv-bin"};
    const std::string configuration =
        hx_test::collectionConfiguration(continuous, c_periodNs, capabilities, argv[3], formats);
    if (const qv_result_t result = qvlConfigure(s.session, configuration.c_str())) {
        return fail("qvlConfigure", result);
    }
    Tally tally;
    if (continuous) {
        if (const qv_result_t result = qvlSetDataCallback(s.session, &onBundle, &tally)) {
            return fail("qvlSetDataCallback", result);
        }
    }
    // Registered before the start: they run after the exit-time steps the start registers.
    if (s.ending == Ending::AggregateAtExit) std::atexit(&aggregateAtExit);
    std::atexit(&markExiting);
    if (const qv_result_t result = qvlStart(s.session)) return fail("qvlStart", result);

    switch (s.ending) {
        case Ending::ExitMain:
        case Ending::ReturnMain:
            if (!letItRun(continuous)) return noDelivery();
            if (s.ending == Ending::ExitMain) std::exit(c_hostStatus);
            leaveMainsFrame();
            return c_hostStatus;
        case Ending::ExitCallback:
            std::this_thread::sleep_for(c_patience);
            std::fprintf(stderr, "exit() inside the data callback did not end the process\n");
            return 1;
        case Ending::ExitThread:
            std::thread([continuous] {
                if (!letItRun(continuous)) std::_Exit(noDelivery());
                std::exit(c_hostStatus);
            }).detach();
            sleepForever();
        case Ending::ExitDuringStop:
            if (!letItRun(continuous)) return noDelivery();
            std::thread(&stopFromThisThread).detach();
            if (continuous) stopFromThisThread();
            std::thread(&stopFromThisThread).detach();
            exitOnceTwoStop(c_intoStop);
        case Ending::AggregateAtExit:
            letItRun(continuous);
            if (const qv_result_t result = qvlStop(s.session)) return fail("qvlStop", result);
            std::exit(c_hostStatus);
        case Ending::DuringCall:
            stopAndAggregate(timed);
        case Ending::Unknown:
            break;
    }
    return 2;
}
