// Starting a collection: the record files of every registered device, then
// on every active device a context with its metric groups activated, one
// metric streamer per group (with a notification event in event-driven
// mode) and the device's collection thread.
//
// Record files are written beside their names ("<name>.<pid>.part") and
// renamed once an aggregation has completed them, so no file is ever found
// cut under its name; a start that fails leaves none. No folder is made: a
// record file whose folder is missing or cannot be written makes the writer
// throw "Failed to open file: <file>: <reason>", which fails the start. A
// symbolic link at a record file's path is followed: the file it leads to is
// staged beside its target and replaced whole, and the link stays. An earlier
// writer of the same device is closed before its replacement opens.
#include <algorithm>
#include <stdexcept>

#include "record_io.h"
#include "ze_result_names.h"
#include "zemetrics_api.h"

namespace zemetrics {

using collector_api::result::kFailure;
using collector_api::result::kSuccess;

namespace {

// startCollection compares a device's result with kOk alone, so kFailure and kReferenceFailed both
// simply leave that device uncounted.
constexpr uint32_t kOk = 0;
constexpr uint32_t kReferenceFailed = 8;

bool hasFormat(const std::vector<std::string>& formats, const char* name) {
  return std::find(formats.begin(), formats.end(), name) != formats.end();
}

// A null writer means there is nothing to close. The lock sits in its own scope because reset()
// destroys the writer together with the mutex, so the lock must be released first.
void closeWriter(std::unique_ptr<RecordWriter>& writer) {
  if (!writer) return;
  {
    std::lock_guard<std::mutex> lock(writer->mutex());
    writer->swapBuffers();
  }
  writer.reset();
}

}  // namespace

// Index 0 gets no digit: base "out" gives "out.l0_gpu.bin" for the first GPU in binary form and
// "out.l0_npu1.txt" for the second NPU in text form.
std::string ZemetricsAPI::RecordFilePath(const std::string& base, DeviceType type, uint32_t index, bool binary) {
  // A second NPU gets its index like a second GPU, so two devices never
  // share one file.
  std::string suffix = type == DeviceType::NPU ? ".l0_npu" : ".l0_gpu";
  if (index != 0) suffix += std::to_string(index);
  suffix += binary ? ".bin" : ".txt";
  return base + suffix;
}

std::unique_ptr<RecordWriter> ZemetricsAPI::getAsyncWriter(pwr::StagedOutput& file, bool binary) {
  // The lambda keeps a reference to the StagedOutput, so that object must stay at its address for
  // as long as the writer may call create. openRecordFile later moves only the unique_ptr that
  // owns it, which leaves the reference valid.
  return getAsyncWriter(file.stagedPath(), file.path(), [&file] { return file.createForFinalPath(); }, binary);
}

// The writer opens path, while shownPath appears only in messages, so that a user reads the record
// file's name and not the staged one.
std::unique_ptr<RecordWriter> ZemetricsAPI::getAsyncWriter(const std::string& path, const std::string& shownPath,
                                                           std::function<int()> create, bool binary) {
  RecordWriter::Configuration configuration;
  configuration.path = path;
  configuration.create = std::move(create);
  configuration.bufferCapacity = 8192;
  configuration.flushIntervalMs = 50;
  configuration.binary = binary;
  configuration.flushAfterWrite = true;
  configuration.maxQueuedBuffers = 8;
  // The failure callback captures copies of the logger and of the shared pointer, not this, so it
  // does not depend on the collector object when the writer reports an error.
  const Logger log = m_log;
  const std::shared_ptr<FirstWriteFailure> failure = m_writeFailure;
  return std::make_unique<RecordWriter>(configuration, custom_io::save_callback,
                                        [log, shownPath, failure](const std::string& message) {
                                          log.error("Record file " + shownPath + ": " + message);
                                          // The reason closes the message ("...: <reason>").
                                          const size_t colon = message.rfind(": ");
                                          // The last ": " is taken because a path or an earlier
                                          // part of the message may contain one too. "Failed to
                                          // open file: a.bin: No space left" yields "No space
                                          // left"; the +2 skips the separator itself, and a
                                          // message without one is kept whole.
                                          const std::string reason =
                                              colon == std::string::npos ? message : message.substr(colon + 2);
                                          failure->note("could not write " + shownPath + ": " + reason);
                                        });
}

// Both members are empty by the time the new file is staged, and they are filled only on success.
// If opening throws, the writer and file pointers therefore stay null and the local staged output
// is destroyed during unwinding.
void ZemetricsAPI::openRecordFile(device_collection_t& device, bool binary) {
  std::unique_ptr<RecordWriter>& writer = binary ? device.bin_writer : device.text_writer;
  std::unique_ptr<pwr::StagedOutput>& file = binary ? device.bin_file : device.text_file;
  closeWriter(writer);
  file.reset();
  auto staged = std::make_unique<pwr::StagedOutput>(
      RecordFilePath(config.output_base, device.type, device.index, binary), pwr::LinkAtPath::Followed);
  try {
    writer = getAsyncWriter(*staged, binary);
  } catch (const std::runtime_error& e) {
    // The writer names the file it opened; the user knows the record file.
    std::string why = e.what();
    const std::string opened = "Failed to open file: " + staged->stagedPath();
    // rfind with position 0 is a prefix test. Only the leading text with the staged name is
    // swapped for the record file's name, so the reason behind it survives; a message of another
    // form is passed on unchanged.
    if (why.rfind(opened, 0) == 0) why.replace(0, opened.size(), "Failed to open file: " + staged->path());
    throw std::runtime_error(why);
  }
  // Ownership moves last, once the writer exists, so a file pointer set here has a writer beside
  // it.
  file = std::move(staged);
}

// Returns true when there is no writer or no file, since nothing was left incomplete. Otherwise
// both pointers are null afterwards, whatever the outcome, and the return value tells whether the
// file was put in place under its name.
bool ZemetricsAPI::completeRecordFile(std::unique_ptr<RecordWriter>& writer,
                                      std::unique_ptr<pwr::StagedOutput>& file) {
  if (!writer || !file) return true;
  std::string why;
  try {
    // close() is called explicitly so that its error can be caught and its text kept in why, which
    // then decides whether the file may be committed.
    writer->close();
  } catch (const std::exception& e) {
    why = e.what();
    const std::string stagedName = "cannot write " + file->stagedPath() + ": ";
    // The staged name is cut from the front, because the log line below already names the record
    // file; only the reason remains.
    if (why.rfind(stagedName, 0) == 0) why.erase(0, stagedName.size());
  }
  // The writer goes before the commit, so it no longer exists when the staged file takes its final
  // name. After a failed close, commit is not tried at all; after a failed commit, why is what the
  // log line reports.
  writer.reset();
  const bool done = why.empty() && file->commit(why);
  if (!done) {
    file->abandon();
    m_log.error("Could not write " + file->path() + " completely: " + why);
  }
  file.reset();
  return done;
}

// Writers are destroyed before their files, so no writer outlives the staged output it writes to.
// Unlike closeWriter, this does not swap the buffers first, as the contents are being discarded.
void ZemetricsAPI::dropRecordFiles() {
  for (device_collection_t& device : devices) {
    device.bin_writer.reset();
    device.text_writer.reset();
    device.bin_file.reset();
    device.text_file.reset();
  }
}

int ZemetricsAPI::startCollection() {
  // The state is set to failed up front and changes to kRunning only once a device has opened.
  // Each early return and each exception before that point thus leaves the right state without
  // setting it again.
  run_state = RunState::kStartFailed;
  m_writeFailure->clear();
  const bool binary = hasFormat(config.output_formats, "qv-bin");
  const bool text = hasFormat(config.output_formats, "qv-text");
  if (devices.empty()) {
    m_log.error("No active devices for collection");
    return kFailure;
  }
  try {
    // Files are opened for devices without active groups as well. One failure drops the files of
    // all devices, including those already opened, and the exception goes on to the caller with
    // its text intact.
    for (device_collection_t& device : devices) {
      device.descriptions_written = false;
      device.records_decoded = 0;
      if (binary) openRecordFile(device, true);
      if (text) openRecordFile(device, false);
    }
  } catch (...) {
    dropRecordFiles();
    throw;
  }
  uint32_t started = 0;
  for (uint32_t d = 0; d < devices.size(); ++d) {
    device_collection_t& device = devices[d];
    if (device.active_groups.empty()) continue;
    // One device's failure does not fail the start. With three devices, one without active groups,
    // one failing and one opening, started is 1 and the collection runs with that single device.
    if (openContextAndStreamersForDevice(d, device) == kOk && !device.streamers.empty()) ++started;
  }
  if (started == 0) {
    m_log.error("No active devices for collection");
    // Only the record files are left to release here: a device that failed after its context was
    // created has already been through cleanupDeviceCollectionContext.
    dropRecordFiles();
    return kFailure;
  }
  collecting = true;
  run_state = RunState::kRunning;
  WatchForExit();
  // In this mode the streamers are open but no thread is started to read them during the run.
  if (config.collection_mode == "at-end") return kSuccess;
  // The flag must be cleared before the first thread starts, or a value left by an earlier stop
  // would end the new threads at once.
  stop_requested = false;
  uint32_t threads = 0;
  for (uint32_t d = 0; d < devices.size(); ++d) {
    device_collection_t& device = devices[d];
    if (device.streamers.empty()) continue;
    // Any mode other than "at-end" and "event-driven" is treated as periodic.
    if (config.collection_mode == "event-driven") {
      m_log.info("Starting event-driven data collection thread for device " + std::to_string(d));
      // The thread body keeps a reference into devices, so the vector must not change size while
      // threads run. Any earlier thread in device.thread must already be joined, since assigning
      // over a joinable std::thread terminates the process.
      device.thread = std::thread(&ZemetricsAPI::runCollectionThread, this, d,
                                  &ZemetricsAPI::eventDrivenDataCollection);
    } else {
      m_log.info("Starting periodic data collection thread for device " + std::to_string(d));
      device.thread = std::thread(&ZemetricsAPI::runCollectionThread, this, d, &ZemetricsAPI::periodicDataCollection);
    }
    ++threads;
  }
  m_log.info("Started " + std::to_string(threads) + " data collection thread(s)");
  return kSuccess;
}

// The order is context, NPU clock reference, group activation, then one streamer per group. Each
// failure after the context exists goes through cleanupDeviceCollectionContext before returning.
uint32_t ZemetricsAPI::openContextAndStreamersForDevice(uint32_t deviceIndex, device_collection_t& device) {
  const std::string d = std::to_string(deviceIndex);
  ze_context_desc_t contextDesc{ZE_STRUCTURE_TYPE_CONTEXT_DESC, nullptr, 0};
  const ze_result_t contextResult = m_ze.zeContextCreate(device.driver, &contextDesc, &device.context);
  if (contextResult != ZE_RESULT_SUCCESS) {
    device.context = nullptr;
    m_log.error("Failed to create context for device " + d + " - error: " + ZeResultName(contextResult));
    return kFailure;
  }
  // An NPU has one clock reference for the whole device, taken here; a GPU takes one per streamer
  // in the loop below.
  if (device.type == DeviceType::NPU && setGlobalReferenceTimestamps(deviceIndex, device) != kOk) {
    cleanupDeviceCollectionContext(deviceIndex, device);
    return kFailure;
  }
  // Groups must be active before their streamers open. They are passed in a single call because
  // activation replaces the previous set, so separate calls would leave only the last group
  // active.
  const ze_result_t activation = m_ze.zetContextActivateMetricGroups(
      device.context, device.device, static_cast<uint32_t>(device.active_groups.size()), device.active_groups.data());
  if (activation != ZE_RESULT_SUCCESS) {
    m_log.error("Failed to activate metric groups for device " + d + " - error: " + ZeResultName(activation));
    cleanupDeviceCollectionContext(deviceIndex, device);
    return kFailure;
  }
  device.streamers.reserve(device.active_groups.size());
  for (uint64_t s = 0; s < device.active_groups.size(); ++s) {
    metric_group_streamer_t streamer;
    streamer.group = device.active_groups[s];
    if (populateMetricMetadata(streamer) != kOk) {
      m_log.error("Failed to precompute metric metadata for device " + d + " streamer " + std::to_string(s));
      // The streamer can be left out of device.streamers here, as its event, pool and streamer
      // handle have not been created yet.
      cleanupDeviceCollectionContext(deviceIndex, device);
      return kFailure;
    }
    populateMetricIds(device, streamer);
    if (device.type == DeviceType::GPU &&
        populateMetricRefTimestamps(device, streamer, describeSource(deviceIndex, device.id, streamer.group_name)) !=
            kOk) {
      cleanupDeviceCollectionContext(deviceIndex, device);
      return kReferenceFailed;
    }
    // The descriptor is built anew for each group because the driver may change
    // notifyEveryNReports when it opens the streamer; the log line below shows the requested and
    // the actual value.
    zet_metric_streamer_desc_t desc{ZET_STRUCTURE_TYPE_METRIC_STREAMER_DESC, nullptr, config.notify_every_n_reports,
                                    config.sampling_period_ns};
    if (config.collection_mode == "event-driven" &&
        createEventAndEventPool(deviceIndex, s, device.context, device.device, streamer) != kOk) {
      // The failed streamer's own event or pool is released with it.
      device.streamers.push_back(std::move(streamer));
      cleanupDeviceCollectionContext(deviceIndex, device);
      return kFailure;
    }
    // Outside event-driven mode streamer.event is still null, so the streamer opens without a
    // notification event.
    const ze_result_t opened = m_ze.zetMetricStreamerOpen(device.context, device.device, streamer.group, &desc,
                                                          streamer.event, &streamer.streamer);
    if (opened != ZE_RESULT_SUCCESS) {
      m_log.error("Failed to open metric streamer for device " + d + " streamer " + std::to_string(s) +
                  " - error: " + ZeResultName(opened));
      // The handle is nulled so that no invalid streamer is kept, and the record is still added so
      // that cleanup can find its event and pool.
      streamer.streamer = nullptr;
      device.streamers.push_back(std::move(streamer));
      cleanupDeviceCollectionContext(deviceIndex, device);
      return kFailure;
    }
    m_log.info("Device " + d + " streamer " + std::to_string(s) + " created - Requested notifyEveryNReports: " +
               std::to_string(config.notify_every_n_reports) + ", Actual: " + std::to_string(desc.notifyEveryNReports));
    device.streamers.push_back(std::move(streamer));
  }
  return kOk;
}

// On failure the handle that could not be created is null, but a pool created before a failed
// event stays in the streamer. Releasing it is left to the caller, which adds the streamer to the
// device and cleans up.
uint32_t ZemetricsAPI::createEventAndEventPool(uint32_t deviceIndex, uint64_t streamerIndex,
                                               ze_context_handle_t context, ze_device_handle_t deviceHandle,
                                               metric_group_streamer_t& streamer) {
  const std::string where = "device " + std::to_string(deviceIndex) + " streamer " + std::to_string(streamerIndex);
  // The pool holds exactly one event, so the event created below uses index 0. It must be host
  // visible because the collection thread waits on it and resets it from the host.
  ze_event_pool_desc_t poolDesc{ZE_STRUCTURE_TYPE_EVENT_POOL_DESC, nullptr, ZE_EVENT_POOL_FLAG_HOST_VISIBLE, 1};
  ze_device_handle_t poolDevices[] = {deviceHandle};
  const ze_result_t poolResult = m_ze.zeEventPoolCreate(context, &poolDesc, 1, poolDevices, &streamer.event_pool);
  if (poolResult != ZE_RESULT_SUCCESS) {
    streamer.event_pool = nullptr;
    m_log.error("Failed to create event pool for " + where + " - error: " + ZeResultName(poolResult));
    return kFailure;
  }
  ze_event_desc_t eventDesc{ZE_STRUCTURE_TYPE_EVENT_DESC, nullptr, 0, 0, 0};
  const ze_result_t eventResult = m_ze.zeEventCreate(streamer.event_pool, &eventDesc, &streamer.event);
  if (eventResult != ZE_RESULT_SUCCESS) {
    streamer.event = nullptr;
    m_log.error("Failed to create event for " + where + " - error: " + ZeResultName(eventResult));
    return kFailure;
  }
  return kOk;
}

}  // namespace zemetrics
