/*
 * Exercises the real SystemClock: local time comes out as a fixed 19-character text, and a sleep
 * lasts at least as long as asked.
 */
#include "system_clock.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

namespace qvmon {
namespace {

TEST(SystemClock, FormatsLocalTime) {
    const char* old = std::getenv("TZ");
    // Copied because the pointer from getenv may go stale once setenv replaces TZ.
    const std::string saved = old != nullptr ? old : "";
    setenv("TZ", "UTC", 1);
    tzset();
    std::tm t{};
    t.tm_year = 2025 - 1900;
    t.tm_mon = 2;
    t.tm_mday = 2;
    t.tm_hour = 9;
    t.tm_min = 5;
    t.tm_sec = 3;
    EXPECT_EQ(SystemClock::FormatLocalTime(timegm(&t)), "2025-03-02 09:05:03");
    // The current time is unpredictable, so only its length is checked.
    EXPECT_EQ(SystemClock().FormatNow().size(), 19u);
    if (old != nullptr) {
        setenv("TZ", saved.c_str(), 1);
    } else {
        unsetenv("TZ");
    }
    // Makes the C library pick up the restored zone, so later tests in this process do not run in
    // UTC.
    tzset();
}

// A positive duration is slept whole; zero and negative ones return at once.
TEST(SystemClock, SleepsTheGivenDurationAndNoneForZeroOrLess) {
    using Steady = std::chrono::steady_clock;
    const auto sleptFor = [](std::chrono::milliseconds duration) {
        const auto start = Steady::now();
        SystemClock().SleepFor(duration);
        return Steady::now() - start;
    };
    EXPECT_GE(sleptFor(std::chrono::milliseconds(30)), std::chrono::milliseconds(30));
    // The bound is wide so that a busy machine does not fail the test.
    EXPECT_LT(sleptFor(std::chrono::milliseconds(0)), std::chrono::seconds(1));
    EXPECT_LT(sleptFor(std::chrono::milliseconds(-5)), std::chrono::seconds(1));
}

}  // namespace
}  // namespace qvmon
