// The engine's help file as every host of the telemetry library meets it: each
// qvlInitialize writes the usage document to "HalvorixHelp.json" in the host's
// current directory. Another process may read it at any moment and the host may run
// under a shell's file-size limit, so the file must hold either the earlier document
// or the new one, whole, at every moment: every start replaces it whole, and a write
// that cannot finish leaves the earlier file, without a word (a file output that
// cannot be written drops what it is given). Each host is a process of its own,
// started from an engine tree of this test's own in a current directory of its own.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "child_process.h"

namespace {

namespace fs = std::filesystem;

// The hosts' current directory, and the help file there and in the engine's directory.
const fs::path c_currentDir = fs::path(HX_HELP_OUTPUT_DIR) / "current";
const fs::path c_helpFile = c_currentDir / "HalvorixHelp.json";
const fs::path c_engineHelpFile = fs::path(HX_HELP_ENGINE_DIR) / "HalvorixHelp.json";
// Valid JSON, and not the engine's document: a file that holds it was not written by this run.
const std::string c_earlier = "{\n    \"Earlier\": \"a document an earlier engine wrote\"\n}\n";

std::string readFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Puts `text` in the help file the way a reader never sees it half-written.
void placeHelpFile(const std::string& text) {
    const fs::path staged = c_helpFile.string() + ".test";
    std::ofstream(staged, std::ios::binary) << text;
    fs::rename(staged, c_helpFile);
}

struct Host {
    const char* profile = HX_REFERENCE_PROFILE;
    rlim_t fileSizeLimit = 0;  // none
    bool sigxfszAtDefault = true;
};

// Starts the host with its output in `log`; the child's id.
pid_t startHost(const Host& host, const fs::path& log) {
    const fs::path tmp = fs::path(HX_HELP_OUTPUT_DIR) / "tmp";
    fs::create_directories(tmp);
    fs::create_directories(c_currentDir);
    const pid_t child = fork();
    if (child == 0) {
        const int out = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (out < 0 || dup2(out, 1) < 0 || dup2(out, 2) < 0 || chdir(c_currentDir.c_str()) != 0) _exit(127);
        setenv("HX_SIM_PROFILE", host.profile, 1);
        setenv("HX_SIM_DRIVER", "1", 1);
        setenv("HX_SYSROOT", HX_REFERENCE_SYSROOT, 1);
        setenv("TMPDIR", tmp.c_str(), 1);
        for (const int s : hxtest::kEndingSignals) signal(s, SIG_DFL);
        const rlimit noCore{0, 0};
        setrlimit(RLIMIT_CORE, &noCore);
        if (host.fileSizeLimit != 0) {
            if (!host.sigxfszAtDefault) signal(SIGXFSZ, SIG_IGN);
            const rlimit fileSize{host.fileSizeLimit, host.fileSizeLimit};
            setrlimit(RLIMIT_FSIZE, &fileSize);
        }
        execl(HX_HELP_FILE_HOST, HX_HELP_FILE_HOST, static_cast<char*>(nullptr));
        _exit(127);
    }
    return child;
}

// Runs the host to its end; its wait status, and its output in `output`.
int runHost(const Host& host, std::string& output) {
    const fs::path log = fs::path(HX_HELP_OUTPUT_DIR) / "host.log";
    const pid_t child = startHost(host, log);
    int status = -1;
    EXPECT_EQ(waitpid(child, &status, 0), child);
    output = readFile(log);
    return status;
}

// What the help file holds, as a failure names it: the document, the earlier file, or
// neither (with its size).
std::string heldBy(const std::string& text, const std::string& document) {
    if (text == document) return "the document";
    if (text == c_earlier) return "the earlier file";
    return std::to_string(text.size()) + " bytes of neither";
}

std::vector<std::string> stagedHelpFiles() {
    return hxtest::filesStartingWith(c_currentDir.string(), "HalvorixHelp.json.");
}

class HelpFile : public testing::Test {
protected:
    // The document this engine writes, from a host that found no help file.
    static void SetUpTestSuite() {
        fs::create_directories(HX_HELP_OUTPUT_DIR);
        fs::remove(c_helpFile);
        fs::remove(c_engineHelpFile);
        std::string output;
        const int status = runHost(Host{}, output);
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << output;
        s_document = readFile(c_helpFile);
    }

    void SetUp() override {
        ASSERT_FALSE(s_document.empty());
        ASSERT_EQ(s_document.front(), '{');
    }

    static std::string s_document;
};

std::string HelpFile::s_document;

// The file goes to the host's current directory, not to the engine's.
TEST_F(HelpFile, GoesToTheCurrentDirectory) {
    EXPECT_EQ(heldBy(readFile(c_helpFile), s_document), "the document");
    EXPECT_FALSE(fs::exists(c_engineHelpFile));
}

// Every start writes the document anew, also over a file that holds it already.
TEST_F(HelpFile, AnUnchangedDocumentIsWrittenAnew) {
    placeHelpFile(s_document);
    struct stat before {};
    ASSERT_EQ(stat(c_helpFile.c_str(), &before), 0);
    std::string output;
    const int status = runHost(Host{}, output);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << output;
    struct stat after {};
    ASSERT_EQ(stat(c_helpFile.c_str(), &after), 0);
    EXPECT_NE(after.st_ino, before.st_ino);
    EXPECT_EQ(heldBy(readFile(c_helpFile), s_document), "the document");
    EXPECT_EQ(stagedHelpFiles(), std::vector<std::string>{});
}

TEST_F(HelpFile, AChangedDocumentReplacesTheFileWhole) {
    placeHelpFile(c_earlier);
    std::string output;
    const int status = runHost(Host{}, output);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << output;
    EXPECT_EQ(heldBy(readFile(c_helpFile), s_document), "the document");
    EXPECT_EQ(output, "");
    EXPECT_EQ(stagedHelpFiles(), std::vector<std::string>{});
}

// A process that reads the help file while hosts start never finds it empty or cut:
// only the earlier document or the new one, whole.
TEST_F(HelpFile, AReaderNeverSeesItEmptyOrCut) {
    constexpr int c_rounds = 10;
    int roundsWithABadRead = 0;
    size_t reads = 0;
    std::string firstBad;
    for (int round = 0; round < c_rounds; ++round) {
        placeHelpFile(c_earlier);
        const fs::path log = fs::path(HX_HELP_OUTPUT_DIR) / "reader-host.log";
        const pid_t child = startHost(Host{}, log);
        ASSERT_GT(child, 0);
        bool bad = false;
        int status = -1;
        for (;;) {
            const pid_t ended = waitpid(child, &status, WNOHANG);
            const std::string seen = readFile(c_helpFile);
            ++reads;
            if (seen != c_earlier && seen != s_document && !bad) {
                bad = true;
                if (firstBad.empty()) firstBad = "round " + std::to_string(round) + ": " + heldBy(seen, s_document);
            }
            if (ended == child) break;
        }
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << readFile(log);
        EXPECT_EQ(heldBy(readFile(c_helpFile), s_document), "the document");
        if (bad) ++roundsWithABadRead;
    }
    EXPECT_EQ(roundsWithABadRead, 0) << "of " << c_rounds << " rounds, " << reads << " reads; first: " << firstBad;
    EXPECT_EQ(stagedHelpFiles(), std::vector<std::string>{});
}

// A host whose driver denies access is left without the engine: the help file is not
// its to touch.
TEST_F(HelpFile, AHostThatMayNotUseTheDriverLeavesTheFileAlone) {
    placeHelpFile(c_earlier);
    Host host;
    host.profile = HX_DRIVER_DENIED_PROFILE;
    std::string output;
    const int status = runHost(host, output);
    ASSERT_TRUE(WIFEXITED(status)) << output;
    EXPECT_EQ(heldBy(readFile(c_helpFile), s_document), "the earlier file") << output;
    EXPECT_EQ(stagedHelpFiles(), std::vector<std::string>{});
}

struct LimitCase {
    rlim_t bytes;
    bool sigxfszAtDefault;
};

void PrintTo(const LimitCase& c, std::ostream* out) {
    *out << c.bytes << " bytes, SIGXFSZ " << (c.sigxfszAtDefault ? "at its default" : "ignored");
}

class HelpFileUnderALimit : public HelpFile, public testing::WithParamInterface<LimitCase> {};

// A shell's `ulimit -f` smaller than the document: with SIGXFSZ at its default the
// write past the limit ends the host as the shell's user expects, and the earlier
// file stays whole; with SIGXFSZ ignored the session is set up all the same and the
// earlier file stays whole, without a word.
TEST_P(HelpFileUnderALimit, TheEarlierFileStaysWhole) {
    const LimitCase& c = GetParam();
    ASSERT_GT(s_document.size(), c.bytes);
    placeHelpFile(c_earlier);
    Host host;
    host.fileSizeLimit = c.bytes;
    host.sigxfszAtDefault = c.sigxfszAtDefault;
    std::string output;
    const int status = runHost(host, output);
    if (c.sigxfszAtDefault) {
        ASSERT_TRUE(WIFSIGNALED(status)) << output;
        EXPECT_EQ(WTERMSIG(status), SIGXFSZ) << output;
    } else {
        ASSERT_TRUE(WIFEXITED(status)) << output;
        EXPECT_EQ(WEXITSTATUS(status), 0) << output;
        EXPECT_EQ(output, "");
    }
    EXPECT_EQ(heldBy(readFile(c_helpFile), s_document), "the earlier file");
    EXPECT_EQ(stagedHelpFiles(), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(Limits, HelpFileUnderALimit,
                         testing::Values(LimitCase{8 * 1024, true}, LimitCase{8 * 1024, false},
                                         LimitCase{16 * 1024, true}, LimitCase{16 * 1024, false}),
                         [](const testing::TestParamInfo<LimitCase>& info) {
                             return std::to_string(info.param.bytes / 1024) + "KiB" +
                                    (info.param.sigxfszAtDefault ? "SigxfszAtDefault" : "SigxfszIgnored");
                         });

}  // namespace
