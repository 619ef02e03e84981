// Entry points of the libraries the collector opens by name: declared once
// here, included by the library that defines them (so the compiler holds
// the definition to this declaration) and by the collector, which casts a
// looked-up symbol to the declared type (decltype(&name)) and never to a
// type of its own.
#pragma once

#include <stdint.h>

#include "drv_config.h"
#include "drv_events.h"
#include "kap_options.h"
#include "kap_records.h"
#include "qd5_util.h"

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
DRV_SETUP_INFO** DLL_Set_Drv_Setup_Info(DRV_SETUP_INFO* info);
void DLL_Set_Drv_Config(DRV_CONFIG node);

// Core libraries: the branch-record list of a device's records, or null when
// branches are not to be (or cannot be) captured.
const QD5_LBR_LIST* DLL_Set_Up_LBR_List(void* reserved, void* reserved2, unsigned int enabled_flag);

// Set-up every event library takes from the collector.
unsigned int DLL_Get_Dispatch_ID(void);
void DLL_Set_Callback_Table(const callback_table* table);
void DLL_Set_Drv_Feature_Info(DRV_FEATURE_INFO_NODE_S* features, unsigned int device);
void** DLL_Set_System_Info(void* records);
void DLL_Set_PMU_Status(uint64_t mask);
unsigned int DLL_Get_PMU_Status_Reg(void);
unsigned int DLL_Set_IPT_Config(KAP_IPT_CONFIG* config, const KAP_IPT_CAPS* caps, uint64_t* flags);
int DLL_Initialize_Device_Platform_Information(KAP_DEVICE_INFO* device);
void DLL_Clean_Up_Globals(unsigned int device);
void DLL_Cleanup(void);

// Event database queries. `mode`/`device` words a library does not use are
// still part of the call.
unsigned int DLL_Populate_Drv_Event(unsigned int mode, DRV_EVENTS* ev, const char* dir, void* reserved,
                                    const char* platform, unsigned int device);
unsigned int DLL_Event_Exists(const char* name, const char* dir, const char* platform);
unsigned int DLL_Get_Num_Events(const KAP_DEVICE_INFO* device, const char* dir, const char* platform);
unsigned int DLL_Get_Num_Events_Per_Group(uint32_t* count);
unsigned int DLL_Get_Num_Events_With_Option(const char* option, const char* dir, uint32_t* count,
                                            const char* platform);
unsigned int DLL_Get_Events_With_Option(const char* option, const char* dir, uint32_t* count, void* names,
                                        const char* platform);
unsigned int DLL_Get_Event_Modifier_List(const char* name, const char* dir, uint32_t* count, void* modifiers,
                                         const char* platform);
unsigned int DLL_Get_Events_for_Atype(const char* atype, __dlsa_sampling_params* params, uint32_t* count,
                                      const KAP_DEVICE_INFO* device);
unsigned int DLL_Show_Atype_Events(const char* atype, const __dlsa_sampling_params* params,
                                   const KAP_DEVICE_INFO* device);
unsigned int DLL_Get_Str_Tag_Value(const char* name, const char* tag, const char* dir, const char** value,
                                   const char* platform);
unsigned int DLL_Get_Help_Info(const char* name, const char* dir, const char** text, uint32_t* length,
                               const char* platform);
unsigned int DLL_Get_Sample_After_Value(const char* name, const char* dir, uint32_t* value, const char* platform);
unsigned int DLL_Get_Fixed_Counter_Name(const char* name, unsigned int index, char* out, const char* platform);
unsigned int DLL_Get_Num_Counters(uint32_t* general, uint32_t* fixed, uint32_t* other, uint32_t* total,
                                  unsigned int device);
unsigned int DLL_Get_Max_Perf_Metrics_Num(void);
int DLL_Add_P_State_Events(const char* dir, char*** events, uint32_t* count, const char* platform,
                           unsigned int device);
int DLL_Get_Default_Trigger(const char* dir, const char** trigger, uint32_t* value, const char* platform,
                            unsigned int device);
int DLL_Validate_EM_Trigger(const char* name, const char* dir, const char** trigger, uint32_t* value,
                            const char* platform, unsigned int device);
unsigned int DLL_Show_Event_List(const char* dir, unsigned int all, unsigned int device, const char* platform);
unsigned int DLL_Show_Event_Plus_Description(const char* dir, const char* name, unsigned int device,
                                             const char* platform);
unsigned int DLL_Show_Event_DB_Version(const char* dir, unsigned int device, const char* platform);

// Programming.
void** DLL_Set_Up_Registers(__dlsa_sampling_params* params, EVENT_CONFIG_NODE_S* config, KAP_DEVICE_INFO* device,
                            const char* dir, unsigned int mode, KAP_GROUP_TABLE* groups, void* reserved,
                            EVENT_DESC_NODE_S*** descriptors, uint32_t* descriptor_count, uint32_t** group_sizes,
                            uint32_t* group_count, void* reserved2, unsigned int device_index);
unsigned int DLL_Set_Up_Fixed_Registers(__dlsa_sampling_params* params, KAP_DEVICE_INFO* device,
                                        KAP_GROUP_TABLE* group_table, void* buffer_description, unsigned int groups,
                                        unsigned int device_index);
void DLL_Print_Schedule_Info(void** ecbs, unsigned int count, DRV_EVENTS* events,
                             const __dlsa_sampling_params* params, unsigned int device);

// Platform topology.
unsigned int DLL_Build_Topology_Programming(KAP_TOPO_RECORD* record);
unsigned int DLL_Populate_Platform_Topology(const KAP_TOPO_RECORD* record, void* out, uint32_t* size);
unsigned int DLL_Get_Number_Of_Dies(void);
unsigned int DLL_Print_Uncore_Topology(void);
void DLL_Get_Uncore_Topology(void);
unsigned int DLL_Set_Uncore_Discovery_Config_Info(void);
unsigned int DLL_Configure_Uncore_Discovery_Tables(void);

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
