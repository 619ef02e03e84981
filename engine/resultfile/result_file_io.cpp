#include "resultfile/result_file_io.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <list>
#include <memory>

#include "base/log.h"
#include "base/log_mute.h"
#include "base/temp_paths.h"
#include "buffer/backing_store.h"
#include "buffer/file_extent_store.h"
#include "buffer/hx_buffer.h"
#include "driver/byte_order.h"
#include "driver/driver_record.h"
#include "environment/plugin_environment.h"
#include "resultfile/metadata_section.h"
#include "resultfile/record_census.h"
#include "resultfile/section_layout.h"
#include "resultfile/section_reader.h"
#include "resultfile/temp_section.h"
#include "system/metadata.h"
#include "system/platform_metadata.h"
#include "system/system_metadata.h"
#include "system/top_tree.h"
#include "utils/file_utils.h"
#include "utils/serializer.h"

namespace pwr {

namespace {

constexpr const char* c_resultFileTag = "hxa2resultfile";
// Window of each lane's store; the stores spill what their windows cannot hold.
constexpr unsigned long c_storeWindow = 1048576;
// Window of a store that reads a section in place: small enough to stay in the
// processor's cache between the read into it and the walk over its records.
constexpr unsigned long c_readWindow = 256 << 10;
constexpr uint64_t c_readWindowBudget = 64 << 20;
constexpr uint64_t c_smallestReadWindow = 16 << 10;
// A section read in place keeps at most one file range per this many bytes (and at least c_minExtents).
constexpr uint64_t c_bytesPerExtent = 4096;
constexpr uint64_t c_minExtents = 4096;

struct FileCloser {
    void operator()(FILE* f) const { fclose(f); }
};
using FilePtr = std::unique_ptr<FILE, FileCloser>;

std::string errorText(int errnum) {
    char text[256] = {};
    pw_strerror(errnum, text, sizeof(text));
    return text;
}

int write_metadata_section_i(const std::vector<const Metadata*>& records, FILE* file) {
    Serializer s;
    for (const Metadata* m : records) {
        m->serialize(s);
    }
    CollectionDescriptor d;
    d.byteCount = s.size();
    d.sortingLevel = SORTING_GLOBAL;
    if (writeCollectionDescriptor(file, d) != 0) {
        PW_LOGS(PW_LOG_WARNING) << "ERROR writing descriptor for metadata info to output file" << ": errnum=" << errno
                                << ": " << errorText(errno) << std::endl;
        return -1;
    }
    if (s.size() > 0 && fwrite(s.get_buffer().data(), 1, s.size(), file) != s.size()) {
        PW_LOGS(PW_LOG_WARNING) << "ERROR writing serialized metadata info to output file" << ": errnum=" << errno
                                << ": " << errorText(errno) << std::endl;
        return -1;
    }
    return 0;
}

// What a damaged file lost, gathered while it is read and told once at its end.
class ReadLosses {
public:
    void add(std::string item) { m_items.push_back(std::move(item)); }
    bool empty() const { return m_items.empty(); }
    std::string text() const {
        std::string all;
        for (const std::string& item : m_items) {
            all += (all.empty() ? "" : "; ") + item;
        }
        return all;
    }

private:
    std::vector<std::string> m_items;
};

std::string sectionName(unsigned number) {
    const char* kind = number == 1 ? "system metadata" : number == 2 ? "plug-in metadata" : "collector data";
    return "section " + std::to_string(number) + " (" + kind + ")";
}

bool sortingUsable_i(const CollectionDescriptor& d, const char* what) {
    if (d.sortingLevel == SORTING_NONE) {
        PW_LOG(PW_LOG_FATAL, "FATAL: %s doesn't meet MIN sorting requirements. Min required = %d, actual = %d\n", what,
               1, 0);
        return false;
    }
    if (d.sortingLevel > SORTING_GLOBAL) {
        PW_LOG(PW_LOG_FATAL, "FATAL: invalid sorting description %d\n", d.sortingLevel);
        return false;
    }
    return true;
}

// The warning that ends every failed read of a metadata section, with the system's
// error of the step that failed (0 when no system call failed); -1.
int metadataNotRead_i(int errnum) {
    PW_LOGS(PW_LOG_WARNING) << "ERROR reading metadata section" << ": errnum=" << errnum << ": " << errorText(errnum)
                            << std::endl;
    return -1;
}

// 1, 0 when the file ends before the section (a cut file: every result file holds both
// metadata sections; the reason in `why`), or -1 after the warnings of the failure.
int read_metadata_i(std::vector<std::unique_ptr<Metadata>>& out, SectionReader& reader, unsigned version,
                    unsigned number, const MetadataSectionWalk& walk, ReadLosses& losses, std::string& why) {
    const off_t at = reader.tell();
    CollectionDescriptor d;
    // A payload that the end of the file cuts fails when it is read.
    uint64_t present = 0;
    const int got = reader.readDescriptor(d, &present);
    if (got < 0) {
        PW_LOGS(PW_LOG_WARNING) << reader.error() << std::endl;
        return metadataNotRead_i(reader.errorNumber());
    }
    if (got == 0) {
        const uint64_t left = at < 0 || static_cast<uint64_t>(at) > reader.fileSize() ? 0 : reader.fileSize() - at;
        why = "the file ends before " + sectionName(number) +
              (left > 0 ? " (" + std::to_string(left) + " bytes of its descriptor are all it holds)" : "") +
              ": it was cut";
        return 0;
    }
    if (!sortingUsable_i(d, "metadata")) {
        return metadataNotRead_i(0);
    }
    MetadataSectionResult result;
    if (decodeMetadataSection(reader, d.byteCount, version, walk, out, result) != 0) {
        return metadataNotRead_i(reader.errorNumber());
    }
    if (result.unreadBytes > 0) {
        losses.add(std::to_string(result.unreadBytes) + " bytes of " + sectionName(number) + " could not be read");
    }
    return 1;
}

// The logical-processor numbers of the system's CPU topology, as a lookup by number; empty when it has none.
std::vector<uint8_t> knownCpus_i(const SystemMetadata& system) {
    std::vector<uint8_t> known;
    const CPUMetadata* cpu = system.getCPUMetadata();
    if (cpu == nullptr) {
        return known;
    }
    std::list<TNode*> threads;
    cpu->getCPUTopology().getAllThreads(threads);
    for (const TNode* t : threads) {
        const int id = t->getID();
        if (id >= 0 && static_cast<unsigned>(id) < HXBuffer::c_maxLanes) {
            known.resize(std::max<size_t>(known.size(), static_cast<size_t>(id) + 1), 0);
            known[static_cast<size_t>(id)] = 1;
        }
    }
    return known;
}

// True when the section of `count` bytes at the reader decodes whole as metadata records:
// a copy of a metadata section where collector data belongs. The reader returns to the payload.
// Collector data whose first time stamp looks like a type tag is tried too, so the try is silent.
bool holdsMetadata_i(SectionReader& reader, uint64_t count, unsigned version) {
    constexpr size_t c_largestMetadataCopy = 16 << 20;
    const off_t payload = reader.tell();
    std::vector<uint8_t> tag;
    if (count < 4 || reader.readPayload(4, tag) != 0 || !reader.seek(payload)) {
        reader.seek(payload);
        return false;
    }
    // A record's time stamp opens a collector section; a metadata record's small type tag opens a metadata one.
    if ((tag[0] | tag[1] << 8 | tag[2] << 16 | static_cast<uint32_t>(tag[3]) << 24) > METADATA_COLLECTOR) {
        return false;
    }
    MetadataSectionWalk walk;
    walk.maxWindowBytes = c_largestMetadataCopy;
    std::vector<std::unique_ptr<Metadata>> records;
    MetadataSectionResult result;
    const ScopedLogMute mute;
    const bool decoded = decodeMetadataSection(reader, count, version, walk, records, result) == 0;
    reader.seek(payload);
    return decoded && result.unreadBytes == 0 && !records.empty();
}

// Where a collector section's payload lies and how many records it holds.
struct SectionSpan {
    unsigned number;
    off_t payload;
    uint64_t bytes;
    uint64_t records;
};

// What reading the collector sections of a file kept, so far.
struct CollectorReading {
    std::vector<SectionSpan> sections;
    uint64_t keptRecords = 0;
    // Of those, the records inside the collection's time window (all of them when the
    // window is impossible: post-processing refuses such a file with its own reason).
    uint64_t recordsInWindow = 0;
    // The file, for the sections read in place; null when it cannot be shared.
    std::shared_ptr<const FileExtentStore::File> file;
    // Taken only for a caller that asks for it: the other readers do not pay for it per record.
    RecordCensus* census = nullptr;
};

// True when the `count` bytes at `a` and at `b` are equal. The reader is left anywhere.
bool sameBytes_i(SectionReader& reader, off_t a, off_t b, uint64_t count) {
    constexpr uint64_t c_piece = 1 << 16;
    std::vector<uint8_t> first;
    std::vector<uint8_t> second;
    for (uint64_t done = 0; done < count; done += c_piece) {
        const uint64_t n = std::min(c_piece, count - done);
        if (!reader.seek(a + static_cast<off_t>(done)) || reader.readPayload(n, first) != 0 ||
            !reader.seek(b + static_cast<off_t>(done)) || reader.readPayload(n, second) != 0 || first != second) {
            return false;
        }
    }
    return true;
}

// The earlier section whose payload the `count` bytes at `payload` repeat byte for byte, or
// null. Only sections of the same size are compared, so a file without repeats reads nothing
// twice. The reader returns to the payload.
const SectionSpan* repeatedSection_i(SectionReader& reader, const std::vector<SectionSpan>& earlier, off_t payload,
                                     uint64_t count) {
    const SectionSpan* repeated = nullptr;
    for (const SectionSpan& span : earlier) {
        if (count > 0 && span.bytes == count && sameBytes_i(reader, span.payload, payload, count)) {
            repeated = &span;
            break;
        }
    }
    reader.seek(payload);
    return repeated;
}

// Moves the reader behind a skipped payload; 1, or -1 with the system's error.
int skip_i(SectionReader& reader, off_t payload, uint64_t count, int& errnum) {
    if (!reader.seek(payload + static_cast<off_t>(count))) {
        errnum = reader.errorNumber();
        return -1;
    }
    return 1;
}

// The records of one collector section that cannot be used, counted apart from the kept ones.
struct SectionTally {
    uint64_t kept = 0;
    uint64_t unknownCpuRecords = 0;
    uint64_t unknownCpuBytes = 0;
    unsigned largestUnknownCpu = 0;
    uint64_t lastTimeRecords = 0;
    uint64_t lastTimeBytes = 0;
    uint64_t zeroFilledBytes = 0;
    // Kept records stamped outside the collection, which post-processing leaves out.
    uint64_t beforeStartRecords = 0;
    uint64_t beforeStartBytes = 0;
    uint64_t afterStopRecords = 0;
    uint64_t afterStopBytes = 0;
};

constexpr uint64_t c_allOnes = ~uint64_t{0};

bool zeroHeader(const uint8_t* record) {
    return std::all_of(record, record + c_recordHeaderBytes, [](uint8_t b) { return b == 0; });
}

void addTallyLosses_i(const SectionTally& t, const RecordTail& tail, unsigned number, ReadLosses& losses) {
    const std::string name = sectionName(number);
    if (t.zeroFilledBytes > 0 || (tail.bytes > 0 && tail.allZero)) {
        const uint64_t zero = t.zeroFilledBytes + (tail.allZero ? tail.bytes : 0);
        losses.add(std::to_string(zero) + " bytes of " + name + " are zero-filled space, not records");
    }
    if (t.lastTimeRecords > 0) {
        losses.add(std::to_string(t.lastTimeRecords) + " records (" + std::to_string(t.lastTimeBytes) + " bytes) of " +
                   name + " could not be read: their time stamp is all ones, which no clock reaches");
    }
    if (t.unknownCpuRecords > 0) {
        losses.add(std::to_string(t.unknownCpuRecords) + " records (" + std::to_string(t.unknownCpuBytes) + " bytes) of " +
                   name + " could not be read: they name CPUs the system metadata does not know (up to CPU " +
                   std::to_string(t.largestUnknownCpu) + ")");
    }
    if (tail.bytes > 0 && !tail.allZero) {
        losses.add(std::to_string(tail.bytes) + " bytes of " + name +
                   " could not be read (a record runs past the end of the section)");
    }
    if (t.beforeStartRecords > 0) {
        losses.add(std::to_string(t.beforeStartRecords) + " records (" + std::to_string(t.beforeStartBytes) +
                   " bytes) of " + name + " lie before the collection's start");
    }
    if (t.afterStopRecords > 0) {
        losses.add(std::to_string(t.afterStopRecords) + " records (" + std::to_string(t.afterStopBytes) +
                   " bytes) of " + name + " lie after the collection's stop");
    }
}

// usableRecord_i for a record whose time stamp is 0 or all ones or whose CPU is not known.
bool checkedRecord_i(const uint8_t* r, size_t size, const std::vector<uint8_t>& known, SectionTally* t) {
    const uint64_t tsc = le::getU64(r);
    if (tsc == 0 || tsc == c_allOnes) {
        if (tsc == c_allOnes) {
            if (t != nullptr) {
                ++t->lastTimeRecords;
                t->lastTimeBytes += size;
            }
            return false;
        }
        if (zeroHeader(r)) {
            if (t != nullptr) {
                t->zeroFilledBytes += size;
            }
            return false;
        }
    }
    const unsigned cpu = recordCpu(r);
    if (cpu >= known.size() || known[cpu] == 0) {
        if (t != nullptr) {
            ++t->unknownCpuRecords;
            t->unknownCpuBytes += size;
            t->largestUnknownCpu = std::max(t->largestUnknownCpu, cpu);
        }
        return false;
    }
    return true;
}

// Whether the record is one the engine can take (not zero-filled space, not the time stamp
// that marks a read-out lane, a CPU of the system's topology); what is left out is counted in `t`.
inline bool usableRecord_i(const uint8_t* r, size_t size, const std::vector<uint8_t>& known, SectionTally* t) {
    const uint64_t tsc = le::getU64(r);
    const unsigned cpu = recordCpu(r);
    if (tsc != 0 && tsc != c_allOnes && cpu < known.size() && known[cpu] != 0) {
        return true;
    }
    return checkedRecord_i(r, size, known, t);
}

// True when the `left` bytes from `at` to the end of the file are all zero (space a file system
// or a copy filled in, no section). A descriptor is looked at first: it has another byte among
// its first ten, so a file of sections costs one descriptor's read here. The reader returns to `at`.
bool zeroFilledToTheEnd_i(SectionReader& reader, off_t at, uint64_t left) {
    constexpr uint64_t c_piece = 1 << 16;
    std::vector<uint8_t> bytes;
    bool zero = true;
    for (uint64_t done = 0, piece = c_collectionDescriptorSize; zero && done < left; done += piece, piece = c_piece) {
        zero = reader.readPayload(std::min(piece, left - done), bytes) == 0 &&
               std::all_of(bytes.begin(), bytes.end(), [](uint8_t b) { return b == 0; });
    }
    reader.seek(at);
    return zero;
}

// 1 read, 0 at the end of the file, -1 with the system's error of the failure in `errnum`
// (0 when no system call failed).
int read_collector_section_i(SectionReader& reader, const SystemMetadata& system, unsigned version, unsigned number,
                             HXBuffer& buffer, ReadLosses& losses, CollectorReading& reading, int& errnum) {
    const off_t at = reader.tell();
    const uint64_t left = at < 0 || static_cast<uint64_t>(at) > reader.fileSize() ? 0 : reader.fileSize() - at;
    if (left > 0 && zeroFilledToTheEnd_i(reader, at, left)) {
        losses.add(std::to_string(left) + " bytes of zero-filled space follow the last section");
        return 0;
    }
    if (left > 0 && left < c_collectionDescriptorSize) {
        losses.add(std::to_string(left) + " bytes at the end of the file (a cut " + sectionName(number) +
                   ") could not be read");
    }
    CollectionDescriptor d;
    uint64_t present = 0;
    const int got = reader.readDescriptor(d, &present);
    if (got < 0) {
        PW_LOGS(PW_LOG_WARNING) << reader.error() << std::endl;
        errnum = reader.errorNumber();
    }
    if (got <= 0) {
        return got;
    }
    const std::vector<uint8_t> known = knownCpus_i(system);
    if (known.empty()) {
        PW_LOG(PW_LOG_FATAL, "FATAL: empty threads vector!\n");
        errnum = 0;
        return -1;
    }
    if (!sortingUsable_i(d, "data")) {
        errnum = 0;
        return -1;
    }
    if (present < d.byteCount) {
        losses.add(sectionName(number) + " announces " + std::to_string(d.byteCount) +
                   " bytes, but the file ends after " + std::to_string(present) + " of them (" +
                   std::to_string(d.byteCount - present) + " bytes missing)");
    }
    const off_t payload = reader.tell();
    if (holdsMetadata_i(reader, present, version)) {
        losses.add(sectionName(number) + " holds " + std::to_string(present) +
                   " bytes of metadata where collector data belongs and was skipped");
        return skip_i(reader, payload, present, errnum);
    }
    if (const SectionSpan* repeated = repeatedSection_i(reader, reading.sections, payload, present)) {
        losses.add(sectionName(number) + " repeats " + sectionName(repeated->number) + " byte for byte (" +
                   std::to_string(repeated->records) + " records, " + std::to_string(present) +
                   " bytes) and was skipped");
        return skip_i(reader, payload, present, errnum);
    }
    const bool perCpu = d.sortingLevel == SORTING_PER_CPU;
    const size_t laneCount = perCpu ? known.size() : 1;
    // Every record is checked for what the rest of the engine cannot take: zero-filled space,
    // the time stamp that marks a read-out lane, and CPUs outside the system's topology.
    SectionTally t;
    RecordTail tail;
    uint64_t walked = 0;
    SectionLayout layout(perCpu, laneCount, std::max<uint64_t>(c_minExtents, present / c_bytesPerExtent));
    uint64_t offset = static_cast<uint64_t>(payload);
    RecordCensus* const census = reading.census;
    const bool windowed = system.stopTsc > system.startTsc;
    int rc = reader.forEachRecord(
        present,
        [&](const uint8_t* r, size_t size) {
            const uint64_t start = offset;
            offset += size;
            ++walked;
            if (usableRecord_i(r, size, known, &t)) {
                ++t.kept;
                const uint64_t tsc = le::getU64(r);
                const unsigned cpu = recordCpu(r);
                if (windowed && tsc < system.startTsc) {
                    ++t.beforeStartRecords;
                    t.beforeStartBytes += size;
                } else if (windowed && tsc > system.stopTsc) {
                    ++t.afterStopRecords;
                    t.afterStopBytes += size;
                }
                layout.keep(start, size, tsc, cpu);
                if (census != nullptr) {
                    census->add(recordPluginId(r), size, tsc, number, perCpu ? cpu : 0, start);
                }
            }
            return 0;
        },
        &tail);
    if (rc != 0) {
        errnum = reader.errorNumber();
        return -1;
    }
    if (walked == 0) {
        PW_LOG_TAG(c_resultFileTag, PW_LOG_WARNING,
                   "WARNING: cpuidx pre-scan unavailable; falling back to topology count + 1 lane\n");
    }
    std::vector<SectionLayout::Extents> inPlace = reading.file ? layout.lanes() : std::vector<SectionLayout::Extents>{};
    std::unique_ptr<HXBuffer> section;
    try {
        if (!inPlace.empty()) {
            // Read where they lie; a lane's window is no larger than its records, and
            // many lanes share a budget.
            const uint64_t window = std::max<uint64_t>(c_smallestReadWindow, std::min<uint64_t>(
                c_readWindow, c_readWindowBudget / inPlace.size()));
            std::vector<std::unique_ptr<HXBufferProvider>> lanes;
            for (SectionLayout::Extents& extents : inPlace) {
                uint64_t bytes = 0;
                for (const auto& e : extents) {
                    bytes += e.length;
                }
                lanes.push_back(std::make_unique<FileExtentStore>(reading.file, std::move(extents),
                                                                  static_cast<size_t>(std::min(bytes, window))));
            }
            section = std::make_unique<HXBuffer>(std::move(lanes));
        } else {
            // Copied and sorted: per-CPU records keep one lane per CPU the system metadata
            // knows; a lane costs memory only until its records outgrow the store's window.
            section = std::make_unique<HXBuffer>(std::make_unique<HXExtensibleBackingStore>(c_storeWindow), laneCount,
                                                 c_storeWindow);
        }
    } catch (...) {
        errnum = ENOMEM;
        return -1;
    }
    if (inPlace.empty()) {
        if (census != nullptr) {
            census->markReordered();
        }
        if (!reader.seek(payload)) {
            PW_LOG(PW_LOG_FATAL, "FATAL: failed to rewind after cpuidx pre-scan\n");
            errnum = reader.errorNumber();
            return -1;
        }
        rc = reader.forEachRecord(present, [&](const uint8_t* r, size_t size) {
            return usableRecord_i(r, size, known, nullptr)
                       ? section->put_msg(reinterpret_cast<const hx_driver_msg*>(r), perCpu ? recordCpu(r) : 0)
                       : 0;
        });
        if (rc != 0) {
            errnum = reader.errorNumber();
            return -1;
        }
    }
    addTallyLosses_i(t, tail, number, losses);
    reading.sections.push_back({number, payload, present, t.kept + t.lastTimeRecords + t.unknownCpuRecords});
    reading.keptRecords += t.kept;
    reading.recordsInWindow += t.kept - t.beforeStartRecords - t.afterStopRecords;
    buffer.linkProviders(*section);
    return 1;
}

// Opens `path` for reading as fopen's "rb" does, whatever kind of file it is, except that
// a FIFO without a writer opens at once (and reads as empty) instead of waiting for one;
// null with errno set.
FILE* openForReading_i(const std::string& path) {
    const int fd = openForReading(path.c_str());
    FILE* file = fd < 0 ? nullptr : fdopen(fd, "rb");
    if (file == nullptr && fd >= 0) {
        const int errnum = errno;
        close(fd);
        errno = errnum;
    }
    return file;
}

// Creates the staged file of `path` and writes the header and both metadata sections; null,
// with the reason in `why`, on failure.
FilePtr openWithMetadata_i(const std::string& path, StagedOutput& staged, const SystemMetadata& system,
                           const std::vector<Metadata*>& metadata, std::string& why) {
    FILE* raw = nullptr;
    if (!openFileHandle(&raw, staged.path().c_str(), [&staged] { return staged.createForFinalPath(); })) {
        const int errnum = errno;
        PW_LOG(PW_LOG_WARNING, "WARNING: Failed to open file %s: errnom=%d %s\n", path.c_str(), errnum,
               errorText(errnum).c_str());
        why = "it cannot be created: " + errorText(errnum);
        return nullptr;
    }
    FilePtr file(raw);
    uint8_t header[8];
    const uint64_t value = resultFileHeader(system.appVersion);
    for (int i = 0; i < 8; ++i) {
        header[i] = static_cast<uint8_t>(value >> (8 * i));
    }
    if (fwrite(header, 1, sizeof(header), raw) != sizeof(header)) {
        why = errorText(errno);
        PW_LOG(PW_LOG_WARNING, "WARNING: ERROR writing magic marker and version info to output file %s: errnum=%d: %s\n",
               path.c_str(), errno, why.c_str());
        return nullptr;
    }
    const std::vector<const Metadata*> plugins(metadata.begin(), metadata.end());
    if (write_metadata_section_i({&system}, raw) != 0 || write_metadata_section_i(plugins, raw) != 0) {
        why = errorText(errno);
        PW_LOG(PW_LOG_WARNING, "WARNING: ERROR writing system metadata info to output file %s: %s\n", path.c_str(),
               why.c_str());
        return nullptr;
    }
    return file;
}

int close_i(FilePtr file, const std::string& path, std::string& why) {
    if (fclose(file.release()) != 0) {
        why = errorText(errno);
        PW_LOG(PW_LOG_WARNING, "WARNING: ERROR closing output file %s: %s\n", path.c_str(), why.c_str());
        return -1;
    }
    return 0;
}

// Records are gathered in one piece of memory and written a piece at a time.
int write_records_i(FILE* file, HXBuffer& records, uint64_t& bytes, std::string& why) {
    constexpr size_t c_piece = 256 << 10;
    const std::unique_ptr<uint8_t[]> piece(new uint8_t[c_piece + c_maxRecordSize]);
    size_t held = 0;
    auto writeHeld = [&] {
        if (held > 0 && fwrite(piece.get(), 1, held, file) != held) {
            why = errorText(errno);
            PW_LOG(PW_LOG_WARNING, "WARNING: Couldn't write data to the output file\n");
            PW_LOG(PW_LOG_WARNING, "WARNING: ERROR adding a message header to output file\n");
            return false;
        }
        held = 0;
        return true;
    };
    while (const hx_driver_msg* m = records.get_msg()) {
        encodeRecordHeader(*m, piece.get() + held);
        if (m->payloadLength > 0) {
            std::memcpy(piece.get() + held + c_recordHeaderSize, m->payload(), m->payloadLength);
        }
        held += c_recordHeaderSize + m->payloadLength;
        bytes += c_recordHeaderSize + m->payloadLength;
        if (held >= c_piece && !writeHeld()) {
            return -1;
        }
    }
    return writeHeld() ? 0 : -1;
}

// Closes the staged file and puts it under its final name; 0, or -1 after the error line.
int finish_i(FilePtr file, StagedOutput& staged, std::string& why) {
    if (close_i(std::move(file), staged.path(), why) != 0 || !staged.commit(why)) {
        return -1;
    }
    return 0;
}

// The error line of a result file that could not be written; -1.
int notWritten_i(const std::string& path, const std::string& why) {
    PW_LOG(PW_LOG_ERROR, "ERROR: The result file %s could not be written: %s.\n", path.c_str(), why.c_str());
    return -1;
}

}  // namespace

int writeResultFile(const std::string& path, const SystemMetadata& system, const std::vector<Metadata*>& metadata,
                    const std::vector<std::string>& tempFiles) {
    // Written beside `path` and renamed once complete: a failed or interrupted write leaves nothing under its name.
    StagedOutput staged(path);
    std::string why;
    FilePtr file = openWithMetadata_i(path, staged, system, metadata, why);
    if (!file) {
        return notWritten_i(path, why);
    }
    for (const std::string& temp : tempFiles) {
        if (appendTempSection(file.get(), temp, &why) != 0) {
            PW_LOG(PW_LOG_WARNING, "WARNING: ERROR appending contents of tmp file %s\n", temp.c_str());
            return notWritten_i(path, why);
        }
    }
    return finish_i(std::move(file), staged, why) == 0 ? 0 : notWritten_i(path, why);
}

int writeResultFile(const std::string& path, const SystemMetadata& system, const std::vector<Metadata*>& metadata,
                    HXBuffer& buffer) {
    // The records may be read from the file at `path` itself (a result rewritten in
    // place): they are written beside it, and the file replaces it once complete.
    StagedOutput staged(path);
    std::string why;
    FilePtr file = openWithMetadata_i(path, staged, system, metadata, why);
    if (!file) {
        return notWritten_i(path, why);
    }
    const off_t descriptorAt = ftello(file.get());
    if (descriptorAt < 0 || fseeko(file.get(), c_collectionDescriptorSize, SEEK_CUR) != 0) {
        PW_LOG(PW_LOG_WARNING, "WARNING: Couldn't leave space for data descriptor\n");
        return notWritten_i(path, "no room can be left for the data descriptor: " + errorText(errno));
    }
    // Reading from the beginning: the lanes move to a reader and back again afterwards.
    HXBuffer records(nullptr, 0, 0);
    records.linkProviders(buffer);
    CollectionDescriptor d;
    d.sortingLevel = SORTING_GLOBAL;
    const int rc = write_records_i(file.get(), records, d.byteCount, why);
    buffer.linkProviders(records);
    if (rc != 0) {
        return notWritten_i(path, why);
    }
    if (fseeko(file.get(), descriptorAt, SEEK_SET) != 0) {
        PW_LOG(PW_LOG_WARNING, "WARNING: Couldn't seek back to descriptor offset\n");
        return notWritten_i(path, "the data descriptor cannot be reached again: " + errorText(errno));
    }
    if (writeCollectionDescriptor(file.get(), d) != 0) {
        PW_LOG(PW_LOG_WARNING, "WARNING: ERROR writing data descriptor to output file\n");
        return notWritten_i(path, errorText(errno));
    }
    return finish_i(std::move(file), staged, why) == 0 ? 0 : notWritten_i(path, why);
}

int readResultFile(const std::string& path, unsigned version, SystemMetadata& system,
                   std::vector<Metadata*>& metadata, HXBuffer& buffer, RecordCensus* census) {
    if (census != nullptr) {
        *census = RecordCensus();
    }
    FILE* raw = openForReading_i(path);
    if (raw == nullptr) {
        PW_LOG(PW_LOG_WARNING, "WARNING: ERROR opening output file %s: %s\n", path.c_str(), errorText(errno).c_str());
        return -1;
    }
    FilePtr file(raw);
    // A file that was damaged until nothing of it is left to use.
    const auto unreadable = [&path](const std::string& reason) {
        PW_LOG(PW_LOG_ERROR, "ERROR: Nothing usable could be read from the result file %s: %s.\n", path.c_str(),
               reason.c_str());
        return -1;
    };
    uint8_t header[8];
    // The reason is the read's own: none ("Success") for a file that ends before its header does.
    errno = 0;
    if (fread(header, 1, sizeof(header), raw) != sizeof(header)) {
        PW_LOG(PW_LOG_WARNING, "WARNING: ERROR skipping past header in output file %s: %s\n", path.c_str(),
               errorText(errno).c_str());
        return -1;
    }
    SectionReader reader(raw);
    ReadLosses losses;
    // The system section holds exactly one record, the system metadata.
    std::vector<std::unique_ptr<Metadata>> systemRecords;
    std::string why;
    if (read_metadata_i(systemRecords, reader, version, 1, MetadataSectionWalk(), losses, why) < 0) {
        PW_LOG(PW_LOG_WARNING, "WARNING: ERROR deserializing system metadata info in output file %s\n", path.c_str());
        return -1;
    }
    if (systemRecords.size() != 1) {
        PW_LOG(PW_LOG_WARNING, "WARNING: ERROR: expected a single system metadata, got %u values!\n",
               static_cast<unsigned>(systemRecords.size()));
        return -1;
    }
    const auto* stored = dynamic_cast<const SystemMetadata*>(systemRecords.front().get());
    if (stored == nullptr) {
        PW_LOG(PW_LOG_WARNING, "WARNING: ERROR retrieving system metadata in output file\n");
        return -1;
    }
    system = *stored;
    if (system.stopTsc == c_allOnes) {
        losses.add("the collection's stop (" + sectionName(1) + " gives the time stamp " + std::to_string(c_allOnes) +
                   ", all ones, which no clock reaches: no stop was recorded)");
    }
    MetadataSectionWalk pluginWalk;
    pluginWalk.accept = [](const Metadata& m) { return m.getType() != METADATA_SYSTEM; };
    std::vector<std::unique_ptr<Metadata>> records;
    const int plugins = read_metadata_i(records, reader, version, 2, pluginWalk, losses, why);
    bool describesMessages = false;
    for (auto& r : records) {
        describesMessages = describesMessages || r->getType() == METADATA_MSG;
        metadata.push_back(r.release());
    }
    if (plugins < 0) {
        PW_LOG(PW_LOG_WARNING, "WARNING: ERROR deserializing system metadata info in output file %s\n", path.c_str());
        return -1;
    }
    if (plugins == 0) {
        return unreadable(why);
    }
    int rc = 1;
    unsigned number = 3;
    CollectorReading reading;
    RecordCensus taken(system.startTsc, system.stopTsc);
    if (census != nullptr) {
        if (buffer.storeCount() > 0) {
            // Records the buffer held before come first among equal time stamps.
            taken.markReordered();
        }
        reading.census = &taken;
    }
    const int shared = fcntl(fileno(raw), F_DUPFD_CLOEXEC, 0);
    if (shared >= 0) {
        reading.file = std::make_shared<const FileExtentStore::File>(shared);
    }
    int errnum = 0;
    while ((rc = read_collector_section_i(reader, system, version, number, buffer, losses, reading, errnum)) == 1) {
        ++number;
    }
    if (rc < 0) {
        PW_LOG(PW_LOG_WARNING, "WARNING: ERROR reading collector data in output file %s: %s\n", path.c_str(),
               errorText(errnum).c_str());
        return -1;
    }
    if (reading.keptRecords == 0 && describesMessages) {
        losses.add(number == 3 ? "no collector data follows the metadata that describes its messages (the file may "
                                 "have been cut)"
                               : "its collector sections hold no records of the messages its metadata describes (the "
                                 "file may have been cut)");
    }
    // Reports from a file whose every record was lost would only look like an empty collection.
    if (!losses.empty() && reading.recordsInWindow == 0) {
        return unreadable(losses.text());
    }
    if (!losses.empty()) {
        PW_LOG(PW_LOG_ERROR, "ERROR: The result file %s is damaged; left out: %s.\n", path.c_str(),
               losses.text().c_str());
        if (g_pluginEnvironment != nullptr) {
            g_pluginEnvironment->queuedTextMessages.push_back("NOTE: The result file is damaged; the results leave "
                                                              "out what could not be read: " + losses.text() + ".\n");
        }
    }
    if (census != nullptr) {
        *census = taken;
    }
    return 0;
}

}  // namespace pwr
