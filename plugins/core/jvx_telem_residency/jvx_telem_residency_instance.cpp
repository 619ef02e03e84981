/*
 * Turns pairs of counter readings into C-state residencies per endpoint. Settings are first
 * written into a metadata record and read back by processMetadata, which also takes the counter
 * list; initReports then makes the metric, and process compares each record with the stored one.
 * Elements and states are made when an endpoint is first computed and outlive a collection, while
 * baselines and recorded resets do not. The vectors of names, endpoints and previous values share
 * one index, the word's place in the payload.
 */
#include "jvx_telem_residency/jvx_telem_residency_instance.h"

#include <set>

#include "aggr_telem/aggr_telem_delta_instance.h"
#include "base/log.h"
#include "data/conversions.h"
#include "data/description.h"
#include "data/quantity.h"
#include "entity/entity_handle.h"
#include "environment/plugin_environment.h"
#include "kit/payload.h"
#include "kit/pending_reset.h"
#include "kit/text.h"
#include "system/keyvalue_metadata.h"
#include "system/message_metadata.h"
#include "system/system_metadata.h"

using pwr::PW_LOG_ERROR;
using pwr::PW_LOG_WARNING;

namespace {

// Message text handed to recordReset, which shows up in the warning for a refused reason; the
// tests compare it word for word.
const char* const c_resetSignature =
    "Plugin::ResetReturnCode JvxTelemResidencyInstance::reset(enum Plugin::ResetReason, pw_u64_t, const "
    "pwr::SystemMetadata &)";

}  // namespace

JvxTelemResidencyInstance::JvxTelemResidencyInstance(uint32_t pluginId, uint32_t metricId, const std::string& name,
                                                     const std::string& title, const std::string& device)
    : m_pluginId(pluginId), m_metricId(metricId), m_name(name), m_title(title), m_device(device) {}

JvxTelemResidencyInstance::~JvxTelemResidencyInstance() = default;

// The crystal clock itself is not recorded, only its ratio to the TSC clock. The other settings
// are copied unchanged for processMetadata to read later.
int JvxTelemResidencyInstance::initializeCollection(std::vector<pwr::InputMsg*>&, std::vector<pwr::Metadata*>& metadata,
                                                    const MetricPlugin::KeyValues& initValues,
                                                    const pwr::SystemMetadata& system, const FeatureMetadata&) {
    auto record = std::make_unique<pwr::MetricMetadata>(static_cast<int>(m_pluginId),
                                                        static_cast<int>(m_metricId & 0xFFu));
    double xtalMHz = 0.0;
    for (const auto& [key, value] : initValues) {
        // Matches the name anywhere in the key, so a prefixed key such as "RC_XTAL-CLOCK" is
        // found. If several match, the last one counts.
        if (kit::contains(key, "XTAL-CLOCK")) {
            xtalMHz = pwr::extractNumber<double>(value, false);
        } else {
            record->addValue(key, value);
        }
    }
    // TSC ticks per crystal tick: 2400 MHz over 38.4 MHz gives 62.5. A missing or zero crystal
    // clock gives 0 instead of a division by zero.
    const double scale = xtalMHz != 0.0 ? static_cast<double>(system.clockFreqMHz) / xtalMHz : 0.0;
    record->addValue("CALC-SCALE", pwr::toString<double>(scale));
    // Ownership leaves this method with the raw pointer.
    metadata.push_back(record.release());
    return 0;
}

int JvxTelemResidencyInstance::processMetadata(const pwr::SystemMetadata& system, const pwr::Metadata* metadata) {
    const char* tag = m_name.c_str();
    if (metadata != nullptr && metadata->getType() == pwr::METADATA_METRIC) {
        const auto* metric = dynamic_cast<const pwr::MetricMetadata*>(metadata);
        // The reported type alone is not relied on: a failed cast or an empty record is refused
        // before any setting changes.
        if (metric == nullptr || metric->getValues().empty()) {
            PW_LOG_TAG(tag, PW_LOG_WARNING, "WARNING: Malformed metric metadata \n");
            return 1;
        }
        // Keys of no residency setting are passed over.
        for (const auto& [key, value] : metric->getValues()) {
            aggr_telem::readResidencySetting<unsigned int>(key, value, m_settings);
        }
        return 0;
    }
    if (metadata != nullptr && metadata->getType() == pwr::METADATA_MSG) {
        if (jvx::readSampleMetadata(m_name, m_device, system, metadata,
                                    "WARNING: Unable retrive endpoint information for counters\n", m_endpoints,
                                    m_counterNames, m_counters) != 0) {
            return 1;
        }
        for (const std::string& name : m_counterNames) {
            if (m_counters.at(name).descriptor.empty()) {
                PW_LOG_TAG(tag, PW_LOG_WARNING, "WARNING: %s declares no DESCRIPTOR\n", name.c_str());
                // With no names left, process answers 1 to later records instead of working with a
                // half-described list.
                m_counterNames.clear();
                return 1;
            }
        }
        return 0;
    }
    PW_LOG_TAG(tag, PW_LOG_WARNING, "WARNING: Unexpected type of metadata. Expecting MSG or METRIC metadata\n");
    return 1;
}

// Every collection reports into a metric of its own; the states made in an earlier one are declared to it.
int JvxTelemResidencyInstance::initReports(WriterStream*, const pwr::SystemMetadata& system) {
    // On the first call there is no metric yet, so resets recorded before it are kept. In later
    // collections the old baseline and resets are dropped here.
    if (m_metric != nullptr) resetCollectionState_i();
    // A metric that cannot be made leaves the feature without output, not the collection failed.
    m_metric = aggr_telem::makeResidencyMetric(m_name, m_title, m_settings, system);
    if (m_metric != nullptr && !m_elements.combinations().empty()) m_elements.declareTo(m_metric.get());
    return 0;
}

// Emptying m_previousValues makes process see a size mismatch and take the next record as a
// baseline. States, elements, settings and the counter list are kept for the next collection.
void JvxTelemResidencyInstance::resetCollectionState_i() {
    m_previousValues.clear();
    m_previousValid.clear();
    m_lastTsc = 0;
    m_baselineStored = false;
    m_validSamples = false;
    m_resets.clear();
    m_leftOut.clear();
}

int JvxTelemResidencyInstance::initDescriptors_i(uint32_t guid, uint16_t endpointId, uint16_t pciAddress) {
    const char* tag = m_name.c_str();
    const pwr::EntityHandle* entity = m_topology.getEndpointEntity(guid, endpointId, pciAddress);
    // Recording the endpoint as left out lets process tell this case from other failures and go on
    // with the rest. No entry is made in m_states for it.
    if (entity == nullptr) {
        PW_LOG_TAG(tag, PW_LOG_WARNING, "WARNING: Unknown PMT type\n");
        m_leftOut.leaveOut(m_name, endpointId, guid);
        return 1;
    }
    const std::string key = pwr::toString<unsigned short>(endpointId);
    aggr_telem::ResidencyStates& states = m_states[key];
    states.entity = entity;
    uint8_t position = 0;
    // Called again when message metadata read later named new counters: only their states are new.
    // Two counters of one state each get an element and a pair; the later one's element takes the
    // state's entry, so both report into it.
    std::set<std::string> madeNow;
    for (const std::string& name : m_counterNames) {
        // Called before each counter's element is made, so the inferred state can slip in ahead of
        // it: with RC0 and RC6, position 1 gives RC0, RC1, RC6. It also precedes the skip below,
        // so counters that already have a state still advance the position.
        aggr_telem::addInferredState(states, m_settings, position++, m_elements);
        const std::string& descriptor = m_counters.at(name).descriptor;
        if (states.counters.count(descriptor) != 0 && madeNow.count(descriptor) == 0) continue;
        states.counters[descriptor] = m_elements.make(entity, descriptor);
        madeNow.insert(descriptor);
    }
    return aggr_telem::completeStates(m_name, states, m_settings, m_elements, m_metric.get());
}

// Without a metric the answer is 1, which emit_i's callers treat as a failed output.
int JvxTelemResidencyInstance::setData_i(pwr::DataElement& element, uint64_t tsc, uint64_t duration) {
    return m_metric == nullptr ? 1 : m_metric->setData(tsc, element, duration);
}

int JvxTelemResidencyInstance::emit_i(pwr::DataElement& element, uint64_t value, uint64_t tsc, uint64_t duration,
                                      const std::string& valueText, const std::string& dataText) {
    const auto publish = [&] { return setData_i(element, tsc, duration); };
    return aggr_telem::emitResidency(m_name, element, value, publish, valueText, dataText);
}

// Makes the record the start of the next interval. The caller must have checked that the payload
// and the vectors match the counter list, as nothing is checked here.
void JvxTelemResidencyInstance::store_i(const hx_driver_msg* msg) {
    for (size_t i = 0; i < m_counterNames.size(); ++i) {
        if (m_resets.isDevResetEndpoint(msg->tsc, m_endpoints[i]->endpointId)) {
            // A reading taken at a device reset is no usable start, so the endpoint's next sample
            // only stores and the one after is measured again.
            m_previousValid[i] = false;
        } else {
            m_previousValues[i] = kit::payloadWord(*msg, i);
            m_previousValid[i] = true;
            m_baselineStored = true;
        }
    }
    m_lastTsc = msg->tsc;
}

int JvxTelemResidencyInstance::process(const pwr::SystemMetadata&, const hx_driver_msg* msg) {
    if (msg == nullptr) return 0;
    if (msg->payloadLength == 0 || m_counterNames.empty()) return 1;
    const char* tag = m_name.c_str();
    bool compute = !m_resets.takeBaselineReset(msg->tsc);
    // Integer division ignores trailing bytes: 23 bytes count as two words.
    const size_t count = msg->payloadLength / 8;
    if (count != m_counterNames.size() || count != m_endpoints.size()) {
        PW_LOG_TAG(tag, PW_LOG_WARNING,
                   "WARNING: Number of counters in payload does not line up with the number of expected counters!\n");
        // The stored sample is left alone, so the next good record covers the gap: samples at 2000
        // and 4000 around a refused one give a duration of 2000.
        return 1;
    }
    // The first record, or one after message metadata changed the counter list: a new baseline.
    if (m_previousValues.size() != count) {
        m_previousValues.assign(count, 0);
        m_previousValid.assign(count, false);
        compute = false;
    }
    if (!compute) {
        store_i(msg);
        return 0;
    }
    // Every endpoint gets its states before any value of the sample is handed on, so a
    // failure here leaves the sample unreported as a whole. An endpoint that cannot be
    // placed is left out instead: the others are reported.
    for (size_t i = 0; i < count; ++i) {
        const _hx_aggregator_info* endpoint = m_endpoints[i];
        const std::string key = pwr::toString<unsigned short>(endpoint->endpointId);
        if (m_leftOut.contains(key)) continue;
        const auto found = m_states.find(key);
        const bool known = found != m_states.end() &&
                           found->second.counters.count(m_counters.at(m_counterNames[i]).descriptor) != 0;
        if (!known && initDescriptors_i(endpoint->guid, endpoint->endpointId, endpoint->pciLocation) != 0) {
            PW_LOG_TAG(tag, PW_LOG_WARNING, "WARNING: PMT Residency metric plugin failed to initialize descriptors\n");
            // An endpoint just left out does not stop the sample; other failures do.
            if (!m_leftOut.contains(key)) return 1;
        }
    }

    const uint64_t duration = msg->tsc - m_lastTsc;
    const std::string at = std::to_string(msg->tsc);
    const std::string setDataText = "WARNING: PMT Residency metric plugin couldn't set data at TSC " + at + "!\n";
    std::map<std::string, uint64_t> sums;  // also the keys met, in ascending text order
    std::set<std::string> incomplete;
    std::set<std::string> resetKeys;
    bool emitted = false;
    int result = 0;
    bool finishKeys = true;
    for (size_t i = 0; i < count; ++i) {
        const jvx::Counter& counter = m_counters.at(m_counterNames[i]);
        const _hx_aggregator_info& endpoint = *m_endpoints[i];
        const std::string key = pwr::toString<unsigned short>(endpoint.endpointId);
        if (m_leftOut.contains(key)) continue;
        // The map keeps this reference valid while other keys are added, and counters of the same
        // endpoint add to the same sum.
        uint64_t& sum = sums.try_emplace(key, 0).first->second;
        aggr_telem::ResidencyStates& states = m_states[key];
        if (m_resets.isDevResetEndpoint(msg->tsc, endpoint.endpointId)) {
            // The reset state takes the interval once per endpoint, so its further counters are
            // skipped.
            if (!resetKeys.insert(key).second) continue;
            aggr_telem::prepareDeviceResetState(states, m_settings, m_elements, m_metric.get(),
                                                aggr_telem::LateDeclaration::MayFail);
            // Without a device-reset state the interval of a reset endpoint is not reported.
            if (states.deviceReset != nullptr &&
                emit_i(*states.deviceReset, sum > duration ? 0 : duration - sum, msg->tsc, duration,
                       "WARNING: PMT Residency metric plugin couldn't set value for Residency Data Element at TSC " +
                           at + "!\n",
                       setDataText) != 0) {
                if (!emitted) return 1;
                result = 1;
                finishKeys = false;
                break;
            }
            emitted = emitted || states.deviceReset != nullptr;
            // Marks the interval as used up, which leaves 0 for the inferred state below.
            sum = duration;
            continue;
        }
        if (!m_baselineStored || !m_previousValid[i]) {
            // Without a measured part the rest is unknown too, so the endpoint's inferred and
            // "Unknown" values are held back for this sample.
            incomplete.insert(key);
            continue;
        }
        m_validSamples = true;
        // The bit range lets a wrapped field still give a forward step: from 0xFFFFFFF0 to 0x10 in
        // bits 31:0 is 32.
        const uint64_t delta =
            aggr_telem::counterDelta(kit::payloadWord(*msg, i), m_previousValues[i], counter.msb, counter.lsb);
        const double scale = counter.hasScaleFactor ? static_cast<double>(static_cast<float>(counter.scaleFactor)) : 1.0;
        // The sum so far matters when there is a default state: after 700 of 1000 ticks, a further
        // 500 is capped to 300. The sum must therefore grow only after this call, and by the
        // capped value.
        const uint64_t residency = aggr_telem::residencyTicks(m_name, delta, m_settings.calcScale, scale, sum, duration,
                                                              !m_settings.defaultState.empty(), counter.descriptor);
        sum += residency;
        if (emit_i(*states.counters.at(counter.descriptor), residency, msg->tsc, duration,
                   "WARNING: PMT Residency metric plugin " + m_name +
                       " couldn't set value for Residency Data Element at TSC " + at + "!\n",
                   setDataText) != 0) {
            result = 1;
            // Stops further output for this sample, but the record is still stored below, so the
            // next interval starts here.
            finishKeys = false;
            break;
        }
        emitted = true;
    }
    for (auto entry = sums.begin(); finishKeys && entry != sums.end(); ++entry) {
        if (incomplete.count(entry->first) != 0) continue;
        const aggr_telem::ResidencyStates& states = m_states[entry->first];
        // The inferred state gets what the counters left: 300 and 500 of 1000 ticks leave 200. The
        // comparison keeps the unsigned subtraction from wrapping.
        if (states.inferred != nullptr &&
            emit_i(*states.inferred, entry->second > duration ? 0 : duration - entry->second, msg->tsc, duration,
                   "WARNING: PMT Residency metric plugin couldn't set value for Residency Data Element at TSC " + at +
                       "!\n",
                   setDataText) != 0) {
            result = 1;
            break;
        }
        // When "Unknown" served as the device-reset state it already holds the whole interval, and
        // a 0 would contradict that. With a separate reset state, "Unknown" still gets its 0.
        const bool unknownHeldReset = resetKeys.count(entry->first) != 0 && states.deviceReset == states.unknown;
        // An endpoint whose states were made before any reset was recorded has no "Unknown" state.
        if (kit::resetsRecorded() && states.unknown != nullptr && !unknownHeldReset &&
            emit_i(*states.unknown, 0, msg->tsc, duration, "WARNING: Could not set data for current message\n",
                   "WARNING: Could not set data for current message\n") != 0) {
            result = 1;
            break;
        }
    }
    // Must come last, as it overwrites the previous values the deltas were taken from.
    store_i(msg);
    return result;
}

// m_validSamples is set by measured counters only, so a collection with nothing but baselines or
// device resets counts as having none.
int JvxTelemResidencyInstance::finalizeReports() {
    return aggr_telem::finalizeResidencyMetric(m_name, m_metric.get(), m_validSamples);
}

// Only records the reset; process acts on it when the record with its TSC arrives. Reasons 0 to 2
// turn that sample into a baseline, 3 and 4 leave it computed, and higher ones are refused with 1.
uint8_t JvxTelemResidencyInstance::reset(Plugin::ResetReason reason, uint64_t tsc, const pwr::SystemMetadata&) {
    return m_resets.recordReset(m_name, c_resetSignature, reason, tsc);
}

// Kept per endpoint and TSC, so process and store_i treat just that endpoint's counters as reset
// while the others are still measured.
uint8_t JvxTelemResidencyInstance::pmtDevReset(uint32_t endpointId, uint64_t tsc, const pwr::SystemMetadata&) {
    m_resets.recordDevReset(endpointId, tsc);
    return 0;
}
