// Marker streams over the trace-file library: stream slots with their
// column declarations, record builders and enumeration in batches of 20.
#include "plxk.h"

#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <initializer_list>
#include <memory>
#include <new>

#include "samputil.h"

namespace {

// The guards sit at the two ends of a handle, and valid compares both. A block whose start or end
// was overwritten, or a pointer to something that is no handle, is then very likely refused
// instead of used.
constexpr uint32_t c_headGuard = 0xdfcdfcdfu;
constexpr uint32_t c_tailGuard = 0xfcdfcdfcu;
// PLXK_set_type accepts just this pair of layout numbers, and stores them in the stream's
// description.
constexpr uint32_t c_layout1 = 7;
constexpr uint32_t c_layout2 = 6;
// PLXK_enumerate_markers gathers up to this many descriptions before it calls back, so its buffer
// is 20 * 120 = 2400 bytes however many streams the trace has.
constexpr unsigned int c_batch = 20;
constexpr unsigned int c_levelFailure = 0x82000000u;
constexpr unsigned int c_levelRefusal = 0x80001000u;
constexpr unsigned int c_levelTrace = 0x10001000u;

// This is a macro and not a function so that __FILE__ and __LINE__ name the place that uses it.
#define PLXK_LOG_FAILURE(code) \
    LOGIT_A(c_levelFailure, "%s (%s, %d) value: 0x%x\n", "Operation failed with error code ", __FILE__, __LINE__, (code))

// One marker stream being written. Callers name it by desc.id, a number they choose, while the
// trace library knows it by dataStream, its index in the trace; the two need not be equal. The
// desc part is written to the trace byte for byte, so the other two fields stay outside it.
struct Slot {
    PLXK_DESC desc;
    uint32_t dataStream;
    // Set once the columns are declared and their section is closed; PLXK_set_type then refuses a
    // second type with PLXK_E_TYPED.
    uint32_t typed;
};

// One column of a marker record, as declared to the trace library. Offsets and sizes are in bytes
// and must agree with the places where the record builders below copy their values.
struct Column {
    uint32_t offset;
    uint32_t size;
    const wchar_t* name;
    uint32_t typeWord;  // type in the low 16 bits, sub-type in the high 16 bits
};

// The last column ends at 40 + 120 = 160, which is c_threadRecord. A change here needs the same
// change in PLXK_add_thread_marker, since nothing ties the table to the copies made there.
constexpr Column c_threadColumns[] = {
    {0, 8, L"Reference - Sample Count", 0x00060007}, {8, 8, L"Reserved1", 0x00010000},
    {16, 8, L"Reserved2", 0x00010000},               {24, 8, L"Thread ID", 0x00000004},
    {32, 8, L"Process ID", 0x00000003},              {40, 120, L"Thread Name", 0x00012003},
};
// The declared columns end at 24 + 8 = 32, the value of c_wallclockRecord, and PLXK_add_markers
// measures whole blocks by that size.
constexpr Column c_wallclockColumns[] = {
    {0, 8, L"Reference - Sample Count", 0x00060007}, {8, 8, L"Reserved1", 0x00010000},
    {16, 8, L"Reserved2", 0x00010000},               {24, 8, L"Wallclock", 0x00072020},
};
constexpr Column c_textColumns[] = {
    {0, 8, L"Reference - Sample Count", 0x00060007}, {8, 8, L"Reserved1", 0x00010000},
    {16, 8, L"Reserved2", 0x00010000},               {24, 136, L"Marker Text", 0x00012024},
};
// The first two columns are 4 bytes wide here, so the text starts at 16 and the record ends at 16
// + 136 = 152, which is c_idRecord.
constexpr Column c_idColumns[] = {
    {0, 4, L"Marker Identifier", 0x00060007}, {4, 4, L"Reserved1", 0x00010000},
    {8, 8, L"Reserved2", 0x00010000},         {16, 136, L"Marker Type Text", 0x00012024},
};

constexpr uint32_t c_threadRecord = 160;
constexpr uint32_t c_wallclockRecord = 32;
constexpr uint32_t c_idRecord = 152;
// These two are the widths of the text columns, in bytes. They are passed as the room for the
// copy, so they must not be larger than the column sizes in the tables.
constexpr size_t c_threadNameBytes = 120;
constexpr size_t c_markerTextBytes = 136;

}  // namespace

// The state behind a PLXK_HANDLE. Slots 0 to count - 1 are in use, in the order of creation, and
// none is taken out again before the handle is closed. They describe streams created through this
// handle; streams already in the trace are found by reading the trace itself, in the two
// enumeration functions.
struct plxk_handle {
    uint32_t headGuard;
    uint32_t count;
    Slot slots[PLXK_MAX_STREAMS];
    QDRW_HANDLE trace;
    // Decides whether PLXK_close also closes the trace: 1 after PLXK_open, 0 after
    // PLXK_open_via_qdrw, where the trace stays with the caller.
    uint8_t ownsFile;
    uint32_t tailGuard;
};

namespace {

// Besides the null test this reads memory through the pointer, so the pointer must be null or
// point to readable memory as large as a handle.
bool valid(const plxk_handle* h) {
    return h != nullptr && h->headGuard == c_headGuard && h->tailGuard == c_tailGuard;
}

// Searches the used slots from the first, so if an id was given to more than one stream, the one
// created earliest is returned. Returns null for an unknown id. The pointer goes into the handle
// and lasts as long as the handle does.
Slot* find(plxk_handle* h, unsigned int id) {
    for (uint32_t i = 0; i < h->count; ++i) {
        if (h->slots[i].desc.id == id) {
            return &h->slots[i];
        }
    }
    return nullptr;
}

plxk_handle* allocate() {
    // The zeroed block is a valid empty handle once the guards are set: no slots in use, no trace,
    // and ownsFile at 0.
    auto* h = static_cast<plxk_handle*>(std::calloc(1, sizeof(plxk_handle)));
    if (h != nullptr) {
        h->headGuard = c_headGuard;
        h->tailGuard = c_tailGuard;
    }
    return h;
}

void release(plxk_handle* h) {
    // The guards are wiped before the memory is given back, so the block no longer carries the
    // marks of a live handle.
    h->headGuard = 0;
    h->tailGuard = 0;
    std::free(h);
}

// A handle being made, released unless it is handed out: the trace library's
// calls may throw std::bad_alloc through here when memory runs out.
struct Releaser {
    void operator()(plxk_handle* h) const { release(h); }
};
using NewHandle = std::unique_ptr<plxk_handle, Releaser>;

// Pairs with calloc: memory from the C allocator must go back through free, not through the delete
// that unique_ptr uses by default.
struct Freer {
    void operator()(void* block) const { std::free(block); }
};

// Passes the code through unchanged and logs it when it is not 0, so a library call can be wrapped
// where its result is tested.
unsigned int check(unsigned int code) {
    if (code != 0) {
        PLXK_LOG_FAILURE(code);
    }
    return code;
}

// Stores the 120-byte description as the stream's user-defined data and closes that section, which
// PLXK_create opened. The fields of desc must have their final values by now, since the bytes are
// taken from the slot as it stands.
unsigned int writeDescription(plxk_handle* h, Slot& slot) {
    if (unsigned int rc = check(QDRW_set_user_defined_stream(h->trace, slot.dataStream, sizeof(PLXK_DESC), &slot.desc))) {
        return rc;
    }
    return check(QDRW_done_stream_section(h->trace, slot.dataStream, QDRW_STREAM_SECTION_USER_DEFINED));
}

unsigned int declareColumns(plxk_handle* h, const Slot& slot, const Column* columns, size_t n) {
    // Entries are added in table order, and the first failure ends the loop, leaving the earlier
    // entries declared.
    for (size_t i = 0; i < n; ++i) {
        QDRW_DATA_DESC_ENTRY entry{};
        entry.entry_size = sizeof(QDRW_DATA_DESC_ENTRY);
        entry.offset = columns[i].offset;
        // Splits the packed word: 0x00012024 gives type 0x2024 and sub-type 1.
        entry.type = static_cast<uint16_t>(columns[i].typeWord & 0xFFFF);
        entry.sub_type = static_cast<uint16_t>(columns[i].typeWord >> 16);
        entry.size = columns[i].size;
        // The entry's name field is not const, so the cast is needed to hand over a string
        // literal; nobody may write through it.
        entry.name = const_cast<wchar_t*>(columns[i].name);
        if (unsigned int rc = check(QDRW_add_data_descriptor_entry(h->trace, slot.dataStream, &entry))) {
            return rc;
        }
    }
    return 0;
}

// Reads the description of a marker stream; 0 and *isMarker = false for a
// stream that is no marker stream (no stream info, or another kind), and,
// when `passOverUnreadableInfo`, for one whose stream info cannot be read.
unsigned int readDescription(plxk_handle* h, uint32_t stream, PLXK_DESC& desc, bool& isMarker,
                             bool passOverUnreadableInfo) {
    isMarker = false;
    unsigned int rc = QDRW_reading_stream_section(h->trace, stream, QDRW_STREAM_SECTION_INFO);
    // No info section means the stream is simply no marker stream. No section was opened, so there
    // is none to close on this path.
    if (rc == QDRW_E_NO_SECTION) {
        return 0;
    }
    if (rc != 0) {
        return check(rc);
    }
    QDRW_STREAM_INFO info{};
    unsigned int got = 0;
    rc = QDRW_get_stream_info(h->trace, stream, sizeof info, &info, &got);
    if (rc != 0) {
        // The section is open at this point and must be closed before leaving. The result of
        // closing is ignored, because the failed read decides what is returned.
        QDRW_done_stream_section(h->trace, stream, QDRW_STREAM_SECTION_INFO);
        return rc == QDRW_E_NO_SECTION || passOverUnreadableInfo ? 0 : check(rc);
    }
    if ((rc = check(QDRW_done_stream_section(h->trace, stream, QDRW_STREAM_SECTION_INFO)))) {
        return rc;
    }
    // The info section is already closed here, so a stream of another kind can be left without
    // more work. The kind is tested before the user-defined data is read, because other streams
    // may hold different data there.
    if (info.kind != PLXK_STREAM_INFO_KIND) {
        return 0;
    }
    if ((rc = check(QDRW_reading_stream_section(h->trace, stream, QDRW_STREAM_SECTION_USER_DEFINED)))) {
        return rc;
    }
    rc = check(QDRW_get_user_defined_stream(h->trace, stream, sizeof desc, &desc, &got));
    // Closed whether or not the read worked. If both calls fail, the read's code is the one
    // returned, as the earlier cause.
    const unsigned int done = check(QDRW_done_stream_section(h->trace, stream, QDRW_STREAM_SECTION_USER_DEFINED));
    if (rc == 0) {
        rc = done;
    }
    // Set after both calls succeeded, so a caller may use desc only when this is true.
    isMarker = rc == 0;
    return rc;
}

// Carries the caller's callback and its user pointer through the single context pointer that the
// trace library hands to forwardData.
struct DataContext {
    PLXK_DATA_CALLBACK callback;
    void* user;
};

// Adapts the library's data callback to PLXK_DATA_CALLBACK, and gives the callback's answer back
// to the library. The context is null when the caller of PLXK_enumerate_marker_data gave no
// callback; the records are then passed over.
unsigned int forwardData(const void* records, unsigned int bytes, unsigned int count, void* context) {
    if (context == nullptr) {
        return 0;
    }
    auto* c = static_cast<DataContext*>(context);
    return c->callback(records, bytes, count, c->user);
}

}  // namespace

extern "C" {

// Opens a trace file of its own and hands out a handle that owns it. The out parameter is written
// on success and left alone on failure, when the new block is freed by NewHandle.
unsigned int PLXK_open(PLXK_HANDLE* handle, const wchar_t* path, unsigned int mode) {
    if (handle == nullptr) {
        return PLXK_E_INVALID;
    }
    NewHandle h(allocate());
    if (h == nullptr) {
        return PLXK_E_NOMEM;
    }
    const unsigned int rc = QDRW_open(&h->trace, path, mode);
    if (rc != 0) {
        return rc;
    }
    // Must be set before the handle is handed out, or PLXK_close would leave the file open.
    h->ownsFile = 1;
    *handle = h.release();
    return 0;
}

// Makes a handle over a trace the caller has already opened. That trace must stay open as long as
// the handle is used, and the caller closes it after PLXK_close.
unsigned int PLXK_open_via_qdrw(PLXK_HANDLE* handle, QDRW_HANDLE trace) {
    if (trace == nullptr || handle == nullptr) {
        return PLXK_E_INVALID;
    }
    plxk_handle* h = allocate();
    if (h == nullptr) {
        return PLXK_E_NOMEM;
    }
    // The number itself is not used. The call serves as a test that the trace handle works, before
    // it is stored in the new handle.
    unsigned int streams = 0;
    if (unsigned int rc = QDRW_get_number_data_streams(trace, &streams)) {
        release(h);
        return rc;
    }
    h->trace = trace;
    h->ownsFile = 0;
    *handle = h;
    return 0;
}

// Releases the handle even if closing the trace fails, so the handle must not be used again
// whatever is returned. A failure code other than PLXK_E_HANDLE comes from the trace library.
unsigned int PLXK_close(PLXK_HANDLE h) {
    if (!valid(h)) {
        return PLXK_E_HANDLE;
    }
    unsigned int rc = 0;
    if (h->ownsFile) {
        rc = QDRW_close(h->trace);
    }
    release(h);
    return rc;
}

// Begins a new stream at the end of the trace and takes a slot for it. It leaves three sections
// open for later calls: the descriptors are closed by PLXK_set_type, the user-defined data by
// writeDescription, and the data by PLXK_done. The info section is filled and closed here.
unsigned int PLXK_create(PLXK_HANDLE h, unsigned int id, const wchar_t* name) {
    if (!valid(h)) {
        return PLXK_E_HANDLE;
    }
    if (h->count >= PLXK_MAX_STREAMS) {
        return PLXK_E_TOO_MANY_STREAMS;
    }
    const wchar_t* streamName = name != nullptr ? name : L"";
    // The number of streams is also the index of the next one: with 3 streams, 0 to 2 are taken
    // and the new one is 3.
    unsigned int stream = 0;
    unsigned int rc = check(QDRW_get_number_data_streams(h->trace, &stream));
    if (rc == 0) {
        rc = check(QDRW_writing_stream(h->trace, stream));
    }
    for (unsigned int section : {QDRW_STREAM_SECTION_DATA, QDRW_STREAM_SECTION_DESCRIPTORS,
                                 QDRW_STREAM_SECTION_USER_DEFINED, QDRW_STREAM_SECTION_INFO}) {
        // Once a step has failed, the rest are skipped and the first code is kept, so the loop
        // needs no exit of its own.
        if (rc == 0) {
            rc = check(QDRW_writing_stream_section(h->trace, stream, section));
        }
    }
    if (rc == 0) {
        QDRW_STREAM_INFO info{};
        info.record_size = sizeof(QDRW_STREAM_INFO);
        // This mark is what readDescription looks for later; without it the enumeration functions
        // would pass the stream over.
        info.kind = PLXK_STREAM_INFO_KIND;
        info.command_line = const_cast<wchar_t*>(L"");
        info.cpu_mask = const_cast<wchar_t*>(L"");
        info.name = const_cast<wchar_t*>(streamName);
        rc = check(QDRW_set_stream_info(h->trace, stream, &info));
    }
    if (rc == 0) {
        rc = check(QDRW_done_stream_section(h->trace, stream, QDRW_STREAM_SECTION_INFO));
    }
    if (rc != 0) {
        return rc;
    }
    // The slot is filled and counted after every library call has succeeded, so a failure above
    // leaves count as it was and find cannot meet a half-made stream.
    Slot& slot = h->slots[h->count];
    slot = Slot{};
    slot.desc.id = id;
    // The slot keeps what fits of the name; the stream info has it whole.
    wcsncpy_safe(slot.desc.name, PLXK_NAME_CHARS, streamName, std::wcslen(streamName));
    slot.dataStream = stream;
    ++h->count;
    return 0;
}

// Declares the columns that go with the kind and closes the descriptor section. It must come after
// PLXK_create and before the add functions, because those compare desc.kind, which is 0 until it
// is set here.
unsigned int PLXK_set_type(PLXK_HANDLE h, unsigned int id, unsigned int kind, unsigned int layout1,
                           unsigned int layout2) {
    if (!valid(h)) {
        return PLXK_E_HANDLE;
    }
    Slot* slot = find(h, id);
    if (slot == nullptr) {
        return PLXK_E_NO_STREAM_TYPE;
    }
    // Kind 0 is what an untyped slot holds, so it gets its own code; other unknown kinds, such as
    // 5, reach the default case and give PLXK_E_INVALID.
    if (kind == 0) {
        return PLXK_E_KIND;
    }
    if (layout1 != c_layout1 || layout2 != c_layout2) {
        return PLXK_E_LAYOUT;
    }
    if (slot->typed) {
        return PLXK_E_TYPED;
    }
    unsigned int rc;
    switch (kind) {
    case PLXK_KIND_THREAD: rc = declareColumns(h, *slot, c_threadColumns, 6); break;
    case PLXK_KIND_WALLCLOCK: rc = declareColumns(h, *slot, c_wallclockColumns, 4); break;
    case PLXK_KIND_TEXT: rc = declareColumns(h, *slot, c_textColumns, 4); break;
    case PLXK_KIND_ID: rc = declareColumns(h, *slot, c_idColumns, 4); break;
    default: return PLXK_E_INVALID;
    }
    slot->desc.kind = kind;
    slot->desc.layout1 = layout1;
    slot->desc.layout2 = layout2;
    if (rc != 0) {
        return rc;
    }
    if ((rc = check(QDRW_done_stream_section(h->trace, slot->dataStream, QDRW_STREAM_SECTION_DESCRIPTORS)))) {
        return rc;
    }
    slot->typed = 1;
    if (kind == PLXK_KIND_WALLCLOCK) {
        return 0;  // described once its start wall clock is known
    }
    return writeDescription(h, *slot);
}

// Completes a wall-clock stream: PLXK_set_type puts off the description for this kind, and it is
// written here with the start time in it. The kind test also refuses a stream that has no type
// yet.
unsigned int PLXK_set_start_wallclock(PLXK_HANDLE h, unsigned int id, uint64_t wallclock) {
    if (!valid(h)) {
        return PLXK_E_HANDLE;
    }
    Slot* slot = find(h, id);
    if (slot == nullptr) {
        return PLXK_E_NO_STREAM_TYPE;
    }
    if (slot->desc.kind != PLXK_KIND_WALLCLOCK) {
        return PLXK_E_INVALID;
    }
    slot->desc.start_wallclock = wallclock;
    return writeDescription(h, *slot);
}

// Adds a block of ready-made wall-clock records in one call; streams of other kinds are refused
// with PLXK_E_KIND. The caller lays out each record as c_wallclockColumns says. A block of 96
// bytes is 3 records, one of 40 is refused, and one of 0 bytes is passed on even with null
// records.
unsigned int PLXK_add_markers(PLXK_HANDLE h, unsigned int id, unsigned int bytes, unsigned int /*count*/,
                              const void* records) {
    LOGIT_A(c_levelTrace, "<PLXK_add_markers> entering\n");
    unsigned int rc = 0;
    Slot* slot = nullptr;
    if (!valid(h)) {
        rc = PLXK_E_HANDLE;
    } else if ((slot = find(h, id)) == nullptr) {
        LOGIT_A(c_levelRefusal, "<PLXK_add_markers> no stream\n");
        rc = PLXK_E_NO_STREAM;
    } else if (slot->desc.kind != PLXK_KIND_WALLCLOCK) {
        LOGIT_A(c_levelRefusal, "<PLXK_add_markers> not implemented\n");
        rc = PLXK_E_KIND;
    } else if (bytes % c_wallclockRecord != 0 || (bytes > 0 && records == nullptr)) {
        // A block is whole 32-byte records; the count is informational.
        rc = PLXK_E_INVALID;
    } else {
        rc = check(QDRW_add_data(h->trace, slot->dataStream, bytes, records));
    }
    LOGIT_A(c_levelTrace, "<PLXK_add_markers> exiting with return=%d\n", static_cast<int>(rc));
    return rc;
}

unsigned int PLXK_add_thread_marker(PLXK_HANDLE h, unsigned int id, uint64_t thread_id, uint64_t process_id,
                                    const char* thread_name, unsigned int extra, uint64_t reference) {
    LOGIT_A(c_levelTrace, "<PLXK_add_thread_marker> entering\n");
    unsigned int rc = 0;
    Slot* slot = nullptr;
    if (!valid(h)) {
        LOGIT_A(c_levelRefusal, "<PLXK_add_thread_marker> invalid pointer\n");
        rc = PLXK_E_HANDLE;
    } else if ((slot = find(h, id)) == nullptr) {
        LOGIT_A(c_levelRefusal, "<PLXK_add_thread_marker> no stream\n");
        rc = PLXK_E_NO_STREAM;
    } else if (slot->desc.kind != PLXK_KIND_THREAD) {
        LOGIT_A(c_levelRefusal, "<PLXK_add_thread_marker> invalid stream type\n");
        rc = PLXK_E_WRONG_KIND;
    } else {
        // Zeroing the record first gives fixed contents to the bytes no copy reaches, here 8 to 15
        // and 20 to 23, so no stack contents end up in the trace.
        uint8_t record[c_threadRecord] = {};
        std::memcpy(record, &reference, 8);
        std::memcpy(record + 16, &extra, 4);
        std::memcpy(record + 24, &thread_id, 8);
        std::memcpy(record + 32, &process_id, 8);
        // The name column starts at byte 40 and has room for 120 bytes. A null name is stored as
        // an empty one.
        strcpy_safe(reinterpret_cast<char*>(record + 40), c_threadNameBytes, thread_name != nullptr ? thread_name : "");
        rc = check(QDRW_add_data(h->trace, slot->dataStream, sizeof record, record));
    }
    LOGIT_A(c_levelTrace, "<PLXK_add_thread_marker> exiting with return=%d\n", static_cast<int>(rc));
    return rc;
}

unsigned int PLXK_add_wallclock_marker(PLXK_HANDLE h, unsigned int id, uint64_t wallclock, unsigned int first,
                                       unsigned int second, uint8_t third, uint64_t reference) {
    LOGIT_A(c_levelTrace, "<PLXK_add_wallclock_marker> entering with id=%d, wallclock=%lld\n", static_cast<int>(id),
            static_cast<long long>(wallclock));
    unsigned int rc = 0;
    Slot* slot = nullptr;
    if (!valid(h)) {
        LOGIT_A(c_levelRefusal, "<PLXK_add_wallclock_marker> invalid pointer\n");
        rc = PLXK_E_HANDLE;
    } else if ((slot = find(h, id)) == nullptr) {
        LOGIT_A(c_levelRefusal, "<PLXK_add_wallclock_marker> no stream\n");
        rc = PLXK_E_NO_STREAM;
    } else if (slot->desc.kind != PLXK_KIND_WALLCLOCK) {
        LOGIT_A(c_levelRefusal, "<PLXK_add_wallclock_marker> invalid stream type\n");
        rc = PLXK_E_WRONG_KIND;
    } else {
        // Bytes 0 to 7 take the reference, 8 to 15 the two 4-byte values, 16 the single byte, and
        // 24 to 31 the wall clock. Bytes 17 to 23 stay zero.
        uint8_t record[c_wallclockRecord] = {};
        std::memcpy(record, &reference, 8);
        std::memcpy(record + 8, &first, 4);
        std::memcpy(record + 12, &second, 4);
        record[16] = third;
        std::memcpy(record + 24, &wallclock, 8);
        rc = check(QDRW_add_data(h->trace, slot->dataStream, sizeof record, record));
    }
    LOGIT_A(c_levelTrace, "<PLXK_add_wallclock_marker> exiting with error=%d\n", static_cast<int>(rc));
    return rc;
}

unsigned int PLXK_add_text_marker(PLXK_HANDLE h, unsigned int id, uint64_t, const char*) {
    if (!valid(h)) {
        return PLXK_E_HANDLE;
    }
    Slot* slot = find(h, id);
    if (slot == nullptr) {
        LOGIT_A(c_levelRefusal, "<PLXK_add_text_marker> no stream\n");
        return PLXK_E_NO_STREAM;
    }
    if (slot->desc.kind != PLXK_KIND_TEXT) {
        LOGIT_A(c_levelRefusal, "<PLXK_add_text_marker> invalid stream\n");
        return PLXK_E_WRONG_KIND;
    }
    PLXK_LOG_FAILURE(PLXK_E_KIND);
    return PLXK_E_KIND;
}

unsigned int PLXK_add_id_marker(PLXK_HANDLE h, unsigned int id, unsigned int marker_id, const char* text) {
    unsigned int rc = 0;
    Slot* slot = nullptr;
    // The text is tested before the handle, so a null text gives PLXK_E_INVALID even with a bad
    // handle. Unlike the thread name, it has no empty replacement.
    if (text == nullptr) {
        rc = PLXK_E_INVALID;
    } else if (!valid(h)) {
        rc = PLXK_E_HANDLE;
    } else if ((slot = find(h, id)) == nullptr) {
        LOGIT_A(c_levelRefusal, "<PLXK_add_id_marker> no stream\n");
        rc = PLXK_E_NO_STREAM;
    } else if (slot->desc.kind != PLXK_KIND_ID) {
        LOGIT_A(c_levelRefusal, "<PLXK_add_id_marker> invalid stream\n");
        rc = PLXK_E_WRONG_KIND;
    } else {
        uint8_t record[c_idRecord] = {};
        std::memcpy(record, &marker_id, 4);
        strcpy_safe(reinterpret_cast<char*>(record + 16), c_markerTextBytes, text);
        rc = check(QDRW_add_data(h->trace, slot->dataStream, sizeof record, record));
    }
    LOGIT_A(c_levelRefusal, "<PLXK_add_id_marker> exiting with return=%d\n", static_cast<int>(rc));
    return rc;
}

// Ends the stream: first its data section, then the stream itself. If the section cannot be
// closed, the stream is left open and that code is returned. The slot stays in the handle, so its
// id can still be found.
unsigned int PLXK_done(PLXK_HANDLE h, unsigned int id) {
    if (!valid(h)) {
        return PLXK_E_HANDLE;
    }
    Slot* slot = find(h, id);
    if (slot == nullptr) {
        return PLXK_E_NO_STREAM;
    }
    if (unsigned int rc = check(QDRW_done_stream_section(h->trace, slot->dataStream, QDRW_STREAM_SECTION_DATA))) {
        return rc;
    }
    return check(QDRW_done_stream(h->trace, slot->dataStream));
}

// Walks all streams of the trace and hands the marker descriptions to the callback in batches.
// With 45 marker streams the callback gets 20, 20 and then 5. The array belongs to this function
// and is reused, so the callback must copy what it wants to keep.
unsigned int PLXK_enumerate_markers(PLXK_HANDLE h, PLXK_MARKER_CALLBACK callback, void* user) {
    if (!valid(h) || callback == nullptr) {
        return PLXK_E_HANDLE;
    }
    unsigned int streams = 0;
    if (unsigned int rc = check(QDRW_get_number_data_streams(h->trace, &streams))) {
        return rc;
    }
    const std::unique_ptr<PLXK_DESC, Freer> owned(static_cast<PLXK_DESC*>(std::calloc(c_batch, sizeof(PLXK_DESC))));
    PLXK_DESC* const batch = owned.get();
    if (batch == nullptr) {
        LOGIT_A(0x82000000u, "%s:%d Encountered null pointer\n", "PLXK_enumerate_markers", __LINE__);
        return PLXK_E_NOMEM;
    }
    unsigned int held = 0;
    unsigned int rc = 0;
    for (uint32_t stream = 0; stream < streams && rc == 0; ++stream) {
        if ((rc = check(QDRW_reading_stream(h->trace, stream)))) {
            // The batch gathered so far is dropped; the failure is the result.
            return rc;
        }
        PLXK_DESC desc{};
        bool isMarker = false;
        rc = readDescription(h, stream, desc, isMarker, true);
        // A full batch goes out when the next marker stream turns up, not when the 20th is stored.
        // With exactly 20 the loop ends first, and they go out in the last call.
        if (rc == 0 && isMarker && held == c_batch) {
            const unsigned int go = callback(batch, held, user);
            held = 0;
            // A callback that returns 0 stops the walk. The current stream is still closed, and
            // the callback gets one more call with null and 0 as the end signal.
            if (go == 0) {
                QDRW_done_stream(h->trace, stream);
                callback(nullptr, 0, user);
                return 0;
            }
        }
        if (rc == 0 && isMarker) {
            batch[held++] = desc;
        }
        const unsigned int done = check(QDRW_done_stream(h->trace, stream));
        if (rc == 0) {
            rc = done;
        }
    }
    // The closing call, whose answer is ignored. It gets null and 0 if no marker stream was found.
    // It is also made when reading a description or closing a stream failed, with what was
    // gathered until then, and the failure is returned after it.
    callback(held > 0 ? batch : nullptr, held, user);
    return rc;
}

// Finds the first marker stream whose stored description has this id and enumerates its data. It
// searches the trace and not the slots, so it also finds streams that were not created through
// this handle. The value n goes to the trace library unchanged.
unsigned int PLXK_enumerate_marker_data(PLXK_HANDLE h, unsigned int id, int n, PLXK_DATA_CALLBACK callback,
                                        void* user) {
    if (!valid(h)) {
        return PLXK_E_HANDLE;
    }
    unsigned int streams = 0;
    if (unsigned int rc = check(QDRW_get_number_data_streams(h->trace, &streams))) {
        return rc;
    }
    for (uint32_t stream = 0; stream < streams; ++stream) {
        if (unsigned int rc = check(QDRW_reading_stream(h->trace, stream))) {
            QDRW_done_stream(h->trace, stream);
            return rc;
        }
        PLXK_DESC desc{};
        bool isMarker = false;
        // Unreadable stream info is an error here, while PLXK_enumerate_markers passes over it:
        // the stream might be the one asked for.
        if (unsigned int rc = readDescription(h, stream, desc, isMarker, false)) {
            QDRW_done_stream(h->trace, stream);
            return rc;
        }
        if (!isMarker || desc.id != id) {
            // Each stream opened for reading is closed again before the next is opened.
            if (unsigned int rc = check(QDRW_done_stream(h->trace, stream))) {
                return rc;
            }
            continue;
        }
        unsigned int rc = check(QDRW_reading_stream_section(h->trace, stream, QDRW_STREAM_SECTION_DATA));
        if (rc != 0) {
            QDRW_done_stream(h->trace, stream);
            return rc;
        }
        // Both objects live on this stack frame, which is enough because they serve the one
        // enumeration call below.
        DataContext context{callback, user};
        const QDRW_ENUM_HOLDER holder{forwardData};
        rc = check(QDRW_enumerate_data(h->trace, stream, &holder, callback != nullptr ? &context : nullptr, n));
        // The section and then the stream are closed even if the enumeration failed. Of several
        // failures the earliest step's code is returned.
        const unsigned int closed = check(QDRW_done_stream_section(h->trace, stream, QDRW_STREAM_SECTION_DATA));
        const unsigned int ended = check(QDRW_done_stream(h->trace, stream));
        return rc != 0 ? rc : closed != 0 ? closed : ended;
    }
    return PLXK_E_NO_MARKER_STREAM;
}

unsigned int PLXK_add_marker_description(PLXK_HANDLE, unsigned int, const void*) {
    return PLXK_E_NOT_IMPLEMENTED;
}

unsigned int PLXK_enumerate_marker_description(PLXK_HANDLE, unsigned int, void*, void*) {
    return PLXK_E_NOT_IMPLEMENTED;
}

// Either pointer may be null if the caller does not want that number. No handle is needed.
unsigned int PLXK_get_version(int* major, int* minor) {
    if (major != nullptr) {
        *major = 1;
    }
    if (minor != nullptr) {
        *minor = 0;
    }
    return 0;
}

}  // extern "C"
