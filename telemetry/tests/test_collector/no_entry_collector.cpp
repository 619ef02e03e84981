// Plug-in of the test suite that exports FreeCollectorAPIHandle but not
// GetCollectorAPIHandle, and counts how often the former is called.
#include <atomic>
#include <cstdint>

#include "collector_api.h"

namespace {
std::atomic<int32_t> g_frees{0};
}  // namespace

extern "C" void FreeCollectorAPIHandle() {
    ++g_frees;
}

extern "C" __attribute__((visibility("default"))) int32_t qvtestFreeCount(void) {
    return g_frees.load();
}
