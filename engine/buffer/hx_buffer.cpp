#include "buffer/hx_buffer.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <new>

#include "base/log.h"
#include "driver/byte_order.h"
#include "driver/driver_record.h"

namespace pwr {

namespace {

constexpr size_t c_indexEntrySize = 16;
constexpr uint64_t c_exhausted = ~0ull;
constexpr size_t c_prefetchDistance = 512;
constexpr size_t c_indexBuildPiece = 1 << 20;
// A late record's walk back over its lane's index reads pieces of entries that
// grow from the first to the largest: a record a few places late reads little.
// The entries of a walk up to c_walkInMemory long are moved up where they were
// read, a longer walk's in pieces again.
constexpr size_t c_firstWalkPiece = 8;
constexpr size_t c_largestWalkPiece = 4096;
constexpr size_t c_walkInMemory = 8192;
// Pieces in which the index entries behind a late record are moved up, and in
// which a reader's store is moved to where the reader reads on.
constexpr size_t c_shiftPiece = 64 << 10;
// The lanes' views together: the merge reads the lanes in turn, and views that
// together outgrow the cache are brought into it twice (by the store's read, by
// the merge). Smaller views cost more reads; this size measured best.
constexpr size_t c_viewBudget = 4 << 20;
constexpr size_t c_smallestViewPiece = 16 << 10;
// The lanes' pieces in the reader's room lie this much further apart than their
// size: lanes read at like places in their pieces, and at a distance of a power
// of two those places would all fall into the same few cache sets. An odd number
// of cache lines puts each lane's place into a set of its own.
constexpr size_t c_laneSkew = 17 * 64;
constexpr size_t c_payloadLengthOffset = offsetof(hx_driver_msg, payloadLength);
constexpr bool c_hostIsLittleEndian = __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__;
// A batch of the merge holds about this many records; each lane stages its
// share of them, at least the smallest share.
constexpr size_t c_batchRecords = 1024;
constexpr size_t c_smallestLaneShare = 32;

// Scratch memory keeps its size: growing it again would clear it again.
inline void ensureSize(std::vector<uint8_t>& scratch, size_t size) {
    if (scratch.size() < size) {
        scratch.resize(size);
    }
}

// Whether a whole record lies at the reader's place in its view.
inline bool wholeRecordAt(const uint8_t* at, const uint8_t* end) {
    const auto available = static_cast<size_t>(end - at);
    return available >= c_recordHeaderSize &&
           available >= c_recordHeaderSize + le::getU16(at + c_payloadLengthOffset);
}

}  // namespace

HXBuffer::HXBuffer(std::unique_ptr<HXBufferProvider> first, unsigned long laneCount, unsigned long cloneArgument)
    : m_laneCount(laneCount), m_cloneArgument(cloneArgument) {
    if (laneCount == 0 || !first) {
        return;
    }
    m_indexStores.push_back(first->clone(cloneArgument));
    m_stores.push_back(std::move(first));
    m_writeOffsets.push_back(0);
    m_lastTSCs.push_back(0);
    m_indexes.emplace_back();
    addLanes_i(laneCount);
}

HXBuffer::HXBuffer(std::vector<std::unique_ptr<HXBufferProvider>> lanes) : m_laneCount(0), m_cloneArgument(0) {
    for (auto& store : lanes) {
        if (!store) {
            continue;
        }
        m_indexStores.push_back(store->clone(m_cloneArgument));
        m_writeOffsets.push_back(store->size());
        m_lastTSCs.push_back(0);
        m_indexes.emplace_back();
        m_stores.push_back(std::move(store));
    }
    m_laneCount = m_stores.size();
}

HXBuffer::~HXBuffer() {
    while (!m_stores.empty()) {
        m_stores.pop_back();
        m_indexStores.pop_back();
    }
}

bool HXBuffer::addLanes_i(size_t count) {
    try {
        while (m_stores.size() < count) {
            auto store = m_stores[0]->clone(m_cloneArgument);
            auto index = m_indexStores[0]->clone(m_cloneArgument);
            m_stores.push_back(std::move(store));
            m_indexStores.push_back(std::move(index));
            m_writeOffsets.push_back(0);
            m_lastTSCs.push_back(0);
            m_indexes.emplace_back();
        }
    } catch (const char*) {
        return false;
    }
    return true;
}

int HXBuffer::put_msg(const hx_driver_msg* msg, uint16_t cpu) {
    if (msg == nullptr) {
        std::fputs("trying to buffer a NULL message?!\n", stderr);
        return -1;
    }
    if (m_stores.empty()) {
        std::fputs("trying to add a message to an uninitialized buffer?!\n", stderr);
        return -1;
    }
    const size_t lane = m_stores.size() == 1 ? 0 : cpu;
    if (lane >= m_stores.size()) {
        PW_LOG(PW_LOG_WARNING, "WARNING: invalid cpu %u passed to put_msg(); max of %zu stores available!\n",
               static_cast<unsigned>(cpu), m_stores.size());
        if (lane >= c_maxLanes || !addLanes_i(lane + 1)) {
            return -1;
        }
    }
    // During a pass the lane reads on, once the record is written, from its first
    // record not handed out (the write may move the store's memory under its view).
    const bool reading = !m_readers.empty();
    uint64_t readOn = 0;
    if (reading) {
        unbatch_i();
        if (m_readers.size() < m_stores.size()) {
            growReaders_i();
        }
        readOn = detachReader_i(lane);
    }
    const uint16_t payloadLength = msg->payloadLength;
    const size_t recordSize = c_recordHeaderSize + payloadLength;
    uint8_t header[c_recordHeaderSize];
    int result = 0;
    if (m_lastTSCs[lane] == 0 || msg->tsc >= m_lastTSCs[lane]) {
        // A store that cannot spill (no room for its file) refuses the record.
        HXBufferProvider& store = *m_stores[lane];
        bool stored = false;
        if constexpr (c_hostIsLittleEndian) {
            // The header in memory is already its stored form.
            stored = store.write(msg, recordSize) != HXBufferProvider::c_failed;
        } else {
            encodeRecordHeader(*msg, header);
            stored = store.write(header, sizeof(header)) != HXBufferProvider::c_failed &&
                     (payloadLength == 0 || store.write(msg->payload(), payloadLength) != HXBufferProvider::c_failed);
        }
        if (!stored) {
            result = -1;
        } else {
            m_lastTSCs[lane] = msg->tsc;
            LaneIndex& index = m_indexes[lane];
            if (index.end == m_writeOffsets[lane]) {
                // A lane indexed for a late record keeps its index up to its records.
                index.add(msg->tsc, recordSize);
                index.end += recordSize;
                if (index.recent.size() > c_recentEntries) {
                    dropOldRecent_i(lane);
                }
            }
            m_writeOffsets[lane] += recordSize;
        }
    } else {
        uint64_t offset = 0;
        if constexpr (c_hostIsLittleEndian) {
            result = insertOutOfOrder_i(lane, reinterpret_cast<const uint8_t*>(msg), recordSize, msg->tsc, offset);
        } else {
            std::vector<uint8_t> record;
            try {
                record.resize(recordSize);
            } catch (const std::bad_alloc&) {
                record.clear();
            }
            if (record.empty()) {
                result = -1;
            } else {
                encodeRecordHeader(*msg, header);
                std::memcpy(record.data(), header, sizeof(header));
                if (payloadLength > 0) {
                    std::memcpy(record.data() + sizeof(header), msg->payload(), payloadLength);
                }
                result = insertOutOfOrder_i(lane, record.data(), recordSize, msg->tsc, offset);
            }
        }
        if (reading && result == 0 && offset < readOn) {
            // Its place lies among the records handed out: it is handed out next, and
            // the lane's first record not handed out lies behind it now.
            keepPending_i(lane, msg, recordSize);
            readOn += recordSize;
        }
    }
    if (reading) {
        seekReader_i(lane, readOn);
    }
    return result;
}

HXBufferProvider* HXBuffer::indexStore(size_t lane) {
    if (m_indexes[lane].end != c_noIndex && extendIndex_i(lane)) {
        storeIndex_i(lane);
    }
    return m_indexStores[lane].get();
}

// Reads into m_scratch the lane's records from `from` on, one piece of at most
// c_indexBuildPiece bytes and not beyond `to`; the store's read head stays. The
// bytes read, or c_failed.
size_t HXBuffer::readRecords_i(size_t lane, uint64_t from, uint64_t to) {
    const auto want = static_cast<size_t>(std::min<uint64_t>(c_indexBuildPiece, to - from));
    ensureSize(m_scratch, want);
    const size_t got = m_stores[lane]->readAt(from, m_scratch.data(), want);
    return got == HXBufferProvider::c_failed || got < c_recordHeaderSize ? HXBufferProvider::c_failed : got;
}

// Appends to `out` the index entries of the lane's records from `from` on, read
// from the store's headers (see readRecords_i). The offset of the first record
// not read, or c_noIndex on failure.
uint64_t HXBuffer::readEntries_i(size_t lane, uint64_t from, uint64_t to, std::vector<uint8_t>& out) {
    const size_t got = readRecords_i(lane, from, to);
    if (got == HXBufferProvider::c_failed) {
        return c_noIndex;
    }
    const size_t before = out.size();
    out.resize(before + (got / c_recordHeaderSize) * c_indexEntrySize);
    uint8_t* entry = out.data() + before;
    size_t at = 0;
    while (at + c_recordHeaderSize <= got) {
        le::putU64(entry, le::getU64(m_scratch.data() + at));
        le::putU64(entry + 8, from + at);
        entry += c_indexEntrySize;
        at += c_recordHeaderSize + le::getU16(m_scratch.data() + at + c_payloadLengthOffset);
        if (from + at >= to) {
            break;
        }
    }
    out.resize(static_cast<size_t>(entry - out.data()));
    return from + at;
}

// Makes the lane's index, when a late record first needs it, from its records:
// an entry for each joins the recent ones. Records that come in order before
// cost nothing more; once it is made, put_msg adds their entries as they come.
bool HXBuffer::extendIndex_i(size_t lane) {
    LaneIndex& index = m_indexes[lane];
    if (index.end == c_noIndex) {
        index.end = index.stored = index.recentFrom = 0;
    }
    while (index.end < m_writeOffsets[lane]) {
        // Pieces of at most c_recentEntries records keep the recent ones' memory small.
        const uint64_t to = std::min<uint64_t>(m_writeOffsets[lane], index.end + c_recentEntries * c_recordHeaderSize);
        const size_t got = readRecords_i(lane, index.end, to);
        if (got == HXBufferProvider::c_failed) {
            return false;
        }
        size_t at = 0;
        while (at + c_recordHeaderSize <= got) {
            const size_t size = c_recordHeaderSize + le::getU16(m_scratch.data() + at + c_payloadLengthOffset);
            index.add(le::getU64(m_scratch.data() + at), size);
            at += size;
            if (index.end + at >= to) {
                break;
            }
        }
        index.end += at;
        if (index.recent.size() > c_recentEntries) {
            dropOldRecent_i(lane);
        }
    }
    return true;
}

// Past c_recentEntries the oldest recent entries are dropped: a walk that goes
// past the recent ones has the index store take them from the records.
void HXBuffer::dropOldRecent_i(size_t lane) {
    LaneIndex& index = m_indexes[lane];
    const size_t dropped = index.recent.size() - c_recentEntries / 2;
    for (size_t e = 0; e < dropped; ++e) {
        index.recentFrom += index.recent[e].size;
    }
    index.recent.erase(index.recent.begin(), index.recent.begin() + static_cast<std::ptrdiff_t>(dropped));
}

// Brings the index store up to every record the index reaches: the entries of
// the records between those it holds and the recent ones, read from the
// records, then the recent ones.
bool HXBuffer::storeIndex_i(size_t lane) {
    LaneIndex& index = m_indexes[lane];
    HXBufferProvider& store = *m_indexStores[lane];
    while (index.stored < index.recentFrom) {
        m_walk.clear();
        const uint64_t next = readEntries_i(lane, index.stored, index.recentFrom, m_walk);
        if (next == c_noIndex || store.write(m_walk.data(), m_walk.size()) == HXBufferProvider::c_failed) {
            return false;
        }
        index.stored = next;
    }
    if (!index.recent.empty()) {
        m_walk.resize(index.recent.size() * c_indexEntrySize);
        uint64_t offset = index.recentFrom;
        for (size_t e = 0; e < index.recent.size(); ++e) {
            le::putU64(m_walk.data() + e * c_indexEntrySize, index.recent[e].time);
            le::putU64(m_walk.data() + e * c_indexEntrySize + 8, offset);
            offset += index.recent[e].size;
        }
        if (store.write(m_walk.data(), m_walk.size()) == HXBufferProvider::c_failed) {
            return false;
        }
    }
    index.recent.clear();
    index.stored = index.recentFrom = index.end;
    return true;
}

// A late record whose place lies among the lane's recent index entries: its
// entry goes in there, in front of the entries of the records that move up
// behind it. The walk back over the entries moves each one it passes up by one
// as it goes. 1 when it was put there, 0 when its place may lie further back,
// -1 on failure.
int HXBuffer::insertRecent_i(size_t lane, const uint8_t* record, size_t recordSize, uint64_t tsc,
                              uint64_t& offset) {
    std::vector<RecentEntry>& recent = m_indexes[lane].recent;
    size_t at = recent.size();
    recent.emplace_back();
    RecentEntry* const entries = recent.data();
    // The sizes of the records of the entries passed: the record goes in front of them.
    uint64_t passed = 0;
    // Four entries at a time while the lowest time stamp among them is not below the record's.
    while (at >= 4) {
        const RecentEntry e1 = entries[at - 1], e2 = entries[at - 2], e3 = entries[at - 3], e4 = entries[at - 4];
        if (std::min(std::min(e1.time, e2.time), std::min(e3.time, e4.time)) < tsc) {
            break;
        }
        entries[at] = e1;
        entries[at - 1] = e2;
        entries[at - 2] = e3;
        entries[at - 3] = e4;
        passed += uint64_t{e1.size} + e2.size + e3.size + e4.size;
        at -= 4;
    }
    if (at >= 4) {
        // Fewer than four of the next ones are not below it: those from the end on
        // move up, without a branch each (a place none moves to keeps what it held,
        // or takes the record's entry).
        const RecentEntry near[3] = {entries[at - 1], entries[at - 2], entries[at - 3]};
        const bool one = near[0].time >= tsc;
        const bool two = one & (near[1].time >= tsc);
        const bool three = two & (near[2].time >= tsc);
        entries[at] = near[0];
        entries[at - 1] = near[size_t{two}];
        entries[at - 2] = near[1 + size_t{three}];
        passed += uint64_t{near[0].size} * one + uint64_t{near[1].size} * two + uint64_t{near[2].size} * three;
        at -= size_t{one} + size_t{two} + size_t{three};
    } else {
        while (at > 0 && entries[at - 1].time >= tsc) {
            entries[at] = entries[at - 1];
            passed += entries[--at].size;
        }
    }
    if (at == 0 && m_indexes[lane].recentFrom > 0) {
        // The walk goes on in the index store: the entries go back where they were.
        recent.erase(recent.begin());
        return 0;
    }
    offset = m_indexes[lane].end - passed;
    if (m_stores[lane]->insert(offset, record, recordSize) != 0) {
        recent.erase(recent.begin() + static_cast<std::ptrdiff_t>(at));
        return -1;
    }
    entries[at].time = tsc;
    entries[at].size = static_cast<uint32_t>(recordSize);
    return 1;
}

// Puts a record that is older than its lane's newest in front of the first of
// the lane's records whose time stamp is not below its own, found by walking the
// index back from its end; the records and entries behind it move up. The cost
// grows with the records walked over. `offset` is where the record now lies.
int HXBuffer::insertOutOfOrder_i(size_t lane, const uint8_t* record, size_t recordSize, uint64_t tsc,
                                 uint64_t& offset) {
    if (m_indexes[lane].end != m_writeOffsets[lane] && !extendIndex_i(lane)) {
        return -1;
    }
    if (!m_indexes[lane].recent.empty()) {
        const int recent = insertRecent_i(lane, record, recordSize, tsc, offset);
        if (recent != 0) {
            if (recent < 0) {
                return -1;
            }
            m_writeOffsets[lane] += recordSize;
            m_indexes[lane].end = m_writeOffsets[lane];
            return 0;
        }
    }
    if (!storeIndex_i(lane)) {
        return -1;
    }
    HXBufferProvider& index = *m_indexStores[lane];
    const uint64_t entries = index.size() / c_indexEntrySize;
    // `position` ends at the first entry whose time stamp is not below the record's,
    // and the index's read head there. The walk's pieces lie in m_walk from its end
    // down, each in front of the one read before, behind room for one entry: while
    // they fit, every entry behind the position is in memory, with room in front of
    // it for the new one.
    index.resetForReadBack();
    ensureSize(m_walk, c_indexEntrySize + c_walkInMemory * c_indexEntrySize);
    uint8_t* const top = m_walk.data() + m_walk.size();
    uint8_t* inMemory = top;
    uint64_t position = entries;
    for (size_t pieceEntries = c_firstWalkPiece; position > 0;
         pieceEntries = std::min(4 * pieceEntries, c_largestWalkPiece)) {
        const auto count = static_cast<size_t>(std::min<uint64_t>(pieceEntries, position));
        const size_t bytes = count * c_indexEntrySize;
        const bool fits =
            inMemory != nullptr && static_cast<size_t>(inMemory - m_walk.data()) >= c_indexEntrySize + bytes;
        uint8_t* const piece = fits ? inMemory - bytes : m_walk.data() + c_indexEntrySize;
        if (index.readBack(piece, bytes) != bytes) {
            return -1;
        }
        inMemory = fits ? piece : nullptr;
        size_t at = count;
        while (at > 0 && le::getU64(piece + (at - 1) * c_indexEntrySize) >= tsc) {
            --at;
        }
        position -= count - at;
        if (at > 0) {
            // The same bytes again: the read head moves on to the position.
            if (index.read(piece, at * c_indexEntrySize) != at * c_indexEntrySize) {
                return -1;
            }
            if (inMemory != nullptr) {
                inMemory = piece + at * c_indexEntrySize;
            }
            break;
        }
    }
    const uint64_t tailBytes = (entries - position) * c_indexEntrySize;
    offset = m_writeOffsets[lane];
    if (tailBytes > 0) {
        if (inMemory != nullptr) {
            offset = le::getU64(inMemory + 8);
        } else {
            uint8_t entry[c_indexEntrySize];
            if (index.readAt(position * c_indexEntrySize, entry, sizeof(entry)) != sizeof(entry)) {
                return -1;
            }
            offset = le::getU64(entry + 8);
        }
    }
    if (m_stores[lane]->insert(offset, record, recordSize) != 0) {
        return -1;
    }

    // The new entry and the ones behind it, their offsets moved up by the record,
    // overwrite the index from the position on.
    index.writeToReadHead();
    if (inMemory != nullptr) {
        uint8_t* const written = inMemory - c_indexEntrySize;
        le::putU64(written, tsc);
        le::putU64(written + 8, offset);
        for (uint8_t* e = inMemory; e < top; e += c_indexEntrySize) {
            le::putU64(e + 8, le::getU64(e + 8) + recordSize);
        }
        if (index.write(written, c_indexEntrySize + tailBytes) == HXBufferProvider::c_failed) {
            return -1;
        }
        m_writeOffsets[lane] += recordSize;
        m_indexes[lane].end = m_indexes[lane].stored = m_indexes[lane].recentFrom = m_writeOffsets[lane];
        return 0;
    }
    // A longer walk moves the entries up in pieces, each piece's last entry carried into the next.
    std::vector<uint8_t> carried(c_indexEntrySize + static_cast<size_t>(std::min<uint64_t>(tailBytes, c_shiftPiece)));
    le::putU64(carried.data(), tsc);
    le::putU64(carried.data() + 8, offset);
    const uint64_t end = entries * c_indexEntrySize;
    for (uint64_t from = position * c_indexEntrySize; from < end;) {
        const auto bytes = static_cast<size_t>(std::min<uint64_t>(carried.size() - c_indexEntrySize, end - from));
        uint8_t* const moved = carried.data() + c_indexEntrySize;
        if (index.readAt(from, moved, bytes) != bytes) {
            return -1;
        }
        for (size_t e = 0; e < bytes; e += c_indexEntrySize) {
            le::putU64(moved + e + 8, le::getU64(moved + e + 8) + recordSize);
        }
        if (index.write(carried.data(), bytes) == HXBufferProvider::c_failed) {
            return -1;
        }
        std::memcpy(carried.data(), carried.data() + bytes, c_indexEntrySize);
        from += bytes;
    }
    if (index.write(carried.data(), c_indexEntrySize) == HXBufferProvider::c_failed) {
        return -1;
    }
    m_writeOffsets[lane] += recordSize;
    m_indexes[lane].end = m_indexes[lane].stored = m_indexes[lane].recentFrom = m_writeOffsets[lane];
    return 0;
}

// The lane's next view, once the present one holds no whole record any more: a
// view that starts with a whole record, or a record split between two views put
// together in the lane's own memory and staged at once. Pending records come
// first, one at a time, staged from the lane's own memory.
HXBuffer::Next HXBuffer::load_i(size_t lane) {
    LaneReader& reader = m_readers[lane];
    if (!reader.pending.empty()) {
        reader.own = std::move(reader.pending.front());
        reader.pending.pop_front();
        reader.ownPending = true;
        reader.afterOwn = reader.at;
        const auto* record = reinterpret_cast<const hx_driver_msg*>(reader.own.data());
        stagedOf_i(lane)[0] = MergeItem{record->tsc, record};
        reader.staged = 1;
        return Next::Record;
    }
    reader.ownPending = false;
    reader.own.clear();
    size_t need = c_recordHeaderSize;
    while (reader.own.size() < need) {
        if (reader.at == reader.end) {
            const uint8_t* view = nullptr;
            uint8_t* const room = reinterpret_cast<uint8_t*>(m_room.data()) + lane * (m_viewPiece + c_laneSkew);
            const size_t got = m_stores[lane]->readViewInto(view, m_viewPiece, room);
            if (got == HXBufferProvider::c_failed) {
                return Next::Failed;
            }
            reader.storeHead += got;
            if (got == 0) {
                if (reader.own.empty()) {
                    return Next::End;
                }
                if (reader.own.size() < c_recordHeaderSize) {
                    PW_LOG(PW_LOG_WARNING, "WARNING: told to read %zu, but could only read %zu\n", c_recordHeaderSize,
                           reader.own.size());
                } else {
                    PW_LOG(PW_LOG_WARNING,
                           "WARNING: told to read a payload of %zu bytes, but could only read %zu bytes!\n",
                           need - c_recordHeaderSize, reader.own.size() - c_recordHeaderSize);
                }
                return Next::Failed;
            }
            if constexpr (!c_hostIsLittleEndian) {
                // Headers are decoded in place as they are staged.
                reader.decoded.assign(view, view + got);
                view = reader.decoded.data();
            }
            reader.begin = reader.at = view;
            reader.end = view + got;
            if (reader.own.empty() && wholeRecordAt(reader.at, reader.end)) {
                // The usual case: the new view starts with a whole record.
                return Next::Record;
            }
        }
        const size_t take = std::min(static_cast<size_t>(reader.end - reader.at), need - reader.own.size());
        if (reader.own.empty()) {
            reader.ownOffset = reader.storeHead - static_cast<uint64_t>(reader.end - reader.at);
        }
        reader.own.insert(reader.own.end(), reader.at, reader.at + take);
        reader.at += take;
        if (need == c_recordHeaderSize && reader.own.size() == c_recordHeaderSize) {
            need += le::getU16(reader.own.data() + c_payloadLengthOffset);
        }
    }
    const uint64_t time = le::getU64(reader.own.data());
    if constexpr (!c_hostIsLittleEndian) {
        hx_driver_msg header{};
        decodeRecordHeader(reader.own.data(), header);
        std::memcpy(reader.own.data(), &header, c_recordHeaderSize);
    }
    reader.afterOwn = reader.at;
    if (time == c_exhausted) {
        reader.ended = true;
    } else {
        stagedOf_i(lane)[0] = MergeItem{time, reinterpret_cast<const hx_driver_msg*>(reader.own.data())};
        reader.staged = 1;
    }
    return Next::Record;
}

// Stages the lane's next records that lie whole in its view, up to its share of
// a batch. It stops before a record earlier than the one staged before it (it
// can only come after that one) and at the lane's end mark.
void HXBuffer::stage_i(size_t lane) {
    LaneReader& reader = m_readers[lane];
    MergeItem* const staged = stagedOf_i(lane);
    size_t count = reader.staged;
    uint64_t previous = count > 0 ? staged[count - 1].time : 0;
    const uint8_t* at = reader.at;
    const uint8_t* const end = reader.end;
    bool more = true;
    while (more && count < m_stagePerLane && static_cast<size_t>(end - at) >= c_recordHeaderSize) {
        // The records of a lane mostly have one size. Going on by the size of the
        // run's first record, only checked against each record's length, lets the
        // next record's loads start before this one's length has arrived.
        const size_t size = c_recordHeaderSize + le::getU16(at + c_payloadLengthOffset);
        do {
            // Many lanes are more streams than the hardware follows on its own.
            __builtin_prefetch(at + c_prefetchDistance);
            const uint64_t time = le::getU64(at);
            if (static_cast<size_t>(end - at) < size || time < previous) {
                more = false;
                break;
            }
            if (time == c_exhausted) {
                reader.ended = true;
                more = false;
                break;
            }
            if constexpr (!c_hostIsLittleEndian) {
                uint8_t* const record = reader.decoded.data() + (at - reader.decoded.data());
                hx_driver_msg header{};
                decodeRecordHeader(record, header);
                std::memcpy(record, &header, c_recordHeaderSize);
            }
            staged[count++] = MergeItem{time, reinterpret_cast<const hx_driver_msg*>(at)};
            previous = time;
            at += size;
        } while (count < m_stagePerLane && static_cast<size_t>(end - at) >= c_recordHeaderSize &&
                 c_recordHeaderSize + le::getU16(at + c_payloadLengthOffset) == size);
    }
    reader.at = at;
    reader.staged = count;
}

// The lanes' shares of the views' room and of a batch, for as many lanes as the buffer has.
void HXBuffer::shareReading_i() {
    const size_t lanes = m_stores.size();
    m_viewPiece = std::max(c_smallestViewPiece, c_viewBudget / std::max<size_t>(lanes, 1));
    m_room.resize(lanes * (m_viewPiece + c_laneSkew));
    m_stagePerLane = std::max(c_smallestLaneShare, c_batchRecords / std::max<size_t>(lanes, 1));
    m_staged.resize(lanes * m_stagePerLane);
    m_batch.resize(lanes * m_stagePerLane);
}

bool HXBuffer::startReading_i() {
    const size_t lanes = m_stores.size();
    m_readers.assign(lanes, LaneReader{});
    shareReading_i();
    m_next = m_batchCount = 0;
    m_batchLane = -1;
    for (size_t lane = 0; lane < lanes; ++lane) {
        const Next next = load_i(lane);
        if (next == Next::Failed) {
            PW_LOG(PW_LOG_WARNING, "WARNING: during initial population of messages from store %u!\n",
                   static_cast<unsigned>(lane));
            m_readers.clear();
            return false;
        }
        if (next == Next::End) {
            m_readers[lane].ended = m_readers[lane].readOut = true;
        }
    }
    return true;
}

HXBuffer::Fill HXBuffer::refill_i(bool mayLoad) {
    if (m_stores.empty()) {
        return Fill::End;
    }
    if (m_readers.empty()) {
        if (!mayLoad) {
            return Fill::Blocked;
        }
        if (!startReading_i()) {
            return Fill::End;
        }
    }
    const Fill fill = fill_i(mayLoad);
    if (fill == Fill::Failed) {
        PW_LOG(PW_LOG_WARNING, "WARNING: repopulating last store message!\n");
    }
    return fill;
}

// The next batch. A lane reads its store only when all its records read before
// are handed out (their memory may go with the read); the lane whose last
// staged record was the bound is the one, so the read comes where the records
// handed out one at a time would need it too.
HXBuffer::Fill HXBuffer::fill_i(bool mayLoad) {
    retire_i();
    const size_t lanes = m_readers.size();
    for (size_t lane = 0; lane < lanes; ++lane) {
        LaneReader& reader = m_readers[lane];
        if (reader.ended || reader.staged > 0 || wholeRecordAt(reader.at, reader.end)) {
            continue;
        }
        if (!mayLoad) {
            return Fill::Blocked;
        }
        const Next next = load_i(lane);
        if (next != Next::Record) {
            reader.ended = true;
            reader.readOut = next == Next::End;
            if (next == Next::Failed) {
                return Fill::Failed;
            }
        }
    }

    uint64_t lowest = c_exhausted;
    uint64_t boundTime = c_exhausted;
    size_t boundLane = lanes;
    for (size_t lane = 0; lane < lanes; ++lane) {
        LaneReader& reader = m_readers[lane];
        if (!reader.ended) {
            stage_i(lane);
        }
        if (reader.staged == 0) {
            continue;
        }
        const MergeItem* staged = stagedOf_i(lane);
        lowest = std::min(lowest, staged[0].time);
        // A lane that has ended bounds nothing.
        if (!reader.ended && staged[reader.staged - 1].time < boundTime) {
            boundTime = staged[reader.staged - 1].time;
            boundLane = lane;
        }
    }
    if (lowest == c_exhausted) {
        return Fill::End;
    }

    m_runs.clear();
    size_t total = 0;
    uint64_t highest = lowest;
    for (size_t lane = 0; lane < lanes; ++lane) {
        const MergeItem* staged = stagedOf_i(lane);
        const size_t count = static_cast<size_t>(
            std::partition_point(staged, staged + m_readers[lane].staged,
                                 [&](const MergeItem& item) {
                                     return item.time < boundTime || (item.time == boundTime && lane <= boundLane);
                                 }) -
            staged);
        if (count > 0) {
            m_runs.push_back(MergeRun{staged, count, static_cast<uint16_t>(lane)});
            total += count;
            highest = std::max(highest, staged[count - 1].time);
        }
    }
    m_batchCount = total;
    if (m_runs.size() == 1) {
        // Already in order: handed out where staged, taken off the lane once handed out.
        m_out = m_runs[0].items;
        m_batchLane = m_runs[0].lane;
        return Fill::Ready;
    }
    m_sorter.sort(m_runs, lowest, highest, total, m_batch.data());
    m_out = m_batch.data();
    for (const MergeRun& run : m_runs) {
        LaneReader& reader = m_readers[run.lane];
        MergeItem* staged = stagedOf_i(run.lane);
        std::copy(staged + run.count, staged + reader.staged, staged);
        reader.staged -= run.count;
    }
    return Fill::Ready;
}

// Ends the batch: a batch of one lane leaves that lane's staged records it has
// not handed out in place.
void HXBuffer::retire_i() {
    if (m_batchLane >= 0) {
        LaneReader& reader = m_readers[static_cast<size_t>(m_batchLane)];
        MergeItem* staged = stagedOf_i(static_cast<size_t>(m_batchLane));
        std::copy(staged + m_next, staged + reader.staged, staged);
        reader.staged -= m_next;
        m_batchLane = -1;
    }
    m_next = m_batchCount = 0;
}

// The records of the batch not yet handed out go back in front of their lanes'
// staged records, in their order.
void HXBuffer::unbatch_i() {
    if (m_batchLane >= 0) {
        retire_i();
        return;
    }
    std::vector<size_t> back(m_readers.size(), 0);
    std::vector<uint16_t> lanes(m_batchCount - m_next);
    for (size_t i = m_next; i < m_batchCount; ++i) {
        lanes[i - m_next] = static_cast<uint16_t>(laneOf_i(m_batch[i].record));
        ++back[lanes[i - m_next]];
    }
    for (size_t lane = 0; lane < m_readers.size(); ++lane) {
        if (back[lane] > 0) {
            MergeItem* staged = stagedOf_i(lane);
            std::copy_backward(staged, staged + m_readers[lane].staged, staged + m_readers[lane].staged + back[lane]);
            m_readers[lane].staged += back[lane];
        }
        back[lane] = 0;
    }
    for (size_t i = m_next; i < m_batchCount; ++i) {
        const uint16_t lane = lanes[i - m_next];
        stagedOf_i(lane)[back[lane]++] = m_batch[i];
    }
    m_next = m_batchCount = 0;
}

// A write may move the store's memory under the lane's view: the lane lets go
// of its view and its staged records (the batch's are back among them) and will
// read on from its first record not handed out, whose offset in the store this
// returns. A pending record not handed out yet goes back to the pending ones.
uint64_t HXBuffer::detachReader_i(size_t lane) {
    LaneReader& reader = m_readers[lane];
    const uint8_t* const next =
        reader.staged > 0 ? reinterpret_cast<const uint8_t*>(stagedOf_i(lane)[0].record) : reader.at;
    // The end mark that ended the lane, put together in its own memory, is not handed out.
    const bool endMarkInOwn = reader.staged == 0 && !reader.ownPending && reader.own.size() >= c_recordHeaderSize &&
                              reader.at == reader.afterOwn && le::getU64(reader.own.data()) == c_exhausted;
    uint64_t from = reader.storeHead;
    if (!reader.own.empty() && (next == reader.own.data() || endMarkInOwn)) {
        if (reader.ownPending) {
            reader.pending.push_front(std::move(reader.own));
        } else {
            from = reader.ownOffset;
        }
    } else if (next != nullptr) {
        from = reader.storeHead - static_cast<uint64_t>(reader.end - next);
    }
    reader.begin = reader.at = reader.end = reader.afterOwn = nullptr;
    reader.own.clear();
    reader.ownPending = false;
    reader.staged = 0;
    reader.ended = reader.readOut = false;
    return from;
}

// Moves the lane's store to `offset`, from where the lane reads on.
bool HXBuffer::seekReader_i(size_t lane, uint64_t offset) {
    LaneReader& reader = m_readers[lane];
    HXBufferProvider& store = *m_stores[lane];
    std::vector<uint8_t> passed;
    while (reader.storeHead != offset) {
        const bool back = offset < reader.storeHead;
        const uint64_t distance = back ? reader.storeHead - offset : offset - reader.storeHead;
        passed.resize(static_cast<size_t>(std::min<uint64_t>(distance, c_shiftPiece)));
        const size_t moved =
            back ? store.readBack(passed.data(), passed.size()) : store.read(passed.data(), passed.size());
        if (moved == HXBufferProvider::c_failed || moved == 0) {
            reader.ended = true;
            return false;
        }
        reader.storeHead = back ? reader.storeHead - moved : reader.storeHead + moved;
    }
    return true;
}

// Lanes added during a pass: the lanes' shares change and the room for their
// views may move, so every lane reads on from its first record not handed out.
void HXBuffer::growReaders_i() {
    for (size_t lane = 0; lane < m_readers.size(); ++lane) {
        seekReader_i(lane, detachReader_i(lane));
    }
    m_readers.resize(m_stores.size());
    shareReading_i();
}

// A record whose place lies among the records handed out, in memory form, in
// front of the first pending record whose time stamp is not below its own.
void HXBuffer::keepPending_i(size_t lane, const hx_driver_msg* msg, size_t recordSize) {
    std::vector<uint8_t> record(recordSize);
    std::memcpy(record.data(), msg, c_recordHeaderSize);
    if (recordSize > c_recordHeaderSize) {
        std::memcpy(record.data() + c_recordHeaderSize, msg->payload(), recordSize - c_recordHeaderSize);
    }
    std::deque<std::vector<uint8_t>>& pending = m_readers[lane].pending;
    const uint64_t tsc = msg->tsc;
    const auto place = std::find_if(pending.begin(), pending.end(), [tsc](const std::vector<uint8_t>& p) {
        return reinterpret_cast<const hx_driver_msg*>(p.data())->tsc >= tsc;
    });
    pending.insert(place, std::move(record));
}

// The lane whose view or own memory holds a record of the batch (the last lane
// when no other does): these are apart from one another, and a lane's view stays
// until all its records are handed out.
size_t HXBuffer::laneOf_i(const hx_driver_msg* record) const {
    const auto at = reinterpret_cast<uintptr_t>(record);
    size_t lane = 0;
    for (; lane + 1 < m_readers.size(); ++lane) {
        const LaneReader& reader = m_readers[lane];
        if ((!reader.own.empty() && at == reinterpret_cast<uintptr_t>(reader.own.data())) ||
            (at >= reinterpret_cast<uintptr_t>(reader.begin) && at < reinterpret_cast<uintptr_t>(reader.end))) {
            break;
        }
    }
    return lane;
}

const hx_driver_msg* HXBuffer::nextBatch_i() {
    if (refill_i(true) != Fill::Ready) {
        return nullptr;
    }
    return m_out[m_next++].record;
}

// The records of one call stay valid together: the call ends before a lane
// would read its store (so a failed read, like the end, can only come first).
size_t HXBuffer::get_msgs(const hx_driver_msg** records, size_t max) {
    size_t count = 0;
    while (count < max) {
        if (m_next == m_batchCount && refill_i(count == 0) != Fill::Ready) {
            break;
        }
        const size_t take = std::min(max - count, m_batchCount - m_next);
        for (size_t i = 0; i < take; ++i) {
            records[count + i] = m_out[m_next + i].record;
        }
        count += take;
        m_next += take;
    }
    return count;
}

void HXBuffer::linkProviders(HXBuffer& other) {
    for (size_t i = 0; i < other.m_stores.size() && other.m_stores[i]; ++i) {
        m_stores.push_back(std::move(other.m_stores[i]));
        m_writeOffsets.push_back(other.m_writeOffsets[i]);
        m_lastTSCs.push_back(other.m_lastTSCs[i]);
        m_indexes.push_back(std::move(other.m_indexes[i]));
        m_indexStores.push_back(std::move(other.m_indexStores[i]));
    }
    other.m_stores.clear();
    other.m_indexStores.clear();
    other.m_writeOffsets.clear();
    other.m_lastTSCs.clear();
    other.m_indexes.clear();
    other.m_readers.clear();
    other.m_next = other.m_batchCount = 0;
    other.m_batchLane = -1;
    for (auto& store : m_stores) {
        store->resetForRead();
    }
    m_readers.clear();
    m_next = m_batchCount = 0;
    m_batchLane = -1;
}

void HXBuffer::clearProviders() {
    if (m_stores.empty()) {
        return;
    }
    std::vector<std::unique_ptr<HXBufferProvider>> stores;
    std::vector<std::unique_ptr<HXBufferProvider>> indexStores;
    try {
        for (unsigned long i = 0; i < m_laneCount; ++i) {
            stores.push_back(m_stores[0]->clone(m_cloneArgument));
            indexStores.push_back(m_indexStores[0]->clone(m_cloneArgument));
        }
    } catch (const char*) {
        return;
    }
    while (!m_stores.empty()) {
        m_stores.pop_back();
        m_indexStores.pop_back();
    }
    m_stores = std::move(stores);
    m_indexStores = std::move(indexStores);
    m_readers.clear();
    m_next = m_batchCount = 0;
    m_batchLane = -1;
    m_writeOffsets.assign(m_laneCount, 0);
    m_lastTSCs.assign(m_laneCount, 0);
    m_indexes.assign(m_laneCount, LaneIndex{});
}

}  // namespace pwr
