// A made-up core event database ("testplat") and a fixture that opens one
// build of the core event library over it with the records the collector
// lends (sampling parameters, set-up information, system information).
#pragma once

#include <sys/stat.h>

#include "event_lib_host.h"

namespace evtest {

// Builds the text of a made-up platform database and lends an opened library the records it works
// from. coreColumns() sets the one column order that coreHeader() and coreLine() both follow, so
// names and values stay aligned, and coreDatabase() joins them into the main file. CoreLibraryTest
// writes that file to the test's directory in SetUp() and fills the records; open() then loads a
// build and passes it their addresses. Tests add files or change records around open(), before the
// query that depends on them.
inline const std::vector<std::string>& coreColumns() {
    static const std::vector<std::string> s_columns = {
        "NAME", "CODE", "UMASK", "COUNTER", "MSR_INDEX", "MSR_VALUE", "OVERFLOW", "SAV_LOWER_LIMIT", "DEFAULT",
        "PRECISE_EVENT", "COLLECT_PEBS_DEFAULT", "PEBS_COUNTER", "EM_TRIGGER", "LATENCY", "OFFCORE_EVENT",
        "OTHER", "TAKEN_ALONE", "BRANCH_EVT", "EVENT_STATUS", "DESCRIPTION"};
    return s_columns;
}

// NAME has no default, so a caller must give it: dbLine() uses at(), which throws for a column
// with neither a value nor a default. A new column therefore needs a default here too, while a
// misspelt key in values is ignored without a message.
inline std::string coreLine(std::map<std::string, std::string> values) {
    static const std::map<std::string, std::string> s_defaults = {
        {"CODE", "0x00"}, {"UMASK", "0x00"}, {"COUNTER", "0,1,2,3,4,5,6,7"}, {"MSR_INDEX", "0"},
        {"MSR_VALUE", "0"}, {"OVERFLOW", "2000003"}, {"SAV_LOWER_LIMIT", "0"}, {"DEFAULT", "0"},
        {"PRECISE_EVENT", "0"}, {"COLLECT_PEBS_DEFAULT", "1"}, {"PEBS_COUNTER", "0,1,2,3"}, {"EM_TRIGGER", "0"},
        {"LATENCY", "0"}, {"OFFCORE_EVENT", "0"}, {"OTHER", "0x53"}, {"TAKEN_ALONE", "0"}, {"BRANCH_EVT", "0"},
        {"EVENT_STATUS", "0x0"}, {"DESCRIPTION", "A made-up event."}};
    return dbLine(coreColumns(), std::move(values), s_defaults);
}

inline std::string coreHeader() {
    std::string h;
    for (const std::string& c : coreColumns()) h += (h.empty() ? "" : "\t") + c;
    return h + "\n";
}

// The main file of the fixture platform.
inline std::string coreDatabase() {
    // The query tests count on these rows: ten events, three of them DEFAULT, three PRECISE_EVENT,
    // and one with a nonzero EVENT_STATUS. The text after the dash, V1.7, is what the version
    // listing prints. A changed or moved row shifts those expectations.
    return "# testplat core events - V1.7\n" + coreHeader() +
           coreLine({{"NAME", "INST_RETIRED.ANY"}, {"CODE", "0x00"}, {"UMASK", "0x01"}, {"COUNTER", "32"},
                     {"DEFAULT", "1"}, {"EM_TRIGGER", "2"}, {"OTHER", "0x3"}}) +
           coreLine({{"NAME", "CPU_CLK_UNHALTED.THREAD"}, {"UMASK", "0x02"}, {"COUNTER", "33"}, {"DEFAULT", "1"},
                     {"OTHER", "0x3"}}) +
           coreLine({{"NAME", "CPU_CLK_UNHALTED.REF_TSC"}, {"UMASK", "0x03"}, {"COUNTER", "34"}, {"OTHER", "0x3"}}) +
           coreLine({{"NAME", "TOPDOWN.SLOTS"}, {"UMASK", "0x04"}, {"COUNTER", "35"}, {"OTHER", "0x3"}}) +
           coreLine({{"NAME", "CPU_CLK_UNHALTED.THREAD_P"}, {"CODE", "0x3c"}, {"COUNTER", "0,1,2,3,4,5,6,7,8,9"},
                     {"EM_TRIGGER", "3"}}) +
           coreLine({{"NAME", "BR_INST_RETIRED.ALL_BRANCHES"}, {"CODE", "0xc4"}, {"DEFAULT", "1"},
                     {"PRECISE_EVENT", "1"}, {"BRANCH_EVT", "1"}}) +
           coreLine({{"NAME", "MEM_LOAD_RETIRED.L1_MISS"}, {"CODE", "0xd1"}, {"UMASK", "0x08"},
                     {"COUNTER", "0,1,2,3"}, {"PRECISE_EVENT", "1"}, {"COLLECT_PEBS_DEFAULT", "2"},
                     {"PEBS_COUNTER", "0,1"}, {"LATENCY", "1"}}) +
           coreLine({{"NAME", "MEM_TRANS.LOAD_LATENCY"}, {"CODE", "0xcd"}, {"UMASK", "0x01"}, {"COUNTER", "0,1"},
                     {"PRECISE_EVENT", "1"}, {"COLLECT_PEBS_DEFAULT", "3"}, {"PEBS_COUNTER", "0,1"}}) +
           coreLine({{"NAME", "OCR.DEMAND_READ"}, {"CODE", "0xb7,0xbb"}, {"UMASK", "0x01,0x01"},
                     {"MSR_INDEX", "0x3e0,0x3e1"}, {"MSR_VALUE", "0x10001"}, {"OFFCORE_EVENT", "1"}}) +
           coreLine({{"NAME", "HIDDEN.EVENT"}, {"CODE", "0x11"}, {"EVENT_STATUS", "0x1"}});
}

class CoreLibraryTest : public testing::Test {
protected:
    void SetUp() override {
        // The test name keeps the files of differently named tests apart. For a parameterised test
        // it includes the case label, so the cases do not share a directory either.
        m_dir = hxtest::scratchDir() + "/coredb-" + testing::UnitTest::GetInstance()->current_test_info()->name();
        hxtest::FakeTree tree(m_dir);
        tree.addFile("testplat_db.txt", coreDatabase());
        std::memset(&m_params, 0, sizeof m_params);
        m_params.pebs_enabled = 1;
        m_params.all_lbr = 1;
        std::memset(&m_setup, 0, sizeof m_setup);
        m_setup.bits = DRV_SETUP_PEBS_ACCESSIBLE;
        m_sys.type(0)->fixed_counters = 4;
        m_sys.type(0)->fixed_mask = 0x7;
        // Ten general counters, 0 to 9, are what the ten-entry list of CPU_CLK_UNHALTED.THREAD_P
        // needs; the reader drops an event whose list goes beyond them.
        m_sys.type(0)->gp_counters = 10;
    }

    // Opens a build and hands it the records, as the collector's steps 1-3 do.
    std::unique_ptr<EventLibrary> open(const char* path = HX_PERF4_BIGCORE) {
        auto lib = std::make_unique<EventLibrary>(path);
        // The library gets an address, and a change to m_params after open() shows in the next
        // query. The fixture must therefore outlive the returned library.
        lib->need<decltype(&DLL_Set_Sampling_Params)>("DLL_Set_Sampling_Params")(&m_params);
        lib->need<decltype(&DLL_Set_System_Info)>("DLL_Set_System_Info")(m_sys.bytes.data());
        lib->need<decltype(&DLL_Set_Drv_Setup_Info)>("DLL_Set_Drv_Setup_Info")(&m_setup);
        return lib;
    }

    void addFile(const std::string& name, const std::string& content) { hxtest::FakeTree(m_dir).addFile(name, content); }

    std::string m_dir;
    __dlsa_sampling_params m_params;
    DRV_SETUP_INFO m_setup;
    // Raw bytes of the full record size, since the entry point takes the whole record; type(0)
    // points into them, and SetUp() fills just that core type.
    SysInfo m_sys;
};

using PopulateFn = unsigned int (*)(unsigned int, DRV_EVENTS*, const char*, void*, const char*, unsigned int);

}  // namespace evtest
