/*
 * Feeds MetricAggregator sequences of updates and checks which record of an identity survives, how
 * an implausible timestamp is corrected and when old entries are dropped. Tests send snapshots
 * through the fixture's Update, which gathers the warnings, and read them back through Latest,
 * which sorts them so that indexes are predictable. Ages are measured against a clock that the
 * data itself moves forward, while the wall clock is fixed.
 */
#include "metric_aggregator.h"

#include <gtest/gtest.h>

#include "fakes.h"

namespace qvmon {
namespace {

constexpr std::uint64_t kSecond = 1000000000ULL;
constexpr std::uint64_t kDay = 86400 * kSecond;
// A wall clock well ahead of every timestamp used below.
constexpr std::uint64_t kWallNow = 1700000000 * kSecond;

MetricSnapshot Snap(std::string name, std::uint64_t timestamp_ns, double value = 0.0, std::uint32_t pid = 0,
                    std::uint64_t duration_ns = 0) {
    MetricSnapshot s;
    s.name = std::move(name);
    s.timestamp_ns = timestamp_ns;
    s.value = value;
    s.pid = pid;
    s.duration_ns = duration_ns;
    return s;
}

class AggregatorTest : public testing::Test {
protected:
    void Update(std::vector<MetricSnapshot> snapshots) {
        test::CaptureStream err(std::cerr);
        aggregator_.UpdateMetrics(std::move(snapshots));
        // Warnings add up over all updates of a test, which is how a warning repeated by a later
        // update would show.
        warnings_ += err.Text();
    }
    std::vector<MetricSnapshot> Latest() {
        std::vector<MetricSnapshot> latest = aggregator_.GetLatestMetrics();
        SortMetrics(latest);
        return latest;
    }
    MetricAggregator aggregator_{[] { return kWallNow; }};
    std::string warnings_;
};

TEST_F(AggregatorTest, LaterRecordOfOneIdentityWinsWhateverItsTimestamp) {
    MetricSnapshot first = Snap("m", 100 * kSecond, 1.0);
    first.unit = "W";
    MetricSnapshot second = Snap("m", 99 * kSecond, 2.0);
    second.unit = "mW";
    second.process_name = "other";
    // Unit and process name are not part of the identity, so the second record replaces the first
    // despite being a second older. Pids 7 and 70 are separate identities, which makes three
    // entries.
    Update({first, second, Snap("m", 99 * kSecond, 3.0, 7), Snap("m", 99 * kSecond, 4.0, 70)});
    const auto latest = Latest();
    ASSERT_EQ(latest.size(), 3u);
    EXPECT_EQ(latest[0].value, 2.0);
    EXPECT_EQ(latest[0].unit, "mW");
    EXPECT_EQ(latest[1].value, 3.0);
    EXPECT_EQ(latest[2].value, 4.0);
}

TEST_F(AggregatorTest, ImplausibleJumpIsCorrectedAndWarnedOnce) {
    const std::uint64_t t = 1000 * kSecond;
    Update({Snap("base", t)});
    Update({Snap("edge", t + kDay)});  // exactly one day: credible, moves the clock
    const std::uint64_t now = t + kDay;
    // One nanosecond more than a day ahead of the clock, so just past what is credible. The next
    // record, two days ahead, is corrected as well but adds no second warning.
    Update({Snap("bad\x1b[2J", now + kDay + 1)});
    Update({Snap("bad2", now + 2 * kDay)});
    EXPECT_EQ(warnings_, "Warning: implausible timestamp on bad\\x1B[2J (" + std::to_string(now + kDay + 1) +
                             " ns); treating it as arriving now\n");
    for (const MetricSnapshot& s : Latest()) {
        EXPECT_LE(s.timestamp_ns, now) << s.name;
        EXPECT_NE(s.name, "base");  // aged out once the clock moved a day on
    }
    // Left are edge, bad and bad2.
    EXPECT_EQ(Latest().size(), 3u);
}

TEST_F(AggregatorTest, OldRecordIsDroppedInTheSameUpdateAndZeroTimestampNeverAges) {
    const std::uint64_t t = 1000 * kSecond;
    // The clock stands at 1000 s and a zero duration gives a 60 s horizon: old, at 60 s and 1 ns,
    // is dropped, while edge, at exactly 60 s, stays.
    Update({Snap("now", t), Snap("old", t - 60 * kSecond - 1), Snap("edge", t - 60 * kSecond), Snap("none", 0)});
    std::vector<std::string> names;
    for (const MetricSnapshot& s : Latest()) names.push_back(s.name);
    EXPECT_EQ(names, (std::vector<std::string>{"edge", "none", "now"}));
    // An empty bundle sweeps nothing; after the data stops the entries stay.
    Update({});
    EXPECT_EQ(Latest().size(), 3u);
    Update({Snap("later", t + 1)});
    EXPECT_EQ(Latest().size(), 3u);  // "edge" aged past its horizon, "later" joined
}

TEST_F(AggregatorTest, BogusFirstTimestampDoesNotBlankTheDisplay) {
    // With no data clock yet, the first timestamp is judged against the wall clock. Had it been
    // accepted, the real records would look 30 days old and be swept at once; instead it is stored
    // with timestamp 0.
    Update({Snap("bogus", kWallNow + 30 * kDay)});
    Update({Snap("real", kWallNow - kSecond, 5.0)});
    Update({Snap("real", kWallNow, 6.0)});
    const auto latest = Latest();
    ASSERT_EQ(latest.size(), 2u);
    EXPECT_EQ(latest[0].name, "bogus");
    EXPECT_EQ(latest[0].timestamp_ns, 0u);
    EXPECT_EQ(latest[1].value, 6.0);
    EXPECT_NE(warnings_.find("implausible timestamp on bogus"), std::string::npos);
}

}  // namespace
}  // namespace qvmon
