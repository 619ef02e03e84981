/*
 * Returns text fixed at compile time; a build may define the version and reference macros to
 * replace the defaults.
 */
#include "system/engine_build_info.h"

#ifndef HX_ENGINE_VERSION
#define HX_ENGINE_VERSION "2025.6.1"
#endif
#ifndef HX_BUILD_REF
#define HX_BUILD_REF ""
#endif

namespace pwr {

const char* engineVersionText() { return HX_ENGINE_VERSION; }
const char* engineBuildDate() { return __DATE__; }
const char* engineBuildRef() { return HX_BUILD_REF; }

}  // namespace pwr
