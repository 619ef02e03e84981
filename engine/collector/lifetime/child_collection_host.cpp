// A host of the telemetry library whose forked child runs a collection of its
// own. The parent runs a file-mode collection from the configuration in one
// file (initialize, configure, start, stop, aggregate, destroy) and forks at one
// moment of it: before qvlInitialize, once configured, while its collection
// runs, after qvlStop (before the aggregation), after the aggregation or after
// qvlDestroy. The child makes every session call itself with the configuration
// in the other file (its own output folder), prints each call's code as
// "child-<call> <code>" and ends by exit(0). The parent prints "<call> <code>"
// for its own calls, one "<key> <value>" per line, with child-status and
// child-ms (forked_child.h). A child forked before the parent's start runs its
// collection beside the parent's, interleaved so that each would take the
// other's result file if they shared one: the parent starts once the child has
// stopped, the child aggregates once the parent has stopped, and the parent
// aggregates once the child has ended. Otherwise the parent goes on at once and
// waits for the child at its own end.
// Usage: hx_child_collection_host <moment> <parent configuration file> <child configuration file>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

#include "engine_pin.h"
#include "forked_child.h"
#include "qvl.h"

namespace {

const char* const c_moments[] = {"before-initialize", "configured",      "collecting",
                                 "after-stop",        "after-aggregate", "after-destroy"};
// How long a collection runs once it writes records.
constexpr auto c_collecting = std::chrono::milliseconds(400);
// Nothing the host waits for takes this long, however loaded the machine.
constexpr auto c_patience = std::chrono::seconds(60);
// The child runs a whole collection of its own before it ends.
constexpr auto c_childPatience = std::chrono::seconds(120);

bool s_inChild = false;

std::string readFile(const char* path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// True once a collector of this process has written records into its temporary
// section (a file of "halvorix_tmp" it holds open): the collection runs, not only
// its set-up. A forked child's copies of its parent's files read as /dev/null.
bool collectorWrites() {
    namespace fs = std::filesystem;
    std::error_code error;
    for (const fs::directory_entry& entry : fs::directory_iterator("/proc/self/fd", error)) {
        const fs::path target = fs::read_symlink(entry.path(), error);
        if (error || target.string().find("/halvorix_tmp/") == std::string::npos) continue;
        if (fs::file_size(target, error) > 0 && !error) return true;
    }
    return false;
}

void awaitCollecting() {
    const auto until = std::chrono::steady_clock::now() + c_patience;
    while (!collectorWrites() && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::this_thread::sleep_for(c_collecting);
}

qv_result_t told(const char* prefix, const char* call, qv_result_t result) {
    std::printf("%s%s %u\n", prefix, call, static_cast<unsigned>(result));
    return result;
}

// One process's turn in the interleaving: a byte through a pipe.
struct Turn {
    int ends[2] = {-1, -1};
    void pass() const {
        if (ends[1] >= 0) (void)!write(ends[1], "t", 1);
    }
    void await() const {
        char got = 0;
        if (ends[0] >= 0) (void)!read(ends[0], &got, 1);
    }
};

// The child's own collection, every call made whatever the one before answered.
[[noreturn]] void collectInChild(const std::string& configuration, const Turn& childStopped, const Turn& parentStopped) {
    qvlSession* session = nullptr;
    told("child-", "initialize", qvlInitialize(&session));
    const bool configured = told("child-", "configure", qvlConfigure(session, configuration.c_str())) == 0;
    if (told("child-", "start", qvlStart(session)) == 0 && configured) awaitCollecting();
    told("child-", "stop", qvlStop(session));
    childStopped.pass();
    parentStopped.await();
    told("child-", "aggregate", qvlAggregateData(session));
    told("child-", "destroy", qvlDestroy(session));
    std::exit(0);
}

}  // namespace

// In the child, memory that only the parent's threads reach (none of them is
// copied by fork) reads as leaked: the leak check of a sanitizer build is the
// parent's alone.
extern "C" int __lsan_is_turned_off() { return s_inChild ? 1 : 0; }

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: %s <moment> <parent configuration file> <child configuration file>\n", argv[0]);
        return 2;
    }
    const std::string moment = argv[1];
    if (std::find(std::begin(c_moments), std::end(c_moments), moment) == std::end(c_moments)) {
        std::fprintf(stderr, "no such moment: %s\n", argv[1]);
        return 2;
    }
    const std::string parentConfiguration = readFile(argv[2]);
    const std::string childConfiguration = readFile(argv[3]);
    std::setvbuf(stdout, nullptr, _IONBF, 0);

    // The turns of a child that collects beside the parent; without them each goes on.
    Turn childStopped;
    Turn parentStopped;
    const bool beside = moment == "before-initialize" || moment == "configured";
    if (beside && (pipe(childStopped.ends) != 0 || pipe(parentStopped.ends) != 0)) return 1;
    hxtest::ForkedChild child;
    const auto forkAt = [&](const char* now) {
        if (moment != now) return;
        child.forked = std::chrono::steady_clock::now();
        child.pid = fork();
        if (child.pid == 0) {
            s_inChild = true;
            collectInChild(childConfiguration, childStopped, parentStopped);
        }
    };

    forkAt("before-initialize");
    qvlSession* session = nullptr;
    if (told("", "initialize", qvlInitialize(&session)) != 0) return 1;
    if (hx_test::keepEngineLoaded().size() != 3) {
        std::printf("the engine and its two plug-in libraries are not all loaded\n");
        return 1;
    }
    if (told("", "configure", qvlConfigure(session, parentConfiguration.c_str())) != 0) return 1;
    forkAt("configured");
    childStopped.await();
    if (told("", "start", qvlStart(session)) != 0) return 1;
    awaitCollecting();
    forkAt("collecting");
    told("", "stop", qvlStop(session));
    parentStopped.pass();
    if (beside) hxtest::awaitForkedChild(child, c_childPatience);
    forkAt("after-stop");
    told("", "aggregate", qvlAggregateData(session));
    forkAt("after-aggregate");
    told("", "destroy", qvlDestroy(session));
    forkAt("after-destroy");
    if (!beside) hxtest::awaitForkedChild(child, c_childPatience);
    return 0;
}
