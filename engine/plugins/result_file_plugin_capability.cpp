/*
 * Compares two result-file capabilities by packed version, so 0x020000 sorts before 0x030000.
 */
#include "plugins/result_file_plugin_capability.h"

#include "base/log.h"

namespace pwr {

bool ResultFileCapCmp::operator()(const PluginCapability* a, const PluginCapability* b) const {
    const auto* left = dynamic_cast<const ResultFilePluginCapability*>(a);
    const auto* right = dynamic_cast<const ResultFilePluginCapability*>(b);
    // dynamic_cast gives null both for another kind of capability and for a null argument, so this
    // one check covers both.
    if (left == nullptr || right == nullptr) {
        PW_LOG(PW_LOG_WARNING,
               "WARNING: dyanmic_cast to ResultFilePluginCapability failed, comparison will be inaccurate!\n");
        return false;
    }
    return left->getVersion() < right->getVersion();
}

}  // namespace pwr
