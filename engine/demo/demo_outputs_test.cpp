// The demonstration program as a user runs it, when its outputs meet trouble. Under
// a file-size limit, the write that meets it decides: met by the collection's temp
// file, the program names the file and the reason, says the collection failed, exits
// with 1 and leaves neither a result file nor a temp file behind; met by the result
// file, it fails as well but keeps what it collected and names each kept file. Ended
// by a signal while it collects, it leaves no temp file and no cut output; Ctrl-C ends
// the collection and its outputs are written.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "child_process.h"
#include "program_run.h"

namespace {

namespace fs = std::filesystem;

std::string readFile(const fs::path& path) {
    std::stringstream text;
    text << std::ifstream(path).rdbuf();
    return text.str();
}

// Starts the demonstration on the reference machine with "<dir>/tmp" as its temporary
// folder and "<dir>/out" as its output folder, its output going to `log` (to the
// descriptor `output` when that is not -1); under a file-size limit of `limit` bytes
// when it is not 0, SIGXFSZ ignored unless `sigxfszAtDefault`. The child's id.
pid_t startDemo(const fs::path& dir, const fs::path& log, rlim_t limit, int output = -1,
                bool sigxfszAtDefault = false) {
    fs::remove_all(dir);
    fs::create_directories(dir / "tmp");
    // A log an earlier run left would be read as this one's.
    fs::remove(log);
    const pid_t child = fork();
    if (child == 0) {
        const int out = output != -1 ? output : open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (out < 0 || dup2(out, 1) < 0 || dup2(out, 2) < 0) _exit(127);
        setenv("HX_SIM_PROFILE", HX_DEMO_PROFILE, 1);
        setenv("HX_SIM_DRIVER", "1", 1);
        setenv("HX_SYSROOT", HX_DEMO_SYSROOT, 1);
        setenv("TMPDIR", (dir / "tmp").c_str(), 1);
        for (const int s : hxtest::kEndingSignals) signal(s, SIG_DFL);
        const rlimit noCore{0, 0};
        setrlimit(RLIMIT_CORE, &noCore);
        if (limit != 0) {
            if (!sigxfszAtDefault) signal(SIGXFSZ, SIG_IGN);
            const rlimit fileSize{limit, limit};
            setrlimit(RLIMIT_FSIZE, &fileSize);
        }
        execl(HX_DEMO_PROGRAM, HX_DEMO_PROGRAM, (dir / "out").c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    return child;
}

// The demonstration's exit status and everything it printed.
struct DemoRun {
    int status = -1;
    std::string output;
};

// Runs the demonstration to its end (startDemo) with its output read through a pipe: a
// file would be held to the file-size limit as well.
DemoRun runDemo(const fs::path& dir, rlim_t limit) {
    DemoRun run;
    int pipeEnds[2];
    if (pipe2(pipeEnds, O_CLOEXEC) != 0) return run;
    const pid_t child = startDemo(dir, dir.string() + ".log", limit, pipeEnds[1]);
    close(pipeEnds[1]);
    char chunk[4096];
    for (ssize_t got; (got = read(pipeEnds[0], chunk, sizeof(chunk))) > 0;) {
        run.output.append(chunk, static_cast<size_t>(got));
    }
    close(pipeEnds[0]);
    if (child > 0) waitpid(child, &run.status, 0);
    return run;
}

// The files that the lines "ERROR: collected data kept in <path>" of `output` name.
std::vector<fs::path> keptFiles(const std::string& output) {
    const std::string line = "ERROR: collected data kept in ";
    std::vector<fs::path> kept;
    for (size_t at = output.find(line); at != std::string::npos; at = output.find(line, at + 1)) {
        kept.emplace_back(output.substr(at + line.size(), output.find('\n', at) - at - line.size()));
    }
    return kept;
}

// Whether `path` is a kernel collector's file holding records behind its 47-byte head.
bool holdsKernelRecords(const fs::path& path) {
    std::error_code error;
    return path.filename().string().rfind("HXKernelCollector_tmp.", 0) == 0 && fs::file_size(path, error) > 47 &&
           !error;
}

// A file-size limit and which write meets it. How much a 2-second collection gathers
// follows the machine's load: only a limit below the head that every collector file
// starts with (47 bytes) is met by the collector's file on any machine. Above it the
// output tells which write met the limit, and the run is held to what that outcome
// promises.
struct LimitRow {
    const char* name;
    rlim_t bytes;
    bool collectorFileMeetsIt;
};

void PrintTo(const LimitRow& row, std::ostream* out) { *out << row.name; }

class DemoFileSizeLimit : public testing::TestWithParam<LimitRow> {};

TEST_P(DemoFileSizeLimit, FailsAsTheWriteThatMeetsItPromises) {
    const LimitRow& row = GetParam();
    const fs::path dir = fs::path(HX_DEMO_LIMIT_DIR) / row.name;
    const DemoRun run = runDemo(dir, row.bytes);
    const std::string& output = run.output;
    ASSERT_TRUE(WIFEXITED(run.status)) << output;
    const std::string resultLine =
        "ERROR: The result file " + (dir / "out" / "reference.hx2").string() + " could not be written: File too large.";
    const bool resultMetIt = output.find(resultLine) != std::string::npos;
    // The collector's own warnings (its file and the reason) are shown with PW_DO_DEBUG_OUTPUT=Y.
    const bool collectorMetIt = !resultMetIt && output.find("ERROR running collection\n") != std::string::npos;
    if (row.collectorFileMeetsIt || collectorMetIt) {
        // Met by the collector's file: the collection fails and nothing is kept.
        EXPECT_EQ(WEXITSTATUS(run.status), 1) << output;
        EXPECT_TRUE(collectorMetIt) << output;
        EXPECT_NE(output.find("The collection failed.\n"), std::string::npos) << output;
        EXPECT_EQ(keptFiles(output), std::vector<fs::path>{}) << output;
        EXPECT_EQ(hxtest::filesBelow(dir / "out"), std::vector<std::string>{});
        EXPECT_EQ(hxtest::filesBelow(dir / "tmp"), std::vector<std::string>{});
        return;
    }
    if (resultMetIt) {
        // Met by the result file: the collection fails, and what it collected stays in
        // the temporary folder, each kept file named by its whole path; no result file.
        EXPECT_EQ(WEXITSTATUS(run.status), 1) << output;
        EXPECT_NE(output.find("The collection failed.\n"), std::string::npos) << output;
        const fs::path tmp = fs::canonical(dir / "tmp");
        std::vector<std::string> named;
        bool kernelRecords = false;
        for (const fs::path& kept : keptFiles(output)) {
            EXPECT_EQ(kept.parent_path(), tmp / "halvorix_tmp") << output;
            EXPECT_TRUE(fs::is_regular_file(kept)) << kept;
            named.push_back(fs::relative(kept, tmp).string());
            kernelRecords = kernelRecords || holdsKernelRecords(kept);
        }
        EXPECT_TRUE(kernelRecords) << output;
        std::vector<std::string> left = hxtest::filesBelow(dir / "tmp");
        std::sort(left.begin(), left.end());
        std::sort(named.begin(), named.end());
        EXPECT_EQ(left, named) << output;
        EXPECT_EQ(hxtest::filesBelow(dir / "out"), std::vector<std::string>{});
        return;
    }
    // No write met the limit: the run is whole and leaves no temp file.
    EXPECT_EQ(WEXITSTATUS(run.status), 0) << output;
    EXPECT_TRUE(fs::exists(dir / "out" / "reference.hx2")) << output;
    EXPECT_TRUE(fs::exists(dir / "out" / "reference.csv")) << output;
    EXPECT_EQ(hxtest::filesBelow(dir / "tmp"), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(Sizes, DemoFileSizeLimit,
                         testing::Values(LimitRow{"46B_below_the_collector_file_head", 46, true},
                                         LimitRow{"8KiB", 8 * 1024, false}, LimitRow{"10KiB", 10 * 1024, false}),
                         [](const testing::TestParamInfo<LimitRow>& info) { return std::string(info.param.name); });

// Where the demonstration's temporary folder is: TMPDIR names "<dir>/tmp" by its whole
// path or relative to "<dir>", the folder it runs in; an unusable TMPDIR puts the
// collector files in "<dir>" itself. `folder` is where they are, relative to "<dir>".
struct KeptRow {
    const char* name;
    const char* tmpdir;
    bool wholePath;
    const char* folder;
};

void PrintTo(const KeptRow& row, std::ostream* out) { *out << row.name; }

class DemoKeptData : public testing::TestWithParam<KeptRow> {};

// A result file that cannot be written (a folder holds its name) fails the collection
// and keeps what was collected: each line names a file by its whole path, and the file
// is there, holding records, once the program has ended.
TEST_P(DemoKeptData, IsNamedAndStaysAfterTheProgramEnds) {
    const KeptRow& row = GetParam();
    const fs::path dir = fs::path(HX_DEMO_LIMIT_DIR) / (std::string("kept-") + row.name);
    fs::remove_all(dir);
    fs::create_directories(dir / "out" / "reference.hx2");
    fs::create_directories(dir / "tmp");
    const std::string tmpdir = row.wholePath ? (dir / row.tmpdir).string() : row.tmpdir;
    const hxtest::ProgramRun run = hxtest::runProgram(
        HX_DEMO_PROGRAM, {"out"}, dir,
        {{"HX_SIM_PROFILE", HX_DEMO_PROFILE}, {"HX_SIM_DRIVER", "1"}, {"HX_SYSROOT", HX_DEMO_SYSROOT}, {"TMPDIR", tmpdir}});
    const std::string output = run.out + run.err;
    EXPECT_EQ(run.status, 1) << output;
    EXPECT_NE(output.find("The collection failed.\n"), std::string::npos) << output;
    const fs::path folder = fs::canonical(dir / row.folder);
    bool kernelRecords = false;
    const std::vector<fs::path> kept = keptFiles(output);
    for (const fs::path& path : kept) {
        EXPECT_EQ(path.parent_path(), folder) << output;
        EXPECT_TRUE(fs::is_regular_file(path)) << path;
        kernelRecords = kernelRecords || holdsKernelRecords(path);
    }
    EXPECT_GT(kept.size(), 0u) << output;
    EXPECT_TRUE(kernelRecords) << output;
}

INSTANTIATE_TEST_SUITE_P(TempFolders, DemoKeptData,
                         testing::Values(KeptRow{"whole_path", "tmp", true, "tmp/halvorix_tmp"},
                                         KeptRow{"relative", "tmp", false, "tmp/halvorix_tmp"},
                                         KeptRow{"working_directory", "missing", false, "."}),
                         [](const testing::TestParamInfo<KeptRow>& info) { return std::string(info.param.name); });

// A shell's file-size limit as a user meets it, SIGXFSZ at its default: the write past
// the limit ends the program, which leaves neither its temp files nor a result file.
TEST(DemoFileSizeLimitAtDefault, EndsTheProgramAndLeavesNoFile) {
    const fs::path dir = fs::path(HX_DEMO_LIMIT_DIR) / "sigxfsz-default";
    const fs::path log = fs::path(HX_DEMO_LIMIT_DIR) / "sigxfsz-default.log";
    const pid_t child = startDemo(dir, log, 8 * 1024, -1, true);
    ASSERT_GE(child, 0);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    const std::string output = readFile(log);
    ASSERT_TRUE(WIFSIGNALED(status)) << output;
    EXPECT_EQ(WTERMSIG(status), SIGXFSZ) << output;
    EXPECT_EQ(hxtest::filesBelow(dir / "out"), std::vector<std::string>{});
    EXPECT_EQ(hxtest::filesBelow(dir / "tmp"), std::vector<std::string>{});
}

// Waits until the collection writes: the kernel collector's temp file in "<dir>/tmp" holds
// records behind its 47-byte head (the collection's Ctrl-C handler is in place by then);
// false after 60 s.
bool awaitRecords(const fs::path& dir) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    const fs::path folder = dir / "tmp" / "halvorix_tmp";
    while (std::chrono::steady_clock::now() < until) {
        for (const std::string& name : hxtest::filesStartingWith(folder.string(), "HXKernelCollector_tmp.")) {
            std::error_code error;
            if (fs::file_size(folder / name, error) > 47 && !error) return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

class DemoSignal : public testing::TestWithParam<int> {};

// Ctrl-C ends the collection, which is then post-processed; the other signals end the
// program, which leaves neither its temp files nor a result file.
TEST_P(DemoSignal, LeavesNoTempFile) {
    const int signalNumber = GetParam();
    const fs::path dir = fs::path(HX_DEMO_LIMIT_DIR) / ("signal-" + std::to_string(signalNumber));
    const fs::path log = fs::path(HX_DEMO_LIMIT_DIR) / ("signal-" + std::to_string(signalNumber) + ".log");
    const pid_t child = startDemo(dir, log, 0);
    ASSERT_GE(child, 0);
    const bool collecting = awaitRecords(dir);
    kill(child, signalNumber);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    const std::string output = readFile(log);
    ASSERT_TRUE(collecting) << output;
    EXPECT_EQ(hxtest::filesBelow(dir / "tmp"), std::vector<std::string>{});
    if (signalNumber == SIGINT) {
        ASSERT_TRUE(WIFEXITED(status)) << output;
        EXPECT_EQ(WEXITSTATUS(status), 0) << output;
        EXPECT_TRUE(fs::exists(dir / "out" / "reference.hx2")) << output;
        EXPECT_TRUE(fs::exists(dir / "out" / "reference.csv")) << output;
        return;
    }
    ASSERT_TRUE(WIFSIGNALED(status)) << output;
    EXPECT_EQ(WTERMSIG(status), signalNumber);
    EXPECT_EQ(hxtest::filesBelow(dir / "out"), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(Signals, DemoSignal, testing::ValuesIn(hxtest::kEndingSignals), hxtest::signalName);

// The demonstration tells the user that Ctrl-C stops the collection only once a Ctrl-C
// does: one sent the moment the line appears ends the collection, which is then
// post-processed.
TEST(DemoCtrlC, AtTheFirstMomentItIsOfferedStopsTheCollection) {
    constexpr const char* c_offer = "Use Ctrl-C to stop collection";
    const fs::path dir = fs::path(HX_DEMO_LIMIT_DIR) / "ctrl-c-at-offer";
    int pipeEnds[2];
    ASSERT_EQ(pipe(pipeEnds), 0);
    const pid_t child = startDemo(dir, dir.string() + ".log", 0, pipeEnds[1]);
    close(pipeEnds[1]);
    ASSERT_GE(child, 0);
    std::string output;
    bool offered = false;
    char chunk[4096];
    for (ssize_t got; (got = read(pipeEnds[0], chunk, sizeof(chunk))) > 0;) {
        output.append(chunk, static_cast<size_t>(got));
        if (!offered && output.find(c_offer) != std::string::npos) {
            offered = true;
            kill(child, SIGINT);
        }
    }
    close(pipeEnds[0]);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(offered) << output;
    ASSERT_TRUE(WIFEXITED(status)) << output;
    EXPECT_EQ(WEXITSTATUS(status), 0) << output;
    EXPECT_TRUE(fs::exists(dir / "out" / "reference.hx2")) << output;
    EXPECT_TRUE(fs::exists(dir / "out" / "reference.csv")) << output;
    EXPECT_EQ(hxtest::filesBelow(dir / "tmp"), std::vector<std::string>{});
}

}  // namespace
