// The log tag of the integrated-graphics state plug-in and its computations,
// and the notice both state kinds give when the machine has no graphics to read.
#pragma once

#include <cstdint>

extern const char* const c_igfxStatesString;

namespace igfx {

// Whether the MMIO base address of the settings can be read: 0 and all ones mean no graphics.
inline bool mmioBaseUsable(uint64_t base) { return base != 0 && base != 0xFFFFFFFFull && base != ~uint64_t{0}; }

// Logs `text` ("... is not available on this system.") at the fatal level and queues it for the report.
void noticeUnavailable(const char* text);

// Family 6 processors whose graphics registers need their own decoding.
constexpr unsigned c_modelPllMap = 0x37;
constexpr unsigned c_modelDividerA = 0x4A;
constexpr unsigned c_modelClockPort = 0x4C;
constexpr unsigned c_modelDividerB = 0x5A;

}  // namespace igfx
