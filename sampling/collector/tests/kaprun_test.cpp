// The collector's command line end to end: the kaprun host over the staged
// collector, the simulated driver stack and the simulated platform's event
// database, each request in its own process with its own session directory.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <system_error>
#include <thread>
#include <tuple>
#include <vector>

#include "fake_tree.h"
#include "folder_events.h"
#include "thread_sanitizer.h"

namespace {

using namespace std::string_literals;

struct Result {
    int status;
    std::string out;
};

// Runs a shell command; its exit status and what it wrote on standard output.
Result capture(const std::string& cmd) {
    FILE* p = ::popen(cmd.c_str(), "r");
    std::string out;
    std::array<char, 4096> buf{};
    size_t n;
    while (p != nullptr && (n = std::fread(buf.data(), 1, buf.size(), p)) > 0) out.append(buf.data(), n);
    const int rc = p != nullptr ? ::pclose(p) : -1;
    return {WIFEXITED(rc) ? WEXITSTATUS(rc) : -1, out};
}

// Names each case of a table after its `name`.
struct CaseName {
    template <typename Case>
    std::string operator()(const testing::TestParamInfo<Case>& info) const {
        return info.param.name;
    }
};

// A simulated machine with an uncore CMS device of six units.
constexpr const char* c_uncoreMachine = R"({"uncore": {"platform_id": 158, "units": 6}})";

class KapRunTest : public testing::Test {
protected:
    void SetUp() override {
        std::string name = testing::UnitTest::GetInstance()->current_test_info()->name();
        std::replace(name.begin(), name.end(), '/', '-');
        m_dir = hxtest::scratchDir() + "/kaprun-" + name;
        hxtest::FakeTree(m_dir).addDir("sim");
    }

    // The simulated driver's machine for the following runs.
    void useProfile(const std::string& json) {
        hxtest::FakeTree(m_dir).addFile("profile.json", json);
        m_env = "KAP_SIM_PROFILE='" + m_dir + "/profile.json'";
    }

    // Logs of the common utility library go to log.txt.
    void logToFile() { m_env += " SAMPUTIL_LOG='" + m_dir + "/log.txt'"; }

    // qd7dump's description of the whole trace.
    std::string dump(const std::string& trace) const {
        return capture("'" HX_QD7DUMP "' '" + m_dir + "/" + trace + "' 2>&1").out;
    }

    // The command prefix that runs a program in the session directory on
    // the simulated driver.
    std::string inSession() const { return "cd '" + m_dir + "' && KAP_SIM_DIR='" + m_dir + "/sim' " + m_env; }

    // Runs kaprun with the arguments; standard error joins standard output
    // when merge is set.
    Result run(const std::string& args, bool merge = false) const {
        return capture(inSession() + " '" HX_KAPRUN "' " + args + (merge ? " 2>&1" : " 2>/dev/null"));
    }

    // Starts kaprun in the background, its output going to collector.out;
    // returns its process id.
    pid_t spawn(const std::string& args) const { return spawnProgram(HX_KAPRUN, args); }

    // Starts a program in the session directory in the background, its
    // output going to collector.out; returns its process id.
    pid_t spawnProgram(const char* program, const std::string& args) const {
        const std::string cmd = inSession() + " exec '" + program + "' " + args + " >collector.out 2>&1";
        const char* argv[] = {"/bin/sh", "-c", cmd.c_str(), nullptr};
        pid_t pid = -1;
        ::posix_spawn(&pid, "/bin/sh", nullptr, nullptr, const_cast<char**>(argv), environ);
        return pid;
    }

    // Starts a collection in the background and waits until the simulated
    // driver runs it; false when it never does.
    bool startCollection(const std::string& args, pid_t& collector) const {
        collector = spawn(args);
        return collector > 0 && waitForState(" 5\n");
    }

    // The collector's wait status. One still running after the time allowed
    // (a stop that went astray) is killed, so the test fails instead of
    // hanging.
    static int endOf(pid_t collector) {
        int status = -1;
        for (int i = 0; i < 1200; ++i) {
            const pid_t r = ::waitpid(collector, &status, WNOHANG);
            if (r == collector) return status;
            if (r < 0) return -1;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        ::kill(collector, SIGKILL);
        ::waitpid(collector, &status, 0);
        return -1;
    }

    std::string file(const std::string& name) const {
        std::ifstream in(m_dir + "/" + name, std::ios::binary);
        return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    }

    // The trace's stream as qd7dump describes it in one line; empty when
    // the trace has no such stream.
    std::string streamLine(const std::string& trace, int stream) const {
        const std::string d = dump(trace);
        const size_t at = d.find("stream " + std::to_string(stream) + ": ");
        return at == std::string::npos ? std::string() : d.substr(at, d.find('\n', at) - at);
    }

    // Records of a trace's stream (one record size), from qd7dump's line.
    uint64_t records(const std::string& trace, int stream) const {
        const std::string line = streamLine(trace, stream);
        const size_t bytes = line.find("; "), size = line.find("record size ");
        if (bytes == std::string::npos || size == std::string::npos) return 0;
        const uint64_t recordSize = std::strtoull(line.c_str() + size + 12, nullptr, 10);
        return recordSize == 0 ? 0 : std::strtoull(line.c_str() + bytes + 2, nullptr, 10) / recordSize;
    }

    // The trace's shape as qd7dump describes it: its streams (without their
    // byte counts), event counts and field descriptions.
    std::string shape(const std::string& trace) const {
        std::istringstream lines(dump(trace));
        std::string out, line;
        while (std::getline(lines, line)) {
            if (line.rfind("stream ", 0) == 0) {
                out += line.substr(0, line.find("; ")) + line.substr(line.find(", record size")) + "\n";
            } else if (line.rfind("  events: ", 0) == 0 || line.find("field offset=") != std::string::npos) {
                out += line + "\n";
            }
        }
        return out;
    }

    // Stream 0 of a trace read back record by record: the descriptors' field
    // names and record sizes (a descriptor starts at its type-31 field) and
    // the stream's bytes.
    struct SampleStream {
        std::vector<std::vector<std::string>> fields;
        std::vector<uint32_t> sizes;
        std::vector<uint8_t> bytes;
    };

    SampleStream sampleStream(const std::string& trace) const {
        std::istringstream lines(capture("'" HX_QD7DUMP "' -n 100000000 '" + m_dir + "/" + trace + "' 2>&1").out);
        SampleStream s;
        std::string line;
        bool inStream = false, inRecords = false;
        while (std::getline(lines, line)) {
            if (line.rfind("stream ", 0) == 0) {
                if (inStream) break;
                inStream = line.rfind("stream 0: ", 0) == 0;
                continue;
            }
            if (!inStream) continue;
            unsigned offset = 0, size = 0, type = 0;
            if (std::sscanf(line.c_str(), "    field offset=%u size=%u type=%u", &offset, &size, &type) == 3) {
                if (type == 31 || s.sizes.empty()) {
                    s.fields.emplace_back();
                    s.sizes.push_back(0);
                }
                const size_t name = line.find("name=\"");
                s.fields.back().push_back(line.substr(name + 6, line.size() - name - 7));
                s.sizes.back() = std::max(s.sizes.back(), offset + size);
            } else if (line.rfind("  record at ", 0) == 0) {
                inRecords = true;
            } else if (inRecords && line.size() > 12 && line[10] == ':') {
                std::istringstream hex(line.substr(11));
                unsigned byte = 0;
                while (hex >> std::hex >> byte) s.bytes.push_back(static_cast<uint8_t>(byte));
            }
        }
        return s;
    }

    // Runs requests one after the other in one process (words of each
    // request separated by " -- ").
    Result runInOneProcess(const std::string& requests) const {
        return capture(inSession() + " '" HX_KAP_REQUEST_SEQUENCE "' " + requests + " 2>&1");
    }

    // Waits until the simulated driver's state line ends with the state;
    // false when it has not after 30 s.
    bool waitForState(const char* state) const {
        for (int i = 0; i < 6000; ++i) {
            if (file("sim/state").find(state) != std::string::npos) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return false;
    }

    static double secondsSince(std::chrono::steady_clock::time_point t) {
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
    }

    // The grace a launched program that ignores the request to terminate gets before it is killed.
    static constexpr double c_graceSeconds = 3;

    // The simulated machine: 4 CPUs sampled 1,000 times a second each.
    static constexpr int c_cpus = 4;
    static constexpr double c_samplesPerSecond = 1000;

    std::string m_dir;
    std::string m_env;
};

TEST_F(KapRunTest, VersionBannerNamesDriverServiceAndPlatform) {
    const Result r = run("-version");
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.out.find("KAP Version: 5.62 Beta built on "), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("KAP Driver Version: 5.62 Beta\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("QIX Driver Version: 3.2\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("Platform type: 150\nCPU name: Simulated Processor\nPMU: simplat\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("Driver configs: Maskable Interrupt\n"), std::string::npos) << r.out;
}

// Under a hypervisor (VMM mode, vendor 6) the banner and the platform report
// describe it before their notice line.
class KapRunVmmTest : public KapRunTest, public testing::WithParamInterface<std::pair<const char*, const char*>> {};

TEST_P(KapRunVmmTest, HypervisorIsDescribed) {
    useProfile(R"({"setup_bits": "0x1a"})");
    const Result r = run(GetParam().first, true);
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find(GetParam().second), std::string::npos) << r.out;
}

INSTANTIATE_TEST_SUITE_P(
    Reports, KapRunVmmTest,
    testing::Values(std::make_pair("-version", "PSTATE OFF\nVMM vendor: 6\nSimulated sampling driver"),
                    std::make_pair("-platform-info", "QIX Driver Version: 3.2.7\nVMM vendor: 6\n\nSimulated sampling driver")));

// A server processor's banner names its cluster and memory modes.
TEST_F(KapRunTest, VersionBannerNamesClusterAndMemoryModes) {
    useProfile(R"({"cluster_mode": "SNC2", "memory_mode": "Flat"})");
    const Result r = run("-version");
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.out.find("PMU: simplat\nCluster mode: SNC2\nMemory mode: Flat\nDriver configs: "), std::string::npos)
        << r.out;
}

// A banner that cannot reach the driver logs why, with the status the
// driver's open ended with: a driver answering version 0 is refused as a
// mismatch (157).
TEST_F(KapRunTest, BannerLogsTheStatusOfAFailedDriverOpen) {
    useProfile(R"({"driver_version": 0})");
    logToFile();
    EXPECT_EQ(run("-version").status, 0);
    EXPECT_NE(file("log.txt").find("Unable to communicate with KAP driver, status 157"), std::string::npos)
        << file("log.txt");
}

// Drivers that let the common utility library read the platform registers
// (from 5.37.13) report a failed read; older ones read the platform record
// of the units themselves and are not asked for a status.
struct PlatformReadCase {
    const char* name;
    const char* profile;
    bool logged;
};

class KapRunPlatformReadTest : public KapRunTest, public testing::WithParamInterface<PlatformReadCase> {};

TEST_P(KapRunPlatformReadTest, FailedReadIsLoggedByTheUtilityPath) {
    useProfile(GetParam().profile);
    logToFile();
    EXPECT_EQ(run("-platform-info").status, 0);
    const bool logged = file("log.txt").find("kap_Handler: VENEER_Get_Platform_Info() returned error=5\n") !=
                        std::string::npos;
    EXPECT_EQ(logged, GetParam().logged) << file("log.txt");
}

INSTANTIATE_TEST_SUITE_P(
    Drivers, KapRunPlatformReadTest,
    testing::Values(PlatformReadCase{"ReadByTheUtility", R"({"faults": {"Get_Platform_Info": 5}})", true},
                    PlatformReadCase{"ReadByTheDriver",
                                     R"({"driver_version": "0x0c2405", "faults": {"Get_Platform_Info": 5}})", false}),
    CaseName());

// A platform type given on the command line keeps the run away from the
// driver; the platform report still opens it to name its version.
TEST_F(KapRunTest, PlatformReportOfAGivenPlatformTypeNamesTheDriver) {
    const Result r = run("-platform-info -platform-type 150", true);
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find("KAP Driver Version: 5.62.23 Beta\n"), std::string::npos) << r.out;
}

// A machine with an uncore CMS device: the topology scan finds its units
// (six of the eight its platform row can program), the listings name the
// device and a dry run programs every unit found and no other.
struct UncoreCase {
    const char* name;
    const char* args;
    const char* said;
    const char* notSaid;
};

class KapRunUncoreTest : public KapRunTest, public testing::WithParamInterface<UncoreCase> {};

TEST_P(KapRunUncoreTest, ScannedUnitsAreUsed) {
    useProfile(c_uncoreMachine);
    const Result r = run(GetParam().args, true);
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find(GetParam().said), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find(GetParam().notSaid), std::string::npos) << r.out;
}

INSTANTIATE_TEST_SUITE_P(
    Machine, KapRunUncoreTest,
    testing::Values(
        UncoreCase{"PmuTypesWithUnits", "-pmu-types units", "PMU Types supported on this platform:\np-core\ncms:6\n",
                   "cms:8"},
        UncoreCase{"EventListOfBothDevices", "-el",
                   "MEM_TRANS_RETIRED.LOAD_LATENCY\nUNC_CMS_CLOCKTICKS\nUNC_CMS_LLC_LOOKUP.ANY\n",
                   "No events found"},
        // Counter 0's data register of unit 5 is 0x340c + 5 * 0x20; unit 6 would be 0x34cc.
        UncoreCase{"DryRunPrintsTheUncoreBlocks", "-dry-run -ec INST_RETIRED.ANY,UNC_CMS_CLOCKTICKS",
                   "PMU type: Uncore (cms)\nNumber of units: 8\nGroup 0:\nUNC_CMS_CLOCKTICKS: event id 1\n",
                   "reg_id         = 34cc"}),
    CaseName());

// Uncore events read at every core sample (intread) ride on the trigger's
// record: under event-based counting the group's record gets the CMS group
// id and one count per unit found, at the offsets that follow the record's
// own fields.
TEST_F(KapRunTest, InterruptReadUncoreCountsRideOnTheTriggerRecord) {
    useProfile(c_uncoreMachine);
    const Result r = run("-start -d 1 -ebc -ec INST_RETIRED.ANY,UNC_CMS_CLOCKTICKS:intread -out t", true);
    ASSERT_EQ(r.status, 0) << r.out;
    const std::string d = dump("t.qd7");
    EXPECT_NE(d.find("field offset=64 size=8 type=30 sub_type=407 name=\"GroupID(cms)\"\n"
                     "    field offset=72 size=8 type=29 sub_type=134 name=\"UNC_CMS_CLOCKTICKS[UNIT0]\"\n"),
              std::string::npos)
        << d;
    EXPECT_NE(d.find("field offset=112 size=8 type=29 sub_type=134 name=\"UNC_CMS_CLOCKTICKS[UNIT5]\"\n"),
              std::string::npos)
        << d;
    EXPECT_EQ(d.find("[UNIT6]"), std::string::npos) << d;
}

// The intread modifier of an uncore device's events: kept when the driver
// reads uncore counts at the interrupt and every event of the device asks
// for it; otherwise dropped, with a warning for each event that loses it
// after one kept it. A driver without that reading (older than 5.16.5)
// drops it from every event without a word.
struct IntreadCase {
    const char* name;
    const char* profile;
    const char* events;
    int warnings;
};

class KapRunIntreadTest : public KapRunTest, public testing::WithParamInterface<IntreadCase> {};

TEST_P(KapRunIntreadTest, ModifierIsKeptOrDroppedAsTheDriverAllows) {
    const IntreadCase& c = GetParam();
    useProfile(c.profile);
    const Result r = run(std::string("-dry-run -ebc -ec INST_RETIRED.ANY,") + c.events, true);
    EXPECT_EQ(r.status, 0) << r.out;
    const std::string warning =
        "WARNING: Discarding intread modifier, combination of intread and timer based uncore collection is not "
        "allowed.\n";
    int said = 0;
    for (size_t at = r.out.find(warning); at != std::string::npos; at = r.out.find(warning, at + 1)) ++said;
    EXPECT_EQ(said, c.warnings) << r.out;
}

// The uncore machine with driver 5.16.4, the last version without interrupt-read uncore counts.
constexpr const char* c_driverWithoutUncoreIntr =
    R"({"uncore": {"platform_id": 158, "units": 6}, "driver_version": 266245})";

INSTANTIATE_TEST_SUITE_P(
    Drivers, KapRunIntreadTest,
    testing::Values(
        IntreadCase{"AllKept", c_uncoreMachine, "UNC_CMS_CLOCKTICKS:intread,UNC_CMS_LLC_LOOKUP.ANY:intread", 0},
        IntreadCase{"IntreadPlainIntread", c_uncoreMachine,
                    "UNC_CMS_CLOCKTICKS:intread,UNC_CMS_LLC_LOOKUP.ANY,UNC_CMS_TOR_INSERTS.IA:intread", 2},
        IntreadCase{"NoInterruptReadOne", c_driverWithoutUncoreIntr, "UNC_CMS_CLOCKTICKS:intread", 0},
        IntreadCase{"NoInterruptReadTwo", c_driverWithoutUncoreIntr,
                    "UNC_CMS_CLOCKTICKS:intread,UNC_CMS_LLC_LOOKUP.ANY:intread", 0}),
    CaseName());

// Uncore events read on the uncore timer get a stream of their own, fed by
// the driver's per-package files: one record of every unit's count.
TEST_F(KapRunTest, TimerReadUncoreCountsFillTheUncoreStream) {
    useProfile(c_uncoreMachine);
    const Result r = run("-start -d 1 -ec INST_RETIRED.ANY,UNC_CMS_CLOCKTICKS -out t", true);
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(r.out.find("Unable to open uncore temp file"), std::string::npos) << r.out;
    const std::string d = dump("t.qd7");
    const size_t stream = d.find("stream 1: sections 0 1 2 4; ");
    ASSERT_NE(stream, std::string::npos) << d;
    // 40 bytes of head and group id, then six 8-byte counts.
    const std::string line = d.substr(stream, d.find('\n', stream) - stream);
    EXPECT_NE(line.find(" data bytes, record size 88"), std::string::npos) << line;
    EXPECT_EQ(line.find("; 0 data bytes"), std::string::npos) << line;
    EXPECT_NE(d.find("@48 text: \"Uncore Data Stream\"", stream), std::string::npos) << d;
}

// A command line the collector cannot take is named on standard error with
// the collector's text for its status, followed by the usage line; the exit
// status stays the collector's.
struct MistakeCase {
    const char* name;
    const char* args;
    int status;
    const char* said;
};

class KapRunMistakeTest : public KapRunTest, public testing::WithParamInterface<MistakeCase> {};

TEST_P(KapRunMistakeTest, IsNamedWithTheUsage) {
    const MistakeCase& c = GetParam();
    const Result r = run(c.args, true);
    EXPECT_EQ(r.status, c.status) << r.out;
    EXPECT_EQ(r.out, std::string(c.said) + "Usage: kaprun <command> [options]; commands include -start, -stop, -pause, "
                                           "-resume, -cancel, -mark, -flush, -dry-run, -el, -pmu-types, "
                                           "-platform-info, -version\n");
}

INSTANTIATE_TEST_SUITE_P(
    CommandLines, KapRunMistakeTest,
    testing::Values(MistakeCase{"NoArguments", "", 156, "ERROR: Request not supported.\n"},
                    MistakeCase{"ShortHelp", "-h", 40, "ERROR: Invalid command.\n"},
                    MistakeCase{"Help", "-help", 156, "ERROR: Request not supported.\n"},
                    MistakeCase{"UnknownCommand", "-bogus", 40, "ERROR: Invalid command.\n"},
                    MistakeCase{"UnknownOption", "-start -d 1 -bogus", 41, "ERROR: Invalid option, or no events given.\n"},
                    MistakeCase{"UnknownOptionGluedToItsValue", "-start -d1", 41,
                                "ERROR: Invalid option, or no events given.\n"},
                    MistakeCase{"RefusedOption", "-start -si 5", 41, "ERROR: Invalid option, or no events given.\n"},
                    MistakeCase{"MissingOptionsFile", "-dry-run -of none.txt", 41,
                                "Error: could not open file \"none.txt\"\nERROR: Invalid option, or no events given.\n"},
                    MistakeCase{"OptionsFileThatIsAFolder", "-dry-run -of sim", 41,
                                "Error: could not open file \"sim\"\nERROR: Invalid option, or no events given.\n"},
                    MistakeCase{"OptionWithoutACommand", "-sampling-interval 5", 40, "ERROR: Invalid command.\n"}),
    CaseName());

// Standard output on a full device: a request that printed something says on
// standard error that it could not be written and ends with 194 (a short write),
// or with its own status when it failed already; one that prints nothing on
// standard output (a collection) is not touched.
struct OutputLostCase {
    const char* name;
    const char* args;
    int status;
    const char* said;
};

void PrintTo(const OutputLostCase& row, std::ostream* out) { *out << row.name; }

class KapRunOutputLostTest : public KapRunTest, public testing::WithParamInterface<OutputLostCase> {};

TEST_P(KapRunOutputLostTest, IsSaidAndFails) {
    if (!std::filesystem::exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
    const OutputLostCase& c = GetParam();
    Result r = capture(inSession() + " '" HX_KAPRUN "' " + c.args + " 2>&1 >/dev/full");
    EXPECT_EQ(r.status, c.status) << r.out;
    // The system's reason is named when the last flush met it, not when an earlier
    // flush inside the collector did.
    const std::string reason = ": No space left on device.\n";
    if (const size_t at = r.out.find(reason); at != std::string::npos) r.out.replace(at, reason.size(), ".\n");
    EXPECT_EQ(r.out, c.said);
}

constexpr const char* c_outputLost = "ERROR: Standard output could not be written.\n";

INSTANTIATE_TEST_SUITE_P(
    Requests, KapRunOutputLostTest,
    testing::Values(OutputLostCase{"EventList", "-el", 194, c_outputLost},
                    OutputLostCase{"Version", "-version", 194, c_outputLost},
                    OutputLostCase{"PlatformInfo", "-platform-info", 194, c_outputLost},
                    OutputLostCase{"PmuTypes", "-pmu-types", 194, c_outputLost},
                    OutputLostCase{"DatabaseVersions", "--db-version", 194, c_outputLost},
                    OutputLostCase{"DryRun", "-dry-run -ec INST_RETIRED.ANY", 194, c_outputLost},
                    OutputLostCase{"FailedRequest", "-start -d x", 41,
                                   "ERROR: Invalid option, or no events given.\n"
                                   "Usage: kaprun <command> [options]; commands include -start, -stop, -pause, "
                                   "-resume, -cancel, -mark, -flush, -dry-run, -el, -pmu-types, -platform-info, "
                                   "-version\nERROR: Standard output could not be written.\n"},
                    OutputLostCase{"CollectionPrintsNothing", "-start -d 1 -ec INST_RETIRED.ANY -out t", 0, ""}),
    CaseName());

// The driver-log tools on an image that is no driver log end with 208 and its
// own text, after the tool's line that says what was wrong.
struct DriverLogCase {
    const char* name;
    const char* args;
    size_t bytes;  // of the file "image", every one 0x41
    const char* said;
};

void PrintTo(const DriverLogCase& row, std::ostream* out) { *out << row.name; }

class KapRunDriverLogTest : public KapRunTest, public testing::WithParamInterface<DriverLogCase> {};

TEST_P(KapRunDriverLogTest, DamagedImageEndsWithTheStatusText) {
    const DriverLogCase& c = GetParam();
    hxtest::FakeTree(m_dir).addFile("image", std::string(c.bytes, 'A'));
    const Result r = capture(inSession() + " '" HX_KAPRUN "' " + c.args + " 2>&1 >/dev/null");
    EXPECT_EQ(r.status, 208) << r.out;
    EXPECT_EQ(r.out, std::string(c.said) +
                         "ERROR: The driver log could not be read: the image is damaged or cut short, or the dump "
                         "holds no driver log.\n");
}

INSTANTIATE_TEST_SUITE_P(
    Images, KapRunDriverLogTest,
    testing::Values(DriverLogCase{"DecodeOfAShortImage", "-decode-driver-log image", 65,
                                  "Cannot decode the driver log buffer: size is too small. Aborting.\n"},
                    DriverLogCase{"ExtractFromADumpWithoutALog", "-extract-driver-log image out.dump", 100000,
                                  "Could not retrieve the driver log. Is the target file a full uncompressed kernel "
                                  "dump?\n"}),
    CaseName());

// A driver-log tool that cannot open its file: the decoder says nothing itself,
// the extractor says that it could not open the dump; kaprun then gives the
// collector's text for status 44.
struct UnopenedCase {
    const char* name;
    const char* args;
    const char* said;
};

void PrintTo(const UnopenedCase& row, std::ostream* out) { *out << row.name; }

class KapRunUnopenedFileTest : public KapRunTest, public testing::WithParamInterface<UnopenedCase> {};

TEST_P(KapRunUnopenedFileTest, IsSaidAsTheToolSaysIt) {
    const UnopenedCase& c = GetParam();
    const Result r = capture(inSession() + " '" HX_KAPRUN "' " + c.args + " 2>&1 >/dev/null");
    EXPECT_EQ(r.status, 44) << r.out;
    EXPECT_EQ(r.out, std::string(c.said) + "ERROR: A file cannot be opened.\n");
}

INSTANTIATE_TEST_SUITE_P(
    Files, KapRunUnopenedFileTest,
    testing::Values(UnopenedCase{"DecodeOfAMissingImage", "-decode-driver-log none.dump", ""},
                    UnopenedCase{"DecodeOfAFolder", "-decode-driver-log sim", ""},
                    UnopenedCase{"ExtractFromAMissingDump", "-extract-driver-log none.mem out.dump",
                                 "Could not open memory dump. Do you have permission to read the file?\n"}),
    CaseName());

// A machine with many units has a profile of over 1 MiB (here 1,200,045 bytes: 256
// processors in two packages and VMs that map every one of them), read whole.
TEST_F(KapRunTest, AProfileOfAMachineWithManyUnitsIsReadWhole) {
    constexpr size_t c_profileBytes = 1200045;
    std::string profile = R"({"cpus": 256, "packages": 2, "vms": [)";
    for (int vm = 1; profile.size() < c_profileBytes - 4000; ++vm) {
        profile += (vm > 1 ? ", " : "") + std::string(R"({"os_id": )") + std::to_string(vm) + R"(, "cpus": [)";
        for (int cpu = 0; cpu < 256; ++cpu) {
            profile += (cpu > 0 ? ", [" : "[") + std::to_string(cpu) + ", " + std::to_string(cpu) + "]";
        }
        profile += "]}";
    }
    profile += "]";
    profile += std::string(c_profileBytes - 1 - profile.size(), ' ') + "}";
    ASSERT_EQ(profile.size(), c_profileBytes);
    useProfile(profile);
    const Result r = run("-platform-info", true);
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(r.out.find("[kapsim]"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("platform_topology           ...... 2 packages, 256 processors\n"), std::string::npos) << r.out;
}

TEST_F(KapRunTest, EventListComesFromTheSimulatedPlatformsDatabase) {
    const Result r = run("-el");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out,
              "INST_RETIRED.ANY\nCPU_CLK_UNHALTED.THREAD\nCPU_CLK_UNHALTED.REF_TSC\nCPU_CLK_UNHALTED.THREAD_P\n"
              "BR_INST_RETIRED.ALL_BRANCHES\nMEM_LOAD_RETIRED.L1_MISS\nMEM_TRANS_RETIRED.LOAD_LATENCY\n");
}

// An event list of a PMU type the machine lacks lists nothing and fails.
TEST_F(KapRunTest, EventListOfAnUnknownPmuTypeSaysSo) {
    const Result unknown = run("-el nosuchpmu", true);
    EXPECT_EQ(unknown.status, 0);
    EXPECT_EQ(unknown.out, "No events found for PMU type 'nosuchpmu'\n");
    const Result known = run("-el p-core", true);
    EXPECT_EQ(known.status, 0) << known.out;
    EXPECT_NE(known.out.find("INST_RETIRED.ANY\n"), std::string::npos) << known.out;
}

TEST_F(KapRunTest, PmuTypesAndDatabaseVersions) {
    Result r = run("-pmu-types");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "PMU Types supported on this platform:\np-core\n");
    r = run("--db-version");
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.out.find("Database files and version info:\n\np-core:\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("simplat_db.txt"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("V1.0"), std::string::npos) << r.out;
}

TEST_F(KapRunTest, PlatformReportCountsTheSimulatedProcessors) {
    const Result r = run("-platform-info");
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.out.find("KAP Driver Version: 5.62.23 Beta\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("total_number_of_processors  ...... 4\nnumber_of_online_processors ...... 4\n"),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("  cpu 3: package 0, device 0\n"), std::string::npos) << r.out;
    // The names of the fixed counters come from the simulated platform's database.
    EXPECT_NE(r.out.find("core_type_0_fixed_counter_0  ...... INST_RETIRED.ANY\n"
                         "core_type_0_fixed_counter_1  ...... CPU_CLK_UNHALTED.THREAD\n"
                         "core_type_0_fixed_counter_2  ...... CPU_CLK_UNHALTED.REF_TSC\n"),
              std::string::npos)
        << r.out;
    EXPECT_EQ(r.out.find("core_type_0_fixed_counter_3"), std::string::npos) << r.out;
}

// The platform report and the processor mapping describe the platform
// topology the run detected and the PMT units its scan found (none on the
// simulated machine).
struct TopologyCase {
    const char* name;
    const char* profile;
    const char* report;
    const char* mapping;
};

class KapRunTopologyReportTest : public KapRunTest, public testing::WithParamInterface<TopologyCase> {};

TEST_P(KapRunTopologyReportTest, ReportNamesTheDetectedTopology) {
    useProfile(GetParam().profile);
    const Result r = run("-platform-info");
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.out.find(GetParam().report), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("number_of_pmt_units         ...... 0\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find(GetParam().mapping), std::string::npos) << r.out;
}

INSTANTIATE_TEST_SUITE_P(
    Machines, KapRunTopologyReportTest,
    testing::Values(TopologyCase{"OnePackage", "{}", "platform_topology           ...... 1 packages, 4 processors\n",
                                 "Processor mapping:\n  4 processors in 1 packages\n"},
                    TopologyCase{"TwoPackages", R"({"cpus": 8, "packages": 2})",
                                 "platform_topology           ...... 2 packages, 8 processors\n",
                                 "Processor mapping:\n  8 processors in 2 packages\n"}),
    CaseName());

TEST_F(KapRunTest, TimedCollectionWritesTheTrace) {
    const Result r = run("-start -d 1 -ec INST_RETIRED.ANY,BR_INST_RETIRED.ALL_BRANCHES -out t", true);
    ASSERT_EQ(r.status, 0) << r.out;
    const std::string s0 = streamLine("t.qd7", 0);
    EXPECT_EQ(s0.rfind("stream 0: sections 0 1 2 4; ", 0), 0u) << s0;
    EXPECT_EQ(s0.find("; 0 data bytes"), std::string::npos) << s0;
}

// A perf-script run keeps its trace, and the trace counts the events asked
// for, however many there are; every event's samples are named after it.
// With a launched application only its samples are converted, and there are
// some.
struct PerfScriptCase {
    const char* name;
    const char* events;
    const char* counted;
    const char* length;  // how long the run lasts
    bool moduleLine;     // the collecting process's module is printed first
};

class KapRunPerfScriptTest : public KapRunTest, public testing::WithParamInterface<PerfScriptCase> {};

TEST_P(KapRunPerfScriptTest, TraceAndScriptAreWritten) {
    const PerfScriptCase& c = GetParam();
    const Result r = run(std::string("-start ") + c.length + " -ec " + c.events + " -perf-script event,ip -out t", true);
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_NE(dump("t.qd7").find(std::string("  events: ") + c.counted + ", "), std::string::npos);
    const std::string script = file("t.perf.data.script");
    if (c.moduleLine) {
        EXPECT_EQ(script.rfind("PERF_RECORD_MMAP2 ", 0), 0u);
    }
    std::stringstream events(c.events);
    std::string event;
    while (std::getline(events, event, ',')) {
        EXPECT_NE(script.find("\n" + event + ":    \n"), std::string::npos) << event;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Events, KapRunPerfScriptTest,
    testing::Values(PerfScriptCase{"Two", "INST_RETIRED.ANY,BR_INST_RETIRED.ALL_BRANCHES", "2", "-d 1", true},
                    PerfScriptCase{"Three", "INST_RETIRED.ANY,BR_INST_RETIRED.ALL_BRANCHES,MEM_LOAD_RETIRED.L1_MISS", "3",
                                   "-d 1", true},
                    PerfScriptCase{"LaunchedApplication", "INST_RETIRED.ANY,BR_INST_RETIRED.ALL_BRANCHES", "2",
                                   "-app /bin/sleep -args 0.3", false}),
    CaseName());

// Every sample line names the event of its own record, also when placement
// puts the events in another order than the command line (events that fit
// fewer counters first, fixed-counter events before all): a record carries
// its event's id in bits 20-27 of the head's word at 36, the id being the
// event's place on the command line (events the collector adds, such as the
// trigger of event-based counting, take the ids after the listed ones), and
// the line of the n-th record of the trace names that event.
struct ScriptNameCase {
    const char* name;
    const char* profile;
    const char* options;               // the event options of the run
    std::vector<const char*> byId;     // the run's events by their ids
    std::vector<const char*> sampled;  // the events whose records the run writes
};

class KapRunScriptNameTest : public KapRunTest, public testing::WithParamInterface<ScriptNameCase> {};

TEST_P(KapRunScriptNameTest, SampleLinesNameTheRecordsOwnEvent) {
    const ScriptNameCase& c = GetParam();
    useProfile(c.profile);
    const Result r = run(std::string("-start -d 1 ") + c.options + " -perf-script event -out t", true);
    ASSERT_EQ(r.status, 0) << r.out;
    const SampleStream s = sampleStream("t.qd7");
    std::vector<std::string> expected;
    for (size_t at = 0; at + 40 <= s.bytes.size();) {
        uint32_t k = 0, word36 = 0;
        std::memcpy(&k, &s.bytes[at], 4);
        ASSERT_LT(k, s.sizes.size()) << "record at " << at;
        std::memcpy(&word36, &s.bytes[at + 36], 4);
        const uint32_t event = word36 >> 20 & 0xFFu;
        ASSERT_LT(event, c.byId.size()) << "record at " << at;
        expected.push_back(std::string(c.byId[event]) + ":    ");
        at += s.sizes[k];
    }
    std::istringstream lines(file("t.perf.data.script"));
    std::vector<std::string> printed;
    std::string line;
    while (std::getline(lines, line)) {
        if (line.rfind("PERF_RECORD_", 0) != 0) printed.push_back(line);
    }
    ASSERT_EQ(printed.size(), expected.size());
    size_t wrong = 0;
    for (size_t n = 0; n < printed.size(); ++n) {
        if (printed[n] != expected[n] && wrong++ < 3) ADD_FAILURE() << "line " << n << ": " << printed[n];
    }
    EXPECT_EQ(wrong, 0u);
    for (const char* event : c.sampled) {
        EXPECT_NE(std::find(expected.begin(), expected.end(), std::string(event) + ":    "), expected.end()) << event;
    }
}

constexpr const char* c_br = "BR_INST_RETIRED.ALL_BRANCHES";
constexpr const char* c_l1Miss = "MEM_LOAD_RETIRED.L1_MISS";
constexpr const char* c_inst = "INST_RETIRED.ANY";

INSTANTIATE_TEST_SUITE_P(
    Placement, KapRunScriptNameTest,
    testing::Values(
        ScriptNameCase{"CoreEvents", "{}", "-ec BR_INST_RETIRED.ALL_BRANCHES,MEM_LOAD_RETIRED.L1_MISS",
                       {c_br, c_l1Miss}, {c_br, c_l1Miss}},
        ScriptNameCase{"FixedEventListedLast", "{}", "-ec BR_INST_RETIRED.ALL_BRANCHES,INST_RETIRED.ANY",
                       {c_br, c_inst}, {c_br, c_inst}},
        ScriptNameCase{"ThreeEvents", "{}",
                       "-ec BR_INST_RETIRED.ALL_BRANCHES,MEM_LOAD_RETIRED.L1_MISS,INST_RETIRED.ANY",
                       {c_br, c_l1Miss, c_inst}, {c_br, c_l1Miss, c_inst}},
        // Two groups switched by the trigger the collector adds (id 2).
        ScriptNameCase{"TwoGroups", R"({"gp_counters": 1})",
                       "-ec BR_INST_RETIRED.ALL_BRANCHES,MEM_LOAD_RETIRED.L1_MISS", {c_br, c_l1Miss, c_inst},
                       {c_br, c_l1Miss, c_inst}},
        // Event-based counting: the groups' records are taken for the added
        // trigger (id 2), the sampled event's for that event.
        ScriptNameCase{"SampledEventOneGroup", "{}",
                       "-ebc -ec BR_INST_RETIRED.ALL_BRANCHES:sample,MEM_LOAD_RETIRED.L1_MISS",
                       {c_br, c_l1Miss, c_inst}, {c_br, c_inst}},
        ScriptNameCase{"SampledEventTwoGroups", R"({"gp_counters": 1})",
                       "-ebc -ec BR_INST_RETIRED.ALL_BRANCHES:sample,MEM_LOAD_RETIRED.L1_MISS",
                       {c_br, c_l1Miss, c_inst}, {c_br, c_inst}},
        ScriptNameCase{"SampledLastEventTwoGroups", R"({"gp_counters": 1})",
                       "-ebc -ec BR_INST_RETIRED.ALL_BRANCHES,MEM_LOAD_RETIRED.L1_MISS:sample",
                       {c_br, c_l1Miss, c_inst}, {c_l1Miss, c_inst}}),
    CaseName());

// The samples carry the instruction pointer and, with branch records, the
// last four branches before it (the latest mispredicted), so the perf-script
// file prints them: every sample line of the machine's first sample reads
// the same, the module's first instruction and the four calls before it.
struct BranchScriptCase {
    const char* name;
    const char* fields;
    const char* firstSample;
};

class KapRunBranchScriptTest : public KapRunTest, public testing::WithParamInterface<BranchScriptCase> {};

TEST_P(KapRunBranchScriptTest, SamplesPrintTheirAddresses) {
    const BranchScriptCase& c = GetParam();
    const Result r = run(std::string("-start -d 1 -ec BR_INST_RETIRED.ALL_BRANCHES -lbr call_stack -perf-script ") +
                             c.fields + " -out b",
                         true);
    ASSERT_EQ(r.status, 0) << r.out;
    std::istringstream lines(file("b.perf.data.script"));
    std::string line, first;
    uint64_t samples = 0, withAddress = 0;
    while (std::getline(lines, line)) {
        if (line.rfind("PERF_RECORD_", 0) == 0) continue;
        if (first.empty()) first = line;
        ++samples;
        if (line.find("40") != std::string::npos) ++withAddress;
    }
    EXPECT_GT(samples, 100u);
    EXPECT_EQ(withAddress, samples);
    EXPECT_EQ(first, c.firstSample);
}

INSTANTIATE_TEST_SUITE_P(
    Fields, KapRunBranchScriptTest,
    testing::Values(BranchScriptCase{"InstructionPointer", "ip", "401000 "},
                    BranchScriptCase{"BranchStack", "event,ip,brstack",
                                     "BR_INST_RETIRED.ALL_BRANCHES:    401000 0x400c00/0x400c20/P/-/-/CALL/4 "
                                     "0x400d00/0x400d20/P/-/-/CALL/3 0x400e00/0x400e20/P/-/-/CALL/2 "
                                     "0x400f00/0x400f20/M/-/-/CALL/1 "}),
    CaseName());

// A launched application's program is the module of its samples: the
// perf-script file, which keeps only the application's samples, names it,
// also when the program ends before the driver would have looked at it.
struct LaunchedProgramCase {
    const char* name;
    const char* program;
    const char* args;
};

class KapRunLaunchedProgramTest : public KapRunTest, public testing::WithParamInterface<LaunchedProgramCase> {};

TEST_P(KapRunLaunchedProgramTest, ProgramIsTheModuleOfItsSamples) {
    const LaunchedProgramCase& c = GetParam();
    const Result r = run(std::string("-start -app ") + c.program + c.args +
                             " -ec INST_RETIRED.ANY -perf-script event,ip -out m",
                         true);
    ASSERT_EQ(r.status, 0) << r.out;
    const std::string script = file("m.perf.data.script");
    const std::string program = std::filesystem::canonical(c.program).string();
    EXPECT_EQ(script.rfind("PERF_RECORD_MMAP2 ", 0), 0u) << script.substr(0, 200);
    EXPECT_NE(script.find(" r-xp " + program + "\n"), std::string::npos) << script.substr(0, 200);
}

INSTANTIATE_TEST_SUITE_P(Programs, KapRunLaunchedProgramTest,
                         testing::Values(LaunchedProgramCase{"RunningAWhile", "/bin/sleep", " -args 0.3"},
                                         LaunchedProgramCase{"EndingAtOnce", "/bin/true", ""}),
                         CaseName());

// A launched program ends with the run, and the run ends when its duration,
// a stop or cancel from another process or an interrupt to kaprun alone
// says so, also when the program ignores the request to terminate (it is
// killed a few seconds later): sampling goes on until the program has
// ended, and a stop is answered once it has acted. The program would sleep
// 20 s.
struct LaunchedEndCase {
    const char* name;
    bool ignoresTermination;
    const char* duration;
    const char* ending;  // "" (the duration ends the run), "-stop", "-cancel" or "SIGINT"
    int status;
};

class KapRunLaunchedEndTest : public KapRunTest, public testing::WithParamInterface<LaunchedEndCase> {
protected:
    void TearDown() override {
        // A program the run failed to end goes now.
        const pid_t app = static_cast<pid_t>(std::atoi(file("app.pid").c_str()));
        if (app > 0) ::kill(app, SIGKILL);
    }
};

TEST_P(KapRunLaunchedEndTest, RunEndsWhenItSaysSo) {
    const LaunchedEndCase& c = GetParam();
    hxtest::FakeTree(m_dir).addFile("app.sh", std::string("#!/bin/sh\necho $$ >app.pid\n") +
                                                  (c.ignoresTermination ? "trap '' TERM\n" : "") + "exec sleep 20\n");
    std::filesystem::permissions(m_dir + "/app.sh", std::filesystem::perms::owner_all);
    const auto started = std::chrono::steady_clock::now();
    pid_t collector = -1;
    const bool running = startCollection(std::string("-start ") + c.duration + " -app '" + m_dir +
                                             "/app.sh' -ec INST_RETIRED.ANY -out a",
                                         collector);
    double endAsked = 0;
    Result stop{0, ""};
    std::string stateWhenAnswered;
    if (running && *c.ending != '\0') {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        endAsked = secondsSince(started);
        if (std::string(c.ending) == "SIGINT") {
            ::kill(collector, SIGINT);
        } else {
            stop = run(c.ending, true);
            stateWhenAnswered = file("sim/state");
        }
    }
    const int status = endOf(collector);
    const double ended = secondsSince(started);
    ASSERT_TRUE(running) << "the collection never reached the running state\n" << file("collector.out");
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == c.status) << status << "\n" << file("collector.out");
    // The run ends once its program has: one that ignores termination gets
    // its 3 s before it is killed, never much more (a loaded machine is
    // allowed 9 s besides); one that obeys ends at once.
    const double endAt = *c.ending == '\0' ? 1.0 : endAsked;
    if (c.ignoresTermination) {
        EXPECT_GE(ended - endAt, 3.0) << "killed before its grace was over";
    }
    EXPECT_LT(ended - endAt, 3.0 + 9.0) << "the run took too long to end its program";
    if (*c.ending == '-') {
        EXPECT_EQ(stop.status, 0) << stop.out;
        EXPECT_EQ(stateWhenAnswered.find(" 5\n"), std::string::npos) << "answered while still sampling";
    }
    if (c.status != 0) {
        EXPECT_FALSE(std::filesystem::exists(m_dir + "/a.qd7"));
        return;
    }
    // Sampling went on while the program was ended: through the grace of one that
    // ignores termination, and never past the run's end.
    EXPECT_GT(records("a.qd7", 0), 0u) << dump("a.qd7");
    if (c.ignoresTermination) {
        EXPECT_GE(records("a.qd7", 0) / c_cpus, c_samplesPerSecond * c_graceSeconds) << records("a.qd7", 0);
    }
    EXPECT_LE(records("a.qd7", 0) / c_cpus, c_samplesPerSecond * ended + 1)
        << records("a.qd7", 0) << " in " << ended << " s";
}

INSTANTIATE_TEST_SUITE_P(
    Endings, KapRunLaunchedEndTest,
    testing::Values(LaunchedEndCase{"DurationEndsAnObedientProgram", false, "-d 1", "", 0},
                    LaunchedEndCase{"DurationEndsAProgramIgnoringTermination", true, "-d 1", "", 0},
                    LaunchedEndCase{"StopEndsAProgramIgnoringTermination", true, "-d 60", "-stop", 0},
                    LaunchedEndCase{"CancelEndsAProgramIgnoringTermination", true, "-d 60", "-cancel", 66},
                    LaunchedEndCase{"InterruptEndsAProgramIgnoringTermination", true, "-d 60", "SIGINT", 0},
                    LaunchedEndCase{"StopEndsAnObedientProgram", false, "-d 60", "-stop", 0}),
    CaseName());

// A request from another process that meets a collection as it ends: once
// sampling has stopped, and while the trace is written. Nothing restarts
// sampling or changes the run: a stop waits while the run still holds the
// PMU, and once the run has ended (within its four seconds of polling) is
// told that there is no sampling session in progress; anything else is told
// that the collection is ending.
struct EndPhase {
    const char* name;
    const char* driverCall;  // slowed down, so the request lands inside the phase
};

// A -stop polls the ending run for about 4 s before it asks for the stop, and is
// answered as "no session" once the run has ended by then: its phase is kept
// short, so that a busy machine still ends the run within the stop's polling.
std::string endPhaseProfile(const EndPhase& phase, const std::string& request) {
    const int delayMs = request == "-stop" ? 1000 : 3000;
    return std::string(R"({"delays": {")") + phase.driverCall + "\": " + std::to_string(delayMs) + "}}";
}

struct EndRequest {
    const char* name;
    const char* words;
};

class KapRunRequestAtTheEndTest : public KapRunTest,
                                  public testing::WithParamInterface<std::tuple<EndPhase, EndRequest>> {};

TEST_P(KapRunRequestAtTheEndTest, ChangesNothingAndIsAnsweredClearly) {
    const EndPhase& phase = std::get<0>(GetParam());
    const std::string request = std::get<1>(GetParam()).words;
    useProfile(endPhaseProfile(phase, request));
    pid_t collector = -1;
    const auto spawned = std::chrono::steady_clock::now();
    const bool running = startCollection("-start -d 1 -ec INST_RETIRED.ANY -out e", collector);
    const bool reached = running && waitForState(" 4\n");
    const double sampling = secondsSince(spawned);  // sampling has stopped
    Result answer{-1, ""};
    std::string stateWhenAnswered;
    if (reached) {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        answer = run(request, true);
        stateWhenAnswered = file("sim/state");
    }
    const int status = endOf(collector);
    ASSERT_TRUE(reached) << "the run never reached the phase\n" << file("collector.out");
    // A wrong answer comes with the collector's output: a collector that ended
    // early (a sanitizer's report, say) never answers the request.
    if (request == "-stop") {
        EXPECT_EQ(answer.status, 59) << answer.out << "\n" << file("collector.out");
        EXPECT_EQ(answer.out, "Error: Unable to stop sampling. There is no sampling session in progress.\n"
                              "ERROR: There is no sampling session in progress.\n");
        EXPECT_EQ(stateWhenAnswered.find(" 5\n"), std::string::npos) << "answered while still sampling";
    } else {
        EXPECT_EQ(answer.status, 62) << answer.out << "\n" << file("collector.out");
        EXPECT_NE(answer.out.find("ERROR: The sampling collection is ending: its sampling has stopped, and the "
                                  "request changed nothing.\n"),
                  std::string::npos)
            << answer.out;
    }
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << "\n" << file("collector.out");
    // What ran until the phase was sampled, not the seconds the end took after the request.
    EXPECT_GT(records("e.qd7", 0), 0u) << dump("e.qd7");
    EXPECT_LE(records("e.qd7", 0) / c_cpus, c_samplesPerSecond * sampling + 1)
        << records("e.qd7", 0) << " in " << sampling << " s";
}

INSTANTIATE_TEST_SUITE_P(
    Phases, KapRunRequestAtTheEndTest,
    testing::Combine(
        testing::Values(EndPhase{"AfterSamplingStopped", "Stop_Sampling"},
                        EndPhase{"WhileTheTraceIsWritten", "Get_Freq"}),
        testing::Values(EndRequest{"Stop", "-stop"}, EndRequest{"Cancel", "-cancel"}, EndRequest{"Pause", "-pause"},
                        EndRequest{"Resume", "-resume"}, EndRequest{"Flush", "-flush"}, EndRequest{"Mark", "-mark"})),
    [](const testing::TestParamInfo<std::tuple<EndPhase, EndRequest>>& info) {
        return std::string(std::get<0>(info.param).name) + "_" + std::get<1>(info.param).name;
    });

TEST_F(KapRunTest, StopFromAnotherProcessEndsACollectionWithoutDuration) {
    pid_t collector = -1;
    const bool running = startCollection("-start -d 0 -ec INST_RETIRED.ANY -out s", collector);
    const Result stop = run("-stop", true);
    const int status = endOf(collector);
    ASSERT_TRUE(running) << "the collection never reached the running state";
    EXPECT_EQ(stop.status, 0) << stop.out;
    EXPECT_NE(stop.out.find("Sampling successfully stopped.\n"), std::string::npos) << stop.out;
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_EQ(streamLine("s.qd7", 0).rfind("stream 0: ", 0), 0u);
    EXPECT_EQ(run("-stop").status, 59);
}

// An interrupt from the terminal (Ctrl-C) stops a running collection as a
// stop request does: the trace of what ran is written.
TEST_F(KapRunTest, InterruptStopsTheCollectionAndKeepsItsTrace) {
    pid_t collector = -1;
    const bool running = startCollection("-start -d 0 -ec INST_RETIRED.ANY -out i", collector);
    if (running) ::kill(collector, SIGINT);
    const int status = endOf(collector);
    ASSERT_TRUE(running) << "the collection never reached the running state";
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << "\n" << file("collector.out");
    EXPECT_EQ(streamLine("i.qd7", 0).rfind("stream 0: ", 0), 0u);
}

// A signal that ends a process at its default (Ctrl-C, a termination
// request as kill or timeout send, a closed terminal, a write past the
// file-size limit) ends a collection cleanly at any moment, however often
// it comes: during set-up the collection is cancelled before it starts (no
// trace, 66), while it samples it stops and its trace is written, and while
// the trace is written or the run's end is cleared away (the driver session
// ended, the temporary folder removed, the driver's hold of the signals
// over) it changes nothing: the run ends with the status of a stopped run. Either way nothing of the run stays
// behind: no partial trace, no temporary directory, no driver state. The
// simulated driver is slow at the step named, so the signals land inside
// it.
enum class Reached {
    Blocked,          // kaprun holds the signal blocked, before the driver takes it
    TemporaryFolder,  // the run's temporary folder exists (set-up)
    Running,          // the driver samples
    Stopped,          // sampling has stopped, the trace is written
    SessionEnded,     // the driver session has ended (no driver state)
    FolderRemoved,    // the run's temporary folder is gone again
};

struct InterruptCase {
    const char* name;
    const char* slowStep;     // the driver's step that takes 1.5 s
    Reached reached;          // how the test sees that the run is at that step
    int interrupts;           // how many signals are sent there
    bool stopFirst;           // a first signal stops the running collection before
    int status;
    bool trace;
};

struct EndingSignal {
    int number;
    const char* name;
};

// What a run's end may leave behind.
class KapRunEndTest : public KapRunTest {
protected:
    // Whether the run's private temporary directory exists under TMPDIR.
    bool temporaryDirectoryExists() const {
        for (const auto& e : std::filesystem::directory_iterator(m_dir + "/tmp")) {
            if (e.path().filename().string().rfind("kap", 0) == 0) return true;
        }
        return false;
    }

    bool waitForTemporaryDirectory(bool exists = true) const {
        for (int i = 0; i < 6000; ++i) {
            if (temporaryDirectoryExists() == exists) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return false;
    }

    // Whether the process blocks the signal (its status's SigBlk mask).
    static bool blocks(pid_t process, int signal) {
        std::ifstream in("/proc/" + std::to_string(process) + "/status");
        std::string line;
        while (std::getline(in, line)) {
            if (line.rfind("SigBlk:", 0) == 0) return (std::stoull(line.substr(7), nullptr, 16) >> (signal - 1) & 1) != 0;
        }
        return false;
    }

    bool waitUntil(Reached moment, pid_t process, int signal) const {
        switch (moment) {
        case Reached::Blocked:
            for (int i = 0; i < 6000; ++i) {
                if (blocks(process, signal)) return true;
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
            return false;
        case Reached::TemporaryFolder: return waitForTemporaryDirectory();
        case Reached::Running: return waitForState(" 5\n");
        case Reached::Stopped: return waitForState(" 4\n");
        case Reached::SessionEnded:
            for (int i = 0; i < 6000; ++i) {
                if (!std::filesystem::exists(m_dir + "/sim/state")) return true;
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
            return false;
        case Reached::FolderRemoved: return waitForTemporaryDirectory(false);
        }
        return false;
    }

    // Nothing of the run in the session directory: no partial trace, no
    // temporary directory, no driver state.
    void expectNothingLeft() const {
        for (const auto& e : std::filesystem::directory_iterator(m_dir)) {
            EXPECT_NE(e.path().filename().string().back(), '_') << "partial trace " << e.path();
        }
        EXPECT_FALSE(temporaryDirectoryExists());
        EXPECT_FALSE(std::filesystem::exists(m_dir + "/sim/state"));
    }
};

class KapRunInterruptTest : public KapRunEndTest,
                            public testing::WithParamInterface<std::tuple<EndingSignal, InterruptCase>> {};

TEST_P(KapRunInterruptTest, RunEndsCleanly) {
    const int signal = std::get<0>(GetParam()).number;
    const InterruptCase& c = std::get<1>(GetParam());
    useProfile(std::string(R"({"delays": {")") + c.slowStep + R"(": 1500}})");
    hxtest::FakeTree(m_dir).addDir("tmp");
    m_env += " TMPDIR='" + m_dir + "/tmp'";
    pid_t collector = spawn("-start -d 0 -ec INST_RETIRED.ANY -out i");
    bool running = collector > 0 && (c.stopFirst ? waitForState(" 5\n") : true);
    if (running && c.stopFirst) ::kill(collector, signal);
    const bool reached = running && waitUntil(c.reached, collector, signal);
    if (reached) {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        for (int i = 0; i < c.interrupts; ++i) {
            ::kill(collector, signal);
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    }
    const int status = endOf(collector);
    ASSERT_TRUE(reached) << "the run never reached the slow step\n" << file("collector.out");
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == c.status) << status << "\n" << file("collector.out");
    EXPECT_EQ(std::filesystem::exists(m_dir + "/i.qd7"), c.trace);
    if (c.trace) {
        EXPECT_EQ(streamLine("i.qd7", 0).rfind("stream 0: ", 0), 0u);
    }
    expectNothingLeft();
}

INSTANTIATE_TEST_SUITE_P(
    Moments, KapRunInterruptTest,
    testing::Combine(
        testing::Values(EndingSignal{SIGINT, "Interrupt"}, EndingSignal{SIGTERM, "Termination"},
                        EndingSignal{SIGHUP, "HangUp"}, EndingSignal{SIGXFSZ, "FileSizeLimit"}),
        testing::Values(
            InterruptCase{"OnceBeforeTheDriverTakesIt", "Set_Callback_Table", Reached::Blocked, 1, false, 66, false},
            InterruptCase{"OnceDuringSetUp", "Prepare_For_Start", Reached::TemporaryFolder, 1, false, 66, false},
            InterruptCase{"TwiceDuringSetUp", "Prepare_For_Start", Reached::TemporaryFolder, 2, false, 66, false},
            InterruptCase{"TwiceWhileSampling", "Get_Freq", Reached::Running, 2, false, 0, true},
            InterruptCase{"AgainWhileTheTraceIsWritten", "Get_Freq", Reached::Stopped, 1, true, 0, true},
            InterruptCase{"TwiceMoreWhileTheTraceIsWritten", "Get_Freq", Reached::Stopped, 2, true, 0, true},
            InterruptCase{"AgainOnceTheDriverSessionEnded", "Close_Driver", Reached::SessionEnded, 1, true, 0, true},
            InterruptCase{"AgainOnceTheRunHasEndedWhole", "Set_Callback_Table", Reached::FolderRemoved, 1, true, 0,
                          true})),
    [](const testing::TestParamInfo<std::tuple<EndingSignal, InterruptCase>>& info) {
        return std::string(std::get<0>(info.param).name) + "_" + std::get<1>(info.param).name;
    });

// An options file that is a FIFO nobody writes: kaprun waits for a writer
// while it reads its options, and an ending signal then ends it at once: a
// command that would collect with 66 and the line of a collection cancelled,
// a dry run with 128 plus the signal's number and no line. Nothing of a run
// is left behind. A writer that comes late, its options in two writes apart,
// is read whole.
struct OptionsFifoCase {
    const char* name;
    const char* command;  // the command word and its options, before "-of fifo"
    bool collects;
};

class KapRunOptionsFifo : public KapRunEndTest {
protected:
    // A second, and the pause ThreadSanitizer's run-time library makes at the exit
    // of a process whose other threads still run (its atexit_sleep_ms, a second).
#ifdef HXTEST_THREAD_SANITIZER
    static constexpr double c_endSeconds = 2;
#else
    static constexpr double c_endSeconds = 1;
#endif

    void SetUp() override {
        KapRunEndTest::SetUp();
        hxtest::FakeTree(m_dir).addDir("tmp");
        m_env += " TMPDIR='" + m_dir + "/tmp'";
        ASSERT_EQ(::mkfifo((m_dir + "/fifo").c_str(), 0600), 0);
    }

    // Starts kaprun on the FIFO and waits until it holds the ending signals
    // (it reads its options from then on); its process id, or -1.
    pid_t startWaiting(const char* command) const {
        const pid_t collector = spawn(std::string(command) + " -of fifo");
        if (collector <= 0 || !waitUntil(Reached::Blocked, collector, SIGINT)) return -1;
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        return collector;
    }
};

class KapRunOptionsFifoTest : public KapRunOptionsFifo,
                              public testing::WithParamInterface<std::tuple<EndingSignal, OptionsFifoCase>> {};

TEST_P(KapRunOptionsFifoTest, ASignalEndsTheWaitForAWriter) {
    const EndingSignal& signal = std::get<0>(GetParam());
    const OptionsFifoCase& c = std::get<1>(GetParam());
    const pid_t collector = startWaiting(c.command);
    ASSERT_GT(collector, 0) << file("collector.out");
    ::kill(collector, signal.number);
    const auto sent = std::chrono::steady_clock::now();
    int status = -1;
    while (::waitpid(collector, &status, WNOHANG) == 0 && secondsSince(sent) < c_endSeconds) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    const double seconds = secondsSince(sent);
    if (::waitpid(collector, &status, WNOHANG) == 0) {
        ::kill(collector, SIGKILL);
        ::waitpid(collector, &status, 0);
        ADD_FAILURE() << "still waiting for a writer " << c_endSeconds << " s after the signal";
    }
    EXPECT_LT(seconds, c_endSeconds);
    const int expected = c.collects ? 66 : 128 + signal.number;
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == expected) << status << "\n" << file("collector.out");
    EXPECT_EQ(file("collector.out"),
              c.collects ? "ERROR: The sampling collection ended abnormally; no trace was written.\n" : "");
    EXPECT_FALSE(std::filesystem::exists(m_dir + "/w.qd7"));
    expectNothingLeft();
}

class KapRunLateOptionsTest : public KapRunOptionsFifo, public testing::WithParamInterface<OptionsFifoCase> {};

TEST_P(KapRunLateOptionsTest, AWriterThatComesLateIsReadWhole) {
    const OptionsFifoCase& c = GetParam();
    const pid_t collector = startWaiting(c.command);
    ASSERT_GT(collector, 0) << file("collector.out");
    {
        std::ofstream writer(m_dir + "/fifo");
        writer << "-d 1 -ec INST_RETIRED.ANY" << std::flush;
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        writer << ",BR_INST_RETIRED.ALL_BRANCHES\n" << std::flush;
    }
    const int status = endOf(collector);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << "\n" << file("collector.out");
    if (c.collects) {
        EXPECT_NE(dump("w.qd7").find("BR_INST_RETIRED.ALL_BRANCHES"), std::string::npos) << dump("w.qd7");
    } else {
        EXPECT_NE(file("collector.out").find("BR_INST_RETIRED.ALL_BRANCHES: event id 1\n"), std::string::npos)
            << file("collector.out");
    }
    expectNothingLeft();
}

const OptionsFifoCase c_fifoCommands[] = {OptionsFifoCase{"Start", "-start -out w", true},
                                          OptionsFifoCase{"DryRun", "-dry-run -out w", false}};

INSTANTIATE_TEST_SUITE_P(
    Commands, KapRunOptionsFifoTest,
    testing::Combine(testing::Values(EndingSignal{SIGINT, "Interrupt"}, EndingSignal{SIGTERM, "Termination"},
                                     EndingSignal{SIGHUP, "HangUp"}, EndingSignal{SIGXFSZ, "FileSizeLimit"}),
                     testing::ValuesIn(c_fifoCommands)),
    [](const testing::TestParamInfo<std::tuple<EndingSignal, OptionsFifoCase>>& info) {
        return std::string(std::get<0>(info.param).name) + "_" + std::get<1>(info.param).name;
    });
INSTANTIATE_TEST_SUITE_P(Commands, KapRunLateOptionsTest, testing::ValuesIn(c_fifoCommands), CaseName());

// Runs that kaprun starts with a signal ignored, or in a background
// instance of -nb.
class KapRunIgnoring : public KapRunOptionsFifo {
protected:
    static constexpr const char* c_options = "-d 1 -ec INST_RETIRED.ANY,BR_INST_RETIRED.ALL_BRANCHES\n";

    // Starts kaprun as spawn() does, with the signal ignored from the start
    // (as nohup does with the hang-up, a shell with a background job's
    // interrupt); `pending` also hands it the signal blocked and come already.
    pid_t spawnIgnoring(int signal, const std::string& args, bool pending) const {
        const std::string cmd = inSession() + " exec '" HX_KAPRUN "' " + args + " >collector.out 2>&1";
        const char* argv[] = {"/bin/sh", "-c", cmd.c_str(), nullptr};
        sigset_t blocked;
        sigemptyset(&blocked);
        sigaddset(&blocked, signal);
        const pid_t pid = ::fork();
        if (pid != 0) return pid;
        struct sigaction ignore {};
        ignore.sa_handler = SIG_IGN;
        ::sigaction(signal, &ignore, nullptr);
        if (pending) {
            ::sigprocmask(SIG_BLOCK, &blocked, nullptr);
            ::kill(::getpid(), signal);
        }
        ::execv("/bin/sh", const_cast<char**>(argv));
        ::_exit(127);
    }

    // Whether the process waits in the open of a FIFO for a writer to come.
    static bool waitsForAWriter(pid_t process) {
        std::ifstream in("/proc/" + std::to_string(process) + "/wchan");
        std::string where;
        std::getline(in, where);
        return where == "wait_for_partner";
    }

    // Writes the text into the FIFO as a writer that comes now; false when
    // nobody reads it (any more).
    bool writeOptions(const std::string& text) const {
        const int fd = ::open((m_dir + "/fifo").c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) return false;
        sigset_t pipe, before;
        sigemptyset(&pipe);
        sigaddset(&pipe, SIGPIPE);
        ::pthread_sigmask(SIG_BLOCK, &pipe, &before);
        const bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
        if (!written && errno == EPIPE) {
            const timespec now{};
            ::sigtimedwait(&pipe, nullptr, &now);
        }
        ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
        ::close(fd);
        return written;
    }

    // The kaprun process that runs in the session directory, other than
    // `foreground`; -1 when there is none.
    pid_t backgroundInstance(pid_t foreground) const {
        const std::filesystem::path program = std::filesystem::canonical(HX_KAPRUN);
        const std::filesystem::path dir = std::filesystem::canonical(m_dir);
        for (const auto& e : std::filesystem::directory_iterator("/proc")) {
            const std::string name = e.path().filename().string();
            if (name.find_first_not_of("0123456789") != std::string::npos) continue;
            std::error_code ignored;
            if (std::filesystem::read_symlink(e.path() / "exe", ignored) == program &&
                std::filesystem::read_symlink(e.path() / "cwd", ignored) == dir && std::stoi(name) != foreground) {
                return std::stoi(name);
            }
        }
        return -1;
    }

    // Waits until a background instance has published its trace and its run
    // has ended whole (driver session and temporary folder gone); false when
    // it has not after a minute.
    bool waitForTheBackgroundRun(const std::string& trace) const {
        for (int i = 0; i < 12000; ++i) {
            if (std::filesystem::exists(m_dir + "/" + trace) && !std::filesystem::exists(m_dir + "/sim/state") &&
                !temporaryDirectoryExists()) {
                return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return false;
    }

    // Whether the process's status mask (SigIgn, SigBlk) holds the signal.
    static bool inMask(pid_t process, const char* mask, int signal) {
        std::ifstream in("/proc/" + std::to_string(process) + "/status");
        std::string line;
        while (std::getline(in, line)) {
            if (line.rfind(mask, 0) == 0) {
                return (std::stoull(line.substr(std::strlen(mask)), nullptr, 16) >> (signal - 1) & 1) != 0;
            }
        }
        return false;
    }

    // The run ended as one without a signal does, its options all taken.
    void expectTheRunsOwnEnd(int status, bool collects) const {
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << "\n" << file("collector.out");
        if (collects) {
            EXPECT_NE(dump("w.qd7").find("BR_INST_RETIRED.ALL_BRANCHES"), std::string::npos) << dump("w.qd7");
        } else {
            EXPECT_NE(file("collector.out").find("BR_INST_RETIRED.ALL_BRANCHES: event id 1\n"), std::string::npos)
                << file("collector.out");
        }
        expectNothingLeft();
    }
};

// A signal that kaprun was started with ignored (nohup's hang-up, the
// interrupt of a script's background job) stays ignored while kaprun reads
// its options, as it does for the rest of the run: sent while kaprun waits
// for a writer on the FIFO, or come before kaprun started (blocked, it
// waited), it ends nothing; the options are read whole, from the writer that
// comes after it or from a regular file, and the run goes on to its end.
class KapRunIgnoredSignalTest : public KapRunIgnoring,
                                public testing::WithParamInterface<std::tuple<EndingSignal, OptionsFifoCase>> {};

TEST_P(KapRunIgnoredSignalTest, WhileKaprunWaitsForAWriter) {
    const EndingSignal& signal = std::get<0>(GetParam());
    const OptionsFifoCase& c = std::get<1>(GetParam());
    const pid_t collector = spawnIgnoring(signal.number, std::string(c.command) + " -of fifo", false);
    ASSERT_GT(collector, 0);
    bool waiting = false;
    for (int i = 0; i < 6000 && !(waiting = waitsForAWriter(collector)); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    if (waiting) ::kill(collector, signal.number);
    const bool read = waiting && writeOptions(c_options);
    if (!read) ::kill(collector, SIGKILL);
    const int status = endOf(collector);
    ASSERT_TRUE(waiting) << "kaprun never waited for a writer\n" << file("collector.out");
    EXPECT_TRUE(read) << "kaprun no longer read its options\n" << file("collector.out");
    expectTheRunsOwnEnd(status, c.collects);
}

TEST_P(KapRunIgnoredSignalTest, ComeBeforeKaprunStarted) {
    const EndingSignal& signal = std::get<0>(GetParam());
    const OptionsFifoCase& c = std::get<1>(GetParam());
    hxtest::FakeTree(m_dir).addFile("options.txt", c_options);
    const pid_t collector = spawnIgnoring(signal.number, std::string(c.command) + " -of options.txt", true);
    ASSERT_GT(collector, 0);
    expectTheRunsOwnEnd(endOf(collector), c.collects);
}

INSTANTIATE_TEST_SUITE_P(
    Commands, KapRunIgnoredSignalTest,
    testing::Combine(testing::Values(EndingSignal{SIGINT, "Interrupt"}, EndingSignal{SIGTERM, "Termination"},
                                     EndingSignal{SIGHUP, "HangUp"}, EndingSignal{SIGXFSZ, "FileSizeLimit"}),
                     testing::ValuesIn(c_fifoCommands)),
    [](const testing::TestParamInfo<std::tuple<EndingSignal, OptionsFifoCase>>& info) {
        return std::string(std::get<0>(info.param).name) + "_" + std::get<1>(info.param).name;
    });

// The background instance that a start with -nb leaves running inherits the
// signal ignored, and not blocked: the system discards it there too, and the
// run ends when it is stopped, its trace written.
class KapRunIgnoredInTheBackgroundTest : public KapRunIgnoring, public testing::WithParamInterface<EndingSignal> {};

TEST_P(KapRunIgnoredInTheBackgroundTest, StaysIgnored) {
    const int signal = GetParam().number;
    const pid_t foreground = spawnIgnoring(signal, "-start -nb -d 0 -ec INST_RETIRED.ANY -out b", false);
    ASSERT_GT(foreground, 0);
    const int status = endOf(foreground);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << "\n" << file("collector.out");
    ASSERT_TRUE(waitForState(" 5\n")) << "the background run never sampled\n" << file("collector.out");
    const pid_t background = backgroundInstance(foreground);
    ASSERT_GT(background, 0);
    EXPECT_TRUE(inMask(background, "SigIgn:", signal));
    EXPECT_FALSE(inMask(background, "SigBlk:", signal));
    ::kill(background, signal);
    EXPECT_EQ(run("-stop").status, 0);
    ASSERT_TRUE(waitForTheBackgroundRun("b.qd7")) << file("collector.out");
    EXPECT_EQ(streamLine("b.qd7", 0).rfind("stream 0: ", 0), 0u);
    expectNothingLeft();
}

INSTANTIATE_TEST_SUITE_P(Signals, KapRunIgnoredInTheBackgroundTest,
                         testing::Values(EndingSignal{SIGINT, "Interrupt"}, EndingSignal{SIGTERM, "Termination"},
                                         EndingSignal{SIGHUP, "HangUp"}, EndingSignal{SIGXFSZ, "FileSizeLimit"}),
                         [](const testing::TestParamInfo<EndingSignal>& info) { return std::string(info.param.name); });

// The background instance of -nb runs with exactly the options the parse
// took, whatever characters they hold, from the command line (shell words)
// as from an options file: a name with quotes, with a blank and a quote, an
// empty one (the trace ".qd7"), one with a tab; a quoted name of a file with a
// blank, a quoted token that a NUL byte ends, and the options after it; a
// program's own argument spelt like -nb; an options file named again inside
// the file (only warned about, so its options are none of the run's).
struct RelaunchCase {
    const char* name;
    const char* args;     // after "-start"
    std::string options;  // options.txt, when not empty
    const char* trace;
};

class KapRunRelaunchTest : public KapRunIgnoring, public testing::WithParamInterface<RelaunchCase> {};

TEST_P(KapRunRelaunchTest, TheBackgroundInstanceRunsWithTheParsedOptions) {
    const RelaunchCase& c = GetParam();
    if (!c.options.empty()) hxtest::FakeTree(m_dir).addFile("options.txt", c.options);
    hxtest::FakeTree(m_dir).addFile("refused.txt", "-bogus\n");
    const pid_t foreground = spawn(std::string("-start ") + c.args);
    ASSERT_GT(foreground, 0);
    const int status = endOf(foreground);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << "\n" << file("collector.out");
    ASSERT_TRUE(waitForTheBackgroundRun(c.trace)) << file("collector.out");
    EXPECT_NE(dump(c.trace).find("BR_INST_RETIRED.ALL_BRANCHES"), std::string::npos) << dump(c.trace);
    EXPECT_EQ(file("collector.out").find("rror"), std::string::npos) << file("collector.out");
    expectNothingLeft();
}

constexpr const char* c_twoEvents = "-d 1 -ec INST_RETIRED.ANY,BR_INST_RETIRED.ALL_BRANCHES";

INSTANTIATE_TEST_SUITE_P(
    Names, KapRunRelaunchTest,
    testing::Values(
        RelaunchCase{"Quotes", "-nb -out 'a\"\"b' -d 1 -ec INST_RETIRED.ANY,BR_INST_RETIRED.ALL_BRANCHES", "",
                     "a\"\"b.qd7"},
        RelaunchCase{"ABlankAndAQuote", "-nb -out 'a \"b' -d 1 -ec INST_RETIRED.ANY,BR_INST_RETIRED.ALL_BRANCHES", "",
                     "a \"b.qd7"},
        RelaunchCase{"Empty", "-nb -d 1 -ec INST_RETIRED.ANY,BR_INST_RETIRED.ALL_BRANCHES -out ''", "", ".qd7"},
        RelaunchCase{"Tab", "-nb -out 'a\tb' -d 1 -ec INST_RETIRED.ANY,BR_INST_RETIRED.ALL_BRANCHES", "", "a\tb.qd7"},
        RelaunchCase{"AProgramsArgumentSpeltLikeTheOption",
                     "-nb -app /bin/true -args -nb -out t -d 1 -ec INST_RETIRED.ANY,BR_INST_RETIRED.ALL_BRANCHES", "",
                     "t.qd7"},
        RelaunchCase{"FileQuotes", "-nb -of options.txt", std::string("-out a\"\"b ") + c_twoEvents + "\n",
                     "a\"\"b.qd7"},
        RelaunchCase{"FileABlankAndAQuote", "-nb -of options.txt", std::string("-out \"a b\" ") + c_twoEvents + "\n",
                     "a b.qd7"},
        RelaunchCase{"FileQuotedBlank", "-of options.txt", std::string("-nb -out 'my trace' ") + c_twoEvents + "\n",
                     "my trace.qd7"},
        RelaunchCase{"FileEmpty", "-nb -of options.txt", std::string(c_twoEvents) + " -out ''\n", ".qd7"},
        RelaunchCase{"FileTab", "-nb -of options.txt", std::string("-out 'a\tb' ") + c_twoEvents + "\n", "a\tb.qd7"},
        RelaunchCase{"FileNulEndsAQuotedName", "-of options.txt", "-nb -out 'a\0b' "s + c_twoEvents + "\n", "a.qd7"},
        RelaunchCase{"FileNamesAnotherFile", "-nb -of options.txt",
                     std::string("-of refused.txt -out f ") + c_twoEvents + "\n", "f.qd7"}),
    CaseName());

// An options file's application suppresses the default duration as the
// command line's does: a multi-run with it is refused from the file as on the
// command line, before anything runs, whether the run would block or go to
// the background (no background instance is started to refuse it there).
struct FileRefusalCase {
    const char* name;
    const char* options;
};

void PrintTo(const FileRefusalCase& c, std::ostream* os) { *os << c.name; }

class KapRunFileRefusalTest : public KapRunTest, public testing::WithParamInterface<FileRefusalCase> {};

TEST_P(KapRunFileRefusalTest, IsTheCommandLinesRefusal) {
    hxtest::FakeTree(m_dir).addFile("options.txt", std::string(GetParam().options) + "\n");
    kaptest::FolderEvents session(m_dir + "/sim");
    ASSERT_TRUE(session.watching());
    const Result r = run("-start -of options.txt", true);
    EXPECT_EQ(r.status, 41) << r.out;
    EXPECT_EQ(r.out,
              "Zero (infinite) duration and multi run option cannot be specified together.\n"
              "Error: options from file are not valid!\n"
              "ERROR: Invalid option, or no events given.\n"
              "Usage: kaprun <command> [options]; commands include -start, -stop, -pause, -resume, -cancel, -mark, "
              "-flush, -dry-run, -el, -pmu-types, -platform-info, -version\n");
    EXPECT_EQ(session.on("state"), "") << "a driver session started";
    EXPECT_FALSE(std::filesystem::exists(m_dir + "/bg.qd7"));
}

INSTANTIATE_TEST_SUITE_P(
    MultiRunWithAnApplication, KapRunFileRefusalTest,
    testing::Values(FileRefusalCase{"Blocking", "-mr -ec INST_RETIRED.ANY -app /bin/true -out bg"},
                    FileRefusalCase{"NonBlocking", "-nb -mr -ec INST_RETIRED.ANY -app /bin/true -out bg"}),
    CaseName());

// A file-size limit (ulimit -f) that the trace outgrows: the write past it
// fails instead of ending kaprun, the run fails without publishing a trace,
// and nothing of it stays behind. A limit the per-CPU sample files outgrow
// already ends the same way.
struct FileSizeLimitCase {
    const char* name;
    int kilobytes;
};

class KapRunFileSizeLimitTest : public KapRunInterruptTest {};

TEST_F(KapRunFileSizeLimitTest, TraceOutgrowingTheLimitLeavesNothing) {
    hxtest::FakeTree(m_dir).addDir("tmp");
    m_env += " TMPDIR='" + m_dir + "/tmp'";
    for (const FileSizeLimitCase& c : {FileSizeLimitCase{"Trace", 160}, FileSizeLimitCase{"SampleFiles", 8}}) {
        SCOPED_TRACE(c.name);
        // The limit's blocks are of 1,024 bytes in bash, of 512 in a POSIX shell.
        const Result r = capture("ulimit -f " + std::to_string(c.kilobytes * 2) + " && " + inSession() + " '" HX_KAPRUN
                                 "' -start -d 1 -ec INST_RETIRED.ANY -out l 2>&1");
        EXPECT_NE(r.status, 0) << r.out;
        EXPECT_NE(r.status, -1) << "ended by a signal\n" << r.out;
        EXPECT_EQ(r.out.find("Unknown error code."), std::string::npos) << r.out;
        EXPECT_FALSE(std::filesystem::exists(m_dir + "/l.qd7"));
        expectNothingLeft();
    }
}

// A run's trace and its perf-script text are published together or not at
// all: an earlier pair stays byte for byte when the new one cannot be
// written (the trace outgrows the file-size limit, the script's staged file
// cannot be made, the folder cannot be written), and a run that succeeds,
// also one ending signals reach while it writes, replaces both with a pair
// that matches (a script line per record of the trace). Neither file is
// ever created or written under its own name; each appears there by a
// rename only, so no moment of a run leaves an incomplete file there.
struct PairCase {
    const char* name;
    int limitKilobytes;    // ulimit -f for the run, 0: none
    const char* prepare;   // a shell command run first in the session folder, or ""
    bool withoutOverride;  // the run lacks root's override of permission bits
    int signal;            // 0: none
    bool duringSetUp;      // the signal comes during set-up (else while the trace is written)
    int status;
};

class KapRunTracePairTest : public KapRunEndTest, public testing::WithParamInterface<PairCase> {
protected:
    static constexpr const char* c_run = "-start -d 1 -ec INST_RETIRED.ANY -perf-script event,ip -out f";

    uint64_t scriptLines() const {
        const std::string script = file("f.perf.data.script");
        uint64_t n = 0;
        for (size_t at = script.find("INST_RETIRED.ANY:"); at != std::string::npos;
             at = script.find("\nINST_RETIRED.ANY:", at + 1)) {
            ++n;
        }
        return n;
    }
};

TEST_P(KapRunTracePairTest, PairIsReplacedWholeOrNotAtAll) {
    const PairCase& c = GetParam();
    hxtest::FakeTree(m_dir).addDir("tmp");
    m_env += " TMPDIR='" + m_dir + "/tmp'";
    // The earlier pair, made by the first case and copied for the others.
    static std::string s_trace, s_script;
    if (s_trace.empty()) {
        ASSERT_EQ(run(c_run, true).status, 0);
        s_trace = file("f.qd7");
        s_script = file("f.perf.data.script");
    } else {
        hxtest::FakeTree(m_dir).addFile("f.qd7", s_trace);
        hxtest::FakeTree(m_dir).addFile("f.perf.data.script", s_script);
    }
    const std::string trace = file("f.qd7"), script = file("f.perf.data.script");
    ASSERT_FALSE(trace.empty());
    ASSERT_EQ(scriptLines(), records("f.qd7", 0));
    if (*c.prepare != '\0') {
        ASSERT_EQ(capture("cd '" + m_dir + "' && " + c.prepare).status, 0);
    }
    if (c.signal != 0) {
        useProfile(c.duringSetUp ? R"({"delays": {"Prepare_For_Start": 1500}})" : R"({"delays": {"Get_Freq": 1500}})");
        m_env += " TMPDIR='" + m_dir + "/tmp'";
    }
    kaptest::FolderEvents events(m_dir);
    ASSERT_TRUE(events.watching());
    int status = -1;
    std::string out;
    if (c.signal != 0) {
        // During set-up: once the run's temporary folder exists. While the
        // trace is written: a first signal stops the collection, a second
        // comes while it is written.
        pid_t collector = -1;
        bool reached = false;
        if (c.duringSetUp) {
            collector = spawn(c_run);
            reached = collector > 0 && waitForTemporaryDirectory();
        } else {
            const bool running = startCollection(c_run, collector);
            if (running) ::kill(collector, c.signal);
            reached = running && waitForState(" 4\n");
        }
        if (reached) {
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            ::kill(collector, c.signal);
        }
        const int wait = endOf(collector);
        ASSERT_TRUE(reached) << file("collector.out");
        status = WIFEXITED(wait) ? WEXITSTATUS(wait) : -1;
        out = file("collector.out");
    } else {
        // The limit's blocks are of 512 bytes in a POSIX shell.
        const std::string limit = c.limitKilobytes != 0 ? "ulimit -f " + std::to_string(c.limitKilobytes * 2) + " && " : "";
        const std::string unprivileged = c.withoutOverride ? "setpriv --bounding-set=-dac_override --inh-caps=-dac_override " : "";
        const Result r = capture(limit + inSession() + " " + unprivileged + "'" HX_KAPRUN "' " + c_run + " 2>&1");
        status = r.status;
        out = r.out;
    }
    // A published file came by renames only (the script is swapped with
    // the earlier one); nothing at all befell a kept one.
    for (const char* name : {"f.qd7", "f.perf.data.script"}) {
        const std::string happened = events.on(name);
        if (c.status == 0) {
            EXPECT_NE(happened.find("renamed-onto"), std::string::npos) << name << ": " << happened;
            std::istringstream words(happened);
            std::string word;
            while (words >> word) EXPECT_EQ(word.rfind("renamed-", 0), 0u) << name << ": " << happened;
        } else {
            EXPECT_EQ(happened, "") << name;
        }
    }
    if (*c.prepare != '\0') capture("chmod -R u+rwx '" + m_dir + "'");
    EXPECT_EQ(status, c.status) << out;
    // Checksums of the earlier pair, compared with what stands now.
    const std::hash<std::string> sum;
    if (c.status == 0) {
        EXPECT_NE(sum(file("f.qd7")), sum(trace));
        EXPECT_NE(sum(file("f.perf.data.script")), sum(script));
        EXPECT_GT(records("f.qd7", 0), 0u);
        EXPECT_EQ(scriptLines(), records("f.qd7", 0));
    } else {
        EXPECT_EQ(sum(file("f.qd7")), sum(trace)) << file("f.qd7").size() << " bytes, were " << trace.size();
        EXPECT_EQ(sum(file("f.perf.data.script")), sum(script))
            << file("f.perf.data.script").size() << " bytes, were " << script.size();
    }
    for (const auto& e : std::filesystem::directory_iterator(m_dir)) {
        const std::string name = e.path().filename().string();
        EXPECT_TRUE(name.back() != '_' || name == "f.perf.data.script_") << "partial file " << e.path();
    }
    EXPECT_FALSE(temporaryDirectoryExists());
}

INSTANTIATE_TEST_SUITE_P(
    Ends, KapRunTracePairTest,
    testing::Values(PairCase{"Written", 0, "", false, 0, false, 0},
                    PairCase{"TraceOutgrowsTheLimit", 64, "", false, 0, false, 53},
                    PairCase{"StagedScriptCannotBeMade", 0, "mkdir -p f.perf.data.script_/in-the-way", false, 0, false,
                             236},
                    PairCase{"FolderNotWritable", 0, "chmod a-w .", true, 0, false, 41},
                    PairCase{"InterruptDuringSetUp", 0, "", false, SIGINT, true, 66},
                    PairCase{"TerminationDuringSetUp", 0, "", false, SIGTERM, true, 66},
                    PairCase{"InterruptWhileWritten", 0, "", false, SIGINT, false, 0},
                    PairCase{"TerminationWhileWritten", 0, "", false, SIGTERM, false, 0},
                    PairCase{"HangUpWhileWritten", 0, "", false, SIGHUP, false, 0},
                    PairCase{"FileSizeSignalWhileWritten", 0, "", false, SIGXFSZ, false, 0}),
    CaseName());

// A trace and perf-script pair that cannot be put in place fails the run
// with one line that names the file that could not be made or replaced, and
// why; the earlier pair stays byte for byte, and nothing staged stays
// beside it. The folder the pair goes to may be one where others' files
// cannot be replaced (the sticky bit: a file of another user there is not
// replaced by a run without root's overrides), so that only the swap of
// the earlier script, or only the trace's move after the script's swap,
// fails.
struct PublishFailureCase {
    const char* name;
    const char* prepare;   // a shell command run in the session folder once the earlier pair is in pub/
    bool withoutOverride;  // the run lacks root's overrides of permission bits and of the sticky bit
    int status;
    const char* said;
};

void PrintTo(const PublishFailureCase& c, std::ostream* os) { *os << c.name; }

class KapRunPublishFailureTest : public KapRunEndTest, public testing::WithParamInterface<PublishFailureCase> {};

TEST_P(KapRunPublishFailureTest, NamesTheFileAndKeepsTheEarlierPair) {
    const PublishFailureCase& c = GetParam();
    hxtest::FakeTree(m_dir).addDir("tmp");
    hxtest::FakeTree(m_dir).addDir("pub");
    m_env += " TMPDIR='" + m_dir + "/tmp'";
    const std::string args = "-start -d 1 -ec INST_RETIRED.ANY -perf-script event,ip -out pub/f";
    ASSERT_EQ(run(args).status, 0);
    const std::string trace = file("pub/f.qd7"), script = file("pub/f.perf.data.script");
    ASSERT_FALSE(trace.empty());
    ASSERT_FALSE(script.empty());
    ASSERT_EQ(capture("cd '" + m_dir + "' && " + c.prepare).status, 0);
    const std::string unprivileged = c.withoutOverride ? "setpriv --bounding-set=-dac_override,-fowner "
                                                         "--inh-caps=-dac_override,-fowner "
                                                       : "";
    const Result r = capture(inSession() + " " + unprivileged + "'" HX_KAPRUN "' " + args + " 2>&1");
    capture("cd '" + m_dir + "' && chown -R root pub && chmod -R u+rwx pub");
    EXPECT_EQ(r.status, c.status) << r.out;
    EXPECT_EQ(r.out.rfind(c.said, 0), 0u) << r.out;
    const std::hash<std::string> sum;
    EXPECT_EQ(sum(file("pub/f.qd7")), sum(trace)) << "the earlier trace changed";
    if (std::filesystem::is_regular_file(m_dir + "/pub/f.perf.data.script")) {
        EXPECT_EQ(sum(file("pub/f.perf.data.script")), sum(script)) << "the earlier script changed";
    }
    // Nothing staged stays but the folders in the way.
    for (const auto& e : std::filesystem::directory_iterator(m_dir + "/pub")) {
        EXPECT_TRUE(e.path().filename().string().back() != '_' || e.is_directory()) << "staged file " << e.path();
    }
    EXPECT_FALSE(temporaryDirectoryExists());
}

INSTANTIATE_TEST_SUITE_P(
    Files, KapRunPublishFailureTest,
    testing::Values(
        PublishFailureCase{"FolderUnderTheScriptsName", "rm pub/f.perf.data.script && mkdir pub/f.perf.data.script",
                           false, 44, "Unable to create pub/f.perf.data.script: Is a directory\n"},
        PublishFailureCase{"EarlierScriptCannotBeReplaced",
                           "chown nobody pub pub/f.perf.data.script && chmod 1777 pub", true, 44,
                           "Unable to create pub/f.perf.data.script: Operation not permitted\n"},
        PublishFailureCase{"OnlyTheTracesMoveFails", "chown nobody pub pub/f.qd7 && chmod 1777 pub && chmod 666 pub/f.qd7",
                           true, 44, "Unable to create pub/f.qd7: Operation not permitted\n"},
        // A step that cannot make its staged file gives the code's text and
        // the step's line (libqdrw has no text for the perf-script's 236).
        PublishFailureCase{"StagedScriptCannotBeMade", "mkdir -p pub/f.perf.data.script_/in-the-way", false, 236,
                           "QDRW_error_string failed\n"
                           "qd5gen_Generate_Perf_Script_Data returned error \"\"\n"
                           "ERROR: The perf-script file could not be written.\n"},
        PublishFailureCase{"StagedTraceCannotBeMade", "mkdir -p pub/f.qd7_/in-the-way", false, 44,
                           "QDRW_error_string returned error \"the file cannot be opened\"\n"
                           "QDRW_open returned error \"the file cannot be opened\"\n"
                           "ERROR: A file cannot be opened.\n"}),
    CaseName());

// A stop that comes while the control thread is still starting the
// collection (the wall-clock stream takes its first time stamp slowly here)
// ends the collection only once the thread is done: nothing the thread
// started outlives the run, and the trace is written.
TEST_F(KapRunTest, StopWhileTheCollectionStartsEndsItCleanly) {
    useProfile(R"({"delays": {"Get_Time_Stamp": 600}})");
    hxtest::FakeTree(m_dir).addDir("tmp");
    m_env += " TMPDIR='" + m_dir + "/tmp'";
    pid_t collector = -1;
    const bool running = startCollection("-start -d 0 -ec INST_RETIRED.ANY -out s", collector);
    if (running) ::kill(collector, SIGINT);
    const int status = endOf(collector);
    ASSERT_TRUE(running) << "the collection never reached the running state";
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << "\n" << file("collector.out");
    EXPECT_EQ(streamLine("s.qd7", 0).rfind("stream 0: ", 0), 0u);
    // The wall-clock stream the thread started was stopped and went into the trace.
    EXPECT_GT(records("s.qd7", 1), 0u) << dump("s.qd7");
    EXPECT_TRUE(std::filesystem::is_empty(m_dir + "/tmp")) << "the run's temporary directory stayed";
}

// An interrupt belongs to the request it came in: a host's next request in
// the same process runs as if none had come.
TEST_F(KapRunInterruptTest, NextRequestOfTheProcessIsNotCancelled) {
    useProfile(R"({"delays": {"Get_Drv_Setup_Info": 1500}})");
    hxtest::FakeTree(m_dir).addDir("tmp");
    m_env += " TMPDIR='" + m_dir + "/tmp'";
    const pid_t host = spawnProgram(HX_KAP_REQUEST_SEQUENCE, "-dry-run -ec INST_RETIRED.ANY -- "
                                                             "-start -d 1 -ec INST_RETIRED.ANY -out second");
    const bool reached = host > 0 && waitForTemporaryDirectory();
    if (reached) {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        ::kill(host, SIGINT);
    }
    const int status = endOf(host);
    ASSERT_TRUE(reached) << file("collector.out");
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << "\n" << file("collector.out");
    EXPECT_NE(file("collector.out").find("status 0, application exit 0\nstatus 0, application exit 0\n"),
              std::string::npos)
        << file("collector.out");
    EXPECT_EQ(streamLine("second.qd7", 0).rfind("stream 0: ", 0), 0u);
}

// A TMPDIR that names no folder fails the run with the one message that
// says why, not also with a shortage of memory that there was not.
TEST_F(KapRunTest, MissingTemporaryFolderIsTheOneError) {
    m_env += " TMPDIR='" + m_dir + "/absent'";
    const Result r = run("-start -d 1 -ec INST_RETIRED.ANY -out t", true);
    EXPECT_NE(r.status, 0);
    const std::string said = "Unable to create the run's temporary directory";
    EXPECT_NE(r.out.find(said), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find(said), r.out.rfind(said)) << r.out;
    EXPECT_EQ(r.out.find("ERROR: Out of memory."), std::string::npos) << r.out;
    EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 1) << r.out;
    EXPECT_FALSE(std::filesystem::exists(m_dir + "/t.qd7"));
}

// A CPU's buffer that fills drops the further samples, and the run says so
// as a driver reports lost samples: one warning per CPU with the samples
// dropped and captured. The machine samples 1,000 times a second into
// buffers of 500 samples.
TEST_F(KapRunTest, FullSampleBuffersReportTheSamplesDropped) {
    useProfile(R"({"buffer_samples": 500})");
    const Result r = run("-start -d 1 -ec INST_RETIRED.ANY -out t", true);
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(records("t.qd7", 0), c_cpus * 500u) << dump("t.qd7");
    for (int cpu = 0; cpu < c_cpus; ++cpu) {
        const std::string tail = " samples were captured on CPU" + std::to_string(cpu) + " on OS0\n";
        const size_t at = r.out.find(tail);
        ASSERT_NE(at, std::string::npos) << r.out;
        const size_t line = r.out.rfind("WARNING: ", at);
        unsigned dropped = 0, captured = 0;
        ASSERT_EQ(std::sscanf(r.out.c_str() + line, "WARNING: %u samples were dropped and %u", &dropped, &captured), 2)
            << r.out;
        EXPECT_EQ(captured, 500u);
        // About 500 of the second's 1,000 samples; more on a slow machine.
        EXPECT_GE(dropped, 400u) << r.out;
    }
}

// Warnings of full sample buffers name only the CPUs that sampled, each with
// its own figures: what its buffer kept is what the trace holds of it, and
// kept and dropped together are what it sampled in the run's second or so
// (1,000 a second: every CPU samples the same moments, so they drop alike).
// The drop record has room for 20 CPUs.
struct DropCase {
    const char* name;
    const char* profile;
    const char* mask;  // -cm, or ""
    size_t sampling;   // CPUs that sample
    std::vector<int> warned;
};

class KapRunDropTest : public KapRunTest, public testing::WithParamInterface<DropCase> {};

TEST_P(KapRunDropTest, WarningsNameTheSamplingCpusWithTheirOwnFigures) {
    const DropCase& c = GetParam();
    useProfile(c.profile);
    const auto started = std::chrono::steady_clock::now();
    const Result r = run(std::string("-start -d 1 -ec INST_RETIRED.ANY ") + c.mask + " -out t", true);
    const double seconds = secondsSince(started);
    ASSERT_EQ(r.status, 0) << r.out;
    // The trace's records per CPU (the CPU number is the record's second word).
    const SampleStream stream = sampleStream("t.qd7");
    ASSERT_EQ(stream.sizes.size(), 1u);
    std::map<uint32_t, uint64_t> perCpu;
    for (size_t at = 0; at + stream.sizes[0] <= stream.bytes.size(); at += stream.sizes[0]) {
        uint32_t cpu = 0;
        std::memcpy(&cpu, stream.bytes.data() + at + 4, 4);
        ++perCpu[cpu];
    }
    std::vector<int> warned;
    unsigned firstDropped = 0;
    std::istringstream lines(r.out);
    std::string line;
    while (std::getline(lines, line)) {
        unsigned dropped = 0, captured = 0, cpu = 0, os = 0;
        if (std::sscanf(line.c_str(), "WARNING: %u samples were dropped and %u samples were captured on CPU%u on OS%u",
                        &dropped, &captured, &cpu, &os) != 4) {
            continue;
        }
        warned.push_back(static_cast<int>(cpu));
        EXPECT_EQ(captured, 500u) << line;
        EXPECT_EQ(captured, perCpu[cpu]) << line;
        if (warned.size() == 1) firstDropped = dropped;
        EXPECT_EQ(dropped, firstDropped) << line;
        EXPECT_GE(captured + dropped, 1000u) << line;
        EXPECT_LE(captured + dropped, c_samplesPerSecond * seconds + 1) << line << " in " << seconds << " s";
    }
    EXPECT_EQ(warned, c.warned) << r.out;
    for (const auto& [cpu, count] : perCpu) {
        EXPECT_EQ(count, 500u) << "CPU " << cpu;
    }
    EXPECT_EQ(perCpu.size(), c.sampling);
}

INSTANTIATE_TEST_SUITE_P(
    Masks, KapRunDropTest,
    testing::Values(DropCase{"AllCpus", R"({"buffer_samples": 500})", "", 4, {0, 1, 2, 3}},
                    DropCase{"FirstTwo", R"({"buffer_samples": 500})", "-cm 0,1", 2, {0, 1}},
                    DropCase{"OneInTheMiddle", R"({"buffer_samples": 500})", "-cm 2", 1, {2}},
                    DropCase{"Apart", R"({"buffer_samples": 500})", "-cm 1,3", 2, {1, 3}},
                    DropCase{"TwentyFourCpus",
                             R"({"buffer_samples": 500, "cpus": 24})",
                             "",
                             24,
                             {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19}},
                    DropCase{"TwentyFourCpusMasked", R"({"buffer_samples": 500, "cpus": 24})", "-cm 5,21,23", 3,
                             {5, 21, 23}}),
    CaseName());

// Paused time drops nothing: a CPU's samples kept and dropped are at most
// what it sampled while running (one more per running span, as each starts
// with a sample), here in two spans around a pause of half a second.
TEST_F(KapRunTest, PausedTimeDropsNoSamples) {
    useProfile(R"({"buffer_samples": 500})");
    const auto spawned = std::chrono::steady_clock::now();
    pid_t collector = -1;
    const bool running = startCollection("-start -cp -ec INST_RETIRED.ANY -cm 1,2 -out p", collector);
    std::this_thread::sleep_for(std::chrono::milliseconds(800));
    const Result pause = run("-pause", true);
    const double beforePause = secondsSince(spawned);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const auto resumed = std::chrono::steady_clock::now();
    const Result resume = run("-resume", true);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const Result stop = run("-stop", true);
    const int status = endOf(collector);
    const double unpaused = beforePause + secondsSince(resumed);
    ASSERT_TRUE(running) << "the collection never reached the running state";
    EXPECT_EQ(pause.status, 0) << pause.out;
    EXPECT_EQ(resume.status, 0) << resume.out;
    EXPECT_EQ(stop.status, 0) << stop.out;
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    const std::string out = file("collector.out");
    std::vector<unsigned> cpus;
    std::istringstream lines(out);
    std::string line;
    while (std::getline(lines, line)) {
        unsigned dropped = 0, captured = 0, cpu = 0;
        if (std::sscanf(line.c_str(), "WARNING: %u samples were dropped and %u samples were captured on CPU%u", &dropped,
                        &captured, &cpu) != 3) {
            continue;
        }
        cpus.push_back(cpu);
        EXPECT_EQ(captured, 500u) << line;
        EXPECT_LE(captured + dropped, c_samplesPerSecond * unpaused + 2) << line << " in " << unpaused << " s unpaused";
    }
    EXPECT_EQ(cpus, (std::vector<unsigned>{1, 2})) << out;
    EXPECT_EQ(records("p.qd7", 0), 2 * 500u);
}

// An application that cannot be launched fails its request with 31, as the
// control thread reports it, whatever it is that cannot be run.
struct LaunchCase {
    const char* name;
    const char* application;
    const char* osError;
};

class KapRunLaunchTest : public KapRunTest, public testing::WithParamInterface<LaunchCase> {};

TEST_P(KapRunLaunchTest, FailedLaunchFailsTheRequest) {
    const LaunchCase& c = GetParam();
    const Result r = run(std::string("-start -ec INST_RETIRED.ANY -app ") + c.application + " -out a", true);
    EXPECT_EQ(r.status, 31) << r.out;
    EXPECT_NE(r.out.find(std::string("Application launch failed\nOS reported error: ") + c.osError + "\n"),
              std::string::npos)
        << r.out;
    EXPECT_FALSE(std::filesystem::exists(m_dir + "/sim/state"));
}

TEST_F(KapRunTest, FailedLaunchOfTheFirstRequestIsNotTheNextOnes) {
    const Result both = runInOneProcess("-start -ec INST_RETIRED.ANY -app /nonexistent/prog -out first -- "
                                        "-start -ec INST_RETIRED.ANY -app /bin/true -out second");
    EXPECT_NE(both.out.find("status 31, application exit 0\nstatus 0, application exit 0\n"), std::string::npos)
        << both.out;
}

INSTANTIATE_TEST_SUITE_P(
    Applications, KapRunLaunchTest,
    testing::Values(LaunchCase{"Missing", "/nonexistent/prog", "0x2"}, LaunchCase{"NotExecutable", "/etc/passwd", "0xd"},
                    LaunchCase{"ADirectory", "/", "0xd"}),
    CaseName());

// A run option whose value the run cannot use is refused by name, before
// anything is collected.
struct WrongValueCase {
    const char* name;
    const char* options;
    int status;
    const char* message;
};

class KapRunWrongValueTest : public KapRunTest, public testing::WithParamInterface<WrongValueCase> {};

TEST_P(KapRunWrongValueTest, IsRefusedByName) {
    const WrongValueCase& c = GetParam();
    const Result r = run(std::string("-start -d 1 -ec INST_RETIRED.ANY ") + c.options + " -out w", true);
    EXPECT_EQ(r.status, c.status) << r.out;
    EXPECT_NE(r.out.find(c.message), std::string::npos) << r.out;
    EXPECT_FALSE(std::filesystem::exists(m_dir + "/w.qd7"));
}

INSTANTIATE_TEST_SUITE_P(
    Options, KapRunWrongValueTest,
    testing::Values(
        WrongValueCase{"EmptyCpuMask", "-cm ,", 41, "Error: the CPU mask \",\" names no CPU.\n"},
        WrongValueCase{"CountingTfactorOf16", "-ebc tfactor=16", 41, "Error: invalid tfactor value!\n"},
        WrongValueCase{"UnknownPStateTrigger", "-p-state trigger=NOSUCH", 41,
                       "ERROR: The p-state trigger NOSUCH is not one of the collection's events\n"},
        WrongValueCase{"LbrSeparatorsOnly", "-lbr :", 41, "Error: Invalid lbr collector name: :\n"},
        WrongValueCase{"OutputDirectoryMissing", "-out /nonexistent/dir/x", 41,
                       "Error: Cannot create output file -- The file directory does not exist,  or the directory is "
                       "not writable\n"}),
    CaseName());

// An -out that cannot be written is refused by the option pass (41, with
// the one line that says why and nothing else), before anything runs: no
// driver session starts and no temporary folder is made. A folder under the
// trace's name is such an -out. An -out of an options file is checked as
// one of the command line.
struct OutputRefusalCase {
    const char* name;
    const char* prepare;   // a shell command run first in the session folder
    const char* out;       // the -out argument
    bool withoutOverride;  // the run lacks root's override of permission bits
    const char* said;
};

void PrintTo(const OutputRefusalCase& c, std::ostream* os) { *os << c.name; }

class KapRunOutputRefusalTest : public KapRunTest,
                                public testing::WithParamInterface<std::tuple<OutputRefusalCase, bool>> {};

TEST_P(KapRunOutputRefusalTest, IsAnOptionErrorBeforeAnythingRuns) {
    const auto& [c, inOptionsFile] = GetParam();
    hxtest::FakeTree(m_dir).addDir("tmp");
    m_env += " TMPDIR='" + m_dir + "/tmp'";
    ASSERT_EQ(capture("cd '" + m_dir + "' && " + c.prepare).status, 0);
    const std::string options = std::string("-d 2 -ec INST_RETIRED.ANY -out ") + c.out;
    if (inOptionsFile) hxtest::FakeTree(m_dir).addFile("options.txt", options + "\n");
    kaptest::FolderEvents session(m_dir + "/sim"), temporary(m_dir + "/tmp");
    ASSERT_TRUE(session.watching() && temporary.watching());
    const std::string unprivileged =
        c.withoutOverride ? "setpriv --bounding-set=-dac_override --inh-caps=-dac_override " : "";
    const Result r = capture(inSession() + " " + unprivileged + "'" HX_KAPRUN "' -start " +
                             (inOptionsFile ? "-of options.txt" : options) + " 2>&1");
    capture("chmod -R u+rwx '" + m_dir + "'");
    EXPECT_EQ(r.status, 41) << r.out;
    EXPECT_EQ(r.out, c.said);
    EXPECT_EQ(session.on("state"), "") << "a driver session started";
    EXPECT_TRUE(std::filesystem::is_empty(m_dir + "/sim"));
    EXPECT_TRUE(std::filesystem::is_empty(m_dir + "/tmp")) << "a temporary folder was made";
}

INSTANTIATE_TEST_SUITE_P(
    Outputs, KapRunOutputRefusalTest,
    testing::Combine(testing::Values(
        OutputRefusalCase{"FolderUnderTheName", "mkdir k.qd7", "k", false,
                          "Error: Cannot create output file -- The file already exists, but cannot be overwirten.\n"},
        OutputRefusalCase{"FolderNamedWithItsExtension", "mkdir k.qd7", "k.qd7", false,
                          "Error: Cannot create output file -- The file already exists, but cannot be overwirten.\n"},
        OutputRefusalCase{"EarlierTraceNotWritable", "echo earlier >k.qd7 && chmod a-w k.qd7", "k", true,
                          "Error: Cannot create output file -- The file already exists, but cannot be overwirten.\n"},
        OutputRefusalCase{"FolderNotWritable", "mkdir sub && chmod a-w sub", "sub/k", true,
                          "Error: Cannot create output file -- The file directory does not exist,  or the directory "
                          "is not writable\n"},
        OutputRefusalCase{"FolderMissing", "true", "missing/k", false,
                          "Error: Cannot create output file -- The file directory does not exist,  or the directory "
                          "is not writable\n"}),
                     testing::Bool()),
    [](const testing::TestParamInfo<std::tuple<OutputRefusalCase, bool>>& info) {
        return std::string(std::get<0>(info.param).name) + (std::get<1>(info.param) ? "InOptionsFile" : "");
    });

TEST_F(KapRunTest, PStateTriggerAmongTheEventsRuns) {
    const Result r = run("-start -d 1 -ec INST_RETIRED.ANY -p-state trigger=INST_RETIRED.ANY -out p", true);
    EXPECT_EQ(r.status, 0) << r.out;
}

// The p-state trigger may name any event the run holds: listed, default, or
// added by the event library (the trigger of the P-state run or of event
// multiplexing). Anything else, an event of another run or no event at all,
// is refused before anything is collected.
struct PStateTriggerCase {
    const char* name;
    const char* options;
    int status;
    const char* events;  // the trace's event count; null when there is no trace
};

class KapRunPStateTriggerTest : public KapRunTest, public testing::WithParamInterface<PStateTriggerCase> {};

TEST_P(KapRunPStateTriggerTest, NamesOneOfTheRunsEvents) {
    const PStateTriggerCase& c = GetParam();
    const Result r = run(std::string("-start -d 1 ") + c.options + " -out p", true);
    EXPECT_EQ(r.status, c.status) << r.out;
    if (c.events == nullptr) {
        EXPECT_NE(r.out.find("is not one of the collection's events\n"), std::string::npos) << r.out;
        EXPECT_FALSE(std::filesystem::exists(m_dir + "/p.qd7"));
        return;
    }
    EXPECT_NE(dump("p.qd7").find(std::string("  events: ") + c.events + ", "), std::string::npos) << dump("p.qd7");
}

INSTANTIATE_TEST_SUITE_P(
    Triggers, KapRunPStateTriggerTest,
    testing::Values(
        PStateTriggerCase{"ListedWithModifiers", "-ec INST_RETIRED.ANY:sa=2000003 -p-state trigger=INST_RETIRED.ANY",
                          0, "1"},
        PStateTriggerCase{"Default", "-p-state trigger=CPU_CLK_UNHALTED.THREAD", 0, "2"},
        PStateTriggerCase{"AddedTrigger", "-ec BR_INST_RETIRED.ALL_BRANCHES -p-state trigger=INST_RETIRED.ANY", 0,
                          "2"},
        PStateTriggerCase{"AddedMultiplexingTrigger",
                          "-em trigger=CPU_CLK_UNHALTED.THREAD_P -p-state trigger=CPU_CLK_UNHALTED.THREAD_P", 0, "3"},
        PStateTriggerCase{"EventOfAnotherRun",
                          "-ec BR_INST_RETIRED.ALL_BRANCHES -em trigger=CPU_CLK_UNHALTED.THREAD_P "
                          "-p-state trigger=INST_RETIRED.ANY",
                          41, nullptr},
        PStateTriggerCase{"NoEventAtAll", "-ec BR_INST_RETIRED.ALL_BRANCHES -p-state trigger=NOSUCH", 41, nullptr}),
    CaseName());

// On a machine with architectural PEBS, an event with memory information
// (load latency) samples with adaptive PEBS records: its record is described
// with the basic, memory and register groups its PEBS configuration asks
// for, not with the latency group alone, and the driver writes records of
// that size. A precise event without memory information has none of them.
struct AdaptivePebsCase {
    const char* name;
    const char* events;
    bool groups;
    const char* recordSize;
};

class KapRunAdaptivePebsTest : public KapRunTest, public testing::WithParamInterface<AdaptivePebsCase> {};

TEST_P(KapRunAdaptivePebsTest, RecordsAreDescribedWithTheGroupsAskedFor) {
    const AdaptivePebsCase& c = GetParam();
    useProfile(R"({"arch_pebs_groups": "0x181"})");
    const Result r = run(std::string("-start -d 1 -ec ") + c.events + " -out t", true);
    ASSERT_EQ(r.status, 0) << r.out;
    const std::string d = shape("t.qd7");
    EXPECT_EQ(d.find("type=20 sub_type=757 name=\"HEADER\"") != std::string::npos, c.groups) << d;
    EXPECT_EQ(d.find("type=26 sub_type=126 name=\"PEBS Data Linear Addr\"") != std::string::npos, c.groups) << d;
    EXPECT_EQ(d.find("type=20 sub_type=758") != std::string::npos, c.groups) << d;
    // The latency group's own stack-pointer field is not among them.
    EXPECT_EQ(d.find("type=26 sub_type=116"), std::string::npos) << d;
    EXPECT_NE(d.find(std::string("stream 0: sections 0 1 2 4, record size ") + c.recordSize + "\n"), std::string::npos)
        << d;
}

INSTANTIATE_TEST_SUITE_P(
    Events, KapRunAdaptivePebsTest,
    // 48 bytes of head; 40 basic, 48 memory (with the data source) and 152
    // register bytes.
    testing::Values(AdaptivePebsCase{"LoadLatency", "MEM_TRANS_RETIRED.LOAD_LATENCY", true, "280"},
                    AdaptivePebsCase{"LoadLatencyBesideAnotherEvent",
                                     "MEM_TRANS_RETIRED.LOAD_LATENCY,BR_INST_RETIRED.ALL_BRANCHES", true, "280"},
                    AdaptivePebsCase{"PreciseBranches", "BR_INST_RETIRED.ALL_BRANCHES:precise=yes", false, "48"}),
    CaseName());

// Branch records through PEBS with an LBR filter set up (by name or by the
// capture mode) sample from the start: nothing of the filter asks the run to
// start paused, which would end it without a trace.
struct PebsLbrFilterCase {
    const char* name;
    const char* lbr;
};

class KapRunPebsLbrFilterTest : public KapRunTest, public testing::WithParamInterface<PebsLbrFilterCase> {};

TEST_P(KapRunPebsLbrFilterTest, RunIsNotStartedPaused) {
    useProfile(R"({"arch_pebs_groups": "0x181"})");
    const Result r =
        run(std::string("-start -d 1 -ec BR_INST_RETIRED.ALL_BRANCHES:precise=yes -apc lbr ") + GetParam().lbr + " -out t",
            true);
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(r.out.find("started paused"), std::string::npos) << r.out;
    EXPECT_GT(records("t.qd7", 0), 0u) << dump("t.qd7");
}

INSTANTIATE_TEST_SUITE_P(Filters, KapRunPebsLbrFilterTest,
                         testing::Values(PebsLbrFilterCase{"FilterByName", "-lbr-filter JCC"},
                                         PebsLbrFilterCase{"CaptureMode", "-lbr near_call"}),
                         CaseName());

// Call stacks through the LBRs for any event: a fixed-counter event
// clears the freeze-on-interrupt bit of the debug control as a
// general-purpose event does, and its samples carry the call-stack fields
// (16 per event). A capture that is not a call stack asks for none.
struct CallStackCase {
    const char* name;
    const char* events;
    const char* capture;
    size_t fields;
    const char* debugControl;
};

class KapRunCallStackTest : public KapRunTest, public testing::WithParamInterface<CallStackCase> {};

TEST_P(KapRunCallStackTest, SamplesCarryTheCallStackAskedFor) {
    const CallStackCase& c = GetParam();
    const std::string options = std::string("-ec ") + c.events + " -lbr " + c.capture;
    const Result dry = run("-dry-run " + options, true);
    ASSERT_EQ(dry.status, 0) << dry.out;
    EXPECT_NE(dry.out.find(std::string("reg_id         = 1d9\treg_value      = ") + c.debugControl + "\n"),
              std::string::npos)
        << dry.out;
    const Result r = run("-start -d 1 " + options + " -out t", true);
    ASSERT_EQ(r.status, 0) << r.out;
    const std::string d = shape("t.qd7");
    size_t fields = 0;
    for (size_t at = d.find("sub_type=153 "); at != std::string::npos; at = d.find("sub_type=153 ", at + 1)) ++fields;
    EXPECT_EQ(fields, c.fields) << d;
    EXPECT_GT(records("t.qd7", 0), 0u) << dump("t.qd7");
}

INSTANTIATE_TEST_SUITE_P(
    Captures, KapRunCallStackTest,
    // Debug control: bits 11 (freeze on interrupt) and 12; a call stack clears 11.
    testing::Values(CallStackCase{"FixedCounterEvent", "INST_RETIRED.ANY", "call_stack", 16, "1000"},
                    CallStackCase{"GeneralPurposeEvent", "BR_INST_RETIRED.ALL_BRANCHES", "call_stack", 16, "1000"},
                    // Each event's samples are described on their own.
                    CallStackCase{"BothKinds", "INST_RETIRED.ANY,BR_INST_RETIRED.ALL_BRANCHES", "call_stack", 32,
                                  "1000"},
                    CallStackCase{"FixedCounterEventNearCalls", "INST_RETIRED.ANY", "near_call", 0, "1800"}),
    CaseName());

// A host that runs several requests in one process gets from each the trace
// a fresh process gets: nothing of one request's programming stays for the
// next.
struct SequenceCase {
    const char* name;
    const char* profile;
    const char* first;
    const char* second;
};

class KapRunSequenceTest : public KapRunTest, public testing::WithParamInterface<SequenceCase> {};

TEST_P(KapRunSequenceTest, SecondRequestGetsTheTraceOfAFreshProcess) {
    const SequenceCase& c = GetParam();
    useProfile(c.profile);
    const Result both = runInOneProcess(std::string(c.first) + " -out first -- " + c.second + " -out second");
    ASSERT_EQ(both.status, 0) << both.out;
    const std::string statuses = "status 0, application exit 0\nstatus 0, application exit 0\n";
    EXPECT_EQ(both.out.find(statuses), both.out.size() - statuses.size()) << both.out;
    const Result fresh = run(std::string(c.second) + " -out fresh", true);
    ASSERT_EQ(fresh.status, 0) << fresh.out;
    const std::string expected = shape("fresh.qd7");
    ASSERT_FALSE(expected.empty());
    EXPECT_EQ(shape("second.qd7"), expected);
}

// The exit status of one request's application is not the next request's.
TEST_F(KapRunTest, ApplicationExitStatusBelongsToItsRequest) {
    const Result both = runInOneProcess(R"(-start -ec INST_RETIRED.ANY -app /bin/sh -args '-c "exit 3"' -out first -- )"
                                        "-start -d 1 -ec INST_RETIRED.ANY -out second");
    EXPECT_EQ(both.status, 0) << both.out;
    EXPECT_NE(both.out.find("status 0, application exit 3\nstatus 0, application exit 0\n"), std::string::npos)
        << both.out;
}

INSTANTIATE_TEST_SUITE_P(
    Pairs, KapRunSequenceTest,
    testing::Values(
        // Timer-read uncore counts add a stream that interrupt-read ones do not have.
        SequenceCase{"TimerReadThenInterruptReadUncore", c_uncoreMachine,
                     "-start -d 1 -ec INST_RETIRED.ANY,UNC_CMS_CLOCKTICKS",
                     "-start -d 1 -ebc -ec INST_RETIRED.ANY,UNC_CMS_CLOCKTICKS:intread"},
        // A dry run programs as a run does, and leaves nothing either.
        SequenceCase{"DryRunOfTimerReadThenInterruptReadUncore", c_uncoreMachine,
                     "-dry-run -ec INST_RETIRED.ANY,UNC_CMS_CLOCKTICKS",
                     "-start -d 1 -ebc -ec INST_RETIRED.ANY,UNC_CMS_CLOCKTICKS:intread"},
        // Two groups on one counter, then a list that fits one group.
        SequenceCase{"TwoGroupsThenOne", R"({"gp_counters": 1})",
                     "-start -d 1 -ebc -ec BR_INST_RETIRED.ALL_BRANCHES,MEM_LOAD_RETIRED.L1_MISS",
                     "-start -d 1 -ebc -ec BR_INST_RETIRED.ALL_BRANCHES"},
        // Two uncore groups (three events on two counters), then one: the
        // driver gets the second request's own uncore group count.
        SequenceCase{"TwoUncoreGroupsThenOne", c_uncoreMachine,
                     "-start -d 1 -ec INST_RETIRED.ANY,UNC_CMS_TOR_INSERTS.IA,UNC_CMS_TOR_INSERTS.IA:e=1,"
                     "UNC_CMS_TOR_INSERTS.IA:t=1",
                     "-start -d 1 -ec INST_RETIRED.ANY,UNC_CMS_CLOCKTICKS"},
        // An event with memory information switches adaptive PEBS records on
        // for its request only.
        SequenceCase{"AdaptivePebsThenPreciseBranches", R"({"arch_pebs_groups": "0x181"})",
                     "-start -d 1 -ec MEM_TRANS_RETIRED.LOAD_LATENCY",
                     "-start -d 1 -ec BR_INST_RETIRED.ALL_BRANCHES:precise=yes"}),
    CaseName());

// Paused time is not sampled: the samples of each CPU fit in the time the
// collection can have run unpaused (one more for the sample of the start).
TEST_F(KapRunTest, APausedCollectionTakesNoSamples) {
    const auto spawned = std::chrono::steady_clock::now();
    pid_t collector = -1;
    const bool running = startCollection("-start -cp -ec INST_RETIRED.ANY -out p", collector);
    const Result pause = run("-pause", true);
    const double beforePause = secondsSince(spawned);  // the pause has taken effect
    std::this_thread::sleep_for(std::chrono::milliseconds(500));  // held paused
    const auto resumed = std::chrono::steady_clock::now();
    const Result resume = run("-resume", true);
    const Result stop = run("-stop", true);
    const int status = endOf(collector);
    const double unpaused = beforePause + secondsSince(resumed);
    ASSERT_TRUE(running) << "the collection never reached the running state";
    EXPECT_EQ(pause.status, 0) << pause.out;
    EXPECT_EQ(resume.status, 0) << resume.out;
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    const uint64_t samples = records("p.qd7", 0);
    EXPECT_GT(samples, 0u);
    EXPECT_LE(samples / c_cpus, c_samplesPerSecond * unpaused + 1) << samples << " in " << unpaused << " s unpaused";
}

// The start delay (-sd) is paused time: the collection is paused during it,
// and a stop within it leaves at most the start's sample of each CPU.
TEST_F(KapRunTest, TheStartDelayIsNotSampled) {
    const pid_t collector = spawn("-start -cp -sd 1 -ec INST_RETIRED.ANY -out s");
    const bool paused = waitForState(" 3\n");
    const auto seenPaused = std::chrono::steady_clock::now();
    const Result stop = run("-stop", true);
    const int status = endOf(collector);
    const double sinceDelay = secondsSince(seenPaused);
    ASSERT_TRUE(paused) << "the collection never paused for its delay: " << file("collector.out");
    EXPECT_EQ(stop.status, 0) << stop.out;
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    const uint64_t samples = records("s.qd7", 0);
    EXPECT_LE(samples / c_cpus, c_samplesPerSecond * sinceDelay + 1) << samples << " in " << sinceDelay << " s";
}

// A start paused with -sp is paused time until it is resumed: the driver
// starts sampling paused, the pause is said once, and a stop after the
// resume leaves at most the samples of the time since the resume (and the
// start's) on each CPU.
TEST_F(KapRunTest, APausedStartIsNotSampledUntilItIsResumed) {
    const pid_t collector = spawn("-start -cp -sp -ec INST_RETIRED.ANY -out p");
    const bool paused = waitForState(" 3\n");
    std::this_thread::sleep_for(std::chrono::milliseconds(500));  // held paused
    const auto resumed = std::chrono::steady_clock::now();
    const Result resume = run("-resume", true);
    const Result stop = run("-stop", true);
    const int status = endOf(collector);
    const double sinceResume = secondsSince(resumed);
    ASSERT_TRUE(paused) << "the collection never started paused: " << file("collector.out");
    EXPECT_EQ(resume.status, 0) << resume.out;
    EXPECT_EQ(stop.status, 0) << stop.out;
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    const std::string out = file("collector.out");
    const std::string said = "The sampling collection paused.\n";
    const size_t first = out.find(said);
    EXPECT_TRUE(first != std::string::npos && out.find(said, first + 1) == std::string::npos) << out;
    const uint64_t samples = records("p.qd7", 0);
    EXPECT_GT(samples, 0u);
    EXPECT_LE(samples / c_cpus, c_samplesPerSecond * sinceResume + 1) << samples << " in " << sinceResume << " s";
}

// Timer-read uncore counts are read once per uncore timer interval (-uem
// timer=, in ms) of the time the collection ran, not at the sample rate.
TEST_F(KapRunTest, UncoreRecordsFollowTheUncoreTimer) {
    useProfile(c_uncoreMachine);
    const auto spawned = std::chrono::steady_clock::now();
    const Result r = run("-start -d 1 -uem timer=100 -ec INST_RETIRED.ANY,UNC_CMS_CLOCKTICKS -out u", true);
    const double ran = secondsSince(spawned);
    ASSERT_EQ(r.status, 0) << r.out;
    const uint64_t reads = records("u.qd7", 1);  // one package
    EXPECT_GE(reads, 1u);
    EXPECT_LE(reads, ran * 1000 / 100) << reads << " in " << ran << " s";
}

// Run-control requests from other processes reach a running collection and
// are answered there; a cancel ends it without a trace.
TEST_F(KapRunTest, RunControlRequestsReachTheRunningCollection) {
    pid_t collector = -1;
    const bool running = startCollection("-start -cp -ec INST_RETIRED.ANY -out r", collector);
    struct Step {
        const char* request;
        const char* state;  // the simulated driver's state afterwards
    };
    const Step steps[] = {{"-pause", " 3\n"},  {"-resume", " 5\n"},       {"-flush", " 5\n"},
                          {"-mark", " 5\n"},   {"-mark-off", " 5\n"}};
    for (const Step& step : steps) {
        const Result r = run(step.request, true);
        EXPECT_EQ(r.status, 0) << step.request << ": " << r.out;
        EXPECT_NE(file("sim/state").find(step.state), std::string::npos) << step.request << ": " << file("sim/state");
    }
    const Result cancel = run("-cancel", true);
    const int status = endOf(collector);
    ASSERT_TRUE(running) << "the collection never reached the running state";
    EXPECT_EQ(cancel.status, 0) << cancel.out;
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 66) << status;
    const std::string said = file("collector.out");
    EXPECT_NE(said.find("The sampling collection paused.\nThe sampling collection resumed.\n"
                        "Buffers flushed successfully. Sampling continued.\n"),
              std::string::npos)
        << said;
    EXPECT_NE(said.find("ERROR: The sampling collection ended abnormally; no trace was written.\n"), std::string::npos)
        << said;
    EXPECT_TRUE(file("r.qd7").empty());
}

TEST_F(KapRunTest, StopWithoutACollectionSaysSo) {
    const Result r = run("-stop", true);
    EXPECT_EQ(r.status, 59);
    EXPECT_NE(r.out.find("Error: Unable to stop sampling. There is no sampling session in progress.\n"),
              std::string::npos)
        << r.out;
}

TEST_F(KapRunTest, DriverThatCannotBeOpenedEndsAStartButNotAListing) {
    useProfile(R"({"faults": {"Open_Driver": 5}})");
    const Result start = run("-start -d 1 -out t", true);
    EXPECT_EQ(start.status, 87);
    EXPECT_NE(start.out.find("ERROR: The sampling driver could not be opened, or gave no version, for request 1.\n"
                             "ERROR: The sampling driver cannot be opened.\n"),
              std::string::npos)
        << start.out;
    const Result listing = run("-el");
    EXPECT_EQ(listing.status, 0);
    EXPECT_NE(listing.out.find("INST_RETIRED.ANY\n"), std::string::npos);
    // Without a driver the banner has no driver configuration to tell.
    const Result banner = run("-version", true);
    EXPECT_EQ(banner.status, 0);
    EXPECT_NE(banner.out.find("Error retrieving KAP driver version\n"), std::string::npos) << banner.out;
    EXPECT_EQ(banner.out.find("Driver configs:"), std::string::npos) << banner.out;
}

// Every request that may use the driver reads the set-up information, even
// when the driver cannot be opened: the listing still learns the hypervisor,
// and its set-up record takes PEBS as usable.
TEST_F(KapRunTest, ListingWithoutADriverStillGetsASetUpRecord) {
    useProfile(R"({"faults": {"Open_Driver": 5}, "setup_bits": 0})");
    logToFile();
    EXPECT_EQ(run("-el").status, 0);
    const std::string log = file("log.txt");
    EXPECT_NE(log.find("SAMP_PARAMS_hypervisor_info 0\n"), std::string::npos) << log;
    EXPECT_NE(log.find("DRV_SETUP_INFO pebs_accessible 1\n"), std::string::npos) << log;
}

// Under a hypervisor of vendor 4 the set-up record takes the version its
// own query answers; other vendors, or a query that fails, keep 0.
struct HypervisorVersionCase {
    const char* name;
    const char* profile;
    const char* logged;
};

class KapRunHypervisorVersionTest : public KapRunTest, public testing::WithParamInterface<HypervisorVersionCase> {};

TEST_P(KapRunHypervisorVersionTest, VersionIsAskedOfVendorFourOnly) {
    useProfile(GetParam().profile);
    logToFile();
    EXPECT_EQ(run("-el").status, 0);
    EXPECT_NE(file("log.txt").find(GetParam().logged), std::string::npos) << file("log.txt");
}

INSTANTIATE_TEST_SUITE_P(
    Vendors, KapRunHypervisorVersionTest,
    testing::Values(HypervisorVersionCase{"VendorFour", R"({"setup_bits": "0x812", "hyperv_version": 10})",
                                          "DRV_SETUP_INFO vmm_version 10\n"},
                    HypervisorVersionCase{"VendorSix", R"({"setup_bits": "0x81a", "hyperv_version": 10})",
                                          "DRV_SETUP_INFO vmm_version 0\n"},
                    HypervisorVersionCase{"QueryFails",
                                          R"({"setup_bits": "0x812", "hyperv_version": 10,
                                              "faults": {"Get_HyperV_Version": 5}})",
                                          "DRV_SETUP_INFO vmm_version 0\n"}),
    CaseName());

// The PMU is held for the whole of a collection: a second start meanwhile is
// refused, saying why.
TEST_F(KapRunTest, StartWhileAnotherCollectionHoldsThePmuIsRefused) {
    pid_t collector = -1;
    const bool running = startCollection("-start -cp -ec INST_RETIRED.ANY -out first", collector);
    const Result second = run("-start -d 1 -ec INST_RETIRED.ANY -out second", true);
    const Result stop = run("-stop", true);
    endOf(collector);
    ASSERT_TRUE(running) << "the collection never reached the running state";
    EXPECT_EQ(second.status, 150) << second.out;
    EXPECT_EQ(second.out, "ERROR: The PMU could not be reserved; another collection may hold it.\n");
    EXPECT_EQ(stop.status, 0) << stop.out;
}

TEST_F(KapRunTest, UnreachableTargetEndsARemoteStartWithItsCode) {
    // The simulated driver's default machine has no remote target: opening one answers 87.
    const Result r = run("-start -d 1 -target-ip 127.0.0.1 -ec INST_RETIRED.ANY -out t", true);
    EXPECT_EQ(r.status, 87) << r.out;
    EXPECT_EQ(r.out, "ERROR: The remote target 127.0.0.1 cannot be reached.\n");
    EXPECT_TRUE(file("t.qd7").empty());
}

// A remote target of the simulated driver: its agent's OS entry names the
// system the trace describes.
constexpr const char* c_remoteTarget =
    R"({"remote_target": {"address": "10.1.2.3", "host_name": "target-7", "port": "50000", "cpu_id": [1, 2, 3], "flags": %FLAGS%,
        "reference_frequency": 2100000000, "os_text": "TargetOS 9.8-rt",
        "os": [{"os_id": 7, "sysname": "TargetOS", "release": "9.8-rt", "version": "#1 SMP"}],
        "threads": [{"pid": 4242, "tid": 4243, "name": "worker-1"}]}})";

std::string remoteProfile(const char* flags) {
    std::string profile = c_remoteTarget;
    profile.replace(profile.find("%FLAGS%"), 7, flags);
    return profile;
}

TEST_F(KapRunTest, RemoteTargetCollectionDescribesTheTarget) {
    useProfile(remoteProfile("0"));
    const Result r = run("-start -d 1 -target-ip 10.1.2.3 -target-port 50000 -ec INST_RETIRED.ANY -out t", true);
    ASSERT_EQ(r.status, 0) << r.out;
    const std::string d = dump("t.qd7");
    EXPECT_NE(d.find("global os 0\n  os (40 bytes)\n"), std::string::npos) << d;
    EXPECT_NE(d.find("    @24 text: \"TargetOS\"\n    @32 text: \"9.8-rt\"\n"), std::string::npos) << d;
    // The host record names the target, not this machine.
    EXPECT_NE(d.find("    @8 text: \"10.1.2.3\"\n    @16 text: \"target-7\"\n"), std::string::npos) << d;
    // The agent's thread: id 4243 (0x1093), process 4242 (0x1092), "worker-1".
    EXPECT_NE(d.find("000010: 00 00 00 00 00 00 00 00 93 10 00 00 00 00 00 00\n"
                     "    000020: 92 10 00 00 00 00 00 00 77 6f 72 6b 65 72 2d 31\n"),
              std::string::npos)
        << d;
    EXPECT_EQ(streamLine("t.qd7", 0).find("; 0 data bytes"), std::string::npos);
}

TEST_F(KapRunTest, VersionBannerOfARemoteTargetNamesItsOsAndFrequency) {
    useProfile(remoteProfile("0"));
    const Result r = run("-version -target-ip 10.1.2.3", true);
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.out.find("Platform type: 150\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("Driver configs: Maskable Interrupt\nRemote target reference frequency: 2100000000\n"
                         "Remote target OS: TargetOS 9.8-rt\n"),
              std::string::npos)
        << r.out;
}

// A platform-identification library without the table entries that name
// the platform ends the version banner where it needs them: after the
// platform type (local) or before it (remote target). The probe takes the
// place of the stage's library in a stage of links to the others.
struct ShortBannerCase {
    const char* name;
    bool remote;
    const char* said;
    const char* notSaid;
};

class KapRunShortBannerTest : public KapRunTest, public testing::WithParamInterface<ShortBannerCase> {
protected:
    void useOracleProbe() {
        namespace fs = std::filesystem;
        const fs::path stage = fs::path(HX_KAPRUN).parent_path();
        const fs::path links = m_dir + "/stage";
        fs::create_directories(links);
        for (const fs::directory_entry& e : fs::directory_iterator(stage)) {
            if (e.path().extension() != ".so") continue;
            const bool oracle = e.path().filename() == "libarch_oracle.so";
            fs::create_symlink(oracle ? fs::path(HX_ORACLE_PROBE_LIBRARY) : e.path(), links / e.path().filename());
        }
        m_env += " LD_LIBRARY_PATH='" + links.string() + "'";
    }
};

TEST_P(KapRunShortBannerTest, BannerEndsWhereTheTableIsMissing) {
    const ShortBannerCase& c = GetParam();
    useProfile(c.remote ? remoteProfile("0") : "{}");
    useOracleProbe();
    const Result r = run(c.remote ? "-version -target-ip 10.1.2.3" : "-version", true);
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.out.find(c.said), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find(c.notSaid), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("Driver configs:"), std::string::npos) << r.out;
}

INSTANTIATE_TEST_SUITE_P(
    Targets, KapRunShortBannerTest,
    testing::Values(ShortBannerCase{"Local", false, "Platform type: 150\n", "CPU name:"},
                    ShortBannerCase{"Remote", true, "QIX Driver Version: 3.2\n", "Platform type:"}),
    CaseName());

struct RemoteCase {
    const char* name;
    const char* flags;
    const char* args;
    int status;
    const char* said;
};

class KapRunRemoteTest : public KapRunTest, public testing::WithParamInterface<RemoteCase> {};

TEST_P(KapRunRemoteTest, TargetAnswersAsItsAgentSays) {
    const RemoteCase& c = GetParam();
    useProfile(remoteProfile(c.flags));
    const Result r = run(std::string("-start -d 1 -ec INST_RETIRED.ANY ") + c.args + " -out t", true);
    EXPECT_EQ(r.status, c.status) << r.out;
    EXPECT_NE(r.out.find(c.said), std::string::npos) << r.out;
    EXPECT_EQ(file("t.qd7").empty(), c.status != 0);
}

INSTANTIATE_TEST_SUITE_P(
    Targets, KapRunRemoteTest,
    testing::Values(
        RemoteCase{"OtherPort", "0", "-target-ip 10.1.2.3 -target-port 50001", 87, ""},
        RemoteCase{"OtherAddress", "0", "-target-ip 10.1.2.4", 87, ""},
        RemoteCase{"EarlierCaptureWithoutLbrs", "5", "-target-ip 10.1.2.3", 207,
                   "LBR data was not captured in auto collection mode.\n"},
        RemoteCase{"EarlierCaptureWithoutFullPebs", "17", "-target-ip 10.1.2.3", 207,
                   "Full PEBS data was not captured in auto collection mode.\n"},
        RemoteCase{"EarlierHotspotCapture", "3", "-target-ip 10.1.2.3", 0,
                   "The collection was already performed on target in advanced hotspot mode."}),
    CaseName());

TEST_F(KapRunTest, DriverLogDumpWritesTheImage) {
    const Result r = run("-dump-driver-log log.dump");
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find("Dumped the driver's log to 'log.dump'. ["), std::string::npos) << r.out;
    std::ifstream in(m_dir + "/log.dump", std::ios::binary);
    std::string image((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    ASSERT_GE(image.size(), 408u);
    EXPECT_EQ(image.compare(0, 8, std::string("KaPdRv5\0", 8)), 0);
    EXPECT_NE(r.out.find("[" + std::to_string(image.size()) + " bytes / 64 pri records / 32 aux records]"),
              std::string::npos)
        << r.out;
}

// A sampling run on a machine whose profile turns one driver or processor
// feature on or off: the run's status and what it tells the user.
struct FeatureCase {
    const char* name;
    const char* profile;
    const char* args;
    int status;
    const char* said;     // expected in the merged output
    const char* notSaid;  // must not appear (empty: no check)
};

class KapRunFeatureTest : public KapRunTest, public testing::WithParamInterface<FeatureCase> {};

TEST_P(KapRunFeatureTest, RunEndsAsTheMachineAllows) {
    const FeatureCase& c = GetParam();
    useProfile(c.profile);
    const Result r = run(std::string("-start -d 1 -ec INST_RETIRED.ANY,BR_INST_RETIRED.ALL_BRANCHES ") + c.args + " -out t", true);
    EXPECT_EQ(r.status, c.status) << r.out;
    EXPECT_NE(r.out.find(c.said), std::string::npos) << r.out;
    if (*c.notSaid != '\0') {
        EXPECT_EQ(r.out.find(c.notSaid), std::string::npos) << r.out;
    }
    EXPECT_EQ(file("t.qd7").empty(), c.status != 0);
}

INSTANTIATE_TEST_SUITE_P(
    Features, KapRunFeatureTest,
    testing::Values(
        // Counters other software holds are named, and the run goes on.
        FeatureCase{"PmuCountersInUse", R"({"pmu_in_use": "0x200000003"})", "", 0,
                    "Warning: PMU counter(s) [GP0 GP1 FP1 ] is (are) already in use by other software and the data "
                    "collected on these counter(s) may be incorrect\n",
                    ""},
        FeatureCase{"PmuStatusUnreadable", R"({"faults": {"Get_PMU_Status": 12}})", "", 12, "", "Warning: PMU"},
        // A status whose text names the request is printed with the request's code.
        FeatureCase{"StatusNamingTheRequest", R"({"faults": {"Get_PMU_Status": 159}})", "", 159,
                    "ERROR: The sampling driver could not be opened, or gave no version, for request 1.\n", ""},
        // A verbose run names the events it collects, as an information.
        FeatureCase{"VerboseRunNamesItsEvents", "{}", "-verbose", 0,
                    "INFO: Collecting events: INST_RETIRED.ANY,BR_INST_RETIRED.ALL_BRANCHES\n", "scheduled"},
        FeatureCase{"TraceWithoutProcessorSupport", "{}", "-ipt branch", 230,
                    "Processor does not support IPT collection - Aborting collection ...\n", ""},
        FeatureCase{"TraceWithoutDriverSupport", R"({"ipt_capabilities": "0x3f", "driver_version": "0x120b05"})",
                    "-ipt branch", 230, "Driver does not support IPT collection - Aborting collection ...\n", ""},
        FeatureCase{"TraceWithoutOutputToMemory", R"({"ipt_capabilities": "0x1"})", "-ipt branch", 230,
                    "Failed to configure IPT - Aborting collection ...\n", ""},
        FeatureCase{"SwitchesWithoutDriverSupport", R"({"driver_version": "0x071605"})", "-cst", 232,
                    "Failed to generate context switch trace\n", ""},
        FeatureCase{"SwitchesWithoutSchedulerHook", R"({"setup_bits": "0x10000800"})", "-cst", 73,
                    "Unable to collect context switch trace on system\n", ""},
        FeatureCase{"RefusedRegisterNamedWhenVerbose",
                    R"({"faults": {"Prepare_For_Start": 228}, "refused_register": {"type": 2, "key1": "0x38f"}})",
                    "-verbose", 228, "Invalid core event programming information: reg_prog_type=2, reg_key=0x38f\n",
                    ""},
        FeatureCase{"RefusedRegisterOnlyLoggedOtherwise",
                    R"({"faults": {"Prepare_For_Start": 228}, "refused_register": {"type": 2, "key1": "0x38f"}})", "",
                    228, "CPU Event configuration failed - Aborting sampling run ...\n", "Invalid core event"}),
    CaseName());

// Dry runs of event lists the interpreter or the scheduler cuts short: what
// the user is told and the status.
struct DryRunCase {
    const char* name;
    const char* profile;
    const char* args;
    int status;
    const char* said;
    const char* notSaid;
};

class KapRunDryRunTest : public KapRunTest, public testing::WithParamInterface<DryRunCase> {};

TEST_P(KapRunDryRunTest, EventListEndsAsItShould) {
    const DryRunCase& c = GetParam();
    useProfile(c.profile);
    const Result r = run(std::string("-dry-run ") + c.args, true);
    EXPECT_EQ(r.status, c.status) << r.out;
    EXPECT_NE(r.out.find(c.said), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find(c.notSaid), std::string::npos) << r.out;
}

INSTANTIATE_TEST_SUITE_P(
    Lists, KapRunDryRunTest,
    testing::Values(
        // The scheduler drops the second copy and lowers the list's count;
        // the dropped copy's name is still released.
        DryRunCase{"DuplicateEvent", "{}", "-ec INST_RETIRED.ANY,BR_INST_RETIRED.ALL_BRANCHES,INST_RETIRED.ANY", 0,
                   "Duplicate Event Discarded: INST_RETIRED.ANY\n", "LeakSanitizer"},
        // The trigger counted in for event-based counting is counted out again
        // when the list is refused half-way.
        DryRunCase{"RefusedListWithATrigger", "{}", "-ebc -um -ec INST_RETIRED.ANY:usr=yes", 41,
                   "ERROR: OS and USER commandline switches are not allowed with similar event modifiers\n",
                   "Unknown error code."},
        // Two events for one counter: two groups and the trigger the core
        // library adds to switch between them, counted without an entry.
        DryRunCase{"GroupsSwitchedByAnAddedTrigger", R"({"gp_counters": 1})",
                   "-ec BR_INST_RETIRED.ALL_BRANCHES,MEM_LOAD_RETIRED.L1_MISS", 0,
                   "Group 1:\nINST_RETIRED.ANY: event id 2\nMEM_LOAD_RETIRED.L1_MISS: event id 1\n", "AddressSanitizer"},
        // LBR control value: 0x7F0007 with JCC (0x7E000F) and FAR_BRANCH
        // (0x3F000F) ANDed in; the unknown name is skipped.
        DryRunCase{"LbrFilterNames", "{}", "-ec INST_RETIRED.ANY -lbr-filter JCC:BOGUS:FAR_BRANCH", 0,
                   "reg_id         = 14ce\treg_value      = 3e0007\n", "reg_value      = 7f0007"},
        // near_call (0x180007) for user mode only: bit 2 on, bit 1 off.
        DryRunCase{"LbrCaptureOfUserBranches", "{}", "-ec INST_RETIRED.ANY -lbr near_call:usr", 0,
                   "reg_id         = 14ce\treg_value      = 180005\n", "Invalid LBR"},
        DryRunCase{"PebsCaptureWithoutAValidXerSubgroup", "{}", "-ec BR_INST_RETIRED.ALL_BRANCHES -apc xer:bogus", 0,
                   "WARNING: Ignored the incorrect xer subgroup: bogus.\n"
                   "WARNING: No valid subgroup is specified in xer group. Ignored the xer group.\n",
                   "AddressSanitizer"},
        // The debug dump adds the common utility library's print of the control blocks.
        DryRunCase{"DebugDumpOfTheControlBlocks", "{}", "-debug-dump -ec INST_RETIRED.ANY", 0, "ECB groups: 1\n",
                   "AddressSanitizer"},
        DryRunCase{"PebsCaptureOfAnInvalidLbrDepth", "{}", "-ec BR_INST_RETIRED.ALL_BRANCHES -apc lbr:depth=7", 0,
                   "WARNING: Ignored the invalid depth value: 7. Set it to the max depth\n", "AddressSanitizer"},
        // Branch records through PEBS with no LBR filter: every branch kind
        // (0x7F0007) rather than none, as with a filter that selects none.
        DryRunCase{"PebsLbrWithoutAFilter", R"({"arch_pebs_groups": 387})",
                   "-ec BR_INST_RETIRED.ALL_BRANCHES:precise=yes -apc lbr", 0,
                   "reg_id         = 14ce\treg_value      = 7f0007\n", "reg_id         = 14ce\treg_value      = 1\n"},
        DryRunCase{"PebsLbrWithAFilterOfNothing", R"({"arch_pebs_groups": 387})",
                   "-ec BR_INST_RETIRED.ALL_BRANCHES:precise=yes -apc lbr -lbr invalid", 0,
                   "reg_id         = 14ce\treg_value      = 7f0007\n", "reg_id         = 14ce\treg_value      = 1\n"}),
    CaseName());

// Event multiplexing over machines with and without fixed counters: where
// each group's counters go ("event id@counter register" per group). Without
// fixed counters the trigger is the general-purpose clock event on counter
// 0 of every group, and the machine's fixed count stays 0.
struct CounterProfileCase {
    const char* name;
    const char* profile;
    const char* events;
    const char* groups;
};

class KapRunCounterProfileTest : public KapRunTest, public testing::WithParamInterface<CounterProfileCase> {};

TEST_P(KapRunCounterProfileTest, TriggerTakesTheCounterTheMachineHas) {
    const CounterProfileCase& c = GetParam();
    useProfile(c.profile);
    logToFile();
    const Result r = run(std::string("-dry-run -em -verbose -ec ") + c.events, true);
    ASSERT_EQ(r.status, 0) << r.out;
    std::istringstream lines(r.out);
    std::string line, groups;
    while (std::getline(lines, line)) {
        unsigned id = 0;
        char reg[16] = {};
        if (line.rfind("Group ", 0) == 0) {
            groups += (groups.empty() ? "" : " ") + line;
        } else if (std::sscanf(line.c_str(), "reg_type = 4 event_id = %u reg_id = %15s", &id, reg) == 2) {
            groups += " " + std::to_string(id) + "@" + reg;
        }
    }
    EXPECT_EQ(groups, c.groups) << r.out;
    EXPECT_EQ(file("log.txt").find("Virtual counter numbers"), std::string::npos) << file("log.txt");
}

INSTANTIATE_TEST_SUITE_P(
    Profiles, KapRunCounterProfileTest,
    testing::Values(
        // The clock event the user listed is the trigger (event id 2).
        CounterProfileCase{"NoFixedCountersListedTrigger", R"({"fixed_counters": 0, "gp_counters": 2})",
                           "BR_INST_RETIRED.ALL_BRANCHES,MEM_LOAD_RETIRED.L1_MISS,CPU_CLK_UNHALTED.THREAD_P",
                           "Group 0: 2@c1 0@c2 Group 1: 2@c1 1@c2"},
        // The clock event is added as the trigger (event id 2).
        CounterProfileCase{"NoFixedCountersAddedTrigger", R"({"fixed_counters": 0, "gp_counters": 2})",
                           "BR_INST_RETIRED.ALL_BRANCHES,MEM_LOAD_RETIRED.L1_MISS",
                           "Group 0: 2@c1 0@c2 Group 1: 2@c1 1@c2"},
        CounterProfileCase{"NoFixedCountersOneGroup", R"({"fixed_counters": 0, "gp_counters": 4})",
                           "BR_INST_RETIRED.ALL_BRANCHES,MEM_LOAD_RETIRED.L1_MISS",
                           "Group 0: 2@c1 0@c2 1@c3"},
        // With fixed counters the added INST_RETIRED.ANY (event id 3) triggers on
        // fixed counter 0 and the clock event is an ordinary event.
        CounterProfileCase{"FixedCounters", R"({"fixed_counters": 4, "gp_counters": 2})",
                           "BR_INST_RETIRED.ALL_BRANCHES,MEM_LOAD_RETIRED.L1_MISS,CPU_CLK_UNHALTED.THREAD_P",
                           "Group 0: 3@309 0@c1 1@c2 Group 1: 3@309 2@c1"}),
    CaseName());

// Event libraries of the machine's devices that platform identification
// does not name, that will not open or that cannot take the driver
// configuration: each is reported and the run goes on without it.
struct DeviceLibraryCase {
    const char* name;
    const char* library;  // the uncore device's
    const char* said;
    const char* logged;
};

class KapRunDeviceLibraryTest : public KapRunTest, public testing::WithParamInterface<DeviceLibraryCase> {};

TEST_P(KapRunDeviceLibraryTest, DeviceIsReportedAndTheRunGoesOn) {
    const DeviceLibraryCase& c = GetParam();
    useProfile(std::string(R"({"uncore": {"library": ")") + c.library + "\"}}");
    logToFile();
    const Result r = run("-dry-run -ec INST_RETIRED.ANY", true);
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find(c.said), std::string::npos) << r.out;
    EXPECT_NE(file("log.txt").find(c.logged), std::string::npos) << file("log.txt");
}

INSTANTIATE_TEST_SUITE_P(
    Libraries, KapRunDeviceLibraryTest,
    testing::Values(DeviceLibraryCase{"NotNamed", "", "ERROR: The platform cannot be identified.\n",
                                      "kap_Prepare_Device: DRV_CONVERT_NATIVE_STRING((null)) returned (null)\n"},
                    DeviceLibraryCase{"NotOpened", "no_such_library", "INST_RETIRED.ANY: event id 0\n",
                                      "kap_Set_Sampling_Params: for device 1, unable to open library no_such_library!\n"},
                    DeviceLibraryCase{"WithoutDriverConfiguration", HX_CONFIG_PROBE_LIBRARY, "INST_RETIRED.ANY: event id 0\n",
                                      "KAP_Common: kap_Set_Driver_Config() returned error=38\n"}),
    CaseName());

// A listing or a dry run takes the CPU signature from the platform's
// representative entry; only a run asks the driver for it.
struct SignatureCase {
    const char* name;
    const char* args;
    int status;
};

class KapRunSignatureTest : public KapRunTest, public testing::WithParamInterface<SignatureCase> {};

TEST_P(KapRunSignatureTest, DriverIsAskedOnlyForARun) {
    useProfile(R"({"faults": {"Get_CPU_Signature": 12}})");
    const Result r = run(GetParam().args, true);
    EXPECT_EQ(r.status, GetParam().status) << r.out;
}

INSTANTIATE_TEST_SUITE_P(
    Requests, KapRunSignatureTest,
    testing::Values(SignatureCase{"DryRun", "-dry-run -ec INST_RETIRED.ANY", 0},
                    SignatureCase{"EventList", "-event-list", 0},
                    SignatureCase{"Run", "-start -d 1 -ec INST_RETIRED.ANY -out t", 12}),
    CaseName());

// A capability-query library that will not open ends the run with its own
// status.
TEST_F(KapRunTest, CapabilityQueryThatWillNotOpenEndsTheRunWithItsStatus) {
    useProfile(R"({"faults": {"QOLVE_open": 12}})");
    EXPECT_EQ(run("-dry-run -ec INST_RETIRED.ANY").status, 12);
}

// How a run's length is set: a launched application, a paused start nobody
// resumes.
struct ModeCase {
    const char* name;
    const char* args;
    int status;
    const char* said;
    const char* appWrote;  // app.txt's content (nullptr: no application)
};

class KapRunModeTest : public KapRunTest, public testing::WithParamInterface<ModeCase> {};

TEST_P(KapRunModeTest, RunEndsAsItsModeSays) {
    const ModeCase& c = GetParam();
    const Result r = run(std::string("-start -ec INST_RETIRED.ANY -out t ") + c.args, true);
    EXPECT_EQ(r.status, c.status) << r.out;
    EXPECT_NE(r.out.find(c.said), std::string::npos) << r.out;
    if (c.appWrote != nullptr) {
        EXPECT_EQ(file("app.txt"), c.appWrote);
    }
    EXPECT_EQ(file("t.qd7").empty(), c.status != 0);
}

INSTANTIATE_TEST_SUITE_P(
    Modes, KapRunModeTest,
    testing::Values(
        ModeCase{"LaunchedApplicationSetsTheLength", R"(-app /bin/sh -args '-c "echo launched >app.txt"')", 0, "",
                 "launched\n"},
        ModeCase{"PausedStartNeverResumed", "-d 1 -sp", 185,
                 "ERROR: The collection started paused and was never resumed; no trace was written.\n", nullptr}),
    CaseName());

// Event-based counting with two groups on one counter: each group's counts
// are described on a record of its own, with the group's id and events.
TEST_F(KapRunTest, EventBasedCountingDescribesEachGroupInTheTrace) {
    useProfile(R"({"gp_counters": 1})");
    const Result r = run("-start -d 1 -ebc -ec BR_INST_RETIRED.ALL_BRANCHES,MEM_LOAD_RETIRED.L1_MISS -out t", true);
    ASSERT_EQ(r.status, 0) << r.out;
    const std::string d = dump("t.qd7");
    for (const char* counted : {"BR_INST_RETIRED.ALL_BRANCHES", "MEM_LOAD_RETIRED.L1_MISS"}) {
        EXPECT_NE(d.find(std::string("    field offset=48 size=8 type=30 sub_type=228 name=\"Group ID\"\n"
                                     "    field offset=56 size=8 type=29 sub_type=35 name=\"INST_RETIRED.ANY\"\n"
                                     "    field offset=64 size=8 type=29 sub_type=132 name=\"") +
                         counted + "\"\n"),
                  std::string::npos)
            << counted << "\n" << d;
    }
}

// Event-based counting with a sampled event: the groups' counts go on the
// groups' records, and the sampled event's samples on a record of its own
// (naming the event, id 1, in bits 20-27 of the head's word at 36), in one
// group or in two, for a general-purpose or a fixed event (placed in every
// group). Every record of the stream is whole.
struct EbcSampleCase {
    const char* name;
    const char* profile;
    const char* events;
    const char* sampled;
    size_t groups;
};

class KapRunEbcSampleTest : public KapRunTest, public testing::WithParamInterface<EbcSampleCase> {};

TEST_P(KapRunEbcSampleTest, SampledEventHasRecordsOfItsOwn) {
    useProfile(GetParam().profile);
    const Result r = run(std::string("-start -d 1 -ebc -ec ") + GetParam().events + " -out t", true);
    ASSERT_EQ(r.status, 0) << r.out;
    const SampleStream s = sampleStream("t.qd7");
    ASSERT_FALSE(s.bytes.empty());
    std::vector<size_t> groupRecords, sampled;
    for (size_t k = 0; k < s.fields.size(); ++k) {
        const auto& f = s.fields[k];
        const bool group = std::find(f.begin(), f.end(), "Group ID") != f.end();
        (group ? groupRecords : sampled).push_back(k);
        // The sampled event's count is on no group's record.
        EXPECT_EQ(std::find(f.begin(), f.end(), GetParam().sampled), f.end()) << k;
    }
    ASSERT_EQ(groupRecords.size(), GetParam().groups) << dump("t.qd7");
    ASSERT_EQ(sampled.size(), 1u) << dump("t.qd7");
    std::vector<uint64_t> seen(s.fields.size(), 0);
    size_t at = 0;
    while (at + 4 <= s.bytes.size()) {
        uint32_t k = 0, word36 = 0;
        std::memcpy(&k, &s.bytes[at], 4);
        ASSERT_LT(k, s.sizes.size()) << "record at " << at;
        ASSERT_LE(at + s.sizes[k], s.bytes.size()) << "record at " << at << " is cut short";
        std::memcpy(&word36, &s.bytes[at + 36], 4);
        if (k == sampled[0]) {
            EXPECT_EQ(word36 >> 20 & 0xFFu, 1u) << "record at " << at;
        } else {
            EXPECT_NE(word36 >> 20 & 0xFFu, 1u) << "record at " << at;
        }
        ++seen[k];
        at += s.sizes[k];
    }
    EXPECT_EQ(at, s.bytes.size());
    for (size_t k = 0; k < seen.size(); ++k) EXPECT_GT(seen[k], 0u) << "descriptor " << k << " has no records";
}

INSTANTIATE_TEST_SUITE_P(Groups, KapRunEbcSampleTest,
                         testing::Values(EbcSampleCase{"OneGroup", "{}",
                                                       "MEM_LOAD_RETIRED.L1_MISS,BR_INST_RETIRED.ALL_BRANCHES:sample",
                                                       "BR_INST_RETIRED.ALL_BRANCHES", 1},
                                         EbcSampleCase{"TwoGroups", R"({"gp_counters": 1})",
                                                       "MEM_LOAD_RETIRED.L1_MISS,BR_INST_RETIRED.ALL_BRANCHES:sample",
                                                       "BR_INST_RETIRED.ALL_BRANCHES", 2},
                                         EbcSampleCase{"FixedInTwoGroups", R"({"gp_counters": 1})",
                                                       "MEM_LOAD_RETIRED.L1_MISS,CPU_CLK_UNHALTED.THREAD:sample,"
                                                       "BR_INST_RETIRED.ALL_BRANCHES",
                                                       "CPU_CLK_UNHALTED.THREAD", 2}),
                         CaseName());

// The trace records the LBR filter value the core library set up: the
// capture name's own value, or the filter names' value.
struct LbrFilterCase {
    const char* name;
    const char* options;
    const char* recorded;
};

class KapRunLbrFilterTest : public KapRunTest, public testing::WithParamInterface<LbrFilterCase> {};

TEST_P(KapRunLbrFilterTest, TraceRecordsTheFilterValue) {
    const Result r = run(std::string("-start -d 1 -ec INST_RETIRED.ANY ") + GetParam().options + " -out t", true);
    ASSERT_EQ(r.status, 0) << r.out;
    const std::string d = dump("t.qd7");
    EXPECT_NE(d.find(std::string("  lbr filter ") + GetParam().recorded + "\n"), std::string::npos) << d;
}

INSTANTIATE_TEST_SUITE_P(
    Filters, KapRunLbrFilterTest,
    testing::Values(LbrFilterCase{"CallStackCapture", "-lbr call_stack", "0x38000d"},
                    // 0x7F0007 & 0x7E000F & 0x3F000F
                    LbrFilterCase{"FilterNames", "-lbr-filter JCC:FAR_BRANCH", "0x3e0007"},
                    LbrFilterCase{"None", "", "0x0"}),
    CaseName());

TEST_F(KapRunTest, ProcessorTraceFilesLandBesideTheTrace) {
    useProfile(R"({"ipt_capabilities": "0x3f"})");
    const Result r = run("-start -d 1 -ec INST_RETIRED.ANY -ipt branch:usr -out t", true);
    ASSERT_EQ(r.status, 0) << r.out;
    for (int cpu = 0; cpu < 4; ++cpu) {
        const std::string trace = file("t." + std::to_string(cpu) + ".ipt");
        EXPECT_EQ(trace.size(), 16u) << cpu;
        EXPECT_EQ(trace.compare(0, 2, "\x02\x82"), 0) << cpu;
        EXPECT_EQ(file("t." + std::to_string(cpu) + ".pif").size(), 16u) << cpu;
    }
    EXPECT_NE(dump("t.qd7").find("global section-begin 8\n"), std::string::npos);
}

TEST_F(KapRunTest, ContextSwitchTraceAddsTheSwitchStream) {
    const Result r = run("-start -d 1 -ec INST_RETIRED.ANY -cst -out t", true);
    ASSERT_EQ(r.status, 0) << r.out;
    const std::string line = streamLine("t.qd7", 5);
    ASSERT_FALSE(line.empty()) << dump("t.qd7");
    const size_t bytes = std::strtoull(line.c_str() + line.find("; ") + 2, nullptr, 10);
    EXPECT_NE(line.find(" data bytes, record size 40"), std::string::npos) << line;
    EXPECT_GT(bytes, 0u) << line;
    EXPECT_EQ(bytes % 40, 0u) << line;
}

TEST_F(KapRunTest, GuestCpuMapsReachTheTrace) {
    // VMM vendor 6, VMM mode on; two guests with three virtual CPUs in all.
    useProfile(R"({"setup_bits": "0x1a", "vms": [{"os_id": 1, "cpus": [[0, 2], [1, 3]]}, {"os_id": 2, "cpus": [[0, 0]]}]})");
    const Result r = run("-start -d 1 -ec INST_RETIRED.ANY -out t", true);
    ASSERT_EQ(r.status, 0) << r.out;
    const std::string d = dump("t.qd7");
    EXPECT_NE(d.find("CPU Map Data Stream"), std::string::npos) << d;
    EXPECT_NE(d.find("; 96 data bytes, record size 32\n"), std::string::npos) << d;
}

TEST_F(KapRunTest, ContinuousProfilingRunsUntilStopped) {
    pid_t collector = -1;
    const bool running = startCollection("-start -cp -ec INST_RETIRED.ANY -out c", collector);
    const Result stop = run("-stop", true);
    const int status = endOf(collector);
    ASSERT_TRUE(running) << "the collection never reached the running state";
    EXPECT_EQ(stop.status, 0) << stop.out;
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_EQ(streamLine("c.qd7", 0).rfind("stream 0: ", 0), 0u);
}

}  // namespace
