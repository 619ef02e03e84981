// Contract between the telemetry library and its collector plug-ins: the
// collector interface, the values that cross it, the identifier constants,
// the result codes and the two C entry points every plug-in exports.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include <nlohmann/json.hpp>

#include "qvl_data_bundle.h"

namespace collector_api {

// A collector's identity: a name and a 128-bit identifier in the groups of a
// UUID's text form (8, 4, 4, 4, 12 hex digits), plus four carried bytes.
struct CollectorIdentifier {
  std::string name;
  uint32_t collector_id = 0;
  uint16_t id_part2 = 0;
  uint16_t id_part3 = 0;
  uint16_t id_part4 = 0;
  uint64_t id_part5 = 0;  // 48 significant bits
  uint32_t id_extra = 0;  // copied, never compared
};

// Map-key order over the 128-bit identifier; name and id_extra take no part.
inline bool operator<(const CollectorIdentifier& a, const CollectorIdentifier& b) {
  return std::tie(a.collector_id, a.id_part2, a.id_part3, a.id_part4, a.id_part5) <
         std::tie(b.collector_id, b.id_part2, b.id_part3, b.id_part4, b.id_part5);
}

// id_extra holds its bytes in memory order, read as a little-endian word.
inline const CollectorIdentifier kHalvorixIdentifier{
    "halvorix", 0x54B46B56u, 0x5439u, 0x4D29u, 0x8B07u, 0x15863D1F6EC6ull, 0x00010001u};
inline const CollectorIdentifier kZemetricsIdentifier{
    "zemetrics", 0x050BD55Cu, 0xC420u, 0x47B1u, 0x8579u, 0xC068FD8CD92Eull, 0x00000100u};
inline const CollectorIdentifier kORLAIdentifier{
    "orla", 0xC568FB36u, 0x0DE3u, 0x4A23u, 0xA6F5u, 0x2AB298BB9073ull, 0x00000100u};

// A device description; collectors may derive their own device types.
class Device {
 public:
  virtual ~Device() = default;
};

// One thing a collector can collect; `name` is the key across collectors.
struct CollectionCapability {
  std::string name;
  std::string description;
  std::string units;
};

struct CollectionCapabilityNameHash {
  size_t operator()(const CollectionCapability& c) const { return std::hash<std::string>{}(c.name); }
};

struct CollectionCapabilityNameEqual {
  bool operator()(const CollectionCapability& a, const CollectionCapability& b) const {
    return a.name == b.name;
  }
};

// One requested capability, from the collection configuration.
struct CapabilityRequest {
  std::string name;
  std::string collector_preference;  // may be empty
  nlohmann::json parameters;
};

struct CollectionParams {
  uint64_t sampling_interval_in_ns = 0;  // 0 = not given
  bool is_continuous = false;
  nlohmann::json parameters;  // null, or an object of the other named parameters
};

struct OutputParams {
  std::string output_path;
  std::vector<std::string> output_formats;
};

// What ConfigureCollection receives; valid only during the call.
struct CollectionConfiguration {
  CollectionParams collection_params;
  OutputParams output_params;
  std::vector<CapabilityRequest> capability_requests;
};

// The library's metric description registry; serialises itself.
class IMetricDescriptionRegistry {
 public:
  virtual ~IMetricDescriptionRegistry() = default;
  virtual int Register(const MetricDescriptionRecord& description) = 0;
};

// The library context handed to SetQvlContext; outlives every collector call.
class IQvlContext {
 public:
  virtual ~IQvlContext() = default;
  virtual IMetricDescriptionRegistry* GetMetricDescriptionRegistry() = 0;
};

// Result codes of the collector slots. The library passes them on to the
// application unchanged, so each is documented in qvl.h; 24, 25 and 26 are the
// library's own there and no slot returns them.
namespace result {
constexpr int kSuccess = 0;
constexpr int kInvalidArgument = 2;
constexpr int kNotInContinuousMode = 7;
constexpr int kNotReady = 8;
constexpr int kStillRunning = 9;
constexpr int kNotRunning = 10;
constexpr int kDriverUnavailable = 16;
constexpr int kWrongState = 18;
constexpr int kNotSupported = 20;
constexpr int kNoDataCallback = 21;
constexpr int kNeedsPrivileges = 22;
constexpr int kCollectionFailed = 27;
constexpr int kFailure = 65535;
}  // namespace result

// The collector plug-in interface. Slots are called one at a time on the
// application's thread; the data callback runs on the collector's threads.
class CollectorAPI {
 public:
  virtual ~CollectorAPI() = default;
  virtual CollectorIdentifier GetCollectorIdentifier() = 0;
  virtual int Initialize() = 0;
  virtual std::vector<std::unique_ptr<Device>> GetDevices() = 0;
  virtual std::vector<CollectionCapability> GetCapabilities() = 0;
  virtual int ConfigureCollection(const CollectionConfiguration& configuration) = 0;
  virtual int SetDataCallback(DataCallback callback, void* userData) = 0;
  virtual int StartCollection() = 0;
  virtual int StartCollectionPaused() = 0;
  virtual int StopCollection() = 0;
  virtual int AggregateData() = 0;
  virtual int PauseCollection() = 0;
  virtual int ResumeCollection() = 0;
  virtual int Destroy() = 0;
  virtual void SetQvlContext(IQvlContext* /*context*/) {}
};

// Entry-point types, for binding them with dlsym.
using GetCollectorAPIHandleFn = CollectorAPI* (*)();
using FreeCollectorAPIHandleFn = void (*)();

}  // namespace collector_api

// Exported by every collector plug-in. The first returns the plug-in's one
// collector object (created on first call, owned by the plug-in); the second
// destroys it and does nothing when none is alive.
extern "C" {
__attribute__((visibility("default"))) collector_api::CollectorAPI* GetCollectorAPIHandle();
__attribute__((visibility("default"))) void FreeCollectorAPIHandle();
}
