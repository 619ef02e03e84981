/*
 * Turns telemetry counter readings into samples of one metric per instance. Metadata comes first
 * and supplies the endpoints, the counter names and their bit fields; initReports() then makes the
 * metric, process() fills it and finalizeReports() closes it. Payload word i belongs to counter
 * name i and endpoint i, so these lists must stay in step. Data elements are made per endpoint at
 * its first usable sample, and endpoints that cannot be placed are remembered and skipped.
 */
#include "aggr_telem/aggr_telem_value_instance.h"

#include "aggr_telem/aggr_telem_counter_support.h"
#include "aggr_telem/aggr_telem_delta_instance.h"
#include "base/log.h"
#include "data/conversions.h"
#include "data/description.h"
#include "data/quantity.h"
#include "entity/entity_handle.h"
#include "kit/payload.h"
#include "system/device.h"
#include "system/keyvalue_metadata.h"
#include "system/message_metadata.h"
#include "utils/text_utils.h"

using pwr::PW_LOG_ERROR;
using pwr::PW_LOG_WARNING;

namespace {

// Gives null for a selector outside the enum. The constructor stores that null, and the failure
// reaches the caller when initReports() returns 1.
const pwr::Quantity* quantityOf(AggrTelemValueInstance::QuantityType type) {
    switch (type) {
        case AggrTelemValueInstance::FREQUENCY:
            return pwr::Quantity::frequency();
        case AggrTelemValueInstance::PERCENT:
            return pwr::Quantity::create(static_cast<pwr::QuantityType>(8), "Percent", "%", nullptr, 1.0);
        case AggrTelemValueInstance::VOLTAGE:
            return pwr::Quantity::voltage();
        case AggrTelemValueInstance::CURRENT:
            return pwr::Quantity::current();
    }
    PW_LOG(PW_LOG_ERROR, "ERROR: Invalid quantity type\n");
    return nullptr;
}

}  // namespace

AggrTelemValueInstance::AggrTelemValueInstance(uint32_t pluginId, uint32_t metricId, std::string name,
                                               std::string title, QuantityType type, std::string note,
                                               std::string metricKey, const std::string& device)
    : AggrTelemValueInstance(pluginId, metricId, std::move(name), std::move(title), quantityOf(type), std::move(note),
                             std::move(metricKey), device) {}

// m_deviceInUse is declared before m_device, so it must be initialized from the parameter and not
// from the member, which does not exist yet at that point. It may later be replaced by a declared
// entity, while m_device keeps the configured name.
AggrTelemValueInstance::AggrTelemValueInstance(uint32_t pluginId, uint32_t metricId, std::string name,
                                               std::string title, const pwr::Quantity* quantity, std::string note,
                                               std::string metricKey, const std::string& device)
    : m_deviceInUse(device),
      m_pluginId(pluginId),
      m_metricId(metricId),
      m_name(std::move(name)),
      m_title(std::move(title)),
      m_quantity(quantity),
      m_note(std::move(note)),
      m_metricKey(std::move(metricKey)),
      m_device(device) {}

AggrTelemValueInstance::~AggrTelemValueInstance() = default;

// Drops the declarations of an earlier collection before adding this instance's init values to the
// metadata under its plug-in and metric ids.
int AggrTelemValueInstance::initializeCollection(std::vector<pwr::InputMsg*>&, std::vector<pwr::Metadata*>& metadata,
                                                 const MetricPlugin::KeyValues& initValues, const pwr::SystemMetadata&,
                                                 const FeatureMetadata&) {
    beginResultRead();
    appendInitValues(metadata, m_pluginId, m_metricId, initValues);
    return 0;
}

// The three containers go together: process() pairs names and endpoints by index and looks the
// fields up by name. Clearing just one would pair new entries with old ones.
void AggrTelemValueInstance::beginResultRead() {
    m_endpoints.clear();
    m_counterNames.clear();
    m_counterFields.clear();
}

// Takes message metadata, which describes the payload, or metric metadata, which carries group
// labels. Returns 0 when accepted and 1 when refused. A null pointer fails both casts and so ends
// in the warning at the bottom.
int AggrTelemValueInstance::processMetadata(const pwr::SystemMetadata& system, const pwr::Metadata* metadata) {
    const char* tag = m_name.c_str();
    const auto* message = dynamic_cast<const pwr::MsgMetadata*>(metadata);
    if (message != nullptr) {
        if (pwr::extractPMTEndpoints(m_name, system, message, m_endpoints) != 0) {
            PW_LOG_TAG(tag, PW_LOG_WARNING, "WARNING: Unable to retrieve endpoint information for counters\n");
            return 1;
        }
        if (aggr_telem::parseCounterOperations(m_name, *message, m_counterFields, m_counterNames, nullptr) != 0) {
            return 1;
        }
        if (m_counterNames.empty()) {
            PW_LOG_TAG(tag, PW_LOG_WARNING, "WARNING: Missing metric metadata \n");
            return 1;
        }
        // Has to pass before any sample is decoded: process() computes widths and extracts bits
        // from msb and lsb without checking them again.
        if (aggr_telem::refuseFieldsOutOfRange(m_name, m_counterFields) != 0) return 1;
        applyCounterDeclarations_i();
        return 0;
    }
    const auto* metric = dynamic_cast<const pwr::MetricMetadata*>(metadata);
    if (metric != nullptr) {
        if (metric->getValues().empty()) {
            PW_LOG_TAG(tag, PW_LOG_WARNING, "WARNING: Malformed metric metadata \n");
            return 1;
        }
        for (const auto& [key, value] : metric->getValues()) {
            // Matches part of the key, so a prefix or suffix around STATE-GROUP does no harm. An
            // unknown key draws a warning but does not make the metadata fail.
            if (key.find("STATE-GROUP") != std::string::npos) {
                m_stateGroup = value;
            } else if (key.find("ENTITY-GROUP") != std::string::npos) {
                m_entityGroup = value;
            } else {
                pwr::warnUnknownMetricMetadata(m_name, key);
            }
        }
        return 0;
    }
    PW_LOG_TAG(tag, PW_LOG_WARNING, "WARNING: Unexpected type of metadata. Expecting MSG or METRIC metadata\n");
    return 1;
}

void AggrTelemValueInstance::applyCounterDeclarations_i() {
    // A declared SCALE-FACTOR is used as it is: one of 0 (or one that does not parse) makes every reading 0.
    pwr::applyCounterAttributes<float>(m_name, m_counterFields, &m_qformats, &m_scaleFactors, nullptr);
    // Resolution starts from the configured m_device rather than from m_deviceInUse, so a repeated
    // message does not build on the result of the previous one. Without a declared entity,
    // m_deviceInUse is left alone.
    if (aggr_telem::declaresEntity(m_counterFields)) {
        m_deviceInUse = pwr::resolveFeatureEntity(m_name, m_device, m_counterNames, m_counterFields);
    }
}

// Builds the entities and data elements of one endpoint: first the device, placed according to the
// endpoint's type, then one element per field. Returns 1 on failure. When the endpoint cannot be
// placed it is also added to m_leftOut, which tells process() to skip just that endpoint; a
// counter without fields is not added, and process() then gives up on the message.
int AggrTelemValueInstance::initDescriptors_i(uint32_t guid, uint16_t endpointId, uint16_t pciAddress) {
    if (m_counterNames.empty()) return 0;
    pwr::EntityHandle* device = nullptr;
    const auto type = pwr::Device::pmtDeviceTypeLookup(guid);
    if (type == pwr::Device::PMT_SOC) {
        uint16_t index = 0;
        // A result of 2 or more puts the device under the system handle; below that the device's
        // own handle is used.
        if (pwr::getPMTInstanceInfo(m_endpoints, endpointId, index) >= 2) {
            device = pwr::EntityHandle::create(m_deviceInUse, pwr::EntityHandle::getSystemHandle());
        } else {
            device = pwr::EntityHandle::getDeviceEntityHandle(m_deviceInUse);
        }
    } else if (type == pwr::Device::PMT_DIE || type == pwr::Device::PMT_DISCRETE_GRAPHICS) {
        // Dies and discrete graphics get a parent entity per device, so equal field names on two
        // dies stay apart, as in CDIE-0/CDie and CDIE-1/CDie.
        pwr::EntityHandle* parent =
            m_devices.deviceEntity(type == pwr::Device::PMT_DIE, guid, endpointId, pciAddress);
        device = pwr::EntityHandle::create(m_deviceInUse, parent);
    } else {
        PW_LOG_TAG(m_name.c_str(), PW_LOG_WARNING, "WARNING: Unknown PMT type\n");
        m_leftOut.leaveOut(m_name, endpointId, guid);
        return 1;
    }
    if (device == nullptr) {
        PW_LOG_TAG(m_name.c_str(), PW_LOG_WARNING, "WARNING: Unable to resolve device %s\n", m_deviceInUse.c_str());
        m_leftOut.leaveOut(m_name, endpointId, guid);
        return 1;
    }
    const std::string deviceUpper = pwr::getUpperCaseString(m_deviceInUse);
    // The subscript inserts the endpoint's entry at once, and process() takes an existing entry to
    // mean that the endpoint is set up. The failure path below therefore has to erase it again.
    auto& elements = m_elements[endpointId];
    // Walks the counters of the whole instance, not just those of this endpoint, so each endpoint
    // set up here has an element for every declared field name.
    for (const std::string& counterName : m_counterNames) {
        const auto fields = m_counterFields.find(counterName);
        if (fields == m_counterFields.end()) {
            m_elements.erase(endpointId);
            return 1;
        }
        for (const pwr::CounterField& field : fields->second) {
            // A field named like the device, ignoring case, reports on the device entity itself.
            // With device "SoC", the field "soc" becomes SoC, while "Ring" becomes SoC/Ring.
            pwr::EntityHandle* entity = pwr::getUpperCaseString(field.name) == deviceUpper
                                            ? device
                                            : pwr::EntityHandle::create(field.name, device);
            elements[field.name] = std::make_unique<pwr::DataElement>(entity, nullptr);
        }
    }
    return 0;
}

// Decodes one record and adds each field's value to the metric at the record's TSC. A null message
// is accepted with 0. An empty payload, missing declarations or a missing metric give 1, so
// metadata and initReports() must come first.
int AggrTelemValueInstance::process(const pwr::SystemMetadata&, const hx_driver_msg* msg) {
    if (msg == nullptr) return 0;
    if (msg->payloadLength == 0 || m_counterNames.empty()) return 1;
    // The payload length is in bytes and each counter takes an 8-byte word; two counters need 16
    // bytes.
    const size_t count = msg->payloadLength / 8;
    // Keeps the indexing of m_counterNames and m_endpoints in the loop within bounds. One word for
    // two declared counters is refused as a whole, since it would be unclear which counter it
    // belongs to.
    if (!aggr_telem::payloadLinesUp(m_name, count, m_counterNames.size(), m_endpoints.size())) return 1;
    if (m_metric == nullptr) return 1;
    int result = 0;
    for (size_t i = 0; i < count; ++i) {
        const auto fields = m_counterFields.find(m_counterNames[i]);
        if (fields == m_counterFields.end()) {
            PW_LOG_TAG(m_name.c_str(), PW_LOG_WARNING, "WARNING: Couldn't find a field for counter %s\n",
                       m_counterNames[i].c_str());
            return 1;
        }
        const uint32_t guid = m_endpoints[i]->guid;
        const uint16_t endpointId = m_endpoints[i]->endpointId;
        const uint16_t pciLocation = m_endpoints[i]->pciLocation;
        const uint64_t reading = kit::payloadWord(*msg, i);
        for (const pwr::CounterField& field : fields->second) {
            // The break leaves this counter's fields and goes on with the next counter, so other
            // endpoints still report. The check stands before m_validSamples is set, so a skipped
            // reading does not count as a sample.
            if (aggr_telem::skipsSleepingEndpoint(m_name, m_endpointResets, msg->tsc, endpointId)) break;
            // A read field counts as a sample, also where its endpoint cannot be placed.
            m_validSamples = true;
            // An endpoint that cannot be placed was told once; the other endpoints' counters go on.
            if (m_leftOut.contains(endpointId)) break;
            // With bits 15:8, a reading of 0x2A00 gives 0x2A, which is 42.
            const uint64_t raw = pwr::extractBitRangeValue(reading, field.msb, field.lsb);
            // A declared format wins, because try_emplace leaves an existing entry alone.
            // Otherwise the field is read as an unsigned integer of its own width: bits 15:8 give
            // 15 - 8 + 1 = 8 bits and no fraction.
            const auto format =
                m_qformats
                    .try_emplace(field.name, pwr::hx_qformat{'U', static_cast<uint8_t>(field.msb - field.lsb + 1), 0})
                    .first;
            // The scale multiplies the decoded value, so 42 with a factor of 0.5 is reported as
            // 21. A field without a declared factor is multiplied by 1.
            const auto scale = m_scaleFactors.find(field.name);
            const double value = pwr::convertToFloatPoint(raw, format->second) *
                                 (scale == m_scaleFactors.end() ? 1.0 : static_cast<double>(scale->second));
            auto elements = m_elements.find(endpointId);
            if (elements == m_elements.end()) {
                // Runs at the endpoint's first usable sample. If the endpoint was left out, only
                // its counter is skipped; a failure for another reason ends the message.
                if (initDescriptors_i(guid, endpointId, pciLocation) == 1) {
                    PW_LOG_TAG(m_name.c_str(), PW_LOG_WARNING,
                               "WARNING: PMT Value metric plugin failed to initialize descriptors\n");
                    if (m_leftOut.contains(endpointId)) break;
                    return 1;
                }
                // Looked up again because initDescriptors_i() is virtual and an override may
                // return 0 without having added an entry for this endpoint.
                elements = m_elements.find(endpointId);
                if (elements == m_elements.end()) return 1;
            }
            const auto element = elements->second.find(field.name);
            if (element == elements->second.end()) return 1;
            if (element->second->setValue(value) != 0) {
                PW_LOG_TAG(m_name.c_str(), PW_LOG_WARNING,
                           "WARNING: PMT Value metric plugin couldn't set value for Value Data Element at TSC %llu!\n",
                           static_cast<unsigned long long>(msg->tsc));
                // Remembers the failure but carries on with the remaining fields, unlike a failing
                // setData(), which ends the message.
                result = 1;
            }
            if (m_metric->setData(msg->tsc, *element->second, 0) != 0) {
                PW_LOG_TAG(m_name.c_str(), PW_LOG_WARNING,
                           "WARNING: PMT Value metric plugin couldn't set data for Summary Container at TSC %llu!\n",
                           static_cast<unsigned long long>(msg->tsc));
                return 1;
            }
        }
    }
    return result;
}

// Just notes the reset. process() consults the record by TSC and endpoint and skips the readings
// concerned.
uint8_t AggrTelemValueInstance::pmtDevReset(uint32_t endpointId, uint64_t tsc, const pwr::SystemMetadata&) {
    m_endpointResets.record(endpointId, tsc);
    return 0;
}

// Called only when a metric from an earlier pass exists, so endpoint resets recorded before the
// first initReports() survive it.
void AggrTelemValueInstance::resetCollectionState_i() {
    m_validSamples = false;
    m_leftOut.clear();
    m_endpointResets.clear();
}

// Every collection reports into a metric of its own.
int AggrTelemValueInstance::initReports(WriterStream*, const pwr::SystemMetadata& system) {
    if (m_metric != nullptr) {
        resetCollectionState_i();
        m_metric.reset();
    }
    if (m_quantity == nullptr) {
        PW_LOG_TAG(m_name.c_str(), PW_LOG_WARNING, "WARNING: Invalid Quantity in instance!\n");
        return 1;
    }
    // The new metric's elements and entities are made with its first sample.
    m_elements.clear();
    m_devices.clear();
    m_metric = aggr_telem::makeMetric(m_name, m_title, pwr::Metric::SampledValue, "PMT-VALUE", m_metricKey, system,
                                      m_quantity);
    if (m_metric == nullptr) return 1;
    if (!m_note.empty()) m_metric->setPreMetricTextInfo(m_note);
    // The descriptor label falls back to "Component Name" when no STATE-GROUP was declared. The
    // entity label has no fallback and may stay empty.
    m_metric->setDescriptorGroupInfo(pwr::FieldDescription(m_stateGroup.empty() ? "Component Name" : m_stateGroup, ""));
    m_metric->setEntityGroupInfo(pwr::FieldDescription(m_entityGroup, ""));
    return 0;
}

// Separates two kinds of emptiness. Without any read field it reports too few samples. If fields
// were read but nothing reached the metric, for instance because every endpoint was left out, it
// warns and returns 0.
int AggrTelemValueInstance::finalizeReports() {
    if (!m_validSamples) return reportNotEnoughSamples(m_name);
    if (m_metric == nullptr || m_metric->isEmpty()) {
        PW_LOG_TAG(m_name.c_str(), PW_LOG_WARNING,
                   "WARNING: finalizeReport() called for non-existent/empty metric container\n");
        return 0;
    }
    if (m_metric->finalize() != 0) {
        PW_LOG_TAG(m_name.c_str(), PW_LOG_WARNING,
                   "WARNING: PMT Value metric plugin could not finalize the Value Container\n");
        return 1;
    }
    return 0;
}
