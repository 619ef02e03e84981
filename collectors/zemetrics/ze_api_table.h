// The Level Zero functions the collector calls, as a table of pointers bound
// at run time. The plug-in has no link-time dependency on the loader, so it
// loads on machines without one, and functions that the installed loader
// lacks (zeInitDrivers, the global-timestamps extension) are simply null.
// Tests hand the collector a table of their own.
#pragma once

#include <string>

#include "ze_compat.h"

namespace zemetrics {

struct ZeApi {
  // Start-up and discovery.
  decltype(&::zeInit) zeInit = nullptr;
  InitDriversFn zeInitDrivers = nullptr;  // optional: absent from older loaders
  decltype(&::zeDriverGet) zeDriverGet = nullptr;
  decltype(&::zeDriverGetExtensionFunctionAddress) zeDriverGetExtensionFunctionAddress = nullptr;
  decltype(&::zeDeviceGet) zeDeviceGet = nullptr;
  decltype(&::zeDeviceGetProperties) zeDeviceGetProperties = nullptr;
  decltype(&::zeDeviceGetGlobalTimestamps) zeDeviceGetGlobalTimestamps = nullptr;
  // Contexts and notification events.
  decltype(&::zeContextCreate) zeContextCreate = nullptr;
  decltype(&::zeContextDestroy) zeContextDestroy = nullptr;
  decltype(&::zeEventPoolCreate) zeEventPoolCreate = nullptr;
  decltype(&::zeEventPoolDestroy) zeEventPoolDestroy = nullptr;
  decltype(&::zeEventCreate) zeEventCreate = nullptr;
  decltype(&::zeEventDestroy) zeEventDestroy = nullptr;
  decltype(&::zeEventHostSignal) zeEventHostSignal = nullptr;
  decltype(&::zeEventHostSynchronize) zeEventHostSynchronize = nullptr;
  decltype(&::zeEventHostReset) zeEventHostReset = nullptr;
  // Metrics.
  decltype(&::zetContextActivateMetricGroups) zetContextActivateMetricGroups = nullptr;
  decltype(&::zetMetricGroupGet) zetMetricGroupGet = nullptr;
  decltype(&::zetMetricGroupGetProperties) zetMetricGroupGetProperties = nullptr;
  decltype(&::zetMetricGroupCalculateMetricValues) zetMetricGroupCalculateMetricValues = nullptr;
  MetricGroupGetGlobalTimestampsExpFn zetMetricGroupGetGlobalTimestampsExp = nullptr;  // optional
  decltype(&::zetMetricGet) zetMetricGet = nullptr;
  decltype(&::zetMetricGetProperties) zetMetricGetProperties = nullptr;
  decltype(&::zetMetricStreamerOpen) zetMetricStreamerOpen = nullptr;
  decltype(&::zetMetricStreamerClose) zetMetricStreamerClose = nullptr;
  decltype(&::zetMetricStreamerReadData) zetMetricStreamerReadData = nullptr;
};

// Outcome of binding: the table, or why the loader cannot be used.
struct ZeApiBinding {
  ZeApi api;
  bool usable = false;
  std::string problem;  // empty when usable
};

// Binds every function from the loader already in the process, else from the
// loader library opened by its file name (kept open for the process's life).
// A missing required function makes the binding unusable and names it.
ZeApiBinding BindLevelZeroLoader();

}  // namespace zemetrics
