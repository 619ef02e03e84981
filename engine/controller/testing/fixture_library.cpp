// A plug-in library of the test suite, built in several variants (one MODULE
// target each) to exercise the engine's library loading: the plug-ins it
// creates, or the way its entry points misbehave, depend on the variant.
// Plug-in destructors and destroyPlugins leave a trace in the shared
// environment's queued texts.
#include <cerrno>
#include <string>
#include <vector>

#include "environment/plugin_environment.h"
#include "operations/input_msg.h"
#include "operations/operation.h"
#include "plugins/testing/idle_collector.h"
#include "plugins/metric_plugin.h"
#include "plugins/platform_discovery_plugin.h"
#include "plugins/plugin_capability.h"
#include "plugins/plugin_list.h"
#include "plugins/result_file_plugin.h"
#include "plugins/writer_plugin.h"

namespace {

[[maybe_unused]] std::string uuid(int n) {
    const std::string digits = std::to_string(n);
    return "1b4e28ba-2fa1-41d2-883f-" + std::string(12 - digits.size(), '0') + digits;
}

void trace(const std::string& text) {
    g_pluginEnvironment->queuedTextMessages.push_back(text);
}

class FixtureMetric : public MetricPlugin {
public:
    explicit FixtureMetric(const std::string& id) : MetricPlugin(id) { setConfigFilePath("/fixture/" + id + ".txt"); }
    ~FixtureMetric() override { trace("delete " + getUUID()); }
    int initReports(WriterStream*, const pwr::SystemMetadata&) override { return 0; }
    int finalizeReports() override { return 0; }
    int process(const pwr::SystemMetadata&, const hx_driver_msg*) override { return 0; }
};

class FixtureOperation : public pwr::Operation {
public:
    explicit FixtureOperation(const std::string& type) : Operation(type) {}
    int set(const std::string&, const std::string&) override { return 0; }
    pwr::OperationMetadata* getOperationMetadata() const override { return nullptr; }
    pwr::Operation* clone() const override { return new FixtureOperation(*this); }
};

// Answers immediate reads with (its UUID, the type read); IOCTL reads give a
// driver version, or fail with EACCES when `denied`.
class FixtureCollector : public IdleCollector {
public:
    FixtureCollector(const std::string& id, std::vector<std::string> types, bool denied = false)
        : IdleCollector(id), m_denied(denied) {
        for (const std::string& type : types) {
            addCapability(new pwr::PluginCapability(type, type, true));
            addOperation(new FixtureOperation(type));
        }
    }
    ~FixtureCollector() override { trace("delete " + getUUID()); }
    int configure(const std::vector<pwr::InputMsg*>&, const pwr::SystemMetadata&, std::vector<pwr::Metadata*>&,
                  const std::string&, const std::string&, bool, const std::vector<pwr::HXClockSource*>&,
                  const std::map<int, std::string>&, unsigned) override {
        return 1;
    }
    int doImmediateRead(const pwr::InputMsg* message, Results& results) override {
        const std::string& type = message->getOperations().front()->getType();
        if (type == "IOCTL" && m_denied) {
            errno = EACCES;
            return -1;
        }
        results.emplace_back(getUUID(), type == "IOCTL" ? "8590000140" : type);
        return 0;
    }
    int doImmediateWrite(const pwr::InputMsg* message) override {
        trace("write " + message->getOperations().front()->getType() + " by " + getUUID());
        return 0;
    }
    using CollectorPlugin::doImmediateRead;
    using CollectorPlugin::doImmediateWrite;

private:
    bool m_denied;
};

class FixtureWriter : public WriterPlugin {
public:
    explicit FixtureWriter(const std::string& id) : WriterPlugin(id) {}
    ~FixtureWriter() override { trace("delete " + getUUID()); }
    int init(const std::string&, bool) override { return 0; }
    int fini() override { return 0; }
};

class FixtureResultFile : public ResultFilePlugin {
public:
    explicit FixtureResultFile(const std::string& id) : ResultFilePlugin(id) {}
    ~FixtureResultFile() override { trace("delete " + getUUID()); }
    int read(const std::string&, unsigned, pwr::SystemMetadata&, std::vector<pwr::Metadata*>&,
             pwr::HXBuffer&) override {
        return 0;
    }
};

class FixtureDiscovery : public PlatformDiscoveryPlugin {
public:
    explicit FixtureDiscovery(const std::string& id) : PlatformDiscoveryPlugin(id) {}
    ~FixtureDiscovery() override { trace("delete " + getUUID()); }
    int discoverPlatformDetails(pwr::SystemMetadata&, const pwr::EmulationSpecifiers&) override { return 0; }
    int discoverAdvancedPlatformDetails(pwr::SystemMetadata&,
                                        const std::vector<std::pair<std::string, std::string>>&) override {
        return 0;
    }
};

// A plug-in of none of the five kinds.
class FixtureStray : public Plugin {
public:
    explicit FixtureStray(const std::string& id) : Plugin(id) {}
};

[[maybe_unused]] std::vector<Plugin*> makePlugins() {
#if defined(HX_FIXTURE_GOOD)
    return {new FixtureMetric(uuid(1)),
            new FixtureCollector(uuid(2), {"MSR", "IOCTL"}),
            new FixtureCollector(uuid(3), {"MSR", "PCI"}),
            new FixtureWriter(uuid(4)),
            new FixtureResultFile(uuid(5)),
            new FixtureDiscovery(uuid(6)),
            new FixtureMetric(uuid(7))};
#elif defined(HX_FIXTURE_SECOND)
    return {new FixtureCollector(uuid(20), {"MSR", "MMIO"}), new FixtureStray(uuid(21))};
#elif defined(HX_FIXTURE_DENIED)
    return {new FixtureCollector(uuid(30), {"IOCTL"}, true)};
#elif defined(HX_FIXTURE_NULLTHIRD)
    return {new FixtureMetric(uuid(40)), new FixtureCollector(uuid(41), {"MSR"}), nullptr, new FixtureWriter(uuid(43))};
#elif defined(HX_FIXTURE_BADID)
    return {new FixtureCollector(uuid(50), {"MSR"}), new FixtureWriter("not-a-uuid")};
#elif defined(HX_FIXTURE_DUPLICATE)
    return {new FixtureWriter(uuid(1))};
#else
    return {};
#endif
}

}  // namespace

extern "C" PluginList* createPlugins(PluginEnvironment* environment) {
    g_pluginEnvironment = environment;
#if defined(HX_FIXTURE_NULLLIST)
    return nullptr;
#else
    static std::vector<Plugin*> s_plugins;
    s_plugins = makePlugins();
    return new PluginList{static_cast<int32_t>(s_plugins.size()), s_plugins.data()};
#endif
}

#if !defined(HX_FIXTURE_NODESTROY)
extern "C" void destroyPlugins(PluginList* list) {
    for (int32_t i = 0; i < list->count; ++i) {
        delete list->plugins[i];
    }
    delete list;
    trace("destroy " HX_FIXTURE_NAME);
}
#endif
