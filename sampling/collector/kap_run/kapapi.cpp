// Programmatic interface: a host drives one collection step by step —
// initialise, parse, prepare, start (waiting for the driver to start), pause,
// resume, flush, stop, clean up — and reads the session's records. Calls are
// serialised with the command-line doors of this process. A child forked during
// the session has its calls refused (refuseInForkedChild) before they take the
// lock a parent's thread may have held at the fork.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "drv_events.h"
#include "kap_library_entries.h"
#include "kap_markers.h"
#include "kap_programming.h"
#include "kap_run_internal.h"
#include "kap_status.h"
#include "kap_veneer.h"
#include "qd5_util.h"
#include "qd5gen.h"
#include "qolve.h"
#include "samputil.h"
#include "shared_kit.h"
#include "shared_kit_platform.h"
#include "sysglue.h"
#include "sysglue_process.h"

using namespace kap;

namespace {

constexpr uint32_t kLogError = 0x81000000u, kLogWarning = 0x41000000u, kLogInfo = 0x11000000u;
// An ECB is read as a head of kEcbHead bytes followed by entries of kEcbEntry bytes each. A block
// of 2000 bytes therefore holds (2000 - 1728) / 136 = 2 entries.
constexpr uint32_t kEcbHead = 1728, kEcbEntry = 136, kDataRegister = 4;
constexpr uint32_t kDriverPaused = 3, kDriverRunning = 5;  // driver states

// The lock is recursive, so a thread that already holds it can enter another call without blocking
// itself. Pause, resume, flush and the output-type setters don't take it, so they can run while
// another thread sits in the wait of KAPAPI_Start_Sampling.
std::recursive_mutex& apiMutex() {
    static std::recursive_mutex s_mutex;
    return s_mutex;
}

// Null and GKW_INVALID_HANDLE both count as no handle, so callers must not test against null
// alone.
bool valid(GKW_HANDLE h) { return h != nullptr && h != GKW_INVALID_HANDLE; }

// The flag guards the release: a second call, such as KAPAPI_Cleanup after a failed
// KAPAPI_Initialize, doesn't release the session twice.
void endApiSession() {
    if (g_api_session != 0) releaseSession();
    g_api_session = 0;
}

// Rolls back a failed KAPAPI_Initialize from any step after the callback table is set up. The two
// flags say whether the driver was opened and the reservation taken, and the rest copes with
// records not yet made. The driver is closed first, while the veneer is still open, and the
// session is given up last.
void undoInitialize(bool driverOpen, bool reserved) {
    if (driverOpen) vcall<Close_Driver>();
    if (reserved) kap_QIX_Release();
    kap_Free_Dev_Info_Data();
    SHARED_KIT_Clean_Up(drv_feature_info, num_core_devs, platform_topology_node);
    drv_feature_info = nullptr;
    kap_Clean_Up_Feature_List();
    feature_list_size = 0;
    std::free(sys_info_buf);
    sys_info_buf = nullptr;
    std::free(kap_drv_setup_info);
    kap_drv_setup_info = nullptr;
    // These two were set from sys_info_buf, which is freed just above, so they are cleared and not
    // freed on their own.
    gen_per_cpu = percpu_gen_array_hdr = nullptr;
    closeVeneer();
    endApiSession();
}

// Counts from zero each time, so a repeated initialisation doesn't add to an old total. Without a
// device table the count is 0.
void kapApiInitNumCoreDevs() {
    num_core_devs = 0;
    for (uint32_t i = 0; dev_info_data != nullptr && i < dev_info_data->count; ++i) {
        if (dev_info_data->devices[i].kind == KAP_DEVICE_CORE) ++num_core_devs;
    }
}

// Builds the system record si, one DEV_CONFIG per core device, the core-to-device map, cpu_info
// and the cpuid and capability tables of drv_feature_info. It returns nothing: failures after the
// QOLVE handle is open clear ok, skip the remaining steps and reach the rollback at the end, and
// KAPAPI_Initialize succeeds either way.
void kapApiPopulateCpuidAndPerfCapab() {
    uint32_t cores = 0;
    if (drv_feature_info == nullptr || dev_info_data == nullptr || vcall<Get_Num_Cores>(&cores) != 0) return;
    void* q = nullptr;
    if (QOLVE_open(&q, 0, 0, 0, veneer_handle) != 0) {
        LOGIT_A(kLogError, "kap_api_Populate_Cpuid_And_Perf_Capab: QOLVE_open failed\n");
        return;
    }
    si = std::calloc(1, KAP_SYS_INFO_SIZE);
    bool ok = si != nullptr;
    uint32_t n = 0;
    if (ok) {
        static_cast<KAP_SYS_INFO_HEAD_S*>(si)->devices = dev_info_data->count;
        for (uint32_t i = 0; ok && i < dev_info_data->count; ++i) {
            KAP_DEVICE_INFO& d = dev_info_data->devices[i];
            if (d.kind != KAP_DEVICE_CORE) continue;
            auto* cfg = static_cast<DEV_CONFIG*>(std::calloc(1, sizeof(DEV_CONFIG)));
            if (cfg == nullptr) {
                ok = false;
                break;
            }
            cfg->device_index = static_cast<uint16_t>(i);
            cfg->core_type = d.core_type;
            cfg->second_type_word = d.second_type_word;
            d.dev_config = cfg;
            // n numbers the core types and i the devices. With devices core, uncore, core, the
            // entries 0 and 1 of si describe devices 0 and 2.
            KAP_CORE_TYPE_INFO* e = KAP_Sys_Info_Core_Type(si, n++);
            e->display_name = ::strdup(displayName(d.type_name));
            e->core_type = d.core_type;
            e->description = d.description != nullptr ? ::strdup(d.description) : nullptr;
        }
    }
    uint32_t processors = 0;
    if (ok && SHARED_KIT_Load_Platform_Config(q, si, kap_drv_setup_info, nullptr, n) != 0) {
        LOGIT_A(kLogError, "kap_api_Populate_Cpuid_And_Perf_Capab: Load_Platform_Config failed\n");
        ok = false;
    }
    // The chain stops at the first failure, so the map is asked for only when the processor count
    // is known and not zero.
    ok = ok && QOLVE_get_num_processors(q, &processors) == 0 && processors != 0 &&
         QOLVE_get_core_to_dev_map(q, &core_to_dev_map) == 0;
    if (ok) SHARED_KIT_Get_Num_Processors(processors, core_to_dev_map, gen_per_cpu, dev_info_data->devices, si, 0);
    // Once ok is false the remaining allocations are skipped and their pointers stay null, which
    // lets the frees below run without conditions.
    auto* topology = ok ? static_cast<uint8_t*>(std::calloc(processors, QOLVE_TOPOLOGY_RECORD)) : nullptr;
    auto* cpuidArr = ok ? static_cast<KAP_CPUID_INFO*>(std::calloc(n == 0 ? 1 : n, sizeof(KAP_CPUID_INFO))) : nullptr;
    auto* perfArr = ok ? static_cast<KAP_PERF_CAPAB_INFO*>(std::calloc(n == 0 ? 1 : n, sizeof(KAP_PERF_CAPAB_INFO))) : nullptr;
    // The capability record is optional. It is null when the driver lacks the feature, and the
    // check of the allocations below deliberately leaves it out.
    void* capab = ok && SHARED_KIT_Is_Drv_Feature_Available("pmu.core.perf_capab_support") != 0 ? vrecord<Get_Perf_Capab>(cores) : nullptr;
    if (cpu_info == nullptr && ok) cpu_info = static_cast<uint8_t*>(std::calloc(1, QOLVE_CPU_INFO_SIZE));
    ok = ok && topology != nullptr && cpuidArr != nullptr && perfArr != nullptr && cpu_info != nullptr;
    if (ok) {
        uint32_t count = processors;
        QOLVE_get_cpu_topology(q, &count, topology);
        // If no resembling CPU is found, ok stays true: si, the map and the device configurations
        // are kept, and only the cpuid and capability tables are not installed.
        if (QOLVE_get_most_resembling_cpu(q, cpu_info) == 0) {
            uint32_t cpuId = 0;
            std::memcpy(&cpuId, cpu_info, 4);
            SHARED_KIT_Populate_Drv_Feature_Core_Type_Fields(perfArr, capab, cpuidArr, n, cores, dev_info_data->devices,
                                                             topology, veneer_handle, 1, kap_drv_setup_info, cpuId);
            // Ownership of both arrays passes to drv_feature_info. The locals are then set to null
            // so that the shared frees below don't release what was just handed over.
            drv_feature_info->cpuid = cpuidArr;
            drv_feature_info->perf_capab = perfArr;
            cpuidArr = nullptr;
            perfArr = nullptr;
            if (kap_drv_setup_info != nullptr) drv_feature_info->setup = *kap_drv_setup_info;
        }
    }
    std::free(capab);
    std::free(topology);
    std::free(cpuidArr);
    std::free(perfArr);
    QOLVE_close(q);
    if (ok) return;
    // Rollback: everything published above is withdrawn together, so later code finds either the
    // full set or null pointers, not a half-filled one.
    core_to_dev_map = nullptr;
    for (uint32_t i = 0; dev_info_data != nullptr && i < dev_info_data->count; ++i) {
        // Only core devices were given a DEV_CONFIG here, so the other devices are left as they
        // are.
        if (dev_info_data->devices[i].kind == KAP_DEVICE_CORE) {
            std::free(dev_info_data->devices[i].dev_config);
            dev_info_data->devices[i].dev_config = nullptr;
        }
    }
    freeSysInfo();
    std::free(cpu_info);
    cpu_info = nullptr;
}

// Waits for the driver to have started sampling: the running state, or,
// for a run asked to start paused or after a delay, the paused state the
// driver then starts in (a resume, or the delay's end, samples later).
// Any other state is not a start.
unsigned int waitForStart(bool pausedStart) {
    uint32_t state = 0;
    for (uint32_t poll = 1;; ++poll) {
        // A failed state request ends the wait at once; it is not retried like a state that has
        // not been reached yet.
        const unsigned int rc = vcall<Get_Driver_State>(&state);
        if (rc != 0) {
            LOGIT_A(kLogError, "kap_common_Wait_For_Driver_State: VENEER_Get_Driver_State failed (status=%d) after %u poll(s)\n", rc, poll);
            return rc;
        }
        // With pausedStart false, a paused driver is not accepted and polling goes on, because
        // such a run was expected to sample straight away.
        if (state == kDriverRunning || (pausedStart && state == kDriverPaused)) {
            LOGIT_A(kLogInfo, "kap_common_Wait_For_Driver_State: reached state %u after %u poll(s)\n", state, poll);
            return 0;
        }
        // The limit is tested before the sleep, so a driver that never starts is polled 200 times
        // with 199 sleeps between the polls. The caller holds the API lock for that whole time.
        if (poll == 200) {
            LOGIT_A(kLogError, "kap_common_Wait_For_Driver_State: driver did not reach state %u (last state=%u after %u poll(s))\n",
                    kDriverRunning, state, poll);
            return kap::status::InvalidArgument;
        }
        GKW_Sleep(10);
    }
}

// Shared by KAPAPI_Stop_Sampling and the failure path of KAPAPI_Start_Sampling; both hold the API
// lock. The order matters: signal termination, end the control thread, then finalise. The result
// is that of kap_Finalize.
unsigned int stopSampling() {
    LOGIT_A(kLogInfo, "KAPAPI_Stop_Sampling: entering\n");
    kap_Set_Abnormal_Terminate(0, 1);
    GKW_Signal_Termination(nullptr);
    // The control thread may still be starting the collection (the running
    // state shows before it starts the wall-clock stream): it ends first,
    // every wait of it ending at the signal, so nothing it starts outlives
    // the stop.
    gkw_Clean_Up_Process_Control_Block();
    const unsigned int status = kap_Finalize();
    // The timer thread is waited for only after a successful finalise; after a failure the call
    // returns without that wait.
    if (status == 0) {
        vcall<Wait_for_Timer_Thread>();
    } else {
        LOGIT_A(kLogError, "KAPAPI_Stop_Sampling: kap_Finalize failed (status=%d)\n", status);
    }
    return status;
}

}  // namespace

extern "C" {

// Opens the session in dependent steps: callback table, reservation, driver, compatibility,
// version, setup information, device table, feature list, system configuration. Each failure
// undoes the earlier steps before returning, so the host can call again. A second call during an
// open session is refused.
unsigned int KAPAPI_Initialize(void) {
    if (const unsigned int refused = refuseInForkedChild()) return refused;
    std::lock_guard<std::recursive_mutex> lock(apiMutex());
    // enterRequest is used as a test and left again at once: it shows whether a session may begin
    // now. With an API session already open it isn't called at all, so there is nothing to leave.
    if (g_api_session != 0 || enterRequest() != 0) return kap::status::InvalidArgument;
    leaveRequest();
    g_api_session = 1;
    claimSession();
    is_kap_drv = 1;
    unsigned int rc = kap_Set_Up_Veneer_Callback_table();
    if (rc != 0) {
        LOGIT_A(kLogError, "KAPAPI_Initialize: kap_Set_Up_Veneer_Callback_table failed, status=%d\n", rc);
        // Nothing has been reserved or opened yet, so only the session claim is given back.
        endApiSession();
        return rc;
    }
    rc = kap_QIX_Reserve();
    if (rc != 0) {
        LOGIT_A(kLogError, "KAPAPI_Initialize: kap_QIX_Reserve failed, status=%d\n", rc);
        undoInitialize(false, false);
        return rc;
    }
    rc = vcall<Open_Driver>();
    if (rc != 0) {
        LOGIT_A(kLogError, "KAPAPI_Initialize: VENEER_Open_Driver failed, status=%d\n", rc);
        // The reservation is held but the driver did not open, so the rollback must release the
        // one without closing the other.
        undoInitialize(false, true);
        return rc;
    }
    rc = vcall<Check_Compatibility>();
    if (rc != 0) {
        LOGIT_A(kLogError, "KAPAPI_Initialize: system not compatible for KAP run\n");
        undoInitialize(true, true);
        return rc;
    }
    driver_version = vcall<Version>();
    if (driver_version == 0) {
        LOGIT_A(kLogError, "KAPAPI_Initialize: VENEER_Version() returned 0\n");
        undoInitialize(true, true);
        return kap::status::DriverRequestFailed;
    }
    kap_drv_setup_info = static_cast<DRV_SETUP_INFO*>(std::calloc(1, sizeof(DRV_SETUP_INFO)));
    if (kap_drv_setup_info == nullptr) {
        LOGIT_A(kLogError, "KAPAPI_Initialize: drv_setup_info allocation failed\n");
        undoInitialize(true, true);
        return kap::status::OutOfMemory;
    }
    // A driver that can't report its setup is not an error. The zeroed record then gets fallback
    // bits: the PEBS-accessible bit is set and bits 21 to 23 are cleared.
    if (vcall<Get_Drv_Setup_Info>(static_cast<void*>(kap_drv_setup_info)) != 0) {
        kap_drv_setup_info->bits |= DRV_SETUP_PEBS_ACCESSIBLE;
        kap_drv_setup_info->bits &= ~(7ull << 21);
    }
    GKW_HANDLE oracle = GKW_DLL_Open("libarch_oracle.so", 2);
    if (!valid(oracle)) {
        LOGIT_A(kLogError, "KAPAPI_Initialize: GKW_DLL_Open(ARCH_ORACLE_NAME) failed\n");
        undoInitialize(true, true);
        return kap::status::LibraryNotLoaded;
    }
    auto oracleFn = reinterpret_cast<decltype(&DLL_Arch_Oracle)>(GKW_DLL_Sym(oracle, "DLL_Arch_Oracle"));
    if (oracleFn == nullptr) {
        LOGIT_A(kLogError, "KAPAPI_Initialize: DLL_Arch_Oracle symbol lookup failed\n");
        // From here each path has to close the library itself, since undoInitialize knows nothing
        // of this handle.
        GKW_DLL_Close(oracle);
        undoInitialize(true, true);
        return kap::status::EntryPointMissing;
    }
    std::memset(freq_info, 0, sizeof freq_info);
    dev_info_data = oracleFn(0, freq_info, veneer_callback, 0, kap_drv_setup_info, 0, 0);
    GKW_DLL_Close(oracle);
    if (dev_info_data == nullptr) {
        LOGIT_A(kLogError, "KAPAPI_Initialize - Unsupported Architecture\n");
        undoInitialize(true, true);
        return kap::status::PlatformUnknown;
    }
    // Needs the device table just obtained. The count is also passed to SHARED_KIT_Clean_Up if a
    // later step fails.
    kapApiInitNumCoreDevs();
    // The size is passed by address, so 32 is the value going in and the variable may hold another
    // one after the call.
    feature_list_size = 32;
    void* list = nullptr;
    SHARED_KIT_Populate_Feature_List(driver_version, &list, &drv_feature_info, &feature_list_size);
    drv_feature_list = static_cast<KAP_DRV_FEATURE_ENTRY*>(list);
    uint32_t size = 0;
    sys_info_buf = vrecord<Get_Sys_Config>(&size);
    if (sys_info_buf == nullptr) {
        LOGIT_A(kLogError, "KAPAPI_Initialize: VENEER_Get_Sys_Config() failed\n");
        undoInitialize(true, true);
        return kap::status::NoSystemConfiguration;
    }
    rc = SHARED_KIT_Set_Global_Sys_Pointers(sys_info_buf, &percpu_gen_array_hdr, &gen_per_cpu);
    if (rc != 0) {
        LOGIT_A(kLogError, "KAPAPI_Initialize: SHARED_KIT_Set_Global_Sys_Pointers returned error=%d\n", rc);
        undoInitialize(true, true);
        return rc;
    }
    // Comes last because it reads drv_feature_info, dev_info_data and gen_per_cpu, all set by the
    // steps above.
    kapApiPopulateCpuidAndPerfCapab();
    return 0;
}

// May be called again: the options and strings of the previous parse are released first. The four
// results are globals that KAPAPI_Prepare and the later calls read.
unsigned int KAPAPI_Parse(uint32_t argc, char** argv) {
    if (const unsigned int refused = refuseInForkedChild()) return refused;
    std::lock_guard<std::recursive_mutex> lock(apiMutex());
    if (p_options != nullptr) KAP_PARSER_Release(&p_options);
    std::free(log_filename);
    std::free(app_name_and_path);
    std::free(app_args);
    log_filename = app_name_and_path = app_args = nullptr;
    const unsigned int rc = KAP_PARSER_Parse_CLI(argc, argv, nullptr, &p_options, &log_filename, &app_name_and_path, &app_args);
    if (rc != 0) {
        KAP_PARSER_Release(&p_options);
        // The application strings are dropped, so a failed parse leaves no target behind.
        // log_filename is not freed here; the next parse frees it at its start.
        std::free(app_name_and_path);
        std::free(app_args);
        app_name_and_path = app_args = nullptr;
        return rc;
    }
    // Each parse produces a new options record, so the mark for API use has to be set again after
    // every success.
    p_options->run.api_mode = 1;
    return 0;
}

// Needs a successful KAPAPI_Parse first; without options it returns InvalidArgument.
unsigned int KAPAPI_Prepare(void) {
    if (const unsigned int refused = refuseInForkedChild()) return refused;
    std::lock_guard<std::recursive_mutex> lock(apiMutex());
    if (p_options == nullptr) return kap::status::InvalidArgument;
    return KAP_Common(p_options, log_filename, app_name_and_path, app_args, nullptr, nullptr);
}

// Starts the collection from the event configuration of device 0 and returns only when the driver
// has reached a starting state, failed or run out of polls. If kap_Start itself fails, its status
// is returned and no stop is made.
unsigned int KAPAPI_Start_Sampling(void) {
    if (const unsigned int refused = refuseInForkedChild()) return refused;
    std::lock_guard<std::recursive_mutex> lock(apiMutex());
    uint32_t cores = 0;
    unsigned int rc = vcall<Get_Num_Cores>(&cores);
    if (rc != 0) {
        LOGIT_A(kLogError, "KAPAPI_Start_Sampling: VENEER_Get_Num_Cores failed (status=%d)\n", rc);
        return rc;
    }
    if (dev_info_data == nullptr || dev_info_data->count == 0 || p_options == nullptr) {
        LOGIT_A(kLogError, "KAPAPI_Start_Sampling: dev_info_data is NULL or empty\n");
        return kap::status::IncompletePlatform;
    }
    KAP_DEVICE_INFO& d0 = dev_info_data->devices[0];
    rc = kap_Start(static_cast<EVENT_CONFIG_NODE_S*>(d0.event_config), d0.platform_id, cores);
    if (rc != 0) return rc;
    // Either option makes the driver start paused, so the paused state must count as started;
    // otherwise the wait would run out and the run be torn down.
    const bool pausedStart = p_options->params.start_paused != 0 || p_options->run.sampling_delay_ms != 0;
    rc = waitForStart(pausedStart);
    if (rc != 0) {
        LOGIT_A(kLogError, "KAPAPI_Start_Sampling: wait-for-RUNNING failed; tearing down\n");
        // The result of the stop is dropped on purpose: the host gets the reason the start failed.
        stopSampling();
    }
    return rc;
}

unsigned int KAPAPI_Stop_Sampling(void) {
    if (const unsigned int refused = refuseInForkedChild()) return refused;
    std::lock_guard<std::recursive_mutex> lock(apiMutex());
    if (p_options == nullptr) return kap::status::InvalidArgument;
    return stopSampling();
}

unsigned int KAPAPI_Pause_Sampling(void) {
    if (const unsigned int refused = refuseInForkedChild()) return refused;
    return vcall<Pause_Sampling_Direct>(0u);
}

unsigned int KAPAPI_Resume_Sampling(void) {
    if (const unsigned int refused = refuseInForkedChild()) return refused;
    return vcall<Resume_Sampling_Direct>(0u);
}

// Makes the same driver request as KAPAPI_Resume_Sampling.
unsigned int KAPAPI_Resume_After_Read(void) {
    if (const unsigned int refused = refuseInForkedChild()) return refused;
    return vcall<Resume_Sampling_Direct>(0u);
}

unsigned int KAPAPI_Flush_Sampling(void) {
    if (const unsigned int refused = refuseInForkedChild()) return refused;
    return vcall<Flush_Sampling_Direct>(0u);
}

// The global takes the new value even when the driver request fails, so the return code is the
// only sign of a refusal.
unsigned int KAPAPI_Set_Output_Type(uint32_t bits) {
    if (const unsigned int refused = refuseInForkedChild()) return refused;
    LOGIT_A(kLogInfo, "KAPAPI_Set_Output_Type: output_type=0x%x\n", bits);
    const unsigned int rc = vcall<Set_Api_Output_Type>(bits);
    kap_api_output_type = bits;
    return rc;
}

// Only qd7 is stored; memory appears in the log line and has no other effect.
unsigned int KAPAPI_Set_Output_Type_Flag(int32_t memory, uint32_t qd7) {
    if (const unsigned int refused = refuseInForkedChild()) return refused;
    kap_api_output_type_qd7 = qd7;
    LOGIT_A(kLogInfo, "KAPAPI_Set_Output_Type_Flag: memory=%d, qd7=%d\n", memory != 0 ? 1 : 0, qd7 != 0 ? 1 : 0);
    return 0;
}

// Takes down whatever the session still holds. Each step tests its own pointers, so it can follow
// a failed or partial sequence, and it returns 0 whenever it isn't refused in a forked child. The
// options must outlive the temporary-file removal and KAP_Collector_Finish, which both use them.
unsigned int KAPAPI_Cleanup(void) {
    if (const unsigned int refused = refuseInForkedChild()) return refused;
    std::lock_guard<std::recursive_mutex> lock(apiMutex());
    if (valid(veneer_handle)) {
        void* q = nullptr;
        if (QOLVE_open(&q, 0, 0, 0, veneer_handle) == 0 && q != nullptr) {
            QOLVE_Cleanup(q);
            QOLVE_close(q);
        }
    }
    if (veneer_callback != nullptr) vcall<Cleanup>();
    // KAPAPI_Initialize creates both records after taking the reservation, so either one being
    // present is taken as the sign that it is still held.
    if (kap_drv_setup_info != nullptr || dev_info_data != nullptr) kap_QIX_Release();
    // A run prepared but never started (or stopped) still holds its marker
    // file and temporary files; a stopped run has removed them already.
    MARKER_Cleanup();
    if (drv_cfg != nullptr && p_options != nullptr) {
        QD5GEN_Clean_Up_Temp_Files(drv_cfg->seed_name, static_cast<int>(p_options->run.num_cpus), num_packages);
    }
    KAP_Collector_Finish(1, 0, p_options);
    freeRunRecords();
    if (p_options != nullptr) KAP_PARSER_Release(&p_options);
    // Empties the event tables too, so event names and details obtained from them must not be used
    // after this call.
    QD5_UTIL_Cleanup();
    kap_api_output_type = kap_api_output_type_qd7 = 0;
    driver_version = 0;
    std::memset(freq_info, 0, sizeof freq_info);
    endApiSession();
    return 0;
}

// This getter and the next hand out the session's own records, not copies, and give null while the
// record doesn't exist.
void* KAPAPI_Get_Feature_Info(void) { return drv_feature_info; }
void* KAPAPI_Get_Sys_Info(void) { return si; }
// Unlike its neighbours, this makes a request for a record on every call instead of returning a
// stored pointer.
void* KAPAPI_Get_CPU_Skew(uint32_t cores) { return vrecord<Get_CPU_Skew>(cores); }
const char* KAPAPI_Get_Seed_Name(void) { return drv_cfg != nullptr ? drv_cfg->seed_name : nullptr; }
uint32_t KAPAPI_Get_Num_CPUs(void) { return p_options != nullptr ? p_options->run.num_cpus : 0; }
uint32_t KAPAPI_Get_Num_Packages(void) { return num_packages; }

EVENT_DESC_NODE_S** KAPAPI_Get_Descriptors(uint32_t* count) {
    if (count != nullptr) *count = num_event_descriptors;
    return desc;
}

// Adds up the events of all devices: 4, 0 and 3 events give 7. KAPAPI_Get_Event_Info accepts
// indexes below this total.
uint32_t KAPAPI_Get_Event_Count(void) {
    uint32_t total = 0;
    for (uint32_t i = 0; dev_info_data != nullptr && i < dev_info_data->count; ++i) total += dev_info_data->devices[i].event_count;
    return total;
}

// Counts only core types marked online. When there are none, or no system record exists, *out is 0
// and NoCoreType is returned.
unsigned int KAPAPI_Get_Number_Of_Core_Types(uint32_t* out) {
    if (out == nullptr) return kap::status::NullRecord;
    *out = 0;
    for (uint32_t t = 0; si != nullptr && t < num_core_devs; ++t) {
        if (KAP_Sys_Info_Core_Type(si, t)->online != 0) ++*out;
    }
    return *out == 0 ? kap::status::NoCoreType : 0;
}

// Looks an event up by an index running through all devices in table order, then searches the
// device's ECBs for the register entry that carries its sampling interval. The name returned
// belongs to the device table and must not be freed by the host.
unsigned int KAPAPI_Get_Event_Info(uint32_t index, char** name, uint32_t* global_index, uint32_t* sample_after) {
    if (name == nullptr || global_index == nullptr || sample_after == nullptr || dev_info_data == nullptr) {
        LOGIT_A(kLogError, "KAPAPI_Get_Event_Info: invalid args (index=%u)\n", index);
        return kap::status::InvalidArgument;
    }
    const uint32_t total = KAPAPI_Get_Event_Count();
    if (index >= total) {
        LOGIT_A(kLogError, "KAPAPI_Get_Event_Info: index %u out of range (total events=%u)\n", index, total);
        return kap::status::InvalidArgument;
    }
    uint32_t base = 0;
    KAP_DEVICE_INFO* dev = nullptr;
    for (uint32_t i = 0; i < dev_info_data->count; ++i) {
        KAP_DEVICE_INFO& d = dev_info_data->devices[i];
        // With devices of 4 and 3 events, index 5 fails 5 < 4, base becomes 4, and 5 < 7 picks
        // event 1 of the second device. Since index is below the total, some device always
        // matches.
        if (index < base + d.event_count) {
            dev = &d;
            break;
        }
        base += d.event_count;
    }
    const DRV_EVENTS& e = dev->events[index - base];
    *name = e.name;
    *global_index = static_cast<uint32_t>(e.library_word20);
    *sample_after = 0;
    // A library that leaves the block size unset gives nothing to search:
    // the block may be smaller than any assumed size.
    const uint32_t entries = dev->ecb_size > kEcbHead ? (dev->ecb_size - kEcbHead) / kEcbEntry : 0u;
    // Groups are searched until one gives a value other than zero; a device without ECBs leaves
    // the interval at 0.
    for (uint32_t g = 0; dev->ecbs != nullptr && g < dev->group_count && *sample_after == 0; ++g) {
        const auto* ecb = static_cast<const uint8_t*>(dev->ecbs[g]);
        for (uint32_t k = 0; ecb != nullptr && k < entries; ++k) {
            const uint8_t* entry = ecb + kEcbHead + kEcbEntry * k;
            uint16_t id = 0;
            uint64_t value = 0;
            // The fields are copied out bytewise because the block is handled as raw bytes, with
            // no alignment assumed.
            std::memcpy(&id, entry + 2, 2);
            std::memcpy(&value, entry + 48, 8);
            // The register is loaded with the negated interval, so that it overflows after that
            // many events. Negating the low 32 bits gives it back: 0xFFFFFC18 becomes 1000.
            if (entry[0] == kDataRegister && id == *global_index) {
                *sample_after = static_cast<uint32_t>(0u - static_cast<uint32_t>(value));
                break;
            }
        }
    }
    // Zero is a valid answer and not a failure: the call warns and still returns 0.
    if (*sample_after == 0) {
        LOGIT_A(kLogWarning, "KAPAPI_Get_Event_Info: sample_after=0 for event '%s' (global_index=%u) — counting mode (uncore or -ebc)\n",
                *name, *global_index);
    }
    LOGIT_A(kLogInfo, "KAPAPI_Get_Event_Info: index=%u name=%s global_index=%u sample_after=%u\n", index, *name,
            *global_index, *sample_after);
    return 0;
}

}  // extern "C"
