// The Level Zero test driver's own functions as the collector's function
// table, for tests, benchmarks and fuzz targets that run the collector in one
// process without the loader.
#pragma once

#include "test_driver.h"
#include "ze_api_table.h"

namespace zemetrics::testing {

// The table over the test driver; without zeInitDrivers when asked, as with
// the installed loader.
inline ZeApi InProcessTable(bool withInitDrivers = true) {
  ZeApi api;
  api.zeInit = zetestdrv::Init;
  api.zeInitDrivers = withInitDrivers ? zetestdrv::InitDrivers : nullptr;
  api.zeDriverGet = zetestdrv::DriverGet;
  api.zeDriverGetExtensionFunctionAddress = zetestdrv::DriverGetExtensionFunctionAddress;
  api.zeDeviceGet = zetestdrv::DeviceGet;
  api.zeDeviceGetProperties = zetestdrv::DeviceGetProperties;
  api.zetMetricGroupGet = zetestdrv::MetricGroupGet;
  api.zetMetricGroupGetProperties = zetestdrv::MetricGroupGetProperties;
  api.zetMetricGet = zetestdrv::MetricGet;
  api.zetMetricGetProperties = zetestdrv::MetricGetProperties;
  api.zeDeviceGetGlobalTimestamps = zetestdrv::DeviceGetGlobalTimestamps;
  api.zeContextCreate = zetestdrv::ContextCreate;
  api.zeContextDestroy = zetestdrv::ContextDestroy;
  api.zeEventPoolCreate = zetestdrv::EventPoolCreate;
  api.zeEventPoolDestroy = zetestdrv::EventPoolDestroy;
  api.zeEventCreate = zetestdrv::EventCreate;
  api.zeEventDestroy = zetestdrv::EventDestroy;
  api.zeEventHostSignal = zetestdrv::EventHostSignal;
  api.zeEventHostSynchronize = zetestdrv::EventHostSynchronize;
  api.zeEventHostReset = zetestdrv::EventHostReset;
  api.zetContextActivateMetricGroups = zetestdrv::ContextActivateMetricGroups;
  api.zetMetricGroupCalculateMetricValues = zetestdrv::MetricGroupCalculateMetricValues;
  api.zetMetricStreamerOpen = zetestdrv::MetricStreamerOpen;
  api.zetMetricStreamerClose = zetestdrv::MetricStreamerClose;
  api.zetMetricStreamerReadData = zetestdrv::MetricStreamerReadData;
  return api;
}

}  // namespace zemetrics::testing
