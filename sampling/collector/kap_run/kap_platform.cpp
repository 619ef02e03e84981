// Platform information and the shared system records: the exported driver
// feature map, the system-information record filled from the capability
// query and the common utility library, and the release of the device list
// and feature list.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "drv_events.h"
#include "kap_library_entries.h"
#include "kap_programming.h"
#include "kap_run_internal.h"
#include "kap_status.h"
#include "kap_veneer.h"
#include "qolve.h"
#include "samputil.h"
#include "shared_kit.h"
#include "shared_kit_platform.h"
#include "sysglue.h"

// Fills the system record at si and the tables beside it, and releases that record, the device
// list and the feature list. kap_Get_Platform_Information gathers facts from QOLVE, the driver and
// the core libraries in a fixed order, since later steps read what earlier ones stored.
// kap_common_Get_Uncore_Topology then uses its package count. The map here ties packed driver
// versions to feature names: V(5, 11, 2) becomes 0x20B05, first part lowest. It ends with an
// all-zero block, and its versions are not in strictly rising order.
extern "C" const KAP_FEATURE_BLOCK drv_ver_to_feature_map[KAP_FEATURE_BLOCKS] = {
#define V(a, b, c) (a | (b << 8) | (c << 16))
#define F(id, name) {id, name, 1, 0, 0xFFFF, 65535}
    {V(5, 11, 1), 0, 0, {{0, "pmu.perf.version", 4, 0, 0, 0}, F(1, "feature.core.perf_metrics"),
                          {2, "pmu.pebs.format", 3, 0, 0, 0}, F(3, "feature.pebs.adaptive_pebs"),
                          {4, "pmu.lbr.entries", 32, 0, 0, 0}}},
    {V(5, 11, 2), 0, 0, {F(5, "feature.sampling.mixed_ebc_mode")}},
    {V(5, 12, 3), 0, 0, {F(6, "pmu.core.perf_capab_support")}},
    {V(5, 14, 4), 0, 0, {F(7, "feature.sampling.hetero")}},
    {V(5, 13, 3), 0, 0, {F(8, "feature.sampling.register_check")}},
    {V(5, 16, 4), 0, 0, {F(9, "feature.sampling.register_check_handle_error")}},
    {V(5, 16, 5), 0, 0, {F(10, "feature.sampling.uncore_intr"), F(11, "feature.sampling.rdt")}},
    {V(5, 19, 6), 0, 0, {{12, "feature.sampling.pmu_sharing_api", 1, 0, 2, 65535}, F(13, "pmu.core.arch_lbrs_support"),
                          F(14, "pmu.core.ipt_support")}},
    {V(5, 20, 7), 0, 0, {F(15, "feature.sampling.platform_topo_ext")}},
    {V(5, 23, 8), 0, 0, {F(16, "feature.sampling.pmu_status_check")}},
    {V(5, 23, 8), 0, 0, {{17, "feature.sampling.context_switch_support", 1, 0, 3, 65535}}},
    {V(5, 27, 10), 0, 0, {{18, "feature.sampling.pmt_support", 1, 0, 3, 65535}}},
    {V(5, 28, 11), 0, 0, {{19, "feature.uncore.discovery_support", 1, 0, 3, 65535}}},
    {V(5, 30, 11), 0, 0, {F(20, "feature.sampling.msrop_handle_error")}},
    {V(5, 31, 12), 0, 0, {F(21, "feature.sampling.combine_nda_public_drivers")}},
    {V(5, 37, 13), 0, 0, {F(22, "feature.sampling.platform_info_read_msr")}},
    {V(5, 40, 14), 0, 0, {F(23, "feature.sampling.cont_subleaf_support")}},
    {V(5, 43, 15), 0, 0, {F(24, "feature.sampling.counter_snapshot"), F(25, "feature.sampling.extended_rdt")}},
    {V(5, 43, 16), 0, 0, {F(26, "topology.update_max_devices.30to64")}},
    {V(5, 47, 18), 0, 0, {F(27, "topology.qpi.link_rate")}},
    {V(5, 49, 18), 0, 0, {F(28, "pmu.core.arch_pebs_support")}},
    {V(5, 49, 18), 0, 0, {F(29, "feature.sampling.perfmetrics_in_ebcmode")}},
    {V(5, 49, 19), 0, 0, {F(30, "feature.orla.pebs")}},
    {V(5, 52, 20), 0, 0, {F(31, "feature.core.arch_pebs_aux_latency")}},
    {V(5, 59, 21), 0, 0, {F(32, "feature.sampling.socket_id_in_discovery_support")}},
    {V(5, 60, 22), 0, 0, {F(33, "feature.sampling.target_pid_filter_list"), F(34, "feature.sampling.target_tid_filter_list")}},
    {V(5, 62, 23), 0, 0, {F(35, "feature.core.arch_pebs_egpr")}},
    {0, 0, 0, {}},
#undef F
#undef V
};

// Null means that there is no feature information, and kap_Get_Platform_Information then skips the
// per-core-type records. When set, it owns its cpuid and perf_capab arrays.
DRV_FEATURE_INFO_NODE_S* drv_feature_info = nullptr;

namespace kap {

uint32_t* core_to_dev_map = nullptr;
// The list and feature_list_size belong together: the names are freed by that count, so neither
// may change without the other.
KAP_DRV_FEATURE_ENTRY* drv_feature_list = nullptr;
uint32_t feature_list_size = 0;
// Raw bytes from the driver or the shared kit. The code below reads the frequency index at byte 8,
// a byte at 16 and an 8-byte word at 24.
uint8_t platform_data[15440];
// Raw bytes too: a float multiplier at 0, a pointer to a table of doubles at 8 and the 32-bit
// length of that table at 16.
uint8_t freq_info[48];
// This may be null, in which case the resembling-CPU query is skipped and the CPU id stays 0. The
// id is the first four bytes.
uint8_t* cpu_info = nullptr;
uint8_t* drv_topology = nullptr;
uint8_t pmt_topology_node[KAP_PMT_TOPOLOGY_SIZE];
uint8_t ipt_setup_info[24];

namespace {

// Levels: errors, information, allocation traces.
constexpr uint32_t kLogError = 0x81000000u, kLogInfo = 0x11000000u, kLogAllocation = 0x12000000u;

// Zero and all ones both mean no library. kap_Free_Dev_Info_Data writes all ones after closing a
// handle.
bool loaded(uint64_t h) { return h != 0 && h != ~0ull; }

// Frees one record of the device list and traces it.
void freeTraced(int line, void* record) {
    // free accepts null, so an absent record is traced like a present one. The line comes from the
    // caller, which makes the trace name the place of release and not this helper.
    std::free(record);
    LOGIT_A(kLogAllocation, "%s:%d Memory freed\n", __FILE__, line);
}

// The head record lies at the start of the block at si. There is no null check, so si must be
// allocated before the functions that use this are called.
KAP_SYS_INFO_HEAD_S* head() { return static_cast<KAP_SYS_INFO_HEAD_S*>(si); }

}  // namespace

// The match is exact and case-sensitive, and other names come back unchanged. The result is either
// a literal or the argument itself, so it must not be freed and may live no longer than type_name.
const char* displayName(const char* type_name) {
    if (type_name == nullptr) return "";
    if (std::strcmp(type_name, "p-core") == 0) return "P-core";
    if (std::strcmp(type_name, "e-core") == 0) return "E-core";
    if (std::strcmp(type_name, "lpe-core") == 0) return "LPE-core";
    return type_name;
}

// The outputs stay untouched when the library is not loaded, a pointer is null or the entry is
// missing. Callers therefore have to set them beforehand. p_options must be set, as its hypervisor
// information goes to the library.
void kap_Get_Counter_Info(uint64_t library, uint32_t* fixed, uint32_t* mask, uint32_t* gp, uint32_t* spare) {
    if (!loaded(library) || fixed == nullptr || mask == nullptr || gp == nullptr || spare == nullptr) return;
    auto fn = reinterpret_cast<decltype(&DLL_Get_Num_Counters)>(GKW_DLL_Sym_No_Warning(reinterpret_cast<GKW_HANDLE>(library), "DLL_Get_Num_Counters"));
    if (fn == nullptr) return;
    fn(fixed, mask, gp, spare, p_options->params.hypervisor_info);
    LOGIT_A(kLogInfo, "Virtual counter numbers: Fixed=%u, GP=%u.\n", *fixed, *gp);
}

void kap_Set_Core_Type_Counters(uint64_t library, KAP_CORE_TYPE_INFO* type) {
    // The zeros are stored below if the query does nothing, so a failed query wipes the old
    // counts. The fourth value is fetched only because the entry wants a place for it.
    uint32_t fixed = 0, mask = 0, gp = 0, spare = 0;
    kap_Get_Counter_Info(library, &fixed, &mask, &gp, &spare);
    type->fixed_counters = fixed;
    type->fixed_mask = mask;
    type->gp_counters = gp;
}

// The system record and the device list must exist, and *topology must be null or heap memory,
// because it is freed and replaced. Many queries only log a failure or leave a field as it was. An
// error code comes back for a failed open, a refused offline CPU, lack of memory or a failed
// platform configuration, and the record may then be partly filled.
unsigned int kap_Get_Platform_Information(__dlsa_sampling_params* params, uint32_t* processors, uint8_t** topology,
                                          KAP_DEVICE_LIST* list, uint32_t cores) {
    void* q = nullptr;
    if (const unsigned int rc = QOLVE_open(&q, 0, remote_collection, 0, veneer_handle); rc != 0) {
        LOGIT_A(kLogError, "Error: unable to call qolve library.\n");
        return rc;
    }
    // From here on the QOLVE handle is open, so error exits go through this helper to close it.
    auto fail = [&](unsigned int rc) {
        QOLVE_close(q);
        return rc;
    };
    QOLVE_set_cpuid_subleaf_support(q, SHARED_KIT_Is_Drv_Feature_Available("feature.sampling.cont_subleaf_support") != 0);
    // An offline processor stops the run only when the set-up record is present and its bit 12 is
    // clear. Without that record the check is passed over.
    if (QOLVE_check_offline_cpu(q) == QOLVE_OFFLINE_CPU && kap_drv_setup_info != nullptr &&
        (kap_drv_setup_info->bits & (1ull << 12)) == 0) {
        std::fprintf(stderr, "Offline CPU detected. CPU offlining is currently not supported on kap\n");
        return fail(kap::status::TopologyUnreadable);
    }
    uint32_t count = 0;
    if (QOLVE_get_num_processors(q, &count) == 0) {
        // The caller's old table is released here, so other copies of that pointer become invalid.
        // If the processor count cannot be read, the old table is kept and the count stays 0. At
        // least one record is requested, because a zero-sized calloc may return null and look like
        // a lack of memory.
        std::free(*topology);
        *topology = static_cast<uint8_t*>(std::calloc(count == 0 ? 1 : count, QOLVE_TOPOLOGY_RECORD));
        if (*topology == nullptr) {
            std::fprintf(stderr, "Unable to allocate memory for topology\n");
            return fail(kap::status::OutOfMemory);
        }
        QOLVE_get_cpu_topology(q, &count, *topology);
        QOLVE_pebs_hw_available(q, &params->pebs_enabled);
        // A hypervisor of vendor 6 keeps the P-state MSRs from its guests.
        const bool vendor6 = kap_drv_setup_info != nullptr && (kap_drv_setup_info->bits & DRV_SETUP_VMM_MODE) != 0 &&
                             DRV_SETUP_Vmm_Vendor(kap_drv_setup_info) == 6;
        // The tests run in order and the first failure skips the rest, including the P-state
        // notice and the package count.
        if (QOLVE_lbrs_available(q, &params->lbr_enabled) == 0 &&
            QOLVE_perf_capabilities_available(q, &params->perf_capabilities) == 0 &&
            QOLVE_pstate_msrs_available(q, &params->pstate_msrs) == 0) {
            if (params->p_state != 0 && (params->pstate_msrs == 0 || vendor6)) {
                std::printf("p-state MSRs absent on this platform, APERF/MPERF data will not be gathered");
            }
            uint32_t packages = 0;
            if (QOLVE_get_CPU_info(q, 19, 0, 0, &packages) == 0) {
                // The global keeps its earlier value when query 19 fails, and that value is what
                // goes into the record further down.
                num_packages = packages;
                LOGIT_A(kLogInfo, "Number of packages = %u\n", packages);
            }
        }
    }
    // PEBS the driver cannot reach is off whatever the processor offers.
    if (kap_drv_setup_info != nullptr && (kap_drv_setup_info->bits & DRV_SETUP_PEBS_ACCESSIBLE) == 0) params->pebs_enabled = 0;
    *processors = count;
    // A failure here is logged and the run goes on.
    if (list->count > 0 && list->devices[0].platform_id != 146 && QOLVE_get_CPU_info(q, 30, 0, 0, &head()->query30) != 0) {
        LOGIT_A(kLogError, "QOLVE operation fails using the query type:  %d\n", 30);
    }
    head()->processors = count;
    head()->packages = num_packages;
    QOLVE_get_core_to_dev_map(q, &core_to_dev_map);
    std::free(drv_topology);
    // This is a second table apart from the caller's, so each can be freed on its own. The query
    // gets its own counter because it takes the count by address.
    drv_topology = static_cast<uint8_t*>(std::calloc(count == 0 ? 1 : count, QOLVE_TOPOLOGY_RECORD));
    if (drv_topology == nullptr) return fail(kap::status::OutOfMemory);
    uint32_t listed = count;
    QOLVE_get_cpu_topology(q, &listed, drv_topology);
    // The record count at byte 52 of the per-processor header is preferred, and the QOLVE count
    // serves when there is no header.
    const uint32_t cpuCount = percpu_gen_array_hdr != nullptr ? *reinterpret_cast<uint32_t*>(static_cast<uint8_t*>(percpu_gen_array_hdr) + 52) : count;
    SHARED_KIT_Get_Num_Processors(cpuCount, core_to_dev_map, gen_per_cpu, list->devices, si, 0);
    if (cpu_info != nullptr) QOLVE_get_most_resembling_cpu(q, cpu_info);
    if (SHARED_KIT_Load_Platform_Config(q, si, kap_drv_setup_info, params, num_core_devs) != 0) {
        std::fprintf(stderr, "Platform config update failed\n");
        return fail(kap::status::IncompletePlatform);
    }
    if (num_core_devs == 1) {
        KAP_Sys_Info_Core_Type(si, 0)->cores_per_package = head()->cores_per_package;
    } else if (num_core_devs > 1) {
        uint64_t sum = 0;
        for (uint32_t t = 0; t < num_core_devs; ++t) {
            KAP_CORE_TYPE_INFO* e = KAP_Sys_Info_Core_Type(si, t);
            // For 16 processors with 2 threads per core this gives 8 cores, and with 2 packages 4
            // cores per package. The tests before each division keep a zero divisor out and make
            // too small a count come out as 0.
            const uint64_t perCore = e->threads_per_core == 0 || e->processors < e->threads_per_core ? 0 : e->processors / e->threads_per_core;
            e->cores_per_package = num_packages == 0 || perCore < num_packages ? 0 : perCore / num_packages;
            sum += e->cores_per_package;
        }
        // With several core types the total is the sum of their shares. With one type the copy
        // goes the other way, from the head to the type.
        head()->cores_per_package = sum;
    }
    uint32_t cpuId = 0;
    if (cpu_info != nullptr) std::memcpy(&cpuId, cpu_info, 4);
    QOLVE_get_platform_name(cpuId, head()->platform_name);
    SHARED_KIT_Get_Cpu_Ticks_Per_USec(q, &head()->ticks_per_usec);
    if (drv_feature_info != nullptr) {
        if (p_options->run.api_mode == 0 && num_core_devs > 0) {
            // The capability record is fetched only when both the processor and the driver support
            // it. Otherwise the null pointer is passed on to the kit.
            auto* capRecord = params->perf_capabilities != 0 &&
                                      SHARED_KIT_Is_Drv_Feature_Available("pmu.core.perf_capab_support") != 0
                                  ? static_cast<KAP_PERF_CAPAB_INFO*>(vrecord<Get_Perf_Capab>(cores))
                                  : nullptr;
            // Both new arrays are allocated before the old ones are touched, so running out of
            // memory leaves drv_feature_info as it was.
            auto* cpuidArr = static_cast<KAP_CPUID_INFO*>(std::calloc(num_core_devs, sizeof(KAP_CPUID_INFO)));
            auto* perfArr = static_cast<KAP_PERF_CAPAB_INFO*>(std::calloc(num_core_devs, sizeof(KAP_PERF_CAPAB_INFO)));
            if (cpuidArr == nullptr || perfArr == nullptr) {
                std::free(capRecord);
                std::free(cpuidArr);
                std::free(perfArr);
                return fail(kap::status::OutOfMemory);
            }
            SHARED_KIT_Populate_Drv_Feature_Core_Type_Fields(perfArr, capRecord, cpuidArr, num_core_devs, cores,
                                                             list->devices, *topology, veneer_handle, 1,
                                                             kap_drv_setup_info, cpuId);
            // The capability record was only input and is released here. The two arrays pass to
            // drv_feature_info, which is why its previous ones are freed just before the
            // assignment.
            std::free(capRecord);
            std::free(drv_feature_info->cpuid);
            std::free(drv_feature_info->perf_capab);
            drv_feature_info->cpuid = cpuidArr;
            drv_feature_info->perf_capab = perfArr;
            if (kap_drv_setup_info != nullptr) drv_feature_info->setup = *kap_drv_setup_info;
        }
        const unsigned int rc = SHARED_KIT_Set_Drv_Feature_Info(list->devices, list->count, drv_feature_info);
        if (rc != 0) LOGIT_A(kLogError, "kap_Handler: SHARED_KIT_Set_Drv_Feature_Info() returned error=%d\n", rc);
    }
    if (SHARED_KIT_Is_Drv_Feature_Available("feature.sampling.platform_info_read_msr") != 0) {
        const unsigned int rc = SHARED_KIT_Get_Platform_Info(veneer_callback, si, platform_data, num_core_devs);
        if (rc != 0) LOGIT_A(kLogError, "kap_Handler: VENEER_Get_Platform_Info() returned error=%d\n", rc);
    } else {
        // Older drivers read the platform record of the units named by
        // their dispatch ids.
        std::vector<uint32_t> units;
        for (uint32_t i = 0; i < list->count; ++i) {
            const KAP_DEVICE_INFO& d = list->devices[i];
            if (d.unit_type == 1 || d.unit_type == 2 || d.unit_type == 12) units.push_back(d.dispatch_id);
        }
        // The length is given in bytes: three units make 12. With no matching unit the call gets a
        // null pointer and length 0.
        vcall<Get_Platform_Info>(units.empty() ? static_cast<uint32_t*>(nullptr) : units.data(),
              static_cast<uint32_t>(4 * units.size()), platform_data);
        // The record describes the platform as a whole, so each core type gets the same two values
        // from it.
        for (uint32_t t = 0; t < num_core_devs; ++t) {
            KAP_CORE_TYPE_INFO* e = KAP_Sys_Info_Core_Type(si, t);
            e->platform_byte = platform_data[16];
            std::memcpy(&e->platform_word, platform_data + 24, 8);
        }
    }
    // t counts core devices and is also the core type index. For a list of core, uncore, core the
    // two core devices fill types 0 and 1, so their order has to agree with that of the types.
    uint32_t t = 0;
    for (uint32_t i = 0; i < list->count && t < num_core_devs; ++i) {
        KAP_DEVICE_INFO& d = list->devices[i];
        if (d.kind != KAP_DEVICE_CORE) continue;
        // This exit closes the handle itself and returns 0. The steps below, such as the
        // frequencies and the online counts, are then not carried out.
        if (d.library_name == nullptr) {
            std::fprintf(stderr, "Unknown Architecture - Unable to provide fixed counter event names.\n");
            QOLVE_close(q);
            return 0;
        }
        if (loaded(d.library_handle)) {
            auto h = reinterpret_cast<GKW_HANDLE>(d.library_handle);
            KAP_CORE_TYPE_INFO* e = KAP_Sys_Info_Core_Type(si, t);
            // Counters are asked of the library for virtual counters, or on a machine with several
            // core types when both counts are still 0. skip_counter_query overrides both reasons.
            const bool wanted =
                params->virtual_counter != 0 || (num_core_devs > 1 && e->fixed_counters == 0 && e->gp_counters == 0);
            if (wanted && e->skip_counter_query == 0) {
                kap_Set_Core_Type_Counters(d.library_handle, e);
            }
            auto name = reinterpret_cast<decltype(&DLL_Get_Fixed_Counter_Name)>(GKW_DLL_Sym_No_Warning(h, "DLL_Get_Fixed_Counter_Name"));
            // The names come after the counter query because a type without fixed counters gets
            // none. Otherwise each name slot is requested, not just as many as there are counters.
            for (uint32_t i = 0; name != nullptr && e->fixed_counters != 0 && i < KAP_FIXED_COUNTER_NAMES; ++i) {
                name(params->config_dir, i, KAP_Sys_Info_Fixed_Counter_Name(si, t, i), d.descriptor);
            }
            auto fn = reinterpret_cast<decltype(&DLL_Get_Num_Events_With_Option)>(GKW_DLL_Sym_No_Warning(h, "DLL_Get_Num_Events_With_Option"));
            uint32_t all = 0;
            // The total is stored only on success, so a failed count leaves the earlier value in
            // place.
            if (fn != nullptr && fn(params->config_dir, "ALL", &all, d.descriptor) == 0) e->all_events = all;
        }
        SHARED_KIT_Load_Cache_Config(q, si, t, core_to_dev_map, gen_per_cpu);
        ++t;
    }
    // The values in the raw buffers are copied bytewise, since a byte array gives no promise of
    // alignment for floats or pointers.
    float multiplier = 0;
    std::memcpy(&multiplier, freq_info, sizeof multiplier);
    head()->freq_multiplier = multiplier;
    std::memcpy(&head()->freq_index, platform_data + 8, 8);
    // Only the pointer is copied, so the table must outlive the system record or its last use
    // there.
    std::memcpy(&head()->freq_table, freq_info + 8, sizeof(double*));
    std::memcpy(&head()->freq_table_length, freq_info + 16, 4);
    // The index comes from the driver's data, so it is checked against the length before use. With
    // length 3, index 2 picks the last entry and replaces the multiplier, while index 3 leaves the
    // multiplier read above.
    if (head()->freq_table != nullptr && head()->freq_index < head()->freq_table_length) {
        head()->frequency = head()->freq_table[head()->freq_index];
        head()->freq_multiplier = static_cast<float>(head()->frequency);
    }
    uint64_t v35 = 0, v36 = 0;
    QOLVE_get_CPU_info(q, 34, 0, 0, &head()->query34);
    QOLVE_get_CPU_info(q, 35, 0, 0, &v35);
    QOLVE_get_CPU_info(q, 36, 0, 0, &v36);
    // Both values are unsigned integers, so the division drops the fraction: 7 over 2 gives 3. A
    // zero divisor leaves the field unchanged.
    if (v35 != 0) head()->query36_per_35 = v36 / v35;
    // The low 32 bits of query 36 go to bytes 4 to 7 and those of query 35 to bytes 8 to 11.
    const uint32_t words[2] = {static_cast<uint32_t>(v36), static_cast<uint32_t>(v35)};
    std::memcpy(ipt_setup_info + 4, words, sizeof words);
    QOLVE_get_CPU_info(q, 37, 0, 0, &head()->query37);
    QOLVE_get_CPU_info(q, 38, 0, 0, &head()->query38);
    QOLVE_get_CPU_info(q, 39, 0, 0, &head()->query39);
    SHARED_KIT_Get_TSC_Frequency(si, freq_info);
    const KAP_CORE_TYPE_INFO* type0 = KAP_Sys_Info_Core_Type(si, 0);
    // The answer is 1 unless one of the reported events is marked missing. With 8 events the mask
    // is 0xFF, so missing bits 0x40 give 0 but 0x100 still gives 1. The case from 64 up avoids a
    // shift by the full width, which is undefined.
    uint8_t archEvents = 1;
    if (type0->arch_events != 0) {
        const uint64_t mask = type0->arch_events >= 64 ? ~0ull : (1ull << type0->arch_events) - 1;
        archEvents = (type0->arch_events_missing & mask) == 0 ? 1 : 0;
    }
    params->allow_arch_events_in_vmm = archEvents;
    // The counts below are built by adding one at a time, so a repeated call would add to the old
    // ones without this.
    std::memset(head()->package_online, 0, sizeof head()->package_online);
    if (gen_per_cpu != nullptr && percpu_gen_array_hdr != nullptr) {
        const auto* hdr = static_cast<const uint8_t*>(percpu_gen_array_hdr);
        uint32_t n = 0, stride = 0;
        std::memcpy(&n, hdr + 52, 4);
        std::memcpy(&stride, hdr + 56, 4);
        for (uint32_t c = 0; c < n; ++c) {
            // Records are reached by the stride from the header, so nothing here relies on their
            // full size. The online word is at byte 48 and the package at 52, and the package is
            // checked before it indexes the array.
            const auto* e = static_cast<const uint8_t*>(gen_per_cpu) + static_cast<size_t>(c) * stride;
            uint32_t online = 0, package = 0;
            std::memcpy(&online, e + 48, 4);
            std::memcpy(&package, e + 52, 4);
            if (online != 0 && package < KAP_SYS_INFO_MAX_PACKAGES) ++head()->package_online[package];
        }
    }
    QOLVE_close(q);
    return 0;
}

// The work takes three steps that must keep their order: the libraries mark what to look for, the
// driver fills in what it finds, and the libraries set up their devices from the result. si must
// be set, as the package count is read from it.
void kap_common_Get_Uncore_Topology(KAP_DEVICE_INFO* devices, uint32_t count) {
    std::vector<uint8_t> topology(KAP_UNCORE_TOPOLOGY_ENTRIES * KAP_UNCORE_TOPOLOGY_ENTRY_SIZE, 0);
    std::memset(pmt_topology_node, 0, sizeof pmt_topology_node);
    auto entry = [&](const KAP_DEVICE_INFO& d, const char* name) {
        return GKW_DLL_Sym_No_Warning(reinterpret_cast<GKW_HANDLE>(d.library_handle), name);
    };
    bool uncoreScan = false, pmtScan = false;
    for (uint32_t i = 0; i < count; ++i) {
        KAP_DEVICE_INFO& d = devices[i];
        if (!loaded(d.library_handle)) continue;
        if (d.kind == KAP_DEVICE_PMT) {
            if (auto fn = reinterpret_cast<decltype(&DLL_Set_PMT_Topology_Info_For_Scan)>(
                    entry(d, "DLL_Set_PMT_Topology_Info_For_Scan"))) {
                // The call stands before the || so that each library gets its turn. The other way
                // round, the first success would stop later libraries from marking their entries.
                pmtScan = fn(pmt_topology_node, &d) != 0 || pmtScan;
            }
        } else if (d.kind == KAP_DEVICE_UNCORE) {
            if (auto fn = reinterpret_cast<decltype(&DLL_Set_Uncore_Topology_Info_For_Scan)>(
                    entry(d, "DLL_Set_Uncore_Topology_Info_For_Scan"))) {
                uncoreScan = fn(topology.data()) != 0 || uncoreScan;
            }
        }
    }
    if (uncoreScan) {
        const bool wide = SHARED_KIT_Is_Drv_Feature_Available("topology.update_max_devices.30to64") != 0;
        // Drivers without the larger limit get the shorter size. The buffer keeps its full length,
        // so the libraries can still read all of it, and entries past that size stay as the
        // libraries left them.
        const uint32_t size = (wide ? KAP_UNCORE_TOPOLOGY_ENTRIES : KAP_UNCORE_TOPOLOGY_OLD_ENTRIES) *
                              KAP_UNCORE_TOPOLOGY_ENTRY_SIZE;
        LOGIT_A(kLogInfo, wide ? "uncore topology size=%d\n" : "old uncore topology size=%d\n", size);
        vcall<Get_Uncore_Topology>(static_cast<void*>(topology.data()), size);
    }
    // Without driver support the PMT table keeps only what the libraries wrote into it.
    if (pmtScan && SHARED_KIT_Is_Drv_Feature_Available("feature.sampling.pmt_support") != 0) {
        vcall<Get_PMT_Topology>(static_cast<void*>(pmt_topology_node));
    }
    for (uint32_t i = 0; i < count; ++i) {
        KAP_DEVICE_INFO& d = devices[i];
        if (!loaded(d.library_handle)) continue;
        // Each loaded device gets the package count, core devices included, and gets it before its
        // configure entry receives the device.
        d.package_count = static_cast<uint32_t>(head()->packages);
        if (d.kind == KAP_DEVICE_UNCORE) {
            if (auto fn = reinterpret_cast<decltype(&DLL_Configure_Uncore_Topology)>(entry(d, "DLL_Configure_Uncore_Topology"))) {
                fn(topology.data(), &d);
            }
        } else if (d.kind == KAP_DEVICE_PMT) {
            if (auto fn = reinterpret_cast<decltype(&DLL_Configure_PMT_Topology)>(entry(d, "DLL_Configure_PMT_Topology"))) {
                fn(pmt_topology_node, &d);
            }
        }
        // The count is copied last because the configure entries receive the device and can change
        // it. It is narrowed to 16 bits on the way.
        if ((d.kind == KAP_DEVICE_UNCORE || d.kind == KAP_DEVICE_PMT) && d.unc_config != nullptr) {
            static_cast<DEV_UNC_CONFIG*>(d.unc_config)->unit_count = static_cast<uint16_t>(d.unit_count);
        }
    }
}

// The list and what its devices own are released from the inside out. The first test makes a
// repeated call do nothing.
void kap_Free_Dev_Info_Data() {
    if (dev_info_data == nullptr) return;
    for (uint32_t i = 0; i < dev_info_data->count; ++i) {
        KAP_DEVICE_INFO& d = dev_info_data->devices[i];
        if (loaded(d.library_handle)) {
            auto h = reinterpret_cast<GKW_HANDLE>(d.library_handle);
            // Both entries are optional, and both must run before the handle is closed, since
            // their code lives in the library.
            if (auto cleanup = reinterpret_cast<decltype(&DLL_Cleanup)>(GKW_DLL_Sym_No_Warning(h, "DLL_Cleanup"))) cleanup();
            if (auto globals = reinterpret_cast<decltype(&DLL_Clean_Up_Globals)>(GKW_DLL_Sym_No_Warning(h, "DLL_Clean_Up_Globals"))) {
                globals(d.event_count);
            }
            GKW_DLL_Close(h);
            d.library_handle = ~0ull;
        }
        // The strings go before the array that holds them, and the group blocks below likewise. A
        // null array skips its loop whatever the count says.
        for (uint32_t e = 0; d.events != nullptr && e < d.event_count; ++e) DRV_EVENT_Free_Strings(&d.events[e]);
        std::free(d.events);
        for (uint32_t g = 0; d.ecbs != nullptr && g < d.group_count; ++g) std::free(d.ecbs[g]);
        std::free(d.ecbs);
        std::free(d.description);
        freeTraced(__LINE__, d.event_config);
        // A core device has its configuration in dev_config and the other kinds in unc_config, so
        // the kind decides which one is released.
        freeTraced(__LINE__, d.kind == KAP_DEVICE_CORE ? d.dev_config : d.unc_config);
        freeTraced(__LINE__, d.library_name);
        freeTraced(__LINE__, d.owned16);
        freeTraced(__LINE__, d.type_name);
        freeTraced(__LINE__, d.descriptor);
    }
    freeTraced(__LINE__, dev_info_data->devices);
    freeTraced(__LINE__, dev_info_data);
    dev_info_data = nullptr;
}

void kap_Clean_Up_Feature_List() {
    // Clearing the pointer afterwards makes a second call skip the loop, even though
    // feature_list_size keeps its value.
    for (uint32_t i = 0; drv_feature_list != nullptr && i < feature_list_size; ++i) std::free(drv_feature_list[i].name);
    std::free(drv_feature_list);
    drv_feature_list = nullptr;
}

// Each core type owns its two strings, which must go before the block that holds their pointers.
// num_core_devs must still have the value used when the record was filled, or strings of later
// types are passed over.
void freeSysInfo() {
    if (si == nullptr) return;
    for (uint32_t t = 0; t < num_core_devs && t < KAP_SYS_INFO_TYPES; ++t) {
        KAP_CORE_TYPE_INFO* e = KAP_Sys_Info_Core_Type(si, t);
        std::free(e->display_name);
        std::free(e->description);
    }
    std::free(si);
    si = nullptr;
}

}  // namespace kap
