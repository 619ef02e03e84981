#include "aggr_telem/aggr_telem_delta_instance.h"

#include <algorithm>

#include "base/log.h"
#include "data/conversions.h"
#include "data/data_descriptor.h"
#include "data/description.h"
#include "entity/entity_handle.h"
#include "environment/plugin_environment.h"
#include "system/device.h"
#include "system/keyvalue_metadata.h"
#include "system/message_metadata.h"

using pwr::PW_LOG_ERROR;
using pwr::PW_LOG_WARNING;

namespace {

constexpr uint8_t c_noReset = 5;
const char* const c_processMetadataSignature =
    "virtual int AggrTelemDeltaInstance::processMetadata(const pwr::SystemMetadata &, const pwr::Metadata *)";
const char* const c_initDescriptorsSignature =
    "virtual int AggrTelemDeltaInstance::initDescriptors_i(pw_u32_t, const std::string &, pw_u16_t, const "
    "pwr::CounterField &)";
const char* const c_resetSignature =
    "virtual Plugin::ResetReturnCode AggrTelemDeltaInstance::reset(enum Plugin::ResetReason, pw_u64_t, const "
    "pwr::SystemMetadata &)";

bool declaresSubEntity(const pwr::CounterField& field) {
    return !field.subEntity.empty() && !field.descriptor.empty();
}

uint64_t readCounter(const hx_driver_msg* msg, size_t index) {
    uint64_t value = 0;
    const uint8_t* at = msg->payload() + index * 8;
    for (int byte = 7; byte >= 0; --byte) value = (value << 8) | at[byte];
    return value;
}

}  // namespace

void appendInitValues(std::vector<pwr::Metadata*>& metadata, uint32_t pluginId, uint32_t metricId,
                      const MetricPlugin::KeyValues& initValues) {
    if (initValues.empty()) return;
    auto record = std::make_unique<pwr::MetricMetadata>(static_cast<int>(pluginId), static_cast<int>(metricId));
    for (const auto& [key, value] : initValues) record->addValue(key, value);
    metadata.push_back(record.release());
}

int reportNotEnoughSamples(const std::string& featureName) {
    const std::string text = "NOTE: '" + featureName + "' did not have enough valid samples to produce a table!";
    pwr::logText(pwr::logTarget(0), 0, (text + "\n").c_str());
    if (g_pluginEnvironment != nullptr) g_pluginEnvironment->queuedTextMessages.push_back(text);
    return 1;
}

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
    appendInitValues(metadata, m_pluginId, m_metricId, initValues);
    return 0;
}

int AggrTelemDeltaInstance::processMetadata(const pwr::SystemMetadata& system, const pwr::Metadata* metadata) {
    const char* tag = m_name.c_str();
    if (metadata != nullptr && metadata->getType() == pwr::METADATA_METRIC) {
        const auto* metric = dynamic_cast<const pwr::MetricMetadata*>(metadata);
        if (metric == nullptr) {
            PW_LOG_TAG(tag, PW_LOG_WARNING, "WARNING: Unable to retrieve metadata\n");
            return 1;
        }
        if (static_cast<uint32_t>(metric->getMetricID()) != (m_metricId & 0xFFu)) {
            PW_LOG_TAG(tag, PW_LOG_WARNING, "WARNING: Invalid metric id for %s\n", tag);
            return 1;
        }
        if (metric->getValues().empty()) {
            PW_LOG_TAG(tag, PW_LOG_WARNING, "WARNING: MetricMetadata is empty! %s\n", c_processMetadataSignature);
            return 1;
        }
        for (const auto& [key, value] : metric->getValues()) {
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
        if (pwr::rejectMixedSubEntityFields(m_name, m_counterFields)) return 1;
        applyCounterDeclarations_i();
        return 0;
    }
    PW_LOG_TAG(tag, PW_LOG_ERROR, "ERROR: Invalid Metadata type %s\n", c_processMetadataSignature);
    return 1;
}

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
    for (const auto& operation : message->getOperations()) {
        if (pwr::parseAggrTelemOperationMetadata(m_name, operation.get(), m_counterFields) != 0) {
            PW_LOG_TAG(tag, PW_LOG_WARNING, "WARNING: Unable to parse MSG metadata!\n");
            return 1;
        }
        const std::string counterName = counterNameOf(*operation);
        m_counterNames.push_back(counterName);
        pwr::recordSubEntityFields(counterName, m_counterFields, m_subEntityFields);
    }
    return checkFieldRanges_i();
}

int AggrTelemDeltaInstance::checkFieldRanges_i() const {
    for (const auto& counter : m_counterFields) {
        for (const pwr::CounterField& field : counter.second) {
            if (field.msb > 63 || field.lsb > field.msb) {
                PW_LOG_TAG(m_name.c_str(), PW_LOG_WARNING,
                           "WARNING: %s: counter field %s declares the bits %u:%u, which do not lie in a 64-bit "
                           "sample; the feature's metadata is refused\n",
                           m_name.c_str(), field.name.c_str(), static_cast<unsigned>(field.msb),
                           static_cast<unsigned>(field.lsb));
                return 1;
            }
        }
    }
    return 0;
}

void AggrTelemDeltaInstance::applyCounterDeclarations_i() {
    pwr::applyCounterAttributes<double>(m_name, m_counterFields, &m_qformats, &m_scaleFactors, &m_dividers);
    for (const auto& counter : m_counterFields) {
        for (const pwr::CounterField& field : counter.second) {
            if (!field.entity.empty()) {
                m_entityName = pwr::resolveFeatureEntity(m_name, m_device, m_counterNames, m_counterFields);
                return;
            }
        }
    }
}

int AggrTelemDeltaInstance::initReports(WriterStream*, const pwr::SystemMetadata& system) {
    m_warnedLineUp = false;
    try {
        m_metric = std::make_unique<pwr::Metric>(m_title, pwr::Metric::SampledDelta, "PMT-DELTA", m_metricKey, system,
                                                 m_quantity);
    } catch (const char* error) {
        PW_LOG_TAG(m_name.c_str(), PW_LOG_ERROR, "ERROR: %s: %s\n", m_name.c_str(), error);
        m_metric.reset();
        return 1;
    }
    m_metric->setDescriptorGroupInfo(pwr::FieldDescription("State", ""));
    m_metric->setEntityGroupInfo(pwr::FieldDescription(m_entityGroup, ""));
    if (!m_note.empty()) m_metric->setPreMetricTextInfo(m_note);
    return 0;
}

uint64_t AggrTelemDeltaInstance::computeDelta_i(uint64_t current, uint64_t previous, uint64_t width) {
    if (current >= previous) return current - previous;
    const uint64_t span = width >= 64 ? 0 : (uint64_t{1} << width);
    return current - previous + span;
}

int AggrTelemDeltaInstance::outputMetricData(std::unique_ptr<pwr::DataElement>& element, double value,
                                             uint64_t duration, uint64_t tsc) {
    if (element->setValue(value) != 0) {
        PW_LOG_TAG(m_name.c_str(), PW_LOG_WARNING, "WARNING: plugin couldn't set value for Data Element at TSC %llu!\n",
                   static_cast<unsigned long long>(tsc));
        return 1;
    }
    if (m_metric->setData(tsc, *element, duration) != 0) {
        PW_LOG_TAG(m_name.c_str(), PW_LOG_WARNING,
                   "WARNING: plugin couldn't set data for Summary Container at TSC %llu!\n",
                   static_cast<unsigned long long>(tsc));
        return 1;
    }
    return 0;
}

int AggrTelemDeltaInstance::process(const pwr::SystemMetadata&, const hx_driver_msg* msg) {
    if (msg == nullptr) return 0;
    if (msg->payloadLength == 0 || m_counterNames.empty()) return 1;
    uint8_t reason = c_noReset;
    if (m_resetTsc == msg->tsc) {
        reason = m_resetReason;
        m_resetTsc = 0;
        m_resetReason = c_noReset;
    }
    const size_t count = msg->payloadLength / 8;
    if (count != m_counterNames.size() || count != m_endpoints.size()) {
        if (!m_warnedLineUp) {
            m_warnedLineUp = true;
            PW_LOG_TAG(m_name.c_str(), PW_LOG_WARNING,
                       "WARNING: Number of counters in payload does not line up with the number of expected "
                       "counters!\n");
        }
        return 1;
    }
    if (m_metric == nullptr) return 1;
    if (m_previousValues.empty()) m_previousValues.assign(count, 0);
    const bool atPmtReset = msg->tsc == m_pmtResetTsc;
    if (reason >= 3 && m_hasPrevious) {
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
            const uint64_t current = readCounter(msg, i);
            bool skipped = false;
            for (const pwr::CounterField& field : fields->second) {
                if (atPmtReset && std::find(m_pmtResetEndpoints.begin(), m_pmtResetEndpoints.end(),
                                            uint32_t{endpointId}) != m_pmtResetEndpoints.end()) {
                    PW_LOG_TAG(m_name.c_str(), PW_LOG_WARNING,
                               "WARNING: %s sample skipped as device is in too deep of a sleep state to read "
                               "sample.\n",
                               m_name.c_str());
                    skipped = true;
                    break;
                }
                m_hasDelta = true;
                const uint64_t width = static_cast<uint64_t>(field.msb - field.lsb + 1);
                const uint64_t raw =
                    computeDelta_i(pwr::extractBitRangeValue(current, field.msb, field.lsb),
                                   pwr::extractBitRangeValue(m_previousValues[i], field.msb, field.lsb), width);
                double& scale = m_scaleFactors[field.name];
                if (scale == 0.0) scale = 1.0;
                double& divider = m_dividers[field.name];
                if (divider == 0.0) divider = 1.0;
                const auto format = m_qformats.try_emplace(field.name, pwr::hx_qformat{'U', static_cast<uint8_t>(width), 0})
                                        .first;
                const double value = pwr::convertToFloatPoint(raw, format->second) * scale / divider;
                const bool sub = declaresSubEntity(field);
                const std::string key = pwr::toString(endpointId) + (sub ? "-" + field.subEntity : "");
                const std::string& descriptor = sub ? field.descriptor : field.name;
                auto elements = m_elements.find(key);
                if (elements == m_elements.end()) {
                    if (initDescriptors_i(guid, key, pciLocation, field) == 1) {
                        PW_LOG_TAG(m_name.c_str(), PW_LOG_WARNING,
                                   "WARNING: plugin failed to initialize descriptors\n");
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
        m_resetBaseTsc = 0;
    }
    if (reason == 0) m_resetBaseTsc = msg->tsc;
    if (atPmtReset) return 0;
    for (size_t i = 0; i < count; ++i) m_previousValues[i] = readCounter(msg, i);
    m_hasPrevious = true;
    return 0;
}

int AggrTelemDeltaInstance::initDescriptors_i(uint32_t guid, const std::string& entityKey, uint16_t pciAddress,
                                              const pwr::CounterField& field) {
    const char* tag = m_name.c_str();
    pwr::EntityHandle* entity = nullptr;
    const auto type = pwr::Device::pmtDeviceTypeLookup(guid);
    if (type == pwr::Device::PMT_SOC || type == pwr::Device::PMT_PCH) {
        pwr::EntityHandle* device = pwr::EntityHandle::getDeviceEntityHandle(m_entityName);
        if (device == nullptr) {
            PW_LOG_TAG(tag, PW_LOG_ERROR, "ERROR: Unable to resolve device %s\n", m_entityName.c_str());
            return 1;
        }
        uint16_t index = 0;
        if (declaresSubEntity(field)) {
            entity = pwr::EntityHandle::create(field.subEntity, device);
        } else if (pwr::getPMTInstanceInfo(m_endpoints, pwr::extractEndpointIdFromKey(entityKey), index) >= 2) {
            entity = pwr::EntityHandle::create(m_entityName, pwr::EntityHandle::getSystemHandle());
        } else {
            entity = device;
        }
    } else if (type == pwr::Device::PMT_DISCRETE_GRAPHICS || type == pwr::Device::PMT_DIE) {
        std::string deviceName;
        if (type == pwr::Device::PMT_DIE) {
            const uint16_t endpointId = pwr::extractNumber<unsigned short>(entityKey, false);
            const auto die = m_dieIndexes.try_emplace(endpointId, static_cast<uint16_t>(m_dieIndexes.size())).first;
            deviceName = "CDIE " + pwr::toString(die->second);
        } else {
            deviceName = pwr::Device::pmtDeviceStringLookup(guid) + "_" + pwr::getFormatedPCIBDF(pciAddress);
        }
        if (m_rootEntity == nullptr) {
            m_rootEntity = pwr::EntityHandle::create("", pwr::EntityHandle::getSystemHandle());
        }
        auto& parent = m_deviceParents[deviceName];
        if (parent == nullptr) parent = pwr::EntityHandle::create(deviceName, m_rootEntity);
        entity = pwr::EntityHandle::create(m_entityName, parent);
    } else {
        PW_LOG_TAG(tag, PW_LOG_ERROR, "ERROR: Unknown PMT type\n");
        return 1;
    }

    std::vector<pwr::Metric::EntityDescCombo> combinations;
    auto addIdentity = [&](const std::string& descriptorName) {
        auto& element = m_elements[entityKey][descriptorName];
        element = std::make_unique<pwr::DataElement>(entity, nullptr);
        const pwr::DataDescriptor* descriptor =
            pwr::DataDescriptor::create(pwr::DataDescriptorBuilder(descriptorName, ""));
        m_descriptors[entityKey][descriptorName] = descriptor;
        element->setDescriptor(descriptor);
        combinations.push_back({entity, descriptor});
    };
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

uint8_t AggrTelemDeltaInstance::reset(Plugin::ResetReason reason, uint64_t tsc, const pwr::SystemMetadata&) {
    if (static_cast<int>(reason) >= c_noReset) {
        PW_LOG_TAG(m_name.c_str(), PW_LOG_WARNING, "WARNING: Invalid reset reason given. %s\n", c_resetSignature);
        return 1;
    }
    m_resetTsc = tsc;
    m_resetReason = static_cast<uint8_t>(reason);
    return 0;
}

uint8_t AggrTelemDeltaInstance::pmtDevReset(uint32_t endpointId, uint64_t tsc, const pwr::SystemMetadata&) {
    if (tsc != m_pmtResetTsc) {
        m_pmtResetTsc = tsc;
        m_pmtResetEndpoints.clear();
    }
    m_pmtResetEndpoints.push_back(endpointId);
    return 0;
}

int AggrTelemDeltaInstance::finalizeReports() {
    if (!m_hasDelta) return reportNotEnoughSamples(m_name);
    if (m_metric == nullptr || m_metric->isEmpty()) return 0;
    if (m_metric->finalize() != 0) {
        PW_LOG_TAG(m_name.c_str(), PW_LOG_WARNING, "WARNING: Delta metric plugin could not finalize the Container\n");
        return 1;
    }
    return 0;
}
