// The debug-table instance's samples: per counter and endpoint the wrap-corrected
// difference of the counter's bits between two records, in clock ticks for
// residencies, handed to the metric of the counter's class; resets recorded by
// the engine make a record's residencies "Unknown" or skip its interval.
#include "aggr_telem/aggr_telem_dbg.h"

#include "aggr_telem/aggr_telem_residency_support.h"
#include "base/log.h"
#include "kit/conversions.h"
#include "kit/payload.h"
#include "kit/pending_reset.h"
#include "utils/pmt_helpers.h"

using pwr::PW_LOG_WARNING;

namespace {

constexpr uint8_t c_noReset = kit::PendingReset::c_none;

}  // namespace

uint64_t AggrTelemDbgInstance::getCounterDelta_i(const DbgCounter& counter, uint64_t current, uint64_t previous,
                                                 double scale) const {
    const auto msb = static_cast<uint8_t>(pwr::retrieveMsbFromMask(counter.bitRange));
    const auto lsb = static_cast<uint8_t>(pwr::retrieveLsbFromMask(counter.bitRange));
    uint64_t c = pwr::extractBitRangeValue(current, msb, lsb);
    const uint64_t p = pwr::extractBitRangeValue(previous, msb, lsb);
    // The field is as wide as the extraction makes it: msb - lsb + 1 bits taken modulo 64, so a
    // range past bit 63 (or with msb below lsb) wraps at the width it is read with. 0 stands for
    // a whole 64-bit field, whose wrap the unsigned difference already is.
    const unsigned width = static_cast<unsigned>(msb - lsb + 1) % 64;
    if (c < p && width != 0) c += uint64_t{1} << width;
    return kit::saturatingU64(static_cast<double>(c - p) * scale);
}

// The values are read endpoint by endpoint in the kind's walking order, one per counter of
// the kind in ascending counter number. A record with fewer values than that walk needs is
// refused like one whose count does not line up; so is one that is neither C, 2 x C nor
// endpoints x C values long.
int AggrTelemDbgInstance::process(const pwr::SystemMetadata&, const hx_driver_msg* msg) {
    const char* tag = m_name.c_str();
    if (msg == nullptr) return 1;
    const bool residency = msg->msgId == 0;
    DbgMetric& kind = residency ? m_residencyMetric : m_countMetric;
    const size_t values = msg->payloadLength / 8;
    const size_t counters = kind.counters.size();
    const size_t walked = kind.endpoints.size() * counters;
    const bool linesUp = values == counters || values == 2 * counters || (walked != 0 && values == walked);
    if (!linesUp || values < walked) {
        PW_LOG_TAG(tag, PW_LOG_WARNING,
                   "WARNING: Number of counters in payload does not line up with the number of expected counters!\n");
        return 1;
    }
    const uint8_t reason = m_engineReset.take(msg->tsc);
    const bool skipInterval = reason == 1 || reason == 2;
    std::vector<uint64_t> current(values);
    for (size_t i = 0; i < values; ++i) current[i] = kit::payloadWord(*msg, i);
    // No baseline to compare with (the first record, or one whose interval had no start).
    if (kind.previousValues.empty() || kind.previousTsc == 0 || kind.previousValues.size() < walked) {
        if (values >= 1) kind.previousValues = std::move(current);
        if (!skipInterval) kind.previousTsc = msg->tsc;
        return 0;
    }
    if (skipInterval || kind.endpoints.empty()) {
        kind.firstSample = false;
        kind.previousValues = std::move(current);
        if (!skipInterval) kind.previousTsc = msg->tsc;
        return 0;
    }
    const uint64_t duration = msg->tsc - kind.previousTsc;
    const uint64_t unknownValue = reason == 0 ? duration : 0;
    const bool withUnknown = residency && kit::resetsRecorded();
    if (withUnknown && kind.unknownDataElement == nullptr) createUnknownState_i();
    size_t i = 0;
    for (const auto& [endpointId, guid] : kind.endpoints) {
        for (const auto& [number, counter] : kind.counters) {
            const uint64_t delta =
                getCounterDelta_i(*counter, current[i], kind.previousValues[i], residency ? m_residencyScale : 1.0);
            int failed = 0;
            if (residency) {
                const auto descriptor = kind.descriptors.find(endpointId);
                failed = setDataForResidencyContainer_i(
                    kind.dataElement.get(), descriptor == kind.descriptors.end() ? nullptr : descriptor->second,
                    *counter, reason != 0 ? delta : 0, msg->tsc, duration);
                if (failed == 0 && withUnknown) {
                    failed = setDataForResidencyContainer_i(kind.unknownDataElement.get(), kind.unknownDescriptor,
                                                            *counter, unknownValue, msg->tsc, duration);
                }
            } else {
                const pwr::DataDescriptor* descriptor = nullptr;
                const auto found = kind.descriptors.find(endpointId);
                if (found != kind.descriptors.end()) descriptor = found->second;
                failed = setDataForCountContainer_i(kind.dataElement.get(), descriptor, *counter, delta, msg->tsc,
                                                    duration);
            }
            if (failed != 0) {
                PW_LOG_TAG(tag, PW_LOG_WARNING, "WARNING: %s: Unable to set data for container for %s!\n", tag,
                           counter->label.c_str());
                return 1;
            }
            ++i;
        }
    }
    kind.firstSample = false;
    kind.previousValues = std::move(current);
    kind.previousTsc = msg->tsc;
    return 0;
}

// The value goes to the metric of every class of the kind that equals the counter's class
// (a class recorded after the reports were opened has no metric and gets nothing).
int AggrTelemDbgInstance::setDataForClasses_i(DbgMetric& kind, const std::vector<std::string>& classes,
                                              pwr::DataElement& element, const DbgCounter& counter, uint64_t value,
                                              uint64_t tsc, uint64_t duration) {
    const bool residency = &kind == &m_residencyMetric;
    for (const std::string& counterClass : classes) {
        if (counterClass != counter.counterClass) continue;
        const auto metric = kind.metrics.find(counterClass);
        if (metric == kind.metrics.end()) continue;
        if (element.setValue(static_cast<unsigned long>(value)) != 0) {
            PW_LOG_TAG(m_name.c_str(), PW_LOG_WARNING,
                       residency ? "WARNING: S0ix LPM DBG metric plugin couldn't set value for Residency Data Element "
                                   "at TSC %llu!\n"
                                 : "WARNING: S0ix LPM DBG metric plugin couldn't set value for Count Data Element at "
                                   "TSC %llu!\n",
                       static_cast<unsigned long long>(tsc));
            return 1;
        }
        if (metric->second->setData(tsc, element, kind.firstSample ? duration : 0) != 0) {
            PW_LOG_TAG(m_name.c_str(), PW_LOG_WARNING,
                       "WARNING: S0ix LPM DBG metric plugin couldn't set data at TSC %llu!\n",
                       static_cast<unsigned long long>(tsc));
            return 1;
        }
    }
    return 0;
}

int AggrTelemDbgInstance::setDataForResidencyContainer_i(pwr::DataElement* element,
                                                         const pwr::DataDescriptor* descriptor,
                                                         const DbgCounter& counter, uint64_t value, uint64_t tsc,
                                                         uint64_t duration) {
    if (element == nullptr || descriptor == nullptr) return 1;
    element->setDescriptor(descriptor);
    element->setEntity(counter.entity);
    return setDataForClasses_i(m_residencyMetric, m_residencyClasses, *element, counter, value, tsc, duration);
}

int AggrTelemDbgInstance::setDataForCountContainer_i(pwr::DataElement* element, const pwr::DataDescriptor* descriptor,
                                                     const DbgCounter& counter, uint64_t value, uint64_t tsc,
                                                     uint64_t duration) {
    if (element == nullptr) return 1;
    if (descriptor != nullptr) element->setDescriptor(descriptor);
    element->setEntity(counter.entity);
    return setDataForClasses_i(m_countMetric, m_countClasses, *element, counter, value, tsc, duration);
}

int AggrTelemDbgInstance::finalizeReports() {
    for (DbgMetric* kind : {&m_residencyMetric, &m_countMetric}) {
        for (const auto& [counterClass, metric] : kind->metrics) {
            if (metric->isEmpty()) continue;
            if (metric->finalize() != 0) {
                PW_LOG_TAG(m_name.c_str(), PW_LOG_WARNING,
                           "WARNING: %s: Could not finalize metric container for counter class: %s\n", m_name.c_str(),
                           counterClass.c_str());
                return 1;
            }
        }
    }
    return 0;
}

uint8_t AggrTelemDbgInstance::reset(Plugin::ResetReason reason, uint64_t tsc, const pwr::SystemMetadata&) {
    if (static_cast<int>(reason) >= c_noReset || static_cast<int>(reason) < 0) {
        PW_LOG_TAG(m_name.c_str(), PW_LOG_WARNING, "WARNING: %s: Invalid reset reason %u\n",
                   "virtual Plugin::ResetReturnCode AggrTelemDbgInstance::reset(enum Plugin::ResetReason, pw_u64_t, "
                   "const pwr::SystemMetadata &)",
                   static_cast<unsigned>(reason));
        return 1;
    }
    m_engineReset.record(reason, tsc);
    return 0;
}

uint8_t AggrTelemDbgInstance::pmtDevReset(uint32_t device, uint64_t tsc, const pwr::SystemMetadata&) {
    if (tsc != m_deviceResetTsc) {
        m_deviceResetTsc = tsc;
        m_resetDevices.clear();
    }
    m_resetDevices.push_back(device);
    return 0;
}
