#include "base/temp_paths.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <random>
#include <system_error>

#include "utils/output_file.h"

namespace pwr {

namespace {

// Fixed storage: the handler reads it without allocating or locking. A slot's state tells
// in its low bits whether it is free, being changed or holds a path to remove for the
// process that registered it (a child forked without exec inherits the slots, never the
// files), and above them how often it was taken. The owner and the path are written only
// while the slot is being changed, and every field is an atomic: a handler on any thread
// copies them and keeps the copy only where the state was the same before and after, so a
// slot let go and taken again as it reads is read afresh, never half of each path.
constexpr int c_slots = 1024;
constexpr size_t c_pathBytes = 4096;
constexpr uint32_t c_free = 0;
constexpr uint32_t c_changing = 1;
constexpr uint32_t c_holds = 2;
constexpr uint32_t c_phaseMask = 3;
constexpr uint32_t c_taken = 4;
struct Slot {
    std::atomic<uint32_t> state{c_free};
    std::atomic<pid_t> owner{0};
    std::atomic<char> path[c_pathBytes];
};
Slot s_slots[c_slots];
std::atomic<int> s_used{0};

// Async-signal-safe: copies the registration `slot` holds into `owner` and `path`; false
// when it holds none. The field loads acquire what the taking thread released, so a copy
// that met a later registration's writes finds the state changed after it.
bool readSlot(const Slot& slot, pid_t& owner, char (&path)[c_pathBytes]) {
    for (;;) {
        const uint32_t before = slot.state.load(std::memory_order_acquire);
        if ((before & c_phaseMask) != c_holds) {
            return false;
        }
        for (size_t i = 0; i < c_pathBytes; ++i) {
            path[i] = slot.path[i].load(std::memory_order_acquire);
            if (path[i] == '\0') break;
        }
        owner = slot.owner.load(std::memory_order_acquire);
        if (slot.state.load(std::memory_order_relaxed) == before) {
            return true;
        }
    }
}

// The signals that end a process at their default action and that a user meets without
// a fault in the process: Ctrl-C, Ctrl-\, kill, a closed terminal, the shell's file-size
// and CPU-time limits (ulimit -f, ulimit -t) and a reader that went away (a pipe into
// head). Signals of a fault (SIGSEGV, SIGABRT, ...) are left to whatever reports it.
constexpr int c_fatalSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGXFSZ, SIGXCPU, SIGPIPE};

// A module that cannot link the engine (a collector plug-in of the telemetry library)
// compiles its own copy of this registry, so one process may hold several. Each copy's
// handler blocks the fatal signals and SIGURG, a mask no other handler is given: a copy
// that finds such a handler installed puts its own in front of it and calls it after
// removing its own files, so every copy's files go, whichever copy came first. Copies
// may take turns in front; a copy reached a second time in one delivery only raises.
constexpr int c_peerMark = SIGURG;
constexpr int c_flags = SA_RESETHAND | SA_RESTART;

using Handler = void (*)(int);
// The handler of another copy that this copy's handler calls, per signal number.
std::atomic<Handler> s_next[NSIG];
std::atomic<int> s_removing{0};
// Registered files being made (createRegisteredFile, StagedOutput::create), renamed
// onto a registered name (StagedOutput::commit) or let go (~TempPath) by threads of
// this process: its process id in the high half, their count in the low half (a child
// forked without exec inherits the count of its parent's threads, which it does not
// have, and starts its own). A removal removes, waits until none is in progress,
// however long the scheduler holds them, and removes again, so a file registered
// before the removal but made or renamed while it ran goes too. It can wait without
// limit: a thread blocks the fatal signals while it creates, so the removal never runs
// on a thread it waits for, and a creation takes no lock the interrupted thread may
// hold. A creation that starts once the removal began does nothing; a registration
// let go then takes its file with it.
std::atomic<uint64_t> s_creating{0};
constexpr int c_ownerShift = 32;
constexpr uint64_t c_countMask = (uint64_t{1} << c_ownerShift) - 1;
constexpr long c_creationWaitNs = 100000;

void removeAndEnd(int signalNumber);

// Async-signal-safe: the creations in progress in this process.
uint64_t creationsInProgress() {
    const uint64_t now = s_creating.load();
    return now >> c_ownerShift == static_cast<uint64_t>(getpid()) ? now & c_countMask : 0;
}

// Counts a creation or rename in s_creating while it lives, with the fatal signals
// blocked on its thread; open() is false once a removal began, and the caller then
// does nothing (EINTR). What runs inside must take no lock.
class CreationGate {
public:
    CreationGate() {
        sigset_t fatal;
        sigemptyset(&fatal);
        for (const int signalNumber : c_fatalSignals) {
            sigaddset(&fatal, signalNumber);
        }
        // Blocked before the count: a signal taken on this thread never waits for its own creation.
        pthread_sigmask(SIG_BLOCK, &fatal, &m_saved);
        const uint64_t self = static_cast<uint64_t>(getpid()) << c_ownerShift;
        uint64_t now = s_creating.load();
        while (!s_creating.compare_exchange_weak(now, ((now & ~c_countMask) == self ? now : self) + 1)) {
        }
    }
    ~CreationGate() {
        const int savedErrno = errno;
        s_creating.fetch_sub(1);
        pthread_sigmask(SIG_SETMASK, &m_saved, nullptr);
        errno = savedErrno;
    }
    CreationGate(const CreationGate&) = delete;
    CreationGate& operator=(const CreationGate&) = delete;
    bool open() const { return s_removing.load() == 0; }

private:
    sigset_t m_saved;
};

// Async-signal-safe: unlinks every path this process registered.
void removeRegistered() {
    const pid_t self = getpid();
    char path[c_pathBytes];
    for (const Slot& slot : s_slots) {
        pid_t owner = 0;
        if (readSlot(slot, owner, path) && owner == self) {
            unlink(path);
        }
    }
}

bool isPeerHandler(const struct sigaction& action) {
    if ((action.sa_flags & SA_SIGINFO) != 0 || (action.sa_flags & c_flags) != c_flags ||
        action.sa_handler == SIG_DFL || action.sa_handler == SIG_IGN || action.sa_handler == removeAndEnd) {
        return false;
    }
    for (const int signalNumber : c_fatalSignals) {
        if (sigismember(&action.sa_mask, signalNumber) != 1) {
            return false;
        }
    }
    return sigismember(&action.sa_mask, c_peerMark) == 1;
}

// Async-signal-safe: waits with nanosleep only.
void awaitCreations() {
    while (creationsInProgress() != 0) {
        const timespec pause{0, c_creationWaitNs};
        nanosleep(&pause, nullptr);
    }
}

// Async-signal-safe: unlink, nanosleep, sigaction and raise only. The action was reset to the
// default on entry (SA_RESETHAND) and the signal is blocked while the handler runs,
// so the raised signal ends the process as soon as the handler returns.
void removeAndEnd(int signalNumber) {
    const int savedErrno = errno;
    const bool again = s_removing.exchange(1) != 0;
    if (!again) {
        removeRegistered();
        // None starts any more: once those in progress ended, every file made is registered.
        awaitCreations();
        removeRegistered();
    }
    const Handler next =
        !again && signalNumber > 0 && signalNumber < NSIG ? s_next[signalNumber].load() : nullptr;
    if (next != nullptr) {
        next(signalNumber);
    } else {
        raise(signalNumber);
    }
    errno = savedErrno;
}

void installWhereDefault() {
    for (const int signalNumber : c_fatalSignals) {
        struct sigaction current {};
        if (sigaction(signalNumber, nullptr, &current) != 0) {
            continue;
        }
        const bool byDefault = (current.sa_flags & SA_SIGINFO) == 0 && current.sa_handler == SIG_DFL;
        if (!byDefault && !isPeerHandler(current)) {
            continue;
        }
        s_next[signalNumber].store(byDefault ? nullptr : current.sa_handler);
        struct sigaction action {};
        action.sa_handler = removeAndEnd;
        sigemptyset(&action.sa_mask);
        for (const int other : c_fatalSignals) {
            sigaddset(&action.sa_mask, other);
        }
        sigaddset(&action.sa_mask, c_peerMark);
        action.sa_flags = c_flags;
        sigaction(signalNumber, &action, nullptr);
    }
}

// A process that ends through exit() or a return from main, or a module that is unloaded,
// removes what is still registered: also where a handler of the host owns a signal and
// the host ends after it. Made before any path is registered, so it is destroyed after
// every object that registers one later; the handlers of an unloaded copy are undone.
struct EndOfModule {
    ~EndOfModule() {
        removeRegistered();
        for (const int signalNumber : c_fatalSignals) {
            struct sigaction current {};
            if (sigaction(signalNumber, nullptr, &current) != 0 || (current.sa_flags & SA_SIGINFO) != 0 ||
                current.sa_handler != removeAndEnd) {
                continue;
            }
            const Handler next = s_next[signalNumber].load();
            struct sigaction restored = current;
            restored.sa_handler = next != nullptr ? next : SIG_DFL;
            if (next == nullptr) {
                sigemptyset(&restored.sa_mask);
                restored.sa_flags = 0;
            }
            sigaction(signalNumber, &restored, nullptr);
        }
    }
};
EndOfModule s_endOfModule;

// An interpreter that ends on a Ctrl-C its own handler took (CPython's unhandled
// KeyboardInterrupt) finalises itself and then raises SIGINT at its default, without
// exit(): nothing of the process's exit runs, but the interpreter's own exit functions
// do. Where the process has them, the removal is one of them, once per copy; the copy
// then stays loaded, since the interpreter calls into it at its end.
void removeAtInterpreterEnd() { removeRegistered(); }

void registerWithInterpreterEnd() {
    // Once done, a registration inside the creation gate takes no lock here.
    static std::atomic<bool> s_done{false};
    if (s_done.load()) {
        return;
    }
    static std::once_flag s_once;
    std::call_once(s_once, [] {
        using AtExit = int (*)(void (*)());
        const auto atExit = reinterpret_cast<AtExit>(dlsym(RTLD_DEFAULT, "Py_AtExit"));
        Dl_info self{};
        if (atExit == nullptr ||
            dladdr(reinterpret_cast<void*>(&removeAtInterpreterEnd), &self) == 0 ||
            self.dli_fname == nullptr || dlopen(self.dli_fname, RTLD_NOW | RTLD_NOLOAD | RTLD_NODELETE) == nullptr) {
            return;
        }
        atExit(&removeAtInterpreterEnd);
    });
    s_done.store(true);
}

std::string errorText(int errnum) { return std::generic_category().message(errnum); }

// The unique part of a new file's name: letters and digits from a generator of each thread.
void fillUnique(char* at, size_t count) {
    static constexpr char c_letters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    thread_local std::mt19937_64 t_generator{std::random_device{}()};
    std::uniform_int_distribution<size_t> pick(0, sizeof(c_letters) - 2);
    for (size_t i = 0; i < count; ++i) {
        at[i] = c_letters[pick(t_generator)];
    }
}

constexpr size_t c_uniqueLength = 6;
// Names drawn before giving up: a taken name is met only in a folder of millions of files.
constexpr int c_nameAttempts = 100;

// Registers `path` first, so the file never exists unregistered, then creates it
// exclusively, both inside the creation gate (the signal handlers a registration needs
// are set up before it). EINTR once a removal began; a name found taken is given up at
// once (EEXIST). Nothing is registered on failure.
int createRegistered_i(const std::string& path, TempPath& registration) {
    installWhereDefault();
    registerWithInterpreterEnd();
    TempPath claim;
    int fd = -1;
    int error = EINTR;
    {
        const CreationGate gate;
        if (gate.open()) {
            claim = TempPath(path);
            fd = open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
            error = errno;
        }
    }
    if (fd < 0) {
        errno = error;
        return -1;
    }
    keepFromForkedChildren(fd);
    registration = std::move(claim);
    return fd;
}

}  // namespace

TempPath::TempPath(const std::string& path) {
    if (path.size() >= c_pathBytes) {
        return;
    }
    installWhereDefault();
    registerWithInterpreterEnd();
    for (int i = 0; i < c_slots; ++i) {
        Slot& slot = s_slots[i];
        uint32_t seen = slot.state.load(std::memory_order_relaxed);
        const uint32_t taking = (seen & ~c_phaseMask) + c_taken;
        if ((seen & c_phaseMask) != c_free ||
            !slot.state.compare_exchange_strong(seen, taking | c_changing, std::memory_order_acquire)) {
            continue;
        }
        // Released one by one: a handler that loads any of them then sees the slot changed.
        for (size_t at = 0; at <= path.size(); ++at) {
            slot.path[at].store(path[at], std::memory_order_release);
        }
        slot.owner.store(getpid(), std::memory_order_release);
        slot.state.store(taking | c_holds, std::memory_order_release);
        s_used.fetch_add(1, std::memory_order_relaxed);
        m_slot = i;
        return;
    }
}

TempPath::~TempPath() {
    if (m_slot < 0) {
        return;
    }
    Slot& slot = s_slots[m_slot];
    {
        // Counted as a change in progress, which a removal waits for. Once a removal has
        // begun, its pass may not have reached this slot yet: the file goes here, before
        // the slot is let go, since the process that would have kept it is ending.
        const CreationGate gate;
        pid_t owner = 0;
        char path[c_pathBytes];
        if (!gate.open() && readSlot(slot, owner, path) && owner == getpid()) {
            unlink(path);
        }
        slot.state.store((slot.state.load(std::memory_order_relaxed) & ~c_phaseMask) | c_free,
                         std::memory_order_release);
    }
    s_used.fetch_sub(1, std::memory_order_relaxed);
}

TempPath::TempPath(TempPath&& other) noexcept : m_slot(other.m_slot) { other.m_slot = -1; }

TempPath& TempPath::operator=(TempPath&& other) noexcept {
    if (this != &other) {
        TempPath old(std::move(*this));
        m_slot = other.m_slot;
        other.m_slot = -1;
    }
    return *this;
}

size_t TempPath::registered() { return static_cast<size_t>(s_used.load(std::memory_order_relaxed)); }

int createRegisteredFile(std::string& pathTemplate, int suffixLength, TempPath& registration) {
    const size_t suffix = suffixLength > 0 ? static_cast<size_t>(suffixLength) : 0;
    if (pathTemplate.size() < c_uniqueLength + suffix ||
        pathTemplate.compare(pathTemplate.size() - suffix - c_uniqueLength, c_uniqueLength, "XXXXXX") != 0) {
        errno = EINVAL;
        return -1;
    }
    char* unique = &pathTemplate[pathTemplate.size() - suffix - c_uniqueLength];
    for (int attempt = 0; attempt < c_nameAttempts; ++attempt) {
        fillUnique(unique, c_uniqueLength);
        const int fd = createRegistered_i(pathTemplate, registration);
        if (fd >= 0 || errno != EEXIST) {
            return fd;
        }
    }
    errno = EEXIST;
    return -1;
}

int createRegisteredFileNamed(const std::string& path, TempPath& registration) {
    return createRegistered_i(path, registration);
}

namespace {

// The error with which opening `path` for writing would fail for the calling thread, or 0.
int refusalToWrite(const std::string& path) {
    struct stat status {};
    if (lstat(path.c_str(), &status) != 0) {
        return 0;
    }
    if (S_ISLNK(status.st_mode)) {
        return ELOOP;
    }
    if (S_ISDIR(status.st_mode)) {
        return EISDIR;
    }
    if (S_ISSOCK(status.st_mode)) {
        return ENXIO;
    }
    if (!S_ISREG(status.st_mode)) {
        return 0;
    }
    int fd = -1;
    do {
        fd = open(path.c_str(), O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        return errno;
    }
    close(fd);
    return 0;
}

// The file that an open of `path` for writing reaches through the symbolic links at
// `path`: the first name of the chain that is no link (it may not exist yet). A chain
// longer than an open follows gives `path` back, with ELOOP in `error`.
std::string linkedFile(const std::string& path, int& error) {
    constexpr int c_maxLinks = 40;
    std::string name = path;
    for (int followed = 0; followed <= c_maxLinks; ++followed) {
        struct stat status {};
        if (lstat(name.c_str(), &status) != 0 || !S_ISLNK(status.st_mode)) {
            return name;
        }
        std::string target(static_cast<size_t>(status.st_size > 0 ? status.st_size : 0) + 1, '\0');
        const ssize_t length = readlink(name.c_str(), &target[0], target.size());
        if (length <= 0 || static_cast<size_t>(length) >= target.size()) {
            // Changed while it was read: the creation refuses the link that is there.
            return name;
        }
        target.resize(static_cast<size_t>(length));
        const size_t slash = name.rfind('/');
        name = target[0] == '/' || slash == std::string::npos ? target : name.substr(0, slash + 1) + target;
    }
    error = ELOOP;
    return path;
}

}  // namespace

StagedOutput::StagedOutput(const std::string& path, LinkAtPath link)
    : m_path(path),
      m_final(link == LinkAtPath::Followed ? linkedFile(path, m_linkError) : path),
      m_staged(m_final + "." + std::to_string(getpid()) + ".part"),
      m_registration(m_staged),
      m_owner(getpid()) {}

StagedOutput::~StagedOutput() { abandon(); }

int StagedOutput::create(unsigned permissions) {
    if (m_done || getpid() != m_owner) {
        errno = EINVAL;
        return -1;
    }
    int fd = -1;
    {
        const CreationGate gate;
        do {
            if (!gate.open()) {
                errno = EINTR;
                return -1;
            }
            // Without waiting: an open that waits (for a reader of a FIFO put at the staged
            // name) would hold a signal's removal, which waits for the creation, with it.
            fd = open(m_staged.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK,
                      static_cast<mode_t>(permissions));
        } while (fd < 0 && errno == EINTR);
    }
    if (fd < 0) {
        return -1;
    }
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    keepFromForkedChildren(fd);
    return fd;
}

int StagedOutput::createForFinalPath(unsigned permissions) {
    const int refusal = m_linkError != 0 ? m_linkError : refusalToWrite(m_final);
    if (refusal != 0) {
        errno = refusal;
        return -1;
    }
    return create(permissions);
}

bool StagedOutput::commit(std::string& why) {
    if (m_done) {
        why = "it was already finished";
        return false;
    }
    if (getpid() != m_owner) {
        why = "the staged file " + m_staged + " belongs to the process that made it";
        return false;
    }
    // The final name may be registered too (a result file of the process's own name):
    // renamed through the gate, it never appears once a signal's removal passed it.
    int failure = EINTR;
    {
        const CreationGate gate;
        if (gate.open()) {
            failure = std::rename(m_staged.c_str(), m_final.c_str()) != 0 ? errno : 0;
        }
    }
    if (failure != 0) {
        why = "the finished file " + m_staged + " cannot replace it: " + errorText(failure);
        abandon();
        return false;
    }
    m_done = true;
    return true;
}

void StagedOutput::abandon() {
    if (!m_done) {
        if (getpid() == m_owner) unlink(m_staged.c_str());
        m_done = true;
    }
}

}  // namespace pwr
