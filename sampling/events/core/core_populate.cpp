// Completion of one interpreted core event from the event database
// (DLL_Populate_Drv_Event), the event-multiplexing trigger choice, the
// P-state event list and the modifier catalogue of an event.
#include <cstdlib>
#include <cstring>
#include <cwchar>

#include "core_state.h"
#include "kap_library_entries.h"
#include "kap_status.h"
#include "samputil.h"

using namespace perf4;

namespace {

// Request attributes have three states here: 0 means not given, 1 means yes and 255 means no. Keep
// the zero apart from the explicit no, because only a zero lets the database value in.
constexpr uint8_t c_yes = 1;
constexpr uint8_t c_no = 255;

// Resolves a three-state attribute to 0 or 1. A given value wins over the database: 255 yields 0
// even if the option bit is set. A zero takes the bit instead, so option 0x44 with bit 6 yields 1.
uint8_t yesOr(uint8_t given, uint16_t option, int bit) {
    return given != 0 ? (given == c_yes ? 1 : 0) : static_cast<uint8_t>(option >> bit & 1u);
}

// Prints the warning only. Clearing the field is left to the caller.
void discarded(const char* attribute, const char* name) {
    userError("Warning: Attribute '%s' is not applicable to event %s - Discarded\n", attribute, name);
}

// Fixed-counter events: attributes that do not apply are discarded.
uint32_t completeFixed(DRV_EVENTS* ev, const CoreEvent& entry, uint32_t device) {
    // The values compared below are the "not given" markers: -1, all ones, 255 or 0, depending on
    // the field. common_Set_Multiplexing_Params fills a new record with the same markers, so a
    // trigger on a fixed counter passes here without warnings.
    const char* name = entry.name.c_str();
    if (ev->event_select != -1) discarded("code", name);
    if (ev->umask != 0xFFFFFFFFu) discarded("umask", name);
    if (ev->enable != 0) discarded("en", name);
    if (ev->invert != 0) discarded("inv", name);
    if (ev->checkpoint != 0) discarded("cp", name);
    if (ev->transaction != 0) discarded("tx", name);
    if (ev->counter_mask != 0xFFFFFFFFu) discarded("cmask", name);
    if (ev->edge != 0) discarded("e", name);
    if (ev->equal != 255) discarded("eq", name);
    // Clearing has to follow the tests above. A umask already set to 0 would differ from its
    // all-ones marker and be reported as if the user had given it.
    ev->umask = 0;
    ev->invert = 0;
    ev->counter_mask = 0;
    ev->edge = 0;
    ev->pin_control = 0;
    ev->equal = 0;
    const int j = fixedCounterNumber(entry);
    const KAP_CORE_TYPE_INFO* info = coreType(device);
    // Fixed counters 0 to 2 need no support check. For them, and for a device without a type
    // record, the only thing left to do is drop perf_metrics in the else branch.
    if (j > 2 && info != nullptr) {
        // Bit j of the mask stands for fixed counter j. With mask 0x7 and j = 3 the shift leaves
        // 0, so the event is refused.
        if ((info->fixed_mask >> j & 1u) == 0) {
            LOGIT_A(0x42000000, "Warning: the fixed counter event %s is not supported on Hypervisor - Discarded\n",
                    name);
            return kap::status::EventNotCountableTogether;
        }
        // Applies to a guest only when the device reports three fixed counters or fewer, although
        // the event asks for one numbered above 2.
        if (info->fixed_counters <= 3 && setupBit(DRV_SETUP_VMM_MODE) && vmmVendor() == 2 &&
            setupBit(DRV_SETUP_VMM_GUEST_VM)) {
            LOGIT_A(0x42000000, "Warning: the fixed counter event %s is not supported on KVM guest VM - Discarded\n",
                    name);
            return kap::status::EventNotSupported;
        }
        // A missing capability record counts as no support. The attribute is cleared and the event
        // is refused as well, unlike the else branch below, which drops the attribute and carries
        // on.
        if (j == 3 && ev->perf_metrics != 0 && info->core_type == 0x40 &&
            (lent().perfCapab == nullptr || (lent().perfCapab->value & KAP_PERF_CAP_PERF_METRICS) == 0)) {
            LOGIT_A(0x42000000, "Warning: Attribute 'perf_metrics' for event %s is not supported on system - Discarded\n",
                    name);
            ev->perf_metrics = 0;
            return kap::status::EventNotSupported;
        }
    } else if (ev->perf_metrics != 0) {
        userError("Warning: Attribute 'perf_metrics' modifier is not applicable to event %s - Discarded\n", name);
        ev->perf_metrics = 0;
    }
    return 0;
}

void completeGeneral(DRV_EVENTS* ev, const CoreEvent& entry) {
    // The all-ones markers mean that the user gave nothing, so the database value fills in. A
    // given value stays, including a umask of 0.
    if (ev->event_select == -1) {
        ev->event_select = entry.code;
    }
    if (ev->umask == 0xFFFFFFFFu) {
        ev->umask = entry.umask;
    }
    // The option word packs the defaults: bit 2 edge, bit 3 pin control, bit 6 enable, bit 7
    // invert, and the counter mask from bit 8 up. Option 0x0244 therefore gives edge 1, enable 1,
    // pin control 0, invert 0 and counter mask 2.
    ev->pin_control = yesOr(ev->pin_control, entry.option, 3);
    ev->edge = yesOr(ev->edge, entry.option, 2);
    ev->invert = yesOr(ev->invert, entry.option, 7);
    ev->enable = yesOr(ev->enable, entry.option, 6);
    if (ev->counter_mask == 0xFFFFFFFFu) {
        ev->counter_mask = entry.option >> 8;
    }
    if (ev->equal == 255) {
        ev->equal = entry.equal;
    }
    if (ev->perf_metrics != 0) {
        userError("Warning: Attribute 'perf_metrics' cannot be collected for event %s - Discarded\n",
                  entry.name.c_str());
        ev->perf_metrics = 0;
    }
}

// Precise sampling (PEBS): 0 or a refusal code.
uint32_t completePrecise(DRV_EVENTS* ev, CoreEvent& entry, uint32_t mode) {
    const char* name = entry.name.c_str();
    // A default of 3 marks an event that must be collected with PEBS, so an explicit no cannot be
    // honoured and the event is refused.
    if (ev->precise == c_no && entry.pebsDefault == 3) {
        userError("Warning: Invalid precise attribute provided. %s event must be collected with pebs.\n", name);
        return kap::status::EventNotSupported;
    }
    // The event has no PEBS support at all. An explicit yes is an error, while any other given
    // value asks for nothing that is lost and is dropped with a warning.
    if (ev->precise != 0 && entry.precise == 0 && entry.pebsDefault == 0) {
        if (ev->precise == c_yes) {
            userError("Error: Invalid precise attribute provided for: %s\n", name);
            return kap::status::EventNotSupported;
        }
        userError("Warning: Invalid precise attribute discarded for: %s\n", name);
        ev->precise = 0;
    }
    // In output mode 1 precise sampling serves only retire_latency. The caller clears
    // retire_latency on systems that lack it before coming here, so this test sees the final
    // value.
    if (mode == 1 && ev->retire_latency == 0) {
        ev->precise = 0;
        return 0;
    }
    // The default steers the choice below: 2 and 3 turn PEBS on without a request, and 1 leaves it
    // to an explicit yes. A value above 3 is logged and then behaves like 1.
    uint32_t d = entry.pebsDefault;
    bool pebs = true;
    if (d == 0) {
        LOGIT_A(0x42000000, "<common_Set_PEBS_Counter>: Invalid value of %u seen on COLLECT_PEBS_DEFAULT column for event %s\n",
                d, name);
        pebs = false;
    } else if (d > 3) {
        LOGIT_A(0x42000000, "<common_Set_PEBS_Counter>: Unexpected value of %u seen on COLLECT_PEBS_DEFAULT column for event %s\n",
                d, name);
    }
    // With PEBS switched off in the parameters, a mandatory event is refused. A default of 2 is
    // lowered to 1 in the database entry itself, so later events that use the same entry see 1
    // too.
    if (sp_local != nullptr && sp_local->pebs_enabled == 0) {
        if (d == 3) {
            userError("Warning: Pebs not supported, %s event must be collected with pebs", name);
            return kap::status::PebsUnavailable;
        }
        if (d == 2) {
            entry.pebsDefault = 1;
            d = 1;
        }
    }
    pebs = ev->precise == c_yes || (pebs && (d == 2 || d == 3));
    if (pebs) {
        // A wish for PEBS holds only if the entry names PEBS counters and processRegisters accepts
        // them with 0. Otherwise the event falls back to ordinary sampling below.
        pebs = !entry.pebsCounter.empty() && processRegisters(&entry, entry.pebsCounter) == 0;
    }
    if (!pebs) {
        if (ev->precise == c_no) {
            userOut("Warning: Precise attribute disabled for %s\n", name);
        }
        ev->precise = 0;
        // Outside output mode 1 an event without PEBS gets its interrupt here, replacing the value
        // DLL_Populate_Drv_Event worked out earlier. Moving this call ahead of the interrupt step
        // would lose that.
        if (mode != 1) {
            ev->interrupt = 1;
        }
    } else {
        // The flag is normalised to 1 because processRegisterMask compares against exactly 1.
        ev->precise = 1;
    }
    return 0;
}

// The number of auxiliary registers must equal the number of codes or the number of umasks. After
// that only pairs and sets of four have their register numbers checked; other counts within the
// limit pass.
bool auxRegistersValid(const CoreEvent& entry) {
    const size_t c = entry.codes.size();
    const size_t m = entry.auxRegs.size();
    if (c != m && m != entry.umasks.size()) {
        return false;
    }
    if (m > c_maxAuxRegisters) {
        return false;
    }
    const auto& r = entry.auxRegs;
    // For a pair both the numbers and their order matter: 0x1A6 then 0x1A7 passes with c_ocr2, the
    // reverse does not.
    if (m == 2) {
        if (c_ocr2) {
            const bool first = r[0] == 0x1A6 && r[1] == 0x1A7;
            const bool second = c_smallCore && r[0] == 0x1328 && r[1] == 0x1329;
            return first || second;
        }
        return r[0] == 0x3E0 && r[1] == 0x3E1;
    }
    if (m == 4) {
        for (size_t i = 0; i < 4; ++i) {
            if (r[i] == 0x3E0 + i) {
                return true;
            }
        }
        return false;
    }
    return true;
}

}  // namespace

extern "C" {

unsigned int DLL_Populate_Drv_Event(unsigned int mode, DRV_EVENTS* ev, const char* dir, void* /*reserved*/,
                                    const char* platform, unsigned int device) {
    // If the database cannot be loaded the record is left untouched and 0 is returned. The
    // populated field is written only as the last step, after the other checks.
    if (loadDatabase(dir, platform) != 0) {
        return 0;
    }
    CoreEvent* entry = ev != nullptr ? findEvent(ev->name) : nullptr;
    if (entry == nullptr) {
        return kap::status::EventNotSupported;
    }
    // Taken from the database entry and not from the record, because the record's own name is
    // freed further down while this pointer is still used in a later warning.
    const char* name = entry->name.c_str();
    // Privilege levels.
    if (ev->user_mode == c_no && ev->os_mode == c_no) {
        userError("At least one attribute OS or USER should be specified for %s\n", name);
        return kap::status::EventNotSupported;
    }
    // Refusing one privilege level selects the other: user_mode 255 becomes 0 and os_mode becomes
    // 1, whatever os_mode held. If neither was given, option bits 0 and 1 decide. A plain yes for
    // one level is left as it stands.
    if (ev->user_mode == c_no) {
        ev->user_mode = 0;
        ev->os_mode = 1;
    } else if (ev->os_mode == c_no) {
        ev->user_mode = 1;
        ev->os_mode = 0;
    } else if (ev->user_mode == 0 && ev->os_mode == 0) {
        ev->user_mode = entry->option & 1u;
        ev->os_mode = entry->option >> 1 & 1u;
    }
    // Any thread.
    ev->any_thread = c_smallCore ? yesOr(ev->any_thread, entry->option, 5) : 0;
    // Interrupt.
    if (mode == 1) {
        ev->interrupt = 0;
        // Retire latency needs the driver feature, the PEBS output capability and a hypervisor
        // other than vendor 4, which DLL_Set_Up_Registers treats as Hyper-V. It is cleared here,
        // before completePrecise, which uses it to decide whether precise survives in this mode.
        if (ev->retire_latency != 0 &&
            (!featureAvailable("feature.orla.pebs") || lent().perfCapab == nullptr ||
             (lent().perfCapab->value & KAP_PERF_CAP_PEBS_OUTPUT) == 0 ||
             (setupBit(DRV_SETUP_VMM_MODE) && vmmVendor() == 4))) {
            LOGIT_A(0x42000000, "Warning: Attribute 'retire_latency' for event %s is not supported on system - Discarded\n",
                    name);
            userError("Warning: Attribute 'retire_latency' cannot be collected for event %s - Discarded\n", name);
            ev->retire_latency = 0;
        }
    } else if (ev->interrupt == c_no) {
        ev->interrupt = 0;
    } else {
        // The database bit counts only where architectural PEBS can be used. Everywhere else the
        // interrupt is switched on.
        ev->interrupt = entry->option >> 4 & 1u;
        if (!(pebsUsable() && archPebs())) {
            ev->interrupt = 1;
        }
    }
    // completeGeneral returns nothing, so the comma expression supplies 0 for it. A non-zero fixed
    // mask picks the fixed-counter path, the only one of the two that can refuse.
    uint32_t result = entry->fixedMask != 0 ? completeFixed(ev, *entry, device) : (completeGeneral(ev, *entry), 0u);
    if (result != 0) {
        return result;
    }
    // The record takes over the database spelling of the name, which later exact comparisons rely
    // on. The copy is made before the old name is freed, so running out of memory leaves the
    // record with a valid name. The old name must be memory that std::free accepts.
    char* copy = ownedCopy(entry->name);
    if (copy == nullptr) {
        return kap::status::OutOfMemory;
    }
    std::free(ev->name);
    ev->name = copy;
    result = completePrecise(ev, *entry, mode);
    if (result != 0) {
        return result;
    }
    if (ev->umask_ext == 0) {
        ev->umask_ext = entry->umaskExt;
    }
    // An internal event must be requested with interrupt1, otherwise it is refused. On an ordinary
    // event the attribute is merely dropped.
    if (mode == 1 && !c_smallCore) {
        if (ev->interrupt1 != 0 && entry->internal == 0) {
            userError("Warning: Attribute 'int1' is not applicable to event %s - Discarded\n", name);
            ev->interrupt1 = 0;
        } else if (ev->interrupt1 == 0 && entry->internal != 0) {
            return kap::status::EventNotSupported;
        }
    }
    // By this point the record has been rewritten. A refusal here or below leaves it half
    // completed, with populated unset.
    if (!auxRegistersValid(*entry)) {
        return kap::status::EventNotSupported;
    }
    if (entry->offcore != 0 && setupBit(DRV_SETUP_MATRIX_INACCESSIBLE)) {
        return kap::status::EventNotInThisMode;
    }
    // Keeps the address of the database entry, so the entry must not move while the record is in
    // use. DLL_Set_Up_Registers sets the field to 0 to discard an event.
    ev->populated = reinterpret_cast<uint64_t>(entry);
    return 0;
}

// Trigger of event multiplexing: the named event when it may trigger, else
// the first event of the class the device's counters call for.
static const CoreEvent* chooseTrigger(const char* name, uint32_t device) {
    // A named event that is unknown or may not trigger gives null. There is no fallback to the
    // default trigger in that case.
    if (name != nullptr) {
        const CoreEvent* e = findEvent(name);
        return e != nullptr && e->emTrigger != 0 ? e : nullptr;
    }
    const KAP_CORE_TYPE_INFO* info = coreType(device);
    // Trigger class 2 is the normal choice. Class 3 is used when the device is known to have
    // general-purpose counters but no fixed ones. Database order decides between several
    // candidates.
    uint8_t wanted = 2;
    if (info != nullptr && info->fixed_counters == 0 && info->gp_counters != 0) {
        wanted = 3;
    }
    for (const CoreEvent& e : state().events) {
        if (e.emTrigger == wanted) {
            return &e;
        }
    }
    return nullptr;
}

int DLL_Validate_EM_Trigger(const char* dir, const char* name, const char** name_out, uint32_t* sav_out,
                            const char* platform, unsigned int device) {
    if (loadDatabase(dir, platform) != 0) {
        return 0;
    }
    const CoreEvent* e = chooseTrigger(name, device);
    if (e == nullptr) {
        return 0;
    }
    // The returned name points into the database entry, so the caller must copy it to keep it and
    // must not free it.
    if (name_out != nullptr) {
        *name_out = e->name.c_str();
    }
    if (sav_out != nullptr) {
        *sav_out = static_cast<uint32_t>(e->sav);
    }
    return 1;
}

int DLL_Get_Default_Trigger(const char* dir, const char** name_out, uint32_t* sav_out, const char* platform,
                            unsigned int device) {
    return DLL_Validate_EM_Trigger(dir, nullptr, name_out, sav_out, platform, device);
}

int DLL_Add_P_State_Events(const char* dir, char*** list_out, uint32_t* count_out, const char* platform,
                           unsigned int /*device*/) {
    if (loadDatabase(dir, platform) != 0 || list_out == nullptr || count_out == nullptr) {
        return 0;
    }
    std::vector<const CoreEvent*> chosen;
    for (const CoreEvent& e : state().events) {
        // Default events are listed except those of trigger class 2.
        if (e.isDefault != 0 && e.emTrigger != 2) {
            chosen.push_back(&e);
        }
    }
    if (chosen.empty()) {
        return 0;
    }
    // The array and its strings are separate heap blocks and pass to the caller, who has to free
    // each string and then the array.
    char** list = static_cast<char**>(std::calloc(chosen.size(), sizeof(char*)));
    if (list == nullptr) {
        LOGIT_A(0x82000000, "%s:%d Calloc failed\n", __FILE__, __LINE__);
        return 0;
    }
    for (size_t i = 0; i < chosen.size(); ++i) {
        list[i] = ownedCopy(chosen[i]->name);
        if (list[i] == nullptr) {
            // All or nothing: the copies made so far are released, and the output arguments have
            // not been written yet.
            for (size_t k = 0; k < i; ++k) {
                std::free(list[k]);
            }
            std::free(list);
            return 0;
        }
    }
    // Only the first successful call fills the shared list. Later calls would otherwise append the
    // same names again.
    if (state().pstateEvtList.empty()) {
        for (const CoreEvent* e : chosen) {
            state().pstateEvtList.push_back(e->name);
        }
    }
    *list_out = list;
    *count_out = static_cast<uint32_t>(chosen.size());
    return 1;
}

DRV_EVENTS* common_Set_Multiplexing_Params(__dlsa_sampling_params* params, DRV_EVENTS* events, unsigned int count,
                                           void* /*reserved*/, const char* dir, const char* platform,
                                           unsigned int device) {
    // A returned record belongs to the caller. Null does not always mean failure: it is also the
    // answer when an event already in the list was marked as the trigger.
    if (params == nullptr) {
        return nullptr;
    }
    // A missing configuration is created with defaults and stays attached to the parameters, even
    // if no trigger is found afterwards.
    if (params->em_config == nullptr) {
        params->em_config = static_cast<KAP_EM_CONFIG*>(std::calloc(1, sizeof(KAP_EM_CONFIG)));
        if (params->em_config == nullptr) {
            userError("Unable to allocate memory --- kap_parser_Allocate_EMconfig.\n");
            return nullptr;
        }
        params->em_config->word0 = 1;
        params->em_config->word1 = 1;
        params->em_config->word2 = 2;
        params->em_config->time_slice = 50;
    }
    const char* trigger = nullptr;
    uint32_t sav = 0;
    // A configuration without a trigger name passes null, which selects the default trigger.
    if (DLL_Validate_EM_Trigger(dir, params->em_config->trigger, &trigger, &sav, platform, device) == 0) {
        if (params->time_based_counting == 0) {
            params->em_config->word2 = 0;
        }
        return nullptr;
    }
    for (unsigned int i = 0; events != nullptr && i < count; ++i) {
        // The comparison is exact, and completed events carry the database spelling. A match is
        // marked and given an interrupt in place of adding a second copy, and null tells the
        // caller that there is nothing to append.
        if (events[i].name != nullptr && std::strcmp(events[i].name, trigger) == 0) {
            events[i].named_trigger = 1;
            if (events[i].interrupt == 0) {
                events[i].interrupt = 1;
            }
            return nullptr;
        }
    }
    auto* record = static_cast<DRV_EVENTS*>(std::calloc(1, sizeof(DRV_EVENTS)));
    if (record == nullptr) {
        return nullptr;
    }
    // These are the "not given" markers that DLL_Populate_Drv_Event replaces with database values.
    // The zeroes from calloc would count as given for fields such as umask.
    record->library_word20 = -1;
    record->library_word24 = -1;
    record->event_select = -1;
    record->list_index = -1;
    record->umask = 0xFFFFFFFFu;
    record->counter_mask = 0xFFFFFFFFu;
    record->equal = 255;
    record->port = 0xFFFFFFFFu;
    record->msr_type = 4;
    record->msr_scope = 3;
    record->library_word394 = 0xFFFF;
    // The two copies must be separate, because completion frees and replaces the name.
    record->name = ownedCopy(trigger);
    record->event_string = ownedCopy(trigger);
    record->sample_after = static_cast<int32_t>(sav);
    record->named_trigger = 1;
    // Mode 1 counts user code only and mode 2 system code only. For other modes both fields stay
    // 0, so the database defaults apply.
    if (params->privilege_mode == 1) {
        record->user_mode = c_yes;
        record->os_mode = c_no;
    } else if (params->privilege_mode == 2) {
        record->user_mode = c_no;
        record->os_mode = c_yes;
    }
    // The event counts towards num_events only after it has been completed, so a failure needs no
    // correction there.
    if (record->name == nullptr || record->event_string == nullptr ||
        DLL_Populate_Drv_Event(params->output_mode, record, dir, nullptr, platform, device) != 0) {
        std::free(record->name);
        std::free(record->event_string);
        std::free(record);
        return nullptr;
    }
    ++params->num_events;
    return record;
}

// The record offsets used below count 512 characters as 2048 bytes.
static_assert(sizeof(wchar_t) == 4, "modifier records hold 4-byte wide characters");

unsigned int DLL_Get_Event_Modifier_List(const char* dir, const char* name, uint32_t* count_inout, void* records,
                                         const char* platform) {
    const uint32_t loaded = loadDatabase(dir, platform);
    if (loaded != 0) {
        return loaded;
    }
    const CoreEvent* e = findEvent(name);
    if (e == nullptr) {
        return kap::status::UnknownEvent;
    }
    if (count_inout == nullptr) {
        return kap::status::NullRecord;
    }
    // Ten modifiers are always offered: sa, UMASK and the eight switches. The three optional terms
    // must match the conditions at the end of the function. A count of 0 on entry asks for this
    // number only.
    const uint32_t needed = 10 + (e->precise != 0) + (e->latency != 0) + (e->gpMask != 0);
    if (*count_inout == 0) {
        *count_inout = needed;
        return 0;
    }
    if (records == nullptr) {
        return kap::status::NullRecord;
    }
    // The last field starts at 47120 and holds 512 characters of 4 bytes, so a record ends at
    // 49168.
    constexpr size_t c_size = 49168;
    auto* base = static_cast<uint8_t*>(records);
    uint32_t written = 0;
    auto put = [&](const wchar_t* modifier, bool number, uint64_t def, uint64_t min, uint64_t max,
                   const wchar_t* description) -> int {
        // A full buffer is no error. Further modifiers are skipped silently, and the count handed
        // back shows how many fit.
        if (written >= *count_inout) {
            return 0;
        }
        uint8_t* r = base + size_t{written} * c_size;
        std::memset(r, 0, c_size);
        int rc = wcscpy_safe(reinterpret_cast<wchar_t*>(r + 2048), 512, modifier);
        const uint32_t kind = number ? 1 : 0;
        std::memcpy(r + 4096, &kind, 4);
        if (number) {
            std::memcpy(r + 4104, &def, 8);
            std::memcpy(r + 4112, &min, 8);
            std::memcpy(r + 4120, &max, 8);
        } else {
            const uint32_t one = 1;
            std::memcpy(r + 4104, &one, 4);
            // The first error is kept and stops the later copies. The two value names lie 2048
            // bytes apart, at 4108 and 6156.
            rc = rc != 0 ? rc : wcscpy_safe(reinterpret_cast<wchar_t*>(r + 4108), 512, L"yes");
            rc = rc != 0 ? rc : wcscpy_safe(reinterpret_cast<wchar_t*>(r + 6156), 512, L"no");
        }
        rc = rc != 0 ? rc : wcscpy_safe(reinterpret_cast<wchar_t*>(r + 47120), 512, description);
        if (rc != 0) {
            LOGIT_A(0x82000000, "%s (%s, %d) value: 0x%x\n", "Operation failed with error code ", __FILE__, __LINE__,
                    static_cast<unsigned>(rc));
            return rc;
        }
        ++written;
        return 0;
    };
    const uint64_t sav = static_cast<uint64_t>(e->sav);
    // The lower limit is a percentage of the default sample-after value: 10 with 2000003 gives
    // 200000. Multiplying first keeps the precision. Without a limit the minimum is 2.
    const uint64_t minimum = e->savLowerLimit != 0 ? e->savLowerLimit * sav / 100 : 2;
    struct Choice {
        const wchar_t* name;
        const wchar_t* description;
    };
    static const Choice c_choices[] = {
        {L"USR", L"Specifies that events are counted only when the processor is operating at privilege levels 1,2 or "
                 L"3. This flag can be used in conjunction with the OS flag."},
        {L"OS", L"Specifies that events are counted only when the processor is operating at privilege level 0. This "
                L"flag can be used in conjunction with the USR flag."},
        {L"E", L"Enables edge detection of events."},
        {L"PC", L"Enables toggling PMi pins."},
        {L"INT", L"Enables APIC interrupt."},
        {L"EN", L"Enables performance monitoring counters."},
        {L"INV", L"Inverts the result of the counter-mask comparison when set, so that both greater than and less "
                 L"than comparisons can be made.."},
        {L"CMASK", L"Specifies a value for the counter mask."},
    };
    int rc = put(L"sa", true, sav, minimum, 0xFFFFFFFFull,
                 L"sample after value for the event, indicates the number of events after which a sample is "
                 L"collected.");
    rc = rc != 0 ? rc : put(L"UMASK", true, 0x500, 0, 0x800, L"Unit mask - event specific mask bits");
    for (const Choice& c : c_choices) {
        rc = rc != 0 ? rc : put(c.name, false, 0, 0, 0, c.description);
    }
    if (e->precise != 0) {
        rc = rc != 0 ? rc : put(L"PRECISE", false, 0, 0, 0, L"Enable the PEBS feature for the PEBSable event.");
    }
    if (e->latency != 0) {
        rc = rc != 0 ? rc : put(L"LATENCY", false, 0, 0, 0, L"Latency");
    }
    if (e->gpMask != 0) {
        rc = rc != 0 ? rc : put(L"LBR", true, 1, 1, 5, L"LBR filter option value");
    }
    *count_inout = written;
    return static_cast<unsigned int>(rc);
}

}  // extern "C"
