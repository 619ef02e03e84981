/*
 * Turns cumulative PMT debug counters into deltas between records, reported in one sampled-delta
 * metric per counter type. Message metadata fills the counter names, their bit fields and their
 * endpoints; initReports then builds a metric for each type found, process subtracts the previous
 * record word by word, and finalizeReports closes the metrics that received data. That order
 * matters, because a field whose type has no metric makes descriptor setup fail. Payload word i,
 * m_counterNames[i], m_endpoints[i] and m_previousValues[i] describe the same counter, so these
 * lists must grow and be cleared together.
 */
#include "aggr_telem/aggr_telem_pkgc_dbg.h"

#include <algorithm>

#include "aggr_telem/aggr_telem_attributes.h"
#include "aggr_telem/aggr_telem_counter_support.h"
#include "aggr_telem/aggr_telem_delta_instance.h"
#include "base/log.h"
#include "data/attribute.h"
#include "data/data_descriptor.h"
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
using pkgcdbg::CounterType;

AggrTelemFramePolicy pkgcDbgFramePolicy() {
    AggrTelemFramePolicy policy{"c4701be0-9aff-4054-979b-e5dfa8041046", pkgcdbg::c_aggrTelemPkgCDbgTag,
                                "AggrTelemPkgCDbg"};
    policy.refusal = AggrTelemFramePolicy::Refusal::Kept;
    policy.initReports = AggrTelemFramePolicy::Fold::Zero;
    policy.finalizeReports = AggrTelemFramePolicy::Fold::Nonzero;
    policy.deviceResets = AggrTelemFramePolicy::Fold::Zero;
    policy.logFinalizeErrors = true;
    policy.logResetErrors = true;
    return policy;
}

// Builds no metric yet: which types are needed is known only after the metadata was read, so
// initReports makes them.
AggrTelemPkgCDbgInstance::AggrTelemPkgCDbgInstance(uint32_t pluginId, uint32_t metricId, std::string name,
                                                   std::string title, const std::string& device)
    : m_descriptionAttribute(pwr::Attribute::create("Description", nullptr, static_cast<pwr::AttributeType>(0))),
      m_pluginId(pluginId),
      m_metricId(metricId),
      m_name(std::move(name)),
      m_title(std::move(title)),
      m_device(device) {}

AggrTelemPkgCDbgInstance::~AggrTelemPkgCDbgInstance() = default;

// Gives null for a type outside the table and also for one whose metric was not built, so a caller
// has to check. The lower bound is tested before the cast, since a negative type would become a
// huge index.
const pwr::Metric* AggrTelemPkgCDbgInstance::metric(CounterType type) const {
    return type >= 0 && type < pkgcdbg::c_counterTypes ? m_metrics[static_cast<size_t>(type)].get() : nullptr;
}

int AggrTelemPkgCDbgInstance::initializeCollection(std::vector<pwr::InputMsg*>&, std::vector<pwr::Metadata*>& metadata,
                                                   const MetricPlugin::KeyValues& initValues,
                                                   const pwr::SystemMetadata&, const FeatureMetadata&) {
    beginResultRead();
    appendInitValues(metadata, m_pluginId, m_metricId, initValues);
    return 0;
}

// Drops the declared counters and the baseline but leaves metrics, elements and left-out endpoints
// to initReports. Without it a second read of the same metadata would append every counter and
// endpoint again, and the lists would no longer match the payload's words.
void AggrTelemPkgCDbgInstance::beginResultRead() {
    m_counterNames.clear();
    m_counterFields.clear();
    m_counterTypes.clear();
    m_endpoints.clear();
    // No sample of an earlier read or collection is the baseline of this one's first.
    m_previousValues.clear();
    m_hasBaseline = false;
}

// Sorts records by type: metric metadata is only checked, message metadata fills the counter
// tables. A return of 1 means the record was refused.
int AggrTelemPkgCDbgInstance::processMetadata(const pwr::SystemMetadata& system, const pwr::Metadata* metadata) {
    const char* tag = m_name.c_str();
    if (metadata == nullptr) {
        PW_LOG_TAG(tag, PW_LOG_WARNING, "WARNING: Unable to retrieve metadata\n");
        return 1;
    }
    if (metadata->getType() == pwr::METADATA_METRIC) {
        const auto* metric = dynamic_cast<const pwr::MetricMetadata*>(metadata);
        if (metric == nullptr) {
            PW_LOG_TAG(tag, PW_LOG_WARNING, "WARNING: Unable to retrieve metadata\n");
            return 1;
        }
        // Only the low eight bits of the instance's metric id take part, so an id of 258 (0x102)
        // accepts a record that carries 2.
        if (static_cast<uint32_t>(metric->getMetricID()) != (m_metricId & 0xFFu)) {
            PW_LOG_TAG(tag, PW_LOG_ERROR, "ERROR: Invalid Metric ID for Metric metadata!\n");
            return 1;
        }
        if (metric->getValues().empty()) {
            PW_LOG_TAG(tag, PW_LOG_WARNING, "WARNING: No values for given Metric metadata!\n");
            return 1;
        }
        // Nothing of a metric record is stored; its keys are only passed on for a warning, and
        // whatever they are, the record is accepted.
        for (const auto& entry : metric->getValues()) pwr::warnUnknownMetricMetadata(m_name, entry.first);
        return 0;
    }
    if (metadata->getType() != pwr::METADATA_MSG) {
        PW_LOG_TAG(tag, PW_LOG_ERROR, "ERROR: Invalid Metric Type for this plugin!\n");
        return 1;
    }
    return readMessageMetadata_i(system, metadata);
}

// Counters, their fields and endpoints from the message metadata. A message of another
// metric id is refused before its endpoints are taken, so that endpoints and counters
// stay parallel; fields whose bits do not lie in a 64-bit sample, and fields of no
// counter type, are refused here rather than on every record.
int AggrTelemPkgCDbgInstance::readMessageMetadata_i(const pwr::SystemMetadata& system,
                                                    const pwr::Metadata* metadata) {
    const char* tag = m_name.c_str();
    const auto* message = dynamic_cast<const pwr::MsgMetadata*>(metadata);
    if (message != nullptr && static_cast<uint32_t>(message->getMetricID()) != (m_metricId & 0xFFu)) {
        PW_LOG_TAG(tag, PW_LOG_WARNING, "WARNING: Invalid Metric ID for MSG metadata!\n");
        return 1;
    }
    pwr::EndpointList endpoints;
    if (pwr::extractPMTEndpoints(m_name, system, message, endpoints) != 0) {
        PW_LOG_TAG(tag, PW_LOG_WARNING, "WARNING: Unable to retrieve endpoint information for counters\n");
        return 1;
    }
    if (message->getOperations().empty()) {
        PW_LOG_TAG(tag, PW_LOG_WARNING, "WARNING: No values for given MSG metadata!\n");
        return 1;
    }
    // Parsing goes into locals that are merged into the members after the last check, so a refused
    // message leaves the counter tables as they were.
    pwr::CounterTable fields;
    std::vector<std::string> names;
    if (aggr_telem::parseCounterOperations(m_name, *message, fields, names, nullptr) != 0) return 1;
    // Each name needs its own endpoint, because process picks both by the same index; with three
    // names and two endpoints the third word would belong to no device.
    if (endpoints.size() != names.size()) {
        PW_LOG_TAG(tag, PW_LOG_WARNING, "WARNING: Unable to retrieve endpoint information for counters\n");
        return 1;
    }
    for (auto& counter : fields) {
        auto& list = counter.second;
        if (aggr_telem::refuseFieldsOutOfRange(m_name, list) != 0) return 1;
        // Only the field is dropped, not the counter. A counter left without fields keeps its name
        // and its place in the lists, so the words behind it in the payload keep their index.
        list.erase(std::remove_if(list.begin(), list.end(),
                                  [&](const pwr::CounterField& field) {
                                      if (pkgcdbg::getCounterType(field.name) != pkgcdbg::c_noCounterType) return false;
                                      PW_LOG_TAG(tag, PW_LOG_WARNING,
                                                 "WARNING: %s: counter field %s is of no debug counter type and is "
                                                 "not reported\n",
                                                 tag, field.name.c_str());
                                      return true;
                                  }),
                   list.end());
    }
    for (auto& counter : fields) {
        auto& kept = m_counterFields[counter.first];
        for (pwr::CounterField& field : counter.second) {
            m_counterTypes.insert(pkgcdbg::getCounterType(field.name));
            // An empty description does not overwrite an earlier one, and the last non-empty text
            // for a field name wins. initDescriptors_i reads it from the same map.
            if (!field.description.empty()) pkgcdbg::ipNameDescriptionMap()[field.name] = field.description;
            kept.push_back(std::move(field));
        }
    }
    m_counterNames.insert(m_counterNames.end(), names.begin(), names.end());
    m_endpoints.insert(m_endpoints.end(), endpoints.begin(), endpoints.end());
    return 0;
}

int AggrTelemPkgCDbgInstance::initReports(WriterStream*, const pwr::SystemMetadata& system) {
    const pwr::Quantity* time = pwr::Quantity::create(static_cast<pwr::QuantityType>(8), "Time", "ms", nullptr, 1.0);
    const pwr::Quantity* occurrence =
        pwr::Quantity::create(static_cast<pwr::QuantityType>(8), "Occurrence", "count", nullptr, 1.0);
    // The container name has to contain PMT: cpu-pkgc-dbg becomes PMT-CPU-PKGC-DBG, while a name
    // that already contains it is only put in upper case.
    const std::string upper = pwr::getUpperCaseString(m_name);
    const std::string container = upper.find("PMT") != std::string::npos ? upper : "PMT-" + upper;
    // The new metrics' elements and entities are made with their first sample.
    m_elements.clear();
    m_leftOut.clear();
    m_descriptors.clear();
    m_deviceEntities.clear();
    m_dieIndexes.clear();
    m_dgpuEntity = nullptr;
    for (const CounterType type : m_counterTypes) {
        auto& slot = m_metrics[static_cast<size_t>(type)];
        // A C string thrown while the metric is built becomes a log line and a return of 1. The
        // assignment has not happened by then, so the slot is emptied by hand; otherwise the
        // metric of an earlier pass would stay in use for this type.
        try {
            slot = std::make_unique<pwr::Metric>(m_title + pkgcdbg::metricName(type) + ")", pwr::Metric::SampledDelta,
                                                 pkgcdbg::metricTag(type), container, system,
                                                 pkgcdbg::countsTime(type) ? time : occurrence);
        } catch (const char* error) {
            PW_LOG_TAG(m_name.c_str(), PW_LOG_ERROR, "ERROR: %s: %s\n", m_name.c_str(), error);
            slot.reset();
            return 1;
        }
        if (!pkgcdbg::metricNote(type).empty()) slot->setPreMetricTextInfo(pkgcdbg::metricNote(type));
        // The group carries the same attribute object that initDescriptors_i later gives a value
        // for each descriptor, which ties the description text to the Reason column.
        pwr::FieldDescription reason("Reason", "");
        reason.addAttribute(m_descriptionAttribute);
        slot->setDescriptorGroupInfo(reason);
    }
    return 0;
}

// The entity of an endpoint: the system's for an SoC endpoint, "<device>_<bus:dev.fn>" under "dGPU"
// for a discrete card, "CDIE <n>" (by first-seen endpoint) for a compute die; null for other kinds.
pwr::EntityHandle* AggrTelemPkgCDbgInstance::endpointEntity_i(uint32_t guid, uint16_t endpointId, uint16_t pciBdf) {
    pwr::EntityHandle* system = pwr::EntityHandle::getSystemHandle();
    switch (pwr::Device::pmtDeviceTypeLookup(guid)) {
        case pwr::Device::PMT_SOC:
            return pwr::EntityHandle::create("", system);
        case pwr::Device::PMT_DISCRETE_GRAPHICS: {
            // The parent and the card entities are made once and then reused, so two endpoints
            // with the same device name and bus address report under one card.
            if (m_dgpuEntity == nullptr) m_dgpuEntity = pwr::EntityHandle::create("dGPU", system);
            const std::string name = pwr::Device::pmtDeviceStringLookup(guid) + "_" + pwr::getFormatedPCIBDF(pciBdf);
            auto& entity = m_deviceEntities[name];
            if (entity == nullptr) entity = pwr::EntityHandle::create(name, m_dgpuEntity);
            return entity;
        }
        case pwr::Device::PMT_DIE: {
            // The size is read before the insertion and a known endpoint keeps its number:
            // endpoints 9, 4 and 9 in turn give CDIE 0, CDIE 1 and CDIE 0. The numbers follow the
            // order of first use in a pass, not the endpoint ids.
            const auto die = m_dieIndexes.try_emplace(endpointId, static_cast<uint16_t>(m_dieIndexes.size())).first;
            const std::string name = "CDIE " + std::to_string(die->second);
            auto& entity = m_deviceEntities[name];
            if (entity == nullptr) entity = pwr::EntityHandle::create(name, system);
            return entity;
        }
        default:
            return nullptr;
    }
}

// Prepares elements for the fields of all counters under this endpoint, not just for the field
// that asked, so its later fields find theirs without another call. It returns 1 both for an
// endpoint that cannot be placed and for a real failure; process tells them apart by asking
// m_leftOut.
int AggrTelemPkgCDbgInstance::initDescriptors_i(uint32_t guid, uint16_t endpointId, uint16_t pciBdf) {
    const char* tag = m_name.c_str();
    pwr::EntityHandle* entity = endpointEntity_i(guid, endpointId, pciBdf);
    if (entity == nullptr) {
        m_leftOut.leaveOut(m_name, endpointId, guid);
        return 1;
    }
    if (m_counterNames.empty()) {
        PW_LOG_TAG(tag, PW_LOG_WARNING, "WARNING: No counters to associate with descriptors!\n");
        return 1;
    }
    // One list per counter type, indexed by the type's value just as m_metrics is, so that each
    // metric receives only the combinations of its own type.
    std::array<std::vector<pwr::Metric::EntityDescCombo>, pkgcdbg::c_counterTypes> combinations;
    auto& descriptions = pkgcdbg::ipNameDescriptionMap();
    for (const std::string& counterName : m_counterNames) {
        const auto fields = m_counterFields.find(counterName);
        if (fields == m_counterFields.end()) return 1;
        for (const pwr::CounterField& field : fields->second) {
            const CounterType type = pkgcdbg::getCounterType(field.name);
            if (type == pkgcdbg::c_noCounterType) {
                PW_LOG_TAG(tag, PW_LOG_ERROR, "ERROR: Invalid counter type %s\n", field.name.c_str());
                return 1;
            }
            if (m_metrics[static_cast<size_t>(type)] == nullptr) {
                PW_LOG_TAG(tag, PW_LOG_WARNING, "WARNING: %s: no metric for the counter type of %s\n", tag,
                           field.name.c_str());
                return 1;
            }
            const std::string shortName = pkgcdbg::getIpShortName(m_name, field.name, pkgcdbg::counterTypeText(type));
            // This is a reference into the shared map, so the fallback below is stored there too.
            // A field without a description gets its short name, for example USB for
            // PKG-WAKE-CAUSE-USB.
            std::string& description = descriptions[field.name];
            if (description.empty()) description = shortName;
            pwr::DataDescriptorBuilder builder(shortName, "");
            builder.addAttributeValue(m_descriptionAttribute, pwr::Data(description));
            const pwr::DataDescriptor* descriptor = pwr::DataDescriptor::create(builder);
            m_descriptors[endpointId][field.name] = descriptor;
            auto& element = m_elements[endpointId][field.name];
            element = std::make_unique<pwr::DataElement>(entity, nullptr);
            element->setDescriptor(descriptor);
            // The metric is given the same entity and descriptor that the element carries, so the
            // values process sets later belong to a declared combination.
            combinations[static_cast<size_t>(type)].push_back({entity, descriptor});
        }
    }
    for (const CounterType type : m_counterTypes) {
        auto& metric = m_metrics[static_cast<size_t>(type)];
        if (metric != nullptr) metric->setEntityDescriptorCombinations(combinations[static_cast<size_t>(type)]);
    }
    return 0;
}

// Compares a record with the one before it, reports the differences and then makes it the new
// baseline. A null message is ignored with 0, while an empty payload or a missing counter list
// returns 1.
int AggrTelemPkgCDbgInstance::process(const pwr::SystemMetadata&, const hx_driver_msg* msg) {
    const char* tag = m_name.c_str();
    if (msg == nullptr) return 0;
    if (msg->payloadLength == 0 || m_counterNames.empty()) return 1;
    const uint8_t reason = m_engineReset.take(msg->tsc);
    // Each counter takes one 64-bit word, so a payload of 24 bytes holds three.
    const size_t count = msg->payloadLength / 8;
    if (!aggr_telem::payloadLinesUp(m_name, count, m_counterNames.size(), m_endpoints.size())) return 1;
    // The first record, or one after message metadata changed the counter list: a new baseline.
    if (m_previousValues.size() != count) {
        m_previousValues.assign(count, 0);
        m_hasBaseline = false;
    }
    const bool atDeviceReset = msg->tsc == m_deviceResets.tsc();
    // Deltas are reported only for a reason of 3 or more and once a baseline exists; records of
    // reason 0, 1 or 2 just renew the baseline. The duration counts from the last record of reason
    // 0: with that at TSC 1000 and this one at 1500 it is 500, and without such a record it is 0.
    if (reason >= 3 && m_hasBaseline) {
        const uint64_t duration = m_resetStartTsc != 0 ? msg->tsc - m_resetStartTsc : 0;
        for (size_t i = 0; i < count; ++i) {
            const auto fields = m_counterFields.find(m_counterNames[i]);
            if (fields == m_counterFields.end()) {
                PW_LOG_TAG(tag, PW_LOG_WARNING, "WARNING: Couldn't find an IP name for counter %s\n",
                           m_counterNames[i].c_str());
                return 1;
            }
            const uint64_t current = kit::payloadWord(*msg, i);
            const _hx_aggregator_info& endpoint = *m_endpoints[i];
            // An endpoint that cannot be placed was told once; the other endpoints' counters go on.
            if (m_leftOut.contains(endpoint.endpointId)) continue;
            bool skipped = false;
            for (const pwr::CounterField& field : fields->second) {
                if (aggr_telem::skipsSleepingEndpoint(m_name, m_deviceResets, msg->tsc, endpoint.endpointId)) {
                    skipped = true;
                    break;
                }
                // The delta is taken per field, since one word can hold several. Words 5, 9 and 10
                // of a field on bits 31:0 give nothing for the first record, then 4, then 1.
                const uint64_t delta = aggr_telem::counterDelta(current, m_previousValues[i], field.msb, field.lsb);
                auto& elements = m_elements[endpoint.endpointId];
                // Elements are made at an endpoint's first delta. The local reference names the
                // same inner map that initDescriptors_i fills, which is why the lookup with at
                // below succeeds after the call.
                if (elements.find(field.name) == elements.end() &&
                    initDescriptors_i(endpoint.guid, endpoint.endpointId, endpoint.pciLocation) != 0) {
                    PW_LOG_TAG(tag, PW_LOG_WARNING,
                               "WARNING: pkgc dbg aggregator telemetry plugin failed to initialize descriptors\n");
                    // An endpoint that was just left out ends only this counter; returning 1 here
                    // would also lose the counters of the endpoints that could be placed.
                    if (m_leftOut.contains(endpoint.endpointId)) break;
                    return 1;
                }
                pwr::DataElement& element = *elements.at(field.name);
                if (element.setValue(delta) != 0) {
                    PW_LOG_TAG(tag, PW_LOG_WARNING,
                               "WARNING: pkgc dbg aggregator telemetry plugin couldn't set value for Data Element at "
                               "TSC %llu!\n",
                               static_cast<unsigned long long>(msg->tsc));
                    return 1;
                }
                pwr::Metric& metric = *m_metrics[static_cast<size_t>(pkgcdbg::getCounterType(field.name))];
                if (metric.setData(msg->tsc, element, duration) != 0) {
                    PW_LOG_TAG(tag, PW_LOG_WARNING,
                               "WARNING: pkgc dbg  aggregator telemetry plugin couldn't set data for Summary Container "
                               "at TSC %llu!\n",
                               static_cast<unsigned long long>(msg->tsc));
                    return 1;
                }
            }
            // A skipped endpoint keeps its old word, so its next delta covers the whole time since
            // it was last read.
            if (!skipped) m_previousValues[i] = current;
        }
        // The start belongs to the first reported record after it. If it stayed, every later
        // record would get a duration measured from the same old point.
        m_resetStartTsc = 0;
    }
    if (reason == 0) m_resetStartTsc = msg->tsc;
    // At the TSC of a device reset the copy below must not run, as it would overwrite the words
    // the loop kept for skipped endpoints. With 100 kept, a word of 0 in this record and 130 in
    // the next, the delta is 30 and not 130. If the very first record falls on such a TSC, the
    // next one becomes the baseline.
    if (atDeviceReset) return 0;
    // This also runs for records that reported nothing, so the next delta starts from them: 100,
    // then 40 in a record of reason 1, then 55 gives 15.
    for (size_t i = 0; i < count; ++i) m_previousValues[i] = kit::payloadWord(*msg, i);
    m_hasBaseline = true;
    return 0;
}

int AggrTelemPkgCDbgInstance::finalizeReports() {
    // The baseline decides, not the metrics. A feature whose only endpoint was left out has still
    // read its records and ends with 0 and empty metrics.
    if (!m_hasBaseline) return reportNotEnoughSamples(m_name);
    for (const CounterType type : m_counterTypes) {
        auto& metric = m_metrics[static_cast<size_t>(type)];
        // A type can be declared by the metadata and still receive no delta, so an empty metric is
        // passed over instead of being finalized.
        if (metric == nullptr || metric->isEmpty()) continue;
        if (metric->finalize() != 0) {
            PW_LOG_TAG(m_name.c_str(), PW_LOG_WARNING,
                       "WARNING: pkgc debug aggregator metric plugin could not finalize the Residency Container\n");
            return 1;
        }
    }
    return 0;
}

// Only notes the reason under its TSC; process fetches it when the record of that TSC arrives, so
// the reset has to be delivered first. A reason that recordKnown turns down returns 1.
uint8_t AggrTelemPkgCDbgInstance::reset(Plugin::ResetReason reason, uint64_t tsc, const pwr::SystemMetadata&) {
    return m_engineReset.recordKnown(reason, tsc) ? 0 : 1;
}

// Has to come before the record of the same TSC, because process compares that record's TSC with
// the one noted here.
uint8_t AggrTelemPkgCDbgInstance::pmtDevReset(uint32_t endpointId, uint64_t tsc, const pwr::SystemMetadata&) {
    m_deviceResets.record(endpointId, tsc);
    return 0;
}

// The frame gets a factory that makes an instance from a feature row. The row's name serves as log
// tag and also as the base of the container name, so changing it in the table changes both.
AggrTelemPkgCDbg::AggrTelemPkgCDbg()
    : AggrTelemFrame(pkgcDbgFramePolicy(), pkgcdbg::featureTable(),
                     [](uint32_t pluginId, uint32_t metricId, const AggrTelemFeatureRow& r) {
                         return std::make_unique<AggrTelemPkgCDbgInstance>(pluginId, metricId, r.name, r.title,
                                                                           r.device);
                     }) {}
