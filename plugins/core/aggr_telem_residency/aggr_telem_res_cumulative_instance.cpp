/*
 * Sums the growth of residency counters over a whole collection and writes one value per state
 * when it ends. Each sample is compared with the one before it, and the differences are added up
 * per entity key and field; the first sample and a sample at a reset only set the baseline. The
 * totals stay in raw counter ticks until the final report, which scales them, cuts them to the
 * time covered and gives the remainder to the inferred state. Metadata, entity creation and
 * left-out keys come from the base class, so its metadata must be read before samples are
 * processed.
 */
#include "aggr_telem_residency/aggr_telem_res_cumulative_instance.h"

#include "base/log.h"
#include "kit/payload.h"
#include "kit/pending_reset.h"
#include "system/device.h"

using pwr::PW_LOG_WARNING;

bool AggrTelemResCumulativeInstance::hasOverflowHappened(uint64_t current, uint64_t previous, uint32_t width) {
    // The cast and the modulo keep the shift below 64 for any width: 16 gives bit 15, 64 gives bit
    // 63, and a width of 0 also ends at bit 63 instead of an undefined shift.
    const unsigned bit = static_cast<uint8_t>(width - 1) % 64;
    return ((current >> bit) & 1) == 0 && ((previous >> bit) & 1) == 1;
}

int AggrTelemResCumulativeInstance::initReports(WriterStream* stream, const pwr::SystemMetadata& system) {
    // A later processing pass sums afresh.
    m_keySet.clear();
    // m_totals must go together with m_keySet: process() starts a total only when its key is new
    // to the set, and finalizeReports() walks the totals alone.
    m_totals.clear();
    m_firstTsc = 0;
    return AggrTelemResInstance::initReports(stream, system);
}

// Returns 0 for no message and 1 for a sample that cannot be used. A payload that does not line
// up, or a group without fields, returns before the baseline is touched, so the next good sample
// is measured against the last good one.
int AggrTelemResCumulativeInstance::process(const pwr::SystemMetadata&, const hx_driver_msg* msg) {
    if (msg == nullptr) return 0;
    if (msg->payloadLength == 0 || m_counterGroups.empty()) return 1;
    bool computeDeltas = !m_resets.takeBaselineReset(msg->tsc);
    if (!linesUp_i(msg)) return 1;
    const size_t count = m_counterGroups.size();
    if (m_previousValues.empty()) {
        // The zeros only give the vector its size. Differences against them would count everything
        // the registers held before the collection, so this sample yields none.
        m_previousValues.assign(count, 0);
        computeDeltas = false;
    }
    const char* tag = m_name.c_str();
    // Has to pass before the loop below, which dereferences the result of fieldsOf_i() unchecked.
    if (!groupsKnown_i()) return 1;
    int result = 0;
    if (computeDeltas) {
        const uint64_t interval = msg->tsc - m_previousTsc;
        for (size_t i = 0; i < count; ++i) {
            const uint64_t current = kit::payloadWord(*msg, i);
            const uint64_t previous = m_previousValues[i];
            const _hx_aggregator_info& endpoint = *m_endpoints[i];
            for (const pwr::CounterField& field : *fieldsOf_i(m_counterGroups[i])) {
                const uint32_t width = static_cast<uint32_t>(field.msb - field.lsb) + 1;
                const uint64_t a = pwr::extractBitRangeValue(current, field.msb, field.lsb);
                const uint64_t b = pwr::extractBitRangeValue(previous, field.msb, field.lsb);
                if (current < previous && !hasOverflowHappened(a, b, width)) continue;
                // From 32773 to 3 in 16 bits, a - b wraps below zero and adding 65536 brings it to
                // 32766. A 64-bit field needs no addition, since the unsigned subtraction already
                // wraps at its width, and a shift by 64 would be undefined.
                const uint64_t delta = a >= b ? a - b : a - b + (width >= 64 ? 0 : (uint64_t{1} << width));
                const std::string key = std::to_string(endpoint.endpointId) + getSubEntityKeySuffix_i(field);
                if (leftOut_i(key)) continue;
                if (m_keySet.insert(key).second) m_totals[key][field.name] = 0;
                if (m_keys.find(key) == m_keys.end() &&
                    initDescriptors_i(endpoint.guid, key, endpoint.pciLocation, field) != 0) {
                    PW_LOG_TAG(tag, PW_LOG_WARNING,
                               "WARNING: PMT Residency metric plugin failed to initialize descriptors\n");
                    // Its counters take no part in the totals; the sample still becomes the next baseline.
                    leaveOut_i(key, endpoint);
                    // If the key stayed in the totals, finalizeReports() would find no element for
                    // its states and end with 1, losing the report of the other keys too.
                    m_keySet.erase(key);
                    m_totals.erase(key);
                    continue;
                }
                m_totals[key][field.name] += delta;
            }
        }
        // Only the unknown state is written during the collection, with value 0 and only when
        // resets are recorded; the counters wait for finalizeReports().
        for (const std::string& key : m_keySet) {
            aggr_telem::ResidencyStates& states = m_keys[key];
            if (!kit::resetsRecorded() || states.unknown == nullptr) continue;
            if (states.unknown->setValue(uint64_t{0}) != 0 ||
                m_metric == nullptr ||
                m_metric->setData(msg->tsc, *states.unknown, m_firstSample ? interval : 0) != 0) {
                PW_LOG_TAG(tag, PW_LOG_WARNING, "WARNING: Could not set data for current message\n");
                result = 1;
                break;
            }
        }
        if (result == 0) m_firstSample = false;
    }
    for (size_t i = 0; i < count; ++i) m_previousValues[i] = kit::payloadWord(*msg, i);
    m_previousTsc = msg->tsc;
    // The start moves along with each sample until a first interval has been processed, so a
    // leading baseline counts as the start: samples at 2000, 3000 and 4000 keep 2000 and give a
    // span of 2000.
    if (m_firstSample) m_firstTsc = msg->tsc;
    m_hasBaseline = true;
    return result;
}

int AggrTelemResCumulativeInstance::finalizeReports() {
    const char* tag = m_name.c_str();
    if (m_metric == nullptr) {
        PW_LOG_TAG(tag, PW_LOG_WARNING, "WARNING: finalizeReport() called for non-existent metric container\n");
        return 0;
    }
    // A collection with a single sample has a span of 0; the comparison keeps the unsigned
    // subtraction from wrapping.
    const uint64_t span = m_previousTsc > m_firstTsc ? m_previousTsc - m_firstTsc : 0;
    for (const auto& [key, totals] : m_totals) {
        aggr_telem::ResidencyStates& states = m_keys[key];
        double sum = 0.0;
        for (const auto& entry : totals) sum += static_cast<double>(entry.second);
        const double scaledSum = m_settings.calcScale * sum;
        uint64_t total = 0;
        for (const auto& [counter, counted] : totals) {
            const std::string state = getElementDescriptor_i(counter);
            uint64_t value = static_cast<uint64_t>(static_cast<double>(counted) * m_settings.calcScale);
            if (scaledSum > static_cast<double>(span)) {
                // Each state gives up its share of the excess. With raw totals 300 and 400, scale
                // 2 and span 1000, the excess is 1400 - 1000 = 400; the first state loses 300 /
                // 700 * 400 = 171 and keeps 429, the second loses 228 and keeps 572. The division
                // is by a positive sum, since a sum of 0 cannot exceed the span.
                const auto excess = static_cast<uint64_t>(static_cast<double>(counted) / sum *
                                                          (scaledSum - static_cast<double>(span)));
                value = value > excess ? value - excess : 0;
            }
            value = std::min(value, span);
            const auto element = states.counters.find(state);
            if (element == states.counters.end() || element->second->setValue(value) != 0) {
                PW_LOG_TAG(tag, PW_LOG_WARNING,
                           "WARNING: PMT Residency Spillover metric plugin couldn't set value for Residency Data "
                           "Element %s!\n",
                           state.c_str());
                return 1;
            }
            if (m_metric->setData(m_previousTsc, *element->second, span) != 0) {
                PW_LOG_TAG(tag, PW_LOG_WARNING, "WARNING: PMT Residency metric plugin couldn't set data for descriptor %s!\n",
                           state.c_str());
                return 1;
            }
            total += value;
        }
        if (states.inferred != nullptr) {
            // Because the shares are cut to whole ticks, the values can add up to slightly more
            // than the span, such as 429 + 572 = 1001 of 1000. The inferred state then gets 0
            // instead of a wrapped difference.
            const uint64_t rest = total > span ? 0 : span - total;
            states.inferred->setDescriptor(states.inferredDescriptor);
            if (states.inferred->setValue(rest) != 0) {
                PW_LOG_TAG(tag, PW_LOG_WARNING,
                           "WARNING: PMT Residency metric plugin couldn't set value for inferrred Residency Data "
                           "Element %s!\n",
                           m_settings.defaultState.c_str());
                return 1;
            }
            if (m_metric->setData(m_previousTsc, *states.inferred, span) != 0) {
                PW_LOG_TAG(tag, PW_LOG_WARNING,
                           "WARNING: PMT Residency metric plugin couldn't set data for inferred element %s!\n",
                           m_settings.defaultState.c_str());
                return 1;
            }
        }
    }
    // A metric without data, like a missing one, earns a warning but is no failure.
    if (m_metric->isEmpty()) {
        PW_LOG_TAG(tag, PW_LOG_WARNING, "WARNING: finalizeReport() called for empty metric container\n");
        return 0;
    }
    if (m_metric->finalize() != 0) {
        PW_LOG_TAG(tag, PW_LOG_WARNING,
                   "WARNING: PMT Residency metric plugin could not finalize the Residency Container\n");
        return 1;
    }
    return 0;
}
