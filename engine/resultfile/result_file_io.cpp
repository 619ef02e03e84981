#include "resultfile/result_file_io.h"

#include <cerrno>
#include <list>
#include <memory>

#include "base/log.h"
#include "buffer/backing_store.h"
#include "buffer/hx_buffer.h"
#include "driver/driver_record.h"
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

constexpr unsigned long c_storeWindow = 1048576;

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

int read_metadata_i(std::vector<std::unique_ptr<Metadata>>& out, SectionReader& reader, unsigned version) {
    CollectionDescriptor d;
    const int got = reader.readDescriptor(d);
    if (got <= 0) {
        if (got < 0) {
            PW_LOGS(PW_LOG_WARNING) << "ERROR reading metadata section: " << reader.error() << std::endl;
        }
        return got;
    }
    if (d.sortingLevel == SORTING_NONE) {
        PW_LOG(PW_LOG_FATAL, "FATAL: metadata doesn't meet MIN sorting requirements. Min required = %d, actual = %d\n",
               1, 0);
        return -1;
    }
    if (d.sortingLevel > SORTING_GLOBAL) {
        PW_LOG(PW_LOG_FATAL, "FATAL: invalid sorting description %d\n", d.sortingLevel);
        return -1;
    }
    std::vector<uint8_t> bytes;
    if (reader.readPayload(d.byteCount, bytes) != 0) {
        PW_LOGS(PW_LOG_WARNING) << "ERROR reading metadata section: " << reader.error() << std::endl;
        return -1;
    }
    Serializer s(std::vector<char>(bytes.begin(), bytes.end()));
    while (auto record = Metadata::deserialize(s, version)) {
        out.push_back(std::move(record));
    }
    return 0;
}

// Largest logical-processor number of the system's CPU topology; -1 when it has none.
int largestThread_i(const SystemMetadata& system) {
    const CPUMetadata* cpu = system.getCPUMetadata();
    if (cpu == nullptr) {
        return -1;
    }
    std::list<TNode*> threads;
    cpu->getCPUTopology().getAllThreads(threads);
    int largest = -1;
    for (const TNode* t : threads) {
        largest = t->getID() > largest ? t->getID() : largest;
    }
    return largest;
}

int read_collector_section_i(SectionReader& reader, const SystemMetadata& system, HXBuffer& buffer) {
    CollectionDescriptor d;
    const int got = reader.readDescriptor(d);
    if (got <= 0) {
        return got;
    }
    const int topThread = largestThread_i(system);
    if (topThread < 0) {
        PW_LOG(PW_LOG_FATAL, "FATAL: empty threads vector!\n");
        return -1;
    }
    if (d.sortingLevel == SORTING_NONE) {
        PW_LOG(PW_LOG_FATAL, "FATAL: data doesn't meet MIN sorting requirements. Min required = %d, actual = %d\n",
               1, 0);
        return -1;
    }
    if (d.sortingLevel > SORTING_GLOBAL) {
        PW_LOG(PW_LOG_FATAL, "FATAL: invalid sorting description %d\n", d.sortingLevel);
        return -1;
    }
    const off_t payload = reader.tell();
    unsigned long lanes = 1;
    if (d.sortingLevel == SORTING_PER_CPU) {
        // Pre-scan for the largest CPU number; a record naming a CPU beyond the lane limit is refused.
        unsigned largestCpu = 0;
        uint64_t records = 0;
        const int scanned = payload < 0 ? -1 : reader.forEachRecord(d.byteCount, [&](const uint8_t* r, size_t) {
            const unsigned cpu = recordCpu(r);
            largestCpu = cpu > largestCpu ? cpu : largestCpu;
            ++records;
            return cpu < HXBuffer::c_maxLanes ? 0 : -1;
        });
        if (scanned != 0 && records > 0 && largestCpu >= HXBuffer::c_maxLanes) {
            PW_LOG(PW_LOG_FATAL, "FATAL: record of CPU %u exceeds the limit of %u CPUs\n", largestCpu,
                   HXBuffer::c_maxLanes);
            return -1;
        }
        if (scanned == 0 && records > 0) {
            lanes = std::max<unsigned long>(static_cast<unsigned long>(topThread) + 1, largestCpu + 1UL);
        } else {
            lanes = static_cast<unsigned long>(topThread) + 2;
            PW_LOG_TAG("hxa2resultfile", PW_LOG_WARNING,
                       "WARNING: cpuidx pre-scan unavailable; falling back to topology count + 1 lane\n");
        }
        lanes = std::min<unsigned long>(lanes, HXBuffer::c_maxLanes);
        if (payload < 0 || !reader.seek(payload)) {
            PW_LOG(PW_LOG_FATAL, "FATAL: failed to rewind after cpuidx pre-scan\n");
            return -1;
        }
    }
    std::unique_ptr<HXBuffer> section;
    try {
        section = std::make_unique<HXBuffer>(std::make_unique<HXExtensibleBackingStore>(c_storeWindow), lanes,
                                             c_storeWindow);
    } catch (...) {
        return -1;
    }
    const bool perCpu = d.sortingLevel == SORTING_PER_CPU;
    const int rc = reader.forEachRecord(d.byteCount, [&](const uint8_t* r, size_t) {
        return section->put_msg(reinterpret_cast<const hx_driver_msg*>(r), perCpu ? recordCpu(r) : 0);
    });
    if (rc != 0) {
        PW_LOGS(PW_LOG_WARNING) << "fread error while reading collector section: " << reader.error() << std::endl;
        return -1;
    }
    buffer.linkProviders(*section);
    return 1;
}

// Opens `path` and writes the header and both metadata sections; null on failure.
FilePtr openWithMetadata_i(const std::string& path, const SystemMetadata& system,
                           const std::vector<Metadata*>& metadata) {
    FILE* raw = nullptr;
    if (!openFileHandle(&raw, path.c_str(), "wb")) {
        const int errnum = errno;
        PW_LOG(PW_LOG_WARNING, "WARNING: Failed to open file %s: errnom=%d %s\n", path.c_str(), errnum,
               errorText(errnum).c_str());
        return nullptr;
    }
    FilePtr file(raw);
    uint8_t header[8];
    const uint64_t value = resultFileHeader(system.appVersion);
    for (int i = 0; i < 8; ++i) {
        header[i] = static_cast<uint8_t>(value >> (8 * i));
    }
    if (fwrite(header, 1, sizeof(header), raw) != sizeof(header)) {
        PW_LOG(PW_LOG_WARNING, "WARNING: ERROR writing magic marker and version info to output file %s: errnum=%d: %s\n",
               path.c_str(), errno, errorText(errno).c_str());
        return nullptr;
    }
    const std::vector<const Metadata*> plugins(metadata.begin(), metadata.end());
    if (write_metadata_section_i({&system}, raw) != 0 || write_metadata_section_i(plugins, raw) != 0) {
        PW_LOG(PW_LOG_WARNING, "WARNING: ERROR writing system metadata info to output file %s: %s\n", path.c_str(),
               errorText(errno).c_str());
        return nullptr;
    }
    return file;
}

int close_i(FilePtr file, const std::string& path) {
    if (fclose(file.release()) != 0) {
        PW_LOG(PW_LOG_WARNING, "WARNING: ERROR closing output file %s: %s\n", path.c_str(), errorText(errno).c_str());
        return -1;
    }
    return 0;
}

int write_records_i(FILE* file, HXBuffer& records, uint64_t& bytes) {
    while (const hx_driver_msg* m = records.get_msg()) {
        uint8_t header[c_recordHeaderSize];
        encodeRecordHeader(*m, header);
        if (fwrite(header, 1, sizeof(header), file) != sizeof(header) ||
            (m->payloadLength > 0 && fwrite(m->payload(), 1, m->payloadLength, file) != m->payloadLength)) {
            PW_LOG(PW_LOG_WARNING, "WARNING: Couldn't write data to the output file\n");
            PW_LOG(PW_LOG_WARNING, "WARNING: ERROR adding a message header to output file\n");
            return -1;
        }
        bytes += c_recordHeaderSize + m->payloadLength;
    }
    return 0;
}

}  // namespace

int writeResultFile(const std::string& path, const SystemMetadata& system, const std::vector<Metadata*>& metadata,
                    const std::vector<std::string>& tempFiles) {
    FilePtr file = openWithMetadata_i(path, system, metadata);
    if (!file) {
        return -1;
    }
    for (const std::string& temp : tempFiles) {
        if (appendTempSection(file.get(), temp) != 0) {
            PW_LOG(PW_LOG_WARNING, "WARNING: ERROR appending contents of tmp file %s\n", temp.c_str());
            return -1;
        }
    }
    return close_i(std::move(file), path);
}

int writeResultFile(const std::string& path, const SystemMetadata& system, const std::vector<Metadata*>& metadata,
                    HXBuffer& buffer) {
    FilePtr file = openWithMetadata_i(path, system, metadata);
    if (!file) {
        return -1;
    }
    const off_t descriptorAt = ftello(file.get());
    if (descriptorAt < 0 || fseeko(file.get(), c_collectionDescriptorSize, SEEK_CUR) != 0) {
        PW_LOG(PW_LOG_WARNING, "WARNING: Couldn't leave space for data descriptor\n");
        return -1;
    }
    // Reading from the beginning: the lanes move to a reader and back again afterwards.
    HXBuffer records(nullptr, 0, 0);
    records.linkProviders(buffer);
    CollectionDescriptor d;
    d.sortingLevel = SORTING_GLOBAL;
    const int rc = write_records_i(file.get(), records, d.byteCount);
    buffer.linkProviders(records);
    if (rc != 0) {
        return -1;
    }
    if (fseeko(file.get(), descriptorAt, SEEK_SET) != 0) {
        PW_LOG(PW_LOG_WARNING, "WARNING: Couldn't seek back to descriptor offset\n");
        return -1;
    }
    if (writeCollectionDescriptor(file.get(), d) != 0) {
        PW_LOG(PW_LOG_WARNING, "WARNING: ERROR writing data descriptor to output file\n");
        return -1;
    }
    return close_i(std::move(file), path);
}

int readResultFile(const std::string& path, unsigned version, SystemMetadata& system,
                   std::vector<Metadata*>& metadata, HXBuffer& buffer) {
    FILE* raw = nullptr;
    if (!openFileHandle(&raw, path.c_str(), "rb")) {
        PW_LOG(PW_LOG_WARNING, "WARNING: ERROR opening output file %s: %s\n", path.c_str(), errorText(errno).c_str());
        return -1;
    }
    FilePtr file(raw);
    uint8_t header[8];
    if (fread(header, 1, sizeof(header), raw) != sizeof(header)) {
        PW_LOG(PW_LOG_WARNING, "WARNING: ERROR skipping past header in output file %s: %s\n", path.c_str(),
               ferror(raw) ? errorText(errno).c_str() : "file too short");
        return -1;
    }
    SectionReader reader(raw);
    std::vector<std::unique_ptr<Metadata>> systemRecords;
    if (read_metadata_i(systemRecords, reader, version) != 0) {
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
    std::vector<std::unique_ptr<Metadata>> records;
    const int plugins = read_metadata_i(records, reader, version);
    for (auto& r : records) {
        metadata.push_back(r.release());
    }
    if (plugins != 0) {
        PW_LOG(PW_LOG_WARNING, "WARNING: ERROR deserializing system metadata info in output file %s\n", path.c_str());
        return -1;
    }
    int rc = 1;
    while ((rc = read_collector_section_i(reader, system, buffer)) == 1) {
    }
    if (rc < 0) {
        PW_LOG(PW_LOG_WARNING, "WARNING: ERROR reading collector data in output file %s: %s\n", path.c_str(),
               reader.error().c_str());
        return -1;
    }
    return 0;
}

}  // namespace pwr
