// A host of the sampling family that forks children while its own output is
// being written: a programmatic collection (KAPAPI_*, with its trace and
// perf-script text) or an application's marker file (PLXK_*, id markers
// written by a thread). The children are forked at one moment of it:
//   collecting   while the collection samples (the markers are written)
//   stop         while another thread of the host is in KAPAPI_Stop_Sampling
//                (PLXK_close), one child every c_stopForkStep until it returns
//   after        once that call returned (before KAPAPI_Cleanup)
// and end (a child forked while collecting c_childLife after its fork, while
// the collection goes on; any other once the parent read every output it
// published) by
//   exit / return / _exit   exit(), a return from main, _exit()
//   live         fflush(NULL), then living on until the parent read its
//                outputs again
// or, with `call` (KAPAPI host), call the collector themselves at once: a whole
// collection of their own into "<folder>/child". Their moments then include
//   before       forked before the parent's KAPAPI_Initialize; the parent
//                starts once the child ended
//   done         forked after the parent's KAPAPI_Cleanup
// With moment `none` nothing is forked: what the host does without children.
// The parent prints one "<key> <value>" per line:
//   initialize, start, stop, cleanup (KAPAPI) / open, close (PLXK)   call codes
//   children           children forked
//   children-in-call   of those, forked while the stop (close) was running on
//                      both sides of the fork
//   children-ended     children that ended by themselves with their own status
//   children-held-by-sanitizer   those killed while held by the sanitizer
//                      runtime of the test build (hxtest::heldBySanitizerRuntime)
//   outputs            files the parent published
//   changed            outputs whose bytes the children's ends changed (each
//                      also named on a line "changed-by-child <name>")
// A calling child prints "child-<call> <code>" for each call it made, and
// "child-refused <n>" for those answered 22 with the parent's collection alive.
// Usage: kap_fork_host <kapapi|plxk> <moment> <exit|return|_exit|live|call> <folder>
// The simulated driver stack is named by the environment (KAP_SIM_DIR, ...).
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "forked_child.h"
#include "kap_session.h"
#include "plxk.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int c_childStatus = 41;
constexpr int c_children = 24;
constexpr int c_mostChildren = 64;
constexpr auto c_laterForkStep = std::chrono::milliseconds(15);
// Children that call the collector themselves: each runs its calls at once.
constexpr int c_callingChildren = 3;
constexpr auto c_sampling = std::chrono::milliseconds(800);
// Children are forked over the first half of the sampling and end this long after their fork.
constexpr auto c_childLife = std::chrono::milliseconds(300);
constexpr auto c_collectingForkStep = std::chrono::milliseconds(12);
constexpr auto c_stopForkStep = std::chrono::milliseconds(2);
constexpr int c_afterChildren = 3;
constexpr int c_markers = 20000;
constexpr auto c_childPatience = std::chrono::seconds(60);

enum class Ending { Exit, Return, QuickExit, Live, Call };

// In the child, memory that only the parent's threads reach (none of them is
// copied by fork) reads as leaked: the leak check is the parent's alone.
bool s_inChild = false;

std::map<std::string, std::string> readOutputs(const fs::path& folder) {
    std::map<std::string, std::string> files;
    for (const fs::directory_entry& entry : fs::directory_iterator(folder)) {
        if (!entry.is_regular_file()) continue;
        std::ifstream in(entry.path(), std::ios::binary);
        files[entry.path().filename().string()].assign(std::istreambuf_iterator<char>(in),
                                                       std::istreambuf_iterator<char>());
    }
    return files;
}

// Prints "outputs <n>", a line "changed-by-child <name>" for each output of `first`
// whose bytes are not the same in both later readings (gone counts as changed), and
// "changed <count>".
void tellChanged(const std::map<std::string, std::string>& first, const std::map<std::string, std::string>& flushed,
                 const std::map<std::string, std::string>& ended) {
    const auto same = [](const std::map<std::string, std::string>& reading, const std::string& name,
                         const std::string& bytes) {
        const auto found = reading.find(name);
        return found != reading.end() && found->second == bytes;
    };
    std::printf("outputs %zu\n", first.size());
    int changed = 0;
    for (const auto& [name, bytes] : first) {
        if (same(flushed, name, bytes) && same(ended, name, bytes)) continue;
        ++changed;
        std::printf("changed-by-child %s\n", name.c_str());
    }
    std::printf("changed %d\n", changed);
}

unsigned int parse(std::vector<std::string> words) {
    words.insert(words.begin(), "kaprun");
    std::vector<char*> argv;
    for (std::string& word : words) argv.push_back(&word[0]);
    return KAPAPI_Parse(static_cast<uint32_t>(argv.size()), argv.data());
}

// A collection into `trace` (a trace and its perf-script text); calls the
// step before each call with its name and code.
using Told = std::function<void(const char* call, unsigned int code)>;
bool collect(const std::string& trace, const std::function<void()>& whileSampling, const Told& told) {
    unsigned int code = KAPAPI_Initialize();
    told("initialize", code);
    if (code != 0) return false;
    code = parse({"-start", "-ec", "INST_RETIRED.ANY", "-perf-script", "event,ip", "-out", trace});
    told("parse", code);
    // The trace is written, not only the session's records kept in memory.
    if (code == 0) told("output", code = KAPAPI_Set_Output_Type_Flag(0, 1));
    if (code == 0) told("prepare", code = KAPAPI_Prepare());
    if (code == 0) told("start", code = KAPAPI_Start_Sampling());
    if (code == 0) {
        whileSampling();
    }
    return code == 0;
}

// The collector's calls of a child that wants a collection of its own, while
// the parent's may be alive: each told, and the refused ones counted.
void callInChild(const fs::path& folder) {
    const fs::path own = folder / "child";
    fs::create_directories(own);
    int refused = 0;
    const Told told = [&refused](const char* call, unsigned int code) {
        std::printf("child-%s %u\n", call, code);
        refused += code == 22 ? 1 : 0;
    };
    const bool started = collect((own / "c").string(), [] { std::this_thread::sleep_for(std::chrono::milliseconds(300)); }, told);
    if (started) {
        told("stop", KAPAPI_Stop_Sampling());
    } else {
        // Whatever the first call answered, every other door answers the same.
        told("parse", parse({"-start", "-ec", "INST_RETIRED.ANY", "-out", (own / "c").string()}));
        told("start", KAPAPI_Start_Sampling());
        told("pause", KAPAPI_Pause_Sampling());
        told("resume", KAPAPI_Resume_Sampling());
        told("flush", KAPAPI_Flush_Sampling());
        told("stop", KAPAPI_Stop_Sampling());
        __OPTIONS options{};
        options.request = KAP_REQUEST_STOP;
        told("common", KAP_Common(&options, nullptr, nullptr, nullptr, nullptr, nullptr));
    }
    told("cleanup", KAPAPI_Cleanup());
    std::printf("child-refused %d\n", refused);
}

struct Children {
    Ending ending;
    bool endOnTheirOwn = false;  // after c_childLife, not at the release
    fs::path folder;
    int gate[2] = {-1, -1};     // the children end once its write end is closed
    int flushed[2] = {-1, -1};  // a living child says here that it flushed every stream
    int liveGate[2] = {-1, -1};
    std::vector<hxtest::ForkedChild> forked;
    size_t awaited = 0;
    int ended = 0;
    int held = 0;

    bool open() { return pipe(gate) == 0 && pipe(flushed) == 0 && pipe(liveGate) == 0; }

    // Forks one child; in the child returns true when it is to return from main.
    bool fork() {
        const hxtest::ForkedChild child{::fork(), Clock::now()};
        if (child.pid != 0) {
            if (child.pid > 0) forked.push_back(child);
            return false;
        }
        s_inChild = true;
        closeOnce(gate[1]);
        closeOnce(liveGate[1]);
        if (ending == Ending::Call) callInChild(folder);
        char byte = 0;
        if (endOnTheirOwn) {
            std::this_thread::sleep_until(child.forked + c_childLife);
        } else {
            while (read(gate[0], &byte, 1) < 0) {
            }
        }
        switch (ending) {
            case Ending::Exit: std::exit(c_childStatus);
            case Ending::QuickExit: _exit(c_childStatus);
            case Ending::Live:
                std::fflush(nullptr);
                while (write(flushed[1], &byte, 1) < 0) {
                }
                while (read(liveGate[0], &byte, 1) < 0) {
                }
                _exit(c_childStatus);
            case Ending::Return:
            case Ending::Call: return true;
        }
        return true;
    }

    static void closeOnce(int& descriptor) {
        if (descriptor >= 0) close(descriptor);
        descriptor = -1;
    }

    // Lets the children end; living ones have flushed once this returns.
    void release() {
        closeOnce(gate[1]);
        if (ending != Ending::Live) return;
        char byte = 0;
        for (size_t i = 0; i < forked.size(); ++i) {
            if (read(flushed[0], &byte, 1) != 1) break;
        }
    }

    // Waits for the children not waited for yet, then tells about all of them.
    void awaitAll() {
        closeOnce(liveGate[1]);
        for (; awaited < forked.size(); ++awaited) {
            const hxtest::ChildEnd end =
                hxtest::awaitChild(forked[awaited].pid, Clock::now(), c_childPatience, c_childPatience);
            held += end.heldBySanitizer ? 1 : 0;
            if (!end.exited) continue;
            const bool own = WIFEXITED(end.status) && WEXITSTATUS(end.status) == c_childStatus;
            ended += own ? 1 : 0;
            if (!own) std::printf("child-ended-otherwise: status %d\n", end.status);
        }
        std::printf("children %zu\nchildren-ended %d\nchildren-held-by-sanitizer %d\n", forked.size(), ended, held);
    }
};

// Forks children while `running` holds: c_children every `step`, then one every
// c_laterForkStep up to c_mostChildren, so that a long call meets children all
// along; counts in `inCall` those forked with `running` true on both sides of the
// fork. True in a child that is to return from main.
bool forkWhile(Children& children, const std::atomic<bool>& running, Clock::duration step, int& inCall) {
    const Clock::time_point begin = Clock::now();
    const int most = children.ending == Ending::Call ? c_callingChildren : c_mostChildren;
    for (int i = 0; i < most && running.load(); ++i) {
        std::this_thread::sleep_until(i < c_children ? begin + step * i
                                                     : begin + step * c_children + c_laterForkStep * (i - c_children));
        const bool before = running.load();
        const size_t had = children.forked.size();
        if (children.fork()) return true;
        inCall += before && running.load() && children.forked.size() > had ? 1 : 0;
    }
    return false;
}

int runKapApi(const std::string& moment, Children& children) {
    const fs::path trace = children.folder / "t";
    const Told told = [](const char* call, unsigned int code) { std::printf("%s %u\n", call, code); };
    if (moment == "before") {
        if (children.fork()) return c_childStatus;
        children.release();
        children.awaitAll();
    }
    int inCall = 0;
    bool returnInChild = false;
    const bool started = collect(trace.string(), [&] {
        if (moment == "collecting") {
            std::atomic<bool> forking{true};
            // Not a local: a child that returns from main would destroy it while it names a running thread.
            auto* const timer = new std::thread([&forking] {
                std::this_thread::sleep_for(c_sampling / 2);
                forking.store(false);
            });
            children.endOnTheirOwn = children.ending != Ending::Call;
            returnInChild = forkWhile(children, forking, c_collectingForkStep, inCall);
            if (returnInChild) return;
            timer->join();
            delete timer;
            std::this_thread::sleep_for(c_sampling / 2);
        } else {
            std::this_thread::sleep_for(c_sampling);
        }
    }, told);
    if (returnInChild) return c_childStatus;
    if (!started) return 1;
    if (moment == "stop") {
        std::atomic<bool> stopping{true};
        std::atomic<unsigned int> stopped{0};
        // Not a local: a child that returns from main would destroy it while it names a running thread.
        auto* const caller = new std::thread([&] {
            stopped.store(KAPAPI_Stop_Sampling());
            stopping.store(false);
        });
        if (forkWhile(children, stopping, c_stopForkStep, inCall)) return c_childStatus;
        caller->join();
        delete caller;
        told("stop", stopped.load());
    } else {
        told("stop", KAPAPI_Stop_Sampling());
    }
    std::printf("children-in-call %d\n", inCall);
    for (int i = 0; moment == "after" && i < c_afterChildren; ++i) {
        if (children.fork()) return c_childStatus;
    }
    const std::map<std::string, std::string> first = readOutputs(children.folder);
    children.release();
    const std::map<std::string, std::string> flushed = readOutputs(children.folder);
    if (moment != "done") children.awaitAll();
    const std::map<std::string, std::string> ended = readOutputs(children.folder);
    told("cleanup", KAPAPI_Cleanup());
    if (moment == "done") {
        if (children.fork()) return c_childStatus;
        children.release();
        children.awaitAll();
    }
    tellChanged(first, flushed, ended);
    return 0;
}

int runMarkers(const std::string& moment, Children& children) {
    const fs::path file = children.folder / "app.mrk";
    PLXK_HANDLE handle = nullptr;
    const std::wstring path = file.wstring();
    unsigned int code = PLXK_open(&handle, path.c_str(), QDRW_MODE_MARKER);
    std::printf("open %u\n", code);
    if (code != 0) return 1;
    if (PLXK_create(handle, 7, L"app") != 0 || PLXK_set_type(handle, 7, PLXK_KIND_ID, 7, 6) != 0) return 1;
    std::atomic<bool> writing{true};
    std::atomic<unsigned int> written{0};
    // Not a local: a child that returns from main would destroy it while it names a running thread.
    auto* const writer = new std::thread([&] {
        unsigned int failed = 0;
        for (int i = 0; i < c_markers && failed == 0; ++i) {
            const std::string text = "marker " + std::to_string(i);
            failed = PLXK_add_id_marker(handle, 7, static_cast<unsigned int>(i), text.c_str());
        }
        written.store(failed);
        writing.store(false);
    });
    int inCall = 0;
    children.endOnTheirOwn = moment == "collecting";
    if (moment == "collecting" && forkWhile(children, writing, c_stopForkStep, inCall)) return c_childStatus;
    writer->join();
    delete writer;
    std::printf("markers %u\n", written.load());
    PLXK_done(handle, 7);
    if (moment == "stop") {
        std::atomic<bool> closing{true};
        auto* const closer = new std::thread([&] {
            code = PLXK_close(handle);
            closing.store(false);
        });
        if (forkWhile(children, closing, std::chrono::microseconds(200), inCall)) return c_childStatus;
        closer->join();
        delete closer;
    } else {
        code = PLXK_close(handle);
    }
    std::printf("close %u\nchildren-in-call %d\n", code, inCall);
    for (int i = 0; moment == "after" && i < c_afterChildren; ++i) {
        if (children.fork()) return c_childStatus;
    }
    const std::map<std::string, std::string> first = readOutputs(children.folder);
    children.release();
    const std::map<std::string, std::string> flushed = readOutputs(children.folder);
    children.awaitAll();
    const std::map<std::string, std::string> ended = readOutputs(children.folder);
    tellChanged(first, flushed, ended);
    return 0;
}

}  // namespace

extern "C" int __lsan_is_turned_off() { return s_inChild ? 1 : 0; }

int main(int argc, char** argv) {
    if (argc != 5) {
        std::fprintf(stderr, "usage: %s <kapapi|plxk> <moment> <exit|return|_exit|live|call> <folder>\n", argv[0]);
        return 2;
    }
    const std::string host = argv[1];
    const std::string moment = argv[2];
    const std::string ending = argv[3];
    const std::map<std::string, Ending> endings = {{"exit", Ending::Exit},        {"return", Ending::Return},
                                                   {"_exit", Ending::QuickExit}, {"live", Ending::Live},
                                                   {"call", Ending::Call}};
    if ((host != "kapapi" && host != "plxk") || endings.count(ending) == 0) {
        std::fprintf(stderr, "no such host or ending: %s %s\n", argv[1], argv[3]);
        return 2;
    }
    std::setvbuf(stdout, nullptr, _IONBF, 0);
    Children children;
    children.ending = endings.at(ending);
    children.folder = argv[4];
    fs::create_directories(children.folder);
    if (!children.open()) return 1;
    return host == "kapapi" ? runKapApi(moment, children) : runMarkers(moment, children);
}
