// One interpreted event (DRV_EVENTS, 416 bytes, exchanged with the event
// libraries) and the grammar that splits an event string "NAME:mod:mod..."
// into it.
#pragma once

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct DRV_EVENTS {
    char* name;
    char* event_string;  // canonical: the name and the kept modifiers as written
    int32_t group_id;
    int32_t library_word20;  // -1, the event library's
    int32_t library_word24;  // -1, the event library's
    int32_t event_select;    // -1 unless given
    int32_t sample_after;    // -1 unless given
    uint8_t reserved36[4];
    char* request;
    char* response;
    uint8_t named_trigger;
    uint8_t reserved57[3];
    uint32_t threshold;
    uint32_t reserved64;
    int32_t list_index;  // -1
    uint8_t reserved72[20];
    uint8_t precise;
    uint8_t precise_distribution;
    uint8_t multiplexing_group;
    uint8_t reserved95;
    uint32_t umask;  // all ones unless given
    uint8_t user_mode;  // yes/no fields: 1 yes, 255 no, 0 not given
    uint8_t os_mode;
    uint8_t edge;
    uint8_t pin_control;
    uint8_t interrupt;
    uint8_t enable;
    uint8_t invert;
    uint8_t reserved107;
    uint32_t counter_mask;  // all ones unless given
    uint8_t equal;          // 255 unless given
    uint8_t any_thread;
    uint8_t interrupt1;
    uint8_t v_flag;
    uint8_t reserved116[20];
    uint32_t counters;
    uint8_t reserved140[68];
    uint32_t port;  // all ones unless given
    uint8_t reserved212[19];
    uint8_t checkpoint;
    uint8_t transaction;
    uint8_t reserved233[3];
    uint32_t occupancy_edge;
    uint32_t occupancy_invert;
    uint32_t reserved244;
    uint32_t state;
    uint32_t link;
    uint32_t opcode;
    uint32_t node_id;
    uint32_t thread_id;  // bit 11 = given, bits 0-10 the id
    uint32_t non_coherent;
    uint32_t filter0;
    uint32_t filter1;
    uint32_t frequency;
    uint32_t cstate_debug;
    uint64_t tx_mask;
    uint64_t tx_match;
    uint64_t rx_mask;
    uint64_t rx_match;
    uint32_t msr_address;
    uint32_t msr_type;   // 4 unless given: 1 static, 2 free-running
    uint32_t msr_scope;  // 3 unless given: 3 thread, 2 module, 1 package
    uint8_t reserved332[16];
    uint32_t umask_ext;
    uint8_t reserved352[24];
    uint8_t perf_metrics;
    uint8_t reserved377[7];
    uint64_t offcore_msr_value;
    uint8_t lbr;
    uint8_t sample;
    uint16_t library_word394;  // 0xFFFF, the event library's
    uint8_t context_switch;
    uint8_t interrupt_read;
    uint8_t per_core;
    uint8_t reserved399;
    uint8_t default_event;
    uint8_t retire_latency;
    uint8_t reserved402[6];
    uint64_t populated;  // non-zero once the event library accepted the event
} DRV_EVENTS;

// Events carrying "retire_latency" in the short syntax.
extern uint32_t num_retire_latency_events;

// syntax_mode 1: short modifiers; 0 and 2: long modifiers. 0, 9 or 26.
unsigned int DRV_EVENT_Split_Event_String(unsigned int syntax_mode, DRV_EVENTS* record, const char* event_string,
                                          unsigned int perf_events, unsigned int platform_code);
// Sets the defaults every record starts from.
void DRV_EVENT_Set_Defaults(DRV_EVENTS* record);
DRV_EVENTS* DRV_EVENT_Create_Sub_Compound_Counter_Events(unsigned int count);
unsigned int DRV_EVENT_Rearrange_GroupID(DRV_EVENTS* records, unsigned int count, const int* removed_ids,
                                         unsigned int removed_count);
// Frees the texts a split gave the record.
void DRV_EVENT_Free_Strings(DRV_EVENTS* record);

// The same pointer, or a new malloc'd string naming the programmable clock event.
char* drv_event_Replace_Clock_Cycle_Event(char* event_string);
int drv_event_Check_If_Hex(const char* text);
uint8_t drv_event_Parse_Yes_No(const char* text);

#ifdef __cplusplus
}
static_assert(sizeof(DRV_EVENTS) == 416, "DRV_EVENTS is 416 bytes");
static_assert(offsetof(DRV_EVENTS, sample_after) == 32 && offsetof(DRV_EVENTS, request) == 40 &&
                  offsetof(DRV_EVENTS, threshold) == 60 && offsetof(DRV_EVENTS, list_index) == 68 &&
                  offsetof(DRV_EVENTS, precise) == 92 && offsetof(DRV_EVENTS, umask) == 96 &&
                  offsetof(DRV_EVENTS, counter_mask) == 108 && offsetof(DRV_EVENTS, equal) == 112 &&
                  offsetof(DRV_EVENTS, counters) == 136 && offsetof(DRV_EVENTS, port) == 208 &&
                  offsetof(DRV_EVENTS, checkpoint) == 231 && offsetof(DRV_EVENTS, occupancy_edge) == 236 &&
                  offsetof(DRV_EVENTS, state) == 248 && offsetof(DRV_EVENTS, thread_id) == 264 &&
                  offsetof(DRV_EVENTS, tx_mask) == 288 && offsetof(DRV_EVENTS, msr_address) == 320 &&
                  offsetof(DRV_EVENTS, umask_ext) == 348 && offsetof(DRV_EVENTS, perf_metrics) == 376 &&
                  offsetof(DRV_EVENTS, offcore_msr_value) == 384 && offsetof(DRV_EVENTS, lbr) == 392 &&
                  offsetof(DRV_EVENTS, library_word394) == 394 && offsetof(DRV_EVENTS, context_switch) == 396 &&
                  offsetof(DRV_EVENTS, default_event) == 400 && offsetof(DRV_EVENTS, populated) == 408,
              "DRV_EVENTS layout");
#endif
