// Raw driver records between the collectors and the metric plug-ins, kept in
// lanes (one per CPU or a single one), each sorted by time stamp, and handed
// out again merged in ascending time-stamp order. Reading hands the records
// out where they lie in their stores' memory (the header is packed, so any
// address holds one); only a record split between two pieces of a store is
// put together in the lane's own memory, so a merge costs little more than a
// pass over the bytes.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <vector>

#include "buffer/buffer_provider.h"
#include "buffer/merge_batch.h"
#include "buffer/store_window.h"
#include "plugins/hx_driver_msg.h"

namespace pwr {

class HXBuffer {
public:
    // Lanes above this CPU number are refused: each lane holds two temporary files.
    static constexpr unsigned c_maxLanes = 4096;

    // `first` becomes lane 0's record store; every other store is a clone of it.
    // A null provider or a lane count of 0 leaves the buffer without lanes.
    HXBuffer(std::unique_ptr<HXBufferProvider> first, unsigned long laneCount, unsigned long cloneArgument);
    // One lane per store, each already holding its records in time-stamp order
    // (a store that is only read, as a result file's section read in place).
    explicit HXBuffer(std::vector<std::unique_ptr<HXBufferProvider>> lanes);
    ~HXBuffer();
    HXBuffer(const HXBuffer&) = delete;
    HXBuffer& operator=(const HXBuffer&) = delete;

    // Copies one record (header and the payload behind it) into the lane of `cpu`; 0 or -1.
    // Written while a pass is under way, the record is handed out in that pass: at its
    // place among the records not handed out yet, or, when its place lies among those
    // already handed out, next (before the lane's other records not handed out).
    int put_msg(const hx_driver_msg* msg, uint16_t cpu);
    // The next record in time-stamp order over all lanes (payload directly behind the
    // header), or null at the end; valid until the next get_msg, put_msg, linkProviders,
    // clearProviders or destruction.
    const hx_driver_msg* get_msg() { return m_next < m_batchCount ? m_out[m_next++].record : nextBatch_i(); }
    // The next up to `max` records in time-stamp order (at least one unless at the end) into
    // `records`; their count, 0 at the end. The same order as get_msg gives; all of them
    // valid as a get_msg record is, until the next call.
    size_t get_msgs(const hx_driver_msg** records, size_t max);
    // Takes over the lanes of `other` and starts reading from the beginning; `other`
    // is left without lanes and hands out nothing.
    void linkProviders(HXBuffer& other);
    // Drops all data and returns to the constructed lane count.
    void clearProviders();

    size_t storeCount() const { return m_stores.size(); }
    HXBufferProvider* store(size_t lane) const { return m_stores[lane].get(); }
    // The lane's index, (time stamp, offset) of each record in 16 bytes, for
    // inserting records that arrive out of order: made at the first such record,
    // brought up to every record of the lane when asked for; empty before.
    HXBufferProvider* indexStore(size_t lane);

private:
    // Where reading stands in one lane: the unread rest of the store's current
    // view, a record split between two views put together in `own`, and the
    // lane's next records (staged) waiting for a batch.
    struct LaneReader {
        // The store's read head: the offset of `end` in the store.
        uint64_t storeHead = 0;
        // Where the record in `own` lies in the store, unless it is a pending one.
        uint64_t ownOffset = 0;
        // Records written during the pass whose place lies among the records handed
        // out already (in the order of their places): handed out before the lane
        // reads on in its store.
        std::deque<std::vector<uint8_t>> pending;
        bool ownPending = false;
        // Where the view starts; a batch's records lie in their lanes' views or own memory.
        const uint8_t* begin = nullptr;
        const uint8_t* at = nullptr;
        const uint8_t* end = nullptr;
        // Where the view goes on behind the record in `own`.
        const uint8_t* afterOwn = nullptr;
        std::vector<uint8_t> own;
        // The view in the lane's memory, headers in host order (big-endian hosts).
        std::vector<uint8_t> decoded;
        size_t staged = 0;
        // Read out, failed, or at its end mark (a record whose time stamp is all ones).
        bool ended = false;
        // Ended only because its store had no more: a later write opens it again.
        bool readOut = false;
    };
    enum class Next { Record, End, Failed };
    // Blocked: a lane must read its store for the next batch, which the caller does not allow.
    enum class Fill { Ready, Blocked, End, Failed };

    bool addLanes_i(size_t count);
    bool extendIndex_i(size_t lane);
    void dropOldRecent_i(size_t lane);
    size_t readRecords_i(size_t lane, uint64_t from, uint64_t to);
    uint64_t readEntries_i(size_t lane, uint64_t from, uint64_t to, std::vector<uint8_t>& out);
    bool storeIndex_i(size_t lane);
    int insertRecent_i(size_t lane, const uint8_t* record, size_t recordSize, uint64_t tsc, uint64_t& offset);
    int insertOutOfOrder_i(size_t lane, const uint8_t* record, size_t recordSize, uint64_t tsc, uint64_t& offset);
    void shareReading_i();
    bool startReading_i();
    Next load_i(size_t lane);
    void stage_i(size_t lane);
    Fill refill_i(bool mayLoad);
    const hx_driver_msg* nextBatch_i();
    Fill fill_i(bool mayLoad);
    void retire_i();
    void unbatch_i();
    uint64_t detachReader_i(size_t lane);
    bool seekReader_i(size_t lane, uint64_t offset);
    void growReaders_i();
    void keepPending_i(size_t lane, const hx_driver_msg* msg, size_t recordSize);
    size_t laneOf_i(const hx_driver_msg* record) const;
    MergeItem* stagedOf_i(size_t lane) { return m_staged.data() + lane * m_stagePerLane; }

    std::vector<std::unique_ptr<HXBufferProvider>> m_stores;
    std::vector<LaneReader> m_readers;
    // The merge goes in batches: every lane stages its next records (up to its
    // share of a batch) as (time stamp, record); the bound is the lowest
    // (time stamp, lane) among the last staged records of the lanes that go on;
    // the staged records up to the bound, from every lane, form the next batch,
    // ordered by time stamp, then lane, then their order in the lane. No record
    // of any lane that is not yet staged can come before the bound.
    std::vector<MergeItem> m_staged;
    size_t m_stagePerLane = 0;
    std::vector<MergeItem> m_batch;
    std::vector<MergeRun> m_runs;
    MergeBatchSorter m_sorter;
    // The batch handed out: sorted into m_batch, or, taken from one lane alone,
    // where that lane staged it (m_batchLane; -1 otherwise).
    const MergeItem* m_out = nullptr;
    int32_t m_batchLane = -1;
    size_t m_next = 0;
    size_t m_batchCount = 0;
    std::vector<uint64_t> m_writeOffsets;
    std::vector<uint64_t> m_lastTSCs;
    // Per lane: the offset up to whose records its index reaches, or c_noIndex
    // before it is made (see indexStore); its last entries, kept in memory (a
    // late record's place mostly lies among them), at most c_recentEntries; and
    // the offset up to whose records the index store holds entries. Entries
    // between those are made again from the records when a walk needs them.
    // The recent entries are kept as time stamps and record sizes, from the
    // record at `recentFrom` on: a late record among them moves the ones behind
    // it up without changing them, and its walk back sums the sizes it passes
    // into its offset. Their offsets are worked out when they go to the store.
    static constexpr uint64_t c_noIndex = ~uint64_t{0};
    static constexpr size_t c_recentEntries = 2048;
    struct RecentEntry {
        uint64_t time;
        uint32_t size;
    };
    struct LaneIndex {
        uint64_t end = c_noIndex;
        std::vector<RecentEntry> recent;
        uint64_t recentFrom = 0;
        uint64_t stored = 0;
        // Field by field: an entry put together first would be read back whole from
        // two smaller writes, which the processor cannot pass on directly.
        void add(uint64_t time, size_t size) {
            RecentEntry& entry = recent.emplace_back();
            entry.time = time;
            entry.size = static_cast<uint32_t>(size);
        }
    };
    std::vector<LaneIndex> m_indexes;
    std::vector<std::unique_ptr<HXBufferProvider>> m_indexStores;
    // The entries a late record's walk over its lane's index has read, or new ones.
    std::vector<uint8_t> m_walk;
    // Records read from a store for its index.
    std::vector<uint8_t> m_scratch;
    unsigned long m_laneCount;
    // How much a lane asks its store for at a time (see startReading_i).
    size_t m_viewPiece = 0;
    // Per lane a view's piece, where its store loads what it reads from a file: the
    // views of all lanes lie together, in few pages.
    StoreWindow m_room{StoreWindow::Pages::Huge};
    unsigned long m_cloneArgument;
};

}  // namespace pwr
