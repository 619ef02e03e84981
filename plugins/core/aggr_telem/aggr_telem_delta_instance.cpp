/*
 * Turns successive payloads of 64-bit counter readings into per-field deltas and publishes them
 * into one metric. Metadata has to come first: it fills the endpoint and counter-name lists, which
 * share the payload's index, and the bit fields cut from each counter. After that, initReports
 * builds the metric and process compares each record with the stored baseline. Resets are recorded
 * on their own and matched to records by tsc, so they must arrive before the record they belong
 * to. Elements and entities are made on the first delta for a key, and finalizeReports closes the
 * metric.
 */
#include "aggr_telem/aggr_telem_delta_instance.h"

#include "aggr_telem/aggr_telem_counter_support.h"
#include "base/log.h"
#include "data/conversions.h"
#include "data/data_descriptor.h"
#include "data/description.h"
#include "entity/entity_handle.h"
#include "environment/plugin_environment.h"
#include "kit/payload.h"
#include "system/device.h"
#include "system/keyvalue_metadata.h"
#include "system/message_metadata.h"

using pwr::PW_LOG_ERROR;
using pwr::PW_LOG_WARNING;

namespace {

// These signature texts are only printed in warnings, so they have to be edited by hand when a
// declaration changes.
const char* const c_processMetadataSignature =
    "virtual int AggrTelemDeltaInstance::processMetadata(const pwr::SystemMetadata &, const pwr::Metadata *)";
const char* const c_initDescriptorsSignature =
    "virtual int AggrTelemDeltaInstance::initDescriptors_i(pw_u32_t, const std::string &, pw_u16_t, const "
    "pwr::CounterField &)";
const char* const c_resetSignature =
    "virtual Plugin::ResetReturnCode AggrTelemDeltaInstance::reset(enum Plugin::ResetReason, pw_u64_t, const "
    "pwr::SystemMetadata &)";

// Both names are needed. A field with just one of them is handled as a plain field, keyed by its
// endpoint alone and described by its own name.
bool declaresSubEntity(const pwr::CounterField& field) {
    return !field.subEntity.empty() && !field.descriptor.empty();
}

}  // namespace

// Adds nothing when there are no values, which matters because processMetadata refuses a metric
// record without values. Ownership of the new record passes to whoever holds the vector of raw
// pointers.
void appendInitValues(std::vector<pwr::Metadata*>& metadata, uint32_t pluginId, uint32_t metricId,
                      const MetricPlugin::KeyValues& initValues) {
    if (initValues.empty()) return;
    auto record = std::make_unique<pwr::MetricMetadata>(static_cast<int>(pluginId), static_cast<int>(metricId));
    for (const auto& [key, value] : initValues) record->addValue(key, value);
    metadata.push_back(record.release());
}

// Always returns 1, so a caller can return the result directly as its failure code. The queued
// text goes without the trailing newline that the log line gets, and only when a plugin
// environment exists.
int reportNotEnoughSamples(const std::string& featureName) {
    const std::string text = "NOTE: '" + featureName + "' did not have enough valid samples to produce a table!";
    pwr::logText(pwr::logTarget(0), 0, (text + "\n").c_str());
    if (g_pluginEnvironment != nullptr) g_pluginEnvironment->queuedTextMessages.push_back(text);
    return 1;
}

// The entity name starts out as the device name and stays so unless the counter fields declare an
// entity of their own.
AggrTelemDeltaInstance::AggrTelemDeltaInstance(uint32_t pluginId, uint32_t metricId, const std::string& name,
                                               const std::string& title, const std::string& metricKey,
                                               const std::string& note, const pwr::Quantity* quantity,
                                               const std::string& device)
    : m_entityName(device),
      m_pluginId(pluginId),
      m_metricId(metricId),
      m_name(name),
      m_title(title),
      m_metricKey(metricKey),
      m_note(note),
      m_quantity(quantity),
      m_device(device) {}

AggrTelemDeltaInstance::~AggrTelemDeltaInstance() = default;

int AggrTelemDeltaInstance::initializeCollection(std::vector<pwr::InputMsg*>&, std::vector<pwr::Metadata*>& metadata,
                                                 const MetricPlugin::KeyValues& initValues, const pwr::SystemMetadata&,
                                                 const FeatureMetadata&) {
    beginResultRead();
    appendInitValues(metadata, m_pluginId, m_metricId, initValues);
    return 0;
}

// Drops the lists taken from earlier message metadata so that two reads are not mixed. Until new
// message metadata is processed, process returns 1 because the counter-name list is empty.
void AggrTelemDeltaInstance::beginResultRead() {
    m_endpoints.clear();
    m_counterNames.clear();
    m_counterFields.clear();
    m_subEntityFields.clear();
}

// Accepts two kinds of record: metric metadata, which can set the entity group, and message
// metadata, which describes the counters. Null or any other type is an error. Both must be handled
// before initReports, which reads the entity group, and before process, which needs the counter
// lists.
int AggrTelemDeltaInstance::processMetadata(const pwr::SystemMetadata& system, const pwr::Metadata* metadata) {
    const char* tag = m_name.c_str();
    if (metadata != nullptr && metadata->getType() == pwr::METADATA_METRIC) {
        const auto* metric = dynamic_cast<const pwr::MetricMetadata*>(metadata);
        if (metric == nullptr) {
            PW_LOG_TAG(tag, PW_LOG_WARNING, "WARNING: Unable to retrieve metadata\n");
            return 1;
        }
        // Only the low eight bits of the own id are compared: an id of 0x0105 matches a record
        // that carries 5.
        if (static_cast<uint32_t>(metric->getMetricID()) != (m_metricId & 0xFFu)) {
            PW_LOG_TAG(tag, PW_LOG_WARNING, "WARNING: Invalid metric id for %s\n", tag);
            return 1;
        }
        if (metric->getValues().empty()) {
            PW_LOG_TAG(tag, PW_LOG_WARNING, "WARNING: MetricMetadata is empty! %s\n", c_processMetadataSignature);
            return 1;
        }
        for (const auto& [key, value] : metric->getValues()) {
            // The text may stand anywhere in the key, and if several keys contain it the last one
            // visited wins. Other keys only cause a warning and do not fail the call.
            if (key.find("ENTITY-GROUP") != std::string::npos) {
                m_entityGroup = value;
            } else {
                pwr::warnUnknownMetricMetadata(m_name, key);
            }
        }
        return 0;
    }
    if (metadata != nullptr && metadata->getType() == pwr::METADATA_MSG) {
        if (readMessageMetadata_i(system, metadata, true) != 0) return 1;
        // Has to follow the read, which fills the fields checked here, and precede the
        // declarations, so that a refused set of fields changes neither the scaling nor the entity
        // name.
        if (pwr::rejectMixedSubEntityFields(m_name, m_counterFields)) return 1;
        applyCounterDeclarations_i();
        return 0;
    }
    PW_LOG_TAG(tag, PW_LOG_ERROR, "ERROR: Invalid Metadata type %s\n", c_processMetadataSignature);
    return 1;
}

// Fills the endpoints, then the counter names and their fields, and returns nonzero as soon as one
// step fails. With checkMetricId false, the id check and the check for empty operations are left
// out.
int AggrTelemDeltaInstance::readMessageMetadata_i(const pwr::SystemMetadata& system, const pwr::Metadata* metadata,
                                                  bool checkMetricId) {
    const char* tag = m_name.c_str();
    const auto* message = dynamic_cast<const pwr::MsgMetadata*>(metadata);
    if (pwr::extractPMTEndpoints(m_name, system, message, m_endpoints) != 0) {
        PW_LOG_TAG(tag, PW_LOG_WARNING,
                   checkMetricId ? "WARNING: Unable to retrieve endpoint information for counters\n"
                                 : "WARNING: Unable retrive endpoint information for counters\n");
        return 1;
    }
    if (checkMetricId) {
        if (static_cast<uint32_t>(message->getMetricID()) != (m_metricId & 0xFFu)) {
            PW_LOG_TAG(tag, PW_LOG_WARNING, "WARNING: Invalid metric id for %s\n", tag);
            return 1;
        }
        if (message->getOperations().empty()) {
            PW_LOG_TAG(tag, PW_LOG_WARNING, "WARNING: MsgMetadata is empty! %s\n", c_processMetadataSignature);
            return 1;
        }
    }
    if (aggr_telem::parseCounterOperations(m_name, *message, m_counterFields, m_counterNames, &m_subEntityFields) != 0) {
        return 1;
    }
    // The range check comes last because it needs the parsed fields; process later computes widths
    // from their msb and lsb.
    return aggr_telem::refuseFieldsOutOfRange(m_name, m_counterFields);
}

void AggrTelemDeltaInstance::applyCounterDeclarations_i() {
    pwr::applyCounterAttributes<double>(m_name, m_counterFields, &m_qformats, &m_scaleFactors, &m_dividers);
    if (aggr_telem::declaresEntity(m_counterFields)) {
        m_entityName = pwr::resolveFeatureEntity(m_name, m_device, m_counterNames, m_counterFields);
    }
}

// Every collection starts from a baseline of its own: its first record is not
// a delta over the gap since the previous collection.
int AggrTelemDeltaInstance::initReports(WriterStream*, const pwr::SystemMetadata& system) {
    // Forgetting the keys left out earlier gives each of them a new try, and a new message if it
    // fails again.
    m_leftOut.clear();
    m_previousValues.clear();
    m_hasPrevious = false;
    // The new metric's elements and entities are made with its first sample.
    m_elements.clear();
    m_descriptors.clear();
    m_devices.clear();
    m_metric = aggr_telem::makeMetric(m_name, m_title, pwr::Metric::SampledDelta, "PMT-DELTA", m_metricKey, system,
                                      m_quantity);
    // Without a metric the collection cannot run: process also returns 1 while this pointer is
    // null.
    if (m_metric == nullptr) return 1;
    m_metric->setDescriptorGroupInfo(pwr::FieldDescription("State", ""));
    m_metric->setEntityGroupInfo(pwr::FieldDescription(m_entityGroup, ""));
    if (!m_note.empty()) m_metric->setPreMetricTextInfo(m_note);
    return 0;
}

// The width in bits goes along because both values are cut from a bit range and need not fill a
// 64-bit word.
uint64_t AggrTelemDeltaInstance::computeDelta_i(uint64_t current, uint64_t previous, uint64_t width) {
    return aggr_telem::wrappedDelta(current, previous, width);
}

// Stores the value in the element and publishes that element. Both the element and the metric are
// dereferenced unchecked, so the caller must test them first, as process does.
int AggrTelemDeltaInstance::outputMetricData(std::unique_ptr<pwr::DataElement>& element, double value,
                                             uint64_t duration, uint64_t tsc) {
    return aggr_telem::publishDelta(m_name, *m_metric, *element, element->setValue(value), tsc, duration);
}

// Handles one record: checks its shape, publishes deltas if the reset reason asks for them, then
// makes the record the new baseline. Reasons of 3 and above publish, reason 0 marks the start time
// for the next duration, and 1 and 2 only refresh the baseline. A null message counts as nothing
// to do and returns 0, while an empty payload returns 1.
int AggrTelemDeltaInstance::process(const pwr::SystemMetadata&, const hx_driver_msg* msg) {
    if (msg == nullptr) return 0;
    if (msg->payloadLength == 0 || m_counterNames.empty()) return 1;
    const uint8_t reason = m_engineReset.take(msg->tsc);
    // Each counter takes eight bytes, so a payload of 24 bytes holds three. The next check
    // compares this with the names and endpoints, because the loop below uses one index for all
    // three.
    const size_t count = msg->payloadLength / 8;
    if (!aggr_telem::payloadLinesUp(m_name, count, m_counterNames.size(), m_endpoints.size())) return 1;
    if (m_metric == nullptr) return 1;
    // The first record, or one after message metadata changed the counter list: a new baseline.
    if (m_previousValues.size() != count) {
        // The zeros are placeholders and are not used as a baseline: the flag stays false until
        // real readings have been stored.
        m_previousValues.assign(count, 0);
        m_hasPrevious = false;
    }
    const bool atPmtReset = msg->tsc == m_endpointResets.tsc();
    if (reason >= 3 && m_hasPrevious) {
        // A base of 0 means no start was recorded and gives a duration of 0. With a base of 1000
        // and a record at 1500 the duration is 500.
        const uint64_t duration = m_resetBaseTsc != 0 ? msg->tsc - m_resetBaseTsc : 0;
        for (size_t i = 0; i < count; ++i) {
            const auto fields = m_counterFields.find(m_counterNames[i]);
            if (fields == m_counterFields.end()) {
                PW_LOG_TAG(m_name.c_str(), PW_LOG_WARNING, "WARNING: Couldn't find an IP name for counter %s\n",
                           m_counterNames[i].c_str());
                return 1;
            }
            const uint32_t guid = m_endpoints[i]->guid;
            const uint16_t endpointId = m_endpoints[i]->endpointId;
            const uint16_t pciLocation = m_endpoints[i]->pciLocation;
            const uint64_t current = kit::payloadWord(*msg, i);
            bool skipped = false;
            for (const pwr::CounterField& field : fields->second) {
                // A counter of a skipped endpoint publishes nothing, and the flag keeps its
                // baseline from being replaced after the field loop.
                if (aggr_telem::skipsSleepingEndpoint(m_name, m_endpointResets, msg->tsc, endpointId)) {
                    skipped = true;
                    break;
                }
                // A read field counts as data, also where its endpoint cannot be placed.
                m_hasDelta = true;
                const bool sub = declaresSubEntity(field);
                // Endpoint 12 gives the key "12", and with sub-entity "A" it gives "12-A". The
                // same key selects elements, descriptors and left-out entries, so its form must
                // stay the same everywhere.
                const std::string key = pwr::toString(endpointId) + (sub ? "-" + field.subEntity : "");
                // A key that cannot be placed was told once; the other keys' fields go on.
                if (m_leftOut.contains(key)) continue;
                // Both ends of the range count: msb 15 and lsb 8 give a width of 8.
                const uint64_t width = static_cast<uint64_t>(field.msb - field.lsb + 1);
                const uint64_t raw =
                    computeDelta_i(pwr::extractBitRangeValue(current, field.msb, field.lsb),
                                   pwr::extractBitRangeValue(m_previousValues[i], field.msb, field.lsb), width);
                // Scale and divider are references into the maps, so a missing or zero entry is
                // stored as 1 and stays so. This also rules out dividing by zero. A converted
                // value of 100 with scale 0.5 and divider 2 becomes 25.
                double& scale = m_scaleFactors[field.name];
                if (scale == 0.0) scale = 1.0;
                double& divider = m_dividers[field.name];
                if (divider == 0.0) divider = 1.0;
                // A declared format is kept; only a field without one gets the default, which is
                // as wide as the field itself.
                const auto format = m_qformats.try_emplace(field.name, pwr::hx_qformat{'U', static_cast<uint8_t>(width), 0})
                                        .first;
                const double value = pwr::convertToFloatPoint(raw, format->second) * scale / divider;
                // Must be the same name that initDescriptors_i stored the element under, or the
                // lookup below fails and the record is refused.
                const std::string& descriptor = sub ? field.descriptor : field.name;
                auto elements = m_elements.find(key);
                if (elements == m_elements.end()) {
                    // One call makes the elements for all fields that share this key, so later
                    // fields find theirs ready.
                    if (initDescriptors_i(guid, key, pciLocation, field) == 1) {
                        PW_LOG_TAG(m_name.c_str(), PW_LOG_WARNING,
                                   "WARNING: plugin failed to initialize descriptors\n");
                        // Tells the two kinds of failure apart: a key that could not be placed is
                        // passed over, while any other failure ends the record.
                        if (m_leftOut.contains(key)) continue;
                        return 1;
                    }
                    elements = m_elements.find(key);
                }
                if (elements == m_elements.end()) return 1;
                auto element = elements->second.find(descriptor);
                if (element == elements->second.end() || !element->second) return 1;
                if (outputMetricData(element->second, value, duration, msg->tsc) == 1) return 1;
            }
            if (!skipped) m_previousValues[i] = current;
        }
        // The start time serves one publishing record; the next needs a new record with reason 0
        // to get a duration.
        m_resetBaseTsc = 0;
    }
    if (reason == 0) m_resetBaseTsc = msg->tsc;
    // Leaving here keeps the older baseline of skipped counters, while those that were published
    // have already been updated in the loop. If a counter stood at 100, was skipped here and next
    // reads 130, its delta is 30. The refresh below would have overwritten the 100.
    if (atPmtReset) return 0;
    for (size_t i = 0; i < count; ++i) m_previousValues[i] = kit::payloadWord(*msg, i);
    m_hasPrevious = true;
    return 0;
}

// Finds the entity for a key, then creates an element and a descriptor for each field that can
// appear under it. Returns 1 on failure; only where no entity can be determined is the key also
// put in the left-out list, which lets process go on with other keys.
int AggrTelemDeltaInstance::initDescriptors_i(uint32_t guid, const std::string& entityKey, uint16_t pciAddress,
                                              const pwr::CounterField& field) {
    const char* tag = m_name.c_str();
    pwr::EntityHandle* entity = nullptr;
    const auto type = pwr::Device::pmtDeviceTypeLookup(guid);
    if (type == pwr::Device::PMT_SOC || type == pwr::Device::PMT_PCH) {
        pwr::EntityHandle* device = pwr::EntityHandle::getDeviceEntityHandle(m_entityName);
        if (device == nullptr) {
            PW_LOG_TAG(tag, PW_LOG_ERROR, "ERROR: Unable to resolve device %s\n", m_entityName.c_str());
            m_leftOut.leaveOut(m_name, entityKey, pwr::extractEndpointIdFromKey(entityKey), guid);
            return 1;
        }
        uint16_t index = 0;
        // A sub-entity is placed under the device. Otherwise an instance count of two or more
        // leads to an entity directly under the system handle, and a lower count uses the device
        // itself.
        if (declaresSubEntity(field)) {
            entity = pwr::EntityHandle::create(field.subEntity, device);
        } else if (pwr::getPMTInstanceInfo(m_endpoints, pwr::extractEndpointIdFromKey(entityKey), index) >= 2) {
            entity = pwr::EntityHandle::create(m_entityName, pwr::EntityHandle::getSystemHandle());
        } else {
            entity = device;
        }
    } else if (type == pwr::Device::PMT_DISCRETE_GRAPHICS || type == pwr::Device::PMT_DIE) {
        const bool die = type == pwr::Device::PMT_DIE;
        // Only the die type reads the endpoint number back out of the key; discrete graphics
        // passes 0.
        const uint16_t endpointId = die ? pwr::extractNumber<unsigned short>(entityKey, false) : 0;
        entity = pwr::EntityHandle::create(m_entityName, m_devices.deviceEntity(die, guid, endpointId, pciAddress));
    } else {
        PW_LOG_TAG(tag, PW_LOG_ERROR, "ERROR: Unknown PMT type\n");
        m_leftOut.leaveOut(m_name, entityKey, pwr::extractEndpointIdFromKey(entityKey), guid);
        return 1;
    }

    std::vector<pwr::Metric::EntityDescCombo> combinations;
    // The element is owned by the map, while the descriptor is kept as a plain pointer. The entity
    // is captured by reference and must be settled before the first call.
    auto addIdentity = [&](const std::string& descriptorName) {
        auto& element = m_elements[entityKey][descriptorName];
        element = std::make_unique<pwr::DataElement>(entity, nullptr);
        const pwr::DataDescriptor* descriptor =
            pwr::DataDescriptor::create(pwr::DataDescriptorBuilder(descriptorName, ""));
        m_descriptors[entityKey][descriptorName] = descriptor;
        element->setDescriptor(descriptor);
        combinations.push_back({entity, descriptor});
    };
    // Without sub-entities, each key gets the fields of all counters, under their own names. With
    // them, a key gets only the descriptors declared for its own sub-entity.
    if (m_subEntityFields.empty()) {
        for (const std::string& counterName : m_counterNames) {
            const auto fields = m_counterFields.find(counterName);
            if (fields == m_counterFields.end() || fields->second.empty()) return 1;
            for (const pwr::CounterField& each : fields->second) addIdentity(each.name);
        }
    } else if (declaresSubEntity(field)) {
        for (const auto& entry : m_subEntityFields) {
            if (entry.second.subEntity == field.subEntity) addIdentity(entry.second.descriptor);
        }
    }
    if (m_metric == nullptr) {
        PW_LOG_TAG(tag, PW_LOG_WARNING, "WARNING: Could not initialize, null metric container! %s\n",
                   c_initDescriptorsSignature);
        return 1;
    }
    if (combinations.empty()) {
        PW_LOG_TAG(tag, PW_LOG_WARNING, "WARNING: Could not initialize, no entity descriptor combos! %s\n",
                   c_initDescriptorsSignature);
        return 1;
    }
    m_metric->setEntityDescriptorCombinations(combinations);
    return 0;
}

// Only records the reason; process takes it up when a record with its tsc arrives. An unknown
// reason is refused with 1.
uint8_t AggrTelemDeltaInstance::reset(Plugin::ResetReason reason, uint64_t tsc, const pwr::SystemMetadata&) {
    if (!m_engineReset.recordKnown(reason, tsc)) {
        PW_LOG_TAG(m_name.c_str(), PW_LOG_WARNING, "WARNING: Invalid reset reason given. %s\n", c_resetSignature);
        return 1;
    }
    return 0;
}

// process compares this tsc with that of the record to decide whether the full baseline refresh is
// left out.
uint8_t AggrTelemDeltaInstance::pmtDevReset(uint32_t endpointId, uint64_t tsc, const pwr::SystemMetadata&) {
    m_endpointResets.record(endpointId, tsc);
    return 0;
}

// The flag is set for any field read for a delta, even under a left-out key. A collection whose
// keys were all left out therefore ends quietly with 0 and an empty metric, not with the note
// about too few samples.
int AggrTelemDeltaInstance::finalizeReports() {
    if (!m_hasDelta) return reportNotEnoughSamples(m_name);
    if (m_metric == nullptr || m_metric->isEmpty()) return 0;
    if (m_metric->finalize() != 0) {
        PW_LOG_TAG(m_name.c_str(), PW_LOG_WARNING, "WARNING: Delta metric plugin could not finalize the Container\n");
        return 1;
    }
    return 0;
}
