/*
 * Runs the requirements against a made-up machine and checks their answers, then the text and
 * number of their messages. The table test gives each case a fresh machine, lets the case alter
 * it, builds the requirement and compares both its plain answer and the one from holds. CPUID
 * queries go to a fake source that is installed before the loop and taken out after it. Scenarios
 * that count notes run in child processes, because the state that suppresses repeats lasts as long
 * as the process.
 */
#include "utils/plugin_requirements.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>

#include "base/test_loggers.h"
#include "plugins/driver_interface.h"
#include "system/pch_metadata.h"
#include "system/system_metadata.h"
#include "utils/cpuid_source.h"

namespace {

using pwr::RequirementSettings;

// CPUID answers of a machine whose highest basic leaf is 6, with leaf 6 EAX 0x84.
class FakeCpuid : public pwr::CpuidSource {
public:
    bool query(int, uint32_t leaf, uint32_t, pwr::CpuidRegisters& out) const override {
        // Clearing the output first makes every unlisted leaf answer zeros, and the query still
        // reports success.
        out = pwr::CpuidRegisters{};
        if (leaf == 0) out.eax = 6;
        if (leaf == 6) out.eax = 0x84;
        // Ends the extended range at 0x80000001, separately from the basic range that ends at 6.
        if (leaf == 0x80000000u) out.eax = 0x80000001u;
        return true;
    }
    int cpuCount() const override { return 1; }
};

// The driver requirement asks only for the version, so the other calls just report failure.
class FakeDriver : public DriverInterface {
public:
    explicit FakeDriver(uint64_t version) : m_version(version) {}
    int doIOCTL(int, const void*, unsigned long, void*, unsigned long) override { return -1; }
    uint64_t getDriverVersion() override { return m_version; }
    bool getClockSourceUUID(std::string&) override { return false; }

private:
    uint64_t m_version;
};

// Packs the parts where the driver requirement looks for them: 2.10.3 becomes 0x2000A0003. Minor
// and patch must each fit in 16 bits, or they would spill into the part above.
constexpr uint64_t version(uint64_t major, uint64_t minor, uint64_t patch) {
    return major << 32 | minor << 16 | patch;
}

// Family 6 model 0x55 stepping 4; chipset energy reporting "DIE0" enabled (bit 2), "DIE1" disabled.
pwr::SystemMetadata machine() {
    pwr::SystemMetadata system;
    system.setPlatformMetadata(pwr::PLATFORM_CPU, std::make_unique<pwr::CPUMetadata>(6, 0x55, 4));
    auto pch = std::make_unique<pwr::PCHMetadata>();
    // Requirements look up the part of the key before the suffix. 0x3 sets only bits 0 and 1, so
    // bit 2 reads as clear for DIE1.
    pch->keyValues()["DIE0_ENERGY-REPORTING"] = "0x4";
    pch->keyValues()["DIE1_ENERGY-REPORTING"] = "0x3";
    system.setPlatformMetadata(pwr::PLATFORM_PCH, std::move(pch));
    system.scuVersion = 7;
    system.osName = "Linux";
    system.platformName = "FMS=ABC,PCH=XYZ-H";
    // Graphics present and vtio 0 let both checks pass by default, so a case has to change the
    // machine to see them fail.
    system.igfxCapable = 1;
    system.vtio = 0;
    return system;
}

using Make = std::function<std::shared_ptr<pwr::PluginRequirement>()>;

// Delays construction until the case runs. The arguments are captured by value, so the maker stays
// usable after the table's temporaries are gone, and each call builds a new object.
template <typename T, typename... A>
Make make(A... args) {
    return [=] { return std::make_shared<T>(args...); };
}

// True builds an all-of group and false an any-of group. The makers are run here, so every group
// gets members of its own.
std::shared_ptr<pwr::PluginRequirement> group(bool all, std::vector<Make> members) {
    auto g = std::make_shared<pwr::PluginRequirementGroup>(all);
    for (const Make& m : members) g->addPluginRequirement(m());
    return g;
}

struct Case {
    const char* what;
    Make requirement;
    // Edits the case's own copy of the machine before the requirement sees it, so nothing carries
    // over to the next row.
    std::function<void(pwr::SystemMetadata&)> change;
    RequirementSettings settings;
    bool expected;  // the requirement's own answer
};

TEST(PluginRequirements, Evaluation) {
    // Must outlive the loop below: the driver rows capture it by reference and take its address
    // only when their maker is called.
    FakeDriver driver(version(2, 10, 3));
    const auto none = [](pwr::SystemMetadata&) {};
    // Some rows pin down one guard alone. Leaf 9 would read zeros from the fake and match the
    // expected 0, so only the range check makes it false; registers 4 and -1 have mask 0 and
    // expected 0, so only the index check rejects them. The "H," row shows that the chipset search
    // runs across item borders. The group with an inverted member fails because the member's plain
    // answer, true, is flipped before the group sees it. The rows with METRIC-ENABLED twice need
    // settings that keep both entries in order.
    const Case cases[] = {
        {"fms any stepping", make<pwr::FMSPluginRequirement>(pwr::CPUMetadata(6, 0x55, 0), false), none, {}, true},
        {"fms same stepping", make<pwr::FMSPluginRequirement>(pwr::CPUMetadata(6, 0x55, 4), false), none, {}, true},
        {"fms other stepping", make<pwr::FMSPluginRequirement>(pwr::CPUMetadata(6, 0x55, 5), false), none, {}, false},
        {"fms machine stepping 0", make<pwr::FMSPluginRequirement>(pwr::CPUMetadata(6, 0x55, 5), false),
         [](pwr::SystemMetadata& s) { s.getCPUMetadata()->stepping = 0; }, {}, true},
        {"fms other model", make<pwr::FMSPluginRequirement>(pwr::CPUMetadata(6, 0x56, 0), false), none, {}, false},
        {"fms without cpu entry", make<pwr::FMSPluginRequirement>(pwr::CPUMetadata(6, 0x55, 0), false),
         [](pwr::SystemMetadata& s) { s.setPlatformMetadata(pwr::PLATFORM_CPU, nullptr); }, {}, false},
        {"scu", make<pwr::SCUPluginRequirement>(7u, false), none, {}, true},
        {"scu other", make<pwr::SCUPluginRequirement>(8u, false), none, {}, false},
        {"os", make<pwr::OSNamePluginRequirement>(std::string("Linux"), false), none, {}, true},
        {"os prefix", make<pwr::OSNamePluginRequirement>(std::string("Lin"), false), none, {}, false},
        {"energy enabled", make<pwr::EnergyReportingPluginRequirement>(std::string("DIE0"), std::string("X")), none, {}, true},
        {"energy key absent", make<pwr::EnergyReportingPluginRequirement>(std::string("DIE9"), std::string("X")), none, {}, false},
        {"energy empty configuration", make<pwr::EnergyReportingPluginRequirement>(std::string("DIE9"), std::string("X")),
         [](pwr::SystemMetadata& s) { s.setPlatformMetadata(pwr::PLATFORM_PCH, std::make_unique<pwr::PCHMetadata>()); },
         {}, true},
        {"energy without chipset", make<pwr::EnergyReportingPluginRequirement>(std::string("DIE0"), std::string("X")),
         [](pwr::SystemMetadata& s) { s.setPlatformMetadata(pwr::PLATFORM_PCH, nullptr); }, {}, false},
        {"igfx", make<pwr::IGFXPresentPluginRequirement>(false), none, {}, true},
        {"cpuid bit set", make<pwr::CPUIDRequirement>(6u, 0, 0x80u, 0x80u, false), none, {}, true},
        {"cpuid bit clear", make<pwr::CPUIDRequirement>(6u, 0, 0x2u, 0x2u, false), none, {}, false},
        {"cpuid register 4", make<pwr::CPUIDRequirement>(6u, 4, 0u, 0u, false), none, {}, false},
        {"cpuid register -1", make<pwr::CPUIDRequirement>(6u, -1, 0u, 0u, false), none, {}, false},
        {"cpuid leaf beyond range", make<pwr::CPUIDRequirement>(9u, 0, 0xFFu, 0u, false), none, {}, false},
        {"pch whole name", make<pwr::PCHPluginRequirement>(std::string("XYZ-H"), false), none, {}, true},
        {"pch whole item", make<pwr::PCHPluginRequirement>(std::string("PCH=XYZ-H"), false), none, {}, true},
        {"pch part of a name", make<pwr::PCHPluginRequirement>(std::string("XYZ"), false), none, {}, true},
        {"pch part of an item", make<pwr::PCHPluginRequirement>(std::string("PCH=XYZ"), false), none, {}, true},
        {"pch across items", make<pwr::PCHPluginRequirement>(std::string("H,"), false),
         [](pwr::SystemMetadata& s) { s.platformName = "PCH=XYZ-H,FMS=6.170"; }, {}, true},
        {"pch absent", make<pwr::PCHPluginRequirement>(std::string("XYZ-S"), false), none, {}, false},
        {"pch empty", make<pwr::PCHPluginRequirement>(std::string(), false), none, {}, true},
        {"vtio off", make<pwr::VTIODisablePluginRequirement>(std::string("feat")), none, {}, true},
        {"vtio 2", make<pwr::VTIODisablePluginRequirement>(std::string("feat")),
         [](pwr::SystemMetadata& s) { s.vtio = 2; }, {}, true},
        {"metric enabled, no settings", make<pwr::MetricEnabledRequirement>(), none, {}, true},
        {"metric enabled, no key", make<pwr::MetricEnabledRequirement>(), none, {{"OTHER", "TRUE"}}, false},
        {"metric enabled true", make<pwr::MetricEnabledRequirement>(), none, {{"X_METRIC-ENABLED", "TRUE"}}, true},
        {"metric enabled last valid wins", make<pwr::MetricEnabledRequirement>(), none,
         {{"METRIC-ENABLED", "TRUE"}, {"METRIC-ENABLED", "FALSE"}}, false},
        {"metric enabled invalid ignored", make<pwr::MetricEnabledRequirement>(), none,
         {{"METRIC-ENABLED", "TRUE"}, {"METRIC-ENABLED", "maybe"}}, true},
        {"metric enabled lower case", make<pwr::MetricEnabledRequirement>(), none, {{"METRIC-ENABLED", "true"}}, false},
        {"empty all-of", [] { return group(true, {}); }, none, {}, true},
        {"empty any-of", [] { return group(false, {}); }, none, {}, true},
        {"all-of holds", [] { return group(true, {make<pwr::SCUPluginRequirement>(7u, false),
                                                  make<pwr::OSNamePluginRequirement>(std::string("Linux"), false)}); },
         none, {}, true},
        {"all-of with inverted passing member", [] { return group(true, {make<pwr::SCUPluginRequirement>(7u, true)}); },
         none, {}, false},
        {"any-of one holds", [] { return group(false, {make<pwr::SCUPluginRequirement>(8u, false),
                                                       make<pwr::SCUPluginRequirement>(7u, false)}); },
         none, {}, true},
        {"any-of none holds", [] { return group(false, {make<pwr::SCUPluginRequirement>(8u, false)}); }, none, {}, false},
        {"driver equal", [&] { return std::make_shared<pwr::DriverRequirement>(&driver, version(2, 10, 3)); }, none, {},
         true},
        {"driver newer", [&] { return std::make_shared<pwr::DriverRequirement>(&driver, version(2, 9, 9)); }, none, {},
         true},
        {"driver older", [&] { return std::make_shared<pwr::DriverRequirement>(&driver, version(2, 11, 0)); }, none, {},
         false},
        {"no driver", [] { return std::make_shared<pwr::DriverRequirement>(nullptr, 0); }, none, {}, false},
    };
    // Has to be in place before the loop, since the CPUID rows query the installed source and
    // expect the fake's leaves.
    pwr::installCpuidSource(std::make_shared<FakeCpuid>());
    hxtest::ScopedEnvironment scope(0);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        pwr::SystemMetadata system = machine();
        c.change(system);
        const auto requirement = c.requirement();
        // This plain answer ignores inversion, which is why the table's expected value is stated
        // without it.
        EXPECT_EQ(requirement->isPluginRequirementSatisfied_i(system, c.settings), c.expected);
        // On two bools, != flips the first when the second is true: an expected true becomes false
        // for an inverted requirement.
        EXPECT_EQ(requirement->holds(system, c.settings), c.expected != requirement->isInverted());
    }
    // Takes the fake out so that later tests do not get its answers. EXPECT checks carry on after
    // a failure, so this line is still reached.
    pwr::installCpuidSource(nullptr);
}

TEST(PluginRequirements, Messages) {
    hxtest::ScopedEnvironment scope(1);
    const pwr::SystemMetadata system = machine();
    pwr::MetricEnabledRequirement enabled;
    // The value is compared with exact case, so "true" is reported as invalid and the answer stays
    // false.
    EXPECT_FALSE(enabled.isPluginRequirementSatisfied_i(system, {{"METRIC-ENABLED", "true"}}));
    EXPECT_EQ(scope.error.all(), "ERROR: invalid METRIC-ENABLED value true received: MUST be TRUE or FALSE\n");

    // Version 2.9.1 is below 2.10.0 because the parts compare as numbers; compared as text, the
    // order would be reversed.
    FakeDriver driver(version(2, 9, 1));
    pwr::DriverRequirement requirement(&driver, version(2, 10, 0));
    EXPECT_FALSE(requirement.isPluginRequirementSatisfied_i(system, {}));
    // The check has already failed once, but its warning stays hidden until the DRIVERREQ tag is
    // enabled. The same call then prints it.
    EXPECT_EQ(scope.output.all(), "");
    scope.env.enabledLogTags.insert("DRIVERREQ");
    EXPECT_FALSE(requirement.isPluginRequirementSatisfied_i(system, {}));
    EXPECT_EQ(scope.output.all(), "WARNING: Driver version 2.9.1 found, minimum driver required is 2.10.0\n");
}

// Notes are shown once per process, so each scenario runs in a child process;
// the child's exit code is the number of notes queued.
int queuedNotes(const std::function<void(const pwr::SystemMetadata&)>& scenario, const std::string& expected) {
    // Created before the scenario runs, so that the notes land in this scope's queue and output.
    hxtest::ScopedEnvironment scope(0);
    scenario(machine());
    const auto& queued = scope.env.queuedTextMessages;
    std::string text;
    for (const auto& q : queued) text += q + "\n";
    // Each queued note must also have been printed, in the same order and with a newline, and the
    // first must match the expected text. 100 stands apart from the counts of 1 and 2 that the
    // scenarios expect.
    if (scope.output.all() != text || (queued.empty() ? "" : queued.front()) != expected) return 100;
    return static_cast<int>(queued.size());
}

TEST(PluginRequirementsDeathTest, NotesAreShownOncePerProcess) {
    // EXPECT_EXIT runs the statement in a child, so the flags set there leave the parent's clear
    // for the next scenario. Two failures with different display names give one note, with the
    // first one's text.
    EXPECT_EXIT(std::exit(queuedNotes(
                    [](const pwr::SystemMetadata& s) {
                        pwr::EnergyReportingPluginRequirement("DIE1", "").isPluginRequirementSatisfied_i(s, {});
                        pwr::EnergyReportingPluginRequirement("DIE1", "Y").isPluginRequirementSatisfied_i(s, {});
                    },
                    "Energy Reporting is disabled in BIOS. Certain PCH related metrics are disabled.")),
                ::testing::ExitedWithCode(1), "");
    // Needs its own child: in the same process, the scenario above would already have used up the
    // energy note.
    EXPECT_EXIT(std::exit(queuedNotes(
                    [](const pwr::SystemMetadata& s) {
                        pwr::EnergyReportingPluginRequirement("DIE1", "Graphics power").isPluginRequirementSatisfied_i(s, {});
                    },
                    "Energy Reporting is disabled in BIOS. Graphics power is disabled.")),
                ::testing::ExitedWithCode(1), "");
    EXPECT_EXIT(std::exit(queuedNotes(
                    [](pwr::SystemMetadata s) {
                        s.igfxCapable = 0;
                        pwr::IGFXPresentPluginRequirement igfx(false);
                        // Both calls must answer false, so the second is always reached when the
                        // first behaves, and it must add no note. Exit code 101 tells a wrong
                        // answer from a wrong text.
                        if (igfx.isPluginRequirementSatisfied_i(s, {}) || igfx.isPluginRequirementSatisfied_i(s, {}))
                            std::exit(101);
                    },
                    "An integrated graphics device is not detected. Integrated graphics related metrics are disabled.")),
                ::testing::ExitedWithCode(1), "");
    EXPECT_EXIT(std::exit(queuedNotes(
                    [](pwr::SystemMetadata s) {
                        s.vtio = 1;
                        // The repeated featA adds nothing while featB gets its own note, which
                        // makes two notes and exit code 2. Only the first note's text is compared
                        // with the expected string.
                        for (const char* name : {"featA", "featA", "featB"}) {
                            if (pwr::VTIODisablePluginRequirement(name).isPluginRequirementSatisfied_i(s, {}))
                                std::exit(101);
                        }
                    },
                    "NOTE: featA has been disabled due to Enhanced Sign-in Security being enabled.")),
                ::testing::ExitedWithCode(2), "");
}

}  // namespace
