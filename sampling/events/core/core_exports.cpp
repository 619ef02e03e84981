// Settings, counts, database queries and clean-up of a core event library:
// the entry points the collector calls before and after event programming.
#include <algorithm>
#include <cstring>
#include <vector>

#include "core_state.h"
#include "evdb_queries.h"
#include "kap_library_entries.h"
#include "kap_status.h"
#include "samputil.h"

using namespace perf4;

namespace {
// Pairs the loader with the name lookup so the shared evdb queries below can work on this
// library's own event type. They receive the pair as their first argument and have no other access
// to the database.
constexpr evdb::Database<CoreEvent> c_database{loadDatabase, findEvent};
}

extern "C" {

// Holds the caller's pointer, not a copy of the settings. Other parts of the library read it
// directly and test it for null first, because it is null until settings are handed over and again
// after DLL_Clean_Up_Globals.
__dlsa_sampling_params* sp_local = nullptr;
void* si_local = nullptr;
void* ri_local = nullptr;
uint64_t operation_global_status[2] = {0x38E, 0};

unsigned int DLL_Get_Dispatch_ID(void) { return c_dispatchId; }

void DLL_Set_Callback_Table(const callback_table* table) { lent().ct = table; }

// Returns the address of the global rather than its value, so the caller can later read or replace
// the pointer without another call.
__dlsa_sampling_params** DLL_Set_Sampling_Params(__dlsa_sampling_params* params) {
    sp_local = params;
    return &sp_local;
}

// The node is stored twice: in the lent state for this library's code, and through
// DRV_CONFIG_Set_Node for code that asks the shared helper. Both must be set together or the two
// would disagree.
void DLL_Set_Drv_Config(DRV_CONFIG node) {
    lent().drvCfg = node;
    DRV_CONFIG_Set_Node(node);
}

void** DLL_Set_System_Info(void* records) {
    si_local = records;
    return &si_local;
}

void DLL_Set_PMU_Status(uint64_t mask) { lent().counterAvailMask = mask; }

unsigned int DLL_Get_PMU_Status_Reg(void) { return 0x392; }

DRV_SETUP_INFO** DLL_Set_Drv_Setup_Info(DRV_SETUP_INFO* info) {
    lent().setup = info;
    return &lent().setup;
}

// Points the lent state at one device's records inside the caller's arrays, so those arrays must
// stay alive while the library uses them. The device index isn't checked against their length. An
// absent array leaves the earlier pointer in place.
void DLL_Set_Drv_Feature_Info(DRV_FEATURE_INFO_NODE_S* features, unsigned int device) {
    if (features == nullptr) {
        return;
    }
    lent().setup = &features->setup;
    if (features->perf_capab != nullptr) {
        lent().perfCapab = &features->perf_capab[device];
    }
    if (features->cpuid != nullptr) {
        lent().cpuid = &features->cpuid[device];
    }
}

// All four outputs are required, and nothing is written if one is null. The small-core mask 0x77
// sets bits 0 to 2 and 4 to 6 and leaves bit 3 clear, so the mask can't be rebuilt from the
// counter count. The reduced answer is 3 counters with mask 0x7.
unsigned int DLL_Get_Num_Counters(uint32_t* fixed, uint32_t* fixed_mask, uint32_t* gp, uint32_t* limit,
                                  unsigned int reduced) {
    if (fixed == nullptr || fixed_mask == nullptr || gp == nullptr || limit == nullptr) {
        return kap::status::NullOutput;
    }
    *fixed = reduced != 0 ? 3 : c_fixedCounters;
    *fixed_mask = reduced != 0 ? 0x7 : c_smallCore ? 0x77 : 0xF;
    *gp = c_gpCounters;
    *limit = 256;
    return 0;
}

unsigned int DLL_Get_Num_Events_Per_Group(uint32_t* out) {
    if (out == nullptr) {
        return kap::status::NullOutput;
    }
    *out = 14;
    return 0;
}

// Reports one more than the device's event count, so 5 events give 6. A null device gives 0.
unsigned int DLL_Get_Num_Events(const KAP_DEVICE_INFO* device, const char* /*dir*/, const char* /*platform*/) {
    return device != nullptr ? device->event_count + 1 : 0;
}

unsigned int DLL_Get_Max_Perf_Metrics_Num(void) { return c_smallCore ? 0 : 8; }

// Loads the database before looking at the output pointer, so a load failure is reported first.
// The first event in database order whose counter number equals the index supplies the name. The
// buffer must hold 1,024 bytes, since that size is passed to the copy.
unsigned int DLL_Get_Fixed_Counter_Name(const char* dir, unsigned int index, char* name_out, const char* platform) {
    const uint32_t loaded = loadDatabase(dir, platform);
    if (loaded != 0) {
        return loaded;
    }
    if (name_out == nullptr) {
        return kap::status::NullRecord;
    }
    for (const CoreEvent& e : state().events) {
        if (e.fixedMask != 0 && fixedCounterNumber(e) == static_cast<int>(index)) {
            return static_cast<unsigned int>(strcpy_safe(name_out, 1024, e.name.c_str()));
        }
    }
    return kap::status::UnknownEvent;
}

unsigned int DLL_Event_Exists(const char* dir, const char* name, const char* platform) {
    return evdb::eventExists(c_database, dir, name, platform);
}

// Either output may be null if the caller doesn't want it. The file name is not copied: it points
// into the event record, so it must not be used after DLL_Cleanup has dropped the database.
unsigned int DLL_Get_Help_Info(const char* dir, const char* name, const char** file_out, uint32_t* id_out,
                               const char* platform) {
    const CoreEvent* e = nullptr;
    const uint32_t found = evdb::findLoaded(c_database, dir, name, platform, &e);
    if (found != 0) {
        return found;
    }
    if (file_out != nullptr) {
        *file_out = e->helpFile.c_str();
    }
    if (id_out != nullptr) {
        *id_out = e->helpId;
    }
    return 0;
}

// An unknown event is reported before a null output. The stored value is narrowed to 32 bits.
unsigned int DLL_Get_Sample_After_Value(const char* dir, const char* name, uint32_t* out, const char* platform) {
    const CoreEvent* e = nullptr;
    const uint32_t found = evdb::findLoaded(c_database, dir, name, platform, &e);
    if (found != 0) {
        return found;
    }
    if (out == nullptr) {
        return kap::status::NullRecord;
    }
    *out = static_cast<uint32_t>(e->sav);
    return 0;
}

unsigned int DLL_Get_Str_Tag_Value(const char* dir, const char* name, const char* tag, const char** out,
                                   const char* platform) {
    return evdb::descriptionTag(c_database, dir, name, tag, out, platform, [] { return true; });
}

// The option words are matched exactly, including case. ALL is the size of the whole event list,
// including offcore events that DLL_Get_Events_With_Option may leave out, so it is an upper bound
// for that call.
unsigned int DLL_Get_Num_Events_With_Option(const char* dir, const char* option, uint32_t* out, const char* platform) {
    if (out == nullptr) {
        return kap::status::NullRecord;
    }
    const uint32_t loaded = loadDatabase(dir, platform);
    if (loaded != 0) {
        return loaded;
    }
    const State& s = state();
    if (option == nullptr) {
        return kap::status::UnknownOptionWord;
    }
    if (std::strcmp(option, "ALL") == 0) {
        *out = static_cast<uint32_t>(s.events.size());
    } else if (std::strcmp(option, "DEFAULT") == 0) {
        *out = s.defaultEvents;
    } else if (std::strcmp(option, "CALIBRATION") == 0) {
        *out = s.calibEvents;
    } else if (std::strcmp(option, "FIXED") == 0) {
        *out = 0;
    } else {
        return kap::status::UnknownOptionWord;
    }
    return 0;
}

// A 520-byte slot of DLL_Get_Events_With_Option.
struct EventSlot {
    char name[512];
    uint32_t fixed;
    // Filled only for the DEFAULT option, where it is the sort key; for the other options the
    // caller's bytes stay as they were.
    uint32_t fixedMask;
};
// The caller allocates the slots by size alone, so a changed field would shift every slot after
// the first.
static_assert(sizeof(EventSlot) == 520, "event slots are 520 bytes");

// Appends to the caller's array, starting at the slot number in index_inout and raising it by one
// for each event written. No capacity is passed, so the caller must provide enough slots
// beforehand.
unsigned int DLL_Get_Events_With_Option(const char* dir, const char* option, uint32_t* index_inout, void* slots,
                                        const char* platform) {
    const uint32_t loaded = loadDatabase(dir, platform);
    if (loaded != 0) {
        return loaded;
    }
    if (index_inout == nullptr || slots == nullptr || option == nullptr) {
        return kap::status::NullRecord;
    }
    const bool all = std::strcmp(option, "ALL") == 0;
    const bool calibration = std::strcmp(option, "CALIBRATION") == 0;
    const bool defaults = std::strcmp(option, "DEFAULT") == 0;
    if (!all && !calibration && !defaults) {
        userOut("DLL_Get_Events_With_Option: invalid string\n");
        return kap::status::UnknownOptionWord;
    }
    auto* out = static_cast<EventSlot*>(slots);
    const uint32_t first = *index_inout;
    for (const CoreEvent& e : state().events) {
        // The offcore check applies to ALL only. Calibration and default events are taken by their
        // own marks, even when the matrix is inaccessible.
        const bool take = all ? !(e.offcore != 0 && setupBit(DRV_SETUP_MATRIX_INACCESSIBLE))
                          : calibration ? e.calibration != 0
                                        : e.isDefault != 0;
        if (!take) {
            continue;
        }
        EventSlot& slot = out[*index_inout];
        const int rc = strcpy_safe(slot.name, sizeof slot.name, e.name.c_str());
        if (rc != 0) {
            LOGIT_A(0x82000000, "%s (%s, %d) value: 0x%x\n", "Operation failed with error code ", __FILE__, __LINE__,
                    static_cast<unsigned>(rc));
            // The index has not been raised for this slot, so it still counts just the slots that
            // were completed.
            return static_cast<unsigned int>(rc);
        }
        slot.fixed = e.fixedMask != 0 ? 1 : 0;
        if (defaults) {
            slot.fixedMask = e.fixedMask;
        }
        ++*index_inout;
    }
    if (defaults) {
        // Sorts only the slots added by this call and leaves earlier ones alone. Masks 4, 0, 1
        // come out as 0, 1, 4, and events with equal masks keep their database order.
        std::stable_sort(out + first, out + *index_inout,
                         [](const EventSlot& a, const EventSlot& b) { return a.fixedMask < b.fixedMask; });
    }
    return 0;
}

// There is no status to return, so the output stays untouched when loading fails, the name is
// unknown or the event has no fixed counter. Callers should preset it to a value they can
// recognise.
void common_Get_Fixed_Counter_Index(const char* dir, uint32_t* index_out, const char* name, const char* platform) {
    if (loadDatabase(dir, platform) != 0 || index_out == nullptr) {
        return;
    }
    const CoreEvent* e = findEvent(name);
    if (e != nullptr && e->fixedMask != 0) {
        *index_out = static_cast<uint32_t>(fixedCounterNumber(*e));
    }
}

unsigned int common_Show_Matrix_Event_List(void) { return 0; }

void DLL_Get_Uncore_Topology(void) {}

unsigned int DLL_Print_Uncore_Topology(void) { return 0; }

// Ends one collection's event lists and forgets the settings pointer, while the loaded events and
// the lent pointers remain until DLL_Cleanup.
void DLL_Clean_Up_Globals(unsigned int count) {
    State& s = state();
    sp_local = nullptr;
    s.fileNames.clear();
    s.versions.clear();
    s.pstateEvtList.clear();
    if (count < s.eventList.size()) {
        s.eventList.resize(count);
    }
    s.eventList.clear();
    s.eventList.shrink_to_fit();
    s.localEvents.clear();
    s.localEvents.shrink_to_fit();
    s.addedFixedEvents.clear();
}

// Returns the shared state to its starting values after dropping the database, which invalidates
// event pointers and strings handed out earlier. A new field that must not carry over to the next
// use needs a reset here.
void DLL_Cleanup(void) {
    dropDatabase();
    State& s = state();
    s.lbr.reset();
    s.overflowFactor = 1.0;
    s.emMode = -1;
    s.pebsHwAvailable = 1;
    s.offcoreMask = c_initialOffcoreMask;
    s.countingMode = 0;
    s.lbrFilterValue = 0;
    s.lbrFilterSetup = false;
    s.implicitLbrMode = false;
    s.preciseEvtInCollection = 0;
    s.evtDescIndex = 0;
    s.triggerDescIndex = 0;
    s.numGpEvents = 0;
    s.numFixedEvents = 0;
    s.pmuName.clear();
    s.iptConfig = nullptr;
    // Replaces the contents, not the object, so an address returned by DLL_Set_Drv_Setup_Info
    // stays valid and now reads null.
    lent() = Lent{};
    si_local = nullptr;
    ri_local = nullptr;
}

}  // extern "C"
