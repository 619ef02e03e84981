// Semantic rules of the collection configuration that the schema does not
// express: schema version, white space in names, the sampling interval's
// range, the form of the output path and the declared parameter types.
#include <cstdint>
#include <set>

#include "config_error.h"
#include "unified_config_parser.h"

namespace qv::core {

namespace {

using nlohmann::json;

// Only the part before the first dot is compared: 1.7.3 is accepted, 2.0.0 is refused.
const char* const kSupportedSchemaVersion = "1.0.0";
// 3600 seconds times 1000000000, itself still allowed. The message in CheckSamplingInterval spells
// the number out, so the two must change together.
constexpr uint64_t kMaxSamplingIntervalNs = 3600000000000ull;  // one hour

// Tests six ASCII characters and does not depend on the locale; Unicode spaces, which take several
// bytes in UTF-8, pass.
bool HasWhitespace(const std::string& text) {
    for (char c : text) {
        if (c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r') {
            return true;
        }
    }
    return false;
}

// Without a dot, find returns npos and the whole text is the major version; empty text stays
// empty.
std::string MajorOf(const std::string& version) {
    return version.substr(0, version.find('.'));
}

// Walks the text one character at a time: the lead byte fixes how many continuation bytes follow
// and which range the first of them may have. For E2 82 AC the lead E2 asks for two, both lie in
// 80 to BF, and i moves on by three. A stray continuation byte, or C0, C1 and F5 upward as a lead,
// is refused.
bool IsWellFormedUtf8(const std::string& text) {
    const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
    const size_t size = text.size();
    size_t i = 0;
    while (i < size) {
        const unsigned char lead = bytes[i];
        size_t continuation = 0;
        unsigned char low = 0x80;
        unsigned char high = 0xBF;
        if (lead <= 0x7F) {
            ++i;
            continue;
        } else if (lead >= 0xC2 && lead <= 0xDF) {
            continuation = 1;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            continuation = 2;
            // E0 and F0 raise the lower bound to refuse overlong forms; ED lowers the upper one to
            // keep out surrogates, and F4 to stop at U+10FFFF.
            if (lead == 0xE0) low = 0xA0;
            if (lead == 0xED) high = 0x9F;
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            continuation = 3;
            if (lead == 0xF0) low = 0x90;
            if (lead == 0xF4) high = 0x8F;
        } else {
            return false;
        }
        // i is below size, so the subtraction cannot wrap. E2 82 at the end leaves one byte where
        // two are needed and is refused before the loop could read past the text.
        if (size - i - 1 < continuation) {
            return false;
        }
        for (size_t k = 1; k <= continuation; ++k) {
            const unsigned char c = bytes[i + k];
            // Only the first continuation byte has the narrowed range; later ones use 80 to BF.
            const unsigned char min = k == 1 ? low : 0x80;
            const unsigned char max = k == 1 ? high : 0xBF;
            if (c < min || c > max) {
                return false;
            }
        }
        i += continuation + 1;
    }
    return true;
}

// A value that is not a string passes, since its type is judged elsewhere.
void ValidateUtf8Field(const std::string& label, const json& value) {
    if (value.is_string() && !IsWellFormedUtf8(value.get_ref<const std::string&>())) {
        ThrowConfigError(label + " is not well-formed UTF-8");
    }
}

// The pointer refers into the document and holds only while that stays alive and unchanged. Null
// stands for a missing key as well as for a parent that is not an object.
const json* Member(const json& object, const char* key) {
    if (!object.is_object()) {
        return nullptr;
    }
    const auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
}

std::string StringOr(const json* value) {
    return value && value->is_string() ? value->get<std::string>() : std::string();
}

// A missing value, a negative one and a floating-point one such as 1000.0 get the type message; 0
// passes that test and fails the range.
void CheckSamplingInterval(const json* value) {
    const bool nonNegativeInteger =
        value && (value->is_number_unsigned() || (value->is_number_integer() && value->get<int64_t>() >= 0));
    if (!nonNegativeInteger) {
        ThrowConfigError("parameter 'sampling_interval_in_ns' must be a non-negative integer");
    }
    const uint64_t ns = value->get<uint64_t>();
    if (ns < 1 || ns > kMaxSamplingIntervalNs) {
        ThrowConfigError("parameter 'sampling_interval_in_ns' must be in the range [1, 3600000000000] ns");
    }
}

// The value must be a string, as get_ref throws otherwise; ValidateParameter checks this and skips
// an empty path.
void CheckOutputPath(const json& value) {
    ValidateUtf8Field("output_path", value);
    const std::string& path = value.get_ref<const std::string&>();
    for (char c : path) {
        // Where char is signed, UTF-8 bytes from 80 upward would be negative and look like control
        // bytes without this cast.
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7F) {
            ThrowConfigError("parameter 'output_path' must not contain control bytes");
        }
    }
    size_t start = 0;
    // Compares whole components, so out/../x is refused at its second one while a..b passes. Using
    // <= admits an empty last component, and end + 1 then moves start past the size and ends the
    // loop.
    while (start <= path.size()) {
        size_t end = path.find('/', start);
        if (end == std::string::npos) end = path.size();
        if (path.compare(start, end - start, "..") == 0) {
            ThrowConfigError("parameter 'output_path' must not contain '..' components");
        }
        start = end + 1;
    }
}

// An empty array counts as invalid, and so does a repeated string, for which insert reports false.
bool IsUniqueStringArray(const json& value) {
    if (!value.is_array() || value.empty()) {
        return false;
    }
    std::set<std::string> seen;
    for (const json& element : value) {
        if (!element.is_string() || !seen.insert(element.get<std::string>()).second) {
            return false;
        }
    }
    return true;
}

// integer refuses 3.0, which the library stores as floating point, while number takes both kinds.
// A missing value or an unknown type name matches nothing.
bool MatchesDeclaredType(const std::string& type, const json* value) {
    if (!value) return false;
    if (type == "boolean") return value->is_boolean();
    if (type == "integer") return value->is_number_integer();
    if (type == "number") return value->is_number();
    if (type == "string") return value->is_string();
    if (type == "string-array") return IsUniqueStringArray(*value);
    return false;
}

void ValidateParameter(const json& entry) {
    const json* nameValue = Member(entry, "name");
    // The encoding is checked before the name is quoted in a later message, so those messages
    // carry well-formed text.
    if (nameValue) ValidateUtf8Field("parameter name", *nameValue);
    const std::string name = StringOr(nameValue);
    if (HasWhitespace(name)) {
        ThrowConfigError("parameter name '" + name + "' must not contain whitespace");
    }
    if (const json* description = Member(entry, "description")) {
        ValidateUtf8Field("parameter description", *description);
    }
    const json* value = Member(entry, "value");
    if (name == "sampling_interval_in_ns") {
        CheckSamplingInterval(value);
    }
    if (name == "output_path" && value && value->is_string() && !value->get_ref<const std::string&>().empty()) {
        CheckOutputPath(*value);
    }
    // Runs after the checks by name, so a bad sampling interval gets its own message first. An
    // entry without a declared type skips this step.
    const json* type = Member(entry, "type");
    if (type && type->is_string() && !MatchesDeclaredType(type->get<std::string>(), value)) {
        ThrowConfigError("parameter '" + name + "' value is not a valid " + type->get<std::string>());
    }
}

// Applies the encoding and whitespace rules for names as ValidateParameter does; description and
// units may contain white space.
void ValidateCapability(const json& entry) {
    const json* nameValue = Member(entry, "name");
    if (nameValue) ValidateUtf8Field("capability name", *nameValue);
    const std::string name = StringOr(nameValue);
    if (HasWhitespace(name)) {
        ThrowConfigError("capability name '" + name + "' must not contain whitespace");
    }
    if (const json* description = Member(entry, "description")) {
        ValidateUtf8Field("capability description", *description);
    }
    if (const json* units = Member(entry, "units")) {
        ValidateUtf8Field("capability units", *units);
    }
}

}  // namespace

// The first broken rule throws and ends the check, with the version before the entries. A missing
// version reads as empty text and is refused, while a missing or mistyped list is passed over.
void UnifiedConfigParser::ValidateSemantics(const json& document) {
    const std::string version = StringOr(Member(document, "schemaVersion"));
    const std::string supportedMajor = MajorOf(kSupportedSchemaVersion);
    if (MajorOf(version) != supportedMajor) {
        ThrowConfigError("unsupported config schemaVersion '" + version + "'; this build supports " +
                         supportedMajor + ".x");
    }
    const json* parameters = Member(document, "parameters");
    if (parameters && parameters->is_array()) {
        for (const json& entry : *parameters) {
            ValidateParameter(entry);
        }
    }
    const json* capabilities = Member(document, "capabilities");
    if (capabilities && capabilities->is_array()) {
        for (const json& entry : *capabilities) {
            ValidateCapability(entry);
        }
    }
}

}  // namespace qv::core
