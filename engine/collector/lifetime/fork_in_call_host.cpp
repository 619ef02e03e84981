// A host of the telemetry library that keeps the engine loaded (as the release
// build does) and forks children from main while another thread of it is in
// qvlStop or in qvlAggregateData of a file-mode collection writing every format:
// one child every c_forkStep from the call's start up to c_forkSpan into it, then
// the others of c_children spread over the rest of the call (as long as an
// aggregation of the collection took before; c_laterForkStep apart in a stop),
// while the call runs. Each child waits until the parent has read every
// output it published and then ends by exit(), by a return from main or by
// _exit(), with c_childStatus. Once every child ended, the parent reads its
// outputs again, aggregates the same collection a second time and reads them
// once more: a child's end must have changed nothing, and the first outputs
// must be whole (what a second aggregation of the same result writes).
// The parent prints what a test needs, one "<key> <value>" per line:
//   start, stop, first, call, aggregate, again, destroy   the codes of those calls
//   children        children forked during the call
//   children-ended  those that ended by themselves with their own status
//   children-held-by-sanitizer   those killed while held by the sanitizer runtime of
//                   the test build (hxtest::heldBySanitizerRuntime)
//   slowest-child-ms   from the parent's release of the children to the last one's end
//   outputs         files the first aggregation published
//   changed         outputs whose bytes changed by the children's ends (each also
//                   named on a line "changed-by-child <name>")
//   differ          outputs the second aggregation wrote otherwise (each named on a
//                   line "differs-from-second <name>")
// Usage: hx_fork_in_call_host <stop|aggregation> <exit|return|_exit> <qv-text|raw> <output path> <capability>...
// The outputs, and so the working folder (the automation summary's), are in the
// output path's folder. A step that fails prints its line and ends with status 1.
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "collection_configuration.h"
#include "engine_pin.h"
#include "forked_child.h"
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
// At most this many children a host: they wait all at once.
constexpr int c_children = 24;
// The children still waiting when the call returns end together; one that has not
// ended by then after their release hangs, however loaded the machine.
constexpr auto c_childPatience = std::chrono::seconds(60);
// A child still there by then is looked at: one held by the sanitizer runtime
// (hxtest::heldBySanitizerRuntime) never ends, and is told apart.
constexpr auto c_heldAfter = std::chrono::seconds(10);

enum class Ending { Exit, Return, QuickExit };

// In the child, memory that only the parent's threads reach (none of them is
// copied by fork) reads as leaked: the leak check of a sanitizer build is the
// parent's alone.
bool s_inChild = false;

std::map<std::string, std::string> readOutputs(const fs::path& folder) {
    std::map<std::string, std::string> files;
    for (const fs::directory_entry& entry : fs::directory_iterator(folder)) {
        if (!entry.is_regular_file() || entry.path().filename() == "output.txt") continue;
        std::ifstream in(entry.path(), std::ios::binary);
        files[entry.path().filename().string()].assign(std::istreambuf_iterator<char>(in),
                                                       std::istreambuf_iterator<char>());
    }
    return files;
}

// Prints "<key> <count>" and a line "<line> <name>" for each file that is not in
// both sets with the same bytes.
void tellDifferences(const std::map<std::string, std::string>& before, const std::map<std::string, std::string>& after,
                     const char* key, const char* line) {
    std::vector<std::string> names;
    for (const auto& [name, bytes] : before) {
        const auto found = after.find(name);
        if (found == after.end() || found->second != bytes) names.push_back(name);
    }
    for (const auto& [name, bytes] : after) {
        if (before.count(name) == 0) names.push_back(name);
    }
    std::printf("%s %zu\n", key, names.size());
    for (const std::string& name : names) std::printf("%s %s\n", line, name.c_str());
}

int fail(const char* step, qv_result_t result) {
    std::printf("%s failed with %u\n", step, static_cast<unsigned>(result));
    return 1;
}

}  // namespace

extern "C" int __lsan_is_turned_off() { return s_inChild ? 1 : 0; }

int main(int argc, char** argv) {
    if (argc < 6) {
        std::fprintf(stderr, "usage: %s <stop|aggregation> <exit|return|_exit> <qv-text|raw> <output path> <capability>...\n",
                     argv[0]);
        return 2;
    }
    const std::string call = argv[1];
    const std::string endingName = argv[2];
    const Ending ending = endingName == "exit" ? Ending::Exit : endingName == "return" ? Ending::Return : Ending::QuickExit;
    if ((call != "stop" && call != "aggregation") ||
        (ending == Ending::QuickExit && endingName != "_exit")) {
        std::fprintf(stderr, "no such call or ending: %s %s\n", argv[1], argv[2]);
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
        false, c_periodNs, capabilities, output.string(), hx_test::everyFileModeFormat(std::string(argv[3]) == "raw"));
    if (const qv_result_t result = qvlConfigure(session, configuration.c_str())) return fail("qvlConfigure", result);
    const qv_result_t started = qvlStart(session);
    std::printf("start %u\n", static_cast<unsigned>(started));
    if (started != 0) return 1;
    std::this_thread::sleep_for(c_run);
    // The moments of the forks, from the call's start.
    std::vector<Clock::duration> moments;
    for (auto at = Clock::duration::zero(); at < c_forkSpan; at += c_forkStep) moments.push_back(at);
    const int later = c_children - static_cast<int>(moments.size());
    if (call == "aggregation") {
        std::printf("stop %u\n", static_cast<unsigned>(qvlStop(session)));
        // A first aggregation tells how long the call runs; the one the children meet replaces its outputs.
        const Clock::time_point before = Clock::now();
        std::printf("first %u\n", static_cast<unsigned>(qvlAggregateData(session)));
        const Clock::duration rest = std::max(Clock::now() - before - c_forkSpan, Clock::duration::zero());
        for (int i = 0; i < later; ++i) moments.push_back(c_forkSpan + rest * i / later);
    } else {
        for (int i = 0; i < later; ++i) moments.push_back(c_forkSpan + c_laterForkStep * i);
    }

    // The children wait for the end of this pipe: released once the outputs were read.
    int gate[2];
    if (pipe(gate) != 0) return fail("pipe", 0);
    // One thread makes every call of the collection from here on, so that the second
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
    // Not a local: a child that returns from main would destroy it while it names a running thread.
    auto* const caller = new std::thread([&] {
        inCall.store(true);
        code.store(call == "stop" ? qvlStop(session) : qvlAggregateData(session));
        phase.store(Returned);
        if (call == "stop") aggregated.store(qvlAggregateData(session));
        phase.store(Aggregated);
        awaitPhase(AggregateAgain);
        again.store(qvlAggregateData(session));
        phase.store(Done);
    });
    while (!inCall.load()) std::this_thread::yield();
    const Clock::time_point callStart = Clock::now();
    std::vector<pid_t> children;
    for (const Clock::duration moment : moments) {
        std::this_thread::sleep_until(callStart + moment);
        if (phase.load() != Calling) break;
        const pid_t child = fork();
        if (child < 0) return fail("fork", 0);
        if (child > 0) {
            children.push_back(child);
            continue;
        }
        s_inChild = true;
        close(gate[1]);
        char byte = 0;
        while (read(gate[0], &byte, 1) != 0) {
        }
        if (ending == Ending::QuickExit) _exit(c_childStatus);
        if (ending == Ending::Exit) std::exit(c_childStatus);
        return c_childStatus;
    }
    awaitPhase(Aggregated);
    close(gate[0]);
    std::printf("call %u\n", code.load());
    std::printf("children %zu\n", children.size());
    if (call == "stop") std::printf("aggregate %u\n", aggregated.load());

    const std::map<std::string, std::string> published = readOutputs(folder);
    std::printf("outputs %zu\n", published.size());
    const Clock::time_point released = Clock::now();
    close(gate[1]);
    size_t ended = 0;
    size_t held = 0;
    for (const pid_t child : children) {
        int status = 0;
        pid_t done = 0;
        while ((done = waitpid(child, &status, WNOHANG)) == 0 && Clock::now() < released + c_childPatience &&
               (Clock::now() < released + c_heldAfter || !hxtest::heldBySanitizerRuntime(child))) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        if (done != child) {
            if (hxtest::heldBySanitizerRuntime(child)) ++held;
            kill(child, SIGKILL);
            waitpid(child, &status, 0);
            continue;
        }
        if (WIFEXITED(status) && WEXITSTATUS(status) == c_childStatus) ++ended;
    }
    std::printf("children-ended %zu\n", ended);
    std::printf("children-held-by-sanitizer %zu\n", held);
    std::printf("slowest-child-ms %lld\n", static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                                       Clock::now() - released)
                                                                       .count()));
    tellDifferences(published, readOutputs(folder), "changed", "changed-by-child");
    phase.store(AggregateAgain);
    awaitPhase(Done);
    caller->join();
    delete caller;
    std::printf("again %u\n", again.load());
    std::map<std::string, std::string> expected = published;
    // The automation summary gains a row per aggregation: the second adds the first's row again.
    const auto summary = expected.find("Automation_Summary.csv");
    if (summary != expected.end()) {
        const std::string& text = summary->second;
        const size_t lastRow = text.size() > 1 ? text.rfind('\n', text.size() - 2) : std::string::npos;
        if (lastRow != std::string::npos) summary->second += text.substr(lastRow + 1);
    }
    tellDifferences(expected, readOutputs(folder), "differ", "differs-from-second");
    std::printf("destroy %u\n", static_cast<unsigned>(qvlDestroy(session)));
    return 0;
}
