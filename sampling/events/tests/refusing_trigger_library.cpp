// An event library that judges every multiplexing trigger not valid yet
// names the trigger it would have used, and takes every event as it is:
// the interpreter's answer to such a library is tested with it.
#include <cstdint>

#include "drv_events.h"
#include "kap_library_entries.h"

extern "C" {

unsigned int DLL_Get_Num_Events_With_Option(const char*, const char*, uint32_t* count, const char*) {
    *count = 0;
    return 0;
}

unsigned int DLL_Get_Events_With_Option(const char*, const char*, uint32_t*, void*, const char*) { return 0; }

int DLL_Validate_EM_Trigger(const char*, const char*, const char** trigger, uint32_t* sampleAfter, const char*,
                            unsigned int) {
    static const char c_trigger[] = "CPU_CLK_UNHALTED.THREAD";
    *trigger = c_trigger;
    *sampleAfter = 2000003;
    return 0;
}

int DLL_Add_P_State_Events(const char*, char***, uint32_t*, const char*, unsigned int) { return 0; }

unsigned int DLL_Populate_Drv_Event(unsigned int, DRV_EVENTS*, const char*, void*, const char*, unsigned int) {
    return 0;
}

}  // extern "C"
