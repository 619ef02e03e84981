// Core library queries, listings, analysis types, processor trace, the LBR
// list and the topology read through the loaded library, and the counter
// facts of every build.
#include "core_fixture.h"
#include "log_expectation.h"

using namespace evtest;

namespace {


// Checks the query side of the core library: the counter facts of four builds, lookups and
// listings over the made-up database, analysis types, trace settings, the LBR list and the
// topology table. BuildTest opens each library bare, while the other tests go through
// CoreLibraryTest::open(), which lends the records, and then adjust records or files to reach a
// case. Listings are printed, not returned, so a Capture is alive around those calls. Success is 0
// for the calls that return a status, except the two topology calls, which return 1; the other
// numbers are the codes of particular refusals.
struct BuildCase {
    const char* label;
    const char* path;
    uint32_t fixed, mask, gp, reducedFixed, reducedMask, perfMetrics;
};

// Each count equals the bits set in its mask: 0x77 has bits 0 to 2 and 4 to 6, six counters with a
// gap at 3, and the reduced 0x7 has three.
const BuildCase c_builds[] = {
    {"bigcore", HX_PERF4_BIGCORE, 4, 0xF, 10, 3, 0x7, 8},
    {"bigcore_ocr2", HX_PERF4_BIGCORE_OCR2, 4, 0xF, 10, 3, 0x7, 8},
    {"smallcore", HX_PERF4_SMALLCORE, 6, 0x77, 8, 3, 0x7, 0},
    {"smallcore_ocr2", HX_PERF4_SMALLCORE_OCR2, 6, 0x77, 8, 3, 0x7, 0},
};

class BuildTest : public testing::TestWithParam<BuildCase> {};

TEST_P(BuildTest, ReportsItsCountersAndRefusesNullOutputs) {
    const BuildCase& c = GetParam();
    EventLibrary lib(c.path);
    auto counters = lib.need<decltype(&DLL_Get_Num_Counters)>("DLL_Get_Num_Counters");
    // The 99s are markers: after the refused call with a null limit, fixed must still hold 99, so
    // the check comes before the first write.
    uint32_t fixed = 99, mask = 99, gp = 99, limit = 99;
    EXPECT_EQ(counters(&fixed, &mask, &gp, nullptr, 0), 63u);
    EXPECT_EQ(fixed, 99u);
    ASSERT_EQ(counters(&fixed, &mask, &gp, &limit, 0), 0u);
    EXPECT_EQ(fixed, c.fixed);
    EXPECT_EQ(mask, c.mask);
    EXPECT_EQ(gp, c.gp);
    EXPECT_EQ(limit, 256u);
    // A last argument of 1 asks for the reduced set, which is the same three fixed counters for
    // all four builds.
    ASSERT_EQ(counters(&fixed, &mask, &gp, &limit, 1), 0u);
    EXPECT_EQ(fixed, c.reducedFixed);
    EXPECT_EQ(mask, c.reducedMask);
    EXPECT_EQ(lib.need<decltype(&DLL_Get_Max_Perf_Metrics_Num)>("DLL_Get_Max_Perf_Metrics_Num")(), c.perfMetrics);
    EXPECT_EQ(lib.need<decltype(&DLL_Get_Dispatch_ID)>("DLL_Get_Dispatch_ID")(), 12u);
    EXPECT_EQ(lib.need<decltype(&DLL_Get_PMU_Status_Reg)>("DLL_Get_PMU_Status_Reg")(), 0x392u);
    // This is a data symbol, so it is looked up with data(), which returns null when it is absent;
    // the assertion has to precede the read.
    const auto* status = static_cast<const uint64_t*>(lib.data("operation_global_status"));
    ASSERT_NE(status, nullptr);
    EXPECT_EQ(status[0], 0x38Eu);
    // Calling the clean-up twice is harmless.
    lib.need<decltype(&DLL_Cleanup)>("DLL_Cleanup")();
    lib.need<decltype(&DLL_Cleanup)>("DLL_Cleanup")();
}

INSTANTIATE_TEST_SUITE_P(Builds, BuildTest, testing::ValuesIn(c_builds),
                         [](const testing::TestParamInfo<BuildCase>& info) { return info.param.label; });

TEST_F(CoreLibraryTest, OptionQueries) {
    auto lib = open();
    auto count = lib->need<decltype(&DLL_Get_Num_Events_With_Option)>(
        "DLL_Get_Num_Events_With_Option");
    // Starting at 7 shows that FIXED writes a count of 0 and does not just leave the variable
    // alone. ANY is refused with 97, and a null count with 36.
    uint32_t n = 7;
    EXPECT_EQ(count(m_dir.c_str(), "FIXED", &n, "testplat"), 0u);
    EXPECT_EQ(n, 0u);
    EXPECT_EQ(count(m_dir.c_str(), "ANY", &n, "testplat"), 97u);
    EXPECT_EQ(count(m_dir.c_str(), "ALL", nullptr, "testplat"), 36u);
    ASSERT_EQ(count(m_dir.c_str(), "ALL", &n, "testplat"), 0u);
    // All ten rows count, HIDDEN.EVENT included: its status matters to the listing, not to this
    // number.
    EXPECT_EQ(n, 10u);
    ASSERT_EQ(count(m_dir.c_str(), "DEFAULT", &n, "testplat"), 0u);
    EXPECT_EQ(n, 3u);

    const char* text = nullptr;
    auto tag = lib->need<decltype(&DLL_Get_Str_Tag_Value)>(
        "DLL_Get_Str_Tag_Value");
    // The made-up database has no HELP column, and the answer is 22. DESCRIPTION is filled by the
    // defaults of coreLine().
    EXPECT_EQ(tag(m_dir.c_str(), "INST_RETIRED.ANY", "HELP", &text, "testplat"), 22u);
    ASSERT_EQ(tag(m_dir.c_str(), "INST_RETIRED.ANY", "DESCRIPTION", &text, "testplat"), 0u);
    EXPECT_STREQ(text, "A made-up event.");

    auto exists = lib->need<decltype(&DLL_Event_Exists)>("DLL_Event_Exists");
    EXPECT_EQ(exists(m_dir.c_str(), "TOPDOWN.SLOTS", "testplat"), 0u);
    // Names are compared whole: the beginning of TOPDOWN.SLOTS is not a match and gives 9.
    EXPECT_EQ(exists(m_dir.c_str(), "TOPDOWN", "testplat"), 9u);
    char name[1024] = {};
    ASSERT_EQ(lib->need<decltype(&DLL_Get_Fixed_Counter_Name)>("DLL_Get_Fixed_Counter_Name")(
                  m_dir.c_str(), 2, name, "testplat"),
              0u);
    EXPECT_STREQ(name, "CPU_CLK_UNHALTED.REF_TSC");
}

TEST_F(CoreLibraryTest, DefaultEventsComeGeneralPurposeFirstThenFixedByCounter) {
    // The rows are deliberately out of the expected order: F2, GP, F0 in the file must come back
    // as GP, F0, F2.
    addFile("sorted_db.txt", coreHeader() +
                                 coreLine({{"NAME", "F2"}, {"COUNTER", "34"}, {"DEFAULT", "1"}}) +
                                 coreLine({{"NAME", "GP"}, {"DEFAULT", "1"}}) +
                                 coreLine({{"NAME", "F0"}, {"COUNTER", "32"}, {"DEFAULT", "1"}}));
    auto lib = open();
    // The library fills these entries through a plain pointer, so the layout must match its own:
    // 512 + 4 + 4 = 520 bytes each. A different size would shift every entry after the first.
    struct Slot {
        char name[512];
        uint32_t fixed;
        uint32_t mask;
    };
    Slot slots[4] = {};
    uint32_t index = 0;
    ASSERT_EQ(lib->need<decltype(&DLL_Get_Events_With_Option)>(
                  "DLL_Get_Events_With_Option")(m_dir.c_str(), "DEFAULT", &index, slots, "sorted"),
              0u);
    ASSERT_EQ(index, 3u);
    EXPECT_STREQ(slots[0].name, "GP");
    // The mask is one bit per fixed counter: F0 on 32 gives 1 << 0 = 0x1, and F2 on 34 gives 1 <<
    // 2 = 0x4.
    EXPECT_EQ(slots[1].mask, 0x1u);
    EXPECT_EQ(slots[2].mask, 0x4u);
    EXPECT_EQ(slots[2].fixed, 1u);
}

TEST_F(CoreLibraryTest, EventListHonoursStatusAndPreciseFlag) {
    auto lib = open();
    auto show = lib->need<decltype(&DLL_Show_Event_List)>("DLL_Show_Event_List");
    {
        // Every listing needs a new Capture, because text() puts the output back and the object
        // captures nothing after that.
        Capture out;
        show(m_dir.c_str(), 0, 0, "testplat");
        const std::string text = out.text();
        EXPECT_EQ(text.find("HIDDEN.EVENT"), std::string::npos);
        // rfind() with position 0 can match only at the start, so this checks how the listing
        // begins.
        EXPECT_EQ(text.rfind("INST_RETIRED.ANY\nCPU_CLK_UNHALTED.THREAD\n", 0), 0u);
    }
    {
        Capture out;
        // The second argument lets events with a nonzero EVENT_STATUS through; with 0 above,
        // HIDDEN.EVENT was left out.
        show(m_dir.c_str(), 1, 0, "testplat");
        EXPECT_NE(out.text().find("HIDDEN.EVENT\n"), std::string::npos);
    }
    // Set after open() on purpose: the library reads the lent record at each listing. Only the
    // three PRECISE_EVENT rows remain, in file order.
    m_params.precise_events = 1;
    Capture out;
    show(m_dir.c_str(), 0, 0, "testplat");
    EXPECT_EQ(out.text(), "BR_INST_RETIRED.ALL_BRANCHES\nMEM_LOAD_RETIRED.L1_MISS\nMEM_TRANS.LOAD_LATENCY\n");
}

TEST_F(CoreLibraryTest, DescriptionListing) {
    auto lib = open();
    auto describe = lib->need<decltype(&DLL_Show_Event_Plus_Description)>(
        "DLL_Show_Event_Plus_Description");
    Capture out;
    EXPECT_EQ(describe(m_dir.c_str(), "MEM_TRANS.LOAD_LATENCY", 0, "testplat"), 0u);
    EXPECT_EQ(describe(m_dir.c_str(), "NO_SUCH.EVENT", 0, "testplat"), 177u);
    // The row's COLLECT_PEBS_DEFAULT of 3 is printed as UNEXPECTED, its SAV_LOWER_LIMIT of 0 as a
    // minimum of 2, and 2000003 is the OVERFLOW default of coreLine(). The unknown event returned
    // 177 and added no text.
    EXPECT_EQ(out.text(),
              "MEM_TRANS.LOAD_LATENCY\n\tSAV MINIMUM=2:DEFAULT=2000003\n\tPEBS DEFAULT=UNEXPECTED\n"
              "\tA made-up event.\n");
}

TEST_F(CoreLibraryTest, DatabaseVersionsInReadingOrder) {
    // The first line has no dash and version, which the listing shows as N/A. The experimental
    // file does have one, but it is missing from the listing because m_params.experimental is 0.
    addFile("testplat_db_nda.txt", "#events\n" + coreHeader() + coreLine({{"NAME", "NDA.EVENT"}}));
    addFile("testplat_db_experimental.txt", "# x - v2\n" + coreHeader() + coreLine({{"NAME", "EXP.EVENT"}}));
    auto lib = open();
    Capture out;
    lib->need<decltype(&DLL_Show_Event_DB_Version)>("DLL_Show_Event_DB_Version")(m_dir.c_str(), 0,
                                                                                           "testplat");
    char expected[256];
    std::snprintf(expected, sizeof expected, "  %-40s - %s\n  %-40s - %s\n", "testplat_db.txt", "V1.7",
                  "testplat_db_nda.txt", "N/A");
    EXPECT_EQ(out.text(), expected);
}

TEST_F(CoreLibraryTest, ExperimentalFilesNeedTheOption) {
    addFile("testplat_db_experimental.txt", "# x - v2\n" + coreHeader() + coreLine({{"NAME", "EXP.EVENT"}}));
    m_params.experimental = 1;
    auto lib = open();
    EXPECT_EQ(lib->need<decltype(&DLL_Event_Exists)>("DLL_Event_Exists")(
                  m_dir.c_str(), "EXP.EVENT", "testplat"),
              0u);
    Capture out;
    lib->need<decltype(&DLL_Show_Event_Plus_Description)>("DLL_Show_Event_Plus_Description")(
        m_dir.c_str(), "EXP.EVENT", 0, "testplat");
    // The row itself has EVENT_STATUS 0x0, so the word experimental comes from the file it was
    // read from, not from the column.
    EXPECT_NE(out.text().find("\tEVENT_STATUS=experimental\n"), std::string::npos);
}

TEST_F(CoreLibraryTest, AnalysisTypesAppendOnlyTheFirstRequestedType) {
    // A line without a tab opens a type, and the tabbed lines below are its events. Only the first
    // word names the type: "memory one" is asked for and printed as memory.
    addFile("testplat_atype.txt", "# analysis types\nmemory one\n\tMEM_LOAD_RETIRED.L1_MISS\n\tMEM_TRANS.LOAD_LATENCY\n"
                                  "branches\n\tBR_INST_RETIRED.ALL_BRANCHES\n");
    char a[] = "memory";
    char b[] = "branches";
    char c[] = "bogus";
    char* groups[] = {a, b, c};
    m_params.atype_groups = groups;
    m_params.num_atype_groups = 3;
    KAP_DEVICE_INFO device{};
    char platform[] = "testplat";
    device.descriptor = platform;
    auto lib = open();
    uint32_t found[3] = {};
    ASSERT_EQ(lib->need<decltype(&DLL_Get_Events_for_Atype)>(
                  "DLL_Get_Events_for_Atype")(m_dir.c_str(), &m_params, found, &device),
              0u);
    // Three types are requested, but the work ends with the first: memory is marked found and adds
    // its two events, while branches stays 0 although the file has it.
    EXPECT_EQ(found[0], 1u);
    EXPECT_EQ(found[1], 0u);
    ASSERT_EQ(m_params.num_events, 2u);
    EXPECT_STREQ(m_params.events[0].name, "MEM_LOAD_RETIRED.L1_MISS");
    EXPECT_STREQ(m_params.events[1].name, "MEM_TRANS.LOAD_LATENCY");
    // The library allocated the names and the array, and they pass to the caller. The fixture does
    // not free them, so the test must.
    for (uint32_t i = 0; i < m_params.num_events; ++i) std::free(m_params.events[i].name);
    std::free(m_params.events);

    m_params.atypelist_details = 1;
    Capture out;
    EXPECT_EQ(lib->need<decltype(&DLL_Show_Atype_Events)>(
                  "DLL_Show_Atype_Events")(m_dir.c_str(), &m_params, &device),
              0u);
    // Unlike the call above, the listing goes through all requested types; an unknown one is
    // reported at the end and the result is still 0.
    EXPECT_EQ(out.text(),
              "atype: memory \n\tMEM_LOAD_RETIRED.L1_MISS\n\tMEM_TRANS.LOAD_LATENCY\natype: branches \n"
              "\tBR_INST_RETIRED.ALL_BRANCHES\n\nInvalid atype: bogus \n\n");
    device.descriptor = nullptr;
    EXPECT_EQ(lib->need<decltype(&DLL_Get_Events_for_Atype)>(
                  "DLL_Get_Events_for_Atype")(m_dir.c_str(), &m_params, found, &device),
              44u);
}

struct IptCase {
    const char* label;
    const char* text;
    uint32_t caps;
    unsigned int rc;
    uint64_t control;
    uint64_t options;
    const char* message;
};

// The rows spell out the bits: cyc with threshold 3 gives control 0x2 + 0x180000 = 0x180002 and
// options 0x10 + 0x60 = 0x70. An unsupported item is ignored with a warning and still succeeds, an
// unknown one returns 41 but keeps the bits of branch before it, and without KAP_IPT_CAP_TOPA
// nothing is set at all.
const IptCase c_ipt[] = {
    {"example", "branch:usr:os:tsc", KAP_IPT_CAP_TOPA, 0, 0x240C, 0x800D, ""},
    {"cyc_unsupported", "cyc", KAP_IPT_CAP_TOPA, 0, 0, 0, "WARNING: IPT cyc is not supported on processor. Ignored\n"},
    {"cyc_with_threshold", "cyc:cycthresh=3", KAP_IPT_CAP_TOPA | KAP_IPT_CAP_CYCLE_ACCURATE, 0,
     (1u << 1) | (3u << 19), (1u << 4) | (3u << 5), ""},
    {"mtc_frequency", "mtc:mtcfreq=9", KAP_IPT_CAP_TOPA | KAP_IPT_CAP_MTC, 0, (1u << 9) | (9u << 14),
     (1u << 10) | (9u << 11), ""},
    {"invalid_item", "branch:bogus", KAP_IPT_CAP_TOPA, 41, 1u << 13, 1, "Invalid IPT trace config: bogus\n"},
    {"no_topa", "branch", 0, 230, 0, 0, ""},
};

class IptTest : public CoreLibraryTest, public testing::WithParamInterface<IptCase> {};

TEST_P(IptTest, ControlValueAndOptionWord) {
    const IptCase& c = GetParam();
    // ipt_config is a pointer to writable characters, so the case's literal is copied; the copy
    // must live until the call is done.
    std::string text = c.text;
    m_params.processor_trace = 1;
    m_params.ipt_config = text.data();
    auto lib = open();
    KAP_IPT_CONFIG config{};
    KAP_IPT_CAPS caps{c.caps};
    uint64_t control = 0;
    Capture out;
    EXPECT_EQ(lib->need<decltype(&DLL_Set_IPT_Config)>("DLL_Set_IPT_Config")(
                  &config, &caps, &control),
              c.rc);
    EXPECT_TRUE(hxtest::logShows(out.text(), c.message));
    // Both values are checked for failing rows too, since they show what was set before the
    // refusal.
    EXPECT_EQ(control, c.control);
    EXPECT_EQ(config.options, c.options);
}

INSTANTIATE_TEST_SUITE_P(Cases, IptTest, testing::ValuesIn(c_ipt),
                         [](const testing::TestParamInfo<IptCase>& info) { return info.param.label; });

TEST_F(CoreLibraryTest, LbrListHoldsTheArchitecturalRegisters) {
    KAP_CPUID_INFO cpuid{};
    cpuid.words[KAP_CPUID_LBRS] = 1;
    KAP_PERF_CAPAB_INFO caps{};
    caps.value = 0x3F;
    DRV_FEATURE_INFO_NODE_S features{};
    features.setup = m_setup;
    features.cpuid = &cpuid;
    features.perf_capab = &caps;
    auto lib = open();
    lib->need<decltype(&DLL_Set_Drv_Feature_Info)>("DLL_Set_Drv_Feature_Info")(&features, 0);
    auto setUp = lib->need<decltype(&DLL_Set_Up_LBR_List)>("DLL_Set_Up_LBR_List");
    // A third argument of 0 gives no list even though the records report LBRs.
    EXPECT_EQ(setUp(nullptr, nullptr, 0), nullptr);
    const QD5_LBR_LIST* list = setUp(nullptr, nullptr, 1);
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(list->size, 808u);
    // The indexes checked below fit three runs of 32 slots with single entries around them: slot
    // 0, 1 to 32 from 0x1500, 33, 34 to 65 from 0x1600, 66, 67 to 98, and 99, which makes 100.
    EXPECT_EQ(list->num_slots, 100u);
    EXPECT_EQ(list->slots[0].kind, 0u);
    EXPECT_EQ(list->slots[1].reg, 0x1500u);
    EXPECT_EQ(list->slots[33].kind, 4u);
    EXPECT_EQ(list->slots[33].reg, 0x1DDu);
    EXPECT_EQ(list->slots[34].reg, 0x1600u);
    EXPECT_EQ(list->slots[66].reg, 0x1DEu);
    EXPECT_EQ(list->slots[67].kind, 3u);
    EXPECT_EQ(list->slots[99].kind, 6u);
    EXPECT_EQ(list->slots[99].reg, 0x1E0u);
    // Without LBR information records the list stops after the kind-5 entry.
    caps.value = 0x4;
    // The changed value is picked up without setting the feature record again, because that record
    // holds a pointer to caps. The list must be fetched anew to show it.
    list = setUp(nullptr, nullptr, 1);
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(list->slots[66].kind, 5u);
    EXPECT_EQ(list->slots[67].kind, 0u);
    cpuid.words[KAP_CPUID_LBRS] = 0;
    EXPECT_EQ(setUp(nullptr, nullptr, 1), nullptr);
}

TEST_F(CoreLibraryTest, LbrDepthIsTheSmallestSupportedNotBelowTheWish) {
    KAP_CPUID_INFO cpuid{};
    cpuid.words[KAP_CPUID_LBR_DEPTHS] = 0x0000000000010001ull;  // bytes 0 and 2: depths 8 and 24
    DRV_FEATURE_INFO_NODE_S features{};
    features.cpuid = &cpuid;
    auto lib = open();
    lib->need<decltype(&DLL_Set_Drv_Feature_Info)>("DLL_Set_Drv_Feature_Info")(&features, 0);
    // The type is written out by hand here; need() casts the symbol to whatever it is given, so a
    // wrong signature would not be noticed at compile time.
    auto depth = lib->need<unsigned int (*)(unsigned int)>("common_Get_LBR_Max_Depth");
    // Of the depths 8 and 24, a wish of 20 takes 24, the next one up; 8 is met exactly, and 32 is
    // above both, which gives 0.
    EXPECT_EQ(depth(20), 24u);
    EXPECT_EQ(depth(8), 8u);
    EXPECT_EQ(depth(32), 0u);
}

TEST_F(CoreLibraryTest, TopologyValuesFillTheCoreCountTable) {
    auto lib = open();
    KAP_TOPO_RECORD record{};
    // The first of two steps: the library names the registers to read. The test then plays the
    // reader by filling in the values, and the second call turns them into the table.
    ASSERT_EQ(lib->need<decltype(&DLL_Build_Topology_Programming)>("DLL_Build_Topology_Programming")(&record), 1u);
    EXPECT_EQ(record.base.count, 2u);
    EXPECT_EQ(record.base.reads[0].reg, 0x1ADu);
    EXPECT_EQ(record.base.reads[1].reg, 0x1AEu);
    record.base.value_count = 2;
    record.base.values[0] = 0x242628ull;        // bytes 40, 38, 36
    record.base.values[1] = 0x080402ull;        // bytes 2, 4, 8
    std::vector<uint32_t> out(KAP_TOPO_NODE_SIZE / 4, 0);
    ASSERT_EQ(lib->need<decltype(&DLL_Populate_Platform_Topology)>("DLL_Populate_Platform_Topology")(
                  &record, nullptr, out.data()),
              1u);
    const std::vector<uint32_t> table(out.begin() + 1302, out.begin() + 1302 + 9);
    // The bytes pair up, lowest first: 40 holds up to 2 cores, 38 up to 4 and 36 up to 8. Entry i
    // is for i + 1 cores, so the ninth has no value and stays 0.
    EXPECT_EQ(table, (std::vector<uint32_t>{40, 40, 38, 38, 36, 36, 36, 36, 0}));
}

}  // namespace
