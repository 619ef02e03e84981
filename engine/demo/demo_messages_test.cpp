// The demonstration's messages as a newcomer meets them, run as a user runs the
// program: the simulated driver without a profile says what to set; each simulated
// machine is asked only for the features it offers, its files are named after its
// profile and every note is printed once; standard output that cannot be written
// fails the program with a line that says so; an existing output folder that refuses
// files is named with the reason before anything is collected; a run that fails says
// why on standard error and leaves none of the folders it made.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "child_process.h"
#include "demo_run_folder.h"
#include "program_run.h"

namespace {

namespace fs = std::filesystem;

using Environment = std::vector<std::pair<std::string, std::string>>;

fs::path freshFolder(const std::string& name) { return hx_test::freshDemoFolder("messages", name); }

Environment machine(const char* profile, const char* sysroot, const fs::path& dir) {
    return {{"HX_SIM_PROFILE", profile}, {"HX_SIM_DRIVER", "1"}, {"HX_SYSROOT", sysroot}, {"TMPDIR", (dir / "tmp").string()}};
}

std::vector<std::string> sorted(std::vector<std::string> names) {
    std::sort(names.begin(), names.end());
    return names;
}

// How often each line that begins with `word` appears in `text`.
std::map<std::string, int> linesStartingWith(const std::string& text, const std::string& word) {
    std::map<std::string, int> counts;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        if (line.rfind(word, 0) == 0) ++counts[line];
    }
    return counts;
}

// Without a profile the simulated driver stands in for a processor the configuration
// files do not describe: the run says which settings name a simulated machine.
class DemoWithoutAProfile : public testing::TestWithParam<const char*> {};

TEST_P(DemoWithoutAProfile, SaysWhatToSet) {
    const std::string profile = GetParam();
    const fs::path dir = freshFolder(profile.empty() ? "profile-empty" : "profile-unset");
    const hxtest::ProgramRun run = hxtest::runProgram(
        HX_DEMO_PROGRAM, {"out"}, dir / "cwd",
        {{"HX_SIM_DRIVER", "1"}, {"HX_SYSROOT", HX_DEMO_SYSROOT}, {"TMPDIR", (dir / "tmp").string()}}, {}, [&] {
            return profile == "unset" ? unsetenv("HX_SIM_PROFILE") == 0
                                      : setenv("HX_SIM_PROFILE", profile.c_str(), 1) == 0;
        });
    const std::string output = run.out + run.err;
    EXPECT_EQ(run.status, 1) << output;
    EXPECT_NE(output.find("The platform could not be identified: the simulated kernel driver (HX_SIM_DRIVER=1) runs "
                          "without a platform profile"),
              std::string::npos)
        << output;
    EXPECT_NE(output.find("Set HX_SIM_PROFILE to a simulated machine's profile and HX_SYSROOT to its system tree: "
                          "reference/reference.json and reference/sysroot"),
              std::string::npos)
        << output;
    EXPECT_EQ(hxtest::filesBelow(dir / "tmp"), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(Profiles, DemoWithoutAProfile, testing::Values("unset", ""),
                         [](const testing::TestParamInfo<const char*>& info) {
                             return std::string(info.param[0] == '\0' ? "empty" : info.param);
                         });

struct MachineRow {
    const char* name;  // the profile's name, which the outputs take
    const char* profile;
    const char* sysroot;
};

void PrintTo(const MachineRow& row, std::ostream* out) { *out << row.name; }

class DemoMachine : public testing::TestWithParam<MachineRow> {};

// The run asks for no feature the machine lacks (no ERROR line), prints each of its
// warnings and notes once and names every output after the machine.
TEST_P(DemoMachine, AsksForWhatItOffersAndNamesItsFilesAfterIt) {
    const MachineRow& row = GetParam();
    const fs::path dir = freshFolder(std::string("machine-") + row.name);
    const hxtest::ProgramRun run =
        hxtest::runProgram(HX_DEMO_PROGRAM, {"out"}, dir / "cwd", machine(row.profile, row.sysroot, dir));
    const std::string output = run.out + run.err;
    EXPECT_EQ(run.status, 0) << output;
    EXPECT_EQ(linesStartingWith(output, "ERROR"), (std::map<std::string, int>{})) << output;
    for (const char* word : {"WARNING", "NOTE", "Note"}) {
        for (const auto& [line, count] : linesStartingWith(output, word)) {
            EXPECT_EQ(count, 1) << line << "\n" << output;
        }
    }
    const std::string name = row.name;
    EXPECT_EQ(sorted(hxtest::filesBelow(dir / "cwd" / "out")),
              sorted({name + ".csv", name + ".hx2", name + ".hx2.org", name + "_trace.csv"}))
        << output;
    EXPECT_EQ(hxtest::filesBelow(dir / "tmp"), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(Machines, DemoMachine,
                         testing::Values(MachineRow{"reference", HX_DEMO_PROFILE, HX_DEMO_SYSROOT},
                                         MachineRow{"dual-socket", HX_DEMO_DUAL_SOCKET_PROFILE,
                                                    HX_DEMO_DUAL_SOCKET_SYSROOT}),
                         [](const testing::TestParamInfo<MachineRow>& info) {
                             std::string name = info.param.name;
                             std::replace(name.begin(), name.end(), '-', '_');
                             return name;
                         });

// What stands at an output's name in the output folder before the run, and what the run
// then says: the dump is listed (its first records and its name) only when this run wrote
// it; a summary report refused at its open fails the post-processing.
struct EarlierOutputRow {
    const char* name;
    const char* file;  // below the output folder
    bool folder;       // a folder in the file's place; else a link to a file holding "earlier"
    int status;
    bool dumpListed;
};

void PrintTo(const EarlierOutputRow& row, std::ostream* out) { *out << row.name; }

class DemoEarlierOutput : public testing::TestWithParam<EarlierOutputRow> {};

TEST_P(DemoEarlierOutput, NamesOnlyWhatThisRunWrote) {
    const EarlierOutputRow& row = GetParam();
    const fs::path dir = freshFolder(std::string("earlier-") + row.name);
    const fs::path out = dir / "cwd" / "out";
    fs::create_directories(out);
    if (row.folder) {
        fs::create_directories(out / row.file);
    } else {
        std::ofstream(dir / "earlier") << "earlier\n";
        fs::create_symlink(dir / "earlier", out / row.file);
    }
    const hxtest::ProgramRun run =
        hxtest::runProgram(HX_DEMO_PROGRAM, {"out"}, dir / "cwd", machine(HX_DEMO_PROFILE, HX_DEMO_SYSROOT, dir));
    const std::string output = run.out + run.err;
    EXPECT_EQ(run.status, row.status) << output;
    const std::string dump = fs::absolute(out / "reference.hx2.org").string();
    EXPECT_EQ(run.out.find("Raw-record dump: " + dump + "\n") != std::string::npos, row.dumpListed) << output;
    EXPECT_EQ(run.out.find(" lines in the dump;") != std::string::npos, row.dumpListed) << output;
    if (row.folder) {
        EXPECT_TRUE(fs::is_directory(out / row.file));
    } else {
        EXPECT_TRUE(fs::is_symlink(out / row.file));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Outputs, DemoEarlierOutput,
    testing::Values(EarlierOutputRow{"dump_refused", "reference.hx2.org", true, 0, false},
                    EarlierOutputRow{"dump_through_a_link", "reference.hx2.org", false, 0, true},
                    EarlierOutputRow{"summary_through_a_link", "reference.csv", false, 1, false}),
    [](const testing::TestParamInfo<EarlierOutputRow>& info) { return std::string(info.param.name); });

struct FullOutputRow {
    const char* name;
    std::vector<std::string> args;
    int status;
    std::string begins;  // what standard error begins with
    bool lost;           // standard error ends with the line that the output was lost
    const char* profile = HX_DEMO_PROFILE;  // null: HX_SIM_PROFILE is not set
};

// The simulated machine of `profile` (null: the simulated driver without a profile),
// set in the child that runs the program.
std::function<bool()> profileSetting(const char* profile) {
    return [profile] {
        return profile == nullptr ? unsetenv("HX_SIM_PROFILE") == 0 : setenv("HX_SIM_PROFILE", profile, 1) == 0;
    };
}

void PrintTo(const FullOutputRow& row, std::ostream* out) { *out << row.name; }

class DemoOnAFullDevice : public testing::TestWithParam<FullOutputRow> {};

constexpr const char* c_lost = "hx_demo: cannot write its output to standard output: No space left on device\n";

// Standard output on /dev/full: a run that printed something says on standard error
// that it was lost, and fails; a failure keeps its own status.
TEST_P(DemoOnAFullDevice, SaysItsOutputWasLostAndFails) {
    const FullOutputRow& row = GetParam();
    const fs::path dir = freshFolder(std::string("full-") + row.name);
    const hxtest::ProgramRun run = hxtest::runProgram(HX_DEMO_PROGRAM, row.args, dir / "cwd",
                                                      machine(HX_DEMO_PROFILE, HX_DEMO_SYSROOT, dir), "/dev/full",
                                                      profileSetting(row.profile));
    EXPECT_EQ(run.status, row.status) << run.err;
    EXPECT_EQ(run.err.substr(0, row.begins.size()), row.begins) << run.err;
    const std::string lost = c_lost;
    const bool endsLost = run.err.size() >= lost.size() && run.err.substr(run.err.size() - lost.size()) == lost;
    EXPECT_EQ(endsLost, row.lost) << run.err;
    EXPECT_EQ(hxtest::filesBelow(dir / "tmp"), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(
    Runs, DemoOnAFullDevice,
    testing::Values(FullOutputRow{"collection", {"out"}, 1, "", true},
                    FullOutputRow{"help", {"--help"}, 1, c_lost, true},
                    FullOutputRow{"usage_error", {"-x"}, 2, "usage: hx_demo [output-folder]\n", false},
                    FullOutputRow{"folder_that_cannot_be_made", {"file/out"}, 1,
                                  "hx_demo: cannot create the output folder file/out: Not a directory\n", false},
                    FullOutputRow{"no_profile", {"out"}, 1, "", true, nullptr},
                    FullOutputRow{"driver_denied", {"out"}, 13, "", true, HX_DEMO_DENIED_PROFILE}),
    [](const testing::TestParamInfo<FullOutputRow>& info) { return std::string(info.param.name); });

// A run that fails, its standard output on a file: standard error says why, and of
// the output folder below "out" nothing it made is left, also when its name goes
// back up a folder; a folder that was there before stays.
struct FailureRow {
    const char* name;
    const char* profile;  // null: HX_SIM_PROFILE is not set
    const char* before;   // a folder below the working folder made before the run; null: none
    int status;
    const char* said;                // what standard error says
    const char* folder = "out/run";  // the output folder the command line names
};

void PrintTo(const FailureRow& row, std::ostream* out) { *out << row.name; }

class DemoFailure : public testing::TestWithParam<FailureRow> {};

TEST_P(DemoFailure, IsSaidOnStandardErrorAndLeavesNoFolderItMade) {
    const FailureRow& row = GetParam();
    const fs::path dir = freshFolder(std::string("failure-") + row.name);
    const fs::path cwd = dir / "cwd";
    if (row.before != nullptr) fs::create_directories(cwd / row.before);
    const fs::path output = dir / "stdout.txt";
    std::ofstream(output).flush();
    const hxtest::ProgramRun run =
        hxtest::runProgram(HX_DEMO_PROGRAM, {row.folder}, cwd, machine(HX_DEMO_PROFILE, HX_DEMO_SYSROOT, dir),
                           output.string(), profileSetting(row.profile));
    EXPECT_EQ(run.status, row.status) << run.err;
    EXPECT_NE(run.err.find(row.said), std::string::npos) << run.err;
    if (row.before == nullptr) {
        EXPECT_FALSE(fs::exists(cwd / "out"));
    } else {
        EXPECT_TRUE(fs::is_directory(cwd / row.before));
    }
}

constexpr const char* c_noPlatform =
    "ERROR: The platform could not be identified: the simulated kernel driver (HX_SIM_DRIVER=1) runs without a "
    "platform profile";

INSTANTIATE_TEST_SUITE_P(
    Runs, DemoFailure,
    testing::Values(FailureRow{"no_profile", nullptr, nullptr, 1, c_noPlatform},
                    FailureRow{"no_profile_in_a_folder_named_through_its_parent", nullptr, nullptr, 1, c_noPlatform,
                               "out/q/../run"},
                    FailureRow{"no_profile_in_a_folder_of_the_user", nullptr, "out/run", 1, c_noPlatform},
                    FailureRow{"driver_denied", HX_DEMO_DENIED_PROFILE, nullptr, 13,
                               "FATAL: Unable to access the loaded Halvorix driver."},
                    FailureRow{"collection_failed", HX_DEMO_PROFILE, "out/run/reference.hx2", 1,
                               "The collection failed.\n"}),
    [](const testing::TestParamInfo<FailureRow>& info) { return std::string(info.param.name); });

// An existing output folder where no file can be made, whoever runs the program (root
// too): the folder is named with the reason before anything is collected, so nothing
// is left behind.
struct UnwritableRow {
    const char* name;
    bool readOnlyMount;  // "<dir>/cwd/ro" bound read-only onto itself; otherwise /proc/self/fdinfo
};

void PrintTo(const UnwritableRow& row, std::ostream* out) { *out << row.name; }

// In a mount namespace of the calling process's own, binds `folder` read-only onto itself.
bool bindReadOnly(const fs::path& folder) {
    return unshare(CLONE_NEWNS) == 0 && mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
           mount(folder.c_str(), folder.c_str(), nullptr, MS_BIND, nullptr) == 0 &&
           mount(nullptr, folder.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) == 0;
}

// Whether this process may make a mount namespace and a read-only bind mount (a child tries).
bool mountsPermitted(const fs::path& folder) {
    const pid_t child = fork();
    if (child == 0) _exit(bindReadOnly(folder) ? 0 : 1);
    int status = 0;
    return child > 0 && waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

class DemoFolderThatCannotBeWritten : public testing::TestWithParam<UnwritableRow> {};

TEST_P(DemoFolderThatCannotBeWritten, IsNamedWithTheReasonAndNothingRuns) {
    const UnwritableRow& row = GetParam();
    const fs::path dir = freshFolder(row.name);
    const fs::path folder = row.readOnlyMount ? dir / "cwd" / "ro" : fs::path("/proc/self/fdinfo");
    std::string reason;
    if (row.readOnlyMount) {
        fs::create_directories(folder);
        if (!mountsPermitted(folder)) GTEST_SKIP() << "this process may not make a mount namespace and bind mounts";
        reason = std::strerror(EROFS);
    } else {
        // The folder refuses a new file, root's too; the kernel's reason is what the line must give.
        const int made = open((folder / "probe").c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
        ASSERT_LT(made, 0) << folder << " takes a new file";
        reason = std::strerror(errno);
    }
    const hxtest::ProgramRun run =
        hxtest::runProgram(HX_DEMO_PROGRAM, {folder.string()}, dir / "cwd", machine(HX_DEMO_PROFILE, HX_DEMO_SYSROOT, dir),
                           {}, [&] { return !row.readOnlyMount || bindReadOnly(folder); });
    EXPECT_EQ(run.status, 1) << run.out << run.err;
    EXPECT_EQ(run.err, "hx_demo: cannot write into the output folder " + folder.string() + ": " + reason + "\n");
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(hxtest::filesBelow(dir / "tmp"), std::vector<std::string>{});
    EXPECT_EQ(hxtest::filesBelow(dir / "cwd"), std::vector<std::string>{"file"});
}

INSTANTIATE_TEST_SUITE_P(Folders, DemoFolderThatCannotBeWritten,
                         testing::Values(UnwritableRow{"proc_folder", false}, UnwritableRow{"read_only_mount", true}),
                         [](const testing::TestParamInfo<UnwritableRow>& info) { return std::string(info.param.name); });

}  // namespace
