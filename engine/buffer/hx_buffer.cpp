#include "buffer/hx_buffer.h"

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <limits>
#include <new>
#include <type_traits>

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
constexpr size_t c_payloadLengthOffset = offsetof(hx_driver_msg, payloadLength);
constexpr bool c_hostIsLittleEndian = __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__;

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

// The lane's next record. On a little-endian host one that lies whole in the
// store's current view is handed out where it lies; otherwise it is copied to
// the lane's own memory (split between views, or its header to be decoded).
inline HXBuffer::Next HXBuffer::advance_i(size_t lane) {
    LaneReader& reader = m_readers[lane];
    const auto available = static_cast<size_t>(reader.end - reader.at);
    if (available >= c_recordHeaderSize) {
        const size_t size = c_recordHeaderSize + le::getU16(reader.at + c_payloadLengthOffset);
        if (available >= size) {
            // Many lanes are more streams than the hardware follows on its own.
            __builtin_prefetch(reader.at + c_prefetchDistance);
            if constexpr (c_hostIsLittleEndian) {
                reader.head = reinterpret_cast<const hx_driver_msg*>(reader.at);
                reader.at += size;
                return Next::Record;
            }
            reader.own.assign(reader.at, reader.at + size);
            reader.at += size;
            return publish_i(lane);
        }
    }
    return assemble_i(lane);
}

// A record split between two views is put together in the lane's own memory.
HXBuffer::Next HXBuffer::assemble_i(size_t lane) {
    LaneReader& reader = m_readers[lane];
    reader.own.clear();
    reader.head = nullptr;
    size_t need = c_recordHeaderSize;
    while (reader.own.size() < need) {
        if (reader.at == reader.end) {
            const uint8_t* view = nullptr;
            const size_t got = m_stores[lane]->readView(view, m_viewPiece);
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
            reader.at = view;
            reader.end = view + got;
            if (reader.own.empty()) {
                // The usual case: the new view starts with a whole record.
                return advance_i(lane);
            }
        }
        const size_t take = std::min(static_cast<size_t>(reader.end - reader.at), need - reader.own.size());
        reader.own.insert(reader.own.end(), reader.at, reader.at + take);
        reader.at += take;
        if (need == c_recordHeaderSize && reader.own.size() == c_recordHeaderSize) {
            need += le::getU16(reader.own.data() + c_payloadLengthOffset);
        }
    }
    return publish_i(lane);
}

// The record in the lane's own memory becomes its head, header in host order.
HXBuffer::Next HXBuffer::publish_i(size_t lane) {
    LaneReader& reader = m_readers[lane];
    if constexpr (!c_hostIsLittleEndian) {
        hx_driver_msg header{};
        decodeRecordHeader(reader.own.data(), header);
        std::memcpy(reader.own.data(), &header, c_recordHeaderSize);
    }
    reader.head = reinterpret_cast<const hx_driver_msg*>(reader.own.data());
    return Next::Record;
}

bool HXBuffer::startReading_i() {
    m_readers.assign(m_stores.size(), LaneReader{});
    m_viewPiece = std::max(c_smallestViewPiece, c_viewBudget / std::max<size_t>(m_stores.size(), 1));
    for (size_t lane = 0; lane < m_stores.size(); ++lane) {
        if (advance_i(lane) == Next::Failed) {
            PW_LOG(PW_LOG_WARNING, "WARNING: during initial population of messages from store %u!\n",
                   static_cast<unsigned>(lane));
            m_readers.clear();
            return false;
        }
    }
    return buildTournament_i();
}

// Every inner node keeps the loser of its match; the winner goes up.
template <typename K>
void HXBuffer::Tournament<K>::build(std::vector<K>& nodes) {
    const size_t leaves = nodes.size() / 2;
    losers.assign(leaves, K{});
    for (size_t node = leaves - 1; node >= 1; --node) {
        nodes[node] = std::min(nodes[2 * node], nodes[2 * node + 1]);
        losers[node] = std::max(nodes[2 * node], nodes[2 * node + 1]);
    }
    winner = nodes[1];
}

// The lane's new key plays the matches on its way up against the losers kept
// there. Every node on the way is known from the lane alone, so the loads do
// not wait for the matches; the matches select instead of branching, as the
// winner changes from record to record.
template <typename K>
inline void HXBuffer::Tournament<K>::replay(size_t lane, K key) {
    K* kept = losers.data();
    for (size_t position = losers.size() + lane; position > 1; position /= 2) {
        const K other = kept[position / 2];
        const bool otherWins = other < key;
        kept[position / 2] = otherWins ? key : other;
        key = otherWins ? other : key;
    }
    winner = key;
}

// The tournament over the lanes' present heads: narrow keys when every head's
// time stamp lies within their range above the lowest one, wide ones otherwise.
bool HXBuffer::buildTournament_i() {
    size_t leaves = 1;
    m_laneBits = 0;
    while (leaves < m_stores.size()) {
        leaves *= 2;
        ++m_laneBits;
    }
    uint64_t lowest = c_exhausted;
    uint64_t highest = 0;
    for (const LaneReader& reader : m_readers) {
        const uint64_t time = reader.head != nullptr ? uint64_t{reader.head->tsc} : c_exhausted;
        if (time != c_exhausted) {
            lowest = std::min(lowest, time);
            highest = std::max(highest, time);
        }
    }
    m_narrowBase = lowest == c_exhausted ? 0 : lowest;
    m_narrowRange = c_exhausted >> m_laneBits;
    m_narrowKeys = highest - m_narrowBase < m_narrowRange;
    const auto time = [&](size_t lane) {
        return lane < m_readers.size() && m_readers[lane].head != nullptr ? uint64_t{m_readers[lane].head->tsc}
                                                                          : c_exhausted;
    };
    if (m_narrowKeys) {
        std::vector<uint64_t> nodes(2 * leaves, c_exhausted);
        for (size_t lane = 0; lane < m_readers.size(); ++lane) {
            if (time(lane) != c_exhausted) {
                nodes[leaves + lane] = (time(lane) - m_narrowBase) << m_laneBits | lane;
            }
        }
        m_narrow.build(nodes);
        return true;
    }
    std::vector<WideKey> nodes(2 * leaves);
    for (size_t lane = 0; lane < leaves; ++lane) {
        nodes[leaves + lane] = static_cast<WideKey>(time(lane)) << 32 | lane;
    }
    m_wide.build(nodes);
    return true;
}

// The winner lane has a new head (or none): it takes part again. A head whose
// time stamp does not fit a narrow key makes the tournament start over.
inline void HXBuffer::replayWinnerLane_i(uint32_t lane) {
    const hx_driver_msg* head = m_readers[lane].head;
    const uint64_t time = head != nullptr ? uint64_t{head->tsc} : c_exhausted;
    if (!m_narrowKeys) {
        m_wide.replay(lane, static_cast<WideKey>(time) << 32 | lane);
        return;
    }
    if (time == c_exhausted) {
        m_narrow.replay(lane, c_exhausted);
        return;
    }
    const uint64_t distance = time - m_narrowBase;
    if (distance < m_narrowRange) {
        m_narrow.replay(lane, distance << m_laneBits | lane);
        return;
    }
    buildTournament_i();
}

// A write may move the store's memory under the lane's view: the unread rest
// goes back to the store, and a head still lying in the view moves to the
// lane's own memory.
void HXBuffer::detachReader_i(size_t lane) {
    if (lane >= m_readers.size()) {
        return;
    }
    LaneReader& reader = m_readers[lane];
    const auto* head = reinterpret_cast<const uint8_t*>(reader.head);
    if (head != nullptr && head != reader.own.data()) {
        reader.own.assign(head, head + c_recordHeaderSize + reader.head->payloadLength);
        reader.head = reinterpret_cast<const hx_driver_msg*>(reader.own.data());
    }
    if (reader.at != reader.end) {
        std::vector<uint8_t> unread(static_cast<size_t>(reader.end - reader.at));
        m_stores[lane]->readBack(unread.data(), unread.size());
        reader.at = reader.end = nullptr;
    }
}

const hx_driver_msg* HXBuffer::get_msg() {
    if (m_stores.empty()) {
        return nullptr;
    }
    if (m_readers.empty()) {
        if (!startReading_i()) {
            return nullptr;
        }
    } else if (m_current >= 0) {
        const auto lane = static_cast<uint32_t>(m_current);
        m_current = -1;
        const Next next = advance_i(lane);
        replayWinnerLane_i(lane);
        if (next == Next::Failed) {
            PW_LOG(PW_LOG_WARNING, "WARNING: repopulating last store message!\n");
            return nullptr;
        }
    }
    uint32_t lane = 0;
    if (m_narrowKeys) {
        if (m_narrow.winner == c_exhausted) {
            return nullptr;
        }
        lane = static_cast<uint32_t>(m_narrow.winner & ((uint64_t{1} << m_laneBits) - 1));
    } else {
        if (static_cast<uint64_t>(m_wide.winner >> 32) == c_exhausted) {
            return nullptr;
        }
        lane = static_cast<uint32_t>(m_wide.winner);
    }
    m_current = static_cast<int32_t>(lane);
    return m_readers[lane].head;
}

size_t HXBuffer::get_msgs(const hx_driver_msg** records, size_t max) {
    size_t count = 0;
    // Lanes whose records interleave finely give runs of one: after the first
    // try that takes nothing more, the call goes on record by record.
    bool runs = true;
    while (count < max) {
        // Records handed out stay where they lie while no lane reads its store again
        // or puts a record together in its own memory: the run ends before that (so a
        // failed read, like the end, can only come first in a call).
        if (count > 0 && (!c_hostIsLittleEndian || !nextInView_i(static_cast<uint32_t>(m_current)))) {
            break;
        }
        records[count] = get_msg();
        if (records[count] == nullptr) {
            break;
        }
        ++count;
        if (runs) {
            const size_t before = count;
            count = takeRun_i(records, count, max);
            runs = count > before;
        }
    }
    return count;
}

inline bool HXBuffer::nextInView_i(uint32_t lane) const {
    const LaneReader& reader = m_readers[lane];
    const auto available = static_cast<size_t>(reader.end - reader.at);
    return available >= c_recordHeaderSize &&
           available >= c_recordHeaderSize + le::getU16(reader.at + c_payloadLengthOffset);
}

// The winner lane's next records, as long as they lie whole in its view and
// their key stays below the lowest key of the other lanes (the losers on the
// lane's way up), leave the tournament as it is: the lane stays the winner and
// its head moves on to the last record taken. The losers are looked at from
// the bottom up, so a lane whose next record loses stops at the first it loses to.
size_t HXBuffer::takeRun_i(const hx_driver_msg** records, size_t count, size_t max) {
    if constexpr (!c_hostIsLittleEndian) {
        return count;
    }
    const auto lane = static_cast<uint32_t>(m_current);
    LaneReader& reader = m_readers[lane];
    if (reader.head == reinterpret_cast<const hx_driver_msg*>(reader.own.data())) {
        return count;
    }
    const auto take = [&](const auto& losers, auto keyOf) {
        using Key = std::decay_t<decltype(losers[0])>;
        const uint8_t* at = reader.at;
        Key limit = ~Key{0};
        bool limitKnown = false;
        while (count < max && static_cast<size_t>(reader.end - at) >= c_recordHeaderSize) {
            const size_t size = c_recordHeaderSize + le::getU16(at + c_payloadLengthOffset);
            Key key{};
            if (static_cast<size_t>(reader.end - at) < size || !keyOf(le::getU64(at), key)) {
                break;
            }
            if (!limitKnown) {
                for (size_t position = losers.size() + lane; position > 1 && key < limit; position /= 2) {
                    limit = std::min(limit, losers[position / 2]);
                }
                limitKnown = true;
            }
            if (!(key < limit)) {
                break;
            }
            records[count++] = reinterpret_cast<const hx_driver_msg*>(at);
            at += size;
        }
        reader.head = records[count - 1];
        reader.at = at;
    };
    if (m_narrowKeys) {
        // Copies: the stores into `records` would otherwise make every record load them again.
        const uint64_t base = m_narrowBase;
        const uint64_t range = m_narrowRange;
        const unsigned laneBits = m_laneBits;
        take(m_narrow.losers, [base, range, laneBits, lane](uint64_t time, uint64_t& key) {
            const uint64_t distance = time - base;
            key = distance << laneBits | lane;
            return time >= base && distance < range;
        });
    } else {
        take(m_wide.losers, [&](uint64_t time, WideKey& key) {
            key = static_cast<WideKey>(time) << 32 | lane;
            return true;
        });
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
    m_current = -1;
    m_writeOffsets.assign(m_laneCount, 0);
    m_lastTSCs.assign(m_laneCount, 0);
    m_indexed.assign(m_laneCount, false);
}

}  // namespace pwr
