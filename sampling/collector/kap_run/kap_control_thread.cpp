// The collection's control thread and the status callbacks the
// driver-abstraction library calls: start of sampling with its start
// marker, paused or delayed start, the application launch and wait, the
// switch between event groups of a multi-run, and the termination signal.
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "kap_programming.h"
#include "kap_run_internal.h"
#include "kap_status.h"
#include "kap_veneer.h"
#include "samputil.h"
#include "shared_kit.h"
#include "shared_kit_platform.h"
#include "sysglue_process.h"

using namespace kap;

namespace {

constexpr uint32_t kLogError = 0x81000000u, kLogInfo = 0x11000000u;

// Marks the named marker at this moment. False when the marker cannot be
// created; otherwise the mark's status goes to `marked`.
bool markNow(const char* name, uint32_t& marked) {
    const uint32_t marker = MARKER_Create_Marker(name);
    if (marker == KAP_MARKER_INVALID_ID) return false;
    std::vector<uint64_t> stamps(num_targets == 0 ? 1 : num_targets, 0);
    vcall<Get_Time_Stamp>(num_targets, stamps.data());
    marked = MARKER_Mark(marker, 0, num_targets, stamps.data());
    return true;
}

// Group 0: sampling starts. Returns the status that ends the loop, 0 to go on.
unsigned int startSampling() {
    LOGIT_A(kLogInfo, "Process_Control_Thread: Start sampling...\n");
    uint32_t marked = 0;
    if (!markNow("KAP_START_MARKER", marked)) {
        LOGIT_A(kLogError, "Process_Control_Thread: Start Marker not created\n");
        return 1;
    }
    const __dlsa_sampling_params& p = p_options->params;
    if (remote_collection != 0 && p.hypervisor_info != 6) {
        std::free(thread_info);
        thread_info = nullptr;
        const unsigned int rc = vcall<Get_Thread_Info>(&thread_count, reinterpret_cast<void**>(&thread_info));
        if (rc != 0) LOGIT_A(kLogError, "Process_Control_Thread: Get thread info returned error=%d\n", rc);
    }
    // The PMU's buffers are sized from the per-CPU buffer word, the word that
    // follows tfactor in the parameters (the perf-events switch's place).
    const uint32_t perCpuBuffer = p.use_perf_events;
    unsigned int status = vcall<Init_PMU>(static_cast<uint64_t>(p_options->run.num_cpus) * perCpuBuffer * 8u, 0u);
    SHARED_KIT_Verbose_Timestamp(1, 0, p_options);
    if (status == 0) {
        SHARED_KIT_Verbose_Timestamp(2, 1, p_options);
        if (p.verbose != 0) std::printf("Start Collection\n");
        status = vcall<Start_Sampling>();
    }
    if (remote_collection == 0 && (p_options->run.api_mode == 0 || kap_api_output_type_qd7 != 0) && status == 0) {
        status = KAP_Wclk_Stream_Start();
    }
    return status;
}

}  // namespace

namespace kap {

std::atomic<unsigned int> g_app_launch_status{0};

// The driver layer asks for the application from its own threads.
void publishApplication(uint64_t handle, int32_t process_id) {
    __atomic_store_n(&app_pid, handle, __ATOMIC_RELEASE);
    __atomic_store_n(&app_process_id, process_id, __ATOMIC_RELEASE);
}

}  // namespace kap

extern "C" {

unsigned int Process_Control_Thread(void* handle) {
    LOGIT_A(kLogInfo, "Process_Control_Thread: Number of Groups %d\n", num_runs);
    if (num_runs == 0) {
        GKW_Signal_Termination(handle);
        return 0;
    }
    const __dlsa_sampling_params& p = p_options->params;
    const __RUN_OPTIONS& run = p_options->run;
    const char* failure = nullptr;
    for (uint32_t g = 0; g < num_runs && failure == nullptr; ++g) {
        LOGIT_A(kLogInfo, "Process_Control_Thread: Current Group ID %d\n", g);
        if (g == 0 && startSampling() != 0) {
            failure = "Process_Control_Thread: Failed to start sampling\n";
            break;
        }
        // A paused start and a start delay are the driver's: the driver
        // configuration asks it for a pause-capable start, so it starts
        // sampling paused. Here they are marked and said.
        uint32_t marked = 0;
        if (p.start_paused != 0) {
            if (!markNow("KAP_PAUSE_MARKER", marked)) {
                LOGIT_A(kLogError, "Process_Control_Thread: Error starting in pause mode\n");
            } else if (marked == 0) {
                std::printf("The sampling collection paused.\n");
            } else {
                LOGIT_A(kLogError, "Process_Control_Thread: Error pausing the collection (error=%d)\n", marked);
            }
        }
        const bool launch = app_name_and_path != nullptr && *app_name_and_path != '\0';
        GKW_HANDLE app = GKW_INVALID_HANDLE;
        if (launch) {
            if (app_pid_list == nullptr) app_pid_list = static_cast<uint64_t*>(std::calloc(num_runs, sizeof(uint64_t)));
            LOGIT_A(kLogInfo, "Process_Control_Thread: Ready to launch application %s\n", app_name_and_path);
            if (app_args != nullptr && *app_args != '\0') LOGIT_A(kLogInfo, "with arguments %s\n", app_args);
            publishApplication(~0ull, static_cast<int32_t>(kap_Get_App_Process_Id()));
            uint32_t osError = 0;
            int32_t processId = -1;
            app = GKW_Spawn(app_name_and_path, app_args, &processId, &osError);
            if (app == GKW_INVALID_HANDLE) {
                LOGIT_A(kLogError, "Process_Control_Thread: Application launch failed.\n");
                std::fprintf(stderr, "Application launch failed\n");
                std::fprintf(stderr, "OS reported error: 0x%x\n", osError);
                g_app_launch_status.store(kap::status::LaunchFailed);
                GKW_Signal_Termination(handle);
                return kap::status::LaunchFailed;
            }
            publishApplication(reinterpret_cast<uint64_t>(app), processId);
            if (app_pid_list != nullptr) {
                app_pid_list[g] = static_cast<uint64_t>(processId);
            } else {
                std::fprintf(stderr, "App_pid_list is null\n");
            }
        }
        if (run.sampling_delay_ms != 0) {
            // The delay is not sampled: the first group starts paused, a later
            // one was paused before its switch.
            if (!markNow("KAP_PAUSE_MARKER", marked)) {
                failure = "Process_Control_Thread: Error in delay mode\n";
                break;
            }
            if (marked == 0) std::printf("The sampling collection paused.\n");
            GKW_PROC_Sleep(run.sampling_delay_ms);
            if (vcall<Resume_Sampling>(0u) != 0) {
                LOGIT_A(kLogError, "Process_Control_Thread: Error: Unable to resume sampling.\n");
            }
        }
        if (run.duration_ms != 0) {
            GKW_PROC_Sleep(run.duration_ms);
            if (launch) {
                // The duration is over, or a stop cut it short: the program is
                // ended (killed when it has not ended after its grace), and
                // the collection samples until its termination is signalled.
                GKW_Terminate_Process(app, kap_Get_App_Process_Id());
                GKW_Close_Handle(app);
                publishApplication(~0ull, static_cast<int32_t>(kap_Get_App_Process_Id()));
            }
        } else if (launch) {
            if (GKW_Wait_For_Child_To_Exit(app, 1) != 0) {
                std::fprintf(stderr, "Process_Control_Thread: Error: Wait for Child To Exit failed\n");
            }
            if (abnormalTermination() != 0) GKW_Signal_Termination(nullptr);
            GKW_Close_Handle(app);
            publishApplication(~0ull, static_cast<int32_t>(kap_Get_App_Process_Id()));
        } else if (p.target_pid != 0) {
            LOGIT_A(kLogInfo, "Process_Control_Thread: waiting for process %d to exit\n", p.target_pid);
            if (GKW_Wait_For_Process_To_Exit(p.target_pid) != 0) {
                LOGIT_A(kLogError, "Process_Control_Thread: Error: Wait for process with pid %u to exit failed\n",
                        p.target_pid);
            }
        } else {
            return kap::status::LaunchFailed;
        }
        if (abnormalTermination() != 0) {
            GKW_Signal_Termination(handle);
            return 0;
        }
        if (GKW_PROC_Termination_Signalled() != 0) break;
        if (g + 1 < num_runs) {
            if (run.sampling_delay_ms != 0 && vcall<Pause_Sampling>(0u) != 0) {
                LOGIT_A(kLogError, "Process_Control_Thread: Error: Unable to pause sampling.\n");
            }
            LOGIT_A(kLogInfo, "Process_Control_Thread: Switching to group-%d\n", g);
            vcall<Switch_Groups>();
        }
    }
    if (failure != nullptr) LOGIT_A(kLogError, "%s", failure);
    GKW_Signal_Termination(handle);
    return 0;
}

unsigned int Process_Output_Thread(void) { return 0; }

void kap_common_Send_Status(uint32_t status) {
    switch (status) {
    case 57: std::printf("The sampling collection resumed.\n"); break;
    case 58: std::printf("The sampling collection paused.\n"); break;
    case 59:
        KAP_COMMON_Set_Run_State(59);
        if (p_options != nullptr && p_options->params.verbose != 0) std::printf("The sampling collection stopped.\n");
        break;
    case 193: std::printf("Buffers flushed successfully. Sampling continued.\n"); break;
    default: std::printf("Received unknown status (%u).\n", status); break;
    }
    std::fflush(stdout);
}

unsigned int KAP_Wclk_Stream_Start(void) {
    const unsigned int rc = WCLK_STREAM_Setup(100, num_targets, wallclk_file_names, veneer_handle, nullptr, &wallclk_handle);
    if (rc != 0) {
        LOGIT_A(kLogError, "Process_Control_Thread: Error creating the wall markers temp file\n");
        wallclk_handle = nullptr;
    }
    return rc;
}

unsigned int KAP_Wclk_Stream_Stop(void) {
    const unsigned int rc = WCLK_STREAM_Stop(wallclk_handle);
    wallclk_handle = nullptr;
    return rc;
}

}  // extern "C"
