// A host of the telemetry library that keeps the engine loaded (as the release
// build does) and forks children from main while another thread of it is in
// qvlStop or in qvlAggregateData: of a file-mode collection writing every
// format, or qvlStop of a continuous one delivering to a data callback. One
// child every c_forkStep from the call's start up to c_forkSpan into it, then
// the others of c_children spread over the rest of the call (as long as an
// aggregation of the collection took before; c_laterForkStep apart in a stop),
// while the call runs. Each child waits until the parent has read every output
// it published and then ends by exit(), by a return from main or by _exit(),
// with c_childStatus; or it flushes every stream it inherited at once
// (fflush(NULL)), waits the same way and ends by _exit(); or ("exit-soon") it
// sleeps c_shortLife and ends by exit() while the parent's call goes on, and
// then one is forked every c_burstStep for as long as the call runs, up to
// c_burstChildren. A call that no fork met (it returned before the first) is
// made again, on a new collection for a stop, up to c_attempts times; the
// children of every attempt must end by themselves. Once every child ended, a
// file-mode parent reads its outputs again, aggregates the same collection a
// second time and reads them once more: a child's end must have changed
// nothing, and the first outputs must be whole (what a second aggregation of
// the same result writes). A continuous one counts what was delivered after its
// stop returned.
// The parent prints what a test needs, one "<key> <value>" per line:
//   start, stop, first, call, aggregate, again, destroy   the codes of those calls (of the last attempt)
//   attempts        calls made until a fork met one
//   children        children forked during the calls
//   children-in-call   those whose fork the call had not returned from yet
//   children-ended  those that ended by themselves with their own status
//   children-held-by-sanitizer   those killed while held by the sanitizer runtime of
//                   the test build (hxtest::heldBySanitizerRuntime)
//   slowest-child-ms   from the parent's release of the children to the last one's end
//   outputs         file mode: files the first aggregation published
//   changed         file mode: outputs whose bytes changed by the children's ends (each also
//                   named on a line "changed-by-child <name>")
//   differ          file mode: outputs the second aggregation wrote otherwise (each named on a
//                   line "differs-from-second <name>")
//   collected-ms, last-end-ms   continuous: from the start call to the stop call, and to the end of
//                   the latest record delivered
//   late-bundles    continuous: bundles delivered after the stop returned, counted once the children ended
// Usage: hx_fork_in_call_host <stop|aggregation> <exit|return|_exit|flush-live|exit-soon>
//                             <qv-text|raw|continuous> <output path> <capability>...
// The outputs, and so the working folder (the automation summary's), are in the
// output path's folder. A step that fails prints its line and ends with status 1.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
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

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int c_childStatus = 41;
constexpr uint64_t c_periodNs = 10000000;
// How long the collection runs before it is stopped.
constexpr auto c_run = std::chrono::milliseconds(500);
constexpr auto c_forkStep = std::chrono::milliseconds(6);
constexpr auto c_forkSpan = std::chrono::milliseconds(100);
constexpr auto c_laterForkStep = std::chrono::milliseconds(25);
// At most this many children an attempt: they wait all at once.
constexpr int c_children = 24;
// Children that end by themselves during the call: one every c_burstStep, at most c_burstChildren.
constexpr auto c_burstStep = std::chrono::milliseconds(2);
constexpr int c_burstChildren = 400;
constexpr auto c_shortLife = std::chrono::milliseconds(20);
// Calls made at most until a fork meets one: a file-mode stop takes a few milliseconds,
// which a machine busy with other work may let pass before main forks once.
constexpr int c_attempts = 20;
// The children still waiting when the call returns end together; one that has not
// ended by then after their release hangs, however loaded the machine.
constexpr auto c_childPatience = std::chrono::seconds(60);
// A child still there by then is looked at: one held by the sanitizer runtime
// (hxtest::heldBySanitizerRuntime) never ends, and is told apart.
constexpr auto c_heldAfter = std::chrono::seconds(10);

enum class Ending { Exit, Return, QuickExit, FlushAndLive, ExitSoon, Unknown };

Ending endingNamed(const std::string& name) {
    if (name == "exit") return Ending::Exit;
    if (name == "return") return Ending::Return;
    if (name == "_exit") return Ending::QuickExit;
    if (name == "flush-live") return Ending::FlushAndLive;
    if (name == "exit-soon") return Ending::ExitSoon;
    return Ending::Unknown;
}

// In the child, memory that only the parent's threads reach (none of them is
// copied by fork) reads as leaked: the leak check of a sanitizer build is the
// parent's alone.
bool s_inChild = false;

uint64_t wallNs() {
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                     std::chrono::system_clock::now().time_since_epoch())
                                     .count());
}

int fail(const char* step, qv_result_t result) {
    std::printf("%s failed with %u\n", step, static_cast<unsigned>(result));
    return 1;
}

// How the children of the attempts ended, counted by the parent.
struct ChildCount {
    size_t forked = 0;
    size_t inCall = 0;
    size_t ended = 0;
    size_t held = 0;
};

// Waits for every child, from `released` on, and counts how each ended.
void awaitChildren(const std::vector<pid_t>& children, Clock::time_point released, ChildCount& count) {
    for (const pid_t child : children) {
        const hxtest::ChildEnd end = hxtest::awaitChild(child, released, c_childPatience, c_heldAfter);
        if (end.heldBySanitizer) ++count.held;
        if (end.exited && WIFEXITED(end.status) && WEXITSTATUS(end.status) == c_childStatus) ++count.ended;
    }
}

}  // namespace

extern "C" int __lsan_is_turned_off() { return s_inChild ? 1 : 0; }

int main(int argc, char** argv) {
    if (argc < 6) {
        std::fprintf(stderr,
                     "usage: %s <stop|aggregation> <exit|return|_exit|flush-live|exit-soon> "
                     "<qv-text|raw|continuous> <output path> <capability>...\n",
                     argv[0]);
        return 2;
    }
    const std::string call = argv[1];
    const Ending ending = endingNamed(argv[2]);
    const std::string format = argv[3];
    const bool continuous = format == "continuous";
    if ((call != "stop" && call != "aggregation") || ending == Ending::Unknown ||
        (format != "qv-text" && format != "raw" && !continuous) || (continuous && call != "stop")) {
        std::fprintf(stderr, "no such call, ending or format: %s %s %s\n", argv[1], argv[2], argv[3]);
        return 2;
    }
    std::setvbuf(stdout, nullptr, _IONBF, 0);
    const fs::path output = argv[4];
    const fs::path folder = output.parent_path();
    fs::create_directories(folder);
    fs::current_path(folder);
    const std::vector<std::string> capabilities(argv + 5, argv + argc);

    qvlSession* session = nullptr;
    if (const qv_result_t result = qvlInitialize(&session)) return fail("qvlInitialize", result);
    if (hx_test::keepEngineLoaded().size() != 3) {
        std::printf("the engine and its two plug-in libraries are not all loaded\n");
        return 1;
    }
    const std::string configuration = hx_test::collectionConfiguration(
        continuous, c_periodNs, capabilities, output.string(), hx_test::everyFileModeFormat(format == "raw"));
    // The children that wait wait for the end of this pipe: released once the outputs were read.
    int gate[2] = {-1, -1};
    const auto childLife = [&ending, &gate]() -> int {
        s_inChild = true;
        if (ending == Ending::ExitSoon) {
            std::this_thread::sleep_for(c_shortLife);
            std::exit(c_childStatus);
        }
        if (ending == Ending::FlushAndLive) std::fflush(nullptr);
        close(gate[1]);
        char byte = 0;
        while (read(gate[0], &byte, 1) != 0) {
        }
        if (ending == Ending::QuickExit || ending == Ending::FlushAndLive) _exit(c_childStatus);
        if (ending == Ending::Exit) std::exit(c_childStatus);
        return c_childStatus;
    };

    // One thread makes every call of a collection from its call on, so that the second
    // aggregation writes what the first did (the trace-event file names the writing thread).
    enum Phase { Calling, Returned, Aggregated, AggregateAgain, Done };
    std::atomic<int> phase{Calling};
    std::atomic<bool> inCall{false};
    std::atomic<unsigned> code{0};
    std::atomic<unsigned> aggregated{0};
    std::atomic<unsigned> again{0};
    const auto awaitPhase = [&phase](int wanted) {
        while (phase.load() != wanted) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    };
    ChildCount count;
    std::vector<pid_t> children;
    // Not a local object: a child that returns from main would destroy it while it names a running thread.
    std::thread* caller = nullptr;
    uint64_t startNs = 0;
    uint64_t stopNs = 0;
    int attempt = 0;
    while (true) {
        ++attempt;
        // A stop is made again on a new collection; an aggregation, of the same one.
        if (attempt == 1 || call == "stop") {
            if (const qv_result_t result = qvlConfigure(session, configuration.c_str())) {
                return fail("qvlConfigure", result);
            }
            if (continuous) {
                if (const qv_result_t result = qvlSetDataCallback(session, &hx_test::onBundle, nullptr)) {
                    return fail("qvlSetDataCallback", result);
                }
            }
            startNs = wallNs();
            const qv_result_t started = qvlStart(session);
            std::printf("start %u\n", static_cast<unsigned>(started));
            if (started != 0) return 1;
            std::this_thread::sleep_for(c_run);
        }
        // The moments of the forks, from the call's start.
        std::vector<Clock::duration> moments;
        if (ending == Ending::ExitSoon) {
            for (int i = 0; i < c_burstChildren; ++i) moments.push_back(c_burstStep * i);
        } else {
            for (auto at = Clock::duration::zero(); at < c_forkSpan; at += c_forkStep) moments.push_back(at);
        }
        const int later = ending == Ending::ExitSoon ? 0 : c_children - static_cast<int>(moments.size());
        if (call == "aggregation") {
            if (attempt == 1) {
                std::printf("stop %u\n", static_cast<unsigned>(qvlStop(session)));
                // A first aggregation tells how long the call runs; the one the children meet replaces its outputs.
                const Clock::time_point before = Clock::now();
                std::printf("first %u\n", static_cast<unsigned>(qvlAggregateData(session)));
                const Clock::duration rest = std::max(Clock::now() - before - c_forkSpan, Clock::duration::zero());
                for (int i = 0; i < later; ++i) moments.push_back(c_forkSpan + rest * i / later);
            }
        } else {
            for (int i = 0; i < later; ++i) moments.push_back(c_forkSpan + c_laterForkStep * i);
        }
        if (ending != Ending::ExitSoon && pipe2(gate, O_CLOEXEC) != 0) return fail("pipe", 0);
        phase.store(Calling);
        inCall.store(false);
        caller = new std::thread([&] {
            inCall.store(true);
            stopNs = wallNs();
            code.store(call == "stop" ? qvlStop(session) : qvlAggregateData(session));
            phase.store(Returned);
            if (call == "stop" && !continuous) aggregated.store(qvlAggregateData(session));
            phase.store(Aggregated);
            awaitPhase(AggregateAgain);
            if (!continuous) again.store(qvlAggregateData(session));
            phase.store(Done);
        });
        // Spun on, not yielded: main forks the moment the call begins.
        while (!inCall.load()) {
        }
        const Clock::time_point callStart = Clock::now();
        const size_t inCallBefore = count.inCall;
        children.clear();
        for (const Clock::duration moment : moments) {
            std::this_thread::sleep_until(callStart + moment);
            if (phase.load() != Calling) break;
            const pid_t child = fork();
            if (child < 0) return fail("fork", 0);
            if (child == 0) return childLife();
            children.push_back(child);
            ++count.forked;
            if (phase.load() == Calling) ++count.inCall;
        }
        awaitPhase(Aggregated);
        if (count.inCall > inCallBefore || attempt == c_attempts) break;
        // No fork met the call: its children end, and the call is made again.
        if (gate[1] >= 0) {
            close(gate[0]);
            close(gate[1]);
            gate[0] = gate[1] = -1;
        }
        awaitChildren(children, Clock::now(), count);
        phase.store(AggregateAgain);
        awaitPhase(Done);
        caller->join();
        delete caller;
    }
    std::printf("attempts %d\n", attempt);
    std::printf("call %u\n", code.load());
    std::printf("children %zu\n", count.forked);
    std::printf("children-in-call %zu\n", count.inCall);
    if (call == "stop" && !continuous) std::printf("aggregate %u\n", aggregated.load());
    if (continuous) {
        const uint64_t lastEnd = hx_test::deliveries().lastEndNs.load();
        std::printf("collected-ms %llu\n", static_cast<unsigned long long>((stopNs - startNs) / 1000000));
        std::printf("last-end-ms %lld\n", lastEnd == 0 ? -1LL : static_cast<long long>((lastEnd - startNs) / 1000000));
    }
    const long bundlesAtStop = hx_test::deliveries().bundles.load();

    hx_test::PublishedOutputs published;
    if (!continuous) {
        published = hx_test::readOutputs(folder);
        std::printf("outputs %zu\n", published.size());
    }
    const Clock::time_point released = Clock::now();
    if (gate[1] >= 0) {
        close(gate[0]);
        close(gate[1]);
    }
    awaitChildren(children, released, count);
    std::printf("children-ended %zu\n", count.ended);
    std::printf("children-held-by-sanitizer %zu\n", count.held);
    std::printf("slowest-child-ms %lld\n", static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                                       Clock::now() - released)
                                                                       .count()));
    if (continuous) std::printf("late-bundles %ld\n", hx_test::deliveries().bundles.load() - bundlesAtStop);
    if (!continuous) hx_test::tellDifferences(published, hx_test::readOutputs(folder), "changed", "changed-by-child");
    phase.store(AggregateAgain);
    awaitPhase(Done);
    caller->join();
    delete caller;
    if (!continuous) {
        std::printf("again %u\n", again.load());
        hx_test::PublishedOutputs expected = published;
        // The automation summary gains a row per aggregation: the second adds the first's row again.
        const auto summary = expected.find("Automation_Summary.csv");
        if (summary != expected.end()) {
            const std::string& text = summary->second;
            const size_t lastRow = text.size() > 1 ? text.rfind('\n', text.size() - 2) : std::string::npos;
            if (lastRow != std::string::npos) summary->second += text.substr(lastRow + 1);
        }
        hx_test::tellDifferences(hx_test::repeatableOutputs(expected),
                                 hx_test::repeatableOutputs(hx_test::readOutputs(folder)), "differ",
                                 "differs-from-second");
    }
    std::printf("destroy %u\n", static_cast<unsigned>(qvlDestroy(session)));
    return 0;
}
