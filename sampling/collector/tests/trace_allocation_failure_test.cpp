// Trace generation when memory runs out in one of its steps: the first
// allocation after the step's log line fails, through this program's
// operator new. The generator answers 26, publishes nothing, leaves an
// earlier trace of the same name in place and removes the run's files.
#include <gtest/gtest.h>

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "run_fixture.h"
#include "samputil.h"

using namespace qd5gentest;

namespace {

bool g_failNext = false;

void* allocate(std::size_t size) {
    if (g_failNext) {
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
    bool caught = false;
};

void failAfterStep(unsigned int, const char* line, void* context) {
    auto* watch = static_cast<Watch*>(context);
    if (std::strncmp(line, watch->step.c_str(), watch->step.size()) == 0) {
        g_failNext = true;
    } else if (std::strcmp(line, "QD5GEN_Generate_File:  Exception caught.\n") == 0) {
        watch->caught = true;
    }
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
    const uint32_t core = f.addCoreDescriptor();
    f.cpus = 2;
    if (GetParam().uncore) {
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
    f.writeModuleFiles();
    f.writeUserMarkers();
    f.writeRaw(f.output, "earlier trace");
    f.samples = 3;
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
    EXPECT_TRUE(watch.caught);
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

}  // namespace
