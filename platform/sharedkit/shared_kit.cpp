// Driver feature registry of the common utility library stand-in.
#include "shared_kit.h"

#include <set>
#include <string>

namespace {

std::set<std::string>& features() {
    static std::set<std::string> s_features;
    return s_features;
}

}  // namespace

extern "C" int SHARED_KIT_Is_Drv_Feature_Available(const char* name) {
    return name != nullptr && features().count(name) != 0 ? 1 : 0;
}

extern "C" void SHARED_KIT_Set_Drv_Features(const char* const* names, unsigned int count) {
    features().clear();
    for (unsigned int i = 0; names != nullptr && i < count; ++i) {
        if (names[i] != nullptr) {
            features().insert(names[i]);
        }
    }
}
