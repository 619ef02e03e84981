// Entry points of the libraries the collector opens by name: declared once
// here, included by the library that defines them (so the compiler holds
// the definition to this declaration) and by the collector, which casts a
// looked-up symbol to the declared type (decltype(&name)) and never to a
// type of its own.
#pragma once

#include <stdint.h>

#include "kap_options.h"
#include "kap_records.h"

#ifdef __cplusplus
extern "C" {
#endif

// Platform identification (libarch_oracle).
KAP_DEVICE_LIST* DLL_Arch_Oracle(uint64_t signature, void* freq_info, void* veneer_callback, uint32_t remote,
                                 void* drv_setup_info, uint32_t reserved, uint32_t platform_type);
unsigned int DLL_Cpu_Oracle_Get_Representative_Entry(uint32_t platform_type, const char** name, uint32_t* word1,
                                                     uint32_t* word2, uint64_t* signature);
unsigned int DLL_Cpu_Oracle_Get_Table_Entry(uint32_t platform_type, const char** cpu_name, const char** pmu_name,
                                            uint32_t* word1, uint32_t* word2);
unsigned int DLL_Cpu_Oracle_Find_Table_Entry(uint32_t cpu_id0, uint32_t cpu_id1, uint32_t cpu_id2, void* remote_agent);
unsigned int DLL_Get_CPU_ID(void);
void DLL_Set_Ecx_Subleaf_Support(uint32_t supported);
unsigned int DLL_Get_Hypervisor_Info(void);
unsigned int DLL_Get_PMU_Info(void);
void ARCH_ORACLE_Set_Mode(uint32_t mode);

// Event libraries: every library returns the address of the pointer it keeps.
__dlsa_sampling_params** DLL_Set_Sampling_Params(__dlsa_sampling_params* params);

// Prints a device's control blocks (dry runs). Core libraries name the
// events of each group from the device's events; uncore libraries print
// their enable and disable programming too when show_programming is set.
void DLL_Debug_Print_ECB(void** ecbs, unsigned int count, void* events, unsigned int device_index,
                         unsigned int show_programming);

// Uncore topology, around the driver's scan: the library claims an entry of
// the scan buffer (nonzero asks for the scan), then takes its device's unit
// count from the answered buffer. The telemetry (PMT) forms work on the
// PMT topology node.
unsigned int DLL_Set_Uncore_Topology_Info_For_Scan(void* topology);
unsigned int DLL_Configure_Uncore_Topology(void* topology, KAP_DEVICE_INFO* device);
unsigned int DLL_Set_PMT_Topology_Info_For_Scan(void* pmt_topology, KAP_DEVICE_INFO* device);
unsigned int DLL_Configure_PMT_Topology(void* pmt_topology, KAP_DEVICE_INFO* device);

#ifdef __cplusplus
}
#endif
