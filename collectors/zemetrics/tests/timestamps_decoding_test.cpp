// Timestamp calibration and conversion, report counting, value types and
// NPU differences, and the pacing of the collection threads: tables of cases
// worked out by hand.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "inproc_level_zero.h"

namespace zemetrics {
namespace {

// Checks timestamp calibration and conversion, report counting, value decoding and sleep slicing
// against fixed expectations. Static functions are fed device and streamer records built by hand,
// while the other tests take a collector from the fixture, set up by a JSON text such as the one
// here. Each parameterised suite pairs a case struct with one test body and names its cases by the
// struct's `name`. Log messages are checked by capturing standard error, and sleeping is replaced
// through `m_sleep`, which is assigned before `Make` returns the collector.
const char* const kOneGpu = R"({"devices":[{"type":"gpu","name":"G","metricGroups":[
  {"name":"A","metrics":[{"name":"a"}]}]}]})";

struct CalibrationCase {
  // Becomes the suffix of the test's name, so it must be unique in the suite and hold only
  // letters, digits and underscores; hence `19_2MHz` without a dot.
  const char* name;
  uint64_t globalDelta, metricDelta;
  double nsPerTick;
  double multiplier;
  const char* line;  // expected in the output; empty: no line but the calibration's own
};
// GoogleTest finds this overload by argument-dependent lookup; without it a failing case would be
// printed as the raw bytes of the struct.
void PrintTo(const CalibrationCase& c, std::ostream* os) { *os << c.name; }

class CalibrationTest : public testing::CollectorFixture, public ::testing::WithParamInterface<CalibrationCase> {};

TEST_P(CalibrationTest, ChoosesTicksOnlyWithinOnePerCent) {
  const CalibrationCase& c = GetParam();
  ZemetricsAPI& collector = Ready(kOneGpu);
  ::testing::internal::CaptureStderr();
  // For `ticks_19_2MHz` the metric clock moved 19200 while the global one moved 1000000: read as
  // nanoseconds that is off by 0.9808, but 19200 * 52.083333 is almost exactly 1000000, so the
  // tick length is returned.
  const double multiplier = collector.chooseTimestampMultiplier(c.globalDelta, c.metricDelta, c.nsPerTick, "S");
  const std::string out = ::testing::internal::GetCapturedStderr();
  EXPECT_DOUBLE_EQ(multiplier, c.multiplier);
  if (*c.line != '\0') {
    EXPECT_NE(out.find(c.line), std::string::npos) << out;
  } else {
    // The calibration's own info line is still allowed here; only a warning or the correction to
    // ticks would show that the wrong branch ran.
    EXPECT_EQ(out.find("[l0][WARN]"), std::string::npos) << out;
    EXPECT_EQ(out.find("in ticks"), std::string::npos) << out;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CalibrationTest,
    ::testing::Values(
        CalibrationCase{"ticks_19_2MHz", 1000000, 19200, 52.083333, 52.083333,
                        "[l0][INFO] Driver reports metric timestamps in ticks for S; correcting by 52.083333 ns/tick"},
        CalibrationCase{"ns_within_tolerance", 1000000, 1000100, 52.083333, 1.0, ""},
        CalibrationCase{"neither", 1000000, 1050000, 52.08, 1.0,
                        "[l0][WARN] Cannot confirm metric timestamp units for S (off by 0.050000 as NS); assuming NS"},
        CalibrationCase{"exactly_one_per_cent_off", 1000000, 1010000, 1000.0, 1.0,
                        "Cannot confirm metric timestamp units for S (off by 0.010000 as NS)"}),
    [](const auto& info) { return std::string(info.param.name); });

struct ConversionCase {
  // The NPU cases count in ticks of 1e9 / 19200000 = 52.083333 ns: from 1000 to 1192 is 192 ticks,
  // or 10000 ns. In the wrapped case 0x80 minus 0xFFFFFF00 modulo 2^32 is 0x180, or 384 ticks,
  // which makes 20000 ns.
  const char* name;
  DeviceType type;
  uint32_t validBits;
  uint64_t referenceDevice;  // GPU: device_ns; NPU: device_ticks
  uint64_t timerResolution;  // NPU
  uint64_t timestamp;
  uint64_t hostOffset;  // expected host time minus the reference's host time
};
void PrintTo(const ConversionCase& c, std::ostream* os) { *os << c.name; }

class ConversionTest : public ::testing::TestWithParam<ConversionCase> {};

TEST_P(ConversionTest, ReportTimeBecomesHostTime) {
  const ConversionCase& c = GetParam();
  const uint64_t host = 1700000000000000000ull;
  device_collection_t device;
  device.type = c.type;
  device.timestamp_valid_bits = c.validBits;
  metric_group_streamer_t streamer;
  // A GPU's reference lives in the streamer and is already in nanoseconds; an NPU's lives in the
  // device and needs the tick length as well. Filling the wrong one would leave the conversion
  // working from a default reference.
  if (c.type == DeviceType::GPU) {
    streamer.reference.device_ns = c.referenceDevice;
    streamer.reference.host_ns = host;
  } else {
    device.timer_resolution = c.timerResolution;
    device.reference.device_ticks = c.referenceDevice;
    device.reference.host_ns = host;
    device.reference.ns_per_tick = 1e9 / static_cast<double>(c.timerResolution);
  }
  EXPECT_EQ(ZemetricsAPI::convertMetricTimestampToHost(device, streamer, c.timestamp), host + c.hostOffset);
  // Also guards the wrapped case: its raw report value is smaller than the reference, yet it must
  // count as later.
  EXPECT_FALSE(ZemetricsAPI::isBeforeReference(device, streamer, c.timestamp));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ConversionTest,
    ::testing::Values(
        ConversionCase{"gpu_nanoseconds", DeviceType::GPU, 64, 1000000000, 0, 1000500000, 500000},
        ConversionCase{"npu_19_2MHz_ticks", DeviceType::NPU, 64, 1000, 19200000, 1192, 10000},
        ConversionCase{"valid_bits_32_cut_the_report", DeviceType::GPU, 32, 0, 0, (1ull << 32) + 5, 5},
        // The reference is cut like the report: both lie past 2^32.
        ConversionCase{"valid_bits_32_cut_the_reference", DeviceType::GPU, 32, (1ull << 32) + 100, 0,
                       (1ull << 32) + 600, 500},
        // The counter wrapped between the reference and the report.
        ConversionCase{"npu_counter_wrapped", DeviceType::NPU, 32, 0xFFFFFF00ull, 19200000, 0x80, 20000}),
    [](const auto& info) { return std::string(info.param.name); });

// 4999 - 5000 wraps to the highest value of the mask, which lies in the upper half of the range
// and so means "before". An equal timestamp gives 0 and is not before.
TEST(ReferenceTest, AReportOlderThanItsReferenceIsBeforeIt) {
  device_collection_t device;
  metric_group_streamer_t streamer;
  streamer.reference.device_ns = 5000;
  EXPECT_TRUE(ZemetricsAPI::isBeforeReference(device, streamer, 4999));
  EXPECT_FALSE(ZemetricsAPI::isBeforeReference(device, streamer, 5000));
}

struct CountCase {
  const char* name;
  uint64_t values, metrics, reports;
  std::vector<std::string> lines;
};
void PrintTo(const CountCase& c, std::ostream* os) { *os << c.name; }

class CountReportsTest : public testing::CollectorFixture, public ::testing::WithParamInterface<CountCase> {};

TEST_P(CountReportsTest, OnlyCompleteReportsCount) {
  const CountCase& c = GetParam();
  // The `nothing` case expects a TRACE line, so the level is raised before the collector is
  // obtained.
  setenv("QVL_L0_DEBUG", "trace", 1);
  ZemetricsAPI& collector = Ready(kOneGpu);
  ::testing::internal::CaptureStderr();
  // Capture starts after `Ready`, so that output from setting up the collector does not enter the
  // exact line count below. Ten values for 4 metrics make 2 whole reports and leave 2 values over.
  EXPECT_EQ(collector.countCompleteReports(c.values, c.metrics, "S"), c.reports);
  const std::string out = ::testing::internal::GetCapturedStderr();
  size_t lines = 0;
  for (char ch : out) lines += ch == '\n';
  // An exact count also catches unexpected messages: the `whole` and `one_metric` cases must log
  // nothing.
  EXPECT_EQ(lines, c.lines.size()) << out;
  for (const std::string& line : c.lines) EXPECT_NE(out.find(line), std::string::npos) << out;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CountReportsTest,
    ::testing::Values(
        CountCase{"partial_report", 10, 4, 2,
                  {"[l0][WARN] Driver returned 10 values for S, which is not a whole multiple of 4 metrics; "
                   "ignoring a partial report of 2 values"}},
        CountCase{"less_than_one_report", 3, 4, 0,
                  {"[l0][WARN] Driver returned 3 values for S, which is not a whole multiple of 4 metrics; "
                   "ignoring a partial report of 3 values",
                   "[l0][WARN] Fewer than one complete report for S: 3 values for 4 metrics"}},
        CountCase{"nothing", 0, 4, 0, {"[l0][TRACE] No values calculated for S"}},
        CountCase{"whole", 12, 4, 3, {}},
        CountCase{"one_metric", 5, 1, 5, {}}),
    [](const auto& info) { return std::string(info.param.name); });

struct ValueCase {
  const char* name;
  uint32_t type;
  uint64_t bits;  // the value union's bytes
  bool supported;
  double value;
};
void PrintTo(const ValueCase& c, std::ostream* os) { *os << c.name; }

class ValueTypeTest : public ::testing::TestWithParam<ValueCase> {};

TEST_P(ValueTypeTest, TypedValueBecomesRecordValue) {
  const ValueCase& c = GetParam();
  zet_typed_value_t typed{};
  // The cast lets a case use numbers that the installed header has no enumerator for, such as 6
  // and 7, as well as the unknown 8.
  typed.type = static_cast<zet_value_type_t>(c.type);
  // Filling all eight bytes leaves set bits beside a narrow value, which shows whether only its
  // own width is read: 0x1FF as a uint8 must give 255, not 511.
  std::memcpy(&typed.value, &c.bits, sizeof(c.bits));
  // Starts at a number that no supported case expects, so a decoder that returns true without
  // writing the result fails.
  double value = -1;
  EXPECT_EQ(ZemetricsAPI::TypedValueToDouble(typed, value), c.supported);
  if (c.supported) {
    EXPECT_DOUBLE_EQ(value, c.value);
  }
}

uint64_t BitsOf(double d) {
  uint64_t b;
  std::memcpy(&b, &d, sizeof(b));
  return b;
}
// The float's bits land in the low half of the result, which is where the union's 32-bit member
// lies on a little-endian host.
uint64_t BitsOf(float f) {
  uint32_t b;
  std::memcpy(&b, &f, sizeof(b));
  return b;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ValueTypeTest,
    ::testing::Values(ValueCase{"uint32_ignores_upper_bytes", 0, 0xFFFFFFFF00000007ull, true, 7.0},
                      ValueCase{"uint64_top_bit_stays_positive", 1, 1ull << 63, true, 9223372036854775808.0},
                      ValueCase{"float32", 2, BitsOf(0.25f), true, 0.25},
                      ValueCase{"float64", 3, BitsOf(-1.5), true, -1.5},
                      ValueCase{"bool_byte_2_is_true", 4, 2, true, 1.0},
                      ValueCase{"bool_zero", 4, 0, true, 0.0},
                      ValueCase{"string_dropped", 5, 0, false, 0},
                      ValueCase{"uint8", 6, 0x1FF, true, 255.0},
                      ValueCase{"uint16", 7, 0x1FFFF, true, 65535.0},
                      ValueCase{"unknown_type_8", 8, 1, false, 0}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(NpuDeltaTest, CumulativeCountersBecomeIncreases) {
  device_collection_t device;
  // The drop from 150 to 40 is treated as a restarted counter, so the raw 40 is the increase; the
  // following 90 is then measured from 40 and gives 50.
  const double raw[] = {100, 150, 40, 90, 90};  // a counter that did not move gives 0, not its total
  const double expected[] = {100, 50, 40, 50, 0};
  for (int i = 0; i < 5; ++i) {
    EXPECT_DOUBLE_EQ(ZemetricsAPI::calculateNpuMetricDelta(device, "NocReadBytes", raw[i]), expected[i]) << i;
  }
  // Each name keeps its own previous value; the stored value is the raw one.
  EXPECT_DOUBLE_EQ(ZemetricsAPI::calculateNpuMetricDelta(device, "Other", 7), 7);
  EXPECT_DOUBLE_EQ(device.npu_previous.at("NocReadBytes"), 90);
  // NaN never compares equal, so it needs `isnan`. Were the earlier 7 still used as the previous
  // value, the next line would yield 2 instead of 9.
  EXPECT_TRUE(std::isnan(ZemetricsAPI::calculateNpuMetricDelta(device, "Other", NAN)));
  EXPECT_DOUBLE_EQ(ZemetricsAPI::calculateNpuMetricDelta(device, "Other", 9), 9);  // after NaN: raw again
}

// Waits below 10 ms are raised to 10 ms. The largest input checks that the multiplication by
// 1000000 is done in 64 bits, since the product does not fit in 32.
TEST(PacingTest, EventWaitLimitHasAFloorOfTenMilliseconds) {
  const std::pair<uint32_t, uint64_t> cases[] = {
      {0, 10000000}, {5, 10000000}, {10, 10000000}, {100, 100000000}, {4294967295u, 4294967295000000ull}};
  for (const auto& [ms, ns] : cases) EXPECT_EQ(ZemetricsAPI::EventWaitLimitNs(ms), ns) << ms;
}

using PollingTest = testing::CollectorFixture;

TEST_F(PollingTest, PollingIntervalIsSleptInSlicesOfTenMilliseconds) {
  const std::pair<uint32_t, std::vector<uint64_t>> cases[] = {
      {25, {10, 10, 5}}, {0, {}}, {10, {10}}, {3, {3}}, {30, {10, 10, 10}}};
  std::vector<uint64_t> slept;
  // Records whole milliseconds instead of sleeping. The vector is captured by reference, so
  // clearing it for each case is enough and the collector can be reused.
  m_sleep = [&slept](uint64_t ns) { slept.push_back(ns / 1000000); };
  ZemetricsAPI& collector = Make(R"({"devices":[]})");
  for (const auto& [ms, slices] : cases) {
    slept.clear();
    // True means that the whole interval passed without a stop; an interval of 0 returns it
    // without sleeping at all.
    EXPECT_TRUE(collector.sleepPollingInterval(ms)) << ms;
    EXPECT_EQ(slept, slices) << ms;
  }
}

// The longest interval costs nothing up front: a stop ends it within a
// slice.
TEST_F(PollingTest, AStopEndsTheLongestIntervalWithinOneSlice) {
  int slices = 0;
  // The sleep hook has to exist before the collector does, so it reaches the collector through
  // this pointer, which is filled in before the first sleep.
  ZemetricsAPI* target = nullptr;
  m_sleep = [&](uint64_t ns) {
    EXPECT_EQ(ns, 10000000u);
    // Raises the stop during the third slice. The method must notice it before a fourth, so
    // exactly three slices are counted and the result is false.
    if (++slices == 3) target->stop_requested = true;
  };
  target = &Make(R"({"devices":[]})");
  EXPECT_FALSE(target->sleepPollingInterval(4294967295u));
  EXPECT_EQ(slices, 3);
}

}  // namespace
}  // namespace zemetrics
