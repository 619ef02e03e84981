/*
 * Checks how the parser forms its file path, looks up counters and reports files it cannot use.
 * The tests read XML files from the test data directory and compare captured log text exactly, at
 * debug levels 2 and 1 where the level changes what is shown. An inner ScopedEnvironment gives a
 * test its own empty capture, apart from that of the fixture.
 */
#include "pmt/xml_parser.h"

#include <gtest/gtest.h>

#include "base/test_loggers.h"

namespace {

class XMLParserTest : public ::testing::Test {
protected:
    // Level 2 lets warnings through, so an empty output means that none was logged.
    XMLParserTest() : scope(2) { scope.env.baseDirectory = std::string(HX_PMT_TESTDATA) + "/"; }
    hxtest::ScopedEnvironment scope;
};

TEST_F(XMLParserTest, FileNameUsesLowerCaseHexGuidUnderTheBaseDirectory) {
    // The engine directory with and without its closing separator.
    for (const std::string& base : {std::string(HX_PMT_TESTDATA) + "/", std::string(HX_PMT_TESTDATA)}) {
        SCOPED_TRACE(base);
        scope.env.baseDirectory = base;
        XMLParser parser(0x2A);
        EXPECT_EQ(parser.getXMLPath(), std::string(HX_PMT_TESTDATA) + "/xml_configs/telemetry_0x2a.xml");
        EXPECT_TRUE(parser.isXMLLoaded());
        EXPECT_EQ(scope.output.all(), "");
    }
}

// One look-up with the sample id and bit range it must give.
struct Lookup {
    const char* counter;
    const char* field;
    uint64_t sampleId;
    const char* bitRange;
};

// Each row takes one path through getCounterData. CORE_RES, for instance, is defined more than
// once and mixes the first group's id 3 with the last sample's range 63:32.
TEST_F(XMLParserTest, CounterLookups) {
    const Lookup cases[] = {
        {"PKG_ENERGY_STATUS", "", 16, "31:0"},
        {"PKG_ENERGY", "", 16, ""},          // a sample group: id only, sampleID given in hex
        {"DUAL", "", 9, ""},                 // group name wins over the sample of that name
        {"CORE_RES", "", 3, "63:32"},        // id of the first group, bits of the last sample
        {"ONLY_MSB", "", 3, ""},             // counter without a complete field
        {"BW_CTR", "", 7, ""},               // sub-group without a field name
        {"BW_CTR", "WR", 7, "63:32"},
        {"BW_CTR", "RD", 7, "31:0"},
        {"BW_CTR", "NOPE", 7, ""},
        {"NOID_SAMPLE", "", 0, "5:4"},       // group without sampleID
        {"MISSING", "", 0xdeadbeef, ""},
    };
    XMLParser parser(0x2a);
    // Stops here if the file did not load, since each look-up would then return the not-found
    // record.
    ASSERT_TRUE(parser.isXMLLoaded());
    for (const Lookup& c : cases) {
        SCOPED_TRACE(std::string(c.counter) + "/" + c.field);
        const pwr::AggrTelemCounterInfo info = parser.getCounterData(c.counter, c.field);
        EXPECT_EQ(info.sampleId, c.sampleId);
        EXPECT_EQ(info.bitRange, c.bitRange);
        // The parser knows the layout but no endpoint, so it leaves the GUID and endpoint id at
        // their defaults.
        EXPECT_EQ(info.guid, 0u);
        EXPECT_EQ(info.endpointId, 0u);
    }
}

// A GUID whose file cannot be used, with the exact log text expected at each debug level.
struct BadFile {
    uint32_t guid;
    std::string atLevel2;
    std::string atLevel1;
};

TEST_F(XMLParserTest, FilesThatCannotBeUsedLeaveTheParserUnloaded) {
    const std::string dir = std::string(HX_PMT_TESTDATA) + "/xml_configs/";
    const std::string unusable = "WARNING: Metrics relying on the Platform Telemetry driver may not collect properly for PMT: ";
    const std::string invalid = "WARNING: Could not read Platform Monitoring Teachnology specification XML file " + dir +
                                "telemetry_0xe.xml. The format is invalid.\n";
    // The three ways to fail: no file, a file that does not parse, and one that parses but has no
    // samples. Only the last still logs at level 1, and there without the second warning about
    // metrics.
    const BadFile cases[] = {
        {0x77, "WARNING: XML file for GUID 0x77 not found!\n", ""},
        {0xbad, "WARNING: Failed to load XML " + dir + "telemetry_0xbad.xml\n" + unusable + "0xbad.\n", ""},
        {0xe, invalid + unusable + "0xe.\n", invalid},  // well-formed, without samples
    };
    for (const BadFile& c : cases) {
        for (int level : {2, 1}) {
            SCOPED_TRACE(std::to_string(c.guid) + " at level " + std::to_string(level));
            // A new environment for each level starts with empty captures, so the base directory
            // has to be copied into it.
            hxtest::ScopedEnvironment local(level);
            local.env.baseDirectory = scope.env.baseDirectory;
            XMLParser parser(c.guid);
            EXPECT_FALSE(parser.isXMLLoaded());
            EXPECT_EQ(local.output.all(), level == 2 ? c.atLevel2 : c.atLevel1);
            EXPECT_EQ(local.error.all(), "");
        }
    }
}

// A file that cannot be read is named by its path alone (level 2).
TEST_F(XMLParserTest, AFileThatCannotBeReadIsNamedByItsPath) {
    const std::string dir = std::string(HX_PMT_TESTDATA) + "/xml_configs";
    // The second path is the directory itself: it exists but cannot be read as a file, and must
    // give the same warning as a missing file.
    for (const std::string& path : {dir + "/telemetry_0x77.xml", dir}) {
        for (int level : {2, 1}) {
            SCOPED_TRACE(path + " at level " + std::to_string(level));
            hxtest::ScopedEnvironment local(level);
            XMLParser parser;
            EXPECT_EQ(parser.loadXML(path), 1);
            EXPECT_FALSE(parser.isXMLLoaded());
            EXPECT_EQ(local.output.all(), level == 2 ? "WARNING: Failed to load XML " + path + "\n" : "");
            EXPECT_EQ(local.error.all(), "");
        }
    }
}

TEST_F(XMLParserTest, LookupInAnUnloadedParserWarnsAndFindsNothing) {
    // The parser is built before the local environment, so its own file-not-found warning stays
    // out of the output checked below.
    XMLParser parser(0x77);
    hxtest::ScopedEnvironment local(2);
    const pwr::AggrTelemCounterInfo info = parser.getCounterData("PKG_ENERGY", "");
    EXPECT_EQ(info.sampleId, 0xdeadbeefu);
    EXPECT_EQ(info.bitRange, "");
    EXPECT_EQ(local.output.all(), "WARNING: Could not read the counter \"PKG_ENERGY\": XML file not loaded. \n");
    // A default-constructed parser has no path, because only the GUID constructor writes one.
    XMLParser empty;
    EXPECT_FALSE(empty.isXMLLoaded());
    EXPECT_EQ(empty.getXMLPath(), "");
}

}  // namespace
