// The debug-table instance's model: configuration values become stored metric
// metadata (with the S0ix requirement words and blocking-device mappings read at
// once), and stored metric and message metadata declare the counters, their
// classes, column entries, kinds, bit ranges, labels and endpoints.
#include <algorithm>

#include "aggr_telem/aggr_telem_dbg.h"
#include "base/log.h"
#include "data/attribute.h"
#include "data/conversions.h"
#include "kit/text.h"
#include "pmt/aggr_telem_operation.h"
#include "system/keyvalue_metadata.h"
#include "system/message_metadata.h"
#include "system/system_metadata.h"
#include "utils/pmt_helpers.h"
#include "utils/text_utils.h"

using pwr::PW_LOG_WARNING;

namespace {

// These two texts are the values a counter's counterType takes once a message has named it; before
// that it is empty. The report code compares against its own copy of the residency text, so both
// copies must change together.
const char* const c_residencyTag = "RESIDENCY";
const char* const c_countTag = "COUNT";

// The default reader behind readBits_i. The bit range is taken only after a successful read, so on
// failure the caller's range stays as it was.
int readWholeCounter(const std::string& platform, const std::string& container, uint64_t& value,
                     std::string& bitRange) {
    pwr::AggrTelemImmediate reader(platform, container, "");
    if (reader.read(value) != 0) return 1;
    bitRange = reader.getCounterMetadata().bitRange;
    return 0;
}

// Holds the one reader shared by all instances. It is returned as a mutable reference so that
// setImmediateReader can replace it, and the static inside the function makes sure it is set up
// before its first use.
DbgImmediateReader& immediateReader() {
    static DbgImmediateReader reader = readWholeCounter;
    return reader;
}

}  // namespace

namespace telemdbg {

// Each number packs a device in its low 5 bits and a mask of functions in the next 8. For 229 the
// low bits give 5 and 229 >> 5 gives 7, so functions 0, 1 and 2 are set and the piece reads
// "M:5.[0/1/2] ". Higher bits are ignored, and an empty mask prints empty brackets.
std::string formatBdf(const std::string& text) {
    std::string out;
    for (const std::string& piece : kit::split(text, ",")) {
        const auto value = pwr::extractNumber<unsigned int>(piece, false);
        const unsigned functions = (value >> 5) & 0xFFu;
        out += "M:" + std::to_string(value & 0x1Fu) + ".[";
        bool first = true;
        for (unsigned bit = 0; bit < 8; ++bit) {
            if ((functions & (1u << bit)) == 0) continue;
            out += (first ? "" : "/") + std::to_string(bit);
            first = false;
        }
        out += "] ";
    }
    return out;
}

}  // namespace telemdbg

// An empty function restores the platform read, so a test can undo its replacement by passing
// nullptr. The change affects all instances, not just one.
void AggrTelemDbgInstance::setImmediateReader(DbgImmediateReader reader) {
    immediateReader() = reader ? std::move(reader) : DbgImmediateReader(readWholeCounter);
}

// Sorts the configuration values into three groups: the substate count, which is used here and not
// stored; the S0ix and BDF keys, whose values name counters that must be read now; and the rest,
// stored unchanged. Reading is put off until the loop ends because a requirement key may come
// before NUM-SUBSTATES.
int AggrTelemDbgInstance::initializeCollection(std::vector<pwr::InputMsg*>&, std::vector<pwr::Metadata*>& metadata,
                                               const MetricPlugin::KeyValues& initValues, const pwr::SystemMetadata&,
                                               const FeatureMetadata& feature) {
    auto record = std::make_unique<pwr::MetricMetadata>(m_pluginId, m_metricId);
    uint16_t substates = 0;
    std::vector<std::pair<std::string, std::string>> pending;
    for (const auto& [key, value] : initValues) {
        if (kit::contains(key, "NUM-SUBSTATES")) {
            substates = pwr::extractNumber<unsigned short>(value, false);
        } else if (kit::contains(key, "COLUMN-ENTRY:S0i2.X-REQ") || kit::contains(key, "COLUMN-ENTRY:BDF")) {
            pending.emplace_back(key, value);
        } else {
            record->addValue(key, value);
        }
    }
    // The result is ignored on purpose of the interface: a counter that cannot be read costs its
    // own entry, not the collection. The values read go into a record of their own, which lands in
    // the list ahead of the plain one.
    if (!pending.empty()) processS0ixInitValues_i(feature.platformName, substates, pending, metadata);
    // The unique_ptr owns the record while it is being filled, so an exception before this point
    // frees it. From here the raw pointer in the metadata list is the only handle to it.
    metadata.push_back(record.release());
    return 0;
}

// A key whose read fails is simply not added to the record. When its column has a header,
// resolveColumnAttributes_i later shows "N/A" for that counter.
int AggrTelemDbgInstance::processS0ixInitValues_i(const std::string& platform, uint16_t substates,
                                                  const std::vector<std::pair<std::string, std::string>>& pending,
                                                  std::vector<pwr::Metadata*>& metadata) {
    auto record = std::make_unique<pwr::MetricMetadata>(m_pluginId, m_metricId);
    for (const auto& [key, value] : pending) {
        if (kit::contains(key, "COLUMN-ENTRY:S0i2.X-REQ")) {
            readLPMRequirements_i(platform, substates, key, value, *record);
        } else {
            readBDFMapping_i(platform, key, value, *record);
        }
    }
    metadata.push_back(record.release());
    return 0;
}

// The bits of a whole counter that its bit range selects; 1 (with a warning) when the
// counter cannot be read or its range is not two numbers joined by ":".
int AggrTelemDbgInstance::readBits_i(const std::string& platform, const std::string& container, const char* purpose,
                                     uint32_t& bits) {
    // The output is written only on success, so callers must check the result before using bits.
    const char* tag = m_name.c_str();
    uint64_t value = 0;
    std::string range;
    if (immediateReader()(platform, container, value, range) != 0) {
        PW_LOG_TAG(tag, PW_LOG_WARNING, "WARNING: %s: Couldn't read container for %s: %s\n", tag, purpose,
                   container.c_str());
        return 1;
    }
    // Checked before the two ends are extracted, since the calls below expect a range of two
    // numbers.
    if (!pwr::isMaskValid(range, ":")) {
        PW_LOG_TAG(tag, PW_LOG_WARNING, "WARNING: %s: malformed bitmask for %s: %s\n", tag, purpose, range.c_str());
        return 1;
    }
    // The result is narrowed to 32 bits, so of a wider range only the low 32 bits reach the
    // caller.
    bits = static_cast<uint32_t>(pwr::extractBitRangeValue(value, static_cast<uint8_t>(pwr::retrieveMsbFromMask(range)),
                                                           static_cast<uint8_t>(pwr::retrieveLsbFromMask(range))));
    return 0;
}

// Turns one requirement word into one column entry per substate, bit i answering for substate i.
// With the word 5 and three substates, S0i2.0 becomes "Yes", S0i2.1 "No" and S0i2.2 "Yes". Zero
// substates add nothing.
int AggrTelemDbgInstance::readLPMRequirements_i(const std::string& platform, uint16_t substates,
                                                const std::string& key, const std::string& container,
                                                pwr::MetricMetadata& record) {
    uint32_t word = 0;
    if (readBits_i(platform, container, "LPM req", word) != 0) return 1;
    // Points at the "X", five characters into "S0i2.X". The caller has already checked that the
    // key contains this text, which the addition relies on.
    const size_t at = key.find("S0i2.X") + 5;
    for (uint16_t i = 0; i < substates; ++i) {
        // Starts from the original key each time, so the offset stays right even when a number has
        // two digits, as in "S0i2.10-REQ".
        std::string substateKey = key;
        substateKey.replace(at, 1, pwr::toString<unsigned short>(i));
        // The remainder keeps the shift below the width of the word, as a shift by 32 or more
        // would be undefined.
        record.addValue(substateKey, (word >> (i % 32)) & 1u ? "Yes" : "No");
    }
    return 0;
}

int AggrTelemDbgInstance::readBDFMapping_i(const std::string& platform, const std::string& key,
                                           const std::string& containers, pwr::MetricMetadata& record) {
    // Stores the raw numbers, each followed by a comma, such as "299,64,". They are turned into
    // readable text only when parseCounterMetadata_i passes them to formatBdf.
    std::string result;
    for (const std::string& container : kit::split(containers, ",")) {
        uint32_t bits = 0;
        // All or nothing: one unreadable counter drops the whole key, so a partial list of devices
        // is not stored as if it were complete.
        if (readBits_i(platform, container, "BDF mapping", bits) != 0) return 1;
        result += pwr::to_string<unsigned int>(bits) + ",";
    }
    record.addValue(key, result);
    return 0;
}

// Routes a stored record by its type. The cast is checked as well, so a record whose type and
// class disagree is refused instead of being read wrongly. Other types return 1 without a warning.
int AggrTelemDbgInstance::processMetadata(const pwr::SystemMetadata& system, const pwr::Metadata* metadata) {
    const char* tag = m_name.c_str();
    if (metadata == nullptr) {
        PW_LOG_TAG(tag, PW_LOG_WARNING, "WARNING: %s: metadata is NULL\n", tag);
        return 1;
    }
    if (metadata->getType() == pwr::METADATA_METRIC) {
        const auto* record = dynamic_cast<const pwr::MetricMetadata*>(metadata);
        if (record == nullptr || processMetricMetadata_i(*record) != 0) {
            PW_LOG_TAG(tag, PW_LOG_WARNING, "WARNING: Unable to process metric metadata\n");
            return 1;
        }
        return 0;
    }
    if (metadata->getType() == pwr::METADATA_MSG) {
        const auto* record = dynamic_cast<const pwr::MsgMetadata*>(metadata);
        if (record == nullptr || processMsgMetadata_i(system, *record) != 0) {
            PW_LOG_TAG(tag, PW_LOG_WARNING, "WARNING: Unable to process message metadata\n");
            return 1;
        }
        return 0;
    }
    return 1;
}

// Takes what initializeCollection stored. A key that cannot be parsed is logged and skipped while
// the remaining keys are still read, so the method returns 0 even then.
int AggrTelemDbgInstance::processMetricMetadata_i(const pwr::MetricMetadata& record) {
    const char* tag = m_name.c_str();
    for (const auto& [key, value] : record.getValues()) {
        if (kit::contains(key, "SCALE-FACTOR")) {
            // Kept as declared for now; initReports turns it into the factor for clock ticks.
            m_residencyScale = pwr::extractNumber<double>(value, false);
        } else if (kit::contains(key, "COLUMN-HEADER-ATTRIBUTE")) {
            m_columnHeaderAttributes[extractColumnHeaderAttributeTag_i(key)] =
                pwr::Attribute::create(value, nullptr, static_cast<pwr::AttributeType>(0));
        } else if (parseCounterMetadata_i(key, value) != 0) {
            PW_LOG_TAG(tag, PW_LOG_WARNING, "WARNING: %s: unable to parse counter metadata: %s\n", tag, key.c_str());
        }
    }
    return 0;
}

// The number after "COUNTER" in the middle part of "<free>_COUNTER<n>[-<x>]_<field>";
// -1 when the text has another shape or no number follows "COUNTER".
int AggrTelemDbgInstance::extractCounterNumber_i(const std::string& text) const {
    // For "A_COUNTER12-B_DESCRIPTION" the three parts yield the middle "COUNTER12-B", its first
    // piece "COUNTER12", and from that 12. Field names must use hyphens, since another underscore
    // would make four parts and the key would be refused.
    const std::vector<std::string> parts = kit::split(text, "_");
    if (parts.size() != 3) return -1;
    const std::vector<std::string> pieces = kit::split(parts[1], "-");
    if (pieces.empty() || pieces.size() > 2) return -1;
    const size_t at = pieces[0].find("COUNTER");
    if (at == std::string::npos) return -1;
    // Skips the seven letters of "COUNTER". When nothing follows, substr gives an empty text,
    // which the next check refuses.
    const std::string number = pieces[0].substr(at + 7);
    if (number.empty() || !pwr::isNumber(number)) return -1;
    return pwr::extractNumber<int>(number, false);
}

// Uses the same three-part shape as extractCounterNumber_i and returns an empty text for other
// shapes, which parseCounterMetadata_i treats as a failure.
std::string AggrTelemDbgInstance::extractCounterMetadataField_i(const std::string& key) const {
    const std::vector<std::string> parts = kit::split(key, "_");
    return parts.size() == 3 ? parts[2] : std::string();
}

// "COLUMN-ENTRY:BDF" gives "BDF". A second colon makes three parts, so a tag cannot itself contain
// one.
std::string AggrTelemDbgInstance::extractColumnEntryTag_i(const std::string& field) const {
    const std::vector<std::string> parts = kit::split(field, ":");
    if (parts.size() == 2) return parts[1];
    PW_LOG_TAG(m_name.c_str(), PW_LOG_WARNING, "WARNING: %s: malformed column attribute definition: %s\n",
               m_name.c_str(), field.c_str());
    return "";
}

// The tag is the part after the second underscore, and it must match the text
// extractColumnEntryTag_i takes from behind the colon exactly, or the entry finds no header when
// reports are built.
std::string AggrTelemDbgInstance::extractColumnHeaderAttributeTag_i(const std::string& key) const {
    const std::vector<std::string> parts = kit::split(key, "_");
    if (parts.size() == 3) return parts[2];
    PW_LOG_TAG(m_name.c_str(), PW_LOG_WARNING, "WARNING: %s: malformed column attribute definition: %s\n",
               m_name.c_str(), key.c_str());
    return "";
}

int AggrTelemDbgInstance::parseCounterMetadata_i(const std::string& key, const std::string& value) {
    const int number = extractCounterNumber_i(key);
    const std::string field = extractCounterMetadataField_i(key);
    // Both checks come before the table is touched, so a malformed key leaves no empty counter
    // behind.
    if (number == -1 || field.empty()) return 1;
    // The first mention of a number creates its counter, be it here or in processMsgMetadata_i.
    // Metric and message metadata can therefore arrive in either order and complete the same
    // object.
    auto& counter = m_counterTable[number];
    if (!counter) counter = std::make_shared<DbgCounter>();
    if (kit::contains(field, "DESCRIPTION")) {
        counter->description = value;
        // One description is enough to switch the attribute on for the whole feature; counters
        // without one then report an empty text.
        m_hasDescriptions = true;
    } else if (kit::contains(field, "COLUMN-ENTRY")) {
        counter->columnEntries[extractColumnEntryTag_i(field)] =
            kit::contains(field, "BDF") ? telemdbg::formatBdf(value) : value;
    } else if (kit::contains(field, "COUNTER-CLASS")) {
        // A message that named the counter before its class was known recorded it in the
        // empty class; the class it is given now is recorded as well.
        const bool classPending = counter->counterClass.empty() && !counter->counterType.empty();
        // Must follow the classPending test, which looks at the class as it was before this
        // assignment.
        counter->counterClass = value;
        // Without a pending message nothing is filed here; processMsgMetadata_i then does it with
        // the class already known.
        if (classPending) populateMetricContainerMetadata_i(number, counter);
    }
    return 0;
}

// Anything but the residency text selects the count kind, an empty type included, so callers must
// make sure the type is known. classesOf_i has to make the same choice, or a counter and its class
// would end up in different kinds.
DbgMetric& AggrTelemDbgInstance::kindOf_i(const std::string& counterType) {
    return counterType == c_residencyTag ? m_residencyMetric : m_countMetric;
}

std::vector<std::string>& AggrTelemDbgInstance::classesOf_i(const std::string& counterType) {
    return counterType == c_residencyTag ? m_residencyClasses : m_countClasses;
}

// Files a counter under its kind and notes its class. Calling it again with the same number and
// class changes nothing.
int AggrTelemDbgInstance::populateMetricContainerMetadata_i(int number, const std::shared_ptr<DbgCounter>& counter) {
    // A counter no message has named yet has no type and is left for later.
    if (counter->counterType != c_residencyTag && counter->counterType != c_countTag) return 0;
    // Both maps share one object, so a label or bit range set after this call is visible through
    // the kind too.
    kindOf_i(counter->counterType).counters[number] = counter;
    auto& classes = classesOf_i(counter->counterType);
    // The search keeps each class once while preserving the order of first appearance, which is
    // also the order in which the metrics are created.
    if (std::find(classes.begin(), classes.end(), counter->counterClass) == classes.end()) {
        classes.push_back(counter->counterClass);
    }
    return 0;
}

// The counters of a residency (message id 0) or count message. The whole record is checked
// before any of it is taken, so that a refused record leaves no counter behind whose kind
// would then read samples with a different layout.
int AggrTelemDbgInstance::processMsgMetadata_i(const pwr::SystemMetadata& system, const pwr::MsgMetadata& record) {
    const char* tag = m_name.c_str();
    if (record.getOperations().empty()) {
        PW_LOG_TAG(tag, PW_LOG_WARNING, "WARNING: %s: empty operationMetadataList!\n", tag);
        return 1;
    }
    // Holds what one operation declares until the whole record has passed. If the second of two
    // operations is malformed, the first has not reached m_counterTable either.
    struct Declared {
        int number;
        std::string label;
        std::string bitRange;
        std::vector<std::pair<uint16_t, uint32_t>> endpoints;
    };
    std::vector<Declared> declared;
    for (const auto& operation : record.getOperations()) {
        const std::string& name = operation->getName();
        Declared counter{extractCounterNumber_i(name), "", "", {}};
        if (counter.number < 0) {
            PW_LOG_TAG(tag, PW_LOG_WARNING,
                       "WARNING: %s: %s names no counter number; malformed operation metadata\n", tag, name.c_str());
            return 1;
        }
        std::string entity;
        std::string descriptor;
        for (const auto& [key, value] : operation->getValues()) {
            if (kit::contains(key, "BIT-RANGE")) {
                counter.bitRange = value;
            } else if (key == "DESCRIPTOR") {
                descriptor = value;
            } else if (key == "ENTITY") {
                entity = value;
            } else if (kit::contains(key, "ENDPOINT-ID")) {
                const auto id = pwr::extractNumber<unsigned short>(value, false);
                const auto endpoint = system.pmtEndpoints.find(id);
                // An id the system does not list is passed over quietly; the counter keeps its
                // other endpoints.
                if (endpoint == system.pmtEndpoints.end()) continue;
                const uint32_t guid = endpoint->second.guid;  // a packed field: copied, not bound
                counter.endpoints.emplace_back(id, guid);
            }
        }
        // Built after the loop over the values because it needs both texts, and they may come in
        // either order.
        counter.label = pwr::makeCounterLabel(entity, descriptor);
        if (counter.label.empty()) {
            PW_LOG_TAG(tag, PW_LOG_WARNING,
                       "WARNING: %s: %s declares no ENTITY or DESCRIPTOR; malformed operation metadata\n", tag,
                       name.c_str());
            return 1;
        }
        declared.push_back(std::move(counter));
    }
    const std::string counterType = record.getMsgID() == 0 ? c_residencyTag : c_countTag;
    DbgMetric& kind = kindOf_i(counterType);
    // From here on nothing is refused, so the counters, their kind and its endpoints change
    // together.
    for (Declared& entry : declared) {
        auto& counter = m_counterTable[entry.number];
        if (!counter) counter = std::make_shared<DbgCounter>();
        // Must be set before the next call, which picks the kind and the class list by this type.
        counter->counterType = counterType;
        populateMetricContainerMetadata_i(entry.number, counter);
        counter->bitRange = entry.bitRange;
        counter->label = entry.label;
        for (const auto& endpoint : entry.endpoints) {
            // Compares ids only, so an endpoint named by several counters is listed once with the
            // GUID first seen. If one counter names 3 and 5 and the next 5 and 3, the list stays
            // 3, 5.
            const bool known = std::any_of(kind.endpoints.begin(), kind.endpoints.end(),
                                           [&](const auto& e) { return e.first == endpoint.first; });
            if (!known) kind.endpoints.push_back(endpoint);
        }
    }
    return 0;
}
