// An event library that says what the listing asked of it: the listing
// call and the release of what a listing leaves behind.
#include <cstdint>
#include <cstdio>

#include "kap_library_entries.h"

extern "C" {

unsigned int DLL_Show_Event_List(const char*, unsigned int, unsigned int device, const char*) {
    std::printf("listed device %u\n", device);
    return 0;
}

void DLL_Clean_Up_Globals(unsigned int count) { std::printf("globals of %u events released\n", count); }

}  // extern "C"
