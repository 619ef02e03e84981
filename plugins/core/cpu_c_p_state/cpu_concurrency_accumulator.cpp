/*
 * Turns the idle-state samples of the cores into a table of how long exactly k cores were active
 * at once. Set-up gives each topology core a backing store and a lane; each sample is classified
 * by its handle name, encoded into the lane's block and written to the store when the block fills
 * up. At the end the blocks are flushed, the per-core streams are merged by timestamp, and the
 * ticks between events are added to the current active count. Lanes point into the stores and the
 * pair cache points to lanes, so all three are reset together, and a new run needs initialize
 * again.
 */
#include "cpu_c_p_state/cpu_concurrency_accumulator.h"

#include <cstdio>
#include <list>
#include <string>
#include <utility>
#include <vector>

#include "base/log.h"
#include "buffer/backing_store.h"
#include "data/data.h"
#include "data/formatter.h"
#include "data/handles.h"
#include "entity/entity_handle.h"
#include "messages/metric.h"
#include "messages/table_message.h"
#include "system/system_metadata.h"

using pwr::PW_LOG_ERROR;
using pwr::PW_LOG_WARNING;

namespace {

constexpr unsigned long c_storeWindow = 1048576;
// Made with the library rather than at the first sample, which may come after
// the start of the collection that the process's exit stops (see cpu_core_node.cpp).
const std::string c_noName;

}  // namespace

// A sample named like either of these two strings counts as entering idle; the suffix only goes
// into the table title.
CPUConcurrencyAccumulator::CPUConcurrencyAccumulator(const std::string& titleSuffix, const std::string& firstActive,
                                                     const std::string& secondActive)
    : m_titleSuffix(titleSuffix), m_firstActive(firstActive), m_secondActive(secondActive) {}

CPUConcurrencyAccumulator::~CPUConcurrencyAccumulator() = default;

// Returns 1 when there is no CPU metadata, -1 when creating the stores fails and 0 on success.
int CPUConcurrencyAccumulator::initialize(const pwr::Metric*, const pwr::SystemMetadata& metadata) {
    const pwr::CPUMetadata* cpu = metadata.getCPUMetadata();
    if (cpu == nullptr) {
        return 1;
    }
    std::list<pwr::TNode*> cores;
    cpu->getCPUTopology().getAllCores(cores);
    // Set-up is all or nothing: after an exception both maps are emptied, so no lane keeps a raw
    // pointer to a store that is gone.
    try {
        for (const pwr::TNode* core : cores) {
            m_stores[pwr::EntityHandle::getCPUEntityHandle(core)] =
                std::make_unique<pwr::HXExtensibleBackingStore>(c_storeWindow);
        }
    } catch (...) {
        m_stores.clear();
        m_storeIndex.clear();
        return -1;
    }
    // The index is rebuilt only after the stores exist, because it borrows their pointers. The
    // pair cache is emptied as well, since its entries point to lanes of the old index.
    m_storeIndex.clear();
    m_pairLanes.clear();
    for (const auto& [core, store] : m_stores) {
        m_storeIndex[core].store = store.get();
    }
    // Needed at the end to convert ticks to milliseconds.
    m_clockFreqMHz = metadata.clockFreqMHz;
    return 0;
}

CPUConcurrencyAccumulator::EventType CPUConcurrencyAccumulator::getEventType_i(const pwr::Data& value) const {
    const pwr::DataHandle* handle = nullptr;
    if (value.getType() != pwr::DataType::HANDLE) {
        PW_LOG(PW_LOG_WARNING, "WARNING: cpu c-state metric plugin has invalid data type %d -- MUST be %d for accumulator!\n",
               static_cast<int>(value.getType()), static_cast<int>(pwr::DataType::HANDLE));
        return INVALID;
    }
    // A handle that cannot be resolved is compared as c_noName instead of giving INVALID, which
    // would make processMessage fail.
    const std::string& name = value.toHandle(handle) == 0 && handle != nullptr ? handle->getName() : c_noName;
    // The name "Unknown" marks time whose state was not known; finalize books it separately.
    if (name == "Unknown") {
        return RESET;
    }
    if (name == m_firstActive || name == m_secondActive) {
        return IDLE_ENTER;
    }
    return IDLE_EXIT;
}

CPUConcurrencyAccumulator::EventType CPUConcurrencyAccumulator::learnEventType_i(const pwr::Data& value) {
    unsigned long id = 0;
    // A value without a handle id has no key to remember its type under, so it is classified each
    // time.
    if (!value.handleId(id)) {
        return getEventType_i(value);
    }
    const pwr::DataHandle* handle = nullptr;
    const EventType type = getEventType_i(value);
    // Only a resolved handle is remembered. One that does not resolve yet is classified again
    // later instead of being tied to a provisional type.
    if (value.toHandle(handle) == 0 && handle != nullptr) {
        m_handleTypes.emplace_back(id, type);
    }
    return type;
}

// Stops at the first invalid element with -1; elements of the same sample handled before it stay
// recorded.
int CPUConcurrencyAccumulator::processMessage(const pwr::Metric* metric) {
    const pwr::Metric::DataPoint& point = metric->getData();
    const uint32_t metricId = metric->getMetricContainerId();
    for (const pwr::DataElement* element : point.elements) {
        const pwr::Data* value = element->getValue();
        const EventType type = value != nullptr ? knownEventType_i(*value) : INVALID;
        if (type == INVALID) {
            PW_LOGS(PW_LOG_ERROR) << "cpu c-state metric plugin has invalid event passed to CPUConcurrencyAccumulator at TSC "
                                  << point.timestamp << std::endl;
            return -1;
        }
        const pwr::EntityHandle* core = element->getEntity();
        Lane* lane = nullptr;
        // The lane is looked up by entity once per metric and pair index, then taken from the
        // cache. This relies on a pair index standing for the same core in every sample of a
        // metric.
        if (Lane** known = m_pairLanes.find(metricId, element->pairIndex_i())) {
            lane = *known;
        } else {
            const auto found = m_storeIndex.find(core);
            // Only the cores of the topology have a store; other entities are not counted.
            if (found == m_storeIndex.end()) {
                continue;
            }
            lane = &found->second;
            m_pairLanes.store(metricId, element->pairIndex_i(), lane);
        }
        // The encoded length is known only afterwards, so room for the largest event is required
        // beforehand; otherwise encode could write past the block.
        if (lane->pending + concurrency_events::c_maxEventBytes > sizeof(lane->block) && !flush_i(core, *lane)) {
            return -1;
        }
        // The encoder is given the lane's previous timestamp, so lastTsc may only be updated after
        // this call.
        lane->pending += concurrency_events::encode(type, point.timestamp, lane->lastTsc, lane->block + lane->pending);
        // The duration is not encoded. Only that of a core's first event is kept, because it tells
        // finalize where the measured time begins.
        if (!lane->written) {
            lane->firstDuration = element->getDuration();
            lane->written = true;
        }
        lane->lastTsc = point.timestamp;
    }
    return 0;
}

bool CPUConcurrencyAccumulator::flush_i(const pwr::EntityHandle* core, Lane& lane) {
    // Pending is zeroed before the write, so a failed block is dropped and cannot be written
    // twice. An empty lane succeeds without a write, and a short write counts as failure.
    const size_t length = std::exchange(lane.pending, 0);
    if (length != 0 && lane.store->write(lane.block, length) != length) {
        PW_LOG(PW_LOG_WARNING, "WARNING: cpu c-state metric plugin couldn't write to backing store for entity %s!\n",
               core->getName().c_str());
        return false;
    }
    return true;
}

bool CPUConcurrencyAccumulator::Head::advance() {
    // Clearing the event also zeroes its duration, so only the first event of a core has one.
    event = Event();
    present = reader->next(event.type, event.tsc);
    return present;
}

// Creates one head per core with its first event already loaded. The stores must be rewound before
// this.
void CPUConcurrencyAccumulator::startMerge_i() {
    m_heads.clear();
    for (auto& [core, store] : m_stores) {
        Head head{core, std::make_unique<concurrency_events::Reader>(store.get()), Event(), false, false};
        head.advance();
        const auto lane = m_storeIndex.find(core);
        // Has to follow advance, which clears the duration.
        head.event.duration = lane != m_storeIndex.end() ? lane->second.firstDuration : 0;
        // A core whose first event enters idle was active until then.
        head.active = head.present && head.event.type == IDLE_ENTER;
        m_heads.push_back(std::move(head));
    }
}

CPUConcurrencyAccumulator::Head* CPUConcurrencyAccumulator::getNextEvent_i(Event& event) {
    Head* chosen = nullptr;
    for (Head& head : m_heads) {
        // Picks the smallest timestamp; with the strict comparison, equal timestamps go to the
        // head that comes first in the list.
        if (head.present && (chosen == nullptr || head.event.tsc < chosen->event.tsc)) {
            chosen = &head;
        }
    }
    if (chosen == nullptr) {
        return nullptr;
    }
    // Copied out first, because advance overwrites the head's event.
    event = chosen->event;
    chosen->advance();
    return chosen;
}

// A merge that fails returns before the table and keeps the stores; once the
// table was built (or refused) the stores are spent.
int CPUConcurrencyAccumulator::finalize(const pwr::Metric* metric) {
    // The last events of a core are usually still in its lane, so they must reach the store before
    // it is read.
    for (auto& [core, lane] : m_storeIndex) {
        if (!flush_i(core, lane)) {
            return -1;
        }
    }
    for (auto& [core, store] : m_stores) {
        store->resetForRead();
        int32_t type = INVALID;
        uint64_t tsc = 0;
        // Looks at the first event only, which startMerge_i uses to infer the state before it.
        // That event must be an idle entry or exit; a RESET in this place ends with -1. Reading
        // consumes the event, hence the second rewind.
        if (!concurrency_events::Reader(store.get()).next(type, tsc)) {
            continue;
        }
        store->resetForRead();
        if (type != IDLE_ENTER && type != IDLE_EXIT) {
            PW_LOG(PW_LOG_WARNING, "WARNING: cpu c-state metric plugin has invalid event type %d\n", type);
            return -1;
        }
    }
    const auto cores = static_cast<uint32_t>(m_stores.size());
    // Ticks spent with k cores active, k = 0 .. cores.
    std::vector<uint64_t> histogram(cores + 1, 0);
    uint64_t unknown = 0;
    uint64_t previous = 0;
    bool first = true;
    uint32_t activeCount = 0;
    startMerge_i();
    for (const Head& head : m_heads) {
        activeCount += head.active ? 1 : 0;
    }
    Event event;
    while (Head* head = getNextEvent_i(event)) {
        // Time starts before the earliest event by its duration: an event at 1000 with duration
        // 400 starts the clock at 600.
        if (first) {
            previous = event.tsc - event.duration;
            first = false;
        }
        const uint64_t elapsed = event.tsc - previous;
        // The interval belongs to the count before the event. With two active cores, the first
        // going idle at 1000 after 400 ticks adds 400 to entry 2; the second going idle at 1500
        // adds 500 to entry 1 and leaves the count at 0.
        histogram[activeCount] += elapsed;
        bool& coreActive = head->active;
        switch (event.type) {
        case IDLE_ENTER:
            // A repeated idle entry must not lower the unsigned count again, so the core's own
            // flag decides.
            activeCount -= coreActive ? 1 : 0;
            coreActive = false;
            break;
        case IDLE_EXIT:
            activeCount += coreActive ? 0 : 1;
            coreActive = true;
            break;
        case RESET:
            // Takes the interval back out of the histogram and books it as unknown; the core then
            // counts as active.
            histogram[activeCount] -= elapsed;
            unknown += elapsed;
            activeCount += coreActive ? 0 : 1;
            coreActive = true;
            break;
        default:
            PW_LOG(PW_LOG_WARNING, "WARNING: cpu c-state metric plugin has invalid event type %d\n", event.type);
            return -1;
        }
        previous = event.tsc;
        // The count is the index into the histogram for the next interval, so it is checked before
        // the loop continues.
        if (activeCount > cores) {
            PW_LOG(PW_LOG_WARNING, "WARNING: cpu c-state metric plugin has invalid # of active cores (%d)!\n",
                   static_cast<int>(activeCount));
            return -1;
        }
    }
    // Counts that never occurred are kept with zero ticks, so the table has a row for each count
    // from 0 to the number of cores.
    std::map<uint32_t, uint64_t> counts;
    for (uint32_t k = 0; k <= cores; ++k) {
        counts[k] = histogram[k];
    }
    const int result = createSummary_i(metric, counts, unknown) != 0 ? -1 : 0;
    if (result != 0) {
        PW_LOG(PW_LOG_WARNING, "WARNING: cpu c-state metric plugin couldn't create cpu concurrency table!\n");
    }
    // The readers in the heads were built on the stores, so they go before the stores do.
    m_heads.clear();
    m_pairLanes.clear();
    m_storeIndex.clear();
    m_stores.clear();
    return result;
}

int CPUConcurrencyAccumulator::createSummary_i(const pwr::Metric* metric, const std::map<uint32_t, uint64_t>& histogram,
                                               uint64_t unknown) {
    auto* target = const_cast<pwr::Metric*>(metric);
    pwr::TableMessage table("CPU Core Concurrency" + m_titleSuffix, nullptr);
    const pwr::RealFormatter formatter("", 0, 2);
    table.addField("# Active Cores", pwr::DataType::STRING, false);
    table.addField("Time Active (%)", pwr::DataType::REAL, formatter, false);
    table.addField("Time Active (ms)", pwr::DataType::REAL, formatter, false);
    table.createTable();
    table.setMetricContainerId(metric->getMetricContainerId());
    // The first push sends the table without a row; the fields and the container id must be in
    // place by then.
    if (target->addStaticTableRowInfo(&table) != 0) {
        PW_LOG(PW_LOG_WARNING, "WARNING: cpu c-state metric plugin couldn't push cpu concurrency table to writer stream!\n");
        return -1;
    }
    // Unknown time is part of the total, so the percentages of all rows, including that one, add
    // up to 100.
    double total = static_cast<double>(unknown);
    for (const auto& entry : histogram) {
        total += static_cast<double>(entry.second);
    }
    const double mhz = static_cast<double>(m_clockFreqMHz);
    // A run without time or without a clock frequency leaves the cells empty.
    auto fillRow = [&](const std::string& label, uint64_t ticks) {
        table.setFieldValue(0, label);
        if (total > 0.0) {
            table.setFieldValue(1, static_cast<double>(ticks) * 100.0 / total);
        }
        if (mhz > 0.0) {
            // MHz times 1000 is ticks per millisecond: at 2000 MHz, 4000000 ticks are 2.00 ms.
            table.setFieldValue(2, static_cast<double>(ticks) / (mhz * 1000.0));
        }
        target->addStaticTableRowInfo(&table);
    };
    // Sums the rows with at least one active core; idle time and unknown time are left out.
    double activeMs = 0.0;
    for (const auto& [count, ticks] : histogram) {
        fillRow(std::to_string(count), ticks);
        if (count != 0 && mhz > 0.0) {
            activeMs += static_cast<double>(ticks) / (mhz * 1000.0);
        }
    }
    if (unknown != 0) {
        fillRow("Unknown", unknown);
    }
    char title[100];
    std::snprintf(title, sizeof(title), "Total time during which at least one core was active: %.2fms", activeMs);
    // The sum is sent as a second table without fields, whose title is the whole message.
    pwr::TableMessage note(title, nullptr);
    note.createTable();
    target->addStaticTableRowInfo(&note);
    return 0;
}
