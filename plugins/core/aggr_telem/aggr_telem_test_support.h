// Test helpers of the telemetry counter plug-ins: loaded endpoints in the
// system metadata and the message metadata of telemetry counters, as a
// collection stores them, and the data points a replay wrote.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "plugins/metric_plugin.h"
#include "system/message_metadata.h"
#include "testing/replay_harness.h"

namespace hxtest {

// Makes a telemetry plug-in with the feature instance of `metricId` added.
template <class Plugin>
std::function<std::unique_ptr<MetricPlugin>()> withFeature(int metricId) {
    return [metricId] {
        auto plugin = std::make_unique<Plugin>();
        EXPECT_EQ(plugin->addFeatureInstance(metricId), 0);
        return plugin;
    };
}

// One counter of a feature's message: its endpoint, bit range and declarations.
struct TelemCounter {
    uint16_t endpoint;
    std::string bits;
    std::string descriptor;
    std::vector<std::pair<std::string, std::string>> declarations = {};  // ENTITY, DATA-FORMAT, SCALE-FACTOR, ...
};

inline void addEndpoint(ReplayHarness& harness, uint16_t endpointId, uint32_t guid, uint16_t pciLocation = 0) {
    _hx_aggregator_info info{};
    info.guid = guid;
    info.size = 4096;
    info.endpointId = endpointId;
    info.pciLocation = pciLocation;
    harness.system().pmtEndpoints[endpointId] = info;
}

// The message of a feature whose counters are COUNTER0, COUNTER1, ... in the given order,
// with operations named and tagged as the configuration parser names them.
inline pwr::MsgMetadata& addTelemMessage(ReplayHarness& harness, int metricId, const std::string& key,
                                         const std::vector<TelemCounter>& counters) {
    pwr::MsgMetadata& message = harness.addMessage(metricId, 0, key, {"POLL"}, {});
    for (size_t i = 0; i < counters.size(); ++i) {
        const std::string tag = key + "_COUNTER" + std::to_string(i);
        auto op = std::make_unique<pwr::OperationMetadata>(tag + "_AGGR-TELEM", "AGGR-TELEM", 8);
        op->setMsgTag("PKG_SAMPLE");  // the counter-file name, as the engine's operations record it
        op->addValue("BIT-RANGE", counters[i].bits);
        op->addValue("DESCRIPTOR", counters[i].descriptor);
        for (const auto& [k, v] : counters[i].declarations) op->addValue(k, v);
        op->addValue("ENDPOINT-ID", std::to_string(counters[i].endpoint));
        message.addOperation(std::move(op));
    }
    return message;
}

// The lines of the writer that start with `prefix`.
inline std::vector<std::string> linesWith(const TableDumpWriter& writer, const std::string& prefix) {
    std::vector<std::string> out;
    for (const std::string& line : writer.lines) {
        if (line.compare(0, prefix.size(), prefix) == 0) out.push_back(line);
    }
    return out;
}

// The values of every data point of the metric titled `title`, e.g. "SoC/E=150.0(2000)".
inline std::vector<std::string> pointValues(const TableDumpWriter& writer, const std::string& title) {
    std::vector<std::string> out;
    for (const std::string& line : linesWith(writer, "point " + title + " @")) {
        out.push_back(line.substr(line.find(": ") + 2));
    }
    return out;
}

}  // namespace hxtest
