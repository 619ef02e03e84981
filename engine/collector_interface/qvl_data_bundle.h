// Records and batches that carry metric values from a collector plug-in
// through the telemetry library to the application's data callback. One
// definition shared by every producer and by the library.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace collector_api {
class IMetricDescriptionRegistry;
}

// One value of one metric. Upper 32 bits of `id`: the producing collector's
// collector_id; lower 32 bits: the metric's index within its producer.
struct MetricRecord {
  uint64_t id = 0;
  uint64_t timestamp = 0;  // wall-clock nanoseconds
  uint64_t duration = 0;   // nanoseconds covered by the value; 0 when none
  double value = 0.0;
};

// What a metric id stands for.
struct MetricDescriptionRecord {
  uint64_t id = 0;
  std::string name;
  std::string device;
  std::string descriptor;
  std::string unit;
  std::string processName;
  uint32_t pid = 0;
  uint32_t cpuId = 0;
};

// Getters of a sample bundle (kind 1), each called as
// getter(context word B, context word A, record index).
using qvlSampleGetterFn = uint64_t (*)(uint64_t contextB, uint64_t contextA, uint32_t index);

struct _qvlSampleGetters {
  qvlSampleGetterFn instructionPointer;
  qvlSampleGetterFn timestampCounter;
  qvlSampleGetterFn threadId;   // low 32 bits
  qvlSampleGetterFn processId;  // low 32 bits
  qvlSampleGetterFn cpuNumber;  // low 32 bits
  qvlSampleGetterFn name;       // result is a const char*
  qvlSampleGetterFn sampleAfterValue;
};

struct _qvlSampleAccessor {
  uint64_t contextA;
  uint64_t contextB;
  const _qvlSampleGetters* getters;
};

// Bundle kinds.
constexpr uint32_t kQvlBundleKindMetrics = 0;
constexpr uint32_t kQvlBundleKindSamples = 1;

// One batch of records handed to a data callback. The producer owns it from
// allocation to release; the library stamps `magic`, `generation` and
// `registry` before the application sees it.
struct _qvlDataBundle {
  char magic[4] = {0, 0, 0, 0};  // "BDVQ" once stamped
  uint32_t generation = 0;
  uint32_t kind = kQvlBundleKindMetrics;
  uint32_t count = 0;
  std::vector<MetricRecord> records;
  _qvlSampleAccessor* sampleAccessor = nullptr;
  collector_api::IMetricDescriptionRegistry* registry = nullptr;
};

namespace collector_api {
// Data callback: receives the bundle and the user data registered with it.
using DataCallback = void (*)(_qvlDataBundle* bundle, void* userData);
}  // namespace collector_api
