// A writer plug-in library for the continuous-collection tests of the core
// plug-ins: the writer of the format "cont-rec" keeps, in "<output base>.rec",
// one line per data element of every data point it receives
// ("point|<metric>|<timestamp>|<entity>|<descriptor>|<value>|<duration>"),
// "flush" at the end of every continuous period and "init"/"fini".
#include <cstdio>
#include <string>
#include <vector>

#include "data/data_descriptor.h"
#include "entity/entity_handle.h"
#include "environment/plugin_environment.h"
#include "messages/data_element.h"
#include "messages/metric.h"
#include "plugins/plugin_list.h"
#include "plugins/writer_plugin.h"
#include "plugins/writer_plugin_capability.h"

namespace {

// Owns one output file from init until fini, a further init or destruction. All output passes
// through line, which does nothing while no file is open.
class ContinuousRecorder : public WriterPlugin {
public:
    ContinuousRecorder() : WriterPlugin("c0471e00-0000-4000-8000-000000000001") {
        addCapability(new pwr::WriterPluginCapability({}, "cont-rec", "Data points of a continuous run", ".rec", true));
    }
    ~ContinuousRecorder() override { close_i(); }
    // Closing first lets the same object be initialized again without leaking the earlier file.
    // Mode "w" empties an existing file of that name. A failed open is reported only by the return
    // value, as line tolerates the null handle.
    int init(const std::string& resultPath, bool continuous) override {
        close_i();
        m_file = std::fopen((resultPath + ".rec").c_str(), "w");
        line(std::string("init ") + (continuous ? "continuous" : "file"));
        return m_file != nullptr ? 0 : -1;
    }
    int fini() override {
        line("fini");
        close_i();
        return 0;
    }
    // Nonzero: flushed.
    int flushContinuousResults(const pwr::SystemMetadata&) override {
        line("flush");
        return 1;
    }
    int writeMessage(const pwr::Metric& metric) override {
        const pwr::Metric::DataPoint& point = metric.getData();
        for (const pwr::DataElement* element : point.elements) {
            std::string value;
            // A missing value or descriptor becomes an empty field, so the later fields keep their
            // positions in the line.
            if (element->hasValue()) {
                element->getValue()->toFormattedString(value);
            }
            line("point|" + metric.getName() + "|" + std::to_string(point.timestamp) + "|" +
                 element->getEntity()->getName() + "|" +
                 (element->getDescriptor() != nullptr ? element->getDescriptor()->getName() : "") + "|" + value + "|" +
                 std::to_string(element->getDuration()));
        }
        return 0;
    }

private:
    // The text goes through stdio buffering, so a reader can count on finding every line only
    // after the file is closed.
    void line(const std::string& text) {
        if (m_file != nullptr) {
            std::fprintf(m_file, "%s\n", text.c_str());
        }
    }
    // Resetting the pointer makes repeated calls harmless, as when the destructor runs after fini.
    void close_i() {
        if (m_file != nullptr) {
            std::fclose(m_file);
            m_file = nullptr;
        }
    }
    FILE* m_file = nullptr;
};

}  // namespace

extern "C" PluginList* createPlugins(PluginEnvironment* environment) {
    g_pluginEnvironment = environment;
    // The vector is static because the returned list points into its storage, which must outlive
    // this call.
    static std::vector<Plugin*> s_plugins;
    s_plugins = {new ContinuousRecorder()};
    return new PluginList{static_cast<int32_t>(s_plugins.size()), s_plugins.data()};
}

// Deletes the plug-ins and the list but not the pointer array, which belongs to the static vector
// in createPlugins.
extern "C" void destroyPlugins(PluginList* list) {
    for (int32_t i = 0; i < list->count; ++i) {
        delete list->plugins[i];
    }
    delete list;
}
