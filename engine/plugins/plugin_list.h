// The record a plug-in library hands to the engine, and the two C entry points
// every plug-in library exports. The library allocates the record, its array
// and its plug-ins, and frees them all in its own destroyPlugins.
#pragma once

#include <cstdint>

class Plugin;
class PluginEnvironment;

struct PluginList {
    int32_t count;
    Plugin** plugins;
};

extern "C" {
// Stores the environment in the library's view of g_pluginEnvironment and
// returns the library's plug-ins; null on failure.
typedef PluginList* (*CreatePluginsFn)(PluginEnvironment* environment);
// Deletes the plug-ins and frees the record; called after the engine has
// unregistered them and before the library is closed.
typedef void (*DestroyPluginsFn)(PluginList* list);
}

constexpr const char* c_createPluginsSymbol = "createPlugins";
constexpr const char* c_destroyPluginsSymbol = "destroyPlugins";
