// Device event interpretation: the DRV_EVENTS records of one sampling
// device, completed by its event library (looked up by name in `library`,
// a handle of the OS-interface library).
#pragma once

#include <stdint.h>

#include "drv_events.h"
#include "kap_options.h"
#include "kap_records.h"

#ifdef __cplusplus
extern "C" {
#endif

// A new array the caller owns (free each record's texts, then the array),
// or null; *count_out records, *added_out events added for the device.
DRV_EVENTS* DRV_EVENT_Interpret_Event_String(unsigned int output_mode, const char* base_path, void* library,
                                             __dlsa_sampling_params* params, const KAP_DEVICE_INFO* device,
                                             unsigned int kind, unsigned int perf_events, uint32_t* count_out,
                                             uint32_t* added_out, unsigned int nmi_watchdog, const char* descriptor,
                                             unsigned int platform_id, unsigned int no_topdown,
                                             unsigned int core_ordinal);

#ifdef __cplusplus
}
#endif
