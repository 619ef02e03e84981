// Report side of a PMC residency feature: the residency metric with one entity
// per counter, and the residencies in clock ticks from the counter increases
// between two samples (wrap-around by CALC-MASK, scaling, capping to the sample
// duration, the inferred complement state and replayed system resets).
#include <cstdarg>
#include <cstring>

#include "base/log.h"
#include "data/attribute.h"
#include "data/data.h"
#include "data/data_descriptor.h"
#include "data/description.h"
#include "data/quantity.h"
#include "entity/entity_handle.h"
#include "kit/conversions.h"
#include "kit/metric_factory.h"
#include "kit/pending_reset.h"
#include "pmc_residency/pmc_residency_instance.h"
#include "system/system_metadata.h"
#include "utils/pmt_helpers.h"

using pwr::PW_LOG_WARNING;

PMCResidencyInstance::PMCResidencyInstance(uint32_t pluginId, uint32_t metricId, const std::string& name,
                                           const std::string& title, const std::string& metricKey,
                                           const std::string& note, MeasurementType type, bool modPhy)
    : m_pluginId(pluginId),
      m_metricId(metricId),
      m_name(name),
      m_title(title),
      m_metricKey(metricKey),
      m_note(note),
      m_measurementType(type),
      m_modPhy(modPhy) {}

PMCResidencyInstance::~PMCResidencyInstance() = default;

// The key decides whether a message is a repeat, not the text, so two messages under one key share
// a single warning. Texts longer than 511 characters are cut by vsnprintf. The finished text is
// logged through "%s" so that a percent sign in a name is not read as a format again.
// clearSamples_i leaves m_warned alone.
void PMCResidencyInstance::warnOnce_i(const std::string& key, const char* format, ...) {
    if (m_warned[key]) {
        return;
    }
    m_warned[key] = true;
    char text[512];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof(text), format, args);
    va_end(args);
    PW_LOG_TAG(m_name.c_str(), PW_LOG_WARNING, "%s", text);
}

// The product is formed in double, so a delta above 2^53 can lose its lowest bits. A delta of 1000
// at scale 2.5 gives 2500 ticks.
uint64_t PMCResidencyInstance::scaledTicks_i(uint64_t delta, double scale) {
    return kit::saturatingU64(static_cast<double>(delta) * scale);
}

// The pending reset is dropped with the baseline, so a reset recorded before this point cannot
// affect the records that follow.
void PMCResidencyInstance::clearSamples_i() {
    m_previousValues.clear();
    m_previousTsc = 0;
    m_firstSample = true;
    m_pendingReset.clear();
}

// Has to run before createMetric_i and counterEntity_i, since both read m_descriptionAttribute.
// The attribute exists only when there are as many descriptions as counter fields; otherwise the
// pointer is null and both callers leave descriptions out.
void PMCResidencyInstance::openReports_i() {
    clearSamples_i();
    m_descriptionAttribute = describedCounters_i()
                                 ? pwr::Attribute::create("Description", nullptr, static_cast<pwr::AttributeType>(0))
                                 : nullptr;
}

bool PMCResidencyInstance::createMetric_i(std::unique_ptr<pwr::Metric>& metric, const std::string& name,
                                          const std::string& container, const pwr::SystemMetadata& system) {
    // On failure the metric pointer is left null, which process and finalizeReports test for.
    metric =
        kit::makeMetric(name, pwr::Metric::SampledResidency, container, m_metricKey, system, pwr::Quantity::time(),
                        [this, &name](const char* reason) {
                            PW_LOG_TAG(m_name.c_str(), PW_LOG_WARNING, "WARNING: %s couldn't create metric %s: %s\n",
                                       m_name.c_str(), name.c_str(), reason);
                        });
    if (metric == nullptr) {
        return false;
    }
    pwr::FieldDescription entityField(m_counterColumnHeader, "");
    if (m_descriptionAttribute != nullptr) {
        entityField.addAttribute(m_descriptionAttribute);
    }
    metric->setEntityGroupInfo(entityField);
    return true;
}

// On entry scale holds the counter's rate in MHz and on return TSC ticks per counter tick: a 2400
// MHz clock and a rate of 100 give 24. Run it once per loaded rate, as a second run would turn 24
// back into 100. Zero stays zero to avoid the division, and the counters then report 0 ticks.
void PMCResidencyInstance::setScaleFromClock_i(double& scale, const pwr::SystemMetadata& system) const {
    if (scale != 0.0) {
        scale = static_cast<double>(system.clockFreqMHz) / scale;
    }
}

// Builds the metric from what set-up and metadata have left in the members, so the counter names,
// descriptions, inferred state and scale must be in place first. Handles of an earlier report are
// cleared at the top because the entities are created anew below.
int PMCResidencyInstance::initReports(WriterStream*, const pwr::SystemMetadata& system) {
    openReports_i();
    m_entityHandles.clear();
    m_inferredEntity = nullptr;
    m_unknownElement.reset();
    m_unknownDescriptor = nullptr;
    if (!createMetric_i(m_metric, m_title, "PMC-RESIDENCY", system)) {
        return 1;
    }
    // The lane table attaches itself to m_metric, so it can be built only after createMetric_i has
    // succeeded.
    if (m_modPhy) {
        createModPhyTable_i();
    }
    if (!m_counterNames.empty()) {
        pwr::EntityHandle* systemEntity = pwr::EntityHandle::getSystemHandle();
        m_valueDescriptor = pwr::DataDescriptor::create(pwr::DataDescriptorBuilder(m_measurementColumnHeader, ""));
        m_sampleElement = std::make_unique<pwr::DataElement>(systemEntity, nullptr);
        std::vector<pwr::Metric::EntityDescCombo> combinations;
        const bool resets = kit::resetsRecorded();
        if (resets) {
            m_unknownDescriptor = pwr::DataDescriptor::create(pwr::DataDescriptorBuilder("Unknown", ""));
            // Active-time counters are independent, so each entity gets its own "Unknown" column.
            // Their m_unknownElement only signals that the column exists; the values go through
            // m_sampleElement. Residencies share one interval, so a single "Unknown" entity stands
            // beside the states and m_unknownElement carries its value.
            if (m_measurementType == MEASUREMENT_ACTIVE_TIME) {
                m_unknownElement = std::make_unique<pwr::DataElement>(systemEntity, nullptr);
            } else {
                const pwr::EntityHandle* unknown = pwr::EntityHandle::create("Unknown", nullptr);
                m_unknownElement = std::make_unique<pwr::DataElement>(unknown, m_valueDescriptor);
            }
        }
        // Handles are stored in key order, while process reads them by counter position. The two
        // agree only if the names are numbered from 0 without gaps.
        for (const auto& [index, counterName] : m_counterNames) {
            pwr::EntityHandle* entity = counterEntity_i(index, counterName);
            m_entityHandles.push_back(entity);
            combinations.push_back({entity, m_valueDescriptor});
            if (resets && m_measurementType == MEASUREMENT_ACTIVE_TIME) {
                combinations.push_back({entity, m_unknownDescriptor});
            }
        }
        if (!m_inferredState.empty()) {
            m_inferredEntity = pwr::EntityHandle::create(m_inferredState, systemEntity);
            combinations.push_back({m_inferredEntity, m_valueDescriptor});
        }
        if (resets && m_measurementType == MEASUREMENT_RESIDENCY) {
            combinations.push_back({m_unknownElement->getEntity(), m_valueDescriptor});
        }
        // The pairs listed here are the ones process posts, so a new kind of sample there needs
        // its pair added above.
        m_metric->setEntityDescriptorCombinations(combinations);
    }
    setScaleFromClock_i(m_scale, system);
    if (!m_note.empty()) {
        m_metric->setPreMetricTextInfo(m_note);
    }
    return 0;
}

uint8_t PMCResidencyInstance::recordReset_i(const char* signature, Plugin::ResetReason reason, uint64_t tsc) {
    const uint32_t code = static_cast<uint32_t>(reason);
    // c_noReset is 5, so codes 0 to 4 are accepted. From 5 upwards the value would be confused
    // with the mark for no pending reset.
    if (code >= c_noReset) {
        PW_LOG_TAG(m_name.c_str(), PW_LOG_WARNING, "WARNING: %s: Invalid reset reason %u\n", signature, code);
        return 1;
    }
    m_pendingReset.record(reason, tsc);
    return 0;
}

// Returns true when the record is used up as a baseline and must not be reported. An empty record
// stores an empty baseline, so the record after it is again taken as a baseline.
bool PMCResidencyInstance::takeAsBaseline_i(uint64_t tsc, const std::vector<uint64_t>& values, bool rebaseline,
                                            bool tooFew) {
    if (!m_previousValues.empty() && !rebaseline && !tooFew) {
        return false;
    }
    // If a baseline already existed, this is no longer the start of the samples, so the next
    // reported record passes a duration of 0 instead of its elapsed time.
    if (!m_previousValues.empty()) {
        m_firstSample = false;
    }
    m_previousValues = values;
    // With the old TSC kept, the next report covers the whole gap. If the last TSC was 1000, the
    // rebaseline came at 1600 and the next record at 2000, elapsed is 1000 while the counter
    // increases run from 1600.
    if (!rebaseline) {
        m_previousTsc = tsc;
    }
    return true;
}

void PMCResidencyInstance::advanceBaseline_i(uint64_t tsc, const std::vector<uint64_t>& values) {
    m_firstSample = false;
    m_previousValues = values;
    m_previousTsc = tsc;
}

uint64_t PMCResidencyInstance::capToElapsed_i(uint64_t ticks, uint64_t elapsed) const {
    if (ticks <= elapsed) {
        return ticks;
    }
    PW_LOG_TAG(m_name.c_str(), PW_LOG_WARNING,
               "WARNING: PMC Residency counter value = %llu TSC ticks, but actual sample duration = %llu TSC ticks.\n",
               static_cast<unsigned long long>(ticks), static_cast<unsigned long long>(elapsed));
    return elapsed;
}

pwr::EntityHandle* PMCResidencyInstance::counterEntity_i(size_t index, const std::string& counterName) const {
    pwr::EntityHandle* entity = pwr::EntityHandle::create(counterName, pwr::EntityHandle::getSystemHandle());
    if (m_descriptionAttribute != nullptr && index < m_counterDescriptions.size()) {
        entity->addAttributeValue(m_descriptionAttribute, pwr::Data(m_counterDescriptions[index]));
    }
    return entity;
}

bool PMCResidencyInstance::decodeCounters_i(const hx_driver_msg* msg, std::vector<uint64_t>& values) {
    values.clear();
    if (m_counterSize != 4 && m_counterSize != 8) {
        PW_LOG_TAG(m_name.c_str(), PW_LOG_WARNING, "WARNING: %s unsupported counter size!\n", m_name.c_str());
        return false;
    }
    // Integer division ignores trailing bytes: a 30-byte payload with 4-byte counters yields 7.
    const size_t count = msg->payloadLength / m_counterSize;
    // Both lists are checked because the loop below indexes the bit ranges and process indexes the
    // entities made from the names.
    if (count > m_counterFields.size() || count > m_counterNames.size()) {
        warnOnce_i("fields",
                   "WARNING: %s: a record holds %zu counters but %zu are named with a bit range; such records are "
                   "dropped\n",
                   m_name.c_str(), count, std::min(m_counterFields.size(), m_counterNames.size()));
        return false;
    }
    // delta_i reads m_previousValues without a bounds check, so equal counts are what keep it
    // inside the vector.
    if (!m_previousValues.empty() && count != m_previousValues.size()) {
        warnOnce_i("count",
                   "WARNING: %s: a record holds %zu counters, the first held %zu; such records are dropped\n",
                   m_name.c_str(), count, m_previousValues.size());
        return false;
    }
    values.resize(count);
    for (size_t i = 0; i < count; ++i) {
        uint64_t word = 0;
        // memcpy copes with unaligned payload data. A 4-byte counter fills the first half of the
        // zeroed word, which is the low half on a little-endian machine.
        std::memcpy(&word, msg->payload() + i * m_counterSize, m_counterSize);
        values[i] = pwr::extractBitRangeValue(word, m_counterFields[i].msb, m_counterFields[i].lsb);
    }
    return true;
}

uint64_t PMCResidencyInstance::delta_i(size_t index, const std::vector<uint64_t>& values) const {
    const uint64_t now = values[index];
    const uint64_t before = m_previousValues[index];
    // A smaller reading is taken as one wrap at the mask. With mask 0xFFFFFFFF, before 0xFFFFFFF0
    // and now 0x10, the result is 0x20, or 32 ticks. With the default mask of all ones the
    // unsigned overflow cancels out and the result still holds. More than one wrap between two
    // records cannot be seen.
    return now >= before ? now - before : m_counterMask + now - before + 1;
}

int PMCResidencyInstance::setSample_i(const pwr::EntityHandle* entity, const pwr::DataDescriptor* descriptor,
                                      uint64_t value, uint64_t tsc, uint64_t duration, const char* refusal) {
    // One element is reused for the counters and the inferred state, so entity, descriptor and
    // value are all set on each call. Otherwise the previous sample's entity or column would stay
    // in force.
    pwr::DataElement& element = *m_sampleElement;
    if (element.setEntity(entity) != 0 || element.setDescriptor(descriptor) != 0 || element.setValue(value) != 0) {
        PW_LOG_TAG(m_name.c_str(), PW_LOG_WARNING,
                   "WARNING: PMC Residency metric plugin couldn't set value for Residency Data Element at TSC %llu!\n",
                   static_cast<unsigned long long>(tsc));
        return 1;
    }
    if (m_metric->setData(tsc, element, duration) != 0) {
        // The refusal text is used as the format string and gets one argument, the TSC, so it may
        // hold at most one %llu.
        PW_LOG_TAG(m_name.c_str(), PW_LOG_WARNING, refusal, static_cast<unsigned long long>(tsc));
        return 1;
    }
    return 0;
}

int PMCResidencyInstance::process(const pwr::SystemMetadata&, const hx_driver_msg* msg) {
    if (msg == nullptr) {
        return 0;
    }
    // Records that arrive before a successful initReports are refused with 1, and so are empty
    // payloads.
    if (msg->payloadLength == 0 || !m_metric || !m_sampleElement) {
        return 1;
    }
    std::vector<uint64_t> values;
    if (!decodeCounters_i(msg, values)) {
        return 1;
    }
    // The pending reset is taken only after the record has been decoded, so a dropped record does
    // not use it up.
    const uint32_t reason = m_pendingReset.take(msg->tsc);
    const bool rebaseline = reason == Plugin::RESET_STATE_4 || reason == Plugin::RESET_STATE_5;
    if (takeAsBaseline_i(msg->tsc, values, rebaseline, values.empty())) {
        return 0;
    }
    const uint64_t elapsed = msg->tsc - m_previousTsc;
    // After a system-state reset the increases cannot be trusted as time: the counters post 0 and
    // the whole interval goes to "Unknown", where that is set up. With elapsed 1000, each counter
    // shows 0 and unknown shows 1000.
    const bool lost = reason == Plugin::RESET_SYSTEM_STATE;
    const uint64_t unknown = lost ? elapsed : 0;
    // Only the first reported sample carries its length; later ones pass 0.
    const uint64_t duration = m_firstSample ? elapsed : 0;
    const char* refused = "WARNING: PMC Residency metric plugin couldn't set data at TSC %llu!\n";
    uint64_t sum = 0;
    for (size_t i = 0; i < values.size(); ++i) {
        uint64_t v = capToElapsed_i(scaledTicks_i(delta_i(i, values), m_scale), elapsed);
        // With an inferred state the counters must share the interval, so their sum is held at or
        // below elapsed. For elapsed 1000 and counters of 600 and 500, the second is cut to 400
        // and the inferred state gets 0. Without an inferred state the sum is not limited.
        if (m_inferredEntity != nullptr && v + sum > elapsed) {
            PW_LOG_TAG(m_name.c_str(), PW_LOG_WARNING,
                       "WARNING: %s: Adding Residency of PMT Residency metric implies sample = %llu TSC ticks, but "
                       "actual sample duration = %llu TSC ticks. Capping counter to sample duration.\n",
                       m_name.c_str(), static_cast<unsigned long long>(v + sum),
                       static_cast<unsigned long long>(elapsed));
            v = elapsed - sum;
        }
        if (setSample_i(m_entityHandles[i], m_valueDescriptor, lost ? 0 : v, msg->tsc, duration, refused) != 0) {
            return 1;
        }
        sum += v;
        if (m_unknownElement && m_measurementType == MEASUREMENT_ACTIVE_TIME &&
            setSample_i(m_entityHandles[i], m_unknownDescriptor, unknown, msg->tsc, duration,
                        "WARNING: Could not set data for current message\n") != 0) {
            return 1;
        }
    }
    // The inferred state is the complement of all counters, posted once per sample.
    if (m_inferredEntity != nullptr &&
        setSample_i(m_inferredEntity, m_valueDescriptor, lost || sum > elapsed ? 0 : elapsed - sum, msg->tsc,
                    duration, refused) != 0) {
        return 1;
    }
    if (m_unknownElement && m_measurementType == MEASUREMENT_RESIDENCY) {
        m_unknownElement->setValue(unknown);
        if (m_metric->setData(msg->tsc, *m_unknownElement, duration) != 0) {
            PW_LOG_TAG(m_name.c_str(), PW_LOG_WARNING, "WARNING: Could not set data for current message\n");
            return 1;
        }
    }
    // Reached only when the samples were accepted. After an early return above, the old baseline
    // stays, so the next record's increases span both intervals.
    advanceBaseline_i(msg->tsc, values);
    return 0;
}

int PMCResidencyInstance::finalizeReports() {
    // Set before the checks, so an empty metric or a failed finalize also marks the collection as
    // finished.
    m_reportsFinished = true;
    // A metric without data is not an error and is left unfinalized.
    if (!m_metric || m_metric->isEmpty()) {
        return 0;
    }
    if (m_metric->finalize() != 0) {
        PW_LOG_TAG(m_name.c_str(), PW_LOG_WARNING,
                   "WARNING: PMC Residency metric plugin could not finalize the Residency Container\n");
        return 1;
    }
    return 0;
}

uint8_t PMCResidencyInstance::reset(Plugin::ResetReason reason, uint64_t tsc, const pwr::SystemMetadata&) {
    // Nothing is computed here. The reset takes effect in process, at the record for which
    // m_pendingReset.take returns it.
    return recordReset_i(
        "virtual Plugin::ResetReturnCode PMCResidencyInstance::reset(enum Plugin::ResetReason, pw_u64_t, "
        "const pwr::SystemMetadata &)",
        reason, tsc);
}
