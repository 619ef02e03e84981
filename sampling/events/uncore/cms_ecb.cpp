// Register programming of the uncore CMS library: every event on every
// unit of the device, in event control blocks sized by the platform's
// register row, with the sample fields of each unit, and the two printing
// functions.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "cms_state.h"
#include "kap_library_entries.h"
#include "kap_status.h"
#include "samputil.h"

using namespace cms;

namespace {

// Distance from the start of a block to its first entry. The Head struct ends earlier, at 216 + 32
// * 24 = 984 bytes, and the rest stays zero from calloc.
constexpr uint32_t c_head = 1728;
constexpr uint32_t c_entrySize = 136;

// One register operation of a control block. The reserved arrays hold the named fields at fixed
// byte offsets, so a new field must take its bytes from the reserved run around it.
struct Entry {
    uint8_t type;
    uint8_t unit;
    uint16_t eventId;
    uint16_t sampleOffset;
    uint8_t reserved6[2];
    uint32_t reg;
    uint8_t reserved12[36];
    uint64_t value;
    uint16_t descriptorId;
    uint16_t flags;
    uint8_t reserved60[4];
    uint64_t widthMask;
    uint8_t filled;
    uint8_t reserved73[11];
    uint8_t programmingType;
    uint8_t operationHint;
    uint8_t reserved86[10];
    uint32_t bufferOffset;
    uint8_t reserved100[36];
};
// Stops the build when a changed field moves the others. createEcb allocates by c_entrySize while
// entriesOf steps by the struct's size, so the two must agree.
static_assert(sizeof(Entry) == c_entrySize && offsetof(Entry, value) == 48 && offsetof(Entry, flags) == 58 &&
                  offsetof(Entry, filled) == 72 && offsetof(Entry, programmingType) == 84,
              "uncore ECB entry");

// Start of a control block. The operations array gives, for each kind of operation, the range of
// entries that belongs to it, and DLL_Debug_Print_ECB walks those ranges.
struct Head {
    uint8_t version;
    uint8_t reserved1[3];
    uint32_t entries;
    uint32_t group;
    uint32_t eventCount;
    uint8_t reserved16[28];
    uint32_t size;
    uint32_t nextColumn;
    uint32_t descriptorId;  // all ones until a descriptor is made
    uint8_t reserved56[152];
    uint32_t word208;
    uint32_t reserved212;
    struct {
        uint32_t type, first, count, reserved[3];
    } operations[32];
};
static_assert(offsetof(Head, size) == 44 && offsetof(Head, word208) == 208 && offsetof(Head, operations) == 216,
              "uncore ECB head");

Head* headOf(void* ecb) { return static_cast<Head*>(ecb); }
// Valid for blocks made by createEcb, where the entries lie c_head bytes in. The index must stay
// below the head's entries count.
Entry* entriesOf(void* ecb) { return reinterpret_cast<Entry*>(static_cast<uint8_t*>(ecb) + c_head); }

// A register row with 10 entries gives 10 * 136 + 1728 = 3088 bytes. state().registers must be
// set.
uint32_t ecbSize() { return state().registers->entries * c_entrySize + c_head; }

// Returns a zeroed block that the caller owns and releases with free, or null. The zeroes matter:
// an entry counts as unused until fill sets its filled byte, and eventCount is counted up from 0.
void* createEcb(uint32_t group) {
    void* ecb = std::calloc(1, ecbSize());
    if (ecb == nullptr) {
        std::fputs("Unable to allocate memory --- common_Allocate_ECB_Set.\n", stderr);
        return nullptr;
    }
    const OpInfoRow& r = *state().registers;
    Head* h = headOf(ecb);
    h->version = 2;
    h->entries = r.entries;
    h->group = group;
    h->size = ecbSize();
    // Tells DLL_Set_Up_Registers that the block has no sample descriptor yet. Zero would not do,
    // since it is a valid descriptor index.
    h->descriptorId = 0xFFFFFFFFu;
    h->word208 = 51;
    // The array index equals the type stored in the element: 1 is control, 2 enable, 3 disable and
    // 4 data. Elements left zero have an empty range.
    h->operations[1] = {1, r.controlFirst, r.controlCount, {0, 0, 0}};
    h->operations[4] = {4, r.dataFirst, r.dataCount, {0, 0, 0}};
    h->operations[2] = {2, r.enableFirst, r.enableCount, {0, 0, 0}};
    h->operations[3] = {3, r.disableFirst, r.disableCount, {0, 0, 0}};
    return ecb;
}

// Writes the fields common to all entries and marks the entry as used. Unit, width mask, sample
// offset, descriptor and buffer offset are not touched, so callers set those afterwards. Filling
// an entry again replaces its event id.
void fill(Entry& e, uint8_t type, uint8_t hint, uint32_t reg, uint64_t value, uint16_t flags, uint16_t eventId) {
    e.type = type;
    e.programmingType = 1;
    e.operationHint = hint;
    e.reg = reg;
    e.value = value;
    e.flags = flags;
    e.eventId = eventId;
    e.filled = 1;
}

// The sample field name of an event on one unit.
std::string fieldName(const DRV_EVENTS* ev, uint32_t unit, uint32_t units) {
    // snprintf cuts a longer name to 599 characters.
    char text[600];
    // All ones means that the event has no port. With a port, the unit number does not appear in
    // the name.
    if (ev->port != 0xFFFFFFFFu) {
        std::snprintf(text, sizeof text, "%s:QPI%u", ev->name, ev->port);
    } else if (units == 1) {
        // A single unit needs no suffix; with several, unit 2 of an event gives "NAME[UNIT2]".
        std::snprintf(text, sizeof text, "%s", ev->name);
    } else {
        std::snprintf(text, sizeof text, "%s[UNIT%u]", ev->name, unit);
    }
    return text;
}

// Interrupt-read events are read at every core sample: their fields go
// behind the trigger records of the run, the group id once per control
// block, then the event's count on each unit.
class TriggerFields {
public:
    TriggerFields(EVENT_DESC_NODE_S** descriptors, uint32_t descriptorCount, const uint32_t* triggers,
                  uint32_t triggerCount)
        : m_descriptors(descriptors), m_descriptorCount(descriptorCount), m_triggers(triggers), m_count(triggerCount) {}

    // Adds the group-id field to every trigger record.
    void startBlock(const DRV_EVENTS* ev, uint32_t units) {
        // Starts over for each control block. The positions are kept for the log lines of addUnit
        // and do not affect the layout.
        m_blockStart.assign(m_count, 0);
        for (uint32_t t = 0; t < m_count; ++t) {
            EVENT_DESC_NODE_S* d = descriptor(t);
            if (d == nullptr) continue;
            m_blockStart[t] = d->layout.size;
            // Grows the record by the bytes really added, 8 or 0, so a field that could not be
            // added leaves no gap.
            d->layout.size += common_Add_UNC_EBC_Info_To_Trigger(1, ev, units, 0, m_triggers[t]);
            LOGIT_A(0x12000000, "unc_ebc_offset=%u, group_id_offset=%u, sample_size=%u\n", m_blockStart[t],
                    m_blockStart[t], d->layout.size);
        }
    }

    // Adds the event's field of one unit to every trigger record; its offset
    // in the first trigger's record, or 0 when there is none.
    uint32_t addUnit(const DRV_EVENTS* ev, uint32_t units, uint32_t unit) {
        uint32_t first = 0;
        for (uint32_t t = 0; t < m_count; ++t) {
            EVENT_DESC_NODE_S* d = descriptor(t);
            if (d == nullptr) continue;
            const uint32_t at = d->layout.size;
            d->layout.size += common_Add_UNC_EBC_Info_To_Trigger(0, ev, units, unit, m_triggers[t]);
            // A data entry can store one sample offset, so the position in the first trigger's
            // record stands for all. The other records still grow by their own field.
            if (t == 0) first = at;
            LOGIT_A(0x12000000, "unc_ebc_offset=%u, counter_offset=%u, sample_size=%u\n",
                    t < m_blockStart.size() ? m_blockStart[t] : at, at, d->layout.size);
        }
        return first;
    }

private:
    // Trigger t's descriptor: the trigger list holds descriptor indexes.
    EVENT_DESC_NODE_S* descriptor(uint32_t t) const {
        // An index outside the descriptor list gives null, and both callers then pass over that
        // trigger. t must be below the trigger count.
        const uint32_t index = m_triggers[t];
        return m_descriptors != nullptr && index < m_descriptorCount ? m_descriptors[index] : nullptr;
    }

    EVENT_DESC_NODE_S** m_descriptors;
    uint32_t m_descriptorCount;
    const uint32_t* m_triggers;
    uint32_t m_count;
    std::vector<uint32_t> m_blockStart;
};

// Devices one output event can be recorded for, and the kind the uncore
// library gives its output rows.
constexpr uint32_t c_deviceSlots = KAP_SYS_INFO_TYPES;
constexpr uint32_t c_deviceKindUncore = 1;

// Event-monitor output (output mode 1): the caller's work record (or a
// zeroed one) and where each unit's value lies in the monitor's buffer.
class MonitorOutput {
public:
    // What the detail callback needs to know about a placed event. It is kept until all groups are
    // filled, because the group offsets are not known earlier.
    struct Placed {
        const DRV_EVENTS* event;
        uint32_t group;
        uint32_t index;
        uint32_t column;
        uint32_t offset;
        uint32_t eventId;
    };
    MonitorOutput(KAP_GROUP_TABLE* table, const KAP_EM_BUFFER_DESC* buffer) : m_table(table), m_buffer(buffer) {
        // Without a caller's table a zeroed one of its own stands in, so table() and row() need no
        // null test and counting starts at group index 0. A caller's table keeps its counts from
        // one call to the next.
        if (m_table == nullptr) {
            m_own = std::make_unique<KAP_GROUP_TABLE>();
            std::memset(m_own.get(), 0, sizeof(KAP_GROUP_TABLE));
            m_table = m_own.get();
        }
    }
    KAP_GROUP_TABLE& table() { return *m_table; }
    // Groups share the current row unless output_group is set; then group 2 with current row 3
    // writes to row 5.
    uint32_t row(uint32_t group) const { return m_table->current_row + (m_table->output_group != 0 ? group : 0); }
    // A value per unit of the system, or per unit of a package.
    uint32_t unitOffset(uint32_t group, uint32_t column, uint32_t unit, uint32_t units) const {
        if (m_buffer == nullptr) {
            return 0;
        }
        uint32_t offset = 0;
        if (m_buffer->per_package != 0 && m_buffer->units_per_package != 0) {
            const uint32_t perPackage = m_buffer->units_per_package;
            // With row 1, a row size of 256, column 2, 4 units per package and 8-byte values, unit
            // 5 lands at 256 + (2 * 4 + 1) * 8 = 328. Units 1 and 5 get the same offset, as it
            // counts within their package.
            offset = row(group) * m_buffer->row_size + (column * perPackage + unit % perPackage) * m_buffer->value_size;
            LOGIT_A(0x12000000, "uncore_buffer_offset_in_package: %u\n", offset);
        } else {
            // The same case with 8 units in the system gives 256 + (2 * 8 + 5) * 8 = 424, so each
            // unit has a place of its own.
            offset = row(group) * m_buffer->row_size + (column * units + unit) * m_buffer->value_size;
            LOGIT_A(0x12000000, "uncore_buffer_offset_in_system: %u\n", offset);
        }
        return offset;
    }

private:
    KAP_GROUP_TABLE* m_table;
    std::unique_ptr<KAP_GROUP_TABLE> m_own;
    const KAP_EM_BUFFER_DESC* m_buffer;
};

// Working state of one event while groups are formed. column is the event's index in
// device->events and survives sorting, so event ids and listings keep the caller's numbering.
struct UncoreSlot {
    const UncoreEvent* entry;
    DRV_EVENTS* event;
    bool placed;
    uint64_t counterMask;
    uint32_t column;
};

}  // namespace

extern "C" {

// Packs the device's events into groups, one control block per group, and programs each event on
// each unit. Returns a calloc'd array of calloc'd blocks with the number of groups in
// device->group_count, or null on failure. The platform's rows in the state must be set
// beforehand.
void** DLL_Set_Up_Registers(__dlsa_sampling_params* params, EVENT_CONFIG_NODE_S* device_state,
                            KAP_DEVICE_INFO* device, const char* dir, unsigned int /*flags*/,
                            KAP_GROUP_TABLE* groups_table, void* /*run_info*/, EVENT_DESC_NODE_S*** descriptors_inout,
                            uint32_t* descriptor_count_inout, uint32_t** triggers_inout, uint32_t* trigger_count_inout,
                            void* buffer_description, unsigned int device_index) {
    State& s = state();
    Lent& l = lent();
    if (device == nullptr || params == nullptr || s.registers == nullptr || s.local == nullptr ||
        s.common == nullptr) {
        return nullptr;
    }
    // Must come before loadDatabase, which reads the lent parameters to decide on experimental
    // files and on built-in events.
    l.params = params;
    auto* unc = static_cast<DEV_UNC_CONFIG*>(device->unc_config);
    // Kept in the state because the group id field of trigger records and both printing functions
    // use it later.
    s.pmuName = s.common->pmuName;
    device->ecb_size = ecbSize();
    if (loadDatabase(dir, device->descriptor) != 0) {
        return nullptr;
    }
    const bool monitor = params->output_mode == 1;
    // A group is made when an event fits, so n events need at most n groups. The extra element
    // stays null at the end of the array.
    const uint32_t capacity = (monitor ? params->num_events : device->event_count) + 1;
    auto** ecbs = static_cast<void**>(std::calloc(capacity, sizeof(void*)));
    if (ecbs == nullptr) {
        std::fputs("Unable to allocate memory --- common_Allocate_Event_Groups.\n", stderr);
        return nullptr;
    }
    std::vector<UncoreSlot> slots;
    for (uint32_t i = 0; i < device->event_count; ++i) {
        DRV_EVENTS* ev = &device->events[i];
        // populated carries the address of the event's database entry as an integer. An event
        // without one gets no slot and is not programmed.
        const auto* entry = reinterpret_cast<const UncoreEvent*>(static_cast<uintptr_t>(ev->populated));
        if (entry != nullptr) {
            // When the platform has no counter column, an event may use any counter of the box.
            slots.push_back({entry, ev, false, enabled(F_COUNTER) ? entry->counterMask : s.common->boxMask, i});
        }
    }
    // Events with few possible counters go first. If A can use counters 0 to 3 and B just counter
    // 0, B takes 0 and A takes 1; the other way round B would need a second group. The stable sort
    // keeps the caller's order among equals, and monitor runs are not sorted.
    if (enabled(F_COUNTER) && !monitor) {
        std::stable_sort(slots.begin(), slots.end(), [](const UncoreSlot& a, const UncoreSlot& b) {
            return a.entry->counterCount < b.entry->counterCount;
        });
    }
    // Releases the blocks and the array. The array came from calloc, so groups not yet made are
    // null and free accepts them. Sample descriptors stay with the caller.
    auto fail = [&](uint32_t code) {
        LOGIT_A(0x82000000, "%s (%s, %d) value: 0x%x\n", "Operation failed with error code ", __FILE__, __LINE__,
                code);
        for (uint32_t g = 0; g < capacity; ++g) std::free(ecbs[g]);
        std::free(ecbs);
        return nullptr;
    };
    if (unc == nullptr) {
        LOGIT_A(0x82000000, "%s (%s, %d)\n", "Encountered null pointer",
                "sampling/collector/uncore/cms/../common/common_server", __LINE__);
        device->group_count = 0;
        return fail(kap::status::InvalidArgument);
    }
    // Cleared on each call: an empty name marks an event that was not placed, and
    // DLL_Print_Schedule_Info passes over it.
    s.eventList.assign(device->event_count, std::string());
    s.eventRegisters.assign(device->event_count, {});
    if (!monitor) {
        // DLL_Debug_Print_ECB subtracts this from an event id to get back to the index in
        // eventList.
        s.indexOffset = device->first_event_index;
    }
    const LocalInfoRow& local = *s.local;
    const uint32_t rowUnits = s.common->units == 0 ? 1 : s.common->units;
    // The platform's row limits the count because the entry indexes are laid out for that many
    // units: a device reporting 12 units on an 8-unit row gets 8.
    uint32_t units = device->unit_count != 0 ? std::min(device->unit_count, rowUnits) : rowUnits;
    MonitorOutput out(groups_table, static_cast<const KAP_EM_BUFFER_DESC*>(buffer_description));
    if (monitor && out.table().units != 0) {
        // The block has entries for the platform's units only.
        units = std::min(out.table().units, rowUnits);
    }
    // A dry run still builds the blocks but reports no event names to the caller's callbacks.
    const bool monitorCallbacks = monitor && params->dry_run == 0 && l.ct != nullptr;
    std::vector<MonitorOutput::Placed> placedEvents;
    // Bit 5 of the driver flags turns sample descriptions off. common_Add_UNC_EBC_Info_To_Trigger
    // tests the same bit, so the two must change together.
    const bool describeSamples = lent().drvCfg == nullptr || (lent().drvCfg->flags & (1ull << 5)) == 0;
    const callback_table* ct = l.ct;
    TriggerFields triggerFields(descriptors_inout != nullptr ? *descriptors_inout : nullptr,
                                descriptor_count_inout != nullptr ? *descriptor_count_inout : 0,
                                triggers_inout != nullptr ? *triggers_inout : nullptr,
                                triggers_inout != nullptr && *triggers_inout != nullptr && trigger_count_inout != nullptr
                                    ? *trigger_count_inout
                                    : 0);
    uint32_t group = 0;
    // Each pass fills one group and places as many waiting events as its counters allow.
    while (std::any_of(slots.begin(), slots.end(), [](const UncoreSlot& x) { return !x.placed; })) {
        // Events that did not fit in the first group stay unplaced, and the block already made is
        // still returned.
        if (group > 0 && !monitor && unc->interrupt_read != 0) {
            std::printf("WARNING: Only one group of uncore events allowed for intread collection. Additional events "
                        "will not be counted.\n");
            break;
        }
        if (group + 1 >= capacity || (monitor && group > DEV_CONFIG_MAX_GROUPS)) {
            return fail(monitor ? kap::status::TooManyGroups : kap::status::OutOfMemory);
        }
        // One bit for each counter still unused in this group; it starts full again with the next
        // group.
        uint32_t free = s.common->boxMask;
        void* ecb = nullptr;
        uint32_t placedHere = 0;
        bool intreadBlock = false;
        for (UncoreSlot& slot : slots) {
            if (slot.placed || free == 0) {
                continue;
            }
            // 32 means that no counter was found, since bits of a 32-bit mask end at 31. The
            // lowest match wins: mask 0xC with free 0xA leaves 0x8, so counter 3 is taken.
            uint32_t counter = 32;
            for (uint32_t c = 0; c < s.common->countersPerBox; ++c) {
                if ((slot.counterMask >> c & 1u) != 0 && (free >> c & 1u) != 0) {
                    counter = c;
                    break;
                }
            }
            if (counter == 32) {
                // A monitor run closes the group at the first event that does not fit, so that a
                // later event cannot move ahead of it. Other runs go on and fill the gap with
                // later events.
                if (monitor && placedHere > 0) break;
                continue;
            }
            // Made on the first event that fits, so a pass that places nothing leaves no empty
            // block behind.
            if (ecb == nullptr) {
                ecb = createEcb(group);
                if (ecb == nullptr) {
                    return fail(kap::status::OutOfMemory);
                }
                ecbs[group] = ecb;
                // A nonzero index means that the caller's table already has events in this group,
                // so its name space is requested just once.
                if (monitorCallbacks && out.table().next_index[group] == 0) {
                    ct->allocate_event_group_name_info(1, std::max(params->num_events, device->event_count), group);
                }
            }
            free &= ~(1u << counter);
            Entry* e = entriesOf(ecb);
            // Built from the event's original index and not from its sorted place. The field has
            // 16 bits, so larger ids would be cut.
            const uint16_t eventId = static_cast<uint16_t>(device->first_event_index + slot.column);
            // These three entries write the same register with different values. Each event of the
            // group fills them again with equal values, so the id left in them is that of the last
            // event placed.
            fill(e[local.globalControlIndex], 1, 2, local.globalControl, 1, 0x22, eventId);
            fill(e[local.globalEnableIndex], 1, 2, local.globalControl, local.globalEnableValue, 0x22, eventId);
            fill(e[local.globalDisableIndex], 1, 2, local.globalControl, local.globalDisableValue, 0x22, eventId);
            const DRV_EVENTS* ev = slot.event;
            // Select 0x34, umask 0x11, edge 1 and threshold 2 give 0x34 + 0x1100 + 0x40000 +
            // 0x2000000 = 0x2041134. Just the low byte of the umask is used, and widening to 64
            // bits comes before the later shifts.
            const uint64_t value = static_cast<uint32_t>(ev->event_select) | (ev->umask & 0xFFu) << 8 |
                                   uint64_t{ev->edge} << 18 | uint64_t{slot.entry->internal} << 21 |
                                   uint64_t{ev->threshold} << 24;
            Head* h = headOf(ecb);
            EVENT_DESC_NODE_S* descriptor = nullptr;
            // Interrupt-read events are left out here because their fields go into the trigger
            // records instead.
            if (!monitor && describeSamples && descriptors_inout != nullptr && descriptor_count_inout != nullptr &&
                ev->interrupt_read == 0) {
                // The first such event of a block makes its descriptor; later ones share it.
                if (h->descriptorId == 0xFFFFFFFFu) {
                    auto** grown = static_cast<EVENT_DESC_NODE_S**>(std::realloc(
                        *descriptors_inout, (size_t{*descriptor_count_inout} + 1) * sizeof(EVENT_DESC_NODE_S*)));
                    // The caller's pointer has not been changed yet, so it still refers to the old
                    // array, which a failed realloc leaves valid.
                    if (grown == nullptr) {
                        return fail(kap::status::OutOfMemory);
                    }
                    *descriptors_inout = grown;
                    grown[*descriptor_count_inout] =
                        static_cast<EVENT_DESC_NODE_S*>(std::calloc(1, sizeof(EVENT_DESC_NODE_S)));
                    if (grown[*descriptor_count_inout] == nullptr) {
                        return fail(kap::status::OutOfMemory);
                    }
                    // The count goes up after the descriptor exists, so on failure the caller's
                    // count covers no null element.
                    h->descriptorId = (*descriptor_count_inout)++;
                    descriptor = grown[h->descriptorId];
                    if (ct != nullptr) ct->initialize_uncore_sample_record();
                    // Fields start behind 32 bytes at the front of the record. The group id takes
                    // bytes 32 to 39, so with two units the first event's counts lie at 40 and 48
                    // and the next event's at 56 and 64.
                    descriptor->layout.size = 32;
                    if (ct != nullptr) {
                        ct->add_sample_record_information_name(descriptor->layout.size, 8, 30, s.common->groupSubType,
                                                               0, 0, "Group ID");
                    }
                    descriptor->layout.size += 8;
                }
                descriptor = (*descriptors_inout)[h->descriptorId];
            }
            const bool intread = !monitor && ev->interrupt_read != 0;
            // The group id belongs in the trigger records once per block and has to come before
            // the first count, so this runs ahead of the unit loop.
            if (intread && !intreadBlock) {
                intreadBlock = true;
                triggerFields.startBlock(ev, units);
            }
            // The caller's table hands out the columns, so a further call with the same table goes
            // on behind the columns already used.
            const uint32_t column = monitor ? out.table().first_column[group]++ : 0;
            for (uint32_t u = 0; u < units; ++u) {
                // The registers of one unit repeat at a fixed distance, so unit u's address is the
                // base address plus u times the stride.
                const uint32_t stride = local.unitStride * u;
                // Each unit owns five control entries, one for the unit and four for its counters.
                // For unit 1 and counter 2 the unit entry is 6, the control entry 9 and the data
                // entry dataStart + 6. A counter number above 3 would run into the next unit's
                // entries.
                Entry& control = e[5 * u + 2 + counter];
                fill(control, 5, 2, local.controlRegs[counter] + stride, value, 0x20, eventId);
                // Shared by all events on the unit, so each event writes the same register and
                // value again.
                Entry& unitControl = e[5 * u + 1];
                fill(unitControl, 2, 2, local.unitControl + stride, local.unitInit, 0x2, eventId);
                Entry& data = e[local.dataStart + 4 * u + counter];
                fill(data, 4, 1, local.dataRegs[counter] + stride, 0, 0x20 | 0x1000, eventId);
                data.widthMask = local.widthMask;
                data.unit = static_cast<uint8_t>(u);
                if (monitor) {
                    data.bufferOffset = out.unitOffset(group, column, u, units);
                }
                if (intread) {
                    // Added after fill, which has just replaced the flags. addUnit also makes the
                    // trigger records longer, so it must run exactly once per unit.
                    data.flags |= 0x400;
                    if (describeSamples) data.sampleOffset = static_cast<uint16_t>(triggerFields.addUnit(ev, units, u));
                }
                fill(e[local.unitEnableStart + u], 2, 3, local.unitControl + stride, local.unitEnable, 0x2, eventId);
                fill(e[local.unitDisableStart + u], 2, 3, local.unitControl + stride, local.unitDisable, 0x2, eventId);
                if (descriptor != nullptr) {
                    // The offset is taken before the record grows, so it points at this unit's own
                    // 8 bytes. It is stored in 16 bits, which limits the record to 64 KB.
                    data.sampleOffset = static_cast<uint16_t>(descriptor->layout.size);
                    data.descriptorId = static_cast<uint16_t>(h->descriptorId);
                    if (ct != nullptr) {
                        ct->add_sample_record_information_name(descriptor->layout.size, 8, 29, 134, 0, 0,
                                                               fieldName(ev, u, units).c_str());
                    }
                    descriptor->layout.size += 8;
                }
                if (!monitor && ct != nullptr) {
                    ct->add_additional_events(1, 1);
                    ct->update_event_info(0, ev->name, s.common->helpFile, s.common->libraryName,
                                          enabled(F_HELP_ID) ? slot.entry->helpId : 0, 0, 1, group, 0, 1);
                    // These are the same two index formulas as for the control and data entries
                    // above and have to stay equal to them.
                    ct->add_reg_event_info(0, e, 5 * u + 2 + counter, local.dataStart + 4 * u + counter, 0, 0, 1, u);
                }
            }
            slot.placed = true;
            const size_t listed = monitor ? static_cast<size_t>(&slot - &slots[0]) : slot.column;
            s.eventList[listed] = ev->name;
            char registerText[48];
            std::snprintf(registerText, sizeof registerText, "CMS Counter %u (0x%x)", counter,
                          static_cast<unsigned>(local.controlRegs[counter]));
            s.eventRegisters[listed] = {registerText, value};
            ++h->eventCount;
            ++placedHere;
            // DLL_Print_Schedule_Info compares this with the set number to find the events of a
            // group.
            slot.event->library_word24 = static_cast<int32_t>(group);
            if (monitor) {
                const uint32_t index = out.table().next_index[group]++;
                if (monitorCallbacks) {
                    ct->update_event_group_name_info(1, group, index, ev->name, 0, 0, eventId, c_deviceSlots,
                                                     c_deviceKindUncore);
                }
                // Stores the offset of unit 0; the offsets of the other units are in their data
                // entries.
                placedEvents.push_back({ev, group, index, column, out.unitOffset(group, column, 0, units), eventId});
            }
        }
        // No waiting event can use any counter of an empty box, so another pass would change
        // nothing. Without this break the loop would not end.
        if (ecb == nullptr) {
            break;
        }
        headOf(ecb)->nextColumn = placedHere;
        ++group;
    }
    if (monitor) {
        // Each group's values: its events on every unit, in every row.
        const uint32_t rows = out.table().rows == 0 ? 1 : out.table().rows;
        uint32_t offset = 0;
        // A running sum of values. With 8 units and one row, groups of 4, 2 and 1 events start at
        // 0, 32 and 48.
        for (uint32_t g = 0; g < group && g < DEV_CONFIG_MAX_GROUPS; ++g) {
            unc->group_offsets[g] = offset;
            offset += headOf(ecbs[g])->eventCount * units * rows;
        }
        // Waits until all groups are filled, because it reports the group offsets computed just
        // above.
        for (const MonitorOutput::Placed& r : placedEvents) {
            if (monitorCallbacks) {
                ct->update_event_group_name_info_with_event_details(
                    1, r.group, r.index, r.event->name, r.eventId,
                    r.group < DEV_CONFIG_MAX_GROUPS ? unc->group_offsets[r.group] : 0, device_index, r.column,
                    out.row(r.group), r.offset, 0, c_deviceKindUncore);
            }
        }
    }
    device->group_count = group;
    if (device_state != nullptr) {
        // Keeps the largest group count, since several devices may share this state.
        device_state->uncore_groups = std::max(device_state->uncore_groups, group);
        unc->counter_value = device_state->word80;
    }
    unc->dispatch_id = 100;
    return ecbs;
}

// Returns the bytes added to the trigger's record, 8 or 0, and callers add that to the record
// size. A nonzero group_id asks for the group id field, for which event is not read; zero asks for
// the event's count on one unit.
uint32_t common_Add_UNC_EBC_Info_To_Trigger(uint32_t group_id, const DRV_EVENTS* event, uint32_t units,
                                            uint32_t unit, uint32_t trigger) {
    const callback_table* ct = lent().ct;
    if (ct == nullptr || (lent().drvCfg != nullptr && (lent().drvCfg->flags & (1ull << 5)) != 0)) {
        return 0;
    }
    const State& s = state();
    uint32_t rc = 0;
    if (group_id != 0) {
        char name[64];
        // A long PMU name is cut to fit the 64 bytes, so the closing bracket may be lost. A
        // negative result means an encoding error.
        if (std::snprintf(name, sizeof name, "GroupID(%s)", s.pmuName.c_str()) < 0) {
            LOGIT_A(0x82000000, "%s:%d error %d\n", __FILE__, __LINE__, 0);
            return 0;
        }
        rc = ct->append_to_trigger_sample_record_information(8, 30, s.common != nullptr ? s.common->groupSubType : 0,
                                                              0, 0, name, trigger);
    } else {
        if (event == nullptr || event->name == nullptr) return 0;
        rc = ct->append_to_trigger_sample_record_information(8, 29, 134, 0, 0, fieldName(event, unit, units).c_str(),
                                                              trigger);
    }
    // Returning 0 keeps the caller's record size in step with the fields that were really
    // appended.
    if (rc != 0) {
        LOGIT_A(0x82000000, "%s:%d error %d\n", __FILE__, __LINE__, static_cast<int>(rc));
        return 0;
    }
    return 8;
}

void DLL_Debug_Print_ECB(void** ecbs, unsigned int count, void* /*events*/, unsigned int /*device_index*/,
                         unsigned int show_programming) {
    const State& s = state();
    // Prints nothing until DLL_Set_Up_Registers has stored the PMU name.
    if (s.pmuName.empty() || s.common == nullptr) {
        return;
    }
    // A zero in the platform's row counts as one, so that the product does not become 0.
    const uint32_t units = (s.common->units == 0 ? 1 : s.common->units) * (s.common->boxes == 0 ? 1 : s.common->boxes);
    std::printf("PMU type: Uncore (%s)\n", s.pmuName.c_str());
    std::printf("Number of units: %d\n", static_cast<int>(units));
    for (unsigned int g = 0; ecbs != nullptr && g < count; ++g) {
        void* ecb = ecbs[g];
        if (ecb == nullptr) continue;
        const Head* h = headOf(ecb);
        const Entry* e = entriesOf(ecb);
        const auto& control = h->operations[1];
        const auto& data = h->operations[4];
        std::printf("Group %d:\n", static_cast<int>(h->group));
        // An event has one data entry per unit, so ids already printed are remembered. The walk
        // ends once it has found as many ids as the block has events.
        std::vector<uint16_t> seen;
        for (uint32_t i = data.first; i < data.first + data.count && seen.size() < h->eventCount; ++i) {
            if (e[i].filled == 0 || std::find(seen.begin(), seen.end(), e[i].eventId) != seen.end()) continue;
            seen.push_back(e[i].eventId);
            // An id below the offset wraps to a very large unsigned number, fails the size test
            // and prints an empty name.
            const uint32_t column = e[i].eventId - s.indexOffset;
            const char* name = column < s.eventList.size() ? s.eventList[column].c_str() : "";
            std::printf("%s: event id %d\n", name, e[i].eventId);
        }
        auto controlLine = [&](uint32_t i) {
            std::printf("idx = %d\t", static_cast<int>(i));
            std::printf("reg_type       = %d\t", e[i].type);
            // Flag 0x2 marks registers shared by the group or the unit. Their stored id is just
            // that of the last event to fill them, so "g" is printed instead.
            if ((e[i].flags & 0x2) != 0) {
                std::printf("event_id = g\t");
            } else {
                std::printf("event_id = %d\t", e[i].eventId);
            }
            std::printf("reg_id         = 0x%x\t", e[i].reg);
            std::printf("reg_value      = %llx\t", static_cast<unsigned long long>(e[i].value));
            std::printf("bar_index      = %u\n", 0u);
        };
        std::printf("\n\nCCCR\n");
        // The range covers all counters of all units, so entries that no event has filled are
        // passed over.
        for (uint32_t i = control.first; i < control.first + control.count; ++i) {
            if (e[i].filled != 0) controlLine(i);
        }
        // The heading is printed without entries below it.
        std::printf("\nESCR\n");
        std::printf("\nDATA\n");
        for (uint32_t i = data.first; i < data.first + data.count; ++i) {
            if (e[i].filled == 0) continue;
            std::printf("idx = %d\t", static_cast<int>(i));
            std::printf("reg_type       = %d\t", e[i].type);
            std::printf("event_id       = %d\t", e[i].eventId);
            std::printf("reg_id         = %x\t", e[i].reg);
            std::printf("reg_value      = %llx\t", static_cast<unsigned long long>(e[i].value));
            std::printf("pci reg_id  offset    = 0x%x\t", 0u);
            std::printf("pci reg id  data_size = %d\t", 0);
            std::printf("bar_index      = %u\n", 0u);
        }
        // The enable and disable ranges are printed on request. They use the same line format as
        // the control entries.
        if (show_programming != 0) {
            std::printf("\nENABLE PMU\n");
            for (uint32_t i = h->operations[2].first; i < h->operations[2].first + h->operations[2].count; ++i) {
                if (e[i].filled != 0) controlLine(i);
            }
            std::printf("\nDISABLE PMU\n");
            for (uint32_t i = h->operations[3].first; i < h->operations[3].first + h->operations[3].count; ++i) {
                if (e[i].filled != 0) controlLine(i);
            }
        }
        std::printf("\n");
    }
    std::fflush(stdout);
}

// Lists the events set by set. The events array must have at least as many elements as the device
// had when the registers were set up, since the stored name list sets the length of the walk.
void DLL_Print_Schedule_Info(void** ecbs, unsigned int count, DRV_EVENTS* events,
                             const __dlsa_sampling_params* params, unsigned int /*device*/) {
    const State& s = state();
    const bool detail = params != nullptr && params->verbose != 0;
    for (unsigned int g = 0; ecbs != nullptr && g < count; ++g) {
        std::printf("%s Uncore Event Set %u\n", s.pmuName.c_str(), g);
        for (uint32_t i = 0; events != nullptr && i < s.eventList.size(); ++i) {
            // The name is tested first: an event that was not placed has an empty one, and its
            // group number was not set by this library's placement.
            if (s.eventList[i].empty() || events[i].library_word24 != static_cast<int32_t>(g)) continue;
            std::printf("\t%s", s.eventList[i].c_str());
            // The register text and value were stored when the event was placed, so the control
            // blocks are not read here.
            if (detail && i < s.eventRegisters.size()) {
                std::printf(" (%s = 0x%016llx)", s.eventRegisters[i].first.c_str(),
                            static_cast<unsigned long long>(s.eventRegisters[i].second));
            }
            std::printf("\n");
        }
        std::printf("\n");
    }
    std::fflush(stdout);
}

}  // extern "C"
