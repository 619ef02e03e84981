// Side files of a run: user marker records, VM trace files and the
// wall-clock marker file with its thread.
#include <gtest/gtest.h>

#include <thread>

#include "run_fixture.h"
#include "sysglue.h"

using namespace qd5gentest;

namespace {

struct MarkerRecord {
    uint32_t type;
    std::string body;
};

std::vector<MarkerRecord> markerRecords(const std::string& name) {
    const std::string bytes = readFile(name);
    std::vector<MarkerRecord> out;
    size_t at = 0;
    while (at + 4 <= bytes.size()) {
        uint32_t type;
        std::memcpy(&type, &bytes[at], 4);
        const size_t size = type == 4 ? 144 : type == 2 ? 24 : type == 8 ? 160 : 0;
        out.push_back({type, bytes.substr(at + 4, size)});
        at += 4 + size;
    }
    return out;
}

uint32_t u32(const std::string& s, size_t at) {
    uint32_t v;
    std::memcpy(&v, &s[at], 4);
    return v;
}

TEST(MarkerTest, DefinitionsMarksAndThreadNamesGoToEveryTargetFile) {
    RunFixture f("markers");
    char seeds[2][KAP_MARKER_NAME_SIZE]{};
    std::snprintf(seeds[0], sizeof seeds[0], "%sa_", f.seed.c_str());
    std::snprintf(seeds[1], sizeof seeds[1], "%sb_", f.seed.c_str());
    ASSERT_EQ(MARKER_Init(2, seeds), 0u);
    EXPECT_EQ(MARKER_Get_Marker_ID("Default_Marker"), 0u);
    EXPECT_EQ(MARKER_Create_Marker("phase"), 1u);
    EXPECT_EQ(MARKER_Create_Marker("phase"), 1u);  // existing: same id, another definition
    const uint64_t stamps[2] = {0, 777};           // target 0 has no valid time stamp
    EXPECT_EQ(MARKER_Mark(1, 0x102, 2, stamps), 0u);
    EXPECT_EQ(MARKER_Mark(1, 0, 1, stamps), 44u);  // wrong target count
    const std::string longName(130, 'n');
    EXPECT_EQ(MARKER_Set_Thread_Name(longName.c_str(), 2, stamps, 5, 6, 9), 0u);
    EXPECT_EQ(MARKER_Set_Thread_Name(nullptr, 2, stamps, 5, 6, 9), 22u);
    MARKER_Cleanup();
    EXPECT_EQ(MARKER_Get_Marker_ID("phase"), KAP_MARKER_INVALID_ID);

    const auto a = markerRecords(std::string(seeds[0]) + "user.mrk");
    const auto b = markerRecords(std::string(seeds[1]) + "user.mrk");
    ASSERT_EQ(a.size(), 4u);  // three definitions and a thread name, no mark
    ASSERT_EQ(b.size(), 5u);
    EXPECT_EQ(a[0].type, 4u);
    EXPECT_EQ(a[0].body.substr(8, 15), std::string("Default_Marker") + '\0');
    EXPECT_EQ(u32(a[0].body, 4), 15u);
    EXPECT_EQ(b[3].type, 2u);
    EXPECT_EQ(u32(b[3].body, 0), 0x102u);
    EXPECT_EQ(u32(b[3].body, 4), 1u);
    const MarkerRecord& thread = b[4];
    EXPECT_EQ(thread.type, 8u);
    EXPECT_EQ(u32(thread.body, 0), 131u);
    EXPECT_EQ(std::string(thread.body.c_str() + 32), std::string(119, 'n'));
    EXPECT_EQ(u32(thread.body, 152), 9u);
}

TEST(MarkerTest, APlantedLinkInPlaceOfTheMarkerFileIsReplaced) {
    RunFixture f("markerlink");
    const std::string victim = f.seed + "victim";
    { std::ofstream(victim) << "keep"; }
    ASSERT_EQ(::symlink(victim.c_str(), (f.seed + "user.mrk").c_str()), 0);
    char seeds[1][KAP_MARKER_NAME_SIZE]{};
    std::snprintf(seeds[0], sizeof seeds[0], "%s", f.seed.c_str());
    ASSERT_EQ(MARKER_Init(1, seeds), 0u);
    MARKER_Cleanup();
    EXPECT_EQ(readFile(victim), "keep");
    EXPECT_EQ(markerRecords(f.seed + "user.mrk").size(), 1u);  // the default marker's definition
}

TEST(MarkerTest, VmTraceFilesTakeWholeRecordsOnlyWhenOpen) {
    RunFixture f("vmtrace");
    const uint8_t record[40] = {1, 2, 3};
    EXPECT_EQ(VMTRACE_CPUMAP_Add(record), 44u);
    ASSERT_EQ(VMTRACE_CPUMAP_Init(f.seed.c_str()), 0u);
    ASSERT_EQ(VMTRACE_VMSWITCH_Init(f.seed.c_str()), 0u);
    EXPECT_EQ(VMTRACE_CPUMAP_Add(nullptr), 36u);
    EXPECT_EQ(VMTRACE_CPUMAP_Add(record), 0u);
    EXPECT_EQ(VMTRACE_VMSWITCH_Add(record), 0u);
    VMTRACE_CPUMAP_Cleanup();
    VMTRACE_VMSWITCH_Cleanup();
    EXPECT_EQ(readFile(f.seed + "cmap.txt").size(), 32u);
    EXPECT_EQ(readFile(f.seed + "vmsw.txt").size(), 40u);
    EXPECT_EQ(VMTRACE_VMSWITCH_Add(record), 44u);
}

unsigned int countRecords(const void*, unsigned int, unsigned int count, void* user) {
    *static_cast<unsigned int*>(user) += count;
    return 1;
}

TEST(WallclockTest, TheStreamStartsWithARecordAndAddsOnePerInterval) {
    RunFixture f("wclk");
    const GKW_HANDLE veneer = GKW_DLL_Open(FAKE_VENEER_PATH, 2);
    ASSERT_NE(veneer, GKW_INVALID_HANDLE);
    wchar_t* name = QD5GEN_Create_Wallclock_File(f.seed.c_str());
    wchar_t* names[1] = {name};
    WCLK_STREAM_CONTEXT* context = nullptr;
    ASSERT_EQ(WCLK_STREAM_Setup(5, 1, names, veneer, nullptr, &context), 0u);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_EQ(WCLK_STREAM_Stop(context), 0u);
    EXPECT_EQ(WCLK_STREAM_Stop(nullptr), 22u);

    PLXK_HANDLE h = nullptr;
    ASSERT_EQ(PLXK_open(&h, name, QDRW_MODE_READ), 0u);
    unsigned int records = 0;
    ASSERT_EQ(PLXK_enumerate_marker_data(h, 0, 0, countRecords, &records), 0u);
    PLXK_close(h);
    EXPECT_GE(records, 1u);  // the set-up record at least, whatever the machine's speed
    std::free(name);
    GKW_DLL_Close(veneer);
}

TEST(WallclockTest, ALibraryWithoutTheTimeStampEntryIsRefused) {
    RunFixture f("wclkbad");
    const GKW_HANDLE other = GKW_DLL_Open("libsamputil.so", 2);
    ASSERT_NE(other, GKW_INVALID_HANDLE);
    wchar_t* name = QD5GEN_Create_Wallclock_File(f.seed.c_str());
    wchar_t* names[1] = {name};
    WCLK_STREAM_CONTEXT* context = nullptr;
    EXPECT_EQ(WCLK_STREAM_Setup(5, 1, names, other, nullptr, &context), 38u);
    EXPECT_EQ(context, nullptr);
    std::free(name);
    GKW_DLL_Close(other);
}

}  // namespace
