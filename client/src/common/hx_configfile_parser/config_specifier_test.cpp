/*
 * Checks how each kind of specifier reads its texts, grades a machine's value and displays itself.
 * The tests build a specifier directly and ask it through the public is_match(), so the key
 * comparison and the specifier's own grading are both exercised. Tables hold the many FMS forms,
 * and single expectations cover the other kinds. A recording environment is set up only for the
 * range checks, whose error message is compared.
 */
#include "hx_configfile_parser/config_specifier.h"

#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "base/test_loggers.h"

namespace pwr {
namespace {

// The first text goes to the constructor and the second to is_match(); the grade is 0, 1 or 2 for
// none, partial or exact.
struct MatchCase {
    const char* specifier;
    const char* machine;
    int grade;
};

TEST(ConfigSpecifierTest, FmsGradesMachineValues) {
    const MatchCase cases[] = {
        {"6.170", "6.170.3", 1},   {"6.170.3", "6.170.3", 2}, {"6.170.3", "6.170.4", 0},
        {"6.170.3", "6.170.0", 1}, {"6.170", "6.171.3", 0},   {"6.170", "6.170", 2},
        {"0x6.0xaa.1", "6.170.1", 2}, {"6.170", "garbage", 0}, {"6.170", "6.300", 0},
        // A leading zero makes a component hexadecimal, in the specifier and in the machine's value.
        {"6.010", "6.16.3", 1},       {"6.16", "6.010", 2},      {"6.10", "6.010", 0},
        {"6.170.1.2", "6.170.1", 2},
        // A component keeps its low eight bits, in the specifier and in the machine's value.
        {"6.44", "6.300", 2},         {"6.300", "6.44.1", 1},    {"6.0100", "6.0", 2},
    };
    for (const auto& c : cases) {
        const FMSConfigSpecifier spec("FMS", c.specifier);
        EXPECT_EQ(spec.is_match("FMS", c.machine), c.grade) << c.specifier << " vs " << c.machine;
    }
    // Keys are compared with their case, so "fms" fails although the value would match exactly.
    EXPECT_EQ(FMSConfigSpecifier("FMS", "6.170").is_match("fms", "6.170"), 0);
}

TEST(ConfigSpecifierTest, FmsTextsAreCheckedWhole) {
    struct Case {
        const char* text;
        bool valid;
        int family, model, stepping;
    };
    const Case cases[] = {
        {"6.170", true, 6, 170, 0},   {"6.170.3", true, 6, 170, 3}, {"0x6.0xaa.1", true, 6, 170, 1},
        {"6.255.255", true, 6, 255, 255}, {"6.170.", true, 6, 170, 0},
        {"6.010", true, 6, 16, 0},    {"010.0x10.010", true, 16, 16, 16},
        // The stepping is read up to its first dot.
        {"6.170.1.2", true, 6, 170, 1},
        {"6", false, 0, 0, 0},      {"6.", false, 0, 0, 0},   {".170", false, 0, 0, 0},
        {"6..1", false, 0, 0, 0},   {"6.x1", false, 0, 0, 0},
        // A component keeps the low eight bits of its value (a negative one counts modulo 2^64).
        {"6.300", true, 6, 44, 0},  {"6.170.256", true, 6, 170, 0}, {"-1.170", true, 255, 170, 0},
        {"6.0100", true, 6, 0, 0},  {"6.170.1.", true, 6, 170, 1},
    };
    for (const auto& c : cases) {
        // A valid text must give all three numbers. For an invalid one the constructor has to
        // throw, and the message must quote the text unchanged.
        if (c.valid) {
            const FMSConfigSpecifier spec("FMS", c.text);
            EXPECT_EQ(spec.m_family, c.family) << c.text;
            EXPECT_EQ(spec.m_model, c.model) << c.text;
            EXPECT_EQ(spec.m_stepping, c.stepping) << c.text;
        } else {
            try {
                FMSConfigSpecifier spec("FMS", c.text);
                // Reached only when the constructor did not throw, which would otherwise let a
                // wrongly accepted text pass unnoticed.
                ADD_FAILURE() << c.text << " accepted";
            } catch (const std::string& text) {
                EXPECT_EQ(text, std::string("ERROR: ") + c.text + " is NOT a valid FMS specifier!");
            }
        }
    }
}

TEST(ConfigSpecifierTest, PciPmtValueAndRangeMatch) {
    const PCIConfigSpecifier pci("PCI", 0x8086, 0x1234);
    EXPECT_EQ(pci.is_match("PCI", "VENDOR=0x8086,DEVICE=0x1234"), 2);
    EXPECT_EQ(pci.is_match("PCI", "VENDOR=0x8086,DEVICE=0x1234,extra"), 2);
    EXPECT_EQ(pci.is_match("PCI", "VENDOR=0x8086,DEVICE=0x1235"), 0);
    // The blank after the comma breaks the literal ",DEVICE=0x", so only one number is read.
    EXPECT_EQ(pci.is_match("PCI", "VENDOR=0x8086, DEVICE=0x1234"), 0);
    // The low 16 bits of 0x1008086 equal the vendor, yet the match fails because all 32 bits are
    // compared.
    EXPECT_EQ(pci.is_match("PCI", "VENDOR=0x1008086,DEVICE=0x1234"), 0);
    // This vendor needs 33 bits and ends the scan; cut to 32 bits it would be 0.
    EXPECT_EQ(pci.is_match("PCI", "VENDOR=0x100000000,DEVICE=0x1234"), 0);

    const PMTConfigSpecifier pmt("PMT", {0x1a, 0xff});
    EXPECT_EQ(pmt.is_match("PMT", "GUID=0xff"), 2);
    EXPECT_EQ(pmt.is_match("PMT", "GUID=0x1b"), 0);
    // A bare number is refused, as the "GUID=0x" in front is required.
    EXPECT_EQ(pmt.is_match("PMT", "0xff"), 0);

    const ValueConfigSpecifier value("SKU", "0x10");
    EXPECT_EQ(value.is_match("SKU", "16"), 2);
    EXPECT_EQ(value.is_match("SKU", "010"), 2);
    // Stored "10" is ten and asked "010" is sixteen.
    EXPECT_EQ(ValueConfigSpecifier("SKU", "10").is_match("SKU", "010"), 0);
    // The trailing blank makes the asked value a text, and as a text it differs from "0x10".
    EXPECT_EQ(value.is_match("SKU", "0x10 "), 0);
    // Asked with a number, the stored text is converted whatever it holds: its
    // leading digits, or 0.
    EXPECT_EQ(ValueConfigSpecifier("SKU", "abc").is_match("SKU", "0"), 2);
    EXPECT_EQ(ValueConfigSpecifier("SKU", "12abc").is_match("SKU", "12"), 2);
    EXPECT_EQ(ValueConfigSpecifier("SKU", "12abc").is_match("SKU", "13"), 0);
    // Asked with a text that is no number, the specifier compares the two texts as they are and
    // converts neither.
    EXPECT_EQ(ValueConfigSpecifier("SKU", "abc").is_match("SKU", "abc"), 2);
    EXPECT_EQ(ValueConfigSpecifier("SKU", "12abc").is_match("SKU", "12abc"), 2);

    // Must stand before the range checks, so that env.error receives whatever they log.
    hxtest::ScopedEnvironment env(1);
    const RangeConfigSpecifier range("REV", 5, 10);
    for (const char* inside : {"5", "10", "0xa"}) EXPECT_EQ(range.is_match("REV", inside), 2) << inside;
    // "010" is outside because its leading zero makes it sixteen.
    for (const char* outside : {"11", "4", "010"}) EXPECT_EQ(range.is_match("REV", outside), 0) << outside;
    EXPECT_EQ(RangeConfigSpecifier("REV", 10, 5).is_match("REV", "7"), 0);
    // Being outside the range, or asking a reversed range, logs nothing; only the text "five"
    // below does.
    EXPECT_EQ(env.error.all(), "");
    // The logged line shows "ERROR: " twice: logConfigLine puts the level word in front of a
    // message that begins with the same word.
    EXPECT_EQ(range.is_match("REV", "five"), 0);
    EXPECT_EQ(env.error.all(), "1ERROR: ERROR: range specifier MUST be a number!\n");
}

TEST(ConfigSpecifierTest, ConstructorsRefuseEmptyData) {
    // One zero is enough to refuse the pair, so each position is tried alone.
    EXPECT_THROW(PCIConfigSpecifier("PCI", 0, 1), std::string);
    EXPECT_THROW(PCIConfigSpecifier("PCI", 1, 0), std::string);
    EXPECT_THROW(PMTConfigSpecifier("PMT", {}), std::string);
}

TEST(ConfigSpecifierTest, DisplayForms) {
    // A stepping of 0 is left out of the display.
    EXPECT_EQ(FMSConfigSpecifier("FMS", "6.170").toString(), "FMS=6.170");
    EXPECT_EQ(FMSConfigSpecifier("FMS", "6.170.3").toString(), "FMS=6.170.3");
    EXPECT_EQ(PCIConfigSpecifier("PCI", 0x10, 0x20).toString(), "PCI=16,32");
    EXPECT_EQ(PMTConfigSpecifier("PMT", {0x1a, 0xff}).toString(), "PMT=0x1a ,0xff");
    // The stored value is shown exactly as given, with its leading blank.
    EXPECT_EQ(ValueConfigSpecifier("SKU", " x").toString(), "SKU= x");
    EXPECT_EQ(RangeConfigSpecifier("REV", 5, 10).toString(), "REV=5,10");
}

}  // namespace
}  // namespace pwr
