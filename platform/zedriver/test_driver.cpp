// Level Zero test driver: a driver library the real loader opens through its
// alternate-driver setting (ZE_ENABLE_ALT_DRIVERS). It offers the devices,
// metric groups and metrics of the scenario named by HX_ZE_SCENARIO, with
// one driver handle; metric groups are listed only when ZET_ENABLE_METRICS
// is "1" at initialisation, as a real driver does.
#include "test_driver.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <stdexcept>

#include "process_owned.h"

namespace zetestdrv {

namespace {

// One instance serves the whole process, reached through state(). UseScenario, Init and forced
// change it under the mutex. The handles given out for devices, metric groups and metrics are
// addresses inside scenario, so replacing scenario or resizing its vectors leaves those handles
// dangling.
struct DriverState {
  std::mutex mutex;
  bool initialised = false;    // the first Init has run since the scenario was chosen
  bool scenarioGiven = false;  // UseScenario chose it; otherwise HX_ZE_SCENARIO does
  // Kept after a failed load, so later Init calls return the same error without trying again;
  // UseScenario sets it back to success.
  ze_result_t initResult = ZE_RESULT_SUCCESS;
  bool metricsEnabled = false;
  Scenario scenario;
  std::map<std::string, uint32_t> calls;  // per entry point
};

// A thread may be counting a call under the lock while the process forks: a
// child leaves its copy alone (process_owned.h).
DriverState& state() {
  static process_end::ProcessOwned<DriverState> s;
  return s.get();
}

// The handle is just a stable, non-null address. The entry points here that receive a driver
// handle ignore it.
ze_driver_handle_t driverHandle() { return reinterpret_cast<ze_driver_handle_t>(&state()); }

// Runs under the state's mutex.
void initialise(DriverState& s) {
  // Read before the early return below, so the switch also applies to a scenario set by
  // UseScenario. Only the exact text "1" turns metrics on; "true" or "01" leaves them off.
  const char* metrics = std::getenv("ZET_ENABLE_METRICS");
  s.metricsEnabled = metrics != nullptr && std::strcmp(metrics, "1") == 0;
  // Set before loading, so a failed load also counts as done and is not repeated.
  s.initialised = true;
  const char* path = std::getenv("HX_ZE_SCENARIO");
  if (s.scenarioGiven || path == nullptr || *path == '\0') {
    return;  // without a scenario: a driver without devices
  }
  // A loading error becomes a stored result here, because Init is called through a C interface
  // that exceptions must not cross.
  try {
    s.scenario = LoadScenarioFile(path);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "[ze-testdriver] scenario not loaded: %s\n", e.what());
    s.initResult = ZE_RESULT_ERROR_UNINITIALIZED;
  }
}

// The result forced on this call of the entry point: "<name>#<n>" for the
// n-th call (from 1), else "<name>#<k>+" with the largest k up to n, else
// "<name>" for every call, else success.
ze_result_t forced(const char* entryPoint) {
  // Takes the state's mutex itself, so a caller must not already hold it: std::mutex is not
  // recursive.
  DriverState& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  // A missing entry starts at zero, so the first call is number 1.
  const uint32_t call = ++s.calls[entryPoint];
  const auto& results = s.scenario.forcedResults;
  const std::string name(entryPoint);
  auto it = results.find(name + "#" + std::to_string(call));
  uint32_t latestStart = 0;
  // Skipped when the exact "#n" key was found. Otherwise, with "#2+" and "#5+" present, call 7
  // picks 5, call 3 picks 2, and call 1 picks neither and falls back to the plain name.
  for (auto entry = results.begin(); it == results.end() && entry != results.end(); ++entry) {
    const std::string& key = entry->first;
    // The shortest match is the name, '#', one digit and '+', hence size + 3: "zeInit#2+" has 9
    // characters. Comparing the '#' too keeps keys of "zeInitDrivers" from matching "zeInit".
    if (key.size() < name.size() + 3 || key.compare(0, name.size() + 1, name + "#") != 0 || key.back() != '+') {
      continue;
    }
    // strtoul stops at the closing '+'.
    const uint32_t start = static_cast<uint32_t>(std::strtoul(key.c_str() + name.size() + 1, nullptr, 10));
    if (start <= call && start > latestStart) latestStart = start;
  }
  if (latestStart != 0) it = results.find(name + "#" + std::to_string(latestStart) + "+");
  if (it == results.end()) {
    it = results.find(entryPoint);
  }
  return it == results.end() ? ZE_RESULT_SUCCESS : static_cast<ze_result_t>(it->second);
}

// The two-call pattern of Level Zero: a count query with a null array, then
// the array filled up to the caller's count, which is lowered to what exists.
template <class Handle, class Item>
ze_result_t listHandles(std::vector<Item>& items, uint32_t* count, Handle* handles) {
  if (count == nullptr) {
    return ZE_RESULT_ERROR_INVALID_NULL_POINTER;
  }
  const uint32_t available = static_cast<uint32_t>(items.size());
  // With 5 items, a count of 0 returns 5 and writes no handles, a count of 3 writes 3, and a count
  // of 8 writes 5 and is lowered to 5.
  if (*count == 0 || handles == nullptr) {
    *count = available;
    return ZE_RESULT_SUCCESS;
  }
  *count = std::min(*count, available);
  for (uint32_t i = 0; i < *count; ++i) {
    // The handle is the element's own address, which deviceOf, groupOf and metricOf cast back.
    handles[i] = reinterpret_cast<Handle>(&items[i]);
  }
  return ZE_RESULT_SUCCESS;
}

template <size_t N>
void copyText(char (&field)[N], const std::string& text) {
  // One byte is reserved for the terminator: "abcdef" in a 4-byte field becomes "abc". Bytes after
  // the terminator keep their old contents.
  const size_t n = std::min(text.size(), N - 1);
  std::memcpy(field, text.data(), n);
  field[n] = '\0';
}

// These casts check nothing; entry points test for null before following the pointer.
Device* deviceOf(ze_device_handle_t handle) { return reinterpret_cast<Device*>(handle); }
MetricGroup* groupOf(zet_metric_group_handle_t handle) { return reinterpret_cast<MetricGroup*>(handle); }
Metric* metricOf(zet_metric_handle_t handle) { return reinterpret_cast<Metric*>(handle); }

// Listed when metrics are off, so the caller gets success with a count of 0 rather than an error.
// It is a named object because listHandles takes a non-const reference, which cannot bind to a
// temporary.
std::vector<MetricGroup> g_noGroups;

}  // namespace

ze_result_t ForcedResult(const char* entryPoint) { return forced(entryPoint); }

void UseScenario(Scenario scenario) {
  // Comes before the assignment below, which destroys the metric groups of the old scenario.
  ResetStreaming();
  DriverState& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  s.scenario = std::move(scenario);
  s.scenarioGiven = true;
  s.initialised = false;
  s.initResult = ZE_RESULT_SUCCESS;
  // Call numbers start again, so "#1" means the first call under the new scenario.
  s.calls.clear();
}

ze_result_t ZE_APICALL Init(ze_init_flags_t) {
  {
    DriverState& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    if (!s.initialised) {
      initialise(s);
    }
    // A failed load wins over forced results, and such a call is not counted under "zeInit".
    if (s.initResult != ZE_RESULT_SUCCESS) return s.initResult;
  }
  // Outside the block above, since forced locks the same mutex.
  return forced("zeInit");
}

namespace {

ze_result_t listDrivers(uint32_t* count, ze_driver_handle_t* drivers) {
  if (count == nullptr) return ZE_RESULT_ERROR_INVALID_NULL_POINTER;
  // Tests the caller's capacity before count is overwritten with 1.
  if (*count > 0 && drivers != nullptr) drivers[0] = driverHandle();
  *count = 1;
  return ZE_RESULT_SUCCESS;
}

}  // namespace

ze_result_t ZE_APICALL DriverGet(uint32_t* count, ze_driver_handle_t* drivers) {
  if (const ze_result_t r = forced("zeDriverGet")) return r;
  return listDrivers(count, drivers);
}

ze_result_t InitDrivers(uint32_t* count, ze_driver_handle_t* drivers, zemetrics::InitDriverTypeDesc* desc) {
  if (desc == nullptr) return ZE_RESULT_ERROR_INVALID_NULL_POINTER;
  // Counts as a "zeInit" call too, so a result forced on "zeInit" also fails this function.
  if (const ze_result_t r = Init(0)) return r;
  if (const ze_result_t r = forced("zeInitDrivers")) {
    if (count != nullptr && r == ZE_RESULT_ERROR_UNINITIALIZED) *count = 0;
    return r;
  }
  return listDrivers(count, drivers);
}

ze_result_t ZE_APICALL DriverGetApiVersion(ze_driver_handle_t, ze_api_version_t* version) {
  if (version == nullptr) return ZE_RESULT_ERROR_INVALID_NULL_POINTER;
  *version = ZE_API_VERSION_CURRENT;
  return ZE_RESULT_SUCCESS;
}

ze_result_t ZE_APICALL DriverGetProperties(ze_driver_handle_t, ze_driver_properties_t* properties) {
  if (properties == nullptr) return ZE_RESULT_ERROR_INVALID_NULL_POINTER;
  std::memset(properties->uuid.id, 0x5a, sizeof(properties->uuid.id));
  properties->driverVersion = 1;
  return ZE_RESULT_SUCCESS;
}

ze_result_t ZE_APICALL DriverGetExtensionFunctionAddress(ze_driver_handle_t, const char* name, void** function) {
  if (function == nullptr || name == nullptr) return ZE_RESULT_ERROR_INVALID_NULL_POINTER;
  *function = nullptr;
  // The output is already null here, so every failure from this point leaves the caller a null
  // pointer.
  if (const ze_result_t r = forced("zeDriverGetExtensionFunctionAddress")) return r;
  if (std::strcmp(name, "zetMetricGroupGetGlobalTimestampsExp") == 0) {
    *function = reinterpret_cast<void*>(&MetricGroupGetGlobalTimestampsExp);
    return ZE_RESULT_SUCCESS;
  }
  return ZE_RESULT_ERROR_INVALID_ARGUMENT;
}

ze_result_t ZE_APICALL DeviceGet(ze_driver_handle_t, uint32_t* count, ze_device_handle_t* devices) {
  if (const ze_result_t r = forced("zeDeviceGet")) return r;
  return listHandles(state().scenario.devices, count, devices);
}

ze_result_t ZE_APICALL DeviceGetProperties(ze_device_handle_t handle, ze_device_properties_t* properties) {
  if (handle == nullptr) return ZE_RESULT_ERROR_INVALID_NULL_HANDLE;
  if (properties == nullptr) return ZE_RESULT_ERROR_INVALID_NULL_POINTER;
  const Device& device = *deviceOf(handle);
  // This failure is set per device in the scenario, not by entry point, and leaves the caller's
  // structure untouched.
  if (device.propertiesResult != 0) return static_cast<ze_result_t>(device.propertiesResult);
  properties->type = static_cast<ze_device_type_t>(device.type);
  properties->vendorId = 0x8086;
  // The 1.2 form gives the timer in cycles per second, the older form in
  // nanoseconds per cycle.
  if (properties->stype == ZE_STRUCTURE_TYPE_DEVICE_PROPERTIES_1_2 || device.timerResolution == 0) {
    // A zero resolution is passed on as it is, which also keeps it out of the division below.
    properties->timerResolution = device.timerResolution;
  } else {
    // Integer division drops the remainder: 12500000 cycles per second gives 80 ns, 19200000 gives
    // 52.
    properties->timerResolution = 1000000000ull / device.timerResolution;
  }
  properties->timestampValidBits = device.timestampValidBits;
  properties->kernelTimestampValidBits = device.timestampValidBits;
  copyText(properties->name, device.name);
  return ZE_RESULT_SUCCESS;
}

ze_result_t ZE_APICALL MetricGroupGet(ze_device_handle_t handle, uint32_t* count,
                                      zet_metric_group_handle_t* groups) {
  if (handle == nullptr) return ZE_RESULT_ERROR_INVALID_NULL_HANDLE;
  if (const ze_result_t r = forced("zetMetricGroupGet")) return r;
  // The device is only dereferenced when metrics are enabled.
  return listHandles(state().metricsEnabled ? deviceOf(handle)->metricGroups : g_noGroups, count, groups);
}

ze_result_t ZE_APICALL MetricGroupGetProperties(zet_metric_group_handle_t handle,
                                                zet_metric_group_properties_t* properties) {
  if (handle == nullptr) return ZE_RESULT_ERROR_INVALID_NULL_HANDLE;
  if (properties == nullptr) return ZE_RESULT_ERROR_INVALID_NULL_POINTER;
  if (const ze_result_t r = forced("zetMetricGroupGetProperties")) return r;
  const MetricGroup& group = *groupOf(handle);
  copyText(properties->name, group.name);
  copyText(properties->description, group.description);
  properties->samplingType = ZET_METRIC_GROUP_SAMPLING_TYPE_FLAG_TIME_BASED;
  properties->domain = group.domain;
  properties->metricCount = static_cast<uint32_t>(group.metrics.size());
  // Walks the caller's chain of extension structures. Each is viewed through one layout to read
  // stype and pNext, which Level Zero structures carry at their start; types other than the
  // timestamp resolution are passed over unchanged.
  for (void* next = properties->pNext; next != nullptr;) {
    auto* header = static_cast<zemetrics::GlobalTimestampsResolution*>(next);
    if (header->stype == zemetrics::kGlobalTimestampsResolutionType) {
      header->timerResolution = group.timerResolution;
      header->timestampValidBits = group.timestampValidBits;
    }
    next = header->pNext;
  }
  return ZE_RESULT_SUCCESS;
}

ze_result_t ZE_APICALL MetricGet(zet_metric_group_handle_t handle, uint32_t* count, zet_metric_handle_t* metrics) {
  if (handle == nullptr) return ZE_RESULT_ERROR_INVALID_NULL_HANDLE;
  if (const ze_result_t r = forced("zetMetricGet")) return r;
  // Does not look at metricsEnabled; that switch acts only where groups are listed.
  return listHandles(groupOf(handle)->metrics, count, metrics);
}

ze_result_t ZE_APICALL MetricGetProperties(zet_metric_handle_t handle, zet_metric_properties_t* properties) {
  if (handle == nullptr) return ZE_RESULT_ERROR_INVALID_NULL_HANDLE;
  if (properties == nullptr) return ZE_RESULT_ERROR_INVALID_NULL_POINTER;
  if (const ze_result_t r = forced("zetMetricGetProperties")) return r;
  const Metric& metric = *metricOf(handle);
  copyText(properties->name, metric.name);
  copyText(properties->description, metric.description);
  copyText(properties->component, "testdriver");
  properties->tierNumber = 1;
  properties->metricType = ZET_METRIC_TYPE_EVENT;
  // The scenario's number is cast without a range check, so it must already be a valid
  // zet_value_type_t value.
  properties->resultType = static_cast<zet_value_type_t>(metric.valueType);
  copyText(properties->resultUnits, metric.unit);
  return ZE_RESULT_SUCCESS;
}

}  // namespace zetestdrv
