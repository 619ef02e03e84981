#include "qv/tracing/task_id_generator.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

namespace qv::tracing {
namespace {

void printFirstIds() {
    TaskIdGenerator& generator = TaskIdGenerator::instance();
    const auto a = generator.getTaskId(), b = generator.getTaskId(), c = generator.getTaskId();
    std::fprintf(stderr, "ids %llu %llu %llu\n", static_cast<unsigned long long>(a),
                 static_cast<unsigned long long>(b), static_cast<unsigned long long>(c));
    std::exit(0);
}

// The counter is process-wide, so the first ids are checked in a fresh
// process of their own.
TEST(TaskIdGeneratorDeathTest, FirstIdsOfTheProcessAreOneTwoThree) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(printFirstIds(), testing::ExitedWithCode(0), "ids 1 2 3\n");
}

}  // namespace
}  // namespace qv::tracing
