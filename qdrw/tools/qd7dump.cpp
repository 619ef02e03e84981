// qd7dump: prints the global records, streams, sections, descriptors and
// records of a `.qd7` trace or marker file.
//   qd7dump [-n records-per-stream] file.qd7
// -h or --help prints the usage; any other command line it cannot take prints the
// usage on standard error and ends it with status 2. Records are shown as they are
// read, so memory does not grow with the count or the trace; output that could
// not be written is said on standard error and ends it with status 1.
#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "qd7_container.h"
#include "utils/standard_output.h"
#include "wide_text.h"

namespace {

constexpr int c_usageStatus = 2;
constexpr const char* c_usage = "usage: qd7dump [-n records-per-stream] file.qd7\n";
constexpr uint64_t c_readBlock = 64u << 10;

// A count of records: decimal digits only.
bool readCount(const char* text, long& count) {
    char* end = nullptr;
    errno = 0;
    count = std::strtol(text, &end, 10);
    return text[0] >= '0' && text[0] <= '9' && *end == '\0' && errno == 0;
}

// The file and the records per stream that the command line names; an argument that
// begins with "-" is an option, never the file. The status to exit with when the
// program is not to run, -1 otherwise.
int readCommandLine(int argc, char** argv, long& perStream, const char*& path) {
    if (argc == 2 && (std::strcmp(argv[1], "-h") == 0 || std::strcmp(argv[1], "--help") == 0)) {
        std::fputs(c_usage, stdout);
        return 0;
    }
    int arg = 1;
    bool taken = true;
    if (argc > 2 && std::strcmp(argv[1], "-n") == 0) {
        taken = readCount(argv[2], perStream);
        arg = 3;
    }
    if (!taken || arg != argc - 1 || argv[arg][0] == '-') {
        std::fputs(c_usage, stderr);
        return c_usageStatus;
    }
    path = argv[arg];
    return -1;
}

std::string narrow(const std::wstring& text) {
    std::string out;
    if (!qdrw::toUtf8(text.c_str(), out)) {
        out = "?";
    }
    return out;
}

void hexLines(const uint8_t* data, size_t size, const char* indent) {
    for (size_t i = 0; i < size; i += 16) {
        std::printf("%s%06zx:", indent, i);
        for (size_t j = i; j < i + 16 && j < size; ++j) {
            std::printf(" %02x", data[j]);
        }
        std::printf("\n");
    }
}

void printRecord(const qd7::Decoded& record, const std::string& indent) {
    std::printf("%s%s (%zu bytes)\n", indent.c_str(), record.schema->name, record.bytes.size());
    hexLines(record.bytes.data(), record.bytes.size(), (indent + "  ").c_str());
    for (size_t k = 0; k < record.slots.size(); ++k) {
        const auto& f = record.schema->pointers[k];
        const auto& slot = record.slots[k];
        if (f.kind == qd7::PointerField::Kind::WideText) {
            std::printf("%s  @%u text: %s\n", indent.c_str(), f.offset,
                        slot.present ? ("\"" + narrow(slot.text) + "\"").c_str() : "(none)");
            continue;
        }
        std::printf("%s  @%u %zu item(s)\n", indent.c_str(), f.offset, slot.items.size());
        for (const auto& item : slot.items) {
            printRecord(item, indent + "    ");
        }
    }
}

void printDescriptor(const qd7::Decoded& d) {
    uint32_t offset, size;
    uint16_t type, subType;
    std::memcpy(&offset, d.bytes.data() + 4, 4);
    std::memcpy(&type, d.bytes.data() + 8, 2);
    std::memcpy(&subType, d.bytes.data() + 10, 2);
    std::memcpy(&size, d.bytes.data() + 12, 4);
    std::printf("    field offset=%u size=%u type=%u sub_type=%u name=\"%s\"\n", offset, size, type, subType,
                d.slots[0].present ? narrow(d.slots[0].text).c_str() : "");
}

// Shows records as whole ones arrive, one record at a time, so what is kept
// is one record (at most 1 MiB, the layout's bound) however many are shown.
class RecordPrinter {
public:
    explicit RecordPrinter(size_t size) : m_record(size) {}

    void take(const uint8_t* data, size_t size) {
        while (size > 0) {
            const size_t part = std::min(size, m_record.size() - m_held);
            std::memcpy(m_record.data() + m_held, data, part);
            m_held += part;
            data += part;
            size -= part;
            if (m_held == m_record.size()) {
                flush();
            }
        }
    }

    // A trailing part of a record is shown as it stands.
    void flush() {
        if (m_held == 0) {
            return;
        }
        std::printf("  record at %" PRIu64 "\n", m_at);
        hexLines(m_record.data(), m_held, "    ");
        m_at += m_held;
        m_held = 0;
    }

private:
    std::vector<uint8_t> m_record;
    size_t m_held = 0;
    uint64_t m_at = 0;
};

// The first `count` records of a stream (its first 256 bytes when its record
// size is unknown), read in blocks as they are shown. Output that can no
// longer be written ends the showing.
void printRecords(qd7::Source& source, const qd7::StreamIndex& s, uint64_t count) {
    const uint32_t recordSize = s.recordSize();
    // A count past the stream's records shows them all (and never overflows into a small one).
    const uint64_t shown = recordSize == 0                    ? 256
                           : count > s.dataBytes / recordSize ? s.dataBytes
                                                              : count * recordSize;
    uint64_t left = std::min(shown, s.dataBytes);
    RecordPrinter printer(recordSize > 0 ? recordSize : 256);
    std::vector<uint8_t> block(static_cast<size_t>(std::min<uint64_t>(left, c_readBlock)));
    bool readable = true;
    for (auto e = s.data.begin(); readable && e != s.data.end(); ++e) {
        for (uint64_t done = 0; left > 0 && done < e->length && std::ferror(stdout) == 0;) {
            const size_t take = static_cast<size_t>(std::min({e->length - done, left, uint64_t{block.size()}}));
            readable = source.read(e->offset + done, block.data(), take);
            if (!readable) {
                break;
            }
            printer.take(block.data(), take);
            done += take;
            left -= take;
        }
    }
    printer.flush();
}

// The status to end with once everything was printed: output that could not be
// written turns it into a failure.
int finish(int status) {
    std::string reason;
    if (!pwr::standardOutputWritten(reason)) {
        std::fprintf(stderr, "%s\n", pwr::withReason("qd7dump: cannot write standard output", reason).c_str());
        return 1;
    }
    return status;
}

}  // namespace

int main(int argc, char** argv) {
    long perStream = 8;
    const char* path = nullptr;
    const int status = readCommandLine(argc, argv, perStream, path);
    if (status != -1) {
        return finish(status);
    }
    std::string reason;
    std::FILE* file = qd7::openRegular(path, false, reason);
    if (file == nullptr) {
        std::fprintf(stderr, "qd7dump: cannot open %s: %s\n", path, reason.c_str());
        return 1;
    }
    qd7::FileSource source(file);
    qd7::TraceIndex index;
    if (!qd7::scan(source, index, reason)) {
        std::fprintf(stderr, "qd7dump: %s: %s\n", path, reason.c_str());
        std::fclose(file);
        return 1;
    }
    std::printf("file %s: %s, %zu stream(s)\n", path, index.fileKind == qd7::c_kindMarker ? "marker" : "trace",
                index.streams.size());
    for (const qd7::GlobalItem& g : index.globals) {
        std::printf("global %s %u\n", qd7::tagName(g.tag), g.id);
        for (const qd7::Decoded& r : g.records) {
            if (g.tag == qd7::TagGlobalDescriptors) {
                printDescriptor(r);
            } else {
                printRecord(r, "  ");
            }
        }
    }
    for (size_t n = 0; n < index.streams.size(); ++n) {
        const qd7::StreamIndex& s = index.streams[n];
        std::printf("stream %zu: sections", n);
        for (uint32_t sec = 0; sec < 5; ++sec) {
            if (s.sections & (1u << sec)) {
                std::printf(" %u", sec);
            }
        }
        const uint32_t recordSize = s.recordSize();
        std::printf("; %" PRIu64 " data bytes, record size %u%s\n", s.dataBytes, recordSize, s.ended ? "" : " (not ended)");
        if (s.info) {
            printRecord(*s.info, "  ");
        }
        if (s.uncore) {
            std::printf("  uncore read timer %u ms, factor %u\n", s.uncore->first, s.uncore->second);
        }
        if (s.lbrKind) {
            std::printf("  lbr kind %u\n", *s.lbrKind);
        }
        if (s.lbrFilter) {
            std::printf("  lbr filter 0x%" PRIx64 "\n", *s.lbrFilter);
        }
        if (s.userInfo) {
            printRecord(*s.userInfo, "  ");
        }
        if (s.events) {
            std::printf("  events: %u, %" PRIu64 " bytes\n", s.eventCount, s.events->length);
        }
        if (!s.descriptors.empty()) {
            std::printf("  descriptors:\n");
            for (const qd7::Decoded& d : s.descriptors) {
                printDescriptor(d);
            }
        }
        if (!s.userDefined.empty()) {
            std::printf("  user-defined data (%zu bytes)\n", s.userDefined.size());
            hexLines(s.userDefined.data(), s.userDefined.size(), "    ");
        }
        printRecords(source, s, static_cast<uint64_t>(perStream));
    }
    std::fclose(file);
    return finish(0);
}
