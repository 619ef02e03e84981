// Decoding and extraction of driver-log images are not part of this build
// yet: the commands answer 156 (request not supported) with a message.
#include <cstdio>

#include "kap_run_internal.h"

extern "C" unsigned int KAP_DRIVER_LOG_decode_entry_point(const char*) {
    std::fprintf(stderr, "Decoding driver logs is not supported by this build.\n");
    return 156;
}

extern "C" unsigned int KAP_DRIVER_LOG_extract_entry_point(const char*, const char*) {
    std::fprintf(stderr, "Extracting driver logs is not supported by this build.\n");
    return 156;
}
