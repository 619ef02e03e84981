/*
 * Drives MonitoringLoop with a clock that records sleeps instead of waiting and an output that
 * records its calls, so the tests take no real time. A test sets up values or a stop request, lets
 * Run return, then compares the drawn headers with the recorded sleeps. Hooks on the fake sleep
 * make things happen in the middle of a run.
 */
#include "monitoring_loop.h"

#include <gtest/gtest.h>

#include "fakes.h"
#include "qvmon_signal.h"

namespace qvmon {
namespace {

using test::FakeClock;
using test::RecordingOutput;

class LoopTest : public testing::Test {
protected:
    LoopTest() : renderer_(std::make_unique<RecordingOutput>(&calls_), OutputMode::top, &clock_) {
        // The stop flag belongs to no fixture object, so one left raised would end the next test's
        // loop at once; it is cleared before and after each test.
        signal::Reset();
    }
    ~LoopTest() override { signal::Reset(); }

    // Returns the elapsed seconds of each header drawn, as text. The label is nine characters long
    // and the number runs up to the next s, so Elapsed: 12s gives 12.
    std::vector<std::string> Headers() const {
        std::vector<std::string> elapsed;
        for (const std::string& call : calls_) {
            const auto at = call.find("Elapsed: ");
            if (at != std::string::npos) {
                elapsed.push_back(call.substr(at + 9, call.find('s', at + 9) - at - 9));
            }
        }
        return elapsed;
    }

    // A value arrives, as the first one of a collection does.
    void Deliver() {
        MetricSnapshot s;
        s.name = "m";
        aggregator_.UpdateMetrics({s});
    }

    // The renderer and the loop keep using the members declared above them, so this order makes
    // the users go first on destruction.
    std::vector<std::string> calls_;
    FakeClock clock_;
    MetricAggregator aggregator_;
    TerminalRenderer renderer_;
    MonitoringLoop loop_{aggregator_, renderer_, clock_};
};

TEST_F(LoopTest, DurationGivesThatManyFramesEachAfterOneSecond) {
    Deliver();
    loop_.Run(std::chrono::seconds(3));
    EXPECT_EQ(Headers(), (std::vector<std::string>{"1", "2", "3"}));
    EXPECT_EQ(clock_.sleeps, (std::vector<long long>{1000, 1000, 1000}));
}

TEST_F(LoopTest, ZeroDurationOrRaisedFlagReturnsAtOnce) {
    loop_.Run(std::chrono::seconds(0));
    // From here the flag alone stops the loop, both without a limit and with five seconds still to
    // run.
    signal::Request();
    loop_.Run(std::nullopt);
    loop_.Run(std::chrono::seconds(5));
    EXPECT_TRUE(calls_.empty());
    EXPECT_TRUE(clock_.sleeps.empty());
}

TEST_F(LoopTest, SignalDuringAWaitLetsThatFrameBeDrawnThenStops) {
    Deliver();
    clock_.on_sleep = [](std::size_t count) {
        // The request arrives inside the fourth sleep: frame 4 is still drawn, and the check
        // before a fifth sleep ends the run. The repeated request makes no difference.
        if (count == 4) {
            signal::Request();
            signal::Request();
        }
    };
    loop_.Run(std::nullopt);
    EXPECT_EQ(Headers(), (std::vector<std::string>{"1", "2", "3", "4"}));
}

// The loop does not wait for the collection's first values: the first frame
// comes one second after the loop starts, empty when nothing has arrived yet,
// and later frames show what arrived since.
TEST_F(LoopTest, TheFirstFrameComesAfterOneSecondWithOrWithoutValues) {
    clock_.on_sleep = [this](std::size_t count) {
        // The value arrives during the second sleep, so frame 1 takes three calls without a row
        // and frame 2 four calls, with its header at index 4.
        if (count == 2) Deliver();
    };
    loop_.Run(std::chrono::seconds(2));
    EXPECT_EQ(Headers(), (std::vector<std::string>{"1", "2"}));
    EXPECT_EQ(clock_.sleeps, (std::vector<long long>{1000, 1000}));
    ASSERT_EQ(calls_.size(), 7u);  // clear, header, flush; clear, header, the row, flush
    EXPECT_NE(calls_[1].find("Metrics: 0"), std::string::npos) << calls_[1];
    EXPECT_NE(calls_[4].find("Metrics: 1"), std::string::npos) << calls_[4];
}

TEST_F(LoopTest, FramesShowWhatTheAggregatorHolds) {
    MetricSnapshot s;
    s.name = "m";
    aggregator_.UpdateMetrics({s});
    loop_.Run(std::chrono::seconds(1));
    ASSERT_EQ(calls_.size(), 4u);
    EXPECT_NE(calls_[1].find("Metrics: 1"), std::string::npos);
    // The calls are clear, header, row and flush, which puts the row at index 2.
    EXPECT_EQ(calls_[2].substr(0, 2), "m ");
}

// Calls the check directly with the elapsed seconds and the limit. At 2 of 3 seconds it goes on
// and at 3 it stops; without a limit only the flag stops it, even at 0. The flag is reset by hand
// because this test does not use the fixture.
TEST(ShouldContinue, FlagFirstThenDuration) {
    signal::Reset();
    FakeClock clock;
    MetricAggregator aggregator;
    TerminalRenderer renderer(std::make_unique<LogTerminalOutput>(), OutputMode::log, &clock);
    MonitoringLoop loop(aggregator, renderer, clock);
    EXPECT_TRUE(loop.ShouldContinue(1000000, std::nullopt));
    EXPECT_TRUE(loop.ShouldContinue(2, std::chrono::seconds(3)));
    EXPECT_FALSE(loop.ShouldContinue(3, std::chrono::seconds(3)));
    signal::Request();
    EXPECT_FALSE(loop.ShouldContinue(0, std::nullopt));
    signal::Reset();
}

}  // namespace
}  // namespace qvmon
