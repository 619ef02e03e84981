// Perf-script output of a generation: module lines, then one line per sample
// with event name, instruction pointer and branch stack, compared with a
// golden file written by hand.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <array>
#include <csignal>
#include <filesystem>
#include <cstring>
#include <utility>

#include "file_access_override.h"
#include "run_fixture.h"

using namespace qd5gentest;

namespace {

struct Lbr {
    uint64_t from, to, info;
};

// A 104-byte sample: head, then the LBR top index and two entries.
std::string sample(uint64_t time, uint64_t ip, uint32_t event, uint64_t top, const Lbr& e0, const Lbr& e1) {
    std::string r(104, '\0');
    const uint32_t pid = 4242;
    const uint32_t eventWord = event << 20;
    std::memcpy(&r[8], &ip, 8);
    std::memcpy(&r[32], &pid, 4);
    std::memcpy(&r[36], &eventWord, 4);
    std::memcpy(&r[40], &time, 8);
    std::memcpy(&r[48], &top, 8);
    std::memcpy(&r[56], &e0.from, 8);
    std::memcpy(&r[64], &e1.from, 8);
    std::memcpy(&r[72], &e0.to, 8);
    std::memcpy(&r[80], &e1.to, 8);
    std::memcpy(&r[88], &e0.info, 8);
    std::memcpy(&r[96], &e1.info, 8);
    return r;
}

// Two samples of process 4242 on CPU 0, of the events `first` and `second`,
// and a perf-script run that prints the event names only.
void twoSamplesNamingTheirEvents(RunFixture& f, uint32_t first, uint32_t second) {
    static char s_words[] = "event";
    f.writeRaw(f.seed + "0.txt", sample(10, 0x401000, first, 0, {}, {}) + sample(20, 0x401010, second, 0, {}, {}));
    f.writeModuleFiles();
    f.samples = 2;
    f.options.params.perf_script = 1;
    f.options.params.perf_script_options = s_words;
}

TEST(PerfScriptTest, ModuleLinesThenSampleLinesMatchTheGoldenFile) {
    RunFixture f("perf");
    f.addCoreDescriptor(104);
    const uint32_t branch[] = {8, 43, 44, 59, 60, 189, 190};
    for (uint32_t i = 0; i < 7; ++i) {
        QD5_UTIL_Add_Sample_Record_Information(48 + 8 * i, 8, 12, branch[i], 0, 0);
    }
    f.addEvents({"CPU_CLK_UNHALTED.THREAD", "INST_RETIRED.ANY"});
    const uint64_t call = (1ull << 63) | (4ull << 56) | 25;
    const uint64_t ret = (1ull << 62) | (1ull << 61) | (5ull << 56) | 7;
    const uint64_t other = (6ull << 56) | 3;
    f.writeRaw(f.seed + "0.txt", sample(10, 0x401000, 1, 1, {0x401010, 0x402000, call}, {0x402020, 0x401014, ret}) +
                                     sample(30, 0x401100, 1, 0, {0xabc, 0xdef, other}, {}));
    f.writeRaw(f.seed + "1.txt", sample(20, 0x401050, 0, 0, {}, {}));
    f.cpus = 2;
    f.samples = 3;
    f.writeModuleFiles(
        RunFixture::moduleRecord("/usr/lib/x86_64-linux-gnu/libc.so.6", 4242, 0x7f1234560000ull, 0x1c5000) +
            RunFixture::moduleRecord("/lib/modules/6.1.0/kernel/drivers/sample.ko", 0, 0xffffffffc0a00000ull, 0x8000) +
            RunFixture::moduleRecord("/usr/bin/app", 4242, 0, 0x5000) +
            RunFixture::moduleRecord("/usr/lib/skipped.so", 4242, 0x1000, 0x1000, 3, 0x2),  // flag 0x800: no line
        RunFixture::moduleRecord("/opt/tool/bin/worker", 4242, 0x400000, 0x1000, 3, 0, 0x2000));
    f.options.params.perf_script = 1;
    char words[] = "event,ip,brstack,period";
    f.options.params.perf_script_options = words;
    KAP_CPUID_INFO cpuid{};
    cpuid.words[KAP_CPUID_LBRS] = 1;  // architectural LBRs: branch types are printed
    DRV_FEATURE_INFO_NODE_S features{};
    features.cpuid = &cpuid;
    f.features = &features;
    ASSERT_EQ(f.generate(), 0u);
    const std::string script = readFile(f.seed.substr(0, f.seed.rfind('/')) + "/out/t.perf.data.script");
    EXPECT_EQ(script, readFile(std::string(QD5GEN_GOLDEN_DIR) + "/perf_script.txt"));
    EXPECT_TRUE(f.leftovers().empty());
}

TEST(PerfScriptTest, IpAloneGivesAnEmptyLineForASampleWithoutBranches) {
    RunFixture f("perfip");
    const uint32_t core = f.addCoreDescriptor();
    f.addEvents({"INST_RETIRED.ANY"});
    f.writeSamples(0, {{core, 1, 1}});
    f.writeModuleFiles();
    f.samples = 1;
    f.options.params.perf_script = 1;
    char words[] = "ip";
    f.options.params.perf_script_options = words;
    ASSERT_EQ(f.generate(), 0u);
    EXPECT_EQ(readFile(f.output.substr(0, f.output.size() - 4) + ".perf.data.script"), "\n");
}

// The event list of a trace is in the order the events were placed on the
// counters; each entry's register record names its event's id, and a
// sample names its event by that id, so the sample of event 0 is named
// after the list's second entry and the sample of event 1 after its first.
TEST(PerfScriptTest, SamplesAreNamedByTheIdsOfTheEventList) {
    RunFixture f("perfids");
    f.addCoreDescriptor(104);
    QD5_UTIL_Initialize_QD5_Data(0, 2, 0, 0);
    const std::pair<const char*, uint16_t> placed[] = {{"MEM_LOAD_RETIRED.L1_MISS", 1},
                                                       {"BR_INST_RETIRED.ALL_BRANCHES", 0}};
    for (const auto& [name, id] : placed) {
        std::array<uint8_t, QD5_REGISTER_ENTRY_SIZE> registerEntry{};
        std::memcpy(&registerEntry[2], &id, 2);
        QD5_UTIL_Update_QD5_Event_Info(0, name, nullptr, nullptr, 0xC0, 0, 1, 0, 0, 0);
        QD5_UTIL_Add_Reg_Event_Info(0, registerEntry.data(), 0, 0, 0, 0, 0, 0);
    }
    QD5_UTIL_Add_Additional_Events(2, 0);
    twoSamplesNamingTheirEvents(f, 0, 1);
    ASSERT_EQ(f.generate(), 0u);
    EXPECT_EQ(readFile(f.output.substr(0, f.output.size() - 4) + ".perf.data.script"),
              "BR_INST_RETIRED.ALL_BRANCHES:    \nMEM_LOAD_RETIRED.L1_MISS:    \n");
}

// A launched application's samples only are converted: a script that gets
// none of the trace's samples is published empty with its trace.
struct FilterCase {
    const char* name;
    uint64_t application;
    uint32_t status;
    const char* script;
};

// Converts with the process filter on: the run launched one application, `pid`.
uint32_t generateForApplication(RunFixture& f, uint64_t pid) {
    const uint64_t applications[] = {pid};
    QD5GEN_RUN_CONTEXT context{};
    context.num_runs = 1;
    context.app_pid_list = applications;
    QD5GEN_Set_Run_Context(&context);
    const uint32_t status = f.generate();
    QD5GEN_Set_Run_Context(nullptr);
    return status;
}

class PerfScriptFilterTest : public testing::TestWithParam<FilterCase> {};

TEST_P(PerfScriptFilterTest, OnlyTheApplicationsSamplesAreConverted) {
    const FilterCase& c = GetParam();
    RunFixture f(std::string("perffilter") + c.name);
    f.addCoreDescriptor(104);
    f.addEvents({"INST_RETIRED.ANY"});
    twoSamplesNamingTheirEvents(f, 0, 0);
    const uint32_t status = generateForApplication(f, c.application);
    EXPECT_EQ(status, c.status);
    EXPECT_FALSE(readFile(f.output).empty());
    EXPECT_EQ(readFile(f.output.substr(0, f.output.size() - 4) + ".perf.data.script"), c.script);
}

// The samples' process is 4242.
INSTANTIATE_TEST_SUITE_P(
    Processes, PerfScriptFilterTest,
    testing::Values(FilterCase{"SamplesOfTheApplication", 4242, 0, "INST_RETIRED.ANY:    \nINST_RETIRED.ANY:    \n"},
                    FilterCase{"NoSampleOfTheApplication", 4243, 0, ""}),
    [](const testing::TestParamInfo<FilterCase>& info) { return std::string(info.param.name); });

// With the filter on, a record without a sample header names no process of
// the application's: it gets no line.
TEST(PerfScriptTest, ARecordWithoutASampleHeaderIsNotTheApplications) {
    RunFixture f("perfheaderless");
    const uint32_t core = f.addCoreDescriptor();
    const uint32_t headerless = f.addUncoreDescriptor(48);
    f.addEvents({"INST_RETIRED.ANY"});
    Sample sampled{core, 10, 0};
    sampled.pid = 4242;
    f.writeSamples(0, {sampled, {headerless, 20, 0}});
    f.writeModuleFiles();
    f.samples = 2;
    static char s_words[] = "event";
    f.options.params.perf_script = 1;
    f.options.params.perf_script_options = s_words;
    const uint32_t status = generateForApplication(f, 4242);
    EXPECT_EQ(status, 0u);
    EXPECT_EQ(readFile(f.output.substr(0, f.output.size() - 4) + ".perf.data.script"), "INST_RETIRED.ANY:    \n");
}

// A perf-script file whose staged file cannot be made fails the generation
// with 236: the code's text first (libqdrw has none for it) on standard
// error, then the step's line on standard output.
TEST(PerfScriptTest, AScriptThatCannotBeMadeIsNamedByItsStep) {
    RunFixture f("perfunmade");
    f.addCoreDescriptor(104);
    f.addEvents({"INST_RETIRED.ANY"});
    twoSamplesNamingTheirEvents(f, 0, 0);
    const std::string staged = f.output.substr(0, f.output.size() - 4) + ".perf.data.script_";
    std::filesystem::create_directories(staged + "/in-the-way");
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    const uint32_t status = f.generate();
    const std::string out = testing::internal::GetCapturedStdout();
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(status, QD5GEN_E_PERF_SCRIPT);
    EXPECT_EQ(err, "QDRW_error_string failed\n");
    EXPECT_EQ(out, "qd5gen_Generate_Perf_Script_Data returned error \"\"\n");
    EXPECT_FALSE(exists(f.output));
}

// The trace and its perf-script text replace an earlier pair together or
// not at all, whichever of them cannot be written: each outgrowing the
// file-size limit (the trace's records are 48 bytes, a script line names
// the event, here 22 or 205 bytes), a folder that cannot be written, a
// folder under the script's name.
struct PairCase {
    const char* name;
    size_t eventNameLength;
    uint64_t samples;
    rlim_t sizeLimit;  // RLIM_INFINITY: none
    bool folderWritable;
    bool scriptNameTaken;
    bool replaced;
};

class PerfScriptPairTest : public testing::TestWithParam<PairCase> {};

TEST_P(PerfScriptPairTest, EarlierPairIsReplacedWholeOrKept) {
    const PairCase& c = GetParam();
    RunFixture f(std::string("perfpair") + c.name);
    const uint32_t core = f.addCoreDescriptor();
    const std::string event = std::string("INST_RETIRED.ANY") + std::string(c.eventNameLength - 16, 'X');
    f.addEvents({event});
    std::vector<Sample> samples;
    for (uint64_t i = 0; i < c.samples; ++i) samples.push_back({core, 10 + i, static_cast<uint32_t>(i)});
    f.writeSamples(0, samples);
    f.writeModuleFiles();
    f.samples = c.samples;
    static char s_words[] = "event";
    f.options.params.perf_script = 1;
    f.options.params.perf_script_options = s_words;
    const std::string script = f.output.substr(0, f.output.size() - 4) + ".perf.data.script";
    f.writeRaw(f.output, "earlier trace");
    if (c.scriptNameTaken) {
        std::filesystem::create_directory(script);
    } else {
        f.writeRaw(script, "earlier script");
    }
    const std::string folder = f.output.substr(0, f.output.rfind('/'));
    if (!c.folderWritable) std::filesystem::permissions(folder, std::filesystem::perms::owner_read | std::filesystem::perms::owner_exec);

    rlimit before{};
    ::getrlimit(RLIMIT_FSIZE, &before);
    rlimit limited = before;
    limited.rlim_cur = c.sizeLimit;
    void (*handler)(int) = std::signal(SIGXFSZ, SIG_IGN);
    ::setrlimit(RLIMIT_FSIZE, &limited);
    uint32_t status = 0;
    {
        hxtest::FileAccessOverrideDropped unprivileged;
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        status = f.generate();
        testing::internal::GetCapturedStdout();
        testing::internal::GetCapturedStderr();
    }
    ::setrlimit(RLIMIT_FSIZE, &before);
    std::signal(SIGXFSZ, handler);
    std::filesystem::permissions(folder, std::filesystem::perms::owner_all);

    if (c.replaced) {
        EXPECT_EQ(status, 0u);
        EXPECT_NE(readFile(f.output).substr(0, 13), "earlier trace");
        std::string lines;
        for (uint64_t i = 0; i < c.samples; ++i) lines += event + ":    \n";
        EXPECT_EQ(readFile(script), lines);
    } else {
        EXPECT_NE(status, 0u);
        EXPECT_EQ(readFile(f.output), "earlier trace");
        if (c.scriptNameTaken) {
            EXPECT_TRUE(std::filesystem::is_directory(script));
        } else {
            EXPECT_EQ(readFile(script), "earlier script");
        }
    }
    EXPECT_FALSE(exists(f.output + "_"));
    EXPECT_FALSE(exists(script + "_"));
    EXPECT_TRUE(f.leftovers().empty());
}

INSTANTIATE_TEST_SUITE_P(
    Ends, PerfScriptPairTest,
    testing::Values(PairCase{"Written", 16, 1000, RLIM_INFINITY, true, false, true},
                    PairCase{"WrittenWithinTheLimit", 16, 1000, 1 << 20, true, false, true},
                    PairCase{"TraceOutgrowsTheLimit", 16, 2000, 64 << 10, true, false, false},
                    PairCase{"ScriptOutgrowsTheLimit", 200, 1000, 128 << 10, true, false, false},
                    PairCase{"FolderNotWritable", 16, 1000, RLIM_INFINITY, false, false, false},
                    PairCase{"FolderUnderTheScriptsName", 16, 1000, RLIM_INFINITY, true, true, false}),
    [](const testing::TestParamInfo<PairCase>& info) { return std::string(info.param.name); });

}  // namespace

namespace {

// A folder can take the trace's name while the run samples, after the
// check of -out: the one line that says why nothing was published names the
// trace, with or without a script, and the earlier script stays as it was.
class TraceNameTakenTest : public testing::TestWithParam<bool> {};

TEST_P(TraceNameTakenTest, TheFailureNamesTheTrace) {
    const bool withScript = GetParam();
    RunFixture f(std::string("tracetaken") + (withScript ? "script" : "alone"));
    const uint32_t core = f.addCoreDescriptor();
    f.addEvents({"INST_RETIRED.ANY"});
    f.writeSamples(0, {{core, 10, 0}});
    f.writeModuleFiles();
    f.samples = 1;
    static char s_words[] = "event";
    if (withScript) {
        f.options.params.perf_script = 1;
        f.options.params.perf_script_options = s_words;
    }
    const std::string script = f.output.substr(0, f.output.size() - 4) + ".perf.data.script";
    f.writeRaw(script, "earlier script");
    std::filesystem::create_directory(f.output);
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    const uint32_t status = f.generate();
    testing::internal::GetCapturedStdout();
    const std::string said = testing::internal::GetCapturedStderr();
    EXPECT_EQ(status, 44u);
    EXPECT_EQ(said, "Unable to create " + f.output + ": Is a directory\n");
    EXPECT_TRUE(std::filesystem::is_directory(f.output));
    EXPECT_EQ(readFile(script), "earlier script");
    EXPECT_FALSE(exists(f.output + "_"));
    EXPECT_FALSE(exists(script + "_"));
    EXPECT_TRUE(f.leftovers().empty());
}

INSTANTIATE_TEST_SUITE_P(Runs, TraceNameTakenTest, testing::Bool(),
                         [](const testing::TestParamInfo<bool>& info) {
                             return std::string(info.param ? "WithScript" : "TraceAlone");
                         });

}  // namespace
