// Internal interfaces between the run machinery's units: the run driver,
// run preparation and end, the control thread and callbacks, platform
// information, listings and the driver-log tools.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "drv_config.h"
#include "kap_output_seams.h"
#include "kap_remote_agent.h"
#include "kap_session.h"
#include "kap_sys_info.h"

extern "C" {

// Callback-table entries.
unsigned int Process_Control_Thread(void* termination_handle);
unsigned int Process_Output_Thread(void);
void kap_common_Send_Status(uint32_t status);
unsigned int KAP_Wclk_Stream_Start(void);
unsigned int KAP_Wclk_Stream_Stop(void);
unsigned int KAP_Process_Output(uint32_t platform_id, uint32_t cores, EVENT_CONFIG_NODE_S* node, uint64_t start_time,
                                uint64_t end_time, uint32_t elapsed_ticks, const char* file_name, const char* seed);

}  // extern "C"

namespace kap {

// Run-control table entries.
unsigned int handleNonBlocking(void*);
unsigned int prepareEntry(void*);
unsigned int startEntry(void*);
unsigned int stopEntry(void*);
unsigned int pauseEntry(void*);
unsigned int resumeEntry(void*);
unsigned int cancelEntry(void*);
unsigned int markEntry(void*);
unsigned int markOffEntry(void*);
unsigned int flushEntry(void*);
void buildControlTable(KAP_CONTROL_OP (&table)[10]);

// Run driver and its state.
unsigned int kap_Handler(KAP_CONTROL_OP* table);
unsigned int kap_Open_Driver();
// The remote agent's OS entries to the driver layer and the checks of its
// flag byte (207 when the target's earlier capture lacks what is asked).
unsigned int kap_Check_Remote_Target();
unsigned int kap_Collect_Drv_Setup_Info(__dlsa_sampling_params* params);
// The event count handed to the driver: the first device's events and the
// second's (on a hybrid machine, its two core types).
uint32_t driverEventCount(const KAP_DEVICE_INFO* devices, uint32_t count);
void freeRunRecords();
void closeVeneer();

struct StartArgs {
    EVENT_CONFIG_NODE_S* node = nullptr;
    uint32_t platform_id = 0;
    uint32_t cores = 0;
    uint64_t start_time = 0;
    uint32_t start_tick = 0;
};
extern StartArgs g_start_op_args;
extern DRV_CONFIG drv_cfg;
extern void* sys_info_buf;
extern void* gen_per_cpu;
extern void* percpu_gen_array_hdr;
extern uint32_t* core_to_dev_map;
extern KAP_DRV_FEATURE_ENTRY* drv_feature_list;
extern uint32_t feature_list_size;
extern uint8_t platform_data[15440];
extern uint8_t freq_info[48];
extern uint8_t* cpu_info;
extern uint8_t* drv_topology;
// The PMT units' topology, kept for the platform report.
extern uint8_t pmt_topology_node[KAP_PMT_TOPOLOGY_SIZE];
// The platform's topology, detected for runs and kept for the reports.
extern uint8_t platform_topology_node[222968];
extern uint8_t platform_topology_prog_node[660264];
extern uint32_t num_targets;
extern wchar_t** wallclk_file_names;
extern WCLK_STREAM_CONTEXT* wallclk_handle;
extern uint8_t ipt_setup_info[24];
// Remote collection: the target's threads (48-byte records: u32 id at 0,
// name from byte 8, u32 id at 40), malloc'd by the driver layer.
extern uint32_t thread_count;
// Remote collection: the record the driver layer fills when it opens the
// target (KAP_REMOTE_AGENT).
constexpr size_t kRemoteAgentsSize = 5360;
extern uint8_t* remote_agents;
// The remote agent record, null outside remote collection.
const KAP_REMOTE_AGENT* remoteAgent();
extern uint8_t* thread_info;

// The launched application's failure to start (31), set by the control
// thread for the request's result; 0 while none failed.
extern std::atomic<unsigned int> g_app_launch_status;
// The application's handle and process id as the control thread publishes
// them to the driver layer's threads.
void publishApplication(uint64_t handle, int32_t process_id);
// The run's abnormal termination (1: cancelled): the driver layer's threads
// set it (kap_Set_Abnormal_Terminate, a cancel from another process) while
// the control thread and the run's end read it.
uint32_t abnormalTermination();

// Run preparation, start and end.
unsigned int kap_Prepare(KAP_DEVICE_INFO* devices, uint32_t count, const void** lbr_lists, uint32_t word,
                         uint32_t* cpus, void* topology, uint32_t topology_bytes, void* ipt_config);
unsigned int kap_Start(EVENT_CONFIG_NODE_S* node, uint32_t platform_id, uint32_t cores);
unsigned int kap_Finalize();
void kap_Terminate_Driver();

// Platform information.
unsigned int kap_Get_Platform_Information(__dlsa_sampling_params* params, uint32_t* processors, uint8_t** topology,
                                          KAP_DEVICE_LIST* devices, uint32_t cores);
void kap_common_Get_Uncore_Topology(KAP_DEVICE_INFO* devices, uint32_t count);
void kap_Free_Dev_Info_Data();
void kap_Clean_Up_Feature_List();
// Asks a loaded core library for its counters (fixed count, mask,
// general-purpose count, spare); nothing when an out is null.
void kap_Get_Counter_Info(uint64_t library, uint32_t* fixed, uint32_t* mask, uint32_t* gp, uint32_t* spare);
// A core type's fixed and general-purpose counters as its library gives them.
void kap_Set_Core_Type_Counters(uint64_t library, KAP_CORE_TYPE_INFO* type);
void freeSysInfo();
const char* displayName(const char* type_name);

// Listings and reports.
unsigned int kap_Print_Platform_Information(KAP_DEVICE_LIST* devices, __dlsa_sampling_params* params);
unsigned int kap_common_Print_Processor_Mapping();
// 41 when an event list names a PMU type no device has.
unsigned int kap_Show_Events_List(KAP_DEVICE_INFO* devices, uint32_t count, const char* base);

// Driver-log tools.
unsigned int dumpDriverLog();

// Serialises the requests of one process: 0 when the caller may go on, 22
// when another request of this process is in progress.
unsigned int enterRequest();
void leaveRequest();
extern uint32_t g_api_session;

// The collection of this process begins (a programmatic session, a request)
// and ends; claims nest.
void claimSession();
void releaseSession();
// 0 in the process a collection belongs to, or when none is alive; in a child
// forked while its parent's was, 22 after saying why on standard error.
unsigned int refuseInForkedChild();

}  // namespace kap

extern "C" {
unsigned int KAP_DRIVER_LOG_print_configuration(const uint8_t* record, int32_t silent);
unsigned int KAP_DRIVER_LOG_decode_entry_point(const char* path);
unsigned int KAP_DRIVER_LOG_extract_entry_point(const char* dump, const char* output);
// Decodes an image held in memory (the file decoder and the fuzz target).
unsigned int KAP_DRIVER_LOG_decode_image(const uint8_t* image, size_t size);
unsigned int COMMON_PARSER_Control_Driver_Log(uint32_t count, char** vector, __dlsa_sampling_params* params);
}
