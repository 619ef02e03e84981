// Report decoding: a block of raw report data read from a streamer becomes
// metric records. The driver calculates the block's typed values (the
// two-call pattern: count, then values); they are cut into reports of one
// value per metric, each report is stamped with its host time, and one record
// per metric and report joins the device's batch, which goes to the record
// files whenever it is full. NPU counters are cumulative, so their records
// carry the increase since the previous report. Whatever a block loses is
// written as it is lost.
#include <limits>

#include "record_batch.h"
#include "ze_result_names.h"
#include "zemetrics_api.h"

namespace zemetrics {

namespace {

// Decoding runs as a chain in which each step returns a status and the first nonzero one ends the
// block, which is why kOk must be 0. calculateMetrics checks its inputs, has the driver compute
// the values, counts the whole reports and passes them to decodeReports. The streamer's names, ids
// and timestamp index must be populated beforehand. Across blocks the device carries the pending
// records, the running record count and the previous NPU values, so reports have to be decoded in
// the order they were read.
constexpr uint32_t kOk = 0;
constexpr uint32_t kUnknownDevice = 2;
constexpr uint32_t kBadMetadata = 8;
constexpr uint32_t kNothing = 13;

}  // namespace

// kNothing covers an empty block as well as a failed driver calculation; only the log tells them
// apart. kOk means that whole reports were found, not that records came out of them, since
// decodeReports may still drop reports or samples.
uint32_t ZemetricsAPI::calculateMetrics(uint32_t deviceIndex, metric_group_streamer_t& streamer, uint64_t rawSize,
                                        const uint8_t* rawData) {
  std::string source;
  if (const uint32_t status = validateCalculateInputs(deviceIndex, streamer, rawSize, rawData, source)) {
    return status;
  }
  std::vector<zet_typed_value_t> values;
  if (const uint32_t status = calculateMetricValues(streamer, source, rawSize, rawData, values)) return status;
  const uint64_t metricCount = streamer.metric_names.size();
  const uint64_t reports = countCompleteReports(values.size(), metricCount, source);
  if (reports == 0) return kNothing;
  decodeReports(devices[deviceIndex], streamer, values, reports, metricCount, source);
  return kOk;
}

uint32_t ZemetricsAPI::validateCalculateInputs(uint32_t deviceIndex, const metric_group_streamer_t& streamer,
                                               uint64_t rawSize, const uint8_t* rawData, std::string& source) const {
  // This check comes first because the device is indexed further down. `source` is filled only
  // after the device and the raw data have passed, so the earlier messages name the device by its
  // index alone.
  if (deviceIndex >= devices.size()) {
    m_log.error("Cannot calculate metrics: unknown device " + std::to_string(deviceIndex));
    return kUnknownDevice;
  }
  if (rawData == nullptr || rawSize == 0) {
    m_log.error("No raw data to decode on device " + std::to_string(deviceIndex));
    return kNothing;
  }
  source = describeSource(deviceIndex, devices[deviceIndex].id, streamer.group_name);
  return validateStreamerMetadata(streamer, source);
}

// Later steps rely on both checks without repeating them: a non-empty name list keeps the divisor
// in countCompleteReports from being zero, and equal sizes let buildMetricRecord index ids and
// names with the same position.
uint32_t ZemetricsAPI::validateStreamerMetadata(const metric_group_streamer_t& streamer,
                                                const std::string& source) const {
  if (streamer.metric_names.empty()) {
    m_log.error("No metrics defined for " + source + "; cannot decode reports");
    return kBadMetadata;
  }
  if (streamer.metric_ids.size() != streamer.metric_names.size()) {
    m_log.error("Metric id count " + std::to_string(streamer.metric_ids.size()) + " does not match the " +
                std::to_string(streamer.metric_names.size()) + " metric names for " + source +
                "; ids were not populated");
    return kBadMetadata;
  }
  return kOk;
}

std::string ZemetricsAPI::describeCountQueryFailure(const std::string& source, uint64_t rawSize,
                                                    ze_result_t result) {
  return "Metric value count query failed for " + source + " over " + std::to_string(rawSize) +
         " raw bytes - error: " + DescribeZeResult(result);
}

uint32_t ZemetricsAPI::queryMetricValueCount(const metric_group_streamer_t& streamer, const std::string& source,
                                             uint64_t rawSize, const uint8_t* rawData, uint32_t& count) const {
  count = 0;
  // The null value pointer asks for the count only. Every outcome without values returns kNothing,
  // but at a different log level: info for an invalid size, error for other failures, trace for a
  // count of zero.
  const ze_result_t result = m_ze.zetMetricGroupCalculateMetricValues(
      streamer.group, ZET_METRIC_GROUP_CALCULATION_TYPE_METRIC_VALUES, rawSize, rawData, &count, nullptr);
  if (result == ZE_RESULT_ERROR_INVALID_SIZE) {
    // An empty or tiny block: nothing to decode.
    m_log.info(describeCountQueryFailure(source, rawSize, result));
    return kNothing;
  }
  if (result != ZE_RESULT_SUCCESS) {
    m_log.error(describeCountQueryFailure(source, rawSize, result));
    return kNothing;
  }
  if (count == 0) {
    m_log.trace("No metric values calculated for " + source + " from " + std::to_string(rawSize) + " raw bytes");
    return kNothing;
  }
  return kOk;
}

uint32_t ZemetricsAPI::calculateMetricValues(const metric_group_streamer_t& streamer, const std::string& source,
                                             uint64_t rawSize, const uint8_t* rawData,
                                             std::vector<zet_typed_value_t>& values) const {
  uint32_t count = 0;
  if (const uint32_t status = queryMetricValueCount(streamer, source, rawSize, rawData, count)) return status;
  values.assign(count, zet_typed_value_t{});
  // Passed in as the capacity of the buffer and read back as the number of values the driver
  // reports.
  uint32_t returned = count;
  const ze_result_t result = m_ze.zetMetricGroupCalculateMetricValues(
      streamer.group, ZET_METRIC_GROUP_CALCULATION_TYPE_METRIC_VALUES, rawSize, rawData, &returned, values.data());
  if (result != ZE_RESULT_SUCCESS) {
    m_log.error("Metric value calc failed for " + source + ": " + ZeResultName(result));
    return kNothing;
  }
  // This must precede the resize, which would otherwise grow the vector and pass zeroed values off
  // as measured ones.
  if (returned > values.size()) {
    m_log.error("Driver overran the value buffer for " + source);
    return kNothing;
  }
  values.resize(returned);
  return kOk;
}

// Rounds down to whole reports: 8 values for 3 metrics give 2 reports and a warning about the 2
// left over. With 2 values for 3 metrics both warnings appear and the result is 0. metricCount
// must not be zero.
uint64_t ZemetricsAPI::countCompleteReports(uint64_t valueCount, uint64_t metricCount,
                                            const std::string& source) const {
  const uint64_t reports = valueCount / metricCount;
  const uint64_t rest = valueCount % metricCount;
  if (rest != 0) {
    m_log.warn("Driver returned " + std::to_string(valueCount) + " values for " + source +
               ", which is not a whole multiple of " + std::to_string(metricCount) +
               " metrics; ignoring a partial report of " + std::to_string(rest) + " values");
  }
  if (valueCount == 0) {
    m_log.trace("No values calculated for " + source);
    return 0;
  }
  if (valueCount < metricCount) {
    m_log.warn("Fewer than one complete report for " + source + ": " + std::to_string(valueCount) + " values for " +
               std::to_string(metricCount) + " metrics");
    return 0;
  }
  return reports;
}

void ZemetricsAPI::decodeReports(device_collection_t& device, metric_group_streamer_t& streamer,
                                 const std::vector<zet_typed_value_t>& values, uint64_t reports,
                                 uint64_t metricCount, const std::string& source) {
  for (uint64_t r = 0; r < reports; ++r) {
    // Values lie report after report, so with 3 metrics report 2 starts at value 6.
    const uint64_t offset = r * metricCount;
    const uint64_t timestamp = extractReportTimestamp(values, offset, streamer.timestamp_index, r);
    // Re-anchoring is tried only for a timestamp that lies before the reference. If it fails, just
    // this report is dropped and the loop goes on with the next.
    if (isBeforeReference(device, streamer, timestamp) &&
        !reanchorReferenceToReport(device, streamer, timestamp, source)) {
      m_log.error("Dropping report " + std::to_string(r) + " for " + source +
                  ": no valid reference point to convert its timestamp against");
      continue;
    }
    appendReportRecords(device, streamer, values, offset, convertMetricTimestampToHost(device, streamer, timestamp));
    // The limit is checked after a whole report, so at three records a report the batch can go
    // from 4095 to 4098 before it is spilled.
    if (device.records.size() >= kRecordBatchLimit) spillRecords(device);
  }
}

// All records of a report share one host time. A sample that cannot be converted is left out
// without affecting its neighbours. records_decoded keeps counting when records are spilled, so it
// can exceed the size of the batch.
void ZemetricsAPI::appendReportRecords(device_collection_t& device, const metric_group_streamer_t& streamer,
                                       const std::vector<zet_typed_value_t>& values, uint64_t offset,
                                       uint64_t hostNs) {
  const uint64_t metricCount = streamer.metric_names.size();
  for (uint64_t j = 0; j < metricCount; ++j) {
    if (static_cast<int64_t>(j) == streamer.timestamp_index) continue;
    MetricRecord record;
    if (buildMetricRecord(device, streamer, values[offset + j], j, hostNs, record)) {
      device.records.push_back(record);
      ++device.records_decoded;
    }
  }
}

// Switching on the plain integer allows case labels that are not enumerators of the driver's type.
// The narrow types are read from the low bits of ui32, so 0x1ff as an 8-bit value gives 255. Any
// nonzero bool8 becomes 1.0, and 64-bit integers above 2^53 may be rounded. `out` is untouched
// when the result is false.
bool ZemetricsAPI::TypedValueToDouble(const zet_typed_value_t& value, double& out) {
  switch (static_cast<uint32_t>(value.type)) {
    case ZET_VALUE_TYPE_UINT32: out = value.value.ui32; return true;
    case ZET_VALUE_TYPE_UINT64: out = static_cast<double>(value.value.ui64); return true;
    case ZET_VALUE_TYPE_FLOAT32: out = value.value.fp32; return true;
    case ZET_VALUE_TYPE_FLOAT64: out = value.value.fp64; return true;
    case ZET_VALUE_TYPE_BOOL8: out = value.value.b8 != 0 ? 1.0 : 0.0; return true;
    case kValueTypeUint8: out = static_cast<uint8_t>(value.value.ui32 & 0xffu); return true;
    case kValueTypeUint16: out = static_cast<uint16_t>(value.value.ui32 & 0xffffu); return true;
    default: return false;
  }
}

bool ZemetricsAPI::buildMetricRecord(device_collection_t& device, const metric_group_streamer_t& streamer,
                                     const zet_typed_value_t& value, uint64_t metricIndex, uint64_t hostNs,
                                     MetricRecord& record) {
  double number = 0;
  // Converting first means that an unsupported sample changes neither the record nor the stored
  // NPU value.
  if (!TypedValueToDouble(value, number)) {
    const std::string type = std::to_string(static_cast<int32_t>(value.type));
    const std::string& metric = streamer.metric_names[metricIndex];
    m_log.warn("Unsupported value type " + type + " for metric '" + metric + "' in group '" + streamer.group_name +
               "'; sample dropped");
    return false;
  }
  record.id = streamer.metric_ids[metricIndex];
  record.timestamp = hostNs;
  record.duration = config.sampling_period_ns;
  // Only NPU values are turned into increases. A dropped report never gets here, so its increase
  // is included in the next report that is kept.
  if (device.type == DeviceType::NPU) {
    number = calculateNpuMetricDelta(device, streamer.metric_names[metricIndex], number);
  }
  record.value = number;
  return true;
}

// Readings of 100, 150, 40 and 90 give 100, 50, 40 and 50: the first is returned whole, and a drop
// is taken as a counter that restarted from zero. Previous values are kept per device under the
// metric's name.
double ZemetricsAPI::calculateNpuMetricDelta(device_collection_t& device, const std::string& name, double value) {
  // Inserts only if the name is absent, so `first` also tells whether there was an earlier
  // reading.
  const auto [entry, first] = device.npu_previous.try_emplace(name, value);
  if (first) return value;
  const double previous = entry->second;
  entry->second = value;
  return value >= previous ? value - previous : value;
}

}  // namespace zemetrics
