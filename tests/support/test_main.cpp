// Entry point of every test binary: before any test runs, the platform path
// root (HX_SYSROOT) and the temporary-file variables point into a fresh
// private directory, removed again at exit, and the signals that end a process
// are at their default actions: the tests end processes with them, and a suite
// started from a script's background job inherits SIGINT and SIGQUIT ignored.
#include <gtest/gtest.h>

#include <signal.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "child_process.h"
#include "fake_tree.h"

namespace {

std::string g_sysroot;
std::string g_scratch;

std::string makeTempDir(const char* tag) {
    std::string pattern = (std::filesystem::temp_directory_path() / (std::string("hxtest-") + tag + "-XXXXXX")).string();
    if (mkdtemp(pattern.data()) == nullptr) {
        std::perror("mkdtemp");
        std::exit(2);
    }
    return pattern;
}

}  // namespace

namespace hxtest {
const std::string& sysroot() { return g_sysroot; }
const std::string& scratchDir() { return g_scratch; }
}  // namespace hxtest

int main(int argc, char** argv) {
    testing::InitGoogleTest(&argc, argv);
    for (const int signalNumber : hxtest::kEndingSignals) {
        signal(signalNumber, SIG_DFL);
    }
    g_sysroot = makeTempDir("root");
    g_scratch = makeTempDir("tmp");
    setenv("HX_SYSROOT", g_sysroot.c_str(), 1);
    for (const char* var : {"TMPDIR", "TMP", "TEMP", "TEMPDIR"}) {
        setenv(var, g_scratch.c_str(), 1);
    }
    const int rc = RUN_ALL_TESTS();
    std::error_code ec;
    std::filesystem::remove_all(g_sysroot, ec);
    std::filesystem::remove_all(g_scratch, ec);
    return rc;
}
