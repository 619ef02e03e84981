// The perf-script fuzz target's seeds are real inputs of the target that
// lead fuzzing where it must go: samples with branch stacks, and events
// filed under the ids of their register records, which the samples name.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "perf_script_input.h"

namespace {

std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The perf-script text of one seed.
std::string scriptOf(const char* seed) {
    const std::string bytes = readFile(std::string(PERF_SCRIPT_SEEDS) + "/" + seed);
    const hxfuzz::InputFile events("_events");
    const hxfuzz::InputFile output("_perf");
    kapfuzz::convertPerfScriptInput(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), events,
                                    output.path());
    const std::string script = readFile(output.path() + ".perf.data.script");
    std::remove((output.path() + ".perf.data.script").c_str());
    return script;
}

struct SeedCase {
    const char* seed;
    const char* script;
};

class PerfScriptSeedTest : public testing::TestWithParam<SeedCase> {};

TEST_P(PerfScriptSeedTest, SeedConvertsAsItsNameSays) { EXPECT_EQ(scriptOf(GetParam().seed), GetParam().script); }

// Each sample's branch stack, the oldest branch first: the latest (at the
// instruction pointer less 0x100) mispredicted, one cycle; the one before
// predicted, two cycles.
INSTANTIATE_TEST_SUITE_P(
    Seeds, PerfScriptSeedTest,
    testing::Values(
        SeedCase{"one_event_no_branches", "BR_INST_RETIRED.ALL_BRANCHES:    \n"},
        SeedCase{"two_events_branch_stacks",
                 "BR_INST_RETIRED.ALL_BRANCHES:    401000 0x400e00/0x400e20/P/-/-/-/2 0x400f00/0x400f20/M/-/-/-/1 \n"
                 "INST_RETIRED.ANY:    401010 0x400e10/0x400e30/P/-/-/-/2 0x400f10/0x400f30/M/-/-/-/1 \n"},
        // Events 5 and 3 by their register records; the second sample has no
        // branch stack.
        SeedCase{"register_record_event_ids",
                 "BR_INST_RETIRED.ALL_BRANCHES:    401000 0x400e00/0x400e20/P/-/-/-/2 0x400f00/0x400f20/M/-/-/-/1 \n"
                 "INST_RETIRED.ANY:    \n"}),
    [](const testing::TestParamInfo<SeedCase>& info) { return std::string(info.param.seed); });

}  // namespace
