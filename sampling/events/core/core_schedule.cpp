// Core register scheduling (DLL_Set_Up_Registers): filtering a device's
// completed events, their allowed counters, the LBR and PEBS capture
// options, the constraint sort, a test placement that counts the groups and
// the real placement into event control blocks, and the sample-record
// descriptors of the run.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "core_ecb.h"
#include "core_monitor.h"
#include "kap_library_entries.h"
#include "kap_status.h"
#include "samputil.h"

using namespace perf4;

namespace {

// The line passed in is the caller's, so the log entry points at the place that failed and not at
// this helper.
void failed(uint32_t code, int line) {
    LOGIT_A(0x82000000, "%s (%s, %d) value: 0x%x\n", "Operation failed with error code ",
            "sampling/collector/x86/perf4/../common/common", line, code);
}

// A core type other than 0 marks one of the core kinds of a hybrid processor.
bool hybrid(const KAP_DEVICE_INFO* device) { return device != nullptr && device->core_type != 0; }

// Counters other software holds (the in-use mask of the driver).
void warnCountersInUse(const KAP_DEVICE_INFO* device, uint32_t gpCount) {
    // Bits 0 to 31 stand for general-purpose counters and bits from 32 for fixed ones. The last
    // fixed bit is 37 on small cores and 35 otherwise, which gives FP0 to FP5 or FP0 to FP3.
    const uint64_t mask = lent().counterAvailMask;
    const uint32_t lastFixed = c_smallCore ? 37 : 35;
    bool any = false;
    for (uint32_t i = 0; i < 64; ++i) {
        // Bits for counters beyond gpCount are ignored. With eight counters bit 9 does not raise
        // the warning, while bit 33 does, as FP1.
        if ((mask >> i & 1u) != 0 && (i < gpCount || (i >= 32 && i <= lastFixed))) {
            any = true;
        }
    }
    if (!any) {
        return;
    }
    // Mask 0x200000001 yields "GP0 FP1 " between the brackets.
    std::string text = "Warning: PMU counter(s) [";
    char item[16];
    for (uint32_t i = 0; i < gpCount; ++i) {
        if ((mask >> i & 1u) != 0) {
            std::snprintf(item, sizeof item, "GP%u ", i);
            text += item;
        }
    }
    for (uint32_t i = 32; i <= lastFixed; ++i) {
        if ((mask >> i & 1u) != 0) {
            std::snprintf(item, sizeof item, "FP%u ", i - 32);
            text += item;
        }
    }
    text += "] ";
    if (hybrid(device)) {
        text += "on " + state().pmuName + " cores ";
    }
    text += "is (are) already in use by other software and the data collected on these counter(s) may be incorrect\n";
    userError("%s", text.c_str());
}

// The LBR filter value of the capture name and filter text (once per call).
void setUpLbrFilter(__dlsa_sampling_params* p) {
    // Returning early leaves lbrFilterSetup as it was. allocateRegisters reads that flag to decide
    // on DEV_CONFIG_NOT_IMPLICIT_LBR.
    State& s = state();
    if (p == nullptr || (p->lbr_collector == nullptr && p->lbr_filter == nullptr)) {
        return;
    }
    // Under Perf Events neither setting can be applied, so both are reported and no filter value
    // is stored.
    if (p->use_perf_events != 0) {
        if (p->lbr_collector != nullptr) {
            userError("Warning: Perf Events enabled: Invalid LBR capture Discarded: %s\n", p->lbr_collector);
        }
        if (p->lbr_filter != nullptr) {
            userError("Warning: Perf Events enabled: Invalid LBR filter Discarded: %s\n", p->lbr_filter);
        }
        return;
    }
    uint64_t value = 0;
    if (p->lbr_collector != nullptr) {
        const std::string name = p->lbr_collector;
        if (name == "invalid") {
            value = 0;
        } else if (name == "no_filter") {
            value = 0x7F0007;
        } else if (name == "near_call") {
            value = 0x180007;
        } else if (name == "call_stack") {
            value = 0x38000D;
        } else {
            userError("Invalid LBR Capture mode Discarded: %s\n", p->lbr_collector);
        }
        // The capture mode keeps exactly one of bits 1 and 2. For near_call, 0x180007 becomes
        // 0x180005 in mode 1 and 0x180003 in mode 2.
        if (p->lbr_capture_mode == 1) {
            value = (value | 0x4) & ~uint64_t{0x2};
        } else if (p->lbr_capture_mode == 2) {
            value = (value | 0x2) & ~uint64_t{0x4};
        }
    }
    if (p->lbr_filter != nullptr) {
        static const struct {
            const char* name;
            uint64_t value;
        } c_filters[] = {{"JCC", 0x7E000F},          {"NEAR_REL_CALL", 0x77000F}, {"NEAR_IND_CALL", 0x6F000F},
                         {"NEAR_RET", 0x5F000F},     {"NEAR_IND_JMP", 0x7B000F},  {"NEAR_REL_JMP", 0x7D000F},
                         {"FAR_BRANCH", 0x3F000F}};
        // A filter text starts again from the unfiltered value, so it overrides both the capture
        // name and the capture mode handled above.
        value = 0x7F0007;
        const std::string text = p->lbr_filter;
        size_t start = 0;
        // The loop also runs when start equals the length, so a trailing colon or an empty text
        // yields one empty name, which is reported as invalid. Setting start past the length ends
        // it.
        while (start <= text.size()) {
            const size_t end = text.find(':', start);
            const std::string name = text.substr(start, end == std::string::npos ? std::string::npos : end - start);
            start = end == std::string::npos ? text.size() + 1 : end + 1;
            bool known = false;
            for (const auto& f : c_filters) {
                if (name == f.name) {
                    // Each known name narrows the value by an AND, so the order does not matter.
                    // "JCC:NEAR_RET" goes from 0x7F0007 to 0x7E0007 and then to 0x5E0007. An
                    // unknown name leaves the value alone.
                    value &= f.value;
                    known = true;
                }
            }
            if (!known) {
                userError("Invalid LBR Filter mode Discarded: %s\n\n", name.c_str());
            }
        }
    }
    s.lbrFilterValue = value;
    p->lbr_filter_value = value;
    s.lbrFilterSetup = true;
}

// The counters an event may use; false when it cannot be placed at all.
void processRegisterMask(Slot& slot, uint32_t mode) {
    DRV_EVENTS* ev = slot.event;
    CoreEvent* entry = entryOf(ev);
    // The PEBS default counts for nothing in output mode 1 unless retire latency is wanted, in
    // line with completePrecise.
    const uint32_t d = mode != 1 || ev->retire_latency != 0 ? entry->pebsDefault : 0;
    // The starting mask has already been trimmed to the usable counters by DLL_Set_Up_Registers. A
    // user choice narrows it further: 0xFF with counters 0x0C leaves 0x0C. If nothing is left, the
    // event is not placeable and gets no counter.
    uint64_t allowed = entry->gpMask;
    if (ev->counters != 0) {
        allowed &= ev->counters;
        if (allowed == 0) {
            userOut("Invalid counters set for this event.\n");
        }
    }
    slot.allowed = allowed;
    // Returns before the slot is marked for PEBS, so the event keeps its ordinary counters.
    if (state().pebsHwAvailable != 0 && entry->precise == 0 && ev->precise == 1 && d == 0) {
        userOut("Precise is not a valid attribute for event %s\n", ev->name);
        return;
    }
    if (ev->precise == 1) {
        // Precise events may use the first eight counters on small cores and the first ten
        // elsewhere.
        slot.allowed &= c_smallCore ? 0xFF : 0x3FF;
        slot.pebs = 1;
        // The device configuration is shared by all events, so the flags are only added here: one
        // precise event is enough to set them.
        if (DEV_CONFIG* pcfg = lent().pcfg) {
            if (archPebs()) {
                pcfg->pebs_mode = 9;
            }
            if (entry->fixedMask != 0) {
                pcfg->flags |= DEV_CONFIG_PEBS_FIXED;
            }
            pcfg->flags |= DEV_CONFIG_PEBS_7 | DEV_CONFIG_PEBS_11;
        }
    }
    // Under event-based counting, events that are neither sampled nor the trigger need no latency
    // data. The sample field must have its final value by now, which is why the caller clears it
    // before calling.
    const bool ebcExempt = sp_local != nullptr && sp_local->event_based_counting != 0 && ev->sample == 0 &&
                           ev->named_trigger == 0;
    const bool memoryInfo = entry->latency != 0 || entry->dataLa != 0 || (!c_smallCore && entry->l1Hit != 0);
    if (!ebcExempt && memoryInfo && (mode == 0 || (mode == 1 && ev->retire_latency == 0)) && lent().pcfg != nullptr) {
        lent().pcfg->flags |= DEV_CONFIG_LATENCY;
    }
}

// A dry run accepts the groups regardless of the processor it runs on.
bool available(uint64_t group, const __dlsa_sampling_params* p) {
    return (p != nullptr && p->dry_run != 0) || (cpuidWord(KAP_CPUID_PEBS_GROUPS) & group) != 0;
}

// Whether PEBS records may carry the extended general-purpose registers
// (processor and driver both); says why not when they may not.
bool egprAvailable(const KAP_DEVICE_INFO* device, bool dry) {
    if (dry) {
        return true;
    }
    // Processor and driver are tested separately so that the message can name the one that lacks
    // support.
    const bool processor = (cpuidWord(KAP_CPUID_PEBS_GROUPS) & KAP_PEBS_GROUP_EGPR) != 0;
    if (processor && featureAvailable("feature.core.arch_pebs_egpr")) {
        return true;
    }
    std::string text = "WARNING: Discarded xer:egpr ";
    if (hybrid(device)) {
        text += "on " + state().pmuName + " cores ";
    }
    text += processor ? "because the KAP driver does not support it; update the driver to collect EGPR\n"
                      : "because the platform does not support the feature\n";
    userOut("%s", text.c_str());
    return false;
}

// One capture group of the parameters' adaptive-PEBS list.
void captureGroup(const std::string& group, DEV_CONFIG* pcfg, const __dlsa_sampling_params* p,
                  const KAP_DEVICE_INFO* device) {
    const bool dry = p->dry_run != 0;
    // The basic group needs no setting.
    if (group == "basic") {
        return;
    }
    if (group == "gpr") {
        if (available(KAP_PEBS_GROUP_GPR, p)) {
            pcfg->apebs_gpr = 1;
            pcfg->flags |= DEV_CONFIG_APEBS_GPR;
        } else {
            userOut("WARNING: Discarded %s because the platform does not support the option\n", group.c_str());
        }
        return;
    }
    // Any name containing "lbr" enters this branch, but its first piece must be exactly "lbr". The
    // pieces are split at colons.
    if (group.find("lbr") != std::string::npos) {
        std::vector<std::string> pieces;
        size_t start = 0;
        while (start <= group.size()) {
            const size_t end = group.find(':', start);
            pieces.push_back(group.substr(start, end == std::string::npos ? std::string::npos : end - start));
            start = end == std::string::npos ? group.size() + 1 : end + 1;
        }
        for (size_t i = 0; i < pieces.size(); ++i) {
            // The first piece sets the depth to 32 and a second piece replaces it: "lbr:depth=2"
            // ends at 16. Values 1, 2 and 3 mean 8, 16 and 32, and others fall back to 32. A piece
            // of another form stops the parsing, but what the first piece set remains.
            uint32_t depth = 0;
            if (i == 0 && pieces[0] == "lbr") {
                depth = 32;
            } else if (i == 1 && pieces[1].rfind("depth=", 0) == 0) {
                const long n = std::strtol(pieces[1].c_str() + 6, nullptr, 10);
                depth = n == 1 ? 8 : n == 2 ? 16 : n == 3 ? 32 : 0;
                if (depth == 0) {
                    userOut("WARNING: Ignored the invalid depth value: %u. Set it to the max depth\n",
                            static_cast<unsigned>(n));
                    depth = 32;
                }
            } else {
                userOut("Invalid value of total lbr entries in PEBS record. use -apc \"lbr:depth=#\" instead\n");
                return;
            }
            pcfg->flags |= DEV_CONFIG_APEBS_LBR;
            pcfg->lbr_depth = static_cast<uint8_t>(depth);
        }
        return;
    }
    if (group == "xmm") {
        if (available(KAP_PEBS_GROUP_XMM, p)) pcfg->flags |= 1ull << 25;
        return;
    }
    if (group == "xer" || group.rfind("xer:", 0) == 0) {
        // The bare name asks for all the register subgroups and takes those available. Only a
        // missing egpr is reported, by egprAvailable.
        if (group == "xer") {
            if (available(KAP_PEBS_GROUP_XMM, p)) pcfg->flags |= 1ull << 25;
            if (available(KAP_PEBS_GROUP_YMMH, p)) pcfg->flags |= 1ull << 26;
            if (egprAvailable(device, dry)) pcfg->flags |= 1ull << 32;
            if (available(KAP_PEBS_GROUP_OPMASK, p)) pcfg->flags |= 1ull << 27;
            if (available(KAP_PEBS_GROUP_ZMMH, p)) pcfg->flags |= 1ull << 28;
            if (available(KAP_PEBS_GROUP_HI16ZMM, p)) pcfg->flags |= 1ull << 29;
            return;
        }
        static const struct {
            const char* name;
            uint32_t bit;
        } c_sub[] = {{"sser", 25}, {"ymmhir", 26}, {"egpr", 32}, {"opmaskr", 27}, {"zmmhir", 28}, {"hi16zmmr", 29}};
        bool any = false;
        // Position 4 is the first character after "xer:".
        size_t start = 4;
        while (start <= group.size()) {
            const size_t end = group.find(':', start);
            const std::string name = group.substr(start, end == std::string::npos ? std::string::npos : end - start);
            start = end == std::string::npos ? group.size() + 1 : end + 1;
            bool known = false;
            for (const auto& s : c_sub) {
                if (name != s.name) continue;
                // The name counts as known before egpr is checked. A refused egpr therefore gets
                // only its own message and not the one for incorrect names, though it does not
                // count as a valid subgroup.
                known = true;
                if (s.bit == 32 && !egprAvailable(device, dry)) continue;
                pcfg->flags |= 1ull << s.bit;
                any = true;
            }
            if (!known) {
                userOut("WARNING: Ignored the incorrect xer subgroup: %s.\n", name.c_str());
            }
        }
        if (!any) {
            userOut("WARNING: No valid subgroup is specified in xer group. Ignored the xer group.\n");
        }
        return;
    }
    if (group == "mem" || group == "aux" || group == "css") {
        // "mem" and "aux" are two names for the same group.
        const bool css = group == "css";
        if (available(css ? KAP_PEBS_GROUP_CSS : KAP_PEBS_GROUP_MEM, p)) {
            (css ? pcfg->apebs_css : pcfg->apebs_mem) = 1;
            pcfg->flags |= css ? DEV_CONFIG_APEBS_CSS : DEV_CONFIG_APEBS_MEM;
        } else {
            userOut("Discarding %s because the platform does not support the option\n", group.c_str());
        }
    }
}

// The group's LBR programming once its events are placed: 0 or 8.
uint32_t finishGroup(void* ecb) {
    State& s = state();
    // Runs before the null test so that the test pass, which has no control blocks, also starts
    // each group with the full mask. Otherwise the two passes could arrive at different groups.
    s.offcoreMask = c_initialOffcoreMask;
    if (ecb == nullptr || s.lbr == nullptr) {
        return 0;
    }
    EcbEntry* e = entries(ecb);
    e[c_lbrControl].value |= 1;
    // Looks for the highest non-zero byte of the depth word; byte k stands for a depth of 8 * (k +
    // 1). If byte 3 is the highest one set, the depth is 32.
    uint32_t max = 0;
    for (uint32_t k = 0; lent().cpuid != nullptr && k < 8; ++k) {
        if ((cpuidWord(KAP_CPUID_LBR_DEPTHS) >> (8 * k) & 0xFF) != 0) {
            max = 8 * (k + 1);
        }
    }
    DEV_CONFIG* pcfg = lent().pcfg;
    if (max != 0) {
        // Register 0x14CF is IA32_LBR_DEPTH. The configuration must carry the same depth as the
        // register.
        e[c_lbrDepth].reg = 0x14CF;
        e[c_lbrDepth].value = max;
        if (pcfg != nullptr) {
            pcfg->lbr_depth = static_cast<uint8_t>(max);
        }
        // A platform limited to fewer than 32 entries is refused here, which makes the whole
        // placement fail through closeGroup.
        if (max < 32) {
            LOGIT_A(0x42000000, "LBR depth configuration in CPUID is restricted, dynamic resizing is available "
                                "through PEBS based LBR collection.\n");
            userOut("To collect LBRs in restricted depth configuration, Use lbr through PEBS mode with -apc lbr\n");
            return kap::status::IncompletePlatform;
        }
    } else {
        // Without a reported depth 32 is assumed in the configuration, and the depth register is
        // left unprogrammed.
        if (pcfg != nullptr) {
            pcfg->lbr_depth = 32;
        }
        LOGIT_A(0x42000000, "CPUID max depth not found. Not setting IA32_LBR_DEPTH register.\n");
    }
    return 0;
}

// State of one DLL_Set_Up_Registers call. The same slots go through the test placement and then
// the real one, so whatever the test changes in them must be undone in between.
struct Run {
    Placement p;
    std::vector<Slot> slots;
    // Holds the blocks by group number while they are being built, so that a failure at any point
    // can free them.
    std::vector<void*> ecbs;  // real pass
    uint32_t capacity = 0;
    bool fixedCounters = true;
    // Set once the trigger sits in the last slot. corePlacement relies on that position when there
    // are no fixed counters.
    bool multiplexTrigger = false;
    KAP_GROUP_TABLE* table = nullptr;  // the caller's work record
};

// True only in the real pass under event-based counting, outside output mode 1, with a descriptor
// list at hand. openGroup and closeGroup share this test, so a record that is started is also
// closed.
bool groupDescriptors(const Run& run) {
    return !run.p.test && run.p.mode != 1 && run.p.descriptors != nullptr && sp_local != nullptr &&
           sp_local->event_based_counting != 0;
}

// Closes the group: its record's closing parts, then the control block's.
uint32_t closeGroup(const Run& run, uint32_t group, void* ecb) {
    // The group's record must be closed before finishGroup, which handles only the control block.
    if (groupDescriptors(run) && run.p.descriptorBase + group < run.p.descriptorEnd) {
        closeGroupDescriptor(run.p.descriptors[run.p.descriptorBase + group]);
    }
    return finishGroup(ecb);
}

// Judged by the missing general-purpose mask, not by the fixed mask. Events with neither mask are
// dropped before slots are built, so a slot without general-purpose counters is a fixed one.
bool isFixed(const Slot& s) { return entryOf(s.event)->gpMask == 0; }
// An event left without allowed counters fails this test. That keeps it from holding the placement
// loop open for ever.
bool placeable(const Slot& s) { return !isFixed(s) && s.allowed != 0; }

// One group's control block in the real pass; 0 with *code on failure.
bool openGroup(Run& run, MonitorBook& book, uint32_t group, void** ecb, uint32_t* code) {
    const __dlsa_sampling_params* params = sp_local;
    if (run.p.mode == 1 && group > DEV_CONFIG_MAX_GROUPS) {
        *code = kap::status::TooManyGroups;
        return false;
    }
    *ecb = nullptr;
    // The test pass counts groups only. The null block it leaves behind is passed on to the
    // register writers and to closeGroup.
    if (run.p.test) {
        return true;
    }
    // Guards the fixed-size block arrays that DLL_Set_Up_Registers allocates.
    if (group >= run.capacity) {
        *code = kap::status::OutOfMemory;
        return false;
    }
    const bool lbrOption = state().lbr != nullptr || (params != nullptr && params->lbr_enabled != 0);
    *ecb = createEcb(group, lbrOption, state().countingMode != 0);
    if (*ecb == nullptr) {
        *code = kap::status::OutOfMemory;
        return false;
    }
    // Stored at once, so that the caller's cleanup finds the block even if a later step of this
    // function fails.
    run.ecbs[group] = *ecb;
    run.p.groupPebs = false;
    if (groupDescriptors(run)) {
        // Event-based counting: the group's counters are described on a
        // record of its own.
        const uint32_t id = run.p.descriptorBase + group;
        // The descriptor can be null although its index is in range, because the allocation of the
        // single records is not checked where the list is grown.
        EVENT_DESC_NODE_S* d = id < run.p.descriptorEnd ? run.p.descriptors[id] : nullptr;
        if (d == nullptr) {
            LOGIT_A(0x82000000, "%s (%s, %d)\n", "Encountered null pointer", __FILE__, __LINE__);
            *code = kap::status::InvalidArgument;
            return false;
        }
        startGroupDescriptor(d, id, *ecb);
    }
    const uint32_t events = params != nullptr ? params->num_events : 0;
    // The name list needs room for the larger of the requested events and the slots, since a
    // trigger may have been added.
    book.openGroup(group, std::max(events, static_cast<uint32_t>(run.slots.size())));
    return true;
}

// Writers of one event that also keep the monitor's output rows.
bool placeGp(Run& run, MonitorBook& book, uint32_t i, void* ecb, uint64_t* available, uint32_t group, bool mg) {
    Placement& p = run.p;
    // The writer takes the output position from the placement, so row and column must be set
    // before it runs. The book takes the column only after success, and a failed attempt leaves it
    // free for the next event.
    p.row = book.row(group);
    p.resultColumn = book.nextColumn(group);
    if (buildGpRegister(p, run.slots[i], i, ecb, available, group, mg) == 0) {
        return false;
    }
    // The callers set placed only after this returns, so the first group is the one remembered. A
    // multiple-group event keeps it through later groups, and processEventDescriptors sorts by it.
    if (run.slots[i].placed == 0) {
        run.slots[i].group = group;
    }
    book.placed(run.slots[i].event, group, false);
    return true;
}

bool placeFixed(Run& run, MonitorBook& book, uint32_t i, void* ecb, uint32_t group, uint32_t* usedFixed) {
    Placement& p = run.p;
    // Works like placeGp, but no group is stored in the slot: fixed events are described ahead of
    // the groups and are not sorted.
    p.row = book.row(group);
    p.resultColumn = book.nextColumn(group);
    if (buildFixedRegister(p, run.slots[i], i, ecb, group, usedFixed) == 0) {
        return false;
    }
    book.placed(run.slots[i].event, group, false);
    return true;
}

// Core placement: fixed-only and multiple-group events in every group, the
// general-purpose events group after group. The number of groups or -1.
int corePlacement(Run& run, MonitorBook& book, uint32_t* code) {
    std::vector<Slot>& slots = run.slots;
    Placement& p = run.p;
    uint32_t mgEvents = 0;
    // If all events fit the counters at once, mgEvents stays 0 and multiple-group events are
    // placed like ordinary ones. Otherwise the first two keep the modifier, and a third loses it
    // with a warning.
    if (slots.size() > p.gpCount) {
        for (Slot& s : slots) {
            if (s.event->multiplexing_group != 0 && !isFixed(s)) {
                if (++mgEvents > 2) {
                    userError("Warning: Number of multiple group events is limited to %d. Discarding modifier mg for "
                              "the event %s\n",
                              2, s.event->name);
                    s.event->multiplexing_group = 0;
                }
            }
        }
    }
    // With no general-purpose event to place, one group holds everything and the loop ends after
    // it.
    const bool anyGp = std::any_of(slots.begin(), slots.end(), placeable);
    uint32_t group = 0;
    while (!slots.empty()) {
        // The first group is opened in any case, so that fixed-only runs get one. Further groups
        // need an unplaced general-purpose event that can still go somewhere.
        if (group > 0 &&
            !std::any_of(slots.begin(), slots.end(), [](const Slot& s) { return placeable(s) && s.placed == 0; })) {
            break;
        }
        void* ecb = nullptr;
        if (!openGroup(run, book, group, &ecb, code)) {
            return -1;
        }
        // One bit per counter: eight counters give 0xFF.
        const uint64_t all = (uint64_t{1} << p.gpCount) - 1;
        uint64_t free = all;
        uint32_t usedFixed = 0;
        uint32_t placedHere = 0;
        // Fixed-only events go into every group.
        for (uint32_t i = 0; i < slots.size(); ++i) {
            // The placed flag is not tested, which is what repeats fixed events in each group.
            if (isFixed(slots[i]) && placeFixed(run, book, i, ecb, group, &usedFixed)) {
                slots[i].placed = 1;
                ++placedHere;
            }
        }
        // Without fixed counters the multiplexing trigger takes counter 0 of every group.
        size_t trigger = slots.size();
        if (!run.fixedCounters && run.multiplexTrigger) {
            trigger = slots.size() - 1;
            // The writer is offered a mask with counter 0 only, so the trigger cannot land
            // elsewhere. Bit 0 then leaves the free mask even if the trigger was not placed.
            uint64_t first = 1;
            if (placeGp(run, book, static_cast<uint32_t>(trigger), ecb, &first, group, false)) {
                slots[trigger].placed = 1;
                ++placedHere;
            }
            free &= ~uint64_t{1};
        }
        // Multiple-group events go into every group.
        for (uint32_t i = 0; mgEvents > 0 && i < slots.size(); ++i) {
            // These events go ahead of the ordinary ones, so they find free counters in each
            // group. The trigger is skipped because it has its counter already.
            if (i != trigger && slots[i].event->multiplexing_group != 0 && placeable(slots[i]) &&
                placeGp(run, book, i, ecb, &free, group, true)) {
                slots[i].placed = 1;
                ++placedHere;
            }
        }
        bool takenAlone = false;
        uint32_t newlyPlaced = 0;
        for (uint32_t i = 0; i < slots.size(); ++i) {
            Slot& s = slots[i];
            const bool mg = mgEvents > 0 && s.event->multiplexing_group != 0;
            if (i == trigger || !placeable(s) || s.placed != 0 || mg) {
                continue;
            }
            // An event whose counters the user chose is not put off to a later group. If none of
            // them is free here, the whole placement fails.
            if (s.event->counters != 0 && (s.allowed & free) == 0) {
                *code = kap::status::EventNotSupported;
                return -1;
            }
            const bool alone = entryOf(s.event)->takenAlone != 0;
            // A group holds at most one event marked takenAlone. The second one ends the filling,
            // so the slots behind it wait for the next group as well and the slot order is kept.
            if (alone && takenAlone) {
                break;
            }
            // An event that does not fit is passed over and tried again in the next group, while
            // later events may still fill this one.
            if (placeGp(run, book, i, ecb, &free, group, false)) {
                s.placed = 1;
                ++placedHere;
                ++newlyPlaced;
                takenAlone = takenAlone || alone;
            }
        }
        if (ecb != nullptr) {
            // The count covers fixed, trigger, multiple-group and ordinary events. It is written
            // before closeGroup finishes the block.
            head(ecb)->eventCount = placedHere;
        }
        if (closeGroup(run, group, ecb) != 0) {
            *code = kap::status::IncompletePlatform;
            return -1;
        }
        ++group;
        // If a group took no new event, another one would not either, and stopping here prevents
        // an endless loop. The group just closed still counts, since it can hold repeated events.
        if (!anyGp || newlyPlaced == 0) {
            break;
        }
    }
    return static_cast<int>(group);
}

// Other placement: every group takes the unplaced events in slot order,
// fixed and general-purpose alike, while they fit. The number of groups or -1.
int otherPlacement(Run& run, MonitorBook& book, uint32_t* code) {
    std::vector<Slot>& slots = run.slots;
    Placement& p = run.p;
    // Here a fixed event is pending only until its first placement, so unlike in corePlacement it
    // appears in one group.
    auto pending = [](const Slot& s) { return s.placed == 0 && (isFixed(s) || s.allowed != 0); };
    // Stays set across groups: once anything has been placed in this run, the rule for ending a
    // group early applies.
    bool runPlaced = false;
    uint32_t group = 0;
    while (std::any_of(slots.begin(), slots.end(), pending)) {
        void* ecb = nullptr;
        if (!openGroup(run, book, group, &ecb, code)) {
            return -1;
        }
        uint64_t free = (uint64_t{1} << p.gpCount) - 1;
        uint32_t usedFixed = 0;
        uint32_t placedHere = 0;
        bool takenAlone = false;
        for (uint32_t i = 0; i < slots.size(); ++i) {
            Slot& s = slots[i];
            if (!pending(s)) {
                continue;
            }
            const bool fixed = isFixed(s);
            // The same rule as in corePlacement, limited to general-purpose events, because fixed
            // ones do not use the free mask.
            if (!fixed && s.event->counters != 0 && (s.allowed & free) == 0) {
                *code = kap::status::EventNotSupported;
                return -1;
            }
            const bool alone = entryOf(s.event)->takenAlone != 0;
            if (alone && takenAlone) {
                break;
            }
            const bool ok = fixed ? placeFixed(run, book, i, ecb, group, &usedFixed)
                                  : placeGp(run, book, i, ecb, &free, group, false);
            if (ok) {
                s.placed = 1;
                ++placedHere;
                runPlaced = true;
                takenAlone = takenAlone || alone;
                if (fixed) {
                    LOGIT_A(0x12000000, "[%d] [%s] [%d] [%d] [0x%x] \n", static_cast<int>(p.device), s.event->name,
                            static_cast<int>(group), static_cast<int>(i), usedFixed);
                } else {
                    LOGIT_A(0x12000000, "[%d] [%s] [%d] [%d] [0x%llx] \n", static_cast<int>(p.device), s.event->name,
                            static_cast<int>(group), static_cast<int>(i), static_cast<unsigned long long>(free));
                }
                continue;
            }
            // The first event that does not fit normally closes the group, which keeps the events
            // in order. The scan goes on only while a fixed event is waiting, as that may still
            // find its counter here, or while nothing has been placed at all.
            const bool fixedWaiting =
                std::any_of(slots.begin(), slots.end(), [](const Slot& x) { return isFixed(x) && x.placed == 0; });
            if (runPlaced && !fixedWaiting) {
                break;
            }
        }
        // Events can still be pending when none of them fits an empty group. Leaving the loop here
        // is what ends the placement for them.
        if (placedHere == 0) {
            // Nothing fits any more: the open block is not a group.
            if (ecb != nullptr) {
                std::free(ecb);
                // Cleared after the free, or a later cleanup of the list would free the block a
                // second time.
                run.ecbs[group] = nullptr;
            }
            break;
        }
        if (ecb != nullptr) {
            head(ecb)->eventCount = placedHere;
        }
        if (closeGroup(run, group, ecb) != 0) {
            *code = kap::status::IncompletePlatform;
            return -1;
        }
        ++group;
    }
    return static_cast<int>(group);
}

// Places every slot into groups; the number of groups, or -1 with *code.
int allocateRegisters(Run& run, uint32_t flags, uint32_t* code) {
    // The book lives for one placement and is active only in the real pass of output mode 1.
    // Otherwise the calls to it go to an inactive book.
    MonitorBook book(run.table, run.p.device, !run.p.test && run.p.mode == 1);
    // Both bits of 0xC must be set to select the core placement; one alone gives the other one.
    const int groups = (flags & 0xC) == 0xC ? corePlacement(run, book, code) : otherPlacement(run, book, code);
    if (groups < 0) {
        return -1;
    }
    // The bit is set or cleared explicitly, so a value left from an earlier run does not persist.
    if (lent().pcfg != nullptr) {
        if (state().lbrFilterSetup && !state().implicitLbrMode) {
            lent().pcfg->flags |= DEV_CONFIG_NOT_IMPLICIT_LBR;
        } else {
            lent().pcfg->flags &= ~DEV_CONFIG_NOT_IMPLICIT_LBR;
        }
    }
    // The test must leave no trace: with the placed flags still set, the real pass would skip the
    // ordinary events. The remembered group may stay, since it is overwritten while placed is 0.
    if (run.p.test) {
        for (Slot& s : run.slots) {
            s.placed = 0;
        }
        state().offcoreMask = c_initialOffcoreMask;
    } else {
        // The data offsets are known only after the last group, so the book is completed here.
        book.finish(lent().pcfg, static_cast<uint32_t>(groups));
    }
    return groups;
}

// Points every counter of the event, in every group, at the descriptor of
// its samples.
void pointCountersAt(const Run& run, const DRV_EVENTS* ev, uint32_t descriptor) {
    const uint32_t id = eventIdOf(ev);
    // Fixed and multiple-group events sit in several blocks, so the search does not stop at the
    // first match.
    for (void* ecb : run.ecbs) {
        if (ecb == nullptr) continue;
        EcbEntry* e = entries(ecb);
        for (uint32_t n = 0; n < c_fixedCounters; ++n) {
            if (e[c_fixedCounter + n].type == 4 && e[c_fixedCounter + n].eventId == id) {
                // The field is 16 bits wide, which limits the descriptor numbers it can hold.
                e[c_fixedCounter + n].descriptorId = static_cast<uint16_t>(descriptor);
            }
        }
        for (uint32_t g = 0; g < c_gpCounters; ++g) {
            if (e[c_gpCounter + g].type == 4 && e[c_gpCounter + g].eventId == id) {
                e[c_gpCounter + g].descriptorId = static_cast<uint16_t>(descriptor);
            }
        }
    }
}

// Appends one zeroed descriptor to the caller's list; false when memory
// runs out (the list is then unchanged).
bool growDescriptors(Run& run, EVENT_DESC_NODE_S*** list, uint32_t* count) {
    // The descriptor is allocated before the list grows. If realloc fails the old list is still
    // valid, and only the new descriptor has to be freed.
    auto* d = static_cast<EVENT_DESC_NODE_S*>(std::calloc(1, sizeof(EVENT_DESC_NODE_S)));
    auto** grown = d != nullptr ? static_cast<EVENT_DESC_NODE_S**>(
                                      std::realloc(*list, (size_t{*count} + 1) * sizeof(EVENT_DESC_NODE_S*)))
                                : nullptr;
    if (grown == nullptr) {
        std::free(d);
        return false;
    }
    grown[(*count)++] = d;
    *list = grown;
    // realloc may move the list, so the placement's copies of pointer and end are refreshed
    // together with the caller's.
    run.p.descriptors = grown;
    run.p.descriptorEnd = *count;
    return true;
}

// The sample-record descriptors of the placed events. Without event-based
// or mixed counting every slot is described on the descriptor of its own
// index. Otherwise the slots go fixed events first, then the events of
// every group, group by group: under event-based counting the groups' counts
// are on the groups' records, so only the sampled events that are not the
// trigger get a record, each a new one at the end of the list, their
// counters pointing at it; with mixed counting alone every event is
// described. False when memory runs out.
bool processEventDescriptors(Run& run, bool ebc, bool mixed, uint32_t base, EVENT_DESC_NODE_S*** list,
                             uint32_t* count) {
    State& s = state();
    std::vector<Slot>& slots = run.slots;
    if (!ebc && !mixed) {
        // The list got one descriptor for each slot in advance, so base + i is normally in range.
        // With a base of 4, slot 2 is described on number 6.
        for (uint32_t i = 0; i < slots.size() && base + i < *count; ++i) {
            addEventDescriptor((*list)[base + i], slots[i].event);
            // The trigger's descriptor number is appended to the caller's trigger list, as long as
            // there is room.
            if (slots[i].event->named_trigger != 0 && run.p.triggers != nullptr &&
                *run.p.triggerCount < run.p.triggerCapacity) {
                run.p.triggers[(*run.p.triggerCount)++] = base + i;
            }
        }
        return true;
    }
    std::vector<uint32_t> order;
    for (uint32_t i = 0; i < slots.size(); ++i) {
        if (isFixed(slots[i])) order.push_back(i);
    }
    for (uint32_t i = 0; i < slots.size(); ++i) {
        if (!isFixed(slots[i]) && slots[i].event->multiplexing_group != 0) order.push_back(i);
    }
    std::vector<uint32_t> gp;
    for (uint32_t i = 0; i < slots.size(); ++i) {
        if (!isFixed(slots[i]) && slots[i].event->multiplexing_group == 0) gp.push_back(i);
    }
    // Stable, so events of one group stay in slot order.
    std::stable_sort(gp.begin(), gp.end(), [&](uint32_t a, uint32_t b) { return slots[a].group < slots[b].group; });
    order.insert(order.end(), gp.begin(), gp.end());
    for (uint32_t i : order) {
        const DRV_EVENTS* ev = slots[i].event;
        // With mixed counting alone the descriptor number still follows the slot. The order worked
        // out above only changes the sequence in which the descriptors are filled.
        if (!ebc) {
            if (base + i < *count) addEventDescriptor((*list)[base + i], ev);
            continue;
        }
        if (ev->sample == 0 || ev->named_trigger != 0 || slots[i].placed == 0) {
            continue;
        }
        // The index starts behind the groups' records. After two old descriptors and three groups
        // the first sampled event gets number 5, and the list grows from 5 to 6 to hold it.
        const uint32_t own = s.evtDescIndex++;
        while (*count <= own) {
            if (!growDescriptors(run, list, count)) return false;
        }
        // The list pointer is read again after the growth, because the array may have moved.
        addEventDescriptor((*list)[own], ev);
        pointCountersAt(run, ev, own);
    }
    return true;
}

// The placement that reported the event id, or null.
const LocalEvent* localEventOf(uint32_t eventId) {
    for (const LocalEvent& r : state().localEvents) {
        // Slots that were never reported have a null record and must be skipped. The first match
        // is enough, as the callers want only the name and the register text.
        if (r.record != nullptr && r.eventId == static_cast<int32_t>(eventId)) return &r;
    }
    return nullptr;
}

}  // namespace

extern "C" {

void** DLL_Set_Up_Registers(__dlsa_sampling_params* params, EVENT_CONFIG_NODE_S* device_state,
                            KAP_DEVICE_INFO* device, const char* dir, unsigned int flags, KAP_GROUP_TABLE* groups_table,
                            void* run_info, EVENT_DESC_NODE_S*** descriptors_inout,
                            uint32_t* descriptor_count_inout, uint32_t** triggers_inout,
                            uint32_t* trigger_count_inout, void* buffer_description, unsigned int device_index) {
    // The result is an array of control blocks owned by the caller, with the number of groups in
    // device->group_count. Null means failure.
    if (params == nullptr || device == nullptr) {
        return nullptr;
    }
    State& s = state();
    Lent& l = lent();
    // Helpers such as openGroup and processRegisterMask read the parameters through this pointer,
    // so it is set before any of them runs.
    sp_local = params;
    if (loadDatabase(dir, device->descriptor) != 0) {
        return nullptr;
    }
    // 1. Device records.
    s.pmuName = device->type_name != nullptr ? device->type_name : "";
    l.pcfg = static_cast<DEV_CONFIG*>(device->dev_config);
    if (l.pcfg != nullptr) {
        l.pcfg->dispatch_id = c_dispatchId;
    }
    ri_local = run_info;
    l.orlaBufferDesc = static_cast<const KAP_EM_BUFFER_DESC*>(buffer_description);
    // A multiplier that is zero or negative means that none was given and becomes 1.0.
    s.overflowFactor = params->sample_after_multiplier > 0 ? params->sample_after_multiplier : 1.0;
    device->ecb_size = c_ecbSize;
    Run run;
    run.p.mode = params->output_mode;
    run.p.device = device_index;
    run.table = groups_table;
    // Sets the highest number of groups openGroup accepts in the real pass, two more than there
    // are events. Both block arrays use this size.
    run.capacity = (params->output_mode == 1 ? params->num_events : device->event_count) + 2;
    // This array goes to the caller. The blocks are collected in run.ecbs first and copied over
    // only when the placement has succeeded. The calloc leaves the entries behind the last group
    // null.
    auto** ecbs = static_cast<void**>(std::calloc(run.capacity, sizeof(void*)));
    if (ecbs == nullptr) {
        userError("Unable to allocate memory --- common_Allocate_Event_Groups.\n");
        return nullptr;
    }
    run.ecbs.assign(run.capacity, nullptr);
    if (device_state != nullptr) {
        device_state->gp_counters = c_gpCounters;
        device_state->fixed_counters = c_fixedCounters;
        device_state->zero32 = 0;
    }
    params->events_per_group = 14;
    // 2. General-purpose counters.
    uint32_t gpCount = c_gpCounters;
    const bool hyperV = setupBit(DRV_SETUP_VMM_MODE) && vmmVendor() == 4;
    // The configured counter count is used except for a hybrid core outside Hyper-V, which keeps
    // the library's own number.
    if (l.pcfg != nullptr && !(hybrid(device) && !hyperV)) {
        // A control block holds no more counters than the library's own.
        gpCount = std::min<uint32_t>(l.pcfg->gp_counters, c_gpCounters);
        if (device_state != nullptr) {
            device_state->gp_counters = gpCount;
        }
    }
    run.p.gpCount = gpCount;
    const uint64_t counterMask = (uint64_t{1} << gpCount) - 1;
    // 3. Counters in use.
    warnCountersInUse(device, gpCount);
    // 4. PEBS availability.
    s.pebsHwAvailable = params->pebs_enabled;
    // Trims the shared database entries themselves. It has to come before the slots are built,
    // because the allowed counters and the test for fixed events both read gpMask.
    for (CoreEvent& e : s.events) {
        e.gpMask &= counterMask;
        if (params->pebs_enabled == 0) {
            e.precise = e.dataLa = e.l1Hit = 0;
            // Latency data stays usable without PEBS for event-based counting and in output mode
            // 1.
            if (params->event_based_counting == 0 && params->output_mode != 1) {
                e.latency = 0;
            }
        }
    }
    // 5. Slots.
    setUpLbrFilter(params);
    const bool mixed = l.drvCfg != nullptr && (l.drvCfg->flags & DRV_CONFIG_FLAG_MIXED_EBC) != 0;
    for (uint32_t i = 0; i < device->event_count; ++i) {
        DRV_EVENTS* ev = &device->events[i];
        // A value of -1 means no number has been assigned yet. Numbers run on from the device's
        // first event index.
        if (ev->library_word20 == -1) {
            ev->library_word20 = static_cast<int32_t>(device->first_event_index + i);
        }
        CoreEvent* entry = entryOf(ev);
        // An event that was not completed, or was refused, has no database entry. It gets no slot
        // but stays in the array, so slot numbers and array indexes can differ.
        if (entry == nullptr) {
            continue;
        }
        // Bit 1 of the flags asks for duplicates to be removed. For a fixed event the same
        // database entry is enough; a general-purpose one must also agree in all the modifiers
        // compared below. Only kept slots are compared, so the first occurrence survives.
        if ((flags & 2u) != 0) {
            bool duplicate = false;
            for (const Slot& other : run.slots) {
                const DRV_EVENTS* o = other.event;
                if (entryOf(o) != entry) continue;
                duplicate = entry->fixedMask != 0 ||
                            (o->user_mode == ev->user_mode && o->os_mode == ev->os_mode &&
                             o->transaction == ev->transaction && o->checkpoint == ev->checkpoint &&
                             o->counter_mask == ev->counter_mask && o->invert == ev->invert && o->umask == ev->umask &&
                             o->edge == ev->edge && o->event_select == ev->event_select &&
                             o->interrupt == ev->interrupt && o->enable == ev->enable &&
                             o->any_thread == ev->any_thread && o->pin_control == ev->pin_control);
                if (duplicate) break;
            }
            if (duplicate) {
                userOut("Duplicate Event Discarded: %s\n", ev->name);
                // The strings belong to the record and must be freed before the move overwrites
                // their pointers.
                for (char* text : {ev->name, ev->event_string, ev->request, ev->response}) std::free(text);
                // Removing index 1 of 4 moves two records down. The last record is then zeroed, as
                // its pointers now also stand in the one before it. Earlier slots stay valid
                // because only records from i onwards move.
                std::memmove(ev, ev + 1, (device->event_count - i - 1) * sizeof(DRV_EVENTS));
                std::memset(&device->events[device->event_count - 1], 0, sizeof(DRV_EVENTS));
                --device->event_count;
                if (params->num_events > 0) --params->num_events;
                // The next record now stands at index i and must be looked at too. The subtraction
                // cannot wrap, because a duplicate needs an earlier slot.
                --i;
                continue;
            }
        }
        // Neither kind of counter is left, for instance because trimming emptied the mask.
        // Clearing populated cuts the link to the database entry.
        if (entry->fixedMask == 0 && entry->gpMask == 0) {
            userOut("Event Discarded, due to lack of resources: %s\n", ev->name);
            ev->populated = 0;
            continue;
        }
        // Without mixed counting the sample mark is dropped, before processRegisterMask uses it.
        if (!mixed) {
            ev->sample = 0;
        }
        // Once set by a precise event the mark stays set for the rest of the collection.
        s.preciseEvtInCollection |= ev->precise == 1 ? 1 : 0;
        Slot slot;
        // The slot points into the device's event array. The index is kept next to it so that the
        // pointer can be rebuilt after the array has been reallocated.
        slot.event = ev;
        slot.index = i;
        processRegisterMask(slot, params->output_mode);
        run.slots.push_back(slot);
    }
    // 6.-8. PEBS records and capture groups.
    DEV_CONFIG* pcfg = l.pcfg;
    if (pcfg != nullptr) {
        // Has to follow the slot loop, since processRegisterMask may set pebs_mode there.
        pcfg->pebs_records = pcfg->pebs_mode != 0 ? params->multipebs_records : 0;
        pcfg->flags |= DEV_CONFIG_CAPTURE_GROUPS;
        // Clears bits 23 to 32, among them the register subgroup bits 25 to 29 and 32 that
        // captureGroup sets. Doing it first keeps choices of an earlier setup from showing
        // through.
        pcfg->flags &= ~(((uint64_t{1} << 10) - 1) << 23);
        pcfg->lbr_depth = 0;
        for (uint32_t g = 0; params->adaptive_pebs_groups != nullptr && g < params->num_adaptive_pebs_groups; ++g) {
            if (params->adaptive_pebs_groups[g] != nullptr) {
                captureGroup(params->adaptive_pebs_groups[g], pcfg, params, device);
            }
        }
        if (params->full_pebs_capture != 0) {
            params->adaptive_pebs = 1;
            pcfg->flags |= DEV_CONFIG_APEBS_GPR;
        }
        // A dry run skips these checks. No control block exists yet, so only the empty array has
        // to be freed on the way out.
        if (params->adaptive_pebs != 0 && params->dry_run == 0) {
            if (!featureAvailable("pmu.core.arch_pebs_support")) {
                LOGIT_A(0x82000000, "Driver does not have support for Arch PEBS\n");
                std::free(ecbs);
                return nullptr;
            }
            if (!archPebs()) {
                userOut("Architectural PEBS unavailable. Aborting collection\n");
                if (hybrid(device) && hyperV) {
                    userOut("ERROR: PEBS is not supported on Hyper-V for hybrid CPU architecture. Disable Hyper-V mode "
                            "to collect PEBS data. Analysis results may be impacted because Hyper-V mode can consume "
                            "system resources.\n");
                }
                std::free(ecbs);
                return nullptr;
            }
        }
        // A requested depth is cut down to what the processor reports: 32 becomes 16 where 16 is
        // the highest. Without a reported depth the request stays.
        if ((pcfg->flags & DEV_CONFIG_APEBS_LBR) != 0) {
            uint32_t max = 0;
            for (uint32_t k = 0; k < 8; ++k) {
                if ((cpuidWord(KAP_CPUID_LBR_DEPTHS) >> (8 * k) & 0xFF) != 0) max = 8 * (k + 1);
            }
            if (max != 0 && max < pcfg->lbr_depth) {
                userOut("WARNING: LBR depth specified is greater than the max value supported in the platform - "
                        "resetting to %u\n",
                        max);
                pcfg->lbr_depth = static_cast<uint8_t>(max);
            }
            // PEBS writes branch records only of the kinds the filter selects.
            if (s.lbrFilterValue == 0) {
                s.lbrFilterValue = 0x7F0007;
            }
        }
    }
    // 9. Constraint sort.
    auto sortSlots = [&] {
        // Puts the most restricted events first: fixed ones rank 0, an event with one allowed
        // counter ranks 2 and one with eight ranks 9. Otherwise a flexible event could take the
        // only counter a restricted one can use. Equal ranks keep their order.
        if ((flags & 1u) != 0 && pcfg != nullptr) {
            std::stable_sort(run.slots.begin(), run.slots.end(), [](const Slot& a, const Slot& b) {
                auto rank = [](const Slot& x) {
                    return entryOf(x.event)->gpMask == 0 ? 0 : 1 + __builtin_popcountll(x.allowed);
                };
                return rank(a) < rank(b);
            });
        }
    };
    sortSlots();
    s.numFixedEvents = static_cast<uint32_t>(
        std::count_if(run.slots.begin(), run.slots.end(), [](const Slot& x) { return entryOf(x.event)->gpMask == 0; }));
    s.numGpEvents = static_cast<uint32_t>(run.slots.size()) - s.numFixedEvents;
    const KAP_CORE_TYPE_INFO* info = coreType(device_index);
    // A device without a type record is assumed to have fixed counters.
    run.fixedCounters = info == nullptr || info->fixed_counters != 0;
    if (!run.fixedCounters && params->em_config != nullptr) {
        // The trigger of the user's multiplexing takes the last slot, where the
        // placement gives it counter 0 of every group.
        auto it = std::find_if(run.slots.begin(), run.slots.end(),
                               [](const Slot& x) { return x.event->named_trigger != 0; });
        if (it != run.slots.end()) {
            // The rotation moves the trigger to the end and keeps the order of the others: A, T,
            // B, C becomes A, B, C, T.
            std::rotate(it, it + 1, run.slots.end());
            run.multiplexTrigger = true;
        }
    }
    // Must be set before the placement, because openGroup passes the counting mode on to
    // createEcb.
    s.countingMode = params->counting_mode;
    s.emMode = params->em_config != nullptr ? static_cast<int32_t>(params->em_config->word2) : -1;
    // 10. Test placement and the multiplexing trigger.
    uint32_t code = 0;
    // Descriptors of devices set up earlier stay at the front of the list. This device's entries
    // start at the old count, which becomes descriptorBase.
    EVENT_DESC_NODE_S** oldDescriptors = descriptors_inout != nullptr ? *descriptors_inout : nullptr;
    const uint32_t oldDescriptorCount = descriptor_count_inout != nullptr ? *descriptor_count_inout : 0;
    int groups = 0;
    // Output mode 1 needs no sample records, so it goes straight to the real placement.
    if (params->output_mode != 1) {
        run.p.test = true;
        groups = allocateRegisters(run, flags, &code);
        if (groups < 0) {
            failed(code, __LINE__);
            std::free(ecbs);
            return nullptr;
        }
        const bool intread = l.drvCfg != nullptr && l.drvCfg->interrupt_read_mode != 0;
        // Multiplexing is added when the events need two groups or more, or in interrupt read
        // mode. It is left out if the user configured it already, for multi-run collections and
        // under Perf Events.
        if ((groups >= 2 || intread) && params->em_config == nullptr && params->multi_run == 0 &&
            params->use_perf_events == 0) {
            DRV_EVENTS* trigger = common_Set_Multiplexing_Params(params, device->events, device->event_count, nullptr,
                                                                 dir, device->descriptor, device_index);
            // Null also covers the case where an event already in the array became the trigger,
            // which leaves the slots as they are.
            if (trigger != nullptr) {
                auto* grown = static_cast<DRV_EVENTS*>(
                    std::realloc(device->events, (size_t{device->event_count} + 1) * sizeof(DRV_EVENTS)));
                // The old array remains valid and still belongs to the device. Only the trigger
                // record and its strings have to be released.
                if (grown == nullptr) {
                    std::free(trigger->name);
                    std::free(trigger->event_string);
                    std::free(trigger);
                    std::free(ecbs);
                    return nullptr;
                }
                // The slots point into the old array: rebase them.
                for (Slot& sl : run.slots) sl.event = grown + sl.index;
                device->events = grown;
                // The copy hands the strings over to the array, so only the outer record is freed.
                grown[device->event_count] = *trigger;
                std::free(trigger);
                DRV_EVENTS* added = &grown[device->event_count];
                added->library_word20 = static_cast<int32_t>(params->num_requested_events++);
                Slot slot;
                slot.event = added;
                slot.index = device->event_count;
                ++device->event_count;
                // The added event goes through the same steps as the others: allowed counters,
                // slot and sort.
                processRegisterMask(slot, params->output_mode);
                run.slots.push_back(slot);
                run.multiplexTrigger = true;
                s.emMode = static_cast<int32_t>(params->em_config->word2);
                sortSlots();
                if (!run.fixedCounters) {
                    // The trigger keeps the last slot, where the placement looks for it.
                    auto it = std::find_if(run.slots.begin(), run.slots.end(),
                                           [&](const Slot& x) { return x.event == added; });
                    std::rotate(it, it + 1, run.slots.end());
                }
                // Counted again, because the added event can change the number of groups on which
                // the descriptors are based.
                groups = allocateRegisters(run, flags, &code);
            }
        }
        // Descriptors: one per slot (one per group with event-based counting).
        const bool ebc = params->event_based_counting != 0;
        // With event-based counting the sampled events get their own descriptors later, from
        // processEventDescriptors.
        const uint32_t extra = ebc ? static_cast<uint32_t>(groups) : static_cast<uint32_t>(run.slots.size());
        if (descriptors_inout != nullptr && descriptor_count_inout != nullptr) {
            auto** grown = static_cast<EVENT_DESC_NODE_S**>(
                std::realloc(oldDescriptors, (size_t{oldDescriptorCount} + extra) * sizeof(EVENT_DESC_NODE_S*)));
            // With nothing to add, a null result is no failure.
            if (grown == nullptr && extra > 0) {
                std::free(ecbs);
                return nullptr;
            }
            *descriptors_inout = grown;
            for (uint32_t k = 0; k < extra; ++k) {
                grown[oldDescriptorCount + k] = static_cast<EVENT_DESC_NODE_S*>(std::calloc(1, sizeof(EVENT_DESC_NODE_S)));
            }
            *descriptor_count_inout = oldDescriptorCount + extra;
            run.p.descriptors = grown;
            run.p.descriptorEnd = oldDescriptorCount + extra;
        }
        // Points behind the groups' descriptors. With two old descriptors and three groups, the
        // next free number is 5.
        s.evtDescIndex = oldDescriptorCount + (ebc ? static_cast<uint32_t>(groups) : 0);
        run.p.descriptorBase = oldDescriptorCount;
        if (triggers_inout != nullptr && trigger_count_inout != nullptr) {
            const uint32_t more = ebc ? static_cast<uint32_t>(groups) : 1;
            auto* grown = static_cast<uint32_t*>(
                std::realloc(*triggers_inout, (size_t{*trigger_count_inout} + more + run.slots.size() + 1) * 4));
            if (grown == nullptr) {
                std::free(ecbs);
                return nullptr;
            }
            *triggers_inout = grown;
            s.triggerDescIndex = *trigger_count_inout;
            run.p.triggers = grown;
            // Points at the caller's own counter, so appended triggers are counted there directly.
            run.p.triggerCount = trigger_count_inout;
            run.p.triggerCapacity = *trigger_count_inout + more + static_cast<uint32_t>(run.slots.size()) + 1;
        }
    }
    // 11., 12. Counts and results.
    if (params->output_mode != 1 && params->counting_mode == 0 && l.ct != nullptr) {
        l.ct->add_additional_events(static_cast<uint32_t>(run.slots.size()), 0);
    }
    // Sized only now, after duplicates are gone and a trigger may have been added, so that there
    // is one entry for each slot.
    s.localEvents.assign(run.slots.size(), LocalEvent{});
    s.eventList.assign(run.slots.size(), std::string());
    s.addedFixedEvents.clear();
    // 13. Real placement.
    run.p.test = false;
    // Runs the same placement on the same slots, this time with control blocks and descriptors to
    // write to.
    groups = allocateRegisters(run, flags, &code);
    if (groups < 0) {
        failed(code, __LINE__);
        // Frees the blocks made before the failure. The unused entries are null, which std::free
        // accepts.
        for (void* ecb : run.ecbs) std::free(ecb);
        std::free(ecbs);
        return nullptr;
    }
    for (int g = 0; g < groups; ++g) {
        ecbs[g] = run.ecbs[static_cast<size_t>(g)];
    }
    // Needs the finished placement: it reads the group of each slot and writes descriptor numbers
    // into the blocks.
    if (params->output_mode != 1 && run.p.descriptors != nullptr) {
        if (!processEventDescriptors(run, params->event_based_counting != 0, mixed, oldDescriptorCount,
                                     descriptors_inout, descriptor_count_inout)) {
            for (void* ecb : run.ecbs) std::free(ecb);
            std::free(ecbs);
            return nullptr;
        }
        *descriptor_count_inout = std::max(*descriptor_count_inout, s.evtDescIndex);
    }
    if (device_state != nullptr) {
        // The group count goes to both the device state and the device record.
        device_state->core_groups = static_cast<uint32_t>(groups);
    }
    device->group_count = static_cast<uint32_t>(groups);
    return ecbs;
}

unsigned int common_Set_Up_Arch_LBR(void* ecb) {
    if (ecb == nullptr) {
        return kap::status::IncompletePlatform;
    }
    // The existence of this list is what makes finishGroup program the LBR registers. It stays in
    // the shared state, so groups closed afterwards are affected too.
    if (state().lbr == nullptr) {
        state().lbr = std::make_unique<QD5_LBR_LIST>();
        std::memset(state().lbr.get(), 0, sizeof(QD5_LBR_LIST));
    }
    // The block must have been created with its LBR entries, as finishGroup writes to them without
    // a check.
    return finishGroup(ecb);
}

void DLL_Debug_Print_ECB(void** ecbs, unsigned int count, void* /*events*/, unsigned int /*device_index*/,
                         unsigned int /*show_programming*/) {
    const State& s = state();
    std::printf("PMU type: Core (%s)\n", s.pmuName.c_str());
    // An event id without a placement record prints as an empty name.
    auto nameOf = [](uint32_t eventId) -> const char* {
        const LocalEvent* r = localEventOf(eventId);
        return r != nullptr ? r->record->name : "";
    };
    for (unsigned int g = 0; ecbs != nullptr && g < count; ++g) {
        void* ecb = ecbs[g];
        if (ecb == nullptr) continue;
        const EcbHead* h = head(ecb);
        const EcbEntry* e = entries(ecb);
        std::printf("Group %u:\n", h->group);
        // The range in the block's head says where its data entries lie. Entries of type 0 are
        // unused and are skipped.
        for (uint32_t i = h->data.first; i < h->data.first + h->data.count; ++i) {
            if (e[i].type != 0) std::printf("%s: event id %d\n", nameOf(e[i].eventId), e[i].eventId);
        }
        std::printf("\n");
        auto range = [&](const EcbRange& r, bool groupNames) {
            for (uint32_t i = r.first; i < r.first + r.count; ++i) {
                if (e[i].type == 0) continue;
                std::printf("reg_type       = %d\t", e[i].type);
                // For the control and auxiliary ranges, an entry flagged as belonging to the whole
                // group shows "g" in place of an event id.
                if (groupNames && (e[i].flags & c_flagGroup) != 0) {
                    std::printf("event_id       = g\t");
                } else {
                    std::printf("event_id       = %d\t", e[i].eventId);
                }
                std::printf("reg_id         = %x\t", e[i].reg);
                std::printf("reg_value      = %llx\n", static_cast<unsigned long long>(e[i].value));
            }
        };
        std::printf("CCCR\n");
        range(h->control, true);
        std::printf("\nESCR\n");
        range(h->aux, true);
        std::printf("\nDATA\n");
        range(h->data, false);
        std::printf("\n");
    }
    std::fflush(stdout);
}

void DLL_Print_Schedule_Info(void** ecbs, unsigned int count, DRV_EVENTS* /*events*/,
                             const __dlsa_sampling_params* params, unsigned int /*device*/) {
    const bool detail = params != nullptr && params->verbose != 0;
    for (unsigned int g = 0; ecbs != nullptr && g < count; ++g) {
        std::printf("Event Set %u\n", g);
        if (ecbs[g] == nullptr) continue;
        // The set's events are the counters of its control block: a fixed
        // event placed in every group belongs to every set.
        // Fixed events added to the set afterwards come after its own.
        const EcbHead* h = head(ecbs[g]);
        const EcbEntry* e = entries(ecbs[g]);
        // Gives the reference below something to bind to. The list of added events is emptied by
        // each setup and may have fewer entries than there are groups.
        const std::vector<uint32_t> none;
        const std::vector<uint32_t>& added = g < state().addedFixedEvents.size() ? state().addedFixedEvents[g] : none;
        auto isAdded = [&](uint32_t id) { return std::find(added.begin(), added.end(), id) != added.end(); };
        std::vector<const LocalEvent*> listed;
        for (uint32_t i = h->data.first; i < h->data.first + h->data.count; ++i) {
            // Events added afterwards are left out here even though they have a counter in the
            // block, or they would be printed twice.
            const LocalEvent* found = e[i].type != 0 && !isAdded(e[i].eventId) ? localEventOf(e[i].eventId) : nullptr;
            if (found != nullptr) listed.push_back(found);
        }
        // Appended in the order in which they were added, after the set's own events.
        for (uint32_t id : added) {
            if (const LocalEvent* found = localEventOf(id)) listed.push_back(found);
        }
        for (const LocalEvent* found : listed) {
            const LocalEvent& r = *found;
            std::printf("\t%s", r.record->name);
            if (detail) {
                std::printf(" (%s", r.registerText.c_str());
                // A register value of 0 is not shown; only the register text appears then.
                if (r.registerValue != 0) std::printf(" = 0x%016llx", static_cast<unsigned long long>(r.registerValue));
                std::printf(")\n\t  ");
                const DRV_EVENTS* ev = r.record;
                // USER and SUP stand for user and system counting, and ALL for both.
                std::printf("%s", ev->user_mode && ev->os_mode ? "CC=ALL " : ev->user_mode ? "CC=USER "
                                                                          : ev->os_mode ? "CC=SUP "
                                                                                         : "CC=NONE ");
                const CoreEvent* entry = entryOf(ev);
                // A fixed event is shown as enabled whatever its enable field holds.
                const bool fixed = entry != nullptr && entry->fixedMask != 0;
                std::printf("PC=0x%x UMASK=0x%x E=0x%x EDGE=%x INT=0x%x INV=0x%x CMASK=0x%x AMT=0x%x", ev->pin_control,
                            ev->umask, fixed ? 1u : ev->enable, ev->edge, ev->interrupt, ev->invert, ev->counter_mask,
                            ev->any_thread);
            }
            std::printf("\n");
        }
    }
    std::fflush(stdout);
}

}  // extern "C"
