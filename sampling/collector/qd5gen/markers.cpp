// User markers of a run: a marker table (name -> id, ids in creation order)
// and one marker file per target with definition, mark and thread-name
// records. Marker calls come from the collector's threads and from the
// driver stack's callback thread, so the table and the files share a lock.
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "kap_markers.h"
#include "kap_status.h"
#include "process_owned.h"
#include "samputil.h"
#include "sysglue.h"

namespace {

constexpr unsigned int c_levelTrace = 0x11000000u;
constexpr uint32_t c_typeDefinition = 4;
constexpr uint32_t c_typeMark = 2;
constexpr uint32_t c_typeThreadName = 8;

// All fields are used with the mutex held. names and files run in parallel, one entry per target,
// while ids stands apart from them and outlives a change of files.
struct Markers {
    std::mutex mutex;
    std::map<std::string, uint32_t> ids;
    // The count given to the latest MARKER_Init. Calls that take an array of time stamps reject
    // another count, so the array can be indexed in step with files.
    uint32_t targetCount = 1;
    std::vector<std::string> names;
    std::vector<GKW_HANDLE> files;  // empty: no marker files
};

Markers& markers() {
    static process_end::LibraryStatic<Markers> s_markers;
    return s_markers.get();
}

// Null and the invalid value both count as not open. files can hold such handles, so each use
// tests for them first.
bool open(GKW_HANDLE h) { return h != nullptr && h != GKW_INVALID_HANDLE; }

// Writes the type word and, when that wrote something, the body.
unsigned int writeRecord(GKW_HANDLE file, uint32_t type, const void* body, unsigned int size, const char* caller) {
    unsigned int written = 0;
    unsigned int code = GKW_Write(file, &type, sizeof type, &written);
    // A return code of 0 does not prove that all bytes went out, so the count is compared too.
    // After a short type word the body is not written, and the caller gets ShortWrite; an error
    // code from GKW_Write is passed on unchanged.
    if (code == 0 && written == sizeof type) {
        code = GKW_Write(file, body, size, &written);
        if (code == 0 && written != size) {
            code = kap::status::ShortWrite;
        }
    } else if (code == 0) {
        code = kap::status::ShortWrite;
    }
    if (code != 0) {
        LOGIT_A(c_levelTrace, "%s: Error writing to marker file\n", caller);
    }
    return code;
}

// The caller holds the lock. Both lists are emptied together to stay parallel; ids is left alone,
// so markers keep their numbers when MARKER_Init opens new files.
void closeFiles(Markers& m) {
    for (size_t i = 0; i < m.files.size(); ++i) {
        if (open(m.files[i]) && GKW_File_Close(m.files[i], 0) != 0) {
            LOGIT_A(c_levelTrace, "Could not close marker file handle for file %s\n", m.names[i].c_str());
        }
    }
    m.files.clear();
    m.names.clear();
}

#pragma pack(push, 1)
struct Definition {  // 144 bytes
    uint32_t id;
    uint32_t length;
    char name[136];
};
struct Mark {  // 24 bytes
    uint32_t kind;
    uint32_t id;
    uint64_t timeStamp;
    uint64_t zero;
};
struct ThreadName {  // 160 bytes
    uint32_t length;
    uint32_t zero;
    uint64_t processId;
    uint64_t threadId;
    uint64_t timeStamp;
    char name[120];
    uint32_t extra;
    uint32_t zero2;
};
#pragma pack(pop)
// The structs are written byte for byte, so their packed size is part of the file format.
// ThreadName adds up as 4 + 4 + 3 * 8 + 120 + 4 + 4 = 160.
static_assert(sizeof(Definition) == 144 && sizeof(Mark) == 24 && sizeof(ThreadName) == 160, "marker records");

// The caller holds the lock. A new name gets the table's size before the insertion as its id: 0
// for the first name, 1 for the second. A known name keeps its id, but its definition is written
// again to every open file.
uint32_t createMarker(Markers& m, const char* name) {
    auto found = m.ids.find(name);
    const uint32_t id =
        found != m.ids.end() ? found->second : m.ids.emplace(name, static_cast<uint32_t>(m.ids.size())).first->second;
    Definition d{};
    d.id = id;
    // The record takes at most 135 characters, while the table is keyed by the full name, so names
    // that differ only after that still get different ids.
    strncpy_safe(d.name, sizeof d.name, name, sizeof d.name - 1);
    // The length counts the terminator: "Default_Marker" has 14 characters and is stored with
    // length 15.
    d.length = static_cast<uint32_t>(std::strlen(d.name) + 1);
    for (GKW_HANDLE f : m.files) {
        if (open(f)) {
            writeRecord(f, c_typeDefinition, &d, sizeof d, "MARKER_Create_Marker");
        }
    }
    return id;
}

}  // namespace

extern "C" {

uint32_t vmswitch_trace_present = 0;

// Can be called again, since the files of the previous call are closed first. Without seed names
// no file is opened, and each target gets an invalid handle.
uint32_t MARKER_Init(uint32_t target_count, const char (*seed_names)[KAP_MARKER_NAME_SIZE]) {
    Markers& m = markers();
    std::lock_guard<std::mutex> lock(m.mutex);
    closeFiles(m);
    m.targetCount = target_count;
    uint32_t result = 0;
    for (uint32_t t = 0; t < target_count; ++t) {
        char name[KAP_MARKER_NAME_SIZE];
        snprintf_safe(name, sizeof name, "%suser.mrk", seed_names != nullptr ? seed_names[t] : "");
        const GKW_HANDLE f = seed_names != nullptr ? GKW_File_Open(name, GKW_FILE_CREATE) : GKW_INVALID_HANDLE;
        if (!open(f)) {
            LOGIT_A(c_levelTrace, "Create marker file [%s] failed\n", name);
            // A later target that opens does not clear this, so one failure among several is still
            // reported while the open files stay usable.
            result = kap::status::FileNotOpened;
        } else {
            LOGIT_A(c_levelTrace, "MARKER_init: create marker file=%s\n", name);
        }
        // Failed targets are stored too. That keeps index t equal to target t, and it makes files
        // non-empty, which the other calls take as the sign of an initialised table.
        m.names.emplace_back(name);
        m.files.push_back(f);
    }
    // In an empty table this name takes id 0. On a repeated call it keeps its id, and its
    // definition goes into the new files.
    createMarker(m, "Default_Marker");
    return result;
}

uint32_t MARKER_Create_Marker(const char* name) {
    Markers& m = markers();
    std::lock_guard<std::mutex> lock(m.mutex);
    if (name == nullptr || m.files.empty()) {
        return KAP_MARKER_INVALID_ID;
    }
    return createMarker(m, name);
}

uint32_t MARKER_Mark(uint32_t marker_id, uint32_t mark_kind, uint32_t target_count, const uint64_t* time_stamps) {
    Markers& m = markers();
    std::lock_guard<std::mutex> lock(m.mutex);
    if (m.files.empty() || target_count != m.targetCount || time_stamps == nullptr) {
        return kap::status::FileNotOpened;
    }
    uint32_t result = 0;
    for (uint32_t t = 0; t < target_count; ++t) {
        // A zero time stamp means that the target gets no mark.
        if (open(m.files[t]) && time_stamps[t] != 0) {
            const Mark mark{mark_kind, marker_id, time_stamps[t], 0};
            result = writeRecord(m.files[t], c_typeMark, &mark, sizeof mark, "MARKER_Mark");
        }
    }
    return result;
}

// Unlike MARKER_Mark, this writes a record to each open target even when its time stamp is zero.
uint32_t MARKER_Set_Thread_Name(const char* name, uint32_t target_count, const uint64_t* time_stamps,
                                uint64_t process_id, uint64_t thread_id, uint32_t extra) {
    Markers& m = markers();
    std::lock_guard<std::mutex> lock(m.mutex);
    if (name == nullptr || m.files.empty() || target_count != m.targetCount || time_stamps == nullptr) {
        return kap::status::InvalidArgument;
    }
    uint32_t result = 0;
    for (uint32_t t = 0; t < target_count; ++t) {
        if (!open(m.files[t])) {
            continue;
        }
        ThreadName r{};
        r.length = static_cast<uint32_t>(std::strlen(name) + 1);
        r.processId = process_id;
        r.threadId = thread_id;
        r.timeStamp = time_stamps[t];
        strncpy_safe(r.name, sizeof r.name, name, sizeof r.name - 1);
        r.extra = extra;
        result = writeRecord(m.files[t], c_typeThreadName, &r, sizeof r, "MARKER_Set_Thread_Name");
    }
    return result;
}

// Only looks the name up; an unknown name is not added to the table.
uint32_t MARKER_Get_Marker_ID(const char* name) {
    Markers& m = markers();
    std::lock_guard<std::mutex> lock(m.mutex);
    if (name == nullptr || m.files.empty()) {
        return KAP_MARKER_INVALID_ID;
    }
    auto found = m.ids.find(name);
    return found != m.ids.end() ? found->second : KAP_MARKER_INVALID_ID;
}

// Emptying ids restarts the numbering at 0, so ids handed out before this call must not be used
// after the next MARKER_Init.
void MARKER_Cleanup(void) {
    Markers& m = markers();
    std::lock_guard<std::mutex> lock(m.mutex);
    closeFiles(m);
    m.ids.clear();
    m.targetCount = 1;
}

}  // extern "C"
