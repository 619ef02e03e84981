// Entry points of the writer plug-in library: its writers in the order the
// engine registers them, and their release. This table is the one place that
// lists the library's writers.
#include <cstdlib>
#include <memory>
#include <vector>

#include "autowriter_plugin/auto_writer.h"
#include "binarywriter_plugin/binary_writer.h"
#include "jsonwriter_plugin/hxjson_writer.h"
#include "jsonwriter_plugin/json_writer.h"
#include "plugins/plugin_list.h"
#include "pwrwriter_plugin/dralo_writer.h"
#include "textwriter_plugin/int_writer.h"
#include "textwriter_plugin/raw_writer.h"
#include "textwriter_plugin/summary_writer.h"
#include "vekwriter_text_plugin/vek_text_writer.h"

namespace {

using PluginPtr = std::unique_ptr<Plugin>;

std::vector<PluginPtr> makeWriters() {
    std::vector<PluginPtr> writers;
    writers.push_back(std::make_unique<SummaryWriter>());
    writers.push_back(std::make_unique<DraloWriter>());
    writers.push_back(std::make_unique<HXJSONWriter>());
    writers.push_back(std::make_unique<JSONWriter>());
    writers.push_back(std::make_unique<BinaryWriter>());
    writers.push_back(std::make_unique<RawWriterV2>());
    writers.push_back(std::make_unique<IntWriterV2>());
    writers.push_back(std::make_unique<VekTextWriter>());
    writers.push_back(std::make_unique<AutoWriter>());
    return writers;
}

}  // namespace

// The writers reach the environment through the engine's g_pluginEnvironment;
// the argument is not kept.
extern "C" PluginList* createPlugins(PluginEnvironment*) {
    std::vector<PluginPtr> writers = makeWriters();
    auto list = std::make_unique<PluginList>();
    list->count = static_cast<int32_t>(writers.size());
    list->plugins = static_cast<Plugin**>(std::malloc(writers.size() * sizeof(Plugin*)));
    if (list->plugins == nullptr) {
        return nullptr;
    }
    for (std::size_t i = 0; i < writers.size(); ++i) {
        list->plugins[i] = writers[i].release();
    }
    return list.release();
}

extern "C" void destroyPlugins(PluginList* list) {
    if (list == nullptr) {
        return;
    }
    if (list->plugins != nullptr) {
        for (int32_t i = 0; i < list->count; ++i) {
            delete list->plugins[i];
        }
        std::free(list->plugins);
    }
    delete list;
}
