// Trace generation at the end of a sampling run: QD5GEN_Generate_File turns
// the run's temporary files into one `.qd7` trace (configuration records,
// the time-ordered sample stream 0, then appended uncore, marker, CPU-map,
// VM-switch and context-switch streams), publishes it by renaming a partial
// file onto the output name and deletes the temporary files on every path.
//
// Temporary files of a run, all named from the run's seed (the driver
// configuration's temporary-file prefix, a private per-run directory):
//   "<seed><cpu>.txt"          per-CPU samples: records that start with a u32
//                              descriptor index; the record's length is that
//                              descriptor's record size; u64 time stamp at 40;
//                              u32 identifiers at 28 and 32 (0xFFFFFFFF = none)
//   "<seed><cpu>_sideband.txt" per-CPU context switches: 40-byte records, u64
//                              time stamp at 8 (group mode / context-switch runs)
//   "<seed>.mod", "<seed>user.mod" (remote: "<seed>o<osid>_user.mod")
//                              module lists: KAP_MODULE_FILE_RECORD + path bytes
//   "<seed>user.mrk"           user markers (kap_markers.h)
//   "<seed>_wallclock.qd5"     wall-clock marker file (kap_markers.h)
//   "<seed><n>.unc"            per-package uncore samples (n = CPUs + package,
//                              else package), copied into "<seed>unc.txt"
//   "<seed>cmap.txt", "<seed>vmsw.txt"  VM trace records (32 / 40 bytes)
//   "<seed><cpu>.ipt", "<seed><cpu>.pif" processor trace (moved beside the output)
//   "<seed>events.txt", "<seed>events_unc.txt"  written here (event tables)
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <wchar.h>

#include "kap_options.h"
#include "kap_records.h"
#include "qdrw.h"

#ifdef __cplusplus
extern "C" {
#endif

// Result codes of the generator.
#define QD5GEN_E_NOTHING_TO_WRITE 53u  // no samples, or the sample merge failed
#define QD5GEN_E_PERF_SCRIPT 236u      // the perf-script file cannot be created or written
#define QD5GEN_E_ARRAY_TYPE 72u        // a system configuration array of the wrong type
#define QD5GEN_E_CPUID_SUBTYPE 73u     // an unsupported CPUID sub-type

// Sample-record ids of trigger descriptors.
#define QD5GEN_RECORD_CORE 224u
#define QD5GEN_RECORD_UNCORE 225u

// Driver version: byte 0 major, byte 1 minor, byte 2 patch.
typedef struct KAP_VERSION_NODE_S {
    uint32_t word;
} KAP_VERSION_NODE_S;

// Processor-trace set-up record (24 bytes, handed by value).
typedef struct __IPT_SETUP_INFO {
    uint32_t word0;  // byte 1 of the platform information
    uint32_t word4;
    uint32_t word8;
    uint32_t reserved12;
    uint64_t word16;
} __IPT_SETUP_INFO;

// Platform information (15,440 bytes) as far as the generator reads it.
typedef struct DRV_PLATFORM_INFO_NODE_S {
    uint64_t info;        // bits 8-15: frequency factor (0 = use the frequency record)
    uint64_t freq_index;  // index into the frequency table
    uint8_t byte16;
    uint8_t reserved17[7];
    uint64_t word24;
    uint8_t reserved32[15368];
    uint32_t system_word;  // byte 15400: the system record's third word
    uint8_t reserved15404[36];
} DRV_PLATFORM_INFO_NODE_S;

// Software information of the driver's machine (512 bytes): host and OS
// texts, and the memory configuration of server processors (cluster and
// memory modes; empty when the machine has none).
typedef struct KAP_SOFTWARE_INFO {
    uint8_t reserved0[64];
    char host_name[64];
    char address[64];
    char os_name[128];
    char os_version[64];
    char cluster_mode[64];
    char memory_mode[64];
} KAP_SOFTWARE_INFO;

// System configuration record of the driver stack (VENEER_Get_Sys_Config),
// read in place. Offsets count from the record start unless said otherwise.
typedef struct KAP_SYS_CONFIG_HEAD {
    uint64_t reserved0;
    uint64_t node_array_offset;  // node-array header
    uint8_t application16[16];   // copied into the application record
    uint64_t application32;
} KAP_SYS_CONFIG_HEAD;

// Array types and CPUID sub-types.
#define KAP_SYS_ARRAY_PER_CPU 1u
#define KAP_SYS_ARRAY_CPUID 3u
#define KAP_SYS_ARRAY_NODES 4u
#define KAP_CPUID_SUBTYPE_X86 1u
#define KAP_CPUID_SUBTYPE_OTHER 2u
#define KAP_CPUID_SUBTYPE_X86_EXT 5u

typedef struct KAP_SYS_ARRAY_HDR {  // 64 bytes
    uint32_t first_entry_offset;     // from this header
    uint32_t reserved4;
    uint64_t reserved8;
    uint64_t next_header_offset;     // nonzero: a further header exists
    uint8_t reserved24[28];
    uint32_t num_entries;
    uint32_t stride;
    uint16_t type;
    uint16_t sub_type;
} KAP_SYS_ARRAY_HDR;

typedef struct KAP_SYS_NODE_ENTRY {  // 40 bytes
    uint32_t reserved0;
    uint32_t value4;
    uint32_t num_cpus;
    uint32_t value12;
    uint64_t value16;
    uint64_t reserved24;
    uint64_t per_cpu_array_offset;  // from the record start
} KAP_SYS_NODE_ENTRY;

typedef struct KAP_SYS_PER_CPU_ENTRY {  // 104 bytes
    uint32_t cpu_number;
    uint32_t frequency;  // 0xFFFFFFFF = unknown
    uint32_t value8;
    uint32_t value12;
    uint64_t reserved16;
    uint64_t cpuid_array_offset;  // from the record start
    uint64_t value32;
    uint32_t own_cpu_number;
    uint32_t value44;
    uint64_t reserved48;
    uint64_t value56;
    uint32_t value64;
    uint32_t value68;
    uint8_t reserved72[32];
} KAP_SYS_PER_CPU_ENTRY;

typedef struct KAP_SYS_CPUID_ENTRY {  // 40 bytes
    uint32_t leaf;
    uint32_t reserved4[3];
    uint32_t regs[4];
    uint64_t reserved32;
} KAP_SYS_CPUID_ENTRY;

// Module-file record: this header, then the path bytes (record length in all).
typedef struct KAP_MODULE_FILE_RECORD {  // 80 bytes
    uint16_t length;
    uint16_t kind;     // bits 0-1: 3 = 64-bit addresses; bit 2: flag 0x4000
    uint16_t value4;
    uint16_t reserved6;
    uint32_t value8;
    uint32_t module_flags;
    uint64_t map_length;
    uint64_t load_address;
    uint32_t process_id;
    uint32_t value36;
    uint64_t value40;
    uint32_t reserved48;
    uint16_t path_length;
    uint16_t file_name_offset;  // 0 = not given
    uint32_t reserved56;
    uint32_t page_offset_high;
    uint64_t value64;
    uint32_t value72;
    uint32_t page_offset_low;
} KAP_MODULE_FILE_RECORD;

// What the generator needs of the run driver's session, set before each
// generation (a null context clears it: local run, one run, no application).
typedef struct QD5GEN_RUN_CONTEXT {
    float freq_multiplier;                 // the collector's frequency multiplier
    uint32_t num_runs;                     // entries of app_pid_list that count
    const uint64_t* app_pid_list;          // launched applications' process ids, or null
    const DRV_SETUP_INFO* drv_setup_info;  // null: no set-up information
    uint32_t remote_agent_known;           // a remote agent record exists
    uint32_t remote_os_id;                 // its operating-system id
} QD5GEN_RUN_CONTEXT;

void QD5GEN_Set_Run_Context(const QD5GEN_RUN_CONTEXT* context);

// Event descriptors: a descriptor's record size is its layout's running size;
// it is an uncore descriptor when its trigger description (the k-th type-31
// sample-record description for descriptor k) has record id 225.
//
// Writes the trace; 0, 53 (no samples / merge failed), 26 (memory, no
// output name), 236 (perf-script file) or the failing step's code. A failure
// leaves an earlier output file untouched; temporary files are always deleted.
uint32_t QD5GEN_Generate_File(const __OPTIONS* options, const EVENT_CONFIG_NODE_S* event_config,
                              EVENT_DESC_NODE_S* const* descriptors, uint32_t num_descriptors, uint32_t platform_id,
                              int num_cpus, uint32_t num_packages, const int64_t* cpu_skew, void* sys_config,
                              const char* seed, uint64_t start_time, uint64_t end_time, uint32_t duration_ticks,
                              const char* host_name, uint64_t num_samples,
                              const DRV_PLATFORM_INFO_NODE_S* platform_data, const uint8_t* cpu_mask,
                              const uint64_t* freq, const KAP_SOFTWARE_INFO* software_info, const char* output_file,
                              uint32_t group_mode, uint32_t add_uncore, const KAP_VERSION_NODE_S* driver_version,
                              __IPT_SETUP_INFO ipt_setup, uint32_t lpe_flag,
                              const DRV_FEATURE_INFO_NODE_S* feature_info);

// "<seed>_wallclock.qd5" as a new wide string (caller frees), or null.
wchar_t* QD5GEN_Create_Wallclock_File(const char* seed);
// Deletes every temporary file a run may have made, whatever it collected
// (the generator's flags are not asked); missing files are ignored. Builds
// no name on the heap: it removes them all when memory has run out too.
void QD5GEN_Clean_Up_Temp_Files(const char* seed, int num_cpus, uint32_t num_packages);
// UTF-8 to a new wide string (caller frees); null for null or when memory
// runs out.
wchar_t* QD5GEN_Convert_String(const char* text);
// Resets the generator's stream numbers and flags.
void QD5GEN_Cleanup(void);

// Sample and sideband merges (stream 0 and the context-switch stream).
typedef void (*MERGE_SAMPLES_CALLBACK)(const void* block, uint64_t bytes, uint32_t unused);
void MERGE_Set_Samples_Callback(MERGE_SAMPLES_CALLBACK callback);
// Number of records merged into stream 0; 0 = failure. Every "<seed><cpu>.txt"
// is deleted once at least one could be opened.
uint64_t MERGE_Sample_Files(uint32_t num_cpus, uint32_t largest_size, const char* seed, const int64_t* skews,
                            const uint32_t* record_sizes, const uint16_t* record_ids, uint32_t num_descriptors,
                            const uint8_t* cpu_mask, QDRW_HANDLE handle, uint32_t sideband,
                            uint32_t context_switch_support);
// 0, the failing QDRW_add_data code, or 26.
uint32_t MERGE_Sideband_Files(uint32_t num_cpus, const char* seed, const int64_t* skews, const uint8_t* cpu_mask,
                              uint32_t stream, QDRW_HANDLE handle);

#ifdef __cplusplus
}
static_assert(sizeof(KAP_VERSION_NODE_S) == 4, "driver version is 32 bits");
static_assert(sizeof(__IPT_SETUP_INFO) == 24, "processor-trace set-up record is 24 bytes");
static_assert(sizeof(DRV_PLATFORM_INFO_NODE_S) == 15440 && offsetof(DRV_PLATFORM_INFO_NODE_S, system_word) == 15400,
              "platform information layout");
static_assert(sizeof(KAP_SOFTWARE_INFO) == 512 && offsetof(KAP_SOFTWARE_INFO, address) == 128 &&
                  offsetof(KAP_SOFTWARE_INFO, os_name) == 192 && offsetof(KAP_SOFTWARE_INFO, os_version) == 320 &&
                  offsetof(KAP_SOFTWARE_INFO, cluster_mode) == 384 && offsetof(KAP_SOFTWARE_INFO, memory_mode) == 448,
              "software information layout");
static_assert(offsetof(KAP_SYS_CONFIG_HEAD, node_array_offset) == 8 &&
                  offsetof(KAP_SYS_CONFIG_HEAD, application32) == 32,
              "system configuration head");
static_assert(sizeof(KAP_SYS_ARRAY_HDR) == 64 && offsetof(KAP_SYS_ARRAY_HDR, next_header_offset) == 16 &&
                  offsetof(KAP_SYS_ARRAY_HDR, num_entries) == 52 && offsetof(KAP_SYS_ARRAY_HDR, type) == 60,
              "array header layout");
static_assert(sizeof(KAP_SYS_NODE_ENTRY) == 40 && offsetof(KAP_SYS_NODE_ENTRY, per_cpu_array_offset) == 32,
              "node entry layout");
static_assert(sizeof(KAP_SYS_PER_CPU_ENTRY) == 104 && offsetof(KAP_SYS_PER_CPU_ENTRY, cpuid_array_offset) == 24 &&
                  offsetof(KAP_SYS_PER_CPU_ENTRY, own_cpu_number) == 40 && offsetof(KAP_SYS_PER_CPU_ENTRY, value56) == 56 &&
                  offsetof(KAP_SYS_PER_CPU_ENTRY, value68) == 68,
              "per-CPU entry layout");
static_assert(sizeof(KAP_SYS_CPUID_ENTRY) == 40 && offsetof(KAP_SYS_CPUID_ENTRY, regs) == 16, "CPUID entry layout");
static_assert(sizeof(KAP_MODULE_FILE_RECORD) == 80 && offsetof(KAP_MODULE_FILE_RECORD, process_id) == 32 &&
                  offsetof(KAP_MODULE_FILE_RECORD, path_length) == 52 &&
                  offsetof(KAP_MODULE_FILE_RECORD, page_offset_high) == 60 &&
                  offsetof(KAP_MODULE_FILE_RECORD, value72) == 72,
              "module-file record layout");
#endif
