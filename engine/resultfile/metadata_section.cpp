#include "resultfile/metadata_section.h"

#include <algorithm>

#include "base/log.h"
#include "resultfile/section_reader.h"
#include "system/metadata.h"
#include "utils/serializer.h"

namespace pwr {

namespace {

constexpr size_t c_firstPiece = 65536;
// A field read that stops this close to the end of the bytes held may only lack
// bytes (a text is at most 65,535 bytes behind its length): more are read and the
// record is tried again. A record that fails further in cannot be read at all.
constexpr size_t c_largestFieldBytes = 65536 + 16;

bool allZero(const std::vector<char>& bytes, size_t from, size_t to) {
    return std::all_of(bytes.begin() + static_cast<long>(from), bytes.begin() + static_cast<long>(to),
                       [](char c) { return c == 0; });
}

}  // namespace

int decodeMetadataSection(SectionReader& reader, uint64_t count, unsigned version, const MetadataSectionWalk& walk,
                          std::vector<std::unique_ptr<Metadata>>& out, MetadataSectionResult& result) {
    const off_t start = reader.tell();
    if (start < 0) {
        return -1;
    }
    std::vector<char> held;  // bytes read from the section and not yet decoded
    uint64_t fetched = 0;
    auto fetch = [&](uint64_t n) {
        std::vector<uint8_t> piece;
        if (reader.readPayload(n, piece) != 0) {
            PW_LOGS(PW_LOG_WARNING) << reader.error() << std::endl;
            return false;
        }
        held.insert(held.end(), piece.begin(), piece.end());
        fetched += n;
        result.peakWindowBytes = std::max(result.peakWindowBytes, held.size());
        return true;
    };
    auto finish = [&](uint64_t unread) {
        result.unreadBytes = unread;
        return reader.seek(start + static_cast<off_t>(count)) ? 0 : -1;
    };
    if (!fetch(std::min<uint64_t>(count, c_firstPiece))) {
        return -1;
    }
    for (;;) {
        const bool everything = fetched == count;
        Serializer s(held);
        size_t used = 0;
        bool stop = false;
        bool needMore = false;
        while (used < held.size()) {
            std::unique_ptr<Metadata> record = Metadata::deserialize(s, version);
            const size_t end = s.readOffset();
            // A record that reaches the end of the bytes held may have been cut there.
            if (!everything && (record == nullptr ? held.size() - end < c_largestFieldBytes : end >= held.size())) {
                needMore = true;
                break;
            }
            if (record == nullptr || allZero(held, used, end) || !walk.accept(*record) ||
                out.size() >= walk.maxRecords) {
                stop = true;
                break;
            }
            out.push_back(std::move(record));
            used = end;
        }
        held.erase(held.begin(), held.begin() + static_cast<long>(used));
        const uint64_t unread = held.size() + (count - fetched);
        if (stop || unread == 0 || (needMore && held.size() >= walk.maxWindowBytes)) {
            return finish(unread);
        }
        const uint64_t more = std::min<uint64_t>(count - fetched, std::max(held.size(), c_firstPiece));
        if (!fetch(more)) {
            return -1;
        }
    }
}

}  // namespace pwr
