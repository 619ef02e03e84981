// Telemetry-counter resolution over fixture counter files: found, missing and
// emulated GUIDs, several endpoints per GUID, and the plug-ins' counter query.
#include <sys/stat.h>

#include "hx_configfile_parser/parser_test_support.h"

namespace pwr {
namespace {

using testing_support::ParserFixture;

std::string layout(const std::string& groups) {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
           "<TELEM:Layout xmlns:TELEM=\"urn:t\" xmlns:TELC=\"urn:c\"><TELEM:Aggregator>" +
           groups + "</TELEM:Aggregator></TELEM:Layout>\n";
}

_hx_aggregator_info endpoint(uint32_t guid, uint16_t id) {
    _hx_aggregator_info info{};
    info.guid = guid;
    info.endpointId = id;
    return info;
}

class PMTResolutionTest : public ParserFixture {
protected:
    void SetUp() override {
        ParserFixture::SetUp();
        const std::string base = hxtest::scratchDir() + "/pmt-base/";
        ::mkdir(base.c_str(), 0755);
        ::mkdir((base + "xml_configs").c_str(), 0755);
        m_env.baseDirectory = base;
        writeFile("pmt-base/xml_configs/telemetry_0xa1.xml",
                  layout("<TELEM:SampleGroup name=\"G\" sampleID=\"0x10\"><TELC:sample name=\"PKG_ENERGY\">"
                         "<TELC:lsb>0</TELC:lsb><TELC:msb>31</TELC:msb></TELC:sample></TELEM:SampleGroup>"));
        writeFile("pmt-base/xml_configs/telemetry_0xb2.xml",
                  layout("<TELEM:SampleGroup name=\"G\" sampleID=\"5\"><TELC:sample name=\"GPU_BUSY\"/>"
                         "</TELEM:SampleGroup>"));
        writeFile("pmt-base/xml_configs/telemetry_0xee.xml",
                  layout("<TELEM:SampleGroup name=\"G\" sampleID=\"2\"><TELC:sample name=\"EMU_CTR\">"
                         "<TELC:lsb>4</TELC:lsb><TELC:msb>7</TELC:msb></TELC:sample></TELEM:SampleGroup>"));
        for (uint16_t id : {1, 2, 3}) m_env.addLoadedPMT(endpoint(0xa1, id));
        m_env.addLoadedPMT(endpoint(0xc3, 7));  // present, but its counter file is missing
        m_env.addLoadedPMT(endpoint(0xb2, 8));
        m_env.addLoadedPMT(endpoint(0xd4, 9));  // stands for the emulated 0xee
        m_env.addLoadedPMT(endpoint(0xe5, 10));
        m_parser->setEmulatedGUIDs("0xd4=0xee,0x1=SKIP,0x2=,=0x3,0x4=0x5=0x6");
    }

    std::string setting(const Operation* operation, const std::string& key) const {
        return static_cast<const HWOperation*>(operation)->getSetting(key);
    }
    std::string describe(const InputMsg* message) const {
        std::string text;
        for (const Operation* op : message->getOperations()) {
            text += "[" + setting(op, "SAMPLE-ID") + " " + setting(op, "BIT-RANGE") + " " + setting(op, "ENDPOINT-ID") +
                    " " + setting(op, "GUID") + "]";
        }
        return text;
    }

    const char* const m_config =
        "ALL_CPU_X_MSG_ID=1\n"
        "TELA_MODEL_PMT_CONSTANT_VALUE=GUID=0xa1\n"
        "TELA_PKG_E_AGGR-TELEM_COUNTER-NAME=PKG_ENERGY\n"
        "TELA_PKG_E_AGGR-TELEM_BIT-RANGE=7:0\n"
        "TELA_PKG_N_AGGR-TELEM_COUNTER-NAME=NOT_THERE\n"
        "TELA_PKG_K_AGGR-TELEM_SAMPLE-ID=9\n"
        "TELA_PKG_K_AGGR-TELEM_ENDPOINT-ID=4\n"
        "TELB_MODEL_PMT_CONSTANT_VALUE=GUID=0xc3,GUID=0xb2\n"
        "TELB_GPU_G_AGGR-TELEM_COUNTER-NAME=GPU_BUSY\n"
        "TELB_GPU_G_AGGR-TELEM_BIT-RANGE=3:0\n"
        "TELB_GPU_H_AGGR-TELEM_BIT-RANGE=3:0\n"
        "TELC_MODEL_PMT_CONSTANT_VALUE=GUID=0xe5,GUID=0xf6\n"
        "TELC_CPU_C_AGGR-TELEM_COUNTER-NAME=PKG_ENERGY\n"
        "TELE_MODEL_FMS_CONSTANT_VALUE=6.170\n"
        "TELE_MODEL_PMT_CONSTANT_VALUE=GUID=0xee\n"
        "TELE_CPU_E_AGGR-TELEM_COUNTER-NAME=EMU_CTR\n";
};

TEST_F(PMTResolutionTest, ResolvesCountersAndEndpoints) {
    ASSERT_EQ(parseText(m_config), 0) << log();
    ASSERT_TRUE(m_parser->finalize());
    // The emulation list keeps only well-formed numeric items.
    EXPECT_EQ(m_parser->m_emulatedToRealGUID, (std::map<uint32_t, uint32_t>{{0xee, 0xd4}}));
    EXPECT_NE(m_errors.all().find("ERROR: Could not parse given emulated PMT GUID\n"), std::string::npos);

    // The file's bit range wins; one clone per further endpoint of the GUID.
    EXPECT_EQ(describe(message("TELA", "TELA_PKG_E")), "[16 31:0 1 161][16 31:0 2 161][16 31:0 3 161]");
    // Not found is not resolved: no sample id (the endpoints are still attached).
    EXPECT_EQ(describe(message("TELA", "TELA_PKG_N")), "[  1 161][  2 161][  3 161]");
    EXPECT_NE(log().find("WARNING: Could not locate PMT counter 'NOT_THERE' in XML files\n"), std::string::npos);
    EXPECT_NE(log().find("WARNING: Unable to resolve SampleID for operation: PKG_N_AGGR-TELEM!\n"), std::string::npos);
    // Settings written in the file are left as they are.
    EXPECT_EQ(describe(message("TELA", "TELA_PKG_K")), "[9  4 ]");
    // The first GUID has no file: warned once, then the second GUID's counter;
    // an empty file range keeps the operation's own; the endpoint of the GUID
    // whose file defines the counter.
    EXPECT_EQ(describe(message("TELB", "TELB_GPU_G")), "[5 3:0 8 178]");
    EXPECT_NE(m_errors.all().find("WARNING: Metrics relying on the Platform Telemetry driver are disabled for PMT: 0xc3."),
              std::string::npos);
    EXPECT_NE(log().find("WARNING: PMT GUID 0xc3 missing.\n"), std::string::npos);
    // No counter name: reported, and with several GUIDs no endpoint either.
    EXPECT_EQ(describe(message("TELB", "TELB_GPU_H")), "[ 3:0  ]");
    EXPECT_NE(m_errors.all().find("ERROR: A counter name is required to collect Platform Telemetry metrics.\n"),
              std::string::npos);
    // A platform with one absent GUID is not chosen, but its GUIDs are supported.
    EXPECT_EQ(describe(message("TELC", "TELC_CPU_C")), "[   ]");
    EXPECT_EQ(m_env.getSupportedPMTPlatformGUIDs("TELC"), (std::vector<uint32_t>{0xe5, 0xf6}));
    EXPECT_TRUE(m_env.getLoadedPMTPlatformGUIDs("TELC").empty());
    // The emulated GUID's file describes the counter; the real GUID's endpoint serves it.
    EXPECT_EQ(describe(message("TELE", "TELE_CPU_E")), "[2 7:4 9 212]");
    EXPECT_EQ(m_env.getLoadedPMTPlatformGUIDs("TELE"), (std::vector<uint32_t>{0xd4}));
    EXPECT_EQ(m_parser->getPMTXMLParser(0xd4), m_parser->getPMTXMLParser(0xee));
    EXPECT_NE(m_parser->getPMTXMLParser(0xee), nullptr);
}

TEST_F(PMTResolutionTest, CounterQueryForPlugins) {
    ASSERT_EQ(parseText(m_config), 0) << log();
    ASSERT_TRUE(m_parser->finalize());
    std::vector<AggrTelemCounterInfo> records;
    ASSERT_EQ(m_parser->getAggrTelemCounterInfo("TELA", "PKG_ENERGY", "", records), 0);
    ASSERT_EQ(records.size(), 3u);
    for (uint16_t i = 0; i < 3; ++i) {
        EXPECT_EQ(records[i].guid, 0xa1u);
        EXPECT_EQ(records[i].endpointId, i + 1);
        EXPECT_EQ(records[i].sampleId, 0x10u);
        EXPECT_EQ(records[i].bitRange, "31:0");
    }
    records.clear();
    EXPECT_EQ(m_parser->getAggrTelemCounterInfo("TELB", "GPU_BUSY", "", records), 0);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].sampleId, 5u);
    EXPECT_EQ(records[0].bitRange, "");
    // Missing platform, platform without GUIDs, platform with a specifier other than
    // a telemetry one, unknown counter: not found, nothing appended.
    records.clear();
    EXPECT_EQ(m_parser->getAggrTelemCounterInfo("NOWHERE", "PKG_ENERGY", "", records), 1);
    EXPECT_EQ(m_parser->getAggrTelemCounterInfo("ALL", "PKG_ENERGY", "", records), 1);
    EXPECT_EQ(m_parser->getAggrTelemCounterInfo("TELE", "EMU_CTR", "", records), 1);
    EXPECT_EQ(m_parser->getAggrTelemCounterInfo("TELA", "NOT_THERE", "", records), 1);
    EXPECT_TRUE(records.empty());
}

}  // namespace
}  // namespace pwr
