// Attribute encoding of the `.pwr` writer: how one value, or one attribute
// of an entity, descriptor or sample, becomes entries of a data record.
// Numbers are stored as numbers (reals as their IEEE-754 bits), texts as the
// uid of a "nameid_attribute" info record that names them once per file.
#include <cmath>
#include <cstring>
#include <sstream>

#include "base/log.h"
#include "data/attribute.h"
#include "data/process.h"
#include "data/quantity.h"
#include "environment/plugin_environment.h"
#include "pwrwriter_plugin/dralo_name_tables.h"
#include "pwrwriter_plugin/dralo_log.h"
#include "pwrwriter_plugin/dralo_writer.h"

using pwr::PW_LOG_WARNING;

namespace {

// Turns engine values into entries of an attribute list passed in by the caller, or into plain
// text when a string pointer is given instead. Two separate walks can go over the same attribute
// set: one picks out process, thread and info attributes, the other picks out data attributes, and
// each passes over the kinds it does not handle. Whatever an entry names by id (a quantity, a
// text, a process, a thread) is handled before the entry is added. The process methods return 0
// for success and 1 for failure, and a walk stops at its first failure.
constexpr std::uint64_t c_failedId = ~0ULL;
// These numbers are compared with the attribute's own type, so they have to match the engine's
// enumeration. A type that matches none of them is skipped without a warning.
constexpr std::uint8_t c_dataAttribute = 1;
constexpr std::uint8_t c_processAttribute = 3;
constexpr std::uint8_t c_threadAttribute = 4;
constexpr std::uint8_t c_infoAttribute = 5;

// Uses the stream's default format, so a real keeps six significant digits: 3.14159265 becomes
// "3.14159" and 1234567.0 becomes "1.23457e+06". Only the text form is rounded this way;
// encodeReal works on the full value.
template <typename T>
std::string numberText(const T& value) {
    std::ostringstream out;
    out << value;
    return out.str();
}

// Text values have no separate quantity entry, so the units travel inside the text: 5 with units
// "W" becomes "5(W)". Without a quantity nothing is appended.
std::string unitsSuffix(const pwr::Quantity* quantity) {
    return quantity != nullptr ? "(" + quantity->toUnitsString() + ")" : std::string();
}

// Once per process for each kind: the analyser release that shows real values.
void realValueNote(bool legacy, bool& used) {
    if (used) {
        return;
    }
    used = true;
    if (!legacy) {
        // The plugin environment may not be set, or may have no output logger; the note then goes
        // to the engine's warning target.
        pwr::Logger* logger = g_pluginEnvironment != nullptr ? g_pluginEnvironment->outputLogger : nullptr;
        pwr::logText(logger != nullptr ? logger : pwr::logTarget(PW_LOG_WARNING), 0,
                     "The generated .pwr file can only be visualized in Dralo Studio 2020.3 or later.\n");
    }
}

// Single reals and real ranges each have their own flag, so a process that writes both kinds can
// print the note twice.
bool s_realNoted = false;
bool s_realRangeNoted = false;

}  // namespace

// The mode decides what the 64 bits mean. Outside legacy mode the bit pattern is copied unchanged,
// so 1.0 becomes 0x3FF0000000000000. In legacy mode the value becomes an integer and loses its
// fraction, so 2.7 is stored as 2.
std::uint64_t DraloWriter::encodeReal(double value) const {
    if (!m_legacy) {
        std::uint64_t bits = 0;
        std::memcpy(&bits, &value, sizeof(bits));
        return bits;
    }
    // Converted to a 64-bit integer: truncated, from 2^63 up as unsigned, negatives as two's complement.
    if (std::isnan(value)) {
        // NaN fails every comparison below and would reach the final cast, whose result is
        // undefined for it, so it is handled first.
        return 0;
    }
    // A double of 2^63 or more does not fit a signed 64-bit integer, so it is cast straight to
    // unsigned. From 2^64 up even that cast would be undefined, and the result stays at the
    // largest value, all ones.
    if (value >= 9223372036854775808.0) {
        return value >= 18446744073709551616.0 ? ~0ULL : static_cast<std::uint64_t>(value);
    }
    // Anything at or below -2^63 is held at the smallest signed value, whose bits are returned
    // here.
    if (value <= -9223372036854775808.0) {
        return 0x8000000000000000ULL;
    }
    // The range is now known to fit. Going through the signed type keeps negatives well defined:
    // -2.7 truncates to -2 and is stored as 0xFFFFFFFFFFFFFFFE.
    return static_cast<std::uint64_t>(static_cast<std::int64_t>(value));
}

// One finished text has two possible destinations. With an out pointer it is only copied there and
// neither the list nor the file is touched; otherwise processStringData turns it into a uid entry
// of the list.
int DraloWriter::processValueText(const std::string& text, dralo::HX2AttributeList* list, std::string* out) {
    if (out != nullptr) {
        *out = text;
        return 0;
    }
    if (processStringData(text, list) != 0) {
        DRALO_WARN("WARNING: DraloWriterPlugin:    Unable to process string value '%s'.\n", text.c_str());
        return 1;
    }
    return 0;
}

// Adds one value in native or text form. In native form the list receives the quantity entry
// first, then the value or its two range ends. A caller that passes only a text pointer must also
// set asText for numeric types, because their native branches write to the list. A null value
// counts as success and adds nothing.
int DraloWriter::processData(const pwr::Data* value, const pwr::Quantity* quantity, dralo::HX2AttributeList* list,
                             bool asText, std::string* text) {
    if (value == nullptr) {
        return 0;
    }
    if (list == nullptr && text == nullptr) {
        DRALO_WARN("WARNING: DraloWriterPlugin:    Invalid attribute list.\n");
        return 1;
    }
    // The quantity's own record has to exist before an entry can refer to it by uid, so it is
    // handled first. In text form this step is skipped, since the units are part of the text.
    if (quantity != nullptr && !asText) {
        std::int64_t uid = -1;
        if (handleQuantityMetadata(quantity, &uid) != 0) {
            DRALO_WARN("WARNING: DraloWriterPlugin:    Failed to handle quantity metadata uid:%llu'.\n",
                       static_cast<unsigned long long>(uid));
            return 1;
        }
        if (addAttributeToRecord(dralo::QUANTITY, static_cast<std::uint64_t>(uid), list) != 0) {
            DRALO_WARN("WARNING: DraloWriterPlugin:    Unable to add quantity attribute to the record.\n");
            return 1;
        }
    }
    const char* asTextFailure = "WARNING: DraloWriterPlugin:    Unable to process value attribute as string'.\n";
    const char* rangeTextFailure =
        "WARNING: DraloWriterPlugin:    Unable to process value range attribute as string'.\n";
    switch (value->getType()) {
    case pwr::DataType::INT: {
        long v = 0;
        value->toInt(v);
        if (asText) {
            if (processValueText(numberText(v) + unitsSuffix(quantity), list, text) != 0) {
                DRALO_WARN("%s", asTextFailure);
                return 1;
            }
        } else if (addAttributeToRecord(dralo::INT, static_cast<std::uint64_t>(v), list) != 0) {
            DRALO_WARN("WARNING: DraloWriterPlugin:    Unable to add integer value '%lld' to the record.\n",
                       static_cast<long long>(v));
            return 1;
        }
        return 0;
    }
    case pwr::DataType::UINT: {
        unsigned long v = 0;
        value->toUInt(v);
        if (asText) {
            if (processValueText(numberText(v) + unitsSuffix(quantity), list, text) != 0) {
                DRALO_WARN("%s", asTextFailure);
                return 1;
            }
        } else if (addAttributeToRecord(dralo::UINT, v, list) != 0) {
            DRALO_WARN("WARNING: DraloWriterPlugin:    Unable to add unsigned integer value '%llu' to the record.\n",
                       static_cast<unsigned long long>(v));
            return 1;
        }
        return 0;
    }
    case pwr::DataType::REAL: {
        double v = 0;
        value->toReal(v);
        if (asText) {
            if (processValueText(numberText(v) + unitsSuffix(quantity), list, text) != 0) {
                DRALO_WARN("%s", asTextFailure);
                return 1;
            }
            return 0;
        }
        // The note concerns values stored as real bits, so the text branch above returns before
        // reaching it.
        realValueNote(m_legacy, s_realNoted);
        if (addAttributeToRecord(dralo::REAL, encodeReal(v), list) != 0) {
            DRALO_WARN("WARNING: DraloWriterPlugin:    Unable to add real value '%lf' to the record.\n", v);
            return 1;
        }
        return 0;
    }
    case pwr::DataType::INT_RANGE:
    case pwr::DataType::UINT_RANGE: {
        // Both integer range kinds share one path by holding the ends as signed longs. The flag
        // remembers the original kind, which later picks the entry types and the wording of the
        // warnings.
        const bool isSigned = value->getType() == pwr::DataType::INT_RANGE;
        std::pair<long, long> v;
        if (isSigned) {
            value->toIntRange(v);
        } else {
            std::pair<unsigned long, unsigned long> u;
            value->toUIntRange(u);
            v = {static_cast<long>(u.first), static_cast<long>(u.second)};
        }
        // The ends are joined with a hyphen and the units come once at the end: 2 and 5 in "MHz"
        // give "2-5(MHz)". A negative end keeps its own sign, so -3 and 4 give "-3-4".
        if (asText) {
            // Both kinds print their ends as signed numbers.
            if (processValueText(numberText(v.first) + "-" + numberText(v.second) + unitsSuffix(quantity), list,
                                 text) != 0) {
                DRALO_WARN("%s", rangeTextFailure);
                return 1;
            }
            return 0;
        }
        // Each end is added on its own; a refusal names the end ("lower" or "upper").
        const auto addEnd = [&](const char* end, long bound, std::uint32_t signedType, std::uint32_t unsignedType) {
            if (addAttributeToRecord(isSigned ? signedType : unsignedType, static_cast<std::uint64_t>(bound), list) ==
                0) {
                return 0;
            }
            if (isSigned) {
                DRALO_WARN("WARNING: DraloWriterPlugin:    Unable to add %s bound integer value '%lld' to the record.\n",
                           end, static_cast<long long>(bound));
            } else {
                DRALO_WARN("WARNING: DraloWriterPlugin:    Unable to add %s bound unsigned integer value '%llu' to the "
                           "record.\n",
                           end, static_cast<unsigned long long>(bound));
            }
            return 1;
        };
        // The lower end goes in first, and the upper one is not attempted if the lower one is
        // refused.
        if (addEnd("lower", v.first, dralo::INT_LOWER_BOUND, dralo::UINT_LOWER_BOUND) != 0 ||
            addEnd("upper", v.second, dralo::INT_UPPER_BOUND, dralo::UINT_UPPER_BOUND) != 0) {
            return 1;
        }
        return 0;
    }
    case pwr::DataType::REAL_RANGE: {
        std::pair<double, double> v;
        value->toRealRange(v);
        if (asText) {
            if (processValueText(numberText(v.first) + "-" + numberText(v.second) + unitsSuffix(quantity), list,
                                 text) != 0) {
                DRALO_WARN("%s", rangeTextFailure);
                return 1;
            }
            return 0;
        }
        // Each end is encoded on its own, so in legacy mode both lose their fractions: 1.5 to 2.5
        // is stored as 1 and 2.
        if (addAttributeToRecord(dralo::REAL_LOWER_BOUND, encodeReal(v.first), list) != 0) {
            DRALO_WARN("WARNING: DraloWriterPlugin:    Unable to add lower bound real value '%lf' to the record.\n",
                       v.first);
            return 1;
        }
        if (addAttributeToRecord(dralo::REAL_UPPER_BOUND, encodeReal(v.second), list) != 0) {
            DRALO_WARN("WARNING: DraloWriterPlugin:    Unable to add upper bound real value '%lf' to the record.\n",
                       v.second);
            return 1;
        }
        realValueNote(m_legacy, s_realRangeNoted);
        return 0;
    }
    // A string is text already, so asText makes no difference here and no units are appended, even
    // when the attribute has a quantity.
    case pwr::DataType::STRING: {
        std::string v;
        value->toString(v);
        if (text != nullptr) {
            *text = v;
            return 0;
        }
        if (processStringData(v, list) != 0) {
            DRALO_WARN("WARNING: DraloWriterPlugin:    Unable to process string value '%s'.\n", v.c_str());
            return 1;
        }
        return 0;
    }
    default:
        DRALO_WARN("WARNING: DraloWriterPlugin:    Unsupported data type obtained.\n");
        return 1;
    }
}

// Stores a text as the uid of an info record. The first use of a text draws a uid and writes the
// record; later uses find the uid in m_stringUids and add just the list entry. A text used a
// thousand times therefore costs one info record and a thousand INFO entries.
int DraloWriter::processStringData(const std::string& text, dralo::HX2AttributeList* list) {
    if (list == nullptr) {
        DRALO_WARN("WARNING: DraloWriterPlugin:    Invalid attribute list.\n");
        return 1;
    }
    // Asking for the type id may itself write a record, the one that defines "nameid_attribute",
    // which has to come before a record that uses the type.
    const std::uint64_t typeId = getInfoTypeMetadataId("nameid_attribute");
    if (typeId == c_failedId) {
        return 1;
    }
    auto found = m_stringUids.find(text);
    if (found == m_stringUids.end()) {
        // The attribute is created just to obtain a fresh id from the engine; nothing else of it
        // is used.
        const std::uint64_t uid =
            pwr::Attribute::create("nameid_attribute", nullptr, static_cast<pwr::AttributeType>(5))->getId();
        if (writeInfoMetadataHelper("nameid_attribute", typeId, text, text, "", 0, uid, -1) != 0) {
            DRALO_WARN("WARNING: DraloWriterPlugin:    Failed to write an info record for string attribute '%s'.\n",
                       text.c_str());
            return 1;
        }
        // The text is remembered only after its record was accepted, so a uid in this map has been
        // through a successful write.
        found = m_stringUids.emplace(text, static_cast<std::int64_t>(uid)).first;
    }
    if (addAttributeToRecord(dralo::INFO, static_cast<std::uint64_t>(found->second), list) != 0) {
        DRALO_WARN("WARNING: DraloWriterPlugin:    Unable to add string value '%s' to the record.\n", text.c_str());
        return 1;
    }
    return 0;
}

// For this kind of set a null pointer is an error, unlike in the dynamic overload below, where it
// means there is nothing to add.
int DraloWriter::processInfoAttributes(const pwr::AttributeValueManager* set, dralo::HX2AttributeList* list) {
    if (set == nullptr || list == nullptr) {
        DRALO_WARN("WARNING: DraloWriterPlugin:    Can't process attributes.\n");
        return 1;
    }
    for (const auto& pair : *set) {
        // A null attribute marks the end of the used entries, so the walk finishes here with
        // success and ignores what follows.
        if (pair.first == nullptr) {
            return 0;
        }
        if (processInfoAttributesHelper(pair.first, &pair.second, list) != 0) {
            DRALO_WARN("WARNING: DraloWriterPlugin:    Failed to process info attribute\n");
            return 1;
        }
    }
    return 0;
}

int DraloWriter::processInfoAttributes(const pwr::DynamicAttributeValueManager* set, dralo::HX2AttributeList* list) {
    if (set == nullptr) {
        return 0;
    }
    if (list == nullptr) {
        DRALO_WARN("WARNING: DraloWriterPlugin:    Can't process attributes.\n");
        return 1;
    }
    for (const auto& entry : *set) {
        // A dynamic set is keyed by id, so the attribute has to be looked up first. An id that
        // belongs to some other kind of object makes the cast yield null, which the helper reports
        // as a failure.
        const pwr::DataHandle* handle = nullptr;
        if (pwr::DataHandle::get(entry.first, handle) != 0 ||
            processInfoAttributesHelper(dynamic_cast<const pwr::Attribute*>(handle), &entry.second, list) != 0) {
            DRALO_WARN("WARNING: DraloWriterPlugin:    Failed to process info attribute\n");
            return 1;
        }
    }
    return 0;
}

// Handles the attribute kinds whose value is a handle to another object. In each case the object
// is resolved and checked, its own information is handled, and only then does the list get an
// entry with its id.
int DraloWriter::processInfoAttributesHelper(const pwr::Attribute* attribute, const pwr::Data* value,
                                             dralo::HX2AttributeList* list) {
    if (attribute == nullptr || value == nullptr || list == nullptr) {
        DRALO_WARN("WARNING: DraloWriterPlugin:    Can't process attribute.\n");
        return 1;
    }
    const pwr::DataHandle* handle = nullptr;
    switch (static_cast<int>(attribute->getAttributeType())) {
    case c_processAttribute: {
        if (value->toHandle(handle) != 0 || handle == nullptr) {
            DRALO_WARN("WARNING: DraloWriterPlugin:    Failed to get data handle for process attribute.\n");
            return 1;
        }
        const auto* process = dynamic_cast<const pwr::Process*>(handle);
        if (process == nullptr) {
            DRALO_WARN("WARNING: DraloWriterPlugin:    Failed to handle process information\n");
            return 1;
        }
        // The process information goes first so that the pid added below refers to something
        // already described.
        if (handleProcessInfo(process, true) != 0) {
            DRALO_WARN("WARNING: DraloWriterPlugin:    Failed to handle process information. \n");
            return 1;
        }
        // Widening through the signed type keeps a negative pid recognisable: -1 becomes all ones
        // in the 64-bit entry.
        return addAttributeToRecord(dralo::PROCESS, static_cast<std::uint64_t>(static_cast<std::int64_t>(process->getPid())),
                                    list) == 0
                   ? 0
                   : 1;
    }
    case c_threadAttribute: {
        if (value->toHandle(handle) != 0 || handle == nullptr) {
            DRALO_WARN("WARNING: DraloWriterPlugin:    Failed to get data handle for thread attribute.\n");
            return 1;
        }
        const auto* thread = dynamic_cast<const pwr::Thread*>(handle);
        if (thread == nullptr) {
            DRALO_WARN("WARNING: DraloWriterPlugin:    Failed to get thread attribute information\n");
            return 1;
        }
        // Same order as for a process: the thread is described first, then its tid is added as the
        // entry.
        if (handleThreadInfo(thread, true) != 0) {
            DRALO_WARN("WARNING: DraloWriterPlugin:    Failed to handle thread information. \n");
            return 1;
        }
        if (addAttributeToRecord(dralo::THREAD, static_cast<std::uint64_t>(static_cast<std::int64_t>(thread->getTid())),
                                 list) != 0) {
            DRALO_WARN("WARNING: DraloWriterPlugin:    Unable to add thread attribute to the record.\n");
            return 1;
        }
        return 0;
    }
    case c_infoAttribute: {
        if (value->toHandle(handle) != 0 || handle == nullptr) {
            DRALO_WARN("WARNING: DraloWriterPlugin:    Failed to get data handle for info attribute.\n");
            return 1;
        }
        const auto* pair = dynamic_cast<const pwr::NameValuePair*>(handle);
        if (pair == nullptr) {
            DRALO_WARN("WARNING: DraloWriterPlugin:    Failed to get data for info attribute\n");
            return 1;
        }
        const std::uint64_t typeId = getInfoTypeMetadataId("nameid_attribute");
        if (typeId == c_failedId) {
            DRALO_WARN("WARNING: DraloWriterPlugin:    Invalid info type. Failed to process info attribute.\n");
            return 1;
        }
        // This runs on every use of the pair, yet repeats cost no extra record:
        // writeInfoMetadataHelper compares all the fields, including the pair's id, and returns 0
        // without writing when it has seen them before.
        if (writeInfoMetadataHelper("nameid_attribute", typeId, pair->getInfoName(), pair->getInfoName(),
                                    pair->getValueDesc(), pair->getValue(), pair->getId(), -1) != 0) {
            DRALO_WARN("WARNING: DraloWriterPlugin:    Failed to write an info record for nameid attribute.\n");
            return 1;
        }
        if (addAttributeToRecord(dralo::INFO, pair->getId(), list) != 0) {
            DRALO_WARN("WARNING: DraloWriterPlugin:    Unable to add nameid value to the record.\n");
            return 1;
        }
        return 0;
    }
    // Data attributes end up here and count as success, so a mixed set can be passed to this walk
    // and to processDataAttributes alike.
    default:
        return 0;
    }
}

// Only the first entry of the set can be stored in native form, and only when firstAsText is
// false; the later ones become text.
int DraloWriter::processDataAttributes(const pwr::AttributeValueManager* set, dralo::HX2AttributeList* list,
                                       bool firstAsText) {
    if (set == nullptr || list == nullptr) {
        DRALO_WARN("WARNING: DraloWriterPlugin:    Can't process attributes.\n");
        return 1;
    }
    bool first = true;
    for (const auto& pair : *set) {
        if (pair.first == nullptr) {
            return 0;
        }
        if (processDataAttributesHelper(pair.first, &pair.second, list, first ? firstAsText : true, nullptr) != 0) {
            DRALO_WARN("WARNING: DraloWriterPlugin:    Failed to process info attribute\n");
            return 1;
        }
        // This counts entries of the set, not data attributes. If a process attribute comes first,
        // a data attribute in second place is already written as text.
        first = false;
    }
    return 0;
}

int DraloWriter::processDataAttributes(const pwr::DynamicAttributeValueManager* set, dralo::HX2AttributeList* list,
                                       bool firstAsText) {
    if (set == nullptr) {
        return 0;
    }
    if (list == nullptr) {
        DRALO_WARN("WARNING: DraloWriterPlugin:    Can't process attributes.\n");
        return 1;
    }
    // The same first-entry rule as in the overload above, applied in the order in which the
    // dynamic set is iterated.
    bool first = true;
    for (const auto& entry : *set) {
        const pwr::DataHandle* handle = nullptr;
        if (pwr::DataHandle::get(entry.first, handle) != 0 ||
            processDataAttributesHelper(dynamic_cast<const pwr::Attribute*>(handle), &entry.second, list,
                                        first ? firstAsText : true, nullptr) != 0) {
            DRALO_WARN("WARNING: DraloWriterPlugin:    Failed to process info attribute\n");
            return 1;
        }
        first = false;
    }
    return 0;
}

int DraloWriter::processDataAttributesHelper(const pwr::Attribute* attribute, const pwr::Data* value,
                                             dralo::HX2AttributeList* list, bool asText, std::string* text) {
    if (attribute == nullptr || value == nullptr || (list == nullptr && text == nullptr)) {
        DRALO_WARN("WARNING: DraloWriterPlugin:    Can't process attribute.\n");
        return 1;
    }
    // Other attribute kinds are passed over with success; processInfoAttributes deals with those
    // that have a handle.
    if (attribute->getAttributeType() != c_dataAttribute) {
        return 0;
    }
    if (processData(value, attribute->getQuantity(), list, asText, text) != 0) {
        DRALO_WARN("WARNING: DraloWriterPlugin:    Unable to add first attribute data to the record.\n");
        return 1;
    }
    return 0;
}

// Looks at the first entry alone and does not search further for a data attribute. When the set is
// null or empty, or its first entry is of another kind, the result is still 0 and the text keeps
// its former content, so the caller should initialise it.
int DraloWriter::getFirstDataAttributeAsString(const pwr::AttributeValueManager* set, std::string* text) {
    if (text == nullptr) {
        DRALO_WARN("WARNING: DraloWriterPlugin:    Failed to get string attribute\n");
        return 1;
    }
    if (set == nullptr || set->begin() == set->end() || set->begin()->first == nullptr) {
        return 0;
    }
    const auto& first = *set->begin();
    // With no list and asText set, the value ends up only in the string, with units appended for
    // numbers, and no quantity or text record is written.
    if (processDataAttributesHelper(first.first, &first.second, nullptr, true, text) != 0) {
        DRALO_WARN("WARNING: DraloWriterPlugin:    Failed to process info attribute\n");
        return 1;
    }
    return 0;
}
