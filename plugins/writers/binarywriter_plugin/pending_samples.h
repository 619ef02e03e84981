// The sample messages of a .hxbin file until the file is written. A sample
// message takes 27 bytes, but the samples of one point share their time,
// duration and table: those are kept in a record of their own whenever they
// change, and a sample keeps only its text and descriptor indices and its
// value, 9 bytes. The messages are made from the records, through one small
// reused buffer, only when the file is written. Past the memory budget the
// full blocks move to a private spill file, so a run of any length takes a
// bounded amount of memory; the spilled samples come out first.
#pragma once

#include <cstdint>
#include <cstring>
#include <functional>
#include <vector>

#include "binarywriter_plugin/little_endian.h"
#include "writer_plugins/bulk_memory.h"
#include "writer_plugins/spill_file.h"

namespace hxbin {

class PendingSamples {
public:
    static constexpr std::size_t c_defaultBudget = 64u << 20;
    // A sample's record: the tag, then its text index, descriptor index and value as the message has them.
    static constexpr char c_sampleTag = 0;
    static constexpr std::size_t c_sampleRecord = 1 + 8;

    // Blocks of c_largePageSize come from the cache, when there is one, and go back to it; other
    // sizes (for tests) are allocated and freed.
    explicit PendingSamples(hxwriters::BlockCache* cache, std::size_t budget = c_defaultBudget,
                            std::size_t blockSize = hxwriters::c_largePageSize);
    ~PendingSamples();
    PendingSamples(PendingSamples&& other) noexcept;
    PendingSamples& operator=(PendingSamples&& other) noexcept;
    PendingSamples(const PendingSamples&) = delete;
    PendingSamples& operator=(const PendingSamples&) = delete;

    void add(std::uint64_t timestamp, float duration, std::uint32_t table, std::uint16_t name,
             std::uint16_t descriptor, float value) {
        std::uint32_t durationBits = 0;
        std::memcpy(&durationBits, &duration, sizeof durationBits);
        // Mostly a sample shares its fields with the one before and fits in the block.
        if (m_haveShared && timestamp == m_timestamp && durationBits == m_durationBits && table == m_table &&
            !m_blocks.empty() && m_blockSize - m_blocks.back().size >= c_sampleRecord) {
            Block& block = m_blocks.back();
            putSample_i(block.bytes.get() + block.size, name, descriptor, value);
            block.size += c_sampleRecord;
            return;
        }
        addWithShared_i(timestamp, durationBits, table, name, descriptor, value);
    }
    bool empty() const { return m_blocks.empty() && m_spilled.empty(); }
    // The bytes moved to the spill file.
    std::uint64_t spilledBytes() const { return m_spillEnd; }

    // Hands the messages, in the order added, to `write` in pieces; false when `write` answered
    // false or the spilled samples could not be read back (the file would miss samples).
    bool writeMessages(const std::function<bool(const char*, std::size_t)>& write) const;

private:
    struct Block {
        hxwriters::Block bytes;
        std::size_t size = 0;
    };
    static void putSample_i(char* out, std::uint16_t name, std::uint16_t descriptor, float value) {
        auto* record = reinterpret_cast<std::uint8_t*>(out);
        record[0] = c_sampleTag;
        putLittleEndian(record + 1, name);
        putLittleEndian(record + 3, descriptor);
        putLittleEndian(record + 5, value);
    }
    void addWithShared_i(std::uint64_t timestamp, std::uint32_t durationBits, std::uint32_t table,
                         std::uint16_t name, std::uint16_t descriptor, float value);
    char* room_i(std::size_t size);
    void spill_i();
    void giveBack_i();

    hxwriters::BlockCache* m_cache = nullptr;
    std::size_t m_budget = 0;
    std::size_t m_blockSize = 0;
    std::vector<Block> m_blocks;
    // The bytes of each spilled block, in the order of the spill file.
    std::vector<std::uint32_t> m_spilled;
    std::uint64_t m_spillEnd = 0;
    hxwriters::SpillFile m_spillFile;
    bool m_spillFailed = false;
    // The shared fields of the last record that set them.
    bool m_haveShared = false;
    std::uint64_t m_timestamp = 0;
    std::uint32_t m_durationBits = 0;
    std::uint32_t m_table = 0;
};

}  // namespace hxbin
