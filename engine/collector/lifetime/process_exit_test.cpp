// Programs that end in each way a host may end, run as child processes: a
// host of the telemetry library with and without qvlDestroy (after set-up
// alone or after a collection), while a collection of either mode still
// runs or from inside its data callback, and programs that drive the engine directly
// and leave after a collection, after reports and after the raw-record dump
// of an engine without writer plug-ins. Each must exit with 0 and without a
// report of the sanitizers the build carries.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

struct Ending {
    const char* name;
    std::vector<std::string> command;
};

struct Outcome {
    int status = -1;
    std::string output;
};

// Runs the command with its error output joined to its output; a program
// still running after a minute is ended (status 124).
Outcome run(const std::vector<std::string>& command) {
    std::string line = "timeout 60 ";
    for (const std::string& word : command) line += "'" + word + "' ";
    line += "2>&1";
    Outcome outcome;
    FILE* pipe = popen(line.c_str(), "r");
    if (pipe == nullptr) return outcome;
    std::array<char, 4096> chunk{};
    for (size_t n; (n = fread(chunk.data(), 1, chunk.size(), pipe)) > 0;) outcome.output.append(chunk.data(), n);
    outcome.status = pclose(pipe);
    return outcome;
}

std::string outputDirectory(const char* name) {
    const fs::path directory = fs::path(HX_EXIT_OUTPUT_DIR) / name;
    fs::remove_all(directory);
    fs::create_directories(directory);
    return directory.string();
}

class ProcessExit : public testing::TestWithParam<Ending> {};

TEST_P(ProcessExit, IsClean) {
    const Outcome outcome = run(GetParam().command);
    ASSERT_TRUE(WIFEXITED(outcome.status)) << outcome.output;
    EXPECT_EQ(WEXITSTATUS(outcome.status), 0) << outcome.output;
    for (const char* report : {"Sanitizer", "runtime error", "double free"}) {
        EXPECT_EQ(outcome.output.find(report), std::string::npos) << outcome.output;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Hosts, ProcessExit,
    testing::Values(
        Ending{"library_set_up_without_destroy", {HX_LIBRARY_HOST, "initialize"}},
        Ending{"library_collection_without_destroy", {HX_LIBRARY_HOST, "collect"}},
        Ending{"library_collection_with_destroy", {HX_LIBRARY_HOST, "destroy"}},
        Ending{"library_returns_while_collecting_continuously", {HX_LIBRARY_HOST, "leave-continuous"}},
        Ending{"library_returns_while_collecting_into_a_file", {HX_LIBRARY_HOST, "leave-file"}},
        Ending{"library_exits_inside_the_data_callback", {HX_LIBRARY_HOST, "exit-in-callback"}},
        Ending{"library_exits_inside_the_data_callback_while_stopping",
               {HX_LIBRARY_HOST, "exit-in-callback-during-stop"}},
        Ending{"engine_collection_unreleased",
               {HX_ENGINE_HOST, "collect", HX_ENGINE_FULL_DIR, outputDirectory("collect")}},
        Ending{"engine_reports", {HX_ENGINE_HOST, "report", HX_ENGINE_FULL_DIR, outputDirectory("report")}},
        Ending{"engine_dump_without_writers",
               {HX_ENGINE_HOST, "dump", HX_ENGINE_CORE_DIR, outputDirectory("dump")}}),
    [](const testing::TestParamInfo<Ending>& info) { return std::string(info.param.name); });

}  // namespace
