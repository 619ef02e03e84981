// Test harness of the metric plug-ins: drives one plug-in through the engine's
// order for a collection and its post-processing. The plug-in sets up each
// requested feature (initializeCollection with the feature's INIT values); the
// messages and metadata records it hands back are kept, the messages turned
// into message records as the collection manager does, and every record passed
// through the result file's encoding, so the plug-in later sees only what a
// stored collection keeps. Then the records are re-fed (processMetadata),
// reports are opened, the driver records replayed with the reset and
// device-reset tables of the environment, and reports finalised. Everything
// else (system metadata, topology, records, resets, the recording writer) is
// the replay harness's.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "operations/input_msg.h"
#include "plugins/metric_plugin.h"
#include "testing/replay_harness.h"

namespace hxtest {

class MetricPluginHarness : public ReplayHarness {
public:
    using ReplayHarness::ReplayHarness;

    // The plug-in's set-up of one feature, as the engine calls it; its result.
    // Accepted features (0 or 2) keep their messages and records for the run;
    // `platform` is the platform the feature's INIT messages name.
    int initializeCollection(MetricPlugin& plugin, const std::string& feature,
                             const MetricPlugin::KeyValues& initValues = {}, const std::string& platform = "ALL");

    // Every message the plug-in's set-ups handed back, accepted or not, in order.
    const std::vector<std::unique_ptr<pwr::InputMsg>>& capturedMessages() const { return m_messages; }
    // The metric records (key/value metadata) of the accepted set-ups, as stored.
    std::vector<const pwr::MetricMetadata*> capturedMetricRecords() const;

    // Re-feeds every record, opens the reports, replays the driver records and
    // finalises; the results of processMetadata in record order.
    std::vector<int> run(MetricPlugin& plugin) { return runDirect(plugin); }

    // A record as the result file gives it back (null when it does not survive the encoding).
    std::unique_ptr<pwr::Metadata> roundTrip(const pwr::Metadata& record) const;

private:
    void keep_i(std::unique_ptr<pwr::Metadata> record);

    std::vector<std::unique_ptr<pwr::InputMsg>> m_messages;
};

}  // namespace hxtest
