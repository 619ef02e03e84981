// Metric metadata of a streamer's group and the ids given to its metrics.
#include <gtest/gtest.h>

#include "inproc_level_zero.h"
#include "log_expectation.h"

namespace zemetrics {
namespace {

// The upper half of each id expected below. The low 32 bits stay free for a running index, so
// kCollector | 1 is the second id handed out. The ull suffix matters: shifting a 32-bit value by
// 32 is undefined.
constexpr uint64_t kCollector = 0x050BD55Cull << 32;

// A test first gets a streamer from StreamerFor, then passes it to Populate with the same device
// index, because the descriptions are added to that device and reused from it.
class MetricIdsTest : public testing::CollectorFixture {
 protected:
  // A streamer record for the device's group of that name, as a start builds it.
  metric_group_streamer_t StreamerFor(ZemetricsAPI& collector, uint32_t device, const std::string& group) {
    // The group must start out null: when no name matches, it stays so, and the check after the
    // loops reports it.
    metric_group_streamer_t streamer;
    for (const auto& entry : collector.GetPerDeviceMetricGroups()) {
      if (entry.device_index != device) continue;
      for (size_t i = 0; i < entry.properties.size(); ++i) {
        // properties and groups run in parallel, so index i names the same group in both. Building
        // a std::string makes this a comparison of text, not of pointers.
        if (std::string(entry.properties[i].name) == group) streamer.group = entry.groups[i];
      }
    }
    // EXPECT, since ASSERT returns without a value and cannot be used in a function that returns a
    // streamer.
    EXPECT_NE(streamer.group, nullptr) << group;
    return streamer;
  }

  // Metadata then ids, as a start does; returns the output.
  std::string Populate(ZemetricsAPI& collector, uint32_t device, metric_group_streamer_t& streamer,
                       uint32_t expectedStatus = 0) {
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(collector.populateMetricMetadata(streamer), expectedStatus);
    // The ids build on the metadata, so a case that expects a failure stops after the first step
    // and its output holds that step's lines alone.
    if (expectedStatus == 0) collector.populateMetricIds(collector.devices[device], streamer);
    return ::testing::internal::GetCapturedStderr();
  }
};

TEST_F(MetricIdsTest, TimestampMetricKeepsIdZeroAndGetsNoDescription) {
  ZemetricsAPI& collector = Ready(R"({"devices":[{"type":"gpu","metricGroups":[{"name":"G",
    "timerResolution":19200000,"timestampValidBits":32,
    "metrics":[{"name":"GpuTime","unit":"ns"},{"name":"G_timestamp","unit":"ns"},{"name":"EuActive","unit":"%"}]}]}]})");
  metric_group_streamer_t streamer = StreamerFor(collector, 0, "G");
  const std::string out = Populate(collector, 0, streamer);
  EXPECT_EQ(streamer.group_name, "G");
  EXPECT_EQ(streamer.timestamp_index, 1);
  EXPECT_EQ(streamer.timer_resolution, 19200000u);
  EXPECT_EQ(streamer.timestamp_valid_bits, 32u);
  EXPECT_EQ(streamer.metric_units, (std::vector<std::string>{"ns", "ns", "%"}));
  // The timestamp keeps its slot, so ids stay aligned with names and units, but it uses up no
  // index: positions 0 and 2 get 0 and 1. Its plain 0 differs from the first real id, which
  // carries the collector bits.
  EXPECT_EQ(streamer.metric_ids, (std::vector<uint64_t>{kCollector | 0, 0, kCollector | 1}));
  const auto& descriptions = collector.devices[0].descriptions;
  // ASSERT, because the lines below index both entries.
  ASSERT_EQ(descriptions.size(), 2u);
  EXPECT_EQ(descriptions[0].id, kCollector | 0);
  // Descriptions hold the name in lower case, which is what lets spellings that differ in case
  // share an id.
  EXPECT_EQ(descriptions[0].name, "gputime");
  EXPECT_EQ(descriptions[0].device, "GPU_0");
  EXPECT_EQ(descriptions[0].unit, "ns");
  EXPECT_EQ(descriptions[0].descriptor, "");
  EXPECT_EQ(descriptions[0].processName, "");
  EXPECT_EQ(descriptions[0].pid, 0xFFFFFFFFu);
  EXPECT_EQ(descriptions[0].cpuId, 0xFFFFFFFFu);
  EXPECT_EQ(descriptions[1].name, "euactive");
  EXPECT_EQ(descriptions[1].id, kCollector | 1);
  EXPECT_NE(out.find("[l0][INFO] Metric Group 'G' - Timer Resolution: 19200000, Timestamp Valid Bits: 32\n"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("[l0][INFO] Found timestamp metric 'G_timestamp' at index 1\n"), std::string::npos) << out;
}

TEST_F(MetricIdsTest, TimestampMetricChoice) {
  // Either name qualifies and the later one wins: with QueryBeginTime at 0 and G_timestamp at 2
  // the index is 2, and in the swapped order it is 1. The match is case-sensitive and needs the
  // group's prefix, so the third list gives -1.
  const struct {
    const char* metrics;
    int32_t index;
    bool missingLine;
  } cases[] = {
      {R"([{"name":"QueryBeginTime"},{"name":"x"},{"name":"G_timestamp"}])", 2, false},
      {R"([{"name":"G_timestamp"},{"name":"QueryBeginTime"}])", 1, false},
      {R"([{"name":"g_timestamp"},{"name":"Timestamp"}])", -1, true},
  };
  for (const auto& c : cases) {
    ZemetricsAPI& collector =
        Ready(std::string(R"({"devices":[{"type":"gpu","metricGroups":[{"name":"G","metrics":)") + c.metrics +
              "}]}]}");
    metric_group_streamer_t streamer = StreamerFor(collector, 0, "G");
    // Status 0 is expected even in the third case: a missing timestamp is logged as an error but
    // does not fail the metadata step.
    const std::string out = Populate(collector, 0, streamer);
    EXPECT_EQ(streamer.timestamp_index, c.index) << c.metrics;
    EXPECT_EQ(out.find("[l0][ERR] Timestamp metric not found for metric group 'G'. Expected 'G_timestamp' or "
                       "'QueryBeginTime'\n") != std::string::npos,
              c.missingLine)
        << out;
    // Without a timestamp metric every metric, the first included, gets an id.
    const size_t described = c.index < 0 ? streamer.metric_names.size() : streamer.metric_names.size() - 1;
    EXPECT_EQ(collector.devices[0].descriptions.size(), described) << c.metrics;
  }
}

TEST_F(MetricIdsTest, GroupWithoutMetricsAndFailedQueries) {
  // The number after # picks which call of that function fails. zetMetricGet is called once for
  // the count and again for the handles; the second zetMetricGetProperties call is for the metric
  // at index 1. An empty group has a status of its own, 13, while the failed queries share 65535.
  const struct {
    const char* results;
    const char* metrics;
    uint32_t status;
    const char* line;
  } cases[] = {
      {"{}", "[]", 13, "[l0][WARN] Metric group 'G' has 0 metrics\n"},
      {R"({"zetMetricGet#1":"0x70000001"})", R"([{"name":"a"}])", 65535,
       "[l0][ERR] Failed to get metric count for group 'G' - error: ZE_RESULT_ERROR_DEVICE_LOST\n"},
      {R"({"zetMetricGet#2":"0x70000001"})", R"([{"name":"a"}])", 65535,
       "[l0][ERR] Failed to get metric handles for group 'G' - error: ZE_RESULT_ERROR_DEVICE_LOST\n"},
      {R"({"zetMetricGetProperties#2":"0x12345678"})", R"([{"name":"a"},{"name":"b"}])", 65535,
       "[l0][ERR] Failed to get properties for metric at index 1 in group 'G' - error: UNKNOWN_ERROR_CODE\n"},
  };
  for (const auto& c : cases) {
    ZemetricsAPI& collector = Ready(std::string(R"({"devices":[{"type":"gpu","metricGroups":[{"name":"G",)") +
                                    R"("metrics":)" + c.metrics + "}]}],\"results\":" + c.results + "}");
    metric_group_streamer_t streamer = StreamerFor(collector, 0, "G");
    const std::string out = Populate(collector, 0, streamer, c.status);
    EXPECT_TRUE(hxtest::logShows(out, c.line));
  }
}

// A failed group query is only a warning: the status is still 0 and the metrics are read all the
// same. The configured 5 and 20 differ from the defaults 0 and 64, so values taken over despite
// the failure would show.
TEST_F(MetricIdsTest, FailedGroupPropertiesWarnAndKeepDefaults) {
  // Call 1 is the look-up of the group below, call 2 the metadata query.
  ZemetricsAPI& collector = Ready(R"({"devices":[{"type":"gpu","metricGroups":[{"name":"G",
    "timerResolution":5,"timestampValidBits":20,"metrics":[{"name":"a"}]}]}],
    "results":{"zetMetricGroupGetProperties#2":"0x70000001"}})");
  metric_group_streamer_t streamer = StreamerFor(collector, 0, "G");
  const std::string out = Populate(collector, 0, streamer);
  EXPECT_NE(out.find("[l0][WARN] Failed to get metric group properties - error: ZE_RESULT_ERROR_DEVICE_LOST\n"),
            std::string::npos)
      << out;
  EXPECT_EQ(streamer.group_name, "");
  EXPECT_EQ(streamer.timer_resolution, 0u);
  EXPECT_EQ(streamer.timestamp_valid_bits, 64u);
  EXPECT_EQ(streamer.metric_names, std::vector<std::string>{"a"});
}

TEST_F(MetricIdsTest, IdsAreDenseAcrossDevicesAndSharedWithinOne) {
  ZemetricsAPI& collector = Ready(R"({"devices":[
    {"type":"gpu","metricGroups":[
      {"name":"A","metrics":[{"name":"EuActive","unit":"%"},{"name":"GpuBusy","unit":"%"}]},
      {"name":"B","domain":1,"metrics":[{"name":"euactive","unit":"%"},{"name":"EuActive","unit":"cycles"}]}]},
    {"type":"gpu","metricGroups":[
      {"name":"A","metrics":[{"name":"EuActive","unit":"%"},{"name":"GpuBusy","unit":"%"}]}]}]})");
  metric_group_streamer_t a0 = StreamerFor(collector, 0, "A");
  metric_group_streamer_t b0 = StreamerFor(collector, 0, "B");
  metric_group_streamer_t a1 = StreamerFor(collector, 1, "A");
  // The order of these three calls decides the numbers, as one counter serves both devices. A
  // takes 0 and 1; in B, euactive in % finds 0 and the one in cycles takes 2; device 1 looks only
  // among its own descriptions and goes on with 3 and 4.
  Populate(collector, 0, a0);
  Populate(collector, 0, b0);
  Populate(collector, 1, a1);
  EXPECT_EQ(a0.metric_ids, (std::vector<uint64_t>{kCollector | 0, kCollector | 1}));
  // Names differing only in case share an id; another unit is another metric.
  EXPECT_EQ(b0.metric_ids, (std::vector<uint64_t>{kCollector | 0, kCollector | 2}));
  EXPECT_EQ(a1.metric_ids, (std::vector<uint64_t>{kCollector | 3, kCollector | 4}));
  EXPECT_EQ(collector.devices[0].descriptions.size(), 3u);
  EXPECT_EQ(collector.devices[1].descriptions.size(), 2u);
  EXPECT_EQ(collector.devices[1].descriptions[0].device, "GPU_1");

  // Opening the streamers again without a new configuration finds every metric.
  metric_group_streamer_t again = StreamerFor(collector, 0, "A");
  Populate(collector, 0, again);
  EXPECT_EQ(again.metric_ids, a0.metric_ids);
  EXPECT_EQ(collector.devices[0].descriptions.size(), 3u);

  // A new configuration starts the numbering over.
  collector.devices[0].records.push_back(MetricRecord{});
  // The record pushed just before gives the reset something to clear; without it the check on
  // records would prove nothing.
  collector.resetMetricCorrelation();
  EXPECT_TRUE(collector.devices[0].descriptions.empty());
  EXPECT_TRUE(collector.devices[0].records.empty());
  metric_group_streamer_t fresh = StreamerFor(collector, 1, "A");
  // Device 1 had 3 and 4 for these metrics. Getting 0 and 1 shows that its descriptions were
  // dropped too, not just those of device 0, and that the counter went back to zero.
  Populate(collector, 1, fresh);
  EXPECT_EQ(fresh.metric_ids, (std::vector<uint64_t>{kCollector | 0, kCollector | 1}));
}

}  // namespace
}  // namespace zemetrics
