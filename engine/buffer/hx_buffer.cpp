#include "buffer/hx_buffer.h"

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
    addLanes_i(laneCount);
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
    const uint16_t payloadLength = msg->payloadLength;
    const size_t recordSize = c_recordHeaderSize + payloadLength;
    uint8_t header[c_recordHeaderSize];
    encodeRecordHeader(*msg, header);
    if (m_lastTSCs[lane] == 0 || msg->tsc >= m_lastTSCs[lane]) {
        // A store that cannot spill (no room for its file) refuses the record.
        HXBufferProvider& store = *m_stores[lane];
        uint8_t entry[c_indexEntrySize];
        le::putU64(entry, msg->tsc);
        le::putU64(entry + 8, m_writeOffsets[lane]);
        if (store.write(header, sizeof(header)) == HXBufferProvider::c_failed ||
            (payloadLength > 0 && store.write(msg->payload(), payloadLength) == HXBufferProvider::c_failed) ||
            m_indexStores[lane]->write(entry, sizeof(entry)) == HXBufferProvider::c_failed) {
            return -1;
        }
        m_lastTSCs[lane] = msg->tsc;
        m_writeOffsets[lane] += recordSize;
        return 0;
    }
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

int HXBuffer::insertOutOfOrder_i(size_t lane, const uint8_t* record, size_t recordSize, uint64_t tsc) {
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

size_t HXBuffer::get_msg_i(std::vector<uint8_t>& head, HXBufferProvider& store) {
    head.resize(c_recordHeaderSize);
    const size_t got = store.read(head.data(), c_recordHeaderSize);
    if (got == 0) {
        return 0;
    }
    if (got != c_recordHeaderSize) {
        PW_LOG(PW_LOG_WARNING, "WARNING: told to read %zu, but could only read %zu\n", c_recordHeaderSize, got);
        return HXBufferProvider::c_failed;
    }
    hx_driver_msg header{};
    decodeRecordHeader(head.data(), header);
    head.resize(c_recordHeaderSize + header.payloadLength);
    std::memcpy(head.data(), &header, c_recordHeaderSize);
    if (header.payloadLength > 0) {
        const size_t payload = store.read(head.data() + c_recordHeaderSize, header.payloadLength);
        if (payload != header.payloadLength) {
            PW_LOG(PW_LOG_WARNING, "WARNING: told to read a payload of %zu bytes, but could only read %zu bytes!\n",
                   static_cast<size_t>(header.payloadLength), payload);
            return HXBufferProvider::c_failed;
        }
    }
    return head.size();
}

const hx_driver_msg* HXBuffer::get_msg() {
    if (m_current >= 0 && static_cast<size_t>(m_current) >= m_stores.size()) {
        return nullptr;
    }
    auto fill = [&](size_t i) {
        const size_t got = get_msg_i(m_heads[i], *m_stores[i]);
        if (got == 0) {
            m_heads[i].assign(c_recordHeaderSize, 0);
            hx_driver_msg mark{};
            mark.tsc = c_exhausted;
            std::memcpy(m_heads[i].data(), &mark, c_recordHeaderSize);
        }
        return got != HXBufferProvider::c_failed;
    };
    if (m_heads.empty()) {
        m_heads.resize(m_stores.size());
        for (size_t i = 0; i < m_stores.size(); ++i) {
            if (!fill(i)) {
                PW_LOG(PW_LOG_WARNING, "WARNING: during initial population of messages from store %u!\n",
                       static_cast<unsigned>(i));
                return nullptr;
            }
        }
    } else if (m_current != -1 && !fill(static_cast<size_t>(m_current))) {
        PW_LOG(PW_LOG_WARNING, "WARNING: repopulating last store message!\n");
        return nullptr;
    }
    uint64_t best = c_exhausted;
    int chosen = -1;
    for (size_t i = 0; i < m_heads.size(); ++i) {
        const auto* head = reinterpret_cast<const hx_driver_msg*>(m_heads[i].data());
        if (head->tsc < best) {
            best = head->tsc;
            chosen = static_cast<int>(i);
        }
    }
    if (chosen < 0) {
        return nullptr;
    }
    m_current = chosen;
    return reinterpret_cast<const hx_driver_msg*>(m_heads[static_cast<size_t>(chosen)].data());
}

void HXBuffer::linkProviders(HXBuffer& other) {
    for (size_t i = 0; i < other.m_stores.size() && other.m_stores[i]; ++i) {
        m_stores.push_back(std::move(other.m_stores[i]));
        m_writeOffsets.push_back(other.m_writeOffsets[i]);
        m_lastTSCs.push_back(other.m_lastTSCs[i]);
        m_indexStores.push_back(std::move(other.m_indexStores[i]));
    }
    other.m_stores.clear();
    other.m_indexStores.clear();
    other.m_writeOffsets.clear();
    other.m_lastTSCs.clear();
    for (auto& store : m_stores) {
        store->resetForRead();
    }
    m_heads.clear();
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
    m_writeOffsets.assign(m_laneCount, 0);
    m_lastTSCs.assign(m_laneCount, 0);
}

}  // namespace pwr
