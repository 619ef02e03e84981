/*
 * Turns telemetry residency counters into the time each state took between two samples, in TSC
 * ticks. Initialization puts the clock settings into a scale and hands it on in a metric record;
 * reading the metadata then fills the settings, endpoints, counter groups and fields that later
 * steps rely on. A metric is made for each collection, and entities and their states are made when
 * a sample first needs them. Processing compares a sample with the stored baseline, emits the
 * scaled differences and gives what is left of the interval to an inferred state. Recorded resets
 * decide which samples serve only as a baseline.
 */
#include "aggr_telem_residency/aggr_telem_res_instance.h"

#include <algorithm>
#include <cmath>
#include <sstream>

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
#include "system/device.h"
#include "system/keyvalue_metadata.h"
#include "system/message_metadata.h"
#include "system/system_metadata.h"
#include "utils/tokenizer.h"

using pwr::PW_LOG_ERROR;
using pwr::PW_LOG_WARNING;

namespace {

const char* const c_resetSignature =
    "Plugin::ResetReturnCode AggrTelemResInstance::reset(enum Plugin::ResetReason, pw_u64_t, const "
    "pwr::SystemMetadata &)";

// Both parts are needed: a field with only a sub-entity or only a descriptor is reported under its
// own name.
bool declaresSubEntity(const pwr::CounterField& field) {
    return !field.subEntity.empty() && !field.descriptor.empty();
}

}  // namespace

// m_entityName copies the member because the parameter has already been moved from, so m_device
// must stay declared before it. The device name is the default until the message metadata declares
// another entity.
AggrTelemResInstance::AggrTelemResInstance(uint32_t pluginId, uint32_t metricId, std::string name, std::string title,
                                           std::string note, std::string device)
    : m_pluginId(pluginId),
      m_metricId(metricId),
      m_name(std::move(name)),
      m_title(std::move(title)),
      m_note(std::move(note)),
      m_device(std::move(device)),
      m_entityName(m_device) {}

AggrTelemResInstance::~AggrTelemResInstance() = default;

// Keys are matched by a part of their text because they carry a prefix, as in NPU_XTAL-CLOCK. The
// clock settings are used up here and only their result goes on, as CALC-SCALE; other settings
// pass through to the record for processMetadata().
int AggrTelemResInstance::initializeCollection(std::vector<pwr::InputMsg*>&, std::vector<pwr::Metadata*>& metadata,
                                               const MetricPlugin::KeyValues& initValues,
                                               const pwr::SystemMetadata& system, const FeatureMetadata&) {
    const char* tag = m_name.c_str();
    // Held by a unique_ptr so that the error returns below free it; release() gives it up only
    // once it is complete.
    auto record = std::make_unique<pwr::MetricMetadata>(static_cast<int>(m_pluginId), static_cast<int>(m_metricId));
    std::map<uint16_t, double> encodings;
    uint64_t straps = 0;
    uint32_t msb = 0;
    uint32_t lsb = 0;
    std::string indexBits;
    double xtalMHz = 0.0;
    for (const auto& [key, value] : initValues) {
        if (kit::contains(key, "CLOCK-ENCODING")) {
            pwr::Tokenizer pieces(value, ",");
            // The text is a comma-separated list of index-MHz pairs: "0-24,1-38.4" maps index 0 to
            // 24 MHz and 1 to 38.4 MHz. A piece without exactly two parts fails the whole
            // collection, and a repeated index keeps its last value.
            for (const std::string& piece : pieces.get_all_tokens()) {
                pwr::Tokenizer parts(piece, "-");
                const auto& both = parts.get_all_tokens();
                if (both.size() != 2) {
                    PW_LOG_TAG(tag, PW_LOG_ERROR, "ERROR: Malformed clock encoding: %s\n", piece.c_str());
                    return 1;
                }
                encodings[pwr::extractNumber<uint16_t>(both[0], false)] = pwr::extractNumber<double>(both[1], false);
            }
        } else if (kit::contains(key, "STRAPS")) {
            straps = pwr::extractNumber<uint64_t>(value, false);
        } else if (kit::contains(key, "CLOCK-INDEX-BITS")) {
            msb = pwr::retrieveMsbFromMask(value);
            lsb = pwr::retrieveLsbFromMask(value);
            indexBits = value;
        } else if (kit::contains(key, "XTAL-CLOCK")) {
            xtalMHz = pwr::extractNumber<double>(value, false);
        } else {
            record->addValue(key, value);
        }
    }
    // A crystal clock given directly wins, and the encodings are then not looked at. Without
    // either, no error is raised and the scale below becomes 0.
    if (xtalMHz == 0.0 && !encodings.empty()) {
        // A strap value, msb or lsb of 0 counts as not given.
        if (straps == 0 || msb == 0 || lsb == 0) {
            PW_LOG_TAG(tag, PW_LOG_WARNING, "WARNING: Incomplete clock encoding defined in config\n");
            PW_LOG_TAG(tag, PW_LOG_ERROR,
                       "ERROR: %s: Either the Halvorix configuration file entry is incorrect or cannot read from "
                       "device.\n\n",
                       tag);
            return 1;
        }
        // Bits the strap word does not have would give an index that is none of its values.
        if (msb > 63 || lsb > msb) {
            PW_LOG_TAG(tag, PW_LOG_ERROR, "ERROR: %s: CLOCK-INDEX-BITS \"%s\" is not a bit range msb:lsb of a "
                       "64-bit word\n", tag, indexBits.c_str());
            return 1;
        }
        // Example: a strap word of 0x10 with bits 5:4 gives index 1, which picks 38.4 MHz from
        // "0-24,1-38.4".
        const auto index = static_cast<uint8_t>(
            pwr::extractBitRangeValue(straps, static_cast<uint8_t>(msb), static_cast<uint8_t>(lsb)));
        // The index must be below the number of encodings and name one of them.
        const auto encoding = index < encodings.size() ? encodings.find(index) : encodings.end();
        if (encoding == encodings.end()) {
            PW_LOG_TAG(tag, PW_LOG_WARNING, "WARNING: Could not extract XTAL clock value from STRAPs\n");
            PW_LOG_TAG(tag, PW_LOG_ERROR, "ERROR: The configuration file is corrupt\n");
            return 1;
        }
        xtalMHz = encoding->second;
    }
    // TSC ticks per crystal tick: a 1000 MHz TSC over a 500 MHz crystal gives 2. The test for 0
    // avoids a division by zero.
    const double scale = xtalMHz != 0.0 ? system.clockFreqMHz / xtalMHz : 0.0;
    std::ostringstream text;
    // The stream's default precision keeps six significant digits, so 1000 / 38.4 is passed on as
    // 26.0417.
    text << scale;
    record->addValue("CALC-SCALE", text.str());
    metadata.push_back(record.release());
    return 0;
}

// Takes two kinds of record. The message record describes the payload, and without it process()
// refuses samples; the metric record fills m_settings, which initReports() needs to make the
// metric. A null or other record is refused.
int AggrTelemResInstance::processMetadata(const pwr::SystemMetadata& system, const pwr::Metadata* metadata) {
    const char* tag = m_name.c_str();
    if (metadata != nullptr && metadata->getType() == pwr::METADATA_MSG) {
        const auto* message = dynamic_cast<const pwr::MsgMetadata*>(metadata);
        // A record read again (a later processing pass) replaces what the previous one gave.
        m_endpoints.clear();
        m_counterGroups.clear();
        m_counters.clear();
        m_subEntityCounters.clear();
        if (pwr::extractPMTEndpoints(m_name, system, message, m_endpoints) != 0) {
            PW_LOG_TAG(tag, PW_LOG_WARNING, "WARNING: Unable retrive endpoint information for counters\n");
            return 1;
        }
        if (aggr_telem::parseCounterOperations(m_name, *message, m_counters, m_counterGroups, &m_subEntityCounters) !=
            0) {
            return 1;
        }
        if (m_counterGroups.empty()) {
            PW_LOG_TAG(tag, PW_LOG_WARNING, "WARNING: Missing metric metadata \n");
            return 1;
        }
        // Later steps cut fields out of 64-bit words and choose one key form for the whole
        // message, so bad bit ranges and a mix of fields with and without sub-entities are refused
        // here. Emptying m_counterGroups makes process() turn down every sample instead of working
        // with the refused fields.
        if (aggr_telem::refuseFieldsOutOfRange(m_name, m_counters) != 0 ||
            pwr::rejectMixedSubEntityFields(m_name, m_counters)) {
            m_counterGroups.clear();
            return 1;
        }
        pwr::applyCounterAttributes<float>(m_name, m_counters, nullptr, &m_scaleFactors, nullptr);
        // Must be settled before the first sample, because initDescriptors_i() creates entities
        // under m_entityName and does so once per key.
        if (aggr_telem::declaresEntity(m_counters)) {
            m_entityName = pwr::resolveFeatureEntity(m_name, m_device, m_counterGroups, m_counters);
        }
        return 0;
    }
    if (metadata != nullptr && metadata->getType() == pwr::METADATA_METRIC) {
        const auto* metric = dynamic_cast<const pwr::MetricMetadata*>(metadata);
        if (metric == nullptr || metric->getValues().empty()) {
            PW_LOG_TAG(tag, PW_LOG_WARNING, "WARNING: Malformed metric metadata \n");
            return 1;
        }
        for (const auto& [key, value] : metric->getValues()) {
            // A setting that is not recognised only causes a warning, so the remaining ones still
            // take effect.
            if (!aggr_telem::readResidencySetting<uint64_t>(key, value, m_settings)) {
                pwr::warnUnknownMetricMetadata(m_name, key);
            }
        }
        return 0;
    }
    PW_LOG_TAG(tag, PW_LOG_WARNING, "WARNING: Unexpected type of metadata. Expecting MSG or METRIC metadata\n");
    return 1;
}

// Every collection reports into a metric of its own; the states made in an earlier one are declared to it.
int AggrTelemResInstance::initReports(WriterStream*, const pwr::SystemMetadata& system) {
    // An existing metric means the baselines belong to an earlier collection. On the first call
    // nothing is cleared, so resets recorded before it are kept.
    if (m_metric != nullptr) resetCollectionState_i();
    m_metric = aggr_telem::makeResidencyMetric(m_name, m_title, m_settings, system);
    if (m_metric == nullptr) return 1;
    // m_keys outlives a collection, so initDescriptors_i() does not run again for known keys;
    // without this call their states would be missing from the new metric.
    if (!m_elements.combinations().empty()) m_elements.declareTo(m_metric.get());
    if (!m_note.empty()) m_metric->setPreMetricTextInfo(m_note);
    return 0;
}

// Emptying m_previousValues is what makes process() treat the next sample as a baseline. Left-out
// keys are forgotten too, so their endpoints get another try. Entities, states, settings and
// counter layout stay.
void AggrTelemResInstance::resetCollectionState_i() {
    m_previousValues.clear();
    m_previousTsc = 0;
    m_firstSample = true;
    m_hasBaseline = false;
    m_validSample = false;
    m_resets.clear();
    m_leftOut.clear();
}

// Without sub-entities all fields of endpoint 3 share the key "3"; with them a field of sub-entity
// X gets "3-X" and its own share of the interval. The endpoint id has to come first, because
// initDescriptors_i() reads it back from the key.
std::string AggrTelemResInstance::getSubEntityKeySuffix_i(const pwr::CounterField& field) const {
    if (m_subEntityCounters.empty()) return "";
    return "-" + field.subEntity;
}

// Gives the name under which initDescriptors_i() filed the state, so a total kept by field name
// can find its element. A counter that is not found stands for itself.
std::string AggrTelemResInstance::getElementDescriptor_i(const std::string& counterName) const {
    for (const auto& [group, fields] : m_counters) {
        for (const pwr::CounterField& field : fields) {
            if (field.name == counterName) return declaresSubEntity(field) ? field.descriptor : field.name;
        }
    }
    return counterName;
}

// The pointer leads into m_counters and holds only until message metadata is read again; null
// means the group has no entry.
const std::vector<pwr::CounterField>* AggrTelemResInstance::fieldsOf_i(const std::string& counterGroup) const {
    const auto fields = m_counters.find(counterGroup);
    return fields == m_counters.end() ? nullptr : &fields->second;
}

// Makes the entity of a key and all its states in one go; the field passed in only supplies the
// sub-entity. A failure can leave a partly filled entry in m_keys, which callers remove through
// leaveOut_i().
int AggrTelemResInstance::initDescriptors_i(uint32_t guid, const std::string& entityKey, uint16_t pciLocation,
                                            const pwr::CounterField& field) {
    const char* tag = m_name.c_str();
    if (m_counterGroups.empty()) return 0;
    const std::string sub = declaresSubEntity(field) ? field.subEntity : "";
    pwr::EntityHandle* entity = nullptr;
    // The GUID decides where the entity belongs: SoC and PCH endpoints use the named device itself
    // or something created from it, dies and discrete graphics get an entity below their own
    // device. For any other type there is no parent to attach to.
    const auto type = pwr::Device::pmtDeviceTypeLookup(guid);
    if (type == pwr::Device::PMT_SOC || type == pwr::Device::PMT_PCH) {
        pwr::EntityHandle* device = pwr::EntityHandle::getDeviceEntityHandle(m_entityName);
        if (device == nullptr) {
            PW_LOG_TAG(tag, PW_LOG_WARNING, "WARNING: Unable to resolve device %s\n", m_entityName.c_str());
            return 1;
        }
        uint16_t index = 0;
        if (!m_subEntityCounters.empty()) {
            entity = pwr::EntityHandle::create(sub, device);
        } else if (pwr::getPMTInstanceInfo(m_endpoints, pwr::extractEndpointIdFromKey(entityKey), index) >= 2) {
            entity = pwr::EntityHandle::create(m_entityName, pwr::EntityHandle::getSystemHandle());
        } else {
            entity = device;
        }
    } else if (type == pwr::Device::PMT_DIE || type == pwr::Device::PMT_DISCRETE_GRAPHICS) {
        const bool die = type == pwr::Device::PMT_DIE;
        // Only a die is told apart by its endpoint id, taken from the number at the front of the
        // key.
        const uint16_t endpointId = die ? pwr::extractNumber<uint16_t>(entityKey, false) : 0;
        entity = pwr::EntityHandle::create(m_entityName, m_devices.deviceEntity(die, guid, endpointId, pciLocation));
    } else {
        PW_LOG_TAG(tag, PW_LOG_WARNING, "WARNING: Unknown PMT type\n");
        return 1;
    }
    if (entity == nullptr) return 1;

    aggr_telem::ResidencyStates& key = m_keys[entityKey];
    key.entity = entity;
    uint8_t position = 0;
    auto addState = [&](const std::string& state) {
        // Asked before each state with the number of states already added, so that the default
        // state can take its configured place among them.
        aggr_telem::addInferredState(key, m_settings, position, m_elements);
        key.counters[state] = m_elements.make(entity, state);
        ++position;
    };
    // Without sub-entities the key gets the states of all groups in the message, including those
    // read from other endpoints. With sub-entities it gets only the descriptors of its own.
    if (m_subEntityCounters.empty()) {
        for (const std::string& group : m_counterGroups) {
            const std::vector<pwr::CounterField>* fields = fieldsOf_i(group);
            if (fields == nullptr) return 1;
            for (const pwr::CounterField& each : *fields) addState(each.name);
        }
    } else {
        for (const auto& entry : m_subEntityCounters) {
            if (entry.second.subEntity == sub) addState(entry.second.descriptor);
        }
    }
    return aggr_telem::completeStates(m_name, key, m_settings, m_elements, m_metric.get());
}

int AggrTelemResInstance::emit_i(pwr::DataElement& element, uint64_t value, uint64_t tsc, uint64_t duration,
                                 const std::string& valueText, const std::string& dataText) {
    // Passed as a function so that emitResidency() can publish after setting the value and tell
    // the two failures apart by their texts. A missing metric counts as a failure to publish.
    const auto publish = [&] { return m_metric == nullptr ? 1 : m_metric->setData(tsc, element, duration); };
    return aggr_telem::emitResidency(m_name, element, value, publish, valueText, dataText);
}

void AggrTelemResInstance::leaveOut_i(const std::string& key, const _hx_aggregator_info& endpoint) {
    // Drops what a failed initDescriptors_i() may have left, since process() takes any key found
    // in m_keys as ready for use. Remembering the key then keeps later samples from trying and
    // warning again.
    m_keys.erase(key);
    m_leftOut.leaveOut(m_name, key, endpoint.endpointId, endpoint.guid);
}

bool AggrTelemResInstance::groupsKnown_i() const {
    for (const std::string& group : m_counterGroups) {
        if (fieldsOf_i(group) == nullptr) {
            PW_LOG_TAG(m_name.c_str(), PW_LOG_WARNING, "WARNING: Couldn't find an IP name for counter %s\n",
                       group.c_str());
            return false;
        }
    }
    return true;
}

// One index runs over payload words, counter groups and endpoints, so all three counts must agree:
// two groups on two endpoints need 16 bytes of payload.
bool AggrTelemResInstance::linesUp_i(const hx_driver_msg* msg) const {
    const size_t count = msg->payloadLength / 8;
    if (count == m_counterGroups.size() && count == m_endpoints.size()) return true;
    PW_LOG_TAG(m_name.c_str(), PW_LOG_WARNING,
               "WARNING: Number of counters in payload does not line up with the number of expected counters!\n");
    return false;
}

// Works in two stages: first the counters of all groups, then, once each key's used time is known,
// the inferred state. The first refused value ends the emitting and returns 1, but the sample is
// still stored for the next comparison.
int AggrTelemResInstance::process(const pwr::SystemMetadata&, const hx_driver_msg* msg) {
    if (msg == nullptr) return 0;
    if (msg->payloadLength == 0 || m_counterGroups.empty()) return 1;
    const bool resetBaseline = m_resets.takeBaselineReset(msg->tsc);
    bool computeDeltas = !resetBaseline;
    if (!linesUp_i(msg)) return 1;
    // The interval after a reset's baseline is given explicitly, as after the first sample.
    if (resetBaseline) m_firstSample = true;
    const size_t count = m_counterGroups.size();
    if (m_previousValues.empty()) {
        // Zeros give the vector its size only; this sample has nothing to be compared with and
        // yields no differences.
        m_previousValues.assign(count, 0);
        computeDeltas = false;
    }
    const char* tag = m_name.c_str();
    const std::string at = std::to_string(msg->tsc);
    // Every counter group must be known before any value of the sample is emitted.
    if (!groupsKnown_i()) return 1;
    int result = 0;
    if (computeDeltas) {
        const uint64_t interval = msg->tsc - m_previousTsc;
        // Only the first interval after a baseline passes its length; later ones pass 0.
        const uint64_t duration = m_firstSample ? interval : 0;
        // Ticks already given out per key within this interval. It starts afresh with each sample,
        // and the second stage visits only the keys entered here.
        std::map<std::string, uint64_t> used;
        for (size_t i = 0; i < count && result == 0; ++i) {
            const uint64_t current = kit::payloadWord(*msg, i);
            const uint64_t previous = m_previousValues[i];
            const _hx_aggregator_info& endpoint = *m_endpoints[i];
            const std::string endpointKey = std::to_string(endpoint.endpointId);
            const bool endpointReset = m_resets.isDevResetEndpoint(msg->tsc, endpoint.endpointId);
            for (const pwr::CounterField& field : *fieldsOf_i(m_counterGroups[i])) {
                const std::string state = declaresSubEntity(field) ? field.descriptor : field.name;
                const std::string key = endpointKey + getSubEntityKeySuffix_i(field);
                if (m_leftOut.contains(key)) continue;
                // Entities are made when a key first turns up. A key that fails is left out on its
                // own, and the other endpoints of the sample are still reported.
                if (m_keys.find(key) == m_keys.end() &&
                    initDescriptors_i(endpoint.guid, key, endpoint.pciLocation, field) != 0) {
                    PW_LOG_TAG(tag, PW_LOG_WARNING, "WARNING: PMT Residency metric plugin failed to initialize descriptors\n");
                    leaveOut_i(key, endpoint);
                    continue;
                }
                uint64_t& keyUsed = used.try_emplace(key, 0).first->second;
                aggr_telem::ResidencyStates& states = m_keys[key];
                if (endpointReset) {
                    // Counters cannot be compared across a reset of their endpoint, so the
                    // device-reset state takes what is left of the interval: with 300 of 1000
                    // ticks used it gets 700.
                    const uint64_t rest = keyUsed > interval ? 0 : interval - keyUsed;
                    if (aggr_telem::prepareDeviceResetState(states, m_settings, m_elements, m_metric.get(),
                                                            aggr_telem::LateDeclaration::MustSucceed) != 0 || states.deviceReset == nullptr ||
                        emit_i(*states.deviceReset, rest, msg->tsc, duration,
                               "WARNING: PMT Residency metric plugin couldn't set value for Residency Data Element at "
                               "TSC " + at + "!\n",
                               "WARNING: PMT Residency metric plugin couldn't set data at TSC " + at + "!\n") != 0) {
                        result = 1;
                    }
                    // Marks the interval as fully used, which leaves 0 for the inferred state.
                    keyUsed = interval;
                    break;
                }
                // When the first sample fell on a device reset, m_previousValues still holds its
                // zeros, and a difference would count the registers' whole contents.
                if (!m_hasBaseline) break;
                m_validSample = true;
                const uint64_t delta = aggr_telem::counterDelta(current, previous, field.msb, field.lsb);
                const auto factor = m_scaleFactors.find(field.name);
                // A field without a declared factor counts as it is.
                const double scale = factor == m_scaleFactors.end() ? 1.0 : factor->second;
                const uint64_t resDelta = aggr_telem::residencyTicks(m_name, delta, m_settings.calcScale, scale, keyUsed,
                                                                     interval, !m_settings.defaultState.empty(),
                                                                     field.name);
                // Added before the next field is converted, so residencyTicks() is told how much
                // of the interval earlier fields of the key have taken.
                keyUsed += resDelta;
                // The lookup uses the same name that initDescriptors_i() filed: the descriptor for
                // a field with a sub-entity, otherwise the field name.
                const auto element = states.counters.find(state);
                if (element == states.counters.end() ||
                    emit_i(*element->second, resDelta, msg->tsc, duration,
                           "WARNING: PMT Residency metric plugin " + m_name +
                               " couldn't set value for Residency Data Element at TSC " + at + "!\n",
                           "WARNING: PMT Residency metric plugin couldn't set data at TSC " + at + "!\n") != 0) {
                    result = 1;
                    break;
                }
            }
        }
        // Has to wait for all groups, since several can feed one key. With 600 of 1000 ticks used
        // the inferred state gets 400, and with more than 1000 used it gets 0.
        for (auto entry = used.begin(); entry != used.end() && result == 0; ++entry) {
            aggr_telem::ResidencyStates& states = m_keys[entry->first];
            if (states.inferred != nullptr) {
                states.inferred->setDescriptor(states.inferredDescriptor);
                const uint64_t rest = entry->second > interval ? 0 : interval - entry->second;
                result = emit_i(*states.inferred, rest, msg->tsc, duration,
                                "WARNING: PMT Residency metric plugin couldn't set value for Residency Data Element at "
                                "TSC " + at + "!\n",
                                "WARNING: PMT Residency metric plugin couldn't set data at TSC " + at + "!\n");
            }
            if (result == 0 && kit::resetsRecorded() && states.unknown != nullptr) {
                result = emit_i(*states.unknown, 0, msg->tsc, duration,
                                "WARNING: Could not set data for current message\n",
                                "WARNING: Could not set data for current message\n");
            }
        }
        // Without a baseline no counter was reported, so the next interval still has to be given
        // explicitly.
        if (result == 0 && m_hasBaseline) m_firstSample = false;
    }
    // The sample is the next baseline, also after a refused value: its interval has been reported.
    if (msg->tsc != m_resets.devResetTsc()) {
        for (size_t i = 0; i < count; ++i) m_previousValues[i] = kit::payloadWord(*msg, i);
        m_hasBaseline = true;
    }
    m_previousTsc = msg->tsc;
    return result;
}

// m_validSample is set only once a counter difference has been taken, so the helper can tell a
// collection that held nothing but baselines.
int AggrTelemResInstance::finalizeReports() {
    return aggr_telem::finalizeResidencyMetric(m_name, m_metric.get(), m_validSample);
}

// Only notes the reset; it takes effect in process(), where takeBaselineReset() makes a sample the
// new baseline.
uint8_t AggrTelemResInstance::reset(Plugin::ResetReason reason, uint64_t tsc, const pwr::SystemMetadata&) {
    return m_resets.recordReset(m_name, c_resetSignature, reason, tsc);
}

// Accepted with 0 for any endpoint. process() asks for it by TSC and endpoint id, so counters on
// other endpoints are still compared in the same sample.
uint8_t AggrTelemResInstance::pmtDevReset(uint32_t endpointId, uint64_t tsc, const pwr::SystemMetadata&) {
    m_resets.recordDevReset(endpointId, tsc);
    return 0;
}
