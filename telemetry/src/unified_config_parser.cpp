// Validation pipeline of the collection configuration: a depth pass and a
// strict parse with the schema library, schema validation, then the JSON
// library's parse and the semantic rules.
#include "unified_config_parser.h"

#include <rapidjson/document.h>
#include <rapidjson/reader.h>
#include <rapidjson/schema.h>
#include <rapidjson/stringbuffer.h>

#include "config_error.h"
#include "config_schema.h"

namespace qv::core {

// ValidateAndParse reads the same text three times: to count the nesting, to build the document
// that the schema validator walks, and with the JSON library, whose value is returned once
// ValidateSemantics accepts it. The depth pass must come first, because the schema library's
// default parse recurses with the nesting. The schema is compiled once in the constructor and
// shared by later validations. Failures leave as exceptions of the JSON library, those raised
// through ThrowConfigError with id 501.
void ThrowConfigError(const std::string& text) {
    throw nlohmann::json::other_error::create(501, text, nullptr);
}

namespace {

// Counts the objects and arrays open at once and stops the reading as soon
// as more than the limit are open; every other event is ignored.
struct DepthCountingHandler : rapidjson::BaseReaderHandler<rapidjson::UTF8<>, DepthCountingHandler> {
    int32_t depth = 0;
    // The reader also stops on syntax errors, so this flag tells the two cases apart.
    bool exceeded = false;

    // The base handler routes the events not overridden here to this method; true keeps the reader
    // going.
    bool Default() { return true; }
    bool StartObject() { return Open_i(); }
    bool EndObject(rapidjson::SizeType) { return Close_i(); }
    bool StartArray() { return Open_i(); }
    bool EndArray(rapidjson::SizeType) { return Close_i(); }

private:
    bool Open_i() {
        ++depth;
        // The count is raised before the test: 32 open levels pass, and the 33rd stops the reader.
        if (depth > UnifiedConfigParser::kMaxDepth) {
            exceeded = true;
            return false;
        }
        return true;
    }
    bool Close_i() {
        --depth;
        return true;
    }
};

std::string PointerText(const rapidjson::Pointer& pointer) {
    rapidjson::StringBuffer buffer;
    pointer.Stringify(buffer);
    return std::string(buffer.GetString(), buffer.GetSize());
}

}  // namespace

// Defined here so that the header needs only a forward declaration and not the schema library.
struct UnifiedConfigParser::CompiledSchema {
    explicit CompiledSchema(const rapidjson::Document& source) : schema(source) {}
    rapidjson::SchemaDocument schema;
};

UnifiedConfigParser::UnifiedConfigParser() {
    rapidjson::Document source;
    source.Parse(kConfigSchemaText);
    // The compiled schema does not need the source document afterwards, so that can be a local.
    m_schema = std::make_unique<CompiledSchema>(source);
}

// Must stand after CompiledSchema, since unique_ptr needs the complete type to delete it.
UnifiedConfigParser::~UnifiedConfigParser() = default;

nlohmann::json UnifiedConfigParser::ValidateAndParse(const std::string& text) const {
    DepthCountingHandler depthHandler;
    rapidjson::Reader depthReader;
    rapidjson::StringStream depthStream(text.c_str());
    depthReader.Parse<rapidjson::kParseDefaultFlags>(depthStream, depthHandler);
    // A syntax error in this pass is not reported here; the parse below meets it again and raises
    // it.
    if (depthHandler.exceeded) {
        ThrowConfigError("config nesting exceeds maximum depth of " + std::to_string(kMaxDepth));
    }

    rapidjson::Document document;
    document.Parse<rapidjson::kParseDefaultFlags>(text.c_str());
    if (document.HasParseError()) {
        throw nlohmann::json::parse_error::create(101, 0, "invalid JSON syntax", nullptr);
    }

    // The validator holds the state of one run, so each call makes its own.
    rapidjson::SchemaValidator validator(m_schema->schema);
    if (!document.Accept(validator)) {
        // The keyword may be null, which the message replaces with empty text.
        const char* keyword = validator.GetInvalidSchemaKeyword();
        ThrowConfigError("config validation failed: violated '" + std::string(keyword ? keyword : "") +
                         "' constraint at '" +
                         PointerText(validator.GetInvalidDocumentPointer()) + "' (schema rule: " +
                         PointerText(validator.GetInvalidSchemaPointer()) + ")");
    }

    nlohmann::json parsed = nlohmann::json::parse(text);
    ValidateSemantics(parsed);
    return parsed;
}

}  // namespace qv::core
