// The collector object's slots: state tests, result codes and the guard that
// keeps exceptions inside the plug-in.
#include "zemetrics_api.h"

#include "field_to_string.h"

#include <cstdlib>

namespace zemetrics {

using collector_api::result::kNotReady;
using collector_api::result::kNotRunning;
using collector_api::result::kNotSupported;
using collector_api::result::kStillRunning;
using collector_api::result::kSuccess;

// Answers the collector's calls by testing state flags and then handing the real work to helpers
// such as startCollection() and stopCollection(). Calls that touch shared state run inside
// guarded(), whose recursive mutex keeps the tested flags and the action that follows in one step
// against other guarded calls. A start needs a configuration with requested groups and a stop
// needs a running collection, unless nothing_to_collect makes both succeed at once.
ZemetricsAPI::ZemetricsAPI() : ZemetricsAPI(Dependencies{}) {}

// Members initialise in their order of declaration in the class, so log_level has its value before
// m_log reads it; moving m_log above log_level there would break this.
ZemetricsAPI::ZemetricsAPI(Dependencies dependencies)
    : id_creator(collector_api::kZemetricsIdentifier.collector_id),
      log_level(ParseDebugLevel(std::getenv("QVL_L0_DEBUG"))),
      m_dependencies(std::move(dependencies)),
      m_log(log_level) {}

collector_api::CollectorIdentifier ZemetricsAPI::GetCollectorIdentifier() {
  return collector_api::kZemetricsIdentifier;
}

int ZemetricsAPI::Initialize() {
  return guarded("Initialize", [this] { return initializeLevelZero(); });
}

std::vector<std::unique_ptr<collector_api::Device>> ZemetricsAPI::GetDevices() {
  std::vector<std::unique_ptr<collector_api::Device>> list;
  guarded("GetDevices", [&list] {
    list.push_back(std::make_unique<collector_api::Device>());
    return kSuccess;
  });
  return list;
}

// Each name is the device's prefix joined to the group's own name, so prefix "GPU-" and group "X"
// give "GPU-X".
std::vector<collector_api::CollectionCapability> ZemetricsAPI::GetCapabilities() {
  std::vector<collector_api::CollectionCapability> capabilities;
  const int result = guarded("GetCapabilities", [this, &capabilities] {
    for (const DeviceMetricGroups& entry : GetPerDeviceMetricGroups()) {
      for (const zet_metric_group_properties_t& properties : entry.properties) {
        capabilities.push_back({entry.prefix + FieldToString(properties.name),
                                FieldToString(properties.description), ""});
      }
    }
    return kSuccess;
  });
  // A failure halfway leaves some groups already added; clearing them gives the caller a full list
  // or an empty one.
  if (result != kSuccess) {
    capabilities.clear();
  }
  return capabilities;
}

int ZemetricsAPI::ConfigureCollection(const collector_api::CollectionConfiguration& configuration) {
  return guarded("ConfigureCollection", [&] { return configureCollection(configuration); });
}

int ZemetricsAPI::SetDataCallback(collector_api::DataCallback, void*) { return kSuccess; }

int ZemetricsAPI::StartCollection() {
  return guarded("StartCollection", [this] {
    if (nothing_to_collect) return kSuccess;
    // Tested before run_state, so that a second start during a collection answers kStillRunning
    // and not kNotReady.
    if (collecting) return kStillRunning;
    if (!configured || config.requested_groups.empty()) return kNotReady;
    // A stopped collection waits for its aggregation: a start before a new
    // configuration would drop its record files and find no group active.
    if (run_state != RunState::kNotStarted && run_state != RunState::kStartFailed) return kNotReady;
    return startCollection();
  });
}

int ZemetricsAPI::StartCollectionPaused() { return kNotSupported; }

int ZemetricsAPI::StopCollection() {
  return guarded("StopCollection", [this] {
    if (nothing_to_collect) return kSuccess;
    if (!collecting) return kNotRunning;
    return stopCollection();
  });
}

int ZemetricsAPI::PauseCollection() { return kNotSupported; }
int ZemetricsAPI::ResumeCollection() { return kNotSupported; }

bool ZemetricsAPI::IsDriverAbsent(ze_result_t result) { return result == ZE_RESULT_ERROR_UNINITIALIZED; }

// Index 0, id "abc" and group "X" give "device 0 (abc) group 'X'".
std::string describeSource(uint32_t deviceIndex, const std::string& deviceId, const std::string& groupName) {
  return "device " + std::to_string(deviceIndex) + " (" + deviceId + ") group '" + groupName + "'";
}

}  // namespace zemetrics
