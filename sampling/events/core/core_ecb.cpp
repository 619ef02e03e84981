// Writing one event into a core event control block: the event select and
// counter entries of a general-purpose event, the fixed-counter control
// bits, architectural PEBS configuration, auxiliary (offcore) registers, the
// sample-after value and the sample-record placement.
#include "core_ecb.h"

#include "core_monitor.h"

#include <cstdlib>
#include <cstring>

#include "samputil.h"

namespace perf4 {

namespace {

// Turns a selected event into the register entries a driver programs, and describes where its
// value lands in the sample record. A caller creates a block with createEcb and then offers events
// to buildGpRegister or buildFixedRegister, which return 1 when the event fits and 0 when it does
// not. Each builder reserves a counter, fills the select or control entry and the counter entry,
// then the PEBS, LBR and sample placement parts. Global state is shared across calls: the offcore
// mask, the LBR filter and the device configuration flags grow as events are built, and the record
// descriptors read those flags afterwards. For a group record, startGroupDescriptor must run
// before the events are placed and closeGroupDescriptor after them.
constexpr uint64_t c_width = 0xFFFFFFFFFFFFull;

// Overwrites the flags but leaves the value, event id and offsets alone. A caller that has already
// put flags on an entry must pass them in again, as the counter and fixed-control entries do.
void setEntry(EcbEntry& e, uint8_t type, uint32_t reg, uint16_t flags) {
    e.type = type;
    e.reg = reg;
    e.flags = flags;
    e.programmingType = 1;
}

void nullLine(int line) {
    LOGIT_A(0x82000000, "%s (%s, %d)\n", "Encountered null pointer", "sampling/collector/x86/perf4/../common/common",
            line);
}

// A missing driver configuration counts as the mode being off, so callers can test these modes
// without checking the pointer first.
bool ebcMode() { return lent().drvCfg != nullptr && (lent().drvCfg->flags & DRV_CONFIG_FLAG_EBC) != 0; }
bool tbcMode() { return lent().drvCfg != nullptr && (lent().drvCfg->flags & DRV_CONFIG_FLAG_TBC) != 0; }

// Decides whether PEBS configuration entries may be written. A missing setup record does not block
// PEBS, while a present one must have the accessible bit set and the ignored bit clear.
bool archPebsUsable(uint32_t mode) {
    const bool setupOk = lent().setup == nullptr || (setupBit(DRV_SETUP_PEBS_ACCESSIBLE) &&
                                                      !setupBit(DRV_SETUP_PEBS_IGNORED_BY_PTI));
    // A dry run outside mode 1 reports PEBS as usable whatever the setup record or the processor
    // says.
    if (sp_local != nullptr && sp_local->dry_run != 0 && mode != 1) {
        return true;
    }
    return setupOk && archPebs();
}

// The sample-after value: the event's or the database default, scaled and
// raised to the database's lower limit.
uint64_t sampleAfter(const DRV_EVENTS* ev, const CoreEvent& entry) {
    // A sample_after of -1 means "not given" and selects the database value. Other values pass
    // through uint32_t so that they are not sign-extended into the 64-bit count.
    uint64_t s = ev->sample_after != -1 ? static_cast<uint32_t>(ev->sample_after) : static_cast<uint64_t>(entry.sav);
    LOGIT_A(0x12000000, "Setting sav=%d overflow_count=%llx overflow_factor=%f\n", ev->sample_after,
            static_cast<unsigned long long>(s), state().overflowFactor);
    // Context-switch events skip both the scaling and the lower limit, so their value is used
    // exactly as given.
    if (ev->context_switch == 0) {
        s = static_cast<uint64_t>(static_cast<double>(s) * state().overflowFactor);
        const char* disable = std::getenv("KAP_DISABLE_SAV_LOWER_LIMIT");
        // Setting the variable to anything but "0" switches the limit off, and an empty value does
        // so too.
        const bool limitOff = disable != nullptr && std::strcmp(disable, "0") != 0;
        const bool emExempt = state().emMode != -1 && ev->interrupt == 0 && ev->named_trigger == 0;
        // The limit is a percentage of the database value: with sav 2000000 and a lower limit of
        // 10 it is 200000, so a request for 50000 is raised to 200000. A value of zero is left at
        // zero, because it means the counter is not meant to overflow. Under multiplexing, events
        // with neither interrupt nor trigger are exempt.
        const uint64_t limit = entry.savLowerLimit * static_cast<uint64_t>(entry.sav) / 100;
        if (!limitOff && entry.savLowerLimit != 0 && !emExempt && s != 0 && s < limit) {
            userError("Warning: sav for event %s is too low, value reset to %llu\n", entry.name.c_str(),
                      static_cast<unsigned long long>(limit));
            s = limit;
        }
    }
    return s;
}

// Completes the PEBS configuration entry at the given index, whose type and register the caller
// has already set. It also changes the shared device configuration and the LBR entries of the same
// block, so it has to run before placeSample, which reads the configuration flags to lay out the
// record.
void archPebsRegister(EcbEntry* entries, uint32_t index, uint64_t sav, const DRV_EVENTS* ev) {
    DEV_CONFIG* pcfg = lent().pcfg;
    EcbEntry& e = entries[index];
    e.value = 0x8000000000000000ull - static_cast<uint32_t>(sav);
    if (pcfg == nullptr) {
        return;
    }
    if ((pcfg->flags & DEV_CONFIG_LATENCY) != 0) {
        // Memory information comes in the memory and register groups of
        // adaptive records (the callers place this entry only where PEBS is
        // usable), so the records are described with those groups too.
        pcfg->flags |= DEV_CONFIG_APEBS_MEM | DEV_CONFIG_APEBS_GPR;
        if (sp_local != nullptr) {
            sp_local->adaptive_pebs = 1;
        }
    } else if ((pcfg->flags & (DEV_CONFIG_APEBS_MEM | DEV_CONFIG_APEBS_GPR)) == 0 &&
               (sp_local == nullptr || sp_local->adaptive_pebs == 0)) {
        LOGIT_A(0x12000000, "common_Build_Arch_PEBS_Register: no Arch PEBS records enabled");
        return;
    }
    // Each pair gives a flag bit of the device configuration and the register bit it turns on;
    // flag bit 24, for instance, sets register bit 61.
    const struct {
        uint32_t flagBit;
        uint32_t valueBit;
    } c_bits[] = {{23, 62}, {24, 61}, {25, 49}, {26, 50}, {32, 51}, {27, 53}, {28, 54}, {29, 55}};
    for (const auto& b : c_bits) {
        if ((pcfg->flags >> b.flagBit & 1u) != 0) {
            e.value |= uint64_t{1} << b.valueBit;
        }
    }
    // LBR capture needs both the configuration flag and the event's own request. The depth is
    // stored as a code at bit 40: 8 becomes 1, 16 becomes 2 and 32 becomes 3. Another depth ends
    // the function here, before the LBR entries and the call-stack bits below are touched.
    if ((pcfg->flags & DEV_CONFIG_APEBS_LBR) != 0 && ev->lbr != 0) {
        const uint32_t depth = pcfg->lbr_depth;
        if (depth != 8 && depth != 16 && depth != 32) {
            LOGIT_A(0x42000000, "Invalid num_lbr_entries %u\n", depth);
            return;
        }
        e.value |= uint64_t{depth == 8 ? 1u : depth == 16 ? 2u : 3u} << 40;
        EcbEntry* all = entries;
        all[c_lbrControl].value |= 1;
        uint32_t programmed = 0;
        // Finds the smallest supported depth that is at least the requested one. Byte k of the
        // CPUID word stands for depth 8 * (k + 1), so a request for 16 takes k = 1 if that byte is
        // nonzero; if the next nonzero byte is k = 3, the depth register gets 32.
        for (uint32_t k = 0; lent().cpuid != nullptr && k < 8; ++k) {
            if ((cpuidWord(KAP_CPUID_LBR_DEPTHS) >> (8 * k) & 0xFF) != 0 && 8 * (k + 1) >= depth) {
                programmed = 8 * (k + 1);
                break;
            }
        }
        if (programmed != 0) {
            // createEcb leaves this entry's register number at 0, and the address is filled in
            // here once a supported depth is known.
            all[c_lbrDepth].reg = 0x14CF;
            all[c_lbrDepth].value = programmed;
            LOGIT_A(0x12000000, "Setting IA32_LBR_DEPTH to %u\n", programmed);
        } else {
            LOGIT_A(0x42000000, "CPUID depth array has no valid LBR depths. LBRs are skipped\n");
        }
    }
    if ((pcfg->flags & DEV_CONFIG_APEBS_CSS) != 0) {
        // The field starting at bit 35 is three bits wide on small cores and four bits wide on the
        // others.
        e.value |= (c_smallCore ? 0x7ull : 0xFull) << 35;
    }
}

// The device capability record the sample-record builders read.
QD5_DEVICE_CAPS deviceCaps() {
    const DEV_CONFIG* pcfg = lent().pcfg;
    QD5_DEVICE_CAPS caps{};
    // The configuration's flag word is the capability word: full PEBS (0),
    // memory information (4), perf metrics (12), the capture groups (22-32).
    caps.capabilities = pcfg != nullptr ? pcfg->flags : 0;
    caps.num_perf_metrics = pcfg != nullptr ? pcfg->pmu_metrics : 0;
    caps.num_lbr_entries = pcfg != nullptr ? pcfg->lbr_depth : 0;
    return caps;
}

// Descriptor of the event's sample record and the counter's place in it.
void placeSample(Placement& p, Slot& slot, EcbEntry& counter, void* ecb, uint32_t column, uint32_t subType) {
    DRV_EVENTS* ev = slot.event;
    // In event-based mode this takes the events that do not sample and the named triggers; in
    // time-based mode without multiplexing it takes every event.
    const bool own = (ebcMode() && (ev->sample == 0 || ev->named_trigger != 0)) || (tbcMode() && state().emMode == -1);
    if (own) {
        const uint32_t id = headWord(ecb, c_ecbDescriptorId);
        EVENT_DESC_NODE_S* d = p.descriptors != nullptr && id < p.descriptorEnd ? p.descriptors[id] : nullptr;
        if (d == nullptr) {
            return;
        }
        // The event's value goes at the current end of the record, which then grows by eight.
        // After startGroupDescriptor the size is 56, so the first event lands at 56 and, if no
        // other part is added in between, the second at 64.
        counter.sampleOffset = static_cast<uint16_t>(d->layout.size);
        if (lent().ct != nullptr) {
            lent().ct->add_sample_record_information_name(d->layout.size, 8, 29, subType, 0, 0, ev->name);
        }
        d->layout.size += 8;
        counter.descriptorId = static_cast<uint16_t>(id);
        // The group's record carries one PEBS part, whichever of its events asks first.
        if (!p.groupPebs && addPebsInfo(d, ev)) {
            p.groupPebs = true;
        }
        // Only fixed counter 3 keeps perf_metrics: its values join the
        // group's record when the driver writes them there while counting.
        if (ev->perf_metrics != 0 && ebcMode() && lent().ct != nullptr &&
            featureAvailable("feature.sampling.perfmetrics_in_ebcmode")) {
            const QD5_DEVICE_CAPS caps = deviceCaps();
            lent().ct->add_perfmetrics_info(&d->layout, &caps);
        }
        // Records which descriptor belongs to a trigger. Once the list has reached its capacity,
        // further ids are not stored.
        if (ev->named_trigger != 0 && p.triggers != nullptr && *p.triggerCount < p.triggerCapacity) {
            p.triggers[(*p.triggerCount)++] = id;
        }
        return;
    }
    counter.descriptorId = static_cast<uint16_t>(p.descriptorBase + column);
    // P-state runs read plain counting events from fixed slots after the 48-byte start of the
    // record: the third name in the list (i = 2) is at 64. addEventDescriptor reserves the slots
    // in the same order, so the two must change together.
    if (sp_local != nullptr && sp_local->p_state != 0 && counter.value == 0) {
        const auto& list = state().pstateEvtList;
        for (size_t i = 0; i < list.size(); ++i) {
            if (list[i] == ev->name) {
                counter.sampleOffset = static_cast<uint16_t>(48 + 8 * i);
            }
        }
    }
}

// Stores the outcome under the event's column. The lists grow on demand, so columns may arrive in
// any order, and a later call for the same column replaces the earlier result.
void recordResult(uint32_t column, Slot& slot, const std::string& text, uint64_t value) {
    State& s = state();
    if (column >= s.localEvents.size()) {
        s.localEvents.resize(column + 1);
    }
    LocalEvent& r = s.localEvents[column];
    r.eventId = static_cast<int32_t>(eventIdOf(slot.event));
    r.record = slot.event;
    r.registerText = text;
    r.registerValue = value;
    if (column >= s.eventList.size()) {
        s.eventList.resize(column + 1);
    }
    s.eventList[column] = slot.event->name;
    if (sp_local != nullptr && sp_local->p_state != 0 && sp_local->p_state_trigger != nullptr &&
        std::strcmp(sp_local->p_state_trigger, slot.event->name) == 0 && lent().drvCfg != nullptr) {
        lent().drvCfg->p_state_value = eventIdOf(slot.event);
    }
}

// The register record of the event's entry in the trace's event list is
// taken from the select entry, or from the counter entry when `fromCounter`
// is set: a fixed event's select entry is the fixed-counter control that all
// fixed events share, so only its counter entry names the event's id.
void describe(Placement& p, Slot& slot, uint32_t group, uint32_t selectIndex, uint32_t counterIndex, uint64_t sav,
              uint32_t counterNumber, void* ecb, bool fromCounter) {
    const callback_table* ct = lent().ct;
    if (ct == nullptr) {
        return;
    }
    // The dereference relies on both builders having returned early for an event without a
    // database entry.
    const CoreEvent& entry = *entryOf(slot.event);
    ct->update_event_info(p.mode, slot.event->name, c_helpFile, state().pmuName.c_str(), entry.code, sav, 1, group,
                          slot.pebs, 0);
    ct->add_reg_event_info(p.mode, entries(ecb), selectIndex, counterIndex, sav, fromCounter ? 1 : 0, 0,
                           counterNumber);
}

// Every group an event is placed in takes the run's LBR filter; a call-stack
// capture also keeps the LBRs running through the counter interrupt (debug
// control bit 11 off) and tells the driver to keep call stacks.
void applyLbrControl(EcbEntry* e) {
    const State& s = state();
    // Bits are only ORed in, so repeating this for several events in one group is harmless. It
    // runs after the branch handling in buildGpRegister, which may have just set the filter value.
    e[c_lbrControl].value |= s.lbrFilterValue;
    // Comparing ten characters accepts "call_stack" as well as longer names that begin with it;
    // the exact "call_stack_all" below adds a second flag.
    if (!s.lbrFilterSetup || sp_local == nullptr || sp_local->lbr_collector == nullptr ||
        std::strncmp(sp_local->lbr_collector, "call_stack", 10) != 0) {
        return;
    }
    e[c_debugControl].value &= ~uint64_t{1u << 11};
    if (lent().pcfg != nullptr) {
        lent().pcfg->flags |= DEV_CONFIG_CALLSTACK;
        if (std::strcmp(sp_local->lbr_collector, "call_stack_all") == 0) {
            lent().pcfg->flags |= DEV_CONFIG_CALLSTACK_ALL;
        }
    }
}

}  // namespace

// The populated field holds the address of the database entry as an integer, so zero comes back as
// a null pointer. The entry is borrowed and must outlive the event record.
CoreEvent* entryOf(const DRV_EVENTS* ev) {
    return ev != nullptr ? reinterpret_cast<CoreEvent*>(static_cast<uintptr_t>(ev->populated)) : nullptr;
}

uint32_t eventIdOf(const DRV_EVENTS* ev) { return static_cast<uint32_t>(ev->library_word20); }

// Allocates a zeroed block and fills the parts that do not depend on an event. Later code ORs bits
// into values and flags and relies on that zero start. The caller owns the block, which comes from
// calloc, and gets null if the allocation fails.
void* createEcb(uint32_t group, bool lbrOption, bool countingMode) {
    void* ecb = std::calloc(1, c_ecbSize);
    if (ecb == nullptr) {
        userError("Unable to allocate memory --- common_Allocate_ECB_Set.\n");
        return nullptr;
    }
    EcbHead* h = head(ecb);
    h->version = 2;
    h->entries = c_ecbEntries - 1;
    h->group = group;
    // These ranges must agree with the operation tables below. On the larger core the control
    // range holds 29 entries, which are the 9 and 20 of operations 7 and 8; the data range holds
    // 14, the 4 and 10 of operations 9 and 10.
    h->control = {0, c_smallCore ? 28u : 29u};
    h->aux = {c_auxRegister, c_smallCore ? 9u : 11u};
    h->data = {c_fixedCounter, c_smallCore ? 15u : 14u};
    h->size = c_ecbSize;
    h->word208 = 1;
    struct Op {
        uint32_t type, first, count;
    };
    // Each row is an operation type, its first entry and its entry count. Some ranges overlap on
    // purpose: operation 15 spans entries 0 to 54, and operation 16 covers the ranges of 9 and 10
    // together. Moving an entry index means adjusting every row that contains it.
    static const Op c_big[] = {{7, 0, 9}, {8, 9, 20}, {9, 29, 4}, {10, 33, 10}, {11, 44, 11},
                               {15, 0, 55}, {16, 29, 14}, {17, 55, 1}, {18, 43, 1}};
    static const Op c_small[] = {{7, 0, 12}, {8, 12, 16}, {9, 28, 7}, {10, 35, 8},
                                 {11, 43, 9}, {15, 0, 52}, {16, 28, 15}, {17, 52, 1}};
    const Op* table = c_smallCore ? c_small : c_big;
    const size_t n = c_smallCore ? sizeof c_small / sizeof *c_small : sizeof c_big / sizeof *c_big;
    for (size_t i = 0; i < n; ++i) {
        // The operation type is also the array index, so types without a row keep the zeros from
        // calloc.
        h->operations[table[i].type] = {table[i].type, table[i].first, table[i].count, {0, 0, 0}};
    }
    headWord(ecb, c_ecbMetrics) = c_smallCore ? 0 : c_perfMetrics;
    headWord(ecb, c_ecbMetrics + 4) = c_smallCore ? 0 : 1;
    EcbEntry* e = entries(ecb);
    setEntry(e[c_globalControl], 1, 0x38F, c_flagGroup);
    setEntry(e[c_overflowControl], 1, 0x390, c_flagGroup);
    if (!countingMode) {
        setEntry(e[c_debugControl], 1, 0x1D9, c_flagGroup);
        // Bits 11 and 12 freeze the LBRs and the counters when a counter interrupt arrives, so the
        // handler sees the state at the overflow. applyLbrControl clears bit 11 again for
        // call-stack captures.
        e[c_debugControl].value = (1u << 11) | (1u << 12);
    }
    if (lbrOption) {
        setEntry(e[c_lbrControl], 1, 0x14CE, c_flagGroup);
        setEntry(e[c_lbrDepth], 2, 0, c_flagGroup);
    }
    e[c_globalStatus].programmingType = 1;
    e[c_globalStatus].reg = static_cast<uint32_t>(operation_global_status[0]);
    e[c_globalStatus].value = operation_global_status[1];
    return ecb;
}

// Reserves a counter and, for offcore events, an auxiliary register, then writes the entries. A
// return of 0 tells the caller that the event does not fit in this group. In test mode it stops
// after the reservation, but the counter bit and the offcore mask bit stay taken, and the caller
// has to account for that before the real pass.
int buildGpRegister(Placement& p, Slot& slot, uint32_t column, void* ecb, uint64_t* available, uint32_t group,
                    bool mgPass) {
    DRV_EVENTS* ev = slot.event;
    const CoreEvent* entry = entryOf(ev);
    if (ev == nullptr || entry == nullptr || (!p.test && ecb == nullptr)) {
        nullLine(__LINE__);
        return 0;
    }
    // 1. The lowest allowed counter still available.
    int g = -1;
    // A counter must be permitted for the event and still free: with allowed 1100 and available
    // 1010 in binary, counter 3 is chosen.
    for (uint32_t c = 0; c < p.gpCount; ++c) {
        if ((slot.allowed >> c & 1u) != 0 && (*available >> c & 1u) != 0) {
            g = static_cast<int>(c);
            break;
        }
    }
    if (g < 0) {
        return 0;
    }
    *available &= ~(uint64_t{1} << g);
    // 2. Offcore events take a free auxiliary register.
    int position = -1;
    uint64_t auxReg = entry->auxRegs.empty() ? 0 : entry->auxRegs[0];
    if (entry->offcore != 0) {
        State& s = state();
        // Takes the first listed register whose bit is still free in the shared offcore mask. A
        // register outside the known ranges gets bit 0 and is passed over.
        for (size_t i = 0; i < entry->auxRegs.size() && position < 0; ++i) {
            const uint64_t r = entry->auxRegs[i];
            uint32_t bit = 0;
            int iterator = -1;
            if (!c_ocr2 && r >= 0x3E0 && r <= 0x3E3) {
                bit = 1u << (r - 0x3E0);
                iterator = static_cast<int>(r - 0x3E0);
            } else if (c_ocr2 && (r == 0x1A6 || r == 0x1A7)) {
                bit = 1u << (r - 0x1A6);
                iterator = static_cast<int>(r - 0x1A6);
            } else if (c_ocr2 && c_smallCore && (r == 0x1328 || r == 0x1329)) {
                // These two registers use mask bits 2 and 3 so that they do not collide with 0x1A6
                // and 0x1A7, but their position starts again at 0 because it indexes the code
                // lists. For 0x1329 the mask bit is 8 and the position is 1.
                bit = 1u << (r - 0x1328 + 2);
                iterator = static_cast<int>(r - 0x1328);
            }
            LOGIT_A(0x12000000,
                    "i=%d, multiple_msr_indices[%d]=0x%llX, offcore_mask=0x%X & 0x%X=current_msr_mask, iterator=%d\n",
                    static_cast<int>(i), static_cast<int>(i), static_cast<unsigned long long>(r), s.offcoreMask, bit,
                    iterator);
            if (bit != 0 && (s.offcoreMask & bit) != 0) {
                s.offcoreMask &= ~bit;
                position = iterator;
                auxReg = r;
                LOGIT_A(0x12000000, "updated offcore_mask=0x%X, returning MSR index %d\n", s.offcoreMask, iterator);
            }
        }
        if (position < 0) {
            LOGIT_A(0x12000000, "no MSR index available, start new group, returning -1\n");
            *available |= uint64_t{1} << g;
            return 0;
        }
    }
    if (p.test) {
        return 1;
    }
    EcbEntry* e = entries(ecb);
    const uint32_t eventId = eventIdOf(ev);
    // 4. Code and unit mask of the chosen register's position.
    uint32_t code = static_cast<uint32_t>(ev->event_select) & 0xFF;
    uint32_t umask = ev->umask & 0xFF;
    // The event code depends on which auxiliary register was obtained: position 1 uses codes[1]
    // and umasks[1]. If a list is too short, the event's own code or unit mask stays in force.
    if (position >= 0 && static_cast<size_t>(position) < entry->codes.size()) {
        code = entry->codes[position] & 0xFF;
    }
    if (position >= 0 && static_cast<size_t>(position) < entry->umasks.size()) {
        umask = entry->umasks[position] & 0xFF;
    }
    // 5. Event-based counting under multiplexing.
    if (state().emMode != -1 && ebcMode() && ev->named_trigger == 0 && ev->sample == 0) {
        ev->interrupt = 0;
        ev->sample_after = 0;
    }
    // 6. Event select.
    EcbEntry& select = e[c_eventSelect + g];
    setEntry(select, 1, 0x186u + static_cast<uint32_t>(g), c_flagEventSelect);
    select.eventId = static_cast<uint16_t>(eventId);
    EcbEntry& counter = e[c_gpCounter + g];
    uint32_t edge = ev->edge;
    if (ev->context_switch != 0) {
        if (ev->sample != 0 || state().countingMode == 0) {
            edge = 1;
            counter.flags |= c_flagContextSwitch;
        } else {
            userError("Attribute 'ctxsw' is not applicable - Discarded\n");
        }
    }
    // 7. Select value.
    int32_t low = static_cast<int32_t>(code) | static_cast<int32_t>(umask) << 8 | ev->user_mode << 16 |
                  ev->os_mode << 17 | static_cast<int32_t>(edge) << 18 | ev->pin_control << 19 | ev->interrupt << 20 |
                  ev->any_thread << 21 | ev->enable << 22 | ev->invert << 23 |
                  static_cast<int32_t>(static_cast<uint32_t>(ev->counter_mask) << 24);
    uint64_t value = static_cast<uint64_t>(static_cast<int64_t>(low)) & 0xFFFFFFFFull;
    if (ev->equal == 1) {
        value |= uint64_t{1} << 36;
    }
    if (!c_smallCore && ev->interrupt1 == 1) {
        value |= uint64_t{1} << 50;
    }
    // The extension occupies bits 40 to 47, so a larger value is reported and dropped rather than
    // spilling into higher bits.
    if (ev->umask_ext >= 1 && ev->umask_ext <= 255) {
        value |= uint64_t{ev->umask_ext} << 40;
    } else if (ev->umask_ext > 255) {
        userError("Warning: invalid umask_ext value provided with %s. The maximum umask_ext value is 0xFF. Discarding "
                  "umask_ext modifier.\n",
                  ev->name);
    }
    // 8. Event-monitor output.
    if (p.mode == 1) {
        counter.bufferOffset = monitorBufferOffset(p.row, p.resultColumn);
    }
    if (p.mode == 1 && ev->retire_latency != 0) {
        counter.orlaPebs |= 1;
        if (lent().drvCfg != nullptr) {
            lent().drvCfg->flags |= DRV_CONFIG_FLAG_RETIRE_LATENCY;
        }
        LOGIT_A(0x12000000, "Setting ORLA pebs collection %u val=%u\n", 1u, 1u);
    }
    // 10. Sample-after value.
    uint64_t sav = 0;
    // In counting mode the value stays 0, except for retire-latency events, which need a period
    // even then.
    if (state().countingMode == 0 || ev->retire_latency != 0) {
        sav = sampleAfter(ev, *entry);
    }
    const bool tbcOff = !tbcMode() || state().emMode != -1;
    // The counter counts up and overflows at 48 bits, so it starts at the negated period: 2000000
    // gives 0xFFFFFFE17B80 and overflows after 2000000 events. With no period, or in time-based
    // mode without multiplexing, it starts at 0 unless the event is a named trigger.
    counter.value = ((sav != 0 && tbcOff) || ev->named_trigger != 0) ? (0 - sav) & c_width : 0;
    // 11. Architectural PEBS.
    const bool usable = archPebsUsable(p.mode);
    const bool pebsEvent = slot.pebs != 0 || ev->precise == 1;
    // Latency events need a PEBS configuration even when they are not precise. Their select entry
    // keeps its interrupt bit and gets no PEBS flag, unlike the precise case below.
    if (entry->latency != 0 && !pebsEvent && usable) {
        setEntry(e[c_counterPebs + g], 1, 0x1903u + 4u * static_cast<uint32_t>(g), c_flagPebsConfig);
        archPebsRegister(e, c_counterPebs + g, sav, ev);
    }
    if (pebsEvent) {
        if (usable) {
            setEntry(e[c_counterPebs + g], 1, 0x1903u + 4u * static_cast<uint32_t>(g), c_flagPebsConfig);
            e[c_counterPebs + g].eventId = static_cast<uint16_t>(eventId);
            archPebsRegister(e, c_counterPebs + g, sav, ev);
            select.flags |= c_flagPebs;
            // With PEBS usable, the samples come through PEBS records, so the interrupt bit of the
            // counter itself is turned off.
            value &= ~(uint64_t{1} << 20);
        }
        if ((cpuidWord(KAP_CPUID_PEBS_COUNTERS) >> g & 1u) != 0) {
            value |= uint64_t{1} << 35;
        }
    } else if (lent().pcfg != nullptr &&
               (lent().pcfg->flags & (DEV_CONFIG_PEBS_LBR_17 | DEV_CONFIG_APEBS_LBR)) != 0) {
        LOGIT_A(0x42000000,
                "<common_Build_ECB_Register>: PEBS turned off for event %s and LBRs won't be collected through PEBS "
                "facility for the event.\n",
                ev->name);
        userOut("Warning: PEBS turned off for event %s and LBRs won't be collected through PEBS facility for the "
                "event.\n",
                ev->name);
    }
    select.value = value;
    // 13. Branch events and the LBR filter.
    State& s = state();
    if (entry->branch != 0) {
        counter.flags |= c_flagBranch;
        // The first branch event sets up the filter for the whole run, and later ones find it
        // ready. Capture mode 1 turns a filter of 2 into 4, mode 2 does the reverse, and other
        // modes leave the value unchanged.
        if (!s.lbrFilterSetup) {
            const uint32_t capture = sp_local != nullptr ? sp_local->lbr_capture_mode : 0;
            if (capture == 1) {
                s.lbrFilterValue = (s.lbrFilterValue | 4) & ~uint64_t{2};
            } else if (capture == 2) {
                s.lbrFilterValue = (s.lbrFilterValue | 2) & ~uint64_t{4};
            }
            s.lbrFilterSetup = true;
            s.implicitLbrMode = true;
            if (lent().pcfg != nullptr) {
                lent().pcfg->flags |= DEV_CONFIG_IMPLICIT_LBR;
            }
        } else if (s.lbrFilterValue == 0 && lent().pcfg != nullptr) {
            // A filter that selects no branch leaves the branch event to ask
            // for its records as if none had been set up.
            lent().pcfg->flags |= DEV_CONFIG_IMPLICIT_LBR;
        }
    } else {
        counter.flags &= static_cast<uint16_t>(~c_flagBranch);
    }
    // Must follow the branch step, which may have set up the filter for this very event.
    if (s.lbrFilterSetup && ev->lbr != 0) {
        select.flags |= c_flagLbr;
    }
    // 14. Counter entry.
    setEntry(counter, 4, 0xC1u + static_cast<uint32_t>(g), static_cast<uint16_t>(counter.flags | c_flagGpCounter));
    counter.flags |= select.flags & (c_flagLbr | c_flagPebs);
    counter.eventId = static_cast<uint16_t>(eventId);
    counter.widthMask = c_width;
    const KAP_CORE_TYPE_INFO* info = coreType(p.device);
    if (ev->named_trigger != 0 && info != nullptr && info->fixed_counters == 0) {
        counter.flags |= c_flagTrigger;
    }
    if (s.emMode != -1 && ebcMode()) {
        if (ev->named_trigger != 0) {
            counter.flags |= c_flagTrigger;
        }
        if (ev->named_trigger != 0 || ev->sample != 0) {
            counter.flags |= c_flagMultiplexed;
        }
    }
    // General counters use the bits from 0 upwards in both global registers, while fixed counters
    // start at bit 32.
    e[c_globalControl].value |= uint64_t{1} << g;
    e[c_overflowControl].value |= uint64_t{1} << g;
    // 15. Sample record.
    placeSample(p, slot, counter, ecb, column, 132);
    // 16. Auxiliary register.
    EcbEntry& aux = e[c_auxRegister + g];
    setEntry(aux, 2, static_cast<uint32_t>(auxReg), 0);
    aux.eventId = static_cast<uint16_t>(eventId);
    aux.value = ev->offcore_msr_value != 0 ? ev->offcore_msr_value : entry->auxValue;
    // LBR control and call stacks.
    applyLbrControl(e);
    // 9, 18, 19.
    char text[64];
    std::snprintf(text, sizeof text, "PerfEvtSel%d (0x%x)", g, 0x186 + g);
    ev->library_word24 = static_cast<int32_t>(group);
    // In an mgPass, group 0 alone is described to the trace, under group number -1, so an event
    // repeated in later groups is not listed again. recordResult still runs for each group.
    if (!(mgPass && group > 0)) {
        describe(p, slot, mgPass ? static_cast<uint32_t>(-1) : group, c_eventSelect + g, c_gpCounter + g, sav,
                 static_cast<uint32_t>(g), ecb, false);
    }
    recordResult(column, slot, text, value);
    return 1;
}

// Works like buildGpRegister, but the database entry dictates the counter, so there is no search:
// if its bit is already in usedFixed, the event does not fit. A test call returns after marking
// the counter as used.
int buildFixedRegister(Placement& p, Slot& slot, uint32_t column, void* ecb, uint32_t group, uint32_t* usedFixed) {
    DRV_EVENTS* ev = slot.event;
    const CoreEvent* entry = entryOf(ev);
    if (ev == nullptr || entry == nullptr || (!p.test && ecb == nullptr)) {
        nullLine(__LINE__);
        return 0;
    }
    if ((entry->fixedMask & *usedFixed) != 0) {
        return 0;
    }
    *usedFixed |= entry->fixedMask;
    if (p.test) {
        return 1;
    }
    const uint32_t n = static_cast<uint32_t>(fixedCounterNumber(*entry));
    EcbEntry* e = entries(ecb);
    const uint32_t eventId = eventIdOf(ev);
    const KAP_CORE_TYPE_INFO* info = coreType(p.device);
    const bool oldPerfmon = info != nullptr && info->arch_perfmon_version != 0 && info->arch_perfmon_version < 4;
    // Builds the counter's four-bit control field: os is 1, user 2, any-thread 4 and interrupt 8.
    // For counter 1 with os, user and interrupt, 0xB shifted by 4 gives 0xB0.
    uint64_t bits = (ev->os_mode != 0 ? 1u : 0u) | (ev->user_mode != 0 ? 2u : 0u) | (ev->interrupt != 0 ? 8u : 0u);
    if (ev->any_thread != 0) {
        // Any-thread counting is accepted in mode 1 or when the core reports a perfmon version
        // from 1 to 3; an unknown version (0) does not qualify.
        if (p.mode == 1 || oldPerfmon) {
            bits |= 4;
        } else {
            userError("Warning: Attribute 'anythr' is not allowed. Discarded\n");
        }
    }
    if (c_smallCore && (p.mode == 1 || oldPerfmon) && (entry->option >> 5 & 1u) != 0 && ev->any_thread != 255) {
        bits |= 4;
    }
    const bool pebsEvent = slot.pebs != 0 || ev->precise == 1;
    const bool usable = archPebsUsable(p.mode);
    if (pebsEvent && usable && p.mode != 1) {
        // Drops the interrupt bit for the same reason as in the general-purpose builder, except
        // that mode 1 keeps it here.
        bits &= 0x7;
    }
    EcbEntry& control = e[c_fixedControl];
    // Fixed events share this control entry, so its flags and value are extended instead of
    // replaced; overwriting them would lose the fields of fixed events built earlier in the group.
    setEntry(control, 1, 0x38D, static_cast<uint16_t>(control.flags | c_flagPebsConfig));
    control.value |= bits << (4 * n);
    EcbEntry& counter = e[c_fixedCounter + n];
    setEntry(counter, 4, 0x309 + n, c_flagFixedCounter);
    if (ev->named_trigger != 0) {
        counter.flags |= c_flagTrigger;
    }
    if (state().emMode != -1 && ebcMode() && (ev->named_trigger != 0 || ev->sample != 0)) {
        counter.flags |= c_flagMultiplexed;
    }
    if (ev->reserved57[0] != 0) {
        counter.flags |= c_flagMarkedFixed;
    }
    counter.flags |= c_flagLbr;
    counter.eventId = static_cast<uint16_t>(eventId);
    counter.widthMask = c_width;
    if (p.mode == 1) {
        counter.bufferOffset = monitorBufferOffset(p.row, p.resultColumn);
    }
    uint64_t sav = 0;
    if (state().countingMode == 0 || ev->retire_latency != 0) {
        sav = sampleAfter(ev, *entry);
    }
    const bool tbcOff = !tbcMode() || state().emMode != -1;
    counter.value = ((sav != 0 && tbcOff) || ev->named_trigger != 0) ? (0 - sav) & 0xFFFFFFFFFFFFull : 0;
    e[c_globalControl].value |= uint64_t{1} << (32 + n);
    e[c_overflowControl].value |= uint64_t{1} << (32 + n);
    if (pebsEvent) {
        if (usable) {
            control.flags |= c_flagPebs;
            counter.flags |= c_flagPebs;
            setEntry(e[c_fixedPebs + n], 1, 0x1983 + 4 * n, c_flagPebsConfig);
            e[c_fixedPebs + n].eventId = static_cast<uint16_t>(eventId);
            archPebsRegister(e, c_fixedPebs + n, sav, ev);
        }
    } else if (lent().pcfg != nullptr &&
               (lent().pcfg->flags & (DEV_CONFIG_PEBS_LBR_17 | DEV_CONFIG_APEBS_LBR)) != 0) {
        LOGIT_A(0x42000000,
                "<common_Build_ECB_Fixed_Register>: PEBS turned off for event %s and LBRs won't be collected through "
                "PEBS facility for the event.\n",
                ev->name);
        userOut("Warning: PEBS turned off for event %s and LBRs won't be collected through PEBS facility for the "
                "event.\n",
                ev->name);
    }
    // Perf metrics accompany fixed counter 3 on the larger core. The configuration is updated
    // before placeSample so that the capability record built there already includes the eight
    // metrics.
    if (!c_smallCore && n == 3 && ev->perf_metrics != 0) {
        e[c_globalControl].value |= uint64_t{1} << 48;
        setEntry(e[c_perfMetrics], 0x20, 0x329, 0);
        e[c_perfMetrics].eventId = static_cast<uint16_t>(eventId);
        if (lent().pcfg != nullptr) {
            lent().pcfg->flags |= DEV_CONFIG_PERF_METRICS;
            lent().pcfg->pmu_metrics = 8;
        }
    }
    char text[64];
    std::snprintf(text, sizeof text, "Fixed Counter %u (0x%x)", n, 0x309 + n);
    // Fixed events are described and recorded for the first group alone, so later groups add their
    // entries to the block without another listing.
    if (group == 0) {
        ev->library_word24 = 0;
        describe(p, slot, group, c_fixedControl, c_fixedCounter + n, sav, n, ecb, true);
        recordResult(column, slot, text, 0);
    }
    placeSample(p, slot, counter, ecb, column, 35);
    applyLbrControl(e);
    return 1;
}


// Appends the PEBS part to a record layout and reports whether it did. Nothing is added unless the
// collection contains a precise event or this event is precise; placeSample uses the result to let
// a later event of the group try again.
bool addPebsInfo(EVENT_DESC_NODE_S* descriptor, const DRV_EVENTS* ev) {
    const callback_table* ct = lent().ct;
    if (descriptor == nullptr || ct == nullptr || (state().preciseEvtInCollection == 0 && ev->precise != 1)) {
        return false;
    }
    DEV_CONFIG* pcfg = lent().pcfg;
    QD5_DEVICE_CAPS caps = deviceCaps();
    // Bit 0 is set in the local copy, so the layout is built with full PEBS whether or not the
    // configuration flag is set yet.
    caps.capabilities |= 1;
    if (pcfg != nullptr && sp_local != nullptr && sp_local->full_pebs_capture != 0 && pcfg->pebs_mode != 0) {
        pcfg->flags |= DEV_CONFIG_FULL_PEBS;
    }
    ct->add_arch_pebs_info(&descriptor->layout, &caps, sp_local != nullptr ? sp_local->adaptive_pebs : 0, ev->lbr,
                           cpuidWord(KAP_CPUID_PEBS_GROUPS), state().numGpEvents, state().numFixedEvents,
                           featureAvailable("feature.core.arch_pebs_aux_latency") ? 1 : 0);
    return true;
}

// Resets the descriptor and ties it to the block. It must run before placeSample, both because it
// clears the layout and because a block that has not been given an id still holds 0 and would send
// its events to descriptor 0.
void startGroupDescriptor(EVENT_DESC_NODE_S* descriptor, uint32_t id, void* ecb) {
    const callback_table* ct = lent().ct;
    std::memset(descriptor, 0, sizeof *descriptor);
    descriptor->layout.size = 48;
    if (ct != nullptr) {
        const bool intread = lent().drvCfg != nullptr && lent().drvCfg->interrupt_read_mode != 0;
        ct->initialize_legacy_sample_record(static_cast<uint8_t>(intread));
        ct->add_sample_record_information_name(descriptor->layout.size, 8, 30, 228, 0, 0, "Group ID");
    }
    if (lent().pcfg != nullptr) {
        // The group id takes the eight bytes at offset 48, and the driver configuration is told
        // that offset before the size moves on to 56.
        lent().pcfg->ebc_group_offset = descriptor->layout.size;
    }
    descriptor->layout.size += 8;
    headWord(ecb, c_ecbDescriptorId) = id;
}

// Adds the trailing parts after the last event has been placed, so the offsets already handed out
// stay valid. By then applyLbrControl has also set the call-stack flag that is read here.
void closeGroupDescriptor(EVENT_DESC_NODE_S* descriptor) {
    const callback_table* ct = lent().ct;
    if (descriptor == nullptr || ct == nullptr) {
        return;
    }
    const DEV_CONFIG* pcfg = lent().pcfg;
    if (state().lbr != nullptr) {
        ct->add_arch_lbr_info(&descriptor->layout, state().lbr.get(), 1);
    }
    ct->add_callstack_info(&descriptor->layout, 16, pcfg != nullptr && (pcfg->flags & DEV_CONFIG_CALLSTACK) != 0);
    ct->add_p_state_info(&descriptor->layout, sp_local != nullptr && sp_local->p_state != 0 ? 1 : 0);
}

// Lays out the record of an event that has its own descriptor. Call it after the event is built,
// since the builders set the perf-metrics, call-stack and memory flags that decide which parts are
// included.
void addEventDescriptor(EVENT_DESC_NODE_S* descriptor, const DRV_EVENTS* ev) {
    const callback_table* ct = lent().ct;
    if (descriptor == nullptr || ct == nullptr) {
        return;
    }
    const bool intread = lent().drvCfg != nullptr && lent().drvCfg->interrupt_read_mode != 0;
    ct->initialize_legacy_sample_record(static_cast<uint8_t>(intread || ev->named_trigger != 0));
    std::memset(descriptor, 0, sizeof *descriptor);
    descriptor->layout.size = 48;
    const bool pstate = sp_local != nullptr && sp_local->p_state != 0;
    if (pstate) {
        // The p-state values come first, directly after the 48-byte start, because placeSample
        // computes their offsets from there without consulting the descriptor.
        for (const std::string& name : state().pstateEvtList) {
            ct->add_sample_record_information_name(descriptor->layout.size, 8, 36, 223, 0, 0, name.c_str());
            descriptor->layout.size += 8;
        }
    }
    const DEV_CONFIG* pcfg = lent().pcfg;
    const QD5_DEVICE_CAPS caps = deviceCaps();
    addPebsInfo(descriptor, ev);
    if (ev->lbr != 0 && state().lbr != nullptr) {
        ct->add_arch_lbr_info(&descriptor->layout, state().lbr.get(), 1);
    }
    if (pcfg != nullptr && (pcfg->flags & DEV_CONFIG_PERF_METRICS) != 0) {
        ct->add_perfmetrics_info(&descriptor->layout, &caps);
    }
    ct->add_callstack_info(&descriptor->layout, 16, pcfg != nullptr && (pcfg->flags & DEV_CONFIG_CALLSTACK) != 0);
    ct->add_p_state_info(&descriptor->layout, pstate ? 1 : 0);
}

}  // namespace perf4
