// The nineteen record types of the record stream ("qv-bin" / "qv-text") and
// the variant over them. Fields given only by position are named f1, f2 ...
// after that position; nothing in this system assigns them a meaning.
#pragma once

#include <cstdint>
#include <string>
#include <variant>

#include "qvl_data_bundle.h"

// The zero defaults here and in the other records mean that a partly filled record still encodes
// to fixed values.
struct rec_header_t {
  char f1[8] = {};  // text, NUL-terminated when shorter than 8 bytes
  uint32_t f2 = 0;
};

struct rec_system_t {
  uint64_t f1 = 0;
  uint32_t f2 = 0;
  uint32_t f3 = 0;
  uint32_t f4 = 0;
  uint64_t f5 = 0;
  double f6 = 0.0;
  uint64_t f7 = 0;
};

// Brace initialisation fills fields by declaration order, so reordering them silently changes what
// existing initialisers mean.
struct rec_task_trace_t {
  uint64_t f1 = 0, f2 = 0, f3 = 0, f4 = 0, f5 = 0, f6 = 0, f7 = 0, f8 = 0, f9 = 0, f10 = 0;
  // f11 and f12 together fill eight bytes, so f13 follows without padding.
  uint32_t f11 = 0;
  uint32_t f12 = 0;
  uint64_t f13 = 0;
};
// 10 * 8 + 2 * 4 + 8 = 96. Adding or widening a field stops the build here. This is the size in
// memory; the binary form adds a type code in front.
static_assert(sizeof(rec_task_trace_t) == 96, "task-trace records are copied as 96-byte blocks");

struct rec_device_trace_t {
  uint64_t f1 = 0, f2 = 0, f3 = 0, f4 = 0, f5 = 0, f6 = 0, f7 = 0, f8 = 0, f9 = 0, f10 = 0, f11 = 0,
           f12 = 0, f13 = 0;
};

struct rec_region_trace_t {
  uint64_t f1 = 0, f2 = 0, f3 = 0, f4 = 0, f5 = 0, f6 = 0, f7 = 0;
  // A 32-bit field before a 64-bit one usually leaves four bytes of padding in memory, so sizeof
  // is not the encoded size.
  uint32_t f8 = 0;
  uint64_t f9 = 0;
};

struct rec_string_id_t {
  uint64_t id = 0;
  std::string text;
};

struct rec_domain_id_t {
  uint64_t id = 0;
  std::string name;
};

struct rec_metadata_t {
  uint64_t f1 = 0, f2 = 0, f3 = 0, f4 = 0;
  std::string f5;
};

struct rec_utc_t {
  // This and timeScale are 32 bits wide here but one byte in the binary form, where values outside
  // 0 to 255 are refused. The text form prints them in full.
  int32_t collectorType = 0;
  int32_t timeScale = 0;
  std::string name;
  std::string version;
  int64_t collectorId = 0;
  uint64_t frequencyHz = 0;
  uint64_t referenceTimeNs = 0;
  uint32_t deviceId = 0;
};

struct rec_etw_process_t {
  uint32_t processId = 0;
  uint32_t parentProcessId = 0;
  uint64_t startTimestamp = 0;
  uint64_t endTimestamp = 0;
  uint32_t exitCode = 0;
  std::string commandLine;
  std::string imageFileName;
};

struct rec_etw_thread_t {
  uint32_t processId = 0;
  uint32_t threadId = 0;
  uint64_t startTimestamp = 0;
  uint64_t endTimestamp = 0;
};

struct rec_etw_thread_cswitch_t {
  uint32_t newThreadId = 0;
  uint32_t oldThreadId = 0;
  // Signed, so negative priorities keep their sign in the text form.
  int8_t newPriority = 0;
  int8_t oldPriority = 0;
  uint64_t timestamp = 0;
};

struct rec_application_t {
  std::string collector;
  uint32_t collectorProcessId = 0;
  std::string workloadCommandLine;
  uint32_t workloadProcessId = 0;
  uint64_t workloadLaunchTimestamp = 0;
};

struct rec_caller_symbol_t {
  uint64_t callerIp = 0;
  uint64_t symbolId = 0;
};

struct rec_caller_module_t {
  uint64_t callerIp = 0;
  uint64_t moduleId = 0;
};

struct rec_device_trace_npu_graph_t {
  uint64_t taskNameId = 0;  // #1
  // f3 is encoded after endTimestamp, so the declared order is not the binary order.
  uint64_t f2 = 0, f3 = 0;
  uint64_t f4 = 0;  // in neither encoding
  uint64_t taskId = 0;  // #5
  uint64_t f6 = 0, f7 = 0, f8 = 0, f9 = 0, f10 = 0;
  uint64_t beginTimestamp = 0;  // #11
  uint64_t endTimestamp = 0;    // #12
  uint64_t f13 = 0, f14 = 0, f15 = 0;
  uint32_t f16 = 0;
  uint32_t f17 = 0;
  // Encoded as one byte and printed as a number.
  uint8_t isLayer = 0;  // #18
};

struct rec_callstack_frame_t {
  uint64_t instanceId = 0;
  uint32_t frameIndex = 0;
  // Written in the binary form only.
  uint32_t f3 = 0;
  uint64_t callerIp = 0;
};

using RecordVariant =
    std::variant<rec_header_t, rec_system_t, rec_task_trace_t, rec_device_trace_t, rec_region_trace_t,
                 rec_string_id_t, rec_domain_id_t, rec_metadata_t, rec_utc_t, rec_etw_process_t,
                 rec_etw_thread_t, rec_etw_thread_cswitch_t, rec_application_t, rec_caller_symbol_t,
                 rec_caller_module_t, rec_device_trace_npu_graph_t, rec_callstack_frame_t, MetricRecord,
                 MetricDescriptionRecord>;
