// What the collector prints about itself and the machine: the version
// banner, the platform report and the event, PMU-type and event-database
// listings of the device libraries.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "kap_library_entries.h"
#include "kap_print.h"
#include "kap_programming.h"
#include "kap_run_internal.h"
#include "kap_status.h"
#include "kap_veneer.h"
#include "qix.h"
#include "qd5gen.h"
#include "qolve.h"
#include "samputil.h"
#include "shared_kit.h"
#include "shared_kit_platform.h"
#include "sysglue.h"

namespace kap {
namespace {

// Each report here mixes plain prints with calls into libraries opened by name, whose entries are
// looked up as symbols and cast to the declared type. KAP_Print_Version can run before the rest of
// the program is set up, so it builds its own options and driver state and releases them at the
// end. The platform report needs si to be filled already, and the events listing needs p_options.
// Trouble is written to standard error or the log, and standard output is flushed first where the
// order of the two matters.
constexpr uint32_t kLogError = 0x81000000u, kLogTrace = 0x01000000u;
constexpr const char* kNotice = "Simulated sampling driver: samples are generated, not measured.";

// Both a null handle and GKW_INVALID_HANDLE count as a failed open, so this test comes before
// symbol lookups and closes on handles opened here.
bool valid(GKW_HANDLE h) { return h != nullptr && h != GKW_INVALID_HANDLE; }

// The driver type sits in bits 21 to 23 of the set-up word: with only bit 22 set, the shift and
// mask give 2, hence " (NDA)". The values 0 and 4 to 7 give no text. Each suffix starts with a
// space because the caller prints it straight after the release string.
const char* driverTypeSuffix(const DRV_SETUP_INFO* setup) {
    if (setup == nullptr) return "";
    switch ((setup->bits >> 21) & 7u) {
    case 1: return " (public)";
    case 2: return " (NDA)";
    case 3: return " (private)";
    default: return "";
    }
}

// The hypervisor's description, when the driver runs under one.
void printVmmInformation(const DRV_SETUP_INFO* setup) {
    uint64_t vmmWord = 0;
    // The null test must come first, since the other two read the record. The mode bit alone is
    // not enough: a vendor of 0 also prints nothing.
    if (setup != nullptr && (setup->bits & DRV_SETUP_VMM_MODE) != 0 && DRV_SETUP_Vmm_Vendor(setup) != 0) {
        SHARED_KIT_Print_VMM_Information(setup, stdout, &vmmWord);
    }
}

// The listings leave database tables in the libraries the run keeps
// loaded: each library that could have listed frees them. False when a
// library no longer opens.
bool cleanUpListedLibraries(const KAP_DEVICE_INFO* devices, uint32_t count) {
    for (uint32_t i = 0; i < count; ++i) {
        const KAP_DEVICE_INFO& d = devices[i];
        // These limits match the ones kap_Show_Events_List uses to pass over devices, so a library
        // that could not have listed is left alone here.
        if (d.kind > 3 || (fallback_pmon_ver != 0 && d.kind != KAP_DEVICE_CORE)) continue;
        // The new handle shows that the library still opens. The clean-up entry itself is looked
        // up through the handle the run already holds. A failed open ends the pass, so later
        // devices are not reached.
        GKW_HANDLE h = GKW_DLL_Open_Ignore_Error(d.library_name, 2, 1);
        if (!valid(h)) {
            LOGIT_A(kLogError, "kap_Show_Events_List: for device %d, unable to open library %s!\n", i, d.library_name);
            return false;
        }
        // Zero and all ones both mean that the run holds no library for this device, and then
        // there is nothing to free.
        if (d.library_handle != 0 && d.library_handle != ~0ull) {
            auto globals = reinterpret_cast<decltype(&DLL_Clean_Up_Globals)>(
                GKW_DLL_Sym_No_Warning(reinterpret_cast<GKW_HANDLE>(d.library_handle), "DLL_Clean_Up_Globals"));
            if (globals != nullptr) globals(d.event_count);
        }
        GKW_DLL_Close(h);
    }
    return true;
}

// The platform type, CPU name and PMU of the banner, through a second handle
// of the identification library; false when the library lacks an entry that
// they need, which ends the banner.
bool printPlatform(decltype(&DLL_Get_CPU_ID) cpuId, const KAP_REMOTE_AGENT* agent, uint32_t& type) {
    GKW_HANDLE oracle = GKW_DLL_Open("libarch_oracle.so", 2);
    if (!valid(oracle)) return false;
    // A missing entry is remembered here instead of returned at once, so that the handle opened
    // above is closed on each path below.
    bool goesOn = true;
    if (agent != nullptr) {
        // With a remote agent the type comes from a table search on the three id words it sent,
        // because cpuId would describe the local machine. cpuId belongs to the caller's handle,
        // which must still be open.
        auto find = reinterpret_cast<decltype(&DLL_Cpu_Oracle_Find_Table_Entry)>(
            GKW_DLL_Sym(oracle, "DLL_Cpu_Oracle_Find_Table_Entry"));
        goesOn = find != nullptr;
        type = goesOn ? find(agent->cpu_id[0], agent->cpu_id[1], agent->cpu_id[2], remote_agents) : 0u;
    } else {
        type = cpuId();
    }
    if (goesOn) {
        std::printf("Platform type: %d\n", type);
        auto table = reinterpret_cast<decltype(&DLL_Cpu_Oracle_Get_Table_Entry)>(
            GKW_DLL_Sym(oracle, "DLL_Cpu_Oracle_Get_Table_Entry"));
        goesOn = table != nullptr;
        if (goesOn) {
            // The entry hands back pointers to the names, which are printed while the library is
            // still open. A type without a name leaves null or no text, printed as an empty
            // string.
            const char* cpu = nullptr;
            const char* pmu = nullptr;
            uint32_t w1 = 0, w2 = 0;
            table(type, &cpu, &pmu, &w1, &w2);
            std::printf("CPU name: %s\n", cpu != nullptr ? cpu : "");
            std::printf("PMU: %s\n", pmu != nullptr ? pmu : "");
        }
    }
    GKW_DLL_Close(oracle);
    return goesOn;
}

}  // namespace

// Only a missing system record makes this fail. A driver or QIX that does not answer costs its own
// version line, and the report goes on and returns 0.
unsigned int kap_Print_Platform_Information(KAP_DEVICE_LIST* devices, __dlsa_sampling_params* params) {
    if (si == nullptr) {
        LOGIT_A(kLogTrace, "Unable to allocate sysinfo \n");
        return kap::status::OutOfMemory;
    }
    std::printf("%s\n", pmu_version != nullptr ? pmu_version : kap_output_version);
    std::printf("KAP User Mode Version: %d.%d %s\n", KAP_VERSION_MAJOR, KAP_VERSION_MINOR, KAP_VERSION_RELEASE);
    // Only a local run opens the driver here. A failure is logged, and the version line below then
    // depends on driver_version alone.
    if (remote_collection == 0 && kap_Open_Driver() != 0) LOGIT_A(kLogError, "Unable to communicate with KAP driver");
    std::printf("KAP Driver Version: ");
    if (driver_version != 0) {
        // The version is packed with its first part in the lowest byte: 0x0D2505 prints as
        // 5.37.13. The V macro of the driver feature map packs versions in the same way.
        std::printf("%d.%d.%d %s\n", static_cast<int8_t>(driver_version & 0xFF), static_cast<int8_t>((driver_version >> 8) & 0xFF),
                    static_cast<int8_t>((driver_version >> 16) & 0xFF), KAP_VERSION_RELEASE);
    } else {
        // The label is still in the output buffer, so it is flushed before the message goes to
        // standard error. Without this the two could appear in the wrong order.
        std::fflush(stdout);
        std::fprintf(stderr, "Error retrieving KAP driver version\n");
    }
    std::printf("QIX Driver Version: ");
    if (QIX_Connect() != 0) {
        std::fflush(stdout);
        std::fprintf(stderr, "Error retrieving QIX driver version\n");
    } else {
        const uint32_t v = QIX_Get_Version();
        // The first two parts are single bytes and the third is the whole upper half: 0x00030201
        // prints as 1.2.3.
        std::printf("%d.%d.%d\n", v & 0xFF, (v >> 8) & 0xFF, v >> 16);
        QIX_Disconnect();
    }
    printVmmInformation(kap_drv_setup_info);
    std::printf("\n%s\n\n", kNotice);
    const auto* h = static_cast<const KAP_SYS_INFO_HEAD_S*>(si);
    std::printf("total_number_of_processors  ...... %d\n", h->processors);
    std::printf("number_of_online_processors ...... %d\n", h->online);
    // With a single core type the totals above already say everything, so the breakdown appears
    // only from two types up.
    if (num_core_devs >= 2) {
        for (uint32_t t = 0; t < num_core_devs; ++t) {
            const KAP_CORE_TYPE_INFO* e = KAP_Sys_Info_Core_Type(si, t);
            std::printf("number_of_processors (%s)\t...... %d\n", e->display_name, e->processors);
            std::printf("number_of_online_processors (%s)\t...... %d\n", e->display_name, e->online);
        }
    }
    uint64_t vmm = 0;
    SHARED_KIT_Print_Platform_Information(veneer_callback, si, cpu_info, platform_data, stdout,
                                          devices != nullptr ? devices->devices : nullptr, pmt_topology_node, &vmm,
                                          num_core_devs, platform_topology_node, platform_topology_prog_node, params);
    std::fflush(stdout);
    return 0;
}

unsigned int kap_common_Print_Processor_Mapping() {
    uint32_t n = 0;
    // The number of per-processor records is the 32-bit word at byte 52 of the header. It is
    // copied out bytewise because the header is only known here as raw memory, and it stays 0 when
    // there is no header.
    if (percpu_gen_array_hdr != nullptr) std::memcpy(&n, static_cast<uint8_t*>(percpu_gen_array_hdr) + 52, 4);
    SHARED_KIT_Print_Processor_Mapping(si, gen_per_cpu, n, core_to_dev_map, dev_info_data, stdout, 0,
                                       platform_topology_node, 0, num_core_devs);
    std::fflush(stdout);
    return 0;
}

// One loop serves all the listing requests: the PMU-type request prints from the device records
// alone, the others open each library and let it do the listing. Each path returns 0, so a caller
// learns of trouble only from the log or standard error.
unsigned int kap_Show_Events_List(KAP_DEVICE_INFO* devices, uint32_t count, const char* base) {
    const __dlsa_sampling_params& p = p_options->params;
    const uint32_t code = p_options->request;
    // This copy is for messages only. The filter below tests p.pmu_type itself, because null there
    // means that no type was asked for.
    const char* type = p.pmu_type != nullptr ? p.pmu_type : "";
    if (code == KAP_REQUEST_PMU_TYPES) {
        std::printf(p.pmu_types_available != 0 ? "PMU Types available on this machine:\n" : "PMU Types supported on this platform:\n");
    }
    if (code == KAP_REQUEST_DB_VERSION) std::printf("Database files and version info:\n\n");
    if (count == 0) {
        if (code == KAP_REQUEST_EVENT_LIST) std::fprintf(stderr, "No events found for PMU type '%s'\n", type);
        return 0;
    }
    // This decides whether the closing "No events found" message is due. It is also set for a
    // device that was skipped as missing, so that a known but absent PMU does not count as nothing
    // found.
    bool shown = false;
    for (uint32_t i = 0; i < count; ++i) {
        KAP_DEVICE_INFO& d = devices[i];
        if (fallback_pmon_ver != 0 && d.kind != KAP_DEVICE_CORE) continue;
        LOGIT_A(kLogTrace, "kap_Show_Events_List: looking at device %d, dll_name=%s\n", i, d.library_name);
        // A record without a library name ends the whole listing, not just this device, and does
        // so for PMU-type requests too.
        if (d.library_name == nullptr) {
            LOGIT_A(kLogError, "kap_Show_Events_List: for device %d, library name is NULL!\n", i);
            return 0;
        }
        if (code == KAP_REQUEST_PMU_TYPES) {
            // "Available" leaves out devices without units, while "supported" names them as well.
            // When unit counts are wanted, an uncore device with 4 units prints as its name
            // followed by ":4".
            if (p.pmu_types_available != 0 && d.unit_count == 0) continue;
            if (p.pmu_types_units != 0 && d.kind == KAP_DEVICE_UNCORE) {
                std::printf("%s:%d\n", d.type_name, d.unit_count);
            } else if (p.pmu_types_available == 0 || d.kind == KAP_DEVICE_UNCORE ||
                       (si != nullptr && KAP_Sys_Info_Core_Type(si, i)->processors != 0)) {
                std::printf("%s\n", d.type_name);
            }
            continue;
        }
        // This test sits after the PMU-type branch, so kinds above 3 can still be named there but
        // are not opened for events or database versions.
        if (d.kind > 3) continue;
        GKW_HANDLE h = GKW_DLL_Open_Ignore_Error(d.library_name, 2, 1);
        if (!valid(h)) {
            LOGIT_A(kLogError, "kap_Show_Events_List: for device %d, unable to open library %s!\n", i, d.library_name);
            // Without its core library the listing stops. For other kinds only the one device is
            // lost.
            if (d.kind == KAP_DEVICE_CORE) return 0;
            continue;
        }
        // An exact match is needed, and a device without a type name cannot match a requested
        // type. The library is already open at this point, so it must be closed before moving on.
        if (p.pmu_type != nullptr && (d.type_name == nullptr || std::strcmp(d.type_name, p.pmu_type) != 0)) {
            GKW_DLL_Close(h);
            continue;
        }
        // A PMU that was asked for by name is reported as missing and then still listed, since
        // control runs on below. Without a name the device is skipped, unless all events were
        // requested.
        if (d.unit_count == 0) {
            if (p.pmu_type != nullptr) {
                std::printf("Events belonging to PMU type %s cannot be collected as the PMU device is missing in the system\n", type);
                LOGIT_A(kLogTrace, "kap_Show_Events_List: Events belonging to PMU type %s cannot be collected as the PMU "
                                   "device is missing in the system\n", type);
            } else if (p.list_all_events == 0) {
                LOGIT_A(kLogTrace, "skipping %s as device missing in the system\n", d.type_name);
                GKW_DLL_Close(h);
                shown = true;
                continue;
            }
        }
        if (code == KAP_REQUEST_DB_VERSION) {
            std::printf("%s:\n", d.type_name);
            auto fn = reinterpret_cast<decltype(&DLL_Show_Event_DB_Version)>(
                GKW_DLL_Sym_No_Warning(h, "DLL_Show_Event_DB_Version"));
            // A library without the entry ends the whole listing. The same holds for the two
            // entries below, and each exit closes the handle first.
            if (fn == nullptr) {
                LOGIT_A(kLogError, "kap_Show_Events_List: for device %d library %s, unable to find DLL_Show_Event_DB_Version function\n", i, d.library_name);
                GKW_DLL_Close(h);
                return 0;
            }
            fn(base, i, d.descriptor);
            std::printf("\n");
        } else if (p.event_descriptions == 1) {
            auto fn = reinterpret_cast<decltype(&DLL_Show_Event_Plus_Description)>(
                GKW_DLL_Sym_No_Warning(h, "DLL_Show_Event_Plus_Description"));
            if (fn == nullptr) {
                LOGIT_A(kLogError, "kap_Show_Events_List: for device %d library %s, unable to find DLL_Show_Event_Plus_Description function\n", i, d.library_name);
                GKW_DLL_Close(h);
                return 0;
            }
            fn(base, nullptr, i, d.descriptor);
        } else {
            auto fn = reinterpret_cast<decltype(&DLL_Show_Event_List)>(
                GKW_DLL_Sym_No_Warning(h, "DLL_Show_Event_List"));
            if (fn == nullptr) {
                LOGIT_A(kLogError, "kap_Show_Events_List: for device %d library %s, unable to find DLL_Show_Event_List function\n", i, d.library_name);
                GKW_DLL_Close(h);
                return 0;
            }
            fn(base, p.list_all_events, i, d.descriptor);
        }
        shown = true;
        GKW_DLL_Close(h);
    }
    // The PMU-type request opened no library, so it has no tables to free. For the others a failed
    // clean-up returns before the flush and the closing message.
    if (code != KAP_REQUEST_PMU_TYPES && !cleanUpListedLibraries(devices, count)) return 0;
    std::fflush(stdout);
    if (code == KAP_REQUEST_EVENT_LIST && !shown) std::fprintf(stderr, "No events found for PMU type '%s'\n", type);
    return 0;
}

}  // namespace kap

using namespace kap;

// The banner changes shared state while it runs: the options pointer, the remote flag, the set-up
// record and the feature list. There is no early return, so each run reaches the releases at the
// end, and a new exit would have to repeat them.
extern "C" void KAP_Print_Version(__dlsa_sampling_params* params) {
    // This handle stays open to the end because cpuId points into the library and is called later,
    // inside printPlatform. If the entry is missing, the platform part is skipped and the banner
    // continues.
    GKW_HANDLE oracle = GKW_DLL_Open("libarch_oracle.so", 2);
    auto cpuId = valid(oracle) ? reinterpret_cast<decltype(&DLL_Get_CPU_ID)>(GKW_DLL_Sym(oracle, "DLL_Get_CPU_ID")) : nullptr;
    kap_Set_Up_Veneer_Callback_table();
    __OPTIONS* saved = p_options;
    __OPTIONS local{};
    // Code called from here reads p_options, so a local record stands in when there is none. It
    // lives on this stack frame, which is why the old pointer must be put back before returning.
    if (p_options == nullptr) {
        if (params != nullptr) local.params = *params;
        p_options = &local;
    }
    // A target address is what makes the run remote. The flag has to be settled first, since it
    // decides when the driver is opened and is passed to QOLVE_open.
    remote_collection = params != nullptr && params->target_ip != nullptr ? 1u : 0u;
    if (remote_collection != 0 && kap_Open_Driver() != 0) {
        LOGIT_A(kLogError, "Unable to communicate with KAP driver\n");
    }
    void* q = nullptr;
    // If QOLVE does not open, both stay 0, and the banner then says PSTATE OFF and leaves out
    // ARCH_PEBS.
    uint32_t pstate = 0, archPebs = 0;
    if (QOLVE_open(&q, 0, remote_collection, 0, veneer_handle) == 0) {
        QOLVE_pstate_msrs_available(q, &pstate);
        QOLVE_get_arch_pebs_info(q, 0, &archPebs);
    }
    QOLVE_close(q);
    std::printf("%s\n", kap_output_version);
    if (remote_collection == 0) {
        const unsigned int rc = kap_Open_Driver();
        if (rc != 0) LOGIT_A(kLogError, "Unable to communicate with KAP driver, status %d", rc);
    }
    const KAP_REMOTE_AGENT* agent = remote_agents != nullptr ? remoteAgent() : nullptr;
    // This takes the results of the set-up query when the caller passed no parameters.
    __dlsa_sampling_params scratch{};
    const bool setupRead = kap_Collect_Drv_Setup_Info(params != nullptr ? params : &scratch) == 0;
    // After a failed read setup is null, so the suffix, the hypervisor text and the configuration
    // bits do not come from an older record.
    const DRV_SETUP_INFO* setup = setupRead ? kap_drv_setup_info : nullptr;
    std::printf("KAP Driver Version: ");
    if (driver_version != 0) {
        std::printf("%d.%d %s%s\n", static_cast<int8_t>(driver_version & 0xFF), static_cast<int8_t>((driver_version >> 8) & 0xFF),
                    KAP_VERSION_RELEASE, driverTypeSuffix(setup));
    } else {
        std::fflush(stdout);
        std::fprintf(stderr, "Error retrieving KAP driver version\n");
    }
    std::printf("QIX Driver Version: ");
    if (QIX_Connect() != 0) {
        std::fflush(stdout);
        std::fprintf(stderr, "Error retrieving QIX driver version\n");
    } else {
        const uint32_t v = QIX_Get_Version();
        std::printf("%d.%d\n", v & 0xFF, (v >> 8) & 0xFF);
        QIX_Disconnect();
    }
    std::fflush(stdout);
    uint32_t type = 0;
    // A banner that ends here still lets go of the remote target and the
    // set-up information.
    const bool goesOn = cpuId == nullptr || printPlatform(cpuId, agent, type);
    // The record is owned here and freed below. When cpuId is null the type is still 0 for the
    // cluster-mode test.
    auto* software = goesOn ? static_cast<KAP_SOFTWARE_INFO*>(vrecord<Get_Software_Info>(static_cast<uint32_t*>(nullptr)))
                            : nullptr;
    if (software != nullptr) {
        if (SHARED_KIT_Is_Clustermode_Supported(type) != 0) {
            // The precision stops each print after 64 characters, even when no terminator has
            // turned up by then.
            if (software->cluster_mode[0] != '\0') std::printf("Cluster mode: %.64s\n", software->cluster_mode);
            if (software->memory_mode[0] != '\0') std::printf("Memory mode: %.64s\n", software->memory_mode);
        }
        std::free(software);
    }
    if (goesOn && setupRead) {
        // The size is passed by address and afterwards serves as the length of the list, both for
        // printing it and for freeing its names.
        feature_list_size = 32;
        void* list = nullptr;
        if (SHARED_KIT_Populate_Feature_List(driver_version, &list, &drv_feature_info, &feature_list_size) == 0) {
            drv_feature_list = static_cast<KAP_DRV_FEATURE_ENTRY*>(list);
            const uint64_t b = setup != nullptr ? setup->bits : 0;
            std::printf("Driver configs:%s", (b & DRV_SETUP_NMI_MODE) != 0 ? " Non-Maskable Interrupt" : " Maskable Interrupt");
            if ((b & DRV_SETUP_PEBS_IGNORED_BY_PTI) != 0) std::printf(", PEBS OFF (by OS security)");
            if ((b & DRV_SETUP_SCHED_SWITCH_HOOK_UNAVAILABLE) != 0) std::printf(", MULTI PEBS OFF (tracepoints not accessible)");
            if ((b & DRV_SETUP_MATRIX_INACCESSIBLE) != 0) std::printf(", OFFCORE OFF (by OS security)");
            // Two causes lead to the same text: QOLVE found no P-state MSRs, or bits 1 to 9 of the
            // set-up word equal 26. Bit 0 is masked out, so 0x1A and 0x1B both match.
            if (pstate == 0 || (b & 0x3FEu) == 26) std::printf(", PSTATE OFF");
            // Bit 20 counts only when the driver also has the feature.
            if (SHARED_KIT_Is_Drv_Feature_Available("feature.sampling.register_check") != 0 && (b & (1ull << 20)) != 0) {
                std::printf(", REGISTER CHECK ON");
            }
            if ((b & (1ull << 26)) != 0) std::printf(", PROCESS_EXIT HOOK OFF");
            if ((b & (1ull << 27)) != 0) std::printf(", MODULE_UNMAP HOOK OFF");
            if ((archPebs & 1u) != 0) std::printf(", ARCH_PEBS");
            std::printf("\n");
            if (agent != nullptr) {
                if (agent->reference_frequency != 0) {
                    std::printf("Remote target reference frequency: %lld\n",
                                static_cast<long long>(agent->reference_frequency));
                }
                std::printf("Remote target OS: %.256s\n", agent->os_text);
            }
            printVmmInformation(setup);
            std::printf("%s\n", kNotice);
            if (params != nullptr && params->display_features != 0 && driver_version != 0 && feature_list_size != 0) {
                std::printf("\nKAP Feature List:\n");
                SHARED_KIT_Print_Feature_Type_List(drv_feature_list, feature_list_size);
            }
        }
        // The feature information goes first and its pointer is cleared, because other code takes
        // a null there to mean that there is none. The list follows while feature_list_size still
        // holds its length.
        SHARED_KIT_Clean_Up(drv_feature_info, num_core_devs, nullptr);
        drv_feature_info = nullptr;
        kap_Clean_Up_Feature_List();
    }
    std::fflush(stdout);
    if (remote_collection != 0) {
        // Only a remote connection is ended here, and only when a driver version had been
        // obtained. A local driver stays open.
        if (driver_version != 0) kap_Terminate_Driver();
        std::free(remote_agents);
        remote_agents = nullptr;
    }
    // The local setup points at this record, so nothing below may read it.
    std::free(kap_drv_setup_info);
    kap_drv_setup_info = nullptr;
    p_options = saved;
    if (valid(oracle)) GKW_DLL_Close(oracle);
}
