// Side files of a run: user marker records, VM trace files and the
// wall-clock marker file with its thread.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "run_fixture.h"
#include "sysglue.h"
#include "wallclock_timer.h"

using namespace qd5gentest;

namespace {

// Calls the writers of a run's side files and reads the resulting bytes back. Marker and VM trace
// calls belong between their Init and Cleanup, and the files are read only after Cleanup. The
// wall-clock test runs the stream's real background thread but gives it a SteppedTimer, so time
// moves only when the test calls step(). The test and that thread share the timer's counters under
// one mutex. Calls that must be refused are checked by their status codes.
struct MarkerRecord {
    uint32_t type;
    std::string body;
};

// Walks the file by the type in front of each record, which alone decides the length. The body is
// stored without those 4 bytes, so offsets in the tests count from behind the type.
std::vector<MarkerRecord> markerRecords(const std::string& name) {
    const std::string bytes = readFile(name);
    std::vector<MarkerRecord> out;
    size_t at = 0;
    while (at + 4 <= bytes.size()) {
        uint32_t type;
        std::memcpy(&type, &bytes[at], 4);
        // An unknown type counts as an empty body and the walk goes on 4 bytes further, so damaged
        // data shows up as a wrong number of records.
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
    // Three definitions (the default marker and "phase" twice), then the mark at index 3 and the
    // thread name at index 4.
    ASSERT_EQ(b.size(), 5u);
    EXPECT_EQ(a[0].type, 4u);
    EXPECT_EQ(a[0].body.substr(8, 15), std::string("Default_Marker") + '\0');
    // The stored length includes the closing zero: 14 characters and 1.
    EXPECT_EQ(u32(a[0].body, 4), 15u);
    EXPECT_EQ(b[3].type, 2u);
    EXPECT_EQ(u32(b[3].body, 0), 0x102u);
    EXPECT_EQ(u32(b[3].body, 4), 1u);
    const MarkerRecord& thread = b[4];
    EXPECT_EQ(thread.type, 8u);
    EXPECT_EQ(u32(thread.body, 0), 131u);
    // The name field takes bytes 32 to 151, which is 119 characters and a zero. The length field
    // above still gives the uncut 130 + 1.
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
    // The 40-byte buffer serves both calls, and the CPU map takes only its first 32 bytes. One
    // record's size also shows that the refused calls wrote nothing.
    EXPECT_EQ(readFile(f.seed + "cmap.txt").size(), 32u);
    EXPECT_EQ(readFile(f.seed + "vmsw.txt").size(), 40u);
    EXPECT_EQ(VMTRACE_VMSWITCH_Add(record), 44u);
}

// Intervals the test hands out one at a time: the stream's thread waits in
// `wait` until the test steps on (or the stream stops), and the wall clock
// reads 1000 s plus the intervals stepped so far.
class SteppedTimer : public qd5gen::WallclockTimer {
public:
    void wait(std::chrono::milliseconds interval, const std::atomic<bool>& stopping) override {
        std::unique_lock<std::mutex> lock(m_mutex);
        // Announces that the thread is back and has finished its previous records. step() waits
        // for this count.
        ++m_waits;
        m_changed.notify_all();
        while (m_granted == 0 && !stopping.load()) {
            // Wakes every millisecond because setting the stop flag does not notify this condition
            // variable.
            m_changed.wait_for(lock, std::chrono::milliseconds(1));
        }
        // Time advances only for a granted step. A wait ended by the stop leaves the clock as it
        // was.
        if (m_granted > 0) {
            --m_granted;
            m_elapsed += interval;
        }
    }
    bool now(timeval* time) override {
        std::lock_guard<std::mutex> lock(m_mutex);
        const auto us = std::chrono::duration_cast<std::chrono::microseconds>(m_elapsed).count();
        time->tv_sec = 1000 + us / 1000000;
        time->tv_usec = us % 1000000;
        return true;
    }
    // Lets one interval pass and waits until the thread has written its
    // records and waits for the next one.
    void step() {
        std::unique_lock<std::mutex> lock(m_mutex);
        ++m_granted;
        ++m_steps;
        m_changed.notify_all();
        // The thread's first wait comes before any step, so after step n it is waiting again once
        // the count reaches n + 1. The limit of 10 seconds turns a stuck thread into a failure
        // instead of a hang.
        ASSERT_TRUE(m_changed.wait_for(lock, std::chrono::seconds(10), [&] { return m_waits > m_steps; }));
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    int m_waits = 0;  // the first wait comes before any step
    int m_steps = 0;
    int m_granted = 0;
    std::chrono::milliseconds m_elapsed{0};
};

// The timer of the streams set up while it lives.
struct TimerInUse {
    explicit TimerInUse(qd5gen::WallclockTimer* timer) { qd5gen::setWallclockTimer(timer); }
    ~TimerInUse() { qd5gen::setWallclockTimer(nullptr); }
};

unsigned int wallclockValues(const void* records, unsigned int, unsigned int count, void* user) {
    for (unsigned int i = 0; i < count; ++i) {
        uint64_t value;
        // Records are 32 bytes apart and the value sits in their last 8 bytes. It is appended to
        // the vector passed as user data.
        std::memcpy(&value, static_cast<const uint8_t*>(records) + 32 * i + 24, 8);
        static_cast<std::vector<uint64_t>*>(user)->push_back(value);
    }
    return 1;
}

TEST(WallclockTest, TheStreamStartsWithARecordAndAddsOnePerInterval) {
    RunFixture f("wclk");
    SteppedTimer timer;
    // Declared after the timer and so destroyed before it, which takes the pointer out of use
    // while the timer still exists.
    const TimerInUse inUse(&timer);
    const GKW_HANDLE veneer = GKW_DLL_Open(FAKE_VENEER_PATH, 2);
    ASSERT_NE(veneer, GKW_INVALID_HANDLE);
    wchar_t* name = QD5GEN_Create_Wallclock_File(f.seed.c_str());
    wchar_t* names[1] = {name};
    WCLK_STREAM_CONTEXT* context = nullptr;
    ASSERT_EQ(WCLK_STREAM_Setup(5, 1, names, veneer, nullptr, &context), 0u);
    for (int i = 0; i < 3; ++i) timer.step();
    ASSERT_EQ(WCLK_STREAM_Stop(context), 0u);
    EXPECT_EQ(WCLK_STREAM_Stop(nullptr), 22u);

    PLXK_HANDLE h = nullptr;
    ASSERT_EQ(PLXK_open(&h, name, QDRW_MODE_READ), 0u);
    std::vector<uint64_t> elapsedNs;
    ASSERT_EQ(PLXK_enumerate_marker_data(h, 0, 0, wallclockValues, &elapsedNs), 0u);
    PLXK_close(h);
    // The set-up record, then one per interval of 5 ms, none for the stop.
    EXPECT_EQ(elapsedNs, (std::vector<uint64_t>{0, 5000000, 10000000, 15000000}));
    // The caller owns the name. It is freed only here because the file is opened by it after the
    // stream has stopped.
    std::free(name);
    GKW_DLL_Close(veneer);
}

TEST(WallclockTest, ALibraryWithoutTheTimeStampEntryIsRefused) {
    RunFixture f("wclkbad");
    // This library opens without trouble, so the refusal below comes from the missing entry and
    // not from a failed load.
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
