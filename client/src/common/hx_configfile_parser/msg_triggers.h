// Trigger and CPU helpers that collector plug-ins use on configured messages:
// the driver's when-type of a trigger name, the mask of a trigger set, and the
// numeric CPU choice of a message.
#pragma once

#include <cstdint>
#include <string>
#include <utility>

#include "framework/pw_set.h"

namespace pwr {

// (trigger name, when-type) rows: BEGIN 0, END 4, POLL 1, NOTIFIER 2, TRACEPOINT 3.
extern const std::pair<const char*, int> read_triggers[5];

// The when-type of a trigger name; 4 for every name without a row.
int getWhenTypeForTrigger(const std::string& name);
// OR of 1 << when-type over the set, low eight bits.
uint8_t getTriggerMask(const PWSet<std::string>& names);

constexpr uint32_t c_cpuAll = 0xFFFFFFFE;
constexpr uint32_t c_cpuAny = 0xFFFFFFFF;
constexpr uint32_t c_cpuInvalid = 0xFFFFFFFD;
// "ALL", "ANY", a CPU number, or c_cpuInvalid for anything else.
uint32_t getCPUMaskFromString(const std::string& text);

}  // namespace pwr
