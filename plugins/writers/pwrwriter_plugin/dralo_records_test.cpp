// Byte-exact records of the .pwr file, worked out by hand from the format
// tables, and the name tables' look-ups.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "pwrwriter_plugin/dralo_name_tables.h"
#include "pwrwriter_plugin/dralo_records.h"

namespace {

using dralo::Bytes;

// Takes ints so that numbers and character literals mix freely in one expected record. Each is cut
// to its low byte, so the values have to stay within 0 to 255.
Bytes hex(std::initializer_list<int> bytes) {
    Bytes out;
    for (int b : bytes) {
        out.push_back(static_cast<std::uint8_t>(b));
    }
    return out;
}

// The two 64-bit times have eight different bytes each, so a swapped or shifted byte shows up in
// the comparison. Fields not set here keep their zero defaults, among them cpuFrequencyHz and the
// last two release numbers.
dralo::SystemInfo sampleInfo() {
    dralo::SystemInfo info;
    info.versionMajor = 2025;
    info.versionMinor = 3;
    info.versionPatch = 1;
    info.hostName = "box";
    info.platformName = "";
    info.osName = "Linux";
    info.osType = "x86_64";
    info.osCode = 5;
    info.release[0] = 6;
    info.release[1] = 8;
    info.tscFrequencyHz = 2000000000;
    info.family = 6;
    info.model = 0x8C;
    info.stepping = 1;
    info.beginTsc = 0x0102030405060708ULL;
    info.startTime = 0x1122334455667788ULL;
    info.baseFrequencyMHz = 2400;
    // Each entry is package, core, thread. In the configuration record it takes four bytes with a
    // leading zero, so {1, 4, 0} is expected as 0, 1, 4, 0.
    info.threads = {{0, 0, 0}, {0, 0, 1}, {1, 4, 0}};
    return info;
}

TEST(DraloRecords, FixedRecordsByteForByte) {
    const dralo::SystemInfo info = sampleInfo();
    Bytes magic;
    dralo::magicRecord(magic);
    EXPECT_EQ(magic, hex({0x00, 0x00, 0x00, 0x08, 0xFA, 0xDE, 0xDE, 0xAD}));

    Bytes col;
    dralo::colInfoRecord(col, info);
    // The 16-bit length at byte 4 counts what follows the first four bytes: 30 here for a record
    // of 34. The version 2025 appears as 0xE9, 0x07, and the closing text is a length byte 5 and
    // its letters without a NUL.
    EXPECT_EQ(col, hex({0x00, 0x00, 0x40, 0x02, 30, 0, 44, 0, 1, 0, 0, 0, 0xE9, 0x07, 3, 0, 1, 0, 0, 0,  //
                        0, 0, 0, 0, 0, 0x08, 0, 0, 5, 'p', 'o', 'w', 'e', 'r'}));

    Bytes head;
    dralo::headMarkerRecord(head, info);
    EXPECT_EQ(head, hex({0x20, 0x00, 0x00, 0x22, 0x20, 0x00, 0x00, 0x02, 2,                    //
                         0x08, 0x07, 0x06, 0x05, 0x04, 0x03, 0x02, 0x01,                       //
                         0x88, 0x77, 0x66, 0x55, 0x44, 0x33, 0x22, 0x11}));

    Bytes power;
    dralo::powerThresholdRecord(power, info);
    Bytes expectedPower = hex({0x00, 0x00, 0x40, 0x02, 62, 0, 63, 0, 1, 0, 0, 0, 12, 0});
    expectedPower.insert(expectedPower.end(), 48, 0);
    const Bytes tail = hex({0x60, 0x09, 0, 0});  // 2400
    expectedPower.insert(expectedPower.end(), tail.begin(), tail.end());
    EXPECT_EQ(power, expectedPower);

    Bytes cfg;
    ASSERT_TRUE(dralo::hardCfgRecord(cfg, info));
    // The length is 40 + 4 * 3 = 52 for the three CPUs, and the whole record is 56 bytes. Both
    // frequency fields are expected to read 2 GHz although the sample sets only the TSC frequency.
    EXPECT_EQ(cfg, hex({0x00, 0x00, 0x40, 0x02, 52, 0, 18, 0, 1, 0, 0, 0,  //
                        0x00, 0x94, 0x35, 0x77, 0, 0, 0, 0,                 // 2 GHz
                        0x00, 0x94, 0x35, 0x77, 0, 0, 0, 0,                 //
                        0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 64, 6, 0x8C, 1, 3, 0, 0, 0,  //
                        0, 0, 0, 0, 0, 0, 0, 1, 0, 1, 4, 0}));
    dralo::SystemInfo narrow = info;
    narrow.osType = "i686";
    narrow.threads.clear();
    // The record functions append to what is already there, so the buffer has to be emptied before
    // it is used again.
    cfg.clear();
    ASSERT_TRUE(dralo::hardCfgRecord(cfg, narrow));
    // Without CPUs the 12 bytes of entries drop out of the 56. The byte at 36 turns from 64 to 32
    // for the 32-bit type, and the eight bytes before it are no longer all 0xFF.
    ASSERT_EQ(cfg.size(), 44u);
    EXPECT_EQ(cfg[28], 0x00);
    EXPECT_EQ(cfg[31], 0x80);
    EXPECT_EQ(cfg[32], 0x00);
    EXPECT_EQ(cfg[36], 32);

    // An empty platform name is a counted text of its own: u16 1 and a NUL.
    Bytes sys;
    dralo::sysInfoRecord(sys, info);
    // Text counts are 16 bits and include the NUL, so "box" is written with 4 and "Linux" with 6.
    // The operating-system type is not written as text; it shows only through the code 5.
    EXPECT_EQ(sys, hex({0x00, 0x00, 0x40, 0x02, 38, 0, 45, 0, 1, 0, 0, 0, 5, 0, 6, 0, 8, 0, 0, 0, 0, 0,  //
                        4, 0, 'b', 'o', 'x', 0, 1, 0, 0, 6, 0, 'L', 'i', 'n', 'u', 'x', 0, 1, 0, 0}));
}

TEST(DraloRecords, SystemSummaryRules) {
    struct OsCase {
        const char* name;
        const char* type;
        std::uint32_t code;
    };
    // The system name is decisive for Windows: the same x86_64 gives 2 there and 5 on Linux.
    // "i486x" falls to 6, so a name that merely resembles i386 or i686 does not count as 32-bit.
    for (const OsCase& c : {OsCase{"Windows 11", "x86_64", 2}, OsCase{"Linux", "ia64", 4}, OsCase{"Linux", "x86_64", 5},
                            OsCase{"Linux", "i686", 3}, OsCase{"Linux", "i386", 3}, OsCase{"Linux", "i486x", 6},
                            OsCase{"Linux", "aarch64", 6}}) {
        EXPECT_EQ(dralo::osCode(c.name, c.type), c.code) << c.type;
    }
    struct ReleaseCase {
        const char* text;
        std::uint16_t numbers[4];
    };
    // The third case pins the number bases and the empty field: 0x10 is hexadecimal 16, the
    // doubled dot is skipped, and 010 is octal 8. The last keeps only 16 bits: 70000 - 65536 =
    // 4464.
    for (const ReleaseCase& c : {ReleaseCase{"6.8.0-45-generic", {6, 8, 0, 0}}, ReleaseCase{"5.15.167.4", {5, 15, 167, 4}},
                                 ReleaseCase{"0x10..010.3.9", {16, 8, 3, 9}}, ReleaseCase{"", {0, 0, 0, 0}},
                                 ReleaseCase{"70000.1", {4464, 1, 0, 0}}}) {
        // Left uninitialised on purpose of the check: the function has to fill all four slots,
        // even for an empty text.
        std::uint16_t out[4];
        dralo::releaseNumbers(c.text, out);
        for (int i = 0; i < 4; ++i) {
            EXPECT_EQ(out[i], c.numbers[i]) << c.text << " " << i;
        }
    }
}

// The length field counts 40 bytes and 4 per CPU in 16 bits: 16,373 CPUs give 65,532;
// one more would wrap it to a length that cuts the record, so it is refused.
TEST(DraloRecords, HardwareConfigurationOfManyCpus) {
    dralo::SystemInfo info = sampleInfo();
    info.threads.assign(16373, {1, 2, 3});
    Bytes cfg;
    ASSERT_TRUE(dralo::hardCfgRecord(cfg, info));
    ASSERT_EQ(cfg.size(), 65536u);
    // The shift binds tighter than the bitwise or, so this puts the little-endian bytes together
    // without parentheses.
    EXPECT_EQ(cfg[4] | cfg[5] << 8, 65532);
    EXPECT_EQ(cfg[40] | cfg[41] << 8 | cfg[42] << 16, 16373) << "the CPU count";
    EXPECT_EQ(Bytes(cfg.end() - 4, cfg.end()), hex({0, 1, 2, 3}));
    info.threads.push_back({1, 2, 4});
    // A marker byte shows both kinds of damage from a refused call: appended bytes and a cleared
    // buffer.
    cfg = {7};
    EXPECT_FALSE(dralo::hardCfgRecord(cfg, info));
    EXPECT_EQ(cfg, hex({7})) << "nothing appended";
}

TEST(DraloRecords, NameLimitsAreKeptNotOverflowed) {
    Bytes out;
    // Four texts of 399 bytes with the NUL make 400: written; one more byte is refused.
    const std::string longName(399 - 4 - 5, 'x');
    // The characters are 4 + 390 + 0 + 5 = 399. One NUL closes all four texts together; with one
    // for each, this call would already pass 400.
    EXPECT_TRUE(dralo::infoRecord(out, 2, 1, "type", longName, "", "descr", 1, 2, -1));
    EXPECT_EQ(out.size(), 45u + 399u - 0u - 0u);
    out.clear();
    EXPECT_FALSE(dralo::infoRecord(out, 2, 1, "type", longName + "y", "", "descr", 1, 2, -1));
    EXPECT_TRUE(out.empty());
    // The metric record shares the 400-byte limit: 200 + 200 characters and the NUL make 401.
    EXPECT_FALSE(dralo::metricRecord(out, 2, 8, 9, 0, 0, 0, std::string(200, 'n'), std::string(200, 'n')));
    EXPECT_TRUE(out.empty());

    // Wakelock and package names: 79 characters fit, 80 do not.
    const std::string name79(79, 'w');
    EXPECT_TRUE(dralo::kernelWakelockRecord(out, 5, name79, 1, 2, 0, 0));
    EXPECT_EQ(out.size(), 36u + 79u);
    out.clear();
    EXPECT_FALSE(dralo::kernelWakelockRecord(out, 5, name79 + "w", 1, 2, 0, 0));
    EXPECT_FALSE(dralo::userWakelockRecord(out, 5, name79 + "w", 1, 2, 3, 0, 1));
    // The three refusals leave the buffer empty, so the size check of the accepted package record
    // below counts from zero.
    EXPECT_FALSE(dralo::apkRecord(out, 5, 10, name79 + "w"));
    EXPECT_TRUE(out.empty());
    EXPECT_TRUE(dralo::apkRecord(out, 5, 10, name79));
    EXPECT_EQ(out.size(), 23u + 79u);

    // The process name area holds 29 characters and the NUL; longer paths are cut.
    out.clear();
    dralo::processSampleRecord(out, 7, 9, std::string(29, 'p'));
    EXPECT_EQ(out.size(), 62u);
    // The 34 at byte 28 equals the number of bytes from there to the end, 62 - 28: four bytes and
    // the 30 of the name area.
    EXPECT_EQ(out[28], 34);
    out.clear();
    dralo::processSampleRecord(out, 7, 9, "/usr/lib/very/long/path/of/a/daemon/process");
    ASSERT_EQ(out.size(), 62u);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(out.data() + 32)), "/usr/lib/very/long/path/of/a/");
    EXPECT_EQ(out.back(), 0);

    dralo::HX2AttributeList list;
    for (std::uint32_t i = 0; i < dralo::c_maxAttributes; ++i) {
        list.types.push_back(i % 19);
        list.values.push_back(i);
        // The count is a field of its own and does not follow the vectors, so whoever fills the
        // list by hand has to raise it too.
        ++list.count;
    }
    out.clear();
    dralo::hx2Record(out, 2, 1, list);
    // Each attribute takes 12 bytes, a 32-bit type and a 64-bit value: 2048 * 12 = 24576, and 22
    // bytes stand before them.
    EXPECT_EQ(out.size(), 24598u);
}

TEST(DraloNameTables, ColoursAndQuantityTypes) {
    // The tables are filled by these two calls, which therefore come before any look at them.
    dralo::createAttributeMap();
    dralo::createStateColorMap();
    EXPECT_EQ(dralo::STATE_COLORS.size(), 117u);
    ASSERT_EQ(dralo::ATTRIBUTE_NAMES.size(), 19u);
    for (const auto& name : dralo::ATTRIBUTE_NAMES) {
        EXPECT_EQ(name.second.size(), 16u) << name.first;
    }
    struct Case {
        const char* state;
        const char* colour;
    };
    for (const Case& c : {Case{"S0i3", "0,76,153"}, Case{"s0i3", "0,76,153"}, Case{"c6", "1,150,0"},
                          Case{"pc6", "1,150,0"}, Case{"NA", "#3CAC3C"}, Case{"WRITE32", "250,171,34"},
                          Case{"", "#ffffff"}, Case{"SOi0", "153,255,255"}}) {
        EXPECT_EQ(dralo::getColor(c.state), dralo::ColorPair(c.colour, c.colour)) << c.state;
    }
    // Unknown names: two colours of the C library's random generator, drawn anew at every call.
    const auto drawn = [] {
        std::string colours[2];
        for (std::string& colour : colours) {
            // Each draw has its own statement because the order of calls within one expression is
            // not fixed; the six draws have to match the order in getColor.
            const int red = std::rand() % 256;
            const int green = std::rand() % 256;
            const int blue = std::rand() % 256;
            colour = std::to_string(red) + "," + std::to_string(green) + "," + std::to_string(blue);
        }
        return dralo::ColorPair(colours[0], colours[1]);
    };
    for (const unsigned seed : {1u, 7u, 12345u}) {
        std::srand(seed);
        const dralo::ColorPair expected = drawn();
        // Seeding again rewinds the generator, so getColor sees the same six numbers that the
        // expected pair used.
        std::srand(seed);
        EXPECT_EQ(dralo::getColor("Freq 800(MHz)"), expected) << seed;
    }
    std::srand(3);
    EXPECT_NE(dralo::getColor("Freq 800(MHz)"), dralo::getColor("Freq 800(MHz)"));
    // Types outside 1 to 13 map to 0, tested just below, just above and negative.
    for (int t : {0, 14, -1}) {
        EXPECT_EQ(dralo::getDraloQuantityType(t), 0u) << t;
    }
    EXPECT_EQ(dralo::getDraloQuantityType(1), 1u);
    EXPECT_EQ(dralo::getDraloQuantityType(13), 13u);
}

}  // namespace
