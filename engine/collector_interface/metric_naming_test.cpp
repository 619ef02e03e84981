/*
 * Tests of the three helpers that work on metric and device texts: the override table with its
 * look-up, the ancestor-qualified device names and the dense package renumbering. Cases are mainly
 * rows of input and expected text; the resolver and the renamer also get a second Reset, which
 * shows that nothing from the first survives.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "device_name_resolver.h"
#include "metric_overrides.h"
#include "package_device_renamer.h"

namespace {

using halvorix::FindMetricOverride;
using halvorix::MetricLookupName;

TEST(MetricOverrides, TableHoldsTheEightRowsInOrder) {
  const struct {
    const char* metric;
    const char* device;
    const char* descriptor;
    const char* unit;
  } expected[] = {
      {"PKG-PWR", "", "Power", "mW"},       {"NPU-PWR", "", "Power", "mW"},
      {"VCCIA-PWR", "CDie", "Power", "mW"}, {"VCCGT-PWR", "GPU", "Power", "mW"},
      {"DGFX-PWR", "", "Power", "mW"},      {"SOC-TEMP", "", "Temperature", "oC"},
      {"DGFX-TEMP", "", "Temperature", "oC"}, {"NPU-PSTATE", "", "Frequency", "MHz"},
  };
  // Ends the test on a length mismatch, since the loop below indexes both arrays with the same i.
  ASSERT_EQ(halvorix::kMetricOverrides.size(), std::size(expected));
  for (std::size_t i = 0; i < std::size(expected); ++i) {
    SCOPED_TRACE(i);
    const auto& row = halvorix::kMetricOverrides[i];
    EXPECT_EQ(row.metric, expected[i].metric);
    EXPECT_EQ(row.device, expected[i].device);
    EXPECT_EQ(row.descriptor, expected[i].descriptor);
    EXPECT_EQ(row.unit, expected[i].unit);
  }
}

TEST(MetricOverrides, LookupNameStripsPmtPrefixAndMatchesExactly) {
  // Only the prefix is cut, and case matters: PMT-HIDDEN-PKG-PWR becomes HIDDEN-PKG-PWR, which
  // matches no row although it ends in PKG-PWR. A bare PMT- has nothing after it and stays whole.
  const struct {
    const char* metricName;
    const char* lookupName;
    int row;  // -1: no row
  } rows[] = {
      {"PMT-PKG-PWR", "PKG-PWR", 0},
      {"PMT-VCCGT-PWR", "VCCGT-PWR", 3},
      {"NPU-PSTATE", "NPU-PSTATE", 7},
      {"PMT-", "PMT-", -1},
      {"PMT", "PMT", -1},
      {"PMT-HIDDEN-PKG-PWR", "HIDDEN-PKG-PWR", -1},
      {"pkg-pwr", "pkg-pwr", -1},
      {"pmt-PKG-PWR", "pmt-PKG-PWR", -1},
      {"PKG-PWR ", "PKG-PWR ", -1},
      {"", "", -1},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.metricName);
    const std::string lookup = MetricLookupName(row.metricName);
    EXPECT_EQ(lookup, row.lookupName);
    const halvorix::MetricOverride* found = FindMetricOverride(lookup);
    if (row.row < 0) {
      EXPECT_EQ(found, nullptr);
    } else {
      // Compares addresses: the look-up hands out the table's own row, not a copy.
      EXPECT_EQ(found, &halvorix::kMetricOverrides[static_cast<std::size_t>(row.row)]);
    }
  }
}

// A topology entity as the resolver sees it: a name and a parent.
struct FakeEntity {
  std::string name;
  const FakeEntity* parent = nullptr;
  const std::string& getName() const { return name; }
  const FakeEntity* getParent() const { return parent; }
};

TEST(DeviceNameResolver, QualifiesAmbiguousNamesUpToTheFirstUniqueAncestor) {
  const FakeEntity root{"System"};
  const FakeEntity g{"G", &root}, h{"H", &root};
  const FakeEntity m1{"M", &g}, m2{"M", &h};
  const FakeEntity n1{"N", &m1}, n2{"N", &m2};
  const FakeEntity p{"P", &root}, q{"Q", &root};
  const FakeEntity c1{"Core", &p}, c2{"Core", &q};
  const FakeEntity unique{"GPU", &root};
  const FakeEntity orphan1{"X"}, orphan2{"X"};  // no unique ancestor: up to the root
  // Same name and parent as n1 but another address; the resolver keys by pointer, so this one gets
  // its plain name.
  const FakeEntity notListed{"N", &m1};

  halvorix::DeviceNameResolver<FakeEntity> resolver;
  EXPECT_EQ(resolver.Resolve(&n1), "N");  // before the first Reset: plain names
  // For n1, N and M each occur twice, so the text grows from N to M/N to G/M/N and stops at G,
  // which is unique. The second c1 changes nothing: Core is already ambiguous through c2, and the
  // entry for c1 exists.
  resolver.Reset({&root, &g, &h, &m1, &m2, &n1, &n2, &p, &q, &c1, &c2, &unique, &orphan1, &orphan2, &c1});

  const struct {
    const FakeEntity* entity;
    const char* name;
  } rows[] = {
      {&n1, "G/M/N"}, {&n2, "H/M/N"}, {&m1, "G/M"}, {&c1, "P/Core"}, {&c2, "Q/Core"},
      {&unique, "GPU"}, {&root, "System"}, {&orphan1, "X"}, {&notListed, "N"},
  };
  for (const auto& row : rows) EXPECT_EQ(resolver.Resolve(row.entity), row.name);

  // Without c2 in the list Core occurs once, so c1 loses its qualifier.
  resolver.Reset({&c1, &unique});  // rebuilt, not merged
  EXPECT_EQ(resolver.Resolve(&c1), "Core");
  EXPECT_EQ(resolver.Resolve(&n1), "N");
}

// The new number is the id's position after sorting: of 0 and 2, the 2 sits at index 1, so
// Package_2 becomes Package_1. Only a whole first segment matches, which leaves Package_20 and
// x/Package_2 alone.
TEST(PackageDeviceRenamer, RenumbersPackagesDenselyInIdOrder) {
  const struct {
    std::vector<int> ids;
    const char* device;
    const char* renamed;
  } rows[] = {
      {{0, 2}, "Package_2", "Package_1"},
      {{0, 2}, "Package_2/x", "Package_1/x"},
      {{0, 2}, "DRAM_2", "DRAM_1"},
      {{0, 2}, "Package_0", "Package_0"},
      {{0, 2}, "Package_20", "Package_20"},
      {{0, 2}, "x/Package_2", "x/Package_2"},
      {{2, 0}, "Package_2/Core_3", "Package_1/Core_3"},
      {{1}, "Package_1", "Package_0"},
      {{0, 1, 2}, "Package_2", "Package_2"},
      {{-1, 5}, "Package_-1", "Package_0"},
      {{-1, 5}, "DRAM_5", "DRAM_1"},
      {{}, "Package_3", "Package_3"},
      {{3}, "", ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.device);
    halvorix::PackageDeviceRenamer renamer;
    EXPECT_EQ(renamer.Apply(row.device), row.device);  // empty before Reset
    renamer.Reset(row.ids);
    EXPECT_EQ(renamer.Apply(row.device), row.renamed);
  }
}

TEST(PackageDeviceRenamer, ResetReplacesThePreviousRenaming) {
  halvorix::PackageDeviceRenamer renamer;
  renamer.Reset({4});
  EXPECT_EQ(renamer.Apply("Package_4"), "Package_0");
  // Ids 0 and 1 already equal their positions, so this leaves the renamer without entries.
  renamer.Reset({0, 1});
  EXPECT_EQ(renamer.Apply("Package_4"), "Package_4");
}

}  // namespace
