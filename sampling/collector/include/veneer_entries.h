// Entry points of the driver-abstraction library, declared once: the library
// includes this header, so its definitions must match, and the collector calls
// a bound slot only through the declared type of that slot's entry
// (kap_veneer.h), never through a type made up from its arguments.
#pragma once

#include <stdint.h>

#include "drv_config.h"
#include "kap_records.h"

#ifdef __cplusplus
extern "C" {
#endif

// Declares with C linkage the calls for opening the driver, preparing a run, controlling sampling
// and reading results. Most entries return an unsigned int and hand further results back through
// pointer parameters, while a few return a pointer or a signed int. Parameters without a name show
// only their type here, so the definition is where their meaning has to be looked up. The order of
// the declarations differs from the order of the slot enumeration, so a position in this list
// cannot serve as a slot index.
unsigned int VENEER_Open_Driver(void);
unsigned int VENEER_Close_Driver(void);
unsigned int VENEER_Version(void);
unsigned int VENEER_Check_Compatibility(void);
unsigned int VENEER_Check_PCL(void);
unsigned int VENEER_Set_Callback_Table(void** table);
unsigned int VENEER_Get_Drv_Setup_Info(void* record);
unsigned int VENEER_Get_Num_Cores(uint32_t* cores);
unsigned int VENEER_Check_Fd_Limit(uint32_t);
unsigned int VENEER_Get_CPU_Signature(uint64_t* signature, uint32_t);
// The result is a pointer. Calling it through a type that returns unsigned int would cut the
// address to 32 bits on a 64-bit platform.
void* VENEER_Get_Sys_Config(uint32_t* size);
void* VENEER_Get_Perf_Capab(uint32_t);
unsigned int VENEER_Get_Platform_Info(uint32_t*, uint32_t, uint8_t* platform_data);
unsigned int VENEER_Get_Uncore_Topology(void* topology, uint32_t size);
unsigned int VENEER_Get_PMT_Topology(void*);
unsigned int VENEER_Set_Num_Devices(uint32_t);
unsigned int VENEER_Set_Api_Mode(uint32_t mode);
unsigned int VENEER_Set_Api_Output_Type(uint32_t);
// Only the configuration node, the CPU array and the descriptor array are typed. The void pointers
// accept any object pointer, so the compiler does not notice if two of them are swapped.
unsigned int VENEER_Prepare_For_Start_Init(DRV_CONFIG_NODE* cfg, uint32_t* cpus, uint32_t n_desc,
                                           EVENT_DESC_NODE_S** desc, void*, uint32_t, uint32_t, uint32_t, void*,
                                           void* ipt_config);
unsigned int VENEER_Prepare_For_Start(void*, void*, void*, uint32_t, const void* lbr_list, uint32_t, uint32_t, void* regcheck);
unsigned int VENEER_Prepare_For_Start_UNC(void*, void*, void* ecbs, uint32_t, uint32_t, uint32_t groups, uint32_t,
                                          void* regcheck);
unsigned int VENEER_Set_Up_Cpu_Mask(void*, uint32_t, uint32_t*, void*);
unsigned int VENEER_Get_Num_Of_VMs(void* record);
unsigned int VENEER_Get_Cpu_Map_Info(void* record);
unsigned int VENEER_Set_Event_Names(void* names, uint32_t, uint32_t, uint32_t, uint32_t, void*);
unsigned int VENEER_Init_PMU(uint64_t, uint32_t);
unsigned int VENEER_Start_Sampling(void);
unsigned int VENEER_Get_Time_Stamp(uint32_t n, uint64_t* out);
// info is a pointer to a pointer, so the caller passes the address of its own pointer variable,
// not a buffer.
unsigned int VENEER_Get_Thread_Info(uint32_t* count, void** info);
unsigned int VENEER_Get_Driver_State(uint32_t* state);
unsigned int VENEER_Pause_Sampling(uint32_t);
unsigned int VENEER_Resume_Sampling(uint32_t);
unsigned int VENEER_Pause_Sampling_Direct(uint32_t);
unsigned int VENEER_Resume_Sampling_Direct(uint32_t);
unsigned int VENEER_Flush_Sampling(void);
unsigned int VENEER_Flush_Sampling_Direct(uint32_t);
unsigned int VENEER_Switch_Groups(void);
unsigned int VENEER_Async_Stop_Sampling(uint32_t, uint32_t);
unsigned int VENEER_Async_Cancel_Sampling(uint32_t, uint32_t);
unsigned int VENEER_Stop_Sampling(uint32_t);
unsigned int VENEER_Check_Resume_Received(void);
unsigned int VENEER_Wait_for_IPC_Thread(void);
unsigned int VENEER_Wait_for_Timer_Thread(void);
void* VENEER_Get_CPU_Skew(uint32_t cores);
void* VENEER_Get_Freq(void);
void* VENEER_Get_Software_Info(uint32_t*);
unsigned int VENEER_Get_Number_Of_Samples(uint64_t* samples);
unsigned int VENEER_Get_Sample_Drop_Info(uint8_t* record);
unsigned int VENEER_Terminate(void);
unsigned int VENEER_Cleanup(void);
// The marker entries use signed int both as result and as argument, so a value returned here
// passes to VENEER_Mark_Sampling without a change of sign.
int VENEER_Create_Marker(const char* name);
int VENEER_Get_Marker_ID(const char* name);
unsigned int VENEER_Mark_Sampling(int);
unsigned int VENEER_Mark_Off_Sampling(int);
unsigned int VENEER_Reserve_PMU(void);
unsigned int VENEER_Release_PMU(void);
unsigned int VENEER_Control_Driver_Log(uint8_t* record);
unsigned int VENEER_Get_Driver_Log(uint8_t* buffer, uint32_t size);
unsigned int VENEER_Open_Driver_Target(const char* address, const char* port, const char*, uint32_t, uint32_t,
                                       void* record);
unsigned int VENEER_Close_Driver_Target(void*);
unsigned int VENEER_Set_OSID_Target(uint32_t index, uint32_t os_id);
unsigned int VENEER_Get_Block_Ctrl_C(void);
// The explicit void matters to C callers: before C23, empty parentheses would leave the arguments
// unchecked there.
unsigned int VENEER_Get_Callback_Table(void);
unsigned int VENEER_Get_Number_Of_Core_Counters(void);
unsigned int VENEER_Get_Platform_Topology(void);
unsigned int VENEER_Get_TSC_Freq(void);
unsigned int VENEER_Get_Uncore_Discovery_Tables(void);
unsigned int VENEER_Num_CPUs(void);
unsigned int VENEER_Read_ACPI_Info(void);
unsigned int VENEER_Read_MSR(void);
unsigned int VENEER_Read_SMBIOS_Info(void);
unsigned int VENEER_Set_Target_Pid_List(void);
unsigned int VENEER_Set_Target_Tid_List(void);
unsigned int VENEER_Set_Thread_Name(void);

#ifdef __cplusplus
}
#endif
