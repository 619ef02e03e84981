// A host of the telemetry library (qvl*), the sampling collector (KAPAPI_*) and
// the marker library (PLXK_*) in one process, which makes pipes of its own at
// each moment of their use and forks children that write into them: before the
// first call of any library, while a file-mode collection runs, after its
// aggregation, after qvlDestroy, after KAPAPI_Cleanup and after PLXK_close.
// The libraries' files come and go at low descriptor numbers, so the host's
// pipes take numbers those files had. The pipes are of the kind its first
// argument names: pipes, or FIFOs or regular files made in TMPDIR, below which
// the libraries make their temporary files: a filesystem hands the inode
// numbers of the temporaries deleted there to the next files made (ext4 does).
// At each moment the host makes c_pipes of them, sets on each write end what
// its second argument says (nothing; itself as owner, F_SETOWN, as signal-driven
// I/O does; itself named as a thread, F_SETOWN_EX, also with SIGURG as signal,
// F_SETSIG, as the libraries' marks of their own files set), and forks two
// children in turn: one writes "a" into every write end and ends by _exit(), the
// other puts "b" into a stream over every write end and ends by exit(), which
// flushes them. Every pipe must then hold "ab", and every write end the settings
// the host gave it. The host prints one "<key> <value>" per line:
//   lost-<moment>              bytes that did not arrive (a line "lost-at <moment> <write end>" each)
//   children-<moment>          children that ended by themselves with c_childStatus
//   held-<moment>              children killed while held by the sanitizer runtime
//                              (hxtest::heldBySanitizerRuntime)
//   settings-changed-<moment>  write ends whose owner, signal or O_ASYNC changed
//   initialize, configure, start, stop, aggregate, destroy, kap-*, plxk-*   codes of those calls
//                              (plxk-markers: of the first marker refused, 0 for none)
// Usage: hx_host_pipes_host <pipe|fifo|file> <setting> <folder> <capability>...
// with <setting> one of nothing, owner-self, owner-self-as-thread and
// owner-self-as-thread-with-urgent-signal.
// The engine's simulated machine is named by the environment; the sampling
// collector's simulated driver stack is made in the folder. A step that fails
// prints its line and ends with status 1.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "collection_configuration.h"
#include "collector_activity.h"
#include "forked_child.h"
#include "kap_session.h"
#include "plxk.h"
#include "qvl.h"
#include "signal_io_settings.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int c_pipes = 40;
constexpr int c_childStatus = 41;
constexpr auto c_childPatience = std::chrono::seconds(60);
constexpr auto c_patience = std::chrono::seconds(60);
constexpr uint64_t c_periodNs = 50000000;

enum class Kind { Pipe, Fifo, File };
enum class Setting { Nothing, OwnerSelf, OwnerSelfAsThread, OwnerSelfAsThreadWithUrgentSignal };

const char* const c_kindNames[] = {"pipe", "fifo", "file"};
const char* const c_settingNames[] = {"nothing", "owner-self", "owner-self-as-thread",
                                      "owner-self-as-thread-with-urgent-signal"};

// What the host makes at each moment, and what it sets on the write ends.
struct Choice {
    Kind kind;
    Setting setting;
};

// The position of `name` in `names`, or -1.
template <size_t N>
int indexOf(const char* const (&names)[N], const std::string& name) {
    for (size_t i = 0; i < N; ++i) {
        if (name == names[i]) return static_cast<int>(i);
    }
    return -1;
}

// In the child, memory that only the parent's threads reach (none of them is
// copied by fork) reads as leaked: the leak check is the parent's alone.
bool s_inChild = false;

bool apply(Setting setting, int descriptor) {
    const f_owner_ex thread{F_OWNER_TID, getpid()};
    switch (setting) {
        case Setting::Nothing: return true;
        case Setting::OwnerSelf: return fcntl(descriptor, F_SETOWN, getpid()) == 0;
        case Setting::OwnerSelfAsThread: return fcntl(descriptor, F_SETOWN_EX, &thread) == 0;
        case Setting::OwnerSelfAsThreadWithUrgentSignal:
            return fcntl(descriptor, F_SETOWN_EX, &thread) == 0 && fcntl(descriptor, F_SETSIG, SIGURG) == 0;
    }
    return false;
}

// A pipe of the host's, with a stream over its write end whose buffer is its own,
// so that a child puts a byte into it without allocating.
struct HostPipe {
    int read = -1;     // pipes and FIFOs
    std::string path;  // FIFOs and files
    int write = -1;
    FILE* stream = nullptr;
    char buffer[64] = {};
    hxtest::SignalIoSettings set;
};

// Makes the `n`th pipe of `kind` at `moment`: a FIFO's write end (opened for
// reading too, so that the open waits for no reader) first, as a file's, takes
// the lowest number free. The FIFOs and files stay, so that the inode numbers
// free at a later moment are those of the files the libraries deleted. False when
// it could not be made.
bool make(Kind kind, const char* moment, int n, HostPipe& pipe) {
    int ends[2];
    if (kind == Kind::Pipe) {
        if (pipe2(ends, O_CLOEXEC) != 0) return false;
        pipe.read = ends[0];
        pipe.write = ends[1];
        return true;
    }
    const char* folder = std::getenv("TMPDIR");
    pipe.path = std::string(folder != nullptr ? folder : "/tmp") + "/host-" + c_kindNames[static_cast<int>(kind)] +
                "-" + moment + "-" + std::to_string(n);
    if (kind == Kind::File) {
        pipe.write = open(pipe.path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        return pipe.write >= 0;
    }
    if (mkfifo(pipe.path.c_str(), 0600) != 0) return false;
    pipe.write = open(pipe.path.c_str(), O_RDWR | O_CLOEXEC);
    pipe.read = open(pipe.path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    return pipe.write >= 0 && pipe.read >= 0;
}

// What arrived in `pipe` once its write end is closed.
std::string arrived(const HostPipe& pipe) {
    if (pipe.read < 0) {
        std::ifstream in(pipe.path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    std::string got;
    char part[8];
    for (ssize_t length; (length = ::read(pipe.read, part, sizeof(part))) > 0;) {
        got.append(part, static_cast<size_t>(length));
    }
    return got;
}

// The pipes made, children forked and bytes counted at one moment; false when a pipe could not be made.
bool checkAt(const char* moment, const Choice& choice) {
    std::vector<HostPipe> pipes(c_pipes);
    for (int n = 0; n < c_pipes; ++n) {
        HostPipe& pipe = pipes[static_cast<size_t>(n)];
        if (!make(choice.kind, moment, n, pipe) || !apply(choice.setting, pipe.write)) return false;
        pipe.set = hxtest::SignalIoSettings::of(pipe.write);
        pipe.stream = fdopen(pipe.write, "w");
        if (pipe.stream == nullptr || setvbuf(pipe.stream, pipe.buffer, _IOFBF, sizeof(pipe.buffer)) != 0) return false;
    }
    int ended = 0;
    int held = 0;
    for (const bool quickExit : {true, false}) {
        const pid_t child = fork();
        if (child == 0) {
            s_inChild = true;
            for (HostPipe& pipe : pipes) {
                if (quickExit) {
                    if (::write(pipe.write, "a", 1) != 1) _exit(1);
                } else {
                    std::fputc('b', pipe.stream);
                }
            }
            if (quickExit) _exit(c_childStatus);
            std::exit(c_childStatus);
        }
        if (child < 0) return false;
        const hxtest::ChildEnd end = hxtest::awaitChild(child, Clock::now(), c_childPatience, c_childPatience);
        held += end.heldBySanitizer ? 1 : 0;
        ended += end.exited && WIFEXITED(end.status) && WEXITSTATUS(end.status) == c_childStatus ? 1 : 0;
    }
    int lost = 0;
    int changed = 0;
    for (HostPipe& pipe : pipes) {
        changed += hxtest::SignalIoSettings::of(pipe.write) == pipe.set ? 0 : 1;
        // Nothing of the parent's is buffered: the close only ends the pipe.
        std::fclose(pipe.stream);
        const std::string got = arrived(pipe);
        if (pipe.read >= 0) close(pipe.read);
        const int missing = (got.find('a') == std::string::npos ? 1 : 0) + (got.find('b') == std::string::npos ? 1 : 0);
        if (missing != 0) std::printf("lost-at %s %d\n", moment, pipe.write);
        lost += missing;
    }
    std::printf("lost-%s %d\nchildren-%s %d\nheld-%s %d\nsettings-changed-%s %d\n", moment, lost, moment, ended,
                moment, held, moment, changed);
    return true;
}

int fail(const char* step) {
    std::printf("%s failed\n", step);
    return 1;
}

bool told(const char* call, unsigned int code) {
    std::printf("%s %u\n", call, code);
    return code == 0;
}

// A file-mode collection of the telemetry library, checked while it runs, after
// its aggregation and after its session's end.
bool collect(const Choice& choice, const fs::path& folder, const std::vector<std::string>& capabilities) {
    qvlSession* session = nullptr;
    if (!told("initialize", qvlInitialize(&session))) return false;
    const std::string configuration = hx_test::collectionConfiguration(
        false, c_periodNs, capabilities, (folder / "run").string(), hx_test::everyFileModeFormat(false));
    if (!told("configure", qvlConfigure(session, configuration.c_str())) || !told("start", qvlStart(session))) {
        return false;
    }
    const auto until = Clock::now() + c_patience;
    while (!hx_test::collectorWrites() && Clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (!hx_test::collectorWrites()) {
        std::printf("the collection wrote no records\n");
        return false;
    }
    if (!checkAt("collecting", choice)) return false;
    if (!told("stop", qvlStop(session)) || !told("aggregate", qvlAggregateData(session))) return false;
    if (!checkAt("after-aggregation", choice)) return false;
    return told("destroy", qvlDestroy(session)) && checkAt("after-destroy", choice);
}

// A sampling collection writing its trace, checked after its cleanup.
bool sample(const Choice& choice, const fs::path& folder) {
    fs::create_directories(folder / "sim");
    std::ofstream(folder / "profile.json") << "{}";
    setenv("KAP_SIM_DIR", (folder / "sim").c_str(), 1);
    setenv("KAP_SIM_PROFILE", (folder / "profile.json").c_str(), 1);
    if (!told("kap-initialize", KAPAPI_Initialize())) return false;
    std::vector<std::string> words = {"kaprun", "-start", "-ec", "INST_RETIRED.ANY", "-perf-script", "event,ip",
                                      "-out", (folder / "trace").string()};
    std::vector<char*> argv;
    for (std::string& word : words) argv.push_back(word.data());
    if (!told("kap-parse", KAPAPI_Parse(static_cast<uint32_t>(argv.size()), argv.data())) ||
        !told("kap-output", KAPAPI_Set_Output_Type_Flag(0, 1)) || !told("kap-prepare", KAPAPI_Prepare()) ||
        !told("kap-start", KAPAPI_Start_Sampling())) {
        return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    return told("kap-stop", KAPAPI_Stop_Sampling()) && told("kap-cleanup", KAPAPI_Cleanup()) &&
           checkAt("after-kapapi-cleanup", choice);
}

// A marker file of the application, checked after its close.
bool mark(const Choice& choice, const fs::path& folder) {
    PLXK_HANDLE handle = nullptr;
    const std::wstring path = (folder / "app.mrk").wstring();
    if (!told("plxk-open", PLXK_open(&handle, path.c_str(), QDRW_MODE_MARKER)) ||
        !told("plxk-create", PLXK_create(handle, 7, L"app")) ||
        !told("plxk-type", PLXK_set_type(handle, 7, PLXK_KIND_ID, 7, 6))) {
        return false;
    }
    unsigned int failed = 0;
    for (unsigned int i = 0; i < 100 && failed == 0; ++i) failed = PLXK_add_id_marker(handle, 7, i, "marker");
    if (!told("plxk-markers", failed)) return false;
    PLXK_done(handle, 7);
    return told("plxk-close", PLXK_close(handle)) && checkAt("after-plxk-close", choice);
}

}  // namespace

extern "C" int __lsan_is_turned_off() { return s_inChild ? 1 : 0; }

int main(int argc, char** argv) {
    const int kind = argc >= 4 ? indexOf(c_kindNames, argv[1]) : -1;
    const int setting = argc >= 4 ? indexOf(c_settingNames, argv[2]) : -1;
    if (kind < 0 || setting < 0) {
        std::fprintf(stderr, "usage: %s <pipe|fifo|file> <setting> <folder> <capability>...\n", argv[0]);
        return 2;
    }
    const Choice choice{static_cast<Kind>(kind), static_cast<Setting>(setting)};
    std::setvbuf(stdout, nullptr, _IONBF, 0);
    const fs::path folder = argv[3];
    fs::create_directories(folder);
    const std::vector<std::string> capabilities(argv + 4, argv + argc);
    if (!checkAt("before-first-call", choice)) return fail("before-first-call");
    if (!collect(choice, folder, capabilities)) return fail("collection");
    if (!sample(choice, folder)) return fail("sampling");
    if (!mark(choice, folder)) return fail("markers");
    return 0;
}
