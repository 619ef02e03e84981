/*
 * Applies the resets recorded in the environment to a raw record before the plug-in's own process
 * decodes it. processMessage looks first for a system reset and then for device resets at the
 * record's timestamp; either can drop the record, and the returned code tells which did. The other
 * methods are mostly defaults for plug-ins that need no more, except that
 * getDynamicHelpDisplayType runs initializeCollection as a trial and discards what it produced.
 */
#include "plugins/metric_plugin.h"

#include "base/log.h"
#include "environment/plugin_environment.h"
#include "operations/input_msg.h"
#include "system/metadata.h"

using pwr::PW_LOG_ERROR;
using pwr::PW_LOG_FATAL;
using pwr::PW_LOG_WARNING;

namespace {

// Code 0 means no reset and is filtered out by processMessage; a code without a case, such as 2,
// becomes RESET_OTHER.
Plugin::ResetReason reasonForResetCode(uint32_t code) {
    switch (code) {
    case 1:
        return Plugin::RESET_SYSTEM_STATE;
    case 4:
        return Plugin::RESET_STATE_4;
    case 5:
        return Plugin::RESET_STATE_5;
    default:
        return Plugin::RESET_OTHER;
    }
}

}  // namespace

int MetricPlugin::processMetadata(const pwr::SystemMetadata&, const pwr::Metadata* metadata) {
    // A null record gets type -1, so the warning can print it without reading the pointer.
    const int type = metadata != nullptr ? static_cast<int>(metadata->getType()) : -1;
    if (type == pwr::METADATA_MSG || type == pwr::METADATA_METRIC) {
        return 0;
    }
    PW_LOG(PW_LOG_WARNING, "WARNING: ERROR: unsupported metadata type %d received in metric plugin %d!\n", type,
           getId());
    return -1;
}

int MetricPlugin::initializeCollection(std::vector<pwr::InputMsg*>&, std::vector<pwr::Metadata*>&, const KeyValues&,
                                       const pwr::SystemMetadata&, const FeatureMetadata&) {
    return 0;
}

int MetricPlugin::getDynamicHelpDisplayType(const KeyValues& initValues, const pwr::SystemMetadata& system,
                                            const FeatureMetadata& feature) {
    std::vector<pwr::InputMsg*> msgs;
    std::vector<pwr::Metadata*> metadata;
    // The status is judged only after both lists are freed, as a failed call may have filled them;
    // messages followed by a failure give 2, not 0.
    const int status = initializeCollection(msgs, metadata, initValues, system, feature);
    const bool addedMessages = !msgs.empty();
    for (pwr::InputMsg* msg : msgs) {
        delete msg;
    }
    for (pwr::Metadata* record : metadata) {
        delete record;
    }
    if (status != 0) {
        return 2;
    }
    return addedMessages ? 0 : 1;
}

int MetricPlugin::finalizeCollection(const std::string&, const KeyValues&, const pwr::SystemMetadata&) {
    return 0;
}

void MetricPlugin::getOrgMsgTag(const hx_driver_msg*, std::string&) const {}

void MetricPlugin::getOrgMsgPayload(const hx_driver_msg*, std::string&) const {}

uint8_t MetricPlugin::processMessage(const pwr::SystemMetadata& system, const hx_driver_msg* msg) {
    // Most results record no reset at all: their records skip the look-ups.
    if (msg != nullptr && g_pluginEnvironment != nullptr &&
        (!g_pluginEnvironment->resetRecords.empty() || !g_pluginEnvironment->pmtDeviceResets.empty())) {
        const uint32_t code = g_pluginEnvironment->isSystemReset(msg->pluginId, msg->metricId, msg->msgId, msg->tsc);
        // A reset that returns 0 lets the record go on to the device resets.
        if (code != 0 && reset(reasonForResetCode(code), msg->tsc, system) != 0) {
            return c_droppedByReset;
        }
        // A copy: the packed header's fields may lie at any address.
        const uint64_t tsc = msg->tsc;
        // The match is on the exact timestamp: a reset stored under 1000 does not touch a record
        // stamped 1001.
        const auto devices = g_pluginEnvironment->pmtDeviceResets.find(tsc);
        if (devices != g_pluginEnvironment->pmtDeviceResets.end()) {
            for (uint32_t device : devices->second) {
                // Results 0 and 1 go on to the next device; the first result of 2 or more drops
                // the record, and the devices after it are not told.
                if (pmtDevReset(device, msg->tsc, system) >= 2) {
                    return c_droppedByDeviceReset;
                }
            }
        }
    }
    return process(system, msg) != 0 ? c_processFailed : c_processed;
}
