// Trace-file library: the QDRW_* interface over the `.qd7` container. A
// written file is a sequence of chunks appended as the caller goes; a file
// opened for reading or appending is scanned into an index first.
#include "qdrw.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <cwchar>
#include <deque>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "kap_output_stream.h"
#include "qd7_container.h"
#include "utils/input_file.h"
#include "wide_text.h"

// Implements the C interface that writes, extends and reads a trace file through one handle. The
// calls that add content check the handle's state, encode their argument and append chunks at
// once, so the order of calls is the order in the file; QDRW_close adds the end chunk that a later
// scan requires. Opening for reading or appending first scans the file into the index. The read
// calls answer from that index and go back to the file for bulk data. Stream and section state is
// tracked in the handle, and a call out of order fails with a code.
struct qdrw_file {
    unsigned int mode = 0;
    std::FILE* file = nullptr;
    std::string path;
    qd7::ChunkWriter writer{nullptr};
    qd7::TraceIndex index;  // read and append modes: what the file held
    // Append mode: the offset where the old end chunk started. New chunks begin here, and an abort
    // cuts the file back to it.
    uint64_t appendBase = 0;

    struct WriteStream {
        bool open = false;
        uint32_t openSections = 0;
        // Bits stay set after a section closes, which is what stops it from being begun a second
        // time.
        uint32_t usedSections = 0;
    };
    // Stream number s sits at written[s - firstNewStream]. After opening a file with 3 streams for
    // appending, stream 4 is written[1].
    std::vector<WriteStream> written;  // streams of this session, from firstNewStream
    uint32_t firstNewStream = 0;
    uint32_t openGlobals = 0;  // bit n: global section n is open

    // -1 while no stream is selected for reading.
    int readingStream = -1;
    uint32_t readingSections = 0;
    // Owns the texts that returned stream infos point to, so those pointers last until the handle
    // is closed.
    std::deque<std::vector<uint8_t>> arena;

    bool writing() const { return mode != QDRW_MODE_READ; }
    uint32_t streamCount() const { return firstNewStream + static_cast<uint32_t>(written.size()); }
};

namespace {

using Handle = qdrw_file;

constexpr uint32_t c_userDefinedSize = 120;
// Also the largest data chunk QDRW_add_data_from_file writes: a 5 MiB file becomes chunks of 2, 2
// and 1 MiB.
constexpr size_t c_copyBlock = 2u << 20;
constexpr size_t c_enumBlock = 64u << 10;

// The calls below mostly drop the result of chunk() and ask here, so a failure the writer
// remembers also surfaces in later calls.
unsigned int result(const Handle& h) { return h.writer.ok() ? QDRW_OK : QDRW_E_WRITE; }

// Returns null for a null handle, read mode, a stream the opened file already held, and a stream
// already done. The pointer goes into the written vector, so it must not be kept across
// QDRW_writing_stream, which may reallocate it.
Handle::WriteStream* writableStream(Handle* h, unsigned int stream) {
    if (h == nullptr || !h->writing() || stream < h->firstNewStream || stream >= h->streamCount()) {
        return nullptr;
    }
    Handle::WriteStream& s = h->written[stream - h->firstNewStream];
    return s.open ? &s : nullptr;
}

// The stream must be open for writing and, when section >= 0, that section too.
unsigned int checkWritable(Handle* h, unsigned int stream, int section) {
    // The order of the tests decides which code the caller sees: null handle, then mode, then
    // stream, then section.
    if (h == nullptr) {
        return QDRW_E_NULL;
    }
    if (!h->writing()) {
        return QDRW_E_MODE;
    }
    Handle::WriteStream* s = writableStream(h, stream);
    if (s == nullptr) {
        return QDRW_E_STREAM;
    }
    if (section >= 0 && (s->openSections & (1u << section)) == 0) {
        return QDRW_E_STATE;
    }
    return QDRW_OK;
}

unsigned int checkGlobalWritable(Handle* h) {
    if (h == nullptr) {
        return QDRW_E_NULL;
    }
    return h->writing() ? QDRW_OK : QDRW_E_MODE;
}

// A null handle or a writing mode also gives null, so callers test the handle separately to report
// QDRW_E_NULL and treat the rest as QDRW_E_STREAM.
const qd7::StreamIndex* readableStream(Handle* h, unsigned int stream) {
    if (h == nullptr || h->mode != QDRW_MODE_READ || stream >= h->index.streams.size()) {
        return nullptr;
    }
    return &h->index.streams[stream];
}

// The record is encoded into a buffer first because the chunk header, which precedes the payload,
// carries its length.
unsigned int putRecord(Handle* h, uint32_t tag, uint32_t id, const qd7::Schema& schema, const void* record) {
    if (record == nullptr) {
        return QDRW_E_NULL;
    }
    std::string payload;
    qd7::encodeRecord(schema, record, payload);
    h->writer.chunk(tag, id, payload);
    return result(*h);
}

// The header is written at once so that later chunks follow it. On failure the file stays in
// h.file for QDRW_open to close.
unsigned int openForWrite(Handle& h, bool marker) {
    h.file = kap::openOutputStream(h.path, pwr::OutputCreation::Truncate, "wb", {false, 0644});
    if (h.file == nullptr) {
        return QDRW_E_OPEN;
    }
    h.writer = qd7::ChunkWriter(h.file);
    return h.writer.header(marker ? qd7::c_kindMarker : qd7::c_kindTrace) ? QDRW_OK : QDRW_E_WRITE;
}

unsigned int openExisting(Handle& h, bool append) {
    std::string reason;
    h.file = qd7::openRegular(h.path, append, reason);
    if (h.file == nullptr) {
        return QDRW_E_OPEN;
    }
    qd7::FileSource source(h.file);
    // The scan comes before any change to the file, so a file that fails it is left uncut.
    if (!qd7::scan(source, h.index, reason)) {
        return QDRW_E_FORMAT;
    }
    if (!append) {
        return QDRW_OK;
    }
    // New chunks take the place of the old end chunk. A 1000-byte file ending in an empty 16-byte
    // end chunk is cut to 984 bytes, and it lacks an end until QDRW_close or an abort writes one.
    h.appendBase = h.index.endOffset;
    h.firstNewStream = static_cast<uint32_t>(h.index.streams.size());
    // ftruncate works on the descriptor below the stdio buffer, hence the flush first. The fseek
    // after it sets the write position and is also what C requires between reading and writing on
    // one stream.
    std::fflush(h.file);
    if (::ftruncate(::fileno(h.file), static_cast<off_t>(h.appendBase)) != 0 ||
        std::fseek(h.file, static_cast<long>(h.appendBase), SEEK_SET) != 0) {
        return QDRW_E_WRITE;
    }
    h.writer = qd7::ChunkWriter(h.file);
    return QDRW_OK;
}

}  // namespace

extern "C" {

// On success the caller owns the handle and gives it back through QDRW_close or
// QDRW_abort_cleanup_and_close. Once the pointers have passed the null test, a failure leaves
// *handle null.
unsigned int QDRW_open(QDRW_HANDLE* handle, const wchar_t* path, unsigned int mode) {
    if (handle == nullptr || path == nullptr) {
        return QDRW_E_NULL;
    }
    *handle = nullptr;
    if (mode != QDRW_MODE_READ && mode != QDRW_MODE_APPEND && mode != QDRW_MODE_MARKER &&
        mode != QDRW_MODE_CREATE) {
        return QDRW_E_INVALID;
    }
    std::unique_ptr<Handle> h(new (std::nothrow) Handle);
    if (!h) {
        return QDRW_E_NOMEM;
    }
    h->mode = mode;
    if (!qdrw::toUtf8(path, h->path) || h->path.empty()) {
        return QDRW_E_INVALID;
    }
    unsigned int rc;
    if (mode == QDRW_MODE_CREATE || mode == QDRW_MODE_MARKER) {
        rc = openForWrite(*h, mode == QDRW_MODE_MARKER);
    } else {
        rc = openExisting(*h, mode == QDRW_MODE_APPEND);
    }
    // The handle's destructor does not close the FILE, so it is closed by hand here while
    // unique_ptr frees the handle.
    if (rc != QDRW_OK) {
        if (h->file != nullptr) {
            std::fclose(h->file);
        }
        return rc;
    }
    *handle = h.release();
    return QDRW_OK;
}

// The handle is freed whatever code is returned, so it must not be used again even after an error.
unsigned int QDRW_close(QDRW_HANDLE handle) {
    if (handle == nullptr) {
        return QDRW_E_NULL;
    }
    std::unique_ptr<Handle> h(handle);
    unsigned int rc = QDRW_OK;
    if (h->writing()) {
        h->writer.chunk(qd7::TagEnd, 0, nullptr, 0);
        rc = result(*h);
    }
    // fclose stands first in the condition so that it runs in every mode. Its failure counts when
    // writing, as buffered bytes may reach the file just then, but it does not replace an earlier
    // error.
    if (std::fclose(h->file) != 0 && rc == QDRW_OK && h->writing()) {
        rc = QDRW_E_WRITE;
    }
    return rc;
}

// Undoes the session according to mode: an appended file gets its old end back, a created one is
// deleted, and one opened for reading is merely closed. A null handle is accepted.
unsigned int QDRW_abort_cleanup_and_close(QDRW_HANDLE handle) {
    if (handle == nullptr) {
        return QDRW_OK;
    }
    std::unique_ptr<Handle> h(handle);
    if (h->mode == QDRW_MODE_APPEND) {
        // Give the file back as it was: drop the new chunks, restore the end.
        std::fflush(h->file);
        if (::ftruncate(::fileno(h->file), static_cast<off_t>(h->appendBase)) == 0 &&
            std::fseek(h->file, static_cast<long>(h->appendBase), SEEK_SET) == 0) {
            // A fresh writer is used so that a failure remembered by the handle's own writer has
            // no bearing on restoring the end chunk.
            qd7::ChunkWriter(h->file).chunk(qd7::TagEnd, 0, nullptr, 0);
        }
        std::fclose(h->file);
        return QDRW_OK;
    }
    std::fclose(h->file);
    // The path is removed in create and marker modes, where the file was this session's output; a
    // file opened for reading must stay.
    if (h->mode != QDRW_MODE_READ) {
        ::unlink(h->path.c_str());
    }
    return QDRW_OK;
}

// The texts are literals, so the caller must not free them. An unknown code still sets a text but
// returns QDRW_E_INVALID.
unsigned int QDRW_error_string(unsigned int code, const wchar_t** text) {
    if (text == nullptr) {
        return QDRW_E_NULL;
    }
    switch (code) {
    case QDRW_OK: *text = L"success"; break;
    case QDRW_E_INVALID: *text = L"invalid argument"; break;
    case QDRW_E_NOMEM: *text = L"out of memory"; break;
    case QDRW_E_NULL: *text = L"null handle or pointer"; break;
    case QDRW_E_OPEN: *text = L"the file cannot be opened"; break;
    case QDRW_E_NO_SECTION: *text = L"no such section"; break;
    case QDRW_E_NEED_BUFFER: *text = L"a buffer is needed"; break;
    case QDRW_E_WRITE: *text = L"the file could not be written"; break;
    case QDRW_E_FORMAT: *text = L"not a .qd7 file, or a damaged one"; break;
    case QDRW_E_STATE: *text = L"operation out of order"; break;
    case QDRW_E_STREAM: *text = L"no such stream"; break;
    case QDRW_E_MODE: *text = L"not allowed in this open mode"; break;
    case QDRW_E_READ: *text = L"the file could not be read"; break;
    default: *text = L"unknown error"; return QDRW_E_INVALID;
    }
    return QDRW_OK;
}

// Meant to be called twice: with a null buffer it stores the needed count and returns
// QDRW_E_NEED_BUFFER, then with a buffer it converts. Counts are in wide characters and include
// the terminator, so "abc" needs 4.
unsigned int QDRW_convert_utf8_to_wcs(const char* utf8, wchar_t* buffer, unsigned int* count) {
    if (utf8 == nullptr || count == nullptr) {
        return QDRW_E_NULL;
    }
    const std::wstring wide = qdrw::fromUtf8(utf8);
    if (buffer == nullptr) {
        *count = static_cast<unsigned int>(wide.size() + 1);
        return QDRW_E_NEED_BUFFER;
    }
    // Too small a buffer is left untouched, and so is *count.
    if (*count < wide.size() + 1) {
        return QDRW_E_INVALID;
    }
    std::wmemcpy(buffer, wide.c_str(), wide.size() + 1);
    return QDRW_OK;
}

// Several global sections may be open together, and one that is done may be begun again, unlike a
// stream section. The section number is a bit position in a 32-bit mask, which is why the range
// test precedes the shift.
unsigned int QDRW_writing_section(QDRW_HANDLE h, unsigned int section) {
    if (unsigned int rc = checkGlobalWritable(h)) {
        return rc;
    }
    if (section >= QDRW_NUM_GLOBAL_SECTIONS) {
        return QDRW_E_INVALID;
    }
    if ((h->openGlobals & (1u << section)) != 0) {
        return QDRW_E_STATE;
    }
    h->openGlobals |= 1u << section;
    h->writer.chunk(qd7::TagSectionBegin, section, nullptr, 0);
    return result(*h);
}

unsigned int QDRW_done_section(QDRW_HANDLE h, unsigned int section) {
    if (unsigned int rc = checkGlobalWritable(h)) {
        return rc;
    }
    if (section >= QDRW_NUM_GLOBAL_SECTIONS || (h->openGlobals & (1u << section)) == 0) {
        return QDRW_E_STATE;
    }
    h->openGlobals &= ~(1u << section);
    h->writer.chunk(qd7::TagSectionEnd, section, nullptr, 0);
    return result(*h);
}

// Calling this for an open stream does nothing, so callers may repeat it before each write. A
// finished stream cannot be reopened: its number is below streamCount() and fails the next test.
unsigned int QDRW_writing_stream(QDRW_HANDLE h, unsigned int stream) {
    if (unsigned int rc = checkGlobalWritable(h)) {
        return rc;
    }
    if (writableStream(h, stream) != nullptr) {
        return QDRW_OK;  // the stream is already open: writing goes on
    }
    if (stream != h->streamCount()) {
        return QDRW_E_STREAM;  // streams are numbered in creation order
    }
    // The entry makes the stream count grow by one, so the next new stream must use the following
    // number.
    h->written.push_back({true, 0, 0});
    h->writer.chunk(qd7::TagStreamBegin, stream, nullptr, 0);
    return result(*h);
}

// Serves both directions: in read mode it drops the current selection, in writing modes it closes
// the stream.
unsigned int QDRW_done_stream(QDRW_HANDLE h, unsigned int stream) {
    if (h == nullptr) {
        return QDRW_E_NULL;
    }
    if (!h->writing()) {
        if (h->readingStream != static_cast<int>(stream)) {
            return QDRW_E_STATE;
        }
        h->readingStream = -1;
        h->readingSections = 0;
        return QDRW_OK;
    }
    Handle::WriteStream* s = writableStream(h, stream);
    if (s == nullptr) {
        return QDRW_E_STREAM;
    }
    // Sections the caller left open get their end chunks here, before the stream's own end chunk.
    for (uint32_t sec = 0; sec < QDRW_NUM_STREAM_SECTIONS; ++sec) {
        if (s->openSections & (1u << sec)) {
            h->writer.chunk(qd7::TagStreamSectionEnd, stream, &sec, 4);
        }
    }
    *s = {false, 0, s->usedSections};
    h->writer.chunk(qd7::TagStreamEnd, stream, nullptr, 0);
    return result(*h);
}

// Passes -1 to checkWritable since the stream must be open but the section is not yet.
unsigned int QDRW_writing_stream_section(QDRW_HANDLE h, unsigned int stream, unsigned int section) {
    if (unsigned int rc = checkWritable(h, stream, -1)) {
        return rc;
    }
    if (section >= QDRW_NUM_STREAM_SECTIONS) {
        return QDRW_E_INVALID;
    }
    Handle::WriteStream* s = writableStream(h, stream);
    if (s->usedSections & (1u << section)) {
        return QDRW_E_STATE;  // each section is written once
    }
    s->usedSections |= 1u << section;
    s->openSections |= 1u << section;
    const uint32_t sec = section;
    h->writer.chunk(qd7::TagStreamSectionBegin, stream, &sec, 4);
    return result(*h);
}

unsigned int QDRW_done_stream_section(QDRW_HANDLE h, unsigned int stream, unsigned int section) {
    if (h == nullptr) {
        return QDRW_E_NULL;
    }
    if (section >= QDRW_NUM_STREAM_SECTIONS) {
        return QDRW_E_INVALID;
    }
    // In read mode nothing is written; the section's bit is cleared if this stream is the selected
    // one and the section was being read.
    if (!h->writing()) {
        if (h->readingStream != static_cast<int>(stream) || (h->readingSections & (1u << section)) == 0) {
            return QDRW_E_STATE;
        }
        h->readingSections &= ~(1u << section);
        return QDRW_OK;
    }
    if (unsigned int rc = checkWritable(h, stream, static_cast<int>(section))) {
        return rc;
    }
    // checkWritable has just found the stream open, so the pointer cannot be null.
    writableStream(h, stream)->openSections &= ~(1u << section);
    const uint32_t sec = section;
    h->writer.chunk(qd7::TagStreamSectionEnd, stream, &sec, 4);
    return result(*h);
}

// When appending, the count covers old and new streams: 3 in the file and 2 begun since gives 5.
unsigned int QDRW_get_number_data_streams(QDRW_HANDLE h, unsigned int* count) {
    if (h == nullptr || count == nullptr) {
        return QDRW_E_NULL;
    }
    *count = h->writing() ? h->streamCount() : static_cast<unsigned int>(h->index.streams.size());
    return QDRW_OK;
}

// The descriptor section must be open. A null entry is caught in putRecord, after the state
// checks.
unsigned int QDRW_add_data_descriptor_entry(QDRW_HANDLE h, unsigned int stream, const QDRW_DATA_DESC_ENTRY* entry) {
    if (unsigned int rc = checkWritable(h, stream, QDRW_STREAM_SECTION_DESCRIPTORS)) {
        return rc;
    }
    return putRecord(h, qd7::TagDescriptor, stream, qd7::descriptorSchema(), entry);
}

// All entries go into one chunk, the count first and the encoded records after it. The section
// number is tested for range and not for being open; count 0 with null entries writes a bare zero
// count.
unsigned int QDRW_add_global_section_descriptor(QDRW_HANDLE h, unsigned int section,
                                                const QDRW_DATA_DESC_ENTRY* entries, unsigned int count) {
    if (unsigned int rc = checkGlobalWritable(h)) {
        return rc;
    }
    if (section >= QDRW_NUM_GLOBAL_SECTIONS || (entries == nullptr && count > 0)) {
        return QDRW_E_INVALID;
    }
    std::string payload(reinterpret_cast<const char*>(&count), 4);
    for (unsigned int i = 0; i < count; ++i) {
        qd7::encodeRecord(qd7::descriptorSchema(), &entries[i], payload);
    }
    h->writer.chunk(qd7::TagGlobalDescriptors, section, payload);
    return result(*h);
}

// Each call with bytes adds one chunk. Calls need not end on record boundaries, because
// QDRW_enumerate_data joins the pieces again. Zero bytes succeeds without a chunk, even with null
// data.
unsigned int QDRW_add_data(QDRW_HANDLE h, unsigned int stream, unsigned int bytes, const void* data) {
    if (unsigned int rc = checkWritable(h, stream, QDRW_STREAM_SECTION_DATA)) {
        return rc;
    }
    if (bytes == 0) {
        return QDRW_OK;
    }
    if (data == nullptr) {
        return QDRW_E_NULL;
    }
    h->writer.chunk(qd7::TagData, stream, data, bytes);
    return result(*h);
}

// Copies block by block, so the file is not held in memory whole. Chunks written before a failure
// stay in the trace.
unsigned int QDRW_add_data_from_file(QDRW_HANDLE h, unsigned int stream, const wchar_t* path) {
    if (unsigned int rc = checkWritable(h, stream, QDRW_STREAM_SECTION_DATA)) {
        return rc;
    }
    std::string name;
    if (path == nullptr || !qdrw::toUtf8(path, name)) {
        return QDRW_E_INVALID;
    }
    std::FILE* in = pwr::openInputStream(name);
    if (in == nullptr) {
        return QDRW_E_OPEN;
    }
    std::vector<char> block(c_copyBlock);
    unsigned int rc = QDRW_OK;
    size_t n;
    while ((n = std::fread(block.data(), 1, block.size(), in)) > 0) {
        if (!h->writer.chunk(qd7::TagData, stream, block.data(), n)) {
            rc = QDRW_E_WRITE;
            break;
        }
    }
    // fread returns 0 both at the end and on an error, so ferror tells them apart.
    if (rc == QDRW_OK && std::ferror(in)) {
        rc = QDRW_E_READ;
    }
    std::fclose(in);
    return rc;
}

// The whole file is gathered in memory because the events form a single chunk and its length comes
// before the payload. The count must be one those bytes can hold, as scan fails otherwise. An open
// stream is enough; no section is needed.
unsigned int QDRW_add_events_from_file(QDRW_HANDLE h, unsigned int stream, const wchar_t* path, unsigned int count) {
    if (unsigned int rc = checkWritable(h, stream, -1)) {
        return rc;
    }
    std::string name;
    if (path == nullptr || !qdrw::toUtf8(path, name)) {
        return QDRW_E_INVALID;
    }
    std::FILE* in = pwr::openInputStream(name);
    if (in == nullptr) {
        return QDRW_E_OPEN;
    }
    std::string payload(reinterpret_cast<const char*>(&count), 4);
    char block[8192];
    size_t n;
    while ((n = std::fread(block, 1, sizeof block, in)) > 0) {
        payload.append(block, n);
    }
    // The error flag is read before fclose, which ends the stream's life. On a read error no
    // events chunk is written.
    const bool failed = std::ferror(in) != 0;
    std::fclose(in);
    if (failed) {
        return QDRW_E_READ;
    }
    h->writer.chunk(qd7::TagEvents, stream, payload);
    return result(*h);
}

unsigned int QDRW_add_module(QDRW_HANDLE h, const QDRW_MODULE* module) {
    if (unsigned int rc = checkGlobalWritable(h)) {
        return rc;
    }
    return putRecord(h, qd7::TagModule, 0, qd7::moduleSchema(), module);
}

// Exactly 48 bytes are read from the untyped pointer, the size in auxiliarySchema.
unsigned int QDRW_add_auxiliary_data(QDRW_HANDLE h, const void* record48) {
    if (unsigned int rc = checkGlobalWritable(h)) {
        return rc;
    }
    return putRecord(h, qd7::TagAuxiliary, 0, qd7::auxiliarySchema(), record48);
}

// Encodes the whole tree below the system record, so its nodes, cpus and nested arrays must be
// valid during the call and are not needed after it.
unsigned int QDRW_set_system(QDRW_HANDLE h, const QDRW_SYSTEM* system) {
    if (unsigned int rc = checkGlobalWritable(h)) {
        return rc;
    }
    return putRecord(h, qd7::TagSystem, 0, qd7::systemSchema(), system);
}

unsigned int QDRW_set_host(QDRW_HANDLE h, const QDRW_HOST* host) {
    if (unsigned int rc = checkGlobalWritable(h)) {
        return rc;
    }
    return putRecord(h, qd7::TagHost, 0, qd7::hostSchema(), host);
}

// All records share one chunk behind their count; null records are accepted when count is 0.
unsigned int QDRW_set_os(QDRW_HANDLE h, unsigned int count, const QDRW_OS* records) {
    if (unsigned int rc = checkGlobalWritable(h)) {
        return rc;
    }
    if (records == nullptr && count > 0) {
        return QDRW_E_NULL;
    }
    std::string payload(reinterpret_cast<const char*>(&count), 4);
    for (unsigned int i = 0; i < count; ++i) {
        qd7::encodeRecord(qd7::osSchema(), &records[i], payload);
    }
    h->writer.chunk(qd7::TagOs, 0, payload);
    return result(*h);
}

// Reads exactly 32 bytes from the caller's pointer, which is stored without following any
// pointers.
unsigned int QDRW_set_application(QDRW_HANDLE h, const void* record32) {
    if (unsigned int rc = checkGlobalWritable(h)) {
        return rc;
    }
    return putRecord(h, qd7::TagApplication, 0, qd7::applicationSchema(), record32);
}

// Reads exactly 16 bytes, stored as they are.
unsigned int QDRW_set_version_info(QDRW_HANDLE h, const void* record16) {
    if (unsigned int rc = checkGlobalWritable(h)) {
        return rc;
    }
    return putRecord(h, qd7::TagVersion, 0, qd7::versionSchema(), record16);
}

// Changes the caller's struct and nothing in the file, so it has to come before QDRW_set_system,
// which copies the nodes.
unsigned int QDRW_set_platform_type(QDRW_NODE* node, unsigned int platform_type) {
    if (node == nullptr) {
        return QDRW_E_NULL;
    }
    node->platform_type = platform_type;
    return QDRW_OK;
}

// The stream must be open, but no section has to be.
unsigned int QDRW_set_stream_info(QDRW_HANDLE h, unsigned int stream, const QDRW_STREAM_INFO* info) {
    if (unsigned int rc = checkWritable(h, stream, -1)) {
        return rc;
    }
    return putRecord(h, qd7::TagStreamInfo, stream, qd7::streamInfoSchema(), info);
}

unsigned int QDRW_set_uncore_info(QDRW_HANDLE h, unsigned int stream, unsigned int read_timer_ms,
                                  unsigned int multiplexing_factor) {
    if (unsigned int rc = checkWritable(h, stream, -1)) {
        return rc;
    }
    // Stored as 8 bytes, the read timer first and then the factor.
    const uint32_t payload[2] = {read_timer_ms, multiplexing_factor};
    h->writer.chunk(qd7::TagUncoreInfo, stream, payload, sizeof payload);
    return result(*h);
}

unsigned int QDRW_set_lbr_info(QDRW_HANDLE h, unsigned int stream, unsigned int kind) {
    if (unsigned int rc = checkWritable(h, stream, -1)) {
        return rc;
    }
    const uint32_t payload = kind;
    h->writer.chunk(qd7::TagLbrInfo, stream, &payload, 4);
    return result(*h);
}

unsigned int QDRW_set_lbr_filter_info(QDRW_HANDLE h, unsigned int stream, uint64_t filter) {
    if (unsigned int rc = checkWritable(h, stream, -1)) {
        return rc;
    }
    h->writer.chunk(qd7::TagLbrFilter, stream, &filter, sizeof filter);
    return result(*h);
}

unsigned int QDRW_set_user_info(QDRW_HANDLE h, unsigned int stream, const QDRW_USER_INFO* info) {
    if (unsigned int rc = checkWritable(h, stream, -1)) {
        return rc;
    }
    return putRecord(h, qd7::TagUserInfo, stream, qd7::userInfoSchema(), info);
}

// Needs its section open and exactly 120 bytes; other sizes are refused, not padded or cut.
unsigned int QDRW_set_user_defined_stream(QDRW_HANDLE h, unsigned int stream, unsigned int size, const void* data) {
    if (unsigned int rc = checkWritable(h, stream, QDRW_STREAM_SECTION_USER_DEFINED)) {
        return rc;
    }
    if (size != c_userDefinedSize) {
        return QDRW_E_INVALID;
    }
    if (data == nullptr) {
        return QDRW_E_NULL;
    }
    h->writer.chunk(qd7::TagUserDefined, stream, data, size);
    return result(*h);
}

// Works without QDRW_reading_stream, as it answers straight from the index.
unsigned int QDRW_get_user_defined_stream(QDRW_HANDLE h, unsigned int stream, unsigned int size, void* data,
                                          unsigned int* returned) {
    const qd7::StreamIndex* s = readableStream(h, stream);
    if (h == nullptr || data == nullptr) {
        return QDRW_E_NULL;
    }
    if (s == nullptr) {
        return QDRW_E_STREAM;
    }
    if (s->userDefined.empty()) {
        return QDRW_E_NO_SECTION;
    }
    // Copies what fits and zeroes the rest of the buffer. With 120 bytes stored, a size of 200
    // gives 120 bytes and 80 zeros and returns 120; a size of 64 gives the first 64.
    const size_t n = std::min<size_t>(size, s->userDefined.size());
    std::memset(data, 0, size);
    std::memcpy(data, s->userDefined.data(), n);
    if (returned != nullptr) {
        *returned = static_cast<unsigned int>(n);
    }
    return QDRW_OK;
}

// One stream is selected at a time. Selecting another, or the same one again, forgets the sections
// being read.
unsigned int QDRW_reading_stream(QDRW_HANDLE h, unsigned int stream) {
    if (h == nullptr) {
        return QDRW_E_NULL;
    }
    if (h->mode != QDRW_MODE_READ) {
        return QDRW_E_MODE;
    }
    if (readableStream(h, stream) == nullptr) {
        return QDRW_E_STREAM;
    }
    h->readingStream = static_cast<int>(stream);
    h->readingSections = 0;
    return QDRW_OK;
}

// Needs QDRW_reading_stream for the same stream first. A section number out of range is reported
// like one the stream lacks.
unsigned int QDRW_reading_stream_section(QDRW_HANDLE h, unsigned int stream, unsigned int section) {
    const qd7::StreamIndex* s = readableStream(h, stream);
    if (h == nullptr) {
        return QDRW_E_NULL;
    }
    if (s == nullptr) {
        return QDRW_E_STREAM;
    }
    if (h->readingStream != static_cast<int>(stream)) {
        return QDRW_E_STATE;
    }
    if (section >= QDRW_NUM_STREAM_SECTIONS || (s->sections & (1u << section)) == 0) {
        return QDRW_E_NO_SECTION;
    }
    h->readingSections |= 1u << section;
    return QDRW_OK;
}

// The text pointers in the result belong to the handle and stay valid until it is closed. Each
// successful call adds new storage to the arena.
unsigned int QDRW_get_stream_info(QDRW_HANDLE h, unsigned int stream, unsigned int size, QDRW_STREAM_INFO* info,
                                  unsigned int* returned) {
    const qd7::StreamIndex* s = readableStream(h, stream);
    if (h == nullptr || info == nullptr) {
        return QDRW_E_NULL;
    }
    if (s == nullptr) {
        return QDRW_E_STREAM;
    }
    if (size < sizeof(QDRW_STREAM_INFO)) {
        return QDRW_E_INVALID;
    }
    if (!s->info) {
        return QDRW_E_NO_SECTION;
    }
    // The struct is copied out, while its texts remain in the arena.
    std::memcpy(info, qd7::materialise(*s->info, h->arena), sizeof(QDRW_STREAM_INFO));
    if (returned != nullptr) {
        *returned = sizeof(QDRW_STREAM_INFO);
    }
    return QDRW_OK;
}

// Feeds the stream's data to the callback in blocks of whole records, joining chunks so that a
// record split between two arrives in one piece. The callback returns 0 to stop early, which still
// counts as success. Block memory is reused, so the callback must not keep the pointer.
unsigned int QDRW_enumerate_data(QDRW_HANDLE h, unsigned int stream, const QDRW_ENUM_HOLDER* holder, void* context,
                                 int n) {
    const qd7::StreamIndex* s = readableStream(h, stream);
    if (h == nullptr || holder == nullptr || holder->callback == nullptr) {
        return QDRW_E_NULL;
    }
    if (s == nullptr) {
        return QDRW_E_STREAM;
    }
    const size_t recordSize = s->recordSize();
    size_t blockBytes = c_enumBlock;
    // With 48-byte records, 65536 / 48 gives 1365 records or 65520 bytes; n = 100 lowers that to
    // 4800. A record larger than 64 KiB still gets a block of one. Without a known record size,
    // raw 64 KiB blocks are used.
    if (recordSize > 0) {
        // A caller's n only makes blocks smaller: the block is reserved at once,
        // so its size must not follow a count the caller chose.
        const size_t fit = std::max<size_t>(1, c_enumBlock / recordSize);
        const size_t records = n > 0 ? std::min(static_cast<size_t>(n), fit) : fit;
        blockBytes = records * recordSize;
    }
    qd7::FileSource source(h->file);
    std::vector<uint8_t> block;
    block.reserve(blockBytes);
    // Passes the first bytes of the block on and removes them, so the rest moves to the front. The
    // record count is 0 when the size is unknown or the bytes are less than one record.
    auto deliver = [&](size_t bytes) {
        const unsigned int count = recordSize > 0 ? static_cast<unsigned int>(bytes / recordSize) : 0;
        const unsigned int go = holder->callback(block.data(), static_cast<unsigned int>(bytes), count, context);
        block.erase(block.begin(), block.begin() + static_cast<long>(bytes));
        return go != 0;
    };
    for (const qd7::Extent& e : s->data) {
        // The block is below blockBytes at each pass, since a full one is delivered at once, so
        // take is at least 1 and the loop advances. Leftovers carry over: with 48-byte blocks,
        // extents of 100 and 44 bytes give three, the last made of 4 + 44 bytes.
        uint64_t done = 0;
        while (done < e.length) {
            const size_t take = static_cast<size_t>(std::min<uint64_t>(e.length - done, blockBytes - block.size()));
            const size_t at = block.size();
            block.resize(at + take);
            // On a failed read, the bytes gathered since the last delivery are dropped.
            if (!source.read(e.offset + done, block.data() + at, take)) {
                return QDRW_E_READ;
            }
            done += take;
            if (block.size() == blockBytes && !deliver(blockBytes)) {
                return QDRW_OK;
            }
        }
    }
    // Whole records go first and any remainder separately: 100 bytes of 48-byte records give 96
    // bytes with count 2, then 4 bytes with count 0.
    if (!block.empty()) {
        // A trailing part of a record is delivered as it stands.
        const size_t whole = recordSize > 0 ? block.size() / recordSize * recordSize : block.size();
        if (whole > 0 && !deliver(whole)) {
            return QDRW_OK;
        }
        // The callback's answer is ignored here because nothing is left to send.
        if (!block.empty()) {
            deliver(block.size());
        }
    }
    return QDRW_OK;
}

}  // extern "C"
