/*
 * Brings the plug-in libraries below the base directory into the controller and takes them out
 * again. Loading first opens all the libraries and only then creates and registers their plug-ins,
 * so one library that fails to open keeps all of them unregistered. On the way out, unregistering
 * has to run before the descriptors are cleared, because it reads each plug-in list through them.
 */
#include "base/log.h"
#include "controller/controller.h"
#include "controller/dir_listing.h"
#include "plugins/plugin.h"

using pwr::PW_LOG_ERROR;
using pwr::PW_LOG_FATAL;
using pwr::PW_LOG_WARNING;

namespace {

constexpr const char* c_tag = "controller";

}  // namespace

void Controller::getPluginLibraryNames_i(std::vector<std::string>& names) const {
    // Joined without a separator, so the base directory has to end in a slash.
    const std::string directory = m_baseDirectory + "plugins";
    // A failure is only logged; the caller goes on with the names gathered so far, which may be
    // none.
    if (pwr::getFilesInDir_i(names, directory, false, ".so") != 0) {
        PW_LOGS(PW_LOG_ERROR) << "couldn't retrieve Halvorix libraries from directory " << directory << std::endl;
    }
}

int Controller::loadPluginLibraries_i(Libraries& libraries, const std::vector<std::string>& names) {
    libraries.clear();
    for (const std::string& name : names) {
        libraries.push_back(std::make_unique<PlugLibDescriptor>(name));
        // The descriptor is already in the list when its load fails, so it stays there with those
        // opened before it.
        if (libraries.back()->load() != 0) {
            PW_LOG_TAG(c_tag, PW_LOG_WARNING, "WARNING: ERROR loading plugin library: %s\n", name.c_str());
            return -1;
        }
    }
    return 0;
}

int Controller::registerDynamicPlugins_i(Libraries& libraries) {
    for (const auto& library : libraries) {
        PluginList* list = library->create();
        if (list == nullptr) {
            PW_LOG(PW_LOG_FATAL, "FATAL: creating plugin in lib %s\n", library->getPath().c_str());
            return -1;
        }
        for (int32_t i = 0; i < list->count; ++i) {
            Plugin* plugin = list->plugins[i];
            if (plugin == nullptr) {
                PW_LOG(PW_LOG_FATAL, "FATAL: NULL plugin returned from lib %s\n", library->getPath().c_str());
                return -1;
            }
            // A refused plug-in is logged and the loop goes on, whereas a missing list or a null
            // entry ends the registration with -1.
            if (registerPlugin(plugin) != 0) {
                PW_LOG(PW_LOG_FATAL, "FATAL: couldn't register plugin!\n");
            }
        }
    }
    return 0;
}

void Controller::unregisterDynamicPlugins_i(Libraries& libraries) {
    for (const auto& library : libraries) {
        PluginList* list = library->getPluginList();
        if (list == nullptr) {
            PW_LOG_TAG(c_tag, PW_LOG_WARNING, "WARNING: NULL list of plugin lib descriptors?!\n");
            continue;
        }
        for (int32_t i = 0; i < list->count; ++i) {
            if (unregisterPlugin(list->plugins[i]) != 0) {
                PW_LOG_TAG(c_tag, PW_LOG_WARNING, "WARNING: couldn't unregister a plugin!\n");
            }
        }
        // Comes after the loop because the list, and the plug-in pointers read from it, belong to
        // the library.
        library->destroy();
    }
}

void Controller::unloadPluginLibraries_i(Libraries& libraries) {
    libraries.clear();
}

void Controller::loadDynamicPlugins_i() {
    std::vector<std::string> names;
    getPluginLibraryNames_i(names);
    if (loadPluginLibraries_i(m_libraries, names) != 0) {
        PW_LOG_TAG(c_tag, PW_LOG_WARNING, "WARNING: could NOT load any dynamic plugin libraries!\n");
        return;
    }
    if (registerDynamicPlugins_i(m_libraries) != 0) {
        PW_LOG_TAG(c_tag, PW_LOG_WARNING, "WARNING: could NOT register one or more dynamic plugins!\n");
    }
}
