// Sample-record descriptions and event tables of a sampling run: the event
// libraries describe their events, registers, groups and sample layout
// through the collector's callback table; the trace generator reads them
// back and writes the event files. One set of module state per process.
#pragma once

#include <stdint.h>
#include <stdio.h>

#include "qdrw.h"

#ifdef __cplusplus
extern "C" {
#endif

// List elements: kind and stream.
#define QD5_ELEMENT_EVENT_NAME 1u
// Element kinds, field types and trigger sub-types are separate number spaces that overlap: 1 is
// both an event name here and a raw field among the types. Compare a value only with constants of
// its own family.
#define QD5_ELEMENT_TEXT 2u
#define QD5_ELEMENT_REGISTER 3u
#define QD5_ELEMENT_SAMPLE_DESCRIPTION 4u
#define QD5_ELEMENT_EVENT_GROUP 5u
#define QD5_STREAM_CORE 1u
#define QD5_STREAM_UNCORE 2u

// The payload pointer is untyped, so kind has to be checked before data is cast. On a 64-bit build
// the trailing 32-bit size is followed by 4 bytes of padding, making an element 24 bytes.
typedef struct QD5_LIST_ELEMENT {
    uint32_t kind;
    uint32_t stream;
    void* data;
    uint32_t size;
} QD5_LIST_ELEMENT;

// Field types and the sub-types of the fixed heads.
#define QD5_TYPE_RAW 1u
#define QD5_TYPE_TIME_STAMP 7u
#define QD5_TYPE_BRANCH 12u
#define QD5_TYPE_PEBS 20u
#define QD5_TYPE_PEBS_MEMORY 26u
// The trace generator pairs the k-th description of this type with descriptor k. Trigger
// descriptions therefore have to be added in descriptor order, one per descriptor, or later
// descriptors take the wrong record id.
#define QD5_TYPE_TRIGGER 31u
#define QD5_TYPE_PSTATE 36u
#define QD5_TYPE_PERF_METRICS 37u
// The core and uncore values equal QD5GEN_RECORD_CORE and QD5GEN_RECORD_UNCORE in qd5gen.h, and
// the generator recognises an uncore descriptor by record id 225. Change both headers together.
#define QD5_TRIGGER_CORE 224u
#define QD5_TRIGGER_UNCORE 225u
#define QD5_TRIGGER_INTREAD 400u

// Sample layout of one device, advanced by the builders (owned by the
// event library).
typedef struct QD5_SAMPLE_LAYOUT {
    // An 8-byte field added at size 40 takes bytes 40 to 47 and leaves size at 48. The final value
    // becomes the descriptor's record size, which the generator uses to step from one sample to
    // the next, so it must match what is really written per sample.
    uint32_t size;  // running size: where the next field goes
    uint32_t pebs_start;
    uint32_t pebs_size;
    uint32_t branch_start;
    uint32_t latency_start;
    uint32_t latency_size;
    uint32_t eventing_ip_offset;
    uint32_t hle_offset;
    uint32_t callstack_start;
    uint32_t callstack_depth;
    uint32_t pstate_start;
    uint32_t pebs_tsc_offset;
    uint32_t perfmetrics_start;
    uint32_t perfmetrics_count;
    // Adaptive PEBS groups: basic, memory, registers, XMM, LBR, counters.
    uint16_t apebs_start[6];
    // Indexed by the QD5_GROUP_ constants, in parallel with apebs_start. Both arrays hold 16-bit
    // values while the running size has 32 bits, so a group can start no later than byte 65,535 of
    // the sample.
    uint16_t apebs_size[6];
    // Architectural PEBS groups: head, memory, registers, extended, LBR, counters.
    uint16_t arch_pebs_start[6];
    // Uses the same six positions as the adaptive arrays, though two mean something else here:
    // index 0 is the head instead of the basic group, and index 3 the extended registers instead
    // of XMM.
    uint16_t arch_pebs_size[6];
} QD5_SAMPLE_LAYOUT;

// The values are array indexes, so their order is part of the layout. There is no count
// enumerator: a seventh group also needs the four arrays of six above enlarged by hand.
enum { QD5_GROUP_BASIC, QD5_GROUP_MEMORY, QD5_GROUP_REGISTERS, QD5_GROUP_XMM, QD5_GROUP_LBR, QD5_GROUP_COUNTERS };

// The device capability facts the builders read.
typedef struct QD5_DEVICE_CAPS {
    // Test single bits, not the whole number: a device with PEBS, load latency and eventing IP has
    // at least 0x1 + 0x10 + 0x80 = 0x91 set.
    uint64_t capabilities;      // bit 0 PEBS, 4 load latency, 7 eventing IP, ...
    uint8_t num_perf_metrics;
    uint8_t num_lbr_entries;
} QD5_DEVICE_CAPS;

// LBR register list (808 bytes): slot 0 is empty, slots 1.. are registers.
typedef struct QD5_LBR_SLOT {
    uint16_t kind;  // 1 from, 2 to, 3 info, 4-6 the three control registers
    uint16_t index;
    uint32_t reg;
} QD5_LBR_SLOT;

// The 808 bytes are two 32-bit words plus 100 slots of 8 bytes each.
typedef struct QD5_LBR_LIST {
    uint32_t size;       // 808
    // Because the empty slot 0 is counted, a walk over the registers runs from 1 to num_slots - 1.
    // For example, 32 from/to/info triples and three control registers need 1 + 96 + 3 = 100
    // slots, which exactly fills the array.
    uint32_t num_slots;  // slots in use, slot 0 included
    QD5_LBR_SLOT slots[100];
} QD5_LBR_LIST;

// Event files.
typedef struct QD5_EVENTS_HEADER {
    uint32_t event_count;
    uint32_t one;
    uint8_t reserved[8];
} QD5_EVENTS_HEADER;

// Texts are referred to by offset and length instead of being stored inline, which keeps each
// entry at 64 bytes. Note the order: the second text's pair comes before the event code, the first
// text's pair after it.
typedef struct QD5_EVENT_INFO {
    uint32_t name_offset;
    uint32_t name_length;
    uint32_t second_text_offset;
    uint32_t second_text_length;
    uint32_t event_code;
    uint32_t first_text_offset;
    uint32_t first_text_length;
    uint32_t one;
    uint32_t value32;
    uint32_t register_offset;
    uint32_t flags;
    uint32_t value_kind;  // 2023 with a 64-bit value, else 2024
    // Twelve 32-bit words end at byte 48. These 5 bytes and the three single bytes after them
    // bring value64 to byte 56, its natural alignment, so the compiler inserts no padding of its
    // own.
    uint8_t reserved[5];
    uint8_t value8_plus_one;
    uint8_t device_class;  // 2 uncore, 1 core
    uint8_t reserved2;
    // Read together with value_kind, which tells whether the entry carries a 64-bit value.
    uint64_t value64;
} QD5_EVENT_INFO;

// Four 32-bit words put value at byte 16, so the 24 bytes contain no padding.
typedef struct QD5_REG_INFO {
    uint32_t last_argument;
    uint32_t field2;
    uint32_t zero;
    uint32_t field48;
    uint64_t value;
} QD5_REG_INFO;

// Register entries of the event libraries are 136 bytes each.
#define QD5_REGISTER_ENTRY_SIZE 136u

// An in-memory record: it holds pointers, so its size and offsets vary with the pointer width,
// unlike the event-file structures whose sizes are asserted at the end of this header.
typedef struct QD5_EVENT_DETAIL {
    uint32_t device_offset;
    uint32_t event_offset;
    char* event_name;
    uint32_t value;
    uint32_t slot_index;
    uint32_t last_device_offset;
    uint32_t creation_value;
    uint32_t value_a;
    uint32_t value_b;
    uint32_t* device_event_offsets;
    uint32_t group_number;
    uint32_t value_c;
    uint32_t num_devices;
    uint32_t* device_ids;
    uint32_t device_kind;
} QD5_EVENT_DETAIL;

// Descriptions (sample-record fields).
QD5_LIST_ELEMENT* QD5_UTIL_Add_Sample_Record_Information(uint32_t offset, uint32_t size, uint32_t type,
                                                         uint32_t sub_type, uint64_t value, uint8_t flag);
QD5_LIST_ELEMENT* QD5_UTIL_Add_Sample_Record_Information_Name(uint32_t offset, uint32_t size, uint32_t type,
                                                              uint32_t sub_type, uint64_t value, uint8_t flag,
                                                              const char* name);
// Takes no offset, unlike the two functions above; the caller names a trigger by index instead. It
// also returns a number, not a list element.
uint32_t QD5_UTIL_Append_To_Trigger_Sample_Record_Information(uint32_t size, uint32_t type, uint32_t sub_type,
                                                              uint64_t value, uint8_t flag, const char* name,
                                                              uint32_t trigger_index);
void QD5_UTIL_Reset_Trigger_Desc_Type(void);
// No cursor is passed, so the position lives in the module state shared by the whole process.
// Finish one walk before restarting another, since a restart moves the position for both.
QDRW_DATA_DESC_ENTRY* QD5_UTIL_Get_Next_Samp_Rec_Info(uint32_t restart);
void QD5_UTIL_Initialize_Legacy_Sample_Record(uint8_t interrupt_read);
void QD5_UTIL_Initialize_Uncore_Sample_Record(void);
// The builders share one layout and each continues from its running size, so the order of the
// calls decides the order of the parts in the sample.
void QD5_UTIL_Add_PEBS_Info(QD5_SAMPLE_LAYOUT* layout, const QD5_DEVICE_CAPS* caps);
void QD5_UTIL_Add_Adaptive_PEBS_Latency_Info(QD5_SAMPLE_LAYOUT* layout);
// The switches come as registers, memory, counters, branches, which is not the order of the group
// constants, where memory precedes registers. All four are uint8_t, so swapped arguments still
// compile. The basic and XMM groups have no switch of their own here.
void QD5_UTIL_Add_Adaptive_PEBS_Info(QD5_SAMPLE_LAYOUT* layout, const QD5_DEVICE_CAPS* caps, uint32_t enabled,
                                     uint8_t registers, uint8_t memory, uint8_t counters, uint8_t branches,
                                     const uint8_t* device_flags, uint32_t general_counters, uint32_t fixed_counters);
void QD5_UTIL_Add_Arch_PEBS_Info(QD5_SAMPLE_LAYOUT* layout, const QD5_DEVICE_CAPS* caps, uint32_t enabled,
                                 uint8_t branches, uint64_t value, uint32_t general_counters, uint32_t fixed_counters,
                                 uint8_t data_source);
void QD5_UTIL_Add_LBR_Info(QD5_SAMPLE_LAYOUT* layout, const QD5_LBR_LIST* lbr, uint32_t enabled);
void QD5_UTIL_Add_Arch_LBR_Info(QD5_SAMPLE_LAYOUT* layout, const QD5_LBR_LIST* lbr, uint32_t enabled);
void QD5_UTIL_Add_Callstack_Info(QD5_SAMPLE_LAYOUT* layout, uint32_t depth, uint32_t enabled);
void QD5_UTIL_Add_P_State_Info(QD5_SAMPLE_LAYOUT* layout, uint32_t enabled);
void QD5_UTIL_Add_Perfmetrics_Info(QD5_SAMPLE_LAYOUT* layout, const QD5_DEVICE_CAPS* caps);

// Event tables.
uint32_t QD5_UTIL_Pop_Count(uint32_t value);
uint32_t QD5_UTIL_Allocate_QD5_Event_Data(uint32_t core_events, uint32_t uncore_events);
uint32_t QD5_UTIL_Initialize_QD5_Data(uint32_t mode, uint32_t core_events, uint32_t uncore_events,
                                      uint32_t uncore_stream);
// The first text is passed before the second, the reverse of their positions in QD5_EVENT_INFO.
// Name and texts share one type, so the compiler cannot notice a mix-up.
void QD5_UTIL_Update_QD5_Event_Info(uint32_t mode, const char* event_name, const char* first_text,
                                    const char* second_text, uint32_t event_code, uint64_t value64, uint32_t value32,
                                    uint32_t value8, uint8_t flag, uint32_t uncore);
// The table is untyped, so its entries are reached by byte stride: with QD5_REGISTER_ENTRY_SIZE of
// 136, entry 2 starts at byte 272.
void QD5_UTIL_Add_Reg_Event_Info(uint32_t mode, const void* register_table, uint32_t index_a, uint32_t index_b,
                                 uint64_t value, uint32_t flag, uint32_t uncore, uint32_t last_argument);
// Here the event count precedes the group number, while the update functions below take the group
// number first and then the slot.
void QD5_UTIL_Allocate_Event_Group_Name_Info(uint32_t mode, uint32_t event_count, uint32_t group_number);
void QD5_UTIL_Update_Event_Group_Name_Info(uint32_t mode, uint32_t group_number, uint32_t slot,
                                           const char* event_name, uint32_t device_offset, uint32_t event_offset,
                                           uint32_t creation_value, uint32_t array_length, uint32_t device_kind);
// The answer comes back through scheduled, as the function itself returns nothing. The event name
// leads here, ahead of mode and group number.
void QD5_UTIL_Is_Event_Scheduled_for_Group(const char* event_name, uint32_t mode, uint32_t group_number,
                                           uint32_t* scheduled);
// Not the short form with extra arguments at the end: value comes before device_offset, and
// event_offset moves behind value_b. Nearly all parameters are uint32_t, so check the positions
// when converting a call.
void QD5_UTIL_Update_Event_Group_Name_Info_With_Event_Details(uint32_t mode, uint32_t group_number, uint32_t slot,
                                                              const char* event_name, uint32_t value,
                                                              uint32_t device_offset, uint32_t device_id,
                                                              uint32_t value_a, uint32_t value_b,
                                                              uint32_t event_offset, uint32_t value_c,
                                                              uint32_t device_kind);
void QD5_UTIL_Add_Additional_Events(uint32_t count, uint32_t uncore);
void QD5_UTIL_Allocate_PMU_Metric_Names(uint32_t mode);
const char* QD5_UTIL_Get_PMU_Metric_Name(uint32_t index);
void QD5_UTIL_Set_Num_PMU_Metrics(uint32_t mode, const QD5_DEVICE_CAPS* caps);
uint32_t QD5_UTIL_Get_Num_PMU_Metrics(void);

uint32_t QD5_UTIL_Get_Num_Events(uint32_t uncore);
// Core and uncore events go out through separate writers; the generator keeps them in two
// temporary files, one for each.
uint32_t QD5_UTIL_Write_Events_QD5(FILE* stream);
uint32_t QD5_UTIL_Write_Events_QD5_UNC(FILE* stream);
const char* QD5_UTIL_Get_Event_Names(uint32_t restart);
uint32_t QD5_UTIL_Get_Max_Events_From_Group(void);
// The caller holds the cursor, in contrast to QD5_UTIL_Get_Event_Names, whose position is kept by
// the module.
uint32_t QD5_UTIL_Get_Num_Active_Events_From_Group(uint32_t group_number, void** cursor);
uint32_t QD5_UTIL_Get_Max_Num_Groups(void);
uint32_t QD5_UTIL_Get_Event_Details(uint32_t group_number, uint32_t slot, void** cursor, QD5_EVENT_DETAIL* out);
void QD5_UTIL_Prepare_Event_Detail_list(uint32_t group_count);
uint32_t QD5_UTIL_Find_Event_From_Group(const void* flat_list, const QD5_EVENT_DETAIL* record);
uint32_t QD5_UTIL_Find_Event(const char* event_name);
// The group is signed here although group numbers are unsigned elsewhere in this header, so values
// above 0x7FFFFFFF do not carry over. The offset is delivered through out, apart from the return
// value.
uint32_t QD5_UTIL_Resolve_Device_Event_Offset(const char* event_name, uint32_t device_id, uint32_t* out,
                                              int32_t group);
const char* QD5_UTIL_Resolve_Device_Event_Name(uint32_t n, uint32_t device_id, uint32_t counting);
void QD5_UTIL_Set_Driverless_Mode(uint32_t flag);
void QD5_UTIL_Set_ORLA_Output_Format(uint32_t value);
// The size comes before the buffer, the opposite of strftime.
void QD5_UTIL_Get_Date(uint32_t size, char* buffer);
void QD5_UTIL_Cleanup(void);

// The 28 collector functions handed to every event library, in slot order.
typedef struct callback_table {
    // Event libraries find each function by its position, so the order is a binary interface.
    // Moving a member redirects calls in libraries built against the old order, even when
    // everything here still compiles.
    uint32_t (*pop_count)(uint32_t);
    uint32_t (*allocate_event_data)(uint32_t, uint32_t);
    uint32_t (*initialize_data)(uint32_t, uint32_t, uint32_t, uint32_t);
    void (*initialize_legacy_sample_record)(uint8_t);
    void (*initialize_uncore_sample_record)(void);
    QD5_LIST_ELEMENT* (*add_sample_record_information)(uint32_t, uint32_t, uint32_t, uint32_t, uint64_t, uint8_t);
    void (*update_event_info)(uint32_t, const char*, const char*, const char*, uint32_t, uint64_t, uint32_t,
                              uint32_t, uint8_t, uint32_t);
    void (*add_reg_event_info)(uint32_t, const void*, uint32_t, uint32_t, uint64_t, uint32_t, uint32_t, uint32_t);
    void (*allocate_event_group_name_info)(uint32_t, uint32_t, uint32_t);
    void (*update_event_group_name_info)(uint32_t, uint32_t, uint32_t, const char*, uint32_t, uint32_t, uint32_t,
                                         uint32_t, uint32_t);
    void (*is_event_scheduled_for_group)(const char*, uint32_t, uint32_t, uint32_t*);
    void (*update_event_group_name_info_with_event_details)(uint32_t, uint32_t, uint32_t, const char*, uint32_t,
                                                            uint32_t, uint32_t, uint32_t, uint32_t, uint32_t,
                                                            uint32_t, uint32_t);
    // The named variant sits seven slots after the unnamed one, so the table does not follow the
    // order of the declarations above.
    QD5_LIST_ELEMENT* (*add_sample_record_information_name)(uint32_t, uint32_t, uint32_t, uint32_t, uint64_t, uint8_t,
                                                            const char*);
    void (*add_additional_events)(uint32_t, uint32_t);
    void (*add_pebs_info)(QD5_SAMPLE_LAYOUT*, const QD5_DEVICE_CAPS*);
    void (*add_adaptive_pebs_info)(QD5_SAMPLE_LAYOUT*, const QD5_DEVICE_CAPS*, uint32_t, uint8_t, uint8_t, uint8_t,
                                   uint8_t, const uint8_t*, uint32_t, uint32_t);
    void (*add_adaptive_pebs_latency_info)(QD5_SAMPLE_LAYOUT*);
    void (*add_lbr_info)(QD5_SAMPLE_LAYOUT*, const QD5_LBR_LIST*, uint32_t);
    void (*add_callstack_info)(QD5_SAMPLE_LAYOUT*, uint32_t, uint32_t);
    void (*add_p_state_info)(QD5_SAMPLE_LAYOUT*, uint32_t);
    void (*add_perfmetrics_info)(QD5_SAMPLE_LAYOUT*, const QD5_DEVICE_CAPS*);
    void (*allocate_pmu_metric_names)(uint32_t);
    const char* (*get_pmu_metric_name)(uint32_t);
    uint32_t (*append_to_trigger_sample_record_information)(uint32_t, uint32_t, uint32_t, uint64_t, uint8_t,
                                                            const char*, uint32_t);
    void (*set_num_pmu_metrics)(uint32_t, const QD5_DEVICE_CAPS*);
    uint32_t (*get_num_pmu_metrics)(void);
    // Has the same signature as add_lbr_info. If the two pointers were exchanged while filling the
    // table, neither the types nor the size check would show it.
    void (*add_arch_lbr_info)(QD5_SAMPLE_LAYOUT*, const QD5_LBR_LIST*, uint32_t);
    void (*add_arch_pebs_info)(QD5_SAMPLE_LAYOUT*, const QD5_DEVICE_CAPS*, uint32_t, uint8_t, uint64_t, uint32_t,
                               uint32_t, uint8_t);
} callback_table;

// The table filled in slot order.
const callback_table* QD5_UTIL_Get_Callback_Table(void);

#ifdef __cplusplus
}
// These checks are compiled only as C++. A C source including this header gets no layout check, so
// a changed structure has to be built in a C++ source as well.
static_assert(sizeof(QD5_LBR_LIST) == 808, "LBR list is 808 bytes");
static_assert(sizeof(QD5_EVENTS_HEADER) == 16, "event-file header is 16 bytes");
static_assert(sizeof(QD5_EVENT_INFO) == 64, "event-information entry is 64 bytes");
static_assert(sizeof(QD5_REG_INFO) == 24, "register information is 24 bytes");
// Expressed in pointer sizes, so it holds for 32-bit and 64-bit builds (112 and 224 bytes). It
// proves the number of slots, not their order.
static_assert(sizeof(callback_table) == 28 * sizeof(void*), "callback table has 28 slots");
#endif
