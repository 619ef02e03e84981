// Release number and build identifier of the library.
#pragma once

#include <cstdint>

namespace qv {

constexpr uint32_t kVersionMajor = 1;
constexpr uint32_t kVersionMinor = 0;
constexpr uint32_t kVersionPatch = 0;

// "1.0.0-" followed by the eight lower-case hex digits of the build.
const char* VersionString();

}  // namespace qv
