// Every file a program of the suite reads as its input (a stand-in's profile or
// scenario, a file below HX_SYSROOT, a configuration or options file, a trace, a
// driver-log image), given as something that is not a readable regular file: a
// folder, an empty file, a file whose read fails (root reads any file whatever its
// mode, so the unreadable file is a link to /proc/self/mem, whose first page is
// never mapped: its read fails with EIO), a FIFO without a writer, a link to a
// device that holds nothing (/dev/null) or to one that never ends (/dev/zero), or a
// file larger than any sound one (1 GiB of zeros, sparse). The program runs as a
// user runs it and must end as it ends when the input is missing (the same status
// and the same line about the input), never by a signal, without waiting on the
// FIFO or reading the endless device for ever and, past its bound, with a line that
// says so; an empty file, and for some formats a file that cannot be read, ends
// with the status its format gives it. A reader that takes devices reads /dev/null
// as an empty file and /dev/zero up to its bound, or reads each no further than the
// size it has (none), as an empty file. A file the user names on the command line
// may be a pipe or FIFO, read as a command-line tool reads one: a FIFO there gets a
// writer that closes it without writing, and is read as an empty file; with options
// or a configuration through a pipe the program runs as with the same text in a
// regular file.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "program_run.h"

namespace {

namespace fs = std::filesystem;

// Variables set over the test's own for a run.
using Environment = std::vector<std::pair<std::string, std::string>>;

// How a reader takes a device in its input's place.
enum class Devices {
    Refused,     // as a missing file
    AsTheyGive,  // /dev/null as an empty file, one that never ends up to the bound
    ToTheirSize  // no further than the size they have: /dev/null and /dev/zero as an empty file
};

// What stands where the input should be.
enum class Kind { Missing, Folder, Empty, Unreadable, Fifo, NullDevice, EndlessDevice, Huge };

const char* kindName(Kind kind) {
    switch (kind) {
    case Kind::Missing: return "Missing";
    case Kind::Folder: return "Folder";
    case Kind::Empty: return "Empty";
    case Kind::Unreadable: return "Unreadable";
    case Kind::Fifo: return "Fifo";
    case Kind::NullDevice: return "NullDevice";
    case Kind::EndlessDevice: return "EndlessDevice";
    case Kind::Huge: return "Huge";
    }
    return "?";
}

// The size of a file larger than any sound input.
constexpr off_t c_hugeBytes = off_t{1} << 30;

// Where a kind fails as a missing input does: the same status and line.
constexpr int c_asMissing = -1;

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
    bool named = false;          // the user names the input on the command line: it may be a pipe or FIFO
    // What the line about a file over the input's bound says; null: not tried; empty: no line is printed.
    const char* bound = nullptr;
    int folderStatus = c_asMissing;  // the status for a folder (c_asMissing: it fails as a missing one does)
    int hugeStatus = c_asMissing;    // the status for a file over the bound, likewise
    // A reader that reads devices as they give and has no bound is not given one that never ends.
    Devices devices = Devices::Refused;
};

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
    case Kind::NullDevice: fs::create_symlink("/dev/null", path); break;
    case Kind::EndlessDevice: fs::create_symlink("/dev/zero", path); break;
    case Kind::Huge:
        std::ofstream(path.string()).flush();
        ASSERT_EQ(truncate(path.c_str(), c_hugeBytes), 0) << path;
        break;
    }
}

// A writer of the FIFO at `path` that closes it without writing, from a thread of its
// own: its open waits for the program to open the FIFO for reading. Once the program
// has ended the FIFO is opened for reading here too, so that the writer never waits
// for ever on a program that refused the FIFO.
class SilentWriter {
public:
    explicit SilentWriter(const fs::path& path)
        : m_path(path), m_thread([path] {
              const int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
              if (fd >= 0) close(fd);
          }) {}
    ~SilentWriter() {
        const int reader = open(m_path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        m_thread.join();
        if (reader >= 0) close(reader);
    }

private:
    fs::path m_path;
    std::thread m_thread;
};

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
    std::unique_ptr<SilentWriter> writer;
    if (kind == Kind::Fifo && input.named) writer = std::make_unique<SilentWriter>(path);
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
    // A FIFO the user names is read, to the end its writer gives it at once; a
    // device, by a reader that takes one, as it gives or to its size.
    const bool readAsEmpty = kind == Kind::Empty || (kind == Kind::Fifo && input.named) ||
                             (kind == Kind::NullDevice && input.devices != Devices::Refused) ||
                             (kind == Kind::EndlessDevice && input.devices == Devices::ToTheirSize);
    const bool overTheBound =
        kind == Kind::Huge || (kind == Kind::EndlessDevice && input.devices == Devices::AsTheyGive);
    if (overTheBound && input.bound != nullptr && *input.bound != '\0') {
        EXPECT_NE(said.find(input.bound), std::string::npos) << "no line says " << input.bound << "\n" << said;
    }
    const int ownStatus = readAsEmpty                    ? input.emptyStatus
                          : kind == Kind::Unreadable ? input.unreadableStatus
                          : kind == Kind::Folder     ? input.folderStatus
                          : overTheBound             ? input.hugeStatus
                                                     : c_asMissing;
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
// dump holds no image (208 both); qvmon hands the library what it reads of its
// configuration, nothing for a folder or a read that fails, a device's text up to
// 64 MiB, and the library refuses it (3), as it refuses one over 1 MiB; an empty
// service file is a service with nothing to say. The driver-log tools find an
// image's size by seeking to its end, which a file that cannot be read refuses
// (208); an image or dump they cannot open is told by their own line, which names no
// file. Where no line names the input, a file of the simulated machine's tree (the
// PCI id database) may be missing without a word; that database is opened as any
// kind of file is and a device is read no further than the size it has, so
// /dev/null or /dev/zero in its place is an empty one. The bounds: a
// stand-in's settings file takes 256 MiB at most and an options file its own limit.
constexpr const char* c_standInBound = "is larger than the limit of 268435456 bytes";

const std::vector<Input> c_inputs{
    {"KapProfileVersion", HX_KAPRUN, {"-version"}, {{"KAP_SIM_PROFILE", "{input}"}}, "profile.json", false, "{input}",
     c_asMissing, c_asMissing, false, c_standInBound},
    {"KapProfileEventList", HX_KAPRUN, {"-el"}, {{"KAP_SIM_PROFILE", "{input}"}}, "profile.json", false, "{input}",
     c_asMissing, c_asMissing, false, c_standInBound},
    {"KapOptionsFile", HX_KAPRUN, {"-dry-run", "-of", "{input}"}, {}, "options.txt", false, "{input}", 0, c_asMissing,
     true, "is too large!"},
    {"KapDecodeDriverLog", HX_KAPRUN, {"-decode-driver-log", "{input}"}, {}, "d.dump", false,
     "ERROR: A file cannot be opened.", 208, 208},
    {"KapExtractDriverLog", HX_KAPRUN, {"-extract-driver-log", "{input}", "out"}, {}, "mem", false,
     "Could not open memory dump. Do you have permission to read the file?", 208, 208},
    {"Qd7dumpTrace", HX_QD7DUMP, {"{input}"}, {}, "t.qd7", false, "{input}", c_asMissing, c_asMissing},
    {"DemoSimProfile", HX_DEMO, {"out"}, onSimulatedMachine({{"HX_SIM_PROFILE", "{input}"}}), "reference.json", false,
     "{input}", c_asMissing, c_asMissing, false, c_standInBound},
    {"DemoPciIds", HX_DEMO, {"out"}, onSimulatedMachine({{"HX_SYSROOT", "{dir}/sysroot"}}),
     "sysroot/usr/share/hwdata/pci.ids", true, nullptr, 0, c_asMissing, false, nullptr, c_asMissing, c_asMissing,
     Devices::ToTheirSize},
    {"QvmonConfig", HX_QVMON, {"--config", "{input}", "-t", "1"}, c_simulatedMachine, "qvmon.json", false, "{input}", 3,
     3, true, "", 3, 3, Devices::AsTheyGive},
    {"QvmonZeScenario", HX_QVMON, {"-t", "1"},
     onSimulatedMachine({{"ZE_ENABLE_ALT_DRIVERS", HX_ZE_TEST_DRIVER}, {"HX_ZE_SCENARIO", "{input}"}}), "scenario.json",
     false, "{input}", c_asMissing, c_asMissing, false, c_standInBound},
    {"DumpsysService", HX_DUMPSYS, {"battery"}, {{"HX_SYSROOT", "{dir}/sysroot"}},
     "sysroot/android/dumpsys/battery.txt", false, "battery", 0, c_asMissing},
};

std::string rowName(const testing::TestParamInfo<std::tuple<Input, Kind>>& info) {
    return std::string(std::get<0>(info.param).name) + "_" + kindName(std::get<1>(info.param));
}

INSTANTIATE_TEST_SUITE_P(Inputs, InputKinds,
                         testing::Combine(testing::ValuesIn(c_inputs),
                                          testing::Values(Kind::Folder, Kind::Empty, Kind::Unreadable, Kind::Fifo,
                                                          Kind::NullDevice)),
                         rowName);

// The inputs that refuse a device, read one up to a bound or to its size, each given one that never ends.
std::vector<Input> endlessDeviceInputs() {
    std::vector<Input> inputs;
    std::copy_if(c_inputs.begin(), c_inputs.end(), std::back_inserter(inputs),
                 [](const Input& input) { return input.devices != Devices::AsTheyGive || input.bound != nullptr; });
    return inputs;
}

INSTANTIATE_TEST_SUITE_P(EndlessDevices, InputKinds,
                         testing::Combine(testing::ValuesIn(endlessDeviceInputs()),
                                          testing::Values(Kind::EndlessDevice)),
                         rowName);

// The inputs with a bound, each given a file over it.
std::vector<Input> boundedInputs() {
    std::vector<Input> bounded;
    std::copy_if(c_inputs.begin(), c_inputs.end(), std::back_inserter(bounded),
                 [](const Input& input) { return input.bound != nullptr; });
    return bounded;
}

INSTANTIATE_TEST_SUITE_P(Bounds, InputKinds,
                         testing::Combine(testing::ValuesIn(boundedInputs()), testing::Values(Kind::Huge)), rowName);

// Options or a configuration the user names on the command line, given through a
// pipe or FIFO in a shell ("{kaprun}", "{qvmon}": the programs; "{config}": qvmon's
// own low-level configuration). The run must end as the same command with the text
// in a regular file ends: the same status, and for a dry run the same output.
struct PipedInput {
    const char* name;
    const char* command;    // the shell command with the text through a pipe or FIFO
    const char* reference;  // the same with the text in a regular file
    bool sameOutput;        // the outputs are compared too (a measurement's values differ)
};

void PrintTo(const PipedInput& input, std::ostream* out) { *out << input.name; }

std::string shellCommand(const char* command) {
    const std::string config = (fs::path(HX_QVMON).parent_path() / "configs" / "qvmon-low.json").string();
    const std::pair<std::string, std::string> fields[] = {
        {"{kaprun}", HX_KAPRUN}, {"{qvmon}", HX_QVMON}, {"{config}", config}};
    std::string text = command;
    for (const auto& [key, value] : fields) {
        for (size_t at = text.find(key); at != std::string::npos; at = text.find(key, at + value.size())) {
            text.replace(at, key.size(), "'" + value + "'");
        }
    }
    return text;
}

class PipedInputs : public testing::TestWithParam<PipedInput> {};

TEST_P(PipedInputs, RunAsFromARegularFile) {
    const PipedInput& input = GetParam();
    const fs::path dir = fs::path(HX_INPUTS_SCRATCH) / (std::string("piped-") + input.name);
    fs::remove_all(dir);
    fs::create_directories(dir / "tmp");
    Environment environment = c_simulatedMachine;
    environment.insert(environment.end(),
                       {{"TMPDIR", (dir / "tmp").string()}, {"KAP_SIM_DIR", (dir / "sim").string()}});
    auto run = [&](const char* command) {
        return hxtest::runProgram("/usr/bin/timeout",
                                  {"--foreground", "--signal=KILL", c_hangBound, "/bin/bash", "-c", shellCommand(command)},
                                  dir, environment);
    };
    const hxtest::ProgramRun reference = run(input.reference);
    const hxtest::ProgramRun piped = run(input.command);
    ASSERT_EQ(reference.status, 0) << reference.out << reference.err;
    EXPECT_EQ(piped.status, reference.status) << piped.out << piped.err;
    EXPECT_EQ(piped.err.find("could not open"), std::string::npos) << piped.err;
    EXPECT_EQ(piped.err.find("Cannot open config"), std::string::npos) << piped.err;
    if (input.sameOutput) {
        EXPECT_EQ(piped.out, reference.out);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Pipes, PipedInputs,
    testing::Values(
        PipedInput{"KapOptionsFromAProcessSubstitution", "{kaprun} -dry-run -of <(printf -- '-d 1\\n')",
                   "printf -- '-d 1\\n' > options.txt && {kaprun} -dry-run -of options.txt", true},
        PipedInput{"KapOptionsFromStandardInput", "printf -- '-d 1\\n' | {kaprun} -dry-run -of /dev/stdin",
                   "printf -- '-d 1\\n' > options.txt && {kaprun} -dry-run -of options.txt", true},
        // The writer's open waits for the reader; should the FIFO be refused, a reader
        // of the shell's own lets it end.
        PipedInput{"KapOptionsFromAFifo",
                   "mkfifo options && { printf -- '-d 1\\n' > options & } && {kaprun} -dry-run -of options; "
                   "status=$?; exec 3<>options; wait; exit $status",
                   "printf -- '-d 1\\n' > options.txt && {kaprun} -dry-run -of options.txt", true},
        PipedInput{"QvmonConfigFromAProcessSubstitution", "{qvmon} --config <(cat {config}) -t 1",
                   "{qvmon} --config {config} -t 1", false},
        PipedInput{"QvmonConfigFromStandardInput", "cat {config} | {qvmon} --config /dev/stdin -t 1",
                   "{qvmon} --config {config} -t 1", false}),
    [](const testing::TestParamInfo<PipedInput>& info) { return std::string(info.param.name); });

}  // namespace
