// Level Zero start-up, device registration and metric-group selection.
#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "field_to_string.h"
#include "ze_result_names.h"
#include "zemetrics_api.h"

namespace zemetrics {

using collector_api::result::kFailure;
using collector_api::result::kSuccess;

namespace {

// Starts Level Zero, turns the GPUs and NPUs it reports into entries of devices, and later picks
// the metric groups to collect on each entry. initializeLevelZero binds the loader, lists drivers
// and devices, and hands accepted devices to registerDevice. A device's position in devices is the
// number that config.requested_groups and the selection messages use afterwards, so the order of
// that vector must not change. populateMetricGroups then fills active_groups through
// selectGroupsForDevice. A machine without a usable driver counts as a success with no devices,
// while kEnumerationFailed is kept for listing calls that fail.
constexpr int kEnumerationFailed = 3;

}  // namespace

// Both branches follow the same two-call contract: with a null drivers pointer only the count is
// written, with an array up to count handles are filled in. The caller can therefore run the same
// sequence whichever function the loader offers.
ze_result_t ZemetricsAPI::initDrivers(uint32_t* count, ze_driver_handle_t* drivers) {
  if (m_ze.zeInitDrivers != nullptr) {
    InitDriverTypeDesc desc{kInitDriverTypeDescType, nullptr, kInitDriverTypeGpu | kInitDriverTypeNpu};
    return m_ze.zeInitDrivers(count, drivers, &desc);
  }
  // Devices of other kinds than GPU and NPU are skipped at registration.
  return m_ze.zeDriverGet(count, drivers);
}

int ZemetricsAPI::initializeLevelZero() {
  // Has to come before zeInit, because Level Zero reads this variable while it initializes. The
  // last argument 1 replaces a value already in the environment.
  setenv("ZET_ENABLE_METRICS", "1", 1);
  const ZeApiBinding binding = m_dependencies.bindLevelZero();
  if (!binding.usable) {
    m_log.info("Level Zero is not available (" + binding.problem +
               "): no usable Level Zero loader (package libze1); offering no metrics");
    return kSuccess;
  }
  m_ze = binding.api;

  ze_result_t result = m_ze.zeInit(0);
  // Tested before the general failure below, since an absent driver is also reported through a
  // result other than success; in the other order such a machine would get kFailure.
  if (IsDriverAbsent(result)) {
    m_log.info("Level Zero is not available (zeInit: " + DescribeZeResult(result) +
               "): no Level Zero driver, or no supported Vexiq GPU or NPU; offering no metrics");
    return kSuccess;
  }
  if (result != ZE_RESULT_SUCCESS) {
    m_log.error("Failed to initialize Level Zero (zeInit): " + DescribeZeResult(result));
    return kFailure;
  }

  // Loaders without zeInitDrivers list the drivers zeInit started instead;
  // messages name the call really made.
  const std::string call = m_ze.zeInitDrivers != nullptr ? "zeInitDrivers" : "zeDriverGet";
  uint32_t driverCount = 0;
  result = initDrivers(&driverCount, nullptr);
  // Taken before the second call, which writes to driverCount again.
  const std::string counted = ", " + std::to_string(driverCount) + " driver(s)";
  // Success with a count of 0 ends here too: a second call with a count of 0 would only ask for
  // the count again.
  if (IsDriverAbsent(result) || (result == ZE_RESULT_SUCCESS && driverCount == 0)) {
    m_log.info("No Level Zero GPU or NPU driver (" + call + ": " + DescribeZeResult(result) + counted +
               "); offering no metrics");
    return kSuccess;
  }
  if (result != ZE_RESULT_SUCCESS) {
    m_log.error(call + " failed: " + DescribeZeResult(result) + counted);
    return kEnumerationFailed;
  }
  m_log.info("Found " + std::to_string(driverCount) + " Level Zero driver(s)");

  std::vector<ze_driver_handle_t> drivers(driverCount, nullptr);
  result = initDrivers(&driverCount, drivers.data());
  // The second call is judged anew, as its result need not match that of the first.
  if (IsDriverAbsent(result)) {
    m_log.info("No Level Zero GPU or NPU driver (" + call + ", second call: " + DescribeZeResult(result) +
               "); offering no metrics");
    return kSuccess;
  }
  if (result != ZE_RESULT_SUCCESS) {
    m_log.error(call + " (second call) failed: " + DescribeZeResult(result));
    return kEnumerationFailed;
  }
  // The second call may report another count than the first. With room for 3 handles, a count of 2
  // drops the unfilled null entry, and a count of 4 still leaves 3, so the vector never grows by
  // null handles.
  drivers.resize(std::min<size_t>(driverCount, drivers.size()));

  uint32_t gpuOrdinal = 0;
  uint32_t npuOrdinal = 0;
  // A driver whose devices cannot be listed does not stop the loop. The flag matters only if no
  // device at all was registered by the end.
  bool enumerationError = false;
  for (uint32_t i = 0; i < drivers.size(); ++i) {
    const std::string driverText = "Driver " + std::to_string(i);
    uint32_t deviceCount = 0;
    result = m_ze.zeDeviceGet(drivers[i], &deviceCount, nullptr);
    if (result != ZE_RESULT_SUCCESS) {
      m_log.error(driverText + ": zeDeviceGet (count) failed: " + DescribeZeResult(result));
      enumerationError = true;
      continue;
    }
    if (deviceCount == 0) {
      m_log.info(driverText + ": no devices");
      continue;
    }
    m_log.info(driverText + ": Found " + std::to_string(deviceCount) + " device(s)");
    std::vector<ze_device_handle_t> handles(deviceCount, nullptr);
    result = m_ze.zeDeviceGet(drivers[i], &deviceCount, handles.data());
    if (result != ZE_RESULT_SUCCESS) {
      m_log.error(driverText + ": zeDeviceGet failed: " + DescribeZeResult(result));
      enumerationError = true;
      continue;
    }
    handles.resize(std::min<size_t>(deviceCount, handles.size()));
    for (uint32_t j = 0; j < handles.size(); ++j) {
      ze_device_properties_t properties{};
      // The 1_2 structure type makes the driver report timerResolution in cycles per second
      // instead of nanoseconds per cycle. registerDevice stores the number unconverted, so
      // changing this type changes the unit of timer_resolution.
      properties.stype = ZE_STRUCTURE_TYPE_DEVICE_PROPERTIES_1_2;
      if (m_ze.zeDeviceGetProperties(handles[j], &properties) != ZE_RESULT_SUCCESS) {
        m_log.warn(driverText + " Device " + std::to_string(j) + ": Failed to get properties");
        continue;
      }
      if (properties.type != ZE_DEVICE_TYPE_GPU && properties.type != ZE_DEVICE_TYPE_VPU) {
        m_log.info(driverText + " Device " + std::to_string(j) + ": Unsupported device type, skipping");
        continue;
      }
      registerDevice(drivers[i], handles[j], properties, gpuOrdinal, npuOrdinal);
    }
  }

  // Partial failure is still success: if driver 0 fails and driver 1 yields one device, the result
  // is kSuccess with that device. Only an empty list together with a listing error gives
  // kEnumerationFailed.
  if (devices.empty()) {
    if (enumerationError) {
      return kEnumerationFailed;
    }
    m_log.info("No Level Zero GPU or NPU device found; offering no metrics");
    return kSuccess;
  }
  warnIfGpuMetricsLibrariesMissing();
  m_log.info("Total devices registered: " + std::to_string(devices.size()));
  return kSuccess;
}

// Builds one entry and appends it to devices. The ordinals are references owned by the caller's
// loop, so they count on across drivers: a GPU, an NPU and another GPU get index 0, 0 and 1 at
// positions 0, 1 and 2.
void ZemetricsAPI::registerDevice(ze_driver_handle_t driver, ze_device_handle_t handle,
                                  const ze_device_properties_t& properties, uint32_t& gpuOrdinal,
                                  uint32_t& npuOrdinal) {
  device_collection_t device;
  device.driver = driver;
  device.device = handle;
  // The caller lets only GPU and VPU types through, so whatever is not a GPU is an NPU here.
  device.type = properties.type == ZE_DEVICE_TYPE_GPU ? DeviceType::GPU : DeviceType::NPU;
  device.index = device.type == DeviceType::GPU ? gpuOrdinal++ : npuOrdinal++;
  const std::string name = FieldToString(properties.name);
  // Copies at most one byte less than the array holds: a longer name is cut, and the last byte
  // keeps its initial value.
  std::memcpy(device.name.data(), name.data(), std::min(name.size(), device.name.size() - 1));
  // Uses the ordinal within the type, not the position in devices, so the two numbers can differ
  // for the same device.
  device.id = std::string(DeviceTypeName(device.type)) + "_" + std::to_string(device.index);
  // For a GPU the 0 means that no resolution is stored, so it must not be used as a divisor.
  device.timer_resolution = device.type == DeviceType::NPU ? properties.timerResolution : 0;
  device.timestamp_valid_bits = properties.timestampValidBits;

  m_log.info("Device properties:");
  m_log.info("  Name: " + device.nameText());
  m_log.info(std::string("  Type: ") + DeviceTypeName(device.type));
  m_log.info("  Timer Resolution: " + std::to_string(device.timer_resolution));
  m_log.info("  Timestamp Valid Bits: " + std::to_string(device.timestamp_valid_bits));
  devices.push_back(std::move(device));
  // device was moved from on the line before, so its text is read back from the stored entry.
  m_log.info("Registered device " + std::to_string(devices.size() - 1) + ": " + devices.back().nameText() + " (" +
             DeviceTypeName(devices.back().type) + ")");
}

// Resets the whole structure before the query, so callers may pass an uninitialized one. Its
// contents count only when the result is true.
bool ZemetricsAPI::queryGroupProperties(zet_metric_group_handle_t group,
                                        zet_metric_group_properties_t& properties) const {
  properties = {};
  properties.stype = ZET_STRUCTURE_TYPE_METRIC_GROUP_PROPERTIES;
  return m_ze.zetMetricGroupGetProperties(group, &properties) == ZE_RESULT_SUCCESS;
}

// Asks each device for its group count, then for the handles, and leaves out devices where either
// call fails or nothing is offered. The list can thus be shorter than devices, and device_index
// carries the real position: if device 1 of three is left out, the entries hold 0 and 2.
std::vector<ZemetricsAPI::DeviceMetricGroups> ZemetricsAPI::GetPerDeviceMetricGroups() {
  std::vector<DeviceMetricGroups> list;
  if (m_ze.zetMetricGroupGet == nullptr) {
    return list;  // Level Zero never started
  }
  for (uint32_t k = 0; k < devices.size(); ++k) {
    const device_collection_t& device = devices[k];
    if (device.device == nullptr) continue;
    uint32_t count = 0;
    if (m_ze.zetMetricGroupGet(device.device, &count, nullptr) != ZE_RESULT_SUCCESS || count == 0) continue;
    DeviceMetricGroups entry;
    entry.device_index = k;
    entry.type = device.type;
    entry.prefix = device.type == DeviceType::GPU ? "GPU-" : "NPU-";
    entry.groups.assign(count, nullptr);
    if (m_ze.zetMetricGroupGet(device.device, &count, entry.groups.data()) != ZE_RESULT_SUCCESS) continue;
    entry.groups.resize(std::min<size_t>(count, entry.groups.size()));
    for (zet_metric_group_handle_t group : entry.groups) {
      zet_metric_group_properties_t properties;
      // A group whose properties cannot be read stays in groups but adds nothing to properties, so
      // equal positions in the two vectors need not belong together.
      if (queryGroupProperties(group, properties)) {
        entry.properties.push_back(properties);
      }
    }
    if (!entry.properties.empty()) {
      list.push_back(std::move(entry));
    }
  }
  return list;
}

// Starts from a clean selection and then serves the requests device by device. It returns kSuccess
// even when nothing was selected; HasActiveMetricGroups tells the difference.
int ZemetricsAPI::populateMetricGroups() {
  for (device_collection_t& device : devices) {
    // Done for devices without a request as well, otherwise a selection from an earlier
    // configuration would stay active on them.
    device.active_groups.clear();
    device.streamers.clear();
    device.context = nullptr;
  }
  for (const auto& [k, names] : config.requested_groups) {
    if (names.empty()) {
      m_log.info("Device " + std::to_string(k) + " has no requested groups, skipping");
      continue;
    }
    // selectGroupsForDevice indexes devices without a check of its own, so this test must come
    // first.
    if (k >= devices.size()) {
      m_log.warn("Device " + std::to_string(k) + " not found in device collections, skipping");
      continue;
    }
    selectGroupsForDevice(k, names);
  }
  return kSuccess;
}

// Resolves the requested names in their given order and keeps at most one group per domain, so an
// earlier name wins over a later one. With A and B in domain 0 and C in domain 1, the request A,
// B, C selects A and C. Needs k below devices.size().
void ZemetricsAPI::selectGroupsForDevice(uint32_t k, const std::vector<std::string>& names) {
  device_collection_t& device = devices[k];
  const std::string deviceText = "Device " + std::to_string(k) + " (" + device.id + ")";
  uint32_t count = 0;
  ze_result_t result = m_ze.zetMetricGroupGet(device.device, &count, nullptr);
  if (result != ZE_RESULT_SUCCESS || count == 0) {
    m_log.info("Device " + std::to_string(k) + ": zetMetricGroupGet failed or returned 0 groups (result=" +
               std::to_string(static_cast<int32_t>(result)) + ", count=" + std::to_string(count) + ")");
    return;
  }
  std::vector<zet_metric_group_handle_t> groups(count, nullptr);
  result = m_ze.zetMetricGroupGet(device.device, &count, groups.data());
  if (result != ZE_RESULT_SUCCESS) {
    m_log.info("Device " + std::to_string(k) + ": Failed to get metric group handles (result=" +
               std::to_string(static_cast<int32_t>(result)) + ")");
    return;
  }
  groups.resize(std::min<size_t>(count, groups.size()));

  std::vector<std::string> missing;
  for (const std::string& name : names) {
    zet_metric_group_handle_t found = nullptr;
    zet_metric_group_properties_t foundProperties{};
    for (zet_metric_group_handle_t group : groups) {
      zet_metric_group_properties_t properties;
      // Properties are compared only after a successful query; a group that cannot be queried
      // never matches. If several groups share the name, the first in the driver's order is taken.
      if (queryGroupProperties(group, properties) && FieldToString(properties.name) == name) {
        found = group;
        foundProperties = properties;
        break;
      }
    }
    if (found == nullptr) {
      logRequestedGroupNotFound(k, name);
      // Collected so that the device gets a single warning naming all missing groups, next to the
      // info line for each.
      missing.push_back(name);
      continue;
    }
    bool domainTaken = false;
    // Groups of one domain cannot be relied on to run at the same time, hence the comparison with
    // those already chosen. A name requested twice is also caught here, as it finds the same group
    // and so the same domain.
    for (zet_metric_group_handle_t active : device.active_groups) {
      zet_metric_group_properties_t properties;
      if (queryGroupProperties(active, properties) && properties.domain == foundProperties.domain) {
        domainTaken = true;
        break;
      }
    }
    if (domainTaken) {
      m_log.warn("Skipping metric group '" + name + "' for device " + std::to_string(k) +
                 " - another group from the same domain is already selected");
      continue;
    }
    device.active_groups.push_back(found);
  }
  if (!missing.empty()) {
    m_log.warn(deviceText + " does not offer the requested metric group(s) " + JoinNames(missing) +
               "; they are not collected there");
  }
  if (device.active_groups.empty()) {
    m_log.info("Device " + std::to_string(k) + ": none of the requested metric groups is available");
  }
}

void ZemetricsAPI::logRequestedGroupNotFound(uint32_t k, const std::string& groupName) const {
  // The library probe loads the GPU stack's libraries; it runs only when its
  // explanation will be shown.
  if (!m_log.infoEnabled() || k >= devices.size()) {
    return;
  }
  const bool gpu = devices[k].type == DeviceType::GPU;
  std::string line = "Device " + std::to_string(k) + ": " + (gpu ? "GPU-" : "NPU-") + groupName +
                     " is not available, not collected";
  if (gpu) {
    const std::string problems = describeGpuMetricsLibraryProblems();
    if (!problems.empty()) {
      line += ". " + problems;
    }
  }
  m_log.info(line);
}

bool ZemetricsAPI::hasGpuDevice() const {
  for (const device_collection_t& device : devices) {
    if (device.type == DeviceType::GPU) return true;
  }
  return false;
}

bool ZemetricsAPI::HasActiveMetricGroups() const {
  for (const device_collection_t& device : devices) {
    if (!device.active_groups.empty()) return true;
  }
  return false;
}

// Sets up the probe anew on each call. Both callers take an empty text to mean that there is
// nothing to report.
std::string ZemetricsAPI::describeGpuMetricsLibraryProblems() const {
  return MetricsRuntimeLibraries(m_dependencies.loadLibrary).Describe();
}

// With a GPU the libraries are probed whatever the log level; the explanation shows from level 1 on.
void ZemetricsAPI::warnIfGpuMetricsLibrariesMissing() const {
  if (!hasGpuDevice()) {
    return;
  }
  const std::string problems = describeGpuMetricsLibraryProblems();
  if (!problems.empty() && m_log.infoEnabled()) {
    m_log.info("GPU metric groups are limited to EuStallSampling: " + problems);
  }
}

}  // namespace zemetrics
