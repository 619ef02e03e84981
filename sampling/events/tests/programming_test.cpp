// Event programming per device (the collector's kap_* steps) over the
// loaded core library: interpretation and control blocks of a core device,
// validation warnings and the trigger patch.
#include "core_fixture.h"
#include "drv_config.h"
#include "kap_programming.h"
#include "kap_session.h"
#include "qd5_util.h"
#include "shared_kit.h"
#include "sysglue.h"

using namespace evtest;

namespace {

// The fixture owns one core device whose records the tests fill in steps: create the events,
// allocate the descriptors, initialize the QD5 data, then create the control blocks. Later steps
// read what earlier ones left in m_device and m_params, and TearDown releases the results, so a
// test that works on a copy of the device must copy it back.
class ProgrammingTest : public CoreLibraryTest {
protected:
    void SetUp() override {
        CoreLibraryTest::SetUp();
        m_lib = open();
        m_device.kind = KAP_DEVICE_CORE;
        m_device.descriptor = m_platform;
        m_device.type_name = m_type;
        // This handle is opened apart from m_lib and kept as an integer, so TearDown casts it back
        // and closes it itself.
        m_device.library_handle = reinterpret_cast<uint64_t>(GKW_DLL_Open(HX_PERF4_BIGCORE, 0));
        m_device.dev_config = &m_config;
        m_config.gp_counters = 10;  // filled by the run driver before programming
        m_device.event_config = &m_node;
        m_params.lbr_enabled = 0;
    }
    void TearDown() override {
        // Tests that never create control blocks leave ecbs null, hence the check. The blocks go
        // before the array that holds their pointers.
        for (uint32_t g = 0; m_device.ecbs != nullptr && g < m_device.group_count; ++g) std::free(m_device.ecbs[g]);
        std::free(m_device.ecbs);
        // The strings hang off the event records, so they must be released before the array. The
        // loop trusts event_count, which must be 0 while events is null.
        for (uint32_t i = 0; i < m_device.event_count; ++i) DRV_EVENT_Free_Strings(&m_device.events[i]);
        std::free(m_device.events);
        kap_Free_Descriptors();
        // Released with free, so a test that sets em_config must take it from malloc or calloc.
        std::free(m_params.em_config);
        GKW_DLL_Close(reinterpret_cast<GKW_HANDLE>(m_device.library_handle));
        QD5_UTIL_Cleanup();
    }
    std::unique_ptr<EventLibrary> m_lib;
    char m_platform[16] = "testplat";
    char m_type[16] = "p-core";
    KAP_DEVICE_INFO m_device{};
    DEV_CONFIG m_config{};
    EVENT_CONFIG_NODE_S m_node{};
};

TEST_F(ProgrammingTest, DefaultEventsBecomeControlBlocks) {
    ASSERT_EQ(kap_Create_Device_Drv_Events(&m_device, &m_params, 1, m_dir.c_str()), 0u);
    ASSERT_EQ(m_device.event_count, 3u);
    // Default events take the next free global indexes.
    EXPECT_EQ(m_device.events[0].library_word20, 0);
    // Three events numbered from 0 end at index 2.
    EXPECT_EQ(m_device.events[2].library_word20, 2);
    ASSERT_NE(kap_Allocate_Descriptor(8), nullptr);
    kap_Initialize_QD5_Data(&m_device, 1, &m_params, m_dir.c_str());
    const void* lists[1] = {};
    ASSERT_EQ(kap_Create_Device_ECBs(&m_device, &m_params, 1, m_dir.c_str(), lists, 0), 0u);
    EXPECT_EQ(m_device.group_count, 1u);
    EXPECT_EQ(m_node.core_groups, 1u);
    EXPECT_EQ(num_event_descriptors, 3u);
    EXPECT_EQ(kap_Validate_Run(&m_config, &m_device, 1, &m_params), 0u);
}

TEST_F(ProgrammingTest, LbrListsAreKeptPerCoreDevice) {
    m_params.lbr_enabled = 1;
    char filter[] = "user";
    // The filter is a local array while m_params outlives the test body, so the pointer is cleared
    // at the end.
    m_params.lbr_filter = filter;
    ASSERT_EQ(kap_Create_Device_Drv_Events(&m_device, &m_params, 1, m_dir.c_str()), 0u);
    ASSERT_NE(kap_Allocate_Descriptor(8), nullptr);
    kap_Initialize_QD5_Data(&m_device, 1, &m_params, m_dir.c_str());
    // An uncore device without events comes first; the one core device's
    // list goes to the first (and only) entry.
    KAP_DEVICE_INFO devices[2] = {};
    devices[0].kind = KAP_DEVICE_UNCORE;
    devices[1] = m_device;
    // One slot serves two devices: the list index counts core devices, not positions in the device
    // array. Using position 1 of the core device would write past the end.
    std::vector<const void*> lists(1, nullptr);
    ASSERT_EQ(kap_Create_Device_ECBs(devices, &m_params, 2, m_dir.c_str(), lists.data(), 0), 0u);
    // The call filled in the copy's block pointers and group count. Copying them back lets
    // TearDown free them.
    m_device = devices[1];
    EXPECT_NE(lists[0], nullptr);
    m_params.lbr_filter = nullptr;
}

// A core type with architectural LBRs (the perf capabilities' low six bits
// and the CPUID record's LBR word) keeps its LBRs only with the driver's
// support, and then marks them architectural.
struct ArchLbrCase {
    const char* name;
    uint64_t perfCapabilities;
    bool driverSupport;
    bool lbrs;
    bool architectural;
    // Text expected in the output; an empty string means that no message about Arch LBRs may
    // appear.
    const char* said;
};

class ArchLbrTest : public ProgrammingTest, public testing::WithParamInterface<ArchLbrCase> {};

TEST_P(ArchLbrTest, LbrsAsTheDriverAllows) {
    const ArchLbrCase& c = GetParam();
    KAP_CPUID_INFO cpuid{};
    cpuid.words[KAP_CPUID_LBRS] = 1;
    KAP_PERF_CAPAB_INFO capabilities{};
    capabilities.value = c.perfCapabilities;
    DRV_FEATURE_INFO_NODE_S features{};
    features.cpuid = &cpuid;
    features.perf_capab = &capabilities;
    drv_feature_info = &features;
    const char* names[] = {"pmu.core.arch_lbrs_support"};
    // A count of 0 reports no features, even though the name array is still passed.
    SHARED_KIT_Set_Drv_Features(names, c.driverSupport ? 1 : 0);
    m_params.lbr_enabled = 1;
    char filter[] = "JCC";
    m_params.lbr_filter = filter;
    ASSERT_EQ(kap_Create_Device_Drv_Events(&m_device, &m_params, 1, m_dir.c_str()), 0u);
    ASSERT_NE(kap_Allocate_Descriptor(8), nullptr);
    kap_Initialize_QD5_Data(&m_device, 1, &m_params, m_dir.c_str());
    const void* lists[1] = {};
    Capture out;
    const unsigned int rc = kap_Create_Device_ECBs(&m_device, &m_params, 1, m_dir.c_str(), lists, 0);
    const std::string text = out.text();
    // The global points at locals of this test, so it is reset before the result is asserted,
    // since a failed ASSERT returns at once.
    drv_feature_info = nullptr;
    SHARED_KIT_Set_Drv_Features(nullptr, 0);
    m_params.lbr_filter = nullptr;
    ASSERT_EQ(rc, 0u) << text;
    EXPECT_EQ((m_config.flags & DEV_CONFIG_LBR) != 0, c.lbrs);
    EXPECT_EQ((m_config.flags & DEV_CONFIG_ARCH_LBR) != 0, c.architectural);
    EXPECT_EQ(text.find("Arch LBRs") != std::string::npos, *c.said != '\0') << text;
    // Searching for an empty string succeeds at position 0, so for the silent cases the check
    // before this one does the work.
    EXPECT_NE(text.find(c.said), std::string::npos) << text;
}

// 0x3F has all six low bits set, while 0x1F lacks the highest of them. The last case therefore
// keeps its LBRs without driver support and leaves them unmarked.
INSTANTIATE_TEST_SUITE_P(
    Cases, ArchLbrTest,
    testing::Values(ArchLbrCase{"ArchitecturalWithDriverSupport", 0x3F, true, true, true, ""},
                    ArchLbrCase{"ArchitecturalWithoutDriverSupport", 0x3F, false, false, false,
                                "Driver does not have support for Arch LBRs. Disabling LBRs\n"},
                    ArchLbrCase{"NotArchitectural", 0x1F, false, true, false, ""}),
    [](const testing::TestParamInfo<ArchLbrCase>& info) { return std::string(info.param.name); });

TEST_F(ProgrammingTest, ValidationWarnsAndClearsWhatThePlatformCannotDo) {
    m_device.event_count = 1;
    m_params.full_pebs_capture = 1;
    m_params.pebs_enabled = 0;
    m_config.flags = DEV_CONFIG_LBR | DEV_CONFIG_PEBS_7;
    Capture out;
    // Both messages, even the one starting with ERROR, leave the return code at 0; the run goes on
    // with the flags cleared.
    EXPECT_EQ(kap_Validate_Run(&m_config, &m_device, 1, &m_params), 0u);
    EXPECT_EQ(out.text(),
              "Warning : pebs capture mode has been specified with no listed precise events - disregarded\n"
              "ERROR : Platform config does not allow for collecting LBR info\n");
    EXPECT_EQ(m_config.flags, 0u);
    // A device without events is refused with code 41. The zero also keeps TearDown from walking
    // the null events array.
    m_device.event_count = 0;
    Capture none;
    EXPECT_EQ(kap_Validate_Run(&m_config, &m_device, 1, &m_params), 41u);
}

TEST_F(ProgrammingTest, PatchFindsTheTriggerCounter) {
    // The size holds exactly 56 entries: 1728 + 136 * 56 = 9344. The vector owns the block, so it
    // is never attached to m_device, whose blocks TearDown frees.
    std::vector<uint8_t> ecb(9344, 0);
    const uint32_t dataFirst = 29, dataCount = 14;
    std::memcpy(&ecb[32], &dataFirst, 4);
    std::memcpy(&ecb[36], &dataCount, 4);
    // Entry 34 starts at byte 1728 + 4624 = 6352 and lies within the data entries 29 to 42
    // declared above.
    uint8_t* entry = &ecb[1728 + 136 * 34];
    entry[0] = 4;
    const uint16_t flags = 0xA0, id = 7;
    std::memcpy(entry + 58, &flags, 2);
    std::memcpy(entry + 2, &id, 2);
    void* ecbs[1] = {ecb.data()};
    m_params.em_config = static_cast<KAP_EM_CONFIG*>(std::calloc(1, sizeof(KAP_EM_CONFIG)));
    m_params.em_config->word2 = 2;
    m_params.em_config->time_slice = 50;
    m_node.core_groups = 2;
    kap_Patch_Options(&m_node, ecbs, &m_params, nullptr);
    EXPECT_EQ(m_node.em_mode, 2u);
    EXPECT_EQ(m_node.em_value, 50u);
    // The 7 comes from the id stored at byte 2 of the flagged entry, not from the entry's index
    // 34.
    EXPECT_EQ(m_node.trigger_event_id, 7u);
}

}  // namespace
