#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "base/test_loggers.h"
#include "plugins/plugin_capability.h"
#include "plugins/plugin_list.h"
#include "plugins/writer_plugin.h"
#include "textwriter_plugin/summary_writer.h"

extern "C" PluginList* createPlugins(PluginEnvironment* environment);
extern "C" void destroyPlugins(PluginList* list);

namespace {

// The writers in registration order with their output formats; the summary
// writer leads and the automation writer closes the list.
TEST(WriterPlugins, ListsTheWritersInTheirOrder) {
    hxtest::ScopedEnvironment scoped;
    PluginList* list = createPlugins(nullptr);
    ASSERT_NE(list, nullptr);
    std::vector<std::string> formats;
    for (int32_t i = 0; i < list->count; ++i) {
        auto* writer = dynamic_cast<WriterPlugin*>(list->plugins[i]);
        ASSERT_NE(writer, nullptr) << i;
        ASSERT_EQ(writer->getCapabilities().size(), 1u);
        formats.push_back(writer->getCapabilities()[0]->getName());
    }
    EXPECT_EQ(formats, (std::vector<std::string>{"sum", "dralo", "hxjson", "json", "bin", "raw", "int", "vek-csv", "auto"}));
    destroyPlugins(list);
}

int g_destroyed = 0;

// A writer that counts its destruction.
struct CountedWriter : SummaryWriter {
    ~CountedWriter() override { ++g_destroyed; }
};

// Null lists, arrays and entries are tolerated; every writer in the list is destroyed.
TEST(WriterPlugins, DestroyFreesEveryWriterAndToleratesWhatIsMissing) {
    hxtest::ScopedEnvironment scoped;
    destroyPlugins(nullptr);
    destroyPlugins(new PluginList{0, nullptr});
    g_destroyed = 0;
    auto* list = new PluginList{3, static_cast<Plugin**>(std::malloc(3 * sizeof(Plugin*)))};
    list->plugins[0] = new CountedWriter;
    list->plugins[1] = nullptr;
    list->plugins[2] = new CountedWriter;
    destroyPlugins(list);
    EXPECT_EQ(g_destroyed, 2);
}

}  // namespace
