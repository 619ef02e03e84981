// Session state of a sampling request and the collector's exported doors:
// the request dispatcher, the run-control operations, the driver-abstraction
// table and the programmatic interface. One session per process.
#pragma once

#include <stdint.h>

#include "kap_options.h"
#include "kap_records.h"

#ifdef __cplusplus
extern "C" {
#endif

#define KAP_VENEER_SLOTS 98u
#define KAP_CALLBACK_SLOTS 26u

typedef unsigned int (*KAP_CONTROL_OP)(void* word);

extern __OPTIONS* p_options;
extern char* log_filename;
extern char* app_name_and_path;
extern char* app_args;
extern char* host_name;
extern uint32_t remote_collection;
extern const char* pmu_version;
extern uint32_t run_state;
extern uint32_t abnormal_terminate;
extern uint32_t terminate_command;
extern uint64_t app_pid;
extern int32_t app_process_id;
extern uint32_t num_runs;
extern uint64_t* app_pid_list;
extern uint64_t kap_app_exit_status;

extern void** veneer_callback;
extern void* veneer_handle;
extern void* cf_callback_table[KAP_CALLBACK_SLOTS];

extern KAP_DEVICE_LIST* dev_info_data;
extern void* si;
extern uint32_t num_core_devs;
// Driver features and, per core device, its CPUID and perf-capability records.
extern DRV_FEATURE_INFO_NODE_S* drv_feature_info;
extern uint32_t num_packages;
extern uint32_t driver_version;
extern uint32_t kap_api_output_type;
extern uint32_t kap_api_output_type_qd7;

// Request doors.
unsigned int KAP_Common(__OPTIONS* options, const char* log_file, const char* application, const char* arguments,
                        const char* host, uint64_t* exit_status);
unsigned int KAP_Handler(__OPTIONS* options);
unsigned int KAP_Collector_Init(uint32_t driver_flag, int32_t reserve, __OPTIONS* options, const char* log_file,
                                const char* application, const char* arguments, const char* host);
unsigned int KAP_Collector_Finish(int32_t close_flag, int32_t reserve, __OPTIONS* options);
unsigned int KAP_Collector_Entry(KAP_CONTROL_OP* table, void* word, __OPTIONS* options);
unsigned int KAP_COMMON_Get_Run_State(void);
void KAP_COMMON_Set_Run_State(uint32_t state);
unsigned int KAP_Get_Num_Runs(void);
uint64_t kap_Get_App_Pid(void);
int64_t kap_Get_App_Process_Id(void);
uint32_t* kap_Set_Abnormal_Terminate(uint32_t abnormal, uint32_t command);
unsigned int kap_QIX_Reserve(void);
unsigned int kap_QIX_Release(void);
unsigned int kap_Control_Driver_Log(uint32_t quiet);
unsigned int kap_Check_Options_for_PCL(void);
void KAP_Print_Version(__dlsa_sampling_params* params);

// Driver-abstraction table.
unsigned int kap_Set_Up_Veneer_Callback_table(void);

// Programmatic interface. A collection belongs to the process that started it:
// a forked child's calls are refused with 22 while its parent's collection is
// alive, and its exit leaves the parent's trace and files alone. A child forked
// while another thread of its parent is inside one of these calls may call only
// async-signal-safe functions until it calls exec, and ends with _exit: its
// exit() or a return from main can wait for ever on a lock that thread held at
// the fork (the C library's exit-handler lock, taken while a library is loaded
// or unloaded or a first-use static is made), or crash in a destructor.
unsigned int KAPAPI_Initialize(void);
unsigned int KAPAPI_Parse(uint32_t argc, char** argv);
unsigned int KAPAPI_Prepare(void);
unsigned int KAPAPI_Start_Sampling(void);
unsigned int KAPAPI_Stop_Sampling(void);
unsigned int KAPAPI_Pause_Sampling(void);
unsigned int KAPAPI_Resume_Sampling(void);
unsigned int KAPAPI_Resume_After_Read(void);
unsigned int KAPAPI_Flush_Sampling(void);
unsigned int KAPAPI_Set_Output_Type(uint32_t bits);
unsigned int KAPAPI_Set_Output_Type_Flag(int32_t memory, uint32_t qd7);
unsigned int KAPAPI_Cleanup(void);
void* KAPAPI_Get_Feature_Info(void);
void* KAPAPI_Get_Sys_Info(void);
void* KAPAPI_Get_CPU_Skew(uint32_t cores);
const char* KAPAPI_Get_Seed_Name(void);
uint32_t KAPAPI_Get_Num_CPUs(void);
uint32_t KAPAPI_Get_Num_Packages(void);
EVENT_DESC_NODE_S** KAPAPI_Get_Descriptors(uint32_t* count);
uint32_t KAPAPI_Get_Event_Count(void);
unsigned int KAPAPI_Get_Number_Of_Core_Types(uint32_t* out);
unsigned int KAPAPI_Get_Event_Info(uint32_t index, char** name, uint32_t* global_index, uint32_t* sample_after);

#ifdef __cplusplus
}
#endif
