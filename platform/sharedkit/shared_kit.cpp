// Driver feature registry of the common utility library stand-in.
#include "shared_kit.h"

#include <chrono>
#include <cstdio>
#include <set>
#include <string>

#include "kap_options.h"
#include "process_owned.h"

namespace {

std::set<std::string>& features() {
    static process_end::LibraryStatic<std::set<std::string>> s_features;
    return *s_features;
}

}  // namespace

extern "C" int SHARED_KIT_Is_Drv_Feature_Available(const char* name) {
    return name != nullptr && features().count(name) != 0 ? 1 : 0;
}

extern "C" void SHARED_KIT_Set_Drv_Features(const char* const* names, unsigned int count) {
    // Clearing first makes each call a replacement, so a null array or a zero count empties the
    // registry. Names are copied into strings, and duplicates collapse into one.
    features().clear();
    for (unsigned int i = 0; names != nullptr && i < count; ++i) {
        if (names[i] != nullptr) {
            features().insert(names[i]);
        }
    }
}

extern "C" void SHARED_KIT_Verbose_Timestamp(unsigned int phase, unsigned int start, const void* options) {
    // The origin is set by the first call, ahead of the verbose check, so a silent first call
    // still starts the clock for later printed times.
    static const auto s_origin = std::chrono::steady_clock::now();
    const auto* o = static_cast<const __OPTIONS*>(options);
    if (o == nullptr || o->params.verbose == 0) {
        return;
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - s_origin).count();
    std::printf("[%10.3f s] phase %u %s\n", seconds, phase, start != 0 ? "started" : "finished");
}
