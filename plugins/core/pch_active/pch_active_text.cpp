/*
 * Cuts a marker out of a copied key, and prints notes through whichever logger is available.
 */
#include "pch_active/pch_active_text.h"

#include "base/log.h"
#include "environment/plugin_environment.h"

namespace pch_text {

std::string withoutFirst(const std::string& key, const std::string& marker) {
    std::string copy = key;
    const size_t at = copy.find(marker);
    if (at != std::string::npos) {
        copy.erase(at, marker.size());
    }
    return copy;
}

void printNote(const std::string& text) {
    const PluginEnvironment* env = g_pluginEnvironment;
    // Without an environment or its output logger, the note falls back to the warning log target.
    pwr::Logger* target = env != nullptr && env->outputLogger != nullptr ? env->outputLogger
                                                                           : pwr::logTarget(pwr::PW_LOG_WARNING);
    pwr::logText(target, 0, text.c_str());
}

}  // namespace pch_text
