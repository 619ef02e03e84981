// Run driver: carries out every request that needs the machine's
// description — a sampling run, a dry run, the listings and the platform
// report. It opens the driver, reads its set-up information, asks the
// platform-identification library for the devices, loads their event
// libraries, fills the system records and either prints a listing or
// programs the events and hands the run to preparation and start. In API
// mode a successful call keeps every record for the programmatic interface.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "drv_config.h"
#include "kap_library_entries.h"
#include "kap_print.h"
#include "kap_programming.h"
#include "kap_run_internal.h"
#include "kap_status.h"
#include "kap_veneer.h"
#include "qolve.h"
#include "samputil.h"
#include "shared_kit.h"
#include "shared_kit_platform.h"
#include "sysglue.h"
#include "sysglue_process.h"

// In API mode the list must already be here when kap_Handler runs, otherwise the call ends with
// IncompletePlatform. In the other mode each request drops the old list and takes a new one from
// the platform library.
KAP_DEVICE_LIST* dev_info_data = nullptr;
// System record shared with the core libraries. kap_Handler allocates it zeroed and only when
// null, so a later API call works on the record that an earlier one filled.
void* si = nullptr;
// Recounted from zero by prepareDevices, where it also serves as the index of the core-type record
// being filled. It later sizes the array of LBR lists, so it has to be final before that
// allocation.
uint32_t num_core_devs = 0;
uint32_t num_packages = 1;
// The low byte is the major version and the next byte is compared as a minor one: 0x2805 reads as
// major 5, minor 40.
uint32_t driver_version = 0;
uint32_t kap_api_output_type = 0;
uint32_t kap_api_output_type_qd7 = 0;

namespace kap {

// Created on first need by kap_Handler and kept after a successful API call. Because of that,
// flags belonging to one request have to be cleared there explicitly, not assumed to be zero.
DRV_CONFIG drv_cfg = nullptr;
uint8_t platform_topology_node[222968];
uint8_t* remote_agents = nullptr;
uint8_t platform_topology_prog_node[660264];
// This buffer is owned here. The two pointers after it are set from it by
// SHARED_KIT_Set_Global_Sys_Pointers, so they are only cleared, not freed, when the buffer goes.
void* sys_info_buf = nullptr;
void* gen_per_cpu = nullptr;
void* percpu_gen_array_hdr = nullptr;
unsigned int runPrepare(KAP_CONTROL_OP* table, KAP_DEVICE_INFO* devices, uint32_t count, const void** lbr_lists,
                        uint32_t* cpus, void* topology, uint32_t topology_bytes, void* ipt_config);

namespace {

constexpr uint32_t kLogError = 0x81000000u, kLogWarning = 0x41000000u, kLogInfo = 0x11000000u;
// Used in two ways: as a requested platform type it is refused, while as the platform id of the
// first device it lets the run go on with PEBS switched off.
constexpr uint32_t kUnidentified = 146;
constexpr uint32_t kNoTemporaryDirectory = 239;

GKW_HANDLE s_logFile = GKW_INVALID_HANDLE;
// The CPU topology a programmatic session's run was prepared with.
uint8_t* s_apiTopology = nullptr;

// A handle can be absent in two ways, null or GKW_INVALID_HANDLE, and both have to be tested
// before a close or a symbol lookup.
bool valid(GKW_HANDLE h) { return h != nullptr && h != GKW_INVALID_HANDLE; }
// Device records keep library handles as integers: 0 means not opened yet, all ones means the
// opening failed. A failed library therefore counts as not loaded and is tried again by the next
// call that keeps the list.
bool loaded(uint64_t h) { return h != 0 && h != ~0ull; }
// Gives the log's %s a real string when a device has no library name.
const char* libraryOf(const KAP_DEVICE_INFO& d) { return d.library_name != nullptr ? d.library_name : "(null)"; }

// Decides whether a request may go on without a driver. Code 26 counts as a listing only while
// pmu_types_available is 0; with it set, the same code gathers platform data instead.
bool isListing(uint32_t code, const __dlsa_sampling_params& p) {
    return code == 5 || code == 7 || code == 16 || code == 30 || code == 36 || code == 45 ||
           (code == 26 && p.pmu_types_available == 0);
}

// The cast to F is unchecked, so the caller must name the exact signature of the entry. A missing
// symbol gives null, which the callers test before calling.
template <typename F>
F sym(uint64_t handle, const char* name) {
    return reinterpret_cast<F>(GKW_DLL_Sym_No_Warning(reinterpret_cast<GKW_HANDLE>(handle), name));
}

// One call into a device's event library: the library is opened by name for
// the call (the run's own handle keeps it loaded) and closed after it.
class LibraryCall {
public:
    // A failed open is not reported here; callers ask opened() before they look up an entry.
    explicit LibraryCall(const char* name) : m_handle(GKW_DLL_Open_Ignore_Error(name, 2, 1)) {}
    ~LibraryCall() {
        if (valid(m_handle)) GKW_DLL_Close(m_handle);
    }
    // A copy would close the same handle a second time in its destructor, so copying is ruled out.
    LibraryCall(const LibraryCall&) = delete;
    LibraryCall& operator=(const LibraryCall&) = delete;
    bool opened() const { return valid(m_handle); }
    template <typename F>
    F entry(const char* name) const {
        return reinterpret_cast<F>(GKW_DLL_Sym_No_Warning(m_handle, name));
    }

private:
    GKW_HANDLE m_handle;
};

// What one request owns. The defaults let cleanUp run from any exit, even before the first
// allocation. The topology is the one member that can outlive the request, when a successful API
// call hands it to s_apiTopology.
struct RunLocals {
    GKW_HANDLE oracle = GKW_INVALID_HANDLE;
    const void** lbrLists = nullptr;
    KAP_IPT_CONFIG* iptConfig = nullptr;
    uint8_t* topology = nullptr;
    uint32_t processors = 0;
};

// Gives the devices their event node and their core or uncore configuration, and fills one
// core-type record per core device. The device libraries must already be open, since the dispatch
// ids come from them, and drv_cfg must exist, since its flags are read.
unsigned int prepareDevices(__dlsa_sampling_params& p, KAP_DEVICE_LIST* list) {
    num_core_devs = 0;
    const bool api = p_options->run.api_mode != 0;
    for (uint32_t i = 0; i < list->count; ++i) {
        KAP_DEVICE_INFO& d = list->devices[i];
        // The node is built before it is known whether the device needs one. A device that kept
        // its node from an earlier API call holds on to it, and the new one is freed at once.
        auto* node = static_cast<EVENT_CONFIG_NODE_S*>(std::calloc(1, sizeof(EVENT_CONFIG_NODE_S)));
        if (node == nullptr) return kap::status::OutOfMemory;
        node->em_mode = node->em_value = node->trigger_event_id = ~0u;
        node->word16 = 48;
        if (d.event_config == nullptr) d.event_config = node; else std::free(node);
        // Stays all ones when the library is not loaded or has no DLL_Get_Dispatch_ID.
        d.dispatch_id = ~0u;
        if (d.kind == KAP_DEVICE_CORE) {
            // An API session keeps the configuration it already has, with its earlier settings.
            // Otherwise a zeroed one replaces it, so that no flag is carried over from before.
            if (!api || d.dev_config == nullptr) {
                std::free(d.dev_config);
                d.dev_config = std::calloc(1, sizeof(DEV_CONFIG));
                if (d.dev_config == nullptr) {
                    std::fprintf(stderr, "Unable to allocate memory for core DEV_CONFIG\n");
                    return kap::status::OutOfMemory;
                }
            }
            auto* cfg = static_cast<DEV_CONFIG*>(d.dev_config);
            if (loaded(d.library_handle)) {
                if (auto fn = sym<uint32_t (*)()>(d.library_handle, "DLL_Get_Dispatch_ID")) d.dispatch_id = fn();
                cfg->dispatch_id = d.dispatch_id;
            }
            cfg->device_index = static_cast<uint16_t>(i);
            cfg->core_type = d.core_type;
            cfg->second_type_word = d.second_type_word;
            if (!api) {
                // num_core_devs is still the number of core devices seen so far, so the n-th core
                // device fills record n. askCounterNumbers and setGpCounters walk the list in the
                // same way and rely on this pairing; the increment must stay after this block.
                KAP_CORE_TYPE_INFO* e = KAP_Sys_Info_Core_Type(si, num_core_devs);
                // The record owns both strings, so they are released before being replaced. On a
                // fresh zeroed record they are null and free does nothing.
                std::free(e->display_name);
                std::free(e->description);
                e->display_name = ::strdup(displayName(d.type_name));
                if (d.type_name != nullptr && std::strcmp(d.type_name, "lpe-core") == 0) {
                    static_cast<KAP_SYS_INFO_HEAD_S*>(si)->lpe_core = 1;
                }
                e->core_type = d.core_type;
                // Copied so that the record can free its own string and does not share one with
                // the device.
                e->description = d.description != nullptr ? ::strdup(d.description) : nullptr;
            }
            ++num_core_devs;
            if ((p.core_device_flags & 1u) != 0) cfg->flags |= 1ull << 19;
            // Without LBR all three flags go together; clearing only the first would leave an
            // implicit setting behind in a configuration kept by an API session.
            if (p.lbr_enabled == 0) cfg->flags &= ~(DEV_CONFIG_LBR | DEV_CONFIG_IMPLICIT_LBR | DEV_CONFIG_NOT_IMPLICIT_LBR);
        } else if (d.kind == KAP_DEVICE_UNCORE || d.kind == KAP_DEVICE_PMT) {
            // kap_Handler puts the perf-events flag into drv_cfg before this function runs.
            // Zeroing the request after the warning keeps the message from being printed again for
            // the same parameters.
            if ((drv_cfg->flags & DRV_CONFIG_FLAG_PERF_EVENTS) != 0 && p.uncore_events_requested != 0) {
                std::printf("Warning: Perf Events enabled: Ignoring the Uncore events.\n");
                p.uncore_events_requested = 0;
                return 0;
            }
            // Unlike the core configuration, this one is rebuilt in API mode too, so settings made
            // in it by an earlier call do not last.
            std::free(d.unc_config);
            d.unc_config = std::calloc(1, sizeof(DEV_UNC_CONFIG));
            if (d.unc_config == nullptr) {
                std::fprintf(stderr, "Unable to allocate memory for uncore DEV_UNC_CONFIG\n");
                return kap::status::OutOfMemory;
            }
            auto* unc = static_cast<DEV_UNC_CONFIG*>(d.unc_config);
            if (loaded(d.library_handle)) {
                SHARED_KIT_Initialize_Multiplatform_DLL(&d);
                if (auto fn = sym<uint32_t (*)()>(d.library_handle, "DLL_Get_Dispatch_ID")) d.dispatch_id = fn();
                unc->dispatch_id = d.dispatch_id;
            }
            unc->device_index = static_cast<uint16_t>(i);
        } else if (d.kind == KAP_DEVICE_CHIPSET) {
            // A chipset device has its event node and its dispatch id reset by now, but gets no
            // configuration of its own.
            LOGIT_A(kLogInfo, "kap_Prepare_Device: for device %d, got DEVICE_INFO_CHIPSET, so skipping\n", i);
            continue;
        } else {
            continue;
        }
        if (d.library_name != nullptr) {
            LOGIT_A(kLogInfo, "kap_Prepare_Device: arch_oracle returned architecture library %s\n", d.library_name);
        } else {
            LOGIT_A(kLogInfo, "kap_Prepare_Device: DRV_CONVERT_NATIVE_STRING(%s) returned %s\n", "(null)", "(null)");
            // A device without a library name is reported but does not fail the preparation; the
            // loop goes on and the function can still return 0.
            KAP_Print_Error(p.output_mode, stderr, kap::status::PlatformUnknown);
        }
    }
    return 0;
}

// Hands the shared system record to each core library. It runs after prepareDevices so that the
// libraries see the filled core-type records. A library that cannot be opened or lacks the entry
// is logged and skipped, and the request goes on.
void setCoreSystemInfo(KAP_DEVICE_LIST* list) {
    for (uint32_t i = 0; i < list->count; ++i) {
        const KAP_DEVICE_INFO& d = list->devices[i];
        if (d.kind != KAP_DEVICE_CORE) continue;
        const LibraryCall library(d.library_name);
        if (!library.opened()) {
            LOGIT_A(kLogError, "kap_Set_Core_Dev_Sys_Info: for device %d, unable to open library %s!\n", i, libraryOf(d));
            continue;
        }
        if (auto fn = library.entry<void** (*)(void*)>("DLL_Set_System_Info")) {
            fn(si);
        } else {
            LOGIT_A(kLogWarning, "kap_Set_Core_Dev_Sys_Info: for device %d library %s, unable to find "
                                 "DLL_Set_Sampling_Params function\n", i, d.library_name);
        }
    }
}

// Passes the parameters to the core, uncore and PMT libraries. The two failures differ: a library
// that does not open is logged and skipped, while one that opens but lacks the entry stops the
// loop, and kap_Handler then ends the request.
unsigned int setSamplingParams(__dlsa_sampling_params& p, KAP_DEVICE_LIST* list) {
    for (uint32_t i = 0; i < list->count; ++i) {
        const KAP_DEVICE_INFO& d = list->devices[i];
        if (d.kind != KAP_DEVICE_CORE && d.kind != KAP_DEVICE_UNCORE && d.kind != KAP_DEVICE_PMT) continue;
        const LibraryCall library(d.library_name);
        if (!library.opened()) {
            LOGIT_A(kLogError, "kap_Set_Sampling_Params: for device %d, unable to open library %s!\n", i, libraryOf(d));
            continue;
        }
        auto fn = library.entry<decltype(&DLL_Set_Sampling_Params)>("DLL_Set_Sampling_Params");
        if (fn == nullptr) {
            LOGIT_A(kLogError, "kap_Set_Sampling_Params: for device %d library %s, unable to find "
                               "DLL_Set_Sampling_Params function\n", i, d.library_name);
            return kap::status::EntryPointMissing;
        }
        // The library receives the address of the live parameters, not a copy made here.
        fn(&p);
    }
    return 0;
}

// The driver configuration goes to every core and uncore library; 38 when
// one of them cannot take it.
unsigned int kap_Set_Driver_Config(KAP_DEVICE_INFO* devices, uint32_t count) {
    unsigned int status = 0;
    for (uint32_t i = 0; i < count; ++i) {
        const KAP_DEVICE_INFO& d = devices[i];
        if (d.kind != KAP_DEVICE_CORE && d.kind != KAP_DEVICE_UNCORE && d.kind != KAP_DEVICE_PMT) continue;
        const LibraryCall library(d.library_name);
        // A library that cannot be opened leaves the status alone; only one that opens without the
        // entry changes it.
        if (!library.opened()) continue;
        if (auto fn = library.entry<decltype(&DLL_Set_Drv_Config)>("DLL_Set_Drv_Config")) {
            fn(drv_cfg);
        } else {
            // The loop continues, so the remaining libraries still get the configuration.
            // kap_Handler logs this status and carries on.
            status = kap::status::EntryPointMissing;
        }
    }
    return status;
}

// A null record makes the loop condition false at once, so nothing is opened. There is no filter
// on the device kind here, and a library without the entry is passed over silently.
void kap_Set_Drv_Setup_Info(KAP_DEVICE_INFO* devices, uint32_t count, DRV_SETUP_INFO* setup) {
    for (uint32_t i = 0; setup != nullptr && i < count; ++i) {
        const LibraryCall library(devices[i].library_name);
        if (auto fn = library.opened() ? library.entry<decltype(&DLL_Set_Drv_Setup_Info)>("DLL_Set_Drv_Setup_Info")
                                       : nullptr) {
            fn(setup);
        }
    }
}

// Counter numbers of the core types that the machine's description left
// unknown (or that a listing or a given platform type asks for anew) come
// from the core libraries; a type that already has counters keeps them.
void askCounterNumbers(KAP_DEVICE_LIST* list, const __dlsa_sampling_params& p, uint32_t code, bool driverOpen) {
    // The first core type stands for the whole machine in this test: either kind of counter being
    // non-zero makes the numbers known.
    const KAP_CORE_TYPE_INFO* type0 = KAP_Sys_Info_Core_Type(si, 0);
    const bool known = type0->fixed_counters != 0 || type0->gp_counters != 0;
    // With an open driver and no given platform type, the libraries are asked only under a
    // hypervisor that left both numbers at zero. On a machine without one, zeros are left as they
    // are.
    if (driverOpen && p.platform_type == 0 && (known || p.hypervisor_info == 0)) return;
    const bool anew = isListing(code, p) || p.platform_type != 0;
    uint32_t t = 0;
    for (uint32_t i = 0; i < list->count; ++i) {
        const KAP_DEVICE_INFO& d = list->devices[i];
        if (d.kind != KAP_DEVICE_CORE) continue;
        // t advances for each core device, even when its record is then skipped, which keeps
        // records and devices paired. For a list of core, uncore, core, the third device uses
        // record 1.
        KAP_CORE_TYPE_INFO* e = KAP_Sys_Info_Core_Type(si, t++);
        if ((e->fixed_counters != 0 || e->gp_counters != 0) && !anew) continue;
        if (loaded(d.library_handle)) kap_Set_Core_Type_Counters(d.library_handle, e);
    }
}

// General-purpose counters of each core device: the processors of its core
// type say how many they have; the library answers when they say none.
void setGpCounters(KAP_DEVICE_LIST* list, const RunLocals& l, const __dlsa_sampling_params& p, uint32_t code,
                   bool driverOpen) {
    // Without a driver, or for a listing under a hypervisor, the number comes from the core-type
    // record, which is why askCounterNumbers has to run first.
    const bool fromSysInfo = !driverOpen || (isListing(code, p) && p.hypervisor_info != 0);
    uint32_t t = 0;
    for (uint32_t i = 0; i < list->count; ++i) {
        KAP_DEVICE_INFO& d = list->devices[i];
        if (d.kind != KAP_DEVICE_CORE || d.dev_config == nullptr) continue;
        const KAP_CORE_TYPE_INFO* e = KAP_Sys_Info_Core_Type(si, t++);
        uint32_t gp = 0;
        if (fromSysInfo) {
            gp = e->gp_counters;
        } else {
            // Each processor's record holds its core type at byte 36 and its counter number at
            // byte 44; memcpy reads them from the byte buffer without assuming alignment. The scan
            // does not stop at a match, so the last processor of the type decides.
            for (uint32_t c = 0; l.topology != nullptr && c < l.processors; ++c) {
                uint32_t type = 0, counters = 0;
                std::memcpy(&type, l.topology + c * QOLVE_TOPOLOGY_RECORD + 36, 4);
                std::memcpy(&counters, l.topology + c * QOLVE_TOPOLOGY_RECORD + 44, 4);
                if (type == d.core_type) gp = counters;
            }
            // Also reached when no topology was gathered, because the scan then leaves gp at zero.
            if (gp == 0) {
                uint32_t fixed = 0, mask = 0, spare = 0;
                kap_Get_Counter_Info(d.library_handle, &fixed, &mask, &gp, &spare);
            }
        }
        auto* cfg = static_cast<DEV_CONFIG*>(d.dev_config);
        cfg->gp_counters = gp;
        // Bit 6 marks five or more general-purpose counters: 4 clears it and 8 sets it. The
        // clearing matters for a configuration that an API session kept.
        if (gp >= 5) cfg->flags |= 1ull << 6; else cfg->flags &= ~(1ull << 6);
    }
}

// Driver checks of a sampling run: the driver log's verbosity is read back
// when a control record exists, and the PMU's counters in use by other
// software are handed to the core libraries.
unsigned int checkDriverState(const __dlsa_sampling_params& p, bool driverOpen) {
    if (driverOpen && p.driver_log_control != nullptr) {
        // The control record starts with a 32-bit command, here 1, and its 256 bytes from offset 8
        // are filled with 0xFF. Both must be in place before kap_Control_Driver_Log, which is
        // given no pointer to the record.
        auto* record = static_cast<uint8_t*>(p.driver_log_control);
        std::memset(record + 8, 0xFF, 256);
        const uint32_t get = 1;
        std::memcpy(record, &get, 4);
        kap_Control_Driver_Log(1);
    }
    // The counter check is made only on the local machine, with the driver open and reporting the
    // feature; in other cases the function returns 0. An error found here ends the run before any
    // event is created.
    if (remote_collection == 0 && driverOpen && SHARED_KIT_Is_Drv_Feature_Available("feature.sampling.pmu_status_check") != 0) {
        const unsigned int rc = SHARED_KIT_Get_PMU_Status(veneer_callback, si, dev_info_data->count, dev_info_data->devices,
                                                          core_to_dev_map);
        if (rc != 0) {
            LOGIT_A(kLogError, "kap_Handler: kap_Process_PMU_Status() returned error=%d\n", rc);
            return rc;
        }
    }
    return 0;
}

// Sends one text to the log and to stderr and returns the status, so a caller can refuse in a
// single return statement.
unsigned int refuseTrace(const char* text) {
    LOGIT_A(kLogError, "%s", text);
    std::fprintf(stderr, "%s", text);
    return kap::status::NoProcessorTrace;
}

// Processor trace needs the processor's and the driver's support; the core
// libraries turn the user's configuration into the trace control value.
unsigned int configureProcessorTrace(RunLocals& l, KAP_DEVICE_INFO* devices, uint32_t count) {
    // The CPUID words come with the driver's feature information. If that could not be read, the
    // trace is refused just as on a processor without it.
    const KAP_CPUID_INFO* cpuid = drv_feature_info != nullptr ? drv_feature_info->cpuid : nullptr;
    if (cpuid == nullptr || cpuid[0].words[KAP_CPUID_PROCESSOR_TRACE] == 0) {
        return refuseTrace("Processor does not support IPT collection - Aborting collection ...\n");
    }
    if (SHARED_KIT_Is_Drv_Feature_Available("pmu.core.ipt_support") == 0) {
        return refuseTrace("Driver does not support IPT collection - Aborting collection ...\n");
    }
    // Owned by the request's locals from here on, so cleanUp frees it on the error returns below
    // as well.
    l.iptConfig = static_cast<KAP_IPT_CONFIG*>(std::calloc(1, sizeof(KAP_IPT_CONFIG)));
    if (l.iptConfig == nullptr) return kap::status::OutOfMemory;
    const KAP_IPT_CAPS caps{static_cast<uint32_t>(cpuid[0].words[KAP_CPUID_PROCESSOR_TRACE])};
    uint64_t control = 0;
    // The 64-bit control value lives at byte 16 of the trace set-up. It is copied out, changed by
    // kap_Set_IPT_Config and copied back before the status is looked at, so the stored value is
    // updated even when the call fails.
    std::memcpy(&control, ipt_setup_info + 16, sizeof control);
    const unsigned int rc = kap_Set_IPT_Config(devices, count, l.iptConfig, &caps, &control);
    std::memcpy(ipt_setup_info + 16, &control, sizeof control);
    if (rc != 0) {
        LOGIT_A(kLogError, "Failed to configure IPT - Aborting collection ...\n");
        std::fprintf(stderr, "Failed to configure IPT - Aborting collection ...\n");
        return rc;
    }
    // On success the second word of platform_data fills the first four bytes of the set-up,
    // leaving the control value at byte 16 untouched.
    const uint32_t first = platform_data[1];
    std::memcpy(ipt_setup_info, &first, sizeof first);
    return 0;
}

// A context-switch trace needs the driver's support and its scheduler hook.
unsigned int checkContextSwitchTrace() {
    // Two conditions with two different statuses: the driver must offer the feature at all, and
    // its set-up record must not report the scheduler hook as unavailable.
    if (SHARED_KIT_Is_Drv_Feature_Available("feature.sampling.context_switch_support") == 0) {
        std::printf("Failed to generate context switch trace\n");
        return kap::status::DriverNoContextSwitchTrace;
    }
    // kap_Handler clears this flag early in the request, and it is set again only when a set-up
    // record exists and its hook bit is clear. A missing record therefore leads towards the
    // refusal below.
    if (kap_drv_setup_info != nullptr && (kap_drv_setup_info->bits & DRV_SETUP_SCHED_SWITCH_HOOK_UNAVAILABLE) == 0) {
        drv_cfg->flags |= DRV_CONFIG_FLAG_CONTEXT_SWITCH;
    }
    if ((drv_cfg->flags & DRV_CONFIG_FLAG_CONTEXT_SWITCH) == 0) {
        LOGIT_A(kLogError, "Unable to collect context switch trace on system\n");
        std::printf("Unable to collect context switch trace on system\n");
        return kap::status::NoContextSwitchTrace;
    }
    return 0;
}

// The common end of each request. The oracle handle and the two arrays go in any case; the rest
// depends on the mode and the status.
void cleanUp(RunLocals& l, unsigned int status) {
    if (valid(l.oracle)) GKW_DLL_Close(l.oracle);
    std::free(l.lbrLists);
    std::free(l.iptConfig);
    // A successful API call keeps its records and swaps in the new topology, which may be null,
    // after freeing the previous one. A failed API call falls through and frees everything,
    // including what earlier successful calls had kept.
    if (p_options->run.api_mode != 0 && status == 0) {
        std::free(s_apiTopology);
        s_apiTopology = l.topology;
        return;
    }
    std::free(l.topology);
    freeRunRecords();
}

}  // namespace

// Releases the records that requests share through globals. Pointers are set to null after being
// freed, since kap_Handler tests several of them to decide whether to allocate again.
void freeRunRecords() {
    std::free(remote_agents);
    remote_agents = nullptr;
    std::free(drv_topology);
    drv_topology = nullptr;
    std::free(s_apiTopology);
    s_apiTopology = nullptr;
    DRV_CONFIG_Release_Resources();
    drv_cfg = nullptr;
    std::free(cpu_info);
    cpu_info = nullptr;
    freeSysInfo();
    // Takes the number of core devices, so it must come before num_core_devs is reset further
    // down.
    SHARED_KIT_Clean_Up(drv_feature_info, num_core_devs, platform_topology_node);
    drv_feature_info = nullptr;
    kap_Clean_Up_Feature_List();
    feature_list_size = 0;
    kap_Free_Dev_Info_Data();
    kap_Free_Descriptors();
    std::free(sys_info_buf);
    sys_info_buf = nullptr;
    gen_per_cpu = percpu_gen_array_hdr = nullptr;
    core_to_dev_map = nullptr;
    // The names are freed before the array that holds them. The null test sits in the loop
    // condition because num_targets can be non-zero with no array allocated.
    for (uint32_t i = 0; wallclk_file_names != nullptr && i < num_targets; ++i) std::free(wallclk_file_names[i]);
    std::free(wallclk_file_names);
    wallclk_file_names = nullptr;
    std::free(kap_drv_setup_info);
    kap_drv_setup_info = nullptr;
    num_core_devs = 0;
    if (p_options != nullptr && p_options->run.temp_directory[0] != '\0') {
        ::rmdir(p_options->run.temp_directory);  // only when the run left it empty
        // The emptied path makes the next kap_Handler ask for a new directory; a path left in
        // place would be used again as it stands.
        p_options->run.temp_directory[0] = '\0';
    }
    // The log is closed last, after the other records have been released, and the handle is reset
    // so that a second call does not close it again.
    if (valid(s_logFile)) GKW_File_Close(s_logFile, 0);
    s_logFile = GKW_INVALID_HANDLE;
}

namespace {

// The platform of a remote target, from its agent's CPU identification.
unsigned int remotePlatformType(__dlsa_sampling_params& p) {
    // The library is opened here just for this lookup, because kap_Handler opens its own handle
    // only later. The type found is stored in the parameters, so the rest of the request runs as
    // if the user had given that platform type.
    GKW_HANDLE oracle = GKW_DLL_Open("libarch_oracle.so", 2);
    if (!valid(oracle)) return kap::status::LibraryNotLoaded;
    auto find = reinterpret_cast<decltype(&DLL_Cpu_Oracle_Find_Table_Entry)>(
        GKW_DLL_Sym(oracle, "DLL_Cpu_Oracle_Find_Table_Entry"));
    if (find == nullptr) {
        GKW_DLL_Close(oracle);
        // The remote driver is already open at this point, so it is shut down before the error is
        // returned.
        kap_Terminate_Driver();
        return kap::status::EntryPointMissing;
    }
    const KAP_REMOTE_AGENT* agent = remoteAgent();
    p.platform_type = find(agent->cpu_id[0], agent->cpu_id[1], agent->cpu_id[2], remote_agents);
    GKW_DLL_Close(oracle);
    return 0;
}

}  // namespace

// Views the start of the byte buffer as an agent record. Null means a local collection, or a
// remote one whose buffer is not allocated.
const KAP_REMOTE_AGENT* remoteAgent() {
    return remote_collection != 0 ? reinterpret_cast<const KAP_REMOTE_AGENT*>(remote_agents) : nullptr;
}

// Runs right after the remote driver has opened. It logs and registers the target's systems, then
// adapts the run when the target has already collected; a non-zero return makes kap_Open_Driver
// close the connection.
unsigned int kap_Check_Remote_Target() {
    const KAP_REMOTE_AGENT* agent = remoteAgent();
    if (agent == nullptr) return 0;
    // The count is reported by the agent, so it is also held to the size of the local array; a
    // larger number would read past its end.
    for (uint32_t i = 0; i < agent->os_count && i < KAP_REMOTE_MAX_OS; ++i) {
        const KAP_REMOTE_OS& os = agent->os[i];
        LOGIT_A(kLogInfo, "Remote target OS information [%d]:\n", static_cast<int>(i));
        LOGIT_A(kLogInfo, "    os_family = %u\n", os.os_family);
        // The precision limits how much is read, so a field that fills its 64 bytes without a
        // terminator is still printed within its bounds.
        LOGIT_A(kLogInfo, "    sysname = %.64s\n", os.sysname);
        LOGIT_A(kLogInfo, "    release = %.64s\n", os.release);
        LOGIT_A(kLogInfo, "    version = %.128s\n", os.version);
        vcall<Set_OSID_Target>(i, os.os_id);
    }
    if ((agent->flags & KAP_REMOTE_ALREADY_COLLECTED) == 0) return 0;
    __dlsa_sampling_params& p = p_options->params;
    // With the data already collected on the target, the run's duration is overwritten with 1 ms,
    // whatever the user asked for.
    p_options->run.duration_ms = 1;
    if ((agent->flags & KAP_REMOTE_HOTSPOT_DONE) != 0) {
        std::printf("The collection was already performed on target in advanced hotspot mode. No other events will be "
                    "collected in the session.\n");
    }
    if (p.lbr_collector == nullptr && (agent->flags & (KAP_REMOTE_NO_LBR_A | KAP_REMOTE_NO_LBR_B)) != 0) {
        std::printf("LBR data was not captured in auto collection mode.\n");
        return kap::status::RemoteCaptureConflict;
    }
    if (p.full_pebs_capture == 0 && (agent->flags & KAP_REMOTE_NO_FULL_PEBS) != 0) {
        std::printf("Full PEBS data was not captured in auto collection mode.\n");
        return kap::status::RemoteCaptureConflict;
    }
    return 0;
}

// Opens the driver and checks its version. A remote connection stays open on success. A local one
// stays open only in API mode; otherwise it is closed again, so success then means that the driver
// can be reached, not that it is held open.
unsigned int kap_Open_Driver() {
    if (remote_collection != 0) {
        // Allocated once and reused by later calls until freeRunRecords releases it; only the
        // first use is sure to start zeroed.
        if (remote_agents == nullptr) remote_agents = static_cast<uint8_t*>(std::calloc(1, kRemoteAgentsSize));
        if (remote_agents == nullptr) return kap::status::OutOfMemory;
        const __dlsa_sampling_params& p = p_options->params;
        unsigned int rc = vcall<Open_Driver_Target>(p.target_ip, p.target_port, p.target_osid, p.target_word,
                                                    p.gen_collection_traces,
                                                    static_cast<void*>(remote_agents));
        if (rc != 0) {
            vcall<Close_Driver_Target>(static_cast<void*>(remote_agents));
            return rc;
        }
        rc = kap_Check_Remote_Target();
        if (rc != 0) {
            vcall<Close_Driver_Target>(static_cast<void*>(remote_agents));
            return rc;
        }
        driver_version = vcall<Version>();
        // Only the major version in the low byte has to match: 0x2805 and 0x0105 both pass, while
        // 0x2806 is refused.
        if ((driver_version & 0xFF) == 5) return 0;
        std::fprintf(stderr, "KAP host major version: %d and target major version: %d\n", 5, driver_version & 0xFF);
        LOGIT_A(kLogError, "KAP host major version: %d and target major version: %d\n", 5, driver_version & 0xFF);
        LOGIT_A(kLogError, "There is a version mismatch between the sampling driver and this tool.\n");
        vcall<Close_Driver_Target>(static_cast<void*>(remote_agents));
        return kap::status::DriverVersionMismatch;
    }
    const unsigned int rc = vcall<Open_Driver>();
    if (rc != 0) {
        LOGIT_A(kLogError, "Problem accessing the sampling driver.  The driver may need to be (re)installed.(Status=%d)\n", rc);
        // The driver's own status goes to the log only; callers see the one general status.
        return kap::status::DriverNotOpened;
    }
    driver_version = vcall<Version>();
    // Locally a version of 0 is the only mismatch; the major number is compared for remote targets
    // alone.
    if (driver_version != 0) {
        if (p_options->run.api_mode == 0) vcall<Close_Driver>();
        return 0;
    }
    LOGIT_A(kLogError, "There is a version mismatch between the sampling driver and this tool.\n");
    vcall<Close_Driver>();
    return kap::status::DriverVersionMismatch;
}

// Finds the hypervisor and the driver's set-up bits, then corrects those bits for particular
// hypervisors. driver_opened must be set before the call. The steps depend on their order, since
// later ones read the vendor again after it may have been cleared.
unsigned int kap_Collect_Drv_Setup_Info(__dlsa_sampling_params* params) {
    GKW_HANDLE oracle = GKW_DLL_Open("libarch_oracle.so", 2);
    if (!valid(oracle)) return kap::status::LibraryNotLoaded;
    auto subleaf = reinterpret_cast<decltype(&DLL_Set_Ecx_Subleaf_Support)>(GKW_DLL_Sym(oracle, "DLL_Set_Ecx_Subleaf_Support"));
    auto pmuInfo = GKW_DLL_Sym(oracle, "DLL_Get_PMU_Info");
    auto hypervisor = reinterpret_cast<decltype(&DLL_Get_Hypervisor_Info)>(GKW_DLL_Sym(oracle, "DLL_Get_Hypervisor_Info"));
    // The hypervisor entry is required only for a local collection, because a remote one does not
    // call it.
    if (subleaf == nullptr || pmuInfo == nullptr || (remote_collection == 0 && hypervisor == nullptr)) {
        GKW_DLL_Close(oracle);
        return kap::status::EntryPointMissing;
    }
    // Subleaves are switched on for major 5 with minor 40 or higher: 0x2805 gives 1, while 0x2705,
    // minor 39, gives 0.
    subleaf((driver_version & 0xFF) == 5 && ((driver_version >> 8) & 0xFF) >= 40 ? 1 : 0);
    if (remote_collection == 0) params->hypervisor_info = hypervisor();
    GKW_DLL_Close(oracle);
    LOGIT_A(kLogInfo, "SAMP_PARAMS_hypervisor_info %u\n", params->hypervisor_info);
    unsigned int result = 0;
    // An API call keeps the record it already has. If there is none, the function returns 0
    // further down without any correction.
    if (p_options->run.api_mode == 0) {
        std::free(kap_drv_setup_info);
        kap_drv_setup_info = static_cast<DRV_SETUP_INFO*>(std::calloc(1, sizeof(DRV_SETUP_INFO)));
        if (kap_drv_setup_info == nullptr) return kap::status::OutOfMemory;
        result = vcall<Get_Drv_Setup_Info>(static_cast<void*>(kap_drv_setup_info));
        // When the driver does not answer, the record is still used: PEBS is assumed accessible
        // and the three bits 21 to 23 are cleared. The error is returned at the end, after the
        // corrections.
        if (result != 0) {
            kap_drv_setup_info->bits |= DRV_SETUP_PEBS_ACCESSIBLE;
            kap_drv_setup_info->bits &= ~(7ull << 21);
        }
    }
    if (kap_drv_setup_info == nullptr) return result;
    uint64_t& b = kap_drv_setup_info->bits;
    const uint32_t vendor = DRV_SETUP_Vmm_Vendor(kap_drv_setup_info);
    // For vendor 6 PEBS is marked inaccessible, and bit 18 turns into a refusal. That status is
    // the only one from this function on which kap_Handler ends the request.
    if ((b & DRV_SETUP_VMM_MODE) != 0 && vendor == 6) {
        b &= ~DRV_SETUP_PEBS_ACCESSIBLE;
        if ((b & (1ull << 18)) != 0) return kap::status::SetupRefusedUnderHypervisor;
    }
    // A vendor 2 report that is not from a guest, with KVM not enabled, is taken back: mode, the
    // eight vendor bits from bit 2 and the guest bit are cleared together. The machine then counts
    // as having no hypervisor in the tests that follow.
    if ((b & DRV_SETUP_VMM_MODE) != 0 && vendor == 2 && (b & DRV_SETUP_VMM_GUEST_VM) == 0 && SHARED_KIT_Is_KVM_Enabled() == 0) {
        b &= ~(DRV_SETUP_VMM_MODE | (0xFFull << 2) | DRV_SETUP_VMM_GUEST_VM);
    }
    // With an open driver its vendor replaces the platform library's answer. Since this comes
    // after the correction above, a vendor just cleared gives 0 here.
    if (params->driver_opened != 0) params->hypervisor_info = DRV_SETUP_Vmm_Vendor(kap_drv_setup_info);
    if (DRV_SETUP_Vmm_Vendor(kap_drv_setup_info) == 4) {
        uint32_t version = 0;
        // The version in the record is replaced only by a successful, non-zero reading.
        if (SHARED_KIT_Get_HyperV_Version(&version) == 0 && version != 0) kap_drv_setup_info->vmm_version = version;
    }
    static const char* const kNames[] = {"nmi_mode", "vmm_mode", "vmm_vendor", "vmm_guest_vm", "pebs_accessible",
                                         "cpu_hotplug_mode", "matrix_inaccessible", "page_table_isolation",
                                         "pebs_ignored_by_pti", "core_event_mux_unavailable", "tracepoints_available",
                                         "non_arch_msr_blocked", "symbol_lookup_unavailable",
                                         "process_exit_hook_unavailable", "munmap_hook_unavailable",
                                         "sched_switch_hook_unavailable", "ibt_status"};
    // The names, shifts and widths are parallel tables with 17 entries each, so a new field needs
    // an entry in all three. The loop's sizeof equals the number of entries only because they are
    // single bytes.
    static const uint8_t kShift[] = {0, 1, 2, 10, 11, 12, 13, 14, 16, 17, 19, 24, 25, 26, 27, 28, 29};
    static const uint8_t kWidth[] = {1, 1, 8, 1, 1, 1, 1, 2, 1, 1, 1, 1, 1, 1, 1, 1, 2};
    for (size_t i = 0; i < sizeof kShift; ++i) {
        // Shifts the field down and masks it to its width. With bits equal to 0x0A, vmm_mode is
        // (0x0A >> 1) & 1 = 1 and vmm_vendor is (0x0A >> 2) & 0xFF = 2.
        LOGIT_A(kLogInfo, "DRV_SETUP_INFO %s %u\n", kNames[i],
                static_cast<unsigned>((b >> kShift[i]) & ((1ull << kWidth[i]) - 1)));
        if (i == 2) LOGIT_A(kLogInfo, "DRV_SETUP_INFO vmm_version %u\n", kap_drv_setup_info->vmm_version);
    }
    return result;
}

// Adds up the first two devices only: event counts of 4, 3 and 5 give 7. The sum over all devices,
// used for the descriptors, is made separately in kap_Handler.
uint32_t driverEventCount(const KAP_DEVICE_INFO* devices, uint32_t count) {
    if (devices == nullptr || count == 0) return 0;
    return devices[0].event_count + (count >= 2 ? devices[1].event_count : 0);
}

// Works in stages that build on each other: driver and set-up bits, device list, libraries,
// counters, then either a listing or the programming of events. After the lambda below is defined,
// every return goes through it, so a new exit must use finish too or it leaks the request's
// records.
unsigned int kap_Handler(KAP_CONTROL_OP* table) {
    __OPTIONS& o = *p_options;
    __dlsa_sampling_params& p = o.params;
    const uint32_t code = o.request;
    const bool api = o.run.api_mode != 0;
    RunLocals l;
    unsigned int status = 0;
    bool driverOpen = false;
    uint64_t signature = 0;
    uint32_t cores = 0;
    std::string base;
    // Captures the locals by reference, so each exit releases what has been allocated up to that
    // moment.
    auto finish = [&](unsigned int s) {
        cleanUp(l, s);
        return s;
    };
    if (log_filename != nullptr) {
        s_logFile = GKW_File_Open(log_filename, GKW_FILE_APPEND_LOG);
        if (!valid(s_logFile)) {
            std::fprintf(stderr, "Error: could not open log file \"%s\".\n", log_filename);
            // A log that cannot be opened does not stop the request. The name is dropped so that
            // later requests in the process do not try it again.
            std::free(log_filename);
            log_filename = nullptr;
        }
    }
    // These buffers are static and outlive a request, so they are zeroed before each one to keep
    // an earlier topology from showing through.
    std::memset(platform_topology_node, 0, sizeof platform_topology_node);
    std::memset(platform_topology_prog_node, 0, sizeof platform_topology_prog_node);
    std::memset(platform_data, 0, sizeof platform_data);
    // A directory kept by an earlier successful API call is reused.
    if (o.run.temp_directory[0] == '\0') {
        const unsigned int error = GKW_Get_Temp_Directory(o.run.temp_directory, KAP_PATH_MAX);
        if (error != 0) {
            // The status's text is the one message: the run had memory enough.
            LOGIT_A(kLogError, "kap_Handler: no temporary directory under TMPDIR (errno %u)\n", error);
            return finish(kNoTemporaryDirectory);
        }
    }
    // A given platform type or a presilicon run skips the driver altogether. driverOpen then stays
    // false and the later steps that need the driver are passed over.
    if (p.presilicon == 0 && p.platform_type == 0) {
        if ((status = kap_Open_Driver()) == 0) {
            driverOpen = true;
            if (remote_collection != 0 && code == KAP_REQUEST_EVENT_LIST) {
                status = remotePlatformType(p);
                if (status != 0) return finish(status);
            }
        } else if (remote_collection != 0) {
            // Without its driver a remote target offers nothing to list, so even a listing ends
            // here.
            return finish(status);
        } else if (!isListing(code, p)) {
            KAP_Print_Error(p.output_mode, stderr, kap::status::DriverRequestFailed, code);
            // The exact reason, such as a version mismatch, is replaced by this general status.
            return finish(kap::status::DriverNotOpened);
        }
        // Must be set before the set-up information is collected, because that function decides by
        // it whose hypervisor answer to use.
        p.driver_opened = driverOpen ? 1 : 0;
        // A listing without a driver still learns the hypervisor and gets a
        // set-up record; only a refusal under the hypervisor ends the request.
        status = kap_Collect_Drv_Setup_Info(&p);
        if (status == kap::status::SetupRefusedUnderHypervisor) {
            LOGIT_A(kLogError, "kap_Handler: kap_Collect_Drv_Setup_Info() returned error=%d\n", status);
            return finish(kap::status::SetupRefusedUnderHypervisor);
        }
        status = 0;
    }
    if (kap_drv_setup_info != nullptr && remote_collection == 0) {
        const uint64_t b = kap_drv_setup_info->bits;
        const uint32_t vendor = DRV_SETUP_Vmm_Vendor(kap_drv_setup_info);
        // The fallback applies only inside a guest of vendor 2 or 3 and only for versions up to 2;
        // a larger value leaves fallback_pmon_ver as it was.
        if ((b & DRV_SETUP_VMM_MODE) != 0 && (b & DRV_SETUP_VMM_GUEST_VM) != 0 && (vendor == 2 || vendor == 3) &&
            p.fallback_perfmon_version <= 2) {
            fallback_pmon_ver = p.fallback_perfmon_version;
            LOGIT_A(kLogInfo, "On guest VM, fallback to arch perfmon version %u\n", fallback_pmon_ver);
        }
    }
    LOGIT_A(kLogInfo, "KAP_command_line: %.2047s\n", o.run.command_line != nullptr ? o.run.command_line : "");
    if (o.run.rerun_on_count == 1) {
        std::fprintf(stderr, "The -rc or -rerun-based-on-count mode is currently not supported.\n");
        return finish(kap::status::NotSupported);
    }
    if (si == nullptr) {
        si = std::calloc(1, KAP_SYS_INFO_SIZE);
        if (si == nullptr) return finish(kap::status::OutOfMemory);
    }
    using OracleFn = decltype(&DLL_Arch_Oracle);
    OracleFn oracleFn = nullptr;
    // An API call works on the device list that is already in memory, so the platform library is
    // neither opened nor asked.
    if (!api) {
        l.oracle = GKW_DLL_Open("libarch_oracle.so", 2);
        if (!valid(l.oracle)) return finish(kap::status::LibraryNotLoaded);
        oracleFn = reinterpret_cast<decltype(&DLL_Arch_Oracle)>(GKW_DLL_Sym(l.oracle, "DLL_Arch_Oracle"));
        if (oracleFn == nullptr) return finish(kap::status::EntryPointMissing);
    }
    if (p.platform_type == kUnidentified) {
        LOGIT_A(kLogError, "kap_Prepare_Devices: invalid platform type %d\n", p.platform_type);
        std::fprintf(stderr, "Error: Invalid Platform Type\n");
        return finish(kap::status::PlatformUnknown);
    }
    // The mode is set before the platform library is asked for the devices: 3 for a presilicon
    // run, 1 for any other given type.
    if (p.platform_type != 0 && !api) {
        auto setMode = reinterpret_cast<decltype(&ARCH_ORACLE_Set_Mode)>(GKW_DLL_Sym(l.oracle, "ARCH_ORACLE_Set_Mode"));
        if (setMode == nullptr) return finish(kap::status::EntryPointMissing);
        setMode(p.presilicon != 0 ? 3 : 1);
    }
    // These requests take the CPU signature from the representative entry of the platform type. A
    // non-zero signature from here also keeps the driver from being asked for one below.
    if (!api && (code == 7 || code == 26 || code == 30 || code == 45 || p.dry_run != 0)) {
        auto rep = reinterpret_cast<decltype(&DLL_Cpu_Oracle_Get_Representative_Entry)>(GKW_DLL_Sym(l.oracle, "DLL_Cpu_Oracle_Get_Representative_Entry"));
        if (rep == nullptr) return finish(kap::status::EntryPointMissing);
        const char* name = nullptr;
        uint32_t w1 = 0, w2 = 0;
        if (rep(p.platform_type, &name, &w1, &w2, &signature) != 0 || name == nullptr ||
            std::strcmp(name, "Unsupported") == 0) {
            std::fprintf(stderr, "Error: Prepare Devices - Unsupported Platform Type\n");
            return finish(kap::status::PlatformUnknown);
        }
    }
    // Checked before any device is set up, so a driver library that cannot start sampling ends the
    // request early.
    if (veneer_callback != nullptr && GKW_DLL_Sym_No_Warning(veneer_handle, "VENEER_Start_Sampling") == nullptr) {
        return finish(kap::status::EntryPointMissing);
    }
    // Cut to KAP_PATH_MAX - 1 characters, which leaves room for a terminator in a buffer of that
    // size.
    base = p.config_dir != nullptr ? std::string(p.config_dir).substr(0, KAP_PATH_MAX - 1) : std::string();
    LOGIT_A(kLogInfo, "Base Path = %s\n", base.c_str());
    if (is_kap_drv != 0 && signature == 0) {
        status = vcall<Get_CPU_Signature>(&signature, 0u);
        if (status != 0) return finish(status);
    }
    // A listing of a remote target needs nothing more of its driver.
    if (remote_collection != 0 && driverOpen && (code == 7 || code == 26 || code == 45)) kap_Terminate_Driver();
    if (!api) {
        std::memset(freq_info, 0, sizeof freq_info);
        kap_Free_Dev_Info_Data();
        dev_info_data = oracleFn(signature, freq_info, veneer_callback, remote_collection, kap_drv_setup_info, 0,
                                 p.platform_type);
        if (dev_info_data == nullptr) {
            std::fprintf(stderr, "Error: Prepare Devices - Unsupported Architecture\n");
            return finish(kap::status::PlatformUnknown);
        }
    }
    // Reached with null only in API mode, since the branch above has already returned for a
    // platform that was not recognised.
    if (dev_info_data == nullptr) return finish(kap::status::IncompletePlatform);
    GKW_DLL_Close(l.oracle);
    // Reset so that cleanUp does not close the same handle again.
    l.oracle = GKW_INVALID_HANDLE;
    KAP_DEVICE_INFO* devices = dev_info_data->devices;
    const uint32_t count = dev_info_data->count;
    static_cast<KAP_SYS_INFO_HEAD_S*>(si)->devices = count;
    if (drv_cfg == nullptr) drv_cfg = DRV_CONFIG_Create(&o.run);
    if (drv_cfg == nullptr) return finish(kap::status::OutOfMemory);
    // Has to happen before prepareDevices, which tests this flag to drop the uncore events.
    if (p.use_perf_events != 0) drv_cfg->flags |= DRV_CONFIG_FLAG_PERF_EVENTS;
    if ((p.pebs_enabled & 1u) != 0) drv_cfg->flags |= DRV_CONFIG_FLAG_PEBS;
    // The configuration may come from an earlier API call, so this flag is cleared here and earned
    // again in checkContextSwitchTrace.
    drv_cfg->flags &= ~DRV_CONFIG_FLAG_CONTEXT_SWITCH;
    drv_cfg->group_mode = 0;
    if (p.event_based_counting != 0) {
        if (p.use_perf_events != 0) {
            std::printf("Error: Perf Events enabled: Event Based Counting mode is not supported.\n");
            return finish(kap::status::InvalidArgument);
        }
        DRV_CONFIG_Enable_EBC(1);
    }
    if (p.time_based_counting != 0) DRV_CONFIG_Enable_TBC(1);
    DRV_CONFIG_Set_P_State(p.p_state);
    DRV_CONFIG_Set_Pstate_MSRs(p.pstate_msrs);
    DRV_CONFIG_Set_Counting_Mode(p.counting_mode);
    DRV_CONFIG_Set_Virt_Phys_Translation(p.virt_phys_translation);
    DRV_CONFIG_Set_Debug_Inject();
    DRV_CONFIG_Set_Continuous_Profiling(p.continuous_profiling);
    // These handles stay open for the whole run and keep the libraries in memory between the short
    // LibraryCall openings. A missing core library ends the request; any other device is kept in
    // the list with no events and a handle that marks the failure.
    for (uint32_t i = 0; i < count; ++i) {
        KAP_DEVICE_INFO& d = devices[i];
        if (loaded(d.library_handle)) continue;
        GKW_HANDLE h = GKW_DLL_Open_Ignore_Error(d.library_name, 2, 1);
        if (!valid(h)) {
            if (d.kind == KAP_DEVICE_CORE) return finish(kap::status::PlatformUnknown);
            d.library_handle = ~0ull;
            d.event_count = 0;
            continue;
        }
        d.library_handle = reinterpret_cast<uint64_t>(h);
    }
    status = prepareDevices(p, dev_info_data);
    if (status != 0) return finish(status);
    setCoreSystemInfo(dev_info_data);
    // One slot per core device, and at least one: calloc of zero elements may return null, which
    // would look like a lack of memory.
    l.lbrLists = static_cast<const void**>(std::calloc(num_core_devs == 0 ? 1 : num_core_devs, sizeof(void*)));
    if (l.lbrLists == nullptr) return finish(kap::status::OutOfMemory);
    status = setSamplingParams(p, dev_info_data);
    if (status != 0) {
        LOGIT_A(kLogError, "kap_Handler: kap_Set_Sampling_Params() returned error=%d\n", status);
        return finish(status);
    }
    // cores stays 0 without a driver, and the feature list and cpu_info are not renewed either.
    if (driverOpen) {
        status = vcall<Get_Num_Cores>(&cores);
        if (status != 0) {
            LOGIT_A(kLogError, "kap_Handler: Could not retrieve number of cores\n");
            return finish(status);
        }
        status = vcall<Check_Fd_Limit>(cores);
        if (status != 0) {
            LOGIT_A(kLogError, "kap_Handler: VENEER_Check_Fd_Limit() returned error=%d\n", status);
            return finish(status);
        }
        if (!api) {
            kap_Clean_Up_Feature_List();
            SHARED_KIT_Clean_Up(drv_feature_info, num_core_devs, nullptr);
            drv_feature_info = nullptr;
            // Passed by address below, so the call can replace 32 with the real size.
            feature_list_size = 32;
            void* list = nullptr;
            if (SHARED_KIT_Populate_Feature_List(driver_version, &list, &drv_feature_info, &feature_list_size) != 0) {
                // Only logged: the run goes on, and features it needs are asked for one by one
                // later.
                LOGIT_A(kLogError, "kap_Handler: kap_common_Populate_Feature_List() failed\n");
            }
            drv_feature_list = static_cast<KAP_DRV_FEATURE_ENTRY*>(list);
        }
        if (SHARED_KIT_Is_Drv_Feature_Available("feature.sampling.mixed_ebc_mode") != 0) {
            drv_cfg->flags |= DRV_CONFIG_FLAG_MIXED_EBC;
        }
        if (cpu_info == nullptr) cpu_info = static_cast<uint8_t*>(std::calloc(1, QOLVE_CPU_INFO_SIZE));
        if (cpu_info == nullptr) return finish(kap::status::OutOfMemory);
    }
    // Code 1, code 43 and code 26 with pmu_types_available set gather with or without a driver;
    // codes 7 and 16 do so only when it is open.
    const bool gather = code == 1 || (driverOpen && (code == 7 || code == 16 || code == 43 || (code == 26 && p.pmu_types_available != 0))) ||
                        (!driverOpen && (code == 43 || (code == 26 && p.pmu_types_available != 0)));
    if (gather) {
        // An API call reads the system configuration that is already in memory.
        if (!api) {
            std::free(sys_info_buf);
            uint32_t size = 0;
            sys_info_buf = vrecord<Get_Sys_Config>(&size);
            if (sys_info_buf == nullptr) {
                LOGIT_A(kLogError, "kap_Handler: VENEER_Get_Sys_Config() failed\n");
                return finish(kap::status::NoSystemConfiguration);
            }
            status = SHARED_KIT_Set_Global_Sys_Pointers(sys_info_buf, &percpu_gen_array_hdr, &gen_per_cpu);
            if (status != 0) {
                LOGIT_A(kLogError, "KAP_Common: SHARED_KIT_Set_Global_Sys_Pointers returned error=%d\n", status);
                return finish(status);
            }
        }
        status = kap_Get_Platform_Information(&p, &l.processors, &l.topology, dev_info_data, cores);
        if (status != 0) return finish(status);
        const KAP_CORE_TYPE_INFO* type0 = KAP_Sys_Info_Core_Type(si, 0);
        // A local machine reporting no counters at all is an error, unless a hypervisor is
        // present. Then virtual_counter is set, and a non-listing run probes the counters through
        // SHARED_KIT_Check_Core_PMU_MSR before going on.
        if (remote_collection == 0 && type0->fixed_counters == 0 && type0->gp_counters == 0) {
            if (p.hypervisor_info == 0) return finish(kap::status::NoCounters);
            p.virtual_counter = 1;
        }
        // An unidentified platform runs without PEBS, and the later PEBS check sees this changed
        // setting. LBR is switched off only when the CPUID words are there and report none.
        if (count > 0 && devices[0].platform_id == kUnidentified) {
            p.pebs_enabled = 0;
            LOGIT_A(kLogInfo, "Disabling PEBS for unidentified Vexiq platforms\n");
            if (drv_feature_info != nullptr && drv_feature_info->cpuid != nullptr &&
                drv_feature_info->cpuid[0].words[KAP_CPUID_LBRS] == 0) {
                p.lbr_enabled = 0;
                LOGIT_A(kLogInfo, "Disabling LBR for unidentified Vexiq platforms\n");
            }
        }
        if (kap_drv_setup_info != nullptr && DRV_SETUP_Vmm_Vendor(kap_drv_setup_info) == 5 && p.allow_arch_events_in_vmm == 0) {
            LOGIT_A(kLogError, "Architectural events are not available in VMM environment");
            return finish(kap::status::NoCounters);
        }
        if (SHARED_KIT_Is_Drv_Feature_Available("feature.uncore.discovery_support") != 0) {
            // The result is used only for the log; an unsupported or failed discovery does not end
            // the request.
            const unsigned int rc = SHARED_KIT_Get_Uncore_Discovery_Tables(veneer_callback, devices, &p, si);
            if (rc == 233) LOGIT_A(kLogInfo, "kap_Handler: SHARED_KIT_Get_Uncore_Discovery_Tables() Uncore discovery is not supported on the system.\n");
            if (rc == 234) LOGIT_A(kLogInfo, "kap_Handler: SHARED_KIT_Get_Uncore_Discovery_Tables() Uncore discovery data verification failed on the system.\n");
        }
    }
    // The order matters: setGpCounters may copy the numbers that this call puts into the core-type
    // records.
    askCounterNumbers(dev_info_data, p, code, driverOpen);
    setGpCounters(dev_info_data, l, p, code, driverOpen);
    const KAP_CORE_TYPE_INFO* type0 = KAP_Sys_Info_Core_Type(si, 0);
    if (p.virtual_counter != 0 && type0->fixed_counters == 0 && type0->gp_counters == 0 && !isListing(code, p) &&
        p.platform_type == 0) {
        status = SHARED_KIT_Check_Core_PMU_MSR(veneer_callback, veneer_handle, 0, 0);
        if (status != 0) return finish(status);
    }
    status = kap_Set_Driver_Config(devices, count);
    if (status != 0) LOGIT_A(kLogError, "KAP_Common: kap_Set_Driver_Config() returned error=%d\n", status);
    kap_Set_Drv_Setup_Info(devices, count, kap_drv_setup_info);
    if (remote_collection == 0 && p.platform_type == 0) {
        kap_common_Get_Uncore_Topology(devices, count);
        // Listings do not need the platform topology, so only other requests with an open driver
        // pay for its detection, and only they can fail on it.
        if (driverOpen && !isListing(code, p)) {
            status = SHARED_KIT_Detect_Platform_Topology(veneer_callback, kap_drv_setup_info, cores, l.processors,
                                                         platform_topology_node, platform_topology_prog_node);
            if (status != 0) {
                LOGIT_A(kLogError, "KAP_Common: SHARED_KIT_Detect_Platform_Topology returned error=%d\n", status);
                return finish(status);
            }
        }
    }
    // Listings and reports end inside this switch. Only a start and a dry run leave it and go on
    // to programming.
    switch (code) {
    case KAP_REQUEST_START:
        if (remote_collection == 0 && kap_drv_setup_info != nullptr && (kap_drv_setup_info->bits & DRV_SETUP_NMI_MODE) != 0 &&
            SHARED_KIT_Is_NMIWatchdog_Enabled() == 1) {
            // Set before the refusal, so the flag outlives this call and can be read after the
            // status is returned.
            replace_cycle_event = 1;
            return finish(kap::status::NmiWatchdogOn);
        }
        break;
    case KAP_REQUEST_EVENT_LIST:
    case KAP_REQUEST_PMU_TYPES:
    case KAP_REQUEST_DB_VERSION: return finish(kap_Show_Events_List(devices, count, base.c_str()));
    case KAP_REQUEST_DRY_RUN: break;
    case KAP_REQUEST_ATYPELIST: return finish(kap_Get_Atype_Events(devices, count, &p, 1));
    case KAP_REQUEST_PLATFORM_INFO: {
        status = kap_Print_Platform_Information(dev_info_data, &p);
        if (status != 0) LOGIT_A(kLogError, "KAP_Common: kap_Print_Platform_Information()  returned error=%d\n", status);
        // The mapping is printed even when the platform report failed; the report's status is
        // still the one returned.
        kap_common_Print_Processor_Mapping();
        return finish(status);
    }
    default: return finish(kap::status::NotSupported);
    }
    if (code == KAP_REQUEST_START) {
        status = checkDriverState(p, driverOpen);
        if (status != 0) return finish(status);
        // Without a set-up record all bits read as zero, so none of the warnings appear. They do
        // not stop the run.
        const uint64_t b = kap_drv_setup_info != nullptr ? kap_drv_setup_info->bits : 0;
        if ((b & (1ull << 25)) != 0) std::fprintf(stderr, "WARNING: Failed to resolve kernel symbols which may affect the correlation with the address in samples\n");
        if ((b & (1ull << 26)) != 0) std::fprintf(stderr, "WARNING: Failed to capture process exit notification on system which may affect the correlation between software contexts and hardware samples.\n");
        if ((b & (1ull << 27)) != 0) std::fprintf(stderr, "WARNING: Failed to capture munmap notification on system which may affect the correlation between software contexts and hardware samples when libraries are dyanically loaded/unloaded.\n");
    }
    if (p.atype_groups != nullptr) {
        status = kap_Get_Atype_Events(devices, count, &p, 0);
        if (status != 0) {
            LOGIT_A(kLogError, "kap_Handler: kap_Get_Atype_Events() returned error=%d\n", status);
            return finish(status);
        }
    }
    LOGIT_A(kLogInfo, "Initializing sampling.\n");
    status = kap_Create_Device_Drv_Events(devices, &p, count, base.c_str());
    if (status != 0) {
        std::fprintf(stderr, "Failed to create sampling session - Aborting sampling run ...\n");
        return finish(status);
    }
    // Counted over all devices once their events have been created, with eight descriptors on top:
    // 12 events ask for 20.
    uint32_t totalEvents = 0;
    for (uint32_t i = 0; i < count; ++i) totalEvents += devices[i].event_count;
    if (kap_Allocate_Descriptor(totalEvents + 8) == nullptr) return finish(kap::status::OutOfMemory);
    kap_Initialize_QD5_Data(devices, count, &p, base.c_str());
    // The trace is configured before the ECBs are created and before runPrepare, which receives
    // the finished configuration.
    if (p.processor_trace != 0 && driverOpen) {
        status = configureProcessorTrace(l, devices, count);
        if (status != 0) return finish(status);
    }
    status = kap_Create_Device_ECBs(devices, &p, count, base.c_str(), l.lbrLists, code == KAP_REQUEST_DRY_RUN ? 1 : 0);
    if (status != 0) {
        std::fprintf(stderr, "Failed to configure sampling - Aborting sampling run ...\n");
        return finish(status);
    }
    // A first device with a PEBS mode needs both the user's setting and a driver that reports PEBS
    // accessible; a missing set-up record counts as not accessible. A dry run skips this, as it
    // does not start sampling.
    if (remote_collection == 0 && driverOpen && code != KAP_REQUEST_DRY_RUN && count > 0 && devices[0].dev_config != nullptr &&
        static_cast<DEV_CONFIG*>(devices[0].dev_config)->pebs_mode != 0 &&
        (p.pebs_enabled == 0 || kap_drv_setup_info == nullptr || (kap_drv_setup_info->bits & DRV_SETUP_PEBS_ACCESSIBLE) == 0)) {
        return finish(kap::status::PebsUnavailable);
    }
    if (p.context_switch_trace != 0 && driverOpen) {
        status = checkContextSwitchTrace();
        if (status != 0) return finish(status);
    }
    drv_cfg->reserved48 = 0;
    LOGIT_A(kLogInfo, "Validating sampling.\n");
    // Validation uses the first device's core configuration and is skipped when there is none. It
    // comes before the options are patched, so a refused run leaves the ECBs unpatched.
    if (count > 0 && devices[0].dev_config != nullptr) {
        status = kap_Validate_Run(static_cast<DEV_CONFIG*>(devices[0].dev_config), devices, count, &p);
        if (status != 0) {
            std::fprintf(stderr, "Run parameters are not valid - Aborting sampling run ...\n");
            return finish(status);
        }
    }
    LOGIT_A(kLogInfo, "Validation of sampling parameters completed.\n");
    for (uint32_t i = 0; i < count; ++i) {
        KAP_DEVICE_INFO& d = devices[i];
        // Only core devices that have both events and ECBs are patched.
        if (d.kind == KAP_DEVICE_CORE && d.event_count != 0 && d.ecbs != nullptr) {
            kap_Patch_Options(static_cast<EVENT_CONFIG_NODE_S*>(d.event_config), d.ecbs, &p, &o.run);
        }
    }
    LOGIT_A(kLogInfo, "Options have been patched.\n");
    GKW_PROC_Set_Api_Mode(o.run.api_mode);
    if (count > 0 && devices[0].event_config != nullptr) {
        const uint32_t groups = static_cast<EVENT_CONFIG_NODE_S*>(devices[0].event_config)->core_groups;
        // One run per event group: with multi_run set, 3 groups give 3 runs, while a single group
        // leaves num_runs as it was.
        if (p.multi_run != 0 && groups > 1) num_runs = groups;
    }
    DRV_CONFIG_Set_Number_Events(driverEventCount(devices, count));
    // A dry run ends here, with everything created and validated but without a call to runPrepare.
    // The remote connection is still open and has to be shut down first.
    if (code == KAP_REQUEST_DRY_RUN) {
        if (remote_collection != 0) kap_Terminate_Driver();
        return finish(0);
    }
    // The topology's length is its number of records times the record size; it is 0 when none was
    // gathered.
    status = runPrepare(table, devices, count, l.lbrLists, &cores, l.topology, l.processors * QOLVE_TOPOLOGY_RECORD, l.iptConfig);
    if (status == 0) {
        if (p.debug_dump != 0) SHARED_KIT_Print_DRV_CONFIG(drv_cfg);
        // An API call stops after the preparation. Its records stay in memory, because finish with
        // status 0 keeps them, and the start is not made here.
        if (api) return finish(0);
        StartArgs start{static_cast<EVENT_CONFIG_NODE_S*>(devices[0].event_config), devices[0].platform_id, cores, 0, 0};
        status = table[2](&start);
        // Must come before finish, which frees the records the run was started with.
        vcall<Wait_for_Timer_Thread>();
        return finish(status);
    }
    // These four statuses are returned without the general message, and the driver is not closed
    // here for them.
    if (status != kap::status::CpuOutOfRange && status != kap::status::DriverNotOpened &&
        status != kap::status::PmuNotReservable && status != kap::status::DriverVersionMismatch) {
        std::fprintf(stderr, "CPU Event configuration failed - Aborting sampling run ...\n");
        if (is_kap_drv != 0) vcall<Close_Driver>();
    }
    return finish(status);
}

}  // namespace kap
