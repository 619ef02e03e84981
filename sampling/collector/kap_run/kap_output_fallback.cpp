// Stand-ins for the trace output until the generator is linked in: weak, so
// the generator's own definitions replace them.
#include "kap_output_seams.h"

#include <cstdio>

extern "C" {

// Gives each trace-output call a harmless answer, so that the program links and runs without the
// generator. The stream and marker calls report success with 0 and do nothing else, apart from
// set-up, which clears the caller's context pointer. Only the generator call reports failure. C
// linkage and the exact names matter, since the linker matches definitions by symbol name.
__attribute__((weak)) uint32_t WCLK_STREAM_Setup(uint32_t, uint32_t, wchar_t* const*, void*, void*,
                                                 WCLK_STREAM_CONTEXT** context) {
    if (context != nullptr) *context = nullptr;
    return 0;
}
__attribute__((weak)) uint32_t WCLK_STREAM_Stop(WCLK_STREAM_CONTEXT*) { return 0; }
__attribute__((weak)) uint32_t MARKER_Init(uint32_t, const char (*)[KAP_MARKER_NAME_SIZE]) { return 0; }
// The answer is an id, not a status: creation and lookup both give 1, so the two agree for the
// same name.
__attribute__((weak)) uint32_t MARKER_Create_Marker(const char*) { return 1; }
__attribute__((weak)) uint32_t MARKER_Mark(uint32_t, uint32_t, uint32_t, const uint64_t*) { return 0; }
__attribute__((weak)) uint32_t MARKER_Set_Thread_Name(const char*, uint32_t, const uint64_t*, uint64_t, uint64_t,
                                                      uint32_t) {
    return 0;
}
__attribute__((weak)) uint32_t MARKER_Get_Marker_ID(const char*) { return 1; }
__attribute__((weak)) void MARKER_Cleanup(void) {}
// This fails openly, with a message and the non-zero status 156, because a 0 would claim that a
// file was written.
__attribute__((weak)) uint32_t QD5GEN_Generate_File(const __OPTIONS*, const EVENT_CONFIG_NODE_S*,
                                                    EVENT_DESC_NODE_S* const*, uint32_t, uint32_t, int, uint32_t,
                                                    const int64_t*, void*, const char*, uint64_t, uint64_t, uint32_t,
                                                    const char*, uint64_t, const void*, const uint8_t*,
                                                    const uint64_t*, const void*, const char*, uint32_t, uint32_t,
                                                    const uint32_t*, const void*, uint32_t,
                                                    const DRV_FEATURE_INFO_NODE_S*) {
    std::fprintf(stderr, "Trace generation is not available in this build\n");
    return 156;
}
// Null means that there is no file name, and nothing to free.
__attribute__((weak)) wchar_t* QD5GEN_Create_Wallclock_File(const char*) { return nullptr; }
__attribute__((weak)) void QD5GEN_Clean_Up_Temp_Files(const char*, int, uint32_t) {}

}  // extern "C"
