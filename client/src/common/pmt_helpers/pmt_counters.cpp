// Counter names, labels and counter tables built from telemetry operation metadata.
#include <utility>

#include "base/log.h"
#include "data/conversions.h"
#include "entity/entity_handle.h"
#include "system/message_metadata.h"
#include "utils/pmt_helpers.h"
#include "utils/tokenizer.h"

namespace pwr {

namespace {

// Splits at the first slash only: "soc/ip3" gives "ip3" and "a/b/c" gives "b/c". Without a slash
// the result is empty.
std::string getSubEntity(const std::string& entity) {
    const size_t slash = entity.find('/');
    return slash == std::string::npos ? std::string() : entity.substr(slash + 1);
}

// Both parts are required, so a field with a sub-entity but no descriptor counts as a plain one.
bool reportsOnSubEntity(const CounterField& field) {
    return !field.subEntity.empty() && !field.descriptor.empty();
}

}  // namespace

// The result starts with the prefix itself and stops before the next terminator:
// "PKG_COUNTER3_RES" gives "COUNTER3". A terminator must follow, so a name ending in "COUNTER3"
// gives an empty string, as does one without the prefix.
std::string getCounterNameFromInitValue(const std::string& text, const std::string& terminator,
                                        const std::string& prefix) {
    const size_t start = text.find(prefix);
    if (start == std::string::npos) {
        return std::string();
    }
    const size_t end = text.find(terminator, start + 1);
    if (end == std::string::npos) {
        return std::string();
    }
    return text.substr(start, end - start);
}

// Takes the second token, as in "PLAT_PKGPWR_MSG" to "PKGPWR"; a tag with fewer than two tokens
// gives an empty string.
std::string getCounterNameFromMsgTag(const std::string& tag) {
    Tokenizer tokens(tag, "_");
    const auto& all = tokens.get_all_tokens();
    return all.size() >= 2 ? all[1] : std::string();
}

// Joins what is there: "soc/ip3" with "rd" gives "ip3:rd", "soc" with "rd" gives "rd", and
// "soc/ip3" alone gives "ip3". The part before the slash is dropped, so "soc" without a descriptor
// leaves the label empty.
std::string makeCounterLabel(const std::string& entity, const std::string& descriptor) {
    const std::string sub = getSubEntity(entity);
    if (!sub.empty() && !descriptor.empty()) {
        return sub + ":" + descriptor;
    }
    return sub.empty() ? descriptor : sub;
}

// Returns 0 when the counter is in the table afterwards and 1 when the operation is unusable. The
// table is written only after the name, label and bit range have passed, so a failed call leaves
// it unchanged. Null metadata is handled like a name without a counter.
int parseAggrTelemOperationMetadata(const std::string& tag, const OperationMetadata* metadata,
                                    CounterTable& counters) {
    const std::string counterName =
        metadata != nullptr ? getCounterNameFromInitValue(metadata->getName(), "_", "COUNTER") : std::string();
    if (counterName.empty()) {
        PW_LOG_TAG(tag.c_str(), PW_LOG_WARNING, "WARNING: %s: Unable to extract counter name from operation!\n",
                   tag.c_str());
        return 1;
    }
    // The first declaration of a counter wins. A later one is not even checked, so malformed
    // values in it go unreported and the call still succeeds.
    if (counters.count(counterName) != 0) {
        return 0;
    }
    CounterField declared;
    std::string bitRange;
    for (const auto& [key, value] : metadata->getValues()) {
        // A substring match, so "COUNTER-BIT-RANGE" counts as well. If several keys match, the
        // last one visited is used.
        if (key.find("BIT-RANGE") != std::string::npos) {
            bitRange = value;
        } else if (key == "ENTITY") {
            declared.entity = value;
        } else if (key == "DESCRIPTOR") {
            declared.descriptor = value;
        } else if (key == "DESCRIPTION") {
            declared.description = value;
        } else if (key == "DATA-FORMAT") {
            declared.dataFormat = value;
        } else if (key == "SCALE-FACTOR") {
            declared.scaleFactor = value;
        } else if (key == "DIVIDER") {
            declared.divider = value;
        }
    }
    // Built before the strings are moved out of declared below. An ENTITY without a slash and
    // without a DESCRIPTOR, such as "soc" alone, ends up in the warning here.
    const std::string label = makeCounterLabel(declared.entity, declared.descriptor);
    if (label.empty()) {
        PW_LOG_TAG(tag.c_str(), PW_LOG_WARNING,
                   "WARNING: %s: %s declares no ENTITY or DESCRIPTOR; malformed operation metadata\n", tag.c_str(),
                   counterName.c_str());
        return 1;
    }
    // The mask must be checked before it is split, because the two retrieve functions return 0 for
    // a malformed mask and the field would silently start or end at bit 0.
    if (bitRange.empty() || !isMaskValid(bitRange, ":")) {
        PW_LOG_TAG(tag.c_str(), PW_LOG_WARNING, "WARNING: %s: Malformed operation metadata!\n", tag.c_str());
        return 1;
    }
    CounterField field(label, static_cast<uint8_t>(retrieveMsbFromMask(bitRange)),
                       static_cast<uint8_t>(retrieveLsbFromMask(bitRange)));
    field.entity = std::move(declared.entity);
    // Reads field.entity, since declared.entity has just been moved from.
    field.subEntity = getSubEntity(field.entity);
    field.descriptor = std::move(declared.descriptor);
    field.description = std::move(declared.description);
    field.dataFormat = std::move(declared.dataFormat);
    field.scaleFactor = std::move(declared.scaleFactor);
    field.divider = std::move(declared.divider);
    counters[counterName].push_back(std::move(field));
    return 0;
}

// Returns true when the table holds both forms and must be refused. The whole table is scanned
// before deciding, as the first plain field may come before or after the first sub-entity one. An
// empty table, or one with a single form, passes.
bool rejectMixedSubEntityFields(const std::string& tag, const CounterTable& counters) {
    bool anySub = false;
    const CounterField* firstPlain = nullptr;
    for (const auto& entry : counters) {
        for (const CounterField& field : entry.second) {
            if (reportsOnSubEntity(field)) {
                anySub = true;
            } else if (firstPlain == nullptr) {
                firstPlain = &field;
            }
        }
    }
    if (!anySub || firstPlain == nullptr) {
        return false;
    }
    PW_LOG_TAG(tag.c_str(), PW_LOG_ERROR,
               "ERROR: %s: counter %s reports on no sub-entity while other counters do; a feature cannot mix the "
               "two forms\n",
               tag.c_str(), firstPlain->name.c_str());
    return true;
}

// Copies a counter's sub-entity fields into the table under their labels, such as "ip1:rd". Plain
// fields are left out, and an unknown counter name adds nothing.
void recordSubEntityFields(const std::string& counterName, const CounterTable& counters, FieldTable& fields) {
    const auto counter = counters.find(counterName);
    if (counter == counters.end()) {
        return;
    }
    for (const CounterField& field : counter->second) {
        if (reportsOnSubEntity(field)) {
            fields.emplace(field.name, field);
        }
    }
}

// Follows counterNames in order and takes the device from the first field that declares one.
// Counters missing from the table and fields without an entity are passed over, and conflicts are
// warned about without changing the choice.
std::string resolveFeatureEntity(const std::string& tag, const std::string& defaultEntity,
                                 const std::vector<std::string>& counterNames, const CounterTable& counters) {
    std::string device;
    for (const std::string& counterName : counterNames) {
        const auto counter = counters.find(counterName);
        if (counter == counters.end()) {
            continue;
        }
        for (const CounterField& field : counter->second) {
            if (field.entity.empty()) {
                continue;
            }
            // Without a slash find returns npos and substr keeps the whole text, so "soc" and
            // "soc/ip3" both name the device "soc".
            const std::string prefix = field.entity.substr(0, field.entity.find('/'));
            if (device.empty()) {
                device = prefix;
            } else if (prefix != device) {
                PW_LOG_TAG(tag.c_str(), PW_LOG_WARNING,
                           "WARNING: %s: counter %s declares device %s but an earlier counter declared %s; using %s\n",
                           tag.c_str(), counterName.c_str(), prefix.c_str(), device.c_str(), device.c_str());
            }
        }
    }
    // The device is still empty here if no listed counter declared an entity.
    return resolveEntityName(defaultEntity, device, tag);
}

void warnUnappliedAttribute(const std::string& tag, const std::string& counterName, const char* attribute) {
    PW_LOG_TAG(tag.c_str(), PW_LOG_WARNING,
               "WARNING: %s: counter %s declares %s, which this feature does not apply; ignoring it\n", tag.c_str(),
               counterName.c_str(), attribute != nullptr ? attribute : "");
}

void warnUnknownMetricMetadata(const std::string& tag, const std::string& key) {
    PW_LOG_TAG(tag.c_str(), PW_LOG_WARNING, "WARNING: %s: ignoring metric metadata %s, which this feature does not use\n",
               tag.c_str(), key.c_str());
}

}  // namespace pwr
