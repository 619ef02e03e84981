// Settings, counts, queries, event completion, listings and clean-up of the
// uncore CMS event library.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "cms_state.h"
#include "evdb_listing.h"
#include "evdb_queries.h"
#include "kap_library_entries.h"
#include "kap_status.h"
#include "process_owned.h"
#include "samputil.h"

using namespace cms;

namespace {
// Pairs the loader with the by-name lookup so that the shared evdb helpers can work on this
// library's events. Exports that walk state().events themselves call loadDatabase directly
// instead.
constexpr evdb::Database<UncoreEvent> c_database{loadDatabase, findEvent};
}

extern "C" {

DRV_SETUP_INFO* drv_setup_info_local = nullptr;

unsigned int DLL_Get_Dispatch_ID(void) { return 100; }

// Only the pointer is kept, so the table must stay alive until DLL_Cleanup clears it.
void DLL_Set_Callback_Table(const callback_table* table) { lent().ct = table; }

// The caller gets the address of the library's own slot and can swap the parameters later without
// another call. The other exports read the slot afresh and accept null in it.
__dlsa_sampling_params** DLL_Set_Sampling_Params(__dlsa_sampling_params* params) {
    lent().params = params;
    return &lent().params;
}

void DLL_Set_Drv_Config(DRV_CONFIG node) {
    lent().drvCfg = node;
    DRV_CONFIG_Set_Node(node);
}

DRV_SETUP_INFO** DLL_Set_Drv_Setup_Info(DRV_SETUP_INFO* info) {
    drv_setup_info_local = info;
    return &drv_setup_info_local;
}

void DLL_Set_Drv_Feature_Info(DRV_FEATURE_INFO_NODE_S* /*features*/, unsigned int /*device*/) {}

// All four outputs are required and are checked before the first write. With no platform row
// selected, the counter counts and the mask come out as zero.
unsigned int DLL_Get_Num_Counters(uint32_t* fixed, uint32_t* fixed_mask, uint32_t* gp, uint32_t* limit,
                                  unsigned int /*reduced*/) {
    if (fixed == nullptr || fixed_mask == nullptr || gp == nullptr || limit == nullptr) {
        return kap::status::NullOutput;
    }
    const CommonConfigRow* row = state().common;
    // Shifting a 32-bit value by 32 or more is undefined, hence the separate all-ones case for the
    // mask below. Three fixed counters would give (1 << 3) - 1 = 7, and none gives 0.
    const uint32_t f = row != nullptr ? row->fixedCounters : 0;
    *fixed = f;
    *fixed_mask = f >= 32 ? 0xFFFFFFFFu : (1u << f) - 1;
    *gp = countersPerBox() + extraCounters();
    *limit = 256;
    return 0;
}

unsigned int DLL_Get_Num_Events_Per_Group(uint32_t* out) {
    if (out == nullptr) {
        return kap::status::NullOutput;
    }
    const CommonConfigRow* row = state().common;
    // A zero in the row must not wipe out the product. A row with 90 units, 0 boxes and 4 counters
    // yields 90 * 1 * 4 = 360, and with no row at all the result is 1.
    auto atLeastOne = [](uint32_t v) { return v == 0 ? 1u : v; };
    const uint32_t units = row != nullptr ? row->units : 0;
    const uint32_t boxes = row != nullptr ? row->boxes : 0;
    const uint32_t counters = row != nullptr ? row->fixedCounters + row->countersPerBox + row->extraCounters : 0;
    *out = atLeastOne(units) * atLeastOne(boxes) * atLeastOne(counters);
    return 0;
}

unsigned int DLL_Get_Num_Events(const KAP_DEVICE_INFO* device, const char* /*dir*/, const char* /*platform*/) {
    if (device == nullptr) {
        return 0;
    }
    // Once the driver is open the device's own unit count is used, which
    // DLL_Configure_Uncore_Topology may have lowered to what the scan found. Otherwise the
    // platform row supplies the units.
    if (lent().params != nullptr && lent().params->driver_opened != 0) {
        return device->event_count * device->unit_count;
    }
    // An instance count of zero counts as one: 10 events on a 70-unit row then give 10 * 70 * 1 =
    // 700.
    const uint32_t instances = device->instance_count == 0 ? 1 : device->instance_count;
    return device->event_count * unitsOf() * instances;
}

unsigned int DLL_Get_Max_Perf_Metrics_Num(void) { return 0; }

unsigned int DLL_Event_Exists(const char* dir, const char* name, const char* platform) {
    return evdb::eventExists(c_database, dir, name, platform);
}

unsigned int DLL_Get_Help_Info(const char* dir, const char* name, const char** file_out, uint32_t* id_out,
                               const char* platform) {
    const UncoreEvent* e = nullptr;
    const uint32_t found = evdb::findLoaded(c_database, dir, name, platform, &e);
    if (found != 0) {
        return found;
    }
    // The event's own help file wins, then the platform row's, then an empty string. The pointer
    // is not a copy: it can point into the event's string, so it must not be used after that event
    // is gone.
    if (file_out != nullptr) {
        *file_out = !e->helpFile.empty() ? e->helpFile.c_str()
                    : state().common != nullptr ? state().common->helpFile
                                                : "";
    }
    if (id_out != nullptr) {
        *id_out = 0;
    }
    return 0;
}

unsigned int DLL_Get_Str_Tag_Value(const char* dir, const char* name, const char* tag, const char** out,
                                   const char* platform) {
    // The lambda lets the helper ask whether the selected platform row has descriptions enabled,
    // answered from the state at the moment of asking.
    return evdb::descriptionTag(c_database, dir, name, tag, out, platform, [] { return enabled(F_DESCRIPTION); });
}

// Only the exact option "ALL" selects events; another option or null succeeds with a count of
// zero. The count is the number of slots DLL_Get_Events_With_Option fills for the same option.
unsigned int DLL_Get_Num_Events_With_Option(const char* dir, const char* option, uint32_t* out, const char* platform) {
    if (out == nullptr) {
        return kap::status::NullRecord;
    }
    const uint32_t loaded = loadDatabase(dir, platform);
    if (loaded != 0) {
        return loaded;
    }
    *out = option != nullptr && std::strcmp(option, "ALL") == 0 ? static_cast<uint32_t>(state().events.size()) : 0;
    return 0;
}

unsigned int DLL_Get_Events_With_Option(const char* dir, const char* option, uint32_t* index_inout, void* slots,
                                        const char* platform) {
    // Loading comes before the argument check, so a load error takes precedence over NullRecord.
    const uint32_t loaded = loadDatabase(dir, platform);
    if (loaded != 0) {
        return loaded;
    }
    if (index_inout == nullptr || slots == nullptr || option == nullptr) {
        return kap::status::NullRecord;
    }
    if (std::strcmp(option, "ALL") != 0) {
        return 0;
    }
    auto* base = static_cast<uint8_t*>(slots);
    for (const UncoreEvent& e : state().events) {
        // Slots are 520 bytes each and filling continues at the caller's index, so index 3 starts
        // at byte 1560. The caller must provide room for its index plus all loaded events.
        // Widening to size_t keeps the product from wrapping at 32 bits on 64-bit builds.
        char* slot = reinterpret_cast<char*>(base + size_t{*index_inout} * 520);
        std::memset(slot, 0, 520);
        const int rc = strcpy_safe(slot, 512, e.name.c_str());
        // On failure the index still counts only the slots completed before this one.
        if (rc != 0) {
            return static_cast<unsigned int>(rc);
        }
        ++*index_inout;
    }
    return 0;
}

unsigned int DLL_Populate_Drv_Event(unsigned int /*reserved*/, DRV_EVENTS* ev, const char* dir, void* /*reserved*/,
                                    const char* platform, unsigned int /*device*/) {
    // Every load failure is reported as EventNotSupported here; the loader's own code is not
    // passed on.
    if (ev == nullptr || loadDatabase(dir, platform) != 0) {
        return kap::status::EventNotSupported;
    }
    const __dlsa_sampling_params* p = lent().params;
    const bool driverless = p != nullptr && p->driverless != 0;
    UncoreEvent* e = findEvent(ev->name);
    // Without a driver, an event whose name is unknown can still be identified by its register
    // address, provided the platform row enables both a code field and the MSR index. The first
    // event with that address wins.
    if (e == nullptr && driverless && (enabled(F_CODE_BYTE) || enabled(F_CODE_WORD)) && enabled(F_MSR_INDEX)) {
        for (UncoreEvent& candidate : state().events) {
            if (candidate.msrIndex == ev->msr_address) {
                e = &candidate;
                break;
            }
        }
    }
    if (e == nullptr) {
        return kap::status::EventNotSupported;
    }
    // Experimental events need an explicit opt-in, so missing parameters count as a refusal.
    if (e->experimental != 0 && (p == nullptr || p->experimental == 0)) {
        return kap::status::ExperimentalEvent;
    }
    if (enabled(F_CODE_WORD) || enabled(F_CODE_BYTE)) {
        ev->event_select = static_cast<int32_t>(e->code);
    }
    // All ones marks a umask the caller left open. An explicit 0 is therefore kept, unlike edge,
    // threshold and umask_ext below, where 0 means open and takes the event's value.
    if (enabled(F_UMASK) && ev->umask == 0xFFFFFFFFu) {
        ev->umask = e->umask;
    }
    if (enabled(F_INVERT)) {
        ev->invert = e->invert;
    }
    if (enabled(F_EDGE) && ev->edge == 0) {
        ev->edge = e->edge;
    }
    if (enabled(F_THRESHOLD) && ev->threshold == 0) {
        ev->threshold = e->threshold;
    }
    ev->enable = 1;
    if (enabled(F_MSR_INDEX)) {
        ev->msr_address = e->msrIndex;
    }
    if (enabled(F_SCOPE)) {
        ev->msr_scope = e->scope;
    }
    if (enabled(F_COUNTER_TYPE) && e->counterType != 0) {
        ev->msr_type = e->counterType;
    }
    if (enabled(F_UMASK_EXT) && ev->umask_ext == 0) {
        ev->umask_ext = e->umaskExt;
    }
    // The names differ, for instance, after a match by register address. The copy is made before
    // the old name is freed, so running out of memory leaves ev->name intact. The old name must be
    // null or come from malloc, and the new one is malloc memory too.
    if (std::strcmp(ev->name != nullptr ? ev->name : "", e->name.c_str()) != 0) {
        char* copy = static_cast<char*>(std::malloc(e->name.size() + 1));
        if (copy == nullptr) {
            return kap::status::OutOfMemory;
        }
        std::memcpy(copy, e->name.c_str(), e->name.size() + 1);
        std::free(ev->name);
        ev->name = copy;
    }
    // Stores the address of the library's own event object, which is meaningful only while that
    // object stays loaded.
    ev->populated = reinterpret_cast<uint64_t>(e);
    return 0;
}

unsigned int DLL_Show_Event_List(const char* dir, unsigned int all, unsigned int /*device*/, const char* platform) {
    const uint32_t loaded = loadDatabase(dir, platform);
    if (loaded != 0) {
        return loaded;
    }
    const __dlsa_sampling_params* p = lent().params;
    // Requests for precise or latency events get an empty list and success.
    if (p != nullptr && (p->precise_events != 0 || p->latency_events != 0)) {
        return 0;
    }
    const bool experimental = p != nullptr && p->experimental != 0;
    for (const UncoreEvent& e : state().events) {
        // Status bit 0 marks deprecated events, which are shown only when all is set. That flag
        // does not reveal experimental events; those depend on the sampling parameters.
        if (((e.status & 1u) == 0 || all != 0) && (e.experimental == 0 || experimental)) {
            std::printf("%s\n", e.name.c_str());
        }
    }
    std::fflush(stdout);
    return 0;
}

unsigned int DLL_Show_Event_Plus_Description(const char* dir, const char* name, unsigned int /*device*/,
                                             const char* platform) {
    const uint32_t loaded = loadDatabase(dir, platform);
    if (loaded != 0) {
        return loaded;
    }
    if (state().events.empty()) {
        std::fflush(stdout);
        return kap::status::EventNotSupported;
    }
    const bool experimental = lent().params != nullptr && lent().params->experimental != 0;
    bool printed = false;
    for (const UncoreEvent& e : state().events) {
        // A null name selects every event, still subject to the experimental opt-in.
        if ((name != nullptr && e.name != name) || (e.experimental != 0 && !experimental)) {
            continue;
        }
        printed = true;
        std::printf("%s\n", e.name.c_str());
        std::string status;
        if (e.experimental != 0) status += "experimental,";
        if ((e.status & 1u) != 0) status += "deprecated,";
        if ((e.status & 2u) != 0) status += "template";
        // Only the first two labels carry a comma, so one may be left at the end:
        // "experimental,deprecated," loses its last character, while a text ending in "template"
        // stays as it is.
        if (!status.empty() && status.back() == ',') status.pop_back();
        if (!status.empty()) {
            std::printf("\tEVENT_STATUS=%s\n", status.c_str());
        }
        evdb::printDescription(e.description);
    }
    return evdb::endDescriptions(printed, name);
}

unsigned int DLL_Show_Event_DB_Version(const char* dir, unsigned int /*device*/, const char* platform) {
    // Set ahead of the load so that loadDatabase already runs with it on. It stays on after this
    // call until DLL_Cleanup.
    state().versionListing = true;
    const uint32_t loaded = loadDatabase(dir, platform);
    if (loaded != 0) {
        return loaded;
    }
    evdb::printVersions(state().fileNames, state().versions);
    return 0;
}

// This and the stubs below report success without touching their arguments.
unsigned int DLL_Get_Events_for_Atype(const char*, __dlsa_sampling_params*, uint32_t*, const KAP_DEVICE_INFO*) {
    return 0;
}
unsigned int DLL_Show_Atype_Events(const char*, const __dlsa_sampling_params*, const KAP_DEVICE_INFO*) { return 0; }
unsigned int DLL_Build_Topology_Programming(KAP_TOPO_RECORD*) { return 0; }
unsigned int DLL_Populate_Platform_Topology(const KAP_TOPO_RECORD*, void*, uint32_t*) { return 0; }
unsigned int DLL_Print_Uncore_Topology(void) { return 0; }
unsigned int DLL_Configure_PMT_Topology(void*, KAP_DEVICE_INFO*) { return 0; }
unsigned int DLL_Set_PMT_Topology_Info_For_Scan(void*, KAP_DEVICE_INFO*) { return 0; }
unsigned int DLL_Set_Uncore_Discovery_Config_Info(void) { return 0; }
unsigned int DLL_Configure_Uncore_Discovery_Tables(void) { return 0; }
unsigned int DLL_Get_Number_Of_Dies(void) { return 1; }

// Resets the parameters and listing data only; the loaded events and the device pointer are left
// to DLL_Cleanup.
void DLL_Clean_Up_Globals(unsigned int /*count*/) {
    State& s = state();
    lent().params = nullptr;
    s.fileNames.clear();
    s.versions.clear();
    s.eventList.clear();
    s.eventRegisters.clear();
}

// The database goes first, then the remaining settings and borrowed pointers. With the device
// cleared, DLL_Set_Uncore_Topology_Info_For_Scan claims nothing until a platform is initialized
// again.
void DLL_Cleanup(void) {
    dropDatabase();
    dropBuiltinEvents();
    State& s = state();
    s.versionListing = false;
    s.indexOffset = 0;
    s.pmuName.clear();
    s.device = nullptr;
    lent().ct = nullptr;
    lent().drvCfg = nullptr;
    drv_setup_info_local = nullptr;
}

}  // extern "C"

namespace cms {

// Built on first use, so callers do not depend on the initialization order of globals in other
// source files.
State& state() {
    static process_end::LibraryStatic<State> s_state;
    return *s_state;
}

Lent& lent() {
    static Lent s_lent;
    return s_lent;
}

}  // namespace cms
