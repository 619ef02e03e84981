// The Level Zero collector object: the one instance the plug-in's entry
// points hand to the telemetry library. It discovers GPUs and NPUs, offers
// their metric groups as "GPU-<group>" and "NPU-<group>" capabilities, maps
// a configuration's requests onto devices and selects at most one metric
// group per domain, and gives the metrics their ids. Streamers, collection
// threads and record files live in the collection sources.
//
// Slots never let an exception out: a failure becomes an "[l0][ERR]" line
// and result 65535, since the object is driven across a C plug-in boundary.
#pragma once

#include <atomic>
#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "collector_api.h"
#include "device_collection.h"
#include "logging.h"
#include "metric_id_creator.h"
#include "process_end.h"
#include "runtime_library_probe.h"
#include "ze_api_table.h"

namespace zemetrics {

// The first record file a collection could not write, noted by the writers'
// threads: from then on the collection has failed, whatever it still reads.
class FirstWriteFailure {
 public:
  void note(const std::string& text) {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_text.empty()) m_text = text;
  }
  std::string text() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_text;
  }
  void clear() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_text.clear();
  }

 private:
  mutable std::mutex m_mutex;
  std::string m_text;
};

class ZemetricsAPI : public collector_api::CollectorAPI {
 public:
  using device_collection_t = zemetrics::device_collection_t;
  using metric_group_streamer_t = zemetrics::metric_group_streamer_t;
  using DeviceMetricGroups = zemetrics::DeviceMetricGroups;

  struct collection_config_t {
    uint32_t sampling_period_ns = 1000000;
    uint32_t notify_every_n_reports = 32768;
    uint32_t polling_interval_ms = 1000;
    uint32_t event_timeout_ms = 100;
    std::string collection_mode = "event-driven";  // "event-driven", "periodic" or "at-end"
    std::string output_base = "default_output";
    std::vector<std::string> output_formats{"qv-bin"};
    std::vector<uint32_t> active_devices;
    std::map<uint32_t, std::vector<std::string>> requested_groups;  // by device index
  };

  // What the object reaches outside itself; tests replace both.
  struct Dependencies {
    std::function<ZeApiBinding()> bindLevelZero = BindLevelZeroLoader;
    MetricsRuntimeLibraries::Loader loadLibrary = MetricsRuntimeLibraries::TryLoad;
    std::function<uint64_t()> realtimeNs = RealtimeNs;          // host clock, CLOCK_REALTIME ns
    std::function<void(uint64_t)> sleepNs = SleepNs;            // resumes after signals
  };

  static uint64_t RealtimeNs();
  static void SleepNs(uint64_t ns);

  // Both read QVL_L0_DEBUG once, here.
  ZemetricsAPI();
  explicit ZemetricsAPI(Dependencies dependencies);
  // Ends a collection still running (its threads are joined).
  ~ZemetricsAPI() override;

  ZemetricsAPI(const ZemetricsAPI&) = delete;
  ZemetricsAPI& operator=(const ZemetricsAPI&) = delete;

  // Collector slots.
  collector_api::CollectorIdentifier GetCollectorIdentifier() override;
  int Initialize() override;
  std::vector<std::unique_ptr<collector_api::Device>> GetDevices() override;
  std::vector<collector_api::CollectionCapability> GetCapabilities() override;
  int ConfigureCollection(const collector_api::CollectionConfiguration& configuration) override;
  int SetDataCallback(collector_api::DataCallback callback, void* userData) override;
  int StartCollection() override;
  int StartCollectionPaused() override;
  int StopCollection() override;
  int AggregateData() override;
  int PauseCollection() override;
  int ResumeCollection() override;
  int Destroy() override;

  // Process exit: a started collection is watched for until the object goes;
  // at exit it is stopped and its record files that no aggregation completed
  // are removed.
  void WatchForExit();
  void ForgetAtExit();
  void EndAtExit();
  // False in a forked child: the collection, its threads and files are the parent's.
  bool OwnedByThisProcess() const;

  // Discovery and metric groups.
  std::vector<DeviceMetricGroups> GetPerDeviceMetricGroups();
  int populateMetricGroups();
  void logRequestedGroupNotFound(uint32_t deviceIndex, const std::string& groupName) const;
  bool hasGpuDevice() const;
  bool HasActiveMetricGroups() const;
  static bool IsDriverAbsent(ze_result_t result);

  // Configuration.
  void applyCollectionParams(const collector_api::CollectionParams& params);
  void applyOutputParams(const collector_api::OutputParams& output);
  // polling_interval_ms and event_timeout_ms: 0 to one hour; a negative value
  // keeps the field, a larger one is clamped, both with a warning.
  void mapCapabilityRequestsToDevices(const std::vector<collector_api::CapabilityRequest>& requests);
  int mapMetricGroupToDevices(const std::string& capabilityName);
  static int DeviceTypeOfCapability(const std::string& capabilityName);
  static std::string JoinNames(const std::vector<std::string>& names);

  // Metric metadata and ids.
  uint32_t populateMetricMetadata(metric_group_streamer_t& streamer);
  void populateMetricIds(device_collection_t& device, metric_group_streamer_t& streamer);
  void resetMetricCorrelation();

  // Streamer set-up and output files.
  // "<base>.l0_gpu[<index>]" or "<base>.l0_npu[<index>]", then ".bin" or ".txt".
  static std::string RecordFilePath(const std::string& base, DeviceType type, uint32_t index, bool binary);
  // A writer of the staged file of `file`, which it creates (refusing what an open of
  // the file's own path for writing would refuse); its error lines name that path.
  std::unique_ptr<RecordWriter> getAsyncWriter(pwr::StagedOutput& file, bool binary);
  // A writer of `path`, made by `create`; its error lines name `shownPath`.
  std::unique_ptr<RecordWriter> getAsyncWriter(const std::string& path, const std::string& shownPath,
                                               std::function<int()> create, bool binary);
  // The device's record file of one form, written beside its name; throws
  // std::runtime_error("Failed to open file: <path>").
  void openRecordFile(device_collection_t& device, bool binary);
  // Closes the writer and puts the finished file under its name; false after
  // an error line naming the file and the reason (nothing is left then).
  bool completeRecordFile(std::unique_ptr<RecordWriter>& writer, std::unique_ptr<pwr::StagedOutput>& file);
  // Closes every device's writers and removes their unfinished files.
  void dropRecordFiles();
  // An aggregation after the first: every device's descriptions again, then the
  // records decoded since, appended to its finished record files; false after
  // an error line naming the file and the reason.
  bool appendToRecordFiles();
  uint32_t openContextAndStreamersForDevice(uint32_t deviceIndex, device_collection_t& device);
  uint32_t createEventAndEventPool(uint32_t deviceIndex, uint64_t streamerIndex, ze_context_handle_t context,
                                   ze_device_handle_t deviceHandle, metric_group_streamer_t& streamer);

  // Collection threads and streamer reads.
  void eventDrivenDataCollection(uint32_t deviceIndex);
  void periodicDataCollection(uint32_t deviceIndex);
  uint32_t readAndProcessStreamer(uint32_t deviceIndex, metric_group_streamer_t& streamer);
  uint32_t readStreamerRawData(zet_metric_streamer_handle_t handle, const std::string& source,
                               std::vector<uint8_t>& buffer, uint64_t& rawSize);
  uint32_t queryStreamerDataSize(zet_metric_streamer_handle_t handle, const std::string& source, uint64_t& rawSize);
  void logStreamerReadFailure(uint32_t status, uint32_t deviceIndex, const metric_group_streamer_t& streamer);
  static uint64_t EventWaitLimitNs(uint32_t eventTimeoutMs);
  // Sleeps a polling interval in slices of at most 10 ms; false when a stop
  // was asked for before it ended.
  bool sleepPollingInterval(uint32_t pollingIntervalMs);

  // Record files: descriptions before the first record of a file, then the
  // records in batches of at most kRecordBatchLimit.
  void writeDescriptions(device_collection_t& device);
  void spillRecords(device_collection_t& device);

  // Stop and release.
  void cleanupDeviceCollectionContext(uint32_t deviceIndex, device_collection_t& device);
  void drainStreamers(uint32_t deviceIndex, device_collection_t& device);

  // Report decoding.
  uint32_t calculateMetrics(uint32_t deviceIndex, metric_group_streamer_t& streamer, uint64_t rawSize,
                            const uint8_t* rawData);
  uint32_t validateCalculateInputs(uint32_t deviceIndex, const metric_group_streamer_t& streamer, uint64_t rawSize,
                                   const uint8_t* rawData, std::string& source) const;
  uint32_t validateStreamerMetadata(const metric_group_streamer_t& streamer, const std::string& source) const;
  uint32_t queryMetricValueCount(const metric_group_streamer_t& streamer, const std::string& source,
                                 uint64_t rawSize, const uint8_t* rawData, uint32_t& count) const;
  static std::string describeCountQueryFailure(const std::string& source, uint64_t rawSize, ze_result_t result);
  uint32_t calculateMetricValues(const metric_group_streamer_t& streamer, const std::string& source,
                                 uint64_t rawSize, const uint8_t* rawData,
                                 std::vector<zet_typed_value_t>& values) const;
  uint64_t countCompleteReports(uint64_t valueCount, uint64_t metricCount, const std::string& source) const;
  void decodeReports(device_collection_t& device, metric_group_streamer_t& streamer,
                     const std::vector<zet_typed_value_t>& values, uint64_t reports, uint64_t metricCount,
                     const std::string& source);
  void appendReportRecords(device_collection_t& device, const metric_group_streamer_t& streamer,
                           const std::vector<zet_typed_value_t>& values, uint64_t offset, uint64_t hostNs);
  bool buildMetricRecord(device_collection_t& device, const metric_group_streamer_t& streamer,
                         const zet_typed_value_t& value, uint64_t metricIndex, uint64_t hostNs, MetricRecord& record);
  static double calculateNpuMetricDelta(device_collection_t& device, const std::string& name, double value);
  // The record value of a typed value; false for a type that has none.
  static bool TypedValueToDouble(const zet_typed_value_t& value, double& out);

  // Timestamp calibration and correlation.
  uint32_t setGlobalReferenceTimestamps(uint32_t deviceIndex, device_collection_t& device);
  uint32_t populateMetricRefTimestamps(device_collection_t& device, metric_group_streamer_t& streamer,
                                       const std::string& source);
  double calibrateMetricTimestampUnits(const metric_group_streamer_t& streamer, const std::string& source);
  uint32_t sampleTimestampDeltas(zet_metric_group_handle_t group, const std::string& source, uint64_t& globalDelta,
                                 uint64_t& metricDelta);
  double chooseTimestampMultiplier(uint64_t globalDelta, uint64_t metricDelta, double nsPerTick,
                                   const std::string& source) const;
  bool reanchorReferenceToReport(device_collection_t& device, metric_group_streamer_t& streamer,
                                 uint64_t reportTimestamp, const std::string& source);
  static uint64_t currentReferenceTimestamp(const device_collection_t& device, const metric_group_streamer_t& streamer);
  static uint64_t convertMetricTimestampToHost(const device_collection_t& device,
                                               const metric_group_streamer_t& streamer, uint64_t timestamp);
  static uint64_t extractReportTimestamp(const std::vector<zet_typed_value_t>& values, uint64_t offset,
                                         int32_t timestampIndex, uint64_t fallback);
  // Whether a report stamped `timestamp` lies before the current reference
  // (modulo the clock's width: less than half its range back).
  static bool isBeforeReference(const device_collection_t& device, const metric_group_streamer_t& streamer,
                                uint64_t timestamp);
  // Valid bits that bound the clock of a streamer's report timestamps.
  static uint32_t ReportTimestampBits(const device_collection_t& device, const metric_group_streamer_t& streamer);

  // GPU metrics runtime libraries.
  std::string describeGpuMetricsLibraryProblems() const;
  void warnIfGpuMetricsLibrariesMissing() const;

  const ZeApi& ze() const { return m_ze; }
  const Logger& log() const { return m_log; }

  // State shared with the collection code (and read by tests).
  std::vector<device_collection_t> devices;
  collection_config_t config;
  bool configured = false;
  bool collecting = false;
  std::atomic<bool> stop_requested{false};
  MetricIdCreator id_creator;
  uint32_t log_level = kLogOff;
  bool nothing_to_collect = false;

  // What became of the configured collection: an aggregation writes the
  // record files of a stopped one only, and answers what it could not do.
  // kFailed: a record file could not be written while it ran; kAggregateFailed:
  // the aggregation could not complete the record files.
  enum class RunState { kNotStarted, kStartFailed, kRunning, kStopped, kFailed, kAggregated, kAggregateFailed };
  RunState run_state = RunState::kNotStarted;

 private:
  // Shared with the writers' error callbacks, which may outlive a collection.
  const std::shared_ptr<FirstWriteFailure> m_writeFailure = std::make_shared<FirstWriteFailure>();

  int initializeLevelZero();
  int configureCollection(const collector_api::CollectionConfiguration& configuration);
  ze_result_t initDrivers(uint32_t* count, ze_driver_handle_t* drivers);
  void registerDevice(ze_driver_handle_t driver, ze_device_handle_t device,
                      const ze_device_properties_t& properties, uint32_t& gpuOrdinal, uint32_t& npuOrdinal);
  void selectGroupsForDevice(uint32_t deviceIndex, const std::vector<std::string>& names);
  bool queryGroupProperties(zet_metric_group_handle_t group, zet_metric_group_properties_t& properties) const;
  int startCollection();
  int stopCollection();
  void forgetConfiguration();
  // A collection thread's body; whatever it throws ends the thread with an
  // error line instead of the process.
  void runCollectionThread(uint32_t deviceIndex, void (ZemetricsAPI::*body)(uint32_t));
  // The global-timestamps extension: bound from the loader, else asked of
  // the device's driver; null when neither offers it.
  MetricGroupGetGlobalTimestampsExpFn globalTimestampsFunction(ze_driver_handle_t driver);
  ze_result_t readGlobalTimestamps(zet_metric_group_handle_t group, uint64_t& global, uint64_t& metric);

  // Runs a slot's body, one at a time (the exit's stop may come from another
  // thread); an exception becomes an error line and 65535.
  template <class Body>
  int guarded(const char* slot, Body body) {
    std::lock_guard<std::recursive_mutex> lock(m_slotMutex);
    try {
      return body();
    } catch (const std::exception& e) {
      m_log.error(std::string(slot) + " failed: " + e.what());
    } catch (...) {
      m_log.error(std::string(slot) + " failed: unknown exception");
    }
    return collector_api::result::kFailure;
  }

  std::recursive_mutex m_slotMutex;
  // The process whose start made the threads and record files.
  process_end::ProcessOwner m_owner;
  Dependencies m_dependencies;
  ZeApi m_ze;
  MetricGroupGetGlobalTimestampsExpFn m_globalTimestamps = nullptr;
  Logger m_log;
};

// "device <index> (<device id>) group '<group name>'": the source of the
// collection code's messages.
std::string describeSource(uint32_t deviceIndex, const std::string& deviceId, const std::string& groupName);

}  // namespace zemetrics
