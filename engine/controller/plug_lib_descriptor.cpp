/*
 * Wraps one plug-in library: load opens it and looks up its create and destroy functions, create
 * fetches its plug-in list, destroy gives the list back, and unload closes it. The list must go
 * back before unload, since the code that frees it lives in the library.
 */
#include <dlfcn.h>

#include <cstdio>

#include "controller/controller.h"
#include "environment/plugin_environment.h"

int Controller::PlugLibDescriptor::load() {
    // Clears an older error, so that a message read below belongs to this load.
    dlerror();
    m_handle = dlopen(m_path.c_str(), RTLD_NOW);
    if (m_handle == nullptr) {
        if (const char* error = dlerror()) {
            std::fprintf(stderr, "dlopen error: %s\n", error);
        }
        return -1;
    }
    m_create = reinterpret_cast<CreatePluginsFn>(dlsym(m_handle, c_createPluginsSymbol));
    if (m_create != nullptr) {
        m_destroy = reinterpret_cast<DestroyPluginsFn>(dlsym(m_handle, c_destroyPluginsSymbol));
    }
    if (m_create == nullptr || m_destroy == nullptr) {
        if (const char* error = dlerror()) {
            std::fprintf(stderr, "dlsym error: %s\n", error);
        }
        return -1;
    }
    return 0;
}

PluginList* Controller::PlugLibDescriptor::create() {
    if (m_create != nullptr) {
        m_list = m_create(g_pluginEnvironment);
    }
    return m_list;
}

void Controller::PlugLibDescriptor::destroy() {
    if (m_list != nullptr && m_destroy != nullptr) {
        m_destroy(m_list);
    }
    // Cleared so that a second call does not free the list again.
    m_list = nullptr;
}

void Controller::PlugLibDescriptor::unload() {
    if (m_handle != nullptr) {
        dlclose(m_handle);
        m_handle = nullptr;
    }
}
