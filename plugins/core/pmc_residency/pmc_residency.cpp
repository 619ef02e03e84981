/*
 * Publishes one capability per row of a feature table, then routes engine calls to a worker object
 * per metric id. Workers are created on demand, either by name when a collection is set up or by
 * the id found in metadata, and both paths meet in addFeatureInstance. Records do not create
 * workers: process expects one of those two calls to have come first for the id. Report set-up,
 * finalising and resets run over the workers that exist at that moment. The counter arithmetic is
 * left to the workers, and a derived plug-in changes their type through makeInstance_i.
 */
#include "pmc_residency/pmc_residency.h"

#include "base/log.h"
#include "pch_active/chipset_plugin_support.h"
#include "plugins/metric_plugin_capability.h"
#include "system/metadata_metric_id.h"
#include "utils/plugin_requirements.h"

using pwr::PW_LOG_ERROR;
using pwr::PW_LOG_WARNING;

namespace {

const char* const c_slpS0Note =
    "The residency reported below could under-report the actual SLP-S0 time when PMC clock throttling occurs.";

// Fixes two fields for the rows of this table: hidden is false and the METRIC-ENABLED requirement
// is on. A row that needs other values has to fill the struct directly.
FeaturePMCResidencyInfo row(const char* name, const char* description, const char* title, const char* key,
                            std::vector<std::string> groups, const char* note, const char* energyKey,
                            MeasurementType type, bool modPhy) {
    return {name, description, title, key, std::move(groups), false, note, energyKey, type, modPhy, true};
}

}  // namespace

// The keys are metric ids, the numbers by which records and metadata find their worker, and not
// positions: 6 and 11 have no row. Changing a key therefore changes which records the feature
// receives. An empty energy key means no energy-reporting requirement, and an empty note means no
// text ahead of the metric. Only id 5 turns on the lane table.
const std::map<uint32_t, FeaturePMCResidencyInfo> c_pmcResidencyFeatureInfo = {
    {0, row("saf-ip-active", "System Agent Fabric IP Active Time", "System Agent Fabric IP Active Time",
            "SAF-IP-ACTIVE", {"chipset-all"}, "", "PCD", MEASUREMENT_ACTIVE_TIME, false)},
    {1, row("s0ix-subs-res", "System S0ix.y state residency", "S0ix Substate", "S0IX-SUBS-RES", {"chipset-all"}, "", "",
            MEASUREMENT_RESIDENCY, false)},
    {2, row("soc-s0ix-subs-res", "SoC System S0ix.y state residency", "SoC S0ix Substate", "SOC-S0IX-SUBS-RES",
            {"chipset-all", "s0ix-subs-res"}, "", "", MEASUREMENT_RESIDENCY, false)},
    {3, row("ioe-s0ix-subs-res", "IOE System S0ix.y state residency", "IOE S0ix Substate", "IOE-S0IX-SUBS-RES",
            {"chipset-all", "s0ix-subs-res"}, "", "", MEASUREMENT_RESIDENCY, false)},
    {4, row("ext-s0ix-subs-res", "External PCH (PCH-S) System S0ix.y state residency",
            "External PCH (PCH-S) S0ix Substate", "EXT-S0IX-SUBS-RES", {"chipset-all", "s0ix-subs-res"}, "", "",
            MEASUREMENT_RESIDENCY, false)},
    {5, row("pcieg5-ip-active", "PCIe Gen 5 IP Active Time", "PCIe Gen 5 IP Active Time", "PCIEG5-IP-ACTIVE",
            {"chipset-all"}, "", "PCD", MEASUREMENT_ACTIVE_TIME, true)},
    {7, row("pcd-s0ix-subs-res", "Platform Controller Die S0ix.y state residency",
            "Platform Controller Die S0ix Substates", "PMT-PCD-S0IX-SUBS-RES", {"chipset-all", "s0ix-subs-res"}, "",
            "", MEASUREMENT_RESIDENCY, false)},
    {8, row("pcd-slps0", "Platform Telemetry PCD SLP-S0 residency", "Platform Telemetry PCD SLP-S0 State",
            "PMT-PCD-SLPS0", {"chipset-all"}, c_slpS0Note, "PCD", MEASUREMENT_RESIDENCY, false)},
    {9, row("pch-slps0", "Platform Telemetry PCH SLP-S0 residency", "Platform Telemetry PCH SLP-S0 State",
            "PMT-PCH-SLPS0", {"chipset-all"}, c_slpS0Note, "PCD", MEASUREMENT_RESIDENCY, false)},
    {10, row("pch-s0ix-subs-res", "Platform Telemetry PCH S0ix.y state residency",
             "Platform Telemetry PCH S0ix Substate", "PMT-PCH-S0IX-SUBS-RES", {"chipset-all", "s0ix-subs-res"}, "", "",
             MEASUREMENT_RESIDENCY, false)},
    {12, row("pcd-pcieg5-ip-active", "Platform Controller Die PCIe Gen 5 IP Active Time",
             "Platform Controller Die PCIe Gen 5 IP Active Time", "PMT-PCD-PCIEG5-IP-ACTIVE",
             {"chipset-all", "pcieg5-ip-active"}, "", "", MEASUREMENT_ACTIVE_TIME, false)},
    {13, row("pch-pcieg5-ip-active", "Platform Controller Hub PCIe Gen 5 IP Active Time",
             "Platform Controller Hub PCIe Gen 5 IP Active Time", "PMT-PCH-PCIEG5-IP-ACTIVE",
             {"chipset-all", "pcieg5-ip-active"}, "", "", MEASUREMENT_ACTIVE_TIME, false)},
    {14, row("pcd-dmi-ip-active", "Platform Controller Die DMI IP Active Time",
             "Platform Controller Die DMI IP Active Time", "PMT-PCD-DMI-IP-ACTIVE", {"chipset-all"}, "", "",
             MEASUREMENT_ACTIVE_TIME, false)},
};

// The table is held by reference, so it must outlive the plug-in. Temporary maps must not be
// passed in.
PMCResidencyFamily::PMCResidencyFamily(const std::string& uuid,
                                       const std::map<uint32_t, FeaturePMCResidencyInfo>& features, const char* tag,
                                       const char* className)
    : MetricPlugin(uuid), m_features(features), m_tag(tag), m_className(className) {
    for (const auto& [id, info] : m_features) {
        auto capability =
            chipset::featureCapability(id, info.name, info.description, info.metricKey, info.groupNames, info.hidden);
        chipset::readAtStartAndEnd(*capability);
        if (info.metricEnabledRequirement) {
            capability->addRequirement(std::make_shared<pwr::MetricEnabledRequirement>());
        }
        if (!info.energyReportingKey.empty()) {
            capability->addRequirement(std::make_shared<pwr::EnergyReportingPluginRequirement>(info.energyReportingKey, ""));
        }
        // release() hands the raw pointer over and leaves the local one null, so the read mode and
        // the requirements have to be set before this line.
        addCapability(capability.release());
        // Reverse index for initializeCollection, which is given a feature name and not an id.
        // Names must be unique within a table, since a repeated one would overwrite the earlier
        // id.
        m_featureIds[info.name] = id;
    }
}

PMCResidencyFamily::~PMCResidencyFamily() = default;

// Default worker type. The call comes from addFeatureInstance and not from the constructor, so an
// override in a derived plug-in takes effect.
std::unique_ptr<PMCResidencyInstance> PMCResidencyFamily::makeInstance_i(uint32_t id,
                                                                         const FeaturePMCResidencyInfo& info) const {
    return std::make_unique<PMCResidencyInstance>(static_cast<uint32_t>(getId()), id, info.name, info.title,
                                                  info.metricKey, info.note, info.measurementType, info.modPhy);
}

// The family keeps ownership of the returned worker. The pointer goes stale when a failed
// initializeCollection erases the worker, so callers should not hold it across set-up.
PMCResidencyInstance* PMCResidencyFamily::instance(uint32_t id) const {
    const auto it = m_instances.find(id);
    return it == m_instances.end() ? nullptr : it->second.get();
}

int PMCResidencyFamily::addFeatureInstance(int id) {
    // Negative ids are turned away before the cast, because -1 would otherwise become 4294967295
    // and be looked up as a real key.
    const auto row = id < 0 ? m_features.end() : m_features.find(static_cast<uint32_t>(id));
    if (row == m_features.end()) {
        PW_LOG_TAG(m_tag, PW_LOG_ERROR, "ERROR: Non-existent metricID found!\n");
        return 1;
    }
    // A second call for the same id keeps the existing worker with its state and still returns 0,
    // so set-up and metadata can both call this without checking first.
    auto& slot = m_instances[row->first];
    if (!slot) {
        slot = makeInstance_i(row->first, row->second);
    }
    return 0;
}

int PMCResidencyFamily::initializeCollection(std::vector<pwr::InputMsg*>& msgs, std::vector<pwr::Metadata*>& metadata,
                                             const KeyValues& initValues, const pwr::SystemMetadata& system,
                                             const FeatureMetadata& feature) {
    const std::string function = "virtual int " + m_className +
                                 "::initializeCollection(std::vector<pwr::InputMsg *> &, std::vector<pwr::Metadata *> "
                                 "&, const std::vector<pwr::KeyValuePair> &, const pwr::SystemMetadata &, const "
                                 "FeatureMetadata &)";
    // Maps the requested name to its id. An unknown name fails before a worker is created, so
    // m_instances stays unchanged.
    const auto found = m_featureIds.find(feature.featureName);
    if (found == m_featureIds.end()) {
        PW_LOG_TAG(m_tag, PW_LOG_ERROR, "ERROR: %s: Unable to find metric id for %s.\n", function.c_str(),
                   feature.featureName.c_str());
        return 1;
    }
    if (addFeatureInstance(static_cast<int>(found->second)) != 0) {
        PW_LOG_TAG(m_tag, PW_LOG_WARNING, "WARNING: %s: Error adding feature instance for %s\n", function.c_str(),
                   feature.featureName.c_str());
        return 1;
    }
    const int result = m_instances[found->second]->initializeCollection(msgs, metadata, initValues, system, feature);
    // A result of exactly 1 drops the worker, including one that existed before this call, so
    // later report calls and records do not reach it. Other results, zero or not, leave it in
    // place and go back to the caller unchanged.
    if (result == 1) {
        m_instances.erase(found->second);
    }
    return result;
}

int PMCResidencyFamily::processMetadata(const pwr::SystemMetadata& system, const pwr::Metadata* metadata) {
    if (metadata == nullptr) {
        return 1;
    }
    // The tag takes part in the lookup, and a negative id is returned to the engine as 1 without a
    // log line. Metadata with a valid id creates its worker here if set-up has not, so metadata
    // alone is enough to prepare for records.
    const int metricId = pwr::metadataMetricId(*metadata, m_tag);
    if (metricId < 0) {
        return 1;
    }
    if (addFeatureInstance(metricId) != 0) {
        PW_LOG_TAG(m_tag, PW_LOG_ERROR, "ERROR: Unknown metricID\n");
        return 1;
    }
    return m_instances[static_cast<uint32_t>(metricId)]->processMetadata(system, metadata);
}

int PMCResidencyFamily::initReports(WriterStream* stream, const pwr::SystemMetadata& system) {
    int result = 0;
    // A failing worker does not stop the loop, so the remaining features still get their reports.
    // Failures are folded to 1, so a worker's own code is lost here.
    for (auto& [id, worker] : m_instances) {
        result |= worker->initReports(stream, system) != 0 ? 1 : 0;
    }
    return result;
}

int PMCResidencyFamily::finalizeReports() {
    int result = 0;
    for (auto& [id, worker] : m_instances) {
        result |= worker->finalizeReports() != 0 ? 1 : 0;
    }
    return result;
}

uint8_t PMCResidencyFamily::reset(ResetReason reason, uint64_t tsc, const pwr::SystemMetadata& system) {
    // A family that opts out reports success, and its workers never learn of the reset.
    if (!forwardsResets_i()) {
        return 0;
    }
    uint8_t result = 0;
    // The reset goes to the workers one after another even when one refuses it. The result is 1 if
    // at least one did.
    for (auto& [id, worker] : m_instances) {
        if (worker->reset(static_cast<ResetReason>(static_cast<uint8_t>(reason)), tsc, system) == 1) {
            PW_LOG_TAG(m_tag, PW_LOG_WARNING, "WARNING: %s: reset error",
                       ("virtual Plugin::ResetReturnCode " + m_className +
                        "::reset(Plugin::ResetReason, pw_u64_t, const pwr::SystemMetadata &)")
                           .c_str());
            result = 1;
        }
    }
    return result;
}

int PMCResidencyFamily::process(const pwr::SystemMetadata& system, const hx_driver_msg* msg) {
    if (msg == nullptr) {
        return 0;
    }
    // find() is used because operator[] would insert an empty slot for a stray id. A record
    // without a worker returns 1, whereas a null message above counts as nothing to do.
    const auto it = m_instances.find(msg->metricId);
    if (it == m_instances.end()) {
        return 1;
    }
    // A slot can exist and still be empty, for example when makeInstance_i returned null.
    if (!it->second) {
        PW_LOG_TAG(m_tag, PW_LOG_WARNING,
                   "WARNING: Invalid %s Instance in process(). Metadata for this feature may be missing or "
                   "corrupted.\n",
                   m_className.c_str());
        return 1;
    }
    return it->second->process(system, msg);
}

// Neither makeInstance_i nor forwardsResets_i is overridden, so the workers are plain
// PMCResidencyInstance objects and resets reach them.
PMCResidency::PMCResidency() : PMCResidencyFamily(c_uuid, c_pmcResidencyFeatureInfo, c_tag, "PMCResidency") {}
