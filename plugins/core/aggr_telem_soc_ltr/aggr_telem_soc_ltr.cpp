/*
 * Runs a latency feature through set-up, metadata, samples and closing reports. Set-up reads
 * threshold counters and writes them as key/value text into a metric record; processMetadata later
 * decodes that record and the message record. process needs the counter and endpoint lists from
 * processMetadata and the metric from initReports, and refuses a sample without them. It walks
 * payload words, endpoints and counter groups by one common index, creates data elements on first
 * use, and feeds the metric and the running minimum and maximum. finalizeReports adds the tables
 * before it closes the metric.
 */
#include "aggr_telem_soc_ltr/aggr_telem_soc_ltr.h"

#include <algorithm>
#include <cctype>
#include <limits>

#include "aggr_telem/aggr_telem_counter_support.h"
#include "aggr_telem/aggr_telem_delta_instance.h"
#include "aggr_telem_soc_ltr/latency_accumulator.h"
#include "base/log.h"
#include "data/conversions.h"
#include "data/description.h"
#include "data/quantity.h"
#include "entity/entity_handle.h"
#include "environment/plugin_environment.h"
#include "kit/metric_factory.h"
#include "kit/payload.h"
#include "kit/text.h"
#include "messages/table_message.h"
#include "pmt/aggr_telem_operation.h"
#include "system/device.h"
#include "system/keyvalue_metadata.h"
#include "system/message_metadata.h"
#include "utils/tokenizer.h"

using pwr::PW_LOG_WARNING;

namespace {

const char* const c_aggrTelemSocLTRTag = "aggr-telem-soc-ltr";
// Marks a sample without a latency. As the largest value it loses in std::min and wins in
// std::max, so one such sample never hides a real minimum but turns the reported maximum into "No
// LTR".
constexpr uint64_t c_noLtr = std::numeric_limits<uint64_t>::max();

// An empty minMaxTitle suppresses the minimum and maximum table, and histogram decides whether
// initReports attaches the latency accumulator.
struct FeatureSocLTRInfo {
    const char* name;
    const char* description;
    const char* title;
    const char* key;
    const char* thresholdTitle;
    const char* minMaxTitle;
    std::vector<std::string> groups;
    bool histogram;
    const char* device;
};

// The key is the metric id written into the stored record at set-up and compared again in
// processMetadata, so renumbering a row detaches it from collections already made. Names matter
// too: printThresholdReport chooses its labels by comparing with "cdie-ltr".
const std::map<uint32_t, FeatureSocLTRInfo> c_featureSocLTRInfo = {
    {0, {"soc-ltr", "Latency Tolerance Reporting Values", "SOC LTR Values", "PMT-SOC-LTR", "SOC LTR Thresholds",
         "SOC LTR Values Summary - Sampled: Min/Max", {}, true, "SoC"}},
    {1, {"dgfx-soc-ltr", "Discrete Graphics Latency Tolerance Reporting Values", "Discrete Graphics SOC LTR Values",
         "PMT-DGFX-SOC-LTR", "Discrete Graphics SOC LTR Thresholds",
         "Discrete Graphics SOC LTR Values Summary - Sampled: Min/Max", {"dgfx"}, true, "GPU"}},
    {2, {"cdie-ltr", "Compute Die (CDie) Latency Tolerance Reporting Values", "Compute Die (CDie) C-State LTR Values",
         "PMT-CDIE-LTR", "Compute Die (CDie) C-State LTR Thresholds", "", {"cdie"}, false, "CDie"}},
    {3, {"dgfx-display-ltr", "Discrete Graphics Display Latency Tolerance Reporting Values",
         "Discrete Graphics Display LTR Values", "PMT-DGFX-DISPLAY-LTR", "Discrete Graphics Display LTR Thresholds",
         "Discrete Graphics Display LTR Values Summary - Sampled: Min/Max", {"dgfx"}, true, "GPU"}},
};

// Built once, on the first call. The threshold title, the minimum/maximum title and the histogram
// flag are not copied into these rows; the plug-in's constructor fetches them by metric id.
const AggrTelemFeatureTable& frameRows() {
    static const AggrTelemFeatureTable rows = [] {
        AggrTelemFeatureTable out;
        for (const auto& [id, r] : c_featureSocLTRInfo) {
            out[id] = AggrTelemFeatureRow{r.name, r.description, r.title, r.key, r.groups, false, "", {}, r.device};
        }
        return out;
    }();
    return rows;
}

int immediateRead(const std::string& switchName, const std::string& counter, LtrThresholdReading& out) {
    pwr::AggrTelemImmediate reader(switchName, counter, "");
    if (reader.readFromMultiEndpoint(out.words) != 0) return 1;
    out.bitRange = reader.getCounterMetadata().bitRange;
    return 0;
}

LtrThresholdReader& thresholdReader() {
    static LtrThresholdReader reader = immediateRead;
    return reader;
}

// Formats are keyed by the bare field name but minima and maxima by the qualified one, so the last
// path part is cut out: "A/B/Snoop" gives "Snoop", and a name without a slash comes back whole.
std::string fieldOf(const std::string& qualified) {
    const size_t slash = qualified.rfind('/');
    return slash == std::string::npos ? qualified : qualified.substr(slash + 1);
}

}  // namespace

// Affects only thresholds read afterwards, since the reader runs in initializeCollection. A reader
// that captures an object must be replaced before that object dies.
void AggrTelemSocLtrInstance::setThresholdReader(LtrThresholdReader reader) {
    thresholdReader() = reader ? std::move(reader) : LtrThresholdReader(immediateRead);
}

AggrTelemSocLtrInstance::AggrTelemSocLtrInstance(uint32_t pluginId, uint32_t metricId, std::string name,
                                                 std::string title, std::string thresholdTitle,
                                                 std::string minMaxTitle, bool histogram)
    : m_pluginId(pluginId),
      m_metricId(metricId),
      m_name(std::move(name)),
      m_title(std::move(title)),
      m_thresholdTitle(std::move(thresholdTitle)),
      m_minMaxTitle(std::move(minMaxTitle)),
      m_histogram(histogram) {}

// The key carries the state and the value names the counter: "SOC_X_LTR-THRESHOLD" becomes
// X_THRESHOLD-BITMASK plus one entry such as X-EP4_THRESHOLD-VALUE per endpoint. processMetadata
// parses these same key shapes, so both ends must change together.
int AggrTelemSocLtrInstance::getLTRThresholds_i(const std::string& switchName,
                                                const std::pair<std::string, std::string>& entry,
                                                pwr::MetricMetadata& record) {
    pwr::Tokenizer tokens(entry.first, "_");
    const auto& parts = tokens.get_all_tokens();
    if (parts.size() != 3) return 1;
    const std::string& state = parts[1];
    LtrThresholdReading reading;
    if (thresholdReader()(switchName, entry.second, reading) != 0) return 1;
    record.addValue(state + "_THRESHOLD-BITMASK", reading.bitRange);
    for (const auto& [endpoint, word] : reading.words) {
        // The whole word is stored unmasked as decimal text, 0x1234 as 4660; the bit range stored
        // beside it is applied when the record is read back.
        record.addValue(state + "-EP" + std::to_string(endpoint) + "_THRESHOLD-VALUE", std::to_string(word));
    }
    return 0;
}

// Settings other than thresholds go into the record unchanged. A threshold that cannot be parsed
// or read costs only a warning: its state is missing from the record, but the result is still 0.
int AggrTelemSocLtrInstance::initializeCollection(std::vector<pwr::InputMsg*>&, std::vector<pwr::Metadata*>& metadata,
                                                  const MetricPlugin::KeyValues& initValues,
                                                  const pwr::SystemMetadata&, const FeatureMetadata& feature) {
    auto record = std::make_unique<pwr::MetricMetadata>(static_cast<int>(m_pluginId), static_cast<int>(m_metricId));
    for (const auto& entry : initValues) {
        if (kit::contains(entry.first, "LTR-THRESHOLD")) {
            if (getLTRThresholds_i(feature.platformName, entry, *record) != 0) {
                PW_LOG_TAG(m_name.c_str(), PW_LOG_WARNING, "WARNING: Unable to parse ltr threshold configs!\n");
            }
        } else {
            record->addValue(entry.first, entry.second);
        }
    }
    // Ownership passes to the metadata list here; until then the unique_ptr frees the record if
    // something throws.
    metadata.push_back(record.release());
    return 0;
}

// The message record supplies what process needs: endpoints, counter groups, field bits, scales
// and formats. The metric record supplies the thresholds. Null, other types and records of another
// metric id are not errors here and return 0.
int AggrTelemSocLtrInstance::processMetadata(const pwr::SystemMetadata& system, const pwr::Metadata* metadata) {
    const char* tag = m_name.c_str();
    if (metadata == nullptr) return 0;
    if (metadata->getType() == pwr::METADATA_MSG) {
        const auto* message = dynamic_cast<const pwr::MsgMetadata*>(metadata);
        if (message == nullptr) {
            PW_LOG_TAG(tag, PW_LOG_WARNING, "WARNING: Unable to retrieve metadata\n");
            return 1;
        }
        if (static_cast<uint32_t>(message->getMetricID()) != m_metricId) return 0;
        // A record read again (a later processing pass) replaces what the previous one gave.
        m_endpoints.clear();
        m_counterNames.clear();
        m_counterFields.clear();
        if (pwr::extractPMTEndpoints(m_name, system, message, m_endpoints) != 0) {
            PW_LOG_TAG(tag, PW_LOG_WARNING, "WARNING: Unable to retrieve endpoint information for counters\n");
            return 1;
        }
        if (aggr_telem::parseCounterOperations(m_name, *message, m_counterFields, m_counterNames, nullptr) != 0) {
            return 1;
        }
        if (aggr_telem::refuseFieldsOutOfRange(m_name, m_counterFields) != 0) {
            // With the names emptied, process refuses each payload, so fields with bad ranges are
            // not extracted.
            m_counterNames.clear();
            return 1;
        }
        pwr::applyCounterAttributes<float>(m_name, m_counterFields, &m_dataFormats, &m_scaleFactors, nullptr);
        return 0;
    }
    if (metadata->getType() != pwr::METADATA_METRIC) return 0;
    const auto* metric = dynamic_cast<const pwr::MetricMetadata*>(metadata);
    if (metric == nullptr) {
        PW_LOG_TAG(tag, PW_LOG_WARNING, "WARNING: Unable to retrieve metadata\n");
        return 1;
    }
    if (static_cast<uint32_t>(metric->getMetricID()) != m_metricId) return 0;
    m_ltrThresholds.clear();
    std::map<std::string, pwr::CounterField> masks;
    for (const auto& [key, value] : metric->getValues()) {
        if (!kit::contains(key, "THRESHOLD")) {
            pwr::warnUnknownMetricMetadata(m_name, key);
            continue;
        }
        pwr::Tokenizer tokens(key, "_");
        const auto& parts = tokens.get_all_tokens();
        if (parts.size() != 2) continue;
        if (kit::contains(key, "BITMASK")) {
            // 64 marks an unusable mask, since bit positions end at 63. "7:0" gives msb 7 and lsb
            // 0, while "70:3" is refused. The check has to precede the casts to uint8_t, which
            // would wrap 256 to 0.
            const uint32_t msb = pwr::isMaskValid(value, ":") ? pwr::retrieveMsbFromMask(value) : 64;
            const uint32_t lsb = msb < 64 ? pwr::retrieveLsbFromMask(value) : 0;
            if (msb > 63 || lsb > msb) {
                PW_LOG_TAG(tag, PW_LOG_WARNING, "WARNING: Couldn't retrieve a mask for state %s\n", parts[0].c_str());
                return 1;
            }
            masks[parts[0]] = pwr::CounterField(parts[0], static_cast<uint8_t>(msb), static_cast<uint8_t>(lsb));
            continue;
        }
        const size_t ep = key.find("-EP");
        if (ep == std::string::npos) continue;
        // "X-EP4_THRESHOLD-VALUE" splits at "-EP" into state X and the leading number of the rest,
        // endpoint 4. The value is still the unmasked word at this point.
        m_ltrThresholds.push_back({key.substr(0, ep), pwr::extractNumber<unsigned long>(value, false),
                                   pwr::extractNumber<unsigned short>(key.substr(ep + 3), false)});
    }
    // Masks are applied in a second pass because a value may come before its mask in the record.
    // With mask 7:0 the stored 4660 (0x1234) becomes 0x34, which is 52. A value whose state has no
    // mask fails the whole record.
    for (LTRThreshold& threshold : m_ltrThresholds) {
        const auto mask = masks.find(threshold.name);
        if (mask == masks.end()) {
            PW_LOG_TAG(tag, PW_LOG_WARNING, "WARNING: Invalid threshold for %s\n", threshold.name.c_str());
            return 1;
        }
        threshold.value = pwr::extractBitRangeValue(threshold.value, mask->second.msb, mask->second.lsb);
    }
    return 0;
}

int AggrTelemSocLtrInstance::initReports(WriterStream*, const pwr::SystemMetadata& system) {
    m_leftOut.clear();
    const pwr::Quantity* quantity =
        pwr::Quantity::create(static_cast<pwr::QuantityType>(8), "Time", "ns", nullptr, 1.0);
    // "soc-ltr" becomes "PMT-SOC-LTR". The lambda takes unsigned char because std::toupper is
    // undefined for negative values other than EOF.
    std::string switchTag = m_name;
    std::transform(switchTag.begin(), switchTag.end(), switchTag.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    if (!kit::contains(switchTag, "PMT")) switchTag = "PMT-" + switchTag;
    m_metric = kit::makeMetric(
        m_title, pwr::Metric::SampledValue, "SOC-LTR", switchTag, system, quantity, [this](const char* error) {
            PW_LOG_TAG(m_name.c_str(), PW_LOG_WARNING, "WARNING: %s: %s\n", m_name.c_str(), error);
        });
    if (m_metric == nullptr) return 1;
    m_metric->setEntityGroupInfo(pwr::FieldDescription("Component Name", ""));
    if (m_histogram && m_metric->addAccumulator(std::make_shared<LatencyAccumulator>("Device Name")) != 0) {
        PW_LOG_TAG(m_name.c_str(), PW_LOG_WARNING,
                   "WARNING: Platform LTR metric plugin couldn't add latency accumulator!\n");
        return 1;
    }
    return 0;
}

// Creates the elements for the fields of all counter groups, not just the one that triggered the
// call, so later fields of a placed endpoint find theirs ready. SoC endpoints get an empty
// component name under the system handle, so equal field names on two of them yield equal
// qualified names.
int AggrTelemSocLtrInstance::initDataElements_i(uint32_t guid, uint16_t endpointId, uint16_t pciAddress) {
    pwr::EntityHandle* component = nullptr;
    const auto type = pwr::Device::pmtDeviceTypeLookup(guid);
    if (type == pwr::Device::PMT_SOC) {
        component = pwr::EntityHandle::create("", pwr::EntityHandle::getSystemHandle());
    } else if (type == pwr::Device::PMT_DIE || type == pwr::Device::PMT_DISCRETE_GRAPHICS) {
        component = m_components.deviceEntity(type == pwr::Device::PMT_DIE, guid, endpointId, pciAddress);
    } else {
        // Both failures return 1; process tells them apart by finding the endpoint in m_leftOut,
        // which happens only on this path.
        m_leftOut.leaveOut(m_name, endpointId, guid);
        return 1;
    }
    for (const std::string& group : m_counterNames) {
        const auto fields = m_counterFields.find(group);
        if (fields == m_counterFields.end()) return 1;
        for (const pwr::CounterField& field : fields->second) {
            pwr::EntityHandle* entity = pwr::EntityHandle::create(field.name, component);
            m_fieldNames.push_back(entity->getQualifiedName());
            m_elements[endpointId][field.name] = std::make_unique<pwr::DataElement>(entity, nullptr);
        }
    }
    return 0;
}

// Takes microseconds and returns nanoseconds as text: 5 gives "5000". A field with a number format
// is converted to a real number before the multiplication, and a negative result shows as 0. Zero
// also stands for a field with no recorded value.
std::string AggrTelemSocLtrInstance::convertLTRCounterToStr(const std::string& fieldName, uint64_t value) const {
    if (value == 0 || value == c_noLtr) return "No LTR";
    const auto format = m_dataFormats.find(fieldName);
    if (format != m_dataFormats.end()) {
        const double ns = pwr::convertToFloatPoint(value, format->second) * 1000.0;
        return pwr::toString(ns > 0.0 ? static_cast<uint64_t>(ns) : uint64_t{0});
    }
    return pwr::toString(value * 1000);
}

// Zero in the minimum map means no sample yet, which works because process passes c_noLtr instead
// of 0. For samples 5, none, 3 the minimum runs 5, 5, 3 and the maximum 5, c_noLtr, c_noLtr.
void AggrTelemSocLtrInstance::calculateMinMaxLTR(const std::string& key, uint64_t value) {
    uint64_t& maximum = m_maxLtr[key];
    maximum = std::max(maximum, value);
    uint64_t& minimum = m_minLtr[key];
    minimum = minimum == 0 ? value : std::min(minimum, value);
}

int AggrTelemSocLtrInstance::process(const pwr::SystemMetadata&, const hx_driver_msg* msg) {
    const char* tag = m_name.c_str();
    if (msg == nullptr) return 0;
    if (msg->payloadLength == 0 || m_counterNames.empty()) return 1;
    // Integer division drops a partial last word: 17 bytes give 2 words, 15 give 1. The line-up
    // check must come before the loop, where the word, m_endpoints and m_counterNames share the
    // index i.
    const size_t count = msg->payloadLength / 8;
    if (!aggr_telem::payloadLinesUp(m_name, count, m_counterNames.size(), m_endpoints.size())) return 1;
    if (m_metric == nullptr) return 1;
    for (size_t i = 0; i < count; ++i) {
        const uint64_t word = kit::payloadWord(*msg, i);
        const _hx_aggregator_info& endpoint = *m_endpoints[i];
        const auto fields = m_counterFields.find(m_counterNames[i]);
        if (fields == m_counterFields.end()) {
            PW_LOG_TAG(tag, PW_LOG_WARNING, "WARNING: Couldn't find an IP name for counter %s\n",
                       m_counterNames[i].c_str());
            return 1;
        }
        // An endpoint that cannot be placed was told once; the other endpoints' counters go on.
        if (m_leftOut.contains(endpoint.endpointId)) continue;
        const bool endpointReset = m_devResets.includes(msg->tsc, endpoint.endpointId);
        for (const pwr::CounterField& field : fields->second) {
            auto& elements = m_elements[endpoint.endpointId];
            // An endpoint that has just been left out ends only its own field loop; any other
            // failure stops the sample.
            if (elements.find(field.name) == elements.end() &&
                initDataElements_i(endpoint.guid, endpoint.endpointId, endpoint.pciLocation) != 0) {
                if (m_leftOut.contains(endpoint.endpointId)) break;
                return 1;
            }
            pwr::DataElement* element = m_elements[endpoint.endpointId][field.name].get();
            if (element == nullptr) return 1;
            const uint64_t raw = pwr::extractBitRangeValue(word, field.msb, field.lsb);
            const auto scale = m_scaleFactors.find(field.name);
            const double scaled = static_cast<double>(raw) * (scale == m_scaleFactors.end() ? 1.0 : scale->second);
            // Converting a double of 2^64 or more to uint64_t is undefined, and this literal
            // rounds to exactly 2^64, so such results become c_noLtr. Below that the fraction is
            // cut: raw 3 with scale 0.5 is 1.5 and becomes 1.
            const uint64_t value = scaled >= 18446744073709551615.0 ? c_noLtr
                                   : scaled > 0.0                  ? static_cast<uint64_t>(scaled)
                                                                   : 0;
            if (endpointReset) {
                PW_LOG_TAG(tag, PW_LOG_WARNING, "WARNING: %s: PMT reset detected, skipping sample at TSC %llu!\n",
                           tag, static_cast<unsigned long long>(msg->tsc));
                continue;
            }
            // The test sees the scaled value: raw 0xFFFF with scale 0.5 is 32767 and counts as a
            // latency, while raw 1 is cut to 0 and does not.
            const bool noLtr = value == 0 || value == 0xFFFF || value == c_noLtr;
            const std::string text = noLtr ? "No LTR" : convertLTRCounterToStr(field.name, value);
            calculateMinMaxLTR(element->getEntity()->getQualifiedName(), noLtr ? c_noLtr : value);
            m_producedData = true;
            if (element->setValue(text) != 0) {
                PW_LOG_TAG(tag, PW_LOG_WARNING, "WARNING: PMT ltr plugin couldn't set value for Data Element at TSC %llu!\n",
                           static_cast<unsigned long long>(msg->tsc));
                return 1;
            }
            if (m_metric->setData(msg->tsc, *element, 0) != 0) {
                PW_LOG_TAG(tag, PW_LOG_WARNING,
                           "WARNING: PMT ltr plugin couldn't set data for Summary Container at TSC %llu!\n",
                           static_cast<unsigned long long>(msg->tsc));
                return 1;
            }
        }
    }
    return 0;
}

// A die's number is the order in which its endpoint first appears among the thresholds, not its
// id: endpoints 9, 4, 9 give CDIE-0, CDIE-1, CDIE-0. Other features show only the state, X as
// "PX".
void AggrTelemSocLtrInstance::printThresholdReport() {
    if (m_ltrThresholds.empty() || m_metric == nullptr) return;
    pwr::TableMessage table(m_thresholdTitle, nullptr);
    table.addField("State", pwr::DataType::STRING, false);
    table.addField("Threshold (us)", pwr::DataType::STRING, false);
    table.createTable();
    m_metric->addStaticTableRowInfo(&table);
    std::vector<uint16_t> endpoints;
    for (const LTRThreshold& threshold : m_ltrThresholds) {
        std::string state = "P" + threshold.name;
        if (m_name == "cdie-ltr") {
            auto at = std::find(endpoints.begin(), endpoints.end(), threshold.endpoint);
            if (at == endpoints.end()) at = endpoints.insert(endpoints.end(), threshold.endpoint);
            const std::string die = "CDIE-" + std::to_string(at - endpoints.begin()) + "/";
            // "C6p1" is the state C6.1: the first two parts between the "p"s; a name with fewer shows as it is.
            const pwr::Tokenizer tokens(threshold.name, "p");
            const std::vector<std::string>& parts = tokens.get_all_tokens();
            state = die + (parts.size() >= 2 ? parts[0] + "." + parts[1] : threshold.name);
        }
        table.setFieldValue(0, state);
        table.setFieldValue(1, std::to_string(threshold.value));
        m_metric->addStaticTableRowInfo(&table);
    }
}

void AggrTelemSocLtrInstance::printMinMaxReport() {
    if (m_metric == nullptr) return;
    pwr::TableMessage table(m_minMaxTitle, nullptr);
    table.addField("Component Name", pwr::DataType::STRING, false);
    table.addField("Min LTR(ns)", pwr::DataType::STRING, false);
    table.addField("Max LTR(ns)", pwr::DataType::STRING, false);
    table.createTable();
    m_metric->addStaticTableRowInfo(&table);
    // Endpoints with equal qualified names push them more than once; sorting brings the repeats
    // together for std::unique and also fixes the row order.
    std::sort(m_fieldNames.begin(), m_fieldNames.end());
    m_fieldNames.erase(std::unique(m_fieldNames.begin(), m_fieldNames.end()), m_fieldNames.end());
    for (const std::string& name : m_fieldNames) {
        const std::string field = fieldOf(name);
        const auto minimum = m_minLtr.find(name);
        const auto maximum = m_maxLtr.find(name);
        table.setFieldValue(0, name);
        // A field without a recorded value, for instance because its samples fell on resets, is
        // passed as 0 and shows "No LTR".
        table.setFieldValue(1, convertLTRCounterToStr(field, minimum == m_minLtr.end() ? 0 : minimum->second));
        table.setFieldValue(2, convertLTRCounterToStr(field, maximum == m_maxLtr.end() ? 0 : maximum->second));
        m_metric->addStaticTableRowInfo(&table);
    }
}

// The tables are attached first and finalize comes last. Without a recorded value not even the
// thresholds are printed; a "No LTR" sample counts as a value.
int AggrTelemSocLtrInstance::finalizeReports() {
    if (!m_producedData) return reportNotEnoughSamples(m_name);
    printThresholdReport();
    if (!m_minMaxTitle.empty()) printMinMaxReport();
    if (m_metric == nullptr || m_metric->isEmpty()) return 0;
    if (m_metric->finalize() != 0) {
        PW_LOG_TAG(m_name.c_str(), PW_LOG_WARNING, "WARNING: SOC LTR metric plugin could not finalize the Container\n");
        return 1;
    }
    return 0;
}

// Only notes the reset. process looks it up by the sample's TSC and endpoint, so it must be
// recorded before that sample is processed.
uint8_t AggrTelemSocLtrInstance::pmtDevReset(uint32_t endpointId, uint64_t tsc, const pwr::SystemMetadata&) {
    m_devResets.record(endpointId, tsc);
    return 0;
}

// The instance's initReports and finalizeReports return nonzero on failure, while both of its
// reset hooks return 0 on every path. Check the folds chosen here when changing those results.
AggrTelemFramePolicy socLtrFramePolicy() {
    AggrTelemFramePolicy policy{"b7b20127-024d-4f88-ad65-e67019108134", c_aggrTelemSocLTRTag, "AggrTelemSocLtr"};
    policy.refusal = AggrTelemFramePolicy::Refusal::Kept;
    policy.initReports = AggrTelemFramePolicy::Fold::Nonzero;
    policy.finalizeReports = AggrTelemFramePolicy::Fold::Nonzero;
    policy.resets = AggrTelemFramePolicy::Fold::Zero;
    policy.deviceResets = AggrTelemFramePolicy::Fold::Zero;
    policy.logMetadataWithoutRow = false;
    policy.logInitReportsErrors = false;
    return policy;
}

// The factory ignores the shared row and returns to the feature table for the columns that row
// lacks. at would throw for an unknown id, but the ids in frameRows come from the same table.
AggrTelemSocLtr::AggrTelemSocLtr()
    : AggrTelemFrame(socLtrFramePolicy(), frameRows(),
                     [](uint32_t pluginId, uint32_t metricId, const AggrTelemFeatureRow&) {
                         const FeatureSocLTRInfo& r = c_featureSocLTRInfo.at(metricId);
                         return std::make_unique<AggrTelemSocLtrInstance>(pluginId, metricId, r.name, r.title,
                                                                          r.thresholdTitle, r.minMaxTitle,
                                                                          r.histogram);
                     }) {}
