// Sample and sideband merges.
#include "qd5gen_state.h"

namespace {
MERGE_SAMPLES_CALLBACK s_samplesCallback = nullptr;
}

extern "C" {

void MERGE_Set_Samples_Callback(MERGE_SAMPLES_CALLBACK callback) { s_samplesCallback = callback; }

uint64_t MERGE_Sample_Files(uint32_t, uint32_t, const char*, const int64_t*, const uint32_t*, const uint16_t*,
                            uint32_t, const uint8_t*, QDRW_HANDLE, uint32_t, uint32_t) {
    return 0;
}

uint32_t MERGE_Sideband_Files(uint32_t, const char*, const int64_t*, const uint8_t*, uint32_t, QDRW_HANDLE) {
    return 0;
}

}  // extern "C"
