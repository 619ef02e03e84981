// Event-monitor output (output mode 1) of the core libraries: an outside
// event monitor reads the counts of its events from an output buffer
// instead of sample records. Every placed event gets a buffer offset from
// the monitor's buffer description, a result column in its group's output
// row, an output-event index in the group's name list (callback slots 8-11)
// and the group data offsets in DEV_CONFIG. The work record the caller
// hands in carries these across the devices it programs.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core_state.h"

namespace perf4 {

// Byte offset of the value at (row, column) in the monitor's buffer; 0
// without a buffer description.
uint32_t monitorBufferOffset(uint32_t row, uint32_t column);

class MonitorBook {
public:
    // active: output mode 1 and a real placement; the callback slots are used
    // outside dry runs only. A null table is replaced by a zeroed one.
    MonitorBook(KAP_GROUP_TABLE* table, uint32_t device, bool active);
    MonitorBook(const MonitorBook&) = delete;
    MonitorBook& operator=(const MonitorBook&) = delete;

    bool active() const { return m_active; }
    // Opens the name list of a group that has no output rows yet (slot 8)
    // with room for `events` events and their second rows.
    void openGroup(uint32_t group, uint32_t events);
    uint32_t row(uint32_t group) const;
    uint32_t nextColumn(uint32_t group) const;
    // A placed event: its columns are taken and, unless the group names it
    // already (slot 10), it is recorded through slot 9 (only in the current
    // row with currentRowOnly).
    void placed(DRV_EVENTS* ev, uint32_t group, bool currentRowOnly);
    // After the last group: the per-group data offsets into the table and
    // DEV_CONFIG, every placed event through slot 11, the PMU metric names
    // (slots 24 and 21).
    void finish(DEV_CONFIG* pcfg, uint32_t groups);

private:
    struct Placed {
        DRV_EVENTS* event;
        uint32_t group;
        uint32_t index;
        uint32_t column;
        uint32_t offset;
    };
    KAP_GROUP_TABLE* m_table;
    std::unique_ptr<KAP_GROUP_TABLE> m_own;
    uint32_t m_device;
    bool m_active;
    bool m_callbacks;
    std::vector<Placed> m_placed;
};

}  // namespace perf4
