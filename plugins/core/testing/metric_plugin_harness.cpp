/*
 * Turns what a plug-in hands back from its set-up into the records that a later replay feeds to
 * it. initializeCollection takes over the messages and records, derives a message record from each
 * usable message and sends both kinds through roundTrip; keep_i then adds the decoded copy to the
 * replay harness's metadata or fails the test. Set-ups therefore have to come before the run that
 * replays them.
 */
#include "testing/metric_plugin_harness.h"

#include "system/keyvalue_metadata.h"
#include "system/message_metadata.h"
#include "utils/serializer.h"

#include <gtest/gtest.h>

namespace hxtest {

int MetricPluginHarness::initializeCollection(MetricPlugin& plugin, const std::string& feature,
                                              const MetricPlugin::KeyValues& initValues, const std::string& platform) {
    plugin.setId(pluginId());
    std::vector<pwr::InputMsg*> messages;
    std::vector<pwr::Metadata*> records;
    const int result = plugin.initializeCollection(messages, records, initValues, system(),
                                                   FeatureMetadata{feature, platform});
    // Ownership is taken before the result is looked at, so the records of a refused set-up are
    // freed on return.
    std::vector<std::unique_ptr<pwr::Metadata>> owned(records.begin(), records.end());
    // m_messages grows over several set-ups; starting here keeps earlier messages from being
    // stored a second time.
    const size_t first = m_messages.size();
    for (pwr::InputMsg* message : messages) {
        m_messages.emplace_back(message);
    }
    if (result != 0 && result != 2) {
        return result;
    }
    for (const auto& record : owned) {
        if (record) keep_i(roundTrip(*record));
    }
    for (size_t i = first; i < m_messages.size(); ++i) {
        const pwr::InputMsg* message = m_messages[i].get();
        if (message == nullptr) break;
        std::unique_ptr<pwr::MsgMetadata> record(message->getMetadata());
        record->triggerNames() = message->getActiveTrigger().triggerNames;
        record->tracepointNames() = message->getActiveTrigger().tracepointNames;
        // One FINI trigger is enough to leave the message without a record, whatever other
        // triggers it has.
        if (record->triggerNames().count("FINI") != 0) continue;
        record->setSwitchName(feature);
        keep_i(roundTrip(*record));
    }
    return result;
}

void MetricPluginHarness::keep_i(std::unique_ptr<pwr::Metadata> record) {
    if (!record) {
        ADD_FAILURE() << "a record of the plug-in's set-up does not survive the result file's encoding";
        return;
    }
    addMetadata(std::move(record));
}

std::vector<const pwr::MetricMetadata*> MetricPluginHarness::capturedMetricRecords() const {
    std::vector<const pwr::MetricMetadata*> out;
    for (const pwr::Metadata* record : metadata()) {
        if (const auto* metric = dynamic_cast<const pwr::MetricMetadata*>(record)) out.push_back(metric);
    }
    return out;
}

std::unique_ptr<pwr::Metadata> MetricPluginHarness::roundTrip(const pwr::Metadata& record) const {
    pwr::Serializer out(0);
    record.serialize(out);
    // Only the first size() bytes of the buffer are decoded, as those are what serialize wrote.
    std::vector<char> bytes(out.get_buffer().begin(), out.get_buffer().begin() + static_cast<long>(out.size()));
    pwr::Serializer in(bytes);
    return pwr::Metadata::deserialize(in, system().appVersion);
}

}  // namespace hxtest
