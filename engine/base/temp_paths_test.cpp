#include "base/temp_paths.h"

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <signal.h>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <iterator>
#include <memory>
#include <optional>
#include <ostream>
#include <fstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "child_process.h"
#include "file_access_override.h"
#include "fake_tree.h"
#include "forked_child.h"
#include "removal_began.h"
#include "thread_sanitizer.h"
#include "utils/output_file.h"

namespace {

namespace fs = std::filesystem;

std::string dir() { return hxtest::scratchDir() + "/"; }

// In a child: a registered spool file and a staged output exist when the parent sends
// `signal`; the child ends as the signal ends a process, without leaving either behind.
class TempPathSignalTest : public ::testing::TestWithParam<int> {};

TEST_P(TempPathSignalTest, FilesAreRemovedAndTheSignalEndsTheProcess) {
    const int signalNumber = GetParam();
    const std::string spool = dir() + "spool-" + std::to_string(signalNumber) + ".tmp";
    const std::string report = dir() + "report-" + std::to_string(signalNumber) + ".csv";
    pid_t child = 0;
    std::string told;
    ASSERT_NO_FATAL_FAILURE(hxtest::forkChildAwaitingSignal(
        [&](const hxtest::TellAndWait& tellAndWait) {
            std::ofstream(spool) << "cells";
            const pwr::TempPath registration(spool);
            pwr::StagedOutput output(report);
            std::ofstream(output.stagedPath()) << "half a report";
            tellAndWait(std::string(1, '\1'));
        },
        &child, &told));
    ASSERT_EQ(told.size(), 1u);
    ASSERT_TRUE(fs::exists(spool));
    ASSERT_TRUE(fs::exists(report + "." + std::to_string(child) + ".part"));
    ASSERT_NO_FATAL_FAILURE(hxtest::endChildWithSignal(child, signalNumber));
    EXPECT_FALSE(fs::exists(spool));
    EXPECT_FALSE(fs::exists(report + "." + std::to_string(child) + ".part"));
    EXPECT_FALSE(fs::exists(report));
}

INSTANTIATE_TEST_SUITE_P(Signals, TempPathSignalTest, ::testing::ValuesIn(hxtest::kEndingSignals),
                         hxtest::signalName);

// A registration let go frees its slot for the next: after more registrations were let
// go than the registry has slots (1,024), in any way one ends, a new one is still
// removed as the process ends, by each ending signal at its default and by exit().
enum class LetGoWay { Destroyed, Replaced, RegisteredFileDestroyed, StagedOutputCommitted, StagedOutputAbandoned };
constexpr int c_byExit = 0;

std::string letGoWayName(LetGoWay way) {
    switch (way) {
        case LetGoWay::Destroyed: return "destroyed";
        case LetGoWay::Replaced: return "replaced";
        case LetGoWay::RegisteredFileDestroyed: return "registeredFileDestroyed";
        case LetGoWay::StagedOutputCommitted: return "stagedOutputCommitted";
        case LetGoWay::StagedOutputAbandoned: return "stagedOutputAbandoned";
    }
    return "?";
}

void PrintTo(LetGoWay way, std::ostream* os) { *os << letGoWayName(way); }

// Registers a path of `folder` and lets it go in `way`; false when a file could not be made.
bool registerAndLetGo(LetGoWay way, const std::string& folder, int n) {
    const std::string path = folder + "let-go-" + std::to_string(n);
    switch (way) {
        case LetGoWay::Destroyed: {
            const pwr::TempPath registration(path);
            return true;
        }
        case LetGoWay::Replaced: {
            pwr::TempPath registration(path);
            registration = pwr::TempPath();
            return true;
        }
        case LetGoWay::RegisteredFileDestroyed: {
            std::string made = folder + "made-XXXXXX";
            pwr::TempPath registration;
            const int fd = pwr::createRegisteredFile(made, 0, registration);
            return fd >= 0 && close(fd) == 0 && unlink(made.c_str()) == 0;
        }
        case LetGoWay::StagedOutputCommitted:
        case LetGoWay::StagedOutputAbandoned: {
            pwr::StagedOutput output(folder + "out.csv");
            const int fd = output.create();
            std::string why;
            return fd >= 0 && close(fd) == 0 && (way == LetGoWay::StagedOutputAbandoned || output.commit(why));
        }
    }
    return false;
}

class ManyLetGoTest : public ::testing::TestWithParam<std::tuple<LetGoWay, int>> {};

TEST_P(ManyLetGoTest, ALaterRegistrationIsStillRemoved) {
    constexpr int c_pastTheSlots = 3000;
    const LetGoWay way = std::get<0>(GetParam());
    const int ending = std::get<1>(GetParam());
    const std::string folder = dir() + "many-let-go-" + letGoWayName(way) + "-" + std::to_string(ending) + "/";
    fs::remove_all(folder);
    fs::create_directories(folder);
    const std::string late = folder + "late.txt";
    pid_t child = 0;
    std::string told;
    ASSERT_NO_FATAL_FAILURE(hxtest::forkChildAwaitingSignal(
        [&](const hxtest::TellAndWait& tellAndWait) {
            for (int n = 0; n < c_pastTheSlots; ++n) {
                if (!registerAndLetGo(way, folder, n)) tellAndWait("no file made at " + std::to_string(n));
            }
            std::ofstream(late) << "late";
            const pwr::TempPath registration(late);
            if (ending == c_byExit) std::exit(0);
            tellAndWait("ready");
        },
        &child, &told));
    if (ending == c_byExit) {
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << " " << told;
    } else {
        ASSERT_EQ(told, "ready");
        ASSERT_NO_FATAL_FAILURE(hxtest::endChildWithSignal(child, ending));
    }
    EXPECT_FALSE(fs::exists(late)) << "left behind after " << c_pastTheSlots << " registrations were let go";
}

std::vector<int> signalsAndExit() {
    std::vector<int> endings(std::begin(hxtest::kEndingSignals), std::end(hxtest::kEndingSignals));
    endings.push_back(c_byExit);
    return endings;
}

INSTANTIATE_TEST_SUITE_P(Ways, ManyLetGoTest,
                         ::testing::Combine(::testing::Values(LetGoWay::Destroyed, LetGoWay::Replaced,
                                                              LetGoWay::RegisteredFileDestroyed,
                                                              LetGoWay::StagedOutputCommitted,
                                                              LetGoWay::StagedOutputAbandoned),
                                            ::testing::ValuesIn(signalsAndExit())),
                         [](const testing::TestParamInfo<std::tuple<LetGoWay, int>>& info) {
                             const int ending = std::get<1>(info.param);
                             return letGoWayName(std::get<0>(info.param)) + "_" +
                                    (ending == c_byExit ? std::string("exit")
                                                        : hxtest::signalName(testing::TestParamInfo<int>(ending, 0)));
                         });

// A file made by createRegisteredFile is registered as it is made: a signal right after
// its creation removes it. The six X before the suffix become the unique part.
class RegisteredFileSignalTest : public ::testing::TestWithParam<int> {};

TEST_P(RegisteredFileSignalTest, TheSignalRemovesTheNewFile) {
    const std::string prefix = "made-" + std::to_string(GetParam()) + "-";
    hxtest::expectSignalRemovesFile(dir(), prefix, GetParam(), [&] {
        std::string path = dir() + prefix + "XXXXXX.tmp";
        static pwr::TempPath s_registration;
        const int fd = pwr::createRegisteredFile(path, 4, s_registration);
        return fd >= 0 && path.find("XXXXXX") == std::string::npos && path.size() > 4 &&
               path.compare(path.size() - 4, 4, ".tmp") == 0;
    });
}

INSTANTIATE_TEST_SUITE_P(Signals, RegisteredFileSignalTest, ::testing::ValuesIn(hxtest::kEndingSignals),
                         hxtest::signalName);

TEST(RegisteredFileTest, MakesNewPrivateFilesAndRegistersOnlyWhatItMade) {
    const size_t before = pwr::TempPath::registered();
    std::string first = dir() + "private-XXXXXX";
    std::string second = first;
    pwr::TempPath firstRegistration;
    pwr::TempPath secondRegistration;
    const int a = pwr::createRegisteredFile(first, 0, firstRegistration);
    const int b = pwr::createRegisteredFile(second, 0, secondRegistration);
    ASSERT_GE(a, 0);
    ASSERT_GE(b, 0);
    EXPECT_NE(first, second);
    EXPECT_EQ(pwr::TempPath::registered(), before + 2);
    struct stat status {};
    ASSERT_EQ(fstat(a, &status), 0);
    EXPECT_EQ(status.st_mode & 0777, 0600u);
    EXPECT_EQ(write(a, "x", 1), 1) << "open for writing";
    EXPECT_NE(fcntl(a, F_GETFD) & FD_CLOEXEC, 0);
    close(a);
    close(b);
    unlink(first.c_str());
    unlink(second.c_str());

    std::string missingFolder = dir() + "missing/file-XXXXXX";
    pwr::TempPath none;
    EXPECT_EQ(pwr::createRegisteredFile(missingFolder, 0, none), -1);
    EXPECT_EQ(errno, ENOENT);
    std::string noPlaceholder = dir() + "file-XXXXX";
    EXPECT_EQ(pwr::createRegisteredFile(noPlaceholder, 0, none), -1);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(pwr::TempPath::registered(), before + 2) << "a failed creation registers nothing";
}

// Forks `children` children, one at a time: each runs `start` with its number (which
// sets its threads going), waits a moment that differs between children and raises
// SIGTERM, by which it must end.
void raceTheSignal(int children, const std::function<void(int)>& start) {
    for (int i = 0; i < children; ++i) {
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            start(i);
            usleep(static_cast<useconds_t>(200 + (i % 10) * 100));
            raise(SIGTERM);
            _exit(3);
        }
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFSIGNALED(status)) << status;
        ASSERT_EQ(WTERMSIG(status), SIGTERM);
    }
}

// The names of the files in `folder` with `extension` (all of them when empty).
std::vector<std::string> filesIn(const std::string& folder, const std::string& extension = "") {
    std::vector<std::string> names;
    for (const fs::directory_entry& entry : fs::directory_iterator(folder)) {
        if (extension.empty() || entry.path().extension() == extension) names.push_back(entry.path().filename());
    }
    return names;
}

// A signal that comes while another thread makes registered files: the file being
// made as the removal runs goes too. Each child makes and removes files in a tight loop
// on a thread of its own and raises the signal on its main thread a moment later.
TEST(RegisteredFileRaceTest, AFileMadeWhileTheSignalRemovesFilesGoesToo) {
    const std::string folder = dir() + "race/";
    fs::create_directories(folder);
    constexpr int c_children = 200;
    raceTheSignal(c_children, [&folder](int) {
        std::thread([folder] {
            for (;;) {
                std::string path = folder + "made-XXXXXX";
                pwr::TempPath registration;
                const int fd = pwr::createRegisteredFile(path, 0, registration);
                if (fd >= 0) {
                    close(fd);
                    unlink(path.c_str());
                }
            }
        }).detach();
    });
    EXPECT_EQ(filesIn(folder), std::vector<std::string>{}) << "of " << c_children << " children";
}

// A handler of another copy of the registry (the mask marks it as one) that takes a
// while (`pauseMs`) before the signal ends the process: the files other threads make
// meanwhile, after this copy's removal, must not be made at all.
long s_peerPauseMs = 0;

void installSlowPeerHandler(int signalNumber, long pauseMs = 2) {
    s_peerPauseMs = pauseMs;
    struct sigaction action {};
    action.sa_handler = [](int received) {
        const timespec pause{s_peerPauseMs / 1000, s_peerPauseMs % 1000 * 1000000};
        nanosleep(&pause, nullptr);
        raise(received);
    };
    sigemptyset(&action.sa_mask);
    for (const int s : hxtest::kEndingSignals) sigaddset(&action.sa_mask, s);
    sigaddset(&action.sa_mask, SIGURG);
    action.sa_flags = SA_RESETHAND | SA_RESTART;
    sigaction(signalNumber, &action, nullptr);
}

// Makes one file of the kind under test in `folder` and writes a byte to it; committed
// or abandoned on alternate calls when staged, removed when registered. False once a
// creation is refused as the removal began (a caller stops then). A write that fails
// ends the child with a status, which the parent's check of its end reports.
bool makeAndDrop(const std::string& folder, bool staged, int thread, unsigned n) {
    if (staged) {
        pwr::StagedOutput output(folder + "out-" + std::to_string(thread) + ".csv");
        const int fd = output.create();
        if (fd >= 0) {
            if (write(fd, "x", 1) != 1) _exit(6);
            close(fd);
        }
        std::string why;
        if (n % 2 == 0) output.commit(why);
        return fd >= 0 || errno != EINTR;
    }
    std::string path = folder + "made-XXXXXX.part";
    pwr::TempPath registration;
    const int fd = pwr::createRegisteredFile(path, 5, registration);
    if (fd >= 0) {
        if (write(fd, "x", 1) != 1) _exit(6);
        close(fd);
        unlink(path.c_str());
    }
    return fd >= 0 || errno != EINTR;
}

// The race of RegisteredFileRaceTest for every creation that registers its file first,
// with the signal ending the process at once or after a slow handler of another copy.
// Each child makes and drops files in a loop on threads of its own and raises SIGTERM
// on its main thread a moment later; no file may be left.
struct RaceCase {
    const char* label;
    bool staged;    // staged outputs, else createRegisteredFile's files
    bool slowEnd;   // a slow handler of another copy runs after this copy's removal
    int children;
};

void PrintTo(const RaceCase& c, std::ostream* os) { *os << c.label; }

class TempPathRaceTest : public ::testing::TestWithParam<RaceCase> {};

TEST_P(TempPathRaceTest, NoFileMadeAsTheSignalComesIsLeft) {
    const RaceCase c = GetParam();
    const std::string folder = dir() + "race-" + c.label + "/";
    fs::create_directories(folder);
    raceTheSignal(c.children, [&folder, c](int) {
        if (c.slowEnd) installSlowPeerHandler(SIGTERM);
        static const pwr::TempPath s_first(folder + "unused");
        for (int t = 0; t < 2; ++t) {
            std::thread([folder, c, t] {
                for (unsigned n = 0; makeAndDrop(folder, c.staged, t, n); ++n) {
                }
                for (;;) pause();
            }).detach();
        }
    });
    const std::vector<std::string> left = filesIn(folder, ".part");
    EXPECT_EQ(left, std::vector<std::string>{}) << left.size() << " files left by " << c.children << " children";
}

INSTANTIATE_TEST_SUITE_P(Creations, TempPathRaceTest,
                         ::testing::Values(RaceCase{"stagedOutputs", true, false, 100},
                                           RaceCase{"stagedOutputsBehindASlowHandler", true, true, 30},
                                           RaceCase{"registeredFilesBehindASlowHandler", false, true, 30}),
                         [](const testing::TestParamInfo<RaceCase>& info) { return std::string(info.param.label); });

// A creation in progress on another thread when the signal comes, held there past the
// start of the removal, as long as a loaded machine may hold a thread: a supervisor
// thread holds the creating thread in its open() system call (seccomp's user
// notification) until the removal has taken a file registered beforehand, and a while
// longer, and then lets it make its file while a slow handler of another copy keeps the
// process alive. The removal waits for the creation however long it takes, and the file
// it made goes too. The child ends with c_noSupervisor where the kernel offers no such
// supervision.
constexpr int c_noSupervisor = 77;
constexpr auto c_heldPastRemoval = std::chrono::milliseconds(500);
constexpr long c_slowPeerMs = 1000;

// From now on the system calls of the calling thread that `filter` picks wait for the
// supervisor behind the returned descriptor; every other system call goes on. -1 where
// the kernel offers no such supervision.
template <size_t N>
int superviseCalls(sock_filter (&filter)[N]) {
    const sock_fprog program{static_cast<unsigned short>(N), filter};
    if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return -1;
    return static_cast<int>(syscall(__NR_seccomp, SECCOMP_SET_MODE_FILTER, SECCOMP_FILTER_FLAG_NEW_LISTENER, &program));
}

// Each open() that creates (O_CREAT).
int superviseCreations() {
    sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_openat, 0, 3),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args[2])),
        BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, O_CREAT, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_USER_NOTIF),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    return superviseCalls(filter);
}

// Each removal of a file.
int superviseRemovals() {
    sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_unlink, 1, 0),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_unlinkat, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_USER_NOTIF),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    return superviseCalls(filter);
}

// In a child: runs `body` on a thread of its own whose calls `supervise` picks, and
// returns once the supervisor holds the first of them. The child ends with
// c_noSupervisor where the kernel offers no such supervision.
struct HeldCall {
    int supervisor;
    uint64_t id;
    pid_t thread;  // the thread whose call is held
};

HeldCall holdFirstCall(int (*supervise)(), std::function<void()> body) {
    // Anew in a child forked from a process that held a call itself.
    static std::atomic<int> s_supervisor;
    s_supervisor.store(-2);
    std::thread([supervise, body = std::move(body)] {
        s_supervisor.store(supervise());
        if (s_supervisor.load() >= 0) body();
        for (;;) pause();
    }).detach();
    while (s_supervisor.load() == -2) std::this_thread::yield();
    const int supervisor = s_supervisor.load();
    if (supervisor < 0) _exit(c_noSupervisor);
    seccomp_notif held{};
    if (ioctl(supervisor, SECCOMP_IOCTL_NOTIF_RECV, &held) != 0) _exit(5);
    return HeldCall{supervisor, held.id, static_cast<pid_t>(held.pid)};
}

// Lets the held call `id` of `supervisor` go on.
void letGoOn(int supervisor, uint64_t id) {
    seccomp_notif_resp resume{};
    resume.id = id;
    resume.flags = SECCOMP_USER_NOTIF_FLAG_CONTINUE;
    ioctl(supervisor, SECCOMP_IOCTL_NOTIF_SEND, &resume);
}

// Lets every held call of `supervisor` go on, for as long as the process lives.
[[noreturn]] void letEveryCallGoOn(int supervisor) {
    for (;;) {
        seccomp_notif held{};
        if (ioctl(supervisor, SECCOMP_IOCTL_NOTIF_RECV, &held) == 0) letGoOn(supervisor, held.id);
    }
}

// The parent's side of a child that ends by SIGTERM with its supervisor's help:
// skipped where the kernel offers no supervision; else nothing is left in `folder`.
void expectTheSignalEndedItLeavingNothing(pid_t child, const std::string& folder) {
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    if (WIFEXITED(status) && WEXITSTATUS(status) == c_noSupervisor) {
        GTEST_SKIP() << "the kernel holds no system call for a supervisor here";
    }
    ASSERT_TRUE(WIFSIGNALED(status)) << status;
    EXPECT_EQ(WTERMSIG(status), SIGTERM);
    EXPECT_EQ(filesIn(folder), std::vector<std::string>{});
}

struct HeldCase {
    const char* label;
    bool staged;  // a staged output's create(), else createRegisteredFile
};

void PrintTo(const HeldCase& c, std::ostream* os) { *os << c.label; }

class HeldCreationTest : public ::testing::TestWithParam<HeldCase> {};

// Makes a registered file in `folder` (a staged output's when `staged`).
void makeRegisteredFile(const std::string& folder, bool staged) {
    if (staged) {
        static pwr::StagedOutput s_output(folder + "out.csv");
        s_output.create();
    } else {
        std::string path = folder + "made-XXXXXX.part";
        static pwr::TempPath s_registration;
        pwr::createRegisteredFile(path, 5, s_registration);
    }
}

// The child's side: raises SIGTERM while a creation in `folder` is held past the start of
// the removal. Never returns.
[[noreturn]] void endWhileACreationIsHeld(const std::string& folder, bool staged) {
    installSlowPeerHandler(SIGTERM, c_slowPeerMs);
    // Registering puts this copy's handler in front of the other copy's.
    const std::string removalBegan = folder + "removal-began";
    std::ofstream(removalBegan) << "x";
    static const pwr::TempPath s_marker(removalBegan);
    const HeldCall held = holdFirstCall(&superviseCreations, [folder, staged] { makeRegisteredFile(folder, staged); });
    std::thread([supervisor = held.supervisor, id = held.id, removalBegan] {
        while (access(removalBegan.c_str(), F_OK) == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        std::this_thread::sleep_for(c_heldPastRemoval);
        letGoOn(supervisor, id);
        for (;;) pause();
    }).detach();
    raise(SIGTERM);
    _exit(3);
}

TEST_P(HeldCreationTest, TheRemovalWaitsForItAndItsFileGoes) {
    const HeldCase c = GetParam();
    const std::string folder = dir() + "held-" + c.label + "/";
    fs::create_directories(folder);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) endWhileACreationIsHeld(folder, c.staged);
    expectTheSignalEndedItLeavingNothing(child, folder);
}

INSTANTIATE_TEST_SUITE_P(Creations, HeldCreationTest,
                         ::testing::Values(HeldCase{"registeredFile", false}, HeldCase{"stagedOutput", true}),
                         [](const testing::TestParamInfo<HeldCase>& info) { return std::string(info.param.label); });

// How long a test waits for a child that should end at once, however busy the machine,
// before it takes the child for hung, kills it and says so.
constexpr auto c_childPatience = std::chrono::seconds(60);

// An ending signal sent to a thread inside a creation waits, blocked there, until the
// creation is done, and then removes the file made and ends the process: taken inside,
// its removal would wait for ever for that very creation. A supervisor holds the thread in
// its open() while the signal is sent to it alone.
class SignalToACreatingThreadTest : public ::testing::TestWithParam<int> {};

TEST_P(SignalToACreatingThreadTest, EndsTheProcessOnceTheCreationIsDone) {
    const int signalNumber = GetParam();
    const std::string folder = dir() + "signal-to-creator-" + std::to_string(signalNumber) + "/";
    fs::remove_all(folder);
    fs::create_directories(folder);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        const rlimit noCore{0, 0};
        setrlimit(RLIMIT_CORE, &noCore);
        for (const int s : hxtest::kEndingSignals) signal(s, SIG_DFL);
        const HeldCall held = holdFirstCall(&superviseCreations, [folder] { makeRegisteredFile(folder, false); });
        if (syscall(SYS_tgkill, getpid(), held.thread, signalNumber) != 0) _exit(5);
        letGoOn(held.supervisor, held.id);
        letEveryCallGoOn(held.supervisor);
    }
    const hxtest::ChildEnd end = hxtest::awaitChild(child, std::chrono::steady_clock::now(), c_childPatience,
                                                    c_childPatience);
    ASSERT_TRUE(end.exited) << "the signal's removal on the creating thread waited for that thread's creation";
    if (WIFEXITED(end.status) && WEXITSTATUS(end.status) == c_noSupervisor) {
        GTEST_SKIP() << "the kernel holds no system call for a supervisor here";
    }
    ASSERT_TRUE(WIFSIGNALED(end.status)) << end.status;
    EXPECT_EQ(WTERMSIG(end.status), signalNumber);
    EXPECT_EQ(filesIn(folder), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(Signals, SignalToACreatingThreadTest, ::testing::ValuesIn(hxtest::kEndingSignals),
                         hxtest::signalName);

// A child forked while a thread of its parent is inside a creation (held there for good)
// does not count that creation as its own: a signal ends the child at once, and where the
// child has a creation of its own in progress, held past the start of its removal, the
// removal waits for that one and its file goes too.
struct ForkDuringCreationCase {
    const char* label;
    bool ownCreation;  // the child's own creation is held as the signal comes
};

void PrintTo(const ForkDuringCreationCase& c, std::ostream* os) { *os << c.label; }

class ForkDuringCreationTest : public ::testing::TestWithParam<ForkDuringCreationCase> {};

constexpr int c_childHung = 10;

TEST_P(ForkDuringCreationTest, TheChildCountsOnlyItsOwnCreations) {
#if defined(HXTEST_THREAD_SANITIZER)
    GTEST_SKIP() << "ThreadSanitizer does not run the child of a process with other threads: it ignores the "
                    "child's signal handling and ends it at its first new thread";
#endif
    const ForkDuringCreationCase c = GetParam();
    const std::string folder = dir() + "fork-during-creation-" + c.label + "/";
    fs::remove_all(folder);
    fs::create_directories(folder + "parent");
    fs::create_directories(folder + "child");
    // The parent holds its creation and tells how its child ended: 0 by SIGTERM, c_childHung
    // when it did not end in time (killed), c_noSupervisor, or 1 for any other end.
    const pid_t parent = fork();
    ASSERT_GE(parent, 0);
    if (parent == 0) {
        holdFirstCall(&superviseCreations, [folder] { makeRegisteredFile(folder + "parent/", false); });
        const pid_t child = fork();
        if (child < 0) _exit(2);
        if (child == 0) {
            if (c.ownCreation) endWhileACreationIsHeld(folder + "child/", false);
            raise(SIGTERM);
            _exit(3);
        }
        const hxtest::ChildEnd end =
            hxtest::awaitChild(child, std::chrono::steady_clock::now(), c_childPatience, c_childPatience);
        // Where a hung child waited, as awaitChild told it.
        std::fflush(stdout);
        if (!end.exited) _exit(c_childHung);
        if (WIFEXITED(end.status) && WEXITSTATUS(end.status) == c_noSupervisor) _exit(c_noSupervisor);
        _exit(WIFSIGNALED(end.status) && WTERMSIG(end.status) == SIGTERM ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(parent, &status, 0), parent);
    ASSERT_TRUE(WIFEXITED(status)) << status;
    if (WEXITSTATUS(status) == c_noSupervisor) {
        GTEST_SKIP() << "the kernel holds no system call for a supervisor here";
    }
    ASSERT_NE(WEXITSTATUS(status), c_childHung) << "the child's removal waited for its parent's creation";
    EXPECT_EQ(WEXITSTATUS(status), 0) << "the child did not end by the signal";
    EXPECT_EQ(filesIn(folder + "child"), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(Children, ForkDuringCreationTest,
                         ::testing::Values(ForkDuringCreationCase{"signalAtOnce", false},
                                           ForkDuringCreationCase{"signalDuringItsOwnCreation", true}),
                         [](const testing::TestParamInfo<ForkDuringCreationCase>& info) {
                             return std::string(info.param.label);
                         });

// A registration let go on another thread while the signal's removal runs, before the
// removal reached it (a run that kept its files after a result write the removal
// refused): the file goes all the same. The removal runs on a thread of its own, held by
// a supervisor at its first removal, of a file registered before the one let go, until
// the main thread has let go of that one; then the signal ends the process.
enum class LetGo { Destroyed, Replaced };

std::string letGoName(LetGo way) { return way == LetGo::Destroyed ? "Destroyed" : "Replaced"; }

void PrintTo(LetGo way, std::ostream* os) { *os << letGoName(way); }

class RegistrationLetGoTest : public ::testing::TestWithParam<LetGo> {};

TEST_P(RegistrationLetGoTest, AsTheRemovalRunsTakesItsFile) {
    const bool destroyed = GetParam() == LetGo::Destroyed;
    const std::string folder = dir() + "let-go-" + letGoName(GetParam()) + "/";
    fs::remove_all(folder);
    fs::create_directories(folder);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        std::ofstream(folder + "first") << "x";
        std::ofstream(folder + "kept") << "x";
        // Slots are taken from the lowest free one: the removal meets "first" before "kept".
        static const pwr::TempPath s_first(folder + "first");
        static std::optional<pwr::TempPath> s_kept;
        s_kept.emplace(folder + "kept");
        const HeldCall held = holdFirstCall(&superviseRemovals, [] { raise(SIGTERM); });
        if (destroyed) {
            s_kept.reset();
        } else {
            *s_kept = pwr::TempPath();
        }
        letGoOn(held.supervisor, held.id);
        letEveryCallGoOn(held.supervisor);
    }
    expectTheSignalEndedItLeavingNothing(child, folder);
}

INSTANTIATE_TEST_SUITE_P(Ways, RegistrationLetGoTest, ::testing::Values(LetGo::Destroyed, LetGo::Replaced),
                         [](const testing::TestParamInfo<LetGo>& info) { return letGoName(info.param); });

// A child forked without exec that lets go of its copy of a registration of its parent
// once its own signal's removal began leaves the parent's file: the let-go removes a
// file only for the process that registered it.
struct ChildLetGoCase {
    const char* label;
    bool staged;    // a staged output's registration, else a registered file's
    bool replaced;  // the registration is replaced by an empty one, else destroyed
};

void PrintTo(const ChildLetGoCase& c, std::ostream* os) { *os << c.label; }

class ChildLetGoTest : public ::testing::TestWithParam<ChildLetGoCase> {};

TEST_P(ChildLetGoTest, LeavesTheParentsFileDuringTheChildsRemoval) {
    const ChildLetGoCase c = GetParam();
    const std::string base = dir() + "parents-" + c.label;
    std::optional<pwr::TempPath> registration;
    std::optional<pwr::StagedOutput> output;
    std::string file = base + ".tmp";
    if (c.staged) {
        output.emplace(base + ".csv");
        const int fd = output->create();
        ASSERT_GE(fd, 0) << std::strerror(errno);
        close(fd);
        file = output->stagedPath();
    } else {
        std::ofstream(file) << "x";
        registration.emplace(file);
    }
    pid_t child = 0;
    ASSERT_NO_FATAL_FAILURE(hxtest::runAfterRemovalBegan(
        [&] {
            if (c.staged) {
                output.reset();
            } else if (c.replaced) {
                *registration = pwr::TempPath();
            } else {
                registration.reset();
            }
            return 0;
        },
        &child));
    EXPECT_TRUE(fs::exists(file)) << "the child's let-go removed its parent's file";
    output.reset();
    registration.reset();
    fs::remove(file);
}

INSTANTIATE_TEST_SUITE_P(Registrations, ChildLetGoTest,
                         ::testing::Values(ChildLetGoCase{"registrationDestroyed", false, false},
                                           ChildLetGoCase{"registrationReplaced", false, true},
                                           ChildLetGoCase{"stagedOutputDestroyed", true, false}),
                         [](const testing::TestParamInfo<ChildLetGoCase>& info) { return std::string(info.param.label); });

// Once a signal's removal has begun, a creation makes nothing and says why: EINTR.
class CreationAfterRemovalTest : public ::testing::TestWithParam<bool> {};

TEST_P(CreationAfterRemovalTest, MakesNothing) {
    const bool staged = GetParam();
    const std::string prefix = std::string("after-removal-") + (staged ? "staged" : "registered") + "-";
    pid_t child = 0;
    ASSERT_NO_FATAL_FAILURE(hxtest::runAfterRemovalBegan(
        [&] {
            if (staged) {
                pwr::StagedOutput output(dir() + prefix + "out.csv");
                return output.create() < 0 && errno == EINTR ? 0 : 1;
            }
            std::string path = dir() + prefix + "XXXXXX";
            pwr::TempPath registration;
            return pwr::createRegisteredFile(path, 0, registration) < 0 && errno == EINTR ? 0 : 1;
        },
        &child));
    EXPECT_EQ(hxtest::filesStartingWith(dir(), prefix), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(Creations, CreationAfterRemovalTest, ::testing::Bool(),
                         [](const testing::TestParamInfo<bool>& info) {
                             return std::string(info.param ? "StagedOutput" : "RegisteredFile");
                         });

// A module with its own copy of the registry (a collector plug-in that cannot link
// the engine) and the engine both hold a file when the signal comes, whichever of
// the two registered first: neither file stays, and the signal ends the process.
class TempPathCopiesTest : public ::testing::TestWithParam<std::tuple<int, bool>> {};

TEST_P(TempPathCopiesTest, EveryCopyRemovesItsFiles) {
    const int signalNumber = std::get<0>(GetParam());
    const bool peerFirst = std::get<1>(GetParam());
    const std::string tag = std::to_string(signalNumber) + (peerFirst ? "-peer-first" : "-engine-first");
    const std::string engineFile = dir() + "engine-" + tag + ".tmp";
    const std::string peerFile = dir() + "peer-" + tag + ".tmp";
    pid_t child = 0;
    std::string told;
    ASSERT_NO_FATAL_FAILURE(hxtest::forkChildAwaitingSignal(
        [&](const hxtest::TellAndWait& tellAndWait) {
            void* module = dlopen(TEMP_PATH_PEER, RTLD_NOW | RTLD_LOCAL);
            auto* registerInPeer =
                module != nullptr ? reinterpret_cast<void (*)(const char*)>(dlsym(module, "hxPeerRegister")) : nullptr;
            if (registerInPeer == nullptr) {
                tellAndWait(std::string("no peer module: ") + dlerror());
            }
            std::ofstream(engineFile) << "engine";
            std::ofstream(peerFile) << "peer";
            if (peerFirst) {
                registerInPeer(peerFile.c_str());
            }
            const pwr::TempPath registration(engineFile);
            if (!peerFirst) {
                registerInPeer(peerFile.c_str());
            }
            // Later registrations in either copy keep both in the chain.
            const pwr::TempPath another(dir() + "unused-" + tag);
            tellAndWait("ready");
        },
        &child, &told));
    ASSERT_EQ(told, "ready");
    ASSERT_NO_FATAL_FAILURE(hxtest::endChildWithSignal(child, signalNumber));
    EXPECT_FALSE(fs::exists(engineFile));
    EXPECT_FALSE(fs::exists(peerFile));
}

INSTANTIATE_TEST_SUITE_P(Signals, TempPathCopiesTest,
                         ::testing::Combine(::testing::ValuesIn(hxtest::kEndingSignals), ::testing::Bool()),
                         [](const testing::TestParamInfo<std::tuple<int, bool>>& info) {
                             return hxtest::signalName(testing::TestParamInfo<int>(std::get<0>(info.param), 0)) +
                                    (std::get<1>(info.param) ? "_PeerFirst" : "_EngineFirst");
                         });

// A handler the host installed stays: the process goes on and so do its files.
TEST(TempPath, HostHandlerIsLeftAlone) {
    const std::string spool = dir() + "host-spool.tmp";
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        static volatile sig_atomic_t s_seen = 0;
        signal(SIGTERM, [](int) { s_seen = 1; });
        std::ofstream(spool) << "cells";
        const pwr::TempPath registration(spool);
        raise(SIGTERM);
        _exit(s_seen == 1 && access(spool.c_str(), F_OK) == 0 ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 0);
    unlink(spool.c_str());
}

// A shell's file-size limit with SIGXFSZ at its default: the write past the limit ends
// the process, which leaves neither the spool file nor the staged output.
TEST(TempPath, AFileSizeLimitEndsTheProcessWithoutItsFiles) {
    const std::string spool = dir() + "limited-spool.tmp";
    const std::string report = dir() + "limited-report.csv";
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        signal(SIGXFSZ, SIG_DFL);
        const rlimit noCore{0, 0};
        setrlimit(RLIMIT_CORE, &noCore);
        const rlimit limit{4096, 4096};
        setrlimit(RLIMIT_FSIZE, &limit);
        std::ofstream(spool) << "cells";
        const pwr::TempPath registration(spool);
        pwr::StagedOutput output(report);
        const std::string block(8192, 'x');
        std::ofstream(output.stagedPath()) << block << std::flush;
        _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status)) << status;
    EXPECT_EQ(WTERMSIG(status), SIGXFSZ);
    EXPECT_EQ(hxtest::filesStartingWith(dir(), "limited-"), std::vector<std::string>{});
}

// What is still registered when the process exits goes with it: after a plain exit(),
// and after a handler of the host took Ctrl-C and the host then exited. A child forked
// without exec inherits the registrations, never the files: its own end leaves them.
struct ExitCase {
    const char* label;
    bool hostHandler;  // the host owns SIGINT, which arrives before the exit
    bool forked;       // the registrations are the parent's, the exit a child's
};

void PrintTo(const ExitCase& c, std::ostream* os) { *os << c.label; }

class TempPathExitTest : public ::testing::TestWithParam<ExitCase> {};

TEST_P(TempPathExitTest, WhatIsRegisteredGoesWithTheProcessThatRegisteredIt) {
    const ExitCase c = GetParam();
    const std::string prefix = std::string("exit-") + c.label + "-";
    const std::string spool = dir() + prefix + "spool.tmp";
    const std::string report = dir() + prefix + "report.csv";
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        static volatile sig_atomic_t s_seen = 0;
        if (c.hostHandler) {
            signal(SIGINT, [](int) { s_seen = 1; });
        }
        std::ofstream(spool) << "cells";
        pwr::TempPath registration(spool);
        pwr::StagedOutput output(report);
        std::ofstream(output.stagedPath()) << "half a report";
        if (c.hostHandler && (raise(SIGINT) != 0 || s_seen != 1)) {
            _exit(5);
        }
        if (c.forked) {
            const pid_t grandchild = fork();
            if (grandchild == 0) {
                std::exit(0);
            }
            int status = 0;
            const bool kept = waitpid(grandchild, &status, 0) == grandchild && access(spool.c_str(), F_OK) == 0 &&
                              access(output.stagedPath().c_str(), F_OK) == 0;
            _exit(kept ? 0 : 6);
        }
        std::exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(hxtest::filesStartingWith(dir(), prefix).size(), c.forked ? 2u : 0u);
    fs::remove(spool);
    fs::remove(report + "." + std::to_string(child) + ".part");
}

INSTANTIATE_TEST_SUITE_P(Ends, TempPathExitTest,
                         ::testing::Values(ExitCase{"plainExit", false, false},
                                           ExitCase{"exitAfterTheHostsHandlerTookCtrlC", true, false},
                                           ExitCase{"exitOfAForkedChild", false, true}),
                         [](const testing::TestParamInfo<ExitCase>& info) { return std::string(info.param.label); });

TEST(TempPath, RegistrationEndsWithTheObject) {
    const size_t before = pwr::TempPath::registered();
    {
        pwr::TempPath a(dir() + "a");
        pwr::TempPath b(std::move(a));
        EXPECT_EQ(pwr::TempPath::registered(), before + 1);
        pwr::TempPath c(dir() + "c");
        c = std::move(b);
        EXPECT_EQ(pwr::TempPath::registered(), before + 1);
    }
    EXPECT_EQ(pwr::TempPath::registered(), before);
}

TEST(StagedOutput, CommitPutsTheFileUnderItsNameAndAbandonLeavesNothing) {
    const std::string path = dir() + "staged.csv";
    {
        pwr::StagedOutput output(path);
        std::ofstream(output.stagedPath()) << "whole";
        EXPECT_FALSE(fs::exists(path));
        std::string why;
        ASSERT_TRUE(output.commit(why)) << why;
        EXPECT_FALSE(fs::exists(output.stagedPath()));
    }
    std::string text;
    std::getline(std::ifstream(path), text);
    EXPECT_EQ(text, "whole");
    std::string staged;
    {
        pwr::StagedOutput output(path);
        staged = output.stagedPath();
        std::ofstream(staged) << "half";
    }
    EXPECT_FALSE(fs::exists(staged));
    std::getline(std::ifstream(path), text);
    EXPECT_EQ(text, "whole") << "an abandoned output leaves the earlier file alone";
    fs::create_directories(dir() + "a-directory");
    pwr::StagedOutput blocked(dir() + "a-directory");
    std::ofstream(blocked.stagedPath()) << "whole";
    std::string why;
    EXPECT_FALSE(blocked.commit(why));
    EXPECT_NE(why.find("cannot replace it: Is a directory"), std::string::npos) << why;
    EXPECT_FALSE(fs::exists(blocked.stagedPath()));
}

// create() makes the staged file for writing (a descriptor that blocks as usual) with
// the caller's permissions, empties one already there, never writes through a link or
// waits on a FIFO planted at the staged path, and makes nothing once the output is
// finished.
TEST(StagedOutput, CreateMakesTheStagedFileForWriting) {
    const std::string path = dir() + "created.csv";
    const mode_t mask = umask(022);
    {
        pwr::StagedOutput output(path);
        const int first = output.create(0640);
        ASSERT_GE(first, 0) << std::strerror(errno);
        EXPECT_EQ(write(first, "left from before", 16), 16);
        close(first);
        const int fd = output.create(0640);
        ASSERT_GE(fd, 0) << std::strerror(errno);
        struct stat status {};
        ASSERT_EQ(fstat(fd, &status), 0);
        EXPECT_EQ(status.st_size, 0) << "emptied";
        EXPECT_EQ(write(fd, "whole", 5), 5);
        EXPECT_NE(fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
        EXPECT_EQ(fcntl(fd, F_GETFL) & (O_ACCMODE | O_NONBLOCK), O_WRONLY);
        close(fd);
        std::string why;
        ASSERT_TRUE(output.commit(why)) << why;
        EXPECT_EQ(output.create(), -1) << "after commit";
        EXPECT_EQ(errno, EINVAL);
        EXPECT_FALSE(fs::exists(output.stagedPath()));
    }
    struct stat status {};
    ASSERT_EQ(stat(path.c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 0777, 0640u);
    EXPECT_EQ(status.st_size, 5);
    {
        pwr::StagedOutput output(path);
        const int fd = output.create();
        ASSERT_GE(fd, 0);
        close(fd);
        output.abandon();
        EXPECT_EQ(output.create(), -1) << "after abandon";
        EXPECT_EQ(errno, EINVAL);
        EXPECT_FALSE(fs::exists(output.stagedPath()));
    }
    {
        pwr::StagedOutput output(path);
        const int fd = output.create();
        ASSERT_GE(fd, 0);
        fstat(fd, &status);
        EXPECT_EQ(status.st_mode & 0777, 0644u) << "0666 before the umask";
        close(fd);
    }
    const std::string target = dir() + "link-target";
    std::ofstream(target) << "kept";
    {
        pwr::StagedOutput output(dir() + "linked.csv");
        fs::create_symlink(target, output.stagedPath());
        EXPECT_EQ(output.create(), -1);
        EXPECT_EQ(errno, ELOOP);
    }
    std::string text;
    std::getline(std::ifstream(target), text);
    EXPECT_EQ(text, "kept");
    // Nor does it wait for a reader of a FIFO planted there (a signal's removal waits for
    // the creation): it fails at once, in a child that a wait would leave to its alarm.
    const std::string fifo = dir() + "fifo.csv";
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        alarm(30);
        pwr::StagedOutput output(fifo);
        if (mkfifo(output.stagedPath().c_str(), 0600) != 0) _exit(2);
        _exit(output.create() == -1 && errno == ENXIO ? 0 : 1);
    }
    int ended = 0;
    ASSERT_EQ(waitpid(child, &ended, 0), child);
    EXPECT_TRUE(WIFEXITED(ended) && WEXITSTATUS(ended) == 0) << ended;
    pwr::StagedOutput missing(dir() + "missing-folder/out.csv");
    EXPECT_EQ(missing.create(), -1);
    EXPECT_EQ(errno, ENOENT);
    umask(mask);
}

// createForFinalPath() refuses, with the error an open for writing would give, what is at
// the final path and may not be written, leaving it as it was; what may be replaced is
// left alone until commit().
struct FinalPathCase {
    const char* name;
    void (*place)(const std::string& path);  // what stands at the final path
    bool overrideDropped;                    // permission bits bind this thread
    int refusal;                             // 0: the staged file is made
    const char* contents;                    // of the final path afterwards (null: not a file)
};

void placeFile(const std::string& path) { std::ofstream(path) << "earlier"; }

void placeReadOnlyFile(const std::string& path) {
    placeFile(path);
    chmod(path.c_str(), 0444);
}

class FinalPathTest : public ::testing::TestWithParam<FinalPathCase> {};

TEST_P(FinalPathTest, RefusesWhatAnOpenForWritingRefuses) {
    const FinalPathCase& c = GetParam();
    const std::string path = dir() + "final-" + c.name + ".csv";
    fs::remove_all(path);
    if (c.place != nullptr) {
        c.place(path);
    }
    pwr::StagedOutput output(path);
    int fd = -1;
    int errnum = 0;
    {
        std::optional<hxtest::FileAccessOverrideDropped> dropped;
        if (c.overrideDropped) {
            dropped.emplace();
        }
        fd = output.createForFinalPath();
        errnum = errno;
    }
    if (c.refusal == 0) {
        EXPECT_GE(fd, 0) << std::strerror(errnum);
        EXPECT_TRUE(fs::exists(output.stagedPath()));
        close(fd);
    } else {
        EXPECT_EQ(fd, -1);
        EXPECT_EQ(errnum, c.refusal) << std::strerror(errnum);
        EXPECT_FALSE(fs::exists(output.stagedPath()));
    }
    if (c.contents != nullptr) {
        std::string text;
        std::getline(std::ifstream(path), text);
        EXPECT_EQ(text, c.contents);
    }
    EXPECT_EQ(fs::is_symlink(path), fs::exists(path + ".target")) << "a link stays a link";
    output.abandon();
    fs::remove_all(path);
    fs::remove_all(path + ".target");
}

// An output that follows a symbolic link at its path, as an ordinary open for writing
// does: it is written beside the file the link leads to and renamed over that file; the
// link stays. What an open of the link for writing refuses is refused.
struct FollowedLinkCase {
    const char* name;
    const char* link;      // the link's text (relative to the folder of the link)
    const char* made;      // a further link, "name=text", made first (or null)
    bool target;           // "target" holds "earlier" before the output
    bool readOnly;         // and may not be written (permission bits bind this thread)
    int refusal;           // 0: the output reaches "target"
};

class FollowedLinkTest : public ::testing::TestWithParam<FollowedLinkCase> {};

TEST_P(FollowedLinkTest, TheOutputGoesWhereTheLinkLeads) {
    const FollowedLinkCase& c = GetParam();
    const std::string folder = dir() + "followed-" + c.name + "/";
    fs::remove_all(folder);
    fs::create_directories(folder + "sub");
    if (c.target) {
        placeFile(folder + "sub/target");
        if (c.readOnly) chmod((folder + "sub/target").c_str(), 0444);
    }
    if (c.made != nullptr) {
        const std::string made = c.made;
        fs::create_symlink(made.substr(made.find('=') + 1), folder + made.substr(0, made.find('=')));
    }
    const std::string path = folder + "out.csv";
    fs::create_symlink(c.link, path);
    pwr::StagedOutput output(path, pwr::LinkAtPath::Followed);
    EXPECT_EQ(output.path(), path);
    int fd = -1;
    int errnum = 0;
    {
        std::optional<hxtest::FileAccessOverrideDropped> dropped;
        if (c.readOnly) dropped.emplace();
        fd = output.createForFinalPath();
        errnum = errno;
    }
    if (c.refusal == 0) {
        ASSERT_GE(fd, 0) << std::strerror(errnum);
        EXPECT_EQ(output.finalPath(), folder + "sub/target");
        EXPECT_EQ(output.stagedPath(), folder + "sub/target." + std::to_string(getpid()) + ".part");
        ASSERT_EQ(write(fd, "whole", 5), 5);
        close(fd);
        std::string why;
        EXPECT_TRUE(output.commit(why)) << why;
        std::string text;
        std::getline(std::ifstream(folder + "sub/target"), text);
        EXPECT_EQ(text, "whole");
    } else {
        EXPECT_EQ(fd, -1);
        EXPECT_EQ(errnum, c.refusal) << std::strerror(errnum);
        if (c.target) {
            std::string text;
            std::getline(std::ifstream(folder + "sub/target"), text);
            EXPECT_EQ(text, "earlier");
        }
    }
    EXPECT_TRUE(fs::is_symlink(path));
    EXPECT_EQ(fs::read_symlink(path), c.link);
    output.abandon();
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
        EXPECT_EQ(entry.path().string().find(".part"), std::string::npos) << entry.path();
    }
    fs::remove_all(folder);
}

INSTANTIATE_TEST_SUITE_P(
    Links, FollowedLinkTest,
    ::testing::Values(FollowedLinkCase{"toAFile", "sub/target", nullptr, true, false, 0},
                      FollowedLinkCase{"toNothingYet", "sub/target", nullptr, false, false, 0},
                      FollowedLinkCase{"throughALinkInTheFolder", "sub/next", "sub/next=target", true, false, 0},
                      FollowedLinkCase{"toAReadOnlyFile", "sub/target", nullptr, true, true, EACCES},
                      FollowedLinkCase{"toAFolder", "sub", nullptr, false, false, EISDIR},
                      FollowedLinkCase{"inALoop", "loop", "loop=out.csv", false, false, ELOOP}),
    [](const auto& info) { return std::string(info.param.name); });

INSTANTIATE_TEST_SUITE_P(
    Obstacles, FinalPathTest,
    ::testing::Values(
        FinalPathCase{"nothing", nullptr, false, 0, nullptr},
        FinalPathCase{"writableFile", placeFile, true, 0, "earlier"},
        FinalPathCase{"folder", [](const std::string& path) { fs::create_directory(path); }, false, EISDIR, nullptr},
        FinalPathCase{"readOnlyFile", placeReadOnlyFile, true, EACCES, "earlier"},
        FinalPathCase{"socket",
                      [](const std::string& path) {
                          const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
                          sockaddr_un address{};
                          address.sun_family = AF_UNIX;
                          std::snprintf(address.sun_path, sizeof(address.sun_path), "%s", path.c_str());
                          bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address));
                          close(fd);
                      },
                      false, ENXIO, nullptr},
        // Not followed: refused as openFileHandle's "w" refuses it, the link left as it was.
        FinalPathCase{"linkToAReadOnlyFile",
                      [](const std::string& path) {
                          placeReadOnlyFile(path + ".target");
                          fs::create_symlink(path + ".target", path);
                      },
                      true, ELOOP, "earlier"},
        FinalPathCase{"linkToAFile",
                      [](const std::string& path) {
                          placeFile(path + ".target");
                          fs::create_symlink(path + ".target", path);
                      },
                      false, ELOOP, "earlier"},
        // Not waited for: the complete output replaces it.
        FinalPathCase{"fifo", [](const std::string& path) { mkfifo(path.c_str(), 0600); }, false, 0, nullptr}),
    [](const auto& info) { return std::string(info.param.name); });

// A signal that comes while another thread finishes staged outputs whose final name
// goes with the process too (the result file of a name of the process's own): a file
// renamed under its final name as the removal runs goes as well. Each child holds many
// registered spool files, as a long collection does, commits outputs in a tight loop on
// a thread of its own and raises the signal a moment later.
TEST(StagedOutputRaceTest, AnOutputFinishedWhileTheSignalRemovesFilesGoesToo) {
    const std::string folder = dir() + "commit-race/";
    fs::create_directories(folder);
    constexpr int c_children = 100;
    raceTheSignal(c_children, [&folder](int i) {
        static std::atomic<bool> s_finishing{false};
        std::thread([folder, i] {
            const std::string final = folder + "result-" + std::to_string(i) + ".hx2";
            const pwr::TempPath registration(final);
            std::vector<pwr::TempPath> spools;
            for (int spool = 0; spool < 100; ++spool) {
                spools.emplace_back(folder + "spool-" + std::to_string(i) + "-" + std::to_string(spool));
            }
            // Each staged file is a new link to one made beforehand, outside the creation
            // gate: the race tried is the rename's alone.
            const std::string source = folder + "../commit-source-" + std::to_string(i);
            std::ofstream(source) << "whole";
            s_finishing.store(true);
            for (;;) {
                pwr::StagedOutput output(final);
                if (link(source.c_str(), output.stagedPath().c_str()) != 0) break;
                std::string why;
                if (output.commit(why)) unlink(final.c_str());
            }
            for (;;) pause();
        }).detach();
        while (!s_finishing.load()) std::this_thread::yield();
    });
    // Only the final names: a staged file linked as the removal ran may stay.
    EXPECT_EQ(filesIn(folder, ".hx2"), std::vector<std::string>{}) << "of " << c_children << " children";
}

}  // namespace

namespace {

// Each way the system makes a file it writes: a descriptor for writing, the path it names.
struct Creator {
    const char* label;
    std::function<int(const std::string& base, std::string& path)> make;
};

// Kept alive for the whole test: a registered file goes with its registration.
pwr::TempPath s_registration;
std::unique_ptr<pwr::StagedOutput> s_staged;

const Creator c_creators[] = {
    {"openOutputFile",
     [](const std::string& base, std::string& path) {
         path = base + ".out";
         return pwr::openOutputFile(path, pwr::OutputCreation::Truncate);
     }},
    {"StagedOutput",
     [](const std::string& base, std::string& path) {
         s_staged = std::make_unique<pwr::StagedOutput>(base + ".csv");
         path = s_staged->stagedPath();
         return s_staged->create();
     }},
    {"createRegisteredFile",
     [](const std::string& base, std::string& path) {
         path = base + "_XXXXXX";
         return pwr::createRegisteredFile(path, 0, s_registration);
     }},
    {"createRegisteredFileNamed",
     [](const std::string& base, std::string& path) {
         path = base + ".tmp";
         return pwr::createRegisteredFileNamed(path, s_registration);
     }},
};

// How a forked child writes through what it inherited.
enum class ChildWrite { ExitFlushesTheStream, WritesTheDescriptor, FlushesABuffer, ClosesTheStream };

struct ForkCase {
    const Creator* creator;
    ChildWrite write;
};

std::string forkCaseName(const testing::TestParamInfo<ForkCase>& info) {
    static const char* const c_writes[] = {"ExitFlushesTheStream", "WritesTheDescriptor", "FlushesABuffer",
                                           "ClosesTheStream"};
    return std::string(info.param.creator->label) + "_" + c_writes[static_cast<int>(info.param.write)];
}

void PrintTo(const ForkCase& c, std::ostream* out) { *out << forkCaseName({c, 0}); }

std::vector<ForkCase> forkCases() {
    std::vector<ForkCase> cases;
    for (const Creator& creator : c_creators) {
        for (const ChildWrite write : {ChildWrite::ExitFlushesTheStream, ChildWrite::WritesTheDescriptor,
                                       ChildWrite::FlushesABuffer, ChildWrite::ClosesTheStream}) {
            cases.push_back(ForkCase{&creator, write});
        }
    }
    return cases;
}

std::string contentOf(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A child forked while the parent writes a file shares the file's offset: whatever the
// child writes through its copy, also what an inherited stream holds unwritten and its
// exit flushes, must not reach the file. The file holds what the parent wrote, in order.
class ForkedChildWrites : public testing::TestWithParam<ForkCase> {
protected:
    void TearDown() override {
        s_staged.reset();
        s_registration = pwr::TempPath();
    }
};

TEST_P(ForkedChildWrites, NeverReachTheParentsFile) {
    const ForkCase& c = GetParam();
    std::string path;
    const int fd = c.creator->make(dir() + "forked-" + forkCaseName({c, 0}), path);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    FILE* stream = fdopen(fd, "wb");
    ASSERT_NE(stream, nullptr);
    // Held in the stream's buffer at the fork.
    std::fputs("parent-before|", stream);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        switch (c.write) {
            case ChildWrite::ExitFlushesTheStream:
                std::fputs("child|", stream);
                std::exit(0);
            case ChildWrite::WritesTheDescriptor:
                if (write(fd, "child|", 6) != 6) _exit(2);
                _exit(0);
            case ChildWrite::FlushesABuffer: {
                pwr::OutputFileBuffer buffer(dup(fd));
                std::ostream out(&buffer);
                out << "child|" << std::flush;
                _exit(buffer.close() ? 0 : 2);
            }
            case ChildWrite::ClosesTheStream:
                std::fclose(stream);
                std::exit(0);
        }
        _exit(3);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 0);
    std::fputs("parent-after", stream);
    ASSERT_EQ(std::fclose(stream), 0);
    EXPECT_EQ(contentOf(path), "parent-before|parent-after");
}

INSTANTIATE_TEST_SUITE_P(Creators, ForkedChildWrites, testing::ValuesIn(forkCases()), forkCaseName);

// A staged output belongs to the process that made it: a forked child neither publishes
// it nor removes it, and cannot make it again.
TEST(StagedOutput, AForkedChildNeitherPublishesNorRemovesIt) {
    const std::string path = dir() + "child-staged.csv";
    for (const bool commit : {true, false}) {
        SCOPED_TRACE(commit ? "commit" : "abandon");
        pwr::StagedOutput output(path);
        const int fd = output.create();
        ASSERT_GE(fd, 0);
        ASSERT_EQ(write(fd, "whole", 5), 5);
        close(fd);
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            std::string why;
            const bool refused = output.create() < 0 && errno == EINVAL && (!commit || !output.commit(why));
            if (!commit) output.abandon();
            _exit(refused ? 0 : 1);
        }
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status)) << status;
        EXPECT_EQ(WEXITSTATUS(status), 0);
        EXPECT_FALSE(fs::exists(path));
        EXPECT_EQ(contentOf(output.stagedPath()), "whole");
    }
}

}  // namespace
