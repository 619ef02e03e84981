// Device clocks against the host's realtime clock. An NPU gets one reference
// point per device from its global timestamps, in timer ticks; a GPU group's
// streamer gets its own from the metric group's global timestamps, scaled to
// nanoseconds after a calibration that tells whether the driver's metric
// timestamps are nanoseconds or timer ticks. Report timestamps convert to
// host time through the reference; a report older than its reference moves
// the reference onto itself.
//
// Device clocks are only `bits` wide, so a report and its reference are
// compared and subtracted modulo 2^bits: masking only the report (and not
// the reference it is subtracted from) would turn every timestamp taken after
// the counter passed 2^bits into a time far in the future.
#include <cerrno>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <stdexcept>

#include "ze_result_names.h"
#include "zemetrics_api.h"

namespace zemetrics {

namespace {

// Pairs a device time with a host time and later adds the device time elapsed since that pair to
// its host half. A streamer's pair is made in steps: find the timestamp function, calibrate its
// units, then sample it between two host clock reads. Conversion relies on a pair being in place
// and on the report not being older than it, which `isBeforeReference` tells and
// `reanchorReferenceToReport` repairs. Failures inside these operations are thrown, logged and
// turned into a status by the same method, so no `ReferenceFailure` leaves it.
constexpr uint32_t kOk = 0;
constexpr uint32_t kFailed = 8;
// Means that calibration got no usable sample; the caller then keeps a multiplier of 1.
constexpr uint32_t kNothing = 13;
// Relative error that a unit must stay strictly below to be accepted, so a clock that is off by
// exactly one per cent still draws the warning.
constexpr double kUnitTolerance = 0.01;

// A failure of a reference operation, caught by the same operation.
struct ReferenceFailure : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// A width of 32 gives 0xFFFFFFFF. Widths of 0 and of 64 or more give all ones: shifting by 64 is
// undefined, and a mask of 0 would make all timestamps equal.
uint64_t maskOf(uint32_t bits) { return bits >= 1 && bits <= 63 ? (uint64_t{1} << bits) - 1 : ~uint64_t{0}; }

// f64 to u64 keeping values of 2^63 and above positive; negative and NaN give 0.
uint64_t toUnsigned(double value) {
  // Written as a negation so that NaN, which fails every comparison, takes this exit too.
  if (!(value > 0)) return 0;
  // The limit is 2^64. Casting a double that large to a 64-bit integer is undefined, so the result
  // is held at the maximum.
  if (value >= 18446744073709551616.0) return UINT64_MAX;
  return static_cast<uint64_t>(value);
}

std::string fixed(double value) {
  char text[64];
  std::snprintf(text, sizeof(text), "%f", value);
  return text;
}

}  // namespace

// This clock can be set backwards while the program runs, which is why callers check the order of
// two reads before subtracting them.
uint64_t ZemetricsAPI::RealtimeNs() {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  return static_cast<uint64_t>(now.tv_sec) * 1000000000ull + static_cast<uint64_t>(now.tv_nsec);
}

void ZemetricsAPI::SleepNs(uint64_t ns) {
  timespec left{static_cast<time_t>(ns / 1000000000ull), static_cast<long>(ns % 1000000000ull)};
  // When a signal interrupts the sleep, `nanosleep` writes the remaining time back into `left`, so
  // the loop sleeps only the rest. Other errors end the wait early.
  while (nanosleep(&left, &left) != 0 && errno == EINTR) {
  }
}

// Prefers the function bound from the loader, then the one cached by an earlier call, and only
// then asks the driver. A failed lookup is not cached, so the next call tries again; the result
// may be null.
MetricGroupGetGlobalTimestampsExpFn ZemetricsAPI::globalTimestampsFunction(ze_driver_handle_t driver) {
  if (m_ze.zetMetricGroupGetGlobalTimestampsExp != nullptr) return m_ze.zetMetricGroupGetGlobalTimestampsExp;
  if (m_globalTimestamps == nullptr && driver != nullptr && m_ze.zeDriverGetExtensionFunctionAddress != nullptr) {
    void* function = nullptr;
    if (m_ze.zeDriverGetExtensionFunctionAddress(driver, "zetMetricGroupGetGlobalTimestampsExp", &function) ==
            ZE_RESULT_SUCCESS &&
        function != nullptr) {
      m_globalTimestamps = reinterpret_cast<MetricGroupGetGlobalTimestampsExpFn>(function);
    }
  }
  return m_globalTimestamps;
}

// Does not look the function up itself: without a loader export, `globalTimestampsFunction` must
// have run first to fill `m_globalTimestamps`, or this reports an unsupported feature.
ze_result_t ZemetricsAPI::readGlobalTimestamps(zet_metric_group_handle_t group, uint64_t& global, uint64_t& metric) {
  const MetricGroupGetGlobalTimestampsExpFn function =
      m_ze.zetMetricGroupGetGlobalTimestampsExp != nullptr ? m_ze.zetMetricGroupGetGlobalTimestampsExp
                                                           : m_globalTimestamps;
  if (function == nullptr) return ZE_RESULT_ERROR_UNSUPPORTED_FEATURE;
  return function(group, true, &global, &metric);
}

uint32_t ZemetricsAPI::setGlobalReferenceTimestamps(uint32_t deviceIndex, device_collection_t& device) {
  const std::string where = "Device " + std::to_string(deviceIndex) + " (" + device.id + ")";
  // The tick length is 1e9 divided by this resolution, so zero would give an infinite length.
  if (device.timer_resolution == 0) {
    m_log.error(where + " reports a zero timer resolution; cannot correlate its clock to the host");
    return kFailed;
  }
  try {
    device.reference.device = device.device;
    const uint64_t t0 = m_dependencies.realtimeNs();
    if (device.device == nullptr) throw ReferenceFailure("device reference timestamp requested without a device");
    // Received because the call returns it, but not used: the host half of the pair comes from the
    // realtime clock reads around the call.
    uint64_t hostTimestamp = 0;
    uint64_t deviceTimestamp = 0;
    const ze_result_t result = m_ze.zeDeviceGetGlobalTimestamps(device.device, &hostTimestamp, &deviceTimestamp);
    if (result != ZE_RESULT_SUCCESS) {
      throw ReferenceFailure("zeDeviceGetGlobalTimestamps failed - error: " + std::string(ZeResultName(result)));
    }
    const uint64_t t1 = m_dependencies.realtimeNs();
    // The host clock was set back between the reads; the unsigned difference below would wrap to a
    // huge value. The time fields keep their earlier values when this throws.
    if (t1 < t0) throw ReferenceFailure("Failed to obtain a valid reference point");
    device.reference.device_ticks = deviceTimestamp;
    // The device was read somewhere between the two host reads, so the midpoint is off by at most
    // half the gap: reads at 1000 and 1400 give 1200.
    device.reference.host_ns = t0 + (t1 - t0) / 2;
    device.reference.ns_per_tick = 1e9 / static_cast<double>(device.timer_resolution);
    return kOk;
  } catch (const ReferenceFailure& failure) {
    m_log.error("Failed to set the reference point for device " + std::to_string(deviceIndex) + " (" + device.id +
                "): " + failure.what());
    return kFailed;
  }
}

uint32_t ZemetricsAPI::populateMetricRefTimestamps(device_collection_t& device, metric_group_streamer_t& streamer,
                                                   const std::string& source) {
  reference_point_t& reference = streamer.reference;
  reference.device = device.device;
  reference.group = streamer.group;
  // Called for its side effect of caching the driver's function, which both the calibration and
  // the read below depend on.
  globalTimestampsFunction(device.driver);
  // Must come before the first host clock read: calibration sleeps for a millisecond, which would
  // otherwise widen the bracket around the sample. The multiplier is kept even if the reference
  // then fails.
  reference.timestamp_multiplier = calibrateMetricTimestampUnits(streamer, source);
  try {
    const uint64_t t0 = m_dependencies.realtimeNs();
    if (streamer.group == nullptr) throw ReferenceFailure("metric reference timestamp requested without a metric group");
    uint64_t global = 0;
    uint64_t metric = 0;
    const ze_result_t result = readGlobalTimestamps(streamer.group, global, metric);
    if (result != ZE_RESULT_SUCCESS) {
      throw ReferenceFailure("zetMetricGroupGetGlobalTimestampsExp failed - error: " +
                             std::string(ZeResultName(result)));
    }
    const uint64_t t1 = m_dependencies.realtimeNs();
    if (t1 < t0) throw ReferenceFailure("Failed to obtain a valid reference point");
    // Stored in nanoseconds whatever the driver's unit: 19200000 ticks at 52.083333 ns become
    // about one second. A multiplier of 1 leaves a nanosecond value as it is.
    reference.device_ns = toUnsigned(static_cast<double>(metric) * reference.timestamp_multiplier);
    reference.host_ns = t0 + (t1 - t0) / 2;
    return kOk;
  } catch (const ReferenceFailure& failure) {
    m_log.error("Failed to set the metric reference point for " + source + ": " + failure.what());
    return kFailed;
  }
}

double ZemetricsAPI::calibrateMetricTimestampUnits(const metric_group_streamer_t& streamer,
                                                   const std::string& source) {
  // Without a resolution there is no tick length to test against, so nanoseconds are assumed and
  // no sampling is done.
  if (streamer.timer_resolution == 0) return 1.0;
  uint64_t globalDelta = 0;
  uint64_t metricDelta = 0;
  if (sampleTimestampDeltas(streamer.group, source, globalDelta, metricDelta) != kOk) return 1.0;
  return chooseTimestampMultiplier(globalDelta, metricDelta, 1e9 / static_cast<double>(streamer.timer_resolution),
                                   source);
}

// Reads both clocks twice and returns how far each moved. The two outputs are written only when
// `kOk` is returned.
uint32_t ZemetricsAPI::sampleTimestampDeltas(zet_metric_group_handle_t group, const std::string& source,
                                             uint64_t& globalDelta, uint64_t& metricDelta) {
  uint64_t g1 = 0, m1 = 0, g2 = 0, m2 = 0;
  ze_result_t result = readGlobalTimestamps(group, g1, m1);
  if (result != ZE_RESULT_SUCCESS) {
    m_log.warn("Cannot read the first calibration timestamp for " + source + "; assuming NS - error: " +
               ZeResultName(result));
    return kNothing;
  }
  // Gives the clocks time to move apart: in one millisecond a nanosecond clock advances by at
  // least 1000000, a 19.2 MHz tick counter by about 19200.
  m_dependencies.sleepNs(1000000);
  result = readGlobalTimestamps(group, g2, m2);
  if (result != ZE_RESULT_SUCCESS) {
    m_log.warn("Cannot read the second calibration timestamp for " + source + "; assuming NS - error: " +
               ZeResultName(result));
    return kNothing;
  }
  // Both clocks must have moved forward. An equal global time would later be a divisor of zero,
  // and a counter that wrapped between the samples would give a huge unsigned difference.
  if (g1 < g2 && m1 < m2) {
    globalDelta = g2 - g1;
    metricDelta = m2 - m1;
    return kOk;
  }
  m_log.warn("Calibration clocks did not advance for " + source + "; assuming NS");
  return kNothing;
}

// Tests two guesses against the global clock, that the metric delta is in nanoseconds or in ticks,
// and returns the factor that turns metric time into nanoseconds. `globalDelta` must not be zero,
// which `sampleTimestampDeltas` ensures.
double ZemetricsAPI::chooseTimestampMultiplier(uint64_t globalDelta, uint64_t metricDelta, double nsPerTick,
                                               const std::string& source) const {
  const double g = static_cast<double>(globalDelta);
  const double m = static_cast<double>(metricDelta);
  const double errorAsNs = std::fabs(m / g - 1.0);
  const double errorAsTicks = std::fabs(m * nsPerTick / g - 1.0);
  m_log.info("Timestamp calibration for " + source + ": globalDelta=" + std::to_string(globalDelta) +
             "ns metricDelta=" + std::to_string(metricDelta) + " nsPerTick=" + fixed(nsPerTick) +
             " errorAsNS=" + fixed(errorAsNs) + " errorAsTicks=" + fixed(errorAsTicks));
  // Ticks must fit better and also fall within the tolerance. With a 1 GHz timer both errors are
  // equal and nanoseconds win, which changes nothing because a tick is then 1 ns.
  if (errorAsNs > errorAsTicks && errorAsTicks < kUnitTolerance) {
    m_log.info("Driver reports metric timestamps in ticks for " + source + "; correcting by " + fixed(nsPerTick) +
               " ns/tick");
    return nsPerTick;
  }
  // Nanoseconds are the fallback even when they do not fit: deltas of 1000000 and 1050000 are off
  // by 0.05, so the result is still 1 but with a warning.
  if (errorAsNs >= kUnitTolerance) {
    m_log.warn("Cannot confirm metric timestamp units for " + source + " (off by " + fixed(errorAsNs) +
               " as NS); assuming NS - timestamps may be inaccurate");
  }
  return 1.0;
}

// Does not read the device again: it declares that the report was stamped now, so this report
// converts to the current host time and later ones count from it. On failure it returns false and
// leaves the reference unchanged.
bool ZemetricsAPI::reanchorReferenceToReport(device_collection_t& device, metric_group_streamer_t& streamer,
                                             uint64_t reportTimestamp, const std::string& source) {
  m_log.info("Reference point for " + source + " is " + std::to_string(currentReferenceTimestamp(device, streamer)) +
             " but its first report is stamped " + std::to_string(reportTimestamp) +
             "; re-anchoring to the report clock");
  try {
    if (device.type == DeviceType::NPU && device.timer_resolution == 0) {
      throw ReferenceFailure("Device frequency cannot be zero");
    }
    bool found = false;
    uint64_t bestA = 0, bestSpread = 0;
    // Keeps the closest of three pairs of clock reads, since a thread paused between two reads
    // widens the gap. Spreads of 300, 80 and 120 ns select the second pair; a pair that runs
    // backwards is skipped.
    for (int attempt = 0; attempt < 3; ++attempt) {
      const uint64_t a = m_dependencies.realtimeNs();
      const uint64_t b = m_dependencies.realtimeNs();
      if (b >= a && (!found || b - a < bestSpread)) {
        found = true;
        bestA = a;
        bestSpread = b - a;
      }
    }
    if (!found) throw ReferenceFailure("Failed to obtain a valid reference point");
    const uint64_t now = bestA + bestSpread / 2;
    if (device.type == DeviceType::GPU) {
      streamer.reference.device_ns = reportTimestamp;
      streamer.reference.host_ns = now;
    } else {
      // An NPU's reference belongs to the device, so moving it affects the conversion for every
      // streamer of that device, not just the one passed in.
      device.reference.device_ticks = reportTimestamp;
      device.reference.host_ns = now;
      device.reference.ns_per_tick = 1e9 / static_cast<double>(device.timer_resolution);
    }
    return true;
  } catch (const ReferenceFailure& failure) {
    m_log.error("Failed to re-anchor the reference point for " + source + ": " + failure.what());
    return false;
  }
}

// The unit depends on the device: nanoseconds for a GPU, timer ticks otherwise. Compare the result
// only with report timestamps of the same device.
uint64_t ZemetricsAPI::currentReferenceTimestamp(const device_collection_t& device,
                                                 const metric_group_streamer_t& streamer) {
  return device.type == DeviceType::GPU ? streamer.reference.device_ns : device.reference.device_ticks;
}

// Conversion and the age check both take their width from here, so that they always mask alike.
// The streamer has no influence on it.
uint32_t ZemetricsAPI::ReportTimestampBits(const device_collection_t& device, const metric_group_streamer_t&) {
  return device.timestamp_valid_bits;
}

// A GPU timestamp must already be in nanoseconds, since no multiplier is applied here. Check
// `isBeforeReference` first: a report one unit older than its reference would count as nearly a
// full counter range later.
uint64_t ZemetricsAPI::convertMetricTimestampToHost(const device_collection_t& device,
                                                    const metric_group_streamer_t& streamer, uint64_t timestamp) {
  const uint64_t mask = maskOf(ReportTimestampBits(device, streamer));
  if (device.type == DeviceType::GPU) {
    // The outer mask removes the borrow of the 64-bit subtraction. With 8 valid bits, a reference
    // of 250 and a report of 4 give 10, the true distance across the wrap.
    const uint64_t elapsed = ((timestamp & mask) - (streamer.reference.device_ns & mask)) & mask;
    return streamer.reference.host_ns + elapsed;
  }
  const uint64_t ticks = ((timestamp & mask) - (device.reference.device_ticks & mask)) & mask;
  // Only the elapsed ticks pass through a double; the host time is added as an integer, because
  // its nanoseconds are too many for a double to hold exactly.
  return toUnsigned(static_cast<double>(ticks) * device.reference.ns_per_tick) + device.reference.host_ns;
}

bool ZemetricsAPI::isBeforeReference(const device_collection_t& device, const metric_group_streamer_t& streamer,
                                     uint64_t timestamp) {
  const uint64_t mask = maskOf(ReportTimestampBits(device, streamer));
  const uint64_t elapsed = ((timestamp & mask) - (currentReferenceTimestamp(device, streamer) & mask)) & mask;
  // Distances in the upper half of the range count as negative. With 8 bits the limit is 127: a
  // report of 249 against a reference of 250 gives 255 and is before it, while 4 gives 10 and is
  // after.
  return elapsed > (mask >> 1);
}

// Picks the timestamp out of a flat array of reports, where `offset` is the position of the
// report's first value. The raw number is returned without scaling; a negative index, a position
// past the end or another value type yields `fallback`.
uint64_t ZemetricsAPI::extractReportTimestamp(const std::vector<zet_typed_value_t>& values, uint64_t offset,
                                              int32_t timestampIndex, uint64_t fallback) {
  if (timestampIndex < 0) return fallback;
  const uint64_t position = offset + static_cast<uint64_t>(timestampIndex);
  if (position >= values.size()) return fallback;
  const zet_typed_value_t& value = values[position];
  if (value.type == ZET_VALUE_TYPE_UINT32) return value.value.ui32;
  if (value.type == ZET_VALUE_TYPE_UINT64) return value.value.ui64;
  return fallback;
}

}  // namespace zemetrics
