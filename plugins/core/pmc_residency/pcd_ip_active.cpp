/*
 * Turns chipset counters of IP active time into two reports: active time capped to the elapsed
 * time, and the same time uncapped against a denominator summed from counters 0 and 1. Collection
 * setup only copies its key/value pairs into a metadata record. When a result is read,
 * processMetadata() has to supply the counter names and denominator settings before initReports()
 * builds the metrics and their entity tables, which are indexed by counter number. process() then
 * works on differences from a stored baseline, and finalizeReports() closes both metrics.
 */
#include "pmc_residency/pcd_ip_active.h"

#include "base/log.h"
#include "data/conversions.h"
#include "data/data_descriptor.h"
#include "data/description.h"
#include "entity/entity_handle.h"
#include "kit/pending_reset.h"
#include "kit/text.h"
#include "system/keyvalue_metadata.h"

using pwr::PW_LOG_WARNING;

const char* const c_pcdIPActiveTag = "pcd-ip-active";

// Both entries run the same code and differ only in name, description, title and metric key.
const std::map<uint32_t, FeaturePMCResidencyInfo> c_pcdIPActiveFeatureInfo = {
    {0,
     {"pcd-ip-active", "PCD IP active residency", "PCD Active State", "PMT-PCD-IP-ACTIVE", {"chipset-all"}, false, "",
      "", MEASUREMENT_ACTIVE_TIME, false, true}},
    {1,
     {"pch-ip-active", "PCH IP active residency", "PCH Active State", "PMT-PCH-IP-ACTIVE", {"chipset-all"}, false, "",
      "", MEASUREMENT_ACTIVE_TIME, false, true}},
};

namespace {

constexpr const char* c_relativeNote =
    "NOTE: This reports Residency (Percentage) using a more precise measure of active time (i.e. counters SLP_S0 NOT "
    "+ SLP_S0) as the denominator.";

}  // namespace

PCDIPActiveInstance::PCDIPActiveInstance(uint32_t pluginId, uint32_t metricId, const std::string& name,
                                         const std::string& title, const std::string& metricKey,
                                         const std::string& note)
    : PMCResidencyInstance(pluginId, metricId, name, title, metricKey, note, MEASUREMENT_ACTIVE_TIME, false) {
    // The header also names the value descriptors of both metrics, so it has to be set before
    // initReports().
    m_measurementColumnHeader = "Active Time";
}

PCDIPActiveInstance::~PCDIPActiveInstance() = default;

// The base class clears first, so the header set afterwards holds whatever the base leaves in it.
// Resetting the denominator name and scale keeps values from earlier metadata out of a new
// configuration that lacks those keys.
void PCDIPActiveInstance::clearConfiguration_i() {
    PMCResidencyInstance::clearConfiguration_i();
    m_measurementColumnHeader = "Active Time";
    m_denominatorName.clear();
    m_denominatorScale = 1.0;
}

// Builds no input message, only metadata. The old configuration is cleared even when the call then
// fails with 1 for an empty set of pairs.
int PCDIPActiveInstance::initializeCollection(std::vector<pwr::InputMsg*>&, std::vector<pwr::Metadata*>& metadataOut,
                                              const MetricPlugin::KeyValues& keyValues, const pwr::SystemMetadata&,
                                              const FeatureMetadata&) {
    clearConfiguration_i();
    if (keyValues.empty()) {
        return 1;
    }
    auto record = std::make_unique<pwr::MetricMetadata>(static_cast<int>(m_pluginId), static_cast<int>(m_metricId));
    for (const auto& [key, value] : keyValues) {
        record->addValue(key, value);
    }
    // Ownership passes to the caller through the raw pointer.
    metadataOut.push_back(record.release());
    return 0;
}

int PCDIPActiveInstance::processMetadata(const pwr::SystemMetadata& system, const pwr::Metadata* metadata) {
    if (metadata == nullptr) {
        PW_LOG_TAG(m_name.c_str(), PW_LOG_WARNING, "WARNING: %s: metadata is NULL\n",
                   "virtual int PCDIPActiveInstance::processMetadata(const pwr::SystemMetadata &, const pwr::Metadata "
                   "*)");
        return 1;
    }
    // The base class sees each record first, and its failure ends the call before the denominator
    // settings are touched. Records that are not metric metadata are then accepted without further
    // work.
    if (PMCResidencyInstance::processMetadata(system, metadata) != 0) {
        return 1;
    }
    const auto* metric = dynamic_cast<const pwr::MetricMetadata*>(metadata);
    if (metadata->getType() != pwr::METADATA_METRIC || metric == nullptr) {
        return 0;
    }
    for (const auto& [key, value] : metric->getValues()) {
        // The match may be anywhere in the key, so a prefix such as the metric key does no harm.
        // If several pairs match, the last one wins.
        if (kit::contains(key, "DENOMINATOR-NAME")) {
            m_denominatorName = value;
        } else if (kit::contains(key, "DENOMINATOR-SCALE-FACTOR")) {
            m_denominatorScale = pwr::extractNumber<double>(value, false);
        }
    }
    return 0;
}

// Returns a table indexed by counter number, in which a null slot means "do not report". With
// names for counters 0, 1 and 3, the table has four slots, and slots 0 and 2 are null. Both
// metrics build their tables here from the same names, so the tables have the same shape.
std::vector<const pwr::EntityHandle*> PCDIPActiveInstance::reportedEntities_i(
    std::vector<pwr::Metric::EntityDescCombo>& combinations, const pwr::DataDescriptor* descriptor,
    const pwr::DataDescriptor* unknown) {
    std::vector<const pwr::EntityHandle*> entities;
    for (const auto& [index, counterName] : m_counterNames) {
        // This relies on the indices coming in ascending order; a smaller index after a larger one
        // would cut off entities already stored.
        entities.resize(index + 1, nullptr);
        if (index == 0 || counterName == m_denominatorName) {
            continue;
        }
        pwr::EntityHandle* entity = counterEntity_i(index, counterName);
        entities[index] = entity;
        combinations.push_back({entity, descriptor});
        // Each entity needs the Unknown pairing declared as well, since process() writes a second
        // value per counter when resets are recorded.
        if (unknown != nullptr) {
            combinations.push_back({entity, unknown});
        }
    }
    return entities;
}

int PCDIPActiveInstance::initReports(WriterStream*, const pwr::SystemMetadata& system) {
    openReports_i();
    // Cleared up front because process() takes a non-null Unknown element as the sign to write
    // Unknown values; one left from an earlier read would switch them on wrongly.
    m_unknownElement.reset();
    m_unknownDescriptor = nullptr;
    if (!createMetric_i(m_metric, m_title, "PMC-RESIDENCY", system)) {
        return 1;
    }
    if (!m_counterNames.empty()) {
        pwr::EntityHandle* systemEntity = pwr::EntityHandle::getSystemHandle();
        m_valueDescriptor = pwr::DataDescriptor::create(pwr::DataDescriptorBuilder(m_measurementColumnHeader, ""));
        m_sampleElement = std::make_unique<pwr::DataElement>(systemEntity, nullptr);
        if (kit::resetsRecorded()) {
            m_unknownDescriptor = pwr::DataDescriptor::create(pwr::DataDescriptorBuilder("Unknown", ""));
            m_unknownElement = std::make_unique<pwr::DataElement>(systemEntity, nullptr);
        }
        std::vector<pwr::Metric::EntityDescCombo> combinations;
        m_entityHandles = reportedEntities_i(combinations, m_valueDescriptor, m_unknownDescriptor);
        m_metric->setEntityDescriptorCombinations(combinations);
    }
    setScaleFromClock_i(m_scale, system);
    if (initRelativeDenominatroReport_i(system) != 0) {
        return 1;
    }
    // Counter 0 has a scale of its own: process() converts it with m_denominatorScale and the
    // other counters with m_scale.
    setScaleFromClock_i(m_denominatorScale, system);
    return 0;
}

// Builds the second metric with its own descriptors, elements and entity table, parallel to those
// in initReports(). Without counter names the metric still exists with its note, but it gets no
// entities.
int PCDIPActiveInstance::initRelativeDenominatroReport_i(const pwr::SystemMetadata& system) {
    m_relativeEntityHandles.clear();
    m_relativeUnknownElement.reset();
    m_relativeUnknownDescriptor = nullptr;
    if (!createMetric_i(m_relativeMetric, m_title + " (as percentage of PMC Active plus SLP_S0 Time)",
                        "RELATIVE-DENOMINATOR", system)) {
        return 1;
    }
    m_relativeMetric->setPreMetricTextInfo(c_relativeNote);
    if (m_counterNames.empty()) {
        return 0;
    }
    pwr::EntityHandle* systemEntity = pwr::EntityHandle::getSystemHandle();
    m_relativeDescriptor = pwr::DataDescriptor::create(pwr::DataDescriptorBuilder(m_measurementColumnHeader, ""));
    m_relativeElement = std::make_unique<pwr::DataElement>(systemEntity, nullptr);
    if (kit::resetsRecorded()) {
        m_relativeUnknownDescriptor = pwr::DataDescriptor::create(pwr::DataDescriptorBuilder("Unknown", ""));
        m_relativeUnknownElement = std::make_unique<pwr::DataElement>(systemEntity, nullptr);
    }
    std::vector<pwr::Metric::EntityDescCombo> combinations;
    m_relativeEntityHandles = reportedEntities_i(combinations, m_relativeDescriptor, m_relativeUnknownDescriptor);
    m_relativeMetric->setEntityDescriptorCombinations(combinations);
    return 0;
}

// The caller passes the denominator as the duration, so the value is set against PMC-active plus
// SLP_S0 time instead of elapsed time. The index is not checked here; process() checks it against
// m_entityHandles, which has the same shape as the table used here.
int PCDIPActiveInstance::processRelativeDenominatorSample_i(uint64_t tsc, uint64_t duration, uint64_t value,
                                                            size_t index, bool unknown) {
    const pwr::EntityHandle* entity = m_relativeEntityHandles[index];
    pwr::DataElement& element = *m_relativeElement;
    if (element.setEntity(entity) != 0 || element.setDescriptor(m_relativeDescriptor) != 0 ||
        element.setValue(unknown ? uint64_t{0} : value) != 0) {
        PW_LOG_TAG(m_name.c_str(), PW_LOG_WARNING,
                   "WARNING: PMC Residency metric plugin couldn't set value for Residency Relative Denominator Data "
                   "Element!\n");
        return 1;
    }
    if (m_relativeMetric->setData(tsc, element, duration) != 0) {
        PW_LOG_TAG(m_name.c_str(), PW_LOG_WARNING, "WARNING: PMC Residency metric plugin couldn't set data!\n");
        return 1;
    }
    if (m_relativeUnknownElement) {
        pwr::DataElement& other = *m_relativeUnknownElement;
        other.setEntity(entity);
        other.setDescriptor(m_relativeUnknownDescriptor);
        // For a lost interval the whole denominator goes to Unknown and the active value is 0;
        // otherwise Unknown gets an explicit 0.
        other.setValue(unknown ? duration : uint64_t{0});
        if (m_relativeMetric->setData(tsc, other, duration) != 0) {
            PW_LOG_TAG(m_name.c_str(), PW_LOG_WARNING, "WARNING: Could not set data for current message\n");
            return 1;
        }
    }
    return 0;
}

// Counter 0 is the SLP_S0 part of the denominator, counter 1 the PMC-active
// part; counters 1 and up are reported. The relative report gets the uncapped
// IP time; a sample whose denominator is 0 has no time to share and adds
// nothing to it.
int PCDIPActiveInstance::process(const pwr::SystemMetadata&, const hx_driver_msg* msg) {
    if (msg == nullptr) {
        return 0;
    }
    // Without counter names initReports() makes no elements, so samples are refused here before
    // anything is dereferenced.
    if (msg->payloadLength == 0 || !m_metric || !m_sampleElement || !m_relativeElement) {
        return 1;
    }
    std::vector<uint64_t> values;
    if (!decodeCounters_i(msg, values)) {
        return 1;
    }
    // A reset noted by reset() takes effect here, at the next sample. RESET_STATE_4 and
    // RESET_STATE_5 ask for a new baseline, while RESET_SYSTEM_STATE keeps the sample but books
    // its time as Unknown.
    const uint32_t reason = m_pendingReset.take(msg->tsc);
    const bool rebaseline = reason == Plugin::RESET_STATE_4 || reason == Plugin::RESET_STATE_5;
    // Fewer than two values is passed as a condition of its own because the denominator below
    // reads counters 0 and 1. A sample taken as baseline reports nothing.
    if (takeAsBaseline_i(msg->tsc, values, rebaseline, values.size() < 2)) {
        return 0;
    }
    const uint64_t elapsed = msg->tsc - m_previousTsc;
    const bool lost = reason == Plugin::RESET_SYSTEM_STATE;
    const uint64_t duration = m_firstSample ? elapsed : 0;
    // If the scaled differences are 70 for counter 1 and 30 for counter 0, the denominator is 100.
    // An IP with 40 then goes into the relative report as 40 over a duration of 100.
    const uint64_t denominator =
        scaledTicks_i(delta_i(1, values), m_scale) + scaledTicks_i(delta_i(0, values), m_denominatorScale);
    for (size_t c = 1; c < values.size(); ++c) {
        if (c >= m_entityHandles.size() || m_entityHandles[c] == nullptr) {
            continue;
        }
        const uint64_t v = scaledTicks_i(delta_i(c, values), m_scale);
        if (denominator != 0) {
            processRelativeDenominatorSample_i(msg->tsc, denominator, v, c, lost);
        }
        // The cap applies only to the plain report, whose time base is the TSC difference between
        // samples.
        const uint64_t capped = capToElapsed_i(v, elapsed);
        if (setSample_i(m_entityHandles[c], m_valueDescriptor, lost ? 0 : capped, msg->tsc, duration,
                        "WARNING: PMC Residency metric plugin couldn't set data at TSC %llu!\n") != 0) {
            return 1;
        }
        if (m_unknownElement && setSample_i(m_entityHandles[c], m_unknownDescriptor, lost ? elapsed : 0, msg->tsc,
                                            duration, "WARNING: Could not set data for current message\n") != 0) {
            return 1;
        }
    }
    // Has to come after the loop, since every difference above is taken against the old baseline.
    // An early error return leaves the baseline where it was.
    advanceBaseline_i(msg->tsc, values);
    return 0;
}

int PCDIPActiveInstance::finalizeReports() {
    if (PMCResidencyInstance::finalizeReports() != 0) {
        return 1;
    }
    // An empty relative metric is skipped, which happens when no sample had a nonzero denominator.
    if (m_relativeMetric && !m_relativeMetric->isEmpty() && m_relativeMetric->finalize() != 0) {
        PW_LOG_TAG(m_name.c_str(), PW_LOG_WARNING, "WARNING: %s could not finalize the Residency Container\n",
                   m_name.c_str());
        return 1;
    }
    return 0;
}

// Only records the reason and time; process() acts on them later. The string is this method's
// signature, handed on with the reset.
uint8_t PCDIPActiveInstance::reset(Plugin::ResetReason reason, uint64_t tsc, const pwr::SystemMetadata&) {
    return recordReset_i(
        "virtual Plugin::ResetReturnCode PCDIPActiveInstance::reset(enum Plugin::ResetReason, pw_u64_t, "
        "const pwr::SystemMetadata &)",
        reason, tsc);
}

PCDIPActive::PCDIPActive() : PMCResidencyFamily(c_uuid, c_pcdIPActiveFeatureInfo, c_pcdIPActiveTag, "PCDIPActive") {}

// The plug-in id is copied when the instance is made, so it has to be set before that. The
// measurement type in the feature entry is not passed on, because the instance's constructor fixes
// it to active time.
std::unique_ptr<PMCResidencyInstance> PCDIPActive::makeInstance_i(uint32_t id,
                                                                  const FeaturePMCResidencyInfo& info) const {
    return std::make_unique<PCDIPActiveInstance>(static_cast<uint32_t>(getId()), id, info.name, info.title,
                                                 info.metricKey, info.note);
}
