// Fixed-counter-only programming (DLL_Set_Up_Fixed_Registers): the
// device's first events, one per fixed counter, added to each of a number of
// groups, for a caller that schedules the general-purpose counters itself
// and wants the fixed counters in every group.
#include <algorithm>
#include <cstdlib>
#include <new>
#include <vector>

#include "core_ecb.h"
#include "core_monitor.h"
#include "kap_library_entries.h"
#include "kap_status.h"
#include "samputil.h"

using namespace perf4;

namespace {

// Takes the line from the caller because __LINE__ expanded here would be the same for each failed
// check.
unsigned int nullPointer(int line) {
    LOGIT_A(0x82000000, "%s (%s, %d)\n", "Encountered null pointer", "sampling/collector/x86/perf4/../common/common",
            line);
    return kap::status::InvalidArgument;
}

// The fixed counters a block already programs.
uint32_t usedFixedCounters(void* ecb) {
    // A nonzero type marks an entry as programmed. With counters 0 and 2 in use the result is 0x5.
    uint32_t used = 0;
    const EcbEntry* e = entries(ecb);
    for (uint32_t n = 0; n < c_fixedCounters; ++n) {
        if (e[c_fixedCounter + n].type != 0) {
            used |= 1u << n;
        }
    }
    return used;
}

}  // namespace

// Collects the eligible events once, then tries them in each group, creating the control blocks
// that don't exist yet. The monitor book is opened before the loop and finished after it, because
// its offsets depend on the rows added for all groups.
extern "C" unsigned int DLL_Set_Up_Fixed_Registers(__dlsa_sampling_params* params, KAP_DEVICE_INFO* device,
                                                   KAP_GROUP_TABLE* group_table, void* buffer_description,
                                                   unsigned int groups, unsigned int device_index) {
    if (device == nullptr || device->ecbs == nullptr) {
        return nullPointer(__LINE__);
    }
    if (device->dev_config == nullptr) {
        return nullPointer(__LINE__);
    }
    if (params != nullptr) {
        // A null argument keeps the settings given earlier.
        sp_local = params;
    }
    Lent& l = lent();
    l.pcfg = static_cast<DEV_CONFIG*>(device->dev_config);
    l.orlaBufferDesc = static_cast<const KAP_EM_BUFFER_DESC*>(buffer_description);
    // The core type may lower the number of counters but can't raise it above the build's limit; a
    // reported 0 means the build's value is used.
    uint32_t fixedCount = c_fixedCounters;
    if (const KAP_CORE_TYPE_INFO* info = coreType(device_index); info != nullptr && info->fixed_counters != 0) {
        fixedCount = static_cast<uint32_t>(std::min<uint64_t>(info->fixed_counters, c_fixedCounters));
    }
    std::vector<Slot> slots;
    try {
        slots.reserve(fixedCount);
    } catch (const std::bad_alloc&) {
        return kap::status::OutOfMemory;
    }
    // Looks only at the leading events, not at the whole list: with 4 counters and 6 events, the
    // events at 4 and 5 are not considered, even if an earlier one is skipped.
    for (uint32_t i = 0; i < fixedCount && i < device->event_count; ++i) {
        DRV_EVENTS* ev = &device->events[i];
        // Only fixed-counter events: a general-purpose event has no fixed
        // counter entry to be written to.
        if (entryOf(ev) == nullptr || entryOf(ev)->fixedMask == 0) {
            continue;
        }
        // Here -1 stands for not yet numbered. A number already present is kept, so repeated calls
        // don't renumber an event.
        if (ev->library_word20 == -1) {
            ev->library_word20 = static_cast<int32_t>(device->first_event_index + i);
        }
        Slot slot;
        slot.event = ev;
        // The position in the device's array, which differs from the position in the slot list
        // once an event has been skipped.
        slot.index = i;
        slots.push_back(slot);
    }
    Placement p;
    p.test = false;
    p.mode = sp_local != nullptr ? sp_local->output_mode : 0;
    p.device = device_index;
    MonitorBook book(group_table, device_index, p.mode == 1);
    const bool lbrOption = state().lbr != nullptr || (sp_local != nullptr && sp_local->lbr_enabled != 0);
    // Limits the loop to the size of the group table.
    const uint32_t count = std::min<uint32_t>(groups, KAP_GROUP_TABLE_SIZE);
    for (uint32_t g = 0; g < count; ++g) {
        void* ecb = device->ecbs[g];
        if (ecb == nullptr) {
            // An existing block keeps its programming and gets the fixed counters added. A new one
            // is stored in the device's table at once, so the blocks made so far stay reachable if
            // a later allocation fails.
            ecb = createEcb(g, lbrOption, state().countingMode != 0);
            if (ecb == nullptr) {
                return kap::status::OutOfMemory;
            }
            device->ecbs[g] = ecb;
            book.openGroup(g, std::max<uint32_t>(sp_local != nullptr ? sp_local->num_events : 0, fixedCount));
        }
        uint32_t usedFixed = usedFixedCounters(ecb);
        bool placedAny = false;
        for (Slot& slot : slots) {
            p.row = book.row(g);
            // Has to be read again for each event, because book.placed moves the group's next
            // column on.
            p.resultColumn = book.nextColumn(g);
            if (buildFixedRegister(p, slot, slot.index, ecb, g, &usedFixed) != 0) {
                auto& added = state().addedFixedEvents;
                // The list is indexed by group number, so it grows to cover this group first;
                // groups in between get empty lists.
                if (added.size() <= g) added.resize(g + 1);
                added[g].push_back(eventIdOf(slot.event));
                ++head(ecb)->eventCount;
                book.placed(slot.event, g, true);
                placedAny = true;
            } else if (placedAny) {
                // Refused events are passed over until one fits; after that, the first refusal
                // ends the group.
                break;
            }
        }
    }
    // The count only grows, so groups set up earlier beyond this range are kept.
    device->group_count = std::max(device->group_count, count);
    book.finish(l.pcfg, count);
    return 0;
}
