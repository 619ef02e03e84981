// Collection configuration: defaults, parameters, output names and the
// mapping of "GPU-<group>"/"NPU-<group>" requests onto registered devices.
#include <algorithm>
#include <limits>

#include "json_number.h"
#include "zemetrics_api.h"

namespace zemetrics {

using collector_api::result::kNotInContinuousMode;
using collector_api::result::kNotSupported;
using collector_api::result::kStillRunning;
using collector_api::result::kSuccess;

namespace {

// Outcomes of mapMetricGroupToDevices, followed by the kinds that DeviceTypeOfCapability returns.
constexpr int kMapped = 0;
constexpr int kNoPrefix = 1;
constexpr int kNoDevice = 2;
constexpr int kCapabilityGpu = 0;
constexpr int kCapabilityNpu = 1;
constexpr int kCapabilityNeither = 2;

constexpr int kNoGroupRequested = kNotInContinuousMode;  // 7

}  // namespace

// Success does not mean that something will be collected: with no device, or with requests that
// match none, it returns success and sets nothing_to_collect, which AggregateData also answers
// with success. Only an empty request list on a machine with devices gives kNoGroupRequested.
int ZemetricsAPI::configureCollection(const collector_api::CollectionConfiguration& configuration) {
  if (collecting) {
    return kStillRunning;
  }
  // Results of an earlier run no longer count: unless nothing is to be collected, aggregation now
  // answers kNotReady until a collection has been started and stopped.
  run_state = RunState::kNotStarted;
  const std::string requested = std::to_string(configuration.capability_requests.size());
  if (configuration.collection_params.is_continuous && !configuration.capability_requests.empty()) {
    // Metrics of this collector reach only its record files, which its
    // aggregation writes; a continuous collection is not aggregated, so it
    // would start and stop with success and lose every record.
    m_log.error("Continuous delivery (data callback) is not supported by this collector: the " + requested +
                " requested Level Zero metric(s) are refused; Level Zero metrics are written only to record files");
    forgetConfiguration();
    return kNotSupported;
  }
  nothing_to_collect = devices.empty();
  if (devices.empty()) {
    m_log.info("No Level Zero device: the " + requested + " requested Level Zero metric(s) are not collected");
    return kSuccess;
  }
  // Starting from defaults keeps settings of an earlier configuration from leaking in; the output
  // formats and requested groups are appended to below and would otherwise pile up.
  config = collection_config_t{};
  resetMetricCorrelation();
  applyCollectionParams(configuration.collection_params);
  applyOutputParams(configuration.output_params);
  mapCapabilityRequestsToDevices(configuration.capability_requests);

  if (config.requested_groups.empty()) {
    if (configuration.capability_requests.empty()) {
      nothing_to_collect = false;
      m_log.error("No metric groups configured for any devices");
      return kNoGroupRequested;
    }
    nothing_to_collect = true;
    return kSuccess;
  }
  nothing_to_collect = false;
  // The keys are device indexes, so each device is listed once however many groups it was asked
  // for.
  for (const auto& entry : config.requested_groups) {
    config.active_devices.push_back(entry.first);
  }
  populateMetricGroups();
  // Mapping looked only at the device type, so a request can reach a device and still leave it
  // without an active group.
  if (HasActiveMetricGroups()) {
    nothing_to_collect = false;
    configured = true;
  } else {
    nothing_to_collect = true;
    m_log.warn("None of the requested Level Zero metric groups is available on any device; nothing is collected");
  }
  return kSuccess;
}

// Clears the groups and flags but leaves the other settings in config as they were.
void ZemetricsAPI::forgetConfiguration() {
  for (device_collection_t& device : devices) {
    device.active_groups.clear();
  }
  config.requested_groups.clear();
  config.active_devices.clear();
  configured = false;
  // Left true, this would make AggregateData report success for a refused collection.
  nothing_to_collect = false;
}

void ZemetricsAPI::applyCollectionParams(const collector_api::CollectionParams& params) {
  // Zero means no interval was given and keeps the default. The field has 32 bits, so
  // 5,000,000,000 ns is reduced to 4,294,967,295 ns instead of wrapping round.
  if (params.sampling_interval_in_ns != 0) {
    constexpr uint64_t kMaxPeriod = std::numeric_limits<uint32_t>::max();
    if (params.sampling_interval_in_ns > kMaxPeriod) {
      m_log.warn("Sampling interval " + std::to_string(params.sampling_interval_in_ns) +
                 " ns exceeds the metric streamer's limit; using " + std::to_string(kMaxPeriod) + " ns");
    }
    config.sampling_period_ns = static_cast<uint32_t>(std::min(params.sampling_interval_in_ns, kMaxPeriod));
  }
  const nlohmann::json& json = params.parameters;
  if (!json.is_object()) {
    return;
  }
  // A missing key, or a value that NarrowJsonNumber turns into no number, leaves the field at its
  // default without a message.
  const auto number = [&json](const char* key, uint32_t& field) {
    const auto it = json.find(key);
    if (it == json.end()) return;
    if (const std::optional<uint32_t> value = NarrowJsonNumber(*it)) {
      field = *value;
    }
  };
  number("notify_every_n_reports", config.notify_every_n_reports);
  // An unknown string falls back to "periodic" with a warning, while a value that is not a string
  // is ignored and keeps the default.
  const auto mode = json.find("collection_mode");
  if (mode != json.end() && mode->is_string()) {
    const std::string text = mode->get<std::string>();
    if (text == "event-driven" || text == "periodic" || text == "at-end") {
      config.collection_mode = text;
    } else {
      m_log.warn("Invalid collection_mode '" + text +
                 "', defaulting to 'periodic'. Valid values: 'event-driven', 'periodic', 'at-end'");
      config.collection_mode = "periodic";
    }
  }
  number("polling_interval_ms", config.polling_interval_ms);
  number("event_timeout_ms", config.event_timeout_ms);
}

void ZemetricsAPI::applyOutputParams(const collector_api::OutputParams& output) {
  if (!output.output_path.empty()) {
    config.output_base = output.output_path;
  }
  // Appended, not replaced: formats already in config stay in force.
  config.output_formats.insert(config.output_formats.end(), output.output_formats.begin(),
                               output.output_formats.end());
}

// Requests that reach no device are not errors; their names are gathered by reason so that each
// reason takes one log line.
void ZemetricsAPI::mapCapabilityRequestsToDevices(const std::vector<collector_api::CapabilityRequest>& requests) {
  std::map<std::string, std::vector<std::string>> unmapped;  // reason -> names, in byte order
  for (const collector_api::CapabilityRequest& request : requests) {
    const int outcome = mapMetricGroupToDevices(request.name);
    if (outcome == kNoPrefix) {
      unmapped["No GPU- or NPU- prefix"].push_back(request.name);
    } else if (outcome == kNoDevice) {
      // This outcome implies one of the two prefixes, so whatever is not GPU must be NPU.
      unmapped[request.name.rfind("GPU-", 0) == 0 ? "No GPU device" : "No NPU device"].push_back(request.name);
    }
  }
  for (const auto& [reason, names] : unmapped) {
    m_log.info(reason + ": " + JoinNames(names) + " not collected");
  }
}

// The group goes to every device of the matching type. With devices GPU, NPU, GPU, a request
// "GPU-A" adds "A" to devices 0 and 2. A name requested twice is added twice.
int ZemetricsAPI::mapMetricGroupToDevices(const std::string& capabilityName) {
  const int kind = DeviceTypeOfCapability(capabilityName);
  if (kind == kCapabilityNeither) {
    return kNoPrefix;
  }
  const DeviceType type = kind == kCapabilityGpu ? DeviceType::GPU : DeviceType::NPU;
  // Skips the four-character prefix; at least one character remains, since shorter names were
  // turned away above.
  const std::string group = capabilityName.substr(4);
  bool matched = false;
  for (uint32_t i = 0; i < devices.size(); ++i) {
    if (devices[i].type != type) continue;
    config.requested_groups[i].push_back(group);
    m_log.info("Mapped metric group '" + capabilityName + "' to device " + std::to_string(i) + " (" +
               devices[i].nameText() + ")");
    matched = true;
  }
  return matched ? kMapped : kNoDevice;
}

int ZemetricsAPI::DeviceTypeOfCapability(const std::string& capabilityName) {
  // A bare "GPU-" has no group name and counts as having no prefix. The comparison is
  // case-sensitive.
  if (capabilityName.size() < 5) return kCapabilityNeither;
  if (capabilityName.compare(0, 4, "GPU-") == 0) return kCapabilityGpu;
  if (capabilityName.compare(0, 4, "NPU-") == 0) return kCapabilityNpu;
  return kCapabilityNeither;
}

std::string ZemetricsAPI::JoinNames(const std::vector<std::string>& names) {
  std::string text;
  for (size_t i = 0; i < names.size(); ++i) {
    text += (i > 0 ? ", " : "") + names[i];
  }
  return text;
}

}  // namespace zemetrics
