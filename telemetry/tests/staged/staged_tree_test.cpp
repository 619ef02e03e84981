// The staged tree as a user gets it: copied or installed elsewhere, it must
// run its own libraries. Every staged program and library names the others
// relative to itself ($ORIGIN), and a copy drives a whole engine session
// through the telemetry library with the build folder out of sight.
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "child_process.h"
#include "qvmon_child_run.h"

namespace {

namespace fs = std::filesystem;

bool IsElf(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::array<char, 4> magic{};
    return in.read(magic.data(), magic.size()) && std::string(magic.data(), 4) == "\x7f" "ELF";
}

// The run-time search path entries (RUNPATH or RPATH) of an ELF file, as readelf shows them.
std::vector<std::string> SearchPaths(const fs::path& file) {
    const qvmon_test::Env none;
    qvmon_test::Launch launch({"/usr/bin/readelf", "-d", file.string()}, none);
    const std::string out = qvmon_test::RunOnTerminal(launch, std::chrono::seconds(30), {}).out;
    std::vector<std::string> entries;
    const std::regex line("\\((?:RUNPATH|RPATH)\\)[^\\[]*\\[([^\\]]*)\\]");
    for (std::sregex_iterator it(out.begin(), out.end(), line), end; it != end; ++it) {
        std::istringstream list((*it)[1].str());
        for (std::string entry; std::getline(list, entry, ':');) entries.push_back(entry);
    }
    return entries;
}

TEST(StagedTree, EveryFileFindsTheOtherStagedLibrariesRelativeToItself) {
    ASSERT_TRUE(fs::exists(fs::path(HX_STAGE) / "libqvcore.so"));
    std::vector<std::string> absolute;
    for (const auto& entry : fs::recursive_directory_iterator(HX_STAGE)) {
        if (!entry.is_regular_file() || !IsElf(entry.path())) continue;
        for (const std::string& path : SearchPaths(entry.path())) {
            if (path.rfind("$ORIGIN", 0) != 0) absolute.push_back(entry.path().string() + ": " + path);
        }
    }
    EXPECT_TRUE(absolute.empty()) << ::testing::PrintToString(absolute);
}

// A private mount namespace in which a bind mount hides a folder: available
// where unprivileged user namespaces are.
bool CanHideFolders() {
    const pid_t pid = fork();
    if (pid == 0) _exit(unshare(CLONE_NEWUSER | CLONE_NEWNS) == 0 ? 0 : 1);
    int status = 0;
    return pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Copies a staged folder as it stands. Other tests run engine sessions from
// the same stage at the same time, and their run-time files (the engine keeps
// its result file beside itself) come and go during the copy: an entry that is
// gone by the time it is reached is left out; any other failure throws.
void CopyStagedTree(const fs::path& from, const fs::path& to) {
    std::error_code error;
    if (fs::is_directory(from, error)) {
        fs::create_directories(to);
        for (fs::directory_iterator entry(from, error), end; !error && entry != end; entry.increment(error)) {
            CopyStagedTree(entry->path(), to / entry->path().filename());
        }
    } else if (!error) {
        fs::copy_file(from, to, error);
    }
    if (error && fs::exists(from)) throw fs::filesystem_error("cannot copy", from, to, error);
}

class StagedCopy : public ::testing::Test {
protected:
    void SetUp() override {
        root_ = fs::temp_directory_path() / ("hx-staged-copy-" + std::to_string(getpid()));
        fs::remove_all(root_);
        copy_ = root_ / "stage";
        fs::create_directories(copy_);
        // What a session of the engine needs; the sampling tools are not part of it.
        for (const char* part : {"libqvcore.so", "collectors", "reference", "platform"}) {
            CopyStagedTree(fs::path(HX_STAGE) / part, copy_ / part);
        }
        fs::copy_file(ENGINE_SESSION_PROBE, copy_ / "engine_session_probe");
        fs::copy_file(SIGNAL_SESSION_PROBE, copy_ / "signal_session_probe");
        fs::create_directories(root_ / "empty");
    }
    void TearDown() override { fs::remove_all(root_); }

    fs::path root_;
    fs::path copy_;
};

// The session's answers: calls that cannot do what they say return a code
// that says so, and a stop asked for inside the data callback returns at once.
TEST_F(StagedCopy, RunsAnEngineSessionOnItsOwnLibrariesWithTheBuildFolderHidden) {
    const std::string build = fs::canonical(HX_BUILD_DIR).string();
    const std::string probe = (copy_ / "engine_session_probe").string();
    std::vector<std::string> command{probe};
    const bool hidden = CanHideFolders() && fs::canonical(root_).string().rfind(build + "/", 0) != 0;
    if (hidden) {
        command = {"/usr/bin/unshare", "--user", "--map-root-user", "--mount", "/bin/sh", "-c",
                   "mount --bind \"$1\" \"$2\" && exec \"$3\"", "sh", (root_ / "empty").string(), build, probe};
    }
    const qvmon_test::Env env = {{"HX_SIM_PROFILE", (copy_ / "reference/reference.json").string()},
                                 {"HX_SIM_DRIVER", "1"},
                                 {"HX_SYSROOT", (copy_ / "reference/sysroot").string()},
                                 {"LD_DEBUG", "libs"}};
    qvmon_test::Launch launch(command, env, "HX_SIM_");
    const qvmon_test::TerminalOutcome outcome = qvmon_test::RunOnTerminal(launch, std::chrono::seconds(90), {});
    ASSERT_EQ(outcome.exit_code, 0) << outcome.out;

    std::string transcript;
    std::istringstream lines(outcome.out);
    const std::regex step("[a-z ]+: -?[0-9]+");
    for (std::string line; std::getline(lines, line);) {
        if (std::regex_match(line, step)) transcript += line + "\n";
        // The dynamic loader's own account: no library of the build was loaded.
        EXPECT_EQ(line.find("calling init: " + build + "/"), std::string::npos) << line;
    }
    EXPECT_EQ(transcript,
              "initialize: 0\n"
              "configure: 0\n"
              "start paused: 20\n"
              "resume: 20\n"
              "set callback: 0\n"
              "start: 0\n"
              "stop inside the callback: 26\n"
              "aggregate while running: 9\n"
              "configure while running: 9\n"
              "stop: 0\n"
              "stop again: 10\n"
              "aggregate a continuous collection: 7\n"
              "start after stop: 8\n"
              "destroy: 0\n")
        << outcome.out;
    if (!hidden) {
        GTEST_LOG_(INFO) << "no user namespaces here: the build folder stayed visible, the loader's account was checked";
    }
}

// Every collector that writes files, in one application ended by a signal
// while it collects or after its stop, before the aggregation: no output is
// left, neither under its name nor beside it, and no temporary file.
class StagedSignal : public StagedCopy, public ::testing::WithParamInterface<std::tuple<int, bool>> {};

TEST_P(StagedSignal, LeavesNoOutputOfAnyCollector) {
    const int signalNumber = std::get<0>(GetParam());
    const bool stopped = std::get<1>(GetParam());
    const fs::path out = root_ / "out";
    fs::create_directories(out);
    fs::create_directories(root_ / "tmp");
    std::vector<std::string> command{(copy_ / "signal_session_probe").string(), (out / "run").string()};
    if (stopped) command.push_back("stopped");
    const qvmon_test::Env env = {{"HX_SIM_PROFILE", (copy_ / "reference/reference.json").string()},
                                 {"HX_SIM_DRIVER", "1"},
                                 {"HX_SYSROOT", (copy_ / "reference/sysroot").string()},
                                 {"ZE_ENABLE_ALT_DRIVERS", (copy_ / "platform/zedriver/libze_testdriver.so").string()},
                                 {"HX_ZE_SCENARIO", ZE_SCENARIO},
                                 {"TMPDIR", (root_ / "tmp").string()}};
    qvmon_test::Launch launch(command, env, "HX_SIM_");
    std::vector<std::string> seen;
    bool sent = false;
    const qvmon_test::TerminalOutcome outcome = qvmon_test::RunOnTerminal(
        launch, std::chrono::seconds(90), [&](const std::string& text, int) {
            std::smatch pid;
            if (sent || !std::regex_search(text, pid, std::regex("pid ([0-9]+): waiting"))) return;
            for (const auto& entry : fs::directory_iterator(out)) seen.push_back(entry.path().filename().string());
            sent = kill(std::stoi(pid[1].str()), signalNumber) == 0;
        });
    ASSERT_TRUE(sent) << outcome.out;
    EXPECT_EQ(outcome.exit_code, 128 + signalNumber) << outcome.out;
    EXPECT_FALSE(seen.empty()) << "the collection was writing its files\n" << outcome.out;
    for (const auto& entry : fs::directory_iterator(out)) ADD_FAILURE() << entry.path() << " is left";
    for (const auto& entry : fs::recursive_directory_iterator(root_ / "tmp")) {
        if (!entry.is_directory()) ADD_FAILURE() << entry.path() << " is left";
    }
}

INSTANTIATE_TEST_SUITE_P(Signals, StagedSignal,
                         ::testing::Combine(::testing::ValuesIn(hxtest::kEndingSignals), ::testing::Bool()),
                         [](const ::testing::TestParamInfo<std::tuple<int, bool>>& info) {
                             return hxtest::signalName(::testing::TestParamInfo<int>(std::get<0>(info.param), 0)) +
                                    (std::get<1>(info.param) ? "_AfterTheStop" : "_WhileCollecting");
                         });

}  // namespace
