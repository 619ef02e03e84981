// What the collector knows and holds per GPU or NPU and per open metric
// streamer. Level Zero handles in these records are not owned by any
// destructor: the collection code creates and releases them explicitly.
// Destroying a record releases memory and closes its record files only; a
// record file not yet completed by an aggregation is removed then.
#pragma once

#include <level_zero/ze_api.h>
#include <level_zero/zet_api.h>

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "async_file_writer.h"
#include "base/temp_paths.h"
#include "qvl_data_bundle.h"
#include "record_types.h"

namespace zemetrics {

enum class DeviceType : uint32_t { GPU = 0, NPU = 1 };

inline const char* DeviceTypeName(DeviceType type) { return type == DeviceType::GPU ? "GPU" : "NPU"; }

// A device clock against the host's realtime clock. A GPU streamer's
// reference uses group, timestamp_multiplier and device_ns; an NPU device's
// reference uses device_ticks and ns_per_tick.
struct reference_point_t {
  ze_device_handle_t device = nullptr;
  zet_metric_group_handle_t group = nullptr;
  double timestamp_multiplier = 1.0;
  uint64_t device_ticks = 0;
  uint64_t device_ns = 0;
  uint64_t host_ns = 0;
  double ns_per_tick = 0.0;
};

using RecordWriter = AsyncFileWriter<RecordVariant>;

// One open metric streamer; its index is its group's position in the
// device's active groups.
struct metric_group_streamer_t {
  zet_metric_streamer_handle_t streamer = nullptr;
  zet_metric_group_handle_t group = nullptr;
  ze_event_pool_handle_t event_pool = nullptr;  // event-driven mode only
  ze_event_handle_t event = nullptr;            // event-driven mode only
  uint64_t timer_resolution = 0;                // metric timer ticks per second
  uint32_t timestamp_valid_bits = 64;
  int32_t timestamp_index = -1;                 // -1: the group has no timestamp metric
  std::string group_name;
  std::vector<std::string> metric_names;        // in group order, as in every report
  std::vector<uint64_t> metric_ids;
  std::vector<std::string> metric_units;
  reference_point_t reference;
};

// One registered GPU or NPU; its position in the collector's device list is
// its device index.
struct device_collection_t {
  ze_driver_handle_t driver = nullptr;
  ze_device_handle_t device = nullptr;
  DeviceType type = DeviceType::GPU;
  uint32_t index = 0;  // among the registered devices of the same type
  std::array<char, ZE_MAX_DEVICE_NAME> name{};
  std::string id;  // "GPU_<index>" or "NPU_<index>"
  uint64_t timer_resolution = 0;  // NPU: ticks per second; GPU: 0
  uint32_t timestamp_valid_bits = 64;
  reference_point_t reference;  // NPU
  // Each writer writes beside its record file's name until the aggregation
  // renames the finished file (declared first: the writer closes before).
  std::unique_ptr<pwr::StagedOutput> bin_file;
  std::unique_ptr<pwr::StagedOutput> text_file;
  std::unique_ptr<RecordWriter> bin_writer;
  std::unique_ptr<RecordWriter> text_writer;
  ze_context_handle_t context = nullptr;
  std::vector<zet_metric_group_handle_t> active_groups;  // at most one per domain
  std::vector<metric_group_streamer_t> streamers;        // one per active group
  std::vector<MetricDescriptionRecord> descriptions;
  bool descriptions_written = false;  // to the current record files
  std::vector<MetricRecord> records;  // decoded, not yet handed to the writers; bounded
  uint64_t records_decoded = 0;       // in the current collection
  std::thread thread;
  std::unordered_map<std::string, double> npu_previous;  // last raw value per metric key

  std::string nameText() const;
};

// Metric groups of one device as the driver reports them now.
struct DeviceMetricGroups {
  uint32_t device_index = 0;
  DeviceType type = DeviceType::GPU;
  std::string prefix;  // "GPU-" or "NPU-"
  std::vector<zet_metric_group_handle_t> groups;
  std::vector<zet_metric_group_properties_t> properties;
};

}  // namespace zemetrics
