// Trace generation from a run's temporary files: sample order (skews, ties,
// records that follow their predecessor), appended streams, clean-up of the
// temporary files on every path, the no-samples and failure results.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>

#include "../merge_tree.h"
#include "run_fixture.h"
#include "samputil.h"

using namespace qd5gentest;

namespace {

// Drives trace generation end to end: a test writes a run's temporary files through a RunFixture,
// calls generate() and reads the finished trace back as raw streams, stream names and a text dump.
// The tag given to a sample comes back in stream 0, so the sequence of tags there shows the order
// of the merge. Descriptors, options and files have to be in place before generate(), and
// leftovers() afterwards tells whether temporary files stayed behind. Two tests skip the files and
// feed the merge tree directly with hand-picked keys.
struct Record {
    uint32_t descriptor;
    uint32_t tag;
    uint32_t tid;
    uint32_t pid;
    uint64_t time;
};

// Cuts the stream at a fixed stride without looking at the descriptor, so it suits only streams
// whose records share one size. The size must be at least 48, because the time field ends at byte
// 48. A shorter tail is dropped: 100 bytes give the records at 0 and 48, and the last 4 bytes are
// ignored.
std::vector<Record> records(const std::string& data, size_t size = 48) {
    std::vector<Record> out;
    for (size_t at = 0; at + size <= data.size(); at += size) {
        Record r{};
        // The fields are copied because the stream is a plain byte string, in which a record need
        // not start at an aligned address.
        std::memcpy(&r.descriptor, &data[at], 4);
        std::memcpy(&r.tag, &data[at + 16], 4);
        std::memcpy(&r.tid, &data[at + 28], 4);
        std::memcpy(&r.pid, &data[at + 32], 4);
        std::memcpy(&r.time, &data[at + 40], 8);
        out.push_back(r);
    }
    return out;
}

// Keeps the stream's order, so one comparison with a literal list checks the order, the count and
// the absence of duplicates together.
std::vector<uint32_t> tags(const std::vector<Record>& rs) {
    std::vector<uint32_t> t;
    for (const Record& r : rs) {
        t.push_back(r.tag);
    }
    return t;
}

TEST(MergeTreeTest, EqualKeysComeOutLastInsertedFirst) {
    qd5gen::MergeTree tree(4);
    tree.node(3).skew = -50;
    tree.insert(0, 100);
    tree.insert(1, 100);
    tree.insert(2, 90);
    tree.insert(3, 150);  // 150 - 50 = 100, inserted last among the 100s
    std::vector<uint32_t> order;
    while (!tree.empty()) {
        order.push_back(tree.removeSmallest());
    }
    // CPU 2 leads with 90, then the three keys of 100 leave in reverse order of insertion: 3, 1,
    // 0.
    EXPECT_EQ(order, (std::vector<uint32_t>{2, 3, 1, 0}));
}

TEST(MergeTreeTest, InsertionsInTheMiddleKeepTheOrder) {
    qd5gen::MergeTree tree(6);
    const uint64_t keys[] = {50, 10, 90, 30, 70, 30};
    for (uint32_t cpu = 0; cpu < 6; ++cpu) {
        tree.insert(cpu, keys[cpu]);
    }
    std::vector<uint32_t> order;
    bool again = true;
    while (!tree.empty()) {
        const uint32_t cpu = tree.removeSmallest();
        order.push_back(cpu);
        // The flag lets CPU 1 come back only once. Without it each removal of CPU 1 would insert
        // it again at 60 and the loop would never end.
        if (cpu == 1 && again) {
            tree.insert(1, 60);  // back in between 50 and 70
            again = false;
        }
    }
    // By key this is 10, 30, 30, 50, 60, 70, 90. Of the two CPUs at 30, CPU 5 was inserted after
    // CPU 3 and so leaves first, and the second 1 is the insertion at 60.
    EXPECT_EQ(order, (std::vector<uint32_t>{1, 5, 3, 0, 1, 4, 2}));
}

// GoogleTest builds a new object of this class for each test, so descriptors, options and files
// set in one test do not reach the next.
class GenerateTest : public ::testing::Test {
protected:
    void SetUp() override { f.addEvents({"CPU_CLK_UNHALTED.THREAD", "INST_RETIRED.ANY"}); }
    RunFixture f{"gen"};
};

TEST_F(GenerateTest, SamplesMergeInCorrectedTimeOrderAndTheTemporaryFilesGo) {
    const uint32_t core = f.addCoreDescriptor();
    const uint32_t follower = f.addCoreDescriptor(48, true);  // record id 400: follows its predecessor
    f.cpus = 3;
    f.skews = {0, 100, -20};
    // CPU 1's clock runs 100 ahead, CPU 2's 20 behind (skews are added).
    f.writeSamples(0, {{core, 10, 1}, {core, 200, 2}, {core, 300, 3}});
    f.writeSamples(1, {{core, 0, 11}, {follower, 5, 12}, {core, 150, 13}});
    f.writeSamples(2, {{core, 120, 21}, {core, 220, 22}});
    f.writeModuleFiles();
    f.writeWallclock(3);
    f.writeUserMarkers();
    // Matches the 3 + 3 + 2 records written above. Where a test leaves this count alone and asks
    // for no processor trace, the generation ends with the nothing-to-write result instead of a
    // trace.
    f.samples = 8;
    ASSERT_EQ(f.generate(), 0u);
    // Corrected times: CPU 0 {10, 200, 300}, CPU 1 {100, follower, 250},
    // CPU 2 {100, 200}. At 100 CPU 2 entered the tree last (first fill), at
    // 200 CPU 2 re-entered after CPU 0: CPU 2 goes first both times. The
    // follower comes right behind CPU 1's first record.
    EXPECT_EQ(tags(records(streamData(f.output, 0))), (std::vector<uint32_t>{1, 21, 11, 12, 22, 2, 13, 3}));
    // The message part of the macro runs only when the check fails, so front() is reached only
    // with a non-empty list.
    EXPECT_TRUE(f.leftovers().empty()) << f.leftovers().front();
    // The trace is built under the output name with an underscore added. After a success only the
    // final name may remain.
    EXPECT_FALSE(exists(f.output + "_"));
    const auto names = streamNames(f.output);
    // The sample stream and the four marker and thread streams looked up in the dump below. It is
    // an assertion because names[0] needs an entry to read.
    ASSERT_EQ(names.size(), 5u);
    EXPECT_EQ(names[0], L"Sampling Data Stream");
    const std::string dump = runDump(f.output);
    EXPECT_NE(dump.find("PLXK Wallclock Markers Stream"), std::string::npos) << dump;
    EXPECT_NE(dump.find("PLXK User Markers Type Stream"), std::string::npos) << dump;
    EXPECT_NE(dump.find("PLXK User Markers Data Stream"), std::string::npos) << dump;
    EXPECT_NE(dump.find("User Thread Info Stream"), std::string::npos) << dump;
    EXPECT_NE(dump.find("\"DescriptorID\""), std::string::npos) << dump;
    EXPECT_NE(dump.find("fixture-host"), std::string::npos) << dump;
}

TEST_F(GenerateTest, RecordsSplitAcrossReadsAndTiesOverManyRecordsStayOrdered) {
    const uint32_t large = f.addCoreDescriptor(64);
    const uint32_t small = f.addCoreDescriptor(48);  // mixed sizes: records straddle the read chunks
    f.cpus = 2;
    std::vector<Sample> a;
    std::vector<Sample> b;
    for (uint32_t i = 0; i < 2500; ++i) {  // several refills of 1000 largest records
        // CPU 0 has a record at every multiple of 10. CPU 1 shares that time when i is divisible
        // by 3 and lies 5 later otherwise: for i = 3 both are at 30, for i = 4 they are at 40 and
        // 45. Its tags start at 10000, so a tag alone tells the CPU.
        a.push_back({i % 2 == 0 ? large : small, 10ull * i, i});
        b.push_back({i % 3 == 0 ? small : large, 10ull * i + (i % 3 == 0 ? 0 : 5), 10000 + i});
    }
    f.writeSamples(0, a);
    f.writeSamples(1, b);
    f.writeModuleFiles();
    f.samples = 5000;
    ASSERT_EQ(f.generate(), 0u);
    const std::string data = streamData(f.output, 0);
    std::vector<Record> rs;
    // The step depends on each record's descriptor, which is why records() with its single stride
    // cannot be used here. The bound of 48 is the smaller size and covers the fields read from
    // either kind.
    for (size_t at = 0; at + 48 <= data.size();) {
        Record r{};
        std::memcpy(&r.descriptor, &data[at], 4);
        std::memcpy(&r.tag, &data[at + 16], 4);
        std::memcpy(&r.time, &data[at + 40], 8);
        rs.push_back(r);
        at += r.descriptor == large ? 64 : 48;
    }
    ASSERT_EQ(rs.size(), 5000u);
    for (size_t i = 1; i < rs.size(); ++i) {
        ASSERT_LE(rs[i - 1].time, rs[i].time) << i;
        // Times rise strictly within one CPU, so two equal neighbours come from different CPUs,
        // and a first tag of 10000 or more means that CPU 1 leads. At time 0 this holds as well,
        // since the first fill enters CPU 1 after CPU 0.
        if (rs[i - 1].time == rs[i].time) {
            // A tie: the CPU whose record entered the tree last goes first.
            // CPU 1's tied record entered when its record at T - 5 left,
            // after CPU 0's at T - 10, so CPU 1 leads each tie.
            EXPECT_GE(rs[i - 1].tag, 10000u) << i;
        }
    }
}

// The perf-script step ends with its log line whether or not a perf-script
// file was asked for.
class GeneratePerfScriptStepTest : public GenerateTest, public testing::WithParamInterface<bool> {
protected:
    // Static so that it can be passed as a plain function pointer. The string to fill arrives
    // through the context argument, and lines of other levels are dropped.
    static void keep(unsigned int level, const char* line, void* context) {
        if (level == 0x10800000u) *static_cast<std::string*>(context) += line;
    }
};

TEST_P(GeneratePerfScriptStepTest, IsLogged) {
    const uint32_t core = f.addCoreDescriptor();
    f.writeSamples(0, {{core, 10, 1}});
    f.writeModuleFiles();
    f.samples = 1;
    static char s_words[] = "event";
    f.options.params.perf_script = GetParam() ? 1 : 0;
    f.options.params.perf_script_options = GetParam() ? s_words : nullptr;
    std::string log;
    SAMPUTIL_Set_Log_Sink(&keep, &log);
    const uint32_t status = f.generate();
    // The sink holds the address of the local string, so it is taken out before the checks and
    // before the string goes out of scope. A line logged later would otherwise be appended to a
    // dead object.
    SAMPUTIL_Set_Log_Sink(nullptr, nullptr);
    EXPECT_EQ(status, 0u);
    const std::string line = "QD5GEN_Generate_File: PerfScript created file\n";
    const size_t at = log.find(line);
    EXPECT_NE(at, std::string::npos) << log;
    // The second search starts one character after the first hit and must find nothing, which
    // together with the check above means the line appears exactly once in both modes.
    EXPECT_EQ(log.find(line, at + 1), std::string::npos) << log;
    EXPECT_LT(at, log.find("QD5GEN_Generate_File: Opened final qd5 file for writing\n")) << log;
}

INSTANTIATE_TEST_SUITE_P(Modes, GeneratePerfScriptStepTest, testing::Bool(),
                         [](const testing::TestParamInfo<bool>& info) {
                             // The returned text becomes the last part of the test's name, so a
                             // failure reads as PerfScript or TraceOnly instead of an index.
                             return std::string(info.param ? "PerfScript" : "TraceOnly");
                         });

// The hardware step traces each CPU it records and the CPUID array it reads
// for it, at the generator's trace level.
TEST_F(GenerateTest, HardwareStepTracesEachCpuAndItsCpuidArray) {
    const uint32_t core = f.addCoreDescriptor();
    f.cpus = 1;
    f.writeSamples(0, {{core, 1, 1}});
    f.writeModuleFiles();
    f.samples = 1;
    std::string log;
    SAMPUTIL_Set_Log_Sink(
        [](unsigned int level, const char* line, void* context) {
            // Comparing the result of strstr with the line itself accepts only lines that begin
            // with this text. The prefix also covers the longer name with _Info at its end, so
            // both kinds of line are kept in the order they were logged.
            if (level == 0x10800000u && std::strstr(line, "qd5gen_Populate_Hardware_Config") == line) {
                *static_cast<std::string*>(context) += line;
            }
        },
        &log);
    const uint32_t status = f.generate();
    SAMPUTIL_Set_Log_Sink(nullptr, nullptr);
    ASSERT_EQ(status, 0u);
    // The fixture's CPUID array header follows the head (64 bytes), the node
    // array's header and entry, and the per-CPU array's header and one entry.
    const size_t cpuidHeader = 64 + 2 * sizeof(KAP_SYS_ARRAY_HDR) + sizeof(KAP_SYS_NODE_ENTRY) +
                               sizeof(KAP_SYS_PER_CPU_ENTRY);
    const std::string p = "qd5gen_Populate_Hardware_Config_Info: ";
    // The lines are joined into one string and searched as a whole, so they must follow each other
    // directly and in this order. A new trace line with the same prefix in between makes the test
    // fail and has to be added here.
    const std::string cpu = p + "CPU Number - 0\n" + p + "Vexiq CPU Number - 0\n" + p + "CPU Info added\n" + p +
                            "p_percpu_gen_array_hdr->hdr_next_gen_hdr.fs_offset-0\n" + p + "CPU Arch Array Number - 1\n" +
                            p + "Adding CPU Arch Info, arch count - 1\n" + p +
                            "p_gen_per_cpu[j].cpu_cpuid_array.fs_offset = " + std::to_string(cpuidHeader) + "\n" + p +
                            "p_cpuid_gen_array_hdr->array_num_entries = 2\n" + p +
                            "p_cpuid_gen_array_hdr->array_type = 3\n" +
                            "qd5gen_Populate_Hardware_Config: CPUID Sub Type - 1\n" +
                            "qd5gen_Populate_Hardware_Config x86 subtype!\n" + p +
                            "x86- p_cpuid_gen_array_hdr->array_num_entries - 2\n" + p + "CPU Arch Info added\n";
    EXPECT_NE(log.find(cpu), std::string::npos) << log;
}

TEST_F(GenerateTest, NoSamplesGivesFiftyThreeAndStillDeletesTheTemporaryFiles) {
    f.addCoreDescriptor();
    f.cpus = 2;
    // CPU 0 gets an empty file and CPU 1 none at all, so both forms of a CPU without samples are
    // covered.
    f.writeSamples(0, {});
    f.writeModuleFiles();
    EXPECT_EQ(f.generate(), QD5GEN_E_NOTHING_TO_WRITE);
    EXPECT_FALSE(exists(f.output));
    EXPECT_TRUE(f.leftovers().empty());
}

// Every file a run may have made goes, also when the run ends before the
// generator has looked at what it collected: a generation with nothing to
// write, or none at all (an abnormal end, a run without a trace).
struct RunEndCase {
    // Used in the fixture's name and in the test's name. GoogleTest wants it unique within the
    // suite and made of letters, digits and underscores only.
    const char* name;
    bool generates;  // a generation without samples (53); else the clean-up alone
    bool uncore;
    bool virtualised;
};

class RunEndTest : public testing::TestWithParam<RunEndCase> {};

TEST_P(RunEndTest, LeavesNoTemporaryFile) {
    const RunEndCase& c = GetParam();
    // Built in the body instead of as a member because its name depends on the parameter.
    RunFixture f(std::string("end") + c.name);
    f.addCoreDescriptor();
    f.cpus = 2;
    f.packages = 1;
    if (c.uncore) {
        f.addUncoreDescriptor();
        f.addEvents({"INST_RETIRED.ANY"}, {"UNC_CHA_CLOCKTICKS"});
        f.addUncore = 1;
    } else {
        f.addEvents({"INST_RETIRED.ANY"});
    }
    if (c.virtualised) {
        f.virtualise();
    }
    // Comes after the uncore and virtualised settings, so the fixture already knows the kind of
    // run when it writes the files.
    f.writeEveryTemporaryFile();
    if (c.generates) {
        EXPECT_EQ(f.generate(), QD5GEN_E_NOTHING_TO_WRITE);
    } else {
        QD5GEN_Cleanup();
        // No generation has run on this path, so the seed and the counts of CPUs and packages are
        // handed over directly for the deletion.
        QD5GEN_Clean_Up_Temp_Files(f.seed.c_str(), f.cpus, f.packages);
    }
    EXPECT_TRUE(f.leftovers().empty()) << testing::PrintToString(f.leftovers());
}

// Both kinds of run, uncore and virtualised, are paired with both endings. No case combines the
// two kinds.
INSTANTIATE_TEST_SUITE_P(Runs, RunEndTest,
                         testing::Values(RunEndCase{"NothingToWriteInAnUncoreRun", true, true, false},
                                         RunEndCase{"NothingToWriteInAVirtualisedRun", true, false, true},
                                         RunEndCase{"NoGenerationAfterAnUncoreRun", false, true, false},
                                         RunEndCase{"NoGenerationAfterAVirtualisedRun", false, false, true}),
                         [](const testing::TestParamInfo<RunEndCase>& info) { return std::string(info.param.name); });

// The sample count stays untouched and no sample file is written, yet the result is 0 and not 53,
// because a processor trace alone is worth a trace file.
TEST_F(GenerateTest, NoSamplesWithProcessorTraceKeepsAZeroBlockAndMovesTheTraceFiles) {
    f.addCoreDescriptor();
    f.cpus = 2;
    f.options.params.processor_trace = 1;
    f.options.params.separate_ipt_output = 1;
    f.ipt.word16 = 0x1234;
    f.writeModuleFiles();
    for (int cpu = 0; cpu < 2; ++cpu) {
        // Each content names its kind and its CPU, so a file moved to the wrong name would show
        // when it is read back.
        f.writeRaw(f.seed + std::to_string(cpu) + ".ipt", "ipt" + std::to_string(cpu));
        f.writeRaw(f.seed + std::to_string(cpu) + ".pif", "pif" + std::to_string(cpu));
    }
    ASSERT_EQ(f.generate(), 0u);
    // In place of samples, stream 0 holds 48 zero bytes, the size of one plain core record.
    EXPECT_EQ(streamData(f.output, 0), std::string(48, '\0'));
    // Takes the four-character ending off the trace's name. The moved files are named after what
    // remains, with the CPU number and their own ending: the file of CPU 1 is found at base +
    // ".1.ipt".
    const std::string base = f.output.substr(0, f.output.size() - 4);
    EXPECT_EQ(readFile(base + ".1.ipt"), "ipt1");
    EXPECT_EQ(readFile(base + ".0.pif"), "pif0");
    EXPECT_TRUE(f.leftovers().empty());
    EXPECT_NE(runDump(f.output).find("global section-begin 8"), std::string::npos);
}

TEST_F(GenerateTest, AFailedStepLeavesTheEarlierTraceAndRemovesThePartialFile) {
    const uint32_t core = f.addCoreDescriptor();
    f.writeSamples(0, {{core, 1, 1}});
    f.writeModuleFiles();
    f.samples = 1;
    f.buildSysConfig(1, 9);  // an unsupported CPUID sub-type
    // Stands for the result of an earlier run under the same name. It may be replaced only once a
    // new trace is complete.
    f.writeRaw(f.output, "earlier trace");
    testing::internal::CaptureStdout();
    EXPECT_EQ(f.generate(), QD5GEN_E_CPUID_SUBTYPE);
    // Fetching the text also ends the capture, so it comes before the remaining checks and their
    // own messages go to the real output again.
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("qd5gen_Populate_Hardware_Config_Info returned error"), std::string::npos) << out;
    EXPECT_EQ(readFile(f.output), "earlier trace");
    EXPECT_FALSE(exists(f.output + "_"));
    EXPECT_TRUE(f.leftovers().empty());
}

// A partial trace that cannot be created (a folder stands under its name)
// fails the generation with the open's code: its text on standard error,
// then the step's line on standard output, and nothing else. An earlier
// trace stays.
TEST_F(GenerateTest, ATraceThatCannotBeCreatedGivesTheCodesTextAndTheStepsLine) {
    const uint32_t core = f.addCoreDescriptor();
    f.writeSamples(0, {{core, 1, 1}});
    f.writeModuleFiles();
    f.samples = 1;
    f.writeRaw(f.output, "earlier trace");
    // A directory cannot be opened as a file for writing, and with an entry inside it cannot be
    // removed by a plain delete either. That keeps the obstacle in place for the check at the end.
    std::filesystem::create_directories(f.output + "_/in-the-way");
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    // The status is stored and checked later so that both captures are ended before a failing
    // check prints into them.
    const uint32_t status = f.generate();
    const std::string out = testing::internal::GetCapturedStdout();
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(status, 44u);
    EXPECT_EQ(err, "QDRW_error_string returned error \"the file cannot be opened\"\n");
    EXPECT_EQ(out, "QDRW_open returned error \"the file cannot be opened\"\n");
    EXPECT_EQ(readFile(f.output), "earlier trace");
    EXPECT_TRUE(std::filesystem::is_directory(f.output + "_"));
    EXPECT_TRUE(f.leftovers().empty());
}

TEST_F(GenerateTest, UncoreStreamComesFirstAmongTheAppendedStreams) {
    const uint32_t core = f.addCoreDescriptor();
    f.addUncoreDescriptor();
    f.addEvents({"INST_RETIRED.ANY"}, {"UNC_CHA_CLOCKTICKS"});
    f.cpus = 2;
    f.packages = 2;
    f.addUncore = 1;
    f.writeSamples(0, {{core, 5, 1}});
    f.writeSamples(1, {{core, 6, 2}});
    f.writeRaw(f.seed + "2.unc", std::string(40, 'a'));  // package 0 under CPUs + package
    // With 2 CPUs, package 0 is found under 2 + 0 = 2. Package 1 would be 2 + 1 = 3, but no such
    // file is written, so its data can only come from the file numbered 1.
    f.writeRaw(f.seed + "1.unc", std::string(40, 'b'));  // package 1 only under its own number
    f.writeModuleFiles();
    f.writeUserMarkers();
    f.samples = 2;
    ASSERT_EQ(f.generate(), 0u);
    const auto names = streamNames(f.output);
    // Stops the test before names[1] would read past the end of a shorter list.
    ASSERT_GE(names.size(), 3u);
    EXPECT_EQ(names[1], L"Uncore Data Stream");
    // The two letters show the order of the packages: first the 40 bytes of package 0, then those
    // of package 1, with nothing between them.
    EXPECT_EQ(streamData(f.output, 1), std::string(40, 'a') + std::string(40, 'b'));
    // No wall-clock file: the first marker stream takes number 2.
    const std::string dump = runDump(f.output);
    EXPECT_NE(dump.find("stream 2:"), std::string::npos);
    EXPECT_NE(dump.find("PLXK User Markers Type Stream"), std::string::npos) << dump;
    EXPECT_TRUE(f.leftovers().empty());
}

TEST_F(GenerateTest, SidebandPatchesOnlyRecordsWithoutBothIdentifiers) {
    const uint32_t core = f.addCoreDescriptor();
    f.cpus = 1;
    f.groupMode = 1;
    f.options.params.context_switch_trace = 1;
    Sample none{core, 100, 1};
    // Only the thread identifier holds the missing value, the process is 55. One known identifier
    // is enough for the record to be left as it is.
    Sample half{core, 200, 2, 0xFFFFFFFFu, 55};
    f.writeSamples(0, {none, half});
    // Two entries of 40 bytes. Within an entry the time is at byte 8, the process at 16 and the
    // thread at 20, so the second entry's fields are at 48, 56 and 60.
    std::string sideband(80, '\0');
    const uint64_t t0 = 50, t1 = 150;
    const uint32_t pid0 = 900, tid0 = 901, pid1 = 902, tid1 = 903;
    std::memcpy(&sideband[8], &t0, 8);
    std::memcpy(&sideband[16], &pid0, 4);
    std::memcpy(&sideband[20], &tid0, 4);
    std::memcpy(&sideband[48], &t1, 8);
    std::memcpy(&sideband[56], &pid1, 4);
    std::memcpy(&sideband[60], &tid1, 4);
    f.writeRaw(f.seed + "0_sideband.txt", sideband);
    f.writeModuleFiles();
    f.samples = 2;
    ASSERT_EQ(f.generate(), 0u);
    const auto rs = records(streamData(f.output, 0));
    ASSERT_EQ(rs.size(), 2u);
    // The sample at 100 lies between the switches at 50 and 150 and takes the identifiers of the
    // earlier one, 900 and 901.
    EXPECT_EQ(rs[0].pid, 900u);
    EXPECT_EQ(rs[0].tid, 901u);
    // At time 200 the switch at 150 applies, so a patched record would show 902 and 903. The
    // values 55 and 0xFFFFFFFF prove that it was not touched.
    EXPECT_EQ(rs[1].pid, 55u);
    EXPECT_EQ(rs[1].tid, 0xFFFFFFFFu);
    const auto names = streamNames(f.output);
    ASSERT_EQ(names.size(), 2u);
    EXPECT_EQ(names[1], L"Context SWitch Data Stream");
    EXPECT_EQ(streamData(f.output, 1), sideband);
    EXPECT_TRUE(f.leftovers().empty());
}

TEST_F(GenerateTest, BadRecordsEndOnlyTheirOwnFileWithAWarning) {
    const uint32_t core = f.addCoreDescriptor();
    f.cpus = 2;
    const auto good = encode({core, 10, 1});
    const auto cut = encode({core, 20, 2});
    // One whole record followed by 30 of the 48 bytes of a second one, so the file ends inside a
    // record.
    f.writeRaw(f.seed + "0.txt", std::string(good.begin(), good.end()) + std::string(cut.begin(), cut.begin() + 30));
    auto unknown = encode({core, 15, 3});
    // A record begins with its descriptor number, and changing the first byte is enough to make it
    // unknown.
    unknown[0] = 7;  // no such descriptor
    f.writeRaw(f.seed + "1.txt", std::string(unknown.begin(), unknown.end()));
    f.writeModuleFiles();
    // Counts two samples although only one survives the merge. The generation still succeeds, so
    // the count need not match the records that arrive.
    f.samples = 2;
    testing::internal::CaptureStderr();
    ASSERT_EQ(f.generate(), 0u);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("the file ends inside a record"), std::string::npos) << err;
    EXPECT_NE(err.find("unknown sample descriptor"), std::string::npos) << err;
    EXPECT_EQ(tags(records(streamData(f.output, 0))), (std::vector<uint32_t>{1}));
}

TEST_F(GenerateTest, ModulesHardwareAndVersionRecordsReachTheTrace) {
    const uint32_t core = f.addCoreDescriptor();
    f.cpus = 2;
    f.writeSamples(0, {{core, 1, 1}});
    f.writeSamples(1, {});
    f.writeModuleFiles(RunFixture::moduleRecord("/usr/lib/libfoo.so", 77, 0x7f0000001000ull, 0x2000) +
                           RunFixture::moduleRecord("C:x", 77, 0x500000000ull, 0x100000010ull, 0),
                       "");
    f.samples = 1;
    ASSERT_EQ(f.generate(), 0u);
    const std::string dump = runDump(f.output);
    EXPECT_NE(dump.find("text: \"/usr/lib/libfoo.so\""), std::string::npos) << dump;
    // The trace holds the full path and, as a text of its own, the part after the last slash.
    EXPECT_NE(dump.find("text: \"libfoo.so\""), std::string::npos) << dump;
    // "C:x": no directory part, so the whole path is the file name.
    EXPECT_NE(dump.find("text: \"C:x\""), std::string::npos) << dump;
}

TEST_F(GenerateTest, PlantedLinksAmongTheTemporaryFilesAreNeverFollowed) {
    const uint32_t core = f.addCoreDescriptor();
    f.writeSamples(0, {{core, 1, 1}});
    f.writeModuleFiles();
    const std::string victim = f.output + ".victim";
    f.writeRaw(victim, "keep");
    // The link stands under the name of a temporary file. A write through it would change the
    // victim, while deleting the name removes only the link.
    ASSERT_EQ(::symlink(victim.c_str(), (f.seed + "events.txt").c_str()), 0);
    f.samples = 1;
    ASSERT_EQ(f.generate(), 0u);
    EXPECT_EQ(readFile(victim), "keep");
    EXPECT_TRUE(f.leftovers().empty());
}

TEST_F(GenerateTest, AnOverlongModuleRecordIsSkippedWhole) {
    const uint32_t core = f.addCoreDescriptor();
    f.writeSamples(0, {{core, 1, 1}});
    // The path has 5 + 400 = 405 characters. Cut to 256 it keeps "/opt/" and 251 letters, and the
    // closing quote in the check below pins the cut to that place.
    std::string longRecord = RunFixture::moduleRecord("/opt/" + std::string(400, 'p'), 1, 0x1000, 0x1000);
    f.writeModuleFiles(longRecord + RunFixture::moduleRecord("/usr/lib/libnext.so", 1, 0x2000, 0x1000), "");
    f.samples = 1;
    ASSERT_EQ(f.generate(), 0u);
    const std::string dump = runDump(f.output);
    // The path is cut to 256 bytes, and the record after it is read whole.
    EXPECT_NE(dump.find("text: \"/opt/" + std::string(251, 'p') + "\""), std::string::npos) << dump;
    // If reading resumed right after the cut, it would continue in the middle of the long path and
    // this module would be lost.
    EXPECT_NE(dump.find("text: \"libnext.so\""), std::string::npos) << dump;
}

TEST_F(GenerateTest, AVirtualisedRunAppendsCpuMapAndVmSwitchStreams) {
    const uint32_t core = f.addCoreDescriptor();
    f.writeSamples(0, {{core, 1, 1}});
    f.writeModuleFiles();
    // Two CPU map records of 32 bytes, and below one VM switch record of 40 bytes. The streams
    // must hold the same bytes as the files.
    f.writeRaw(f.seed + "cmap.txt", std::string(64, 'c'));
    f.writeRaw(f.seed + "vmsw.txt", std::string(40, 'v'));
    f.virtualise();
    f.samples = 1;
    ASSERT_EQ(f.generate(), 0u);
    const auto names = streamNames(f.output);
    ASSERT_EQ(names.size(), 3u);
    EXPECT_EQ(names[1], L"CPU Map Data Stream");
    EXPECT_EQ(names[2], L"VM SWitch Data Stream");
    EXPECT_EQ(streamData(f.output, 1), std::string(64, 'c'));
    EXPECT_EQ(streamData(f.output, 2), std::string(40, 'v'));
    const std::string dump = runDump(f.output);
    EXPECT_NE(dump.find("text: \"QOLT\""), std::string::npos) << dump;
    EXPECT_NE(dump.find("text: \"Guest Linux\""), std::string::npos) << dump;
    EXPECT_TRUE(f.leftovers().empty());
}

TEST_F(GenerateTest, ARemoteRunTakesTheTargetsModulesAndSoftwareRecord) {
    const uint32_t core = f.addCoreDescriptor();
    f.writeSamples(0, {{core, 1, 1}});
    // The local module file is empty, so the module found in the dump can only come from the
    // target's file written next.
    f.writeRaw(f.seed + ".mod", "");
    f.writeRaw(f.seed + "o7_user.mod", RunFixture::moduleRecord("/target/bin/app", 3, 0x1000, 0x1000));
    f.makeRemote("target-host", "QNX", "7.1");
    f.samples = 1;
    ASSERT_EQ(f.generate(), 0u);
    const std::string dump = runDump(f.output);
    EXPECT_NE(dump.find("text: \"target-host\""), std::string::npos) << dump;
    EXPECT_NE(dump.find("text: \"QNX\""), std::string::npos) << dump;
    EXPECT_NE(dump.find("text: \"app\""), std::string::npos) << dump;
    EXPECT_TRUE(f.leftovers().empty());
}

}  // namespace
