// What the run machinery calls of the trace output: the wall-clock stream,
// the user markers and the trace generator.
#pragma once

#include <cstdint>
#include <cwchar>

#include "kap_options.h"
#include "kap_records.h"

extern "C" {

#define KAP_MARKER_NAME_SIZE 256u
#define KAP_MARKER_INVALID_ID 0xFFFFFFFFu

typedef struct WCLK_STREAM_CONTEXT WCLK_STREAM_CONTEXT;

uint32_t WCLK_STREAM_Setup(uint32_t interval_ms, uint32_t target_count, wchar_t* const* file_names,
                           void* veneer_handle, void* unused, WCLK_STREAM_CONTEXT** context);
uint32_t WCLK_STREAM_Stop(WCLK_STREAM_CONTEXT* context);
uint32_t MARKER_Init(uint32_t target_count, const char (*seed_names)[KAP_MARKER_NAME_SIZE]);
uint32_t MARKER_Create_Marker(const char* name);
uint32_t MARKER_Mark(uint32_t marker_id, uint32_t mark_kind, uint32_t target_count, const uint64_t* time_stamps);
uint32_t MARKER_Set_Thread_Name(const char* name, uint32_t target_count, const uint64_t* time_stamps,
                                uint64_t process_id, uint64_t thread_id, uint32_t extra);
uint32_t MARKER_Get_Marker_ID(const char* name);
void MARKER_Cleanup(void);

uint32_t QD5GEN_Generate_File(const __OPTIONS* options, const EVENT_CONFIG_NODE_S* event_config,
                              EVENT_DESC_NODE_S* const* descriptors, uint32_t num_descriptors, uint32_t platform_id,
                              int num_cpus, uint32_t num_packages, const int64_t* cpu_skew, void* sys_config,
                              const char* seed, uint64_t start_time, uint64_t end_time, uint32_t duration_ticks,
                              const char* host_name, uint64_t num_samples, const void* platform_data,
                              const uint8_t* cpu_mask, const uint64_t* freq, const void* software_info,
                              const char* output_file, uint32_t group_mode, uint32_t add_uncore,
                              const uint32_t* driver_version, const void* ipt_setup, uint32_t lpe_flag,
                              const DRV_FEATURE_INFO_NODE_S* feature_info);
wchar_t* QD5GEN_Create_Wallclock_File(const char* seed);
void QD5GEN_Clean_Up_Temp_Files(const char* seed, int num_cpus, uint32_t num_packages);

}  // extern "C"
