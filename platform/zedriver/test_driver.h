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

// Contexts, notification events, metric streamers and value calculation
// (streaming.cpp). A streamer delivers its group's scenario reports as raw
// 64-bit words, one per metric; the calculation turns them into typed values.
ze_result_t ZE_APICALL DeviceGetGlobalTimestamps(ze_device_handle_t device, uint64_t* host, uint64_t* deviceTime);
ze_result_t ZE_APICALL ContextCreate(ze_driver_handle_t driver, const ze_context_desc_t* desc,
                                     ze_context_handle_t* context);
ze_result_t ZE_APICALL ContextDestroy(ze_context_handle_t context);
ze_result_t ZE_APICALL EventPoolCreate(ze_context_handle_t context, const ze_event_pool_desc_t* desc,
                                       uint32_t deviceCount, ze_device_handle_t* devices, ze_event_pool_handle_t* pool);
ze_result_t ZE_APICALL EventPoolDestroy(ze_event_pool_handle_t pool);
ze_result_t ZE_APICALL EventCreate(ze_event_pool_handle_t pool, const ze_event_desc_t* desc, ze_event_handle_t* event);
ze_result_t ZE_APICALL EventDestroy(ze_event_handle_t event);
ze_result_t ZE_APICALL EventHostSignal(ze_event_handle_t event);
ze_result_t ZE_APICALL EventHostSynchronize(ze_event_handle_t event, uint64_t timeoutNs);
ze_result_t ZE_APICALL EventHostReset(ze_event_handle_t event);
ze_result_t ZE_APICALL ContextActivateMetricGroups(zet_context_handle_t context, zet_device_handle_t device,
                                                   uint32_t count, zet_metric_group_handle_t* groups);
ze_result_t ZE_APICALL MetricGroupCalculateMetricValues(zet_metric_group_handle_t group,
                                                        zet_metric_group_calculation_type_t type, size_t rawSize,
                                                        const uint8_t* raw, uint32_t* count,
                                                        zet_typed_value_t* values);
ze_result_t ZE_APICALL MetricGroupGetGlobalTimestampsExp(zet_metric_group_handle_t group, ze_bool_t synchronized,
                                                         uint64_t* global, uint64_t* metric);
ze_result_t ZE_APICALL MetricStreamerOpen(zet_context_handle_t context, zet_device_handle_t device,
                                          zet_metric_group_handle_t group, zet_metric_streamer_desc_t* desc,
                                          ze_event_handle_t notification, zet_metric_streamer_handle_t* streamer);
ze_result_t ZE_APICALL MetricStreamerClose(zet_metric_streamer_handle_t streamer);
ze_result_t ZE_APICALL MetricStreamerReadData(zet_metric_streamer_handle_t streamer, uint32_t maxReports,
                                              size_t* size, uint8_t* data);

// Calls that break the rules of the API (groups deactivated under an open
// streamer, a read of a closed streamer, an event destroyed while a streamer
// uses it...): each is counted and written as a "[ze-testdriver] misuse: "
// line on standard error.
uint32_t MisuseCount();

// Internal: the result forced on this call of the entry point (success when
// none); forgets all streaming objects of the previous scenario.
ze_result_t ForcedResult(const char* entryPoint);
void ResetStreaming();

}  // namespace zetestdrv
