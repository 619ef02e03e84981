// The demonstration's command line as a user types it: an argument that begins with
// "-" is an option, never an output folder (-h and --help print the usage, anything
// else is refused with it), and an output folder it cannot make is named with the
// reason. Neither makes a folder or runs anything.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "child_process.h"
#include "demo_run_folder.h"
#include "program_run.h"

namespace {

namespace fs = std::filesystem;

// Compared as a prefix of the output, so the program may print more after this line.
constexpr const char* c_usage = "usage: hx_demo [output-folder]\n";

fs::path freshFolder(const std::string& name) { return hx_test::freshDemoFolder("arguments", name); }

// Runs the program inside "cwd", where a relative output folder would appear, and points TMPDIR at
// "tmp", so that the tests can look for leftovers in both.
hxtest::ProgramRun runDemo(const fs::path& dir, const std::vector<std::string>& args) {
    return hxtest::runProgram(HX_DEMO_PROGRAM, args, dir / "cwd",
                              {{"HX_SIM_PROFILE", HX_DEMO_PROFILE},
                               {"HX_SIM_DRIVER", "1"},
                               {"HX_SYSROOT", HX_DEMO_SYSROOT},
                               {"TMPDIR", (dir / "tmp").string()}});
}

struct OptionRow {
    // Names the test and also its folder below "arguments", which both tables of this program
    // share: keep it unique across them, and to letters, digits and underscores as GoogleTest
    // requires.
    const char* name;
    std::vector<std::string> args;
    int status;  // 0: the usage on standard output; otherwise on standard error
};

// GoogleTest finds this overload by argument type and shows the row's name in its messages instead
// of the raw bytes.
void PrintTo(const OptionRow& row, std::ostream* out) { *out << row.name; }

class DemoOptions : public testing::TestWithParam<OptionRow> {};

TEST_P(DemoOptions, PrintTheUsageAndRunNothing) {
    const OptionRow& row = GetParam();
    const fs::path dir = freshFolder(row.name);
    const hxtest::ProgramRun run = runDemo(dir, row.args);
    EXPECT_EQ(run.status, row.status) << run.out << run.err;
    // rfind with position 0 can match only at the start, so this checks that the usage comes first
    // on the stream the status selects.
    EXPECT_EQ((row.status == 0 ? run.out : run.err).rfind(c_usage, 0), 0u) << run.out << run.err;
    EXPECT_EQ((row.status == 0 ? run.err : run.out), "");
    EXPECT_EQ(hxtest::filesBelow(dir / "cwd"), std::vector<std::string>{"file"});
    // Counts direct entries of every kind, so an empty "out" folder made by mistake fails here
    // even if no file lies in it.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir / "cwd"), fs::directory_iterator()), 1);
    EXPECT_EQ(std::distance(fs::directory_iterator(dir / "tmp"), fs::directory_iterator()), 0);
}

// Help counts only as the sole argument: "--help out" is refused with 2, as is an option after a
// folder. A lone "-" is an option too, and two folders are one too many.
INSTANTIATE_TEST_SUITE_P(
    CommandLines, DemoOptions,
    testing::Values(OptionRow{"long_help", {"--help"}, 0}, OptionRow{"short_help", {"-h"}, 0},
                    OptionRow{"option_with_value", {"-d", "0"}, 2}, OptionRow{"unknown_option", {"-x"}, 2},
                    OptionRow{"long_option_with_folder", {"--output=out"}, 2}, OptionRow{"dash", {"-"}, 2},
                    OptionRow{"help_and_more", {"--help", "out"}, 2}, OptionRow{"folder_then_option", {"out", "-h"}, 2},
                    OptionRow{"two_folders", {"out", "other"}, 2}),
    [](const testing::TestParamInfo<OptionRow>& info) { return std::string(info.param.name); });

struct FolderRow {
    const char* name;
    std::string folder;  // relative to the run's folder
    std::string reason;
};

void PrintTo(const FolderRow& row, std::ostream* out) { *out << row.name; }

class DemoFolderThatCannotBeMade : public testing::TestWithParam<FolderRow> {};

TEST_P(DemoFolderThatCannotBeMade, IsNamedWithTheReasonAndNothingRuns) {
    const FolderRow& row = GetParam();
    const fs::path dir = freshFolder(row.name);
    const hxtest::ProgramRun run = runDemo(dir, {row.folder});
    EXPECT_EQ(run.status, 1) << run.out << run.err;
    // Compares the whole of standard error, so one extra line fails the test. The row "file/out"
    // expects "hx_demo: cannot create the output folder file/out: Not a directory".
    EXPECT_EQ(run.err, "hx_demo: cannot create the output folder " + row.folder + ": " + row.reason + "\n");
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(hxtest::filesBelow(dir / "cwd"), std::vector<std::string>{"file"});
    EXPECT_EQ(std::distance(fs::directory_iterator(dir / "tmp"), fs::directory_iterator()), 0);
}

// "file" is the plain file already in the working folder, so a path to it or through it cannot
// become a folder. The reasons are the system's English error texts.
INSTANTIATE_TEST_SUITE_P(Folders, DemoFolderThatCannotBeMade,
                         testing::Values(FolderRow{"below_a_file", "file/out", "Not a directory"},
                                         FolderRow{"deeper_below_a_file", "file/a/b", "Not a directory"},
                                         FolderRow{"a_file", "file", "Not a directory"},
                                         FolderRow{"empty", "", "Invalid argument"}),
                         [](const testing::TestParamInfo<FolderRow>& info) { return std::string(info.param.name); });

}  // namespace
