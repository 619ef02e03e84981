// Version text; the build identifier comes from the build system.
#include "qvl_version.h"

#include "qvl.h"

#ifndef QVL_BUILD_ID
#define QVL_BUILD_ID "00000000"
#endif

namespace qv {

const char* VersionString() {
    static const char kText[] = "1.0.0-" QVL_BUILD_ID;
    return kText;
}

}  // namespace qv

extern "C" {

qv_result_t qvlGetVersion(uint32_t* major, uint32_t* minor, uint32_t* patch) {
    if (major == nullptr || minor == nullptr || patch == nullptr) {
        return 2;
    }
    *major = qv::kVersionMajor;
    *minor = qv::kVersionMinor;
    *patch = qv::kVersionPatch;
    return 0;
}

qv_result_t qvlGetVersionString(const char** version) {
    if (version == nullptr) {
        return 2;
    }
    *version = qv::VersionString();
    return 0;
}

}  // extern "C"
