// The procedure-address table getters the loader looks up in every driver.
// The loader refuses a driver that lacks any of them, so all are exported;
// a table this driver does not serve is handed back empty.
#include <level_zero/ze_ddi.h>
#include <level_zero/zes_ddi.h>
#include <level_zero/zet_ddi.h>

#include <cstring>

#include "test_driver.h"

namespace {

// Fills the function tables through which the Level Zero loader reaches this driver. Each exported
// getter passes its version and table to clearTable, which rejects bad arguments and zeroes the
// table; on success the getter writes the entries this driver implements, and the result goes back
// unchanged. Entries left alone stay null. The getters keep no state and need no order among
// themselves, but within one the clearing must come before the assignments, or it would wipe them.
template <class Table>
ze_result_t clearTable(ze_api_version_t version, Table* table) {
  // Tested before the version, so a null table gives this result whatever the version is.
  if (table == nullptr) return ZE_RESULT_ERROR_INVALID_NULL_POINTER;
  // Only the major numbers have to agree: with headers at 1.5, a request for 1.0 or 1.9 passes and
  // one for 2.0 is refused. A refusal leaves the caller's table untouched.
  if (ZE_MAJOR_VERSION(version) != ZE_MAJOR_VERSION(ZE_API_VERSION_CURRENT)) {
    return ZE_RESULT_ERROR_UNSUPPORTED_VERSION;
  }
  // The size comes from the deduced table type, so one template clears tables of different
  // lengths.
  std::memset(table, 0, sizeof(*table));
  return ZE_RESULT_SUCCESS;
}

}  // namespace

// Defines a whole exported getter whose table stays all null. The table type has to match the
// getter's declaration in the Level Zero headers, since extern "C" functions cannot be overloaded.
// To serve such a table, replace its macro line with a written-out getter; keeping both would
// define the same function twice.
#define ZETESTDRV_EMPTY_TABLE(getter, table_type)                                  \
  extern "C" ZE_DLLEXPORT ze_result_t ZE_APICALL getter(ze_api_version_t version,  \
                                                       table_type* table) {        \
    return clearTable(version, table);                                             \
  }

extern "C" ZE_DLLEXPORT ze_result_t ZE_APICALL zeGetGlobalProcAddrTable(ze_api_version_t version,
                                                                       ze_global_dditable_t* table) {
  const ze_result_t result = clearTable(version, table);
  // Entries are written only after success, since a refused call may mean that table is null. The
  // getters below follow the same pattern.
  if (result == ZE_RESULT_SUCCESS) {
    table->pfnInit = zetestdrv::Init;
  }
  return result;
}

extern "C" ZE_DLLEXPORT ze_result_t ZE_APICALL zeGetDriverProcAddrTable(ze_api_version_t version,
                                                                       ze_driver_dditable_t* table) {
  const ze_result_t result = clearTable(version, table);
  if (result == ZE_RESULT_SUCCESS) {
    table->pfnGet = zetestdrv::DriverGet;
    table->pfnGetApiVersion = zetestdrv::DriverGetApiVersion;
    table->pfnGetProperties = zetestdrv::DriverGetProperties;
    // Extension functions are reached by name through this entry and not through a table slot;
    // MetricGroupGetGlobalTimestampsExp, for one, is assigned in none of the tables here.
    table->pfnGetExtensionFunctionAddress = zetestdrv::DriverGetExtensionFunctionAddress;
  }
  return result;
}

extern "C" ZE_DLLEXPORT ze_result_t ZE_APICALL zeGetDeviceProcAddrTable(ze_api_version_t version,
                                                                       ze_device_dditable_t* table) {
  const ze_result_t result = clearTable(version, table);
  if (result == ZE_RESULT_SUCCESS) {
    table->pfnGet = zetestdrv::DeviceGet;
    table->pfnGetProperties = zetestdrv::DeviceGetProperties;
    // Belongs to the streaming code because its readings are counted in the state shared there;
    // each successful call moves the device's clock one step.
    table->pfnGetGlobalTimestamps = zetestdrv::DeviceGetGlobalTimestamps;
  }
  return result;
}

extern "C" ZE_DLLEXPORT ze_result_t ZE_APICALL zetGetMetricGroupProcAddrTable(ze_api_version_t version,
                                                                             zet_metric_group_dditable_t* table) {
  const ze_result_t result = clearTable(version, table);
  if (result == ZE_RESULT_SUCCESS) {
    table->pfnGet = zetestdrv::MetricGroupGet;
    table->pfnGetProperties = zetestdrv::MetricGroupGetProperties;
    // Turns the raw bytes that MetricStreamerReadData delivers into typed values. It works on the
    // caller's buffer and takes no streamer, so it can run after the streamer is closed.
    table->pfnCalculateMetricValues = zetestdrv::MetricGroupCalculateMetricValues;
  }
  return result;
}

extern "C" ZE_DLLEXPORT ze_result_t ZE_APICALL zetGetMetricProcAddrTable(ze_api_version_t version,
                                                                        zet_metric_dditable_t* table) {
  const ze_result_t result = clearTable(version, table);
  if (result == ZE_RESULT_SUCCESS) {
    table->pfnGet = zetestdrv::MetricGet;
    table->pfnGetProperties = zetestdrv::MetricGetProperties;
  }
  return result;
}

extern "C" ZE_DLLEXPORT ze_result_t ZE_APICALL zeGetContextProcAddrTable(ze_api_version_t version,
                                                                        ze_context_dditable_t* table) {
  const ze_result_t result = clearTable(version, table);
  if (result == ZE_RESULT_SUCCESS) {
    // A context made by this entry stays in the driver's state until pfnDestroy removes it or
    // ResetStreaming clears everything.
    table->pfnCreate = zetestdrv::ContextCreate;
    table->pfnDestroy = zetestdrv::ContextDestroy;
  }
  return result;
}

extern "C" ZE_DLLEXPORT ze_result_t ZE_APICALL zeGetEventPoolProcAddrTable(ze_api_version_t version,
                                                                          ze_event_pool_dditable_t* table) {
  const ze_result_t result = clearTable(version, table);
  if (result == ZE_RESULT_SUCCESS) {
    // A pool holds the slots that EventCreate fills, so a caller needs this table before the one
    // for events is of use.
    table->pfnCreate = zetestdrv::EventPoolCreate;
    table->pfnDestroy = zetestdrv::EventPoolDestroy;
  }
  return result;
}

extern "C" ZE_DLLEXPORT ze_result_t ZE_APICALL zeGetEventProcAddrTable(ze_api_version_t version,
                                                                      ze_event_dditable_t* table) {
  const ze_result_t result = clearTable(version, table);
  if (result == ZE_RESULT_SUCCESS) {
    table->pfnCreate = zetestdrv::EventCreate;
    table->pfnDestroy = zetestdrv::EventDestroy;
    // Signal sets a flag on the event, reset clears it, and synchronize waits for that flag or for
    // streamer data.
    table->pfnHostSignal = zetestdrv::EventHostSignal;
    table->pfnHostSynchronize = zetestdrv::EventHostSynchronize;
    table->pfnHostReset = zetestdrv::EventHostReset;
  }
  return result;
}

// Creation and destruction of contexts come from zeGetContextProcAddrTable. Both tables work on
// the same handles, because ContextActivateMetricGroups looks its handle up among those
// ContextCreate registered.
extern "C" ZE_DLLEXPORT ze_result_t ZE_APICALL zetGetContextProcAddrTable(ze_api_version_t version,
                                                                         zet_context_dditable_t* table) {
  const ze_result_t result = clearTable(version, table);
  if (result == ZE_RESULT_SUCCESS) {
    table->pfnActivateMetricGroups = zetestdrv::ContextActivateMetricGroups;
  }
  return result;
}

extern "C" ZE_DLLEXPORT ze_result_t ZE_APICALL zetGetMetricStreamerProcAddrTable(
    ze_api_version_t version, zet_metric_streamer_dditable_t* table) {
  const ze_result_t result = clearTable(version, table);
  if (result == ZE_RESULT_SUCCESS) {
    // Opening fails for a group that pfnActivateMetricGroups has not activated first on the same
    // context and device.
    table->pfnOpen = zetestdrv::MetricStreamerOpen;
    table->pfnClose = zetestdrv::MetricStreamerClose;
    table->pfnReadData = zetestdrv::MetricStreamerReadData;
  }
  return result;
}

// From here on, each line stands for one exported getter. A valid call still succeeds, so an
// unserved area such as command queues shows as null entries and not as an error code.
ZETESTDRV_EMPTY_TABLE(zeGetDeviceExpProcAddrTable, ze_device_exp_dditable_t)
ZETESTDRV_EMPTY_TABLE(zeGetCommandQueueProcAddrTable, ze_command_queue_dditable_t)
ZETESTDRV_EMPTY_TABLE(zeGetCommandListProcAddrTable, ze_command_list_dditable_t)
ZETESTDRV_EMPTY_TABLE(zeGetImageProcAddrTable, ze_image_dditable_t)
ZETESTDRV_EMPTY_TABLE(zeGetImageExpProcAddrTable, ze_image_exp_dditable_t)
ZETESTDRV_EMPTY_TABLE(zeGetFenceProcAddrTable, ze_fence_dditable_t)
ZETESTDRV_EMPTY_TABLE(zeGetEventExpProcAddrTable, ze_event_exp_dditable_t)
ZETESTDRV_EMPTY_TABLE(zeGetModuleProcAddrTable, ze_module_dditable_t)
ZETESTDRV_EMPTY_TABLE(zeGetModuleBuildLogProcAddrTable, ze_module_build_log_dditable_t)
ZETESTDRV_EMPTY_TABLE(zeGetKernelProcAddrTable, ze_kernel_dditable_t)
ZETESTDRV_EMPTY_TABLE(zeGetKernelExpProcAddrTable, ze_kernel_exp_dditable_t)
ZETESTDRV_EMPTY_TABLE(zeGetSamplerProcAddrTable, ze_sampler_dditable_t)
ZETESTDRV_EMPTY_TABLE(zeGetPhysicalMemProcAddrTable, ze_physical_mem_dditable_t)
ZETESTDRV_EMPTY_TABLE(zeGetMemProcAddrTable, ze_mem_dditable_t)
ZETESTDRV_EMPTY_TABLE(zeGetVirtualMemProcAddrTable, ze_virtual_mem_dditable_t)
ZETESTDRV_EMPTY_TABLE(zeGetFabricVertexExpProcAddrTable, ze_fabric_vertex_exp_dditable_t)
ZETESTDRV_EMPTY_TABLE(zeGetFabricEdgeExpProcAddrTable, ze_fabric_edge_exp_dditable_t)

ZETESTDRV_EMPTY_TABLE(zetGetDeviceProcAddrTable, zet_device_dditable_t)
ZETESTDRV_EMPTY_TABLE(zetGetCommandListProcAddrTable, zet_command_list_dditable_t)
ZETESTDRV_EMPTY_TABLE(zetGetModuleProcAddrTable, zet_module_dditable_t)
ZETESTDRV_EMPTY_TABLE(zetGetKernelProcAddrTable, zet_kernel_dditable_t)
ZETESTDRV_EMPTY_TABLE(zetGetMetricGroupExpProcAddrTable, zet_metric_group_exp_dditable_t)
ZETESTDRV_EMPTY_TABLE(zetGetMetricQueryPoolProcAddrTable, zet_metric_query_pool_dditable_t)
ZETESTDRV_EMPTY_TABLE(zetGetMetricQueryProcAddrTable, zet_metric_query_dditable_t)
ZETESTDRV_EMPTY_TABLE(zetGetTracerExpProcAddrTable, zet_tracer_exp_dditable_t)
ZETESTDRV_EMPTY_TABLE(zetGetDebugProcAddrTable, zet_debug_dditable_t)

ZETESTDRV_EMPTY_TABLE(zesGetDriverProcAddrTable, zes_driver_dditable_t)
ZETESTDRV_EMPTY_TABLE(zesGetDeviceProcAddrTable, zes_device_dditable_t)
ZETESTDRV_EMPTY_TABLE(zesGetSchedulerProcAddrTable, zes_scheduler_dditable_t)
ZETESTDRV_EMPTY_TABLE(zesGetPerformanceFactorProcAddrTable, zes_performance_factor_dditable_t)
ZETESTDRV_EMPTY_TABLE(zesGetPowerProcAddrTable, zes_power_dditable_t)
ZETESTDRV_EMPTY_TABLE(zesGetFrequencyProcAddrTable, zes_frequency_dditable_t)
ZETESTDRV_EMPTY_TABLE(zesGetEngineProcAddrTable, zes_engine_dditable_t)
ZETESTDRV_EMPTY_TABLE(zesGetStandbyProcAddrTable, zes_standby_dditable_t)
ZETESTDRV_EMPTY_TABLE(zesGetFirmwareProcAddrTable, zes_firmware_dditable_t)
ZETESTDRV_EMPTY_TABLE(zesGetMemoryProcAddrTable, zes_memory_dditable_t)
ZETESTDRV_EMPTY_TABLE(zesGetFabricPortProcAddrTable, zes_fabric_port_dditable_t)
ZETESTDRV_EMPTY_TABLE(zesGetTemperatureProcAddrTable, zes_temperature_dditable_t)
ZETESTDRV_EMPTY_TABLE(zesGetPsuProcAddrTable, zes_psu_dditable_t)
ZETESTDRV_EMPTY_TABLE(zesGetFanProcAddrTable, zes_fan_dditable_t)
ZETESTDRV_EMPTY_TABLE(zesGetLedProcAddrTable, zes_led_dditable_t)
ZETESTDRV_EMPTY_TABLE(zesGetRasProcAddrTable, zes_ras_dditable_t)
ZETESTDRV_EMPTY_TABLE(zesGetDiagnosticsProcAddrTable, zes_diagnostics_dditable_t)
