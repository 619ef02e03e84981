// Every file a program of the suite reads as its input (a stand-in's profile or
// scenario, a file below HX_SYSROOT, a configuration or options file, a trace, a
// driver-log image), given as something that is not a readable regular file: a
// folder, an empty file, a file whose read fails (root reads any file whatever its
// mode, so the unreadable file is a link to /proc/self/mem, whose first page is
// never mapped: its read fails with EIO) or a FIFO without a writer. The program
// runs as a user runs it and must end as it ends when the input is missing (the
// same status and the same line about the input), never by a signal and without
// waiting on the FIFO; an empty file, and for some formats a file that cannot be
// read, ends with the status its format gives it.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "program_run.h"

namespace {

namespace fs = std::filesystem;

// Variables set over the test's own for a run.
using Environment = std::vector<std::pair<std::string, std::string>>;

// What stands where the input should be.
enum class Kind { Missing, Folder, Empty, Unreadable, Fifo };

const char* kindName(Kind kind) {
    switch (kind) {
    case Kind::Missing: return "Missing";
    case Kind::Folder: return "Folder";
    case Kind::Empty: return "Empty";
    case Kind::Unreadable: return "Unreadable";
    case Kind::Fifo: return "Fifo";
    }
    return "?";
}

// A program reading one input. "{input}" in an argument or a variable's value is
// replaced by the input's path, "{dir}" by the row's folder (where the program runs).
struct Input {
    const char* name;
    const char* program;
    std::vector<std::string> args;
    Environment environment;
    const char* place;  // where the input sits, relative to the row's folder
    bool ownSysroot;    // the row's folder holds a copy of the simulated machine's tree, "{dir}/sysroot"
    const char* line;   // what the line about a missing input says ("{input}": its path); null: none is printed
    int emptyStatus;       // the status for an empty file (c_asMissing: it fails as a missing one does)
    int unreadableStatus;  // the status for a file whose read fails, likewise
};

// Where a kind fails as a missing input does: the same status and line.
constexpr int c_asMissing = -1;

void PrintTo(const Input& input, std::ostream* out) { *out << input.name; }

// A program that has not ended after this long waits on its input for ever; the
// bound only turns such a hang into a failed row. The program is killed (a stand-in
// that takes SIGTERM to end its collection would go on waiting), and timeout(1),
// which passes on the program's own status and ending signal, then exits with
// 128 + SIGKILL.
constexpr const char* c_hangBound = "300";
constexpr int c_timedOut = 128 + SIGKILL;

std::string expand(std::string text, const std::string& input, const std::string& dir) {
    const std::pair<std::string, std::string> fields[] = {{"{input}", input}, {"{dir}", dir}};
    for (const auto& [key, value] : fields) {
        for (size_t at = text.find(key); at != std::string::npos; at = text.find(key, at + value.size())) {
            text.replace(at, key.size(), value);
        }
    }
    return text;
}

// Puts what `kind` says at `path`, in place of what is there.
void place(Kind kind, const fs::path& path) {
    fs::create_directories(path.parent_path());
    fs::remove(path);
    switch (kind) {
    case Kind::Missing: break;
    case Kind::Folder: fs::create_directories(path); break;
    case Kind::Empty: std::ofstream(path.string()).flush(); break;
    case Kind::Unreadable: fs::create_symlink("/proc/self/mem", path); break;
    case Kind::Fifo: ASSERT_EQ(mkfifo(path.c_str(), 0600), 0) << path; break;
    }
}

// A run of the input's program and what its line must name.
struct Outcome {
    hxtest::ProgramRun run;
    std::string line;
};

// Runs the input's program with `kind` in its input's place, in a fresh folder of its own.
Outcome runWith(const Input& input, Kind kind, const std::string& rowName) {
    const fs::path dir = fs::path(HX_INPUTS_SCRATCH) / (rowName + "-" + kindName(kind));
    fs::remove_all(dir);
    fs::create_directories(dir / "tmp");
    if (input.ownSysroot) fs::copy(HX_REFERENCE_SYSROOT, dir / "sysroot", fs::copy_options::recursive);
    const fs::path path = dir / input.place;
    place(kind, path);
    std::vector<std::string> args{"--foreground", "--signal=KILL", c_hangBound, input.program};
    for (const std::string& arg : input.args) args.push_back(expand(arg, path.string(), dir.string()));
    Environment environment{{"TMPDIR", (dir / "tmp").string()}, {"KAP_SIM_DIR", (dir / "sim").string()}};
    for (const auto& [name, value] : input.environment) {
        environment.emplace_back(name, expand(value, path.string(), dir.string()));
    }
    return {hxtest::runProgram("/usr/bin/timeout", args, dir, environment),
            input.line != nullptr ? expand(input.line, path.string(), "") : std::string()};
}

class InputKinds : public testing::TestWithParam<std::tuple<Input, Kind>> {};

TEST_P(InputKinds, EndAsForAMissingFile) {
    const Input& input = std::get<0>(GetParam());
    const Kind kind = std::get<1>(GetParam());
    const std::string rowName = std::string(input.name) + "-" + kindName(kind);
    const Outcome missing = runWith(input, Kind::Missing, rowName);
    const Outcome given = runWith(input, kind, rowName);
    const hxtest::ProgramRun& run = given.run;
    const std::string said = run.out + run.err;
    ASSERT_FALSE(run.signal == 0 && run.status == c_timedOut) << "did not end: it waited on its input\n" << said;
    EXPECT_EQ(run.signal, 0) << "ended by signal " << run.signal << "\n" << said;
    EXPECT_EQ(said.find("terminate called"), std::string::npos) << said;
    const int ownStatus =
        kind == Kind::Empty ? input.emptyStatus : kind == Kind::Unreadable ? input.unreadableStatus : c_asMissing;
    if (ownStatus != c_asMissing) {
        EXPECT_EQ(run.status, ownStatus) << said;
        return;
    }
    // The missing file's run is the reference: its status, and its line about the input.
    ASSERT_NE((missing.run.out + missing.run.err).find(missing.line), std::string::npos)
        << missing.run.out << missing.run.err;
    EXPECT_EQ(run.status, missing.run.status) << said;
    EXPECT_NE(said.find(given.line), std::string::npos) << "no line says " << given.line << "\n" << said;
}

// The simulated machines the stand-ins describe, as the README sets them.
const Environment c_simulatedMachine{
    {"HX_SIM_PROFILE", HX_REFERENCE_PROFILE}, {"HX_SIM_DRIVER", "1"}, {"HX_SYSROOT", HX_REFERENCE_SYSROOT}};

Environment onSimulatedMachine(Environment more) {
    Environment all = c_simulatedMachine;
    for (auto& entry : more) {
        all.erase(std::remove_if(all.begin(), all.end(), [&entry](const auto& e) { return e.first == entry.first; }),
                  all.end());
        all.push_back(std::move(entry));
    }
    return all;
}

// The statuses of an empty file, worked out from each format: a profile, scenario,
// trace or configuration cannot be empty, and kaprun stays on its built-in machine
// for any profile it cannot take; an empty options file holds no options (a dry run
// succeeds); an empty driver-log image is too small to decode and an empty memory
// dump holds no image (208 both); qvmon refuses an empty configuration (3) and an
// empty service file is a service with nothing to say. The driver-log tools find an
// image's size by seeking to its end, which a file that cannot be read refuses
// (208). Where no line names the input,
// the line a missing input gets is fixed by the program's documented texts (the
// driver-log tools: "A file cannot be opened" and "Could not open memory dump"), and
// a file of the simulated machine's tree (the PCI id database) may be missing
// without a word.
const std::vector<Input> c_inputs{
    {"KapProfileVersion", HX_KAPRUN, {"-version"}, {{"KAP_SIM_PROFILE", "{input}"}}, "profile.json", false, "{input}",
     c_asMissing, c_asMissing},
    {"KapProfileEventList", HX_KAPRUN, {"-el"}, {{"KAP_SIM_PROFILE", "{input}"}}, "profile.json", false, "{input}",
     c_asMissing, c_asMissing},
    {"KapOptionsFile", HX_KAPRUN, {"-dry-run", "-of", "{input}"}, {}, "options.txt", false, "{input}", 0, c_asMissing},
    {"KapDecodeDriverLog", HX_KAPRUN, {"-decode-driver-log", "{input}"}, {}, "d.dump", false,
     "ERROR: A file cannot be opened.", 208, 208},
    {"KapExtractDriverLog", HX_KAPRUN, {"-extract-driver-log", "{input}", "out"}, {}, "mem", false,
     "Could not open memory dump", 208, 208},
    {"Qd7dumpTrace", HX_QD7DUMP, {"{input}"}, {}, "t.qd7", false, "{input}", c_asMissing, c_asMissing},
    {"DemoSimProfile", HX_DEMO, {"out"}, onSimulatedMachine({{"HX_SIM_PROFILE", "{input}"}}), "reference.json", false,
     "{input}", c_asMissing, c_asMissing},
    {"DemoPciIds", HX_DEMO, {"out"}, onSimulatedMachine({{"HX_SYSROOT", "{dir}/sysroot"}}),
     "sysroot/usr/share/hwdata/pci.ids", true, nullptr, 0, c_asMissing},
    {"QvmonConfig", HX_QVMON, {"--config", "{input}", "-t", "1"}, c_simulatedMachine, "qvmon.json", false, "{input}", 3,
     c_asMissing},
    {"QvmonZeScenario", HX_QVMON, {"-t", "1"},
     onSimulatedMachine({{"ZE_ENABLE_ALT_DRIVERS", HX_ZE_TEST_DRIVER}, {"HX_ZE_SCENARIO", "{input}"}}), "scenario.json",
     false, "{input}", c_asMissing, c_asMissing},
    {"DumpsysService", HX_DUMPSYS, {"battery"}, {{"HX_SYSROOT", "{dir}/sysroot"}},
     "sysroot/android/dumpsys/battery.txt", false, "battery", 0, c_asMissing},
};

INSTANTIATE_TEST_SUITE_P(
    Inputs, InputKinds,
    testing::Combine(testing::ValuesIn(c_inputs),
                     testing::Values(Kind::Folder, Kind::Empty, Kind::Unreadable, Kind::Fifo)),
    [](const testing::TestParamInfo<std::tuple<Input, Kind>>& info) {
        return std::string(std::get<0>(info.param).name) + "_" + kindName(std::get<1>(info.param));
    });

}  // namespace
