// Options record of a sampling request: the request code, the run options
// and the sampling parameters that the run driver, the trace generator and
// the event libraries read. Built by KAP_PARSER_Parse_CLI from a command
// line, released by KAP_PARSER_Release. The layouts are exchanged with the
// event libraries and are fixed.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <wchar.h>

#ifdef __cplusplus
extern "C" {
#endif

// Request codes.
#define KAP_REQUEST_START 1u
#define KAP_REQUEST_STOP 2u
#define KAP_REQUEST_PAUSE 3u
#define KAP_REQUEST_RESUME 4u
#define KAP_REQUEST_HELP 5u
#define KAP_REQUEST_VERSION 6u
#define KAP_REQUEST_EVENT_LIST 7u
#define KAP_REQUEST_MARK 8u
#define KAP_REQUEST_MARK_OFF 9u
#define KAP_REQUEST_CANCEL 13u
#define KAP_REQUEST_DRY_RUN 16u
#define KAP_REQUEST_PMU_TYPES 26u
#define KAP_REQUEST_FLUSH 29u
#define KAP_REQUEST_ATYPELIST 30u
#define KAP_REQUEST_RESERVE 33u
#define KAP_REQUEST_RESERVE_BLOCKING 34u
#define KAP_REQUEST_RELEASE 35u
#define KAP_REQUEST_PLATFORM_LIST 36u
#define KAP_REQUEST_DUMP_DRIVER_LOG 38u
#define KAP_REQUEST_DECODE_DRIVER_LOG 39u
#define KAP_REQUEST_CONTROL_DRIVER_LOG 40u
#define KAP_REQUEST_EXTRACT_DRIVER_LOG 41u
#define KAP_REQUEST_PLATFORM_INFO 43u
#define KAP_REQUEST_DB_VERSION 45u

#define KAP_PATH_MAX 1024u
#define KAP_DRIVER_LOG_CONTROL_SIZE 296u

typedef struct KAP_EVENT_ENTRY {  // 56 bytes
    uint64_t value0;
    uint64_t value1;
    uint64_t value2;
    char* name;
    uint32_t found;
    int32_t group_id;
    uint32_t error_code;
    uint32_t count;          // devices that took the event
    uint64_t core_ordinal;   // all ones until a core device takes the event
} KAP_EVENT_ENTRY;

typedef struct KAP_EM_CONFIG {  // event multiplexing
    uint32_t word0;  // 1
    uint32_t word1;  // 1
    uint32_t word2;  // 2
    uint32_t word3;
    uint32_t time_slice;  // 50 unless dts or factor replaces it
    uint32_t word5;
    char* trigger;
} KAP_EM_CONFIG;

typedef struct __RUN_OPTIONS {
    uint32_t duration_ms;
    uint32_t sampling_delay_ms;
    uint32_t blocking;
    uint32_t rerun_on_count;
    char* command_line;
    char* options_line;
    char* program_name;
    char* relaunch_line;
    uint32_t num_cpus;
    uint32_t api_mode;
    // The run's temporary directory; the run driver fills it when empty.
    char temp_directory[KAP_PATH_MAX];
    // The background instance's arguments after its program's name, each
    // token as the parse took it (the command line's, then the options
    // file's) but the non-blocking and options-file options; ends with null.
    char** relaunch_arguments;
} __RUN_OPTIONS;

typedef struct __dlsa_sampling_params {
    uint32_t record_size;       // 896
    uint32_t event_entry_size;  // 56
    uint32_t start_paused;
    uint32_t reserved_one;      // 1, read outside the parser
    // The events' count, which the event libraries lower for a dropped
    // duplicate and raise for a trigger they add; the array itself ends with
    // an entry without a name.
    uint32_t num_events;
    KAP_EVENT_ENTRY* events;
    uint32_t num_requested_events;
    char* output_file;
    uint32_t counting_mode;
    char* cpu_mask;
    uint32_t experimental_options;
    KAP_EM_CONFIG* em_config;
    uint32_t no_bind;
    uint32_t verbose;
    uint32_t chipset_events_requested;
    uint32_t uncore_events_requested;
    double sample_after_multiplier;
    uint32_t privilege_mode;
    uint32_t output_mode;
    uint32_t target_pid;
    uint32_t* pid_list;
    uint32_t num_pids;
    uint32_t* tid_list;
    uint32_t num_tids;
    uint32_t event_based_counting;
    uint32_t time_based_counting;
    uint32_t tfactor;
    uint32_t use_perf_events;
    uint32_t full_pebs_capture;
    uint32_t adaptive_pebs;
    uint32_t adaptive_pebs_lbr;
    uint8_t num_adaptive_pebs_groups;
    char** adaptive_pebs_groups;
    uint32_t pebs_enabled;
    uint32_t lbr_enabled;
    uint32_t pstate_msrs;
    uint32_t core_device_flags;  // bit 0 copied into every core device configuration
    char* lbr_collector;
    uint32_t lbr_capture_mode;
    char* lbr_filter;
    char* pmu_type;
    uint32_t pmu_types_available;
    uint32_t pmu_types_units;
    uint32_t p_state;
    char* p_state_trigger;
    char* config_dir;
    char* base_dir;
    uint32_t multi_run;
    char* atypes_dir;
    char** atype_groups;
    uint32_t num_atype_groups;
    uint32_t atypelist_config;
    uint32_t atypelist_details;
    uint32_t atypelist_all;
    uint32_t continuous_profiling;
    uint32_t start_preparation_word;  // handed to the driver's start preparation
    uint32_t event_descriptions;
    uint32_t fallback_perfmon_version;
    char* marker_name;
    uint32_t dry_run;
    uint32_t presilicon;
    uint32_t driver_opened;
    char* help_topic;
    uint32_t multipebs_records;
    uint32_t platform_type;
    uint32_t virtual_counter;
    uint32_t experimental;
    uint16_t uncore_read_timer_ms;
    uint16_t uncore_multiplexing_factor;
    uint32_t hypervisor_info;
    uint32_t virt_phys_translation;
    uint32_t debug_dump;
    uint32_t run_count;
    uint32_t run_index;
    void* driver_log_control;
    char* driver_log_input;
    char* driver_log_output;
    char* target_ip;
    char* target_port;
    char* target_osid;
    uint32_t target_word;  // handed with the target texts when the driver target is opened
    uint32_t gen_collection_traces;
    uint8_t list_all_events;
    uint8_t precise_events;
    uint8_t latency_events;
    uint8_t list_event_modifiers;
    uint8_t all_lbr;  // 1 until an event carries "lbr"
    uint8_t allow_arch_events_in_vmm;
    uint8_t display_features;
    uint32_t driverless;
    uint32_t rdt_auto_rmid;
    uint8_t processor_trace;
    char* ipt_config;
    uint32_t separate_ipt_output;
    uint32_t combined_list;
    uint32_t event_multiplexing;
    uint32_t context_switch_trace;
    uint32_t perf_script;
    char* perf_script_options;
    uint32_t print_uncore_discovery;
    uint32_t num_default_events;
    KAP_EVENT_ENTRY* default_events;
    uint32_t num_retire_latency_events;
    uint32_t perf_capabilities;  // nonzero: the processors have a performance-capability record
    uint64_t lbr_filter_value;   // the LBR filter the core library set up
    uint32_t events_per_group;   // set by the core library's scheduler
    uint8_t reserved[332];
} __dlsa_sampling_params;

typedef struct __OPTIONS {
    uint32_t request;
    __RUN_OPTIONS run;
    __dlsa_sampling_params params;
} __OPTIONS;

// The process-wide driver-log control record.
extern uint8_t kap_driver_log_control[KAP_DRIVER_LOG_CONTROL_SIZE];

// 0 on success; *options is set on every return but an allocation failure.
unsigned int KAP_PARSER_Parse_CLI(unsigned int argc, char** argv, wchar_t** wide_argv, __OPTIONS** options,
                                  char** log_filename, char** app, char** app_args);
// 1 when the last parse answered 41 because its output file cannot be written
// (it has said so on the error stream, in one line), else 0.
unsigned int KAP_PARSER_Output_File_Refused(void);
unsigned int KAP_PARSER_Release(__OPTIONS** options);
// 0 when every element from 1 on may go with --db-version, else 41.
unsigned int COMMON_PARSER_DB_Version(unsigned int count, char** vector);

#ifdef __cplusplus
}
static_assert(sizeof(KAP_EVENT_ENTRY) == 56, "event entry is 56 bytes");
static_assert(sizeof(__dlsa_sampling_params) == 896, "sampling parameters are 896 bytes");
static_assert(offsetof(__dlsa_sampling_params, sample_after_multiplier) == 96, "sampling parameter layout");
static_assert(offsetof(__dlsa_sampling_params, uncore_read_timer_ms) == 384, "sampling parameter layout");
static_assert(offsetof(__dlsa_sampling_params, num_retire_latency_events) == 544, "sampling parameter layout");
#endif
