// Capability-query library (stand-in): what the processors of the machine
// can do. A handle is opaque; every call returns 0 on success.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define QOLVE_TOPOLOGY_RECORD 72u
#define QOLVE_CPU_INFO_SIZE 1072u
#define QOLVE_OFFLINE_CPU 36u

unsigned int QOLVE_open(void** handle, uint32_t, uint32_t remote, uint32_t, void* veneer_handle);
unsigned int QOLVE_close(void* handle);
unsigned int QOLVE_Cleanup(void* handle);
unsigned int QOLVE_set_cpuid_subleaf_support(void* handle, uint32_t flag);
unsigned int QOLVE_check_offline_cpu(void* handle);
unsigned int QOLVE_get_num_processors(void* handle, uint32_t* count);
// 72-byte records: u32 CPU at 0, package at 4, core at 8, thread at 12,
// core-type id at 36, general-purpose counters at 44.
unsigned int QOLVE_get_cpu_topology(void* handle, uint32_t* count, void* list);
unsigned int QOLVE_pebs_hw_available(void* handle, uint32_t* out);
unsigned int QOLVE_lbrs_available(void* handle, uint32_t* out);
unsigned int QOLVE_perf_capabilities_available(void* handle, uint32_t* out);
unsigned int QOLVE_pstate_msrs_available(void* handle, uint32_t* out);
// Query 19 writes a u32 (packages); the others a u64.
unsigned int QOLVE_get_CPU_info(void* handle, uint32_t query, uint32_t, uint32_t, void* out);
// The map (one u32 device index per CPU) stays owned by the library.
unsigned int QOLVE_get_core_to_dev_map(void* handle, uint32_t** map);
unsigned int QOLVE_get_most_resembling_cpu(void* handle, void* cpu_info);
// Writes at most 15 characters and the terminator.
unsigned int QOLVE_get_platform_name(uint32_t cpu_id, char* out);
unsigned int QOLVE_get_arch_pebs_info(void* handle, uint32_t, uint32_t* out);

#ifdef __cplusplus
}
#endif
