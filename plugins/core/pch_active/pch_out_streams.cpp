/*
 * Converts counter samples into data elements and passes them to the output tables. For
 * differences, update() keeps the last two values of each observed component, and
 * flushDataElement() relates the stream's own increase to the sum of theirs through the residency
 * behavior. The first sample of a difference stream only sets the baseline, so output starts with
 * the second. The update() calls of a sample belong before its flush, otherwise the two increases
 * cover different intervals. Instance streams forward each value as it comes, and lane streams
 * store codes in their table without emitting elements.
 */
#include "pch_active/pch_out_streams.h"

#include <algorithm>
#include <cstdlib>

#include "base/log.h"
#include "data/data_descriptor.h"
#include "entity/entity_handle.h"
#include "environment/plugin_environment.h"
#include "kit/conversions.h"
#include "pch_active/pch_out_tables.h"

using pwr::PW_LOG_ERROR;
using pwr::PW_LOG_WARNING;

namespace {

constexpr const char* c_logTag = "pch-active";
constexpr uint64_t c_noDuration = ~uint64_t{0};

bool systemResetRecorded() { return g_pluginEnvironment != nullptr && !g_pluginEnvironment->resetRecords.empty(); }

}  // namespace

std::pair<uint64_t, uint64_t> ResidencyUseRefAsDivisor::compute(uint64_t value, uint64_t reference,
                                                                 uint64_t duration) const {
    if (value == 0 || reference == 0) {
        return {0, duration};
    }
    // Value 30 against reference 120 over a duration of 1000 gives a share of 0.25 and the pair
    // 250, 750. A value above the reference counts as the full duration.
    const double share = std::min(1.0, static_cast<double>(value) / static_cast<double>(reference));
    const uint64_t active = kit::saturatingU64(static_cast<double>(duration) * share);
    // Rounding through double can lift active above a very large duration; the min keeps the
    // subtraction from wrapping.
    return {active, duration - std::min(active, duration)};
}

std::pair<uint64_t, uint64_t> ResidencyUseRefAsComplement::compute(uint64_t value, uint64_t reference,
                                                                    uint64_t duration) const {
    if (value == 0 || reference == 0) {
        return {duration, 0};
    }
    // The base class result is swapped: 250, 750 in its example becomes 750, 250 here.
    const std::pair<uint64_t, uint64_t> divided = ResidencyUseRefAsDivisor::compute(value, reference, duration);
    return {divided.second, divided.first};
}

uint64_t counterIncrease(uint64_t previous, uint64_t current, uint64_t mask, double scale) {
    if (current >= previous) {
        return current - previous;
    }
    const double range = static_cast<double>(mask) * scale;
    if (range < static_cast<double>(previous)) {
        PW_LOG_TAG(c_logTag, PW_LOG_ERROR, "ERROR: Data error: Negative unsigned value detected.\n");
    }
    // The extra scale is the step from the highest value back to 0. With mask 0xFF and scale 1,
    // going from 250 to 5 gives 5 + (255 - 250) + 1 = 11. Further full wraps between two samples
    // go unnoticed.
    return kit::saturatingU64(static_cast<double>(current) + (range - static_cast<double>(previous)) + scale);
}

// Elements follow the order of the states, with Unknown last. The flush methods address them by
// position, so there must be at least one.
DiffOutStream::DiffOutStream(DiffOutTable* table, pwr::EntityHandle* parent, const std::string& name,
                             const std::string& description, const std::vector<std::string>& states,
                             uint32_t aggregatedLanes, uint64_t counterMask, double scale, float clockFreqMHz)
    : OutStream(table, parent),
      m_clockFreqMHz(clockFreqMHz),
      m_counterMask(counterMask),
      m_scale(scale),
      m_aggregatedLanes(aggregatedLanes) {
    std::vector<std::string> allStates = states;
    if (systemResetRecorded()) {
        allStates.emplace_back("Unknown");
    }
    pwr::EntityHandle* entity = nullptr;
    if (name.empty()) {
        entity = pwr::EntityHandle::create("PCH", parent);
    } else {
        const std::string entityName = aggregatedLanes >= 2 ? std::to_string(aggregatedLanes) + ":" + name : name;
        entity = pwr::EntityHandle::create(entityName, parent);
        if (table != nullptr && table->descriptionFlag() && table->descriptionAttribute() != nullptr) {
            entity->addAttributeValue(table->descriptionAttribute(), pwr::Data(description));
        }
    }
    m_entity = entity;
    for (const std::string& state : allStates) {
        m_descriptors.push_back(pwr::DataDescriptor::create(pwr::DataDescriptorBuilder(state, "")));
    }
    for (const pwr::DataDescriptor* descriptor : m_descriptors) {
        m_elements.push_back(std::make_unique<pwr::DataElement>(m_entity, descriptor));
        if (table != nullptr) {
            // DiffOutTable::initialize() passes these combinations to the metric, so the stream
            // needs to be built before that call.
            table->addCombination(m_entity, descriptor);
        }
    }
}

void DiffOutStream::update(const std::string& name, uint64_t value) {
    const auto current = m_current.find(name);
    // A component's first value is also its previous one and adds no increase: updates of 100 and
    // then 130 give 0 and then 30.
    m_previous[name] = current == m_current.end() ? value : current->second;
    m_current[name] = value;
}

void DiffOutStream::setElements_i(uint64_t timestamp, uint64_t duration) {
    if (m_table == nullptr) {
        return;
    }
    for (const auto& element : m_elements) {
        // An explicit duration goes out until flushDataElement() has produced its first output;
        // later elements use the shorter overload, which passes 0.
        if (m_firstOutput) {
            m_table->setElement(timestamp, element.get(), duration);
        } else {
            m_table->setElement(timestamp, element.get());
        }
    }
}

bool DiffOutStream::flushDataElement(uint64_t timestamp, uint64_t count) {
    if (!m_hasSample) {
        m_hasSample = true;
        m_lastTimestamp = timestamp;
        m_lastCount = count;
        return true;
    }
    const uint64_t duration = timestamp - m_lastTimestamp;
    uint64_t reference = 0;
    if (m_current.empty()) {
        // Without observed components or a positive clock the reference stays 0, which the
        // behaviors treat as no activity.
        if (m_clockFreqMHz > 0.0f) {
            reference = kit::saturatingU64(static_cast<double>(static_cast<float>(duration) / m_clockFreqMHz));
        }
    } else {
        for (const auto& [name, value] : m_current) {
            reference += counterIncrease(m_previous[name], value, m_counterMask, m_scale);
        }
    }
    uint64_t own = counterIncrease(m_lastCount, count, m_counterMask, m_scale);
    if (m_aggregatedLanes >= 2) {
        // An increase of 400 over 4 lanes counts as 100; the division drops any remainder.
        own /= m_aggregatedLanes;
    }
    // An aggregating counter reports the mean activity of its devices: the
    // engine's residency metric refuses states longer than the interval. A
    // counter that aggregates no device reports 0 in both states.
    const std::pair<uint64_t, uint64_t> residencies = m_behavior && m_aggregatedLanes != 0
                                                          ? m_behavior->compute(own, reference, duration)
                                                          : std::pair<uint64_t, uint64_t>{0, 0};
    m_elements[0]->setValue(residencies.first);
    if (m_elements.size() > 1) {
        m_elements[1]->setValue(residencies.second);
    }
    if (m_elements.size() > 2) {
        m_elements[2]->setValue(uint64_t{0});
    }
    setElements_i(timestamp, duration);
    m_lastCount = count;
    m_lastTimestamp = timestamp;
    m_firstOutput = false;
    return true;
}

// Counts from before and after a reset cannot be subtracted, so the count only becomes the new
// baseline and the last element takes the interval. Without an earlier sample nothing is put out.
bool DiffOutStream::flushResetDataElement(uint64_t timestamp, uint64_t count) {
    if (m_hasSample) {
        // The interval, as a mean over the counter's devices; none for a counter of no device.
        const uint64_t span = m_aggregatedLanes == 0 ? 0 : timestamp - m_lastTimestamp;
        for (size_t i = 0; i + 1 < m_elements.size(); ++i) {
            m_elements[i]->setValue(uint64_t{0});
        }
        m_elements.back()->setValue(span);
        setElements_i(timestamp, span);
    }
    m_hasSample = true;
    m_lastCount = count;
    m_lastTimestamp = timestamp;
    return true;
}

InstOutStream::InstOutStream(InstOutTable* table, pwr::EntityHandle* parent, const std::string& name)
    : OutStream(table, parent) {
    m_entity = pwr::EntityHandle::create(name, parent);
    m_elements.push_back(std::make_unique<pwr::DataElement>(m_entity, nullptr));
}

bool InstOutStream::flushDataElement(uint64_t timestamp, uint64_t value) {
    pwr::DataElement& element = *m_elements.front();
    element.setEntity(m_entity);
    element.setValue(value);
    return m_table != nullptr && m_table->setElement(timestamp, &element) == 0;
}

bool InstOutStream::flushResetDataElement(uint64_t timestamp, uint64_t value) {
    pwr::DataElement& element = *m_elements.front();
    element.setEntity(m_entity);
    element.setValue(value);
    return m_table != nullptr && m_table->setElement(timestamp, &element, c_noDuration) == 0;
}

ModPhyOutStream::ModPhyOutStream(ModphyOutTable* table, const std::string& name)
    : OutStream(table, nullptr), m_modphyTable(table) {
    std::string laneText;
    size_t at = name.find("-FUNC-LANE");
    if (at != std::string::npos) {
        m_isFunction = true;
        laneText = name.substr(at + 10);
    } else if ((at = name.find("-RATE-LANE")) != std::string::npos) {
        m_isRate = true;
        laneText = name.substr(at + 10);
    }
    if (m_isFunction || m_isRate) {
        // Base 0 reads LANE0x1F as 31 and LANE010 as octal 8; text without digits gives lane 0.
        const unsigned long lane = std::strtoul(laneText.c_str(), nullptr, 0);
        // unsigned long can be 64 bits wide: a larger number is clamped, as a plain cast could
        // turn it into a low, existing lane.
        m_lane = lane > 0xFFFFFFFFul ? 0xFFFFFFFFu : static_cast<uint32_t>(lane);
    }
}

// The table keeps the latest code per lane, cut to 32 bits. A name with neither marker stores
// nothing and still returns true.
bool ModPhyOutStream::flushDataElement(uint64_t, uint64_t value) {
    if (m_modphyTable == nullptr) {
        return true;
    }
    if (m_isFunction) {
        m_modphyTable->updateModPhyFunc(m_lane, static_cast<uint32_t>(value));
    } else if (m_isRate) {
        m_modphyTable->updateModPhyRate(m_lane, static_cast<uint32_t>(value));
    }
    return true;
}
