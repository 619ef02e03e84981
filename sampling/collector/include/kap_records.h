// System records the collector lends to the event libraries and the
// sampling driver: the device record, the driver's set-up information, the
// per-device configuration records, the core-type entries of the system
// information record and the processor facts the event libraries read
// (CPUID and performance-capability records). They cross library
// boundaries, so every layout is fixed and little-endian.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "qd5_util.h"

#ifdef __cplusplus
extern "C" {
#endif

// Device kinds.
#define KAP_DEVICE_CORE 0u
#define KAP_DEVICE_UNCORE 1u
#define KAP_DEVICE_CHIPSET 2u
#define KAP_DEVICE_PMT 3u
#define KAP_DEVICE_DROPPED 5u

struct DRV_EVENTS;

typedef struct KAP_DEVICE_INFO {  // 224 bytes
    char* library_name;
    uint64_t library_handle;
    void* owned16;
    char* type_name;
    char* descriptor;  // platform name: the prefix of the event database files
    uint32_t kind;
    uint32_t platform_id;
    uint32_t dispatch_id;
    uint32_t reserved52;
    void** ecbs;
    void* event_config;  // EVENT_CONFIG_NODE_S
    void* dev_config;    // DEV_CONFIG
    void* unc_config;    // DEV_UNC_CONFIG
    uint32_t group_count;
    uint32_t group_word;
    struct DRV_EVENTS* events;
    uint32_t event_count;
    uint32_t first_event_index;
    uint32_t ecb_size;  // set by the event library
    uint32_t reserved116;
    uint32_t package_count;
    uint32_t unit_count;
    uint32_t unit_type;
    uint32_t core_type;
    uint32_t instance_count;  // uncore instances of the platform
    uint32_t platform_flags;  // bit 0: cut the platform name at '_' for analysis-type files
    uint32_t reserved144;
    uint32_t second_type_word;
    char* description;
    uint8_t reserved160[64];
} KAP_DEVICE_INFO;

// The device list of the platform-identification library.
typedef struct KAP_DEVICE_LIST {
    KAP_DEVICE_INFO* devices;
    uint32_t count;
    uint32_t reserved;
} KAP_DEVICE_LIST;

// DRV_SETUP_INFO: the first word's bits.
typedef struct DRV_SETUP_INFO {  // 32 bytes
    uint64_t bits;
    uint32_t vmm_version;
    uint8_t reserved[20];
} DRV_SETUP_INFO;

#define DRV_SETUP_NMI_MODE (1ull << 0)
#define DRV_SETUP_VMM_MODE (1ull << 1)
#define DRV_SETUP_VMM_VENDOR_SHIFT 2u
#define DRV_SETUP_VMM_GUEST_VM (1ull << 10)
#define DRV_SETUP_PEBS_ACCESSIBLE (1ull << 11)
#define DRV_SETUP_MATRIX_INACCESSIBLE (1ull << 13)
#define DRV_SETUP_PEBS_IGNORED_BY_PTI (1ull << 16)
#define DRV_SETUP_CORE_EVENT_MUX_UNAVAILABLE (1ull << 17)
#define DRV_SETUP_SCHED_SWITCH_HOOK_UNAVAILABLE (1ull << 28)

static inline uint32_t DRV_SETUP_Vmm_Vendor(const DRV_SETUP_INFO* info) {
    return (uint32_t)((info->bits >> DRV_SETUP_VMM_VENDOR_SHIFT) & 0xFFu);
}

typedef struct EVENT_CONFIG_NODE_S {  // 144 bytes
    uint32_t core_groups;
    uint32_t em_mode;
    uint32_t em_value;
    uint32_t trigger_event_id;
    uint64_t word16;  // 48
    uint32_t gp_counters;
    uint32_t fixed_counters;
    uint32_t zero32;
    uint8_t reserved36[36];
    uint32_t uncore_groups;
    uint32_t reserved76;
    uint32_t word80;
    uint8_t reserved84[60];
} EVENT_CONFIG_NODE_S;

// DEV_CONFIG flag-word bits.
#define DEV_CONFIG_FULL_PEBS (1ull << 0)
#define DEV_CONFIG_LBR (1ull << 1)
#define DEV_CONFIG_CALLSTACK (1ull << 2)
#define DEV_CONFIG_CALLSTACK_ALL (1ull << 3)
#define DEV_CONFIG_LATENCY (1ull << 4)
#define DEV_CONFIG_PEBS_7 (1ull << 7)
#define DEV_CONFIG_IMPLICIT_LBR (1ull << 9)
#define DEV_CONFIG_NOT_IMPLICIT_LBR (1ull << 10)
#define DEV_CONFIG_PEBS_11 (1ull << 11)
#define DEV_CONFIG_PERF_METRICS (1ull << 12)
#define DEV_CONFIG_PEBS_LBR_17 (1ull << 17)
#define DEV_CONFIG_PEBS_FIXED (1ull << 18)
#define DEV_CONFIG_ARCH_LBR (1ull << 20)
#define DEV_CONFIG_CAPTURE_GROUPS (1ull << 22)
#define DEV_CONFIG_APEBS_MEM (1ull << 23)
#define DEV_CONFIG_APEBS_GPR (1ull << 24)
#define DEV_CONFIG_APEBS_LBR (1ull << 30)
#define DEV_CONFIG_APEBS_CSS (1ull << 31)

#define DEV_CONFIG_MAX_GROUPS 999u

typedef struct DEV_CONFIG {  // 4,088 bytes (core devices)
    uint32_t word0;
    uint32_t dispatch_id;   // 12
    uint32_t pebs_mode;     // PEBS record type; 9 for architectural PEBS
    uint32_t pebs_records;  // multi-PEBS record count
    uint32_t ebc_group_offset;  // event-based counting: offset of the "Group ID" field in a group's record
    uint32_t gp_counters;
    uint32_t reserved24;
    uint32_t core_type;
    uint64_t flags;
    uint8_t lbr_depth;
    uint8_t pmu_metrics;
    uint8_t apebs_gpr;  // copied from the sampling parameters' capture groups
    uint8_t apebs_mem;
    uint8_t apebs_css;
    uint8_t reserved45[3];
    uint32_t group_offsets[DEV_CONFIG_MAX_GROUPS];  // per group, accumulated data offsets
    uint8_t reserved4044[8];
    uint32_t event_count;
    uint16_t device_index;
    uint16_t reserved4058;
    uint32_t second_type_word;
    uint8_t reserved4064[24];
} DEV_CONFIG;

typedef struct DEV_UNC_CONFIG {  // 4,048 bytes (uncore devices)
    uint32_t word0;
    uint32_t dispatch_id;  // 100
    uint32_t reserved8[3];
    uint32_t event_count;
    uint32_t counter_value;  // the device state's counter value
    uint32_t group_offsets[DEV_CONFIG_MAX_GROUPS];
    uint16_t device_index;
    uint16_t unit_count;
    uint32_t interrupt_read;
    uint8_t reserved4032[16];
} DEV_UNC_CONFIG;

// Uncore topology scan (VENEER_Get_Uncore_Topology): one 9,128-byte entry
// per unit type, 64 entries (30 for drivers before
// "topology.update_max_devices.30to64"). The event library of an uncore
// device claims a free entry for its units before the scan; the driver
// answers how many units of that kind each package holds.
#define KAP_UNCORE_TOPOLOGY_ENTRY_SIZE 9128u
#define KAP_UNCORE_TOPOLOGY_ENTRIES 64u
#define KAP_UNCORE_TOPOLOGY_OLD_ENTRIES 30u
#define KAP_PMT_TOPOLOGY_SIZE 39176u

typedef struct KAP_UNCORE_TOPOLOGY_ENTRY {
    uint32_t requested;  // set by the library: this entry asks for a scan
    uint32_t platform_id;
    char pmu_name[32];   // the unit kind, as the library names its PMU
    uint32_t scanned;    // set by the driver: the entry was looked at
    uint32_t units;      // set by the driver: units of the kind per package
    uint8_t reserved48[KAP_UNCORE_TOPOLOGY_ENTRY_SIZE - 48];
} KAP_UNCORE_TOPOLOGY_ENTRY;

// Core-type entry of the system information record (`__sys_info`).
#define KAP_SYS_INFO_HEAD 336u
#define KAP_SYS_INFO_ENTRY 142872u
#define KAP_SYS_INFO_TYPES 64u
#define KAP_SYS_INFO_SIZE (KAP_SYS_INFO_HEAD + KAP_SYS_INFO_ENTRY * KAP_SYS_INFO_TYPES)

typedef struct KAP_CORE_TYPE_INFO {
    uint32_t core_type;  // 0 on a machine of one core type
    uint32_t reserved4;
    char* display_name;
    char* description;
    uint32_t reserved24;
    uint32_t processors;
    uint32_t online;
    uint32_t all_events;
    uint8_t reserved40[16];
    uint32_t gp_counters;
    uint32_t reserved60[3];
    uint64_t fixed_counters;
    uint64_t gp_mask;
    uint64_t fixed_mask;
    uint64_t cores_per_package;
    uint64_t threads_per_core;
    uint8_t platform_byte;
    uint8_t reserved113[7];
    uint64_t platform_word;
    uint64_t arch_events;
    uint64_t arch_events_missing;
    uint32_t skip_counter_query;
    uint32_t arch_perfmon_version;
} KAP_CORE_TYPE_INFO;

static inline KAP_CORE_TYPE_INFO* KAP_Sys_Info_Core_Type(void* sys_info, uint32_t type) {
    return (KAP_CORE_TYPE_INFO*)((uint8_t*)sys_info + KAP_SYS_INFO_HEAD + (size_t)KAP_SYS_INFO_ENTRY * type);
}

// Names of fixed counters 0-9 of a core type (1,024 bytes each, from byte
// 17,816 of its entry).
#define KAP_FIXED_COUNTER_NAMES 10u
#define KAP_FIXED_COUNTER_NAME_SIZE 1024u
#define KAP_SYS_INFO_FIXED_NAMES 17816u

static inline char* KAP_Sys_Info_Fixed_Counter_Name(void* sys_info, uint32_t type, uint32_t index) {
    return (char*)KAP_Sys_Info_Core_Type(sys_info, type) + KAP_SYS_INFO_FIXED_NAMES +
           (size_t)KAP_FIXED_COUNTER_NAME_SIZE * index;
}

// CPUID-information record of one core type (64-bit words).
#define KAP_CPUID_WORDS 48u
#define KAP_CPUID_PROCESSOR_TRACE 18u
#define KAP_CPUID_ARCH_PEBS 20u        // non-zero: architectural PEBS
#define KAP_CPUID_PEBS_COUNTERS 21u    // bit g: counter g may take the PEBS-with-counters bit
#define KAP_CPUID_FIXED_COUNTERS 22u   // bit n: fixed counter n present
#define KAP_CPUID_LBR_DEPTHS 23u       // byte k non-zero: depth 8(k+1) supported
#define KAP_CPUID_PEBS_GROUPS 24u      // KAP_PEBS_GROUP_* bits
#define KAP_CPUID_LBR_INFO 25u         // non-zero: LBR information records
#define KAP_CPUID_LBRS 34u             // non-zero: architectural LBRs on

#define KAP_PEBS_GROUP_GPR (1ull << 0)
#define KAP_PEBS_GROUP_XMM (1ull << 1)
#define KAP_PEBS_GROUP_YMMH (1ull << 2)
#define KAP_PEBS_GROUP_EGPR (1ull << 3)
#define KAP_PEBS_GROUP_OPMASK (1ull << 4)
#define KAP_PEBS_GROUP_ZMMH (1ull << 5)
#define KAP_PEBS_GROUP_HI16ZMM (1ull << 6)
#define KAP_PEBS_GROUP_MEM (1ull << 7)
#define KAP_PEBS_GROUP_CSS (1ull << 8)

typedef struct KAP_CPUID_INFO {
    uint64_t words[KAP_CPUID_WORDS];
} KAP_CPUID_INFO;

// Performance-capability record: the capability register's value.
#define KAP_PERF_CAP_LBR_FORMAT 0x3Full
#define KAP_PERF_CAP_PERF_METRICS (1ull << 15)
#define KAP_PERF_CAP_PEBS_OUTPUT (1ull << 16)

typedef struct KAP_PERF_CAPAB_INFO {
    uint64_t value;
    uint64_t reserved[7];
} KAP_PERF_CAPAB_INFO;

// Driver feature information: the collector's set-up copy and the
// per-core-type arrays of CPUID and capability records.
typedef struct DRV_FEATURE_INFO_NODE_S {
    uint8_t reserved0[1288];
    DRV_SETUP_INFO setup;
    KAP_CPUID_INFO* cpuid;               // byte 1320
    KAP_PERF_CAPAB_INFO* perf_capab;     // byte 1328
} DRV_FEATURE_INFO_NODE_S;

// Processor-trace capability record and configuration.
#define KAP_IPT_CAP_CR3_FILTER (1u << 0)
#define KAP_IPT_CAP_CYCLE_ACCURATE (1u << 1)
#define KAP_IPT_CAP_MTC (1u << 2)
#define KAP_IPT_CAP_PTWRITE (1u << 3)
#define KAP_IPT_CAP_POWER_EVENTS (1u << 4)
#define KAP_IPT_CAP_TOPA (1u << 5)

typedef struct KAP_IPT_CAPS {
    uint32_t flags;
} KAP_IPT_CAPS;

typedef struct KAP_IPT_CONFIG {  // 48 bytes
    uint64_t options;
    uint64_t buffer;
    uint64_t cr3;
    uint64_t reserved[3];
} KAP_IPT_CONFIG;

// Topology read area: two register reads and their values.
#define KAP_TOPO_MAX_VALUES 64u

typedef struct KAP_TOPO_READ {
    uint32_t reg;
    uint32_t valid;
    uint64_t mask;
} KAP_TOPO_READ;

typedef struct KAP_TOPO_AREA {
    uint32_t count;
    uint32_t kind;
    KAP_TOPO_READ reads[2];
    uint32_t value_count;
    uint32_t reserved;
    uint64_t values[KAP_TOPO_MAX_VALUES];
} KAP_TOPO_AREA;

// The topology node whose 32-bit words from 1302 on receive the per-core-count
// table.
#define KAP_TOPO_NODE_SIZE 222968u

typedef struct KAP_TOPO_RECORD {
    KAP_TOPO_AREA base;
    KAP_TOPO_AREA extended;
} KAP_TOPO_RECORD;

// The work record of event programming: per group, the first result column
// and the next output-event index (two 4,000-byte tables the collector zeroes
// and otherwise leaves alone), then what an event-monitor caller (output
// mode 1) keeps across the devices it programs: the data offset of each
// group's output rows, the output row being programmed, whether each group
// writes a row of its own, the bytes of one output row in a group's data
// (core) and the units and rows of an uncore value.
#define KAP_GROUP_TABLE_SIZE 1000u

typedef struct KAP_GROUP_TABLE {
    uint32_t first_column[KAP_GROUP_TABLE_SIZE];
    uint32_t next_index[KAP_GROUP_TABLE_SIZE];
    uint32_t offsets[KAP_GROUP_TABLE_SIZE];
    uint32_t current_row;
    uint32_t output_group;  // non-zero: group g writes row current_row + g
    uint32_t stride;
    uint32_t units;  // uncore units per event; 0: the device's
    uint32_t rows;   // uncore rows per unit value; 0: 1
} KAP_GROUP_TABLE;

// Event-monitor output buffer description (output mode 1): a value at
// (row, column) lies at row x row_size + column x value_size. Uncore values
// take one column per unit of the system, or per unit of a package
// (units_per_package columns) when per_package is set.
typedef struct KAP_EM_BUFFER_DESC {
    uint32_t row_size;
    uint32_t value_size;
    uint32_t per_package;
    uint32_t units_per_package;
} KAP_EM_BUFFER_DESC;

// Event-descriptor record (108 bytes): the sample record of one descriptor.
typedef struct EVENT_DESC_NODE_S {
    uint32_t sample_record_id;
    QD5_SAMPLE_LAYOUT layout;
} EVENT_DESC_NODE_S;

#ifdef __cplusplus
}
static_assert(sizeof(KAP_DEVICE_INFO) == 224, "device record is 224 bytes");
static_assert(sizeof(KAP_UNCORE_TOPOLOGY_ENTRY) == KAP_UNCORE_TOPOLOGY_ENTRY_SIZE, "uncore topology entry");
static_assert(offsetof(KAP_DEVICE_INFO, kind) == 40 && offsetof(KAP_DEVICE_INFO, ecbs) == 56 &&
                  offsetof(KAP_DEVICE_INFO, dev_config) == 72 && offsetof(KAP_DEVICE_INFO, group_count) == 88 &&
                  offsetof(KAP_DEVICE_INFO, events) == 96 && offsetof(KAP_DEVICE_INFO, event_count) == 104 &&
                  offsetof(KAP_DEVICE_INFO, unit_count) == 124 && offsetof(KAP_DEVICE_INFO, core_type) == 132 &&
                  offsetof(KAP_DEVICE_INFO, second_type_word) == 148 && offsetof(KAP_DEVICE_INFO, description) == 152,
              "device record layout");
static_assert(sizeof(DRV_SETUP_INFO) == 32, "set-up information is 32 bytes");
static_assert(sizeof(EVENT_CONFIG_NODE_S) == 144 && offsetof(EVENT_CONFIG_NODE_S, uncore_groups) == 72 &&
                  offsetof(EVENT_CONFIG_NODE_S, word80) == 80,
              "event configuration node layout");
static_assert(sizeof(DEV_CONFIG) == 4088 && offsetof(DEV_CONFIG, flags) == 32 &&
                  offsetof(DEV_CONFIG, event_count) == 4052 && offsetof(DEV_CONFIG, device_index) == 4056 &&
                  offsetof(DEV_CONFIG, second_type_word) == 4060,
              "DEV_CONFIG layout");
static_assert(sizeof(DEV_UNC_CONFIG) == 4048 && offsetof(DEV_UNC_CONFIG, event_count) == 20 &&
                  offsetof(DEV_UNC_CONFIG, device_index) == 4024 && offsetof(DEV_UNC_CONFIG, interrupt_read) == 4028,
              "DEV_UNC_CONFIG layout");
static_assert(offsetof(KAP_CORE_TYPE_INFO, gp_counters) == 56 && offsetof(KAP_CORE_TYPE_INFO, fixed_counters) == 72 &&
                  offsetof(KAP_CORE_TYPE_INFO, gp_mask) == 80 && offsetof(KAP_CORE_TYPE_INFO, cores_per_package) == 96 &&
                  offsetof(KAP_CORE_TYPE_INFO, skip_counter_query) == 144,
              "core-type entry layout");
static_assert(offsetof(DRV_FEATURE_INFO_NODE_S, cpuid) == 1320 && offsetof(DRV_FEATURE_INFO_NODE_S, perf_capab) == 1328,
              "feature information layout");
static_assert(sizeof(KAP_IPT_CONFIG) == 48, "processor-trace configuration is 48 bytes");
static_assert(sizeof(EVENT_DESC_NODE_S) == 108, "event descriptor is 108 bytes");
static_assert(offsetof(KAP_GROUP_TABLE, offsets) == 8000, "the two group tables come first");
#endif
