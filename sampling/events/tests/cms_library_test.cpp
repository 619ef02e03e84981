// The uncore CMS library through the loaded library: platform rows, its
// database columns and counter lists, event completion, listings and the
// kernel's built-in events of driverless runs.
#include "event_lib_host.h"

using namespace evtest;

namespace {

// Runs the uncore library against small made-up event databases and compares its return codes,
// completed records and printed text with fixed expectations. The fixture writes the databases to
// a directory of its own, zeroes the options and describes a device; a test then adjusts options,
// opens the library, hands it the device and calls its exports by name. The options are shared
// with the library by address, so a write to them after opening still counts. The driverless tests
// also build a fake sysfs tree before opening and check which database lines survive the match
// with it. This column list sets the order of both header and lines.
const std::vector<std::string> c_columns = {"NAME", "CODE", "UMASK", "COUNTER", "EDGE_DETECT", "THRESHOLD",
                                            "UNIT", "EVENT_STATUS", "DESCRIPTION"};

// Builds one database line in the order of c_columns. NAME has no default, so each caller has to
// give it; a column left out takes its value from the defaults, such as COUNTER "0,1,2,3".
std::string cmsLine(std::map<std::string, std::string> values) {
    static const std::map<std::string, std::string> s_defaults = {
        {"CODE", "0x00"}, {"UMASK", "0x00"}, {"COUNTER", "0,1,2,3"}, {"EDGE_DETECT", "0"}, {"THRESHOLD", "0"},
        {"UNIT", "CMS"}, {"EVENT_STATUS", "0x0"}, {"DESCRIPTION", "A made-up uncore event."}};
    return dbLine(c_columns, std::move(values), s_defaults);
}

// The tab goes in front of each name except the first, because h is empty only then:
// "NAME\tCODE\tUMASK...". The closing newline lets event lines be appended directly.
std::string cmsHeader() {
    std::string h;
    for (const std::string& c : c_columns) h += (h.empty() ? "" : "\t") + c;
    return h + "\n";
}


// Holds what the library is pointed at, namely the directory, the options and the device, so these
// live as long as the test that uses them.
class CmsLibraryTest : public testing::Test {
protected:
    // The test's name is part of the directory, which keeps one test's databases out of another's.
    // For a parameterised test the name contains a slash, so its directory lies one level deeper.
    void SetUp() override {
        m_dir = hxtest::scratchDir() + "/cmsdb-" + testing::UnitTest::GetInstance()->current_test_info()->name();
        // The first line carries the version that the Listings test expects to see printed. The
        // four events are a plain one, one with its own unit mask, counters and threshold, one on
        // counter 4 where only 0 to 3 exist, and one whose status hides it from the plain listing.
        hxtest::FakeTree(m_dir).addFile(
            "cmsplat_db.txt",
            "# cms events - V3\n" + cmsHeader() + cmsLine({{"NAME", "UNC_CMS_CLOCKTICKS"}, {"CODE", "0xc0"}}) +
                cmsLine({{"NAME", "UNC_CMS_LLC_LOOKUP"}, {"CODE", "0x34"}, {"UMASK", "0x1f"},
                         {"COUNTER", "0,1"}, {"THRESHOLD", "2"}}) +
                cmsLine({{"NAME", "UNC_CMS_BAD_COUNTER"}, {"CODE", "0x35"}, {"COUNTER", "4"}}) +
                cmsLine({{"NAME", "UNC_CMS_OLD"}, {"CODE", "0x36"}, {"EVENT_STATUS", "0x3"}}));
        // Experimental events sit in a second file next to the main one, here without a version
        // line. Its event completes only while the experimental option is set.
        hxtest::FakeTree(m_dir).addFile("cmsplat_db_experimental.txt",
                                        cmsHeader() + cmsLine({{"NAME", "UNC_CMS_EXP"}, {"CODE", "0x37"}}));
        // Zero means every option is off, so a test sets just the ones it is about. This has to
        // come before open(), which hands over the address of the block.
        std::memset(&m_params, 0, sizeof m_params);
        // The device keeps a pointer into the fixture's own array, so that array must outlive the
        // calls made with the device.
        m_device.descriptor = m_platform;
        m_device.platform_id = 149;
        m_device.kind = KAP_DEVICE_UNCORE;
    }

    // Hands the options over before any other call. The library gets the address of m_params, and
    // ExperimentalEventsNeedTheOption depends on later changes being seen through it. Options that
    // must be in force from the start are set before calling this.
    std::unique_ptr<EventLibrary> open() {
        auto lib = std::make_unique<EventLibrary>(HX_UNC_SERVER_CMS);
        lib->need<decltype(&DLL_Set_Sampling_Params)>("DLL_Set_Sampling_Params")(&m_params);
        return lib;
    }

    std::string m_dir;
    // The database file is found by this name plus "_db.txt". It is an array and not a literal
    // because the device's descriptor is set from writable text throughout these tests.
    char m_platform[16] = "cmsplat";
    __dlsa_sampling_params m_params;
    KAP_DEVICE_INFO m_device{};
};

TEST_F(CmsLibraryTest, PlatformRowsFollowTheirAliases) {
    auto lib = open();
    auto init = lib->need<decltype(&DLL_Initialize_Device_Platform_Information)>("DLL_Initialize_Device_Platform_Information");
    auto perGroup = lib->need<decltype(&DLL_Get_Num_Events_Per_Group)>("DLL_Get_Num_Events_Per_Group");
    struct Case {
        uint32_t id;
        uint32_t perGroup;
    };
    // The same library instance is initialised again for each id, so each new row has to replace
    // the previous one: after 159 gives 360, 170 must give 280. Setting n to 0 in each round keeps
    // an old count from passing.
    for (const Case c : {Case{149, 360}, Case{159, 360}, Case{170, 280}, Case{158, 32}}) {
        m_device.platform_id = c.id;
        ASSERT_GE(init(&m_device), 0) << c.id;
        uint32_t n = 0;
        ASSERT_EQ(perGroup(&n), 0u);
        EXPECT_EQ(n, c.perGroup) << c.id;
    }
    // No row has id 7, so initialisation has to report -1. Output of the call is captured but not
    // compared.
    m_device.platform_id = 7;
    Capture out;
    EXPECT_EQ(init(&m_device), -1);
    // The signature is written out by hand instead of being taken from a declaration, so the
    // compiler cannot notice if the library's function changes; both must be altered together.
    EXPECT_EQ(lib->need<int (*)(KAP_DEVICE_INFO*, void*, unsigned int)>("Multiplatform_Find_Platform_Index")(
                  nullptr, nullptr, 72),
              -1);
}

TEST_F(CmsLibraryTest, ColumnsCountersAndCompletion) {
    auto lib = open();
    ASSERT_GE(lib->need<decltype(&DLL_Initialize_Device_Platform_Information)>("DLL_Initialize_Device_Platform_Information")(&m_device), 0);
    // The fixed counter values start at 9 so that the expected zeros prove the call wrote them; a
    // start of 0 would pass even if nothing was stored.
    uint32_t fixed = 9, mask = 9, gp = 0, limit = 0;
    ASSERT_EQ(lib->need<decltype(&DLL_Get_Num_Counters)>(
                  "DLL_Get_Num_Counters")(&fixed, &mask, &gp, &limit, 0),
              0u);
    EXPECT_EQ(fixed, 0u);
    EXPECT_EQ(mask, 0u);
    EXPECT_EQ(gp, 4u);
    auto exists = lib->need<decltype(&DLL_Event_Exists)>("DLL_Event_Exists");
    {
        Capture out;
        // Asking for one event reads the other lines too: the warning names UNC_CMS_BAD_COUNTER
        // although UNC_CMS_CLOCKTICKS was requested. A return of 0 means the event was found.
        EXPECT_EQ(exists(m_dir.c_str(), "UNC_CMS_CLOCKTICKS", m_platform), 0u);
        // A counter at or above the box's four drops the line.
        EXPECT_NE(out.text().find("WARNING: Counter list is not processed correctly for UNC_CMS_BAD_COUNTER\n"),
                  std::string::npos);
    }
    // The dropped line leaves no trace in the loaded database, so its event counts as not found,
    // which is 9 here.
    EXPECT_EQ(exists(m_dir.c_str(), "UNC_CMS_BAD_COUNTER", m_platform), 9u);

    auto populate = lib->need<decltype(&DLL_Populate_Drv_Event)>("DLL_Populate_Drv_Event");
    Event lookup("UNC_CMS_LLC_LOOKUP");
    // Code, unit mask and threshold must come out as the line gives them: 0x34, 0x1f and 2. The
    // enable flag has no column in this database, so completion itself has to switch it on.
    ASSERT_EQ(populate(0, &lookup.r, m_dir.c_str(), nullptr, m_platform, 0), 0u);
    EXPECT_EQ(lookup.r.event_select, 0x34);
    EXPECT_EQ(lookup.r.umask, 0x1Fu);
    EXPECT_EQ(lookup.r.threshold, 2u);
    EXPECT_EQ(lookup.r.enable, 1);
    EXPECT_NE(lookup.r.populated, 0u);
    Event missing("UNC_CMS_NONE");
    // Completion reports an unknown name as 177, unlike the 9 that the existence query returns.
    EXPECT_EQ(populate(0, &missing.r, m_dir.c_str(), nullptr, m_platform, 0), 177u);

    // A copy takes the event count, so the fixture's device stays as SetUp left it.
    KAP_DEVICE_INFO device = m_device;
    device.event_count = 3;
    EXPECT_EQ(lib->need<decltype(&DLL_Get_Num_Events)>("DLL_Get_Num_Events")(
                  &device, m_dir.c_str(), m_platform),
              270u);
}

TEST_F(CmsLibraryTest, ExperimentalEventsNeedTheOption) {
    // Set before open(), so the option is already on when the database is first read.
    m_params.experimental = 1;
    auto lib = open();
    ASSERT_GE(lib->need<decltype(&DLL_Initialize_Device_Platform_Information)>("DLL_Initialize_Device_Platform_Information")(&m_device), 0);
    auto populate = lib->need<decltype(&DLL_Populate_Drv_Event)>("DLL_Populate_Drv_Event");
    Event ev("UNC_CMS_EXP");
    ASSERT_EQ(populate(0, &ev.r, m_dir.c_str(), nullptr, m_platform, 0), 0u);
    // The library is not opened again: clearing the option in place must be enough to refuse an
    // event it has just completed. The code is 227, not the 177 of an unknown name. A fresh record
    // is used because the first one is already filled in.
    m_params.experimental = 0;
    Event again("UNC_CMS_EXP");
    EXPECT_EQ(populate(0, &again.r, m_dir.c_str(), nullptr, m_platform, 0), 227u);
}

TEST_F(CmsLibraryTest, Listings) {
    auto lib = open();
    ASSERT_GE(lib->need<decltype(&DLL_Initialize_Device_Platform_Information)>("DLL_Initialize_Device_Platform_Information")(&m_device), 0);
    auto list = lib->need<decltype(&DLL_Show_Event_List)>("DLL_Show_Event_List");
    {
        Capture out;
        lib->need<decltype(&DLL_Show_Event_DB_Version)>("DLL_Show_Event_DB_Version")(m_dir.c_str(),
                                                                                               0, m_platform);
        char expected[128];
        // The name is padded to 40 columns: "cmsplat_db.txt" has 14 characters, so 26 blanks
        // follow it before " - V3".
        std::snprintf(expected, sizeof expected, "  %-40s - %s\n", "cmsplat_db.txt", "V3");
        const std::string text = out.text();
        // Text ahead of the file's row is skipped, but the comparison runs to the end of the
        // output, so nothing may follow the row. If the row is absent, substr throws and the test
        // fails.
        EXPECT_EQ(text.substr(text.find("  cmsplat")), expected);
    }
    {
        Capture out;
        // Three of the five events must stay out: the one with the bad counter, the one with
        // status 0x3, and the experimental one, whose option is off.
        list(m_dir.c_str(), 0, 0, m_platform);
        EXPECT_EQ(out.text(), "UNC_CMS_CLOCKTICKS\nUNC_CMS_LLC_LOOKUP\n");
    }
    {
        Capture out;
        // An event hidden from the plain listing can still be described when it is named. Status
        // 0x3 has two bits set, and both words are printed, joined by a comma.
        lib->need<decltype(&DLL_Show_Event_Plus_Description)>("DLL_Show_Event_Plus_Description")(
            m_dir.c_str(), "UNC_CMS_OLD", 0, m_platform);
        EXPECT_EQ(out.text(), "UNC_CMS_OLD\n\tEVENT_STATUS=deprecated,template\n\tA made-up uncore event.\n");
    }
    // Changed after open() and again seen through the shared address. No event in this database is
    // marked precise, so the list is empty. The second argument also differs from the earlier
    // call, so the result covers both changes together.
    m_params.precise_events = 1;
    Capture out;
    list(m_dir.c_str(), 1, 0, m_platform);
    EXPECT_EQ(out.text(), "");
}

TEST_F(CmsLibraryTest, DriverlessPowerPlatformKeepsOnlyTheKernelsEvents) {
    hxtest::FakeTree sys;
    sys.addFile("sys/bus/event_source/devices/power/events/energy-pkg", "event=0x02\n");
    // Neither this companion file nor the umask-only one below has an "event=" term. They must not
    // count as events, which is why four files give a list of two.
    sys.addFile("sys/bus/event_source/devices/power/events/energy-pkg.scale", "2.3e-10\n");
    sys.addFile("sys/bus/event_source/devices/power/events/bogus", "umask=0x1\n");
    sys.addFile("sys/bus/event_source/devices/cstate_core/events/c6-residency", "event=0x03\n");
    std::string platform = "cms_power";
    // Lines are matched by unit and code: 0x02 is listed under power and 0x03 under cstate_core,
    // while 0x05 is listed nowhere, so POWER.OTHER disappears.
    hxtest::FakeTree(m_dir).addFile(
        platform + "_db.txt",
        cmsHeader() + cmsLine({{"NAME", "POWER.ENERGY_PKG"}, {"CODE", "0x02"}, {"UNIT", "POWER"}}) +
            cmsLine({{"NAME", "POWER.OTHER"}, {"CODE", "0x05"}, {"UNIT", "POWER"}}) +
            cmsLine({{"NAME", "CSTATE_CORE.C6"}, {"CODE", "0x03"}, {"UNIT", "CSTATE_CORE"}}));
    m_params.driverless = 1;
    auto lib = open();
    // The descriptor points into the local string, which therefore must not change or go out of
    // scope while the device is in use.
    m_device.descriptor = platform.data();
    ASSERT_GE(lib->need<decltype(&DLL_Initialize_Device_Platform_Information)>("DLL_Initialize_Device_Platform_Information")(&m_device), 0);
    Capture out;
    lib->need<decltype(&DLL_Show_Event_List)>("DLL_Show_Event_List")(
        m_dir.c_str(), 0, 0, platform.c_str());
    EXPECT_EQ(out.text(), "POWER.ENERGY_PKG\nCSTATE_CORE.C6\n");
    // Mirrors the start of the library's exported list: a 32-bit count, then a pointer. Only the
    // count is read, but the order has to agree with the library's.
    struct List {
        uint32_t count;
        const uint8_t* events;
    };
    const auto* builtin = static_cast<const List*>(lib->data("perf_event_list"));
    ASSERT_NE(builtin, nullptr);
    EXPECT_EQ(builtin->count, 2u);
}

// The kernel writes a vtd event as "event_group=0x<group>,event=0x<code>"; a
// line is kept when an event has its code, its unit and its HW_GROUP, which
// the platform's row itself does not keep.
TEST_F(CmsLibraryTest, DriverlessVtdPlatformKeepsOnlyTheKernelsEventsOfTheirGroup) {
    hxtest::FakeTree sys;
    sys.addFile("sys/bus/event_source/devices/dmar0/events/iommu_clocks", "event_group=0x0,event=0x001\n");
    sys.addFile("sys/bus/event_source/devices/dmar0/events/iommu_requests", "event_group=0x0,event=0x002\n");
    sys.addFile("sys/bus/event_source/devices/dmar0/events/iommu_mem_blocked", "event_group=0x1,event=0x005\n");
    // Has a code but no group, so it is not taken over: four files give three built-in events.
    sys.addFile("sys/bus/event_source/devices/dmar0/events/bogus", "event=0x003\n");
    const std::vector<std::string> columns = {"NAME", "CODE", "HW_GROUP", "COUNTER", "UNIT", "DESCRIPTION"};
    const std::map<std::string, std::string> defaults = {{"CODE", "0x00"}, {"HW_GROUP", "0x0"}, {"COUNTER", "0,1"},
                                                         {"UNIT", "VTd"}, {"DESCRIPTION", "A made-up vtd event."}};
    std::string header;
    for (const std::string& c : columns) header += (header.empty() ? "" : "\t") + c;
    std::string platform = "cms_vtd";
    // VTD.OTHER_GROUP shares code 0x01 with VTD.CLOCKS but is in group 1, where the kernel lists
    // only 0x005, so it goes. VTD.MEM_BLOCKED stays because both its code and its group 1 match.
    // The kernel's 0x001 equals the database's 0x01, so codes compare as numbers and not as text.
    hxtest::FakeTree(m_dir).addFile(
        platform + "_db.txt",
        header + "\n" + dbLine(columns, {{"NAME", "VTD.CLOCKS"}, {"CODE", "0x01"}}, defaults) +
            dbLine(columns, {{"NAME", "VTD.OTHER_GROUP"}, {"CODE", "0x01"}, {"HW_GROUP", "0x1"}}, defaults) +
            dbLine(columns, {{"NAME", "VTD.REQUESTS"}, {"CODE", "0x02"}}, defaults) +
            dbLine(columns, {{"NAME", "VTD.UNLISTED"}, {"CODE", "0x09"}}, defaults) +
            dbLine(columns, {{"NAME", "VTD.MEM_BLOCKED"}, {"CODE", "0x05"}, {"HW_GROUP", "0x1"}}, defaults));
    m_params.driverless = 1;
    auto lib = open();
    m_device.descriptor = platform.data();
    ASSERT_GE(lib->need<decltype(&DLL_Initialize_Device_Platform_Information)>("DLL_Initialize_Device_Platform_Information")(&m_device), 0);
    Capture out;
    lib->need<decltype(&DLL_Show_Event_List)>("DLL_Show_Event_List")(m_dir.c_str(), 0, 0, platform.c_str());
    EXPECT_EQ(out.text(), "VTD.CLOCKS\nVTD.REQUESTS\nVTD.MEM_BLOCKED\n");
    struct List {
        uint32_t count;
        const uint8_t* events;
    };
    const auto* builtin = static_cast<const List*>(lib->data("perf_event_list"));
    ASSERT_NE(builtin, nullptr);
    EXPECT_EQ(builtin->count, 3u);
}

// What the kernel lists for a row: no PMU folders, folders without events, or
// one event of each platform.
enum class KernelEvents { Absent, Empty, Listed };

// One run of the filter test. The name becomes part of the test's name, so it must be unique and
// made of letters, digits or underscores; listing is the exact text expected.
struct BuiltinRow {
    const char* name;
    const char* platform;
    uint32_t driverless;
    uint32_t dryRun;
    KernelEvents kernel;
    const char* listing;
};

// GoogleTest finds this through the namespace of BuiltinRow and shows the row's name in messages;
// without it the raw bytes would be printed.
void PrintTo(const BuiltinRow& row, std::ostream* out) { *out << row.name; }

class CmsBuiltinFilterTest : public CmsLibraryTest, public testing::WithParamInterface<BuiltinRow> {};

// A driverless run counts only what the kernel lists: with nothing listed, no
// line is offered. A dry run or a run with the driver keeps every line.
TEST_P(CmsBuiltinFilterTest, LinesFollowTheKernelsEventsOnlyInADriverlessRun) {
    const BuiltinRow& row = GetParam();
    const std::string devices = "sys/bus/event_source/devices/";
    hxtest::FakeTree sys;
    // Clearing the folder first gives all three kernel states the same start, and Absent simply
    // stops here.
    sys.remove(devices);
    if (row.kernel != KernelEvents::Absent) {
        // Empty and Listed both get the folders; Listed then adds one event for each platform, so
        // either database finds one match.
        for (const char* folder : {"power", "cstate_pkg", "cstate_core", "dmar0"}) {
            sys.addDir(devices + folder + "/events");
        }
    }
    if (row.kernel == KernelEvents::Listed) {
        sys.addFile(devices + "power/events/energy-pkg", "event=0x02\n");
        sys.addFile(devices + "dmar0/events/iommu_clocks", "event_group=0x0,event=0x001\n");
    }
    const std::vector<std::string> columns = {"NAME", "CODE", "HW_GROUP", "COUNTER", "UNIT", "DESCRIPTION"};
    // CODE and UNIT have no defaults here, because the two databases differ in them; each line
    // must give both.
    const std::map<std::string, std::string> defaults = {
        {"HW_GROUP", "0x0"}, {"COUNTER", "0,1"}, {"DESCRIPTION", "A made-up event."}};
    std::string header;
    for (const std::string& c : columns) header += (header.empty() ? "" : "\t") + c;
    // Both databases are written for every row, and the row's platform name decides which one is
    // read.
    hxtest::FakeTree(m_dir).addFile(
        "cms_power_db.txt",
        header + "\n" + dbLine(columns, {{"NAME", "POWER.ENERGY_PKG"}, {"CODE", "0x02"}, {"UNIT", "POWER"}}, defaults) +
            dbLine(columns, {{"NAME", "POWER.OTHER"}, {"CODE", "0x05"}, {"UNIT", "POWER"}}, defaults));
    hxtest::FakeTree(m_dir).addFile(
        "cms_vtd_db.txt",
        header + "\n" + dbLine(columns, {{"NAME", "VTD.CLOCKS"}, {"CODE", "0x01"}, {"UNIT", "VTd"}}, defaults) +
            dbLine(columns, {{"NAME", "VTD.UNLISTED"}, {"CODE", "0x09"}, {"UNIT", "VTd"}}, defaults));
    // Both options are in place before open(), so the first read of the database already obeys
    // them.
    m_params.driverless = row.driverless;
    m_params.dry_run = row.dryRun;
    auto lib = open();
    std::string platform = row.platform;
    m_device.descriptor = platform.data();
    ASSERT_GE(lib->need<decltype(&DLL_Initialize_Device_Platform_Information)>(
                  "DLL_Initialize_Device_Platform_Information")(&m_device),
              0);
    Capture out;
    lib->need<decltype(&DLL_Show_Event_List)>("DLL_Show_Event_List")(m_dir.c_str(), 0, 0, platform.c_str());
    EXPECT_EQ(out.text(), row.listing);
}

// The rows pair each platform with the states that matter. In a driverless run, absent and empty
// folders both give an empty list, and a listed event keeps its one line. With dry_run also set,
// or driverless off, both lines stay whatever the kernel lists.
INSTANTIATE_TEST_SUITE_P(
    Runs, CmsBuiltinFilterTest,
    testing::Values(
        BuiltinRow{"powerFoldersAbsent", "cms_power", 1, 0, KernelEvents::Absent, ""},
        BuiltinRow{"powerFoldersEmpty", "cms_power", 1, 0, KernelEvents::Empty, ""},
        BuiltinRow{"vtdFolderAbsent", "cms_vtd", 1, 0, KernelEvents::Absent, ""},
        BuiltinRow{"vtdFolderEmpty", "cms_vtd", 1, 0, KernelEvents::Empty, ""},
        BuiltinRow{"powerListed", "cms_power", 1, 0, KernelEvents::Listed, "POWER.ENERGY_PKG\n"},
        BuiltinRow{"vtdListed", "cms_vtd", 1, 0, KernelEvents::Listed, "VTD.CLOCKS\n"},
        BuiltinRow{"powerDryRunFoldersAbsent", "cms_power", 1, 1, KernelEvents::Absent, "POWER.ENERGY_PKG\nPOWER.OTHER\n"},
        BuiltinRow{"vtdDryRunListed", "cms_vtd", 1, 1, KernelEvents::Listed, "VTD.CLOCKS\nVTD.UNLISTED\n"},
        BuiltinRow{"powerDriverRunListed", "cms_power", 0, 0, KernelEvents::Listed, "POWER.ENERGY_PKG\nPOWER.OTHER\n"},
        BuiltinRow{"vtdDriverRunFoldersEmpty", "cms_vtd", 0, 0, KernelEvents::Empty, "VTD.CLOCKS\nVTD.UNLISTED\n"}),
    [](const testing::TestParamInfo<BuiltinRow>& info) { return std::string(info.param.name); });

}  // namespace
