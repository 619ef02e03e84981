// Exported entry points of the simulated driver-abstraction library. One
// collection per process: preparation records the seed, the sample
// descriptors with the events they sample, the uncore read timer and whether
// sampling starts paused, the start begins the simulated clock (paused or
// running) and a request watcher (requests from
// other processes, an ending signal such as the terminal's interrupt, which
// stops the collection as a stop request does, and the launched
// application, whose process the samples name while it runs), the stop
// writes the run's temporary files for the time it was not paused. The
// ending signals are the driver's for the whole request, so that none ends
// the process half-way through set-up or the trace. Entry points the
// collector binds but never calls answer 0.
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "drv_config.h"
#include "veneer_entries.h"
#include "kap_records.h"
#include "kap_remote_agent.h"
#include "process_owned.h"
#include "qd5_util.h"
#include "sim_buffer.h"
#include "sim_driver_log.h"
#include "sim_profile.h"
#include "sim_records.h"
#include "sim_session.h"
#include "sysglue_process.h"

using namespace kapsim;

namespace {

using StatusFn = void (*)(uint32_t);
using AbnormalFn = uint32_t* (*)(uint32_t, uint32_t);
using ProcessIdFn = int64_t (*)();

// The signals that end a process at their default and that a user or the
// system sends to end a run: the terminal's interrupt (Ctrl-C), a
// termination request (kill, timeout), a closed terminal, and the file-size
// limit a write went past (ulimit -f).
constexpr int kEndingSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGXFSZ};

struct Driver {
    std::mutex mutex;
    bool open = false;
    bool sampling = false;
    bool paused = false;
    bool resumed = false;
    // The collection's end has come (see runControlThread): nothing restarts
    // its sampling. Until the next start.
    bool ending = false;
    uint32_t state = kIdle;
    uint32_t apiMode = 0;
    std::string seed;
    std::vector<SampleDescriptor> descriptors;
    void** callbacks = nullptr;
    GKW_CONTROL_THREAD controlBody = nullptr;  // the collector's control thread
    uint64_t startNs = 0;
    uint64_t spanStartNs = 0;                                // start of the running span, when not paused
    std::vector<std::pair<uint64_t, uint64_t>> spans;        // finished running spans [begin, end)
    std::vector<std::pair<uint64_t, uint32_t>> processes;    // from when on which process runs
    std::vector<SeenProcess> programs;                       // the launched processes' programs
    std::vector<BranchRegister> branchRegisters;             // the core device's branch-record list
    uint32_t uncoreTimerMs = 10;
    uint64_t samples = 0;
    std::vector<uint8_t> cpuMask;    // the CPUs that sample, one byte each; empty: all
    std::vector<uint64_t> captured;  // the samples each CPU's buffer kept
    uint64_t dropped = 0;            // samples each sampling CPU's full buffer dropped
    bool contextSwitches = false;
    bool processorTrace = false;
    bool pausedStart = false;    // the configuration asks for a pause-capable start: sampling starts paused
    void* eventNames = nullptr;  // handed over by continuous profiling
    bool remote = false;         // opened as a remote target
    uint32_t remoteOsId = 0;     // the target's first OS id (its user-module file)
    std::atomic<bool> watching{false};
    std::thread watcher;
    std::vector<PendingRequest> stopsAsked;  // stops and cancels from other processes, until sampling has stopped
    // The ending signals are the driver's (see takeInterrupt); what each
    // had before, and whether it was taken.
    struct Taken {
        bool taken = false;
        bool blocked = false;  // the taking thread had it blocked
        struct sigaction before {};
    } interrupts[std::size(kEndingSignals)];
    bool interruptTaken = false;

    ~Driver() {
        // Code that is unloaded must not stay a signal's handler or be
        // told of spawned programs.
        giveBack();
        GKW_PROC_Set_Spawn_Watch(nullptr);
    }
    void giveBack();
};

// A signal the host had blocked is blocked again before its handling goes
// back, so one that comes now waits for the host (kaprun lets it wait until
// it exits with the request's status).
void Driver::giveBack() {
    sigset_t blocked;
    sigemptyset(&blocked);
    for (size_t i = 0; i < std::size(kEndingSignals); ++i) {
        if (interrupts[i].blocked) sigaddset(&blocked, kEndingSignals[i]);
        interrupts[i].blocked = false;
    }
    ::pthread_sigmask(SIG_BLOCK, &blocked, nullptr);
    for (size_t i = 0; i < std::size(kEndingSignals); ++i) {
        if (interrupts[i].taken) ::sigaction(kEndingSignals[i], &interrupts[i].before, nullptr);
        interrupts[i].taken = false;
    }
    interruptTaken = false;
}

std::atomic<bool> s_interrupted{false};
static_assert(std::atomic<bool>::is_always_lock_free, "the interrupt handler stores without a lock");

void onInterrupt(int) { s_interrupted.store(true); }

// From the collector's first call of a request until it takes its callback
// table back at the request's end (a programmatic host: until its driver
// session ends), an ending signal is noted instead of ending the process:
// during set-up it cancels the collection before it starts, while sampling
// it stops the collection as a stop request does, and while the collection
// ends (trace written, driver session ended, temporary files and folder
// removed) it changes nothing, so a second signal loses no trace and the
// run ends with its own status. A write past the file-size limit then
// fails instead of ending the process, and the trace it was part of is not
// published. A signal the process was told to ignore (a program started in
// the background ignores the interrupt) stays ignored; one the calling
// thread blocks is unblocked for the hold (the threads of the collection
// start from it). Called under the driver's lock.
void takeInterrupt(Driver& d) {
    if (d.interruptTaken) return;
    d.interruptTaken = true;
    s_interrupted.store(false);
    struct sigaction interrupt {};
    interrupt.sa_handler = onInterrupt;
    interrupt.sa_flags = SA_RESTART;
    sigemptyset(&interrupt.sa_mask);
    sigset_t current, taken;
    sigemptyset(&taken);
    ::pthread_sigmask(SIG_BLOCK, nullptr, &current);
    for (size_t i = 0; i < std::size(kEndingSignals); ++i) {
        Driver::Taken& t = d.interrupts[i];
        t.taken = ::sigaction(kEndingSignals[i], nullptr, &t.before) == 0 && t.before.sa_handler != SIG_IGN &&
                  ::sigaction(kEndingSignals[i], &interrupt, nullptr) == 0;
        t.blocked = t.taken && sigismember(&current, kEndingSignals[i]) == 1;
        if (t.blocked) sigaddset(&taken, kEndingSignals[i]);
    }
    // One that came while the host held it blocked is noted now, and counts
    // as one that came at this moment.
    ::pthread_sigmask(SIG_UNBLOCK, &taken, nullptr);
}

void giveBackInterrupt(Driver& d) { d.giveBack(); }

// Status of a start that an interrupt during set-up cancelled (abnormal termination).
constexpr unsigned int kCancelled = 66;

constexpr size_t kVmRecordBytes = 72, kMaxVms = 16, kMaxCpuMapEntries = 64;
// Control blocks: a 1728-byte head, then 136-byte register entries.
constexpr size_t kEcbHead = 1728, kEcbEntry = 136;

// What the simulated driver reads of a control block's register entry.
struct EcbEntry {
    uint8_t type = 0;         // at 0; 4: a counter's data register
    uint16_t event = 0;       // at 2
    uint16_t offset = 0;      // the value's offset in the sample, at 4
    uint16_t descriptor = 0;  // the descriptor of its samples, at 56
    uint16_t flags = 0;       // at 58
};

// Calls visit(const EcbEntry&) for every register entry of the groups'
// control blocks, group by group.
template <typename Visit>
void forEachEcbEntry(void* ecbs, uint32_t groups, Visit visit) {
    auto* const* blocks = static_cast<uint8_t* const*>(ecbs);
    for (uint32_t g = 0; blocks != nullptr && g < groups; ++g) {
        const uint8_t* ecb = blocks[g];
        if (ecb == nullptr) continue;
        uint32_t entries = 0;
        std::memcpy(&entries, ecb + 4, 4);
        for (uint32_t i = 0; i < entries; ++i) {
            const uint8_t* e = ecb + kEcbHead + kEcbEntry * static_cast<size_t>(i);
            EcbEntry entry;
            entry.type = e[0];
            std::memcpy(&entry.event, e + 2, 2);
            std::memcpy(&entry.offset, e + 4, 2);
            std::memcpy(&entry.descriptor, e + 56, 2);
            std::memcpy(&entry.flags, e + 58, 2);
            visit(entry);
        }
    }
}

// A driver reads every control block of the group count it is handed: a
// count beyond the blocks is refused as invalid (22), as the real driver
// would fault reading them.
bool blocksPresent(void* ecbs, uint32_t groups) {
    auto* const* blocks = static_cast<uint8_t* const*>(ecbs);
    for (uint32_t g = 0; g < groups; ++g) {
        if (blocks == nullptr || blocks[g] == nullptr) return false;
    }
    return true;
}

// The process's driver, which a forked child never frees (process_owned.h): the
// child's copy holds the parent's request watcher, a thread the child does not have,
// which it must neither join nor destroy, and the child's end is its own. The child
// gets the ending signals back at once (the parent's run holds them, not the child).
process_end::LibraryStatic<Driver>& holder() {
    static process_end::LibraryStatic<Driver> s_holder;
    return s_holder;
}

void giveBackInChild() { holder().get().giveBack(); }

Driver& driver() {
    static const bool s_handed = ::pthread_atfork(nullptr, nullptr, &giveBackInChild) == 0;
    (void)s_handed;
    return holder().get();
}

uint64_t nowNs() {
    return static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch()).count());
}

uint64_t tscOf(uint64_t ns) {
    return static_cast<uint64_t>(static_cast<unsigned __int128>(ns) * profile().tsc_hz / 1000000000u);
}

void setState(Driver& d, uint32_t state) {
    if (d.state != state) logStateChange(static_cast<uint8_t>(d.state), static_cast<uint8_t>(state));
    d.state = state;
    publishState(state);
}

void sendStatus(Driver& d, unsigned int status) {
    if (d.callbacks != nullptr && d.callbacks[13] != nullptr) reinterpret_cast<StatusFn>(d.callbacks[13])(status);
}

// Whether the collection is ending: its termination is signalled, or its
// end has come and the signal was cleared since. Called under the driver's
// lock, so that what a request then does is decided with it in one step: an
// end that comes meanwhile waits for the lock, and what it does (the end's
// own pause) follows.
bool isEnding(const Driver& d) { return d.ending || GKW_PROC_Termination_Signalled() != 0; }

// The collection's own pause (before a multi-run's next group and its
// start delay) and a programmatic host's: also while ending. A paused start
// (the configuration's pause-capable start) begins paused without one.
// Called under the driver's lock.
unsigned int pauseLocked(Driver& d) {
    if (!d.sampling) return 59;
    if (d.paused) return 58;
    d.paused = true;
    d.spans.emplace_back(d.spanStartNs, nowNs());
    setState(d, kPaused);
    return 0;
}

unsigned int pause(Driver& d) {
    std::lock_guard<std::mutex> lock(d.mutex);
    return pauseLocked(d);
}

// Nothing restarts the sampling of a collection that is ending: the end is
// not sampled. A slow driver is slow before it looks.
unsigned int resume(Driver& d) {
    delayAt("Resume_Sampling");
    std::lock_guard<std::mutex> lock(d.mutex);
    if (!d.sampling) return 59;
    if (isEnding(d)) return kEnding;
    d.resumed = true;
    if (!d.paused) return 0;
    d.paused = false;
    d.spanStartNs = nowNs();
    setState(d, kRunning);
    return 0;
}

// The program a process runs, as the system names it; the profile's module
// when the process is gone already.
std::string programOf(uint32_t pid) {
    char path[4096];
    const ssize_t n = ::readlink(("/proc/" + std::to_string(pid) + "/exe").c_str(), path, sizeof path - 1);
    return n > 0 ? std::string(path, static_cast<size_t>(n)) : profile().module_path;
}

// Notes that a process runs from now on, and its program. Called under the
// driver's lock.
void noteRunning(Driver& d, uint32_t pid, const std::string& program) {
    if (d.processes.empty() || d.processes.back().second != pid) d.processes.emplace_back(nowNs(), pid);
    const bool known =
        std::any_of(d.programs.begin(), d.programs.end(), [&](const SeenProcess& p) { return p.pid == pid; });
    if (pid != static_cast<uint32_t>(::getpid()) && !known) d.programs.push_back({pid, program});
}

// Notes the process that runs from now on: the launched application while
// there is one (the collector's callback names it), else this process.
void noteProcess(Driver& d) {
    int64_t app = -1;
    if (d.callbacks != nullptr && d.callbacks[4] != nullptr) app = reinterpret_cast<ProcessIdFn>(d.callbacks[4])();
    const uint32_t pid = static_cast<uint32_t>(app >= 0 ? app : ::getpid());
    std::lock_guard<std::mutex> lock(d.mutex);
    const bool known =
        std::any_of(d.programs.begin(), d.programs.end(), [&](const SeenProcess& p) { return p.pid == pid; });
    noteRunning(d, pid, known || pid == static_cast<uint32_t>(::getpid()) ? std::string() : programOf(pid));
}

// A program launched while the collection samples runs from its start,
// however soon it ends: the watcher may never see it running.
void onSpawn(int32_t pid, const char* program) {
    Driver& d = driver();
    std::lock_guard<std::mutex> lock(d.mutex);
    if (d.sampling && pid > 0) noteRunning(d, static_cast<uint32_t>(pid), program != nullptr ? program : "");
}

// The sampling moments of the running spans, one sampling period apart,
// with the process that ran at each; at least one. A CPU's buffer holds the
// profile's number of samples: the moments past it are dropped and only
// counted, in *dropped (per sampling CPU: every CPU samples the same moments).
std::vector<SampleTime> sampleMoments(const Driver& d, uint64_t periodNs, uint64_t* dropped) {
    const BufferFill fill = fillBuffer(d.spans, periodNs, std::max<size_t>(1, profile().buffer_samples));
    *dropped = fill.dropped;
    std::vector<SampleTime> moments;
    size_t process = 0;
    for (const uint64_t t : fill.kept) {
        while (process + 1 < d.processes.size() && d.processes[process + 1].first <= t) ++process;
        const uint32_t pid = d.processes.empty() ? static_cast<uint32_t>(::getpid()) : d.processes[process].second;
        moments.push_back({tscOf(t), pid});
    }
    if (moments.empty()) moments.push_back({tscOf(d.startNs), static_cast<uint32_t>(::getpid())});
    return moments;
}

// The uncore read times of the running spans, one timer interval apart.
std::vector<uint64_t> uncoreReads(const Driver& d) {
    const uint64_t intervalNs = uint64_t{std::max<uint32_t>(1, d.uncoreTimerMs)} * 1000000u;
    std::vector<uint64_t> reads;
    for (const auto& span : d.spans) {
        for (uint64_t t = span.first + intervalNs; t <= span.second; t += intervalNs) reads.push_back(tscOf(t));
    }
    return reads;
}

// A pause, resume, flush or mark from another process; its status. One
// that meets a collection already ending gets kEnding and changes nothing.
unsigned int serve(Driver& d, const std::string& request) {
    if (request == "resume") {
        const unsigned int status = resume(d);
        if (status == 0) sendStatus(d, 57);
        return status;
    }
    unsigned int status = 0;
    {
        std::lock_guard<std::mutex> lock(d.mutex);
        if (isEnding(d)) return kEnding;
        if (request == "pause") status = pauseLocked(d);
    }
    if (request == "pause" && status == 0) sendStatus(d, 58);
    if (request == "flush") sendStatus(d, 193);
    if (request == "mark" || request == "mark-off") logEntry(5, kMessage, "vnr_mark", 500, request.c_str());
    return status;
}

// Serves the requests other processes leave in the session directory; each
// is answered once the collection has acted on it. A stop, a cancel or an
// ending signal signals the collection's termination; from then on, and once
// the collection ends by itself, sampling has stopped for good: further
// stops and cancels are answered with the first once sampling has stopped
// (a cancel still discards the trace until then), and a pause, resume,
// flush or mark gets kEnding and changes nothing.
void watch(Driver& d) {
    bool stopped = false;  // this watcher signalled the termination
    auto stop = [&](const char* why) {
        logEntry(4, kMessage, "vnr_async_stop", 310, why);
        if (!stopped) sendStatus(d, 59);
        stopped = true;
        GKW_Signal_Termination(nullptr);
    };
    while (d.watching.load()) {
        noteProcess(d);
        if (s_interrupted.load() && !stopped) stop("interrupt");
        PendingRequest r = takeRequest();
        if (r.name == "stop" || r.name == "cancel") {
            if (r.name == "cancel" && d.callbacks != nullptr && d.callbacks[2] != nullptr) {
                reinterpret_cast<AbnormalFn>(d.callbacks[2])(1, 1);
            }
            {
                // Answered once sampling has stopped (VENEER_Stop_Sampling).
                r.keep();
                std::lock_guard<std::mutex> lock(d.mutex);
                d.stopsAsked.push_back(r);
            }
            stop(r.name.c_str());
        } else if (!r.name.empty()) {
            r.answer(serve(d, r.name));
        }
        if (r.name.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

// The watcher is taken out under the lock, so a stop never misses one that a
// start is creating; a watcher that stops its own session just ends its loop.
void stopWatcher(Driver& d) {
    std::thread ending;
    {
        std::lock_guard<std::mutex> lock(d.mutex);
        d.watching.store(false);
        ending = std::move(d.watcher);
    }
    if (!ending.joinable()) return;
    if (ending.get_id() == std::this_thread::get_id()) {
        ending.detach();
    } else {
        ending.join();
    }
}

// The stops and cancels other processes asked for have been acted on: the
// collection no longer samples. Called under the driver's lock.
void answerStops(Driver& d) {
    for (const PendingRequest& r : d.stopsAsked) r.answer(0);
    d.stopsAsked.clear();
}

// The collection's control thread: the collector's body, and then the
// collection's end. A body with nothing to wait for returns at once and the
// collection runs on until its termination is signalled; once it is, the
// collection is ending for good. That stays so after the signal is cleared
// and until the driver has stopped sampling: a programmatic stop ends this
// thread and clears the signal before it stops the driver.
unsigned int runControlThread(void* handle) {
    Driver& d = driver();
    GKW_CONTROL_THREAD body = nullptr;
    {
        std::lock_guard<std::mutex> lock(d.mutex);
        body = d.controlBody;
    }
    const unsigned int status = body != nullptr ? body(handle) : 0;
    while (GKW_PROC_Termination_Signalled() == 0) GKW_PROC_Sleep(1000);
    std::lock_guard<std::mutex> lock(d.mutex);
    d.ending = true;
    return status;
}

bool ourSession(Driver& d) {
    std::lock_guard<std::mutex> lock(d.mutex);
    return d.sampling;
}

// An injected preparation fault; a refused register (228) names itself in
// the register-check record: programming type at 4, first key at 8,
// second key at 16.
unsigned int prepareFault(const char* entry, void* regcheck) {
    const uint32_t f = fault(entry);
    if (f == 228 && regcheck != nullptr) {
        const RefusedRegister& r = profile().refused_register;
        auto* rec = static_cast<uint8_t*>(regcheck);
        std::memcpy(rec + 4, &r.type, 4);
        std::memcpy(rec + 8, &r.key1, 8);
        std::memcpy(rec + 16, &r.key2, 4);
    }
    return f;
}

}  // namespace

#define VENEER_FAULT(name)                                   \
    do {                                                     \
        delayAt(name);                                       \
        if (const uint32_t f_ = fault(name)) return f_;      \
    } while (0)

extern "C" {

unsigned int VENEER_Open_Driver(void) {
    VENEER_FAULT("Open_Driver");
    logEntry(7, kEntering, "vnr_open_driver", 40, "");
    Driver& d = driver();
    std::lock_guard<std::mutex> lock(d.mutex);
    d.open = true;
    logEntry(7, kLeaving, "vnr_open_driver", 52, "");
    return 0;
}

unsigned int VENEER_Close_Driver(void) {
    delayAt("Close_Driver");
    Driver& d = driver();
    std::lock_guard<std::mutex> lock(d.mutex);
    d.open = false;
    d.remote = false;
    return 0;
}

unsigned int VENEER_Version(void) { return fault("Version") != 0 ? 0u : profile().driver_version; }
unsigned int VENEER_Check_Compatibility(void) {
    VENEER_FAULT("Check_Compatibility");
    return 0;
}
unsigned int VENEER_Check_PCL(void) {
    VENEER_FAULT("Check_PCL");
    return 0;
}

// The collector hands its table over at the start of a request and takes
// it back (null) at the request's very end, after the run's temporary files
// and folder are gone: the ending signals are the driver's in between, so
// none ends the process while a run is ending, and a signal then changes
// nothing (a command line's run ends with its own status).
// A slow hand-back is slow once the signals are back.
unsigned int VENEER_Set_Callback_Table(void** table) {
    if (table != nullptr) delayAt("Set_Callback_Table");
    Driver& d = driver();
    {
        std::lock_guard<std::mutex> lock(d.mutex);
        d.callbacks = table;
        d.controlBody = table != nullptr ? reinterpret_cast<GKW_CONTROL_THREAD>(table[0]) : nullptr;
        if (table != nullptr) {
            takeInterrupt(d);
        } else {
            giveBackInterrupt(d);
        }
    }
    GKW_PROC_Set_Control_Thread(table != nullptr ? runControlThread : nullptr);
    if (table == nullptr) delayAt("Set_Callback_Table");
    return 0;
}

// A driver that cannot be opened answers no set-up query either.
unsigned int VENEER_Get_Drv_Setup_Info(void* record) {
    VENEER_FAULT("Open_Driver");
    VENEER_FAULT("Get_Drv_Setup_Info");
    if (record == nullptr) return 22;
    std::memset(record, 0, sizeof(DRV_SETUP_INFO));
    static_cast<DRV_SETUP_INFO*>(record)->bits = profile().setup_bits;
    return 0;
}

unsigned int VENEER_Get_Num_Cores(uint32_t* cores) {
    VENEER_FAULT("Get_Num_Cores");
    if (cores == nullptr) return 22;
    *cores = profile().cpus;
    return 0;
}

unsigned int VENEER_Check_Fd_Limit(uint32_t) { return 0; }

unsigned int VENEER_Get_CPU_Signature(uint64_t* signature, uint32_t) {
    VENEER_FAULT("Get_CPU_Signature");
    if (signature == nullptr) return 22;
    *signature = profile().signature;
    return 0;
}

void* VENEER_Get_Sys_Config(uint32_t* size) { return fault("Get_Sys_Config") != 0 ? nullptr : buildSysConfig(size); }

void* VENEER_Get_Perf_Capab(uint32_t) {
    auto* rec = static_cast<KAP_PERF_CAPAB_INFO*>(std::calloc(1, sizeof(KAP_PERF_CAPAB_INFO)));
    if (rec != nullptr) rec->value = 0x5;  // LBR format 5
    return rec;
}

unsigned int VENEER_Get_Platform_Info(uint32_t*, uint32_t, uint8_t* platform_data) {
    VENEER_FAULT("Get_Platform_Info");
    if (platform_data == nullptr) return 22;
    platform_data[1] = 1;
    platform_data[16] = 1;
    const uint64_t index = 0;
    std::memcpy(platform_data + 8, &index, sizeof index);
    return 0;
}

// Answers each claimed entry of the scan buffer: the machine's uncore CMS
// device (when the profile has one) has its units on every package; any
// other kind has none.
unsigned int VENEER_Get_Uncore_Topology(void* topology, uint32_t size) {
    VENEER_FAULT("Get_Uncore_Topology");
    if (topology == nullptr) return 22;
    const Uncore& u = profile().uncore;
    auto* entries = static_cast<KAP_UNCORE_TOPOLOGY_ENTRY*>(topology);
    for (uint32_t i = 0; i < size / KAP_UNCORE_TOPOLOGY_ENTRY_SIZE; ++i) {
        KAP_UNCORE_TOPOLOGY_ENTRY& e = entries[i];
        if (e.requested == 0) continue;
        e.scanned = 1;
        const bool ours = u.present && e.platform_id == u.platform_id && std::strncmp(e.pmu_name, "cms", sizeof e.pmu_name) == 0;
        e.units = ours ? u.units : 0;
    }
    return 0;
}
unsigned int VENEER_Get_PMT_Topology(void*) { return 0; }

unsigned int VENEER_Set_Num_Devices(uint32_t) { return 0; }
unsigned int VENEER_Set_Api_Mode(uint32_t mode) {
    driver().apiMode = mode;
    return 0;
}
unsigned int VENEER_Set_Api_Output_Type(uint32_t) { return 0; }

unsigned int VENEER_Prepare_For_Start_Init(DRV_CONFIG_NODE* cfg, uint32_t* cpus, uint32_t n_desc, EVENT_DESC_NODE_S** desc,
                                           void*, uint32_t, uint32_t, uint32_t, void*, void* ipt_config) {
    VENEER_FAULT("Prepare_For_Start_Init");
    Driver& d = driver();
    std::lock_guard<std::mutex> lock(d.mutex);
    d.seed = cfg != nullptr && cfg->seed_name != nullptr ? cfg->seed_name : "";
    d.contextSwitches = cfg != nullptr && (cfg->flags & DRV_CONFIG_FLAG_CONTEXT_SWITCH) != 0;
    d.pausedStart = cfg != nullptr && (cfg->flags & DRV_CONFIG_FLAG_PAUSE_CAPABLE) != 0;
    d.processorTrace = ipt_config != nullptr;
    d.uncoreTimerMs = cfg != nullptr && (cfg->uncore_settings & 0xFFFFu) != 0 ? cfg->uncore_settings & 0xFFFFu : 10;
    d.descriptors.clear();
    d.branchRegisters.clear();
    d.cpuMask.clear();
    d.captured.clear();
    d.dropped = 0;
    for (uint32_t i = 0; desc != nullptr && i < n_desc; ++i) {
        if (desc[i] == nullptr) continue;
        SampleDescriptor sd{i, desc[i]->layout.size};
        sd.branchStart = desc[i]->layout.branch_start;
        sd.callstackStart = desc[i]->layout.callstack_start;
        sd.callstackDepth = desc[i]->layout.callstack_depth;
        d.descriptors.push_back(sd);
    }
    if (cpus != nullptr) *cpus = profile().cpus;
    logEntry(7, kMessage, "vnr_prepare_init", 120, "prepared");
    return 0;
}

// The core control blocks name, on their counter entries, the event (at 2)
// and the descriptor of its samples (at 56); the trigger counter (flag
// 0x80) names the event a descriptor's samples are taken for.
unsigned int VENEER_Prepare_For_Start(void*, void*, void* ecbs, uint32_t, const void* lbr, uint32_t, uint32_t groups,
                                      void* regcheck) {
    delayAt("Prepare_For_Start");
    if (const uint32_t f = prepareFault("Prepare_For_Start", regcheck)) return f;
    if (!blocksPresent(ecbs, groups)) return 22;
    Driver& d = driver();
    std::lock_guard<std::mutex> lock(d.mutex);
    if (const auto* list = static_cast<const QD5_LBR_LIST*>(lbr)) {
        const uint32_t used = std::min<uint32_t>(list->num_slots, static_cast<uint32_t>(std::size(list->slots)));
        d.branchRegisters.clear();
        for (uint32_t i = 1; i < used; ++i) {
            if (list->slots[i].kind != 0) d.branchRegisters.push_back({list->slots[i].kind, list->slots[i].index});
        }
    }
    std::vector<bool> named(d.descriptors.size(), false);
    for (const uint16_t wanted : {uint16_t{0x80}, uint16_t{0}}) {
        forEachEcbEntry(ecbs, groups, [&](const EcbEntry& e) {
            if (e.type != 4 || (e.flags & wanted) != wanted) return;
            for (size_t k = 0; k < d.descriptors.size(); ++k) {
                if (d.descriptors[k].index != e.descriptor || named[k]) continue;
                d.descriptors[k].event = e.event;
                named[k] = true;
            }
        });
    }
    return 0;
}
// The uncore control blocks name the descriptors of their timer-read
// counts on their described data entries (a sample offset, no interrupt-read
// flag): those records go to the uncore files.
unsigned int VENEER_Prepare_For_Start_UNC(void*, void*, void* ecbs, uint32_t, uint32_t, uint32_t groups, uint32_t,
                                          void* regcheck) {
    if (const uint32_t f = prepareFault("Prepare_For_Start_UNC", regcheck)) return f;
    if (!blocksPresent(ecbs, groups)) return 22;
    Driver& d = driver();
    std::lock_guard<std::mutex> lock(d.mutex);
    forEachEcbEntry(ecbs, groups, [&](const EcbEntry& e) {
        if (e.type != 4 || e.offset == 0 || (e.flags & 0x400u) != 0) return;
        for (SampleDescriptor& sd : d.descriptors) {
            if (sd.index == e.descriptor) sd.uncore = true;
        }
    });
    return 0;
}
// Only the CPUs of the mask sample.
unsigned int VENEER_Set_Up_Cpu_Mask(void* mask, uint32_t cpus, uint32_t*, void*) {
    Driver& d = driver();
    std::lock_guard<std::mutex> lock(d.mutex);
    const auto* bytes = static_cast<const uint8_t*>(mask);
    d.cpuMask.assign(bytes, bytes == nullptr ? bytes : bytes + cpus);
    return 0;
}

// Record of 72 bytes: u32 VM count at 0, the VMs' OS ids from byte 8.
unsigned int VENEER_Get_Num_Of_VMs(void* record) {
    VENEER_FAULT("Get_Num_Of_VMs");
    if (record == nullptr) return 22;
    auto* r = static_cast<uint8_t*>(record);
    std::memset(r, 0, kVmRecordBytes);
    const auto& vms = profile().vms;
    const uint32_t n = static_cast<uint32_t>(std::min<size_t>(vms.size(), kMaxVms));
    std::memcpy(r, &n, 4);
    for (uint32_t i = 0; i < n; ++i) std::memcpy(r + 8 + 4 * i, &vms[i].os_id, 4);
    return 0;
}

// Record of 2,056 bytes: the VM's OS id in the first word (input), the
// entry count in the second, 32-byte entries from byte 8 with OS id, vCPU
// and pCPU at bytes 8, 12 and 16 of each entry.
unsigned int VENEER_Get_Cpu_Map_Info(void* record) {
    VENEER_FAULT("Get_Cpu_Map_Info");
    if (record == nullptr) return 22;
    auto* r = static_cast<uint8_t*>(record);
    uint32_t osId = 0;
    std::memcpy(&osId, r, 4);
    uint32_t n = 0;
    for (const VirtualMachine& vm : profile().vms) {
        if (vm.os_id != osId) continue;
        for (const auto& cpu : vm.cpus) {
            if (n == kMaxCpuMapEntries) break;
            uint8_t* e = r + 8 + 32 * n++;
            std::memset(e, 0, 32);
            const uint32_t words[3] = {osId, cpu.first, cpu.second};
            std::memcpy(e + 8, words, sizeof words);
        }
        break;
    }
    std::memcpy(r + 4, &n, 4);
    return 0;
}

// Continuous profiling hands the run's event names over; the driver owns
// the array from here on (the names themselves belong to the collector).
unsigned int VENEER_Set_Event_Names(void* names, uint32_t, uint32_t, uint32_t, uint32_t, void*) {
    Driver& d = driver();
    std::lock_guard<std::mutex> lock(d.mutex);
    std::free(d.eventNames);
    d.eventNames = names;
    return 0;
}

unsigned int VENEER_Init_PMU(uint64_t, uint32_t) {
    VENEER_FAULT("Init_PMU");
    return 0;
}

unsigned int VENEER_Start_Sampling(void) {
    VENEER_FAULT("Start_Sampling");
    Driver& d = driver();
    if (s_interrupted.load()) {
        // Interrupted during set-up: the collection is cancelled before it starts.
        logEntry(4, kMessage, "vnr_start_sampling", 200, "interrupted");
        if (d.callbacks != nullptr && d.callbacks[2] != nullptr) reinterpret_cast<AbnormalFn>(d.callbacks[2])(1, 1);
        return kCancelled;
    }
    // Before the running state is visible to a stop, which ends the watch.
    GKW_PROC_Set_Spawn_Watch(onSpawn);
    {
        std::lock_guard<std::mutex> lock(d.mutex);
        if (d.sampling) return 22;
        d.sampling = true;
        d.paused = d.pausedStart;
        d.resumed = false;
        d.ending = false;
        d.startNs = nowNs();
        d.spanStartNs = d.startNs;
        d.spans.clear();
        d.dropped = 0;
        d.processes.clear();
        d.programs.clear();
        dropRequests();
        takeInterrupt(d);
        // The watcher exists before the running state is visible to a stop.
        d.watching.store(true);
        d.watcher = std::thread(watch, std::ref(d));
        setState(d, d.paused ? kPaused : kRunning);
    }
    return 0;
}

unsigned int VENEER_Get_Time_Stamp(uint32_t n, uint64_t* out) {
    delayAt("Get_Time_Stamp");
    const uint64_t t = tscOf(nowNs());
    for (uint32_t i = 0; out != nullptr && i < n; ++i) out[i] = t;
    return 0;
}

// The remote agent's threads as 48-byte records: thread id, name from byte
// 8, process id at byte 40. A local driver reports none.
unsigned int VENEER_Get_Thread_Info(uint32_t* count, void** info) {
    if (count == nullptr || info == nullptr) return 22;
    *count = 0;
    *info = nullptr;
    Driver& d = driver();
    std::lock_guard<std::mutex> lock(d.mutex);
    const auto& threads = profile().remote_target.threads;
    if (!d.remote || threads.empty()) return 0;
    auto* records = static_cast<uint8_t*>(std::calloc(threads.size(), 48));
    if (records == nullptr) return 26;
    for (size_t i = 0; i < threads.size(); ++i) {
        uint8_t* r = records + 48 * i;
        std::memcpy(r, &threads[i].tid, 4);
        std::strncpy(reinterpret_cast<char*>(r + 8), threads[i].name.c_str(), 31);
        std::memcpy(r + 40, &threads[i].pid, 4);
    }
    *count = static_cast<uint32_t>(threads.size());
    *info = records;
    return 0;
}

unsigned int VENEER_Get_Driver_State(uint32_t* state) {
    VENEER_FAULT("Get_Driver_State");
    if (state == nullptr) return 22;
    Driver& d = driver();
    std::lock_guard<std::mutex> lock(d.mutex);
    *state = d.sampling ? d.state : readState();
    return 0;
}

unsigned int VENEER_Pause_Sampling(uint32_t) {
    Driver& d = driver();
    if (ourSession(d)) return pause(d);
    return postRequest("pause");
}
unsigned int VENEER_Resume_Sampling(uint32_t) {
    Driver& d = driver();
    if (ourSession(d)) return resume(d);
    return postRequest("resume");
}
unsigned int VENEER_Pause_Sampling_Direct(uint32_t) { return pause(driver()); }
unsigned int VENEER_Resume_Sampling_Direct(uint32_t) { return resume(driver()); }
unsigned int VENEER_Flush_Sampling(void) {
    Driver& d = driver();
    if (ourSession(d)) return 0;
    return postRequest("flush");
}
unsigned int VENEER_Flush_Sampling_Direct(uint32_t) { return ourSession(driver()) ? 0 : 59; }
unsigned int VENEER_Switch_Groups(void) {
    logEntry(7, kMessage, "vnr_switch_groups", 400, "");
    return 0;
}

unsigned int VENEER_Async_Stop_Sampling(uint32_t, uint32_t) {
    Driver& d = driver();
    if (ourSession(d)) {
        GKW_Signal_Termination(nullptr);
        return 0;
    }
    return postRequest("stop");
}

unsigned int VENEER_Async_Cancel_Sampling(uint32_t, uint32_t) {
    Driver& d = driver();
    if (ourSession(d)) {
        if (d.callbacks != nullptr && d.callbacks[2] != nullptr) reinterpret_cast<AbnormalFn>(d.callbacks[2])(1, 1);
        GKW_Signal_Termination(nullptr);
        return 0;
    }
    return postRequest("cancel");
}

unsigned int VENEER_Stop_Sampling(uint32_t) {
    Driver& d = driver();
    stopWatcher(d);
    GKW_PROC_Set_Spawn_Watch(nullptr);
    {
        std::lock_guard<std::mutex> lock(d.mutex);
        if (!d.sampling) return 0;
        d.sampling = false;
        if (!d.paused) d.spans.emplace_back(d.spanStartNs, nowNs());
        const std::vector<SampleTime> moments =
            sampleMoments(d, 1000000000u / std::max<uint32_t>(1, profile().samples_per_second), &d.dropped);
        const std::string userModules = d.remote ? "o" + std::to_string(d.remoteOsId) + "_user.mod" : "user.mod";
        d.captured =
            writeSampleFiles(d.seed, d.descriptors, d.branchRegisters, moments, d.cpuMask, d.programs, userModules);
        d.samples = 0;
        for (const uint64_t kept : d.captured) d.samples += kept;
        writeUncoreFiles(d.seed, d.descriptors, uncoreReads(d));
        if (d.contextSwitches) writeSidebandFiles(d.seed, moments);
        if (d.processorTrace) writeProcessorTraceFiles(d.seed, tscOf(d.startNs));
        setState(d, kStopped);
        answerStops(d);
    }
    // Slow after sampling has stopped, before the trace is written.
    delayAt("Stop_Sampling");
    return 0;
}

unsigned int VENEER_Check_Resume_Received(void) { return driver().resumed ? 1u : 0u; }
unsigned int VENEER_Wait_for_IPC_Thread(void) { return 0; }
unsigned int VENEER_Wait_for_Timer_Thread(void) { return 0; }

void* VENEER_Get_CPU_Skew(uint32_t cores) { return std::calloc(cores == 0 ? 1 : cores, sizeof(int64_t)); }
void* VENEER_Get_Freq(void) {
    delayAt("Get_Freq");
    return buildFrequencies();
}
void* VENEER_Get_Software_Info(uint32_t*) {
    auto* info = static_cast<char*>(buildSoftwareInfo());
    Driver& d = driver();
    std::lock_guard<std::mutex> lock(d.mutex);
    if (info != nullptr && d.remote) {
        // The target answers with its own name and address.
        std::memset(info + 64, 0, 128);
        std::strncpy(info + 64, profile().remote_target.host_name.c_str(), 63);
        std::strncpy(info + 128, profile().remote_target.address.c_str(), 63);
    }
    return info;
}

unsigned int VENEER_Get_Number_Of_Samples(uint64_t* samples) {
    if (samples == nullptr) return 22;
    *samples = driver().samples;
    return 0;
}

// One entry per sampling CPU whose full buffer dropped samples, with what
// its buffer kept, as many as the record has room for; an injected
// "dropped_samples" fault adds to the first sampling CPU's count.
unsigned int VENEER_Get_Sample_Drop_Info(uint8_t* record) {
    if (record == nullptr) return 22;
    uint32_t room = 0;
    std::memcpy(&room, record, 4);
    room = std::min<uint32_t>(room, 20);
    Driver& d = driver();
    std::lock_guard<std::mutex> lock(d.mutex);
    uint64_t injected = fault("dropped_samples");
    uint32_t n = 0;
    for (uint32_t c = 0; c < profile().cpus && n < room; ++c) {
        if (!samplesOn(d.cpuMask, c)) continue;
        const uint64_t dropped = std::min<uint64_t>(d.dropped + injected, UINT32_MAX);
        injected = 0;
        if (dropped == 0) continue;
        const uint64_t captured = c < d.captured.size() ? std::min<uint64_t>(d.captured[c], UINT32_MAX) : 0;
        const uint32_t entry[4] = {0, c, static_cast<uint32_t>(captured), static_cast<uint32_t>(dropped)};
        std::memcpy(record + 4 + 16 * n, entry, sizeof entry);
        ++n;
    }
    std::memcpy(record, &n, 4);
    return 0;
}

unsigned int VENEER_Terminate(void) {
    Driver& d = driver();
    stopWatcher(d);
    GKW_PROC_Set_Spawn_Watch(nullptr);
    std::lock_guard<std::mutex> lock(d.mutex);
    d.sampling = false;
    answerStops(d);
    std::free(d.eventNames);
    d.eventNames = nullptr;
    setState(d, kIdle);
    clearSession();
    // A programmatic host gets its signals back when its session ends; a
    // request of the command line keeps them held until its very end.
    if (d.apiMode != 0) giveBackInterrupt(d);
    return 0;
}

unsigned int VENEER_Cleanup(void) { return 0; }

int VENEER_Create_Marker(const char* name) {
    if (name == nullptr) return -1;
    logEntry(5, kMessage, "vnr_create_marker", 500, name);
    return static_cast<int>(std::strlen(name) % 1000) + 1;
}
int VENEER_Get_Marker_ID(const char* name) { return VENEER_Create_Marker(name); }
unsigned int VENEER_Mark_Sampling(int) {
    if (ourSession(driver())) return 0;
    return postRequest("mark");
}
unsigned int VENEER_Mark_Off_Sampling(int) {
    if (ourSession(driver())) return 0;
    return postRequest("mark-off");
}

unsigned int VENEER_Reserve_PMU(void) { return 0; }
unsigned int VENEER_Release_PMU(void) { return 0; }

unsigned int VENEER_Control_Driver_Log(uint8_t* record) {
    VENEER_FAULT("Control_Driver_Log");
    return controlLog(record);
}

unsigned int VENEER_Get_Driver_Log(uint8_t* buffer, uint32_t size) {
    VENEER_FAULT("Get_Driver_Log");
    if (buffer == nullptr) return 22;
    const std::vector<uint8_t> image = logImage();
    std::memset(buffer, 0, size);
    std::memcpy(buffer, image.data(), std::min<size_t>(size, image.size()));
    return 0;
}

// A remote target answers only at the profile's address (and port, when
// both name one); its agent record is filled and the driver opened.
unsigned int VENEER_Open_Driver_Target(const char* address, const char* port, const char*, uint32_t, uint32_t,
                                       void* record) {
    VENEER_FAULT("Open_Driver_Target");
    const RemoteTarget& t = profile().remote_target;
    const bool portMatches = port == nullptr || t.port.empty() || t.port == port;
    if (!t.present || address == nullptr || t.address != address || !portMatches || record == nullptr) return 87;
    auto* agent = static_cast<KAP_REMOTE_AGENT*>(record);
    std::memset(agent, 0, sizeof *agent);
    agent->cpu_count = profile().cpus;
    agent->flags = static_cast<uint8_t>(t.flags);
    std::copy(std::begin(t.cpu_id), std::end(t.cpu_id), agent->cpu_id);
    agent->reference_frequency = t.reference_frequency;
    std::strncpy(agent->os_text, t.os_text.c_str(), sizeof agent->os_text - 1);
    for (const RemoteOs& os : t.os) {
        if (agent->os_count == KAP_REMOTE_MAX_OS) break;
        KAP_REMOTE_OS& e = agent->os[agent->os_count++];
        e.os_id = os.os_id;
        e.os_family = os.os_family;
        std::strncpy(e.sysname, os.sysname.c_str(), sizeof e.sysname - 1);
        std::strncpy(e.release, os.release.c_str(), sizeof e.release - 1);
        std::strncpy(e.version, os.version.c_str(), sizeof e.version - 1);
    }
    Driver& d = driver();
    std::lock_guard<std::mutex> lock(d.mutex);
    d.open = true;
    d.remoteOsId = agent->os_count > 0 ? agent->os[0].os_id : 0;
    d.remote = true;
    return 0;
}

unsigned int VENEER_Close_Driver_Target(void*) { return VENEER_Close_Driver(); }

unsigned int VENEER_Set_OSID_Target(uint32_t index, uint32_t os_id) {
    Driver& d = driver();
    std::lock_guard<std::mutex> lock(d.mutex);
    if (index == 0) d.remoteOsId = os_id;
    return 0;
}

// Bound by the collector, never called.
unsigned int VENEER_Get_Block_Ctrl_C(void) { return 0; }
unsigned int VENEER_Get_Callback_Table(void) { return 0; }
unsigned int VENEER_Get_Number_Of_Core_Counters(void) { return 0; }
unsigned int VENEER_Get_Platform_Topology(void) { return 0; }
unsigned int VENEER_Get_TSC_Freq(void) { return 0; }
unsigned int VENEER_Get_Uncore_Discovery_Tables(void) { return 0; }
unsigned int VENEER_Num_CPUs(void) { return 0; }
unsigned int VENEER_Read_ACPI_Info(void) { return 0; }
unsigned int VENEER_Read_MSR(void) { return 0; }
unsigned int VENEER_Read_SMBIOS_Info(void) { return 0; }
unsigned int VENEER_Set_Target_Pid_List(void) { return 0; }
unsigned int VENEER_Set_Target_Tid_List(void) { return 0; }
unsigned int VENEER_Set_Thread_Name(void) { return 0; }

}  // extern "C"
