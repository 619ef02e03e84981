// The driver's when-types of the triggers at which the user-space collectors
// (file, dumpsys, constant) pass on their configured operations.
#pragma once

namespace kit {

constexpr int c_triggerBegin = 0;
constexpr int c_triggerPoll = 1;
constexpr int c_triggerEnd = 4;

}  // namespace kit
