// A host of the telemetry library that keeps the engine loaded (as the release
// build does) and forks a child at one moment of a collection on the simulated
// machine its environment selects: before qvlStart, while the collection runs,
// or after qvlStop (before the aggregation of a file-mode collection). The
// child sleeps a moment and ends by exit(), by a return from main or by _exit(),
// with c_childStatus; or it flushes every stream it inherited at once
// (fflush(NULL)) and lives on until the parent has read what it published,
// then ends by _exit(). The parent waits for a child that ends by itself while
// its own collection goes on (or before the aggregation), collects a while
// longer and ends the collection as usual. The fork during the collection
// comes once the collection delivers (continuous mode) or writes records (file
// mode), not during its set-up. Once the child ended, a file-mode parent reads
// its outputs again and aggregates the same collection a second time: the
// child's end must have changed no byte, and the outputs must be whole (what
// the second aggregation writes). The parent prints what a test needs, one
// "<key> <value>" per line:
//   child-status   the child's wait status (-1: it did not end in c_childPatience)
//   child-ms       from the fork to the child's end
//   start, stop, aggregate, again, destroy   the codes of those calls (aggregate, again: file mode only)
//   collected-ms   from the start call to the stop call
//   stop-wall-ms   the stop call, wall-clock milliseconds
//   last-end-ms    continuous: from the start call to the end of the latest record delivered
//   late-bundles   continuous: bundles delivered after qvlStop returned, counted once the child ended
//   outputs        file mode: files the first aggregation published
//   changed        file mode: outputs whose bytes changed by the child's end (each also named on a
//                  line "changed-by-child <name>")
//   differ         file mode: outputs the second aggregation wrote otherwise (each named on a line
//                  "differs-from-second <name>")
// Usage: hx_fork_host <continuous|file> <before-start|collecting|after-stop> <exit|return|_exit|flush-live>
//                     <output path> <capability>...
// The outputs are in the output path's folder. A step that fails prints its line and ends with status 1.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "collector_activity.h"
#include "collection_configuration.h"
#include "engine_pin.h"
#include "forked_child.h"
#include "published_outputs.h"
#include "qvl.h"

namespace {

constexpr int c_childStatus = 41;
constexpr uint64_t c_periodNs = 50000000;
// How long the child lives: long enough that its end meets the running collection.
constexpr auto c_childLife = std::chrono::milliseconds(300);
// How long the collection runs on once it writes records (before the fork) and once the child ended.
constexpr auto c_beforeFork = std::chrono::milliseconds(300);
constexpr auto c_afterChild = std::chrono::milliseconds(1000);
// Nothing the host waits for takes this long, however loaded the machine.
constexpr auto c_patience = std::chrono::seconds(60);
// A child that has not ended by then hangs, however loaded the machine.
constexpr auto c_childPatience = std::chrono::seconds(30);

enum class Moment { BeforeStart, Collecting, AfterStop, Unknown };
enum class Ending { Exit, Return, QuickExit, FlushAndLive, Unknown };

Moment momentNamed(const std::string& name) {
    if (name == "before-start") return Moment::BeforeStart;
    if (name == "collecting") return Moment::Collecting;
    if (name == "after-stop") return Moment::AfterStop;
    return Moment::Unknown;
}

Ending endingNamed(const std::string& name) {
    if (name == "exit") return Ending::Exit;
    if (name == "return") return Ending::Return;
    if (name == "_exit") return Ending::QuickExit;
    if (name == "flush-live") return Ending::FlushAndLive;
    return Ending::Unknown;
}

using Clock = std::chrono::system_clock;

uint64_t nowNs() {
    return static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count());
}

// Until the collection delivers (continuous mode) or writes records (file mode); false after c_patience.
bool awaitCollecting(bool continuous) {
    const auto until = std::chrono::steady_clock::now() + c_patience;
    while (std::chrono::steady_clock::now() < until) {
        if (continuous ? hx_test::deliveries().lastEndNs.load() != 0 : hx_test::collectorWrites()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

// In the child, memory that only the parent's threads reach (none of them is
// copied by fork) reads as leaked: the leak check of a sanitizer build is the
// parent's alone.
bool s_inChild = false;

}  // namespace

extern "C" int __lsan_is_turned_off() { return s_inChild ? 1 : 0; }

namespace {

int fail(const char* step, qv_result_t result) {
    std::printf("%s failed with %u\n", step, static_cast<unsigned>(result));
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 6) {
        std::fprintf(stderr,
                     "usage: %s <continuous|file> <moment> <exit|return|_exit|flush-live> <output path> <capability>...\n",
                     argv[0]);
        return 2;
    }
    const bool continuous = std::string(argv[1]) == "continuous";
    const Moment moment = momentNamed(argv[2]);
    const Ending ending = endingNamed(argv[3]);
    if (moment == Moment::Unknown || ending == Ending::Unknown) {
        std::fprintf(stderr, "no such moment or ending: %s %s\n", argv[2], argv[3]);
        return 2;
    }
    std::setvbuf(stdout, nullptr, _IONBF, 0);
    const std::filesystem::path folder = std::filesystem::path(argv[4]).parent_path();
    const std::vector<std::string> capabilities(argv + 5, argv + argc);
    qvlSession* session = nullptr;
    if (const qv_result_t result = qvlInitialize(&session)) return fail("qvlInitialize", result);
    if (hx_test::keepEngineLoaded().size() != 3) {
        std::printf("the engine and its two plug-in libraries are not all loaded\n");
        return 1;
    }
    const std::string configuration =
        hx_test::collectionConfiguration(continuous, c_periodNs, capabilities, argv[4], {"qv-text", "qv-bin"});
    if (const qv_result_t result = qvlConfigure(session, configuration.c_str())) return fail("qvlConfigure", result);
    if (continuous) {
        if (const qv_result_t result = qvlSetDataCallback(session, &hx_test::onBundle, nullptr)) {
            return fail("qvlSetDataCallback", result);
        }
    }

    // A child that lives on waits for the end of this pipe: released once the outputs were read.
    int gate[2] = {-1, -1};
    if (ending == Ending::FlushAndLive && pipe2(gate, O_CLOEXEC) != 0) return fail("pipe", 0);
    // The child's whole life: a moment, then its own end, as the ending says.
    hxtest::ForkedChild child;
    const auto forkAt = [&](Moment now) {
        if (now != moment) return false;
        child.forked = std::chrono::steady_clock::now();
        child.pid = fork();
        s_inChild = child.pid == 0;
        return s_inChild;
    };
    const auto childLife = [&] {
        if (ending == Ending::FlushAndLive) {
            std::fflush(nullptr);
            close(gate[1]);
            char byte = 0;
            while (read(gate[0], &byte, 1) != 0) {
            }
            _exit(c_childStatus);
        }
        std::this_thread::sleep_for(c_childLife);
        if (ending == Ending::Exit) std::exit(c_childStatus);
        if (ending == Ending::QuickExit) _exit(c_childStatus);
        return c_childStatus;
    };
    // A child that ends by itself is waited for at once; one that lives on, once the outputs were read.
    const auto awaitChildAt = [&](bool outputsRead) {
        if (outputsRead == (ending == Ending::FlushAndLive)) hxtest::awaitForkedChild(child, c_childPatience);
    };

    if (forkAt(Moment::BeforeStart)) return childLife();
    const uint64_t startNs = nowNs();
    const qv_result_t started = qvlStart(session);
    std::printf("start %u\n", static_cast<unsigned>(started));
    if (started != 0) return 1;
    if (!awaitCollecting(continuous)) {
        std::printf("the collection neither delivered nor wrote records\n");
        return 1;
    }
    std::this_thread::sleep_for(c_beforeFork);
    if (forkAt(Moment::Collecting)) return childLife();
    if (moment != Moment::AfterStop) awaitChildAt(false);
    std::this_thread::sleep_for(c_afterChild);
    const uint64_t stopNs = nowNs();
    std::printf("stop %u\n", static_cast<unsigned>(qvlStop(session)));
    const long bundlesAtStop = hx_test::deliveries().bundles.load();
    std::printf("collected-ms %llu\n", static_cast<unsigned long long>((stopNs - startNs) / 1000000));
    std::printf("stop-wall-ms %llu\n", static_cast<unsigned long long>(stopNs / 1000000));
    if (continuous) {
        const uint64_t lastEnd = hx_test::deliveries().lastEndNs.load();
        std::printf("last-end-ms %lld\n", lastEnd == 0 ? -1LL : static_cast<long long>((lastEnd - startNs) / 1000000));
    }
    if (forkAt(Moment::AfterStop)) return childLife();
    if (moment == Moment::AfterStop) awaitChildAt(false);
    hx_test::PublishedOutputs published;
    if (!continuous) {
        std::printf("aggregate %u\n", static_cast<unsigned>(qvlAggregateData(session)));
        published = hx_test::readOutputs(folder);
        std::printf("outputs %zu\n", published.size());
    }
    if (ending == Ending::FlushAndLive) {
        close(gate[0]);
        close(gate[1]);
    }
    awaitChildAt(true);
    if (continuous) {
        std::printf("late-bundles %ld\n", hx_test::deliveries().bundles.load() - bundlesAtStop);
    } else {
        hx_test::tellDifferences(published, hx_test::readOutputs(folder), "changed", "changed-by-child");
        std::printf("again %u\n", static_cast<unsigned>(qvlAggregateData(session)));
        hx_test::tellDifferences(hx_test::repeatableOutputs(published),
                                 hx_test::repeatableOutputs(hx_test::readOutputs(folder)), "differ",
                                 "differs-from-second");
    }
    std::printf("destroy %u\n", static_cast<unsigned>(qvlDestroy(session)));
    return 0;
}
