// OS-interface stand-in, process side. The process-control block keeps one
// control thread per collection; its termination signal also cuts the
// sleeps and waits of that thread short, so a stop request ends a long run
// at once.
#include "sysglue_process.h"

#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "process_owned.h"

extern char** environ;

namespace {

struct ControlBlock {
    std::mutex mutex;
    std::condition_variable changed;
    bool terminated = false;
    bool threadEnded = false;
    unsigned int threadStatus = 0;
    unsigned int apiMode = 0;
    GKW_CONTROL_THREAD body = nullptr;
    uint64_t* exitStatus = nullptr;
    std::thread thread;
};

// Never destroyed by a forked child (process_owned.h): its copy holds the parent's
// control thread and a condition variable the parent's threads wait on.
ControlBlock& block() {
    static process_end::LibraryStatic<ControlBlock> s_block;
    return s_block.get();
}

struct Child {
    pid_t pid;
    bool reaped;
};

// Who is told of every child spawned (the driver layer, while it samples).
struct SpawnWatch {
    std::mutex mutex;
    GKW_SPAWN_WATCH watch = nullptr;
};

SpawnWatch& spawnWatch() {
    static process_end::LibraryStatic<SpawnWatch> s_watch;
    return s_watch.get();
}

// The file a name runs: a name with a slash as it stands, any other as the
// search path finds it.
std::string programFile(const char* name) {
    if (std::strchr(name, '/') != nullptr) return name;
    const char* path = std::getenv("PATH");
    const std::string dirs = path != nullptr ? path : "/usr/bin:/bin";
    size_t from = 0;
    while (from <= dirs.size()) {
        const size_t to = std::min(dirs.find(':', from), dirs.size());
        const std::string candidate = (to > from ? dirs.substr(from, to - from) : ".") + "/" + name;
        if (::access(candidate.c_str(), X_OK) == 0) return candidate;
        from = to + 1;
    }
    return name;
}

// The child's program: what it runs now, else (it has ended already) the
// file its name leads to, with every link resolved.
std::string programOf(pid_t child, const char* name) {
    char resolved[PATH_MAX];
    const std::string exe = "/proc/" + std::to_string(child) + "/exe";
    const ssize_t n = ::readlink(exe.c_str(), resolved, sizeof resolved - 1);
    if (n > 0) return std::string(resolved, static_cast<size_t>(n));
    if (::realpath(programFile(name).c_str(), resolved) != nullptr) return resolved;
    return name;
}

// How long a launched program may take to end once asked to terminate.
constexpr auto kTerminationGrace = std::chrono::seconds(3);

// Collects the child once it has ended (options 0 waits for it); its exit
// status, or 128 plus the signal that ended it, goes to the process-control
// block's address. False while it runs or when it cannot be waited for
// (errno tells).
bool reap(Child& c, int options) {
    int status = 0;
    pid_t r;
    do {
        r = ::waitpid(c.pid, &status, options);
    } while (r < 0 && errno == EINTR && options == 0);
    if (r != c.pid) return false;
    c.reaped = true;
    if (block().exitStatus != nullptr) {
        *block().exitStatus = WIFEXITED(status) ? static_cast<uint64_t>(WEXITSTATUS(status))
                                                : static_cast<uint64_t>(128 + WTERMSIG(status));
    }
    return true;
}

std::vector<std::string> splitArguments(const char* text) {
    std::vector<std::string> out;
    if (text == nullptr) return out;
    std::string cur;
    bool inQuotes = false, any = false;
    for (const char* p = text; *p != '\0'; ++p) {
        if (*p == '"') {
            inQuotes = !inQuotes;
            any = true;
        } else if (*p == ' ' && !inQuotes) {
            if (any) out.push_back(cur);
            cur.clear();
            any = false;
        } else {
            cur += *p;
            any = true;
        }
    }
    if (any) out.push_back(cur);
    return out;
}

}  // namespace

extern "C" {

unsigned int GKW_Get_Temp_Directory(char* buffer, unsigned int size) {
    if (buffer == nullptr || size == 0) return EINVAL;
    const char* base = std::getenv("TMPDIR");
    std::string pattern = std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/kapXXXXXX";
    std::vector<char> path(pattern.begin(), pattern.end());
    path.push_back('\0');
    if (::mkdtemp(path.data()) == nullptr) return static_cast<unsigned int>(errno);
    std::string dir = std::string(path.data()) + "/";
    if (dir.size() >= size) {
        ::rmdir(path.data());
        return ERANGE;
    }
    std::memcpy(buffer, dir.c_str(), dir.size() + 1);
    return 0;
}

void GKW_PROC_Sleep(unsigned int ms) {
    ControlBlock& b = block();
    std::unique_lock<std::mutex> lock(b.mutex);
    b.changed.wait_for(lock, std::chrono::milliseconds(ms), [&] { return b.terminated; });
}

unsigned int GKW_Check_Env_Setting(const char*) { return 0; }

GKW_HANDLE GKW_Spawn(const char* path, const char* arguments, int32_t* pid, uint32_t* os_error) {
    const std::vector<std::string> args = splitArguments(arguments);
    std::vector<const char*> vector;
    for (const std::string& a : args) vector.push_back(a.c_str());
    vector.push_back(nullptr);
    return GKW_Spawn_Arguments(path, vector.data(), pid, os_error);
}

GKW_HANDLE GKW_Spawn_Arguments(const char* path, const char* const* arguments, int32_t* pid, uint32_t* os_error) {
    if (path == nullptr || *path == '\0') {
        if (os_error != nullptr) *os_error = EINVAL;
        return GKW_INVALID_HANDLE;
    }
    std::vector<char*> argv{const_cast<char*>(path)};
    for (const char* const* a = arguments; a != nullptr && *a != nullptr; ++a) argv.push_back(const_cast<char*>(*a));
    argv.push_back(nullptr);
    pid_t child = 0;
    const int rc = ::posix_spawnp(&child, path, nullptr, nullptr, argv.data(), environ);
    if (rc != 0) {
        if (os_error != nullptr) *os_error = static_cast<uint32_t>(rc);
        return GKW_INVALID_HANDLE;
    }
    if (pid != nullptr) *pid = child;
    {
        std::lock_guard<std::mutex> lock(spawnWatch().mutex);
        if (spawnWatch().watch != nullptr) spawnWatch().watch(child, programOf(child, path).c_str());
    }
    return new Child{child, false};
}

void GKW_PROC_Set_Spawn_Watch(GKW_SPAWN_WATCH watch) {
    std::lock_guard<std::mutex> lock(spawnWatch().mutex);
    spawnWatch().watch = watch;
}

unsigned int GKW_Terminate_Process(GKW_HANDLE process, int32_t) {
    if (process == nullptr || process == GKW_INVALID_HANDLE) return EINVAL;
    Child* c = static_cast<Child*>(process);
    if (c->reaped) return 0;
    ::kill(c->pid, SIGTERM);
    // A program that ignores the request, or takes too long over it, is
    // killed: the run that launched it must end.
    const auto deadline = std::chrono::steady_clock::now() + kTerminationGrace;
    while (true) {
        errno = 0;
        if (reap(*c, WNOHANG) || (errno != 0 && errno != EINTR)) break;
        if (std::chrono::steady_clock::now() >= deadline) {
            ::kill(c->pid, SIGKILL);
            reap(*c, 0);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return 0;
}

unsigned int GKW_Wait_For_Child_To_Exit(GKW_HANDLE process, unsigned int interruptible) {
    if (process == nullptr || process == GKW_INVALID_HANDLE) return EINVAL;
    Child* c = static_cast<Child*>(process);
    while (!c->reaped) {
        errno = 0;
        if (reap(*c, WNOHANG)) break;
        if (errno != 0 && errno != EINTR) return static_cast<unsigned int>(errno);
        if (interruptible != 0 && GKW_PROC_Termination_Signalled() != 0) break;
        GKW_PROC_Sleep(10);
    }
    return 0;
}

unsigned int GKW_Wait_For_Process_To_Exit(uint32_t pid) {
    while (::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM) {
        if (GKW_PROC_Termination_Signalled() != 0) return 0;
        GKW_PROC_Sleep(20);
    }
    return 0;
}

void GKW_Close_Handle(GKW_HANDLE process) {
    if (process == nullptr || process == GKW_INVALID_HANDLE) return;
    delete static_cast<Child*>(process);
}

void GKW_PROC_Set_Api_Mode(unsigned int api_mode) {
    std::lock_guard<std::mutex> lock(block().mutex);
    block().apiMode = api_mode;
}

void GKW_PROC_Set_Control_Thread(GKW_CONTROL_THREAD body) {
    std::lock_guard<std::mutex> lock(block().mutex);
    block().body = body;
}

unsigned int GKW_Set_Up_Process_Control_Block(uint64_t* exit_status) {
    ControlBlock& b = block();
    std::unique_lock<std::mutex> lock(b.mutex);
    if (b.body == nullptr || b.thread.joinable()) return EBUSY;
    b.terminated = false;
    b.threadEnded = false;
    b.exitStatus = exit_status;
    GKW_CONTROL_THREAD body = b.body;
    b.thread = std::thread([body, &b] {
        const unsigned int status = body(&b);
        std::lock_guard<std::mutex> g(b.mutex);
        b.threadEnded = true;
        b.threadStatus = status;
        b.changed.notify_all();
    });
    if (b.apiMode != 0) return 0;
    // A thread that ends without signalling (nothing to wait for) leaves the
    // collection running until a stop request signals termination. A stop
    // may come while the thread is still starting the collection: the
    // collection ends only once the thread is done (every wait of the thread
    // ends at the termination signal), so nothing it starts outlives the end.
    b.changed.wait(lock, [&] { return b.threadEnded && (b.terminated || b.threadStatus != 31); });
    return 0;
}

void GKW_Signal_Termination(void*) {
    ControlBlock& b = block();
    std::lock_guard<std::mutex> lock(b.mutex);
    b.terminated = true;
    b.changed.notify_all();
}

unsigned int GKW_PROC_Termination_Signalled(void) {
    std::lock_guard<std::mutex> lock(block().mutex);
    return block().terminated ? 1u : 0u;
}

void gkw_Clean_Up_Process_Control_Block(void) {
    ControlBlock& b = block();
    std::thread t;
    {
        std::lock_guard<std::mutex> lock(b.mutex);
        b.terminated = true;
        b.changed.notify_all();
        t = std::move(b.thread);
    }
    if (t.joinable()) t.join();
    std::lock_guard<std::mutex> lock(b.mutex);
    b.exitStatus = nullptr;
    b.terminated = false;
    b.threadEnded = false;
}

void GKW_Get_FileTime(uint32_t* low, uint32_t* high) {
    timespec ts{};
    ::clock_gettime(CLOCK_REALTIME, &ts);
    const uint64_t t = (static_cast<uint64_t>(ts.tv_sec) + 11644473600ull) * 10000000ull +
                       static_cast<uint64_t>(ts.tv_nsec) / 100u;
    if (low != nullptr) *low = static_cast<uint32_t>(t);
    if (high != nullptr) *high = static_cast<uint32_t>(t >> 32);
}

unsigned int GKW_Get_DateTime_And_Tick(void*, uint32_t* tick) {
    timespec ts{};
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    if (tick != nullptr) {
        *tick = static_cast<uint32_t>(static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u);
    }
    return 0;
}

}  // extern "C"
