// Test helpers of the telemetry counter plug-ins: loaded endpoints in the
// system metadata and the message metadata of telemetry counters, as a
// collection stores them, the data points a replay wrote, and the line by
// which a feature tells that it leaves an endpoint out.
#pragma once

#include <algorithm>
#include <cstdio>
#include <functional>
#include <memory>
#include <ostream>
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

// A GUID that names no device of the device table.
constexpr uint32_t c_unplacedGuid = 0x0BADBAD0;

// One row of the endpoint tables of the telemetry families: counter A on a known endpoint, counter B
// on an endpoint of GUID `guidOfB`, B first in the payload when `bFirst`; the data points the samples
// write, and whether B's endpoint is told as left out.
struct EndpointCase {
    const char* name;
    bool bFirst;
    uint32_t guidOfB;
    std::vector<std::string> expected;
    bool told;
};

inline void PrintTo(const EndpointCase& c, std::ostream* out) { *out << c.name; }

inline std::string endpointCaseName(const ::testing::TestParamInfo<EndpointCase>& info) { return info.param.name; }

// A and B in payload order.
inline std::vector<TelemCounter> inPayloadOrder(const EndpointCase& c, TelemCounter a, TelemCounter b) {
    return c.bFirst ? std::vector<TelemCounter>{b, a} : std::vector<TelemCounter>{a, b};
}

// One sample of A's word `a` and B's word `b`, in payload order.
inline void addEndpointSample(ReplayHarness& harness, uint64_t tsc, int metricId, const EndpointCase& c, uint64_t a,
                              uint64_t b) {
    if (c.bFirst) {
        harness.addCounters(tsc, 0, static_cast<uint8_t>(metricId), 0, {b, a});
    } else {
        harness.addCounters(tsc, 0, static_cast<uint8_t>(metricId), 0, {a, b});
    }
}

// Checks that `feature` told once, on the console and among the notes queued for the writers, that
// it leaves endpoint `endpoint` of GUID `guid` out (`told`), or never did.
inline void expectLeftOutTold(ReplayHarness& harness, const std::string& log, const std::string& feature,
                              uint16_t endpoint, uint32_t guid, const std::string& values, bool told) {
    char guidText[16];
    std::snprintf(guidText, sizeof guidText, "0x%X", guid);
    const std::string line = "WARNING: '" + feature + "' leaves out PMT endpoint " + std::to_string(endpoint) +
                             " (GUID " + guidText + "): its " + values + " cannot be placed on a known device.";
    size_t inLog = 0;
    for (size_t at = log.find(line + "\n"); at != std::string::npos; at = log.find(line + "\n", at + 1)) ++inLog;
    const auto& notes = harness.environment().queuedTextMessages;
    const auto queued = static_cast<size_t>(std::count(notes.begin(), notes.end(), line));
    EXPECT_EQ(inLog, told ? 1u : 0u) << log;
    EXPECT_EQ(queued, told ? 1u : 0u);
}

}  // namespace hxtest
