// Metric metadata of an opened streamer's group and the ids of its metrics.
#include <algorithm>
#include <limits>

#include "field_to_string.h"
#include "ze_result_names.h"
#include "zemetrics_api.h"

namespace zemetrics {

using collector_api::result::kFailure;

namespace {

// Gathers what decoding needs to know about an opened streamer's group: the timer resolution, the
// valid timestamp bits, metric names and units, the position of the timestamp metric and one id
// per metric. populateMetricMetadata has to run before populateMetricIds, which takes its size
// from the names and skips the timestamp position found there. New ids come from the shared
// id_creator, and their descriptions collect on the device until resetMetricCorrelation clears
// both.
constexpr uint32_t kGroupWithoutMetrics = 13;
constexpr uint32_t kNoProcess = std::numeric_limits<uint32_t>::max();

// Changes only the bytes A to Z, whatever the locale, so "EuActive" becomes "euactive" and bytes
// of multi-byte characters stay as they are.
std::string lowerAscii(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

}  // namespace

// A failed query of the group properties is only a warning and the metrics are still read; a
// failed metric query ends with kFailure. A group without a timestamp metric logs an error but
// still returns 0, with timestamp_index left at -1.
uint32_t ZemetricsAPI::populateMetricMetadata(metric_group_streamer_t& streamer) {
  GlobalTimestampsResolution resolution{kGlobalTimestampsResolutionType, nullptr, 0, 0};
  zet_metric_group_properties_t properties{};
  properties.stype = ZET_STRUCTURE_TYPE_METRIC_GROUP_PROPERTIES;
  // Chaining the struct lets one driver call fill both the properties and the timer data.
  properties.pNext = &resolution;
  const ze_result_t groupResult = m_ze.zetMetricGroupGetProperties(streamer.group, &properties);
  if (groupResult == ZE_RESULT_SUCCESS) {
    streamer.timer_resolution = resolution.timerResolution;
    streamer.timestamp_valid_bits = static_cast<uint32_t>(resolution.timestampValidBits);
    m_log.info("Metric Group '" + FieldToString(properties.name) +
               "' - Timer Resolution: " + std::to_string(streamer.timer_resolution) +
               ", Timestamp Valid Bits: " + std::to_string(streamer.timestamp_valid_bits));
  } else {
    m_log.warn("Failed to get metric group properties - error: " + std::string(ZeResultName(groupResult)));
  }
  streamer.group_name = FieldToString(properties.name);
  const std::string timestampName = streamer.group_name + "_timestamp";
  const std::string groupText = "group '" + streamer.group_name + "'";

  uint32_t count = 0;
  ze_result_t result = m_ze.zetMetricGet(streamer.group, &count, nullptr);
  if (result != ZE_RESULT_SUCCESS) {
    m_log.error("Failed to get metric count for " + groupText + " - error: " + ZeResultName(result));
    return kFailure;
  }
  if (count == 0) {
    m_log.warn("Metric group '" + streamer.group_name + "' has 0 metrics");
    return kGroupWithoutMetrics;
  }
  std::vector<zet_metric_handle_t> metrics(count, nullptr);
  result = m_ze.zetMetricGet(streamer.group, &count, metrics.data());
  if (result != ZE_RESULT_SUCCESS) {
    m_log.error("Failed to get metric handles for " + groupText + " - error: " + ZeResultName(result));
    return kFailure;
  }
  // The second call may change the count, so it is capped at the handles there is room for.
  count = std::min<uint32_t>(count, static_cast<uint32_t>(metrics.size()));
  streamer.metric_names.resize(count);
  streamer.metric_units.resize(count);
  for (uint32_t i = 0; i < count; ++i) {
    zet_metric_properties_t metric{};
    metric.stype = ZET_STRUCTURE_TYPE_METRIC_PROPERTIES;
    result = m_ze.zetMetricGetProperties(metrics[i], &metric);
    if (result != ZE_RESULT_SUCCESS) {
      m_log.error("Failed to get properties for metric at index " + std::to_string(i) + " in " + groupText +
                  " - error: " + ZeResultName(result));
      return kFailure;
    }
    streamer.metric_names[i] = FieldToString(metric.name);
    streamer.metric_units[i] = FieldToString(metric.resultUnits);
    // In group "ComputeBasic" this matches "ComputeBasic_timestamp" or "QueryBeginTime"; the last
    // match wins. The index is never reset here, so it must be -1 on entry.
    if (streamer.metric_names[i] == timestampName || streamer.metric_names[i] == "QueryBeginTime") {
      streamer.timestamp_index = static_cast<int32_t>(i);
      m_log.info("Found timestamp metric '" + streamer.metric_names[i] + "' at index " + std::to_string(i));
    }
  }
  if (streamer.timestamp_index == -1) {
    m_log.error("Timestamp metric not found for metric group '" + streamer.group_name + "'. Expected '" +
                timestampName + "' or 'QueryBeginTime'");
  }
  return 0;
}

void ZemetricsAPI::populateMetricIds(device_collection_t& device, metric_group_streamer_t& streamer) {
  const size_t n = streamer.metric_names.size();
  // One slot per name keeps ids and names parallel; the timestamp metric's slot stays 0.
  streamer.metric_ids.assign(n, 0);
  for (size_t i = 0; i < n; ++i) {
    // The signed comparison lets an index of -1 match no metric.
    if (static_cast<int64_t>(i) == streamer.timestamp_index) {
      continue;
    }
    MetricDescriptionRecord record;
    record.name = lowerAscii(streamer.metric_names[i]);
    record.device = device.id;
    record.unit = i < streamer.metric_units.size() ? streamer.metric_units[i] : std::string();
    record.pid = kNoProcess;
    record.cpuId = kNoProcess;
    const MetricIdCreator::Lookup lookup = id_creator.idFor(record);
    // A description is queued only when its id is new, so a metric that resolves to a known id is
    // not described again.
    if (lookup.created) {
      record.id = lookup.id;
      device.descriptions.push_back(record);
    }
    streamer.metric_ids[i] = lookup.id;
  }
}

void ZemetricsAPI::resetMetricCorrelation() {
  id_creator.reset();
  for (device_collection_t& device : devices) {
    device.descriptions.clear();
    device.records.clear();
  }
}

}  // namespace zemetrics
