// Collection threads: one per device with streamers. In event-driven mode a
// thread waits on each streamer's notification event and reads the streamer
// when it fires; in periodic mode it reads every streamer once per polling
// interval. Both look at the stop flag at least every 10 ms of sleep, and
// every read decodes what it got into the device's records at once. Every
// failure is written where it happens; nothing a thread body throws leaves
// the thread.
#include <algorithm>
#include <exception>
#include <limits>

#include "ze_result_names.h"
#include "zemetrics_api.h"

namespace zemetrics {

namespace {

constexpr uint32_t kOk = 0;
constexpr uint32_t kUnknownDevice = 2;
constexpr uint32_t kClosed = 8;
// Covers an empty read as well as a driver error that was already logged, which is why
// logStreamerReadFailure stays silent on it.
constexpr uint32_t kNothing = 13;
constexpr uint64_t kIdleSleepNs = 10000000;
constexpr uint32_t kSliceMs = 10;

}  // namespace

// The limit never falls below 10 ms: 5 gives 10,000,000 ns, 0 gives the same, and 250 gives
// 250,000,000 ns. Widening to 64 bits comes before the multiplication, as 5000 ms is already
// 5,000,000,000 ns and would not fit in 32 bits.
uint64_t ZemetricsAPI::EventWaitLimitNs(uint32_t eventTimeoutMs) {
  return std::max<uint64_t>(uint64_t{eventTimeoutMs} * 1000000ull, kIdleSleepNs);
}

// An interval of 25 ms is slept as 10, 10 and 5, with the stop flag read before each slice. An
// interval of 0 returns without sleeping. The result is false once a stop is requested, which ends
// the caller's loop.
bool ZemetricsAPI::sleepPollingInterval(uint32_t pollingIntervalMs) {
  for (uint32_t left = pollingIntervalMs; left > 0 && !stop_requested;) {
    const uint32_t slice = std::min(left, kSliceMs);
    m_dependencies.sleepNs(uint64_t{slice} * 1000000ull);
    left -= slice;
  }
  return !stop_requested;
}

// An exception leaving a std::thread function would terminate the whole process, so both handlers
// end just this device's thread and let the others go on.
void ZemetricsAPI::runCollectionThread(uint32_t deviceIndex, void (ZemetricsAPI::*body)(uint32_t)) {
  try {
    (this->*body)(deviceIndex);
    return;
  } catch (const std::exception& e) {
    m_log.error("Collection thread of device " + std::to_string(deviceIndex) + " ended: " + e.what() +
                "; the device is no longer read until the stop");
  } catch (...) {
    m_log.error("Collection thread of device " + std::to_string(deviceIndex) +
                " ended: unknown exception; the device is no longer read until the stop");
  }
}

void ZemetricsAPI::eventDrivenDataCollection(uint32_t deviceIndex) {
  const std::string d = std::to_string(deviceIndex);
  m_log.info("Event-driven data collection started for device " + d);
  if (deviceIndex >= devices.size()) {
    m_log.error("Device " + d + " not found in device collections");
    return;
  }
  device_collection_t& device = devices[deviceIndex];
  const uint64_t limit = EventWaitLimitNs(config.event_timeout_ms);
  m_log.info("Using event timeout: " + std::to_string(limit / 1000000) + " ms for device " + d);
  // The flag is read once per round, and a round may wait up to the limit for each streamer: two
  // silent streamers at 250 ms take about half a second before the next look.
  while (!stop_requested) {
    bool read = false;
    for (metric_group_streamer_t& streamer : device.streamers) {
      const std::string where =
          "device " + d + " streamer " + std::to_string(reinterpret_cast<uintptr_t>(streamer.streamer));
      const ze_result_t waited = m_ze.zeEventHostSynchronize(streamer.event, limit);
      // Not ready means the wait timed out without a notification, so there is nothing to log and
      // the next streamer gets its turn.
      if (waited == ZE_RESULT_NOT_READY) continue;
      if (waited != ZE_RESULT_SUCCESS) {
        m_log.error("zeEventHostSynchronize failed for " + where + ": " + ZeResultName(waited));
        continue;
      }
      logStreamerReadFailure(readAndProcessStreamer(deviceIndex, streamer), deviceIndex, streamer);
      // The event stays signalled until it is reset, so without this the next wait would return at
      // once. The reset follows a failed read too.
      const ze_result_t reset = m_ze.zeEventHostReset(streamer.event);
      if (reset != ZE_RESULT_SUCCESS) {
        m_log.error("zeEventHostReset failed for " + where + ": " + ZeResultName(reset));
      }
      read = true;
    }
    // When no streamer was read, the pause keeps waits that fail immediately from turning the loop
    // into a busy spin.
    if (!read) m_dependencies.sleepNs(kIdleSleepNs);
  }
  m_log.info("Event-driven data collection stopped for device " + d);
}

void ZemetricsAPI::periodicDataCollection(uint32_t deviceIndex) {
  const std::string d = std::to_string(deviceIndex);
  m_log.info("Periodic data collection started for device " + d);
  if (deviceIndex >= devices.size()) {
    m_log.error("Device " + d + " not found in device collections");
    return;
  }
  device_collection_t& device = devices[deviceIndex];
  // The sleep comes before the read, so the first read happens one interval after the start, and a
  // stop during the sleep ends the loop without another read.
  while (sleepPollingInterval(config.polling_interval_ms)) {
    for (metric_group_streamer_t& streamer : device.streamers) {
      logStreamerReadFailure(readAndProcessStreamer(deviceIndex, streamer), deviceIndex, streamer);
    }
  }
  m_log.info("Periodic data collection stopped for device " + d);
}

uint32_t ZemetricsAPI::readAndProcessStreamer(uint32_t deviceIndex, metric_group_streamer_t& streamer) {
  // Each collection thread has its own buffer, reused for all its streamers and rounds, so reads
  // need no lock and seldom allocate.
  thread_local std::vector<uint8_t> readBuffer;
  if (deviceIndex >= devices.size()) {
    m_log.error("Cannot read streamer: unknown device " + std::to_string(deviceIndex));
    return kUnknownDevice;
  }
  if (streamer.streamer == nullptr) {
    m_log.error("Closed streamer on device " + std::to_string(deviceIndex));
    return kClosed;
  }
  const std::string source = describeSource(deviceIndex, devices[deviceIndex].id, streamer.group_name);
  uint64_t rawSize = 0;
  uint32_t status = readStreamerRawData(streamer.streamer, source, readBuffer, rawSize);
  // rawSize is passed rather than the buffer's size, because the buffer may be larger and still
  // hold bytes of an earlier read behind the new ones.
  if (status == kOk) status = calculateMetrics(deviceIndex, streamer, rawSize, readBuffer.data());
  return status;
}

// Asks for the size first, then reads. If the query says 4096 and the driver delivers 3000,
// rawSize ends as 3000; a buffer of 8192 from an earlier round is kept as it is.
uint32_t ZemetricsAPI::readStreamerRawData(zet_metric_streamer_handle_t handle, const std::string& source,
                                           std::vector<uint8_t>& buffer, uint64_t& rawSize) {
  if (const uint32_t status = queryStreamerDataSize(handle, source, rawSize)) return status;
  if (buffer.size() < rawSize) buffer.resize(rawSize);
  // Goes in as the space offered and comes back as the bytes written.
  size_t delivered = rawSize;
  const ze_result_t result =
      m_ze.zetMetricStreamerReadData(handle, std::numeric_limits<uint32_t>::max(), &delivered, buffer.data());
  // Dropped data is a warning only: the reports that did arrive are still decoded.
  if (result != ZE_RESULT_SUCCESS && result != ZE_RESULT_WARNING_DROPPED_DATA) {
    m_log.error("Metric data read failed for " + source + ": " + ZeResultName(result));
    return kNothing;
  }
  // Checked before rawSize is set, as a larger count would let the decoder read past the end of
  // the buffer.
  if (delivered > buffer.size()) {
    m_log.error("Driver overran the read buffer for " + source);
    return kNothing;
  }
  rawSize = delivered;
  return rawSize == 0 ? kNothing : kOk;
}

uint32_t ZemetricsAPI::queryStreamerDataSize(zet_metric_streamer_handle_t handle, const std::string& source,
                                             uint64_t& rawSize) {
  size_t size = 0;
  // With a size of 0 and no buffer, the call reports how many bytes are waiting instead of reading
  // them.
  const ze_result_t result =
      m_ze.zetMetricStreamerReadData(handle, std::numeric_limits<uint32_t>::max(), &size, nullptr);
  rawSize = size;
  if (result == ZE_RESULT_WARNING_DROPPED_DATA) {
    m_log.warn("Streamer buffer overflowed for " + source + "; some reports were dropped");
  } else if (result != ZE_RESULT_SUCCESS) {
    m_log.error("Metric data size query failed for " + source + " - error: " + ZeResultName(result));
    rawSize = 0;
    return kNothing;
  }
  return rawSize != 0 ? kOk : kNothing;
}

void ZemetricsAPI::logStreamerReadFailure(uint32_t status, uint32_t deviceIndex,
                                          const metric_group_streamer_t& streamer) {
  // kNothing is either no data or an error logged where it occurred, so a warning here would be
  // noise or a repeat.
  if (status == kOk || status == kNothing) return;
  // The index is checked again because kUnknownDevice reaches this point with an index outside the
  // list.
  const std::string id = deviceIndex < devices.size() ? devices[deviceIndex].id : "unknown";
  m_log.warn("Dropped a sampling round for " + describeSource(deviceIndex, id, streamer.group_name) +
             " - result: " + std::to_string(static_cast<int32_t>(status)));
}

}  // namespace zemetrics
