/*
 * Tests of the contract header that need no real plug-in: the identifier constants and their order
 * as map keys, the name-only hashing of capabilities, and the state a fresh bundle starts in. The
 * constants double as fixtures for the key test, and a stub collector fills the pure virtual slots
 * so that the interface's one default method can be called.
 */
#include "collector_api.h"

#include <cstring>
#include <map>
#include <unordered_set>

#include <gtest/gtest.h>

namespace {

using collector_api::CollectorIdentifier;

// The extra array lists id_extra byte by byte, lowest address first.
struct IdentifierRow {
  const CollectorIdentifier* id;
  const char* name;
  uint32_t collectorId;
  unsigned char extra[4];
};

TEST(CollectorIdentifier, ConstantsHoldTheirNamesIdsAndExtraBytesInMemoryOrder) {
  const IdentifierRow rows[] = {
      {&collector_api::kHalvorixIdentifier, "halvorix", 0x54B46B56u, {1, 0, 1, 0}},
      {&collector_api::kZemetricsIdentifier, "zemetrics", 0x050BD55Cu, {0, 1, 0, 0}},
      {&collector_api::kORLAIdentifier, "orla", 0xC568FB36u, {0, 1, 0, 0}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(row.id->name, row.name);
    EXPECT_EQ(row.id->collector_id, row.collectorId);
    // The last group has 12 hex digits, so the top 16 bits of its 64-bit field must stay zero.
    EXPECT_EQ(row.id->id_part5 >> 48, 0u);
    unsigned char bytes[4];
    std::memcpy(bytes, &row.id->id_extra, sizeof bytes);
    // On a little-endian machine 0x00010001 lies in memory as 1, 0, 1, 0 and 0x00000100 as 0, 1,
    // 0, 0; comparing bytes instead of the word pins that layout.
    EXPECT_EQ(0, std::memcmp(bytes, row.extra, sizeof bytes));
  }
  EXPECT_EQ(collector_api::kHalvorixIdentifier.id_part5, 0x15863D1F6EC6ull);
}

TEST(CollectorIdentifier, OrdersByNumericGroupsOnlyIgnoringNameAndExtra) {
  std::map<CollectorIdentifier, int> keys;
  keys[collector_api::kHalvorixIdentifier] = 1;
  keys[collector_api::kZemetricsIdentifier] = 2;
  keys[collector_api::kORLAIdentifier] = 3;
  ASSERT_EQ(keys.size(), 3u);
  EXPECT_EQ(keys.begin()->first.name, "zemetrics");  // smallest collector_id

  CollectorIdentifier renamed = collector_api::kHalvorixIdentifier;
  renamed.name = "other";
  renamed.id_extra = 0xFFFFFFFFu;
  // Found because neither key orders before the other, which is how std::map decides that two keys
  // are the same.
  EXPECT_EQ(keys.count(renamed), 1u);

  CollectorIdentifier later = collector_api::kHalvorixIdentifier;
  later.id_part5 += 1;  // only the last group differs
  EXPECT_TRUE(collector_api::kHalvorixIdentifier < later);
  EXPECT_FALSE(later < collector_api::kHalvorixIdentifier);
}

TEST(CollectionCapability, IsKeyedByNameAlone) {
  std::unordered_set<collector_api::CollectionCapability, collector_api::CollectionCapabilityNameHash,
                     collector_api::CollectionCapabilityNameEqual>
      map;
  map.insert({"gpu-power", "from one collector", "W"});
  // Same name as the entry above, so insert drops this one although description and units differ.
  map.insert({"gpu-power", "from another", "mW"});
  map.insert({"cpu-power", "", ""});
  EXPECT_EQ(map.size(), 2u);
}

// Overrides each pure virtual slot, without which it could not be instantiated, and leaves
// SetQvlContext to the base class.
class MinimalCollector : public collector_api::CollectorAPI {
 public:
  collector_api::CollectorIdentifier GetCollectorIdentifier() override { return {}; }
  int Initialize() override { return 0; }
  std::vector<std::unique_ptr<collector_api::Device>> GetDevices() override { return {}; }
  std::vector<collector_api::CollectionCapability> GetCapabilities() override { return {}; }
  int ConfigureCollection(const collector_api::CollectionConfiguration&) override { return 0; }
  int SetDataCallback(collector_api::DataCallback, void*) override { return 0; }
  int StartCollection() override { return 0; }
  int StartCollectionPaused() override { return collector_api::result::kNotSupported; }
  int StopCollection() override { return 0; }
  int AggregateData() override { return 0; }
  int PauseCollection() override { return collector_api::result::kNotSupported; }
  int ResumeCollection() override { return collector_api::result::kNotSupported; }
  int Destroy() override { return 0; }
};

TEST(CollectorAPI, DefaultSetQvlContextIgnoresTheContextAndBundleStartsUnstamped) {
  MinimalCollector collector;
  collector.SetQvlContext(nullptr);
  _qvlDataBundle bundle;
  EXPECT_EQ(0, std::memcmp(bundle.magic, "\0\0\0\0", 4));
  EXPECT_EQ(bundle.generation, 0u);
  EXPECT_EQ(bundle.kind, kQvlBundleKindMetrics);
  EXPECT_EQ(bundle.registry, nullptr);
  EXPECT_EQ(bundle.sampleAccessor, nullptr);
}

}  // namespace
