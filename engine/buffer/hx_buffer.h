// Raw driver records between the collectors and the metric plug-ins, kept in
// lanes (one per CPU or a single one), each sorted by time stamp, and handed
// out again merged in ascending time-stamp order.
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
    ~HXBuffer();
    HXBuffer(const HXBuffer&) = delete;
    HXBuffer& operator=(const HXBuffer&) = delete;

    // Copies one record (header and the payload behind it) into the lane of `cpu`; 0 or -1.
    int put_msg(const hx_driver_msg* msg, uint16_t cpu);
    // The next record in time-stamp order over all lanes (payload directly behind the
    // header), or null at the end; valid until the next get_msg, linkProviders or destruction.
    const hx_driver_msg* get_msg();
    // Takes over the lanes of `other` and starts reading from the beginning.
    void linkProviders(HXBuffer& other);
    // Drops all data and returns to the constructed lane count.
    void clearProviders();

    size_t storeCount() const { return m_stores.size(); }
    HXBufferProvider* store(size_t lane) const { return m_stores[lane].get(); }
    HXBufferProvider* indexStore(size_t lane) const { return m_indexStores[lane].get(); }

private:
    bool addLanes_i(size_t count);
    size_t get_msg_i(std::vector<uint8_t>& head, HXBufferProvider& store);
    int insertOutOfOrder_i(size_t lane, const uint8_t* record, size_t recordSize, uint64_t tsc);

    std::vector<std::unique_ptr<HXBufferProvider>> m_stores;
    std::vector<std::vector<uint8_t>> m_heads;
    std::vector<uint64_t> m_writeOffsets;
    std::vector<uint64_t> m_lastTSCs;
    std::vector<std::unique_ptr<HXBufferProvider>> m_indexStores;
    unsigned long m_laneCount;
    int32_t m_current = -1;
    unsigned long m_cloneArgument;
};

}  // namespace pwr
