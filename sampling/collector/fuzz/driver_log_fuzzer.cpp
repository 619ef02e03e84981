// Fuzz target: the driver-log decoder over arbitrary images (outside input:
// dump files and memory dumps). Output goes to /dev/null.
#include <cstddef>
#include <cstdint>
#include <cstdio>

extern "C" unsigned int KAP_DRIVER_LOG_decode_image(const uint8_t* image, size_t size);

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static FILE* s_sink = std::freopen("/dev/null", "w", stdout);
    (void)s_sink;
    KAP_DRIVER_LOG_decode_image(data, size);
    return 0;
}
