// The demonstration program under a file-size limit that its collection's temp
// file meets: it names the file and the reason, says the collection failed,
// exits with 1 and leaves neither a result file nor a temp file behind.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

// Lists everything but folders, by path relative to `directory`. A missing folder sets `error` and
// gives an empty list, so the checks below accept an "out" that is absent or empty.
std::vector<std::string> entriesBelow(const fs::path& directory) {
    std::vector<std::string> names;
    std::error_code error;
    for (fs::recursive_directory_iterator it(directory, error), end; !error && it != end; it.increment(error)) {
        if (!it->is_directory()) names.push_back(fs::relative(it->path(), directory).string());
    }
    return names;
}

class DemoFileSizeLimit : public testing::TestWithParam<rlim_t> {};

TEST_P(DemoFileSizeLimit, FailsAndLeavesNoResult) {
    const fs::path dir = fs::path(HX_DEMO_LIMIT_DIR) / std::to_string(GetParam());
    fs::remove_all(dir);
    fs::create_directories(dir / "tmp");
    // Lies beside the run's folder, so it never shows up among the entries checked.
    const fs::path log = fs::path(HX_DEMO_LIMIT_DIR) / (std::to_string(GetParam()) + ".log");
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        const int out = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        // Both streams share one open file and its offset, so neither overwrites the other's text.
        // Status 127 marks a failed setup, distinct from the expected 1.
        if (out < 0 || dup2(out, 1) < 0 || dup2(out, 2) < 0) _exit(127);
        setenv("HX_SIM_PROFILE", HX_DEMO_PROFILE, 1);
        setenv("HX_SIM_DRIVER", "1", 1);
        setenv("HX_SYSROOT", HX_DEMO_SYSROOT, 1);
        setenv("TMPDIR", (dir / "tmp").c_str(), 1);
        // By default, passing the limit kills the process with SIGXFSZ. Ignored, the write fails
        // with EFBIG ("File too large") instead, and the ignored state survives exec.
        signal(SIGXFSZ, SIG_IGN);
        const rlimit limit{GetParam(), GetParam()};
        // The limit holds for each file the program writes, the log included, so its messages must
        // also fit in the smaller size of 8 KiB.
        setrlimit(RLIMIT_FSIZE, &limit);
        execl(HX_DEMO_PROGRAM, HX_DEMO_PROGRAM, (dir / "out").c_str(), static_cast<char*>(nullptr));
        // Reached only when exec fails; _exit keeps the child from running the test program's own
        // exit handlers.
        _exit(127);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    std::stringstream output;
    output << std::ifstream(log).rdbuf();
    // Ending by a signal stops the test here, since there is then no exit status to compare.
    ASSERT_TRUE(WIFEXITED(status)) << output.str();
    EXPECT_EQ(WEXITSTATUS(status), 1) << output.str();
    EXPECT_NE(output.str().find("HXKernelCollector_tmp."), std::string::npos) << output.str();
    EXPECT_NE(output.str().find(": File too large"), std::string::npos) << output.str();
    EXPECT_NE(output.str().find("The collection failed.\n"), std::string::npos) << output.str();
    EXPECT_EQ(entriesBelow(dir / "out"), std::vector<std::string>{});
    EXPECT_EQ(entriesBelow(dir / "tmp"), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(Sizes, DemoFileSizeLimit, testing::Values(8 * 1024, 10 * 1024),
                         [](const testing::TestParamInfo<rlim_t>& info) {
                             // The size in bytes becomes the test's name: 10240 / 1024 gives
                             // "10KiB".
                             return std::to_string(info.param / 1024) + "KiB";
                         });

}  // namespace
