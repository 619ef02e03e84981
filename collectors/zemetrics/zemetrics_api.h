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
#include <string>
#include <vector>

#include "collector_api.h"
#include "device_collection.h"
#include "logging.h"
#include "metric_id_creator.h"
#include "runtime_library_probe.h"
#include "ze_api_table.h"

namespace zemetrics {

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
  };

  // Both read QVL_L0_DEBUG once, here.
  ZemetricsAPI();
  explicit ZemetricsAPI(Dependencies dependencies);
  ~ZemetricsAPI() override = default;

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
  void mapCapabilityRequestsToDevices(const std::vector<collector_api::CapabilityRequest>& requests);
  int mapMetricGroupToDevices(const std::string& capabilityName);
  static int DeviceTypeOfCapability(const std::string& capabilityName);
  static std::string JoinNames(const std::vector<std::string>& names);

  // Metric metadata and ids.
  uint32_t populateMetricMetadata(metric_group_streamer_t& streamer);
  void populateMetricIds(device_collection_t& device, metric_group_streamer_t& streamer);
  void resetMetricCorrelation();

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

 private:
  int initializeLevelZero();
  int configureCollection(const collector_api::CollectionConfiguration& configuration);
  ze_result_t initDrivers(uint32_t* count, ze_driver_handle_t* drivers);
  void registerDevice(ze_driver_handle_t driver, ze_device_handle_t device,
                      const ze_device_properties_t& properties, uint32_t& gpuOrdinal, uint32_t& npuOrdinal);
  void selectGroupsForDevice(uint32_t deviceIndex, const std::vector<std::string>& names);
  bool queryGroupProperties(zet_metric_group_handle_t group, zet_metric_group_properties_t& properties) const;
  int startCollection();
  int stopCollection();

  // Runs a slot's body; an exception becomes an error line and 65535.
  template <class Body>
  int guarded(const char* slot, Body body) {
    try {
      return body();
    } catch (const std::exception& e) {
      m_log.error(std::string(slot) + " failed: " + e.what());
    } catch (...) {
      m_log.error(std::string(slot) + " failed: unknown exception");
    }
    return collector_api::result::kFailure;
  }

  Dependencies m_dependencies;
  ZeApi m_ze;
  Logger m_log;
};

// "device <index> (<device id>) group '<group name>'": the source of the
// collection code's messages.
std::string describeSource(uint32_t deviceIndex, const std::string& deviceId, const std::string& groupName);

}  // namespace zemetrics
