// Output rows of an event monitor (output mode 1): result columns, output
// indexes, group data offsets and the group name lists of the collector's
// event tables.
#include "core_monitor.h"

#include <cstring>

#include "core_ecb.h"
#include "samputil.h"

namespace perf4 {

namespace {

// Devices one output event can be recorded for: one per core type.
constexpr uint32_t c_deviceSlots = KAP_SYS_INFO_TYPES;
constexpr uint32_t c_deviceKindCore = 0;

std::string latencyRow(const DRV_EVENTS* ev) { return std::string(ev->name) + ":retire_latency"; }

}  // namespace

// Gives the byte position of one value in the monitor's buffer: row 2 and column 3, with 64-byte
// rows and 8-byte values, give 2 * 64 + 3 * 8 = 152. Without a buffer description the offset is 0.
uint32_t monitorBufferOffset(uint32_t row, uint32_t column) {
    const KAP_EM_BUFFER_DESC* d = lent().orlaBufferDesc;
    if (d == nullptr) {
        return 0;
    }
    return row * d->row_size + column * d->value_size;
}

// Without a caller's table the book uses a zeroed one of its own, so the other methods never need
// to check for null. Its counts then last only as long as the book.
MonitorBook::MonitorBook(KAP_GROUP_TABLE* table, uint32_t device, bool active)
    : m_table(table), m_device(device), m_active(active) {
    if (m_table == nullptr) {
        m_own = std::make_unique<KAP_GROUP_TABLE>();
        std::memset(m_own.get(), 0, sizeof(KAP_GROUP_TABLE));
        m_table = m_own.get();
    }
    // Callbacks are made only for an active monitor with a callback table and outside a dry run.
    // The table's own counts are still kept without them.
    m_callbacks = m_active && lent().ct != nullptr && (sp_local == nullptr || sp_local->dry_run == 0);
}

void MonitorBook::openGroup(uint32_t group, uint32_t events) {
    // A group that already has output indexes is not allocated again. Twice the number of events
    // is requested, because an event with retire latency takes a second row.
    if (m_callbacks && group < KAP_GROUP_TABLE_SIZE && m_table->next_index[group] == 0) {
        lent().ct->allocate_event_group_name_info(1, 2 * events, group);
    }
}

// With one output group per event group, each group has its own row after the current one;
// otherwise all share the current row.
uint32_t MonitorBook::row(uint32_t group) const {
    return m_table->current_row + (m_table->output_group != 0 ? group : 0);
}

uint32_t MonitorBook::nextColumn(uint32_t group) const {
    return group < KAP_GROUP_TABLE_SIZE ? m_table->first_column[group] : 0;
}

void MonitorBook::placed(DRV_EVENTS* ev, uint32_t group, bool currentRowOnly) {
    if (!m_active || ev == nullptr || group >= KAP_GROUP_TABLE_SIZE) {
        return;
    }
    const uint32_t column = m_table->first_column[group];
    // The column moves on even when no output index is given below. An event with retire latency
    // at column 5 uses 5 and 6, and the next event starts at 7.
    m_table->first_column[group] += ev->retire_latency != 0 ? 2 : 1;
    const callback_table* ct = lent().ct;
    // Stays 0 when callbacks are off, so the event is then treated as new to the group.
    uint32_t scheduled = 0;
    if (m_callbacks) {
        ct->is_event_scheduled_for_group(ev->name, 1, group, &scheduled);
    }
    uint32_t index = 0xFFFFFFFFu;
    const bool recordHere = !currentRowOnly || row(group) == m_table->current_row;
    if (scheduled == 0 && recordHere) {
        index = m_table->next_index[group]++;
        if (m_callbacks) {
            ct->update_event_group_name_info(1, group, index, ev->name, 0, 0, eventIdOf(ev), c_deviceSlots,
                                             c_deviceKindCore);
        }
        if (ev->retire_latency != 0) {
            // Taken directly after the event's own index, because finish derives the latency row's
            // index by adding 1.
            const uint32_t second = m_table->next_index[group]++;
            LOGIT_A(0x12000000, "Adding retire latency row output_event_index=%d\n", static_cast<int>(second));
            if (m_callbacks) {
                ct->update_event_group_name_info(1, group, second, latencyRow(ev).c_str(), 0, 0, eventIdOf(ev),
                                                 c_deviceSlots, c_deviceKindCore);
            }
        }
    }
    if (scheduled != 0 || recordHere) {
        // Kept for finish, since the group's data offset isn't known until all events are placed.
        m_placed.push_back({ev, group, index, column, monitorBufferOffset(row(group), column)});
    }
}

// Call this once, after the last placement. It first turns the index counts into group offsets and
// then reports each remembered event with them.
void MonitorBook::finish(DEV_CONFIG* pcfg, uint32_t groups) {
    if (!m_active) {
        return;
    }
    uint32_t offset = 0;
    for (uint32_t g = 0; g < groups && g < KAP_GROUP_TABLE_SIZE; ++g) {
        m_table->offsets[g] = offset;
        if (pcfg != nullptr && g < DEV_CONFIG_MAX_GROUPS) {
            pcfg->group_offsets[g] = offset;
        }
        // Each group starts where the previous one ends: with a stride of 8 and index counts 3 and
        // 2, the offsets are 0 and 24, and the next group would start at 40.
        offset += m_table->next_index[g] * m_table->stride;
    }
    if (!m_callbacks) {
        return;
    }
    const callback_table* ct = lent().ct;
    for (const Placed& r : m_placed) {
        const uint32_t deviceOffset = m_table->offsets[r.group];
        ct->update_event_group_name_info_with_event_details(1, r.group, r.index, r.event->name, eventIdOf(r.event),
                                                            deviceOffset, m_device, r.column, row(r.group), r.offset,
                                                            0, c_deviceKindCore);
        if (r.event->retire_latency != 0) {
            const uint32_t second = monitorBufferOffset(row(r.group), r.column + 1);
            LOGIT_A(0x12000000, "Updating retire latency row device_offset=%d event_offset=%d\n",
                    static_cast<int>(deviceOffset), static_cast<int>(second));
            ct->update_event_group_name_info_with_event_details(1, r.group, r.index + 1, latencyRow(r.event).c_str(),
                                                                eventIdOf(r.event), deviceOffset, m_device,
                                                                r.column + 1, row(r.group), second, 0,
                                                                c_deviceKindCore);
        }
    }
    // Starts zeroed, so without the perf-metrics flag the collector is told there are no
    // capabilities and no metrics.
    QD5_DEVICE_CAPS caps{};
    if (pcfg != nullptr && (pcfg->flags & DEV_CONFIG_PERF_METRICS) != 0) {
        caps.capabilities = uint64_t{1} << 12;
        caps.num_perf_metrics = pcfg->pmu_metrics;
    }
    ct->set_num_pmu_metrics(1, &caps);
    ct->allocate_pmu_metric_names(1);
}

}  // namespace perf4
