// A collection on the reference simulated machine post-processed through the
// controller with the formats "sum", "int", "dralo", "hxjson", "json" and "bin": the engine directory holds the
// core library, a test metric library and this writer library.
#include <gtest/gtest.h>
#include <rapidjson/document.h>

#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "base/test_loggers.h"
#include "controller/controller.h"
#include "environment/plugin_environment.h"
#include "fake_tree.h"
#include "file_access_override.h"
#include "pwrwriter_plugin/pwr_reader.h"
#include "system/system_metadata.h"

namespace fs = std::filesystem;

namespace {

constexpr const char* c_testFeature =
    "ALL_E2E-COUNTER_TSC_MSR_ADDRESS=0x10\n"
    "ALL_E2E-COUNTER_TSC_MSG_READ-WHEN=BEGIN,POLL,END\n"
    "ALL_E2E-COUNTER_TSC_MSG_READ-WHICH-CPU=ALL\n";

std::string readFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

std::size_t count(const std::string& text, const std::string& what) {
    std::size_t n = 0;
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) {
        ++n;
    }
    return n;
}

// An engine directory with the core, the counter metric and the writers, and the simulated machine.
fs::path makeEngineDirectory(const std::string& name) {
    setenv("HX_SIM_PROFILE", HX_REFERENCE_PROFILE, 1);
    setenv("HX_SIM_DRIVER", "1", 1);
    fs::copy(HX_REFERENCE_SYSROOT, hxtest::sysroot(),
             fs::copy_options::recursive | fs::copy_options::overwrite_existing);
    const fs::path dir = fs::path(hxtest::scratchDir()) / name;
    fs::remove_all(dir);
    for (const char* sub : {"plugins", "configs", "output_configs"}) {
        fs::create_directories(dir / sub);
    }
    fs::copy_file(HX_CORE_LIBRARY, dir / "plugins" / "libHXCore.so");
    fs::copy_file(HX_COUNTER_LIBRARY, dir / "plugins" / "libhxw_counter_metric.so");
    fs::copy_file(HX_WRITER_LIBRARY, dir / "plugins" / "libHXWriterPlugins.so");
    fs::copy_file(HX_ENGINE_CONFIG, dir / "configs" / "HalvorixConfig.txt");
    std::ofstream(dir / "configs" / "e2e.txt") << c_testFeature;
    std::ofstream(dir / "output_configs" / "HalvorixOutputConfig.txt")
        << "ALL_OUTPUT-ORDER_TAG_FEATURE_ORDER=E2E-COUNTER\nALL_E2E-COUNTER_TAG_TABLE_ORDER=COUNTER\n";
    return dir;
}

// Collects one second of the counter into "<dir>/run" and post-processes it with the formats;
// with `input`, post-processes that result file only. `beforePost` runs just before post-processing.
// The return value of postProcess, with the log in `log`.
int collectAndPostProcess(const fs::path& dir, const std::vector<std::string>& formats, std::string& logText,
                          const std::string& input = "", const std::string& output = "run",
                          void (*beforePost)() = nullptr) {
    PluginEnvironment* saved = g_pluginEnvironment;
    hxtest::RecordingLogger log;
    int result = -100;
    {
        auto controller = std::make_unique<Controller>();
        controller->initEnv(&log, nullptr, nullptr, dir.string());
        std::vector<std::string> outputConfigs;
        std::vector<std::string> configs;
        std::vector<std::string> paths;
        pwr::SystemMetadata system;
        std::string info;
        Controller::CommandLineArgs args;
        args.features = {"e2e-counter"};
        args.input = input;
        args.output = (dir / output).string();
        args.contextSwitchSampling = false;
        args.interval = 100;
        args.duration = 1;
        args.outputFormats = formats;
        if (controller->init() == 0 && controller->getConfigFiles(outputConfigs, configs, paths) == 0 &&
            controller->checkAndLoadDriver(system) == 0 &&
            controller->getSystemInfo(info, system, configs, false, nullptr) == 0 &&
            controller->configure(system, args) == 0 &&
            (!input.empty() || controller->runCollection(system, args, configs, outputConfigs, nullptr) == 0)) {
            if (beforePost != nullptr) {
                beforePost();
            }
            result = controller->postProcess(system, args, outputConfigs);
        }
        controller->destroy();
    }
    delete g_pluginEnvironment;
    g_pluginEnvironment = saved;
    logText = log.all();
    return result;
}

TEST(WriterPostProcessing, SumAndIntWriteBothReports) {
    const fs::path dir = makeEngineDirectory("engine");
    std::string log;
    ASSERT_EQ(collectAndPostProcess(dir, {"sum", "int", "dralo", "hxjson", "json", "bin"}, log), 0) << log;

    const std::string summary = readFile(dir / "run.csv");
    const std::string trace = readFile(dir / "run_trace.csv");
    // The container's framed header, then its summary tables.
    EXPECT_NE(summary.find("=======\nCounter\n=======\n\n"), std::string::npos) << summary;
    EXPECT_NE(summary.find("\nCounter Summary: Total\n"), std::string::npos) << summary;
    // One value table per CPU of the reference machine, each with its rows.
    EXPECT_EQ(count(trace, "\nCounter - CPU"), 4u) << trace;
    EXPECT_NE(trace.find("Sample #, Continuous Time (usec), Duration (ms),"), std::string::npos) << trace;
    EXPECT_NE(trace.find("\n       2,"), std::string::npos) << trace;
    // The import file: header, the counter metric's store with a sample record per point, closing magic.
    std::string error;
    const auto records = pwrtest::walk(readFile(dir / "run.pwr"), error);
    EXPECT_EQ(error, "");
    ASSERT_GT(records.size(), 14u);
    EXPECT_EQ(records.front().kind, pwrtest::Kind::Magic);
    EXPECT_EQ(records.back().kind, pwrtest::Kind::Magic);
    std::size_t metrics = 0;
    std::size_t samples = 0;
    for (const auto& record : records) {
        metrics += record.kind == pwrtest::Kind::Metric && record.longName == "Counter";
        samples += record.kind == pwrtest::Kind::HX2;
    }
    EXPECT_EQ(metrics, 1u);
    EXPECT_GE(samples, 2u);
    // The JSON traces: the counter's series per CPU, and counter events a trace viewer loads.
    rapidjson::Document hxjson;
    hxjson.Parse(readFile(dir / "run.hxjson").c_str());
    ASSERT_FALSE(hxjson.HasParseError());
    ASSERT_TRUE(hxjson["data"].HasMember("Counter"));
    EXPECT_EQ(hxjson["data"]["Counter"]["data"].MemberCount(), 4u);
    rapidjson::Document events;
    events.Parse(readFile(dir / "run.json").c_str());
    ASSERT_FALSE(events.HasParseError());
    // Counter events only, named after their series, with times in whole microseconds.
    ASSERT_GE(events["traceEvents"].Size(), 8u);
    for (const auto& event : events["traceEvents"].GetArray()) {
        EXPECT_STREQ(event["ph"].GetString(), "C");
        EXPECT_EQ(std::string(event["name"].GetString()).rfind("Counter: CPU", 0), 0u) << event["name"].GetString();
        EXPECT_TRUE(event["ts"].IsUint64());
    }
    // The binary file: whole messages, a system message, the counter's description and its samples.
    const std::string bin = readFile(dir / "run.hxbin");
    std::size_t messages[5] = {};
    std::size_t at = 0;
    while (at + 3 <= bin.size() && static_cast<unsigned char>(bin[at + 2]) < 5) {
        ++messages[static_cast<unsigned char>(bin[at + 2])];
        at += 3 + (static_cast<unsigned char>(bin[at]) | (static_cast<unsigned char>(bin[at + 1]) << 8));
    }
    EXPECT_EQ(at, bin.size());
    EXPECT_EQ(messages[1], 1u);
    EXPECT_EQ(messages[3], 1u);
    EXPECT_GE(messages[4], 8u);
    fs::remove_all(dir);
}

// A format, the file it writes for the output base "<dir>/cut", and a file-size limit
// that file goes beyond (the other files of the run stay within it or fail first).
struct LimitedOutput {
    const char* format;
    const char* file;
    rlim_t limit;
};

// Cases over one collection, "<dir>/run.hx2", made in the engine directory `Name` before the first.
template <class Param, const char* Name>
class CollectedOnce : public ::testing::TestWithParam<Param> {
protected:
    static void SetUpTestSuite() {
        s_dir = new fs::path(makeEngineDirectory(Name));
        std::string log;
        ASSERT_EQ(collectAndPostProcess(*s_dir, {"sum"}, log), 0) << log;
    }
    static void TearDownTestSuite() {
        fs::remove_all(*s_dir);
        delete s_dir;
    }
    static inline fs::path* s_dir = nullptr;
};

constexpr char c_limitedDirectory[] = "limited";

class OutputUnderFileSizeLimit : public CollectedOnce<LimitedOutput, c_limitedDirectory> {
protected:
    static rlim_t s_limit;
};

rlim_t OutputUnderFileSizeLimit::s_limit = 0;

// Post-processing whose output passes the file-size limit leaves nothing under the
// output's name (nor a staged file beside it) and says which file failed and why.
TEST_P(OutputUnderFileSizeLimit, IsToldAndAbsent) {
    const fs::path dir = *s_dir;
    const fs::path out = dir / GetParam().file;
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        fs::current_path(dir);
        std::string log;
        s_limit = GetParam().limit;
        collectAndPostProcess(dir, {GetParam().format}, log, (dir / "run.hx2").string(), "cut", [] {
            signal(SIGXFSZ, SIG_IGN);
            const rlimit limit{s_limit, s_limit};
            setrlimit(RLIMIT_FSIZE, &limit);
        });
        // One error line names the file and the reason; the automation summary is named
        // as the writer finds it, in the working directory.
        bool told = false;
        std::istringstream lines(log);
        for (std::string line; std::getline(lines, line);) {
            const bool named = line.find(out.string()) != std::string::npos ||
                               line.find(" " + std::string(GetParam().file) + " ") != std::string::npos;
            told = told || (line.rfind("ERROR: ", 0) == 0 && named && line.find("File too large") != std::string::npos);
        }
        if (!told) {
            std::fprintf(stderr, "%s", log.c_str());
        }
        _exit(told ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 0) << "an error line names " << out << " and the reason";
    EXPECT_FALSE(fs::exists(out)) << out;
    for (const auto& entry : fs::directory_iterator(dir)) {
        EXPECT_EQ(entry.path().string().find(".part"), std::string::npos) << entry.path();
    }
}

INSTANTIATE_TEST_SUITE_P(Writers, OutputUnderFileSizeLimit,
                         ::testing::Values(LimitedOutput{"json", "cut.json", 64}, LimitedOutput{"hxjson", "cut.hxjson", 64},
                                           LimitedOutput{"dralo", "cut.pwr", 64}, LimitedOutput{"bin", "cut.hxbin", 64},
                                           LimitedOutput{"vek-csv", "cut_counter_vek.csv", 4096},
                                           LimitedOutput{"auto", "Automation_Summary.csv", 64}),
                         [](const ::testing::TestParamInfo<LimitedOutput>& info) {
                             std::string name = info.param.format;
                             name.erase(std::remove(name.begin(), name.end(), '-'), name.end());
                             return name;
                         });

// A format, the file it writes for the output base "<dir>/blocked" and the line that tells
// its open refused, followed by the reason where the writer gives one; a writer that opens
// through openFileHandle's "wb" also gives that function's line, which names the file.
struct RefusedOutput {
    const char* format;
    const char* file;
    const char* told;
    bool withReason;
    bool openFileHandle;
};

// What stands at the output's path: a folder, or a file the post-processing may not write
// (permission bits bind it), and the error an open for writing gives.
struct Obstacle {
    const char* name;
    bool folder;
    const char* reason;
    int errnum;
};

// openFileHandle's line for a refused open of `path`.
std::string failedOpen(const fs::path& path, int errnum, const char* reason) {
    return "WARNING: Failed to open file: " + path.string() + ", errnum: " + std::to_string(errnum) +
           ", error: " + reason + "\n";
}

// A writer's line `told` with its "%" standing for `base`.
std::string toldOf(const char* told, const fs::path& base) {
    std::string line = told;
    if (line.find('%') != std::string::npos) {
        line.replace(line.find('%'), 1, base.string());
    }
    return line;
}

// Ends the forked child: 0 when `log` holds `told`, else 1 after saying so.
[[noreturn]] void exitWithWhetherLogged(const std::string& log, const std::string& told) {
    const bool found = log.find(told) != std::string::npos;
    if (!found) {
        std::fprintf(stderr, "missing \"%s\" in:\n%s", told.c_str(), log.c_str());
    }
    _exit(found ? 0 : 1);
}

// The parent's side: the child told that `path` was refused.
void expectToldInChild(pid_t child, const fs::path& path) {
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 0) << "a line tells that " << path << " was refused";
}

constexpr char c_refusedDirectory[] = "refused";

class OutputPathRefused : public CollectedOnce<std::tuple<RefusedOutput, Obstacle>, c_refusedDirectory> {};

// Each writer's open of its output refuses what an open of that path for writing refuses,
// says so as that open's failure, and leaves what stands there as it was.
TEST_P(OutputPathRefused, IsToldAndLeftAsItWas) {
    const auto& [output, obstacle] = GetParam();
    const fs::path dir = *s_dir;
    const fs::path path = dir / output.file;
    if (obstacle.folder) {
        fs::create_directory(path);
        std::ofstream(path / "inside") << "kept";
    } else {
        std::ofstream(path) << "kept";
        fs::permissions(path, fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
    }
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        fs::current_path(dir);
        setenv("PW_DO_DEBUG_OUTPUT", "Y", 1);
        // Threads the post-processing starts take this thread's credentials.
        const hxtest::FileAccessOverrideDropped dropped;
        std::string log;
        collectAndPostProcess(dir, {output.format}, log, (dir / "run.hx2").string(), "blocked");
        std::string told = toldOf(output.told, dir / "blocked");
        if (output.withReason) {
            told += std::string(": ") + obstacle.reason;
        }
        told += "\n";
        if (output.openFileHandle) {
            const std::string opened = failedOpen(dir / output.file, obstacle.errnum, obstacle.reason);
            const std::string denied = obstacle.errnum == EACCES ? "ERROR: Cannot create output files. Check if you "
                                                                   "have write permissions to result directory.\n"
                                                                 : "";
            told = opened + opened + denied + told;
        }
        exitWithWhetherLogged(log, told);
    }
    expectToldInChild(child, path);
    if (obstacle.folder) {
        EXPECT_TRUE(fs::is_directory(path));
        EXPECT_EQ(readFile(path / "inside"), "kept");
    } else {
        EXPECT_EQ(readFile(path), "kept");
    }
    for (const auto& entry : fs::directory_iterator(dir)) {
        EXPECT_EQ(entry.path().string().find(".part"), std::string::npos) << entry.path();
        if (entry.path().filename().string().rfind("blocked", 0) == 0 ||
            entry.path().filename() == "Automation_Summary.csv") {
            fs::remove_all(entry.path());
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Writers, OutputPathRefused,
    ::testing::Combine(
        ::testing::Values(RefusedOutput{"sum", "blocked.csv", "WARNING: Could not create %.csv", false, true},
                          RefusedOutput{"raw", "blocked.txt", "WARNING: Could not create %.txt", false, true},
                          RefusedOutput{"int", "blocked_trace.csv", "WARNING: Could not create %_trace.csv", false,
                                        true},
                          RefusedOutput{"vek-csv", "blocked_counter_vek.csv",
                                        "WARNING: Could not create %_counter_vek.csv", false, true},
                          RefusedOutput{"dralo", "blocked.pwr", "WARNING: DraloWriterPlugin:    Could not create %.pwr",
                                        false, true},
                          RefusedOutput{"hxjson", "blocked.hxjson", "ERROR: Unable to write %.hxjson", true, false},
                          RefusedOutput{"json", "blocked.json", "ERROR: Unable to write %.json", true, false},
                          RefusedOutput{"bin", "blocked.hxbin", "ERROR: Unable to write %.hxbin", true, false},
                          RefusedOutput{"auto", "Automation_Summary.csv",
                                        "ERROR: Could not open automation summary file.", false, false}),
        ::testing::Values(Obstacle{"folder", true, "Is a directory", EISDIR},
                          Obstacle{"readOnlyFile", false, "Permission denied", EACCES})),
    [](const auto& info) {
        std::string name = std::string(std::get<0>(info.param).format) + "_" + std::get<1>(info.param).name;
        name.erase(std::remove(name.begin(), name.end(), '-'), name.end());
        return name;
    });

// A format, the file it writes for the output base "<dir>/linked", and, for a writer that
// opens it as openFileHandle's "wb" does (a link at the path not followed), the lines that
// tell the open refused; null for a writer whose open follows the link.
struct LinkedOutput {
    const char* format;
    const char* file;
    const char* told;
};

constexpr char c_linkedDirectory[] = "linked";

class OutputPathIsALink : public CollectedOnce<LinkedOutput, c_linkedDirectory> {};

// A symbolic link at an output's path is treated as the writer's open treats it: refused
// and told, or followed, the post-processing then succeeding with the output written to the
// file the link leads to; the link stays a link either way, and nothing is left beside the files.
TEST_P(OutputPathIsALink, IsRefusedOrFollowedAsTheOpenDoes) {
    const LinkedOutput& output = GetParam();
    const fs::path dir = *s_dir;
    const fs::path path = dir / output.file;
    const fs::path target = dir / "link-target";
    std::ofstream(target) << "kept";
    fs::create_symlink("link-target", path);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        fs::current_path(dir);
        setenv("PW_DO_DEBUG_OUTPUT", "Y", 1);
        std::string log;
        const int result = collectAndPostProcess(dir, {output.format}, log, (dir / "run.hx2").string(), "linked");
        if (output.told == nullptr) {
            if (result != 0) {
                std::fprintf(stderr, "post-processing through the link answered %d:\n%s", result, log.c_str());
            }
            _exit(result == 0 ? 0 : 1);
        }
        std::string told = toldOf(output.told, dir / "linked");
        const std::string opened = failedOpen(path, ELOOP, "Too many levels of symbolic links");
        told = opened + opened + told + "\n";
        exitWithWhetherLogged(log, told);
    }
    expectToldInChild(child, path);
    EXPECT_TRUE(fs::is_symlink(path));
    const std::string written = readFile(target);
    if (output.told != nullptr) {
        EXPECT_EQ(written, "kept");
    } else {
        EXPECT_NE(written, "kept");
        EXPECT_FALSE(written.empty());
    }
    for (const auto& entry : fs::directory_iterator(dir)) {
        EXPECT_EQ(entry.path().string().find(".part"), std::string::npos) << entry.path();
        if (entry.path().filename().string().rfind("linked", 0) == 0 || entry.path() == target ||
            entry.path() == path) {
            fs::remove_all(entry.path());
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Writers, OutputPathIsALink,
    ::testing::Values(LinkedOutput{"sum", "linked.csv", "WARNING: Could not create %.csv"},
                      LinkedOutput{"raw", "linked.txt", "WARNING: Could not create %.txt"},
                      LinkedOutput{"int", "linked_trace.csv", "WARNING: Could not create %_trace.csv"},
                      LinkedOutput{"vek-csv", "linked_counter_vek.csv", "WARNING: Could not create %_counter_vek.csv"},
                      LinkedOutput{"dralo", "linked.pwr", "WARNING: DraloWriterPlugin:    Could not create %.pwr"},
                      LinkedOutput{"hxjson", "linked.hxjson", nullptr},
                      LinkedOutput{"json", "linked.json", nullptr},
                      LinkedOutput{"bin", "linked.hxbin", nullptr},
                      LinkedOutput{"auto", "Automation_Summary.csv", nullptr}),
    [](const ::testing::TestParamInfo<LinkedOutput>& info) {
        std::string name = info.param.format;
        name.erase(std::remove(name.begin(), name.end(), '-'), name.end());
        return name;
    });

}  // namespace
