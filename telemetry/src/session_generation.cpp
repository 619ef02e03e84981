// Process-wide session generation counter, starting at 1 and wrapping at 2^32.
#include "session_generation.h"

#include <atomic>
#include <cstring>

namespace qv {

namespace {
std::atomic<uint32_t> g_session_generation{1};
}  // namespace

uint32_t CurrentSessionGeneration() {
    return g_session_generation.load();
}

void BumpSessionGeneration() {
    g_session_generation.fetch_add(1);
}

void StampBundleHeader(_qvlDataBundle* bundle) {
    if (bundle == nullptr) {
        return;
    }
    std::memcpy(bundle->magic, "BDVQ", sizeof(bundle->magic));
    bundle->generation = CurrentSessionGeneration();
}

}  // namespace qv
