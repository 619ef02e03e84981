// Raw driver records between the collectors and the metric plug-ins, kept in
// lanes (one per CPU or a single one), each sorted by time stamp, and handed
// out again merged in ascending time-stamp order. Reading hands the records
// out where they lie in their stores' memory (the header is packed, so any
// address holds one); only a record split between two pieces of a store is
// put together in the lane's own memory, so a merge costs little more than a
// pass over the bytes.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "buffer/buffer_provider.h"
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
    int put_msg(const hx_driver_msg* msg, uint16_t cpu);
    // The next record in time-stamp order over all lanes (payload directly behind the
    // header), or null at the end; valid until the next get_msg, put_msg, linkProviders,
    // clearProviders or destruction.
    const hx_driver_msg* get_msg();
    // The next up to `max` records in time-stamp order (at least one unless at the end) into
    // `records`; their count, 0 at the end. The same order as get_msg gives; all of them
    // valid as a get_msg record is, until the next call.
    size_t get_msgs(const hx_driver_msg** records, size_t max);
    // Takes over the lanes of `other` and starts reading from the beginning.
    void linkProviders(HXBuffer& other);
    // Drops all data and returns to the constructed lane count.
    void clearProviders();

    size_t storeCount() const { return m_stores.size(); }
    HXBufferProvider* store(size_t lane) const { return m_stores[lane].get(); }
    // The lane's index, (time stamp, offset) of each record in 16 bytes, for
    // inserting records that arrive out of order: made at the first such record
    // from the records stored until then and kept from there on; empty before.
    HXBufferProvider* indexStore(size_t lane) const { return m_indexStores[lane].get(); }

private:
    // Where reading stands in one lane: the unread rest of the store's current
    // view and the lane's next record, in that view or in `own`.
    struct LaneReader {
        const uint8_t* at = nullptr;
        const uint8_t* end = nullptr;
        const hx_driver_msg* head = nullptr;
        std::vector<uint8_t> own;
    };
    enum class Next { Record, End, Failed };

    bool addLanes_i(size_t count);
    bool appendIndexEntry_i(size_t lane, uint64_t tsc, uint64_t offset);
    bool buildIndex_i(size_t lane);
    int insertOutOfOrder_i(size_t lane, const uint8_t* record, size_t recordSize, uint64_t tsc);
    bool startReading_i();
    Next advance_i(size_t lane);
    Next assemble_i(size_t lane);
    Next publish_i(size_t lane);
    void detachReader_i(size_t lane);

    std::vector<std::unique_ptr<HXBufferProvider>> m_stores;
    std::vector<LaneReader> m_readers;
    // The merge is a tournament over the lanes (padded to a power of two): each
    // inner node keeps the loser of its match as a key that orders entrants by
    // time stamp and on equal ones by lane in one compare. Wide keys hold any
    // time stamp (time stamp above lane); narrow ones, used while every head fits,
    // hold the time stamp's distance from a base above the lane in 64 bits, which
    // halves the work of a match. A read-out lane's key is all ones (its time
    // stamp ~0).
    template <typename K>
    struct Tournament {
        std::vector<K> losers;
        K winner{};
        // `nodes` holds the leaves' keys in its upper half.
        void build(std::vector<K>& nodes);
        void replay(size_t lane, K key);
    };
    using WideKey = unsigned __int128;
    bool buildTournament_i();
    void replayWinnerLane_i(uint32_t lane);
    // Whether the lane's next record lies whole in its present view.
    bool nextInView_i(uint32_t lane) const;
    // Adds the current lane's records that come before every other lane's head to `records`.
    size_t takeRun_i(const hx_driver_msg** records, size_t count, size_t max);

    Tournament<WideKey> m_wide;
    Tournament<uint64_t> m_narrow;
    bool m_narrowKeys = false;
    uint64_t m_narrowBase = 0;
    uint64_t m_narrowRange = 0;
    unsigned m_laneBits = 0;
    std::vector<uint64_t> m_writeOffsets;
    std::vector<uint64_t> m_lastTSCs;
    // Per lane: whether its index is kept (see indexStore).
    std::vector<bool> m_indexed;
    std::vector<std::unique_ptr<HXBufferProvider>> m_indexStores;
    unsigned long m_laneCount;
    int32_t m_current = -1;
    // How much a lane asks its store for at a time (see startReading_i).
    size_t m_viewPiece = 0;
    unsigned long m_cloneArgument;
};

}  // namespace pwr
