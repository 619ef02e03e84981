// qvmon end to end: the staged program, the telemetry library and a feeding
// test collector in a private copy of the install layout; runs as child
// processes, on pipes for the exit-code matrix and on a pseudo-terminal for
// the two display modes.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "fake_tree.h"
#include "qvmon_child_run.h"
#include "log_expectation.h"

namespace {

namespace fs = std::filesystem;

// A run on a terminal leaves err empty, because there both streams arrive mixed in out.
struct Outcome {
    int exit_code = -1;
    std::string out;
    std::string err;
};

using qvmon_test::Env;
using qvmon_test::ExitCodeOf;

// A file that can't be opened reads as an empty string, so a missing file looks the same as one
// nothing was written to.
std::string ReadFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

class QvmonEndToEnd : public testing::Test {
protected:
    // One private install layout for the whole binary, built on first use.
    static const fs::path& InstallDir() {
        // The static initializer runs once per process. That matters beyond speed: copy_file
        // throws when its target exists, so a second pass over the same folder would fail.
        static const fs::path dir = [] {
            const fs::path d = fs::path(hxtest::scratchDir()) / "install";
            fs::create_directories(d / "configs");
            fs::create_directories(d / "collectors" / "halvorix");
            fs::copy_file(QVMON_BINARY, d / "qvmon");
            // Placed beside the program under its own file name, taken from the build path.
            fs::copy_file(QVCORE_LIBRARY, d / fs::path(QVCORE_LIBRARY).filename());
            // The feeding collector is installed under the name libhalvorix.so, whatever its built
            // file is called, so it is the one collector in this layout.
            fs::copy_file(FEED_COLLECTOR, d / "collectors" / "halvorix" / "libhalvorix.so");
            for (const char* level : {"low", "medium", "high"}) {
                const std::string name = std::string("qvmon-") + level + ".json";
                fs::copy_file(fs::path(QVMON_CONFIG_DIR) / name, d / "configs" / name);
            }
            return d;
        }();
        return dir;
    }

    // The first element is the full path of the private copy. Launch::Exec hands it to execve,
    // which does no PATH search.
    static std::vector<std::string> Command(const std::vector<std::string>& args) {
        std::vector<std::string> command{(InstallDir() / "qvmon").string()};
        command.insert(command.end(), args.begin(), args.end());
        return command;
    }

    // Runs qvmon with standard output and error on files; standard output goes to
    // `output` instead when it is given (a device such as /dev/full).
    static Outcome Run(const std::vector<std::string>& args, const Env& env = {}, const std::string& output = "") {
        // Gives each run its own pair of files, such as run1.out and run1.err, so a later run does
        // not overwrite the output of an earlier one.
        static int serial = 0;
        const fs::path base = fs::path(hxtest::scratchDir()) / ("run" + std::to_string(++serial));
        const std::string out_path = output.empty() ? base.string() + ".out" : output;
        const std::string err_path = base.string() + ".err";
        // Built before the fork, because building the vectors allocates memory and the child
        // should do no more than open, redirect and exec.
        qvmon_test::Launch launch(Command(args), env);
        const pid_t pid = fork();
        if (pid == 0) {
            // A file of our own is emptied first, while a device named by the caller is opened as
            // it stands.
            const int out = open(out_path.c_str(), O_WRONLY | O_CREAT | (output.empty() ? O_TRUNC : 0), 0600);
            const int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            dup2(out, STDOUT_FILENO);
            dup2(err, STDERR_FILENO);
            launch.Exec();
        }
        int status = 0;
        // The files are read only after the child has ended, so they are complete. Files also
        // can't fill up and block the child the way an unread pipe could.
        waitpid(pid, &status, 0);
        // A given output is not read back: reading /dev/full yields zero bytes without end.
        return {ExitCodeOf(status), output.empty() ? ReadFile(out_path) : "", ReadFile(err_path)};
    }

    // Runs qvmon on a pseudo-terminal; on_output sees all output so far and
    // may write keystrokes to the terminal. Carriage returns are dropped.
    static Outcome RunOnTerminal(const std::vector<std::string>& args, const Env& env,
                                 const std::function<void(const std::string&, int)>& on_output = {},
                                 const winsize* size = nullptr) {
        qvmon_test::Launch launch(Command(args), env);
        // A run still going after 60 seconds is killed and reports 137, which is 128 plus the
        // number of SIGKILL, so a hang shows up as a wrong exit code.
        const qvmon_test::TerminalOutcome run =
            qvmon_test::RunOnTerminal(launch, std::chrono::seconds(60), on_output, size);
        return {run.exit_code, run.out, {}};
    }
};

// Makes the feeding collector write a "feed: " line to standard error for its calls, which
// FeedCalls turns back into a list.
const Env kTrace = {{"QVMON_FEED_TRACE", "1"}};

// Returns the collector calls in the order they were traced and skips other lines, so error
// messages and drawn frames may be mixed in.
std::vector<std::string> FeedCalls(const std::string& text) {
    std::vector<std::string> calls;
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        // A terminal echoes an interrupt as "^C" in front of whatever comes next.
        if (line.rfind("^C", 0) == 0) line.erase(0, 2);
        // Keeps the word after the prefix. In "feed: ConfigureCollection interval=250000000" the
        // next space is at 25, so 19 characters are taken and the interval is dropped. In "feed:
        // Destroy" there is no further space, the count becomes huge and substr stops at the end
        // of the line.
        if (line.rfind("feed: ", 0) == 0) calls.push_back(line.substr(6, line.find(' ', 6) - 6));
    }
    return calls;
}

using Calls = std::vector<std::string>;
// The order of a run in which nothing fails, as the collector sees it. A run ended by a signal
// must match it too.
const Calls kFullRun = {"Initialize", "ConfigureCollection", "SetDataCallback", "StartCollection", "StopCollection",
                        "Destroy"};
// A failed stop is tried once more before the session is destroyed.
const Calls kStoppedTwice = {"Initialize",     "ConfigureCollection", "SetDataCallback", "StartCollection",
                             "StopCollection", "StopCollection",      "Destroy"};

struct ExitCase {
    std::string label;
    std::vector<std::string> args;
    Env env;
    int exit_code;
    // Text to look for in standard error, not necessarily the whole of it: for command line errors
    // it is just the offending part.
    std::string err;
    Calls calls;
};

class QvmonExitCodes : public QvmonEndToEnd, public testing::WithParamInterface<ExitCase> {};

TEST_P(QvmonExitCodes, ChildProcessExitsWithItsCodeAndMessage) {
    const ExitCase& c = GetParam();
    Env env = c.env;
    // insert leaves existing keys alone, so a case that sets the trace variable itself would keep
    // its own value.
    env.insert(kTrace.begin(), kTrace.end());
    const Outcome outcome = Run(c.args, env);
    EXPECT_EQ(outcome.exit_code, c.exit_code) << outcome.err;
    EXPECT_EQ(FeedCalls(outcome.err), c.calls) << outcome.err;
    EXPECT_TRUE(hxtest::logShows(outcome.err, c.err, "Error:"));
}

// Codes above 100 are command line errors, and those cases expect no collector call at all. An
// interval of 3600001 is refused before the collector is configured, so its list is just
// Initialize and Destroy. An Initialize that throws is reported as 65535 and is not followed by
// Destroy. The two signal cases pass no -t, so the signal raised during set-up is what ends them,
// and they still go through the full sequence and exit with 0.
INSTANTIATE_TEST_SUITE_P(
    Matrix, QvmonExitCodes,
    testing::Values(
        ExitCase{"normal", {"-t", "1"}, {}, 0, "", kFullRun},
        ExitCase{"badmode", {"--output-mode", "fancy"}, {}, 105, "--output-mode", {}},
        ExitCase{"extra", {"positional"}, {}, 109, "positional", {}},
        ExitCase{"novalue", {"-t"}, {}, 114, "-t", {}},
        ExitCase{"fraction", {"-s", "0.5"}, {}, 104, "0.5", {}},
        ExitCase{"negative_fraction", {"-s", "-1.5"}, {}, 105, "not '-1.5'", {}},
        ExitCase{"negative_exponent", {"-t", "-1e3"}, {}, 105, "not '-1e3'", {}},
        ExitCase{"negative_hex", {"-t", "-0x5"}, {}, 105, "not '-0x5'", {}},
        ExitCase{"noconfig", {"--config", "/nonexistent/q.json"}, {}, 1,
                 "Error: Cannot open config: /nonexistent/q.json\n", {}},
        ExitCase{"init", {"-t", "1"}, {{"QVMON_FEED_FAIL", "Initialize=throw"}}, 2,
                 "Error: Failed to initialize QV session (qv_result=65535)\n", {"Initialize"}},
        ExitCase{"configure", {"-t", "1"}, {{"QVMON_FEED_FAIL", "ConfigureCollection=7"}}, 3,
                 "Error: Failed to configure session (qv_result=7)\n", {"Initialize", "ConfigureCollection", "Destroy"}},
        ExitCase{"rejected", {"-t", "1", "-s", "3600001"}, {}, 3, "Error: Failed to configure session (qv_result=7)\n",
                 {"Initialize", "Destroy"}},
        ExitCase{"callback", {"-t", "1"}, {{"QVMON_FEED_FAIL", "SetDataCallback=21"}}, 4,
                 "Error: Failed to register data callback (qv_result=21)\n",
                 {"Initialize", "ConfigureCollection", "SetDataCallback", "Destroy"}},
        ExitCase{"start", {"-t", "1"}, {{"QVMON_FEED_FAIL", "StartCollection=16"}}, 5,
                 "Error: Failed to start QV session (qv_result=16)\n",
                 {"Initialize", "ConfigureCollection", "SetDataCallback", "StartCollection", "Destroy"}},
        ExitCase{"stop", {"-t", "1"}, {{"QVMON_FEED_FAIL", "StopCollection=9"}}, 6,
                 "Error: Failed to stop QV session (qv_result=9)\n", kStoppedTwice},
        ExitCase{"stop_not_running", {"-t", "1"}, {{"QVMON_FEED_FAIL", "StopCollection=10"}}, 6,
                 "Error: Failed to stop QV session (qv_result=10)\n", kStoppedTwice},
        ExitCase{"stop_collection_failed", {"-t", "1"}, {{"QVMON_FEED_FAIL", "StopCollection=27"}}, 6,
                 "Error: Failed to stop QV session (qv_result=27)\n", kStoppedTwice},
        ExitCase{"stop_failure", {"-t", "1"}, {{"QVMON_FEED_FAIL", "StopCollection=65535"}}, 6,
                 "Error: Failed to stop QV session (qv_result=65535)\n", kStoppedTwice},
        ExitCase{"sigterm_in_setup", {}, {{"QVMON_FEED_RAISE", "Initialize=15"}}, 0, "", kFullRun},
        ExitCase{"sigint_in_setup", {}, {{"QVMON_FEED_RAISE", "StartCollection=2"}}, 0, "", kFullRun}),
    [](const testing::TestParamInfo<ExitCase>& info) { return info.param.label; });

struct FullOutputCase {
    std::string label;
    std::vector<std::string> args;
    Env env;
    int exit_code;
    bool lost;  // standard error ends with the line that the output was lost
};

class QvmonOnAFullDevice : public QvmonEndToEnd, public testing::WithParamInterface<FullOutputCase> {};

// Standard output on /dev/full: a run that wrote something says on standard error
// that its output was lost and exits with 1; a failure keeps its own code.
TEST_P(QvmonOnAFullDevice, SaysItsOutputWasLostAndFails) {
    const FullOutputCase& c = GetParam();
    const Outcome outcome = Run(c.args, c.env, "/dev/full");
    EXPECT_EQ(outcome.exit_code, c.exit_code) << outcome.err;
    const std::string lost = "Error: cannot write to standard output: No space left on device\n";
    // The size is compared first: for a shorter text the subtraction would wrap round and compare
    // would throw. Only the end is checked, since a failure such as a bad stop puts its own line
    // before this one.
    const bool ends_lost =
        outcome.err.size() >= lost.size() && outcome.err.compare(outcome.err.size() - lost.size(), lost.size(), lost) == 0;
    EXPECT_EQ(ends_lost, c.lost) << outcome.err;
}

// The line appears only where output had been written. A command line error, an unopenable
// configuration and a failed Initialize write nothing to standard output, so nothing is lost. The
// stop case has both: its frames are lost, and yet it exits with 6 and not 1.
INSTANTIATE_TEST_SUITE_P(
    Runs, QvmonOnAFullDevice,
    testing::Values(FullOutputCase{"log", {"-t", "2"}, {}, 1, true},
                    FullOutputCase{"top_falls_back_to_log", {"-t", "2", "--output-mode", "top"}, {}, 1, true},
                    FullOutputCase{"help", {"--help"}, {}, 1, true}, FullOutputCase{"version", {"--version"}, {}, 1, true},
                    FullOutputCase{"command_line_error", {"positional"}, {}, 109, false},
                    FullOutputCase{"no_config", {"--config", "/nonexistent/q.json"}, {}, 1, false},
                    FullOutputCase{"init", {"-t", "1"}, {{"QVMON_FEED_FAIL", "Initialize=throw"}}, 2, false},
                    FullOutputCase{"stop", {"-t", "1"}, {{"QVMON_FEED_FAIL", "StopCollection=9"}}, 6, true}),
    [](const testing::TestParamInfo<FullOutputCase>& info) { return info.param.label; });

struct ConfigCase {
    // Also names the configuration file, so two cases with the same label would share one.
    std::string label;
    std::string document;
    int exit_code;
};

class QvmonConfigurations : public QvmonEndToEnd, public testing::WithParamInterface<ConfigCase> {};

// The library prints nothing for a configuration it refuses: qvmon's own line alone.
const std::string kRefused = "Error: Failed to configure session (qv_result=7)\n";

// A run whose calls all succeed says nothing, whatever kind of collection it asks
// for (a file-mode one delivers nothing live); a refused one says only that.
TEST_P(QvmonConfigurations, SayNothingOrWhyTheyAreRefused) {
    const ConfigCase& c = GetParam();
    const fs::path config = fs::path(hxtest::scratchDir()) / (c.label + ".json");
    // The stream is a temporary that is destroyed at the end of this statement, so the document is
    // flushed and closed before qvmon opens it.
    std::ofstream(config) << c.document;
    const Outcome outcome = Run({"-t", "1", "--config", config.string()});
    EXPECT_EQ(outcome.exit_code, c.exit_code) << outcome.err;
    // An exact comparison: one extra line from the library, or a hint about a file-mode document,
    // would fail the case.
    EXPECT_EQ(outcome.err, c.exit_code == 3 ? kRefused : "");
}

// Wraps a comma-separated list of parameter objects in a document that the library accepts. An
// empty text gives an empty parameter list, which is valid too.
std::string Document(const std::string& parameters) {
    return R"({"schemaVersion":"1.0.0","parameters":[)" + parameters + R"(],"capabilities":[{"name":"cpu-frequency-continuous"}]})";
}

const std::string kContinuous = R"({"name":"is_continuous","value":true})";
const std::string kFileMode = R"({"name":"is_continuous","value":false})";

// The parameter may be missing, be a text instead of a boolean, or appear twice in either order:
// all of these run and exit with 0. The oversized case is a valid document followed by 1048576
// spaces. Trailing spaces mean nothing in JSON, so its size alone is the ground for the refusal.
INSTANTIATE_TEST_SUITE_P(
    Documents, QvmonConfigurations,
    testing::Values(ConfigCase{"continuous", Document(kContinuous), 0},
                    ConfigCase{"without_is_continuous", Document(""), 0},
                    ConfigCase{"is_continuous_false", Document(kFileMode), 0},
                    ConfigCase{"is_continuous_text", Document(R"({"name":"is_continuous","value":"true"})"), 0},
                    ConfigCase{"last_is_false", Document(kContinuous + "," + kFileMode), 0},
                    ConfigCase{"last_is_true", Document(kFileMode + "," + kContinuous), 0},
                    ConfigCase{"array", "[]", 3}, ConfigCase{"number", "5", 3},
                    ConfigCase{"text", R"("config")", 3},
                    ConfigCase{"missing_capabilities", R"({"schemaVersion":"1.0.0","parameters":[]})", 3},
                    ConfigCase{"empty", "", 3},
                    ConfigCase{"over_1_mib", Document(kContinuous) + std::string(1048576, ' '), 3}),
    [](const testing::TestParamInfo<ConfigCase>& info) { return info.param.label; });

// A --config that opens but holds no document the library takes: a folder and
// /dev/null read as nothing, /dev/zero and a pipe whose writer goes on past any
// configuration are read no further than a bound; the library refuses them all
// (exit code 3), with -s as without.
TEST_F(QvmonEndToEnd, AFolderADeviceOrAnEndlessPipeIsRefusedByTheLibrary) {
    // The .json ending makes the folder look like an ordinary configuration path.
    const fs::path folder = fs::path(hxtest::scratchDir()) / "a-folder.json";
    fs::create_directories(folder);
    for (const std::string& path : {folder.string(), std::string("/dev/null"), std::string("/dev/zero")}) {
        // Six runs in all, three paths with and without an interval. Applying -s to text that is
        // no document must neither fail differently nor turn it into one.
        for (const std::vector<std::string>& interval : {std::vector<std::string>{}, {"-s", "1"}}) {
            std::vector<std::string> args{"-t", "1", "--config", path};
            args.insert(args.end(), interval.begin(), interval.end());
            const Outcome outcome = Run(args);
            EXPECT_EQ(outcome.exit_code, 3) << path << "\n" << outcome.err;
            EXPECT_EQ(outcome.err, kRefused) << path;
        }
    }

    const fs::path fifo = fs::path(hxtest::scratchDir()) / "endless.fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    // Opening a pipe for writing blocks until a reader opens the other end, so the writer needs
    // its own thread while this one starts the reader.
    std::thread writer([&] {
        sigset_t pipe_signal;
        sigemptyset(&pipe_signal);
        sigaddset(&pipe_signal, SIGPIPE);
        // When qvmon stops reading and closes the pipe, the next write raises SIGPIPE, which would
        // kill the whole test process. Blocked in this thread, it leaves write to fail with an
        // error. The child is forked from the other thread and keeps the normal mask.
        pthread_sigmask(SIG_BLOCK, &pipe_signal, nullptr);
        // Close-on-exec keeps the writing end out of the exec'd program. A child holding it would
        // count as a writer of the very pipe it reads.
        const int fd = open(fifo.c_str(), O_WRONLY | O_CLOEXEC);
        if (fd < 0) return;
        const std::string chunk(65536, ' ');
        // Stops after 96 MiB, which is 1536 chunks of 65536 bytes, so the test comes to an end
        // even if the reader takes everything it is given.
        for (std::size_t written = 0; written < (std::size_t{96} << 20);) {
            const ssize_t n = write(fd, chunk.data(), chunk.size());
            // The usual way out: the reader has reached its bound and gone away.
            if (n <= 0) break;
            written += static_cast<std::size_t>(n);
        }
        close(fd);
    });
    const Outcome outcome = Run({"-t", "1", "--config", fifo.string()});
    // Joined before the checks, since destroying a thread that is still joinable would terminate
    // the test program.
    writer.join();
    EXPECT_EQ(outcome.exit_code, 3) << outcome.err;
    EXPECT_EQ(outcome.err, kRefused);
}

// The trace is switched on, so an empty standard error shows that the collector was not called.
TEST_F(QvmonEndToEnd, HelpAndVersionNeedNoLibraryCall) {
    const Outcome version = Run({"--version"}, kTrace);
    EXPECT_EQ(version.exit_code, 0);
    EXPECT_EQ(version.out, "qvmon 0.1.0\n");
    EXPECT_EQ(version.err, "");
    const Outcome help = Run({"--help"}, kTrace);
    EXPECT_EQ(help.exit_code, 0);
    EXPECT_NE(help.out.find("qvmon - Vexiq Hardware Monitor"), std::string::npos);
    EXPECT_EQ(help.err, "");
}

// The collector receives a million times the argument, 250 becoming 250000000, even though the
// chosen level brings a configuration of its own. Without -s it receives 1000000000. The newline
// in the searched text makes sure that no further digits follow.
TEST_F(QvmonEndToEnd, SamplingIntervalReachesTheCollector) {
    const Outcome outcome = Run({"-t", "1", "-s", "250", "--config-level", "high"}, kTrace);
    EXPECT_EQ(outcome.exit_code, 0);
    EXPECT_NE(outcome.err.find("feed: ConfigureCollection interval=250000000\n"), std::string::npos) << outcome.err;
    EXPECT_NE(Run({"-t", "1"}, kTrace).err.find("feed: ConfigureCollection interval=1000000000\n"),
              std::string::npos);
}

TEST_F(QvmonEndToEnd, TopModeOnAPipeFallsBackToLog) {
    const Outcome outcome = Run({"-t", "1", "--output-mode", "top"});
    EXPECT_EQ(outcome.exit_code, 0);
    // Not one escape character may appear, because output sent to a file or another program would
    // keep it as garbage. The text must also begin with a log header.
    EXPECT_EQ(outcome.out.find('\x1b'), std::string::npos);
    EXPECT_EQ(outcome.out.rfind("--- ", 0), 0u) << outcome.out;
}

// Lines of the three fed metrics as log mode shows them, up to their timestamp.
const std::vector<std::string> kLogLines = {
    "Metric:           cpu-frequency | PID:        - | Process: N/A                  | Entity: cpu0 | "
    "Descriptor: avg | Value: 2400.00 MHz | Timestamp: ",
    "Metric:           cpu-frequency | PID:        - | Process: N/A                  | Entity: cpu1 | "
    "Descriptor: avg | Value: 1800.50 MHz | Timestamp: ",
    "Metric:         evil\\x1B[2Jname | PID:     4242 | Process: N/A                  | Entity: dev\\x0D | "
    "Descriptor: d | Value: nan u\\x1B[31m | Timestamp: ",
};

// A terminal alone must not bring in control sequences: log mode prints plain blocks here as well,
// and the escape characters inside the fed texts come out as visible \x1B.
TEST_F(QvmonEndToEnd, LogModeOnATerminal) {
    const Outcome outcome = RunOnTerminal({"-t", "2"}, {});
    EXPECT_EQ(outcome.exit_code, 0);
    EXPECT_EQ(outcome.out.find('\x1b'), std::string::npos);
    // One block is a dated header, any number of metric lines and an empty line. The metric lines
    // are optional in the pattern, so a block without them is still counted and then fails on its
    // missing lines with a clear message.
    const std::regex block(
        "--- \\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d ---\n((?:Metric: [^\n]*\n)*)\n");
    std::vector<std::string> bodies;
    for (std::sregex_iterator it(outcome.out.begin(), outcome.out.end(), block), end; it != end; ++it) {
        // The first group holds the metric lines without the header and the closing empty line.
        bodies.push_back((*it)[1]);
    }
    ASSERT_EQ(bodies.size(), 2u) << outcome.out;
    for (const std::string& body : bodies) {
        std::istringstream lines(body);
        std::string line;
        for (const std::string& expected : kLogLines) {
            ASSERT_TRUE(std::getline(lines, line)) << body;
            // Compared only as far as the expected text goes, because the timestamp after it
            // differs from run to run.
            EXPECT_EQ(line.substr(0, expected.size()), expected);
            EXPECT_NE(line.find(" | Duration: 100000000"), std::string::npos) << line;
        }
        // Nothing may follow the three expected lines.
        EXPECT_FALSE(std::getline(lines, line)) << body;
    }
}

// The top table on a terminal 80 columns wide and 24 rows high: the frame is the
// same whatever the terminal's size. Six columns of 24, 16, 18, 12, 8 and 8
// characters joined with nothing between them, 86 in all, under rules of 86
// '-'; a text longer than its column is written whole and pushes the rest of
// its row right. Collector texts are escaped for the terminal.
TEST_F(QvmonEndToEnd, TopModeOnATerminalOfFixedSize) {
    // Rows come first, then columns. At 80 columns the terminal is narrower than the 86 characters
    // of the table, so a layout that adapted to the width would show up.
    const winsize size{24, 80, 0, 0};
    const Outcome outcome = RunOnTerminal({"-t", "2", "--output-mode", "top"}, {}, {}, &size);
    EXPECT_EQ(outcome.exit_code, 0);
    const std::string clear = "\x1b[2J\x1b[H";
    const std::string rule(86, '-');
    std::vector<std::string> frames;
    // Cuts the output at each clear-screen sequence, so the number of frames is the number of
    // clears. Anything before the first clear is left out.
    for (std::size_t at = outcome.out.find(clear); at != std::string::npos;) {
        const std::size_t next = outcome.out.find(clear, at + clear.size());
        // For the last frame next is npos, which as a length means up to the end of the output.
        frames.push_back(outcome.out.substr(at + clear.size(), next == std::string::npos ? next : next - at - clear.size()));
        at = next;
    }
    ASSERT_EQ(frames.size(), 2u) << outcome.out;
    // Each title is padded to its column: 6 + 18 = 24 for Metric, 6 + 10 = 16 for Entity, 10 + 8 =
    // 18 for Descriptor. Value is right-aligned, 7 spaces and 5 letters making 12, and Unit and
    // PID fill 8 each.
    const std::string titles = "Metric" + std::string(18, ' ') + "Entity" + std::string(10, ' ') + "Descriptor" +
                               std::string(8, ' ') + std::string(7, ' ') + "Value" + "Unit" + std::string(4, ' ') +
                               "PID" + std::string(5, ' ') + "\n";
    // The third row shows the overflow rule. Its escaped unit is 9 characters long in a column of
    // 8, so it gets no padding and the PID starts one place further right. The escaped name counts
    // 15 visible characters and is padded with 9 to reach 24.
    const std::vector<std::string> rows = {
        "cpu-frequency" + std::string(11, ' ') + "cpu0" + std::string(12, ' ') + "avg" + std::string(15, ' ') +
            std::string(5, ' ') + "2400.00" + "MHz" + std::string(5, ' ') + "-" + std::string(7, ' ') + "\n",
        "cpu-frequency" + std::string(11, ' ') + "cpu1" + std::string(12, ' ') + "avg" + std::string(15, ' ') +
            std::string(5, ' ') + "1800.50" + "MHz" + std::string(5, ' ') + "-" + std::string(7, ' ') + "\n",
        "evil\\x1B[2Jname" + std::string(9, ' ') + "dev\\x0D" + std::string(9, ' ') + "d" + std::string(17, ' ') +
            std::string(9, ' ') + "nan" + "u\\x1B[31m" + "4242" + std::string(4, ' ') + "\n"};
    for (std::size_t i = 0; i < frames.size(); ++i) {
        // The elapsed time is the frame's position, 1s and then 2s, so a skipped or repeated frame
        // would not match.
        const std::regex status("QVMON - Hardware Monitor  \\|  \\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d  \\|  "
                                "Elapsed: " +
                                std::to_string(i + 1) + "s  \\|  Metrics: (\\d+)\n");
        const std::size_t eol = frames[i].find('\n');
        std::smatch shown;
        // Kept in a named string because the match results point into it. A frame without a
        // newline gives an empty string here, since npos + 1 wraps to 0, and then fails the match.
        const std::string first = frames[i].substr(0, eol + 1);
        ASSERT_TRUE(std::regex_match(first, shown, status)) << frames[i];
        // The first frame comes a second after the start, whether or not values arrived by then.
        const std::size_t count = std::stoul(shown[1]);
        // The values come as a whole delivery, so a partial count is an error. The check also
        // keeps the row loop below within the three known rows.
        ASSERT_TRUE(count == 0 || count == rows.size()) << frames[i];
        std::string body = rule + "\n" + titles + rule + "\n";
        for (std::size_t r = 0; r < count; ++r) body += rows[r];
        // Compares the rest of the frame in full, so stray text after the rows fails too. A count
        // of 0 leaves just the two rules and the titles.
        EXPECT_EQ(frames[i].substr(eol + 1), body);
    }
    // Without this, two frames with no values would pass the loop above. By the second frame the
    // values must have arrived.
    EXPECT_NE(frames.back().find(rows.back()), std::string::npos) << frames.back();
}

// There is no -t here, so the keystroke is what ends the run. If it had no effect, the run would
// be killed at the 60-second limit and the exit code would be wrong.
TEST_F(QvmonEndToEnd, CtrlCEndsAnOpenEndedRunCleanly) {
    bool sent = false;
    const Outcome outcome = RunOnTerminal({"--output-mode", "top"}, kTrace, [&](const std::string& out, int master) {
        // The callback gets all output so far, so the text stays found once it has appeared, and
        // the flag keeps the key from being sent again. Waiting for three metrics makes sure that
        // collection is running and a frame with values is on screen.
        if (!sent && out.find("Metrics: 3") != std::string::npos) {
            // Byte 3 is Ctrl-C. The terminal turns it into SIGINT for the program in the
            // foreground, so this takes the same path as a user's key. A failed write leaves the
            // flag down and is tried again on the next output.
            sent = write(master, "\x03", 1) == 1;
        }
    });
    EXPECT_TRUE(sent);
    EXPECT_EQ(outcome.exit_code, 0) << outcome.out;
    // The trace shares the terminal with the frames, so the calls are picked out of the mixed
    // text. The full list shows that the interrupt led to one Stop and one Destroy, not to an
    // abrupt end.
    EXPECT_EQ(FeedCalls(outcome.out), kFullRun) << outcome.out;
}

}  // namespace
