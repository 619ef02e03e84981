// Collection threads: one per device with streamers. In event-driven mode a
// thread waits on each streamer's notification event and reads the streamer
// when it fires; in periodic mode it reads every streamer once per polling
// interval. Both look at the stop flag at least every 10 ms of sleep, and
// every read decodes what it got into the device's records at once.
//
// A failure that repeats with every pass is counted, not written every 10 ms
// (the stop writes the totals); a device that reports itself lost is
// reported once and no longer polled; nothing a thread body throws leaves the
// thread.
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
constexpr uint32_t kNothing = 13;
constexpr uint64_t kIdleSleepNs = 10000000;
constexpr uint32_t kSliceMs = 10;

}  // namespace

uint64_t ZemetricsAPI::EventWaitLimitNs(uint32_t eventTimeoutMs) {
  return std::max<uint64_t>(uint64_t{eventTimeoutMs} * 1000000ull, kIdleSleepNs);
}

bool ZemetricsAPI::sleepPollingInterval(uint32_t pollingIntervalMs) {
  for (uint32_t left = pollingIntervalMs; left > 0 && !stop_requested;) {
    const uint32_t slice = std::min(left, kSliceMs);
    m_dependencies.sleepNs(uint64_t{slice} * 1000000ull);
    left -= slice;
  }
  return !stop_requested;
}

bool ZemetricsAPI::IsDeviceLost(ze_result_t result) { return result == ZE_RESULT_ERROR_DEVICE_LOST; }

void ZemetricsAPI::markDeviceLost(uint32_t deviceIndex, const std::string& call, ze_result_t result) {
  device_collection_t& device = devices[deviceIndex];
  if (!device.lost.empty()) return;
  device.lost = call + ": " + DescribeZeResult(result);
  m_log.error("Device " + std::to_string(deviceIndex) + " (" + device.id + ") was lost (" + device.lost +
              "); its collection stops");
}

void ZemetricsAPI::countLoss(device_collection_t& device, const std::string& groupName, const std::string& what,
                             uint64_t count, uint64_t rawBytes, const std::string& detail) {
  device.drops.add(groupName, what, count, rawBytes);
  if (!detail.empty()) m_log.info(detail);
}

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
  while (!stop_requested && device.lost.empty()) {
    bool read = false;
    bool backOff = false;
    for (size_t s = 0; s < device.streamers.size() && device.lost.empty(); ++s) {
      metric_group_streamer_t& streamer = device.streamers[s];
      const std::string where = "device " + d + " streamer " + std::to_string(s);
      const ze_result_t waited = m_ze.zeEventHostSynchronize(streamer.event, limit);
      if (waited == ZE_RESULT_NOT_READY) continue;
      if (IsDeviceLost(waited)) {
        markDeviceLost(deviceIndex, "zeEventHostSynchronize", waited);
        break;
      }
      if (waited != ZE_RESULT_SUCCESS) {
        countLoss(device, streamer.group_name, "wait failure(s): zeEventHostSynchronize: " +
                  DescribeZeResult(waited), 1, 0,
                  "zeEventHostSynchronize failed for " + where + ": " + ZeResultName(waited));
        continue;
      }
      const uint32_t status = readAndProcessStreamer(deviceIndex, streamer);
      logStreamerReadFailure(status, deviceIndex, streamer);
      const ze_result_t reset = m_ze.zeEventHostReset(streamer.event);
      if (reset != ZE_RESULT_SUCCESS) {
        countLoss(device, streamer.group_name, "event reset failure(s): zeEventHostReset: " + DescribeZeResult(reset),
                  1, 0, "zeEventHostReset failed for " + where + ": " + ZeResultName(reset));
      }
      // A read that got nothing leaves the event signalled while reports
      // wait: trying again at once would spin on a read that keeps failing.
      if (status == kOk) {
        read = true;
      } else {
        backOff = true;
      }
    }
    if ((!read || backOff) && device.lost.empty()) m_dependencies.sleepNs(kIdleSleepNs);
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
  while (device.lost.empty() && sleepPollingInterval(config.polling_interval_ms)) {
    for (metric_group_streamer_t& streamer : device.streamers) {
      if (!device.lost.empty()) break;
      logStreamerReadFailure(readAndProcessStreamer(deviceIndex, streamer), deviceIndex, streamer);
    }
  }
  m_log.info("Periodic data collection stopped for device " + d);
}

uint32_t ZemetricsAPI::readAndProcessStreamer(uint32_t deviceIndex, metric_group_streamer_t& streamer) {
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
  uint32_t status = readStreamerRawData(deviceIndex, streamer, source, readBuffer, rawSize);
  if (status == kOk) status = calculateMetrics(deviceIndex, streamer, rawSize, readBuffer.data());
  return status;
}

uint32_t ZemetricsAPI::readStreamerRawData(uint32_t deviceIndex, metric_group_streamer_t& streamer,
                                           const std::string& source, std::vector<uint8_t>& buffer,
                                           uint64_t& rawSize) {
  if (const uint32_t status = queryStreamerDataSize(deviceIndex, streamer, source, rawSize)) {
    if (rawSize == 0) streamer.unread_bytes = 0;  // nothing waits any more
    return status;
  }
  device_collection_t& device = devices[deviceIndex];
  if (buffer.size() < rawSize) buffer.resize(rawSize);
  size_t delivered = rawSize;
  const ze_result_t result = m_ze.zetMetricStreamerReadData(streamer.streamer, std::numeric_limits<uint32_t>::max(),
                                                            &delivered, buffer.data());
  if (IsDeviceLost(result)) {
    markDeviceLost(deviceIndex, "zetMetricStreamerReadData", result);
    return kNothing;
  }
  if (result != ZE_RESULT_SUCCESS && result != ZE_RESULT_WARNING_DROPPED_DATA) {
    // The announced bytes still wait in the driver: the next read may get them.
    streamer.unread_cause = "read failure(s): zetMetricStreamerReadData: " + DescribeZeResult(result);
    streamer.unread_bytes = rawSize;
    countLoss(device, streamer.group_name, streamer.unread_cause, 1, 0,
              "Metric data read failed for " + source + ": " + ZeResultName(result));
    return kNothing;
  }
  streamer.unread_bytes = 0;
  if (result == ZE_RESULT_WARNING_DROPPED_DATA) {
    countLoss(device, streamer.group_name, "read(s) on which the driver dropped reports (streamer buffer overflow)",
              1, 0, "Streamer buffer overflowed for " + source + "; some reports were dropped");
  }
  if (delivered > buffer.size()) {
    countLoss(device, streamer.group_name, "read(s) discarded: the driver overran the read buffer", 1, 0,
              "Driver overran the read buffer for " + source);
    return kNothing;
  }
  if (delivered < rawSize) {
    // The driver announced more than it handed over: what it kept back may
    // be lost with it.
    countLoss(device, streamer.group_name, "short read(s): fewer bytes delivered than announced", 1,
              rawSize - delivered,
              "Short read for " + source + ": " + std::to_string(delivered) + " of " + std::to_string(rawSize) +
                  " announced bytes delivered");
  }
  rawSize = delivered;
  return rawSize == 0 ? kNothing : kOk;
}

uint32_t ZemetricsAPI::queryStreamerDataSize(uint32_t deviceIndex, const metric_group_streamer_t& streamer,
                                             const std::string& source, uint64_t& rawSize) {
  size_t size = 0;
  const ze_result_t result =
      m_ze.zetMetricStreamerReadData(streamer.streamer, std::numeric_limits<uint32_t>::max(), &size, nullptr);
  rawSize = size;
  if (result == ZE_RESULT_WARNING_DROPPED_DATA) {
    countLoss(devices[deviceIndex], streamer.group_name,
              "read(s) on which the driver dropped reports (streamer buffer overflow)", 1, 0,
              "Streamer buffer overflowed for " + source + "; some reports were dropped");
  } else if (IsDeviceLost(result)) {
    markDeviceLost(deviceIndex, "zetMetricStreamerReadData (size)", result);
    rawSize = 0;
    return kNothing;
  } else if (result != ZE_RESULT_SUCCESS) {
    countLoss(devices[deviceIndex], streamer.group_name,
              "size query failure(s): zetMetricStreamerReadData: " + DescribeZeResult(result), 1, 0,
              "Metric data size query failed for " + source + " - error: " + ZeResultName(result));
    rawSize = 0;
    return kNothing;
  }
  return rawSize != 0 ? kOk : kNothing;
}

void ZemetricsAPI::logStreamerReadFailure(uint32_t status, uint32_t deviceIndex,
                                          const metric_group_streamer_t& streamer) {
  if (status == kOk || status == kNothing) return;
  const bool known = deviceIndex < devices.size();
  const std::string id = known ? devices[deviceIndex].id : "unknown";
  const std::string line = "Dropped a sampling round for " + describeSource(deviceIndex, id, streamer.group_name) +
                           " - result: " + std::to_string(static_cast<int32_t>(status));
  if (known) {
    countLoss(devices[deviceIndex], streamer.group_name,
              "sampling round(s) dropped with result " + std::to_string(static_cast<int32_t>(status)), 1, 0, line);
  } else {
    m_log.warn(line);
  }
}

}  // namespace zemetrics
