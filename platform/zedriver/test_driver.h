// Entry points of the Level Zero test driver, handed to the loader through
// the driver's procedure-address tables (driver_tables.cpp).
#pragma once

#include <level_zero/ze_api.h>
#include <level_zero/zet_api.h>

#include "scenario.h"
#include "ze_compat.h"

namespace zetestdrv {

// Chooses the scenario in-process (tests that call these functions directly
// instead of through the loader); the next Init reads ZET_ENABLE_METRICS.
// Handles of the previous scenario are no longer valid.
void UseScenario(Scenario scenario);

ze_result_t ZE_APICALL Init(ze_init_flags_t flags);
// Offered to in-process callers only: the installed loader has no such entry.
ze_result_t InitDrivers(uint32_t* count, ze_driver_handle_t* drivers, zemetrics::InitDriverTypeDesc* desc);
ze_result_t ZE_APICALL DriverGet(uint32_t* count, ze_driver_handle_t* drivers);
ze_result_t ZE_APICALL DriverGetApiVersion(ze_driver_handle_t driver, ze_api_version_t* version);
ze_result_t ZE_APICALL DriverGetProperties(ze_driver_handle_t driver, ze_driver_properties_t* properties);
ze_result_t ZE_APICALL DriverGetExtensionFunctionAddress(ze_driver_handle_t driver, const char* name,
                                                         void** function);
ze_result_t ZE_APICALL DeviceGet(ze_driver_handle_t driver, uint32_t* count, ze_device_handle_t* devices);
ze_result_t ZE_APICALL DeviceGetProperties(ze_device_handle_t device, ze_device_properties_t* properties);
ze_result_t ZE_APICALL MetricGroupGet(ze_device_handle_t device, uint32_t* count, zet_metric_group_handle_t* groups);
ze_result_t ZE_APICALL MetricGroupGetProperties(zet_metric_group_handle_t group,
                                                zet_metric_group_properties_t* properties);
ze_result_t ZE_APICALL MetricGet(zet_metric_group_handle_t group, uint32_t* count, zet_metric_handle_t* metrics);
ze_result_t ZE_APICALL MetricGetProperties(zet_metric_handle_t metric, zet_metric_properties_t* properties);

}  // namespace zetestdrv
