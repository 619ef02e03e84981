// What a file-mode collection in a host of the telemetry library leaves when
// its files meet a limit or the process meets a signal. A file-size limit that
// the kernel collector's temp file reaches fails the collection at qvlStop
// (65535, after the collection thread's line) and leaves no result file under its
// final name; a fatal signal while the collectors write their temp files
// removes them. Each case runs in a forked child on the reference simulated
// platform, with a temporary folder of its own.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "child_process.h"
#include "collection_configuration.h"
#include "qvl.h"

namespace {

namespace fs = std::filesystem;

constexpr const char* c_kernelTempName = "HXKernelCollector_tmp.";

std::string fileModeConfiguration(const std::string& outputPath) {
    return hx_test::collectionConfiguration(false, 1000000, {"tsc", "hw-cpu-cstate", "hw-cpu-pstate"}, outputPath,
                                            {"qv-text", "qv-bin"});
}

// The size of the first kernel collector temp file in `folder`; -1 when there is none.
long long kernelTempSize(const fs::path& folder) {
    std::error_code error;
    for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
        if (it->path().filename().string().rfind(c_kernelTempName, 0) == 0) {
            struct stat status {};
            if (stat(it->path().c_str(), &status) == 0) return status.st_size;
        }
    }
    return -1;
}

// Waits until the kernel collector's temp file in `folder` is at least `bytes` long; false after 30 s.
bool awaitKernelTemp(const fs::path& folder, long long bytes) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < until) {
        if (kernelTempSize(folder) >= bytes) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

// The engine's result files in the engine directory (the run-time folder of this host).
std::vector<std::string> resultFiles() {
    std::vector<std::string> found;
    for (const std::string& name : hxtest::filesBelow(HX_COLLECTOR_ENGINE_DIR)) {
        if (name.find("_HalvorixMetadata") != std::string::npos) found.push_back(name);
    }
    return found;
}

class CollectorFiles : public testing::Test {
protected:
    void SetUp() override {
        setenv("HX_SIM_PROFILE", HX_REFERENCE_PROFILE, 1);
        setenv("HX_SIM_DRIVER", "1", 1);
        setenv("HX_SYSROOT", HX_REFERENCE_SYSROOT, 1);
        m_dir = fs::path(HX_COLLECTOR_FILES_OUTPUT_DIR) /
                testing::UnitTest::GetInstance()->current_test_info()->name();
        fs::remove_all(m_dir);
        fs::create_directories(m_dir / "tmp");
        fs::create_directories(m_dir / "out");
        setenv("TMPDIR", (m_dir / "tmp").c_str(), 1);
    }
    void TearDown() override { unsetenv("TMPDIR"); }

    fs::path tempFolder() const { return m_dir / "tmp" / "halvorix_tmp"; }
    std::string output() const { return (m_dir / "out" / "run").string(); }

    fs::path m_dir;
};

class FileSizeLimit : public CollectorFiles, public testing::WithParamInterface<rlim_t> {};

// The child reports what it found on its standard error and exits with 0 only when the
// stop failed with 65535 after the collection thread's line, the aggregation refused, and neither a result file
// nor an output is left.
TEST_P(FileSizeLimit, FailsTheCollectionAndLeavesNoResult) {
    const rlim_t limit = GetParam();
    const auto body = [&]() -> int {
        qvlSession* session = nullptr;
        if (qvlInitialize(&session) != 0) return 10;
        if (qvlConfigure(session, fileModeConfiguration(output()).c_str()) != 0) return 11;
        if (qvlStart(session) != 0) return 12;
        const bool full = awaitKernelTemp(tempFolder(), static_cast<long long>(limit));
        testing::internal::CaptureStderr();
        const qv_result_t stopped = qvlStop(session);
        const std::string stop = testing::internal::GetCapturedStderr();
        const std::vector<std::string> results = resultFiles();
        const qv_result_t aggregated = qvlAggregateData(session);
        qvlDestroy(session);
        // The kernel collector's file and the reason are its own warnings (shown with PW_DO_DEBUG_OUTPUT=Y);
        // the collection thread says the run failed, and the stop answers the failure.
        const bool named = stop == "WARNING: error running collection!\n"
                                   "[qvl] halvorix: lifecycle call failed with code 65535\n";
        const std::vector<std::string> left = hxtest::filesBelow(m_dir);
        std::fprintf(stderr, "full %d, qvlStop %u, qvlAggregateData %u, result files %zu, files left %zu\n%s", full,
                     static_cast<unsigned>(stopped), static_cast<unsigned>(aggregated), results.size(), left.size(),
                     stop.c_str());
        for (const std::string& name : left) std::fprintf(stderr, "left: %s\n", name.c_str());
        return full && stopped == 65535 && named && aggregated == 65535 && results.empty() && left.empty() ? 0 : 1;
    };
    pid_t child = 0;
    ASSERT_NO_FATAL_FAILURE(hxtest::runUnderFileSizeLimit(limit, body, &child, "limit " + std::to_string(limit)));
}

INSTANTIATE_TEST_SUITE_P(Sizes, FileSizeLimit, testing::Values(16 * 1024, 64 * 1024, 256 * 1024),
                         [](const testing::TestParamInfo<rlim_t>& info) {
                             return std::to_string(info.param / 1024) + "KiB";
                         });

class EndingSignal : public CollectorFiles, public testing::WithParamInterface<int> {};

// A signal that ends the host while its collection writes removes the collectors' temp
// files (the host installed no handler of its own).
TEST_P(EndingSignal, RemovesTheCollectorTempFiles) {
    pid_t child = 0;
    std::string told;
    ASSERT_NO_FATAL_FAILURE(hxtest::forkChildAwaitingSignal(
        [&](const hxtest::TellAndWait& tellAndWait) {
            qvlSession* session = nullptr;
            const bool started = qvlInitialize(&session) == 0 &&
                                 qvlConfigure(session, fileModeConfiguration(output()).c_str()) == 0 &&
                                 qvlStart(session) == 0;
            tellAndWait(started && awaitKernelTemp(tempFolder(), 4096) ? "writing" : "not writing");
        },
        &child, &told));
    ASSERT_EQ(told, "writing");
    ASSERT_NO_FATAL_FAILURE(hxtest::endChildWithSignal(child, GetParam()));
    EXPECT_EQ(hxtest::filesBelow(tempFolder()), std::vector<std::string>{});
    EXPECT_EQ(hxtest::filesBelow(m_dir / "out"), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(Signals, EndingSignal, testing::Values(SIGINT, SIGTERM, SIGHUP, SIGQUIT),
                         hxtest::signalName);

}  // namespace
