/*
 * Turns running energy or traffic counters of GPU telemetry endpoints into deltas between samples
 * and reports them to a metric. The message metadata fixes one counter and one endpoint per
 * payload word; each sample is then subtracted word by word from the one before, scaled, and
 * published on the data element of its endpoint and descriptor. The first sample only serves as
 * baseline. Engine and device resets decide which samples may be subtracted and what duration a
 * delta gets. processMetadata supplies the counters and initReports the metric, so both must
 * precede process for anything to be reported; finalizeReports comes last.
 */
#include "jvx_telem/jvx_telem_delta.h"

#include <cstdint>
#include <cstdio>

#include "aggr_telem/aggr_telem_counter_support.h"
#include "aggr_telem/aggr_telem_delta_instance.h"
#include "aggr_telem/aggr_telem_instance.h"
#include "base/log.h"
#include "data/data_descriptor.h"
#include "data/description.h"
#include "data/quantity.h"
#include "entity/entity_handle.h"
#include "kit/conversions.h"
#include "kit/payload.h"
#include "kit/pending_reset.h"
#include "system/keyvalue_metadata.h"
#include "system/message_metadata.h"
#include "writer/text_message.h"

using pwr::PW_LOG_ERROR;
using pwr::PW_LOG_WARNING;

namespace {

// Exclusive upper bound of the reasons reset() accepts.
constexpr uint8_t c_noReset = kit::PendingReset::c_none;
const char* const c_jvxTelemDeltaTag = "jvx-telem-delta";
const char* const c_processMetadataSignature =
    "int JvxTelemDeltaInstance::processMetadata(const pwr::SystemMetadata &, const pwr::Metadata *)";
const char* const c_initDescriptorsSignature =
    "int JvxTelemDeltaInstance::initDescriptors_i(pw_u32_t, pw_u16_t, pw_u16_t)";
const char* const c_resetSignature =
    "Plugin::ResetReturnCode JvxTelemDeltaInstance::reset(enum Plugin::ResetReason, pw_u64_t, const "
    "pwr::SystemMetadata &)";

// The wrap notice reaches the log and the writers once per process.
bool s_wrapNoticeLogged = false;
// Kept apart from the log flag and set before the writers are tried, so a failed attempt is not
// repeated.
bool s_wrapNoticeSent = false;

// Keyed by metric id. The kind in each row decides how a counter that runs backwards is treated
// and whether values are published as floating point or as whole numbers; the device is the only
// one an ENTITY of that feature may name.
const std::map<uint32_t, JvxDeltaFeatureInfo> c_jvxDeltaFeatureInfo = {
    {0, {"dgfx-card-pwr", "Discrete Graphics Card power statistics", "Discrete Graphics Card Power",
         "PMT-DGFX-CARD-PWR", {"dgfx-pwr", "dgfx", "power"}, JvxTelemDeltaInstance::EnergyCounter, "GPU"}},
    {1, {"dgfx-tile-pwr", "Discrete Graphics Tile power statistics", "Discrete Graphics Tile Power",
         "PMT-DGFX-TILE-PWR", {"dgfx-pwr", "dgfx", "power"}, JvxTelemDeltaInstance::EnergyCounter, "GPU"}},
    {2, {"dgfx-hbm-pwr", "Discrete Graphics High Bandwidth Memory power statistics",
         "Discrete Graphics High Bandwidth Memory Power", "PMT-DGFX-HBM-PWR", {"dgfx-pwr", "dgfx", "power"},
         JvxTelemDeltaInstance::EnergyCounter, "GPU"}},
    {3, {"dgfx-gt-pwr", "Discrete Graphics GT power statistics", "Discrete Graphics GT Power", "PMT-DGFX-GT-PWR",
         {"dgfx-pwr", "dgfx", "power"}, JvxTelemDeltaInstance::EnergyCounter, "GPU"}},
    {4, {"dgfx-vf-pwr", "Discrete Graphics Virtual Function power statistics",
         "Discrete Graphics Virtual Function Power", "PMT-DGFX-VF-PWR", {"dgfx-pwr", "dgfx", "power"},
         JvxTelemDeltaInstance::EnergyCounter, "GPU"}},
    {5, {"dgfx-hbm-bw", "Discrete Graphics High Bandwidth Memory bandwidth statistics",
         "Discrete Graphics HBM Bandwidth", "PMT-DGFX-HBM-BW", {"dgfx", "dgfx-bw"},
         JvxTelemDeltaInstance::TrafficCounter, "GPU"}},
    {6, {"dgfx-cross-tile-hops", "Discrete Graphics Cross Tile Hops statistics", "Discrete Graphics Cross Tile Hops",
         "PMT-DGFX-CROSS-TILE-HOPS", {"dgfx", "dgfx-bw"}, JvxTelemDeltaInstance::TrafficCounter, "GPU"}},
};

// Copies the table into the row type of the frame, once, on first use. The kind is not part of
// that copy, so the factory in the JvxTelemDelta constructor reads it from the original table.
const AggrTelemFeatureTable& frameRows() {
    static const AggrTelemFeatureTable rows = [] {
        AggrTelemFeatureTable out;
        for (const auto& [id, r] : c_jvxDeltaFeatureInfo) {
            out[id] = AggrTelemFeatureRow{r.name, r.description, r.title, r.key, r.groups, false, "", {}, r.device};
        }
        return out;
    }();
    return rows;
}

}  // namespace

const std::map<uint32_t, JvxDeltaFeatureInfo>& jvxDeltaFeatureTable() { return c_jvxDeltaFeatureInfo; }

JvxTelemDeltaInstance::JvxTelemDeltaInstance(uint32_t pluginId, uint32_t metricId, std::string name,
                                             std::string title, std::string key, Kind kind, std::string device)
    : m_pluginId(pluginId),
      m_metricId(metricId),
      m_name(std::move(name)),
      m_title(std::move(title)),
      m_key(std::move(key)),
      m_kind(kind),
      m_device(std::move(device)) {}

JvxTelemDeltaInstance::~JvxTelemDeltaInstance() = default;

// Both flags are shared by all instances of the process, so this lets whichever instance next
// finds wraps announce them again.
void JvxTelemDeltaInstance::rearmWrapNotice() {
    s_wrapNoticeLogged = false;
    s_wrapNoticeSent = false;
}

int JvxTelemDeltaInstance::initializeCollection(std::vector<pwr::InputMsg*>&, std::vector<pwr::Metadata*>& metadata,
                                                const MetricPlugin::KeyValues& initValues, const pwr::SystemMetadata&,
                                                const FeatureMetadata&) {
    // The only work done here: the input messages are left alone and the result is 0.
    appendInitValues(metadata, m_pluginId, m_metricId, initValues);
    return 0;
}

// Names and endpoints are read with the same index and names are looked up in m_counters, so the
// three are emptied together. process() then refuses samples because the name list is empty.
// Baselines and elements are not touched.
void JvxTelemDeltaInstance::clearCounters_i() {
    m_counterNames.clear();
    m_counters.clear();
    m_endpoints.clear();
}

int JvxTelemDeltaInstance::processMetadata(const pwr::SystemMetadata& system, const pwr::Metadata* metadata) {
    const char* tag = m_name.c_str();
    // Metric metadata is accepted without being used, and the counters read so far stay in force.
    if (metadata != nullptr && metadata->getType() == pwr::METADATA_METRIC) return 0;
    if (metadata == nullptr || metadata->getType() != pwr::METADATA_MSG) {
        PW_LOG_TAG(tag, PW_LOG_ERROR, "ERROR: Invalid Metadata type %s\n", c_processMetadataSignature);
        return 1;
    }
    // The message must belong to this metric and describe at least one counter.
    const auto* message = dynamic_cast<const pwr::MsgMetadata*>(metadata);
    if (message == nullptr || static_cast<uint32_t>(message->getMetricID()) != m_metricId ||
        message->getOperations().empty()) {
        PW_LOG_TAG(tag, PW_LOG_WARNING, "WARNING: Invalid message metadata %s\n", c_processMetadataSignature);
        return 1;
    }
    // A refused message leaves no counters behind: its samples are then refused too.
    clearCounters_i();
    if (pwr::extractPMTEndpoints(m_name, system, message, m_endpoints) != 0) {
        PW_LOG_TAG(tag, PW_LOG_WARNING, "WARNING: Unable to retrieve endpoint information for counters\n");
        clearCounters_i();
        return 1;
    }
    if (jvx::parseCounters(m_name, m_device, message, m_counterNames, m_counters) != 0) {
        clearCounters_i();
        return 1;
    }
    // The descriptor is the key of a counter's element within its endpoint and the name of its
    // data descriptor, so one counter without it refuses the whole message. The lookup finds each
    // name, as parseCounters has stored an entry for it.
    for (const std::string& counterName : m_counterNames) {
        if (m_counters.at(counterName).descriptor.empty()) {
            PW_LOG_TAG(tag, PW_LOG_WARNING, "WARNING: %s declares no DESCRIPTOR\n", counterName.c_str());
            clearCounters_i();
            return 1;
        }
    }
    return 0;
}

// Every collection reports into a metric of its own; the elements made in an earlier one are declared to it.
int JvxTelemDeltaInstance::initReports(WriterStream*, const pwr::SystemMetadata& system) {
    // An existing metric means that an earlier collection has run; its last sample must not become
    // the baseline of the first one here.
    if (m_metric != nullptr) resetCollectionState_i();
    const bool energy = m_kind == EnergyCounter;
    m_metric = aggr_telem::makeMetric(m_name, m_title, pwr::Metric::SampledDelta, "PMT-DELTA", m_key, system,
                                      energy ? pwr::Quantity::energy() : pwr::Quantity::data());
    if (m_metric == nullptr) return 1;
    m_metric->setDescriptorGroupInfo(pwr::FieldDescription(energy ? "Component" : "Event", ""));
    m_metric->setEntityGroupInfo(pwr::FieldDescription("Device", ""));
    // Needed because prepareElements_i passes over counters whose element already exists:
    // initDescriptors_i would not run for them again, and the new metric would not learn of them.
    if (!m_entityDescCombos.empty()) m_metric->setEntityDescriptorCombinations(m_entityDescCombos);
    return 0;
}

// Counters, endpoints, topology, elements and their combinations stay, so entities and tile
// numbers carry over. Emptying m_prevValues makes the next sample set up all per-counter vectors
// again, and emptying m_leftOut gives endpoints that could not be placed another try.
void JvxTelemDeltaInstance::resetCollectionState_i() {
    m_prevValues.clear();
    m_valid.clear();
    m_restartTsc.clear();
    m_intervalStartTsc = 0;
    m_haveBaseline = false;
    m_producedData = false;
    m_wrapCount = 0;
    m_engineReset.clear();
    m_deviceResets.clear();
    m_leftOut.clear();
}

uint8_t JvxTelemDeltaInstance::reset(Plugin::ResetReason reason, uint64_t tsc, const pwr::SystemMetadata&) {
    // Refused before it is recorded, so a bad reason leaves a pending reset as it was.
    if (static_cast<int>(reason) < 0 || static_cast<int>(reason) >= c_noReset) {
        PW_LOG_TAG(m_name.c_str(), PW_LOG_WARNING, "WARNING: Invalid reset reason given. %s\n", c_resetSignature);
        return 1;
    }
    // Nothing is cleared yet: process() takes the reason when it handles a sample, by comparing
    // time stamps.
    m_engineReset.record(reason, tsc);
    return 0;
}

uint8_t JvxTelemDeltaInstance::pmtDevReset(uint32_t endpointId, uint64_t tsc, const pwr::SystemMetadata&) {
    // Takes effect in process(): for a sample the reset applies to, the endpoint's counters yield
    // no delta and lose their baseline, while other endpoints go on.
    m_deviceResets.record(endpointId, tsc);
    return 0;
}

uint64_t JvxTelemDeltaInstance::computeDelta_i(uint64_t current, uint64_t previous, uint64_t width) {
    // A traffic counter that runs backwards may have wrapped or been reset, and the two cannot be
    // told apart, so the delta is 0 and the event is only counted for the notice at the end.
    if (m_kind == TrafficCounter) {
        if (current < previous) {
            ++m_wrapCount;
            return 0;
        }
        return current - previous;
    }
    // Unsigned arithmetic: the difference is already taken modulo 2^64, a narrower counter adds its span.
    uint64_t delta = current - previous;
    // An 8-bit counter going from 250 to 5 gives 2^64 - 245, and adding 256 wraps that to 11: 6
    // steps up to 256 and 5 after it. Only a single wrap can be recovered. At width 64 the
    // subtraction is already right, and a shift by 64 would be undefined.
    if (current < previous && width < 64) delta += uint64_t{1} << width;
    return delta;
}

int JvxTelemDeltaInstance::process(const pwr::SystemMetadata&, const hx_driver_msg* msg) {
    if (msg == nullptr) return 0;
    // Without counters no word of the payload can be interpreted, so the sample is refused.
    if (msg->payloadLength == 0 || m_counterNames.empty()) return 1;
    const uint64_t tsc = msg->tsc;
    const uint8_t reason = m_engineReset.take(tsc);
    // The payload is read as 8-byte words. The loops below use one index for the word, the counter
    // name and the endpoint, so the three counts are compared before any of them is used.
    const size_t count = msg->payloadLength / 8;
    if (!aggr_telem::payloadLinesUp(m_name, count, m_counterNames.size(), m_endpoints.size())) return 1;
    // Saved because updateBaseline_i sets the member while it runs, yet must know whether a
    // baseline existed before this sample.
    const bool hadBaseline = m_haveBaseline;
    // Reasons 0 to 2 suppress the deltas, and such a sample only becomes the new baseline.
    const bool compute = reason >= 3 && hadBaseline;
    // A counter list of another size (metadata read again within one collection) starts every counter afresh.
    if (m_prevValues.size() != count) {
        // Also the path of the first sample, when the vectors are still empty. With m_valid all
        // false the loops below pass over each counter, so no delta is taken against the zeros
        // assigned here.
        m_prevValues.assign(count, 0);
        m_valid.assign(count, false);
        m_restartTsc.assign(count, 0);
    }
    int result = 0;
    if (compute) {
        // Every element is made before any value is handed over, so that a refused sample reports nothing;
        // an endpoint that cannot be placed is left out and the others are reported.
        if (prepareElements_i(tsc) != 0) return 1;
        // When the preparation above fails, the function returns without touching the baseline, so
        // the next good sample's delta covers this interval too.
        result = outputDeltas_i(msg);
        // The start time serves only the first deltas after a reset with reason 0; later ones go
        // out with interval 0 unless their counter has a restart time.
        m_intervalStartTsc = 0;
    }
    // Reason 0 marks the start of an interval. With the start at 1000 and the next sample at 1500,
    // that sample's deltas get duration 500.
    if (reason == 0) m_intervalStartTsc = tsc;
    // Values handed over are never handed over again: the sample is the next baseline even when one was refused.
    updateBaseline_i(msg, hadBaseline);
    return result;
}

// Makes the missing elements of the counters that outputDeltas_i is about to report. It skips on
// the same grounds, a device reset, no baseline or an endpoint left out; if the two sets of
// conditions drifted apart, the lookups with at() there could throw.
int JvxTelemDeltaInstance::prepareElements_i(uint64_t tsc) {
    for (size_t i = 0; i < m_counterNames.size(); ++i) {
        const _hx_aggregator_info& endpoint = *m_endpoints[i];
        if (m_deviceResets.includes(tsc, endpoint.endpointId) || !m_valid[i]) continue;
        if (m_leftOut.contains(endpoint.endpointId)) continue;
        const jvx::Counter& counter = m_counters.at(m_counterNames[i]);
        const auto elements = m_elements.find(std::to_string(endpoint.endpointId));
        if (elements != m_elements.end() && elements->second.count(counter.descriptor) != 0) continue;
        if (initDescriptors_i(endpoint.guid, endpoint.endpointId, endpoint.pciLocation) != 0) {
            PW_LOG_TAG(m_name.c_str(), PW_LOG_WARNING, "WARNING: plugin failed to initialize descriptors\n");
            // An endpoint that could not be placed has just been added to m_leftOut, and the loop
            // goes on with the others. A failure for another reason, such as a missing metric,
            // stops the sample.
            if (!m_leftOut.contains(endpoint.endpointId)) return 1;
        }
    }
    return 0;
}

int JvxTelemDeltaInstance::outputDeltas_i(const hx_driver_msg* msg) {
    const uint64_t tsc = msg->tsc;
    // 0 means that no start time is recorded.
    const uint64_t interval = m_intervalStartTsc != 0 ? tsc - m_intervalStartTsc : 0;
    for (size_t i = 0; i < m_counterNames.size(); ++i) {
        const _hx_aggregator_info& endpoint = *m_endpoints[i];
        if (aggr_telem::skipsSleepingEndpoint(m_name, m_deviceResets, tsc, endpoint.endpointId)) continue;
        if (!m_valid[i]) continue;
        // A counter with a baseline counts as data, also where its endpoint cannot be placed.
        m_producedData = true;
        if (m_leftOut.contains(endpoint.endpointId)) continue;
        const jvx::Counter& counter = m_counters.at(m_counterNames[i]);
        const uint64_t width = counter.width();
        // The baseline holds whole payload words, so the same bits have to be cut from both before
        // they are compared.
        const uint64_t current = pwr::extractBitRangeValue(kit::payloadWord(*msg, i), counter.msb, counter.lsb);
        const uint64_t previous = pwr::extractBitRangeValue(m_prevValues[i], counter.msb, counter.lsb);
        const uint64_t delta = computeDelta_i(current, previous, width);
        // A factor of 0 is treated like a missing one, as a 0 divider would divide by zero and a 0
        // scale would wipe out the value. With scale 0.5 and divider 1000, a converted delta of 8
        // becomes 0.004.
        const double scale = counter.hasScaleFactor && counter.scaleFactor != 0.0 ? counter.scaleFactor : 1.0;
        const double divider = counter.hasDivider && counter.divider != 0.0 ? counter.divider : 1.0;
        // Without a DATA-FORMAT the delta is read as an unsigned integer as wide as the counter,
        // so an 8-bit counter gets U with 8 integer and 0 fraction bits.
        const pwr::hx_qformat format =
            counter.hasDataFormat ? counter.dataFormat : pwr::hx_qformat{'U', static_cast<uint8_t>(width), 0};
        const double value = pwr::convertToFloatPoint(delta, format);
        uint64_t duration = interval;
        // This counter's baseline is younger than that of the others, so its own start gives the
        // duration: restarted at 2000 and sampled at 2600 makes 600. An interval begun by reason 0
        // takes precedence. The mark is used once and cleared either way.
        if (m_restartTsc[i] != 0) {
            if (interval == 0) duration = tsc - m_restartTsc[i];
            m_restartTsc[i] = 0;
        }
        // prepareElements_i has run for this sample, so both lookups find their entry.
        auto& element = m_elements.at(std::to_string(endpoint.endpointId)).at(counter.descriptor);
        if (outputMetricData_i(element, scale * value / divider, duration, tsc) == 1) {
            // Counters before this one are already published. This one and the rest lose the
            // interval, since process() still takes the sample as the next baseline; their next
            // duration must therefore start now.
            restartFrom_i(i, tsc);
            return 1;
        }
    }
    return 0;
}

void JvxTelemDeltaInstance::restartFrom_i(size_t first, uint64_t tsc) {
    for (size_t i = first; i < m_counterNames.size(); ++i) {
        // Counters without a baseline and those on a reset device are passed over, because
        // updateBaseline_i handles their restart. If word 2 of 5 fails, words 2, 3 and 4 are
        // marked.
        if (m_valid[i] && !m_deviceResets.includes(tsc, m_endpoints[i]->endpointId)) m_restartTsc[i] = tsc;
    }
}

void JvxTelemDeltaInstance::updateBaseline_i(const hx_driver_msg* msg, bool hadBaseline) {
    for (size_t i = 0; i < m_counterNames.size(); ++i) {
        if (m_deviceResets.includes(msg->tsc, m_endpoints[i]->endpointId)) {
            // The value is not stored either: the counter needs a later sample as its baseline and
            // another one after that before it yields a delta.
            m_valid[i] = false;
            continue;
        }
        // A counter that joins after the others have a baseline remembers when it started. On the
        // very first sample hadBaseline is false and no counter is marked. The test has to come
        // before m_valid is set below.
        if (!m_valid[i] && hadBaseline) m_restartTsc[i] = msg->tsc;
        m_prevValues[i] = kit::payloadWord(*msg, i);
        m_valid[i] = true;
        // Set only once a counter has really been stored, so a first sample in which all endpoints
        // were reset does not count as a baseline.
        m_haveBaseline = true;
    }
}

int JvxTelemDeltaInstance::initDescriptors_i(uint32_t guid, uint16_t endpointId, uint16_t pciAddress) {
    const pwr::EntityHandle* entity = m_topology.getEndpointEntity(guid, endpointId, pciAddress);
    if (entity == nullptr) {
        PW_LOG_TAG(m_name.c_str(), PW_LOG_ERROR, "ERROR: Unknown PMT type\n");
        // Remembered so that later samples pass over the endpoint instead of failing on it each
        // time.
        m_leftOut.leaveOut(m_name, endpointId, guid);
        return 1;
    }
    if (m_metric == nullptr) {
        PW_LOG_TAG(m_name.c_str(), PW_LOG_WARNING, "WARNING: Could not initialize, null metric container! %s\n",
                   c_initDescriptorsSignature);
        return 1;
    }
    // Creates the endpoint's map on first use. The key is the id as decimal text, the form the
    // other lookups use.
    ElementMap& elements = m_elements[std::to_string(endpointId)];
    for (const std::string& counterName : m_counterNames) {
        const std::string& name = m_counters.at(counterName).descriptor;
        // Counters with the same descriptor share one element per endpoint. The check also keeps
        // existing elements and avoids listing a combination twice. The loop runs over the whole
        // counter list, so one call prepares the endpoint for each descriptor of the message.
        if (elements.count(name) != 0) continue;
        const pwr::DataDescriptor* descriptor = pwr::DataDescriptor::create(pwr::DataDescriptorBuilder(name, ""));
        elements[name] = std::make_unique<pwr::DataElement>(entity, descriptor);
        m_entityDescCombos.push_back({entity, descriptor});
    }
    // Hands over the full list gathered for all endpoints so far, not just the entries added
    // above.
    if (m_metric->setEntityDescriptorCombinations(m_entityDescCombos) != 0) {
        PW_LOG_TAG(m_name.c_str(), PW_LOG_WARNING, "WARNING: Could not set entity descriptor combinations %s\n",
                   c_initDescriptorsSignature);
        return 1;
    }
    return 0;
}

int JvxTelemDeltaInstance::outputMetricData_i(std::unique_ptr<pwr::DataElement>& element, double value,
                                              uint64_t duration, uint64_t tsc) {
    // Energy keeps its fraction, while traffic is published as a whole number. The result of
    // setting the value is passed on to publishDelta, and the caller treats a return of 1 as a
    // failure.
    const int set = m_kind == EnergyCounter ? element->setValue(value) : element->setValue(kit::saturatingU64(value));
    return aggr_telem::publishDelta(m_name, *m_metric, *element, set, tsc, duration);
}

void JvxTelemDeltaInstance::announceWraps_i() const {
    if (s_wrapNoticeLogged) return;
    s_wrapNoticeLogged = true;
    // Large enough: with a ten-digit count the text has 100 characters and a terminator.
    char text[128];
    // The count is that of this instance alone. Once one instance has announced its wraps, those
    // of others stay unreported until the notice is rearmed.
    std::snprintf(text, sizeof(text),
                  "Info: Memory bandwidth counters (from PMT) appear to have reset or wrapped around %u times.\n",
                  static_cast<unsigned>(m_wrapCount));
    PW_LOG(PW_LOG_ERROR, text);
    if (s_wrapNoticeSent) return;
    s_wrapNoticeSent = true;
    try {
        pwr::HeaderTextMessage header;
        header.setMessage(text);
    } catch (const char*) {
        // No writers to tell: the log line is all there is.
    }
}

int JvxTelemDeltaInstance::finalizeReports() {
    // Comes before the early returns, so wraps are announced even when there is no data to
    // finalize.
    if (m_wrapCount != 0) announceWraps_i();
    if (!m_producedData) return reportNotEnoughSamples(m_name);
    // Data was seen but nothing was published, for instance because no endpoint could be placed.
    // That counts as success.
    if (m_metric == nullptr || m_metric->isEmpty()) return 0;
    if (m_metric->finalize() != 0) {
        PW_LOG_TAG(m_name.c_str(), PW_LOG_WARNING, "WARNING: Delta metric plugin could not finalize the Container\n");
        return 1;
    }
    return 0;
}

AggrTelemFramePolicy jvxDeltaFramePolicy() {
    // Members not assigned below keep the values AggrTelemFramePolicy gives them.
    AggrTelemFramePolicy policy{"6f999dc5-e64f-4e92-bc2b-dfa2e7647cb0", c_jvxTelemDeltaTag, "JvxTelemDelta"};
    policy.refusal = AggrTelemFramePolicy::Refusal::Kept;
    policy.initReports = AggrTelemFramePolicy::Fold::Zero;
    policy.resets = AggrTelemFramePolicy::Fold::Nonzero;
    policy.deviceResets = AggrTelemFramePolicy::Fold::Zero;
    policy.logMetadataWithoutRow = false;
    return policy;
}

JvxTelemDelta::JvxTelemDelta()
    : AggrTelemFrame(jvxDeltaFramePolicy(), frameRows(),
                     [](uint32_t pluginId, uint32_t metricId, const AggrTelemFeatureRow&) {
                         // The kind has to come from this table because the row handed in lacks
                         // it. at() throws for an unknown id, but frameRows() is built from the
                         // same table, so the ids of both agree.
                         const JvxDeltaFeatureInfo& r = c_jvxDeltaFeatureInfo.at(metricId);
                         return std::make_unique<JvxTelemDeltaInstance>(pluginId, metricId, r.name, r.title, r.key,
                                                                        r.kind, r.device);
                     }) {}
