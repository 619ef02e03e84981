// The run driver in-process: what it keeps of the session's texts when the
// request ends early (a refused rerun-on-count request without a driver),
// how it opens the driver in each mode, the control thread's paused and
// delayed start, and the platform information it gathers over the simulated
// capability queries, with a driver-abstraction table of the test's own.
#include <gtest/gtest.h>
#include <dlfcn.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "kap_markers.h"
#include "kap_programming.h"
#include "kap_run_internal.h"
#include "qolve.h"
#include "samputil.h"
#include "shared_kit.h"
#include "shared_kit_platform.h"
#include "sysglue.h"
#include "sysglue_process.h"
#include "veneer_slots.h"

namespace {

struct LogFileCase {
    const char* name;
    bool openable;
};

class KapRunDriverLogTest : public testing::TestWithParam<LogFileCase> {
protected:
    void SetUp() override {
        m_saved = p_options;
        p_options = &m_options;
        m_options.request = KAP_REQUEST_START;
        m_options.run.rerun_on_count = 1;
        m_options.params.presilicon = 1;
        char dir[] = "/tmp/kap-run-driver-XXXXXX";
        ASSERT_NE(::mkdtemp(dir), nullptr);
        m_dir = dir;
    }
    void TearDown() override {
        p_options = m_saved;
        std::free(log_filename);
        log_filename = nullptr;
        ::unlink((m_dir + "/kap.log").c_str());
        ::rmdir(m_dir.c_str());
    }

    __OPTIONS m_options{};
    __OPTIONS* m_saved = nullptr;
    std::string m_dir;
};

TEST_P(KapRunDriverLogTest, LogNameIsKeptOnlyWhileItOpens) {
    const std::string name = m_dir + (GetParam().openable ? "/kap.log" : "/missing/kap.log");
    log_filename = ::strdup(name.c_str());
    testing::internal::CaptureStderr();
    kap::kap_Handler(nullptr);
    const std::string err = testing::internal::GetCapturedStderr();
    const std::string refused = "Error: could not open log file \"" + name + "\".\n";
    EXPECT_EQ(err.find(refused) == std::string::npos, GetParam().openable) << err;
    EXPECT_EQ(log_filename != nullptr, GetParam().openable);
}

INSTANTIATE_TEST_SUITE_P(LogFiles, KapRunDriverLogTest,
                         testing::Values(LogFileCase{"Openable", true}, LogFileCase{"InAMissingDirectory", false}),
                         [](const testing::TestParamInfo<LogFileCase>& info) { return std::string(info.param.name); });

// A request that uses the driver opens it and reads its version in every
// mode; a command-line request closes it again (its run opens it once more
// when it prepares), a programmatic session keeps it open. The request ends
// at the refused rerun-on-count mode, after the driver steps.
struct DriverOpenCase {
    const char* name;
    uint32_t apiMode;
    int closes;
};

class KapRunDriverOpenTest : public testing::TestWithParam<DriverOpenCase> {
protected:
    void SetUp() override {
        m_saved = p_options;
        p_options = &m_options;
        m_options.request = KAP_REQUEST_START;
        m_options.run.rerun_on_count = 1;
        m_options.run.api_mode = GetParam().apiMode;
        char dir[] = "/tmp/kap-run-driver-XXXXXX";
        ASSERT_NE(::mkdtemp(dir), nullptr);
        m_dir = dir;
        std::strcpy(m_options.run.temp_directory, (m_dir + "/").c_str());
        m_table.assign(KAP_VENEER_SLOTS, nullptr);
        m_table[kap::Open_Driver] = reinterpret_cast<void*>(&count<s_opens>);
        m_table[kap::Version] = reinterpret_cast<void*>(&version);
        m_table[kap::Close_Driver] = reinterpret_cast<void*>(&count<s_closes>);
        m_savedTable = veneer_callback;
        veneer_callback = m_table.data();
        s_opens = s_versions = s_closes = 0;
    }
    void TearDown() override {
        kap::freeRunRecords();
        veneer_callback = m_savedTable;
        p_options = m_saved;
        ::rmdir(m_dir.c_str());
    }

    static inline int s_opens = 0, s_versions = 0, s_closes = 0;
    template <int& calls>
    static unsigned int count() {
        ++calls;
        return 0;
    }
    static unsigned int version() {
        ++s_versions;
        return 5u | 62u << 8;
    }

    __OPTIONS m_options{};
    __OPTIONS* m_saved = nullptr;
    std::string m_dir;
    std::vector<void*> m_table;
    void** m_savedTable = nullptr;
};

TEST_P(KapRunDriverOpenTest, DriverIsOpenedAndItsVersionRead) {
    testing::internal::CaptureStderr();
    kap::kap_Handler(nullptr);
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(s_opens, 1);
    EXPECT_EQ(s_versions, 1);
    EXPECT_EQ(s_closes, GetParam().closes);
    EXPECT_EQ(m_options.params.driver_opened, 1u);
}

INSTANTIATE_TEST_SUITE_P(Modes, KapRunDriverOpenTest,
                         testing::Values(DriverOpenCase{"CommandLine", 0, 1}, DriverOpenCase{"Programmatic", 1, 0}),
                         [](const testing::TestParamInfo<DriverOpenCase>& info) { return std::string(info.param.name); });

// The control thread's paused and delayed start: the pause marker is
// written and "The sampling collection paused." printed once the mark is
// written; the driver is not asked to pause (it starts paused by itself when
// the driver configuration asks for a pause-capable start), and a start
// delay ends with a resume. A mark that fails is logged on a paused start
// and said nowhere on a delayed one. The PMU is sized from the per-CPU
// buffer word that follows tfactor in the parameters.
struct PausedStartCase {
    const char* name;
    uint32_t startPaused;
    uint32_t delayMs;
    bool markFails;
    int printed;  // "The sampling collection paused." lines
    int resumes;
    const char* logged;  // the error line (empty: none)
};

class KapPausedStartTest : public testing::TestWithParam<PausedStartCase> {
protected:
    void SetUp() override {
        m_saved = p_options;
        p_options = &m_options;
        m_options.run.api_mode = 1;  // no wall-clock stream
        m_options.run.duration_ms = 1;
        m_options.run.num_cpus = 4;
        m_options.params.tfactor = 3;
        m_options.params.use_perf_events = 2;  // the word that follows tfactor
        m_options.params.start_paused = GetParam().startPaused;
        m_options.run.sampling_delay_ms = GetParam().delayMs;
        char dir[] = "/tmp/kap-paused-start-XXXXXX";
        ASSERT_NE(::mkdtemp(dir), nullptr);
        m_dir = dir;
        char seeds[1][KAP_MARKER_NAME_SIZE] = {};
        std::snprintf(seeds[0], sizeof seeds[0], "%s/s", m_dir.c_str());
        ASSERT_EQ(MARKER_Init(1, seeds), 0u);
        num_runs = 1;
        m_savedTargets = kap::num_targets;
        kap::num_targets = GetParam().markFails ? 2 : 1;  // a mark for two targets into one file fails
        m_table.assign(KAP_VENEER_SLOTS, nullptr);
        m_table[kap::Init_PMU] = reinterpret_cast<void*>(&initPmu);
        m_table[kap::Start_Sampling] = reinterpret_cast<void*>(&succeed);
        m_table[kap::Get_Time_Stamp] = reinterpret_cast<void*>(&timeStamps);
        m_table[kap::Pause_Sampling] = reinterpret_cast<void*>(&pause);
        m_table[kap::Resume_Sampling] = reinterpret_cast<void*>(&resume);
        m_savedTable = veneer_callback;
        veneer_callback = m_table.data();
        s_pmuBytes = 0;
        s_pauses = s_resumes = 0;
    }
    void TearDown() override {
        veneer_callback = m_savedTable;
        kap::num_targets = m_savedTargets;
        MARKER_Cleanup();
        gkw_Clean_Up_Process_Control_Block();
        ::unlink((m_dir + "/suser.mrk").c_str());
        ::rmdir(m_dir.c_str());
        p_options = m_saved;
    }

    static unsigned int initPmu(uint64_t bytes, uint32_t) {
        s_pmuBytes = bytes;
        return 0;
    }
    static unsigned int succeed() { return 0; }
    static unsigned int timeStamps(uint32_t n, uint64_t* out) {
        for (uint32_t i = 0; i < n; ++i) out[i] = 1000 + i;
        return 0;
    }
    static unsigned int pause(uint32_t) {
        ++s_pauses;
        return 0;
    }
    static unsigned int resume(uint32_t) {
        ++s_resumes;
        return 0;
    }
    static void keep(unsigned int level, const char* line, void* context) {
        if (level == 0x81000000u) *static_cast<std::string*>(context) += line;
    }

    static inline uint64_t s_pmuBytes = 0;
    static inline int s_pauses = 0, s_resumes = 0;
    __OPTIONS m_options{};
    __OPTIONS* m_saved = nullptr;
    std::string m_dir;
    uint32_t m_savedTargets = 0;
    std::vector<void*> m_table;
    void** m_savedTable = nullptr;
};

TEST_P(KapPausedStartTest, MarksAndSaysThePauseWithoutPausingTheDriver) {
    const PausedStartCase& c = GetParam();
    std::string errors;
    SAMPUTIL_Set_Log_Sink(&keep, &errors);
    testing::internal::CaptureStdout();
    const unsigned int status = Process_Control_Thread(nullptr);
    const std::string out = testing::internal::GetCapturedStdout();
    SAMPUTIL_Set_Log_Sink(nullptr, nullptr);
    EXPECT_EQ(status, 0u);
    std::string said;
    for (int i = 0; i < c.printed; ++i) said += "The sampling collection paused.\n";
    EXPECT_EQ(out, said);
    EXPECT_EQ(s_pauses, 0);
    EXPECT_EQ(s_resumes, c.resumes);
    EXPECT_EQ(errors, c.logged);
    EXPECT_EQ(s_pmuBytes, 4u * 2u * 8u);
}

INSTANTIATE_TEST_SUITE_P(
    Starts, KapPausedStartTest,
    testing::Values(PausedStartCase{"Paused", 1, 0, false, 1, 0, ""},
                    PausedStartCase{"Delayed", 0, 1, false, 1, 1, ""},
                    PausedStartCase{"PausedAndDelayed", 1, 1, false, 2, 1, ""},
                    PausedStartCase{"PausedMarkFails", 1, 0, true, 0, 0,
                                    "Process_Control_Thread: Error pausing the collection (error=44)\n"},
                    PausedStartCase{"DelayedMarkFails", 0, 1, true, 0, 1, ""}),
    [](const testing::TestParamInfo<PausedStartCase>& info) { return std::string(info.param.name); });

// The platform information of one core device without an event library:
// the steps before the per-library ones.
class KapPlatformInformationTest : public testing::Test {
protected:
    void SetUp() override {
        m_saved = p_options;
        p_options = &m_options;
        si = std::calloc(1, KAP_SYS_INFO_SIZE);
        ASSERT_NE(si, nullptr);
        num_core_devs = 1;
        m_device.kind = KAP_DEVICE_CORE;
        m_list.devices = &m_device;
        m_list.count = 1;
        m_table.assign(KAP_VENEER_SLOTS, nullptr);
        m_table[kap::Get_Perf_Capab] = reinterpret_cast<void*>(&perfCapab);
        m_savedTable = veneer_callback;
        veneer_callback = m_table.data();
        s_perfCapabAsked = 0;
    }
    void TearDown() override {
        veneer_callback = m_savedTable;
        SHARED_KIT_Set_Drv_Features(nullptr, 0);
        SHARED_KIT_Clean_Up(drv_feature_info, num_core_devs, nullptr);
        drv_feature_info = nullptr;
        kap_drv_setup_info = nullptr;
        std::free(m_topology);
        std::free(kap::drv_topology);
        kap::drv_topology = nullptr;
        kap::freeSysInfo();
        num_core_devs = 0;
        p_options = m_saved;
    }

    // The driver's performance-capability record: LBR format 5.
    static void* perfCapab(uint32_t) {
        ++s_perfCapabAsked;
        auto* record = static_cast<KAP_PERF_CAPAB_INFO*>(std::calloc(1, sizeof(KAP_PERF_CAPAB_INFO)));
        if (record != nullptr) record->value = 5;
        return record;
    }

    unsigned int gather() {
        return kap::kap_Get_Platform_Information(&m_options.params, &m_processors, &m_topology, &m_list, 4);
    }

    static inline int s_perfCapabAsked = 0;
    __OPTIONS m_options{};
    __OPTIONS* m_saved = nullptr;
    KAP_DEVICE_INFO m_device{};
    KAP_DEVICE_LIST m_list{};
    std::vector<void*> m_table;
    void** m_savedTable = nullptr;
    uint32_t m_processors = 0;
    uint8_t* m_topology = nullptr;
};

// The capability queries answer into the sampling parameters, and the
// driver keeps a topology list of its own, equal to the caller's.
TEST_F(KapPlatformInformationTest, QueriesAnswerIntoTheParametersAndTheDriversTopology) {
    ASSERT_EQ(gather(), 0u);
    EXPECT_EQ(m_options.params.perf_capabilities, 1u);
    ASSERT_EQ(m_processors, 4u);
    ASSERT_NE(kap::drv_topology, nullptr);
    ASSERT_NE(kap::drv_topology, m_topology);
    EXPECT_EQ(std::memcmp(kap::drv_topology, m_topology, 4 * QOLVE_TOPOLOGY_RECORD), 0);
}

// The performance-capability record is asked of the driver only when the
// driver can give it.
struct PerfCapabCase {
    const char* name;
    bool feature;
    int asked;
    uint64_t value;
};

class KapPerfCapabTest : public KapPlatformInformationTest, public testing::WithParamInterface<PerfCapabCase> {};

TEST_P(KapPerfCapabTest, RecordIsAskedWhenTheDriverHasIt) {
    const char* const feature = "pmu.core.perf_capab_support";
    SHARED_KIT_Set_Drv_Features(&feature, GetParam().feature ? 1 : 0);
    drv_feature_info = static_cast<DRV_FEATURE_INFO_NODE_S*>(std::calloc(1, sizeof(DRV_FEATURE_INFO_NODE_S)));
    ASSERT_EQ(gather(), 0u);
    EXPECT_EQ(s_perfCapabAsked, GetParam().asked);
    ASSERT_NE(drv_feature_info->perf_capab, nullptr);
    EXPECT_EQ(drv_feature_info->perf_capab[0].value, GetParam().value);
}

INSTANTIATE_TEST_SUITE_P(Features, KapPerfCapabTest,
                         testing::Values(PerfCapabCase{"DriverHasTheRecord", true, 1, 5},
                                         PerfCapabCase{"DriverWithoutTheRecord", false, 0, 0}),
                         [](const testing::TestParamInfo<PerfCapabCase>& info) { return std::string(info.param.name); });

// The P-state message: printed without a line end when the user asks for
// P-states and a hypervisor of vendor 6 (VMM mode, vendor field 6) runs the
// machine; the simulated processors have the MSRs.
struct PStateCase {
    const char* name;
    uint64_t setup_bits;
    bool printed;
};

class KapPStateMessageTest : public KapPlatformInformationTest, public testing::WithParamInterface<PStateCase> {};

TEST_P(KapPStateMessageTest, MessageNamesTheMissingMsrs) {
    DRV_SETUP_INFO setup{};
    setup.bits = GetParam().setup_bits;
    kap_drv_setup_info = &setup;
    m_options.params.p_state = 1;
    testing::internal::CaptureStdout();
    EXPECT_EQ(gather(), 0u);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out == "p-state MSRs absent on this platform, APERF/MPERF data will not be gathered",
              GetParam().printed)
        << out;
}

INSTANTIATE_TEST_SUITE_P(
    Hypervisors, KapPStateMessageTest,
    testing::Values(PStateCase{"Vendor6", 2074, true},               // 0x800 | 6 << 2 | VMM mode
                    PStateCase{"Vendor6WithoutVmmMode", 2072, false},  // 0x800 | 6 << 2
                    PStateCase{"Vendor2", 2058, false},              // 0x800 | 2 << 2 | VMM mode
                    PStateCase{"NoHypervisor", 2048, false}),
    [](const testing::TestParamInfo<PStateCase>& info) { return std::string(info.param.name); });

// The counter query of a core type: asked when counters are virtual, unless
// the type's entry says it is to be skipped.
struct CounterQueryCase {
    const char* name;
    uint32_t skip;
    unsigned int queries;
    uint64_t fixed;
};

class KapCounterQueryTest : public KapPlatformInformationTest, public testing::WithParamInterface<CounterQueryCase> {};

TEST_P(KapCounterQueryTest, SkippedTypeIsNotAsked) {
    GKW_HANDLE library = GKW_DLL_Open_Ignore_Error(HX_COUNTER_PROBE_LIBRARY, 2, 1);
    ASSERT_TRUE(library != GKW_INVALID_HANDLE && library != nullptr);
    auto* queries = static_cast<unsigned int*>(::dlsym(reinterpret_cast<void*>(library), "g_counterQueries"));
    ASSERT_NE(queries, nullptr);
    *queries = 0;
    m_device.library_name = const_cast<char*>(HX_COUNTER_PROBE_LIBRARY);
    m_device.library_handle = reinterpret_cast<uint64_t>(library);
    m_options.params.virtual_counter = 1;
    KAP_Sys_Info_Core_Type(si, 0)->skip_counter_query = GetParam().skip;
    EXPECT_EQ(gather(), 0u);
    EXPECT_EQ(*queries, GetParam().queries);
    EXPECT_EQ(KAP_Sys_Info_Core_Type(si, 0)->fixed_counters, GetParam().fixed);
    GKW_DLL_Close(library);
}

// The simulated machine has 4 fixed counters; the library answers 3.
INSTANTIATE_TEST_SUITE_P(Entries, KapCounterQueryTest,
                         testing::Values(CounterQueryCase{"Asked", 0, 1, 3}, CounterQueryCase{"Skipped", 1, 0, 4}),
                         [](const testing::TestParamInfo<CounterQueryCase>& info) { return std::string(info.param.name); });

// The driver is handed the events of the first two devices only (the core
// types of a hybrid machine), however many devices there are.
// The device list freed at the run's end: every free of a device's records
// (its event configuration, device configuration, library name and the three
// texts after its handle), then of the array and the list, is traced.
class KapDeviceListFreeTest : public testing::TestWithParam<uint32_t> {
protected:
    static void keep(unsigned int level, const char* line, void* context) {
        if (level == 0x12000000u && std::strstr(line, " Memory freed\n") != nullptr) ++*static_cast<int*>(context);
    }
};

TEST_P(KapDeviceListFreeTest, EachFreeIsTraced) {
    const uint32_t count = GetParam();
    auto* list = static_cast<KAP_DEVICE_LIST*>(std::calloc(1, sizeof(KAP_DEVICE_LIST)));
    list->devices = static_cast<KAP_DEVICE_INFO*>(std::calloc(count, sizeof(KAP_DEVICE_INFO)));
    list->count = count;
    for (uint32_t i = 0; i < count; ++i) {
        KAP_DEVICE_INFO& d = list->devices[i];
        d.library_handle = ~0ull;
        d.kind = i == 0 ? KAP_DEVICE_CORE : KAP_DEVICE_UNCORE;
        d.library_name = ::strdup("perf4_bigcore");
        d.owned16 = std::malloc(8);
        d.type_name = ::strdup("p-core");
        d.descriptor = ::strdup("simplat");
        d.event_config = std::malloc(8);
        (d.kind == KAP_DEVICE_CORE ? d.dev_config : d.unc_config) = std::malloc(8);
    }
    KAP_DEVICE_LIST* const saved = dev_info_data;
    dev_info_data = list;
    int traced = 0;
    SAMPUTIL_Set_Log_Sink(&keep, &traced);
    kap::kap_Free_Dev_Info_Data();
    SAMPUTIL_Set_Log_Sink(nullptr, nullptr);
    dev_info_data = saved;
    EXPECT_EQ(traced, static_cast<int>(6 * count + 2));
}

INSTANTIATE_TEST_SUITE_P(Devices, KapDeviceListFreeTest, testing::Values(1u, 2u));

TEST(KapRunDriverEventCountTest, CountsTheFirstTwoDevices) {
    KAP_DEVICE_INFO devices[3]{};
    devices[0].event_count = 3;
    devices[1].event_count = 5;
    devices[2].event_count = 7;
    EXPECT_EQ(kap::driverEventCount(devices, 3), 8u);
    EXPECT_EQ(kap::driverEventCount(devices, 2), 8u);
    EXPECT_EQ(kap::driverEventCount(devices, 1), 3u);
    EXPECT_EQ(kap::driverEventCount(devices, 0), 0u);
}

}  // namespace
