// Fixture generator of the trace-generation tests: lays out the temporary
// files of a sampling run in a private directory (per-CPU sample files,
// module lists, user markers, wall-clock file, sideband, uncore and
// processor-trace files), describes the run's samples and events the way the
// event libraries do, and calls QD5GEN_Generate_File with the records the
// driver stack would hand over.
#pragma once

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "fake_tree.h"
#include "kap_markers.h"
#include "plxk.h"
#include "qd5_util.h"
#include "qd5gen.h"
#include "qdrw.h"

namespace qd5gentest {

// Widens byte by byte with no UTF-8 decoding, so a name must be plain ASCII to reach the
// wide-character library calls unchanged.
inline std::wstring wide(const std::string& s) { return std::wstring(s.begin(), s.end()); }

// True for folders as well as files. A failing stat of whatever cause reads as "not there".
inline bool exists(const std::string& name) {
    struct stat st {};
    return ::stat(name.c_str(), &st) == 0;
}

// A file that cannot be opened gives an empty string, just as an empty file does. A test that must
// tell the two apart needs exists() as well.
inline std::string readFile(const std::string& name) {
    std::ifstream in(name, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// One 48-byte core sample (descriptor index, identifiers, time stamp).
struct Sample {
    // Index returned by addCoreDescriptor or addUncoreDescriptor. writeSamples also uses it to
    // look up the size of the record to write.
    uint32_t descriptor = 0;
    uint64_t time = 0;
    uint32_t tag = 0;  // kept at byte 16 so tests can follow a record
    uint32_t tid = 0xFFFFFFFFu;
    // Stays all ones unless a test sets it. A run that filters by application needs the launched
    // process's id here for the sample to count as its own.
    uint32_t pid = 0xFFFFFFFFu;
};

// Size must be at least 48, since the time stamp fills bytes 40 to 47. Bytes not written here stay
// zero, among them 36 to 39, where the perf-script tests put the event id shifted left by 20, so
// an encoded sample belongs to event 0.
inline std::vector<uint8_t> encode(const Sample& s, uint32_t size = 48) {
    std::vector<uint8_t> r(size, 0);
    std::memcpy(&r[0], &s.descriptor, 4);
    std::memcpy(&r[16], &s.tag, 4);
    std::memcpy(&r[28], &s.tid, 4);
    std::memcpy(&r[32], &s.pid, 4);
    std::memcpy(&r[40], &s.time, 8);
    return r;
}

// A test adds descriptors and events, writes the files, sets the public fields and then calls
// generate(). Use one fixture at a time: the event library, the run context and the VM-switch flag
// are process-wide. Do not copy it either, as it owns raw descriptor pointers and options points
// into its own output string.
class RunFixture {
public:
    explicit RunFixture(const std::string& name) {
        std::string pattern = hxtest::scratchDir() + "/" + name + "XXXXXX";
        // mkdtemp replaces the six X characters in place, so it needs a writable, null-terminated
        // buffer rather than the string's constant one.
        std::vector<char> buffer(pattern.begin(), pattern.end());
        buffer.push_back('\0');
        m_dir = ::mkdtemp(buffer.data());
        // A name prefix, not a folder: CPU 0's samples go to "lwp4242_0.txt" beside the out
        // folder.
        seed = m_dir + "/lwp4242_";
        // Tests derive the script's name by cutting the last four characters, so "t.qd7" gives
        // "t.perf.data.script". An extension of another length would break them.
        output = m_dir + "/out/t.qd7";
        ::mkdir((m_dir + "/out").c_str(), 0700);
        // The process-wide state is reset here and again in the destructor, so that neither an
        // earlier test nor this one passes its settings on to the next.
        QD5_UTIL_Cleanup();
        QD5GEN_Set_Run_Context(nullptr);
        vmswitch_trace_present = 0;
        // Points into output's own buffer. Assigning a new value to output later can leave this
        // pointer dangling, so set it again after such a change.
        options.params.output_file = const_cast<char*>(output.c_str());
        eventConfig.em_mode = 0xFFFFFFFFu;
    }

    ~RunFixture() {
        QD5GEN_Set_Run_Context(nullptr);
        vmswitch_trace_present = 0;
        QD5_UTIL_Cleanup();
        // generate() hands out a copy of the pointer list, so ownership stays here until the
        // fixture ends. The private directory is not removed here.
        for (EVENT_DESC_NODE_S* d : m_descriptors) {
            delete d;
        }
    }

    // A core descriptor (trigger 224, or 400 for interrupt-read records) of size bytes.
    uint32_t addCoreDescriptor(uint32_t size = 48, bool interruptRead = false) {
        // The library's record layout is set up first. A test that wants more fields adds them
        // after this call, as the golden-file test does with its branch entries from byte 48 on.
        QD5_UTIL_Initialize_Legacy_Sample_Record(interruptRead ? 1 : 0);
        return addDescriptor(size);
    }
    uint32_t addUncoreDescriptor(uint32_t size = 40) {
        QD5_UTIL_Initialize_Uncore_Sample_Record();
        // Adds an 8-byte field at byte 32. It ends at byte 40, which is exactly the default record
        // size.
        QD5_UTIL_Add_Sample_Record_Information(32, 8, 30, 1, 0, 0);
        return addDescriptor(size);
    }
    void addEvents(const std::vector<std::string>& core, const std::vector<std::string>& uncore = {}) {
        // The event counts are declared before the events themselves, so they must match the two
        // loops below. A test that has to add register records between the events makes these
        // library calls itself.
        QD5_UTIL_Initialize_QD5_Data(0, static_cast<uint32_t>(core.size()), static_cast<uint32_t>(uncore.size()),
                                     uncore.empty() ? 0 : 1);
        for (const std::string& e : core) {
            QD5_UTIL_Update_QD5_Event_Info(0, e.c_str(), nullptr, nullptr, 0xC0, 0, 0, 0, 0, 0);
        }
        for (const std::string& e : uncore) {
            QD5_UTIL_Update_QD5_Event_Info(0, e.c_str(), nullptr, nullptr, 1, 0, 0, 0, 0, 1);
        }
        // As an event library does: the placed events are announced once per device.
        QD5_UTIL_Add_Additional_Events(static_cast<uint32_t>(core.size()), 0);
        // Device 1 is announced even when there are no uncore events, with a count of 0.
        QD5_UTIL_Add_Additional_Events(static_cast<uint32_t>(uncore.size()), 1);
    }

    // Replaces the CPU's file, so pass all of its samples in one call. The descriptors must have
    // been added before, otherwise at() throws. The samples field is not updated here; the test
    // sets it to the total over all CPUs.
    void writeSamples(int cpu, const std::vector<Sample>& samples) {
        std::string bytes;
        for (const Sample& s : samples) {
            const auto r = encode(s, m_descriptors.at(s.descriptor)->layout.size);
            bytes.append(r.begin(), r.end());
        }
        writeRaw(seed + std::to_string(cpu) + ".txt", bytes);
    }
    void writeRaw(const std::string& name, const std::string& bytes) {
        // Truncates an existing file. The temporary stream closes at the end of the statement, so
        // the bytes are in the file before the generator opens it.
        std::ofstream(name, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    }
    // Empty module lists, so the generator does not wait for them.
    void writeModuleFiles(const std::string& modules = "", const std::string& userModules = "") {
        writeRaw(seed + ".mod", modules);
        writeRaw(seed + "user.mod", userModules);
    }
    // Builds one list entry: header, path, terminating null. Entries can be joined with + to make
    // a longer list.
    static std::string moduleRecord(const std::string& path, uint32_t pid, uint64_t address, uint64_t length,
                                    uint16_t kind = 3, uint32_t flags = 0, uint32_t pageOffset = 0) {
        KAP_MODULE_FILE_RECORD h{};
        h.page_offset_low = pageOffset;
        // The total counts the null but path_length does not: "/usr/bin/app" has 12 characters,
        // giving 80 + 12 + 1 = 93 here and 12 there. The 80 has to equal sizeof h, or the length
        // no longer matches the bytes appended below.
        h.length = static_cast<uint16_t>(80 + path.size() + 1);
        h.kind = kind;
        h.module_flags = flags;
        h.map_length = length;
        h.load_address = address;
        h.process_id = pid;
        h.path_length = static_cast<uint16_t>(path.size());
        std::string r(reinterpret_cast<const char*>(&h), sizeof h);
        r += path;
        r.push_back('\0');
        return r;
    }
    // Every temporary file a run of `cpus` CPUs and `packages` packages may
    // make, whatever it collected (each holds a few bytes).
    void writeEveryTemporaryFile() {
        std::vector<std::string> names = {".mod",           "user.mod", "user.mrk",    "samp.txt",
                                          "events.txt",     "unc.txt",  "cmap.txt",    "_wallclock.qd5",
                                          "events_unc.txt", "vmsw.txt", "sideband.map"};
        for (int cpu = 0; cpu < cpus; ++cpu) {
            names.push_back(std::to_string(cpu) + ".txt");
            names.push_back(std::to_string(cpu) + "_sideband.txt");
        }
        for (uint32_t p = 0; p < packages; ++p) {
            // Package files are made under both numberings, after the CPUs and from zero: 2 CPUs
            // and 1 package give "2.unc" and "0.unc". Where the two ranges overlap, the same file
            // is simply written twice.
            names.push_back(std::to_string(cpus + static_cast<int>(p)) + ".unc");
            names.push_back(std::to_string(p) + ".unc");
        }
        for (const std::string& name : names) {
            writeRaw(seed + name, "temporary");
        }
    }
    // A run on a virtualised machine (VMM vendor 6) that writes the
    // VM-switch stream: the generator adds the CPU-map and VM-switch streams.
    void virtualise() {
        DRV_SETUP_INFO setup{};
        setup.bits = DRV_SETUP_VMM_MODE | (6ull << DRV_SETUP_VMM_VENDOR_SHIFT);
        // Starts from a zeroed context instead of adding to one set before, as makeRemote does
        // too.
        QD5GEN_RUN_CONTEXT context{};
        context.drv_setup_info = &setup;
        QD5GEN_Set_Run_Context(&context);
        vmswitch_trace_present = 1;
    }
    // A remote-target run whose agent reports operating system 7: the user
    // module list is "<seed>o7_user.mod", the software record the target's.
    void makeRemote(const char* hostName, const char* osName, const char* osVersion) {
        QD5GEN_RUN_CONTEXT context{};
        context.remote_agent_known = 1;
        context.remote_os_id = 7;
        QD5GEN_Set_Run_Context(&context);
        // The address and the software record are members, so the pointers stored here and in
        // software stay valid until generate() uses them.
        options.params.target_ip = m_targetAddress;
        std::snprintf(m_remoteSoftware.host_name, sizeof m_remoteSoftware.host_name, "%s", hostName);
        std::snprintf(m_remoteSoftware.os_name, sizeof m_remoteSoftware.os_name, "%s", osName);
        std::snprintf(m_remoteSoftware.os_version, sizeof m_remoteSoftware.os_version, "%s", osVersion);
        software = &m_remoteSoftware;
    }
    // A wall-clock marker file with n records, the way the wall-clock stream writes it.
    void writeWallclock(unsigned int records) {
        const std::wstring name = wide(seed + "_wallclock.qd5");
        PLXK_HANDLE h = nullptr;
        PLXK_open(&h, name.c_str(), QDRW_MODE_MARKER);
        PLXK_create(h, 0, L"Wallclock Markers");
        PLXK_set_type(h, 0, PLXK_KIND_WALLCLOCK, 7, 6);
        PLXK_set_start_wallclock(h, 0, 0);
        for (unsigned int i = 0; i < records; ++i) {
            // The ull suffix makes the product 64 bits wide; in 32 bits it would wrap from i = 43
            // on. Three records get 0, 100000000 and 200000000, with 1000, 1001 and 1002 as their
            // last value.
            PLXK_add_wallclock_marker(h, 0, i * 100000000ull, 0, 0, 0, 1000 + i);
        }
        PLXK_done(h, 0);
        PLXK_close(h);
    }
    // A user marker file through the collector's marker functions.
    void writeUserMarkers() {
        char seeds[1][KAP_MARKER_NAME_SIZE]{};
        // The seed is cut if it exceeds the fixed name size, and the marker file would then no
        // longer carry this run's prefix.
        std::snprintf(seeds[0], sizeof seeds[0], "%s", seed.c_str());
        MARKER_Init(1, seeds);
        const uint32_t id = MARKER_Create_Marker("phase");
        const uint64_t stamp = 1234;
        MARKER_Mark(id, 0, 1, &stamp);
        MARKER_Set_Thread_Name("worker", 1, &stamp, 7, 8, 0);
        MARKER_Cleanup();
    }

    // A system configuration record: one node of `cpus` CPUs with one x86
    // CPUID array each (cpuidSubType lets a test pick an unsupported one).
    void buildSysConfig(uint32_t cpus, uint16_t cpuidSubType = KAP_CPUID_SUBTYPE_X86) {
        const size_t headSize = 64;
        const size_t nodeHdr = headSize;
        const size_t nodeEntry = nodeHdr + sizeof(KAP_SYS_ARRAY_HDR);
        const size_t cpuHdr = nodeEntry + sizeof(KAP_SYS_NODE_ENTRY);
        const size_t cpuEntries = cpuHdr + sizeof(KAP_SYS_ARRAY_HDR);
        const size_t idHdr = cpuEntries + cpus * sizeof(KAP_SYS_PER_CPU_ENTRY);
        const size_t idEntries = idHdr + sizeof(KAP_SYS_ARRAY_HDR);
        // Zeroes the whole record, so fields not set below read as 0. The pointers that follow
        // stay valid because the buffer is not resized after this.
        sysConfig.assign(idEntries + 2 * sizeof(KAP_SYS_CPUID_ENTRY), 0);
        auto* head = reinterpret_cast<KAP_SYS_CONFIG_HEAD*>(sysConfig.data());
        head->node_array_offset = nodeHdr;
        head->application32 = 0xA32;
        auto* nodes = reinterpret_cast<KAP_SYS_ARRAY_HDR*>(&sysConfig[nodeHdr]);
        *nodes = KAP_SYS_ARRAY_HDR{sizeof(KAP_SYS_ARRAY_HDR), 0, 0, 0, {}, 1, sizeof(KAP_SYS_NODE_ENTRY),
                                   KAP_SYS_ARRAY_NODES, 0};
        auto* node = reinterpret_cast<KAP_SYS_NODE_ENTRY*>(&sysConfig[nodeEntry]);
        node->num_cpus = cpus;
        node->per_cpu_array_offset = cpuHdr;
        auto* cpuArray = reinterpret_cast<KAP_SYS_ARRAY_HDR*>(&sysConfig[cpuHdr]);
        *cpuArray = KAP_SYS_ARRAY_HDR{sizeof(KAP_SYS_ARRAY_HDR), 0, 0, 0, {}, cpus, sizeof(KAP_SYS_PER_CPU_ENTRY),
                                      KAP_SYS_ARRAY_PER_CPU, 0};
        for (uint32_t c = 0; c < cpus; ++c) {
            auto* e = reinterpret_cast<KAP_SYS_PER_CPU_ENTRY*>(&sysConfig[cpuEntries] + c * sizeof(KAP_SYS_PER_CPU_ENTRY));
            e->cpu_number = c;
            e->own_cpu_number = c;
            // These values differ from the 2400 that generate() puts into freq, so a result shows
            // which of the two sources it came from.
            e->frequency = c == 0 ? 0xFFFFFFFFu : 2000;
            // All CPUs refer to the same CPUID array, so changing a leaf below changes it for the
            // whole machine.
            e->cpuid_array_offset = idHdr;
        }
        auto* ids = reinterpret_cast<KAP_SYS_ARRAY_HDR*>(&sysConfig[idHdr]);
        *ids = KAP_SYS_ARRAY_HDR{sizeof(KAP_SYS_ARRAY_HDR), 0, 0, 0, {}, 2, sizeof(KAP_SYS_CPUID_ENTRY),
                                 KAP_SYS_ARRAY_CPUID, cpuidSubType};
        // The two leaves match the count in the array header and the space reserved by assign. A
        // third one needs both raised.
        auto* id = reinterpret_cast<KAP_SYS_CPUID_ENTRY*>(&sysConfig[idEntries]);
        id[0].leaf = 0;
        id[0].regs[0] = 0x16;
        id[1].leaf = 1;
        id[1].regs[0] = 0x906A3;
    }

    // Fills in what the test left out, then makes the call. A sysConfig that already exists is
    // kept, including one from an earlier generate(), so changing cpus between two calls means
    // rebuilding it.
    uint32_t generate() {
        // Overwrites whatever a test stored in freq; beforeGeneration is the place to change it.
        freq.assign(static_cast<size_t>(cpus), 2400);
        if (sysConfig.empty()) {
            buildSysConfig(static_cast<uint32_t>(cpus));
        }
        std::vector<EVENT_DESC_NODE_S*> descriptors(m_descriptors.begin(), m_descriptors.end());
        // The hook can still alter the public fields passed below, but a descriptor added in it
        // comes too late, since the list has just been copied.
        if (beforeGeneration) {
            beforeGeneration();
        }
        // Empty skews and mask are passed as null rather than as pointers to empty arrays.
        return QD5GEN_Generate_File(&options, &eventConfig, descriptors.data(),
                                    static_cast<uint32_t>(descriptors.size()), 149, cpus, packages,
                                    skews.empty() ? nullptr : skews.data(), sysConfig.data(), seed.c_str(), 0x100000002ull,
                                    0x300000004ull, 1000, "fixture-host", samples, &platform,
                                    mask.empty() ? nullptr : mask.data(), freq.data(), software, nullptr, groupMode,
                                    addUncore, &version, ipt, 0, features);
    }

    // Files left in the temporary directory (the out/ folder aside).
    std::vector<std::string> leftovers() const {
        std::vector<std::string> names;
        for (const auto& entry : std::filesystem::directory_iterator(m_dir)) {
            if (entry.path().filename() != "out") {
                names.push_back(entry.path().filename().string());
            }
        }
        return names;
    }

    std::string seed;
    std::string output;
    __OPTIONS options{};
    EVENT_CONFIG_NODE_S eventConfig{};
    int cpus = 1;
    uint32_t packages = 0;
    std::vector<int64_t> skews;
    std::vector<uint8_t> mask;
    std::vector<uint64_t> freq;
    std::vector<uint8_t> sysConfig;
    DRV_PLATFORM_INFO_NODE_S platform{};
    KAP_VERSION_NODE_S version{0x00030205};
    __IPT_SETUP_INFO ipt{};
    // Total over all CPUs: two samples on CPU 0 and one on CPU 1 make 3.
    uint64_t samples = 0;
    uint32_t groupMode = 0;
    uint32_t addUncore = 0;
    // Borrowed: what it points to must outlive the call of generate().
    const DRV_FEATURE_INFO_NODE_S* features = nullptr;
    const KAP_SOFTWARE_INFO* software = nullptr;
    // Called once everything is prepared, right before the generation.
    std::function<void()> beforeGeneration;

private:
    // Returns the position in call order, so a core descriptor followed by an uncore one gives 0
    // and 1. All fields but the size are zero.
    uint32_t addDescriptor(uint32_t size) {
        auto* d = new EVENT_DESC_NODE_S{};
        d->layout.size = size;
        m_descriptors.push_back(d);
        return static_cast<uint32_t>(m_descriptors.size() - 1);
    }

    std::string m_dir;
    std::vector<EVENT_DESC_NODE_S*> m_descriptors;
    char m_targetAddress[16] = "127.0.0.1";
    KAP_SOFTWARE_INFO m_remoteSoftware{};
};

// Stream 0's records (or another stream's), read back through libqdrw.
inline std::string streamData(const std::string& trace, unsigned int stream) {
    QDRW_HANDLE h = nullptr;
    std::string data;
    if (QDRW_open(&h, wide(trace).c_str(), QDRW_MODE_READ) != 0) {
        return data;
    }
    // The callback is a plain function pointer, so the lambda cannot capture; the string to append
    // to travels through the context argument.
    QDRW_ENUM_HOLDER holder{[](const void* records, unsigned int bytes, unsigned int, void* context) -> unsigned int {
        static_cast<std::string*>(context)->append(static_cast<const char*>(records), bytes);
        return 1;
    }};
    QDRW_reading_stream(h, stream);
    QDRW_reading_stream_section(h, stream, QDRW_STREAM_SECTION_DATA);
    QDRW_enumerate_data(h, stream, &holder, &data, 0);
    // Section, stream and file are closed in the reverse order of their opening.
    QDRW_done_stream_section(h, stream, QDRW_STREAM_SECTION_DATA);
    QDRW_done_stream(h, stream);
    QDRW_close(h);
    return data;
}

// Stream names of a trace, in stream order.
inline std::vector<std::wstring> streamNames(const std::string& trace) {
    std::vector<std::wstring> names;
    QDRW_HANDLE h = nullptr;
    if (QDRW_open(&h, wide(trace).c_str(), QDRW_MODE_READ) != 0) {
        return names;
    }
    unsigned int count = 0;
    QDRW_get_number_data_streams(h, &count);
    for (unsigned int s = 0; s < count; ++s) {
        QDRW_STREAM_INFO info{};
        unsigned int got = 0;
        QDRW_reading_stream(h, s);
        // A stream whose information or name cannot be had still adds an empty entry, so an index
        // in the result equals the stream number. The name is copied while the section is still
        // open.
        if (QDRW_reading_stream_section(h, s, QDRW_STREAM_SECTION_INFO) == 0 &&
            QDRW_get_stream_info(h, s, 64, &info, &got) == 0 && info.name != nullptr) {
            names.emplace_back(info.name);
        } else {
            names.emplace_back();
        }
        QDRW_done_stream_section(h, s, QDRW_STREAM_SECTION_INFO);
        QDRW_done_stream(h, s);
    }
    QDRW_close(h);
    return names;
}

#ifdef QD7DUMP_PATH
// The shell splits the command line, so the trace's path must hold no spaces or shell characters.
// Standard output alone is returned, and the exit status is dropped.
inline std::string runDump(const std::string& trace) {
    const std::string command = std::string(QD7DUMP_PATH) + " -n 1000 " + trace;
    std::FILE* pipe = ::popen(command.c_str(), "r");
    std::string out;
    char buf[4096];
    size_t n;
    // Reads until the tool closes its output. If the pipe could not be opened, the loop is skipped
    // and the result is empty.
    while (pipe != nullptr && (n = std::fread(buf, 1, sizeof buf, pipe)) > 0) {
        out.append(buf, n);
    }
    if (pipe != nullptr) {
        ::pclose(pipe);
    }
    return out;
}
#endif

}  // namespace qd5gentest
