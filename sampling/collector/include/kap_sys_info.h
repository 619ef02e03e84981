// Head of the system-information record `__sys_info` (336 bytes, followed by
// the core-type entries of kap_records.h) and the 40-byte driver feature
// entry. Shared by the collector, the common utility library and the trace
// generator, so the layout is fixed.
#pragma once

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define KAP_SYS_INFO_MAX_PACKAGES 16u

typedef struct KAP_SYS_INFO_HEAD_S {
    uint32_t processors;
    uint32_t online;
    uint8_t reserved8[56];
    uint64_t packages;
    uint32_t devices;
    uint8_t reserved76[20];
    uint64_t cores_per_package;
    uint8_t reserved104[32];
    uint64_t query30;
    uint32_t package_online[KAP_SYS_INFO_MAX_PACKAGES];
    char platform_name[16];
    float freq_multiplier;
    uint32_t reserved228;
    uint64_t ticks_per_usec;
    uint64_t freq_index;
    double* freq_table;
    uint32_t freq_table_length;
    uint32_t reserved260;
    double frequency;
    uint8_t reserved272[16];
    uint64_t query34;
    uint64_t query36_per_35;
    uint64_t query37;
    uint64_t query38;
    uint64_t query39;
    uint32_t lpe_core;
    uint32_t reserved332;
} KAP_SYS_INFO_HEAD_S;

// Driver feature entry (40 bytes); the name is owned by the entry.
typedef struct KAP_DRV_FEATURE_ENTRY {
    uint64_t id;
    char* name;
    uint64_t value_size;
    uint32_t zero;
    uint32_t scope;
    uint64_t default_value;
} KAP_DRV_FEATURE_ENTRY;

// One block of the driver-version feature map (1,336 bytes).
#define KAP_FEATURE_SLOTS 33u
#define KAP_FEATURE_BLOCKS 28u

typedef struct KAP_FEATURE_SLOT {
    uint64_t id;
    const char* name;
    uint64_t value_size;
    uint32_t zero;
    uint32_t scope;
    uint64_t default_value;
} KAP_FEATURE_SLOT;

typedef struct KAP_FEATURE_BLOCK {
    uint32_t driver_version;  // byte 0 major, byte 1 minor, byte 2 patch
    uint32_t zero;
    uint64_t reserved;
    KAP_FEATURE_SLOT slots[KAP_FEATURE_SLOTS];
} KAP_FEATURE_BLOCK;

// The collector's exported map (the last block is all zero).
extern const KAP_FEATURE_BLOCK drv_ver_to_feature_map[KAP_FEATURE_BLOCKS];

#ifdef __cplusplus
}
static_assert(sizeof(KAP_SYS_INFO_HEAD_S) == 336, "system-information head is 336 bytes");
static_assert(offsetof(KAP_SYS_INFO_HEAD_S, packages) == 64 && offsetof(KAP_SYS_INFO_HEAD_S, devices) == 72 &&
                  offsetof(KAP_SYS_INFO_HEAD_S, cores_per_package) == 96 &&
                  offsetof(KAP_SYS_INFO_HEAD_S, query30) == 136 && offsetof(KAP_SYS_INFO_HEAD_S, package_online) == 144 &&
                  offsetof(KAP_SYS_INFO_HEAD_S, platform_name) == 208 &&
                  offsetof(KAP_SYS_INFO_HEAD_S, freq_multiplier) == 224 &&
                  offsetof(KAP_SYS_INFO_HEAD_S, ticks_per_usec) == 232 && offsetof(KAP_SYS_INFO_HEAD_S, freq_index) == 240 &&
                  offsetof(KAP_SYS_INFO_HEAD_S, freq_table) == 248 && offsetof(KAP_SYS_INFO_HEAD_S, frequency) == 264 &&
                  offsetof(KAP_SYS_INFO_HEAD_S, query34) == 288 && offsetof(KAP_SYS_INFO_HEAD_S, query36_per_35) == 296 &&
                  offsetof(KAP_SYS_INFO_HEAD_S, query37) == 304 && offsetof(KAP_SYS_INFO_HEAD_S, lpe_core) == 328,
              "system-information head layout");
static_assert(sizeof(KAP_DRV_FEATURE_ENTRY) == 40, "feature entry is 40 bytes");
static_assert(sizeof(KAP_FEATURE_BLOCK) == 1336, "feature-map block is 1,336 bytes");
#endif
