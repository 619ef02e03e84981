/*
 * Checks how CPUID answers are found and how processor models are classified. Sources come from a
 * table filled by hand and installed, or from a JSON profile named by HX_SIM_PROFILE; the parser
 * is also driven directly with text. The Cpuid fixture undoes both kinds of selection after each
 * test, because they are shared by the whole process. Model rows then run through all four
 * predicates at once.
 */
#include "utils/processor.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "cpuid/cpuid_table.h"
#include "fake_tree.h"
#include "utils/cpuid_source.h"

namespace {

class Cpuid : public testing::Test {
protected:
    // Without this a table or profile chosen by one test would still answer in the next one,
    // making results depend on test order.
    void TearDown() override {
        pwr::installCpuidSource(nullptr);
        unsetenv("HX_SIM_PROFILE");
    }
};

TEST_F(Cpuid, ReadsAnInstalledTableAndHonoursTheLeafRange) {
    auto table = std::make_shared<hxsim::CpuidTable>(2);
    // Eax of leaf 0 sets the basic limit to 6, and eax of leaf 0x80000000 sets the extended limit
    // to 0x80000008. Leaves 7 and 0x80000009 below each lie just beyond their own limit.
    table->set(hxsim::CpuidTable::c_everyCpu, 0, 0, {6, 1, 2, 3});
    table->set(hxsim::CpuidTable::c_everyCpu, 1, 0, {0xA06A4, 0, 0, 0});
    table->set(hxsim::CpuidTable::c_everyCpu, 0x80000000u, 0, {0x80000008u, 0, 0, 0});
    table->set(hxsim::CpuidTable::c_everyCpu, 0x80000008u, 0, {0x3027, 0, 0, 0});
    table->set(1, 0x1A, 0, {0x20000000, 0, 0, 0});
    pwr::installCpuidSource(table);

    // The marker 0xDEAD differs from every stored register, so an output left alone can be told
    // from one set to zero.
    unsigned int a = 0xDEAD, b = 0xDEAD, c = 0xDEAD, d = 0xDEAD;
    pwr::getCpuid(1, &a, &b, &c, &d);
    EXPECT_EQ(a, 0xA06A4u);
    EXPECT_EQ(b, 0u);
    pwr::getCpuid(0x80000008u, &a, &b, &c, &d);
    EXPECT_EQ(a, 0x3027u);
    a = b = c = d = 0xDEAD;
    pwr::getCpuid(7, &a, &b, &c, &d);  // above the highest basic leaf: untouched
    pwr::getCpuid(0x80000009u, &a, &b, &c, &d);
    EXPECT_EQ(a, 0xDEADu);
    EXPECT_EQ(d, 0xDEADu);

    pwr::CpuidRegisters regs;
    // Leaf 0x1A lies above the basic limit of 6, yet a direct query finds it: the limit is applied
    // by getCpuid, not by the table.
    ASSERT_TRUE(pwr::cpuidSource()->query(1, 0x1A, 0, regs));
    EXPECT_EQ(regs.eax, 0x20000000u);
    // CPU 0 has no entry for this leaf, which still succeeds with zero registers. CPU 2 is outside
    // a table of two CPUs, so that query fails instead.
    ASSERT_TRUE(pwr::cpuidSource()->query(0, 0x1A, 0, regs));
    EXPECT_EQ(regs.eax, 0u);
    EXPECT_FALSE(pwr::cpuidSource()->query(2, 0, 0, regs));
}

TEST_F(Cpuid, ProfileSelectedByTheEnvironment) {
    const std::string path = hxtest::scratchDir() + "/profile.json";
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before the profile is read.
    std::ofstream(path) << R"({"cpuid": {"cpus": 4, "leaves": [
        {"cpu": "*", "leaf": 0, "eax": "0x1a"},
        {"cpu": 3, "leaf": "0x1a", "subleaf": 0, "eax": "0x40000001"}]}})";
    setenv("HX_SIM_PROFILE", path.c_str(), 1);
    const auto source = pwr::cpuidSource();
    // The count comes from the "cpus" field, not from the leaves, which name CPU 3 alone besides
    // the wildcard.
    EXPECT_EQ(source->cpuCount(), 4);
    pwr::CpuidRegisters regs;
    ASSERT_TRUE(source->query(3, 0x1A, 0, regs));
    EXPECT_EQ(regs.eax, 0x40000001u);
}

// A damaged profile is refused with the field and the form it must have.
TEST(CpuidTable, RejectsDamagedProfilesNamingTheField) {
    const struct {
        const char* text;
        const char* error;
    } cases[] = {
        {"{", "not valid JSON: "},
        {"{}", "\"cpuid\" must be given"},
        {R"({"cpuid": {"cpus": "sixteen", "leaves": []}})",
         "\"cpuid.cpus\" must be a number from 1 to 65534 (a JSON number or a decimal or 0x text)"},
        {R"({"cpuid": {"cpus": 0, "leaves": []}})", "\"cpuid.cpus\" must be a number from 1 to 65534"},
        {R"({"cpuid": {"cpus": 65535, "leaves": []}})", "\"cpuid.cpus\" must be a number from 1 to 65534"},
        {R"({"cpuid": {"cpus": 2, "leaves": [{"cpu": 2, "leaf": 0}]}})",
         "\"cpuid.leaves[0].cpu\" must be \"*\" or a CPU number from 0 to 1"},
        {R"({"cpuid": {"cpus": 2, "leaves": [{"leaf": 0}, {"leaf": "0xZ"}]}})",
         "\"cpuid.leaves[1].leaf\" must be a number from 0 to 4294967295"},
        {R"({"cpuid": {"cpus": 2, "leaves": [{"leaf": 1, "eax": "-1"}]}})",
         "\"cpuid.leaves[0].eax\" must be a number from 0 to 4294967295"},
        {R"({"cpuid": {"cpus": 2, "tsc_hz": "fast", "leaves": []}})", "\"cpuid.tsc_hz\" must be a number"},
    };
    for (const auto& c : cases) {
        std::string error;
        EXPECT_EQ(hxsim::CpuidTable::fromProfileText(c.text, error), nullptr) << c.text;
        // Finding the expected text at position 0 is a prefix test, which lets the parser add
        // detail after it, as in the JSON syntax case.
        EXPECT_EQ(error.rfind(c.error, 0), 0u) << c.text << "\n" << error;
    }
}

// Numbers may be JSON numbers or texts, as the profile format says.
TEST(CpuidTable, TakesNumbersAsTexts) {
    std::string error;
    // This is the largest accepted CPU count, so 65533 is the last valid CPU number. Leaf "26" is
    // read as decimal and is therefore found as 0x1A.
    const auto table = hxsim::CpuidTable::fromProfileText(
        R"({"cpuid": {"cpus": "65534", "tsc_hz": "1000000", "leaves": [{"cpu": "65533", "leaf": "26", "eax": "0x40"}]}})",
        error);
    ASSERT_NE(table, nullptr) << error;
    EXPECT_EQ(table->cpuCount(), 65534);
    EXPECT_EQ(table->tscHz(), 1000000u);
    pwr::CpuidRegisters regs;
    ASSERT_TRUE(table->query(65533, 0x1A, 0, regs));
    EXPECT_EQ(regs.eax, 0x40u);
}

// The counter runs at the stated rate, else at the base frequency of leaf 0x16.
TEST(CpuidTable, TimeStampCounterRate) {
    // Leaf 0x16 gives its frequency in MHz, so 2400 becomes 2400000000 Hz. A stated tsc_hz wins
    // over it, as the first row shows, and with neither the rate is 0.
    const struct {
        const char* text;
        uint64_t hz;
    } cases[] = {
        {R"({"cpuid": {"cpus": 1, "tsc_hz": 1900000000, "leaves": [{"leaf": "0x16", "eax": 2400}]}})", 1900000000},
        {R"({"cpuid": {"cpus": 1, "leaves": [{"leaf": "0x16", "eax": 2400}]}})", 2400000000},
        {R"({"cpuid": {"cpus": 1, "leaves": []}})", 0},
    };
    for (const auto& c : cases) {
        std::string error;
        const auto table = hxsim::CpuidTable::fromProfileText(c.text, error);
        ASSERT_NE(table, nullptr) << error;
        EXPECT_EQ(table->tscHz(), c.hz) << c.text;
        uint64_t first = 0, second = 0;
        // A rate of 0 means the counter cannot be read. Both values then stay 0, so the order
        // check below has weight just for the rows with a rate.
        EXPECT_EQ(table->readTimeStampCounter(first), c.hz != 0);
        EXPECT_EQ(table->readTimeStampCounter(second), c.hz != 0);
        EXPECT_LE(first, second);
    }
}

// A profile named by the environment that cannot be used answers nothing: the
// processor's own instruction is never asked in its place.
TEST_F(Cpuid, UnusableProfileNeverFallsBackToTheInstruction) {
    const std::string path = hxtest::scratchDir() + "/broken-profile.json";
    std::ofstream(path) << R"({"cpuid": {"cpus": "sixteen", "leaves": []}})";
    setenv("HX_SIM_PROFILE", path.c_str(), 1);
    const auto source = pwr::cpuidSource();
    EXPECT_NE(source, pwr::instructionCpuidSource());
    pwr::CpuidRegisters regs;
    EXPECT_FALSE(source->query(pwr::CpuidSource::c_currentCpu, 0, 0, regs));
    EXPECT_FALSE(source->query(0, 0, 0, regs));
    EXPECT_EQ(source->cpuCount(), 0);
    unsigned int a = 0xDEAD;
    // The range query inside getCpuid fails first, so the marker survives. The null outputs show
    // that a caller may ask for a single register.
    pwr::getCpuid(0, &a, nullptr, nullptr, nullptr);
    EXPECT_EQ(a, 0xDEADu);
}

struct ModelCase {
    unsigned char family, model, stepping;
    bool qlb, kx1, nimbo, hybrid;
};

class ModelTests : public testing::TestWithParam<ModelCase> {};

TEST_P(ModelTests, Classify) {
    const ModelCase& c = GetParam();
    EXPECT_EQ(pwr::isQLB(c.family, c.model), c.qlb);
    EXPECT_EQ(pwr::isKX1(c.family, c.model, c.stepping), c.kx1);
    EXPECT_EQ(pwr::isNimbo(c.family, c.model, c.stepping), c.nimbo);
    EXPECT_EQ(pwr::isHybrid(c.family, c.model), c.hybrid);
}

// Listed models stand beside unlisted neighbours: 170 with 171, and 60 with 61. Model 92 at
// steppings 9 and 8 separates isKX1 from isNimbo, and family 15 with model 170 shows that the
// model alone is not enough.
INSTANTIATE_TEST_SUITE_P(Cases, ModelTests,
                         testing::Values(ModelCase{6, 170, 0, false, false, false, true},
                                         ModelCase{6, 171, 0, false, false, false, false},
                                         ModelCase{6, 60, 0, true, false, false, false},
                                         ModelCase{6, 61, 0, false, false, false, false},
                                         ModelCase{6, 92, 9, false, true, true, false},
                                         ModelCase{6, 92, 8, false, false, true, false},
                                         ModelCase{15, 170, 0, false, false, false, false}));

TEST(Processor, PciAddress) { EXPECT_EQ(pwr::getPCIAddress(1, 2), 0x100102F0ul); }

}  // namespace
