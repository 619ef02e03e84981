// Request dispatcher and run control: the host's doors (KAP_Common,
// KAP_Handler), request set-up and tear-down with the PMU reservation, the
// dispatch by request code and the run-control operations that act on a
// collection through the driver-abstraction library. Requests of one
// process are serialised: a second request while one runs is refused.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "kap_print.h"
#include "kap_programming.h"
#include "kap_run_internal.h"
#include "kap_status.h"
#include "kap_veneer.h"
#include "qd5_util.h"
#include "qix.h"
#include "samputil.h"
#include "shared_kit.h"
#include "shared_kit_platform.h"
#include "sysglue.h"
#include "sysglue_process.h"

__OPTIONS* p_options = nullptr;
char* log_filename = nullptr;
char* app_name_and_path = nullptr;
char* app_args = nullptr;
char* host_name = nullptr;
uint32_t remote_collection = 0;
const char* pmu_version = nullptr;
uint32_t run_state = 0;
uint32_t abnormal_terminate = 0;
uint32_t terminate_command = 0;
uint64_t app_pid = ~0ull;
int32_t app_process_id = -1;
uint32_t num_runs = 1;
uint64_t* app_pid_list = nullptr;
uint64_t kap_app_exit_status = 0;

namespace kap {
namespace {

constexpr uint32_t kLogError = 0x81000000u, kLogInfo = 0x11000000u;

std::mutex s_requestMutex;
bool s_requestActive = false;

__dlsa_sampling_params& params() { return p_options->params; }

char* copyText(const char* text) { return text != nullptr ? ::strdup(text) : nullptr; }

}  // namespace

uint32_t g_api_session = 0;

uint32_t abnormalTermination() { return __atomic_load_n(&abnormal_terminate, __ATOMIC_ACQUIRE); }

unsigned int enterRequest() {
    std::lock_guard<std::mutex> lock(s_requestMutex);
    if (s_requestActive) {
        std::fprintf(stderr, "Another sampling request is in progress in this process.\n");
        return kap::status::InvalidArgument;
    }
    s_requestActive = true;
    claimSession();
    return 0;
}

void leaveRequest() {
    std::lock_guard<std::mutex> lock(s_requestMutex);
    s_requestActive = false;
    releaseSession();
}

// The background instance gets the request's tokens one by one, as the
// parse took them: a relaunch line split again would take a quote or a
// blank inside a token for a separator and lose an empty token.
unsigned int handleNonBlocking(void*) {
    int32_t pid = 0;
    uint32_t osError = 0;
    GKW_HANDLE h =
        GKW_Spawn_Arguments(p_options->run.program_name, p_options->run.relaunch_arguments, &pid, &osError);
    if (h == GKW_INVALID_HANDLE) return kap::status::BackgroundNotStarted;
    GKW_Close_Handle(h);
    GKW_Sleep(2000);
    return 0;
}

unsigned int stopEntry(void*) {
    QIX_Connect();
    for (int round = 0; round < 41; ++round) {
        GKW_Sleep(100);
        uint8_t status[32] = {};
        const unsigned int q = QIX_Get_Status(status);
        if (q != 0) {
            LOGIT_A(kLogError, "kap_Stop: QIX status returned error=%d\n", q);
            break;
        }
        uint32_t state = 0;
        const unsigned int d = vcall<Get_Driver_State>(&state);
        if (d != 0) {
            LOGIT_A(kLogError, "kap_Stop: driver status returned error=%d\n", d);
            break;
        }
        uint32_t held = 0;
        std::memcpy(&held, status + 24, 4);
        if (held == 0 || state == 5) break;
    }
    QIX_Disconnect();
    const unsigned int rc = vcall<Async_Stop_Sampling>(1u, 0u);
    if (rc == kap::status::NoSession) {
        std::fprintf(stderr, "Error: Unable to stop sampling. There is no sampling session in progress.\n");
        return kap::status::NoSession;
    }
    if (rc != 0) return rc;
    std::printf("Sampling successfully stopped.\n");
    return 0;
}

unsigned int pauseEntry(void*) {
    const unsigned int rc = vcall<Pause_Sampling>(0u);
    return rc == kap::status::CollectionPaused && params().multi_run != 0 ? 0u : rc;
}

unsigned int resumeEntry(void*) { return vcall<Resume_Sampling>(0u); }
unsigned int cancelEntry(void*) { return vcall<Async_Cancel_Sampling>(1u, 0u); }

unsigned int markEntry(void*) {
    int id = 0;
    if (params().marker_name != nullptr) {
        id = veneerCall<Create_Marker, int>(-1, params().marker_name);
        if (id < 0) {
            std::fprintf(stderr, "Error: Unable to create specified marker!\n");
            return kap::status::MarkerNotCreated;
        }
    }
    return vcall<Mark_Sampling>(id);
}

unsigned int markOffEntry(void*) {
    int id = 0;
    if (params().marker_name != nullptr) {
        id = veneerCall<Get_Marker_ID, int>(-1, params().marker_name);
        if (id < 0) {
            std::fprintf(stderr, "Error: Unable to marker-off specificed marker!\n");
            return 0xFFFFFFFFu;
        }
    }
    return vcall<Mark_Off_Sampling>(id);
}

unsigned int flushEntry(void*) {
    const unsigned int rc = vcall<Flush_Sampling>();
    if (rc != 0) std::fprintf(stderr, "Error: Unable to flush.\n");
    return rc;
}

void buildControlTable(KAP_CONTROL_OP (&table)[10]) {
    table[0] = handleNonBlocking;
    table[1] = prepareEntry;
    table[2] = startEntry;
    table[3] = stopEntry;
    table[4] = pauseEntry;
    table[5] = resumeEntry;
    table[6] = cancelEntry;
    table[7] = markEntry;
    table[8] = markOffEntry;
    table[9] = flushEntry;
}

unsigned int switchGroups() {
    vcall<Switch_Groups>();
    unsigned int rc = 0;
    if (params().start_paused != 0) {
        rc = vcall<Pause_Sampling>(0u);
        if (rc == kap::status::CollectionPaused && params().multi_run != 0) rc = 0;
    }
    if (num_runs != 0 && app_pid_list != nullptr) {
        for (uint32_t i = 0; i < num_runs; ++i) {
            if (app_pid_list[i] == 0) {
                app_pid_list[i] = params().target_pid;
                break;
            }
        }
    }
    return rc;
}

unsigned int kapCommon(__OPTIONS* options, const char* log_file, const char* application, const char* arguments,
                       const char* host, uint64_t* exit_status) {
    remote_collection = options->params.target_ip != nullptr ? 1u : 0u;
    const int32_t reserve =
        remote_collection == 0 && options->request == KAP_REQUEST_START && options->run.blocking != 0 ? 1 : 0;
    unsigned int rc = KAP_Collector_Init(1, reserve, options, log_file, application, arguments, host);
    if (rc == 0) {
        KAP_CONTROL_OP table[10];
        buildControlTable(table);
        rc = KAP_Collector_Entry(table, nullptr, options);
        if (exit_status != nullptr) *exit_status = kap_app_exit_status;
        if (options->run.api_mode != 0 && rc == 0) return 0;
    }
    KAP_Collector_Finish(1, reserve, options);
    QD5_UTIL_Cleanup();
    // The host owns a command line's options record and frees it after the
    // request: the session must not keep pointing at it.
    if (options->run.api_mode == 0) p_options = nullptr;
    return rc;
}

}  // namespace kap

using namespace kap;

extern "C" {

unsigned int KAP_Common(__OPTIONS* options, const char* log_file, const char* application, const char* arguments,
                        const char* host, uint64_t* exit_status) {
    if (options == nullptr) return kap::status::InvalidArgument;
    if (const unsigned int refused = refuseInForkedChild()) return refused;
    if (g_api_session != 0 && options->run.api_mode == 0) {
        std::fprintf(stderr, "Another sampling request is in progress in this process.\n");
        return kap::status::InvalidArgument;
    }
    if (options->run.api_mode != 0) return kapCommon(options, log_file, application, arguments, host, exit_status);
    if (enterRequest() != 0) return kap::status::InvalidArgument;
    const unsigned int rc = kapCommon(options, log_file, application, arguments, host, exit_status);
    leaveRequest();
    return rc;
}

unsigned int KAP_Handler(__OPTIONS* options) {
    if (options == nullptr) return kap::status::InvalidArgument;
    if (const unsigned int refused = refuseInForkedChild()) return refused;
    if (enterRequest() != 0) return kap::status::InvalidArgument;
    KAP_CONTROL_OP table[10];
    buildControlTable(table);
    const unsigned int rc = KAP_Collector_Entry(table, nullptr, options);
    leaveRequest();
    return rc;
}

unsigned int KAP_Collector_Init(uint32_t driver_flag, int32_t reserve, __OPTIONS* options, const char* log_file,
                                const char* application, const char* arguments, const char* host) {
    p_options = options;
    // The arguments may be the session's own texts (the programmatic interface
    // passes what it parsed): copy them before the old ones go.
    char* const texts[] = {copyText(log_file), copyText(application), copyText(arguments), copyText(host)};
    std::free(log_filename);
    std::free(app_name_and_path);
    std::free(app_args);
    std::free(host_name);
    log_filename = texts[0];
    app_name_and_path = texts[1];
    app_args = texts[2];
    host_name = texts[3];
    is_kap_drv = driver_flag;
    pmu_version = kap_output_version;
    app_pid = ~0ull;
    app_process_id = -1;
    num_runs = 1;
    app_pid_list = nullptr;
    __atomic_store_n(&abnormal_terminate, 0u, __ATOMIC_RELEASE);
    kap_app_exit_status = 0;
    SHARED_KIT_Verbose_Timestamp(0, 1, options);
    unsigned int rc = kap_Set_Up_Veneer_Callback_table();
    if (rc != 0) {
        LOGIT_A(kLogError, "KAP_Set_Up_Veneer_Callback_table returned error: %d\n", rc);
        return rc;
    }
    if (is_kap_drv != 0 && options->params.use_perf_events == 1) {
        rc = vcall<Check_PCL>();
        if (rc == kap::status::PerfNeedsRoot) {
            std::fprintf(stderr, "To use -pcl option: do so as root\n");
            return kap::status::PerfNeedsRoot;
        }
        if (rc == kap::status::PerfDisabled) {
            std::fprintf(stderr, "Perf Events is not enabled on this system; do not use the -pcl options\n");
            return kap::status::PerfDisabled;
        }
        rc = kap_Check_Options_for_PCL();
        if (rc != 0) return rc;
    }
    if (reserve != 0 && options->params.run_index == 0) {
        rc = QIX_Connect();
        if (rc != 0) {
            LOGIT_A(kLogError, "Problem connecting to PMU reservation service (QIX).  May need to (re)install QIX "
                               "driver with appropriate group/file permissions.\n");
            return rc;
        }
        if (QIX_PMU_Reserve_All() != 0) {
            LOGIT_A(kLogError, "Unable to reserve PMU resources.\n");
            QIX_Disconnect();
            return kap::status::PmuNotReservable;
        }
    }
    rc = vcall<Check_Compatibility>();
    if (rc != 0) return rc;
    LOGIT_A(kLogInfo, "System environment is compatible for KAP run.\n");
    if (is_kap_drv != 0) vcall<Set_Callback_Table>(static_cast<void**>(cf_callback_table));
    return GKW_Check_Env_Setting("");
}

unsigned int KAP_Collector_Finish(int32_t close_flag, int32_t reserve, __OPTIONS* options) {
    if (reserve != 0 && options != nullptr && options->params.run_index + 1 == options->params.run_count) {
        const unsigned int rc = QIX_PMU_Unreserve();
        if (rc == 0) {
            vcall<Wait_for_IPC_Thread>();
        } else if (rc != QIX_NOT_RESERVED) {
            LOGIT_A(kLogError, "Failed to unreserve PMU resources.\n");
        }
        QIX_Disconnect();
    }
    // The driver holds the ending signals until it has the table back, once
    // the run's temporary folder is gone.
    if (is_kap_drv != 0 && veneer_callback != nullptr) vcall<Set_Callback_Table>(static_cast<void**>(nullptr));
    if (close_flag != 0) closeVeneer();
    std::free(app_pid_list);
    app_pid_list = nullptr;
    std::free(log_filename);
    std::free(app_name_and_path);
    std::free(app_args);
    std::free(host_name);
    log_filename = app_name_and_path = app_args = host_name = nullptr;
    return 0;
}

unsigned int KAP_Collector_Entry(KAP_CONTROL_OP* table, void* word, __OPTIONS* options) {
    if (options->run.blocking == 0) return table[0](word);
    const uint32_t code = options->request;
    if (code < 1 || code > 45) return kap::status::NotSupported;
    switch (code) {
    case KAP_REQUEST_START:
    case KAP_REQUEST_EVENT_LIST:
    case KAP_REQUEST_DRY_RUN:
    case 23:
    case KAP_REQUEST_PMU_TYPES:
    case KAP_REQUEST_ATYPELIST:
    case KAP_REQUEST_PLATFORM_INFO:
    case KAP_REQUEST_DB_VERSION:
        // A request of the run driver starts from none of an earlier one's programming.
        kap_Reset_Programming_State();
        return kap_Handler(table);
    case KAP_REQUEST_STOP: return table[3](word);
    case KAP_REQUEST_PAUSE: return table[4](word);
    case KAP_REQUEST_RESUME: return table[5](word);
    case KAP_REQUEST_MARK: return table[7](word);
    case KAP_REQUEST_MARK_OFF: return table[8](word);
    case KAP_REQUEST_CANCEL: return table[6](word);
    case 27: return switchGroups();
    case KAP_REQUEST_FLUSH: return table[9](word);
    case KAP_REQUEST_RESERVE_BLOCKING: return vcall<Reserve_PMU>();
    case KAP_REQUEST_RELEASE: return vcall<Release_PMU>();
    case KAP_REQUEST_DUMP_DRIVER_LOG: return dumpDriverLog();
    case KAP_REQUEST_DECODE_DRIVER_LOG: return KAP_DRIVER_LOG_decode_entry_point(options->params.driver_log_input);
    case KAP_REQUEST_CONTROL_DRIVER_LOG: return kap_Control_Driver_Log(0);
    case KAP_REQUEST_EXTRACT_DRIVER_LOG:
        return KAP_DRIVER_LOG_extract_entry_point(options->params.driver_log_input, options->params.driver_log_output);
    default: return kap::status::NotSupported;
    }
}

// The driver layer's threads set the run state and the termination through
// the callback table while the run's threads and the host read them.
unsigned int KAP_COMMON_Get_Run_State(void) { return __atomic_load_n(&run_state, __ATOMIC_ACQUIRE); }
void KAP_COMMON_Set_Run_State(uint32_t state) { __atomic_store_n(&run_state, state, __ATOMIC_RELEASE); }
unsigned int KAP_Get_Num_Runs(void) { return num_runs; }
uint64_t kap_Get_App_Pid(void) { return __atomic_load_n(&app_pid, __ATOMIC_ACQUIRE); }
int64_t kap_Get_App_Process_Id(void) { return __atomic_load_n(&app_process_id, __ATOMIC_ACQUIRE); }

uint32_t* kap_Set_Abnormal_Terminate(uint32_t abnormal, uint32_t command) {
    __atomic_store_n(&terminate_command, command, __ATOMIC_RELEASE);
    __atomic_store_n(&abnormal_terminate, abnormal, __ATOMIC_RELEASE);
    return &terminate_command;
}

unsigned int kap_QIX_Reserve(void) {
    const unsigned int rc = QIX_Connect();
    if (rc != 0) {
        LOGIT_A(kLogError, "Problem connecting to PMU reservation service (QIX).  May need to (re)install QIX driver "
                           "with appropriate group/file permissions.\n");
        return rc;
    }
    if (QIX_PMU_Reserve_All() != 0) {
        LOGIT_A(kLogError, "Unable to reserve PMU resources.\n");
        QIX_Disconnect();
        return kap::status::PmuNotReservable;
    }
    return 0;
}

unsigned int kap_QIX_Release(void) {
    const unsigned int rc = QIX_PMU_Unreserve();
    if (rc == 0) {
        vcall<Wait_for_IPC_Thread>();
    } else if (rc != QIX_NOT_RESERVED) {
        LOGIT_A(kLogError, "Failed to unreserve PMU resources.\n");
    }
    QIX_Disconnect();
    return rc;
}

unsigned int kap_Check_Options_for_PCL(void) {
    const __dlsa_sampling_params& p = params();
    const char* refusal = p.event_based_counting != 0     ? "EBC Mode not supported under -pcl\n"
                          : p.em_config != nullptr          ? "Event Multiplexing Mode not supported under -pcl\n"
                          : p.chipset_events_requested != 0 ? "Chipset counts not supported under -pcl\n"
                          : p.uncore_events_requested != 0  ? "Uncore counts not supported under -pcl\n"
                                                            : nullptr;
    if (refusal == nullptr) return 0;
    std::fputs(refusal, stderr);
    return kap::status::InvalidOption;
}

unsigned int kap_Control_Driver_Log(uint32_t quiet) {
    auto* record = static_cast<uint8_t*>(params().driver_log_control);
    if (record == nullptr) return kap::status::InvalidArgument;
    uint32_t op = 0;
    std::memcpy(&op, record, 4);
    if (op == 0) {
        KAP_DRIVER_LOG_print_configuration(record, static_cast<int32_t>(quiet));
        return 0;
    }
    LOGIT_A(kLogInfo, "kap_Control_Driver_Log: Calling VENEER_Control_Driver_Log.\n");
    if (veneer_callback == nullptr || veneer_callback[Control_Driver_Log] == nullptr) {
        LOGIT_A(kLogError, "kap_Control_Driver_Log: VENEER_Control_Driver_Log could not be found.\n");
        return kap::status::EntryPointMissing;
    }
    const unsigned int rc = vcall<Control_Driver_Log>(record);
    if (rc == 0) {
        if (op <= 1) KAP_DRIVER_LOG_print_configuration(record, static_cast<int32_t>(quiet));
        return 0;
    }
    LOGIT_A(kLogError, "kap_Control_Driver_Log: VENEER_Control_Driver_Log returned error=%d.\n", rc);
    if (quiet == 0) std::fprintf(stderr, "Driver log control operation failed. Please check if the driver is loaded.\n");
    return rc;
}

}  // extern "C"
