// The log tag of the integrated-graphics state plug-in and its computations.
#pragma once

extern const char* const c_igfxStatesString;

namespace igfx {

// Family 6 processors whose graphics registers need their own decoding.
constexpr unsigned c_modelPllMap = 0x37;
constexpr unsigned c_modelDividerA = 0x4A;
constexpr unsigned c_modelClockPort = 0x4C;
constexpr unsigned c_modelDividerB = 0x5A;

}  // namespace igfx
