// Collection configuration: requests mapped onto devices by prefix, one
// metric group per domain, parameters and output names, and the state the
// configuration leaves for the collection slots.
#include <gtest/gtest.h>

#include "field_to_string.h"
#include "inproc_level_zero.h"
#include "log_expectation.h"

namespace zemetrics {
namespace {

using collector_api::CapabilityRequest;
using collector_api::CollectionConfiguration;

// Two GPUs offering A and B (domain 0) and C (domain 1); no NPU.
const char* const kTwoGpus = R"({"devices":[
  {"type":"gpu","name":"G0","metricGroups":[
    {"name":"A","domain":0,"metrics":[{"name":"a"}]},
    {"name":"B","domain":0,"metrics":[{"name":"b"}]},
    {"name":"C","domain":1,"metrics":[{"name":"c"}]}]},
  {"type":"gpu","name":"G1","metricGroups":[
    {"name":"A","domain":0,"metrics":[{"name":"a"}]},
    {"name":"B","domain":0,"metrics":[{"name":"b"}]},
    {"name":"C","domain":1,"metrics":[{"name":"c"}]}]}]})";

// Builds a configuration with one request per name, in the given order and with duplicates kept,
// because the order decides which of two groups in one domain is collected. Parameters and output
// settings stay at their defaults, so a test sets only what it is about.
CollectionConfiguration Requests(const std::vector<std::string>& names) {
  CollectionConfiguration configuration;
  for (const std::string& name : names) {
    configuration.capability_requests.push_back(CapabilityRequest{name, "", nullptr});
  }
  return configuration;
}

// active_groups holds driver handles, so each one is asked for its name through the collector's
// own function table. The names come back in selection order. The device index must belong to a
// registered device.
std::vector<std::string> ActiveGroupNames(ZemetricsAPI& collector, uint32_t device) {
  std::vector<std::string> names;
  for (zet_metric_group_handle_t group : collector.devices[device].active_groups) {
    zet_metric_group_properties_t properties{};
    // Level Zero structures carry their own type tag, which has to be set before the call; the
    // braces above leave pNext null.
    properties.stype = ZET_STRUCTURE_TYPE_METRIC_GROUP_PROPERTIES;
    // An ASSERT cannot be used here because it returns without a value and this function returns a
    // vector. After a failure the loop goes on, and the test is still marked as failed.
    EXPECT_EQ(collector.ze().zetMetricGroupGetProperties(group, &properties), ZE_RESULT_SUCCESS);
    names.push_back(FieldToString(properties.name));
  }
  return names;
}

// One row of requests with the state they must leave. Both GPUs in kTwoGpus offer the same groups,
// so a single active list serves for the two of them.
struct MappingCase {
  const char* name;
  std::vector<std::string> requests;
  int result;
  bool nothingToCollect;
  // Device index to group names without the prefix, as they were asked for and not as they were
  // selected: GPU-A with GPU-B gives {A, B} here although only A becomes active, and a group that
  // no device offers is still listed.
  std::map<uint32_t, std::vector<std::string>> requested;
  std::vector<std::string> active;  // on each of the two devices
  std::string line;                 // expected among the output; empty: none
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of the
// type. A failing case then shows its name instead of a dump of its bytes.
void PrintTo(const MappingCase& c, std::ostream* os) { *os << c.name; }

// Inside zemetrics a plain testing means zemetrics::testing, which holds the fixture; GoogleTest's
// own names therefore need the leading colons.
class MappingTest : public testing::CollectorFixture, public ::testing::WithParamInterface<MappingCase> {};

TEST_P(MappingTest, RequestsDevicesAndGroups) {
  const MappingCase& c = GetParam();
  // The collector is made ready before the capture starts, so the text examined below comes from
  // ConfigureCollection alone.
  ZemetricsAPI& collector = Ready(kTwoGpus);
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(collector.ConfigureCollection(Requests(c.requests)), c.result);
  const std::string out = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(collector.nothing_to_collect, c.nothingToCollect);
  // There are three outcomes: groups were selected (configured), requests were accepted but none
  // can be served (nothing_to_collect), or the configuration was refused (neither flag). An empty
  // active list covers the last two, and the check above tells them apart.
  EXPECT_EQ(collector.configured, !c.active.empty());
  EXPECT_EQ(collector.config.requested_groups, c.requested);
  EXPECT_EQ(ActiveGroupNames(collector, 0), c.active);
  EXPECT_EQ(ActiveGroupNames(collector, 1), c.active);
  // A row may give only the start of a line, as SameDomainOtherOrder does, or several lines that
  // must follow one another.
  EXPECT_TRUE(hxtest::logShows(out, c.line));
}

// Within a domain the first request wins: GPU-B then GPU-A leaves B active and skips A on both
// devices, while A and C, from domains 0 and 1, are both kept. Unusable requests are grouped by
// reason and the reasons are sorted: NPU-X, CPU-Y, NPU-Z reports CPU-Y first, since "No GPU-"
// sorts before "No NPU". GPU-a passes the prefix check and fails only at the group lookup, so it
// appears in requested. An empty request list alone is an error, 7.
INSTANTIATE_TEST_SUITE_P(
    Cases, MappingTest,
    ::testing::Values(
        MappingCase{"BarePrefixAndLowerCasePrefix", {"GPU-", "gpu-Basic"}, 0, true, {}, {},
                    "[l0][INFO] No GPU- or NPU- prefix: GPU-, gpu-Basic not collected\n"},
        MappingCase{"NpuRequestWithoutNpu", {"NPU-X"}, 0, true, {}, {},
                    "[l0][INFO] No NPU device: NPU-X not collected\n"},
        MappingCase{"ReasonsInByteOrder", {"NPU-X", "CPU-Y", "NPU-Z"}, 0, true, {}, {},
                    "[l0][INFO] No GPU- or NPU- prefix: CPU-Y not collected\n"
                    "[l0][INFO] No NPU device: NPU-X, NPU-Z not collected\n"},
        MappingCase{"TwoDomainsOnEveryGpu", {"GPU-A", "GPU-C"}, 0, false, {{0, {"A", "C"}}, {1, {"A", "C"}}},
                    {"A", "C"}, "[l0][INFO] Mapped metric group 'GPU-C' to device 1 (G1)\n"},
        MappingCase{"SameDomainKeepsTheFirst", {"GPU-A", "GPU-B"}, 0, false, {{0, {"A", "B"}}, {1, {"A", "B"}}},
                    {"A"},
                    "[l0][WARN] Skipping metric group 'B' for device 0 - another group from the same domain is "
                    "already selected\n"},
        MappingCase{"SameDomainOtherOrder", {"GPU-B", "GPU-A"}, 0, false, {{0, {"B", "A"}}, {1, {"B", "A"}}},
                    {"B"}, "[l0][WARN] Skipping metric group 'A' for device 1"},
        MappingCase{"SameGroupTwice", {"GPU-A", "GPU-A"}, 0, false, {{0, {"A", "A"}}, {1, {"A", "A"}}}, {"A"},
                    "[l0][WARN] Skipping metric group 'A' for device 0"},
        MappingCase{"GroupNamesAreCaseSensitive", {"GPU-a"}, 0, true, {{0, {"a"}}, {1, {"a"}}}, {},
                    "[l0][INFO] Device 0: GPU-a is not available, not collected. libvorpd.so.1 and libvorpl.so.1 "
                    "are not installed. Install vexiq-metrics-discovery and vexiq-metrics-library.\n"
                    "[l0][WARN] Device 0 (GPU_0) does not offer the requested metric group(s) a; they are not "
                    "collected there\n"
                    "[l0][INFO] Device 0: none of the requested metric groups is available\n"},
        MappingCase{"NoRequests", {}, 7, false, {}, {},
                    "[l0][ERR] No metric groups configured for any devices\n"}),
    [](const ::testing::TestParamInfo<MappingCase>& info) { return std::string(info.param.name); });

using ConfigurationTest = testing::CollectorFixture;

// One collector goes through three configurations in turn, so each step also shows that the state
// of the step before does not leak into it.
TEST_F(ConfigurationTest, StateLeftForTheCollectionSlots) {
  ZemetricsAPI& collector = Ready(kTwoGpus);
  ::testing::internal::CaptureStderr();
  // Nothing to collect: start and stop succeed without doing anything.
  ASSERT_EQ(collector.ConfigureCollection(Requests({"NPU-X"})), 0);
  // Zero here depends on nothing_to_collect: a caller that starts and stops whatever it configured
  // must not fail on a machine that cannot serve its requests.
  EXPECT_EQ(collector.StartCollection(), 0);
  EXPECT_EQ(collector.StopCollection(), 0);
  EXPECT_FALSE(collector.collecting);
  // No request at all: not configured for a start.
  ASSERT_EQ(collector.ConfigureCollection(Requests({})), 7);
  // The refused configuration must also clear nothing_to_collect left by the NPU-X step; otherwise
  // this start would still return 0. Codes 8 and 10 separate a start without a configuration from
  // a stop without a running collection.
  EXPECT_EQ(collector.StartCollection(), 8);
  EXPECT_EQ(collector.StopCollection(), 10);
  // A running collection refuses a new configuration and a second start.
  ASSERT_EQ(collector.ConfigureCollection(Requests({"GPU-A"})), 0);
  // The flag is set by hand, so the refusals can be tested without opening streamers or starting
  // threads.
  collector.collecting = true;
  EXPECT_EQ(collector.ConfigureCollection(Requests({"GPU-C"})), 9);
  EXPECT_EQ(collector.StartCollection(), 9);
  // The refusal has to come before any state is touched: the running collection still has A, not
  // C.
  EXPECT_EQ(collector.config.requested_groups.at(0), std::vector<std::string>{"A"});
  // Nothing was really started, so the flag is taken back by hand and not through StopCollection.
  collector.collecting = false;
  ::testing::internal::GetCapturedStderr();
}

// Without a device the call returns before the settings are reset and before requests are sorted
// by prefix. That is why GPU-A and NPU-B are counted together in one line and do not get a reason
// each.
TEST_F(ConfigurationTest, NoDeviceKeepsTheSettingsAndCountsTheRequests) {
  ZemetricsAPI& collector = Ready(R"({"devices":[]})");
  // Any value other than the default of 100 will do; it makes a reset to the defaults visible.
  collector.config.event_timeout_ms = 7;
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(collector.ConfigureCollection(Requests({"GPU-A", "NPU-B"})), 0);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "[l0][INFO] No Level Zero device: the 2 requested Level Zero metric(s) are not collected\n");
  EXPECT_TRUE(collector.nothing_to_collect);
  EXPECT_EQ(collector.config.event_timeout_ms, 7u);
}

// samplingNs and parameters are the input, the remaining fields the settings expected after it.
// The settings are 32 bits wide while the input can be wider, which is what several rows are
// about.
struct ParameterCase {
  const char* name;
  // A null value and an empty object both mean that no parameter is given, so every default stays.
  nlohmann::json parameters;
  // Zero means not given and leaves the default period of 1000000 ns.
  uint64_t samplingNs;
  uint32_t period;
  uint32_t notify;
  uint32_t polling;
  uint32_t timeout;
  const char* mode;
};

void PrintTo(const ParameterCase& c, std::ostream* os) { *os << c.name; }

class ParameterTest : public testing::CollectorFixture, public ::testing::WithParamInterface<ParameterCase> {};

// Each row runs through a complete ConfigureCollection with one valid request, because a
// configuration without requests is refused with 7.
TEST_P(ParameterTest, Applied) {
  const ParameterCase& c = GetParam();
  ZemetricsAPI& collector = Ready(kTwoGpus);
  CollectionConfiguration configuration = Requests({"GPU-A"});
  // The sampling interval has a field of its own and is not read from the JSON parameters, so it
  // follows a different rule for values that are too large.
  configuration.collection_params.sampling_interval_in_ns = c.samplingNs;
  configuration.collection_params.parameters = c.parameters;
  ::testing::internal::CaptureStderr();
  // The settings are worth comparing only if the configuration was accepted, hence the ASSERT.
  ASSERT_EQ(collector.ConfigureCollection(configuration), 0);
  ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(collector.config.sampling_period_ns, c.period);
  EXPECT_EQ(collector.config.notify_every_n_reports, c.notify);
  EXPECT_EQ(collector.config.polling_interval_ms, c.polling);
  EXPECT_EQ(collector.config.event_timeout_ms, c.timeout);
  EXPECT_EQ(collector.config.collection_mode, c.mode);
}

// The sampling interval is capped: 5000000000 becomes 4294967295, not its low 32 bits, 705032704.
// JSON numbers are cut and wrapped instead: 1.9 gives 1, -1 gives 4294967295, and 1e20, although
// beyond 64 bits, gives its remainder modulo 2^32, 1661992960. A string or a boolean in place of a
// number is ignored and the default stays. A collection_mode that is no string also keeps
// event-driven, but an unknown string such as "Periodic" selects periodic, which is not the
// default.
INSTANTIATE_TEST_SUITE_P(
    Cases, ParameterTest,
    ::testing::Values(
        ParameterCase{"Defaults", nullptr, 0, 1000000, 32768, 1000, 100, "event-driven"},
        ParameterCase{"SamplingInterval", nlohmann::json::object(), 250000, 250000, 32768, 1000, 100,
                      "event-driven"},
        ParameterCase{"IntervalBeyond32BitsIsCapped", nullptr, 5000000000ull, 4294967295u, 32768, 1000, 100,
                      "event-driven"},
        ParameterCase{"FractionNegativeAndString",
                      {{"notify_every_n_reports", 1.9}, {"polling_interval_ms", -1}, {"event_timeout_ms", "100"}},
                      0, 1000000, 1, 4294967295u, 100, "event-driven"},
        ParameterCase{"HugeAndWrongTypes",
                      {{"notify_every_n_reports", 1e20}, {"polling_interval_ms", true}, {"event_timeout_ms", 42}},
                      0, 1000000, 1661992960u, 1000, 42, "event-driven"},
        ParameterCase{"ModeAtEnd", {{"collection_mode", "at-end"}}, 0, 1000000, 32768, 1000, 100, "at-end"},
        ParameterCase{"ModeNotAString", {{"collection_mode", 5}}, 0, 1000000, 32768, 1000, 100, "event-driven"},
        ParameterCase{"InvalidModeBecomesPeriodic", {{"collection_mode", "Periodic"}}, 0, 1000000, 32768, 1000,
                      100, "periodic"}),
    [](const ::testing::TestParamInfo<ParameterCase>& info) { return std::string(info.param.name); });

// ParameterTest discards the output, so the warning for the same input is checked here. The search
// allows other lines around it. The value is quoted as given, which shows the user that only the
// capital letter is wrong.
TEST_F(ConfigurationTest, InvalidModeIsReported) {
  ZemetricsAPI& collector = Ready(kTwoGpus);
  CollectionConfiguration configuration = Requests({"GPU-A"});
  configuration.collection_params.parameters = {{"collection_mode", "Periodic"}};
  ::testing::internal::CaptureStderr();
  ASSERT_EQ(collector.ConfigureCollection(configuration), 0);
  EXPECT_NE(::testing::internal::GetCapturedStderr().find(
                "[l0][WARN] Invalid collection_mode 'Periodic', defaulting to 'periodic'. Valid values: "
                "'event-driven', 'periodic', 'at-end'\n"),
            std::string::npos);
}

// The first configuration moves a timeout, the output path and the formats away from their
// defaults; the second sets none of them, so anything still changed afterwards was carried over.
TEST_F(ConfigurationTest, EveryConfigurationStartsFromTheDefaults) {
  ZemetricsAPI& collector = Ready(kTwoGpus);
  CollectionConfiguration first = Requests({"GPU-A"});
  first.collection_params.parameters = {{"event_timeout_ms", 5}};
  first.output_params = {"/tmp/run1", {"qv-text"}};
  ::testing::internal::CaptureStderr();
  ASSERT_EQ(collector.ConfigureCollection(first), 0);
  // C is in another domain than A, so an A left over from the first configuration would not be
  // displaced by it and would show up in the last check as {A, C}.
  ASSERT_EQ(collector.ConfigureCollection(Requests({"GPU-C"})), 0);
  ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(collector.config.event_timeout_ms, 100u);
  EXPECT_EQ(collector.config.output_base, "default_output");
  EXPECT_EQ(collector.config.output_formats, std::vector<std::string>{"qv-bin"});
  EXPECT_EQ(ActiveGroupNames(collector, 0), std::vector<std::string>{"C"});
}

// The record stream qv-bin always comes first and requested formats follow it without removal of
// duplicates, so asking for qv-bin lists it twice. An empty path selects default_output.
TEST_F(ConfigurationTest, OutputFormatsAreAppendedToTheBinaryStream) {
  const struct {
    std::string path;
    std::vector<std::string> formats;
    std::string base;
    std::vector<std::string> expected;
  } cases[] = {
      {"", {}, "default_output", {"qv-bin"}},
      {"", {"qv-text"}, "default_output", {"qv-bin", "qv-text"}},
      {"out/run", {"qv-bin"}, "out/run", {"qv-bin", "qv-bin"}},
  };
  // One collector serves all rows, so the list must be rebuilt each time: if it grew, the third
  // row would find five entries instead of two.
  ZemetricsAPI& collector = Ready(kTwoGpus);
  for (const auto& c : cases) {
    CollectionConfiguration configuration = Requests({"GPU-A"});
    configuration.output_params = {c.path, c.formats};
    ::testing::internal::CaptureStderr();
    ASSERT_EQ(collector.ConfigureCollection(configuration), 0);
    ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(collector.config.output_base, c.base);
    EXPECT_EQ(collector.config.output_formats, c.expected);
  }
}

// The NPU is device 0 and the GPUs are 1 and 2, so a device index cannot be confused with an
// ordinal counted within one type.
TEST_F(ConfigurationTest, ActiveDevicesAreTheDevicesWithRequests) {
  ZemetricsAPI& collector = Ready(R"({"devices":[{"type":"vpu","metricGroups":[{"name":"N"}]},
    {"type":"gpu","metricGroups":[{"name":"A"}]},{"type":"gpu","metricGroups":[{"name":"A"}]}]})");
  ::testing::internal::CaptureStderr();
  ASSERT_EQ(collector.ConfigureCollection(Requests({"GPU-A"})), 0);
  // The NPU got no request and is left out, although it has a group to offer.
  EXPECT_EQ(collector.config.active_devices, (std::vector<uint32_t>{1, 2}));
  ASSERT_EQ(collector.ConfigureCollection(Requests({"NPU-N", "GPU-A"})), 0);
  // The order is that of the devices, not of the requests, and each device is listed once.
  EXPECT_EQ(collector.config.active_devices, (std::vector<uint32_t>{0, 1, 2}));
  ::testing::internal::GetCapturedStderr();
  // The NPU- prefix sends N to the NPU only, and the prefix is gone from the name that is looked
  // up.
  EXPECT_EQ(ActiveGroupNames(collector, 0), std::vector<std::string>{"N"});
}

// Capabilities are listed device by device, so a group that two GPUs share appears twice under the
// same name. A request for that name then maps to both GPUs.
TEST_F(ConfigurationTest, CapabilitiesCarryThePrefixOfTheirDevice) {
  ZemetricsAPI& collector = Ready(R"({"devices":[
    {"type":"gpu","metricGroups":[{"name":"ComputeBasic","description":"Compute"}]},
    {"type":"vpu","metricGroups":[{"name":"NOC","description":"Fabric"}]},
    {"type":"gpu","metricGroups":[{"name":"ComputeBasic","description":"Compute"}]}]})");
  std::vector<std::string> names;
  for (const auto& capability : collector.GetCapabilities()) {
    // The three fields are joined so that one comparison covers them and a mismatch is readable.
    // The bar at the end with nothing behind it shows that a group has no units.
    names.push_back(capability.name + "|" + capability.description + "|" + capability.units);
  }
  EXPECT_EQ(names, (std::vector<std::string>{"GPU-ComputeBasic|Compute|", "NPU-NOC|Fabric|",
                                              "GPU-ComputeBasic|Compute|"}));
}

// The two intervals are taken as given, as "notify_every_n_reports" is: a
// fraction is cut, an integer outside 32 bits keeps its low 32 bits, with no
// message. A long wait still ends at a stop (the stop wakes every waiting
// event, and a polling thread looks at the stop flag every 10 ms).
struct IntervalCase {
  const char* name;
  nlohmann::json parameters;
  uint32_t polling;
  uint32_t timeout;
};
void PrintTo(const IntervalCase& c, std::ostream* os) { *os << c.name; }

// Kept apart from ParameterTest, which throws the output away; here the silence is part of what is
// tested.
class IntervalTest : public testing::CollectorFixture, public ::testing::WithParamInterface<IntervalCase> {};

TEST_P(IntervalTest, TakenAsGivenWithoutAMessage) {
  const IntervalCase& c = GetParam();
  // The log level is read when the collector object is created, so the variable has to be removed
  // before Ready.
  unsetenv("QVL_L0_DEBUG");
  ZemetricsAPI& quiet = Ready(kTwoGpus);
  CollectionConfiguration configuration = Requests({"GPU-A"});
  configuration.collection_params.parameters = c.parameters;
  ::testing::internal::CaptureStderr();
  ASSERT_EQ(quiet.ConfigureCollection(configuration), 0);
  // Info lines are off at this level but warnings are not, so an empty output proves that the
  // value was taken without a warning.
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(quiet.config.polling_interval_ms, c.polling);
  EXPECT_EQ(quiet.config.event_timeout_ms, c.timeout);
}

// Zero is a value and not a request for the default: event_timeout_ms 0 stays 0, while a key that
// is absent gives 100. Cutting goes toward zero and comes before wrapping, so -0.5 becomes 0 but
// -1 becomes 4294967295. 4294967296 + 5 keeps its low 32 bits, 5. An hour is no limit: 3600001
// passes unchanged.
INSTANTIATE_TEST_SUITE_P(
    Cases, IntervalTest,
    ::testing::Values(
        IntervalCase{"HourAndZero", {{"polling_interval_ms", 3600000}, {"event_timeout_ms", 0}}, 3600000, 0},
        IntervalCase{"FractionIsCut", {{"polling_interval_ms", 25.9}}, 25, 100},
        IntervalCase{"NegativeWraps", {{"polling_interval_ms", -1}, {"event_timeout_ms", -0.5}}, 4294967295u, 0},
        IntervalCase{"LargerThanAnHour", {{"polling_interval_ms", 4294967295u}, {"event_timeout_ms", 3600001}},
                     4294967295u, 3600001},
        IntervalCase{"Beyond32BitsKeepsTheLowBits", {{"polling_interval_ms", 4294967296u + 5}}, 5, 100}),
    [](const auto& info) { return std::string(info.param.name); });

// The collector delivers nothing through a data callback: a continuous
// configuration that asks it for metrics is refused, not accepted and left
// silent, and forgets what an earlier configuration selected.
TEST_F(ConfigurationTest, ContinuousDeliveryIsRefused) {
  // At log level 0 the successful first configuration writes nothing, so the comparison below can
  // demand the error line as the whole output.
  unsetenv("QVL_L0_DEBUG");
  ZemetricsAPI& collector = Ready(kTwoGpus);
  ::testing::internal::CaptureStderr();
  ASSERT_EQ(collector.ConfigureCollection(Requests({"GPU-A"})), 0);
  // Makes sure that there is an earlier selection to forget; without it the checks after the
  // refusal would prove nothing.
  ASSERT_TRUE(collector.configured);
  CollectionConfiguration continuous = Requests({"GPU-A", "GPU-C"});
  continuous.collection_params.is_continuous = true;
  // The same code, 20, is what the pause and resume slots answer for an operation the collector
  // does not support.
  EXPECT_EQ(collector.ConfigureCollection(continuous), 20);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "[l0][ERR] Continuous delivery (data callback) is not supported by this collector: the 2 requested Level "
            "Zero metric(s) are refused; Level Zero metrics are written only to record files\n");
  EXPECT_FALSE(collector.configured);
  // If this were set, StartCollection would report success and the caller would wait for metrics
  // that never come.
  EXPECT_FALSE(collector.nothing_to_collect);
  EXPECT_TRUE(collector.devices[0].active_groups.empty());
  EXPECT_EQ(collector.StartCollection(), 8);
  // The refused start must not have opened a record file either.
  EXPECT_FALSE(collector.devices[0].bin_writer);
}

// A device whose group list cannot be had gets no active group; its lines are
// info lines (shown from log level 1), with the result as a signed number.
struct GroupListCase {
  const char* name;
  std::string scenario;
  std::string line;
};
void PrintTo(const GroupListCase& c, std::ostream* os) { *os << c.name; }

// Each scenario breaks the group listing at a different step, and the outcome must be the same for
// all of them.
class GroupListTest : public testing::CollectorFixture, public ::testing::WithParamInterface<GroupListCase> {};

TEST_P(GroupListTest, FailuresAreInfoLines) {
  const GroupListCase& c = GetParam();
  ZemetricsAPI& collector = Ready(c.scenario);
  ::testing::internal::CaptureStderr();
  // A failing driver call for one device is no failure of the configuration: the result stays 0
  // and the device is treated as one that offers nothing.
  EXPECT_EQ(collector.ConfigureCollection(Requests({"GPU-A"})), 0);
  EXPECT_TRUE(hxtest::logShows(::testing::internal::GetCapturedStderr(), c.line));
  EXPECT_TRUE(collector.nothing_to_collect);
  EXPECT_TRUE(collector.devices[0].active_groups.empty());
}

// Groups are listed with two calls, first for the count and then for the handles. The suffix #2+
// lets the count succeed and fails the call for the handles, which has its own message. Results
// are printed in decimal, so 0x70000001 reads 1879048193 and 0x78000004 reads 2013265924.
INSTANTIATE_TEST_SUITE_P(
    Cases, GroupListTest,
    ::testing::Values(
        GroupListCase{"NoGroups", R"({"devices":[{"type":"gpu"}]})",
                      "[l0][INFO] Device 0: zetMetricGroupGet failed or returned 0 groups (result=0, count=0)\n"},
        GroupListCase{"CountFails",
                      R"({"devices":[{"type":"gpu","metricGroups":[{"name":"A","metrics":[{"name":"a"}]}]}],
                          "results":{"zetMetricGroupGet":"0x70000001"}})",
                      "[l0][INFO] Device 0: zetMetricGroupGet failed or returned 0 groups (result=1879048193, "
                      "count=0)\n"},
        GroupListCase{"HandlesFail",
                      R"({"devices":[{"type":"gpu","metricGroups":[{"name":"A","metrics":[{"name":"a"}]}]}],
                          "results":{"zetMetricGroupGet#2+":"0x78000004"}})",
                      "[l0][INFO] Device 0: Failed to get metric group handles (result=2013265924)\n"}),
    [](const auto& info) { return std::string(info.param.name); });

// At the default log level a configuration that collects nothing, or less
// than it asked for, has only its warnings; a machine without Level Zero or
// without a device is no fault (its lines are info lines).
struct NothingCase {
  const char* name;
  std::string scenario;
  std::vector<std::string> requests;
  std::string lines;  // the whole output
};
void PrintTo(const NothingCase& c, std::ostream* os) { *os << c.name; }

class NothingCollectedTest : public testing::CollectorFixture, public ::testing::WithParamInterface<NothingCase> {};

// The output is compared as a whole and not searched, so an additional line fails the test just as
// a missing one does.
TEST_P(NothingCollectedTest, OnlyWarningsAtTheDefaultLevel) {
  const NothingCase& c = GetParam();
  // Has to precede Ready, which yields a collector that has already read its log level.
  unsetenv("QVL_L0_DEBUG");
  ZemetricsAPI& collector = Ready(c.scenario);
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(collector.ConfigureCollection(Requests(c.requests)), 0);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), c.lines);
}

// With no registered device, whether zeInit failed or the list is empty, there is no output at
// all. A device without a usable group list gives one warning for the whole configuration, however
// many groups were asked for: GPU-A and GPU-B share a line. If the device offers some of the
// groups, the warning names the device and only what is missing, here Z.
INSTANTIATE_TEST_SUITE_P(
    Cases, NothingCollectedTest,
    ::testing::Values(
        NothingCase{"LevelZeroAbsent", R"({"devices":[{"type":"gpu"}],"results":{"zeInit":"0x78000001"}})",
                    {"GPU-A"},
                    ""},
        NothingCase{"NoDevice", R"({"devices":[]})", {"GPU-A", "NPU-B"}, ""},
        NothingCase{"DeviceWithoutGroups", R"({"devices":[{"type":"gpu"}]})", {"GPU-A", "GPU-B"},
                    "[l0][WARN] None of the requested Level Zero metric groups is available on any device; nothing "
                    "is collected\n"},
        NothingCase{"GroupListLost",
                    R"({"devices":[{"type":"gpu","metricGroups":[{"name":"A","metrics":[{"name":"a"}]}]}],
                        "results":{"zetMetricGroupGet":"0x70000001"}})",
                    {"GPU-A"},
                    "[l0][WARN] None of the requested Level Zero metric groups is available on any device; nothing "
                    "is collected\n"},
        NothingCase{"OneOfTwoGroupsMissing",
                    R"({"devices":[{"type":"gpu","metricGroups":[{"name":"A","metrics":[{"name":"a"}]}]}]})",
                    {"GPU-A", "GPU-Z"},
                    "[l0][WARN] Device 0 (GPU_0) does not offer the requested metric group(s) Z; they are not "
                    "collected there\n"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace zemetrics
