// A metric plug-in library for the writer library's end-to-end tests: the
// feature "e2e-counter" (configuration prefix "E2E-COUNTER") publishes the
// growth of each CPU's counter between two records as a sampled delta metric,
// so a post-processing has real summary tables and samples to write.
#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "entity/entity_handle.h"
#include "environment/plugin_environment.h"
#include "messages/data_element.h"
#include "messages/metric.h"
#include "plugins/hx_driver_msg.h"
#include "plugins/metric_plugin.h"
#include "plugins/metric_plugin_capability.h"
#include "plugins/plugin_list.h"

namespace {

// Turns the running counter carried in driver messages into samples of its growth between two
// records of the same CPU. initReports() creates the metric, process() compares each message with
// the last reading kept for its CPU, and finalizeReports() closes the metric. Before and after
// that span there is no metric, and process() ignores what it gets.
class CounterMetric : public MetricPlugin {
public:
    CounterMetric() : MetricPlugin("e2e0c0de-0000-4000-8000-0000000000a1") {
        addCapability(new pwr::MetricPluginCapability("e2e-counter", "Counter growth per CPU", "E2E-COUNTER", 0));
    }
    int initReports(WriterStream*, const pwr::SystemMetadata& system) override {
        // Readings of an earlier collection are dropped, so the first record of each CPU sets a
        // new baseline.
        m_last.clear();
        m_entities.clear();
        m_metric = std::make_unique<pwr::Metric>("Counter", pwr::Metric::SampledDelta, "COUNTER", "E2E-COUNTER",
                                                 system, nullptr);
        return 0;
    }
    int finalizeReports() override {
        if (m_metric) {
            m_metric->finalize();
            m_metric.reset();
        }
        return 0;
    }
    int process(const pwr::SystemMetadata&, const hx_driver_msg* msg) override {
        if (msg == nullptr || !m_metric || msg->payloadLength < sizeof(uint64_t)) {
            return 0;
        }
        uint64_t value = 0;
        std::memcpy(&value, msg->payload(), sizeof(value));
        // Copies: the packed header's fields may lie at any address.
        const uint16_t cpu = msg->cpuidx;
        const auto last = m_last.find(cpu);
        // The first record of a CPU gives no sample. Neither does a counter that went down or a
        // time stamp that did not advance, as the unsigned differences would wrap or the duration
        // be zero. Readings of 50 at tick 100 and 80 at tick 300 give a growth of 30 over 200
        // ticks.
        if (last != m_last.end() && value >= last->second.value && msg->tsc > last->second.tsc) {
            pwr::DataElement element(entity(msg->cpuidx), nullptr);
            element.setValue(static_cast<unsigned long>(value - last->second.value));
            m_metric->setData(msg->tsc, element, msg->tsc - last->second.tsc);
        }
        // Stored even when no sample was made, so that after a drop the growth is taken from the
        // new value. It has to follow the subtraction, because `last` refers to this same entry.
        m_last[cpu] = {msg->tsc, value};
        return 0;
    }

private:
    struct Reading {
        uint64_t tsc;
        uint64_t value;
    };
    const pwr::EntityHandle* entity(uint16_t cpu) {
        auto found = m_entities.find(cpu);
        if (found == m_entities.end()) {
            found = m_entities.emplace(cpu, pwr::EntityHandle::create("CPU" + std::to_string(cpu), nullptr)).first;
        }
        return found->second;
    }

    std::unique_ptr<pwr::Metric> m_metric;
    std::map<uint16_t, Reading> m_last;
    std::map<uint16_t, const pwr::EntityHandle*> m_entities;
};

}  // namespace

extern "C" PluginList* createPlugins(PluginEnvironment* environment) {
    g_pluginEnvironment = environment;
    // The array comes from malloc, the list and the plug-in from new; destroyPlugins() releases
    // each in the matching way.
    auto* list = new PluginList{1, static_cast<Plugin**>(std::malloc(sizeof(Plugin*)))};
    list->plugins[0] = new CounterMetric();
    return list;
}

extern "C" void destroyPlugins(PluginList* list) {
    for (int32_t i = 0; i < list->count; ++i) {
        delete list->plugins[i];
    }
    std::free(list->plugins);
    delete list;
}
