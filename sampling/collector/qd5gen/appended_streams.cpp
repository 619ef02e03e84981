// Streams appended to a finished trace: each reopens the partial trace file,
// takes the next free stream number and writes its descriptions, data and
// stream information (the marker streams go through the marker library).
#include "appended_streams.h"

#include <cstring>
#include <functional>
#include <memory>
#include <vector>

#include "config_records.h"
#include "kap_status.h"
#include "plxk.h"
#include "qd5_util.h"
#include "samputil.h"
#include "utils/input_file.h"

namespace qd5gen {

namespace {

// Brackets the contents of each extra stream between strictly ordered QDRW calls: open, stream,
// sections, contents, sections closed in reverse, stream done, close. The uncore, CPU map and VM
// switch functions hand their texts and callbacks to appendStream, while
// generateContextSwitchTrace runs the same sequence itself. Their stream numbers go into state()
// and remain there after the call. While a trace is open its handle is in the caller's *open,
// which returns to null on close; a step that fails in between leaves it set, except in
// appendSystemMarkers, which cleans up by itself. The marker functions layer a PLXK handle over
// the open trace.
constexpr const char* c_prefix = "QD5GEN_Generate_File: ";

void log(const char* text) { LOGIT_A(c_levelTrace, "%s%s", c_prefix, text); }

// Reports a non-zero code under the step's name and hands the code back unchanged, so that a call
// can be wrapped, assigned and tested within one condition. Zero means success.
unsigned int step(const wchar_t* name, unsigned int code) {
    if (code != 0) {
        printCodeText(code);
        printStepFailure(name, code);
    }
    return code;
}

// Describes a stream that has no command line, CPU mask or times of its own: the two texts are
// empty strings rather than null, and the fields not set here stay zero. The sample stream is
// described by populateStreamInfo instead.
uint32_t streamInfo(QDRW_HANDLE handle, uint32_t stream, uint32_t kind, const wchar_t* name) {
    QDRW_STREAM_INFO info{};
    info.record_size = 128;
    info.kind = kind;
    info.command_line = const_cast<wchar_t*>(L"");
    info.cpu_mask = const_cast<wchar_t*>(L"");
    info.name = const_cast<wchar_t*>(name);
    return QDRW_set_stream_info(handle, stream, &info);
}

// Declares the one field that makes up a record of this stream. A failure is only printed and not
// returned, so the caller goes on to write the stream's data.
void singleField(QDRW_HANDLE handle, uint32_t stream, uint16_t type, uint32_t size, const wchar_t* name) {
    QDRW_DATA_DESC_ENTRY e{};
    e.entry_size = 72;
    e.type = type;
    e.size = size;
    e.name = const_cast<wchar_t*>(name);
    const unsigned int code = QDRW_add_data_descriptor_entry(handle, stream, &e);
    if (code != 0) {
        printCodeText(code);
    }
}

// What differs between the streams written by appendStream: the step names are for error reports,
// the two narrow texts for the log, and kind and name go into the stream information. The kinds in
// use are 9 for uncore, 10 for the CPU map and 11 for VM switches; the context switch stream takes
// 12 without a Frame.
struct Frame {
    const wchar_t* openStep;
    const wchar_t* closeStep;
    const char* what;  // "uncore", "cpu map", "vmswitch"
    const char* titled;  // "Uncore", "Cpu Map", "VM Switch"
    const wchar_t* dataStep;
    const wchar_t* infoStep;
    uint32_t kind;
    const wchar_t* name;
};

// The common frame: open, stream, sections 1 0 2 4, fields, data, stream
// information, sections 4 2 0 1 closed, stream done, close.
uint32_t appendStream(const std::wstring& trace, const Frame& f, uint32_t* number, QDRW_HANDLE* open,
                      const std::function<void(QDRW_HANDLE, uint32_t)>& fields,
                      const std::function<uint32_t(QDRW_HANDLE, uint32_t)>& events,
                      const std::function<uint32_t(QDRW_HANDLE, uint32_t)>& data) {
    // A failed open leaves no usable handle, so *open is cleared and the caller has nothing to
    // abandon. Failures further down return with *open still set.
    unsigned int code = step(f.openStep, QDRW_open(open, trace.c_str(), QDRW_MODE_APPEND));
    if (code != 0) {
        *open = nullptr;
        return code;
    }
    QDRW_HANDLE h = *open;
    // The number of streams already in the trace is also the index of the new one: with streams 0
    // and 1 present the count is 2, and stream 2 is written. The number goes through the pointer
    // into state(), so it outlives this call.
    if ((code = step(L"DRW_get_number_data_streams", QDRW_get_number_data_streams(h, number))) != 0 ||
        (code = step(L"qd5gen_Write_Stream", QDRW_writing_stream(h, *number))) != 0) {
        return code;
    }
    // All four sections are opened before anything is put into them, and the loop below closes
    // them in the opposite order.
    for (unsigned int section : {1u, 0u, 2u, 4u}) {
        if ((code = step(L"qd5gen_Write_Stream_Section", QDRW_writing_stream_section(h, *number, section))) != 0) {
            return code;
        }
    }
    LOGIT_A(c_levelTrace, "%sPopulating %s Data Desc Info\n", c_prefix, f.titled);
    fields(h, *number);
    // Streams without event configuration pass nullptr, which makes an empty std::function that
    // tests false; section 0 is then opened and closed with nothing added in between.
    if (events) {
        LOGIT_A(c_levelTrace, "%sPopulating %s Events Config Info\n", c_prefix, f.titled);
        if ((code = step(L"qd5gen_Populate_Events_Info", events(h, *number))) != 0) {
            return code;
        }
    }
    LOGIT_A(c_levelTrace, "%sPopulating %s Data\n", c_prefix, f.titled);
    if ((code = step(f.dataStep, data(h, *number))) != 0) {
        return code;
    }
    LOGIT_A(c_levelTrace, "%sPopulating %s Stream Info\n", c_prefix, f.titled);
    if ((code = step(f.infoStep, streamInfo(h, *number, f.kind, f.name))) != 0) {
        return code;
    }
    static const char* const names[] = {"stream info", "data", "event", "data desc"};
    // The exact reverse of the opening order 1, 0, 2, 4. The entries pair with names by position,
    // so section 4 is logged as "stream info" and section 1 as "data desc"; change both arrays
    // together.
    const unsigned int order[] = {4, 2, 0, 1};
    for (int i = 0; i < 4; ++i) {
        if ((code = step(L"qd5gen_Done_Stream_Section", QDRW_done_stream_section(h, *number, order[i]))) != 0) {
            return code;
        }
        LOGIT_A(c_levelTrace, "%sFinished %s %s section\n", c_prefix, f.what, names[i]);
    }
    if ((code = step(L"qd5gen_Done_Stream", QDRW_done_stream(h, *number))) != 0) {
        return code;
    }
    LOGIT_A(c_levelTrace, "%sFinished %s stream section\n", c_prefix, f.what);
    // The handle is finished with whether or not the close succeeds, so *open is cleared either
    // way and only the code tells the caller of a failure.
    code = step(f.closeStep, QDRW_close(h));
    *open = nullptr;
    return code;
}

// A name fails to convert only when memory runs out: the stream is not left
// without its data, the generation fails (26).
uint32_t addFileData(QDRW_HANDLE h, uint32_t stream, const std::string& name, const char* failure) {
    // The library call takes a wide file name. The converted text is owned by this local and lives
    // until the call below has returned.
    const CText<wchar_t> wide(QD5GEN_Convert_String(name.c_str()));
    if (wide == nullptr) {
        LOGIT_A(c_levelTrace, "%s", failure);
        return kap::status::OutOfMemory;
    }
    return QDRW_add_data_from_file(h, stream, wide.get());
}

// Joins the per-package sample files, in package order, into one file named after the seed plus
// "unc.txt", then has the library read that file into the stream. A package whose file is missing
// is reported and passed over, so the data may cover fewer packages than in.packages.
uint32_t addUncoreData(QDRW_HANDLE h, uint32_t stream, const UncoreInput& in) {
    const std::string merged = format(c_nameLimit, "%s%s", in.seed, "unc.txt");
    File out(createTemp(merged, "wb"));
    if (out == nullptr) {
        LOGIT_A(c_levelTrace, "Unable to open uncore target file\n");
        return kap::status::FileNotOpened;
    }
    // The 2 MiB copy buffer is on the heap, since a block of that size could exhaust a thread's
    // stack. It is reused for all packages.
    std::vector<char> buffer(size_t{2} << 20);
    for (uint32_t p = 0; p < in.packages; ++p) {
        // The file number normally follows the CPU numbers: with 8 CPUs and seed "s", package 1 is
        // looked for as "s9.unc". If that cannot be opened, the plain package number is tried,
        // here "s1.unc".
        File package(pwr::openInputStream(format(c_nameLimit, "%s%d.unc", in.seed, static_cast<int>(in.cpus + p))));
        if (package == nullptr) {
            package.reset(pwr::openInputStream(format(c_nameLimit, "%s%d.unc", in.seed, static_cast<int>(p))));
        }
        if (package == nullptr) {
            std::fprintf(stderr, "Unable to open uncore temp file for package %d\n", static_cast<int>(p));
            continue;
        }
        size_t n;
        while ((n = std::fread(buffer.data(), 1, buffer.size(), package.get())) > 0) {
            // A short write, such as on a full disk, ends the merge with an error, so a truncated
            // file is not added to the trace.
            if (std::fwrite(buffer.data(), 1, n, out.get()) != n) {
                return kap::status::ShortWrite;
            }
        }
    }
    // Closed by hand for two reasons: buffered bytes may fail to reach the disk only now, and the
    // library opens the file by name, so it has to be complete first. release() gives up ownership
    // beforehand, which prevents a second close.
    if (std::fclose(out.release()) != 0) {
        return kap::status::ShortWrite;
    }
    const CText<wchar_t> wide(QD5GEN_Convert_String(merged.c_str()));
    if (wide == nullptr) {
        std::fprintf(stderr, "Unable to Add uncore data\n");
    }
    return QDRW_add_data_from_file(h, stream, wide.get());
}

}  // namespace

// Writes the uncore records as a stream of their own, with field descriptions, events and merged
// package data. It is the counterpart of addDataDescEntries, which leaves the uncore fields out of
// stream 0 when addUncoreStream is set. The lambdas may hold a reference to in because
// appendStream runs them before it returns.
uint32_t appendUncoreStream(const std::wstring& trace, const UncoreInput& in, QDRW_HANDLE* open) {
    static const Frame f{L"QDRW_open", L"QDRW_close", "uncore", "Uncore", L"qd5gen_Add_Uncore_Data",
                         L"qd5gen_Populate_Uncore_Stream_Info", 9, L"Uncore Data Stream"};
    return appendStream(
        trace, f, &state().uncoreStream, open,
        [](QDRW_HANDLE h, uint32_t stream) {
            // A trigger entry starts a new record type and the entries after it belong to that
            // type. The flag therefore changes only at triggers and carries over to the fields
            // behind them, so the uncore trigger and its fields are added while other groups are
            // passed over.
            bool uncore = false;
            // Passing 1 starts the walk at the first entry and 0 moves on to the next; a null
            // pointer ends it.
            for (QDRW_DATA_DESC_ENTRY* e = QD5_UTIL_Get_Next_Samp_Rec_Info(1); e != nullptr;
                 e = QD5_UTIL_Get_Next_Samp_Rec_Info(0)) {
                if (e->type == QD5_TYPE_TRIGGER) {
                    uncore = e->sub_type == QD5GEN_RECORD_UNCORE;
                }
                if (uncore) {
                    const unsigned int code = QDRW_add_data_descriptor_entry(h, stream, e);
                    if (code != 0) {
                        printCodeText(code);
                    }
                }
            }
        },
        [&in](QDRW_HANDLE h, uint32_t stream) { return populateEventsInfo(h, in.eventFile, in.eventCount, stream); },
        [&in](QDRW_HANDLE h, uint32_t stream) { return addUncoreData(h, stream, in); });
}

// The stream has a single 32-byte field of type 0x2029 and no events. Its data is the intermediate
// file named after the seed plus "cmap.txt", taken over as it is.
uint32_t appendCpuMapStream(const std::wstring& trace, const char* seed, QDRW_HANDLE* open) {
    static const Frame f{L"QDRW_open for cpu map traces", L"QDRW_close for cpu map traces", "cpu map", "Cpu Map",
                         L"qd5gen_Add_Cpu_Map_Data", L"qd5gen_Populate_Cpu_Map_Stream_Info", 10,
                         L"CPU Map Data Stream"};
    return appendStream(
        trace, f, &state().cpumapTraceStream, open,
        [](QDRW_HANDLE h, uint32_t stream) { singleField(h, stream, 0x2029, 32, L"VCPU-to-PCPU Map"); }, nullptr,
        [seed](QDRW_HANDLE h, uint32_t stream) {
            return addFileData(h, stream, format(c_nameLimit, "%s%s", seed, "cmap.txt"), "Unable to add cpu map data\n");
        });
}

// Built like the CPU map stream, but with a 40-byte field of type 0x202a and the intermediate file
// ending in "vmsw.txt".
uint32_t appendVmSwitchStream(const std::wstring& trace, const char* seed, QDRW_HANDLE* open) {
    static const Frame f{L"QDRW_open for vmswitch traces", L"QDRW_close for vmswitch traces", "vmswitch", "VM Switch",
                         L"qd5gen_Add_VM_Switch_Data", L"qd5gen_Populate_VM_Switch_Stream_Info", 11,
                         L"VM SWitch Data Stream"};
    return appendStream(
        trace, f, &state().vmswitchTraceStream, open,
        [](QDRW_HANDLE h, uint32_t stream) { singleField(h, stream, 0x202a, 40, L"VM Switch"); }, nullptr,
        [seed](QDRW_HANDLE h, uint32_t stream) {
            return addFileData(h, stream, format(c_nameLimit, "%s%s", seed, "vmsw.txt"), "Unable to add VM switch data\n");
        });
}

namespace {

// A marker handle, closed when it goes.
struct MarkersCloser {
    void operator()(PLXK_HANDLE h) const { PLXK_close(h); }
};
using Markers = std::unique_ptr<plxk_handle, MarkersCloser>;

// Looks for the description with id 0 and copies its start time to stream 1 of the handle passed
// as user. Returns 0 once it is found and 1 if no description has that id. Stream 1 must already
// exist, which is why copyWallclockMarkers creates it first.
unsigned int markersCallback(const PLXK_DESC* descriptions, unsigned int count, void* user) {
    for (unsigned int i = 0; i < count; ++i) {
        if (descriptions[i].id == 0) {
            PLXK_set_start_wallclock(static_cast<PLXK_HANDLE>(user), 1, descriptions[i].start_wallclock);
            return 0;
        }
    }
    return 1;
}

unsigned int dataCallback(const void* records, unsigned int bytes, unsigned int count, void* user) {
    // Records are a fixed 32 bytes, so 3 of them must come as exactly 96 bytes. Any other size
    // means a different record layout, and nothing is copied.
    if (bytes != 32u * count) {
        return 98;
    }
    return PLXK_add_markers(static_cast<PLXK_HANDLE>(user), 1, bytes, count, records) == 0 ? 1u : 0u;
}

// The wall-clock marker file's stream, copied into the trace open at
// `trace`; 0, or the code of the first call that failed.
unsigned int copyWallclockMarkers(QDRW_HANDLE trace, const wchar_t* wallclockFile) {
    PLXK_HANDLE opened = nullptr;
    unsigned int code = PLXK_open_via_qdrw(&opened, trace);
    if (code != 0) {
        return code;
    }
    // Ownership starts only after a successful open, so each return below closes the handle.
    // Locals go in reverse order: the wall-clock file is closed first, then this handle, and both
    // before the caller closes or aborts the trace.
    const Markers markers(opened);
    PLXK_HANDLE read = nullptr;
    if ((code = PLXK_open(&read, wallclockFile, QDRW_MODE_READ)) != 0) {
        return code;
    }
    const Markers wallclock(read);
    // The order matters: the stream is created and typed before the first enumeration sets its
    // start time and the second adds the records. The || chain stops at the first failure and
    // keeps that code.
    if ((code = PLXK_create(markers.get(), 1, L"PLXK Wallclock Markers Stream")) != 0 ||
        (code = PLXK_set_type(markers.get(), 1, PLXK_KIND_WALLCLOCK, 7, 6)) != 0 ||
        (code = PLXK_enumerate_markers(wallclock.get(), markersCallback, markers.get())) != 0 ||
        (code = PLXK_enumerate_marker_data(wallclock.get(), 0, 0, dataCallback, markers.get())) != 0) {
        return code;
    }
    PLXK_done(markers.get(), 1);
    return 0;
}

}  // namespace

// Runs the copy as an all-or-nothing step: a success closes the trace normally, while a failure
// goes through the library's abort call. Either way *open ends up null, so the caller has nothing
// left to abandon.
uint32_t appendSystemMarkers(const std::wstring& trace, const wchar_t* wallclockFile, QDRW_HANDLE* open) {
    unsigned int code = QDRW_open(open, trace.c_str(), QDRW_MODE_APPEND);
    if (code == 0) {
        code = copyWallclockMarkers(*open, wallclockFile);
        if (code == 0) {
            QDRW_close(*open);
        } else {
            QDRW_abort_cleanup_and_close(*open);
        }
    }
    *open = nullptr;
    return code == QDRW_E_NOMEM || code == PLXK_E_NOMEM ? kap::status::OutOfMemory : 0u;
}

uint32_t appendUserMarkers(const std::wstring& trace, const char* seed, QDRW_HANDLE* open) {
    const std::string name = format(c_nameLimit, "%suser.mrk", seed);
    LOGIT_A(c_levelTrace, "%sOpen Marker temp file %suser.mrk.\n", c_prefix, seed);
    // The marker file is opened before the trace, so a run without user markers leaves the trace
    // untouched.
    std::FILE* file = openIntermediate(name);
    if (file == nullptr) {
        log("Marker File does not exist.\n");
        return 0;
    }
    // Closes the marker file on each of the return paths below, including the early ones.
    struct Closer {
        std::FILE* f;
        ~Closer() { std::fclose(f); }
    } closer{file};
    unsigned int code = step(L"QDRW_open", QDRW_open(open, trace.c_str(), QDRW_MODE_APPEND));
    if (code != 0) {
        *open = nullptr;
        return code;
    }
    PLXK_HANDLE opened = nullptr;
    if ((code = PLXK_open_via_qdrw(&opened, *open)) != 0) {
        return step(L"qd5gen_Add_Marker_Data", code);
    }
    Markers markers(opened);
    const PLXK_HANDLE m = markers.get();
    // Numbers 2 to 4 leave 1 to the wall-clock stream of appendSystemMarkers, so that both
    // functions can write to the same trace. The read loop sends each record to one of these
    // streams by its tag.
    const struct {
        unsigned int id;
        const wchar_t* name;
        unsigned int kind;
    } streams[] = {{2, L"PLXK User Markers Type Stream", PLXK_KIND_ID},
                   {3, L"PLXK User Markers Data Stream", PLXK_KIND_WALLCLOCK},
                   {4, L"User Thread Info Stream", PLXK_KIND_THREAD}};
    for (const auto& s : streams) {
        if ((code = PLXK_create(m, s.id, s.name)) != 0) {
            LOGIT_A(c_levelTrace, "<qd5gen_Add_Marker_Data>PLXK_create(): error code=%d\n", static_cast<int>(code));
            return step(L"qd5gen_Add_Marker_Data", code);
        }
        code = PLXK_set_type(m, s.id, s.kind, 7, 6);
        if (s.id == 3) {
            code = PLXK_set_start_wallclock(m, 3, 0);
        }
        if (code != 0) {
            LOGIT_A(c_levelTrace, "<qd5gen_Add_Marker_Data>PLXK_set_type(): error code=%d\n", static_cast<int>(code));
            return step(L"qd5gen_Add_Marker_Data", code);
        }
    }
    uint32_t tag = 0;
    while (std::fread(&tag, 1, 4, file) == 4) {
        uint8_t body[160];
        // The file is a run of 4-byte tags, each followed by a body whose length depends on the
        // tag: 24 bytes for tag 2, 160 for tag 8 and 144 for tag 4. After another tag value no
        // body is read, and the next four bytes are taken as a tag.
        const size_t size = tag == 2 ? 24 : tag == 8 ? 160 : tag == 4 ? 144 : 0;
        if (size == 0) {
            continue;
        }
        // A body cut short by the end of the file ends the loop; the markers read so far are kept
        // and the streams are still completed.
        if (std::fread(body, 1, size, file) != size) {
            break;
        }
        // These readers copy through memcpy because body is a plain byte array with no alignment
        // promise. Offsets count from the start of the body, after the tag.
        auto u32 = [&body](size_t at) {
            uint32_t v;
            std::memcpy(&v, body + at, 4);
            return v;
        };
        auto u64 = [&body](size_t at) {
            uint64_t v;
            std::memcpy(&v, body + at, 8);
            return v;
        };
        if (tag == 2) {
            PLXK_add_wallclock_marker(m, 3, u64(16), u32(4), 0, static_cast<uint8_t>(u32(0)), u64(8));
        } else if (tag == 8) {
            // One byte longer than the 120 copied and zeroed first, so a name that fills its field
            // is still terminated. markerName does the same with 137 bytes for 136.
            char threadName[121]{};
            std::memcpy(threadName, body + 32, 120);
            PLXK_add_thread_marker(m, 4, u64(16), u64(8), threadName, u32(152), u64(24));
        } else {
            char markerName[137]{};
            std::memcpy(markerName, body + 8, 136);
            PLXK_add_id_marker(m, 2, u32(0), markerName);
        }
    }
    for (unsigned int id : {2u, 3u, 4u}) {
        PLXK_done(m, id);
    }
    // The marker handle works on the open trace, so it has to be closed before the trace itself.
    markers.reset();
    code = step(L"QDRW_close", QDRW_close(*open));
    *open = nullptr;
    return code;
}

// Same frame as appendStream, except that the data comes from MERGE_Sideband_Files, which gets the
// open handle and the stream number rather than the name of a finished file. The CPU count, skews
// and mask are only passed through to it.
uint32_t generateContextSwitchTrace(uint32_t cpus, const char* seed, const int64_t* skews, const uint8_t* mask,
                                    const std::wstring& trace, QDRW_HANDLE* open) {
    unsigned int code = step(L"QDRW_open for ctxswitch traces", QDRW_open(open, trace.c_str(), QDRW_MODE_APPEND));
    if (code != 0) {
        *open = nullptr;
        return code;
    }
    QDRW_HANDLE h = *open;
    // A reference into the shared state, so the number filled in by the next call stays available
    // after this function returns.
    uint32_t& stream = state().ctxswitchTraceStream;
    if ((code = step(L"DRW_get_number_data_streams", QDRW_get_number_data_streams(h, &stream))) != 0) {
        return code;
    }
    LOGIT_A(c_levelTrace, "%sAdding Context Switch Stream %u\n", c_prefix, stream);
    if ((code = step(L"qd5gen_Write_Stream", QDRW_writing_stream(h, stream))) != 0) {
        return code;
    }
    for (unsigned int section : {1u, 0u, 2u, 4u}) {
        if ((code = step(L"qd5gen_Write_Stream_Section", QDRW_writing_stream_section(h, stream, section))) != 0) {
            return code;
        }
    }
    log("Populating Context Switch Data Desc Info\n");
    singleField(h, stream, 0x202b, 40, L"Context Switch Trace");
    log("Populating Context Switch Data\n");
    if ((code = step(L"qd5gen_Add_Context_Switch_Data", MERGE_Sideband_Files(cpus, seed, skews, mask, stream, h))) != 0) {
        return code;
    }
    log("Populating Context Switch Stream Info\n");
    if ((code = step(L"qd5gen_Populate_Context_Switch_Stream_Info",
                     streamInfo(h, stream, 12, L"Context SWitch Data Stream"))) != 0) {
        return code;
    }
    static const char* const names[] = {"stream info", "data", "event", "data desc"};
    const unsigned int order[] = {4, 2, 0, 1};
    for (int i = 0; i < 4; ++i) {
        if ((code = step(L"qd5gen_Done_Stream_Section", QDRW_done_stream_section(h, stream, order[i]))) != 0) {
            return code;
        }
        LOGIT_A(c_levelTrace, "%sFinished ctxswitch %s section\n", c_prefix, names[i]);
    }
    if ((code = step(L"qd5gen_Done_Stream", QDRW_done_stream(h, stream))) != 0) {
        return code;
    }
    log("Finished ctxswitch stream section\n");
    code = step(L"QDRW_close for ctxswitch traces", QDRW_close(h));
    *open = nullptr;
    return code;
}

}  // namespace qd5gen
