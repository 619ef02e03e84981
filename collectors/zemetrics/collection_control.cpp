// Stopping a collection, writing its records and tearing the collector down.
// The aggregation completes the record files and puts them under their names;
// a teardown before it removes them. A record file that could not be written
// while the collection ran fails the stop and every aggregation after it.
//
// A stop first ends the collection threads (stop flag, then a wake-up of
// every notification event, then the joins) and only then reads the
// streamers a last time and releases them: streamers are closed before their
// groups are deactivated, and nothing is deactivated, closed or destroyed
// while a thread may still be inside a read of the same device. Every later
// aggregation appends the descriptions again, and the records decoded since,
// to the finished record files.
#include <fcntl.h>

#include <algorithm>

#include "record_batch.h"
#include "zemetrics_api.h"
#include "ze_result_names.h"

namespace zemetrics {

using collector_api::result::kSuccess;

namespace {

constexpr uint32_t kOk = 0;
constexpr uint32_t kFlushReadCap = 100;
constexpr uint64_t kSettleNs = 1000000;

void swapWriter(RecordWriter* writer) {
  if (writer == nullptr) return;
  std::lock_guard<std::mutex> lock(writer->mutex());
  writer->swapBuffers();
}

}  // namespace

int ZemetricsAPI::stopCollection() {
  m_log.info("Stopping data collection threads...");
  stop_requested = true;
  for (uint32_t d = 0; d < devices.size(); ++d) {
    for (const metric_group_streamer_t& streamer : devices[d].streamers) {
      if (streamer.event == nullptr) continue;
      const ze_result_t result = m_ze.zeEventHostSignal(streamer.event);
      if (result != ZE_RESULT_SUCCESS) {
        m_log.warn("Failed to signal event for device " + std::to_string(d) + " - error: " + ZeResultName(result));
      }
    }
  }
  uint32_t joined = 0;
  for (device_collection_t& device : devices) {
    if (device.thread.joinable()) {
      device.thread.join();
      ++joined;
    }
  }
  m_log.info("All " + std::to_string(joined) + " data collection thread(s) stopped");
  // A record file that failed while the collection ran fails it; one that
  // fails while the last reads below are written fails the aggregation.
  const std::string failure = m_writeFailure->text();
  // The groups are deactivated with each device's release, after its final reads.
  m_log.info("Deactivating metric groups...");
  for (uint32_t d = 0; d < devices.size(); ++d) {
    device_collection_t& device = devices[d];
    if (device.streamers.empty()) continue;
    m_dependencies.sleepNs(kSettleNs);
    drainStreamers(d, device);
    cleanupDeviceCollectionContext(d, device);
    swapWriter(device.bin_writer.get());
    swapWriter(device.text_writer.get());
  }
  collecting = false;
  if (!failure.empty()) {
    m_log.error("The collection failed: " + failure + "; its record files are not kept");
    dropRecordFiles();
    run_state = RunState::kFailed;
    return collector_api::result::kCollectionFailed;
  }
  run_state = RunState::kStopped;
  return kSuccess;
}

void ZemetricsAPI::writeDescriptions(device_collection_t& device) {
  for (RecordWriter* writer : {device.bin_writer.get(), device.text_writer.get()}) {
    if (writer == nullptr) continue;
    for (const MetricDescriptionRecord& description : device.descriptions) {
      writer->writeRecord(RecordVariant{description});
    }
  }
  device.descriptions_written = true;
}

void ZemetricsAPI::spillRecords(device_collection_t& device) {
  RecordWriter* bin = device.bin_writer.get();
  RecordWriter* text = device.text_writer.get();
  if (bin == nullptr && text == nullptr) {
    // Nowhere to write them, now or later: keep the memory bounded.
    device.records.clear();
    return;
  }
  if (!device.descriptions_written) writeDescriptions(device);
  DrainRecordBatch(device.records, [bin, text](const RecordVariant& record) {
    if (bin != nullptr) bin->writeRecord(record);
    if (text != nullptr) text->writeRecord(record);
  });
}

void ZemetricsAPI::drainStreamers(uint32_t deviceIndex, device_collection_t& device) {
  uint32_t total = 0;
  for (;;) {
    bool readInPass = false;
    for (metric_group_streamer_t& streamer : device.streamers) {
      const uint32_t status = readAndProcessStreamer(deviceIndex, streamer);
      logStreamerReadFailure(status, deviceIndex, streamer);
      if (status == kOk) {
        ++total;
        readInPass = true;
      }
    }
    if (total >= kFlushReadCap) {
      m_log.warn("Flush read cap of " + std::to_string(kFlushReadCap) + " reached on device " +
                 std::to_string(deviceIndex) + " (" + device.id + "); remaining buffered samples were not collected");
      return;
    }
    if (!readInPass) break;
  }
  if (total != 0) {
    m_log.info("Flushed " + std::to_string(total) + " streamer reads on device " + std::to_string(deviceIndex));
  }
}

void ZemetricsAPI::cleanupDeviceCollectionContext(uint32_t deviceIndex, device_collection_t& device) {
  const std::string d = std::to_string(deviceIndex);
  for (metric_group_streamer_t& streamer : device.streamers) {
    if (streamer.streamer != nullptr) {
      const ze_result_t result = m_ze.zetMetricStreamerClose(streamer.streamer);
      if (result != ZE_RESULT_SUCCESS) {
        m_log.warn("zetMetricStreamerClose failed for device " + d + " - error: " + ZeResultName(result));
      }
      streamer.streamer = nullptr;
    }
    if (streamer.event != nullptr) {
      const ze_result_t result = m_ze.zeEventDestroy(streamer.event);
      if (result != ZE_RESULT_SUCCESS) {
        m_log.warn("zeEventDestroy failed for device " + d + " - error: " + ZeResultName(result));
      }
      streamer.event = nullptr;
    }
    if (streamer.event_pool != nullptr) {
      const ze_result_t result = m_ze.zeEventPoolDestroy(streamer.event_pool);
      if (result != ZE_RESULT_SUCCESS) {
        m_log.warn("zeEventPoolDestroy failed for device " + d + " - error: " + ZeResultName(result));
      }
      streamer.event_pool = nullptr;
    }
  }
  device.streamers.clear();
  if (device.context != nullptr) {
    const ze_result_t deactivated = m_ze.zetContextActivateMetricGroups(device.context, device.device, 0, nullptr);
    if (deactivated != ZE_RESULT_SUCCESS) {
      m_log.error("zetContextActivateMetricGroups (deactivate) failed for device " + d + " - error: " +
                  ZeResultName(deactivated));
    } else {
      m_log.info("Metric groups deactivated for device " + d);
    }
    const ze_result_t destroyed = m_ze.zeContextDestroy(device.context);
    if (destroyed != ZE_RESULT_SUCCESS) {
      m_log.warn("zeContextDestroy failed for device " + d + " - error: " + ZeResultName(destroyed));
    }
    device.context = nullptr;
  }
  device.active_groups.clear();
  device.npu_previous.clear();
}

bool ZemetricsAPI::appendToRecordFiles() {
  const auto requested = [this](const char* name) {
    return std::find(config.output_formats.begin(), config.output_formats.end(), name) !=
           config.output_formats.end();
  };
  bool complete = true;
  for (device_collection_t& device : devices) {
    if (device.descriptions.empty() && device.records.empty()) continue;
    std::unique_ptr<RecordWriter> writers[2];
    for (const bool binary : {true, false}) {
      if (!requested(binary ? "qv-bin" : "qv-text")) continue;
      const std::string path = RecordFilePath(config.output_base, device.type, device.index, binary);
      writers[binary ? 0 : 1] = getAsyncWriter(
          path, path, [path] { return ::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC | O_NOFOLLOW); },
          binary);
    }
    for (const std::unique_ptr<RecordWriter>& writer : writers) {
      if (!writer) continue;
      for (const MetricDescriptionRecord& description : device.descriptions) {
        writer->writeRecord(RecordVariant{description});
      }
    }
    DrainRecordBatch(device.records, [&writers](const RecordVariant& record) {
      for (const std::unique_ptr<RecordWriter>& writer : writers) {
        if (writer) writer->writeRecord(record);
      }
    });
    for (std::unique_ptr<RecordWriter>& writer : writers) {
      if (!writer) continue;
      try {
        writer->close();
      } catch (const std::exception& e) {
        m_log.error(std::string("Could not append to the record file: ") + e.what());
        complete = false;
      }
    }
  }
  return complete;
}

int ZemetricsAPI::AggregateData() {
  return guarded("AggregateData", [this] {
    // Records are appended by the collection threads while a collection
    // runs; they are written once it has stopped.
    if (collecting) return collector_api::result::kStillRunning;
    if (nothing_to_collect) return static_cast<int>(kSuccess);
    if (run_state == RunState::kAggregated) {
      return appendToRecordFiles() ? static_cast<int>(kSuccess) : collector_api::result::kFailure;
    }
    // What was not written the first time is not there to write again.
    if (run_state == RunState::kFailed) {
      m_log.error("Nothing to aggregate into " + config.output_base +
                  ": the collection failed (the lines above say why)");
      return collector_api::result::kCollectionFailed;
    }
    if (run_state == RunState::kAggregateFailed) {
      m_log.error("Nothing to aggregate into " + config.output_base +
                  ": its record files could not be written (the lines above say why)");
      return collector_api::result::kFailure;
    }
    if (run_state != RunState::kStopped) {
      m_log.error("Nothing to aggregate into " + config.output_base + ": " +
                  (run_state == RunState::kStartFailed ? "the collection failed to start"
                                                       : "no collection was started and stopped"));
      return collector_api::result::kNotReady;
    }
    bool complete = true;
    for (device_collection_t& device : devices) {
      if (!device.bin_writer && !device.text_writer) continue;
      // Writes the descriptions first unless a batch written during the
      // collection already put them at the head of the files.
      spillRecords(device);
      complete = completeRecordFile(device.bin_writer, device.bin_file) && complete;
      complete = completeRecordFile(device.text_writer, device.text_file) && complete;
    }
    run_state = complete ? RunState::kAggregated : RunState::kAggregateFailed;
    return complete ? static_cast<int>(kSuccess) : collector_api::result::kFailure;
  });
}

int ZemetricsAPI::Destroy() {
  return guarded("Destroy", [this] {
    m_log.info("Destroying ZemetricsAPI...");
    if (collecting) {
      m_log.info("Collection is active, stopping collection first...");
      StopCollection();
    }
    m_log.info("Ensuring all data collection threads are stopped...");
    stop_requested = true;
    for (device_collection_t& device : devices) {
      if (device.thread.joinable()) device.thread.join();
    }
    for (uint32_t d = 0; d < devices.size(); ++d) {
      device_collection_t& device = devices[d];
      if (device.bin_writer) {
        m_log.info("Flushing and closing writer for device " + std::to_string(d));
        swapWriter(device.bin_writer.get());
        device.bin_writer.reset();
      }
      if (device.text_writer) {
        m_log.info("Flushing and closing text writer for device " + std::to_string(d));
        swapWriter(device.text_writer.get());
        device.text_writer.reset();
      }
    }
    devices.clear();
    nothing_to_collect = false;
    configured = false;
    collecting = false;
    run_state = RunState::kNotStarted;
    m_log.info("ZemetricsAPI destroyed successfully");
    return static_cast<int>(kSuccess);
  });
}

}  // namespace zemetrics
