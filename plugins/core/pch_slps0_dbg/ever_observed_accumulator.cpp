/*
 * Folds state samples into one sticky flag per entity and prints the flags as a summary table.
 * processMessage runs for incoming samples and raises an entity's flag when its state is named "In
 * State"; finalize then walks the entities in order of first appearance and writes Y or N. The
 * match is by text, so the state descriptors of the metric have to use exactly that name.
 */
#include "pch_slps0_dbg/ever_observed_accumulator.h"

#include <algorithm>

#include "base/log.h"
#include "data/data_handle.h"
#include "data/handles.h"
#include "data/quantity.h"
#include "entity/entity_handle.h"
#include "messages/metric.h"
#include "messages/table_message.h"

bool EverObservedAccumulator::observed(const std::string& name) const {
    const auto it = m_observed.find(name);
    return it != m_observed.end() && it->second != 0;
}

int EverObservedAccumulator::processMessage(const pwr::Metric* metric) {
    for (const pwr::DataElement* element : metric->getData().elements) {
        if (element == nullptr || element->getEntity() == nullptr || !element->hasValue()) {
            continue;
        }
        const std::string& name = element->getEntity()->getName();
        const pwr::Data* value = element->getValue();
        const pwr::DataHandle* state = nullptr;
        // A value of the wrong type ends the message with 1; flags raised by earlier elements
        // stay.
        if (value->getType() != pwr::DataType::HANDLE || value->toHandle(state) != 0 || state == nullptr) {
            PW_LOG(pwr::PW_LOG_WARNING,
                   "WARNING: ever observed accumulator metric plugin has invalid data type %u -- MUST be %u for "
                   "accumulator!\n",
                   static_cast<unsigned>(value->getType()), static_cast<unsigned>(pwr::DataType::HANDLE));
            return 1;
        }
        // Has to come before the lookup below, which inserts the name and would hide that it is
        // new.
        if (m_observed.count(name) == 0) {
            m_entityNames.push_back(name);
        }
        uint64_t& flag = m_observed[name];
        // Taking the maximum means a later "Not In State" cannot clear the flag.
        flag = std::max<uint64_t>(flag, state->getName() == "In State" ? 1 : 0);
    }
    return 0;
}

int EverObservedAccumulator::finalize(const pwr::Metric* metric) {
    pwr::TableMessage table(metric->getName() + " Summary - Sampled: Ever Observed", nullptr);
    const pwr::Field* entityField = metric->getEntityGroupInfo();
    const pwr::Quantity* quantity = metric->getQuantity();
    table.addField(entityField != nullptr ? entityField->getName() : std::string(), pwr::DataType::STRING, false);
    table.addField(quantity != nullptr ? quantity->toQuantityString() : std::string(), pwr::DataType::STRING, false);
    table.createTable();
    table.setMetricContainerId(metric->getMetricContainerId());
    auto* target = const_cast<pwr::Metric*>(metric);
    target->addStaticTableRowInfo(&table);
    for (const std::string& name : m_entityNames) {
        table.setFieldValue(0, name);
        table.setFieldValue(1, std::string(observed(name) ? "Y" : "N"));
        target->addStaticTableRowInfo(&table);
    }
    return 0;
}
