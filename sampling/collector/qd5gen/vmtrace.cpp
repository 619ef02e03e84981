// VM trace files of a virtualised run: the virtual-to-physical CPU map
// (32-byte records from the run driver) and the VM switches (40-byte
// records from callers outside the collector), copied into the trace later.
#include <mutex>
#include <string>

#include "kap_markers.h"
#include "kap_status.h"
#include "process_owned.h"
#include "samputil.h"
#include "sysglue.h"

namespace {

constexpr unsigned int c_levelTrace = 0x11000000u;
constexpr unsigned int c_levelWrite = 0x81000000u;

// State of one trace stream. The mutex guards file and name, which change together: either the
// file is open and name holds its path, or file is GKW_INVALID_HANDLE and name is empty. The other
// members are set by the constructor and only read after that.
struct TraceFile {
    TraceFile(const char* w, const char* i, const char* a, const char* s, unsigned int size)
        : what(w), initName(i), addName(a), suffix(s), recordSize(size) {}
    const char* what;       // "cpumap", "vmswitch"
    const char* initName;   // log prefix of the init
    const char* addName;    // log prefix of the add
    const char* suffix;
    unsigned int recordSize;
    std::mutex mutex;
    GKW_HANDLE file = GKW_INVALID_HANDLE;
    std::string name;
};

TraceFile& cpuMap() {
    static process_end::LibraryStatic<TraceFile> s_file{"cpumap", "VMTRACE_CPUMAP_init", "VMTRACE_CPUMAP_Add", "cmap.txt", 32u};
    return s_file.get();
}

TraceFile& vmSwitch() {
    static process_end::LibraryStatic<TraceFile> s_file{"vmswitch", "VMTRACE_VMSWITCH_init", "VMTRACE_VMSWITCH_Add",
                                                    "vmsw.txt", 40u};
    return s_file.get();
}

bool isOpen(GKW_HANDLE h) { return h != nullptr && h != GKW_INVALID_HANDLE; }

// Callers hold t.mutex. The handle is dropped even when the close fails, so it is not closed a
// second time, and name is cleared last because the log line still needs it.
void closeFile(TraceFile& t) {
    if (isOpen(t.file) && GKW_File_Close(t.file, 0) != 0) {
        LOGIT_A(c_levelTrace, "Could not close %s file handle for file %s\n", t.what, t.name.c_str());
    }
    t.file = GKW_INVALID_HANDLE;
    t.name.clear();
}

// Closes the stream's earlier file before anything else, so a failed init leaves the stream
// closed. The suffix is joined to seed with no separator: "/tmp/r." gives "/tmp/r.cmap.txt".
// checkName decides whether a null seed is reported as InvalidArgument or as FileNotOpened.
uint32_t init(TraceFile& t, const char* seed, bool checkName) {
    std::lock_guard<std::mutex> lock(t.mutex);
    closeFile(t);
    char name[256];
    const int printed = seed != nullptr ? snprintf_safe(name, sizeof name, "%s%s", seed, t.suffix) : -1;
    // At most 255 characters fit beside the terminator. With the 8 of "cmap.txt" that allows a
    // seed of 247; one of 248 makes 256 and is refused when checkName is set.
    if (printed < 0 || static_cast<size_t>(printed) >= sizeof name) {
        if (checkName) {
            LOGIT_A(0x82000000u, "%s (%s, %d)\n", "Operation failed with error code = -1", __FILE__, __LINE__);
            return kap::status::InvalidArgument;
        }
        if (printed < 0) {
            LOGIT_A(c_levelTrace, "Create %s file [%s] failed\n", t.what, "");
            return kap::status::FileNotOpened;
        }
    }
    t.file = GKW_File_Open(name, GKW_FILE_CREATE);
    if (!isOpen(t.file)) {
        LOGIT_A(c_levelTrace, "Create %s file [%s] failed\n", t.what, name);
        t.file = GKW_INVALID_HANDLE;
        return kap::status::FileNotOpened;
    }
    t.name = name;
    LOGIT_A(c_levelTrace, "%s: create %s file=%s\n", t.initName, t.what, name);
    return 0;
}

// Appends recordSize bytes from record. The length is not passed in, so the caller must supply a
// full 32 or 40 bytes. Before a successful init and after cleanup the result is FileNotOpened.
uint32_t add(TraceFile& t, const void* record) {
    if (record == nullptr) {
        return kap::status::NullRecord;
    }
    std::lock_guard<std::mutex> lock(t.mutex);
    if (!isOpen(t.file)) {
        return kap::status::FileNotOpened;
    }
    unsigned int written = 0;
    const unsigned int code = GKW_Write(t.file, record, t.recordSize, &written);
    // A zero code is not enough: 20 bytes written out of 32 also count as a failure.
    if (code != 0 || written != t.recordSize) {
        LOGIT_A(c_levelWrite, "%s: Error writing to %s file\n", t.addName, t.what);
        return kap::status::ShortWrite;
    }
    LOGIT_A(c_levelWrite, "%s: succeeded to write %s trace to file\n", t.addName, t.what);
    return 0;
}

void cleanup(TraceFile& t) {
    std::lock_guard<std::mutex> lock(t.mutex);
    closeFile(t);
}

}  // namespace

extern "C" {

uint32_t VMTRACE_CPUMAP_Init(const char* seed) { return init(cpuMap(), seed, true); }
uint32_t VMTRACE_VMSWITCH_Init(const char* seed) { return init(vmSwitch(), seed, false); }
uint32_t VMTRACE_CPUMAP_Add(const void* record32) { return add(cpuMap(), record32); }
uint32_t VMTRACE_VMSWITCH_Add(const void* record40) { return add(vmSwitch(), record40); }
void VMTRACE_CPUMAP_Cleanup(void) { cleanup(cpuMap()); }
void VMTRACE_VMSWITCH_Cleanup(void) { cleanup(vmSwitch()); }

}  // extern "C"
