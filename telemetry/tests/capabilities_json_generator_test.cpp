// Capabilities JSON: the empty document, the members each entry carries, and
// that its pieces form a valid configuration document.
#include "capabilities_json_generator.h"

#include <gtest/gtest.h>

#include "unified_config_parser.h"

namespace {

using nlohmann::json;
using qv::core::CapabilitiesJsonGenerator;
using qv::core::CapabilityMap;
using qv::core::Collector;

// The generator runs on small maps built by hand, with collectors made from an identifier and a
// null pointer. The first test compares the whole text, so member order and indentation count; the
// second compares single entries and then a filtered document. The third hands the output to the
// configuration parser, so a change on either side that breaks the match shows up here.
TEST(CapabilitiesJson, EmptyMapGolden) {
    EXPECT_EQ(CapabilitiesJsonGenerator().Generate({}), R"({
  "schemaVersion": "1.0.0",
  "parameters": [
    {
      "name": "output_formats",
      "type": "string-array",
      "value": [
        "qv-bin",
        "qv-text"
      ]
    }
  ],
  "capabilities": []
})");
}

TEST(CapabilitiesJson, EntriesCarryOnlyNonEmptyMembers) {
    collector_api::CollectorIdentifier named = collector_api::kZemetricsIdentifier;
    collector_api::CollectorIdentifier unnamed = collector_api::kORLAIdentifier;
    // A collector without a name must add nothing to an entry.
    unnamed.name.clear();
    Collector zemetrics(named, nullptr);
    Collector nameless(unnamed, nullptr);

    struct Row {
        collector_api::CollectionCapability capability;
        std::vector<Collector*> collectors;
        json expected;
    };
    // The second row lists a null and a nameless collector and the third none at all; in both, the
    // collectors member is absent instead of being an empty array.
    const std::vector<Row> rows = {
        {{"cpu", "", ""}, {&zemetrics}, {{"name", "cpu"}, {"collectors", {"zemetrics"}}}},
        {{"gpu", "GPU busy", "%"}, {nullptr, &nameless}, {{"name", "gpu"}, {"description", "GPU busy"}, {"units", "%"}}},
        {{"npu", "", "W"}, {}, {{"name", "npu"}, {"units", "W"}}},
    };
    for (const Row& row : rows) {
        // Converting to json sorts the members, so this compares content only and says nothing
        // about order.
        EXPECT_EQ(json(CapabilitiesJsonGenerator::BuildCapabilityEntry(row.capability, row.collectors)), row.expected);
        // Checks the order separately: name comes first, although collectors and description sort
        // before it.
        EXPECT_EQ(CapabilitiesJsonGenerator::BuildCapabilityEntry(row.capability, row.collectors).begin().key(), "name");
    }

    CapabilityMap map;
    // A capability without a name is left out of the document, so only cpu remains below.
    map[{"", "no name", ""}].push_back(&zemetrics);
    map[{"cpu", "", ""}].push_back(&zemetrics);
    const json document = json::parse(CapabilitiesJsonGenerator().Generate(map));
    EXPECT_EQ(document["capabilities"], json::parse(R"([{"name":"cpu","collectors":["zemetrics"]}])"));
}

TEST(CapabilitiesJson, PiecesFormAValidConfiguration) {
    Collector zemetrics(collector_api::kZemetricsIdentifier, nullptr);
    CapabilityMap map;
    map[{"gpu-busy", "GPU busy time", "%"}].push_back(&zemetrics);
    // The empty description is omitted, so the parser sees entries both with and without that
    // member.
    map[{"npu-power", "", "mW"}].push_back(&zemetrics);
    json document = json::parse(CapabilitiesJsonGenerator().Generate(map));
    const qv::core::UnifiedConfigParser parser;
    EXPECT_NO_THROW(parser.ValidateAndParse(document.dump()));
}

}  // namespace
