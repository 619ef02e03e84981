// Event programming per device: analysis types, event interpretation,
// descriptor tables, sample-record tables, processor trace, event control
// blocks, validation and the final option patch, each through the device's
// event library looked up by name.
#include "kap_programming.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "drv_config.h"
#include "drv_interpret.h"
#include "kap_library_entries.h"
#include "kap_print.h"
#include "kap_session.h"
#include "kap_status.h"
#include "qd5_util.h"
#include "samputil.h"
#include "shared_kit.h"
#include "shared_kit_platform.h"
#include "sysglue.h"

// Turns the sampling options into programmed events, device by device, through entry points looked
// up in each device's event library. kap_Create_Device_Drv_Events comes first: it fills the event
// records and counts that the later steps read, and settles whether uncore events need their own
// stream. kap_Create_Device_ECBs then builds the event control blocks and group counts, and adds
// to the descriptor tables set up by kap_Allocate_Descriptor. kap_Validate_Run and
// kap_Patch_Options adjust the resulting configuration. The globals here and the driver
// configuration node carry state between these calls.
EVENT_DESC_NODE_S** desc = nullptr;
uint32_t num_event_descriptors = 0;
// Allocated and freed together with desc, and filled by the DLL_Set_Up_Registers calls, which get
// its address.
uint32_t* trigger_desc_list = nullptr;
uint32_t num_trigger_desc = 0;
// Set once an uncore event is left without the intread modifier. kap_Initialize_QD5_Data then
// counts uncore events apart from core events.
uint8_t add_uncore_stream = 0;
uint8_t replace_cycle_event = 0;
// When nonzero, only core devices are interpreted and programmed; the loops over devices pass over
// the other kinds.
uint32_t fallback_pmon_ver = 0;
// Selects the mode given to DLL_Set_Up_Registers for core devices: 15 when set, 14 when zero.
uint32_t is_kap_drv = 1;
// Largest group count met among the uncore devices. It carries over between calls until
// kap_Reset_Programming_State clears it.
uint32_t kap_num_groups = 0;
DRV_SETUP_INFO* kap_drv_setup_info = nullptr;

namespace {

const GKW_HANDLE c_badHandle = reinterpret_cast<GKW_HANDLE>(~uintptr_t{0});

GKW_HANDLE handleOf(const KAP_DEVICE_INFO& d) { return reinterpret_cast<GKW_HANDLE>(d.library_handle); }
// Two values mean there is no library: zero, and all bits set, which is what a failed open gives
// and what a device is marked with after its library is closed early.
bool validHandle(const KAP_DEVICE_INFO& d) { return d.library_handle != 0 && handleOf(d) != c_badHandle; }
bool uncoreKind(uint32_t kind) { return kind == KAP_DEVICE_UNCORE || kind == KAP_DEVICE_PMT; }

// Architectural LBRs on the core type: the low six bits of its perf
// capabilities all set and its CPUID record reporting LBRs.
bool archLbrCapable(unsigned int coreOrdinal) {
    // The tables are indexed by the position among core devices, not by the device index. If one
    // of them is absent the answer is no.
    if (drv_feature_info == nullptr || drv_feature_info->cpuid == nullptr || drv_feature_info->perf_capab == nullptr) {
        return false;
    }
    return (drv_feature_info->perf_capab[coreOrdinal].value & 0x3Fu) == 0x3Fu &&
           drv_feature_info->cpuid[coreOrdinal].words[KAP_CPUID_LBRS] != 0;
}

template <typename F>
F sym(GKW_HANDLE handle, const char* name) {
    return reinterpret_cast<F>(GKW_DLL_Sym(handle, name));
}

// A library_name of "abc" gives "libabc.so"; a null name gives "lib.so".
std::string libraryPath(const KAP_DEVICE_INFO& d) {
    return std::string("lib") + (d.library_name != nullptr ? d.library_name : "") + ".so";
}

bool hasIntread(const DRV_EVENTS& e) { return e.interrupt_read != 0; }

// Interrupt-read events of one uncore device: all or none keep the modifier.
void applyIntreadRule(KAP_DEVICE_INFO& d, bool featureIntr) {
    auto* unc = static_cast<DEV_UNC_CONFIG*>(d.unc_config);
    if (unc == nullptr) {
        return;
    }
    DRV_CONFIG node = DRV_CONFIG_Get_Node();
    bool kept = false;
    for (uint32_t i = 0; i < d.event_count; ++i) {
        DRV_EVENTS& e = d.events[i];
        // An intread event after index 0 counts only while the run is unbroken, since an earlier
        // event without the modifier has already decided for the whole device.
        if (hasIntread(e) && featureIntr && (i == 0 || kept)) {
            kept = true;
            unc->interrupt_read = 1;
            if (node != nullptr) node->interrupt_read_mode = 1;
            continue;
        }
        // Said for a later intread event after one without it, and for an
        // event that ends the intread run of the events before it.
        const bool dropping = (hasIntread(e) && featureIntr) || kept;
        e.interrupt_read = 0;
        // Reached for each event that does not keep the modifier, plain events included, so a
        // single one is enough to ask for the separate uncore stream.
        add_uncore_stream = 1;
        if (kept) {
            // Earlier events were accepted before this one was seen, so their modifiers have to be
            // taken back here.
            for (uint32_t k = 0; k < i; ++k) d.events[k].interrupt_read = 0;
            kept = false;
            unc->interrupt_read = 0;
            if (node != nullptr) node->interrupt_read_mode = 0;
        }
        if (dropping) {
            std::printf("WARNING: Discarding intread modifier, combination of intread and timer based uncore "
                        "collection is not allowed.\n");
        }
    }
}

using InterpretKinds = std::vector<int>;

}  // namespace

extern "C" {

// Asks the library of the first device either to show the events of the analysis types or to
// resolve the requested ones. When resolving, the library marks the groups it knows in found;
// unmarked groups are reported, and the call fails if none is left. The library is opened and
// closed here, independently of the device's library_handle.
unsigned int kap_Get_Atype_Events(KAP_DEVICE_INFO* devices, unsigned int count, __dlsa_sampling_params* params,
                                  unsigned int show) {
    if (params == nullptr) {
        return kap::status::InvalidArgument;
    }
    // One element more than there are groups, so the library gets a usable array even when no
    // group was requested.
    std::vector<uint32_t> found(params->num_atype_groups + 1, 0);
    char directory[KAP_PATH_MAX] = {};
    strcpy_safe(directory, sizeof directory, params->atypes_dir != nullptr ? params->atypes_dir : "");
    // If the first device is of another kind, or there is no device, no library is asked. When
    // resolving, found then stays zero and the call ends with InvalidOption.
    if (count > 0 && devices != nullptr &&
        (devices[0].kind == KAP_DEVICE_CORE || uncoreKind(devices[0].kind))) {
        KAP_DEVICE_INFO& d = devices[0];
        GKW_HANDLE handle = GKW_DLL_Open(libraryPath(d).c_str(), 0);
        if (handle == c_badHandle) {
            LOGIT_A(0x81000000, "kap_Get_Atype_Events: for device %d, unable to open library %s!\n", 0,
                    d.library_name != nullptr ? d.library_name : "");
            return kap::status::PlatformUnknown;
        }
        const char* function = show != 0 ? "DLL_Show_Atype_Events" : "DLL_Get_Events_for_Atype";
        void* entry = GKW_DLL_Sym(handle, function);
        unsigned int rc = 0;
        if (entry == nullptr) {
            LOGIT_A(0x81000000, "kap_Get_Atype_Events: for device %d library %s, unable to find %s function\n", 0,
                    d.library_name != nullptr ? d.library_name : "", function);
            GKW_DLL_Close(handle);
            return kap::status::EntryPointMissing;
        }
        if (show != 0) {
            rc = reinterpret_cast<unsigned int (*)(const char*, const __dlsa_sampling_params*, const KAP_DEVICE_INFO*)>(
                entry)(directory, params, &d);
        } else {
            rc = reinterpret_cast<unsigned int (*)(const char*, __dlsa_sampling_params*, uint32_t*,
                                                   const KAP_DEVICE_INFO*)>(entry)(directory, params, found.data(), &d);
        }
        GKW_DLL_Close(handle);
        // A file that could not be opened is not returned as an error at this point. When
        // resolving, the check below judges by the marks in found instead.
        if (rc != 0 && rc != kap::status::FileNotOpened) {
            return rc;
        }
    }
    if (show == 0) {
        uint32_t valid = 0;
        for (uint32_t g = 0; g < params->num_atype_groups; ++g) {
            if (found[g] == 0) {
                std::printf("Discarding atype %s, not valid\n",
                            params->atype_groups != nullptr && params->atype_groups[g] != nullptr
                                ? params->atype_groups[g]
                                : "");
            } else {
                ++valid;
            }
        }
        if (valid == 0) {
            std::printf("No valid atypes specified, Aborting...\n");
            return kap::status::InvalidOption;
        }
    }
    return 0;
}

// Interprets the event string for each usable device, then repairs and numbers the result: events
// that were not found are reported, core devices get events if only other devices had some, each
// record gets its index, and the default trigger is marked. Callers must have opened the device
// libraries beforehand.
unsigned int kap_Create_Device_Drv_Events(KAP_DEVICE_INFO* devices, __dlsa_sampling_params* params,
                                          unsigned int count, const char* base_path) {
    if (devices == nullptr || params == nullptr) {
        return kap::status::InvalidArgument;
    }
    // Kept apart because params->num_events is changed during this call; the original number is
    // needed for the bounds checks and is put back after the core-only pass.
    const uint32_t listed = params->num_events;
    DRV_CONFIG node = DRV_CONFIG_Get_Node();
    const unsigned int perfEvents = node != nullptr && (node->flags & DRV_CONFIG_FLAG_PERF_EVENTS) != 0 ? 1 : 0;
    const bool featureIntr = SHARED_KIT_Is_Drv_Feature_Available("feature.sampling.uncore_intr") != 0;
    // Counts the listed events still waiting for a device. With 3 listed and 2 taken by the core
    // device it drops to 1, and once it reaches 0 the remaining uncore devices are skipped. It is
    // signed because it can fall below zero.
    int64_t running = listed;
    unsigned int coreOrdinal = 0;
    int previousKind = -1;
    const unsigned int platform0 = count > 0 ? devices[0].platform_id : 0;
    for (unsigned int d = 0; d < count; ++d) {
        KAP_DEVICE_INFO& dev = devices[d];
        const bool core = dev.kind == KAP_DEVICE_CORE;
        const unsigned int ordinal = coreOrdinal;
        // Advances before any of the skips below, so a skipped core device still uses up its
        // ordinal and the later ones keep their place in tables indexed by core type.
        if (core) ++coreOrdinal;
        if (fallback_pmon_ver != 0 && !core) continue;
        if (!validHandle(dev)) {
            LOGIT_A(0x41000000, "kap_Create_Device_Drv_Events: Device %d is not accessible in the current driver scope.\n",
                    static_cast<int>(d));
            continue;
        }
        int kind = 0;
        if (core) {
            kind = 0;
        } else if (uncoreKind(dev.kind)) {
            // Applies to plain uncore devices only; PMT devices are still interpreted when no
            // listed event is left.
            if (dev.kind == KAP_DEVICE_UNCORE && running <= 0) {
                dev.event_count = 0;
                continue;
            }
            // A device without units is dropped only when the driver is open, because only then is
            // the check on unit_count applied, and not in presilicon runs.
            if (params->driver_opened != 0 && dev.unit_count == 0 && params->presilicon == 0) {
                dev.event_count = 0;
                LOGIT_A(0x21000000, "kap_Create_Device_Drv_Events: for device %d, there is no unit for the device\n",
                        static_cast<int>(d));
                continue;
            }
            kind = 1;
        } else if (dev.kind == KAP_DEVICE_DROPPED) {
            dev.event_count = 0;
            dev.events = nullptr;
            continue;
        } else {
            if (previousKind < 0) {
                std::fputs("Invalid event type!\n", stderr);
                return kap::status::EventNotSupported;
            }
            // A device of any other kind is interpreted like the device before it, which is why
            // such a device cannot be the first one.
            kind = previousKind;
        }
        previousKind = kind;
        LOGIT_A(0x11000000, "Architecture specific dll opened\n");
        auto setTable = reinterpret_cast<decltype(&DLL_Set_Callback_Table)>(GKW_DLL_Sym(handleOf(dev), "DLL_Set_Callback_Table"));
        if (setTable == nullptr) {
            GKW_DLL_Close(handleOf(dev));
            // Marks the closed handle as invalid, so that validHandle keeps later steps from
            // looking up symbols in it.
            dev.library_handle = ~uint64_t{0};
            LOGIT_A(0x81000000, "Callback table uninitialized\n");
            return kap::status::EntryPointMissing;
        }
        // The library gets the callback table before it is asked to interpret anything, and a
        // library that cannot take the table fails the whole call.
        setTable(QD5_UTIL_Get_Callback_Table());
        LOGIT_A(0x11000000, "Callback table initialized\n");
        // With nothing listed, a count left behind by an earlier device's interpretation must not
        // look like a user list to the next device.
        if (listed == 0 && params->num_events != 0) {
            params->num_events = 0;
        }
        uint32_t events = 0;
        uint32_t added = 0;
        DRV_EVENTS* records = DRV_EVENT_Interpret_Event_String(
            params->output_mode, base_path, handleOf(dev), params, nullptr, static_cast<unsigned int>(kind), perfEvents,
            &events, &added, replace_cycle_event, dev.descriptor, platform0, 0, ordinal);
        if (records == nullptr) {
            continue;
        }
        dev.events = records;
        dev.event_count = events;
        LOGIT_A(0x11000000, "Event String interpreted\n");
        if (auto* unc = static_cast<DEV_UNC_CONFIG*>(dev.unc_config)) unc->interrupt_read = 0;
        // Events the interpreter added join the count first, so that the decrements below for the
        // same records balance out.
        running += added;
        for (uint32_t i = 0; i < events; ++i) {
            const DRV_EVENTS& e = records[i];
            // A default event is matched by name to its entry. If that entry's count is above 1
            // the event does not lower the running count, so further devices still get their turn.
            if (e.default_event != 0) {
                bool shared = false;
                for (uint32_t k = 0; k < params->num_default_events; ++k) {
                    const KAP_EVENT_ENTRY& entry = params->default_events[k];
                    if (entry.name != nullptr && e.name != nullptr && std::strcmp(entry.name, e.name) == 0) {
                        shared = entry.count > 1;
                    }
                }
                if (!shared) --running;
            } else if (e.list_index < 0 || static_cast<uint32_t>(e.list_index) >= listed ||
                       params->events[e.list_index].count <= 1) {
                --running;
            }
        }
        if (uncoreKind(dev.kind)) {
            applyIntreadRule(dev, featureIntr);
        }
    }
    if (listed > 0) {
        // An event that was never judged (the list was refused before, with
        // its own message) has no error to report.
        for (uint32_t i = 0; i < params->num_events && params->events != nullptr; ++i) {
            // Nothing is reported when analysis types were given, even for events that were not
            // found.
            if (params->events[i].found == 0 && params->events[i].error_code != 0 && params->num_atype_groups == 0) {
                KAP_Print_Error(params->output_mode, stderr, params->events[i].error_code, params->events[i].name);
            }
        }
    }
    bool anyEvents = false;
    bool coreEvents = false;
    for (unsigned int d = 0; d < count; ++d) {
        anyEvents = anyEvents || devices[d].event_count > 0;
        coreEvents = coreEvents || (devices[d].kind == KAP_DEVICE_CORE && devices[d].event_count > 0);
    }
    // Events exist, but none on a core device, so the core devices are interpreted once more, this
    // time without the user's list.
    if (anyEvents && !coreEvents) {
        unsigned int ordinal = 0;
        for (unsigned int d = 0; d < count; ++d) {
            KAP_DEVICE_INFO& dev = devices[d];
            if (dev.kind != KAP_DEVICE_CORE) continue;
            // Set to zero before each call, because the previous interpretation may have changed
            // it. Both ways out of this block put the listed number back.
            params->num_events = 0;
            uint32_t events = 0;
            uint32_t added = 0;
            DRV_EVENTS* records = validHandle(dev)
                                      ? DRV_EVENT_Interpret_Event_String(params->output_mode, base_path, handleOf(dev),
                                                                         params, nullptr, 0, perfEvents, &events,
                                                                         &added, replace_cycle_event, dev.descriptor,
                                                                         platform0, 0, ordinal)
                                      : nullptr;
            ++ordinal;
            // Also taken for a core device with an invalid handle: in this pass each core device
            // must yield records, or the whole call fails.
            if (records == nullptr) {
                dev.event_count = 0;
                params->num_events = listed;
                return kap::status::InvalidOption;
            }
            dev.events = records;
            dev.event_count = events;
        }
        params->num_events = listed;
    }
    for (unsigned int d = 0; d < count; ++d) {
        for (uint32_t i = 0; i < devices[d].event_count; ++i) {
            DRV_EVENTS& e = devices[d].events[i];
            // Records with index -1 or -2 have no place in the user's list and get the next free
            // number. With num_requested_events at 3, two such records become 3 and 4 and the
            // counter ends at 5. The others keep their list index.
            if (e.list_index == -1 || e.list_index == -2) {
                e.library_word20 = static_cast<int32_t>(params->num_requested_events++);
            } else {
                e.library_word20 = e.list_index;
            }
        }
    }
    // The search for the default trigger is left out when the first device has exactly as many
    // events as were listed.
    if (count > 0 && listed != devices[0].event_count && validHandle(devices[0])) {
        auto trigger = reinterpret_cast<decltype(&DLL_Get_Default_Trigger)>(
            GKW_DLL_Sym(handleOf(devices[0]), "DLL_Get_Default_Trigger"));
        if (trigger == nullptr) {
            return kap::status::InvalidArgument;
        }
        const char* name = nullptr;
        uint32_t word = 0;
        // A library that names no default trigger is accepted, and the events simply stay
        // unmarked.
        if (trigger(base_path, &name, &word, devices[0].descriptor, 0) != 1 || name == nullptr) {
            return 0;
        }
        const size_t length = std::strlen(name);
        for (uint32_t i = 0; i < devices[0].event_count; ++i) {
            DRV_EVENTS& e = devices[0].events[i];
            // Only the length of the default name is compared, so an event whose text continues
            // after that name matches as well. The first match is marked and ends the search.
            if (e.name != nullptr && std::strncmp(e.name, name, length) == 0) {
                e.named_trigger = 1;
                return 0;
            }
        }
        LOGIT_A(0x41000000, "Default trigger is not in the event list specified but assuming another trigger is "
                            "specified.\n");
    }
    return 0;
}

// Releases earlier tables before building new ones, so pointers from a previous call become
// invalid. Both tables exist afterwards, or neither does and null is returned.
EVENT_DESC_NODE_S** kap_Allocate_Descriptor(unsigned int count) {
    kap_Free_Descriptors();
    // The extra zeroed element gives a real allocation even for a count of 0.
    desc = static_cast<EVENT_DESC_NODE_S**>(std::calloc(count + 1, sizeof(EVENT_DESC_NODE_S*)));
    if (desc == nullptr) {
        LOGIT_A(0x81000000, "Unable to allocate event description table\n");
        std::fputs("Unable to allocate event description table\n", stderr);
        return nullptr;
    }
    trigger_desc_list = static_cast<uint32_t*>(std::calloc(count + 1, sizeof(uint32_t)));
    if (trigger_desc_list == nullptr) {
        LOGIT_A(0x82000000, "%s:%d Calloc failed\n", __FILE__, __LINE__);
        LOGIT_A(0x82000000, "%s:%d Encountered null pointer\n", __FILE__, __LINE__);
        std::free(desc);
        desc = nullptr;
        return nullptr;
    }
    return desc;
}

// Clears the settings that one collection leaves for the next. The descriptor tables are not
// touched; kap_Free_Descriptors releases those.
void kap_Reset_Programming_State(void) {
    add_uncore_stream = 0;
    replace_cycle_event = 0;
    fallback_pmon_ver = 0;
    kap_num_groups = 0;
    num_retire_latency_events = 0;
}

void kap_Free_Descriptors(void) {
    // The nodes are freed by num_event_descriptors, so that count must match the filled part of
    // desc. It is zeroed below together with the pointers, which makes a repeated call harmless.
    for (uint32_t i = 0; desc != nullptr && i < num_event_descriptors; ++i) std::free(desc[i]);
    std::free(desc);
    desc = nullptr;
    num_event_descriptors = 0;
    std::free(trigger_desc_list);
    trigger_desc_list = nullptr;
    num_trigger_desc = 0;
}

// Adds up the event numbers the libraries report and passes the totals on. It has to run after the
// event records are created, because both event_count and add_uncore_stream are decided there.
void kap_Initialize_QD5_Data(KAP_DEVICE_INFO* devices, unsigned int count, __dlsa_sampling_params* params,
                             const char* base_path) {
    uint32_t core = 0;
    uint32_t uncore = 0;
    for (unsigned int d = 0; devices != nullptr && d < count; ++d) {
        KAP_DEVICE_INFO& dev = devices[d];
        if (dev.event_count == 0 || !validHandle(dev)) continue;
        auto numEvents = reinterpret_cast<decltype(&DLL_Get_Num_Events)>(
            GKW_DLL_Sym(handleOf(dev), "DLL_Get_Num_Events"));
        // Without this entry point the totals would be incomplete, so nothing is initialized at
        // all.
        if (numEvents == nullptr) return;
        const uint32_t n = numEvents(&dev, base_path, dev.descriptor);
        (uncoreKind(dev.kind) && add_uncore_stream != 0 ? uncore : core) += n;
    }
    QD5_UTIL_Initialize_QD5_Data(params != nullptr ? params->output_mode : 0, core, uncore, add_uncore_stream);
}

// Hands the processor-trace configuration to the library of each core device, opening it by name
// for just this call. The first library that cannot be opened or lacks the entry point ends the
// loop with an error; with no core device the result is 0.
unsigned int kap_Set_IPT_Config(KAP_DEVICE_INFO* devices, unsigned int count, KAP_IPT_CONFIG* configuration,
                                const KAP_IPT_CAPS* capabilities, uint64_t* control) {
    unsigned int result = 0;
    for (unsigned int d = 0; devices != nullptr && d < count; ++d) {
        KAP_DEVICE_INFO& dev = devices[d];
        if (dev.kind != KAP_DEVICE_CORE) continue;
        GKW_HANDLE handle = GKW_DLL_Open(libraryPath(dev).c_str(), 0);
        if (handle == c_badHandle) {
            LOGIT_A(0x81000000, "kap_Set_IPT_Config: for device %d, unable to open library %s!\n",
                    static_cast<int>(d), dev.library_name != nullptr ? dev.library_name : "");
            return kap::status::LibraryNotLoaded;
        }
        auto set = reinterpret_cast<decltype(&DLL_Set_IPT_Config)>(
            GKW_DLL_Sym(handle, "DLL_Set_IPT_Config"));
        if (set == nullptr) {
            LOGIT_A(0x81000000, "kap_Set_IPT_Config: for device %d library %s, unable to find DLL_Set_IPT_Config function\n",
                    static_cast<int>(d), dev.library_name != nullptr ? dev.library_name : "");
            GKW_DLL_Close(handle);
            return kap::status::EntryPointMissing;
        }
        result = set(configuration, capabilities, control);
        GKW_DLL_Close(handle);
    }
    return result;
}

// Builds the control blocks of each device that has events, with LBR set up before the registers
// on core devices. Afterwards the libraries clean up their globals and the uncore group count is
// stored for the driver. It relies on the event records and their numbering being complete.
unsigned int kap_Create_Device_ECBs(KAP_DEVICE_INFO* devices, __dlsa_sampling_params* params, unsigned int count,
                                    const char* base_path, const void** lbr_lists, unsigned int dry_run) {
    num_event_descriptors = 0;
    num_trigger_desc = 0;
    // One table serves all devices of a call. Being static it keeps its contents between calls, so
    // it is cleared each time before use.
    static KAP_GROUP_TABLE s_groups;
    std::memset(&s_groups, 0, sizeof s_groups);
    DRV_CONFIG node = DRV_CONFIG_Get_Node();
    unsigned int coreOrdinal = 0;
    for (unsigned int d = 0; devices != nullptr && params != nullptr && d < count; ++d) {
        KAP_DEVICE_INFO& dev = devices[d];
        const bool core = dev.kind == KAP_DEVICE_CORE;
        const unsigned int ordinal = coreOrdinal;
        if (core) ++coreOrdinal;
        // A device without events must be skipped here, because the next statement reads its first
        // event record.
        if (dev.event_count == 0 || (fallback_pmon_ver != 0 && !core) || !validHandle(dev)) continue;
        dev.first_event_index = static_cast<uint32_t>(dev.events[0].library_word20);
        unsigned int mode = 0;
        if (uncoreKind(dev.kind)) {
            if (auto* unc = static_cast<DEV_UNC_CONFIG*>(dev.unc_config)) unc->event_count = dev.event_count;
            mode = 1;
        } else if (core) {
            if (auto* cfg = static_cast<DEV_CONFIG*>(dev.dev_config)) cfg->event_count = dev.event_count;
            mode = is_kap_drv != 0 ? 15 : 14;
        } else {
            continue;
        }
        LOGIT_A(0x11000000, "call GKW_DLL_SYM.\n");
        auto setUp = reinterpret_cast<decltype(&DLL_Set_Up_Registers)>(GKW_DLL_Sym(handleOf(dev), "DLL_Set_Up_Registers"));
        if (setUp == nullptr) {
            return kap::status::EntryPointMissing;
        }
        LOGIT_A(0x11000000, "Events configuration started.\n");
        auto* cfg = static_cast<DEV_CONFIG*>(dev.dev_config);
        if (core && cfg != nullptr && params->lbr_enabled != 0 && params->adaptive_pebs_lbr == 0) {
            // Looked up without a warning because a library may lack this entry point; LBR setup
            // is then left out and the device is still programmed.
            auto lbrList = reinterpret_cast<decltype(&DLL_Set_Up_LBR_List)>(
                GKW_DLL_Sym_No_Warning(handleOf(dev), "DLL_Set_Up_LBR_List"));
            if (lbrList != nullptr) {
                const bool requested = params->lbr_collector != nullptr || params->lbr_filter != nullptr;
                // LBRs are wanted when the user named a collector or filter, or when the
                // configuration asks for them implicitly.
                bool wanted = requested || (cfg->flags & DEV_CONFIG_IMPLICIT_LBR) != 0;
                cfg->flags &= ~DEV_CONFIG_ARCH_LBR;
                const bool architectural = archLbrCapable(ordinal);
                // Architectural LBRs also need support in the driver. Without it the request is
                // withdrawn, but the list is still asked for, with 0 as its last argument.
                if (architectural && wanted && SHARED_KIT_Is_Drv_Feature_Available("pmu.core.arch_lbrs_support") == 0) {
                    std::printf("Driver does not have support for Arch LBRs. Disabling LBRs\n");
                    wanted = false;
                }
                const void* list = lbrList(dev.event_config, &dev.ecbs, wanted ? 1 : 0);
                // Indexed by core ordinal, so the caller's array must have room for the core
                // devices that were skipped too.
                if (lbr_lists != nullptr) lbr_lists[ordinal] = list;  // one entry per core device
                // The LBR flag is changed only if the library returned a list; with none, the flag
                // keeps the value it had.
                if (list != nullptr) {
                    cfg->flags = wanted ? cfg->flags | DEV_CONFIG_LBR : cfg->flags & ~DEV_CONFIG_LBR;
                    if (architectural) cfg->flags |= DEV_CONFIG_ARCH_LBR;
                }
            }
        } else if (core) {
            LOGIT_A(0x11000000, "kap_Set_Up_LBR_List: lbrs_avail is either FALSE or apebs_blr is set to TRUE\n");
        }
        auto* eventNode = static_cast<EVENT_CONFIG_NODE_S*>(dev.event_config);
        // The descriptor tables and their counts are passed by address, so each device continues
        // where the one before it stopped.
        dev.ecbs = setUp(params, eventNode, &dev, base_path, mode, &s_groups, nullptr, &desc, &num_event_descriptors,
                         &trigger_desc_list, &num_trigger_desc, nullptr, ordinal);
        if (dev.ecbs == nullptr) {
            LOGIT_A(0x81000000, "ECB is NULL for device=%d\n", static_cast<int>(d));
            // A core device without control blocks ends the call, while an uncore device without
            // them is just left out.
            if (core) return kap::status::NoEventControlBlocks;
            continue;
        }
        if (uncoreKind(dev.kind)) {
            if (eventNode != nullptr) {
                eventNode->word16 = eventNode->word80;
                // Keeps the maximum: uncore devices with 2, 5 and 3 groups leave 5.
                kap_num_groups = std::max(kap_num_groups, eventNode->uncore_groups);
            }
            LOGIT_A(0x11000000, "Events configuration completed.\n");
        } else {
            LOGIT_A(0x11000000, "Events configuration completed.\n");
            if (kap_drv_setup_info != nullptr) {
                // Multiplexing was requested but the driver reports that it is unavailable for
                // core events, so the run is refused, though only for output mode 0.
                if ((kap_drv_setup_info->bits & DRV_SETUP_CORE_EVENT_MUX_UNAVAILABLE) != 0 && params->output_mode == 0 &&
                    params->em_config != nullptr) {
                    return kap::status::NoMultiplexing;
                }
                // Decided only while group_mode is still zero. A core device that fails the test
                // leaves it at zero, so the next one is tested again; once it is 1 it stays. The
                // context-switch flag follows the same decision.
                if (node != nullptr && node->group_mode == 0) {
                    // All conditions must hold together: at least 2 PEBS records, PEBS accessible
                    // and not ignored because of PTI, and the scheduler hook available.
                    const bool multi = cfg != nullptr && cfg->pebs_records >= 2 &&
                                       (kap_drv_setup_info->bits & DRV_SETUP_PEBS_ACCESSIBLE) != 0 &&
                                       (kap_drv_setup_info->bits & DRV_SETUP_PEBS_IGNORED_BY_PTI) == 0 &&
                                       (kap_drv_setup_info->bits & DRV_SETUP_SCHED_SWITCH_HOOK_UNAVAILABLE) == 0;
                    node->group_mode = multi ? 1 : 0;
                    node->flags = multi ? node->flags | DRV_CONFIG_FLAG_CONTEXT_SWITCH
                                        : node->flags & ~DRV_CONFIG_FLAG_CONTEXT_SWITCH;
                }
            }
            if (eventNode != nullptr) dev.group_count = eventNode->core_groups;
        }
        LOGIT_A(0x11000000, "num groups=%d core groups=%d uncore groups=%d\n", static_cast<int>(kap_num_groups),
                eventNode != nullptr ? static_cast<int>(eventNode->core_groups) : 0,
                eventNode != nullptr ? static_cast<int>(eventNode->uncore_groups) : 0);
        if (dry_run != 0 && params->presilicon == 0) {
            auto print = reinterpret_cast<decltype(&DLL_Debug_Print_ECB)>(GKW_DLL_Sym(handleOf(dev), "DLL_Debug_Print_ECB"));
            if (print == nullptr) return kap::status::EntryPointMissing;
            print(dev.ecbs, dev.group_count, dev.events, d, 0);
        }
        if (params->debug_dump != 0) {
            SHARED_KIT_Print_ECB(dev.ecbs, dev.group_count);
        }
    }
    // Covers each device with a valid handle, including those that were skipped above. A library
    // without the cleanup function is logged and passed over.
    for (unsigned int d = 0; devices != nullptr && d < count; ++d) {
        KAP_DEVICE_INFO& dev = devices[d];
        if (!validHandle(dev)) {
            LOGIT_A(0x41000000, "kap_Create_Device_ECBs: DLL Handle is invalid for %s\n",
                    dev.library_name != nullptr ? dev.library_name : "");
            continue;
        }
        auto globals = reinterpret_cast<decltype(&DLL_Clean_Up_Globals)>(GKW_DLL_Sym(handleOf(dev), "DLL_Clean_Up_Globals"));
        if (globals == nullptr) {
            LOGIT_A(0x41000000, "kap_Create_Device_ECBs: Unable to find DLL_Clean_Up_Globals for %s\n",
                    dev.library_name != nullptr ? dev.library_name : "");
            continue;
        }
        globals(dev.event_count);
    }
    if (count > 0 && devices != nullptr) {
        // The maximum over the uncore devices is known only after the loop, and it is stored in
        // the node of the last device.
        if (auto* last = static_cast<EVENT_CONFIG_NODE_S*>(devices[count - 1].event_config)) {
            last->uncore_groups = kap_num_groups;
        }
    }
    // The mode is 1 only if applyIntreadRule kept the modifier for a device, so this depends on
    // the events having been interpreted earlier.
    if (node != nullptr && node->interrupt_read_mode == 1) {
        QD5_UTIL_Reset_Trigger_Desc_Type();
    }
    return 0;
}

// Refuses a run without events and otherwise brings the configuration in line with the options.
// The mismatches found after that first check produce messages and cleared flags, but the result
// remains 0.
unsigned int kap_Validate_Run(DEV_CONFIG* config, KAP_DEVICE_INFO* devices, unsigned int count,
                              __dlsa_sampling_params* params) {
    bool events = false;
    for (unsigned int d = 0; devices != nullptr && d < count; ++d) events = events || devices[d].event_count > 0;
    if (!events || params == nullptr) {
        KAP_Print_Error(params != nullptr ? params->output_mode : 0, stderr, kap::status::NoEventsProgrammed);
        return kap::status::InvalidOption;
    }
    if (config == nullptr) {
        return 0;
    }
    // These two warnings have to come before the PEBS settings are cleared below; afterwards
    // pebs_mode and the latency flag would be zero and the warnings would appear for any run with
    // PEBS disabled.
    if (params->full_pebs_capture != 0 && config->pebs_mode == 0) {
        std::fputs("Warning : ", stderr);
        std::fputs("pebs capture mode has been specified with no listed precise events - disregarded\n", stderr);
    }
    if (params->experimental_options == 32 && (config->flags & DEV_CONFIG_LATENCY) == 0) {
        std::fputs("Warning : ", stderr);
        std::fputs("latency event capture has been specified with no listed latency events - disregarded\n", stderr);
    }
    if (params->pebs_enabled == 0) {
        config->pebs_mode = 0;
        config->flags &= ~(DEV_CONFIG_FULL_PEBS | DEV_CONFIG_LATENCY | DEV_CONFIG_PEBS_7 | DEV_CONFIG_PEBS_11);
        if (DRV_CONFIG node = DRV_CONFIG_Get_Node()) node->flags &= ~DRV_CONFIG_FLAG_VIRT_PHYS;
    }
    if ((config->flags & DEV_CONFIG_LBR) != 0 && params->lbr_enabled == 0) {
        std::fputs("ERROR : ", stderr);
        std::fputs("Platform config does not allow for collecting LBR info\n", stderr);
        // The flag is removed so that nothing later collects LBRs the platform does not allow, and
        // the run goes on without them.
        config->flags &= ~DEV_CONFIG_LBR;
    }
    return 0;
}

// Makes the last changes once the group counts are known, so it has to follow
// kap_Create_Device_ECBs, which supplies both the node's core_groups and the control blocks read
// here.
void kap_Patch_Options(EVENT_CONFIG_NODE_S* node, void** ecbs, __dlsa_sampling_params* params, __RUN_OPTIONS* run) {
    if (node == nullptr || params == nullptr) {
        return;
    }
    DRV_CONFIG drv = DRV_CONFIG_Get_Node();
    if (params->em_config != nullptr) {
        // With a single group there is nothing to switch between, so the multiplexing settings are
        // not copied and the TBC flag is taken off instead.
        if (node->core_groups != 1) {
            node->em_mode = params->em_config->word2;
            node->em_value = params->em_config->time_slice;
        } else if (drv != nullptr) {
            drv->flags &= ~DRV_CONFIG_FLAG_TBC;
        }
    }
    // Mode 2 needs the ID of a trigger event, which is searched for in the register entries of the
    // first control block.
    if (node->em_mode == 2) {
        if (ecbs == nullptr || ecbs[0] == nullptr) {
            LOGIT_A(0x82000000, "%s (%s, %d)\n", "Encountered null pointer", __FILE__, __LINE__);
            return;
        }
        const auto* base = static_cast<const uint8_t*>(ecbs[0]);
        uint32_t first = 0;
        uint32_t n = 0;
        // The block is read as raw bytes at fixed offsets, so these offsets must match its layout.
        // With first 4 and n 3, entries 4, 5 and 6 are examined. Copying with memcpy avoids any
        // need for alignment.
        std::memcpy(&first, base + 32, 4);
        std::memcpy(&n, base + 36, 4);
        bool found = false;
        for (uint32_t i = first; i < first + n; ++i) {
            const uint8_t* entry = base + 1728 + size_t{i} * QD5_REGISTER_ENTRY_SIZE;
            uint16_t flags = 0;
            uint16_t id = 0;
            std::memcpy(&flags, entry + 58, 2);
            std::memcpy(&id, entry + 2, 2);
            // The loop does not stop at a match, so if several entries qualify the last one
            // supplies the ID.
            if (entry[0] != 0 && (flags & 0x80) != 0) {
                node->trigger_event_id = id;
                found = true;
            }
        }
        // A missing trigger register is accepted without a message when the TBC flag is set in the
        // driver configuration.
        if (!found && (drv == nullptr || (drv->flags & DRV_CONFIG_FLAG_TBC) == 0)) {
            std::fputs("Trigger register not found.\n", stderr);
            return;
        }
    }
    // Applies only without a multiplexing configuration and with exactly one core device: 4 core
    // groups then set num_runs to 4.
    if (params->em_config == nullptr && node->core_groups != 1 && num_core_devs == 1) {
        // The groups run one after another. The run count of the options
        // stays: it counts separate collections that share one reservation.
        num_runs = node->core_groups;
    }
    // Either starting paused or a nonzero sampling delay is enough to set the flag; run may be
    // null, and then only the first counts.
    if (drv != nullptr && (params->start_paused != 0 || (run != nullptr && run->sampling_delay_ms != 0))) {
        drv->flags |= DRV_CONFIG_FLAG_PAUSE_CAPABLE;
    }
}

}  // extern "C"
