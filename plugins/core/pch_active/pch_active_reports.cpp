// Reporting side of the chipset IP-active worker: metadata into messages,
// components and table settings; report set-up into tables and streams; each
// record decoded component by component into the streams.
#include <algorithm>
#include <cctype>
#include <cstring>

#include "base/log.h"
#include "data/conversions.h"
#include "entity/entity_handle.h"
#include "kit/text.h"
#include "pch_active/pch_active_instance.h"
#include "pch_active/pch_active_text.h"
#include "pch_active/pch_out_streams.h"
#include "pch_active/pch_out_tables.h"
#include "system/keyvalue_metadata.h"
#include "system/message_metadata.h"
#include "system/system_metadata.h"

using pwr::PW_LOG_WARNING;

namespace {

// More lanes than any chipset has: a larger count in the metadata is refused.
constexpr uint64_t c_maxModphyLanes = 1024;

// Only components of messages with these names receive streams, and createStreams_i visits them in
// this order. The names must match those given to the messages at set-up.
const char* const c_messageNames[] = {"PCH-SLPS0", "PCH-ACTIVE", "PCH-MODPHY"};

std::string lowerCase(std::string text) {
    // std::tolower is undefined for negative values other than EOF, so each character goes through
    // unsigned char first.
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

// Properties are compared as text, so a method number has to be written in the same decimal form
// here as where PROPERTY_METHOD is set.
PropertyPair methodPair(int method) { return Property::createPair(PROPERTY_METHOD, std::to_string(method)); }

// Attributes that describe how a raw word is decoded. METHOD and DESCRIPTION are absent because
// processMetricMetadata stores them as component properties instead.
const std::map<std::string, int> c_metaAttributes = {
    {"START-BIT", META_START_BIT},
    {"MASK", META_MASK},
    {"SCALE", META_SCALE},
    {"BYTE-SWAP", META_BYTE_SWAP},
    {"AGGREGATED-LANES", META_AGGREGATED_LANES},
};

// What a difference stream takes of a component's decoding information: the
// texts HWMetaInfo::get gives, read again, so the scale reaches the stream with
// the six significant digits of its text while the component decodes with the
// full one.
struct StreamLayout {
    uint32_t aggregatedLanes;
    uint64_t mask;
    double scale;
};

StreamLayout streamLayoutOf(const HWMetaInfo& meta) {
    return {pwr::extractNumber<uint32_t>(meta.get(META_AGGREGATED_LANES), false),
            pwr::extractNumber<uint64_t>(meta.get(META_MASK), false),
            pwr::extractNumber<double>(meta.get(META_SCALE), false)};
}

}  // namespace

// Message metadata and metric metadata both refer to components by name, and either may mention
// one first. Creating on demand makes the order of the two irrelevant, and both end up filling the
// same object. The store owns it, so the pointer is borrowed.
PCHComponent* PCHActiveInstance::componentNamed_i(const std::string& name) {
    Unit* found = m_components.getOne(Property::createPair(PROPERTY_NAME, name));
    if (auto* component = dynamic_cast<PCHComponent*>(found)) {
        return component;
    }
    return m_components.add(std::make_unique<PCHComponent>(name, std::make_unique<UnitProperty>()));
}

// Sorts metadata by type. Null, empty or wrongly typed metric and message metadata gives 1, while
// types this worker has no use for are accepted with 0.
int PCHActiveInstance::processMetadata(const pwr::SystemMetadata&, const pwr::Metadata* metadata) {
    if (metadata == nullptr) {
        return 1;
    }
    const char* tag = m_name.c_str();
    if (metadata->getType() == pwr::METADATA_METRIC) {
        const auto* metric = dynamic_cast<const pwr::MetricMetadata*>(metadata);
        if (metric == nullptr) {
            PW_LOG_TAG(tag, PW_LOG_WARNING, "WARNING: Unable to retrieve metadata\n");
            return 1;
        }
        if (metric->getValues().empty()) {
            PW_LOG_TAG(tag, PW_LOG_WARNING, "WARNING: Empty metric metadata\n");
            return 1;
        }
        return processMetricMetadata(metric) != 0 ? 1 : 0;
    }
    if (metadata->getType() == pwr::METADATA_MSG) {
        const auto* message = dynamic_cast<const pwr::MsgMetadata*>(metadata);
        if (message == nullptr) {
            PW_LOG_TAG(tag, PW_LOG_WARNING, "WARNING: Unable to retrieve metadata\n");
            return 1;
        }
        if (message->getOperations().empty()) {
            PW_LOG_TAG(tag, PW_LOG_WARNING, "WARNING: Empty message metadata\n");
            return 1;
        }
        return processMsgMetadata(message) != 0 ? 1 : 0;
    }
    return 0;
}

// Rebuilds a message from its operations. The order of the operations becomes the order of the
// components, and process relies on it to match component i with the i-th word of the payload.
int PCHActiveInstance::processMsgMetadata(const pwr::MsgMetadata* metadata) {
    auto message = std::make_unique<PCHMessage>(metadata->getMsgName(), static_cast<uint32_t>(metadata->getMsgID()),
                                                std::make_unique<UnitProperty>());
    for (const auto& operation : metadata->getOperations()) {
        PCHComponent* component = componentNamed_i(operation->getName());
        component->setProperty(PROPERTY_ADDRESS, operation->getMsgTag());
        // The message receives a pointer to a component held in m_components, so a counter listed
        // in two messages is one shared component.
        message->addComponent(component);
    }
    m_messages.insert(std::move(message));
    return 0;
}

// Picks the meaning of each pair from a marker inside its key. The branches are tried from top to
// bottom and the first match wins; keys without a known marker are skipped. A pair that cannot be
// used never fails the whole call, which returns 0 in every case.
int PCHActiveInstance::processMetricMetadata(const pwr::MetricMetadata* metadata) {
    const char* tag = m_name.c_str();
    for (const auto& [key, value] : metadata->getValues()) {
        if (kit::contains(key, "-METADATA")) {
            const std::vector<std::string> tokens = kit::split(pch_text::withoutFirst(key, "-METADATA"), "_");
            // Without the marker, the key has to give three parts, of which the second names the
            // component and the third the attribute. A component name containing "_" would give
            // more parts and the pair would be skipped.
            if (tokens.size() != 3) {
                continue;
            }
            PCHComponent* component = componentNamed_i(tokens[1]);
            const std::string& attribute = tokens[2];
            const auto meta = c_metaAttributes.find(attribute);
            if (meta != c_metaAttributes.end()) {
                if (!component->metaInfo().set(meta->second, value)) {
                    PW_LOG_TAG(tag, PW_LOG_WARNING, "WARNING: Ignoring %s = %s: the value is out of range\n",
                               key.c_str(), value.c_str());
                }
            } else if (attribute == "METHOD") {
                // An unknown method text leaves the METHOD property as it was. That property
                // decides which tables and streams a component gets, so the texts must agree with
                // s_methodStringsMap.
                const auto method = s_methodStringsMap.find(value);
                if (method != s_methodStringsMap.end()) {
                    component->setProperty(PROPERTY_METHOD, std::to_string(method->second));
                }
            } else if (attribute == "DESCRIPTION") {
                component->setProperty(PROPERTY_DESCRIPTION, value);
            }
        } else if (kit::contains(key, "-MAPPING")) {
            const std::vector<std::string> tokens = kit::split(pch_text::withoutFirst(key, "-MAPPING"), "_");
            // Three parts name a function by one number; four name a rate by a pair of numbers. A
            // key ending in "_2_1" with four parts fills the entry {2, 1}. A repeated key replaces
            // the earlier name.
            if (tokens.size() == 3) {
                m_modphyFunctionNames[kit::number<uint32_t>(tokens[2])] = value;
            } else if (tokens.size() == 4) {
                m_modphyRateNames[{kit::number<uint32_t>(tokens[2]), kit::number<uint32_t>(tokens[3])}] = value;
            }
        } else if (kit::contains(key, "-TABLE")) {
            const std::vector<std::string> tokens = kit::split(pch_text::withoutFirst(key, "-TABLE"), "_");
            if (tokens.size() >= 3 && tokens[2] == "DENOMINATOR") {
                // The second part becomes the table's name and the value its list of reference
                // counters: "A,B" gives the two names A and B.
                m_denominators[tokens[1]] = kit::split(value, ",");
            }
        } else if (kit::contains(key, "-LANE-NUMBER")) {
            const uint64_t lanes = kit::number<uint32_t>(value);
            // 1024 lanes are still accepted; 1025 is ignored and the count stored before, or the
            // initial 0, stays.
            if (lanes > c_maxModphyLanes) {
                PW_LOG_TAG(tag, PW_LOG_WARNING, "WARNING: Ignoring %s = %s: more than %llu lanes\n", key.c_str(),
                           value.c_str(), static_cast<unsigned long long>(c_maxModphyLanes));
                continue;
            }
            m_modphyLaneCount = lanes;
        } else if (kit::contains(key, "COUNT-OPTION")) {
            // The comparison is textual: only exactly "0" turns the option off.
            m_countAlways = value != "0";
        } else if (kit::contains(key, "ER-POLICY")) {
            const uint16_t policy = kit::number<uint16_t>(value);
            // Zero means that no counting policy was configured, and counting always has no
            // meaning then, so that option is cleared too. Both flags choose the notes printed by
            // createOutTables.
            m_countingPolicyConfigured = policy != 0;
            if (policy == 0) {
                m_countAlways = false;
            }
        }
    }
    return 0;
}

// Tells whether each reference counter in the list exists as a component. "none", in any letter
// case, needs no counter, and an empty list counts as complete.
bool PCHActiveInstance::hasDenominators(const std::vector<std::string>& names) const {
    for (const std::string& name : names) {
        if (lowerCase(name) == "none") {
            continue;
        }
        if (m_components.getOne(Property::createPair(PROPERTY_NAME, name)) == nullptr) {
            return false;
        }
    }
    return true;
}

// Creates tables from what the metadata delivered: a kind of table appears only if at least one
// component uses its method. All metadata must therefore have been processed before. The streams
// are added later by createStreams_i.
void PCHActiveInstance::createOutTables(WriterStream* stream) {
    if (m_components.count(methodPair(METHOD_DIFF)) != 0) {
        for (const auto& [key, names] : m_denominators) {
            // A table whose reference counters are not all present is left out entirely. With the
            // list A,B and only A among the components, no table is made.
            if (key == "PMC" || !hasDenominators(names)) {
                continue;
            }
            const bool pmc = key == "PMC+SLP-S0";
            // The key serves as the table's name, and other code depends on it: createStreams_i
            // looks up the denominators by this name, and initReports searches for "TSC".
            auto table = std::make_unique<DiffOutTable>(key, std::make_unique<UnitProperty>());
            table->setTableHeader(pmc ? m_title + " (as percentage of PMC Active plus SLP_S0 Time)" : m_title);
            table->appendNote("Activity counters that aggregate devices are prefixed by the number of devices.\n");
            table->appendNote(
                "For example: 8:USB2-AFE aggregates 8 devices; its activity is the average over the 8 devices, at "
                "most 100%.\n\n");
            if (!pmc) {
                table->appendNote(
                    "NOTE: This reports Residency (Percentage) using collection time (delta of first and last sample "
                    "timestamps) as the denominator.\n");
            } else if (m_countAlways || !m_countingPolicyConfigured) {
                table->appendNote(
                    "NOTE: This reports Residency (Percentage) using a more precise measure of active time (i.e. "
                    "counters SLP_S0 NOT + SLP_S0) as the denominator.\n");
            } else {
                table->appendNote(
                    "NOTE: This reports Residency (Percentage) as a percentage of time in PC10.  The PMC Active "
                    "counter incremented while in PC10 but not in SLP_S0.\n");
            }
            if (m_countingPolicyConfigured) {
                if (m_countAlways) {
                    table->appendNote(
                        "NOTE: The PCH Activity counters have been configured to increment if the IP is active "
                        "regardless of PCx state.");
                } else {
                    table->appendNote(
                        "NOTE: The PCH Activity counters have been configured to increment only if the IP is active "
                        "while the package is in PC10 (the default counting policy).\n");
                    table->appendNote("NOTE: Not Active does not imply Idle when configured to increment only in PC10.\n");
                }
            }
            table->setDescriptionFlag(true);
            table->setDescriptionAttribute(m_descriptionAttribute);
            table->setTags("ACTIVE-" + key, m_metricKey);
            table->setFieldNames("PCH IP Blocks", "IP Blocks State");
            // Three cases: PMC+SLP-S0 shows percentages only, TSC shows time only, and any other
            // denominator shows both.
            table->setTimelineTableType(pmc ? pwr::TimelinePercentage
                                            : (key == "TSC" ? pwr::TimelineTime : pwr::TimelineTimeAndPercentage));
            m_tables.insert(std::move(table));
        }
    }
    if (m_components.count(methodPair(METHOD_INSTANCE)) != 0) {
        auto table = std::make_unique<InstOutTable>("INSTANCE", std::make_unique<UnitProperty>());
        table->setTableHeader(m_title + " Not Power Gated Counts");
        table->setTags("NOT-POWER-GATED", m_metricKey);
        m_tables.insert(std::move(table));
    }
    if (m_components.count(methodPair(METHOD_STATIC)) != 0) {
        m_tables.insert(std::make_unique<ModphyOutTable>("ModPhy", stream, m_modphyFunctionNames, m_modphyRateNames,
                                                         std::make_unique<UnitProperty>(), m_modphyLaneCount, m_title));
    }
    if (m_components.count(methodPair(METHOD_SLPS0)) != 0) {
        auto table = std::make_unique<DiffOutTable>("SLP-S0", std::make_unique<UnitProperty>());
        // createStreams_i finds tables by METHOD. This value makes the SLPS0 pass pick the table
        // up, although it has the same class as the ordinary difference tables.
        table->setProperty(PROPERTY_METHOD, std::to_string(METHOD_SLPS0));
        table->setTableHeader(m_title);
        table->appendNote(
            "The residency reported below could under-report the actual SLP-S0 time when PMC clock throttling occurs.");
        table->setTags("SLP-S0", m_metricKey);
        table->setFieldNames("PCH SLP-S0", m_title + "s");
        m_tables.insert(std::move(table));
    }
}

// Connects the tables of one method with the components of that method. Each table gets its own
// stream for each matching component, so two denominator tables and three components give six
// streams. The component owns the stream and feeds it when a record is processed.
void PCHActiveInstance::createStreams_i(int method, const pwr::SystemMetadata& system) {
    pwr::EntityHandle* parent = pwr::EntityHandle::getSystemHandle();
    const PropertyPair wanted = methodPair(method);
    std::vector<Unit*> tables;
    m_tables.getAll(wanted, tables);
    for (Unit* unit : tables) {
        auto* table = dynamic_cast<OutTable*>(unit);
        for (const char* messageName : c_messageNames) {
            auto* message = dynamic_cast<PCHMessage*>(m_messages.getOne(Property::createPair(PROPERTY_NAME, messageName)));
            if (message == nullptr) {
                // A message that was not collected is no error; its components simply have no
                // streams.
                continue;
            }
            for (PCHComponent* component : message->getComponents(wanted)) {
                const StreamLayout layout = streamLayoutOf(component->metaInfo());
                if (method == METHOD_DIFF) {
                    auto stream = std::make_unique<DiffOutStream>(
                        dynamic_cast<DiffOutTable*>(table), parent, component->name(),
                        component->getProperty(PROPERTY_DESCRIPTION), std::vector<std::string>{"Active", "Not Active"},
                        layout.aggregatedLanes, layout.mask, layout.scale, system.clockFreqMHz);
                    // The behaviour object decides how the reference value is used: as the divisor
                    // here, and as the complement for the SLP-S0 streams below.
                    stream->setResidencyBehavior(std::make_unique<ResidencyUseRefAsDivisor>());
                    for (const std::string& name : m_denominators[table->name()]) {
                        if (lowerCase(name) == "none") {
                            continue;
                        }
                        if (auto* reference = dynamic_cast<PCHComponent*>(
                                m_components.getOne(Property::createPair(PROPERTY_NAME, name)))) {
                            // The stream observes its reference counter, so process can pass on
                            // that counter's value when it arrives. This has to happen before the
                            // std::move below, after which stream is null and get() would register
                            // nothing. The reference keeps only a raw pointer, so the component
                            // owning the stream must live as long as notifications are sent.
                            reference->addObserver(stream.get());
                        }
                    }
                    component->addOutStream(std::move(stream));
                } else if (method == METHOD_INSTANCE) {
                    component->addOutStream(
                        std::make_unique<InstOutStream>(dynamic_cast<InstOutTable*>(table), parent, component->name()));
                } else if (method == METHOD_STATIC) {
                    component->addOutStream(
                        std::make_unique<ModPhyOutStream>(dynamic_cast<ModphyOutTable*>(table), component->name()));
                } else if (method == METHOD_SLPS0) {
                    auto stream = std::make_unique<DiffOutStream>(
                        dynamic_cast<DiffOutTable*>(table), parent, "", "",
                        std::vector<std::string>{"Not in SLP-S0", "SLP-S0"}, layout.aggregatedLanes, layout.mask,
                        layout.scale, system.clockFreqMHz);
                    stream->setResidencyBehavior(std::make_unique<ResidencyUseRefAsComplement>());
                    component->addOutStream(std::move(stream));
                }
            }
        }
    }
}

// Prepares all output, in a fixed order: denominators, tables, streams, table initialisation, and
// finally the link from the ModPhy table to its reference. It needs the complete metadata and must
// run before the first record is processed.
int PCHActiveInstance::initReports(WriterStream* stream, const pwr::SystemMetadata& system) {
    const char* tag = m_name.c_str();
    if (m_denominators.empty()) {
        // Without configured denominators, residency is related to collection time. "NONE" asks
        // for no reference counter, so hasDenominators accepts the table.
        m_denominators["TSC"] = {"NONE"};
    }
    if (m_descriptionAttribute == nullptr) {
        m_descriptionAttribute = makeDescriptionAttribute();
    }
    createOutTables(stream);
    // Counts through the method numbers, so the METHOD_ values must be consecutive, with
    // METHOD_DIFF the lowest and METHOD_SLPS0 the highest. A method added outside that range would
    // get no streams.
    for (int method = METHOD_DIFF; method <= METHOD_SLPS0; ++method) {
        createStreams_i(method, system);
    }
    for (const auto& unit : m_tables) {
        auto* table = dynamic_cast<OutTable*>(unit.get());
        if (table == nullptr) {
            PW_LOG_TAG(tag, PW_LOG_WARNING, "WARNING: Unable to retrieve metadata\n");
            return 1;
        }
        // Runs after the streams have been created. The first table that fails ends the set-up,
        // and the tables after it stay uninitialised.
        if (table->initialize(system) != 0) {
            return 1;
        }
    }
    Unit* modphy = m_tables.getOne(Property::createPair(PROPERTY_NAME, "ModPhy"));
    if (modphy != nullptr) {
        auto* modphyTable = dynamic_cast<ModphyOutTable*>(modphy);
        if (modphyTable == nullptr) {
            PW_LOG_TAG(tag, PW_LOG_WARNING, "WARNING: NULL modphy table!\n");
            return 1;
        }
        // The ModPhy table takes its reference from the TSC table, so a ModPhy report without that
        // table fails. By this point the loop above has initialised both, before metric() is asked
        // for.
        auto* reference = dynamic_cast<OutTable*>(m_tables.getOne(Property::createPair(PROPERTY_NAME, "TSC")));
        if (reference == nullptr) {
            PW_LOG_TAG(tag, PW_LOG_WARNING, "WARNING: NULL TSC table!\n");
            return 1;
        }
        modphyTable->setReferenceMetric(reference->metric());
    }
    return 0;
}

// Decodes one record. The message id selects the message, and its components consume the payload
// one 32-bit word each, in metadata order. Returns 1 only for an unknown message id; null, reset
// and short records are dropped with 0.
int PCHActiveInstance::process(const pwr::SystemMetadata&, const hx_driver_msg* record) {
    if (record == nullptr) {
        return 0;
    }
    uint8_t mode = c_noReset;
    // A pending reset is matched by an equal timestamp and is cleared on use, before the message
    // is looked up.
    if (m_pendingResetTsc == record->tsc) {
        mode = m_pendingResetReason;
        m_pendingResetTsc = 0;
        m_pendingResetReason = c_noReset;
    }
    auto* message = dynamic_cast<PCHMessage*>(
        m_messages.getOne(Property::createPair(PROPERTY_MSGID, std::to_string(record->msgId))));
    if (message == nullptr) {
        return 1;
    }
    if (mode == Plugin::RESET_STATE_4 || mode == Plugin::RESET_STATE_5) {
        return 0;
    }
    const size_t words = message->componentCount();
    // Checked before any word is read, as the loop below would otherwise run past the payload.
    // Three components need 12 bytes, so a record of 8 is dropped whole, while a longer one is
    // accepted and its extra bytes are ignored. The warning appears once per instance, not once
    // per record.
    if (record->payloadLength < words * 4) {
        if (!m_shortRecordWarned) {
            m_shortRecordWarned = true;
            PW_LOG_TAG(m_name.c_str(), PW_LOG_WARNING,
                       "WARNING: Dropping %s records of %u bytes: %zu counters need %zu bytes\n",
                       message->name().c_str(), static_cast<unsigned>(record->payloadLength), words, words * 4);
        }
        return 0;
    }
    const uint8_t* payload = record->payload();
    for (size_t i = 0; i < words; ++i) {
        PCHComponent* component = message->getComponent(i);
        if (component == nullptr) {
            continue;
        }
        uint32_t raw = 0;
        // memcpy avoids assuming that the payload is aligned for 32-bit access. Component 2 takes
        // bytes 8 to 11.
        std::memcpy(&raw, payload + 4 * i, sizeof(raw));
        // The order matters: the decoded value is stored first, then the streams using this
        // component as their reference are notified, and only then are the component's own streams
        // flushed.
        component->setValue(component->metaInfo().interpret(raw));
        component->notifyObservers();
        // On a system state reset the streams are flushed through the reset path with the same
        // timestamp, instead of treating the value as an ordinary sample.
        if (mode == Plugin::RESET_SYSTEM_STATE) {
            component->flushReset(record->tsc);
        } else {
            component->flush(record->tsc);
        }
    }
    return 0;
}

// Ends the reports after the last record. Each table is finalised before it is cleaned up, so its
// results are written out while its data still exists.
int PCHActiveInstance::finalizeReports() {
    for (const auto& unit : m_tables) {
        auto* table = dynamic_cast<OutTable*>(unit.get());
        if (table == nullptr) {
            PW_LOG_TAG(m_name.c_str(), PW_LOG_WARNING, "WARNING: Unable to retrieve metadata\n");
            return 1;
        }
        table->finalize();
        table->cleanup();
    }
    return 0;
}
