// Random sequences of puts, gets, runs of gets, links and clears on two record
// buffers, each checked against a plain model of the order (per-lane lists kept
// by the put rule, merged by time stamp, lane and place): every record written
// is handed out exactly once, in the model's order, also when written during a
// pass.
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "buffer/testing/buffer_ops.h"

namespace {

TEST(HXBufferModel, RandomOperationsMatchTheModel) {
    constexpr uint32_t c_seeds = 300;
    for (uint32_t seed = 0; seed < c_seeds; ++seed) {
        std::mt19937 random(seed);
        std::vector<uint8_t> bytes(3 + 60 + random() % 240);
        for (uint8_t& b : bytes) b = static_cast<uint8_t>(random());
        const std::string error = hxtest::BufferOps(bytes.data(), bytes.size()).run();
        ASSERT_EQ(error, "") << "seed " << seed;
    }
}

}  // namespace
