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
    void TearDown() override {
        pwr::installCpuidSource(nullptr);
        unsetenv("HX_SIM_PROFILE");
    }
};

TEST_F(Cpuid, ReadsAnInstalledTableAndHonoursTheLeafRange) {
    auto table = std::make_shared<hxsim::CpuidTable>(2);
    table->set(hxsim::CpuidTable::c_everyCpu, 0, 0, {6, 1, 2, 3});
    table->set(hxsim::CpuidTable::c_everyCpu, 1, 0, {0xA06A4, 0, 0, 0});
    table->set(hxsim::CpuidTable::c_everyCpu, 0x80000000u, 0, {0x80000008u, 0, 0, 0});
    table->set(hxsim::CpuidTable::c_everyCpu, 0x80000008u, 0, {0x3027, 0, 0, 0});
    table->set(1, 0x1A, 0, {0x20000000, 0, 0, 0});
    pwr::installCpuidSource(table);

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
    ASSERT_TRUE(pwr::cpuidSource()->query(1, 0x1A, 0, regs));
    EXPECT_EQ(regs.eax, 0x20000000u);
    ASSERT_TRUE(pwr::cpuidSource()->query(0, 0x1A, 0, regs));
    EXPECT_EQ(regs.eax, 0u);
    EXPECT_FALSE(pwr::cpuidSource()->query(2, 0, 0, regs));
}

TEST_F(Cpuid, ProfileSelectedByTheEnvironment) {
    const std::string path = hxtest::scratchDir() + "/profile.json";
    std::ofstream(path) << R"({"cpuid": {"cpus": 4, "leaves": [
        {"cpu": "*", "leaf": 0, "eax": "0x1a"},
        {"cpu": 3, "leaf": "0x1a", "subleaf": 0, "eax": "0x40000001"}]}})";
    setenv("HX_SIM_PROFILE", path.c_str(), 1);
    const auto source = pwr::cpuidSource();
    EXPECT_EQ(source->cpuCount(), 4);
    pwr::CpuidRegisters regs;
    ASSERT_TRUE(source->query(3, 0x1A, 0, regs));
    EXPECT_EQ(regs.eax, 0x40000001u);
}

TEST(CpuidTable, RejectsDamagedProfiles) {
    const char* bad[] = {"{", "{}", R"({"cpuid": {"cpus": 0, "leaves": []}})",
                         R"({"cpuid": {"cpus": 2, "leaves": [{"cpu": 2, "leaf": 0}]}})",
                         R"({"cpuid": {"cpus": 2, "leaves": [{"leaf": "0xZ"}]}})"};
    for (const char* text : bad) {
        std::string error;
        EXPECT_EQ(hxsim::CpuidTable::fromProfileText(text, error), nullptr) << text;
        EXPECT_FALSE(error.empty()) << text;
    }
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
