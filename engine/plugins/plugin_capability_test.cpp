/*
 * Tests the rules around plug-in capabilities: when one suits a machine, how the metric and
 * result-file kinds compare, and which ones a plug-in deletes. The suitability cases run from a
 * table, with requirements that count how often they are asked, so that early exits show up as
 * well as the result. The ownership test uses a capability that counts its own deletions.
 */
#include <gtest/gtest.h>

#include <memory>
#include <set>

#include "plugins/metric_plugin_capability.h"
#include "plugins/plugin.h"
#include "plugins/result_file_plugin_capability.h"
#include "system/system_metadata.h"
#include "utils/plugin_requirements.h"

namespace {

class CountingRequirement : public pwr::PluginRequirement {
public:
    CountingRequirement(bool answer, bool invert) : PluginRequirement("TEST", invert), m_answer(answer) {}
    // Returns the raw answer; the base applies the inversion, so an answer of true with invert set
    // makes the requirement fail.
    bool isPluginRequirementSatisfied_i(const pwr::SystemMetadata&, const pwr::RequirementSettings&) const override {
        ++asked;
        return m_answer;
    }
    // Mutable because the check is const; the count shows whether evaluation got as far as this
    // requirement.
    mutable int asked = 0;

private:
    bool m_answer;
};

struct SuitabilityCase {
    const char* name;
    bool continuousCapability;
    uint32_t continuousPeriod;
    std::vector<std::pair<bool, bool>> requirements;  // (answer, negated)
    int expected;
    // One count per requirement in the same order; the test indexes it by requirement, so it must
    // not be shorter.
    std::vector<int> expectedAsks;
    // Placed last with a default so that rows can leave it out.
    uint64_t moreFlags = 0;
};

class Suitability : public ::testing::TestWithParam<SuitabilityCase> {};

TEST_P(Suitability, AnswersAndStopsAtFirstFailure) {
    const SuitabilityCase& c = GetParam();
    pwr::PluginCapability capability("X", "", c.continuousCapability);
    // setFlags replaces the whole value, so the OR is needed to keep the continuous flag set by
    // the constructor.
    capability.setFlags(capability.getFlags() | c.moreFlags);
    std::vector<std::shared_ptr<CountingRequirement>> requirements;
    for (const auto& r : c.requirements) {
        requirements.push_back(std::make_shared<CountingRequirement>(r.first, r.second));
        // Ownership is shared with the capability, which leaves the test able to read the counts
        // after the check.
        capability.addRequirement(requirements.back());
    }
    pwr::SystemMetadata system;
    system.continuousQuantumUs = c.continuousPeriod;
    EXPECT_EQ(capability.isCapabilitySuitableFor(system, {}), c.expected);
    for (size_t i = 0; i < requirements.size(); ++i) {
        EXPECT_EQ(requirements[i]->asked, c.expectedAsks[i]) << "requirement " << i;
    }
}

// In secondFailsThirdNotAsked the answers true, false, true end at the second requirement: result
// 0, counts 1, 1, 0. In continuousRefusesFileOnly the mode check fails before any requirement is
// asked, hence the count 0.
INSTANTIATE_TEST_SUITE_P(
    Capabilities, Suitability,
    ::testing::Values(SuitabilityCase{"fileModeNoRequirements", false, 0, {}, 1, {}},
                      SuitabilityCase{"continuousRefusesFileOnly", false, 1000, {{true, false}}, 0, {0}},
                      SuitabilityCase{"continuousAccepted", true, 1000, {}, 1, {}},
                      // Of the flags only the continuous one (0x4) decides: 0x8 is none of the test's.
                      SuitabilityCase{"fileModeLooksAtNoOtherFlag", true, 0, {{true, false}}, 2, {1}, 0x8},
                      SuitabilityCase{"continuousLooksAtNoOtherFlag", true, 1000, {{true, false}}, 2, {1}, 0x8},
                      SuitabilityCase{"negatedTrueFails", true, 0, {{true, true}}, 0, {1}},
                      SuitabilityCase{"negatedFalseHolds", true, 0, {{false, true}}, 2, {1}},
                      SuitabilityCase{"secondFailsThirdNotAsked", true, 0, {{true, false}, {false, false}, {true, false}},
                                      0, {1, 1, 0}}),
    [](const auto& info) { return std::string(info.param.name); });

// With no CPU range given, the capability spans family and model 0 up to 255 for family, model and
// stepping. Only the constructor call with a group fills groupNames.
TEST(MetricPluginCapability, CoversEveryCpuAndKeepsGroupNamesUnique) {
    pwr::MetricPluginCapability plain("A", "d", "PFX", 3);
    EXPECT_TRUE(plain.groupNames().empty());
    EXPECT_EQ(plain.getMetricId(), 3);
    EXPECT_EQ(plain.getFlags(), pwr::PluginCapability::c_flagContinuous);
    const auto& range = plain.getCpuRange();
    EXPECT_EQ(range.first.family, 0);
    EXPECT_EQ(range.first.model, 0);
    EXPECT_EQ(range.second.family, 255);
    EXPECT_EQ(range.second.model, 255);
    EXPECT_EQ(range.second.stepping, 255);

    pwr::MetricPluginCapability grouped("A", "d", "PFX", 3, "G");
    EXPECT_EQ(grouped.groupNames(), (std::set<std::string>{"G"}));
}

// A stepping of 0 in the first argument matches stepping 1, while 2 does not; models 0x8d and 0x8c
// differ even with equal steppings.
TEST(MetricPluginCapability, CpuIdentityIgnoresUnsetStepping) {
    using Cap = pwr::MetricPluginCapability;
    EXPECT_TRUE(Cap::sameCpuIdentity(pwr::CPUMetadata(6, 0x8c, 0), pwr::CPUMetadata(6, 0x8c, 1)));
    EXPECT_FALSE(Cap::sameCpuIdentity(pwr::CPUMetadata(6, 0x8c, 2), pwr::CPUMetadata(6, 0x8c, 1)));
    EXPECT_FALSE(Cap::sameCpuIdentity(pwr::CPUMetadata(6, 0x8d, 1), pwr::CPUMetadata(6, 0x8c, 1)));
}

// ax and ax2 differ only in metric id, 1 against 3, which the comparator does not consider, so the
// set takes ax2 for a duplicate and keeps ax.
TEST(CapNameConfigPrefixCmp, KeepsOnePerNameAndPrefix) {
    pwr::MetricPluginCapability ax("A", "", "X", 1), ay("A", "", "Y", 2), ax2("A", "", "X", 3);
    std::set<pwr::MetricPluginCapability*, pwr::CapNameConfigPrefixCmp> set;
    EXPECT_TRUE(set.insert(&ax).second);
    EXPECT_TRUE(set.insert(&ay).second);
    EXPECT_FALSE(set.insert(&ax2).second);
}

// The packed versions stand for major 2 and major 3. Another kind of capability on either side, or
// a null on the left, compares as false.
TEST(ResultFileCapCmp, OrdersByVersionAndRefusesOtherKinds) {
    pwr::ResultFilePluginCapability v2("hx2", "", 0x020000), v3("hx2", "", 0x030000);
    pwr::PluginCapability other("csv", "", true);
    pwr::ResultFileCapCmp cmp;
    EXPECT_TRUE(cmp(&v2, &v3));
    EXPECT_FALSE(cmp(&v3, &v2));
    EXPECT_FALSE(cmp(&other, &v3));
    EXPECT_FALSE(cmp(&v2, &other));
    EXPECT_FALSE(cmp(nullptr, &v2));
    // A quantum of 100 means continuous collection, and result-file capabilities are built without
    // the continuous flag, so the answer is 0.
    EXPECT_EQ(v2.isCapabilitySuitableFor([] {
        pwr::SystemMetadata s;
        s.continuousQuantumUs = 100;
        return s;
    }(), {}), 0);
}

class BarePlugin : public Plugin {
public:
    BarePlugin() : Plugin("00000000-0000-0000-0000-000000000000") {}
};

// Counts deletions in a variable of the test, which has to outlive the object.
class TracedCapability : public pwr::PluginCapability {
public:
    TracedCapability(int& deleted) : PluginCapability("T", "", false), m_deleted(deleted) {}
    ~TracedCapability() override { ++m_deleted; }

private:
    int& m_deleted;
};

TEST(Plugin, DestructorStopsAtFirstNullCapability) {
    int deleted = 0;
    auto* kept = new TracedCapability(deleted);
    {
        // The inner scope runs the plug-in's destructor before the count is checked.
        BarePlugin plugin;
        plugin.addCapability(new TracedCapability(deleted));
        plugin.addCapability(nullptr);
        plugin.addCapability(kept);
        EXPECT_EQ(plugin.getCapabilities().front()->getPlugin(), &plugin);
    }
    EXPECT_EQ(deleted, 1);
    // This one was added behind the null, so the destructor left it alone and the test still has
    // to free it.
    delete kept;
}

}  // namespace
