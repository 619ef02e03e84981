// Configuration parser: every check's failure with its exact text, and the
// values extracted from valid documents.
#include "unified_config_parser.h"

#include <gtest/gtest.h>

namespace {

using nlohmann::json;
using qv::core::UnifiedConfigParser;

const std::string kOther = "[json.exception.other_error.501] ";

std::string Doc(const std::string& parameters, const std::string& capabilities = R"([{"name":"cpu"}])",
                const std::string& version = "1.0.0") {
    return R"({"schemaVersion":")" + version + R"(","parameters":[)" + parameters + R"(],"capabilities":)" +
           capabilities + "}";
}

std::string Param(const std::string& name, const std::string& value, const std::string& type = "") {
    std::string entry = R"({"name":")" + name + R"(","value":)" + value;
    if (!type.empty()) entry += R"(,"type":")" + type + R"(")";
    return entry + "}";
}

std::string Nested(int depth) {
    return std::string(depth, '[') + std::string(depth, ']');
}

// A valid document whose deepest value makes `depth` levels in total.
std::string DocOfDepth(int depth) {
    return Doc(R"({"name":"deep","value":)" + Nested(depth - 3) + "}");
}

struct Rejected {
    const char* label;
    std::string text;
    std::string what;
};

class ParserRejects : public ::testing::TestWithParam<Rejected> {};

TEST_P(ParserRejects, WithExactText) {
    const UnifiedConfigParser parser;
    try {
        parser.ValidateAndParse(GetParam().text);
        FAIL() << "accepted";
    } catch (const json::exception& e) {
        EXPECT_EQ(e.what(), GetParam().what);
    }
}

std::string Schema(const std::string& keyword, const std::string& at, const std::string& rule) {
    return kOther + "config validation failed: violated '" + keyword + "' constraint at '" + at +
           "' (schema rule: " + rule + ")";
}

const std::string kSyntax = "[json.exception.parse_error.101] parse error: invalid JSON syntax";
const std::string kDepth = kOther + "config nesting exceeds maximum depth of 32";
const std::string kIntervalType = kOther + "parameter 'sampling_interval_in_ns' must be a non-negative integer";
const std::string kIntervalRange =
    kOther + "parameter 'sampling_interval_in_ns' must be in the range [1, 3600000000000] ns";
const std::string kDotDot = kOther + "parameter 'output_path' must not contain '..' components";
const std::string kControl = kOther + "parameter 'output_path' must not contain control bytes";

INSTANTIATE_TEST_SUITE_P(
    Table, ParserRejects,
    ::testing::Values(
        Rejected{"depth33", Nested(33), kDepth},
        Rejected{"depth33Cut", std::string(33, '['), kDepth},
        Rejected{"depth33InDocument", DocOfDepth(33), kDepth},
        Rejected{"syntaxBeforeDepth", "[[[}" + std::string(40, '['), kSyntax},
        Rejected{"empty", "", kSyntax},
        Rejected{"whitespaceOnly", " \n\t", kSyntax},
        Rejected{"twoValues", "{} {}", kSyntax},
        Rejected{"trailingComma", Doc(Param("a", "1") + ","), kSyntax},
        Rejected{"comment", "/* c */" + Doc(""), kSyntax},
        Rejected{"nanLiteral", Doc(Param("a", "NaN")), kSyntax},
        Rejected{"depth32WrongType", Nested(32), Schema("type", "", "")},
        Rejected{"rootArray", "[]", Schema("type", "", "")},
        Rejected{"rootNumber", "5", Schema("type", "", "")},
        Rejected{"rootString", R"("text")", Schema("type", "", "")},
        Rejected{"rootNull", "null", Schema("type", "", "")},
        Rejected{"missingCapabilities", R"({"schemaVersion":"1.0.0","parameters":[]})",
                 Schema("required", "", "")},
        Rejected{"emptyCapabilities", Doc("", "[]"), Schema("minItems", "/capabilities", "/properties/capabilities")},
        Rejected{"unknownRootKey", R"({"schemaVersion":"1.0.0","extra":1,"parameters":[],"capabilities":[{"name":"a"}]})",
                 Schema("additionalProperties", "/extra", "")},
        Rejected{"parameterWithoutValue", Doc(R"({"name":"a"})"),
                 Schema("required", "/parameters/0", "/properties/parameters/items")},
        Rejected{"unknownPreference", Doc("", R"([{"name":"a","collector_preference":"Halvorix"}])"),
                 Schema("enum", "/capabilities/0/collector_preference",
                        "/properties/capabilities/items/properties/collector_preference")},
        Rejected{"shortVersion", Doc("", R"([{"name":"a"}])", "1.0"),
                 Schema("pattern", "/schemaVersion", "/properties/schemaVersion")},
        Rejected{"emptyParameterName", Doc(Param("", "1")),
                 Schema("minLength", "/parameters/0/name", "/properties/parameters/items/properties/name")},
        Rejected{"longCapabilityName", Doc("", R"([{"name":")" + std::string(4097, 'a') + R"("}])"),
                 Schema("maxLength", "/capabilities/0/name", "/properties/capabilities/items/properties/name")},
        Rejected{"parametersNotArray", R"({"schemaVersion":"1.0.0","parameters":{},"capabilities":[{"name":"a"}]})",
                 Schema("type", "/parameters", "/properties/parameters")},
        Rejected{"tooManyCollectors",
                 Doc("", R"([{"name":"a","collectors":[)"
                             R"("1","2","3","4","5","6","7","8","9","10","11","12","13","14","15","16","17"]}])"),
                 Schema("maxItems", "/capabilities/0/collectors", "/properties/capabilities/items/properties/collectors")},
        Rejected{"majorTwo", Doc("", R"([{"name":"a"}])", "2.0.0"),
                 kOther + "unsupported config schemaVersion '2.0.0'; this build supports 1.x"},
        Rejected{"majorZeroOne", Doc("", R"([{"name":"a"}])", "01.0.0"),
                 kOther + "unsupported config schemaVersion '01.0.0'; this build supports 1.x"},
        Rejected{"parameterNameSpace", Doc(Param("a b", "1")),
                 kOther + "parameter name 'a b' must not contain whitespace"},
        Rejected{"capabilityNameTab", Doc("", R"([{"name":"a\tb"}])"),
                 kOther + "capability name 'a\tb' must not contain whitespace"},
        Rejected{"intervalZero", Doc(Param("sampling_interval_in_ns", "0")), kIntervalRange},
        Rejected{"intervalAboveHour", Doc(Param("sampling_interval_in_ns", "3600000000001")), kIntervalRange},
        Rejected{"intervalNegative", Doc(Param("sampling_interval_in_ns", "-5")), kIntervalType},
        Rejected{"intervalExponent", Doc(Param("sampling_interval_in_ns", "1e9")), kIntervalType},
        Rejected{"intervalFraction", Doc(Param("sampling_interval_in_ns", "2.5")), kIntervalType},
        Rejected{"intervalString", Doc(Param("sampling_interval_in_ns", R"("100")")), kIntervalType},
        Rejected{"intervalBool", Doc(Param("sampling_interval_in_ns", "true")), kIntervalType},
        Rejected{"pathParent", Doc(Param("output_path", R"("../out")")), kDotDot},
        Rejected{"pathInnerParent", Doc(Param("output_path", R"("out/../x")")), kDotDot},
        Rejected{"pathTrailingParent", Doc(Param("output_path", R"("x/..")")), kDotDot},
        Rejected{"pathTab", Doc(Param("output_path", R"("a\tb")")), kControl},
        Rejected{"pathDel", Doc(Param("output_path", R"("a\u007fb")")), kControl},
        Rejected{"emptyStringArray", Doc(Param("output_formats", "[]", "string-array")),
                 kOther + "parameter 'output_formats' value is not a valid string-array"},
        Rejected{"duplicateStringArray", Doc(Param("output_formats", R"(["a","a"])", "string-array")),
                 kOther + "parameter 'output_formats' value is not a valid string-array"},
        Rejected{"mixedStringArray", Doc(Param("output_formats", R"(["a",1])", "string-array")),
                 kOther + "parameter 'output_formats' value is not a valid string-array"},
        Rejected{"integerWithFraction", Doc(Param("x", "5.0", "integer")),
                 kOther + "parameter 'x' value is not a valid integer"},
        Rejected{"booleanAsString", Doc(Param("x", R"("true")", "boolean")),
                 kOther + "parameter 'x' value is not a valid boolean"}),
    [](const ::testing::TestParamInfo<Rejected>& info) { return std::string(info.param.label); });

TEST(ParserRejectsIllFormedUtf8, WithTheJsonLibrarysParseError) {
    const UnifiedConfigParser parser;
    for (const std::string bad : {"\xff", "\xc0\xaf", "\xed\xa0\x80", "\xf4\x90\x80\x80", "\xe2\x82"}) {
        try {
            parser.ValidateAndParse(Doc("", R"([{"name":"a)" + bad + R"("}])"));
            ADD_FAILURE() << "accepted";
        } catch (const json::parse_error& e) {
            EXPECT_EQ(e.id, 101);
            EXPECT_EQ(std::string(e.what()).rfind("[json.exception.parse_error.101] parse error at line 1", 0), 0u)
                << e.what();
        }
    }
}

TEST(ParserAccepts, DepthLimitAndBoundaryValues) {
    const UnifiedConfigParser parser;
    for (const std::string& text : {
             DocOfDepth(32),
             Doc(Param("sampling_interval_in_ns", "1")),
             Doc(Param("sampling_interval_in_ns", "3600000000000")),
             Doc("", R"([{"name":"a"}])", "1.4.2"),
             Doc(Param("x", "5.0", "number")),
             Doc(Param("output_path", R"("")")),
             Doc(Param("output_path", R"("out/a..b")")),
             Doc(Param("output_formats", R"(["qv-bin","qv-text"])", "string-array")),
             Doc(Param("name\u00e9", "1")),
         }) {
        EXPECT_NO_THROW(parser.ValidateAndParse(text)) << text;
    }
}

TEST(ParserExtracts, ParametersAndRequestsInDocumentOrder) {
    const UnifiedConfigParser parser;
    const json document = parser.ValidateAndParse(Doc(
        Param("sampling_interval_in_ns", "1000000") + "," + Param("is_continuous", "true") + "," +
            Param("output_path", R"("out/run")") + "," + Param("output_formats", R"(["qv-bin","qv-text"])") + "," +
            Param("max_detail", "true") + "," + Param("x", "1") + "," + Param("x", "2"),
        R"([{"name":"cpu","collector_preference":"zemetrics","description":"d"},{"name":"gpu"},{"name":"cpu"}])"));

    const auto collection = parser.GetCollectionParams(document);
    EXPECT_EQ(collection.sampling_interval_in_ns, 1000000u);
    EXPECT_TRUE(collection.is_continuous);
    EXPECT_EQ(collection.parameters, json::parse(R"({"max_detail":true,"x":2})"));

    const auto output = parser.GetOutputParams(document);
    EXPECT_EQ(output.output_path, "out/run");
    EXPECT_EQ(output.output_formats, (std::vector<std::string>{"qv-bin", "qv-text"}));

    const auto requests = parser.GetCapabilityRequestsFromUnifiedConfig(document);
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(requests[0].name, "cpu");
    EXPECT_EQ(requests[0].collector_preference, "zemetrics");
    EXPECT_TRUE(requests[0].parameters.is_null());
    EXPECT_EQ(requests[1].name, "gpu");
    EXPECT_EQ(requests[1].collector_preference, "");
    EXPECT_EQ(requests[2].name, "cpu");
}

TEST(ParserExtracts, DefaultsAndLastReservedEntryWins) {
    const UnifiedConfigParser parser;
    const json reservedOnly = parser.ValidateAndParse(
        Doc(Param("output_formats", R"(["qv-bin"])") + "," + Param("output_formats", R"("qv-bin")") + "," +
            Param("is_continuous", R"("yes")")));
    const auto collection = parser.GetCollectionParams(reservedOnly);
    EXPECT_EQ(collection.sampling_interval_in_ns, 0u);
    EXPECT_FALSE(collection.is_continuous);
    EXPECT_TRUE(collection.parameters.is_null());
    EXPECT_TRUE(parser.GetOutputParams(reservedOnly).output_formats.empty());
    EXPECT_EQ(parser.GetOutputParams(reservedOnly).output_path, "");
}

struct BadEntry {
    const char* label;
    const char* entry;
    std::string what;
};

class CapabilityEntryRejected : public ::testing::TestWithParam<BadEntry> {};

TEST_P(CapabilityEntryRejected, WithExactText) {
    try {
        UnifiedConfigParser::ParseCapabilityRequest(json::parse(GetParam().entry));
        FAIL() << "accepted";
    } catch (const json::exception& e) {
        EXPECT_EQ(e.what(), GetParam().what);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Table, CapabilityEntryRejected,
    ::testing::Values(
        BadEntry{"notObject", R"([1])", kOther + "capability entry must be an object with a 'name' field"},
        BadEntry{"noName", R"({"units":"W"})", kOther + "capability entry must contain a 'name' field of type string"},
        BadEntry{"numberName", R"({"name":3})", kOther + "capability entry must contain a 'name' field of type string"},
        BadEntry{"emptyName", R"({"name":""})", kOther + "capability 'name' must not be empty"},
        BadEntry{"unknownKeysSorted", R"({"name":"cpu","zeta":1,"alpha":2})",
                 kOther + "unknown key 'alpha' in capability entry for 'cpu'; valid keys are 'name', "
                          "'collector_preference', 'description', 'units', 'collectors'"}),
    [](const ::testing::TestParamInfo<BadEntry>& info) { return std::string(info.param.label); });

}  // namespace

namespace {

// Documents built in memory can hold ill-formed UTF-8 that no text parse
// would let through; the semantic rules refuse it with the field's label.
TEST(ParserSemantics, RefusesIllFormedUtf8ByField) {
    const std::string bad = "a\xed\xa0\x80";
    const json parameter = {{"name", "p"}, {"value", 1}};
    const json capability = {{"name", "c"}};
    struct Row {
        json parameterEntry;
        json capabilityEntry;
        std::string label;
    };
    const std::vector<Row> rows = {
        {{{"name", bad}, {"value", 1}}, capability, "parameter name"},
        {{{"name", "p"}, {"value", 1}, {"description", bad}}, capability, "parameter description"},
        {{{"name", "output_path"}, {"value", bad}}, capability, "output_path"},
        {parameter, {{"name", bad}}, "capability name"},
        {parameter, {{"name", "c"}, {"description", bad}}, "capability description"},
        {parameter, {{"name", "c"}, {"units", bad}}, "capability units"},
    };
    for (const Row& row : rows) {
        const json document = {{"schemaVersion", "1.0.0"},
                               {"parameters", json::array({row.parameterEntry})},
                               {"capabilities", json::array({row.capabilityEntry})}};
        try {
            UnifiedConfigParser::ValidateSemantics(document);
            ADD_FAILURE() << row.label << " accepted";
        } catch (const json::exception& e) {
            EXPECT_EQ(e.what(), kOther + row.label + " is not well-formed UTF-8");
        }
    }
}

}  // namespace
