/*
 * Checks how request codes become collector calls, using a fake collector that counts calls and
 * gives a preset answer. Each table case sends a single command to a fresh actor and compares
 * return value, result and call count; separate tests cover what depends on earlier commands and
 * what happens without a collector.
 */
#include <gtest/gtest.h>

#include "managers/collector_actor.h"
#include "managers/collector_manager.h"
#include "plugins/collector_plugin.h"

namespace {

// Answers start, stop and poll with `answer` and counts the calls.
class CountingCollector : public CollectorPlugin {
public:
    CountingCollector() : CollectorPlugin("00000000-0000-0000-0000-000000000000") {}
    // Present only to complete the class; no test here configures the collector.
    int configure(const std::vector<pwr::InputMsg*>&, const pwr::SystemMetadata&, std::vector<pwr::Metadata*>&,
                  const std::string&, const std::string&, bool, const std::vector<pwr::HXClockSource*>&,
                  const std::map<int, std::string>&, unsigned) override {
        return 1;
    }
    // The comma operator counts the call first and then yields `answer` as the return value, so
    // failing calls are counted too.
    int startCollection() override { return ++calls, answer; }
    int stopCollection() override { return ++calls, answer; }
    int pollCollection() override { return ++calls, answer; }
    int continuousCollectionTick() override { return ++calls, answer; }
    int finalizeCollection(CollectionData&) override { return 0; }
    int doImmediateRead(const pwr::InputMsg*, Results&) override { return 0; }
    using CollectorPlugin::doImmediateRead;

    int answer = 0;
    int calls = 0;
};

// A command, the collector's preset answer and the outcome expected from the actor.
struct ActorCase {
    const char* name;
    int command;
    int answer;
    int expectedReturn;  // 1 ends the worker's loop
    int expectedResult;
    int expectedCalls;
};

class Actor : public ::testing::TestWithParam<ActorCase> {};

TEST_P(Actor, TurnsCommandsIntoCollectorCalls) {
    const ActorCase& c = GetParam();
    CountingCollector collector;
    collector.answer = c.answer;
    CollectorActor actor(&collector);
    // A value that action does not produce for these cases, so the check on `result` also proves
    // that it was written.
    int result = -7;
    EXPECT_EQ(actor.action(c.command, 0, nullptr, result), c.expectedReturn);
    EXPECT_EQ(result, c.expectedResult);
    EXPECT_EQ(collector.calls, c.expectedCalls);
}

// The failing cases use both -1 and 3, since any non-zero answer counts as a failure. Codes 9 and
// -3 match no command: they expect no call, and 0 for both return and result.
INSTANTIATE_TEST_SUITE_P(
    CollectorActor, Actor,
    ::testing::Values(ActorCase{"start", CollectorActor::c_start, 0, 0, 0, 1},
                      ActorCase{"startFails", CollectorActor::c_start, -1, 1, 1, 1},
                      ActorCase{"stopFails", CollectorActor::c_stop, 3, 1, 1, 1},
                      ActorCase{"poll", CollectorActor::c_poll, 0, 0, 0, 1},
                      ActorCase{"pollFails", CollectorActor::c_poll, -1, 1, 1, 1},
                      ActorCase{"tickFailureIgnored", CollectorActor::c_tick, -1, 0, 0, 1},
                      ActorCase{"unknown", 9, 0, 0, 0, 0},
                      ActorCase{"negative", -3, 0, 0, 0, 0}),
    [](const auto& info) { return std::string(info.param.name); });

// A continuous collection stops its collectors for their last readings before
// the collector manager stops them all: the second stop does not reach the
// collector and answers as the first did; a new start allows a new stop.
TEST(CollectorActor, StopsItsCollectorOnce) {
    CountingCollector collector;
    CollectorActor actor(&collector);
    int result = -7;
    // The count stays at 1 in both rounds: the first stop reaches the collector, the second is
    // answered by the actor alone.
    for (int stop = 1; stop <= 2; ++stop) {
        SCOPED_TRACE(stop);
        EXPECT_EQ(actor.action(CollectorActor::c_stop, 0, nullptr, result), 0);
        EXPECT_EQ(result, 0);
        EXPECT_EQ(collector.calls, 1);
    }
    EXPECT_EQ(actor.action(CollectorActor::c_start, 0, nullptr, result), 0);
    EXPECT_EQ(actor.action(CollectorActor::c_stop, 0, nullptr, result), 0);
    // One call from the loop, one for the start and one for the stop that the start allowed again.
    EXPECT_EQ(collector.calls, 3);
}

// Both objects return 1, which ends the loop, but the result tells them apart: 1 from the actor
// without a collector, -1 from the manager.
TEST(CollectorActor, NullCollectorAndManagerEndTheLoop) {
    CollectorActor actor(nullptr);
    int result = 0;
    EXPECT_EQ(actor.action(CollectorActor::c_start, 0, nullptr, result), 1);
    EXPECT_EQ(result, 1);
    CollectorManager manager;
    EXPECT_EQ(manager.action(CollectorActor::c_start, 0, nullptr, result), 1);
    EXPECT_EQ(result, -1);
}

}  // namespace
