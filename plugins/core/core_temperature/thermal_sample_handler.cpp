/*
 * Turns per-core temperature readings into samples of one metric. After create has made the
 * metric, addEntities must register each entity, because setTemperature and resetTemperatures
 * refuse one that has no data element yet. Outside low-overhead mode the readings are grouped into
 * cycles: the sample count, the ids seen and the cycle timestamp are state that setTemperature
 * advances and resetTemperatures starts over. finalize comes last and closes the metric if it
 * holds data.
 */
#include "core_temperature/thermal_sample_handler.h"

#include <algorithm>
#include <set>

#include "base/log.h"
#include "data/data_descriptor.h"
#include "data/quantity.h"
#include "entity/entity_handle.h"
#include "kit/metric_factory.h"
#include "messages/data_element.h"
#include "messages/metric.h"
#include "system/system_metadata.h"

using pwr::PW_LOG_WARNING;

namespace {
// All bits set; passed as the duration of a sample that begins a new series.
constexpr uint64_t c_noDuration = ~uint64_t{0};
}  // namespace

std::unique_ptr<ThermalSampleHandler> ThermalSampleHandler::create(const pwr::SystemMetadata& system,
                                                                   const std::string& name,
                                                                   const std::string& containerTag,
                                                                   const std::string& featureTag) {
    std::unique_ptr<pwr::Metric> metric = kit::makeMetric(
        name, pwr::Metric::SampledValue, containerTag, featureTag, system, pwr::Quantity::temperature(),
        [&name](const char* reason) {
            PW_LOG(pwr::PW_LOG_ERROR, "ERROR: ThermalSampleHandler: could not create the '%s' metric container: %s\n",
                   name.c_str(), reason);
        });
    if (metric == nullptr) return nullptr;
    metric->setLegacyMetricType(5);
    metric->setSuppressDescriptorInfoInSummary(true);
    // One descriptor serves all entities. The handler keeps the plain pointer and does not delete
    // it.
    const pwr::DataDescriptor* descriptor =
        pwr::DataDescriptor::create(pwr::DataDescriptorBuilder(pwr::Quantity::temperature()->toQuantityString(), ""));
    return std::make_unique<ThermalSampleHandler>(system, std::move(metric), descriptor);
}

ThermalSampleHandler::ThermalSampleHandler(const pwr::SystemMetadata& system, std::unique_ptr<pwr::Metric> metric,
                                           const pwr::DataDescriptor* descriptor)
    : m_metric(std::move(metric)), m_descriptor(descriptor), m_lowOverhead(system.lowOverhead != 0) {}

// Defined here because the header only forward-declares Metric and DataElement, and the unique_ptr
// members need the complete types to destroy them.
ThermalSampleHandler::~ThermalSampleHandler() = default;

int ThermalSampleHandler::addEntities(const std::vector<const pwr::EntityHandle*>& entities) {
    if (entities.empty()) {
        PW_LOG(PW_LOG_WARNING, "WARNING: ThermalSampleHandler: please provide at least one entity to measure.\n");
        return 1;
    }
    // The whole batch is checked before anything is stored, so a null or repeated entity leaves
    // the handler as it was. The set catches a repeat within the batch, m_elements one from an
    // earlier call: with id 7 registered, both {7} and {8, 8} are refused.
    std::set<uint64_t> ids;
    for (const pwr::EntityHandle* entity : entities) {
        if (entity == nullptr) {
            PW_LOG(PW_LOG_WARNING, "WARNING: ThermalSampleHandler: please provide a valid entity.\n");
            return 1;
        }
        if (m_elements.count(entity->getId()) != 0 || !ids.insert(entity->getId()).second) {
            PW_LOG(PW_LOG_WARNING, "WARNING: ThermalSampleHandler: Entity %s already added\n",
                   entity->getName().c_str());
            return 1;
        }
    }
    // The new pairs are appended to those already declared, so the list handed back still covers
    // the entities of earlier calls.
    std::vector<pwr::Metric::EntityDescCombo> combinations = m_metric->getEntityDescriptorCombinations();
    for (const pwr::EntityHandle* entity : entities) {
        m_elements[entity->getId()] = std::make_unique<pwr::DataElement>(entity, m_descriptor);
        combinations.push_back({entity, m_descriptor});
    }
    m_entityCount += entities.size();
    return m_metric->setEntityDescriptorCombinations(combinations);
}

// Finds the data element by entity id, or warns and returns null. The element stays owned by
// m_elements, so callers must not delete it.
pwr::DataElement* ThermalSampleHandler::elementOf_i(const pwr::EntityHandle* entity, const char* nullText) {
    if (entity == nullptr) {
        PW_LOG(PW_LOG_WARNING, "%s", nullText);
        return nullptr;
    }
    auto found = m_elements.find(entity->getId());
    if (found == m_elements.end()) {
        PW_LOG(PW_LOG_WARNING,
               "WARNING: ThermalSampleHandler: cannot set temperature for an entity that has not been added yet.\n");
        return nullptr;
    }
    return found->second.get();
}

int ThermalSampleHandler::setTemperature(const pwr::EntityHandle* entity, uint64_t tsc, uint16_t temperature,
                                         bool restart) {
    pwr::DataElement* element = elementOf_i(
        entity, "WARNING: ThermalSampleHandler: Please provide a valid entity when setting temperature.\n");
    if (element == nullptr || element->setValue(static_cast<unsigned long>(temperature)) != 0) {
        return 1;
    }
    const uint64_t duration = restart ? c_noDuration : 0;
    // In low-overhead mode a sample keeps its own timestamp and no cycle is tracked.
    if (m_lowOverhead) {
        ++m_samplesInCycle;
        return m_metric->setData(tsc, *element, duration);
    }
    // Nothing announces the end of a cycle: it is over when an entity reports a second time. A
    // count of zero, at the start or after a reset, also opens a new cycle.
    const bool inCycle = m_samplesInCycle != 0 && std::find(m_cycleEntityIds.begin(), m_cycleEntityIds.end(),
                                                            entity->getId()) == m_cycleEntityIds.end();
    if (!inCycle) {
        // Full cycles leave the count at a multiple of the entity count, so it need not be zeroed
        // after them. With 4 entities, a repeat at count 4 or 8 passes quietly, while a repeat at
        // 6 means two entities were missed. The warning needs the old cycle's timestamp and so
        // must come before m_cycleTsc is overwritten.
        if (m_entityCount != 0 && m_samplesInCycle % m_entityCount != 0) {
            PW_LOG(PW_LOG_WARNING, "WARNING: %s: Temperature values were not set for all the entities at %llu.\n",
                   m_metric->getName().c_str(), static_cast<unsigned long long>(m_cycleTsc));
            m_samplesInCycle = 0;
        }
        m_cycleTsc = tsc;
        m_cycleEntityIds.clear();
    }
    m_cycleEntityIds.push_back(entity->getId());
    ++m_samplesInCycle;
    return m_metric->setData(m_cycleTsc, *element, duration);
}

int ThermalSampleHandler::resetTemperatures(const std::vector<const pwr::EntityHandle*>& entities, uint64_t tsc,
                                            uint16_t temperature) {
    m_cycleTsc = tsc;
    // With the cycle state emptied, the next setTemperature opens a new cycle and gives no warning
    // about the one cut short here.
    if (!m_lowOverhead) {
        m_samplesInCycle = 0;
        m_cycleEntityIds.clear();
    }
    for (const pwr::EntityHandle* entity : entities) {
        pwr::DataElement* element = elementOf_i(
            entity, "WARNING: ThermalSampleHandler: Please provide a valid entity when setting temperature.\n");
        // The first failure ends the loop; entities earlier in the list have already received
        // their sample.
        if (element == nullptr || element->setValue(static_cast<unsigned long>(temperature)) != 0 ||
            m_metric->setData(tsc, *element, c_noDuration) != 0) {
            return 1;
        }
    }
    return 0;
}

int ThermalSampleHandler::finalize() {
    // A metric without data is left alone and counts as success.
    if (m_metric->isEmpty()) {
        return 0;
    }
    return m_metric->finalize() != 0 ? 1 : 0;
}
