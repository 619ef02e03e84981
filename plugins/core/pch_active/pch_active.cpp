/*
 * Runs one worker per active chipset feature and forwards the plug-in calls to it. The constructor
 * turns the feature table into capabilities and a name-to-id index. During a collection,
 * initializeCollection() goes from feature name to id to worker; when a result is read,
 * beginResultRead() drops the old workers, processMetadata() creates new ones from the metric ids
 * in the metadata, and process() then routes driver messages to them by the same id. Broadcast
 * options are kept in the plug-in and handed to a worker each time it is prepared.
 */
#include "pch_active/pch_active.h"

#include "base/log.h"
#include "pch_active/chipset_plugin_support.h"
#include "plugins/metric_plugin_capability.h"
#include "system/keyvalue_metadata.h"
#include "system/message_metadata.h"
#include "system/metadata_metric_id.h"
#include "utils/plugin_requirements.h"

using pwr::PW_LOG_ERROR;
using pwr::PW_LOG_WARNING;

const char* const c_PCHActiveTag = "pch-ip-active";
const char* const c_pchActiveLogString = "pch-active";

// The key is the metric id that ties a row to its worker, its metadata and its driver messages, so
// changing one breaks that match. Ids must stay below 256, because the capability keeps only eight
// bits. Names must be unique too: m_featureIds is indexed by name, and a second row with the same
// name would replace the first one's id.
const std::map<uint32_t, FeaturePCHActiveInfo> c_featurePCHActiveInfo = {
    {0, {"pch-ip-active", "PCH IP active residency", "PCH Active State", "PCH-IP-ACTIVE", {"chipset-all"}, false, "",
         "PCD"}},
    {1, {"pch-slps0", "PCH SLP-S0 residency", "PCH SLP-S0 State", "PCH-SLPS0", {"chipset-all"}, false, "", ""}},
    {10,
     {"soc-pch-ip-active", "SoC PCH IP active residency", "SoC PCH Active State", "SOC-PCH-IP-ACTIVE",
      {"chipset-all", "pch-ip-active"}, false, "", "PCD"}},
    {11,
     {"soc-pch-slps0", "SoC PCH SLP-S0 residency", "SoC PCH SLP-S0 State", "SOC-PCH-SLPS0",
      {"chipset-all", "pch-slps0"}, false, "", ""}},
    {20,
     {"ioe-pch-ip-active", "IOE PCH IP active residency", "IOE PCH Active State", "IOE-PCH-IP-ACTIVE",
      {"chipset-all", "pch-ip-active"}, false, "", "IOE"}},
    {21,
     {"ioe-pch-slps0", "IOE PCH SLP-S0 residency", "IOE PCH SLP-S0 State", "IOE-PCH-SLPS0",
      {"chipset-all", "pch-slps0"}, false, "", ""}},
    {30,
     {"ext-pch-ip-active", "External PCH (PCH-S) IP active residency", "External PCH (PCH-S) Active State",
      "EXT-PCH-IP-ACTIVE", {"chipset-all", "pch-ip-active"}, false, "", "PCHS"}},
    {31,
     {"ext-pch-slps0", "External PCH (PCH-S) SLP-S0 residency", "External PCH (PCH-S) SLP-S0 State", "EXT-PCH-SLPS0",
      {"chipset-all", "pch-slps0"}, false, "", ""}},
    {40, {"pcd-ip-active", "PCD IP active residency", "PCD Active State", "PCD-IP-ACTIVE", {"chipset-all"}, false, "",
          "PCD"}},
    {41, {"pcd-slps0", "PCD SLP-S0 residency", "PCD SLP-S0 State", "PCD-SLPS0", {"chipset-all"}, false, "", ""}},
};

// Advertises a capability for each table row but creates no workers; those appear only when a
// collection or a metadata record asks for a feature.
PCHActive::PCHActive() : MetricPlugin(c_uuid) {
    for (const auto& [id, row] : c_featurePCHActiveInfo) {
        auto capability =
            chipset::featureCapability(id, row.name, row.description, row.metricKey, row.groupNames, row.hidden);
        chipset::readAtStartAndEnd(*capability);
        // Only rows that name an energy reporting device get this requirement; the others are
        // offered without that condition.
        if (!row.energyReportingDevice.empty()) {
            capability->addRequirement(
                std::make_shared<pwr::EnergyReportingPluginRequirement>(row.energyReportingDevice, c_PCHActiveTag));
        }
        // release() gives up ownership, so the capability must not be used or freed here after
        // this call.
        addCapability(capability.release());
        m_featureIds[row.name] = id;
    }
}

PCHActive::~PCHActive() = default;

// The returned pointer is borrowed. It becomes invalid when beginResultRead() clears the workers
// or a failed initializeCollection() erases this one.
PCHActiveInstance* PCHActive::instance(uint32_t id) const {
    const auto it = m_instances.find(id);
    return it == m_instances.end() ? nullptr : it->second.get();
}

int PCHActive::addFeatureInstance(uint32_t id) {
    const auto row = c_featurePCHActiveInfo.find(id);
    if (row == c_featurePCHActiveInfo.end()) {
        PW_LOG_TAG(c_PCHActiveTag, PW_LOG_ERROR, "ERROR: %s: Invalid metric id %d\n",
                   "int PCHActive::addFeatureInstance(const pw_u32_t)", static_cast<int>(id));
        return 1;
    }
    // An existing worker is kept with whatever it has gathered, so several metadata records for
    // one metric can arrive without resetting it.
    if (m_instances.count(id) != 0) {
        return 0;
    }
    const FeaturePCHActiveInfo& info = row->second;
    m_instances[id] = std::make_unique<PCHActiveInstance>(static_cast<uint32_t>(getId()), id, info.name, info.title,
                                                          info.metricKey, info.device);
    return 0;
}

// Options are replayed from a set: a repeated option reaches the worker once per pass, and in
// sorted order rather than order of arrival. A worker that is prepared again receives them all
// again.
void PCHActive::applyOptions_i(PCHActiveInstance& worker) const {
    for (const std::string& option : m_options) {
        worker.handleBroadcastOption(option);
    }
}

// Only stores the option. Workers receive it when initializeCollection() or processMetadata() next
// prepares them.
void PCHActive::handleBroadcastOption(const std::string& option) { m_options.insert(option); }

// A failing worker does not end the loop, so the remaining ones are still reset; any nonzero
// answer is reduced to 1.
uint8_t PCHActive::reset(ResetReason reason, uint64_t tsc, const pwr::SystemMetadata&) {
    uint8_t result = 0;
    for (auto& [id, worker] : m_instances) {
        if (worker && worker->reset(static_cast<uint8_t>(reason), tsc) != 0) {
            result = 1;
        }
    }
    return result;
}

// Each worker gets its turn even after another has failed, and the failure is remembered in
// result. With no workers the answer is 0.
int PCHActive::initReports(WriterStream* stream, const pwr::SystemMetadata& system) {
    int result = 0;
    for (auto& [id, worker] : m_instances) {
        if (worker && worker->initReports(stream, system) != 0) {
            result = 1;
        }
    }
    return result;
}

// Goes on past a failure as well, so that one worker's error does not leave the other reports
// unfinished.
int PCHActive::finalizeReports() {
    int result = 0;
    for (auto& [id, worker] : m_instances) {
        if (worker && worker->finalizeReports() != 0) {
            result = 1;
        }
    }
    return result;
}

// A null message counts as nothing to do and gives 0, whereas a message whose metric id has no
// worker gives 1. Workers are not created here, so the metadata for an id must be processed before
// its messages.
int PCHActive::process(const pwr::SystemMetadata& system, const hx_driver_msg* msg) {
    if (msg == nullptr) {
        return 0;
    }
    // find() is used because operator[] would insert an empty entry for an unknown id.
    const auto it = m_instances.find(msg->metricId);
    if (it == m_instances.end()) {
        return 1;
    }
    if (!it->second) {
        PW_LOG_TAG(c_PCHActiveTag, PW_LOG_WARNING, "WARNING: No worker for the records of metric id %u\n",
                   static_cast<unsigned>(msg->metricId));
        return 1;
    }
    return it->second->process(system, msg);
}

int PCHActive::processMetadata(const pwr::SystemMetadata& system, const pwr::Metadata* metadata) {
    if (metadata == nullptr) {
        return 1;
    }
    const int metricId = pwr::metadataMetricId(*metadata, c_PCHActiveTag);
    // The sign is tested before the cast: -1 as uint32_t would be 4294967295 and be looked up as
    // if it were a real id.
    if (metricId < 0 || addFeatureInstance(static_cast<uint32_t>(metricId)) != 0) {
        return 1;
    }
    // The entry exists because addFeatureInstance() returned 0, so operator[] cannot insert an
    // empty one here. Options go in before the record, so the worker has them while it handles it.
    PCHActiveInstance& worker = *m_instances[static_cast<uint32_t>(metricId)];
    applyOptions_i(worker);
    return worker.processMetadata(system, metadata);
}

// Only the workers go. The stored options and the name index remain, so the workers created next
// receive the same options.
void PCHActive::beginResultRead() { m_instances.clear(); }

// Prepares the worker of one requested feature and lets it add to msgs and metadata. For example,
// "soc-pch-slps0" is found as id 11, worker 11 is created if needed, the stored options are
// applied, and the worker's own result is returned.
int PCHActive::initializeCollection(std::vector<pwr::InputMsg*>& msgs, std::vector<pwr::Metadata*>& metadata,
                                    const KeyValues& initValues, const pwr::SystemMetadata& system,
                                    const FeatureMetadata& feature) {
    const auto found = m_featureIds.find(feature.featureName);
    if (found == m_featureIds.end()) {
        PW_LOG_TAG(c_PCHActiveTag, PW_LOG_ERROR, "ERROR: %s: Unable to find metric id for %s.\n",
                   "virtual int PCHActive::initializeCollection(std::vector<pwr::InputMsg *> &, std::vector<pwr::Metadata "
                   "*> &, const std::vector<pwr::KeyValuePair> &, const pwr::SystemMetadata &, const FeatureMetadata &)",
                   feature.featureName.c_str());
        return 1;
    }
    const uint32_t id = found->second;
    if (addFeatureInstance(id) != 0) {
        return 1;
    }
    PCHActiveInstance& worker = *m_instances[id];
    applyOptions_i(worker);
    const int result = worker.initializeCollection(msgs, metadata, initValues, system);
    // Only a result of exactly 1 discards the worker, so that later resets and reports skip a
    // feature that could not start. Any other value is passed on with the worker kept. The erase
    // destroys the object behind the worker reference, which must not be used after it.
    if (result == 1) {
        m_instances.erase(id);
        return 1;
    }
    return result;
}
