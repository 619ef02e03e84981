// Device event interpretation: turns the events asked for one sampling
// device into DRV_EVENTS records. The user's list is completed with the
// architecture's default events, the event-multiplexing trigger and the
// P-state events; every string is split, the collection-mode switches are
// applied, and the device's event library checks and fills each record.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "drv_interpret.h"
#include "kap_library_entries.h"
#include "kap_status.h"
#include "samputil.h"
#include "sysglue.h"

namespace {


// Builds the event records of one device through a single C entry point, using a list of work
// items between the names and the returned array. Names from the user's list, the defaults, the
// trigger and the P-state extras are gathered first, each name becomes a record that owns its
// strings, and later steps edit those records in place. Accepted records are handed over at the
// end, while the state object releases the rest on every return. The parameters are shared between
// calls: counts, error codes, replaced names and the LBR setting are written back to them, so one
// device's call sees what earlier ones left.
constexpr uint8_t c_no = 255;
// Size of one default-event slot as the library fills it. The slot starts with the name, of which
// at most 512 bytes are read, so slot i begins at byte i * 520.
constexpr size_t c_defaultSlot = 520;

// Origin of a record. Only User records have an entry in the caller's list to report back to, and
// they stand first in the work array, which the default-event marking relies on.
enum class Source { User, Default, Extra, Trigger };

// One record on its way to the result. It owns the record's strings until the final copy;
// userIndex points into the caller's list as it stands after default duplicates have been removed
// from it.
struct Work {
    DRV_EVENTS record;
    Source source;
    int32_t userIndex;  // -1 for events the user did not list
    bool keep = true;
};

void freeRecord(DRV_EVENTS& r) { DRV_EVENT_Free_Strings(&r); }

// Allocation trace lines of the interpretation's own memory.
constexpr unsigned int c_traceLevel = 0x12000000;

void traceAllocation(int line, size_t bytes) {
    LOGIT_A(c_traceLevel, "%s:%d Memory allocation: %zu bytes\n", __FILE__, line, bytes);
}

void traceReallocation(int line, size_t bytes) {
    LOGIT_A(c_traceLevel, "%s:%d Memory reallocation: %zu bytes\n", __FILE__, line, bytes);
}

// Frees the text and traces it.
void freeTraced(int line, void* text) {
    std::free(text);
    LOGIT_A(c_traceLevel, "%s:%d Memory freed\n", __FILE__, line);
}

// Copies into malloc memory because the text goes into C records and lists that are released with
// free. Gives null when memory runs out, which the caller has to test.
char* copyOf(const std::string& text) {
    char* copy = static_cast<char*>(std::malloc(text.size() + 1));
    if (copy != nullptr) {
        std::memcpy(copy, text.c_str(), text.size() + 1);
    }
    return copy;
}

bool nameIs(const DRV_EVENTS& r, const std::string& name) { return r.name != nullptr && name == r.name; }

// Interpretation state; every exit path frees what it holds (the work
// array, then the default entries) and takes a trigger it counted into the
// list's event count out again.
struct Interpretation {
    std::vector<Work> work;
    uint8_t* defaultEntries = nullptr;  // the library's default events, c_defaultSlot bytes each
    std::vector<std::string> defaults;
    std::vector<std::string> extras;
    uint32_t* triggerCounted = nullptr;
    ~Interpretation() {
        for (Work& w : work) {
            freeRecord(w.record);
        }
        // A reserved but empty array still holds memory, so capacity and not size decides.
        // Swapping with an empty vector releases it here, before the line that traces the release.
        if (work.capacity() != 0) {
            std::vector<Work>().swap(work);
            LOGIT_A(c_traceLevel, "%s:%d Memory freed\n", __FILE__, __LINE__);
        }
        if (defaultEntries != nullptr) {
            freeTraced(__LINE__, defaultEntries);
        }
        // The trigger is counted in the caller's num_events only while the interpretation runs. A
        // list of 3 events reads 4 in between and 3 again after any return, so repeated calls do
        // not add up.
        if (triggerCounted != nullptr && *triggerCounted > 0) {
            --*triggerCounted;
        }
    }
};

void memoryFailure(int line) {
    LOGIT_A(0x82000000, "%s:%d Calloc failed\n", __FILE__, line);
    LOGIT_A(0x82000000, "%s:%d Encountered null pointer\n", __FILE__, line);
}

// Output mode 1: the default-event table counts the devices of every name.
bool recordDefaults(__dlsa_sampling_params* p, const std::vector<std::string>& defaults, unsigned int ordinal) {
    for (const std::string& name : defaults) {
        bool found = false;
        for (uint32_t i = 0; i < p->num_default_events; ++i) {
            if (p->default_events[i].name != nullptr && name == p->default_events[i].name) {
                ++p->default_events[i].count;
                found = true;
            }
        }
        if (found) {
            continue;
        }
        // A name seen for the first time grows the table by one entry: with 2 entries present,
        // room for 3 is requested and index 2 is filled.
        const size_t bytes = (size_t{p->num_default_events} + 1) * sizeof(KAP_EVENT_ENTRY);
        auto* grown = static_cast<KAP_EVENT_ENTRY*>(std::realloc(p->default_events, bytes));
        if (grown == nullptr) {
            LOGIT_A(0x82000000, "%s:%d Realloc failed\n", __FILE__, __LINE__);
            return false;
        }
        traceReallocation(__LINE__, bytes);
        // The new address is stored before anything else can fail, since realloc has already given
        // up the old block. If the name copy then fails, num_default_events is unchanged and the
        // incomplete entry stays outside the counted range.
        p->default_events = grown;
        KAP_EVENT_ENTRY& e = grown[p->num_default_events];
        std::memset(&e, 0, sizeof e);
        e.name = copyOf(name);
        e.count = 1;
        e.core_ordinal = ordinal;
        if (e.name == nullptr) {
            return false;
        }
        ++p->num_default_events;
    }
    return true;
}

// Whether the name is one of the events the records hold: listed, default
// or added by the library (its multiplexing or P-state trigger).
bool namesRecord(const std::vector<Work>& work, const char* name) {
    // Rejected records do not count: a name whose record the library refused is treated as absent.
    return std::any_of(work.begin(), work.end(), [&](const Work& w) { return w.keep && nameIs(w.record, name); });
}

}  // namespace

extern "C" DRV_EVENTS* DRV_EVENT_Interpret_Event_String(unsigned int output_mode, const char* base_path, void* library,
                                                        __dlsa_sampling_params* p, const KAP_DEVICE_INFO* device,
                                                        unsigned int kind, unsigned int perf_events,
                                                        uint32_t* count_out, uint32_t* added_out,
                                                        unsigned int nmi_watchdog, const char* descriptor,
                                                        unsigned int platform_id, unsigned int no_topdown,
                                                        unsigned int core_ordinal) {
    uint32_t added = 0;
    // Both counts are zeroed first and written again only just before the successful return, so a
    // caller that gets null reads 0 in each.
    if (count_out != nullptr) *count_out = 0;
    if (added_out != nullptr) *added_out = 0;
    if (p == nullptr || library == nullptr) {
        return nullptr;
    }
    auto numWithOption = reinterpret_cast<decltype(&DLL_Get_Num_Events_With_Option)>(GKW_DLL_Sym(library, "DLL_Get_Num_Events_With_Option"));
    auto withOption = reinterpret_cast<decltype(&DLL_Get_Events_With_Option)>(GKW_DLL_Sym(library, "DLL_Get_Events_With_Option"));
    auto validate = reinterpret_cast<decltype(&DLL_Validate_EM_Trigger)>(GKW_DLL_Sym_No_Warning(library, "DLL_Validate_EM_Trigger"));
    auto pstate = reinterpret_cast<decltype(&DLL_Add_P_State_Events)>(GKW_DLL_Sym_No_Warning(library, "DLL_Add_P_State_Events"));
    auto populate = reinterpret_cast<decltype(&DLL_Populate_Drv_Event)>(GKW_DLL_Sym(library, "DLL_Populate_Drv_Event"));
    // Trigger validation and P-state support are required for kind 0 only. Their lookups are made
    // without a warning because a library used for another kind may lack them.
    if (numWithOption == nullptr || withOption == nullptr || populate == nullptr ||
        (kind == 0 && (validate == nullptr || pstate == nullptr))) {
        return nullptr;
    }
    Interpretation in;
    const bool combined = p->combined_list != 0;
    const bool driverless = p->driverless != 0;
    // Taken before the defaults and the trigger change num_events, because later steps need the
    // number of entries the caller really listed.
    const uint32_t listed = p->num_events;
    bool defaultsRead = false;
    // 2.-5. Default events.
    if (kind == 0 && (combined || p->num_events == 0)) {
        uint32_t count = 0;
        if (numWithOption(base_path, "DEFAULT", &count, descriptor) != 0 || count == 0) {
            std::printf("ERROR: No default events specified for this archiecture\n");
            return nullptr;
        }
        in.defaultEntries = static_cast<uint8_t*>(std::calloc(count, c_defaultSlot));
        if (in.defaultEntries == nullptr) {
            memoryFailure(__LINE__);
            return nullptr;
        }
        traceAllocation(__LINE__, size_t{count} * c_defaultSlot);
        uint32_t index = 0;
        const unsigned int rc = withOption(base_path, "DEFAULT", &index, in.defaultEntries, descriptor);
        if (rc != 0) {
            LOGIT_A(0x82000000, "%s (%s, %d) value: 0x%x\n", "Operation failed with error code ", __FILE__, __LINE__,
                    rc);
            return nullptr;
        }
        // The loop is bounded by the slots allocated as well as by the number reported, so a
        // larger report from the second library call cannot lead past the buffer.
        for (uint32_t i = 0; i < index && i < count; ++i) {
            const char* name = reinterpret_cast<const char*>(in.defaultEntries + size_t{i} * c_defaultSlot);
            const std::string text(name, strnlen(name, 512));
            // Exact match on the bare name, done before the defaults are recorded or counted, so a
            // skipped event shows up in neither the table nor the added count.
            if (driverless && no_topdown == 0 && text == "TOPDOWN.SLOTS") {
                continue;
            }
            in.defaults.push_back(text);
        }
        defaultsRead = true;
        if (output_mode == 1 && !recordDefaults(p, in.defaults, core_ordinal)) {
            return nullptr;
        }
        // An empty list takes over the number of defaults; in a combined run with listed events,
        // num_events goes on counting the user's entries.
        if (p->num_events == 0) {
            p->num_events = static_cast<uint32_t>(in.defaults.size());
        }
        added = static_cast<uint32_t>(in.defaults.size());
    }
    // 6. Trigger.
    const char* trigger = nullptr;
    uint32_t triggerSav = 0;
    if (kind == 0) {
        const char* named = p->em_config != nullptr ? p->em_config->trigger : nullptr;
        if (nmi_watchdog != 0 && named != nullptr) {
            char* copy = copyOf(named);
            char* replaced = drv_event_Replace_Clock_Cycle_Event(copy);
            // An event that needs no replacement comes back as the same pointer. The comparison
            // therefore decides the verdict and the frees: one block when equal, two when a new
            // string was made.
            const bool changed = replaced != copy;
            std::free(replaced);
            if (changed) {
                std::free(copy);
                std::printf("ERROR: The trigger event can't be used when NMI Watchdog is enabled.\n");
                return nullptr;
            }
        }
        int valid = 0;
        // The library is asked only when some mode needs a trigger. Otherwise valid stays 0 and
        // trigger stays null, and the refusal branch below does nothing because em_config is null.
        if (p->em_config != nullptr || p->event_based_counting != 0 || p->time_based_counting != 0 ||
            p->p_state != 0) {
            valid = validate(base_path, named, &trigger, &triggerSav, descriptor, core_ordinal);
        }
        if (valid == 0) {
            // A library that names a trigger of its own while refusing the
            // named one cannot multiplex on triggers: time-based multiplexing
            // takes over, and the trigger it named is still counted.
            if (p->time_based_counting == 0 && p->em_config != nullptr) {
                // Named but refused, with no trigger offered in its place, ends the call. Without
                // a name, the switch to time-based multiplexing is only logged.
                if (named != nullptr && trigger == nullptr) {
                    std::printf("ERROR: %s is not a valid event multiplexing trigger\n", named);
                    return nullptr;
                }
                if (named != nullptr) {
                    std::printf("Warning: Trigger based Event Multiplexing is not supported on this architecture\n");
                }
                LOGIT_A(0x11000000, "Using time based event multiplexing\n");
                p->em_config->word2 = 0;
            }
        }
        // Tests the pointer and not valid, so a trigger the library supplied while refusing the
        // named one is counted too. The address kept in the state object lets its destructor take
        // the count back.
        if (trigger != nullptr) {
            ++p->num_events;
            in.triggerCounted = &p->num_events;
            ++added;
        }
    }
    // 7. P-state events.
    if (kind == 0 && p->p_state != 0) {
        LOGIT_A(0x11000000, "Starting p-state configuration for trigger based counting\n");
        if (p->p_state_trigger == nullptr) {
            char** names = nullptr;
            uint32_t count = 0;
            // This entry point reports failure with 0, the opposite of the default-event calls
            // above, where 0 means success.
            if (pstate(base_path, &names, &count, descriptor, core_ordinal) == 0) {
                LOGIT_A(0x82000000, "%s (%s, %d)\n", "Condition check failed", __FILE__, __LINE__);
                return nullptr;
            }
            // Each name is copied into the string list and its own block freed at once; the array
            // that held the pointers is freed after the loop.
            for (uint32_t i = 0; i < count; ++i) {
                in.extras.push_back(names[i]);
                freeTraced(__LINE__, names[i]);
            }
            freeTraced(__LINE__, names);
        }
    }
    // 8. Combined lists drop user events that are default events.
    uint32_t userCount = p->events != nullptr ? std::min(listed, p->num_events) : 0;
    if (kind == 0 && combined) {
        // Removal closes the gap, so i advances only past entries that stay. With A, B, C and B a
        // default, one entry moves, C lands at index 1 and is tested next, and userCount drops to
        // 2.
        for (uint32_t i = 0; i < userCount;) {
            const char* name = p->events[i].name;
            bool isDefault = false;
            for (const std::string& d : in.defaults) isDefault = isDefault || (name != nullptr && d == name);
            if (!isDefault) {
                ++i;
                continue;
            }
            freeTraced(__LINE__, p->events[i].name);
            std::memmove(&p->events[i], &p->events[i + 1], (userCount - i - 1) * sizeof(KAP_EVENT_ENTRY));
            // Clears the vacated last slot, which would otherwise hold a second pointer to the
            // name that just moved down, or the freed pointer if the last entry was the one
            // removed.
            std::memset(&p->events[userCount - 1], 0, sizeof(KAP_EVENT_ENTRY));
            --userCount;
            --p->num_events;
        }
    }
    // 9. Records in order: the user's events, then the default events.
    std::vector<std::pair<std::string, int32_t>> strings;
    if (kind != 0 || combined || !defaultsRead) {
        for (uint32_t i = 0; i < userCount; ++i) {
            // The index stored is the entry's place in the list, not in strings, so skipping a
            // nameless entry does not shift the records behind it.
            if (p->events[i].name != nullptr) strings.emplace_back(p->events[i].name, static_cast<int32_t>(i));
        }
    }
    if (kind == 0 && defaultsRead) {
        for (const std::string& d : in.defaults) strings.emplace_back(d, -1);
    }
    // Reserves for every record that can follow: the strings, the extras, which can only shrink
    // from here, and one added trigger. Four strings and two extras give room for 7, so later
    // additions do not reallocate.
    in.work.reserve(strings.size() + in.extras.size() + 1);
    traceAllocation(__LINE__, in.work.capacity() * sizeof(Work));
    for (auto& item : strings) {
        Work w{};
        DRV_EVENT_Set_Defaults(&w.record);
        w.source = item.second >= 0 ? Source::User : Source::Default;
        w.userIndex = item.second;
        w.record.list_index = item.second;
        std::string text = item.first;
        if (nmi_watchdog != 0) {
            char* copy = copyOf(text);
            char* replaced = drv_event_Replace_Clock_Cycle_Event(copy);
            if (replaced != copy) {
                std::printf("WARNING: NMI Watchdog is enabled while the driver runs in NMI mode. Therefore, "
                            "CPU_CLK_UNHALTED event will use a general purpose counter.\n");
                text = replaced;
                // The caller's list gets the replaced name too, so that the entry and its record
                // go on naming the same event.
                if (w.source == Source::User && p->events[item.second].name != nullptr) {
                    freeTraced(__LINE__, p->events[item.second].name);
                    p->events[item.second].name = copyOf(text);
                }
                std::free(replaced);
            }
            std::free(copy);
        }
        // The record joins the work array before it is split. If the split fails halfway, the
        // strings it has already stored are released with the array.
        in.work.push_back(w);
        if (DRV_EVENT_Split_Event_String(output_mode, &in.work.back().record, text.c_str(), perf_events,
                                         platform_id) != 0) {
            return nullptr;
        }
    }
    // 10. Per event after the split.
    bool triggerNamed = false;
    for (Work& w : in.work) {
        DRV_EVENTS& r = w.record;
        // One event with its own LBR request switches off capture for all. The flag lives in the
        // shared parameters, so it stays off for later calls with them.
        if (r.lbr != 0) {
            p->all_lbr = 0;
        }
        if (p->privilege_mode == 1 || p->privilege_mode == 2) {
            // Any nonzero value counts as a modifier, including c_no for a mode the event
            // excludes, so the switch cannot be combined with either form.
            if (r.user_mode != 0 || r.os_mode != 0) {
                std::printf("ERROR: OS and USER commandline switches are not allowed with similar event modifiers\n");
                return nullptr;
            }
            (p->privilege_mode == 2 ? r.os_mode : r.user_mode) = 1;
        }
        if (trigger != nullptr && nameIs(r, trigger)) {
            triggerNamed = true;
            // The trigger was counted as added when it was found, but a listed or default event
            // already provides it. Three defaults plus a trigger give 4, and this brings it back
            // to 3 when the trigger is one of them.
            if (added > 0) --added;
            // -1 stands for no sample-after value given; a value set with the event itself wins
            // over the library's.
            if (r.sample_after == -1) r.sample_after = static_cast<int32_t>(triggerSav);
            r.named_trigger = 1;
            if (r.interrupt == c_no) {
                r.interrupt = 1;
                LOGIT_A(0x11000000, "Reset interrupt bit on named trigger\n");
            }
        }
        // Has to follow the trigger step: named_trigger exempts the trigger, which goes on
        // sampling, while other events without the sample modifier are reduced to plain counts.
        if (p->event_based_counting != 0 && r.named_trigger == 0 && r.sample == 0) {
            if (r.sample_after != -1) {
                std::printf("Warning: \"sa\" modifier not allowed in EBC mode, discarding value for %s.\n",
                            r.event_string != nullptr ? r.event_string : r.name);
            }
            r.sample_after = -1;
            r.interrupt = 0;
        }
        // Erases extras that need no record of their own. A record with the same name is turned
        // into the P-state form, overriding the settings made above, and an extra equal to the
        // trigger is left to the trigger's record. After an erase, k already stands on the next
        // extra.
        for (size_t k = 0; k < in.extras.size();) {
            if (nameIs(r, in.extras[k])) {
                r.named_trigger = 0;
                r.sample_after = 0;
                r.interrupt = c_no;
            } else if (trigger == nullptr || in.extras[k] != trigger) {
                ++k;
                continue;
            }
            in.extras.erase(in.extras.begin() + static_cast<long>(k));
        }
        if (kind == 0 && r.retire_latency != 0) {
            p->num_retire_latency_events = num_retire_latency_events;
        }
    }
    // 11. Every event captures LBRs unless one asked for them.
    if (p->all_lbr != 0) {
        for (Work& w : in.work) w.record.lbr = 1;
    }
    // 12., 13. P-state extras, then the added trigger.
    auto addNamed = [&](const std::string& name, Source source) {
        Work w{};
        DRV_EVENT_Set_Defaults(&w.record);
        w.source = source;
        w.userIndex = -1;
        w.record.name = copyOf(name);
        w.record.event_string = copyOf(name);
        // Appended even when a copy failed, so that the string that did succeed is released with
        // the array; the result tells the caller to stop.
        in.work.push_back(w);
        return w.record.name != nullptr && w.record.event_string != nullptr;
    };
    for (const std::string& extra : in.extras) {
        if (!addNamed(extra, Source::Extra)) {
            memoryFailure(__LINE__);
            return nullptr;
        }
        DRV_EVENTS& r = in.work.back().record;
        r.sample_after = 0;
        r.interrupt = c_no;
        ++added;
    }
    // No increase of added here: the trigger was counted when found, and only a record that
    // already bore its name took that back.
    if (trigger != nullptr && !triggerNamed) {
        if (!addNamed(trigger, Source::Trigger)) {
            memoryFailure(__LINE__);
            return nullptr;
        }
        DRV_EVENTS& r = in.work.back().record;
        r.sample_after = static_cast<int32_t>(triggerSav);
        r.named_trigger = 1;
        if (p->privilege_mode == 1) {
            r.user_mode = 1;
            r.os_mode = c_no;
        } else if (p->privilege_mode == 2) {
            r.os_mode = 1;
            r.user_mode = c_no;
        }
    }
    // 14. The library completes every record.
    const uint32_t userRecords = static_cast<uint32_t>(std::count_if(
        in.work.begin(), in.work.end(), [](const Work& w) { return w.source == Source::User; }));
    for (size_t i = 0; i < in.work.size(); ++i) {
        Work& w = in.work[i];
        DRV_EVENTS& r = w.record;
        KAP_EVENT_ENTRY* entry = w.source == Source::User ? &p->events[w.userIndex] : nullptr;
        // Searches within the full event string, so an event that carries modifiers is caught as
        // well. It is dropped from the result without failing the call.
        if (driverless && no_topdown == 0 && r.event_string != nullptr &&
            std::strstr(r.event_string, "TOPDOWN.SLOTS") != nullptr) {
            w.keep = false;
            if (entry != nullptr) entry->error_code = kap::status::EventNotSupported;
            continue;
        }
        unsigned int rc = populate(output_mode, &r, base_path, nullptr, descriptor, core_ordinal);
        if (rc == 0 && output_mode == 1 && r.msr_type == 1 && device != nullptr && device->kind == 7) {
            r.populated = 0;
            rc = kap::status::EventNeedsFeature;
        }
        if (rc == 0 && r.populated == 0) {
            r.populated = 1;
        }
        // A refused event only loses its place in the result; the loop goes on, and the call can
        // succeed with a count of 0.
        w.keep = rc == 0;
        if (rc != 0) {
            // The first specific error stays. EventNotSupported may be replaced, so another
            // device's call can put a more telling code in its place.
            if (entry != nullptr && (entry->error_code == 0 || entry->error_code == kap::status::EventNotSupported)) {
                entry->error_code = rc;
            }
            continue;
        }
        if (kind != 0 && r.multiplexing_group != 0) {
            std::printf("Warning: %s is an UNCORE event. Discarding mg modifier as it is not supported.\n", r.name);
            r.multiplexing_group = 0;
        }
        // In a combined run the mark covers everything behind the user's records, extras and
        // trigger included. Defaults that stand in for an empty list are marked in output mode 1
        // only.
        if ((combined && i >= userRecords) || (defaultsRead && output_mode == 1)) {
            r.default_event = 1;
        }
        if (entry != nullptr) {
            entry->found = 1;
            r.group_id = entry->group_id;
            // All ones, in 64 or 32 bits, means no core assigned yet. The first device to accept
            // the event sets its ordinal, and later ones leave it alone.
            if (entry->core_ordinal == ~uint64_t{0} || entry->core_ordinal == 0xFFFFFFFFu) {
                entry->core_ordinal = core_ordinal;
            }
            ++entry->count;
        }
    }
    // A trigger that is none of the run's events would leave the run without
    // P-state samples; it is judged once the library has added its events.
    if (kind == 0 && p->p_state != 0 && p->p_state_trigger != nullptr && !namesRecord(in.work, p->p_state_trigger)) {
        std::printf("ERROR: The p-state trigger %s is not one of the collection's events\n", p->p_state_trigger);
        return nullptr;
    }
    // 15. The result: the accepted records (the trigger leaves the count on the
    // way out, the work array and the default entries are freed).
    const size_t slots = in.work.size() + (p->em_config == nullptr ? 1 : 0);
    auto* result = static_cast<DRV_EVENTS*>(std::calloc(slots == 0 ? 1 : slots, sizeof(DRV_EVENTS)));
    if (result == nullptr) {
        memoryFailure(__LINE__);
        return nullptr;
    }
    traceAllocation(__LINE__, (slots == 0 ? 1 : slots) * sizeof(DRV_EVENTS));
    uint32_t kept = 0;
    for (Work& w : in.work) {
        if (w.keep) {
            // The copy hands the string pointers to the result. Zeroing the source is essential,
            // since the destructor would otherwise free strings that the caller now owns.
            result[kept++] = w.record;
            std::memset(&w.record, 0, sizeof w.record);
        }
    }
    if (count_out != nullptr) *count_out = kept;
    if (added_out != nullptr) *added_out = added;
    return result;
}
