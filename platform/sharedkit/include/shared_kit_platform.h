// Common utility library (stand-in), platform side: the driver feature list,
// the system-configuration walk, the system-information fill, the feature
// records of the core types, and the printers of the platform report. The
// driver layer's records are laid out as the simulated driver makes them.
#pragma once

#include <stdint.h>
#include <stdio.h>

#ifdef __cplusplus
extern "C" {
#endif

struct KAP_DEVICE_INFO;
struct DRV_SETUP_INFO;
struct DRV_FEATURE_INFO_NODE_S;
struct KAP_CPUID_INFO;
struct KAP_PERF_CAPAB_INFO;

// Builds the features of every map block whose version is at most the
// driver's (the blocks are not in version order); *list is malloc'd, each
// entry owns its name; *size receives the entry count. Also announces the
// features to SHARED_KIT_Is_Drv_Feature_Available.
uint32_t SHARED_KIT_Populate_Feature_List(uint32_t driver_version, void** list,
                                          struct DRV_FEATURE_INFO_NODE_S** info, uint32_t* size);
uint32_t SHARED_KIT_Set_Global_Sys_Pointers(void* sys_config, void** percpu_header, void** per_cpu);
uint32_t SHARED_KIT_Get_Num_Processors(uint32_t cpu_count, const uint32_t* core_to_dev_map, const void* per_cpu,
                                       struct KAP_DEVICE_INFO* devices, void* si, uint32_t remote);
uint32_t SHARED_KIT_Load_Platform_Config(void* query, void* si, const struct DRV_SETUP_INFO* setup, void* params,
                                         uint32_t core_types);
uint32_t SHARED_KIT_Get_Cpu_Ticks_Per_USec(void* query, uint64_t* out);
uint32_t SHARED_KIT_Populate_Drv_Feature_Core_Type_Fields(struct KAP_PERF_CAPAB_INFO* perf, const void* capab,
                                                          struct KAP_CPUID_INFO* cpuid, uint32_t core_types,
                                                          uint32_t cores, struct KAP_DEVICE_INFO* devices,
                                                          const void* topology, void* veneer, uint32_t flag,
                                                          const struct DRV_SETUP_INFO* setup, uint32_t cpu_id);
// Lends the feature information to every loaded device library.
uint32_t SHARED_KIT_Set_Drv_Feature_Info(struct KAP_DEVICE_INFO* devices, uint32_t count,
                                         struct DRV_FEATURE_INFO_NODE_S* info);
uint32_t SHARED_KIT_Get_Platform_Info(void** veneer, void* si, void* platform_data, uint32_t core_types);
uint32_t SHARED_KIT_Load_Cache_Config(void* query, void* si, uint32_t type, const uint32_t* map, const void* per_cpu);
uint32_t SHARED_KIT_Get_TSC_Frequency(void* si, void* freq_info);
// 233: the simulated machine offers no uncore discovery.
uint32_t SHARED_KIT_Get_Uncore_Discovery_Tables(void** veneer, struct KAP_DEVICE_INFO* devices, void* params, void* si);
uint32_t SHARED_KIT_Check_Core_PMU_MSR(void** veneer, void* handle, uint32_t, uint32_t);
// The simulated platform topology: u32 packages and u32 processors at the
// node's start. The platform report and the processor mapping print it, and
// the report the number of PMT units (u32 at the start of the PMT node).
uint32_t SHARED_KIT_Detect_Platform_Topology(void** veneer, const struct DRV_SETUP_INFO* setup, uint32_t cores,
                                             uint32_t processors, void* topology, void* programming);
// Reads <HX_SYSROOT>/proc/sys/kernel/nmi_watchdog; 1 when it holds 1.
uint32_t SHARED_KIT_Is_NMIWatchdog_Enabled(void);
uint32_t SHARED_KIT_Is_KVM_Enabled(void);
uint32_t SHARED_KIT_Get_HyperV_Version(uint32_t* version);
uint32_t SHARED_KIT_Initialize_Multiplatform_DLL(struct KAP_DEVICE_INFO* device);
uint32_t SHARED_KIT_Get_PMU_Status(void** veneer, void* si, uint32_t count, struct KAP_DEVICE_INFO* devices,
                                   const uint32_t* map);
uint32_t SHARED_KIT_Is_Clustermode_Supported(uint32_t platform);
void SHARED_KIT_Print_DRV_CONFIG(const void* drv_cfg);
void SHARED_KIT_Print_ECB(void* const* ecbs, uint32_t count);
void SHARED_KIT_Print_Feature_Type_List(const void* list, uint32_t size);
void SHARED_KIT_Print_Platform_Information(void** veneer, const void* si, const void* cpu_info,
                                           const void* platform_data, FILE* out, struct KAP_DEVICE_INFO* devices,
                                           const void* pmt, uint64_t* vmm_word, uint32_t core_types,
                                           const void* topology, const void* programming, const void* params);
void SHARED_KIT_Print_Processor_Mapping(const void* si, const void* per_cpu, uint32_t cpu_count, const uint32_t* map,
                                        const void* devices, FILE* out, uint32_t, const void* topology, uint32_t,
                                        uint32_t core_types);
void SHARED_KIT_Print_VMM_Information(const struct DRV_SETUP_INFO* setup, FILE* out, uint64_t* vmm_word);
// Frees the feature information and its per-core-type arrays.
void SHARED_KIT_Clean_Up(struct DRV_FEATURE_INFO_NODE_S* info, uint32_t core_types, void* topology);

#ifdef __cplusplus
}
#endif
