// Trace generation when memory runs out, through this program's operator
// new: the first allocation after a step's log line fails, or, in a sweep
// over a whole generation of each kind of run, each allocation in turn. The
// generator answers 26 (or the failing step's own code), publishes nothing,
// leaves an earlier trace and script of the same name in place, removes the
// run's files, does not end the process and leaks nothing (the leak check at
// the program's end). A failure it can absorb (a log line that is dropped)
// gives the trace of a generation with memory to spare. The clean-up removes
// every file of a run with no memory at all.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <new>
#include <set>
#include <string>
#include <vector>

#include "run_fixture.h"
#include "samputil.h"

using namespace qd5gentest;

namespace {

bool g_failNext = false;
bool g_failAll = false;
// While counting, the allocation numbered g_failAt (from 1; 0: none) fails.
bool g_counting = false;
unsigned long g_count = 0;
unsigned long g_failAt = 0;

void* allocate(std::size_t size) {
    const bool counted = g_counting && ++g_count == g_failAt;
    if (g_failNext || g_failAll || counted) {
        g_failNext = false;
        throw std::bad_alloc();
    }
    void* block = std::malloc(size == 0 ? 1 : size);
    if (block == nullptr) {
        throw std::bad_alloc();
    }
    return block;
}

void* allocateOrNull(std::size_t size) noexcept {
    try {
        return allocate(size);
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

}  // namespace

void* operator new(std::size_t size) { return allocate(size); }
void* operator new[](std::size_t size) { return allocate(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return allocateOrNull(size); }
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept { return allocateOrNull(size); }
void operator delete(void* block) noexcept { std::free(block); }
void operator delete[](void* block) noexcept { std::free(block); }
void operator delete(void* block, std::size_t) noexcept { std::free(block); }
void operator delete[](void* block, std::size_t) noexcept { std::free(block); }
void operator delete(void* block, const std::nothrow_t&) noexcept { std::free(block); }
void operator delete[](void* block, const std::nothrow_t&) noexcept { std::free(block); }

namespace {

struct Watch {
    std::string step;  // the generator's log line that opens the step
    bool told = false;  // the log says that memory ran out
};

bool endsWith(const char* text, const char* end) {
    const size_t length = std::strlen(text);
    const size_t endLength = std::strlen(end);
    return length >= endLength && std::strcmp(text + length - endLength, end) == 0;
}

// Memory that runs out inside the generator's own code throws; a name that a
// C interface could not convert comes back null.
bool saysOutOfMemory(const char* line) {
    return std::strcmp(line, "QD5GEN_Generate_File:  Exception caught.\n") == 0 ||
           endsWith(line, " Encountered null pointer\n");
}

void failAfterStep(unsigned int, const char* line, void* context) {
    auto* watch = static_cast<Watch*>(context);
    if (std::strncmp(line, watch->step.c_str(), watch->step.size()) == 0) {
        g_failNext = true;
    } else if (saysOutOfMemory(line)) {
        watch->told = true;
    }
}

// A run of two CPUs with three samples, user markers and an earlier trace
// under the output's name; with an uncore stream or without.
void commonRun(RunFixture& f, bool uncore) {
    const uint32_t core = f.addCoreDescriptor();
    f.cpus = 2;
    if (uncore) {
        f.addUncoreDescriptor();
        f.addEvents({"INST_RETIRED.ANY"}, {"UNC_CHA_CLOCKTICKS"});
        f.packages = 1;
        f.addUncore = 1;
        f.writeRaw(f.seed + "2.unc", std::string(40, 'u'));
    } else {
        f.addEvents({"INST_RETIRED.ANY"});
    }
    f.writeSamples(0, {{core, 10, 1}, {core, 30, 3}});
    f.writeSamples(1, {{core, 20, 2}});
    f.writeUserMarkers();
    f.writeRaw(f.output, "earlier trace");
    f.samples = 3;
}

// A step and whether the run has an uncore stream (its steps are those of
// the appended uncore stream).
struct StepCase {
    const char* step;
    bool uncore;
};

class GenerateAllocationFailureTest : public testing::TestWithParam<StepCase> {};

TEST_P(GenerateAllocationFailureTest, AnswersOutOfMemoryAndPublishesNothing) {
    RunFixture f("allocation");
    commonRun(f, GetParam().uncore);
    f.writeModuleFiles();
    Watch watch{std::string("QD5GEN_Generate_File: ") + GetParam().step};
    SAMPUTIL_Set_Log_Sink(&failAfterStep, &watch);
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    const uint32_t status = f.generate();
    const bool failed = !g_failNext;
    g_failNext = false;
    testing::internal::GetCapturedStderr();
    testing::internal::GetCapturedStdout();
    SAMPUTIL_Set_Log_Sink(nullptr, nullptr);
    ASSERT_TRUE(failed) << "no allocation after the step";
    EXPECT_TRUE(watch.told);
    EXPECT_EQ(status, 26u);
    EXPECT_TRUE(readFile(f.output) == "earlier trace");
    EXPECT_FALSE(exists(f.output + "_"));
    EXPECT_TRUE(f.leftovers().empty()) << testing::PrintToString(f.leftovers());
}

INSTANTIATE_TEST_SUITE_P(
    Steps, GenerateAllocationFailureTest,
    testing::Values(StepCase{"Number of samples - ", false}, StepCase{"Populated Event Info Section\n", false},
                    StepCase{"Opened final qd5 file for writing\n", false},
                    StepCase{"Populating Data Desc Info\n", false},
                    StepCase{"Populating Hardware Config Info\n", false},
                    StepCase{"Populating User Module Info\n", false}, StepCase{"Populating Module Info\n", false},
                    StepCase{"Populating Software Config Info\n", false},
                    StepCase{"Populating Application Info\n", false}, StepCase{"Populating Version Info\n", false},
                    StepCase{"Populating Events Config Info\n", false},
                    StepCase{"Populating Sampling Data\n", false}, StepCase{"Populating Stream Info\n", false},
                    StepCase{"Closing the qd5 file\n", false}, StepCase{"Populating Uncore Data Desc Info\n", true},
                    StepCase{"Populating Uncore Events Config Info\n", true},
                    StepCase{"Populating Uncore Data\n", true}, StepCase{"Populating Uncore Stream Info\n", true},
                    StepCase{"Start System Markers.\n", false}),
    [](const testing::TestParamInfo<StepCase>& info) {
        std::string name;
        for (const char* c = info.param.step; *c != '\0'; ++c) {
            if (std::isalnum(static_cast<unsigned char>(*c))) name += *c;
        }
        return name;
    });

// The clean-up with no memory at all (the end of a generation that ran out
// of it) removes every file of the run and throws nothing through its C
// interface; the generator's flags, reset, say nothing of what the run made.
TEST(CleanUpWithoutMemoryTest, RemovesEveryFileOfTheRun) {
    RunFixture f("cleanup");
    f.cpus = 2;
    f.packages = 1;
    f.writeEveryTemporaryFile();
    QD5GEN_Cleanup();
    bool threw = false;
    g_failAll = true;
    try {
        QD5GEN_Clean_Up_Temp_Files(f.seed.c_str(), f.cpus, f.packages);
    } catch (...) {
        threw = true;
    }
    g_failAll = false;
    EXPECT_FALSE(threw);
    EXPECT_TRUE(f.leftovers().empty()) << testing::PrintToString(f.leftovers());
}

// The sweep: each kind of run the generator writes differently, with
// modules and a wall-clock file besides.
void localModules(RunFixture& f) {
    f.writeModuleFiles(RunFixture::moduleRecord("/usr/lib/libfoo.so", 77, 0x7f0000001000ull, 0x2000),
                       RunFixture::moduleRecord("/usr/bin/app", 78, 0x400000, 0x1000));
}

std::string scriptOf(const RunFixture& f) { return f.output.substr(0, f.output.size() - 4) + ".perf.data.script"; }

struct RunKind {
    const char* name;
    void (*configure)(RunFixture&);
    // Processor-trace files are moved beside the output, not deleted: those
    // not moved yet when a generation fails stay where the run put them.
    bool processorTrace;
    // Every allocation fails in turn, or a sample. The perf-script run goes
    // through the steps of a plain run and converts each sample besides.
    bool everyAllocation;
    // The trace's streams: samples, wall-clock markers, three of user
    // markers, and those of the kind.
    size_t streams;
};

const RunKind c_runKinds[] = {
    {"Core",
     [](RunFixture& f) {
         commonRun(f, false);
         localModules(f);
     },
     false, false, 5},
    {"Uncore",
     [](RunFixture& f) {
         commonRun(f, true);
         localModules(f);
     },
     false, false, 6},
    {"PerfScript",
     [](RunFixture& f) {
         commonRun(f, false);
         localModules(f);
         // The first word is too long to be read without an allocation.
         static char s_words[] = "an-option-longer-than-sixteen,event,ip";
         f.options.params.perf_script = 1;
         f.options.params.perf_script_options = s_words;
         f.writeRaw(scriptOf(f), "earlier script");
     },
     false, true, 5},
    {"ContextSwitch",
     [](RunFixture& f) {
         commonRun(f, false);
         localModules(f);
         f.groupMode = 1;
         f.options.params.context_switch_trace = 1;
         for (int cpu = 0; cpu < 2; ++cpu) {
             f.writeRaw(f.seed + std::to_string(cpu) + "_sideband.txt", std::string(40, '\0'));
         }
     },
     false, false, 6},
    {"Virtualised",
     [](RunFixture& f) {
         commonRun(f, false);
         localModules(f);
         f.writeRaw(f.seed + "cmap.txt", std::string(64, 'c'));
         f.writeRaw(f.seed + "vmsw.txt", std::string(40, 'v'));
         f.virtualise();
     },
     false, false, 7},
    {"Remote",
     [](RunFixture& f) {
         commonRun(f, false);
         f.writeRaw(f.seed + ".mod", RunFixture::moduleRecord("/usr/lib/libfoo.so", 77, 0x7f0000001000ull, 0x2000));
         f.writeRaw(f.seed + "o7_user.mod", RunFixture::moduleRecord("/target/bin/app", 3, 0x1000, 0x1000));
         f.makeRemote("target-host", "QNX", "7.1");
     },
     false, false, 5},
    {"ProcessorTrace",
     [](RunFixture& f) {
         commonRun(f, false);
         localModules(f);
         f.options.params.processor_trace = 1;
         f.options.params.separate_ipt_output = 1;
         for (int cpu = 0; cpu < 2; ++cpu) {
             f.writeRaw(f.seed + std::to_string(cpu) + ".ipt", "ipt");
             f.writeRaw(f.seed + std::to_string(cpu) + ".pif", "pif");
         }
     },
     true, false, 5},
};

bool g_exceptionCaught = false;

void watchForException(unsigned int, const char* line, void*) {
    if (std::strcmp(line, "QD5GEN_Generate_File:  Exception caught.\n") == 0) {
        g_exceptionCaught = true;
    }
}

// One generation of a kind of run whose allocation `failAt` fails (0: none).
struct Outcome {
    uint32_t status = 0;
    unsigned long allocations = 0;
    bool exceptionCaught = false;
    std::string trace;
    std::string earlierScript;  // what the script's name held before
    std::string script;
    std::vector<std::wstring> streams;  // of a generation that fails nowhere
    bool staged = false;  // a staged trace or script is left
    std::vector<std::string> leftovers;
};

Outcome generateFailing(const RunKind& kind, unsigned long failAt) {
    RunFixture f("sweep");
    kind.configure(f);
    f.writeWallclock(2);
    g_exceptionCaught = false;
    f.beforeGeneration = [failAt] {
        g_count = 0;
        g_failAt = failAt;
        g_counting = true;
    };
    Outcome o;
    o.earlierScript = readFile(scriptOf(f));
    o.status = f.generate();
    g_counting = false;
    o.allocations = g_count;
    o.exceptionCaught = g_exceptionCaught;
    o.trace = readFile(f.output);
    if (failAt == 0) {
        o.streams = streamNames(f.output);
    }
    o.script = readFile(scriptOf(f));
    o.staged = exists(f.output + "_") || exists(scriptOf(f) + "_");
    for (const std::string& name : f.leftovers()) {
        const bool waiting = name.size() > 4 && (name.compare(name.size() - 4, 4, ".ipt") == 0 ||
                                                 name.compare(name.size() - 4, 4, ".pif") == 0);
        if (!(kind.processorTrace && waiting)) {
            o.leftovers.push_back(name);
        }
    }
    return o;
}

void PrintTo(const RunKind& kind, std::ostream* os) { *os << kind.name; }

// The allocations (numbered from 1) that a sweep fails: all of them, or, so
// that a CI run stays short, some sixty spread over the whole generation and
// each of the last forty (the last stream, publication and clean-up).
std::set<unsigned long> sweepPoints(unsigned long allocations, bool every) {
    std::set<unsigned long> points;
    const unsigned long stride = every ? 1 : std::max(1ul, allocations / 60);
    for (unsigned long n = 1; n <= allocations; n += stride) {
        points.insert(n);
    }
    for (unsigned long n = allocations > 40 ? allocations - 39 : 1; n <= allocations; ++n) {
        points.insert(n);
    }
    return points;
}

class GenerationSweepTest : public testing::TestWithParam<RunKind> {};

TEST_P(GenerationSweepTest, EveryAllocationThatFailsFailsTheGenerationOrChangesNothing) {
    const RunKind& kind = GetParam();
    SAMPUTIL_Set_Log_Sink(&watchForException, nullptr);
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    generateFailing(kind, 0);  // what a process allocates once is made
    const Outcome reference = generateFailing(kind, 0);
    std::vector<std::string> faults;
    for (const unsigned long n : sweepPoints(reference.allocations, kind.everyAllocation)) {
        const Outcome o = generateFailing(kind, n);
        const std::string at = "allocation " + std::to_string(n) + ": ";
        if (o.allocations < n) {
            faults.push_back(at + "not reached");
        } else if (o.status == 0) {
            if (o.trace != reference.trace || o.script != reference.script) {
                faults.push_back(at + "another trace or script published as a success");
            }
        } else {
            if (o.trace != "earlier trace" || o.script != o.earlierScript) {
                faults.push_back(at + "status " + std::to_string(o.status) + " but the earlier files changed");
            }
            if (o.exceptionCaught && o.status != 26u) {
                faults.push_back(at + "exception answered " + std::to_string(o.status));
            }
        }
        if (o.staged || !o.leftovers.empty()) {
            faults.push_back(at + "files left: " + testing::PrintToString(o.leftovers));
        }
    }
    testing::internal::GetCapturedStderr();
    testing::internal::GetCapturedStdout();
    SAMPUTIL_Set_Log_Sink(nullptr, nullptr);
    ASSERT_EQ(reference.status, 0u);
    EXPECT_EQ(reference.streams.size(), kind.streams);
    EXPECT_TRUE(reference.leftovers.empty()) << testing::PrintToString(reference.leftovers);
    EXPECT_TRUE(faults.empty()) << faults.size() << " of " << reference.allocations << ":\n"
                                << testing::PrintToString(faults);
}

INSTANTIATE_TEST_SUITE_P(Runs, GenerationSweepTest, testing::ValuesIn(c_runKinds),
                         [](const testing::TestParamInfo<RunKind>& info) { return std::string(info.param.name); });

}  // namespace
