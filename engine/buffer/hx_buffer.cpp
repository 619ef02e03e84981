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
    m_indexed.push_back(false);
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
        m_indexed.push_back(false);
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
            m_indexed.push_back(false);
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
    if (!m_readers.empty()) {
        detachReader_i(lane);
    }
    const uint16_t payloadLength = msg->payloadLength;
    const size_t recordSize = c_recordHeaderSize + payloadLength;
    uint8_t header[c_recordHeaderSize];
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
        if (!stored || (m_indexed[lane] && !appendIndexEntry_i(lane, msg->tsc, m_writeOffsets[lane]))) {
            return -1;
        }
        m_lastTSCs[lane] = msg->tsc;
        m_writeOffsets[lane] += recordSize;
        return 0;
    }
    encodeRecordHeader(*msg, header);
    std::vector<uint8_t> record;
    try {
        record.resize(recordSize);
    } catch (const std::bad_alloc&) {
        return -1;
    }
    std::memcpy(record.data(), header, sizeof(header));
    if (payloadLength > 0) {
        std::memcpy(record.data() + sizeof(header), msg->payload(), payloadLength);
    }
    return insertOutOfOrder_i(lane, record.data(), recordSize, msg->tsc);
}

bool HXBuffer::appendIndexEntry_i(size_t lane, uint64_t tsc, uint64_t offset) {
    uint8_t entry[c_indexEntrySize];
    le::putU64(entry, tsc);
    le::putU64(entry + 8, offset);
    return m_indexStores[lane]->write(entry, sizeof(entry)) != HXBufferProvider::c_failed;
}

// The index of a lane whose records all came in order: one entry per record,
// read from the store's headers; the store's read head stays where it is.
bool HXBuffer::buildIndex_i(size_t lane) {
    HXBufferProvider& store = *m_stores[lane];
    std::vector<uint8_t> piece(c_indexBuildPiece);
    uint64_t offset = 0;
    while (offset < m_writeOffsets[lane]) {
        const size_t got = store.readAt(offset, piece.data(), piece.size());
        if (got == HXBufferProvider::c_failed || got < c_recordHeaderSize) {
            return false;
        }
        size_t at = 0;
        while (at + c_recordHeaderSize <= got) {
            const size_t size = c_recordHeaderSize + le::getU16(piece.data() + at + c_payloadLengthOffset);
            if (!appendIndexEntry_i(lane, le::getU64(piece.data() + at), offset + at)) {
                return false;
            }
            at += size;
            if (offset + at >= m_writeOffsets[lane]) {
                break;
            }
        }
        offset += at;
    }
    m_indexed[lane] = true;
    return true;
}

int HXBuffer::insertOutOfOrder_i(size_t lane, const uint8_t* record, size_t recordSize, uint64_t tsc) {
    if (!m_indexed[lane] && !buildIndex_i(lane)) {
        return -1;
    }
    HXBufferProvider& index = *m_indexStores[lane];
    // Walk back to the first entry whose time stamp is not below the record's; the
    // entries walked over are the ones that end up behind the new record.
    index.resetForReadBack();
    uint64_t position = index.size() / c_indexEntrySize;
    std::vector<uint8_t> tail;
    uint8_t entry[c_indexEntrySize];
    while (position > 0) {
        if (index.readBack(entry, sizeof(entry)) != sizeof(entry) || le::getU64(entry) < tsc) {
            break;
        }
        --position;
        tail.insert(tail.begin(), entry, entry + sizeof(entry));
    }
    const uint64_t offset = tail.empty() ? m_writeOffsets[lane] : le::getU64(tail.data() + 8);
    if (m_stores[lane]->insert(offset, record, recordSize) != 0) {
        return -1;
    }

    le::putU64(entry, tsc);
    le::putU64(entry + 8, offset);
    index.insert(position * c_indexEntrySize, entry, sizeof(entry));
    if (!tail.empty()) {
        index.resetForReadBack();
        index.readBack(tail.data(), tail.size());
        index.writeToReadHead();
        for (size_t at = 0; at < tail.size(); at += c_indexEntrySize) {
            le::putU64(tail.data() + at + 8, le::getU64(tail.data() + at + 8) + recordSize);
        }
        index.write(tail.data(), tail.size());
    }
    m_writeOffsets[lane] += recordSize;
    return 0;
}

// The lane's next view, once the present one holds no whole record any more: a
// view that starts with a whole record, or a record split between two views put
// together in the lane's own memory and staged at once.
HXBuffer::Next HXBuffer::load_i(size_t lane) {
    LaneReader& reader = m_readers[lane];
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

bool HXBuffer::startReading_i() {
    const size_t lanes = m_stores.size();
    m_readers.assign(lanes, LaneReader{});
    m_viewPiece = std::max(c_smallestViewPiece, c_viewBudget / std::max<size_t>(lanes, 1));
    m_room.resize(lanes * (m_viewPiece + c_laneSkew));
    m_stagePerLane = std::max(c_smallestLaneShare, c_batchRecords / std::max<size_t>(lanes, 1));
    m_staged.resize(lanes * m_stagePerLane);
    m_batch.resize(lanes * m_stagePerLane);
    m_next = m_batchCount = 0;
    m_batchLane = -1;
    m_current = -1;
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
        m_current = -1;
        const Next next = load_i(lane);
        if (next != Next::Record) {
            reader.ended = true;
            reader.readOut = next == Next::End;
            if (next == Next::Failed) {
                return Fill::Failed;
            }
        }
    }
    m_current = -1;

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

// Ends the batch: the lane of the record handed out last is kept; a batch of
// one lane leaves that lane's staged records it has not handed out in place.
void HXBuffer::retire_i() {
    if (m_next > 0) {
        m_current = m_batchLane >= 0 ? m_batchLane : static_cast<int32_t>(laneOf_i(m_out[m_next - 1].record));
    }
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
    if (m_next > 0) {
        m_current = static_cast<int32_t>(laneOf_i(m_batch[m_next - 1].record));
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

// A write may move the store's memory under the lane's view: the lane's next
// record moves to its own memory and the rest goes back to the store, to be
// read again; the lane of the record handed out last keeps none of its records.
void HXBuffer::detachReader_i(size_t lane) {
    if (lane >= m_readers.size()) {
        return;
    }
    unbatch_i();
    LaneReader& reader = m_readers[lane];
    MergeItem* const staged = stagedOf_i(lane);
    const uint8_t* readFrom = reader.at;
    if (reader.staged > 0) {
        const auto* next = reinterpret_cast<const uint8_t*>(staged[0].record);
        const bool inOwn = next == reader.own.data();
        if (inOwn) {
            readFrom = reader.afterOwn;
            reader.staged = 1;
        } else if (static_cast<int32_t>(lane) != m_current) {
            const size_t size = c_recordHeaderSize + staged[0].record->payloadLength;
            reader.own.assign(next, next + size);
            staged[0].record = reinterpret_cast<const hx_driver_msg*>(reader.own.data());
            readFrom = next + size;
            reader.staged = 1;
        } else {
            readFrom = next;
            reader.staged = 0;
        }
    }
    if (reader.end != nullptr && readFrom != reader.end) {
        std::vector<uint8_t> unread(static_cast<size_t>(reader.end - readFrom));
        m_stores[lane]->readBack(unread.data(), unread.size());
    }
    reader.begin = reader.at = reader.end = reader.afterOwn = nullptr;
    if (reader.readOut) {
        reader.ended = reader.readOut = false;
    }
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
        m_indexed.push_back(other.m_indexed[i]);
        m_indexStores.push_back(std::move(other.m_indexStores[i]));
    }
    other.m_stores.clear();
    other.m_indexStores.clear();
    other.m_writeOffsets.clear();
    other.m_lastTSCs.clear();
    other.m_indexed.clear();
    for (auto& store : m_stores) {
        store->resetForRead();
    }
    m_readers.clear();
    m_next = m_batchCount = 0;
    m_batchLane = -1;
    m_current = -1;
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
    m_current = -1;
    m_writeOffsets.assign(m_laneCount, 0);
    m_lastTSCs.assign(m_laneCount, 0);
    m_indexed.assign(m_laneCount, false);
}

}  // namespace pwr
