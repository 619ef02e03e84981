// Trace generation and the files around the trace: processor-trace files of
// outputs whose names differ only after ".qd7", the merged uncore file of a
// run, and a sample merge whose blocks the trace-file library refuses.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "run_fixture.h"

using namespace qd5gentest;

namespace {

// The stream-0 append (counted from 1) made to fail with a short write; 0:
// none fails.
unsigned int s_failingSampleBlock = 0;
unsigned int s_sampleBlocks = 0;

}  // namespace

// Stands in for the trace-file library's append, failing the chosen block of
// stream 0; every other call is the library's own.
extern "C" unsigned int QDRW_add_data(QDRW_HANDLE h, unsigned int stream, unsigned int bytes, const void* data) {
    static const auto s_real = reinterpret_cast<decltype(&QDRW_add_data)>(dlsym(RTLD_NEXT, "QDRW_add_data"));
    if (stream == 0 && s_failingSampleBlock != 0 && ++s_sampleBlocks == s_failingSampleBlock) {
        return QDRW_E_WRITE;
    }
    return s_real(h, stream, bytes, data);
}

namespace {

std::string outputDir(const RunFixture& f) { return f.output.substr(0, f.output.rfind('/') + 1); }

// A run without samples but with processor trace, its trace files holding
// `tag` and the CPU, written to `name` beside the fixture's output.
void generateWithProcessorTrace(RunFixture& f, const std::string& name, const std::string& tag) {
    f.output = outputDir(f) + name;
    f.options.params.output_file = f.output.data();
    f.options.params.processor_trace = 1;
    f.options.params.separate_ipt_output = 1;
    f.writeModuleFiles();
    f.writeUserMarkers();  // present, so the generator does not wait for it
    for (int cpu = 0; cpu < f.cpus; ++cpu) {
        f.writeRaw(f.seed + std::to_string(cpu) + ".ipt", tag + "ipt" + std::to_string(cpu));
        f.writeRaw(f.seed + std::to_string(cpu) + ".pif", tag + "pif" + std::to_string(cpu));
    }
    ASSERT_EQ(f.generate(), 0u) << name;
}

// Only a real ".qd7" suffix leaves the base name of the processor-trace
// files, so outputs named alike after their extension keep their own files.
TEST(ProcessorTraceNamesTest, OutputsThatDifferAfterTheExtensionKeepTheirOwnFiles) {
    RunFixture f("iptnames");
    f.addEvents({"INST_RETIRED.ANY"});
    f.addCoreDescriptor();
    f.cpus = 2;
    generateWithProcessorTrace(f, "a.qd7", "first-");
    generateWithProcessorTrace(f, "a.qd7.bak1", "second-");
    generateWithProcessorTrace(f, "a.qd7.bak2", "third-");
    const std::string dir = outputDir(f);
    EXPECT_EQ(readFile(dir + "a.0.ipt"), "first-ipt0");
    EXPECT_EQ(readFile(dir + "a.1.pif"), "first-pif1");
    EXPECT_EQ(readFile(dir + "a.qd7.bak1.0.ipt"), "second-ipt0");
    EXPECT_EQ(readFile(dir + "a.qd7.bak1.1.pif"), "second-pif1");
    EXPECT_EQ(readFile(dir + "a.qd7.bak2.0.ipt"), "third-ipt0");
    EXPECT_EQ(readFile(dir + "a.qd7.bak2.1.pif"), "third-pif1");
    EXPECT_TRUE(f.leftovers().empty());
}

// The uncore stream holds this run's package files only: a merged uncore
// file left by an earlier run is not appended to.
TEST(UncoreMergeFileTest, AStaleMergedFileIsNotCarriedIntoTheTrace) {
    RunFixture f("uncstale");
    const uint32_t core = f.addCoreDescriptor();
    f.addUncoreDescriptor();
    f.addEvents({"INST_RETIRED.ANY"}, {"UNC_CHA_CLOCKTICKS"});
    f.cpus = 1;
    f.packages = 2;
    f.addUncore = 1;
    f.writeSamples(0, {{core, 5, 1}});
    f.writeRaw(f.seed + "unc.txt", std::string(40, 'z'));
    f.writeRaw(f.seed + "1.unc", std::string(40, 'a'));  // package 0 under CPUs + package
    f.writeRaw(f.seed + "2.unc", std::string(40, 'b'));  // package 1
    f.writeModuleFiles();
    f.writeUserMarkers();  // present, so the generator does not wait for it
    f.samples = 1;
    ASSERT_EQ(f.generate(), 0u);
    const auto names = streamNames(f.output);
    ASSERT_GE(names.size(), 2u);
    EXPECT_EQ(names[1], L"Uncore Data Stream");
    EXPECT_EQ(streamData(f.output, 1), std::string(40, 'a') + std::string(40, 'b'));
    EXPECT_TRUE(f.leftovers().empty());
}

// A block of samples that the trace-file library does not take fails the
// merge, and with it the generation: the trace is not published, an earlier
// one of the same name stays, and the run's files are removed. A block of
// 10000 48-byte records fills the merge's output on one CPU, so 10001
// records append a full block before the last one.
struct RefusedBlockCase {
    const char* name;
    uint32_t records;
    unsigned int failingBlock;
};

class RefusedSampleBlockTest : public testing::TestWithParam<RefusedBlockCase> {
protected:
    void TearDown() override { s_failingSampleBlock = 0; }
};

TEST_P(RefusedSampleBlockTest, FailsTheGeneration) {
    const RefusedBlockCase& c = GetParam();
    RunFixture f(std::string("refused") + c.name);
    f.addEvents({"INST_RETIRED.ANY"});
    const uint32_t core = f.addCoreDescriptor();
    std::vector<Sample> samples;
    for (uint32_t i = 0; i < c.records; ++i) {
        samples.push_back({core, 10ull * i, i});
    }
    f.writeSamples(0, samples);
    f.writeModuleFiles();
    f.writeRaw(f.output, "earlier trace");
    f.samples = c.records;
    s_sampleBlocks = 0;
    s_failingSampleBlock = c.failingBlock;
    testing::internal::CaptureStderr();
    const uint32_t status = f.generate();
    testing::internal::GetCapturedStderr();
    s_failingSampleBlock = 0;
    EXPECT_EQ(status, QD5GEN_E_NOTHING_TO_WRITE);
    EXPECT_EQ(s_sampleBlocks, c.failingBlock);
    EXPECT_TRUE(readFile(f.output) == "earlier trace");
    EXPECT_FALSE(exists(f.output + "_"));
    EXPECT_TRUE(f.leftovers().empty());
}

INSTANTIATE_TEST_SUITE_P(Blocks, RefusedSampleBlockTest,
                         testing::Values(RefusedBlockCase{"OnlyBlock", 3, 1}, RefusedBlockCase{"FullBlock", 10001, 1},
                                         RefusedBlockCase{"LastBlock", 10001, 2}),
                         [](const testing::TestParamInfo<RefusedBlockCase>& info) {
                             return std::string(info.param.name);
                         });

}  // namespace
