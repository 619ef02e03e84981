// Every kind of stream the sampling family reads from a file (the trace
// generator's temporaries, the trace library's inputs and traces, the event
// libraries' databases and kernel event files, a driver-log dump), with a child
// forked between two of its reads that ends through exit(). glibc's exit()
// syncs every stream the child inherited, which sets a shared descriptor back
// by what the stream had read ahead: the parent then reads those bytes again.
// The parent must read exactly what it reads without the child.
//
// The reads are watched by wrapping the C library's reading calls in this
// program: the libraries' calls reach the wrappers, which fork after the row's
// read of its file.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "core_fixture.h"
#include "kap_run_internal.h"
#include "run_fixture.h"

namespace {

// Where a row forks, and what the fork saw.
struct ForkPoint {
    std::string path;         // of the watched file
    int after = 1;            // the read of it after which the child is forked
    int reads = 0;
    bool forked = false;
    long readAhead = 0;       // bytes the parent's stream held unread at the fork
    off_t offsetBefore = -1;  // the descriptor's position before the child's exit
    off_t offsetAfter = -1;   // and after it
    off_t size = -1;
    int childStatus = -1;
};

ForkPoint* g_point = nullptr;

bool watched(int descriptor) {
    const std::string link = "/proc/self/fd/" + std::to_string(descriptor);
    char target[PATH_MAX];
    const ssize_t length = readlink(link.c_str(), target, sizeof target);
    return length > 0 && g_point->path == std::string(target, static_cast<size_t>(length));
}

// After a read of `descriptor` (through `stream`, when a stdio stream made it).
void afterRead(int descriptor, std::FILE* stream) {
    ForkPoint* point = g_point;
    if (point == nullptr || point->forked || descriptor < 0 || !watched(descriptor) || ++point->reads < point->after) {
        return;
    }
    point->forked = true;
    point->readAhead = stream != nullptr ? static_cast<long>(stream->_IO_read_end - stream->_IO_read_ptr) : 0;
    point->offsetBefore = lseek(descriptor, 0, SEEK_CUR);
    struct stat file {};
    if (fstat(descriptor, &file) == 0) point->size = file.st_size;
    std::fflush(nullptr);
    const pid_t child = fork();
    if (child == 0) std::exit(0);
    waitpid(child, &point->childStatus, 0);
    point->offsetAfter = lseek(descriptor, 0, SEEK_CUR);
}

template <typename F>
F real(const char* name) {
    return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

}  // namespace

extern "C" size_t fread(void* data, size_t size, size_t count, std::FILE* stream) {
    static const auto s_real = real<size_t (*)(void*, size_t, size_t, std::FILE*)>("fread");
    const size_t got = s_real(data, size, count, stream);
    afterRead(fileno(stream), stream);
    return got;
}

extern "C" int fgetc(std::FILE* stream) {
    static const auto s_real = real<int (*)(std::FILE*)>("fgetc");
    const int got = s_real(stream);
    afterRead(fileno(stream), stream);
    return got;
}

// The reads of C++ file streams, which keep a buffer of their own.
extern "C" ssize_t read(int descriptor, void* data, size_t size) {
    static const auto s_real = real<ssize_t (*)(int, void*, size_t)>("read");
    const ssize_t got = s_real(descriptor, data, size);
    afterRead(descriptor, nullptr);
    return got;
}

namespace {

using namespace qd5gentest;

// Samples, module lists, user markers, an uncore package and a perf-script
// run of one CPU, each file larger than a stdio buffer.
std::string generation(const std::string& watchedName, ForkPoint* point) {
    RunFixture f("readfork");
    const uint32_t core = f.addCoreDescriptor();
    f.addUncoreDescriptor();
    f.addEvents({"CPU_CLK_UNHALTED.THREAD", "INST_RETIRED.ANY"}, {"UNC_CHA_CLOCKTICKS"});
    f.packages = 1;
    f.addUncore = 1;
    std::vector<Sample> samples;
    for (uint32_t i = 0; i < 200; ++i) samples.push_back({core, 10 + i, i});
    f.writeSamples(0, samples);
    f.samples = samples.size();
    std::string unc;
    for (int i = 0; unc.size() < 10000; ++i) unc += "package-record-" + std::to_string(i) + ";";
    f.writeRaw(f.seed + "1.unc", unc);
    std::string modules;
    std::string userModules;
    for (uint32_t i = 0; i < 100; ++i) {
        const std::string number = std::to_string(1000 + i);
        modules += RunFixture::moduleRecord("/usr/lib/libmodule" + number + ".so", 4242, 0x7f0000000000ull + i * 0x10000,
                                            0x8000);
        userModules += RunFixture::moduleRecord("/opt/tool/lib/libuser" + number + ".so", 4242,
                                                0x7e0000000000ull + i * 0x10000, 0x8000);
    }
    f.writeModuleFiles(modules, userModules);
    char seeds[1][KAP_MARKER_NAME_SIZE]{};
    std::snprintf(seeds[0], sizeof seeds[0], "%s", f.seed.c_str());
    MARKER_Init(1, seeds);
    const uint32_t marker = MARKER_Create_Marker("phase");
    for (uint64_t stamp = 1000; stamp < 1200; ++stamp) MARKER_Mark(marker, 0, 1, &stamp);
    MARKER_Cleanup();
    hxtest::FakeTree().addFile("etc/debian_version", "12.5\n" + std::string(8000, '#') + "\n");
    static char s_words[] = "ip";
    f.options.params.perf_script = 1;
    f.options.params.perf_script_options = s_words;
    if (point != nullptr) {
        point->path = watchedName[0] == '/' ? hxtest::sysroot() + watchedName : f.seed + watchedName;
    }
    g_point = point;
    const uint32_t status = f.generate();
    g_point = nullptr;
    // The dump without its first line, which names the run's own folder.
    const std::string dump = runDump(f.output);
    return std::to_string(status) + "\n" + dump.substr(dump.find('\n') + 1) + "\n" +
           readFile(f.output.substr(0, f.output.size() - 4) + ".perf.data.script");
}

// A trace of many small data chunks, read back through the trace library.
std::string traceRead(const std::string& folder, ForkPoint* point) {
    const std::string trace = folder + "/read.qd7";
    QDRW_HANDLE h = nullptr;
    EXPECT_EQ(QDRW_open(&h, wide(trace).c_str(), QDRW_MODE_CREATE), 0u);
    QDRW_writing_stream(h, 0);
    QDRW_writing_stream_section(h, 0, QDRW_STREAM_SECTION_DATA);
    for (int i = 0; i < 500; ++i) {
        const std::string chunk = "chunk " + std::to_string(i) + " of the data stream;";
        QDRW_add_data(h, 0, static_cast<unsigned int>(chunk.size()), chunk.data());
    }
    QDRW_done_stream_section(h, 0, QDRW_STREAM_SECTION_DATA);
    QDRW_done_stream(h, 0);
    EXPECT_EQ(QDRW_close(h), 0u);
    if (point != nullptr) point->path = trace;
    g_point = point;
    const std::string data = streamData(trace, 0);
    g_point = nullptr;
    return data;
}

// A trace whose data stream or event section the trace library copies from a file.
std::string traceFromFile(const std::string& folder, ForkPoint* point, bool events) {
    const std::string input = folder + "/input.bin";
    std::string bytes;
    for (int i = 0; bytes.size() < (size_t{5} << 20); ++i) bytes += "input block " + std::to_string(i) + ";";
    std::FILE* out = std::fopen(input.c_str(), "wb");
    std::fwrite(bytes.data(), 1, bytes.size(), out);
    std::fclose(out);
    const std::string trace = folder + "/copied.qd7";
    QDRW_HANDLE h = nullptr;
    EXPECT_EQ(QDRW_open(&h, wide(trace).c_str(), QDRW_MODE_CREATE), 0u);
    QDRW_writing_stream(h, 0);
    if (point != nullptr) point->path = input;
    g_point = point;
    unsigned int status;
    if (events) {
        QDRW_writing_stream_section(h, 0, QDRW_STREAM_SECTION_EVENTS);
        status = QDRW_add_events_from_file(h, 0, wide(input).c_str(), 1);
        QDRW_done_stream_section(h, 0, QDRW_STREAM_SECTION_EVENTS);
    } else {
        QDRW_writing_stream_section(h, 0, QDRW_STREAM_SECTION_DATA);
        status = QDRW_add_data_from_file(h, 0, wide(input).c_str());
        QDRW_done_stream_section(h, 0, QDRW_STREAM_SECTION_DATA);
    }
    g_point = nullptr;
    QDRW_done_stream(h, 0);
    EXPECT_EQ(QDRW_close(h), 0u);
    return std::to_string(status) + "\n" + readFile(trace);
}

// A driver-log search through a memory dump larger than the search's block.
std::string driverLogDump(const std::string& folder, ForkPoint* point) {
    const std::string dump = folder + "/memory.dump";
    std::FILE* out = std::fopen(dump.c_str(), "wb");
    const std::string block(1 << 20, '\x5a');
    for (int i = 0; i < 6; ++i) std::fwrite(block.data(), 1, block.size(), out);
    std::fclose(out);
    if (point != nullptr) point->path = dump;
    evtest::Capture printed;
    g_point = point;
    const unsigned int status = KAP_DRIVER_LOG_extract_entry_point(dump.c_str(), (folder + "/log.bin").c_str());
    g_point = nullptr;
    return std::to_string(status) + "\n" + printed.text();
}

enum class Reader { Generation, TraceRead, DataFromFile, EventsFromFile, CoreDatabase, CoreAtypes, CmsDatabase,
                    CmsKernelEvents, DriverLogDump };

struct Row {
    const char* name;
    Reader reader;
    const char* file;  // the watched file, after the run's seed, or below the path root when it begins with '/'
    bool readsAhead;   // the stream holds bytes read ahead at the fork (the row can show a moved position)
    int after = 1;     // the read of the file after which the child is forked
};

void PrintTo(const Row& row, std::ostream* out) { *out << row.name; }

class ReadStreamForkTest : public evtest::CoreLibraryTest, public testing::WithParamInterface<Row> {
protected:
    std::string run(ForkPoint* point) {
        const Row& row = GetParam();
        const std::string folder = m_dir + (point != nullptr ? "/forked" : "/alone");
        hxtest::FakeTree(folder).addDir("");
        switch (row.reader) {
            case Reader::Generation: return generation(row.file, point);
            case Reader::TraceRead: return traceRead(folder, point);
            case Reader::DataFromFile: return traceFromFile(folder, point, false);
            case Reader::EventsFromFile: return traceFromFile(folder, point, true);
            case Reader::CoreDatabase: return coreListing(point, false);
            case Reader::CoreAtypes: return coreListing(point, true);
            case Reader::CmsDatabase: return cmsListing(point, false);
            case Reader::CmsKernelEvents: return cmsListing(point, true);
            case Reader::DriverLogDump: return driverLogDump(folder, point);
        }
        return "";
    }

    // The event names of a database of many lines, or the events of many analysis types.
    std::string coreListing(ForkPoint* point, bool atypes) {
        std::string database = evtest::coreDatabase();
        std::string types;
        for (int i = 0; i < 200; ++i) {
            const std::string name = "GENERATED.EVENT_" + std::to_string(i);
            database += evtest::coreLine({{"NAME", name}, {"CODE", "0x3c"}, {"COUNTER", "0,1,2,3"}});
            types += "type" + std::to_string(i) + "\n\t" + name + "\n";
        }
        addFile("testplat_db.txt", database);
        addFile("testplat_atype.txt", types);
        auto lib = open();
        KAP_DEVICE_INFO device{};
        char platform[] = "testplat";
        device.descriptor = platform;
        if (point != nullptr) point->path = m_dir + (atypes ? "/testplat_atype.txt" : "/testplat_db.txt");
        evtest::Capture printed;
        g_point = point;
        if (atypes) {
            lib->need<decltype(&DLL_Show_Atype_Events)>("DLL_Show_Atype_Events")(m_dir.c_str(), &m_params, &device);
        } else {
            lib->need<decltype(&DLL_Show_Event_List)>("DLL_Show_Event_List")(m_dir.c_str(), 1, 0, platform);
        }
        g_point = nullptr;
        return printed.text();
    }

    // The uncore events of a database of many lines, or those the kernel lists
    // for a driverless run on a power platform.
    std::string cmsListing(ForkPoint* point, bool kernel) {
        std::string database = "NAME\tCODE\tUNIT\tCOUNTER\tDESCRIPTION\n";
        for (int i = 0; i < 100; ++i) {
            database += "UNC_POWER.EVENT_" + std::to_string(i) + "\t0x" + std::to_string(i % 3 + 1) +
                        "\tPOWER\t0,1\tA made-up uncore event.\n";
        }
        addFile("cms_power_db.txt", database);
        const std::string events = "sys/bus/event_source/devices/power/events/";
        hxtest::FakeTree sys;
        sys.remove("sys/bus/event_source/devices");
        sys.addFile(events + "energy-pkg", "event=0x02\n" + std::string(8000, ' '));
        sys.addFile(events + "energy-cores", "event=0x01\n");
        __dlsa_sampling_params params{};
        params.driverless = kernel ? 1 : 0;
        evtest::EventLibrary lib(HX_UNC_SERVER_CMS);
        lib.need<decltype(&DLL_Set_Sampling_Params)>("DLL_Set_Sampling_Params")(&params);
        char platform[] = "cms_power";
        KAP_DEVICE_INFO device{};
        device.descriptor = platform;
        device.platform_id = 149;
        device.kind = KAP_DEVICE_UNCORE;
        lib.need<decltype(&DLL_Initialize_Device_Platform_Information)>("DLL_Initialize_Device_Platform_Information")(
            &device);
        if (point != nullptr) point->path = kernel ? sys.path(events + "energy-pkg") : m_dir + "/cms_power_db.txt";
        evtest::Capture printed;
        g_point = point;
        lib.need<decltype(&DLL_Show_Event_List)>("DLL_Show_Event_List")(m_dir.c_str(), 0, 0, platform);
        g_point = nullptr;
        return printed.text();
    }
};

TEST_P(ReadStreamForkTest, TheParentReadsWhatItReadsWithoutTheChild) {
    const Row& row = GetParam();
    const std::string alone = run(nullptr);
    ForkPoint point;
    point.after = row.after;
    const std::string forked = run(&point);
    ASSERT_TRUE(point.forked) << "no read of " << point.path;
    EXPECT_TRUE(WIFEXITED(point.childStatus) && WEXITSTATUS(point.childStatus) == 0) << point.childStatus;
    if (row.readsAhead) {
        // The child's stream had read ahead and the parent had more to read:
        // a child's exit that moved the position would show.
        EXPECT_GT(point.readAhead, 0);
        EXPECT_LT(point.offsetBefore - point.readAhead, point.size);
    }
    EXPECT_EQ(point.offsetAfter, point.offsetBefore) << "read ahead " << point.readAhead << " of " << point.size;
    EXPECT_EQ(forked, alone);
}

INSTANTIATE_TEST_SUITE_P(
    Streams, ReadStreamForkTest,
    testing::Values(Row{"moduleList", Reader::Generation, ".mod", true},
                    Row{"userModuleList", Reader::Generation, "user.mod", true},
                    Row{"userMarkers", Reader::Generation, "user.mrk", true},
                    Row{"cpuSamples", Reader::Generation, "0.txt", false},
                    Row{"uncorePackage", Reader::Generation, "1.unc", false},
                    // Copied into the trace first (two reads), then read by the perf-script conversion.
                    Row{"perfScriptEvents", Reader::Generation, "events.txt", true, 3},
                    Row{"distribution", Reader::Generation, "/etc/debian_version", true},
                    Row{"traceRead", Reader::TraceRead, "", true},
                    Row{"dataFromFile", Reader::DataFromFile, "", false},
                    Row{"eventsFromFile", Reader::EventsFromFile, "", false},
                    Row{"coreDatabase", Reader::CoreDatabase, "", true},
                    Row{"coreAnalysisTypes", Reader::CoreAtypes, "", true},
                    Row{"cmsDatabase", Reader::CmsDatabase, "", true},
                    Row{"cmsKernelEvents", Reader::CmsKernelEvents, "", true},
                    Row{"driverLogDump", Reader::DriverLogDump, "", false}),
    [](const testing::TestParamInfo<Row>& info) { return std::string(info.param.name); });

}  // namespace
