/*
 * Pins the limits of the staleness rules: how long a value stays fresh for its duration, when it
 * counts as stale, and how far a timestamp may move the clock. Cases sit on a limit and one
 * nanosecond past it.
 */
#include "metric_staleness_policy.h"

#include <gtest/gtest.h>

#include <vector>

namespace qvmon {
namespace {

constexpr std::uint64_t kSecond = 1000000000ULL;
constexpr std::uint64_t kDay = 86400 * kSecond;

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

TEST(StalenessPolicy, HorizonTable) {
    // The non-zero rows fit three times the duration, held between 5 s and 3 h: 1 s would give 3 s
    // and is raised to 5 s, 2 s gives 6 s, and anything over an hour stays at 10800 s. A zero
    // duration gets 60 s.
    const std::vector<std::pair<std::uint64_t, std::uint64_t>> table = {
        {0, 60 * kSecond},
        {1 * kSecond, 5 * kSecond},
        {2 * kSecond, 6 * kSecond},
        {3600 * kSecond, 10800 * kSecond},
        {3600 * kSecond + 1, 10800 * kSecond},
    };
    for (const auto& [duration, horizon] : table) {
        EXPECT_EQ(StalenessHorizonNs(Snap("m", 1, 0, 0, duration)), horizon) << duration;
    }
}

TEST(StalenessPolicy, StaleOnlyPastTheHorizon) {
    const std::uint64_t now = 1000 * kSecond;
    // A zero timestamp is not aged, and one ahead of the clock is not stale either.
    EXPECT_FALSE(IsStale(Snap("m", 0), now));
    EXPECT_FALSE(IsStale(Snap("m", now + 5), now));
    EXPECT_FALSE(IsStale(Snap("m", now - 60 * kSecond), now));
    EXPECT_TRUE(IsStale(Snap("m", now - 60 * kSecond - 1), now));
}

TEST(StalenessPolicy, OnlyAJumpOfMoreThanADayIsImplausible) {
    const std::uint64_t t = 5000 * kSecond;
    // A clock of 0 has not been set yet, so even the largest timestamp is accepted. Going
    // backwards is credible too.
    EXPECT_TRUE(IsCredibleClockAdvance(~0ULL, 0));
    EXPECT_TRUE(IsCredibleClockAdvance(1, t));
    EXPECT_TRUE(IsCredibleClockAdvance(t + kDay, t));
    EXPECT_FALSE(IsCredibleClockAdvance(t + kDay + 1, t));
}

}  // namespace
}  // namespace qvmon
