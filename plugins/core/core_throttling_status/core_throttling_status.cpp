/*
 * Offers two throttling features and routes collection set-up, metadata, driver records and resets
 * to one instance object per feature. Broadcast options are only queued; initializeCollection
 * turns them into a mode shared by the features and passes it to the instance. Instances come into
 * being in initializeCollection or processMetadata, so one of these has to run before initReports,
 * process and finalizeReports have anything to work on.
 */
#include "core_throttling_status/core_throttling_status.h"

#include <utility>

#include "base/log.h"
#include "plugins/hx_driver_msg.h"
#include "plugins/metric_plugin_capability.h"
#include "system/keyvalue_metadata.h"
#include "utils/text_utils.h"

namespace {

// The name is the key by which initializeCollection finds the metric id; the title becomes the
// title of the instance's metric.
struct CoreThrottlingFeatureInfo {
    std::string name;
    std::string description;
    std::string title;
};

// Metric id to the feature it serves.
const std::map<int, CoreThrottlingFeatureInfo> c_featureInfo = {
    {0, {"core-throttling-status", "Per-core CPU throttling status", "CPU Core Throttling Status"}},
    {1, {"core-thermal-throttling-status", "Per-core CPU thermal throttling status", "CPU Core Thermal Throttling Status"}},
};

}  // namespace

// m_featureIds is the reverse of c_featureInfo and is filled from nothing else, so an id found in
// it has an entry in the table too.
CoreThrottlingStatus::CoreThrottlingStatus() : MetricPlugin(c_uuid) {
    for (const auto& [metricId, info] : c_featureInfo) {
        addCapability(new pwr::MetricPluginCapability(info.name, info.description, pwr::getUpperCaseString(info.name),
                                                      static_cast<uint8_t>(metricId), "throt"));
        m_featureIds[info.name] = metricId;
    }
}

CoreThrottlingStatus::~CoreThrottlingStatus() = default;

// Nothing is parsed yet, so an unrecognized value is reported only once a feature is being
// initialized.
void CoreThrottlingStatus::handleBroadcastOption(const std::string& option) {
    m_pendingOptions.push_back(option);
}

// Returns the instance of the metric id, making it on first use; null means the id is not in
// c_featureInfo. The map owns the instance.
CoreThrottlingStatusInstance* CoreThrottlingStatus::getFeatureInstance_i(int metricId) {
    auto found = m_instances.find(metricId);
    if (found != m_instances.end()) {
        return found->second.get();
    }
    auto info = c_featureInfo.find(metricId);
    if (info == c_featureInfo.end()) {
        return nullptr;
    }
    auto instance =
        std::make_unique<CoreThrottlingStatusInstance>(getId(), metricId, info->second.name, info->second.title);
    return m_instances.emplace(metricId, std::move(instance)).first->second.get();
}

const CoreThrottlingStatusInstance* CoreThrottlingStatus::instance(int metricId) const {
    auto found = m_instances.find(metricId);
    return found == m_instances.end() ? nullptr : found->second.get();
}

int CoreThrottlingStatus::initializeCollection(std::vector<pwr::InputMsg*>& inputs,
                                               std::vector<pwr::Metadata*>& metadata, const KeyValues& pairs,
                                               const pwr::SystemMetadata& system, const FeatureMetadata& feature) {
    auto id = m_featureIds.find(feature.featureName);
    if (id == m_featureIds.end()) {
        PW_LOG(pwr::PW_LOG_ERROR, "ERROR: Unable to find a metric ID for %s\n", feature.featureName.c_str());
        return 1;
    }
    CoreThrottlingStatusInstance* instance = getFeatureInstance_i(id->second);
    // The first feature to be initialized consumes the queue. m_mode keeps the outcome, so a
    // second feature gets the same mode although the queue is empty by then. Of several valid mode
    // options the last one wins.
    for (const std::string& option : m_pendingOptions) {
        CoreThrottlingStatusInstance::handleModeOption(option, m_mode);
    }
    m_pendingOptions.clear();
    // Has to come before the instance's initializeCollection, which checks the driver version,
    // builds the read messages and writes the metadata according to the mode.
    instance->setMode(m_mode);
    if (instance->initializeCollection(inputs, metadata, pairs, system) == 0) {
        return 0;
    }
    // With the failed instance gone, the later calls skip this feature. The local pointer is
    // invalid from here on.
    m_instances.erase(id->second);
    return 1;
}

int CoreThrottlingStatus::processMetadata(const pwr::SystemMetadata&, const pwr::Metadata* metadata) {
    if (const auto* record = dynamic_cast<const pwr::MetricMetadata*>(metadata)) {
        // Creates the instance if there is none, so a stored record is enough to bring a feature
        // up for reporting without a collection in this process.
        if (CoreThrottlingStatusInstance* instance = getFeatureInstance_i(record->getMetricID())) {
            instance->processMetadata(record);
        }
    }
    return 0;
}

int CoreThrottlingStatus::initReports(WriterStream*, const pwr::SystemMetadata& system) {
    int result = 0;
    // A failure is remembered but does not end the loop, so the other instance still gets its
    // report.
    for (auto& [metricId, instance] : m_instances) {
        if (instance->initReports(system) != 0) {
            result = 1;
        }
    }
    return result;
}

int CoreThrottlingStatus::process(const pwr::SystemMetadata&, const hx_driver_msg* msg) {
    if (msg == nullptr || m_instances.empty()) {
        return 0;
    }
    auto own = m_instances.find(msg->metricId);
    if (own == m_instances.end()) {
        return 0;
    }
    // The other instance stores these bits until its own next sample for the same core, so both
    // features learn of an event that only one of the reads returned.
    for (auto& [metricId, instance] : m_instances) {
        if (metricId != msg->metricId) {
            instance->addLogBitsReadElsewhere(*msg);
        }
    }
    return own->second->process(msg);
}

int CoreThrottlingStatus::finalizeReports() {
    int result = 0;
    for (auto& [metricId, instance] : m_instances) {
        if (instance->finalizeReports() != 0) {
            result = 1;
        }
    }
    return result;
}

uint8_t CoreThrottlingStatus::reset(ResetReason reason, uint64_t tsc, const pwr::SystemMetadata&) {
    for (auto& [metricId, instance] : m_instances) {
        instance->reset(reason, tsc);
    }
    return 0;
}
