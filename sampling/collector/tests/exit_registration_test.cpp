// No call a host makes into the sampling family (KAPAPI_*, PLXK_*, QDRW_*)
// registers an exit handler. The C library registers one under a lock of its
// own that fork() does not hand to the child: a host thread that forks while
// another thread of it is in a registration leaves that lock held in the child,
// whose exit() then waits for ever. So each row is the first use of its
// libraries in this process, and whatever they register must be registered
// before the row's first call.
//
// Every registration of the process goes through this program's __cxa_atexit
// (atexit included), which the libraries reach through their PLT: while a row
// watches, it tells each registration by the function that made it and the
// destructor it registered.
#include <cxxabi.h>
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "fake_tree.h"
#include "kap_session.h"
#include "plxk.h"
#include "qdrw.h"

extern "C" void* __dso_handle;

namespace {

constexpr int c_kept = 64;
constexpr size_t c_nameSize = 240;

struct Registration {
    char caller[c_nameSize];
    char destructor[c_nameSize];
};

std::atomic<bool> g_watching{false};
std::atomic<int> g_registrations{0};
Registration g_seen[c_kept];

// The name of the function at `address` and its file, as the dynamic symbols tell them.
void describe(const void* address, char* out) {
    Dl_info info{};
    if (dladdr(address, &info) == 0) {
        std::snprintf(out, c_nameSize, "%p", address);
        return;
    }
    const char* file = info.dli_fname != nullptr && std::strrchr(info.dli_fname, '/') != nullptr
                           ? std::strrchr(info.dli_fname, '/') + 1
                           : info.dli_fname;
    if (file == nullptr) file = "?";
    if (info.dli_sname == nullptr) {
        // A function of internal linkage: where it is, for addr2line.
        std::snprintf(out, c_nameSize, "%s+%#lx", file,
                      static_cast<unsigned long>(static_cast<const char*>(address) -
                                                 static_cast<const char*>(info.dli_fbase)));
        return;
    }
    int status = -1;
    char* demangled = abi::__cxa_demangle(info.dli_sname, nullptr, nullptr, &status);
    std::snprintf(out, c_nameSize, "%s in %s", status == 0 ? demangled : info.dli_sname, file);
    std::free(demangled);
}

}  // namespace

extern "C" int __cxa_atexit(void (*function)(void*), void* argument, void* dso) {
    using Register = int (*)(void (*)(void*), void*, void*);
    static const auto s_next = reinterpret_cast<Register>(dlsym(RTLD_NEXT, "__cxa_atexit"));
    // The program's own statics are no call of a library.
    if (g_watching.load() && dso != &__dso_handle) {
        const int at = g_registrations.fetch_add(1);
        if (at < c_kept) {
            describe(__builtin_return_address(0), g_seen[at].caller);
            describe(reinterpret_cast<const void*>(function), g_seen[at].destructor);
        }
    }
    return s_next(function, argument, dso);
}

namespace {

std::string folder() {
    static const std::string s_folder = [] {
        const std::string dir = hxtest::scratchDir() + "/exit-registration";
        hxtest::FakeTree(dir).addDir("sim");
        hxtest::FakeTree(dir).addDir("tmp");
        hxtest::FakeTree(dir).addDir("out");
        // A machine with an uncore device, so that the uncore streams are written too.
        hxtest::FakeTree(dir).addFile("profile.json", R"({"uncore": {"platform_id": 158, "units": 6}})");
        return dir;
    }();
    return s_folder;
}

unsigned int parse(std::vector<std::string> words) {
    words.insert(words.begin(), "kaprun");
    std::vector<char*> argv;
    for (std::string& word : words) argv.push_back(&word[0]);
    return KAPAPI_Parse(static_cast<uint32_t>(argv.size()), argv.data());
}

// A programmatic collection of core and uncore events into a trace and its
// perf-script text, with every call a host makes of a running session.
void collection() {
    ASSERT_EQ(KAPAPI_Initialize(), 0u);
    uint32_t types = 0;
    EXPECT_EQ(KAPAPI_Get_Number_Of_Core_Types(&types), 0u);
    EXPECT_EQ(KAPAPI_Set_Output_Type_Flag(0, 1), 0u);
    ASSERT_EQ(parse({"-start", "-ec", "INST_RETIRED.ANY,UNC_CMS_CLOCKTICKS", "-perf-script", "event,ip", "-out",
                     folder() + "/out/t"}),
              0u);
    ASSERT_EQ(KAPAPI_Prepare(), 0u);
    ASSERT_EQ(KAPAPI_Start_Sampling(), 0u);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    char* name = nullptr;
    uint32_t global = 0;
    uint32_t sampleAfter = 0;
    EXPECT_EQ(KAPAPI_Get_Event_Info(0, &name, &global, &sampleAfter), 0u);
    EXPECT_NE(KAPAPI_Get_Seed_Name(), nullptr);
    EXPECT_EQ(KAPAPI_Pause_Sampling(), 0u);
    EXPECT_EQ(KAPAPI_Resume_Sampling(), 0u);
    EXPECT_EQ(KAPAPI_Flush_Sampling(), 0u);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(KAPAPI_Stop_Sampling(), 0u);
    EXPECT_EQ(KAPAPI_Cleanup(), 0u);
}

// An application's marker file written, then read back.
void markerFile() {
    const std::string path = folder() + "/out/app.mrk";
    const std::wstring wide(path.begin(), path.end());
    PLXK_HANDLE h = nullptr;
    ASSERT_EQ(PLXK_open(&h, wide.c_str(), QDRW_MODE_MARKER), 0u);
    EXPECT_EQ(PLXK_create(h, 7, L"app"), 0u);
    EXPECT_EQ(PLXK_set_type(h, 7, PLXK_KIND_ID, 7, 6), 0u);
    for (unsigned int i = 0; i < 100; ++i) {
        EXPECT_EQ(PLXK_add_id_marker(h, 7, i, ("marker " + std::to_string(i)).c_str()), 0u);
    }
    EXPECT_EQ(PLXK_done(h, 7), 0u);
    EXPECT_EQ(PLXK_close(h), 0u);
    ASSERT_EQ(PLXK_open(&h, wide.c_str(), QDRW_MODE_READ), 0u);
    unsigned int streams = 0;
    EXPECT_EQ(PLXK_enumerate_markers(
                  h,
                  [](const PLXK_DESC*, unsigned int count, void* user) -> unsigned int {
                      *static_cast<unsigned int*>(user) += count;
                      return 0;
                  },
                  &streams),
              0u);
    EXPECT_EQ(streams, 1u);
    EXPECT_EQ(PLXK_close(h), 0u);
}

// A trace written through the trace library, then read back whole.
void traceRead() {
    const std::string path = folder() + "/out/read.qd7";
    const std::wstring wide(path.begin(), path.end());
    QDRW_HANDLE h = nullptr;
    ASSERT_EQ(QDRW_open(&h, wide.c_str(), QDRW_MODE_CREATE), 0u);
    EXPECT_EQ(QDRW_writing_stream(h, 0), 0u);
    EXPECT_EQ(QDRW_writing_stream_section(h, 0, QDRW_STREAM_SECTION_DATA), 0u);
    const std::string chunk = "records of the data stream";
    for (int i = 0; i < 100; ++i) {
        EXPECT_EQ(QDRW_add_data(h, 0, static_cast<unsigned int>(chunk.size()), chunk.data()), 0u);
    }
    EXPECT_EQ(QDRW_done_stream_section(h, 0, QDRW_STREAM_SECTION_DATA), 0u);
    QDRW_STREAM_INFO info{};
    info.record_size = 128;
    info.command_line = const_cast<wchar_t*>(L"");
    info.cpu_mask = const_cast<wchar_t*>(L"");
    info.name = const_cast<wchar_t*>(L"Data");
    EXPECT_EQ(QDRW_writing_stream_section(h, 0, QDRW_STREAM_SECTION_INFO), 0u);
    EXPECT_EQ(QDRW_set_stream_info(h, 0, &info), 0u);
    EXPECT_EQ(QDRW_done_stream_section(h, 0, QDRW_STREAM_SECTION_INFO), 0u);
    EXPECT_EQ(QDRW_done_stream(h, 0), 0u);
    EXPECT_EQ(QDRW_close(h), 0u);

    ASSERT_EQ(QDRW_open(&h, wide.c_str(), QDRW_MODE_READ), 0u);
    unsigned int count = 0;
    EXPECT_EQ(QDRW_get_number_data_streams(h, &count), 0u);
    EXPECT_EQ(count, 1u);
    EXPECT_EQ(QDRW_reading_stream(h, 0), 0u);
    EXPECT_EQ(QDRW_reading_stream_section(h, 0, QDRW_STREAM_SECTION_INFO), 0u);
    unsigned int got = 0;
    QDRW_STREAM_INFO read{};
    EXPECT_EQ(QDRW_get_stream_info(h, 0, 64, &read, &got), 0u);
    EXPECT_EQ(QDRW_done_stream_section(h, 0, QDRW_STREAM_SECTION_INFO), 0u);
    std::string data;
    const QDRW_ENUM_HOLDER holder{[](const void* records, unsigned int bytes, unsigned int, void* user) -> unsigned int {
        static_cast<std::string*>(user)->append(static_cast<const char*>(records), bytes);
        return 1;
    }};
    EXPECT_EQ(QDRW_reading_stream_section(h, 0, QDRW_STREAM_SECTION_DATA), 0u);
    EXPECT_EQ(QDRW_enumerate_data(h, 0, &holder, &data, 0), 0u);
    EXPECT_EQ(QDRW_done_stream_section(h, 0, QDRW_STREAM_SECTION_DATA), 0u);
    EXPECT_EQ(QDRW_done_stream(h, 0), 0u);
    EXPECT_EQ(data.size(), chunk.size() * 100);
    const wchar_t* text = nullptr;
    EXPECT_EQ(QDRW_error_string(0, &text), 0u);
    EXPECT_EQ(QDRW_close(h), 0u);
}

struct Row {
    const char* name;
    void (*calls)();
};

class ExitRegistrationTest : public testing::TestWithParam<Row> {
protected:
    static void SetUpTestSuite() {
        ::setenv("KAP_SIM_PROFILE", (folder() + "/profile.json").c_str(), 1);
        ::setenv("KAP_SIM_DIR", (folder() + "/sim").c_str(), 1);
        ::setenv("TMPDIR", (folder() + "/tmp").c_str(), 1);
    }
};

TEST_P(ExitRegistrationTest, NoCallRegistersAnExitHandler) {
    g_registrations.store(0);
    g_watching.store(true);
    GetParam().calls();
    g_watching.store(false);
    const int registrations = g_registrations.load();
    std::string told;
    for (int i = 0; i < registrations && i < c_kept; ++i) {
        told += std::string("\n  ") + g_seen[i].destructor + ", registered by " + g_seen[i].caller;
    }
    EXPECT_EQ(registrations, 0) << told;
}

INSTANTIATE_TEST_SUITE_P(Calls, ExitRegistrationTest,
                         testing::Values(Row{"collection", collection}, Row{"markerFile", markerFile},
                                         Row{"traceRead", traceRead}),
                         [](const testing::TestParamInfo<Row>& info) { return std::string(info.param.name); });

}  // namespace
