/*
 * Stores samples as compact records in fixed-size blocks and turns them back into whole messages
 * when the file is written. A sample that cannot take the short path in the header goes through
 * addWithShared_i, which asks room_i for space; room_i opens blocks and, once another would pass
 * the budget, has spill_i move the closed ones to disk. Spilled blocks are older than those in
 * memory, so writeMessages reads the spill file first and keeps the order of adding. A block may
 * rely on shared fields set in an earlier one, so blocks must be expanded in order by the same
 * MessageWriter.
 */
#include "binarywriter_plugin/pending_samples.h"

#include <cstring>
#include <memory>

#include "base/log.h"

namespace hxbin {

namespace {

// The shared fields: the tag, then time stamp, duration and table as the message has them.
constexpr char c_sharedTag = 1;
// The tag byte, then 8 bytes of time stamp, 4 of duration and 4 of table: 17 in all.
constexpr std::size_t c_sharedRecord = 1 + 16;
// A message: a 3-byte header (payload length 24, type 4), the shared fields, the sample's.
constexpr std::size_t c_messageSize = 27;
// The sample's own 8 bytes start here, at offset 19, and end at 27.
constexpr std::size_t c_sharedEnd = 3 + 16;
constexpr std::size_t c_writeBuffer = std::size_t{64} << 10;

// Makes the messages of the records in a buffer and hands it on whenever it is full.
class MessageWriter {
public:
    // Keeps a reference to `write`, so the function must outlive this object.
    explicit MessageWriter(const std::function<bool(const char*, std::size_t)>& write)
        : m_write(write), m_buffer(new char[c_writeBuffer]) {}

    // The records of [at, end), whole ones; false when a full buffer was not written.
    bool expand(const char* at, const char* end) {
        char* const begin = m_buffer.get();
        // The last place where a whole message still fits: 65536 - 27 = 65509. After 2427 messages
        // `out` is at 65529, past it, so a full piece has 65529 bytes and no message is split
        // between pieces.
        char* const last = begin + c_writeBuffer - c_messageSize;
        char* out = begin + m_used;
        char shared[c_sharedEnd];
        std::memcpy(shared, m_shared, c_sharedEnd);
        while (at < end) {
            if (*at == c_sharedTag) {
                // Only replaces the fields behind the header; no message comes out until a sample
                // record follows.
                std::memcpy(shared + 3, at + 1, c_sharedRecord - 1);
                at += c_sharedRecord;
                continue;
            }
            // Tested before a message is made, not after, so the last messages stay in the buffer
            // for finish().
            if (out > last) {
                if (!m_write(begin, static_cast<std::size_t>(out - begin))) {
                    return false;
                }
                out = begin;
            }
            std::memcpy(out, shared, c_sharedEnd);
            std::memcpy(out + c_sharedEnd, at + 1, PendingSamples::c_sampleRecord - 1);
            out += c_messageSize;
            at += PendingSamples::c_sampleRecord;
        }
        // The next block can begin with a sample whose shared record was in this one. A failed
        // write skips this step, so the writer must not be used after a false.
        std::memcpy(m_shared, shared, c_sharedEnd);
        m_used = static_cast<std::size_t>(out - begin);
        return true;
    }

    // Hands on the last messages; false when they were not written.
    bool finish() { return m_used == 0 || m_write(m_buffer.get(), m_used); }

private:
    const std::function<bool(const char*, std::size_t)>& m_write;
    std::unique_ptr<char[]> m_buffer;
    std::size_t m_used = 0;
    // The message's header and the shared fields set last.
    char m_shared[c_sharedEnd] = {24, 0, 4};
};

}  // namespace

PendingSamples::PendingSamples(hxwriters::BlockCache* cache, std::size_t budget, std::size_t blockSize)
    : m_cache(cache), m_budget(budget), m_blockSize(blockSize) {}

PendingSamples::~PendingSamples() { giveBack_i(); }

// The members' default initializers leave no blocks and no cache, so the assignment has nothing to
// give back.
PendingSamples::PendingSamples(PendingSamples&& other) noexcept { *this = std::move(other); }

PendingSamples& PendingSamples::operator=(PendingSamples&& other) noexcept {
    if (this != &other) {
        // Must come before m_cache and m_blockSize are replaced: they decide where the old blocks
        // go.
        giveBack_i();
        m_cache = other.m_cache;
        m_budget = other.m_budget;
        m_blockSize = other.m_blockSize;
        m_blocks = std::move(other.m_blocks);
        m_spilled = std::move(other.m_spilled);
        m_spillEnd = other.m_spillEnd;
        m_spillFile = std::move(other.m_spillFile);
        m_spillFailed = other.m_spillFailed;
        m_haveShared = other.m_haveShared;
        m_timestamp = other.m_timestamp;
        m_durationBits = other.m_durationBits;
        m_table = other.m_table;
        other.m_blocks.clear();
        other.m_spilled.clear();
        other.m_spillEnd = 0;
        // Makes the next sample added to `other` write a shared record again, as its earlier ones
        // have moved away.
        other.m_haveShared = false;
    }
    return *this;
}

void PendingSamples::giveBack_i() {
    for (Block& block : m_blocks) {
        if (m_cache != nullptr && m_blockSize == hxwriters::c_largePageSize) {
            m_cache->giveLarge(std::move(block.bytes));
        }
    }
    m_blocks.clear();
}

// Moves the blocks to the end of the spill file. After one failure nothing is spilled again, so a
// later block can never get into the file ahead of an older one kept in memory.
void PendingSamples::spill_i() {
    if (m_spillFailed || !m_spillFile.open()) {
        if (!m_spillFailed) {
            PW_LOG(2, "WARNING: Binary writer plugin cannot spill its samples; they stay in memory\n");
        }
        m_spillFailed = true;
        return;
    }
    std::size_t written = 0;
    for (; written < m_blocks.size(); ++written) {
        const Block& block = m_blocks[written];
        if (!m_spillFile.writeAt(m_spillEnd, block.bytes.get(), block.size)) {
            // A full disk: the blocks not written, and all later ones, stay in memory.
            m_spillFailed = true;
            break;
        }
        // Recorded only after the whole block is written, so a failed write leaves no trace in the
        // sizes or the end offset.
        m_spilled.push_back(static_cast<std::uint32_t>(block.size));
        m_spillEnd += block.size;
    }
    // The unwritten blocks are moved out first, so that giveBack_i releases just the written ones.
    std::vector<Block> kept(std::make_move_iterator(m_blocks.begin() + static_cast<std::ptrdiff_t>(written)),
                            std::make_move_iterator(m_blocks.end()));
    m_blocks.resize(written);
    giveBack_i();
    m_blocks = std::move(kept);
}

// Returns `size` contiguous bytes and counts them as used at once, so the caller must fill them
// all. Records never straddle blocks, so a block must hold at least 26 bytes, a shared record and
// a sample.
char* PendingSamples::room_i(std::size_t size) {
    if (m_blocks.empty() || m_blockSize - m_blocks.back().size < size) {
        // Counts the block about to be added: with 100-byte blocks and a budget of 250, two blocks
        // are allowed and the third spills them, as 300 > 250.
        if (!m_blocks.empty() && (m_blocks.size() + 1) * m_blockSize > m_budget) {
            spill_i();
        }
        const bool cached = m_cache != nullptr && m_blockSize == hxwriters::c_largePageSize;
        m_blocks.push_back(Block{cached ? m_cache->takeLarge() : hxwriters::allocateBlock(m_blockSize), 0});
    }
    Block& block = m_blocks.back();
    char* out = block.bytes.get() + block.size;
    block.size += size;
    return out;
}

void PendingSamples::addWithShared_i(std::uint64_t timestamp, std::uint32_t durationBits, std::uint32_t table,
                                     std::uint16_t name, std::uint16_t descriptor, float value) {
    // Checked again because add() also comes here when only the block is full; then 9 bytes do,
    // even at the start of a new block.
    const bool shared =
        m_haveShared && timestamp == m_timestamp && durationBits == m_durationBits && table == m_table;
    char* out = room_i(shared ? c_sampleRecord : c_sharedRecord + c_sampleRecord);
    if (!shared) {
        auto* record = reinterpret_cast<std::uint8_t*>(out);
        record[0] = c_sharedTag;
        putLittleEndian(record + 1, timestamp);
        putLittleEndian(record + 9, durationBits);
        putLittleEndian(record + 13, table);
        out += c_sharedRecord;
        m_haveShared = true;
        m_timestamp = timestamp;
        m_durationBits = durationBits;
        m_table = table;
    }
    putSample_i(out, name, descriptor, value);
}

// Changes no records, so the same messages can be written again after a failure.
bool PendingSamples::writeMessages(const std::function<bool(const char*, std::size_t)>& write) const {
    MessageWriter messages(write);
    if (!m_spilled.empty()) {
        const bool cached = m_cache != nullptr && m_blockSize == hxwriters::c_largePageSize;
        // One scratch block serves every spilled block, as none is larger than m_blockSize.
        hxwriters::Block block = cached ? m_cache->takeLarge() : hxwriters::allocateBlock(m_blockSize);
        std::uint64_t offset = 0;
        bool read = true;
        for (std::size_t i = 0; read && i < m_spilled.size(); ++i) {
            // A short read means a damaged spill file: the file would miss samples.
            read = m_spillFile.readAt(offset, block.get(), m_spilled[i]) == static_cast<long>(m_spilled[i]) &&
                   messages.expand(block.get(), block.get() + m_spilled[i]);
            offset += m_spilled[i];
        }
        // Done before the result is looked at, so a failure also returns the block to the cache.
        if (cached) {
            m_cache->giveLarge(std::move(block));
        }
        if (!read) {
            return false;
        }
    }
    for (const Block& block : m_blocks) {
        if (!messages.expand(block.bytes.get(), block.bytes.get() + block.size)) {
            return false;
        }
    }
    return messages.finish();
}

}  // namespace hxbin
