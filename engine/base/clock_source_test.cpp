/*
 * Tests the clocks, the reference clock lookup and the conversion between clocks. Conversions run
 * from a table of synchronisation points and readings, with the expected results worked out by
 * hand. Tests that need a reference clock or the logged text create a ScopedEnvironment, and the
 * last one installs a simulated processor and must remove it again, since both reach the code
 * under test through global state.
 */
#include "base/clock_source.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <ctime>
#include <string>

#include "base/test_loggers.h"
#include "cpuid/cpuid_table.h"
#include "utils/cpuid_source.h"

namespace {

// Clock A is the TSC and clock B the nano clock, so a test gives only the numbers that matter to
// the scaling.
pwr::HXClockSync sync(float freqA, uint64_t tsA, float freqB, uint64_t tsB) {
    pwr::HXClockSync s;
    s.uuidA = pwr::HXTSCClock::c_uuid;
    s.nameA = "TSC";
    s.freqMHzA = freqA;
    s.timestampA = tsA;
    s.uuidB = pwr::HXNanoClock::c_uuid;
    s.nameB = "NANO";
    s.freqMHzB = freqB;
    s.timestampB = tsB;
    return s;
}

struct ConvertCase {
    float freqA;
    uint64_t tsA;
    float freqB;
    uint64_t tsB;
    uint64_t reading;
    uint64_t expected;
};

class ConvertTimestamp : public testing::TestWithParam<ConvertCase> {};

TEST_P(ConvertTimestamp, ScalesLinearly) {
    const ConvertCase& c = GetParam();
    hxtest::ScopedEnvironment env;
    EXPECT_EQ(pwr::convertTimestamp(sync(c.freqA, c.tsA, c.freqB, c.tsB), c.reading), c.expected);
}

// In order: a reading after the point, one exactly on it, one second of ticks at 2400 MHz, a
// reading before the point (5000 - 2000 * 0.5 = 4000), an overflow that saturates, and a clock
// without frequency, which yields B's reading of 5000.
INSTANTIATE_TEST_SUITE_P(Cases, ConvertTimestamp,
                         testing::Values(ConvertCase{2000.0f, 1000, 1000.0f, 5000, 3000, 6000},
                                         ConvertCase{2000.0f, 1000, 1000.0f, 5000, 1000, 5000},
                                         ConvertCase{2400.0f, 0, 1000.0f, 0, 2400000000ull, 1000000000ull},
                                         ConvertCase{2000.0f, 3000, 1000.0f, 5000, 1000, 4000},
                                         ConvertCase{1.0f, 0, 1000.0f, 10, UINT64_MAX, UINT64_MAX},
                                         ConvertCase{0.0f, 1000, 1000.0f, 5000, 3000, 5000}));

TEST(ConvertTimestampZero, ClockWithoutFrequencyWarns) {
    hxtest::ScopedEnvironment env;
    pwr::convertTimestamp(sync(0.0f, 1, 1000.0f, 2), 5);
    // Compares the whole output, so a second message or a changed line end fails too.
    EXPECT_EQ(env.output.all(), "WARNING: cannot convert a timestamp of clock TSC without its frequency!\n");
}

TEST(Clocks, IdentityAndFrequency) {
    pwr::HXNanoClock nano;
    pwr::HXTSCClock tsc;
    EXPECT_EQ(nano.getUUID(), "8ad42930-517d-11e5-b970-0800200c9a66");
    EXPECT_EQ(nano.getName(), "NANO");
    EXPECT_EQ(nano.getDescription(), "A clock_gettime based clock source returning time in nanoseconds since the Epoch");
    EXPECT_FLOAT_EQ(nano.getFreqMHz(), 1000.0f);
    EXPECT_EQ(tsc.getUUID(), "5138ffc0-517d-11e5-b970-0800200c9a66");
    EXPECT_EQ(tsc.getName(), "TSC");
    EXPECT_EQ(tsc.getDescription(), "A TSC based clock source");
    EXPECT_FLOAT_EQ(tsc.getFreqMHz(), 0.0f);
    tsc.setFreqMHz(2400.0f);
    EXPECT_FLOAT_EQ(tsc.getFreqMHz(), 2400.0f);
    const uint64_t before = tsc.getTime();
    // Not strictly greater, because two readings in a row may be equal.
    EXPECT_GE(tsc.getTime(), before);
    // The bound is 1.5 billion seconds after the Epoch in nanoseconds; a clock counting in
    // microseconds or from boot would fall far below it.
    EXPECT_GT(nano.getTime(), 1500000000ull * 1000000000ull);
}

TEST(Clocks, SystemClockListAppendsNanoThenTsc) {
    // The null entry put in first shows that the clocks are appended and the list is not replaced;
    // it also passes through the freeing below, where deleting null does nothing.
    std::vector<pwr::HXClockSource*> clocks{nullptr};
    // SystemMetadata is only forward-declared here, so an aligned buffer takes its place; this
    // holds only as long as the function leaves that parameter unread.
    alignas(16) char notConsulted[16] = {};
    pwr::getHXSystemClockSources(reinterpret_cast<const pwr::SystemMetadata&>(notConsulted), clocks);
    ASSERT_EQ(clocks.size(), 3u);
    EXPECT_EQ(clocks[1]->getName(), "NANO");
    EXPECT_EQ(clocks[2]->getName(), "TSC");
    pwr::freeHXSystemClockSources(clocks);
    EXPECT_TRUE(clocks.empty());
}

TEST(Clocks, ReferenceClockComesFromTheEnvironment) {
    // These two checks must come before the ScopedEnvironment, as they cover the answers given
    // without a reference clock.
    EXPECT_EQ(pwr::getHXATimestamp(), 0u);
    EXPECT_EQ(pwr::getHXAClockUUID(), "");
    hxtest::ScopedEnvironment env;
    pwr::HXNanoClock nano;
    env.env.referenceClock = &nano;
    EXPECT_GT(pwr::getHXATimestamp(), 0u);
    EXPECT_FLOAT_EQ(pwr::getHXAFreqMHz(), 1000.0f);
    EXPECT_EQ(pwr::getHXAClockUUID(), pwr::HXNanoClock::c_uuid);
}

TEST(Clocks, SynchronisationLookup) {
    std::deque<pwr::HXClockSync> syncs;
    for (const char* uuid : {"a", "b", "c"}) {
        pwr::HXClockSync s;
        s.uuidA = uuid;
        syncs.push_back(s);
    }
    pwr::HXClockSync out;
    // A marker value, to show that a search of an empty list writes nothing to out.
    out.uuidA = "untouched";
    EXPECT_FALSE(pwr::wasClockSynchronized("x", {}, out));
    EXPECT_EQ(out.uuidA, "untouched");
    EXPECT_TRUE(pwr::wasClockSynchronized("b", syncs, out));
    EXPECT_EQ(out.uuidA, "b");
    EXPECT_FALSE(pwr::wasClockSynchronized("x", syncs, out));
    // The failed search copied every record on its way, so the last one remains.
    EXPECT_EQ(out.uuidA, "c");
}

}  // namespace

namespace {

uint64_t monotonicRawNs() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC_RAW, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000000000ull + static_cast<uint64_t>(ts.tv_nsec);
}

// On a simulated processor the time-stamp counter runs at the profile's rate, so
// the engine and the simulated driver stamp and convert with that same rate.
TEST(HXTSCClock, SimulatedCounterRunsAtTheProfilesRate) {
    for (const char* rate : {"1000000000", "2100000000"}) {
        std::string error;
        auto table = hxsim::CpuidTable::fromProfileText(
            std::string(R"({"cpuid": {"cpus": 1, "tsc_hz": )") + rate + R"(, "leaves": []}})", error);
        ASSERT_NE(table, nullptr) << error;
        pwr::installCpuidSource(table);
        pwr::HXTSCClock tsc;
        // Ticks per nanosecond: 1.0 for the first rate and 2.1 for the second.
        const double perNs = std::stod(rate) / 1e9;
        // The counter is read between two readings of the raw monotonic clock, so its value must
        // lie between theirs once scaled; this order is what makes the bounds below hold.
        const uint64_t before = monotonicRawNs();
        const uint64_t ticks = tsc.getTime();
        const uint64_t after = monotonicRawNs();
        // Removed before the checks, so that the profile does not stay installed for later tests.
        pwr::installCpuidSource(nullptr);
        // One tick of slack on each side, beyond floor and ceil, absorbs rounding; at 2.1 ticks
        // per nanosecond, a reading of 1000 ns allows ticks down to about 2099.
        EXPECT_GE(static_cast<double>(ticks), std::floor(static_cast<double>(before) * perNs) - 1) << rate;
        EXPECT_LE(static_cast<double>(ticks), std::ceil(static_cast<double>(after) * perNs) + 1) << rate;
    }
}

}  // namespace
