// Driver configuration node of a sampling run: the temporary-file seed, the
// event count, the CPUs to sample and the mode flags the driver stack reads.
// One node per run, created by the collector and lent to the event libraries.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "kap_options.h"

#ifdef __cplusplus
extern "C" {
#endif

#define DRV_CONFIG_HEAD_SIZE 104u

// Flag-word bits.
#define DRV_CONFIG_FLAG_PAUSE_CAPABLE (1ull << 0)
#define DRV_CONFIG_FLAG_COUNTING_MODE (1ull << 1)
#define DRV_CONFIG_FLAG_VIRT_PHYS (1ull << 7)
#define DRV_CONFIG_FLAG_P_STATE (1ull << 8)
#define DRV_CONFIG_FLAG_CONTINUOUS (1ull << 9)
#define DRV_CONFIG_FLAG_PSTATE_MSRS (1ull << 10)
#define DRV_CONFIG_FLAG_PERF_EVENTS (1ull << 11)
#define DRV_CONFIG_FLAG_EBC (1ull << 12)
#define DRV_CONFIG_FLAG_TBC (1ull << 13)
#define DRV_CONFIG_FLAG_PEBS (1ull << 14)
#define DRV_CONFIG_FLAG_MIXED_EBC (1ull << 16)
#define DRV_CONFIG_FLAG_HYBRID (1ull << 17)
#define DRV_CONFIG_FLAG_AUTO_RMID (1ull << 18)
#define DRV_CONFIG_FLAG_CONTEXT_SWITCH (1ull << 20)
#define DRV_CONFIG_FLAG_RETIRE_LATENCY (1ull << 22)

typedef struct DRV_CONFIG_NODE {
    uint32_t size;
    uint16_t version;  // 1
    uint16_t reserved0;
    uint32_t num_events;
    uint8_t reserved1[8];
    uint32_t seed_length;  // with the terminator
    char* seed_name;       // points at the text behind the head
    uint8_t* cpu_mask;     // one byte per processor, 1 = sample it; null = no list
    uint64_t flags;
    uint64_t reserved48;
    uint32_t reserved56;
    uint32_t uncore_settings;  // low half read timer ms, high half multiplexing factor
    uint32_t p_state_value;
    uint32_t group_mode;
    uint32_t reserved72;
    uint32_t interrupt_read_mode;
    uint8_t reserved80[24];
    char seed_text[];  // NUL-terminated seed
} DRV_CONFIG_NODE;

typedef DRV_CONFIG_NODE* DRV_CONFIG;

DRV_CONFIG DRV_CONFIG_Create(const __RUN_OPTIONS* run_options);
void DRV_CONFIG_Set_Number_Events(unsigned int count);
void DRV_CONFIG_Set_Counting_Mode(unsigned int on);
void DRV_CONFIG_Set_Virt_Phys_Translation(unsigned int on);
void DRV_CONFIG_Set_P_State(unsigned int on);
void DRV_CONFIG_Set_Continuous_Profiling(unsigned int on);
void DRV_CONFIG_Set_Pstate_MSRs(unsigned int on);
void DRV_CONFIG_Enable_EBC(unsigned int on);
void DRV_CONFIG_Enable_TBC(unsigned int on);
void DRV_CONFIG_Set_Debug_Inject(void);
// 0, 26 (out of memory) or 56 (a CPU at or above cpu_count).
unsigned int DRV_CONFIG_Set_CPU_Mask(const char* list, unsigned int cpu_count);
void DRV_CONFIG_Release_Resources(void);
// The node of this unit (null before creation); the event libraries set it
// with the node the collector lends them.
DRV_CONFIG DRV_CONFIG_Get_Node(void);
void DRV_CONFIG_Set_Node(DRV_CONFIG node);

#ifdef __cplusplus
}
static_assert(offsetof(DRV_CONFIG_NODE, seed_name) == 24 && offsetof(DRV_CONFIG_NODE, flags) == 40 &&
                  offsetof(DRV_CONFIG_NODE, uncore_settings) == 60 && offsetof(DRV_CONFIG_NODE, interrupt_read_mode) == 76 &&
                  offsetof(DRV_CONFIG_NODE, seed_text) == DRV_CONFIG_HEAD_SIZE,
              "driver configuration node layout");
#endif
