// The standard-output check: a program that flushes as it goes ends with the
// reason of the first flush that failed, which says what went wrong first,
// whatever failed after it.
#include "utils/standard_output.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <ostream>
#include <string>
#include <vector>

#include "fake_tree.h"

namespace {

// Where standard output goes for one flush: a file that takes it, a full device
// ("No space left on device") or a descriptor open for reading only ("Bad file
// descriptor").
enum class Target { File, Full, ReadOnly };

// Each row prints a little to each target in turn and flushes it there; the
// last target's flush is the check's own. The reason told is that of the first
// flush that failed, whatever failed after it.
struct FlushRow {
    const char* name;
    std::vector<Target> targets;
    bool written;
    const char* reason;
};

void PrintTo(const FlushRow& row, std::ostream* out) { *out << row.name; }

class StandardOutputTest : public testing::TestWithParam<FlushRow> {};

int openTarget(Target target, const std::string& file) {
    switch (target) {
    case Target::File: return open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    case Target::Full: return open("/dev/full", O_WRONLY | O_CLOEXEC);
    case Target::ReadOnly: return open("/dev/null", O_RDONLY | O_CLOEXEC);
    }
    return -1;
}

// Runs the row in a child, whose standard output it may spoil, and gives back
// what the check answered: "written" or "lost", a space, and the reason.
std::string checkInChild(const FlushRow& row, const std::string& file) {
    int answer[2];
    if (pipe(answer) != 0) return "no pipe";
    std::fflush(nullptr);
    const pid_t child = fork();
    if (child == 0) {
        close(answer[0]);
        std::string reason;
        bool written = false;
        for (size_t i = 0; i < row.targets.size(); ++i) {
            const int fd = openTarget(row.targets[i], file);
            if (fd < 0 || dup2(fd, STDOUT_FILENO) < 0) _exit(127);
            close(fd);
            std::fputs("output\n", stdout);
            if (i + 1 < row.targets.size()) {
                pwr::flushStandardOutput();
            } else {
                written = pwr::standardOutputWritten(reason);
            }
        }
        const std::string told = (written ? "written " : "lost ") + reason;
        const bool sent = write(answer[1], told.data(), told.size()) == static_cast<ssize_t>(told.size());
        _exit(sent ? 0 : 126);
    }
    close(answer[1]);
    std::string told;
    char buffer[256];
    for (ssize_t got; (got = read(answer[0], buffer, sizeof buffer)) > 0;) told.append(buffer, static_cast<size_t>(got));
    close(answer[0]);
    int status = 0;
    if (child < 0 || waitpid(child, &status, 0) != child || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        return "child failed: " + std::to_string(status);
    }
    return told;
}

TEST_P(StandardOutputTest, TellsTheFirstReasonAFlushFailed) {
    if (!std::filesystem::exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
    const FlushRow& row = GetParam();
    const std::string file = hxtest::scratchDir() + "/standard_output_" + row.name;
    EXPECT_EQ(checkInChild(row, file), std::string(row.written ? "written " : "lost ") + row.reason);
    std::remove(file.c_str());
}

INSTANTIATE_TEST_SUITE_P(
    Rows, StandardOutputTest,
    testing::Values(FlushRow{"written", {Target::File}, true, ""},
                    FlushRow{"written_twice", {Target::File, Target::File}, true, ""},
                    FlushRow{"check_fails", {Target::Full}, false, "No space left on device"},
                    FlushRow{"failed_then_written", {Target::Full, Target::File}, false, "No space left on device"},
                    FlushRow{"two_failed_for_different_reasons", {Target::Full, Target::ReadOnly}, false,
                             "No space left on device"},
                    FlushRow{"two_failed_the_other_way", {Target::ReadOnly, Target::Full}, false,
                             "Bad file descriptor"},
                    FlushRow{"written_then_failed_twice", {Target::File, Target::ReadOnly, Target::Full, Target::File},
                             false, "Bad file descriptor"}),
    [](const testing::TestParamInfo<FlushRow>& info) { return std::string(info.param.name); });

}  // namespace
