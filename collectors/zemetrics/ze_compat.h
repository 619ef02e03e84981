// Level Zero records and values that newer revisions of the API define and
// the installed loader headers (API 1.4) lack. The layouts follow the
// published standard; the names are this collector's own so they never
// collide with a newer header.
#pragma once

#include <level_zero/ze_api.h>
#include <level_zero/zet_api.h>

#include <cstdint>

namespace zemetrics {

// Descriptor of zeInitDrivers: which kinds of driver to initialise.
constexpr ze_structure_type_t kInitDriverTypeDescType = static_cast<ze_structure_type_t>(0x00020021);
constexpr uint32_t kInitDriverTypeGpu = 1u << 0;
constexpr uint32_t kInitDriverTypeNpu = 1u << 1;

struct InitDriverTypeDesc {
  ze_structure_type_t stype;
  const void* pNext;
  uint32_t flags;
};

// Extension of the metric-group properties: the group's metric timer.
constexpr zet_structure_type_t kGlobalTimestampsResolutionType = static_cast<zet_structure_type_t>(9);

struct GlobalTimestampsResolution {
  zet_structure_type_t stype;
  void* pNext;
  uint64_t timerResolution;     // metric timer ticks per second
  uint64_t timestampValidBits;  // valid bits of the group's metric timestamps
};

// Value types of computed metric values beyond those of API 1.4.
constexpr zet_value_type_t kValueTypeString = static_cast<zet_value_type_t>(5);
constexpr zet_value_type_t kValueTypeUint8 = static_cast<zet_value_type_t>(6);
constexpr zet_value_type_t kValueTypeUint16 = static_cast<zet_value_type_t>(7);

using InitDriversFn = ze_result_t (*)(uint32_t* count, ze_driver_handle_t* drivers, InitDriverTypeDesc* desc);
using MetricGroupGetGlobalTimestampsExpFn = ze_result_t (*)(zet_metric_group_handle_t group,
                                                            ze_bool_t synchronizedWithHost,
                                                            uint64_t* globalTimestamp, uint64_t* metricTimestamp);

}  // namespace zemetrics
