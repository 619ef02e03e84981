// Run preparation, start, end and trace output: hands the driver
// configuration and every device's programming to the driver layer, starts
// the collection through the process-control block, stops it, writes the
// trace from the run's temporary files and reports lost samples.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "kap_print.h"
#include "kap_programming.h"
#include "kap_run_internal.h"
#include "kap_status.h"
#include "kap_veneer.h"
#include "qd5_util.h"
#include "samputil.h"
#include "shared_kit.h"
#include "shared_kit_platform.h"
#include "sysglue_process.h"

namespace kap {

// Carries one sampling run from configured devices to a finished trace. kap_Prepare counts the
// CPUs, initialises the driver layer and programs the devices, and must succeed before kap_Start,
// which stores its arguments and start time in g_start_op_args and enters the process-control
// block. Outside API mode kap_Start goes straight on to kap_Finalize, which stops sampling, reads
// that record back and lets KAP_Process_Output gather system data and generate the trace.
// kap_Terminate_Driver reports losses and closes the driver last, since trace output still queries
// it. Settings are shared through p_options and drv_cfg, and a non-zero status means failure.
StartArgs g_start_op_args;
uint32_t num_targets = 1;
// Allocated by the first kap_Prepare and kept for later runs. Entry 0 is freed and replaced on
// each prepare that gets that far, so the string must come from the malloc family.
wchar_t** wallclk_file_names = nullptr;
WCLK_STREAM_CONTEXT* wallclk_handle = nullptr;
uint32_t thread_count = 0;
// Holds thread_count records of 48 bytes each. nameTargetThreads releases it with free and resets
// both variables, so whoever fills it must use malloc-family memory and set the count to match.
uint8_t* thread_info = nullptr;

namespace {

constexpr uint32_t kLogError = 0x81000000u, kLogWarning = 0x41000000u, kLogInfo = 0x11000000u;

// Packs the arguments of kap_Prepare behind the single pointer a control-table entry accepts. The
// record lives on runPrepare's stack, so an entry may not keep the pointer after it returns.
struct PrepareArgs {
    KAP_DEVICE_INFO* devices;
    uint32_t count;
    const void** lbr_lists;
    uint32_t* cpus;
    void* topology;
    uint32_t topology_bytes;
    void* ipt_config;
};

uint64_t fileTime() {
    uint32_t lo = 0, hi = 0;
    GKW_Get_FileTime(&lo, &hi);
    // The cast has to come before the shift, because shifting a 32-bit value by 32 is undefined.
    // With hi = 1 and lo = 5 the result is 4294967301.
    return (static_cast<uint64_t>(hi) << 32) | lo;
}

void printEventNames() {
    std::vector<std::string> names;
    // The first call passes 1 and the following ones 0, until a null ends the walk. Each name is
    // copied into a string at once, so the list does not depend on earlier pointers staying valid.
    for (const char* n = QD5_UTIL_Get_Event_Names(1); n != nullptr; n = QD5_UTIL_Get_Event_Names(0)) names.emplace_back(n);
    std::string joined;
    for (const std::string& n : names) joined += (joined.empty() ? "" : ",") + n;
    KAP_Print_Info(p_options->params.output_mode, stdout, 179, joined.c_str());
}

struct RegisterCheck {
    uint32_t type;
    uint64_t key1;
    uint32_t key2;
};

// The register-check record the driver fills when it refuses a register:
// programming type at 4, first key at 8, second key at 16.
RegisterCheck registerCheck(const void* record) {
    const auto* r = static_cast<const uint8_t*>(record);
    // Fields are copied byte by byte because the record is an untyped buffer; a direct cast would
    // assume alignment and type. The caller must supply at least 20 readable bytes.
    RegisterCheck c{};
    std::memcpy(&c.type, r + 4, 4);
    std::memcpy(&c.key1, r + 8, 8);
    std::memcpy(&c.key2, r + 16, 4);
    return c;
}

// Sends one message to the log in either case and to stderr only when verbose. The same format
// string serves both, so its specifiers must match the argument types exactly.
template <typename... A>
void reportRefusal(bool verbose, const char* format, A... args) {
    if (verbose) std::fprintf(stderr, format, args...);
    LOGIT_A(kLogError, format, args...);
}

// Under VMM vendor 6 the trace carries the guests' virtual-to-physical CPU
// map and their switches.
bool vmSwitchTraced() {
    // The null test must stay first, as the later operands use the pointer. kap_Prepare and
    // kap_Finalize both ask this question, which pairs the VMTRACE initialisation with its
    // cleanup.
    return kap_drv_setup_info != nullptr && (kap_drv_setup_info->bits & DRV_SETUP_VMM_MODE) != 0 &&
           DRV_SETUP_Vmm_Vendor(kap_drv_setup_info) == 6;
}

// Opens both VM traces under the run's seed name, then asks the driver for the list of VMs and for
// each one's CPU map. A failed list query ends the mapping and a failed map query skips that VM;
// neither fails the prepare, since nothing is returned.
void mapVirtualCpus(const char* seed) {
    VMTRACE_CPUMAP_Init(seed);
    VMTRACE_VMSWITCH_Init(seed);
    uint8_t vms[72] = {};
    if (vcall<Get_Num_Of_VMs>(static_cast<void*>(vms)) != 0) return;
    uint32_t count = 0;
    std::memcpy(&count, vms, 4);
    LOGIT_A(kLogInfo, "kap_Prepare: Num of vms %d \n", count);
    // The buffer holds the count in its first four bytes and four-byte VM values from byte 8, so
    // it has room for (72 - 8) / 4 = 16 of them. A reported count of 20 is cut to 16 to keep the
    // reads inside.
    count = std::min<uint32_t>(count, (sizeof vms - 8) / 4);
    for (uint32_t v = 0; v < count; ++v) {
        std::vector<uint8_t> map(2056, 0);
        // The map buffer works in both directions: the VM's value goes into the first four bytes
        // as the request, and the number of entries is read from byte 4 of the answer.
        std::memcpy(map.data(), vms + 8 + 4 * v, 4);
        if (vcall<Get_Cpu_Map_Info>(static_cast<void*>(map.data())) != 0) continue;
        uint32_t entries = 0;
        std::memcpy(&entries, map.data() + 4, 4);
        LOGIT_A(kLogInfo, "kap_Prepare: VM:%d num of vcpu pcpu entries %d \n", v, entries);
        // Entries of 32 bytes start at byte 8, so the buffer holds exactly (2056 - 8) / 32 = 64.
        // The clamp protects both the reads and the write into each entry below.
        entries = std::min<uint32_t>(entries, (2056 - 8) / 32);
        for (uint32_t e = 0; e < entries; ++e) {
            uint8_t* entry = map.data() + 8 + 32 * e;
            // Sets one bit and keeps the others, so a byte of 0x01 becomes 0x03. It has to happen
            // before VMTRACE_CPUMAP_Add receives the entry.
            entry[20] |= 2;
            uint32_t ids[3];
            std::memcpy(ids, entry + 8, sizeof ids);
            LOGIT_A(kLogInfo, "kap_Prepare: OSID %d VCPUID %d PCPUID %d \n", ids[0], ids[1], ids[2]);
            VMTRACE_CPUMAP_Add(entry);
        }
    }
}

// The remote target's thread names become markers at the end of the run.
void nameTargetThreads() {
    // kap_Finalize calls this just before MARKER_Cleanup, while the marker output opened by
    // kap_Prepare is still in use. One time stamp is read up front and shared by all the names.
    if (thread_count != 0 && thread_info != nullptr) {
        uint64_t stamp = 0;
        vcall<Get_Time_Stamp>(1u, &stamp);
        for (uint32_t i = 0; i < thread_count; ++i) {
            // Each record has a four-byte number at 0, a 32-byte name at 8 and another number at
            // 40. Record 2 therefore starts at byte 96. The size_t cast keeps the multiplication
            // from being done in 32 bits on 64-bit builds.
            const uint8_t* record = thread_info + 48 * static_cast<size_t>(i);
            // The extra zeroed byte terminates a name that fills all 32 bytes of its field.
            char name[33] = {};
            std::memcpy(name, record + 8, 32);
            uint32_t first = 0, second = 0;
            std::memcpy(&first, record, 4);
            std::memcpy(&second, record + 40, 4);
            MARKER_Set_Thread_Name(name, 1, &stamp, second, first, 0);
        }
    }
    // Runs even when there was nothing to name, as free accepts null. Resetting pointer and count
    // keeps a later finalize from naming the same threads again or freeing the block twice.
    std::free(thread_info);
    thread_info = nullptr;
    thread_count = 0;
}

}  // namespace

// Adapts kap_Prepare to the one-pointer signature of the control table. The word argument is fixed
// at 0 on this route, and the pointer must refer to a live PrepareArgs.
unsigned int prepareEntry(void* word) {
    auto* a = static_cast<PrepareArgs*>(word);
    return kap_Prepare(a->devices, a->count, a->lbr_lists, 0, a->cpus, a->topology, a->topology_bytes, a->ipt_config);
}

// Unpacks only the three call arguments; the start time and tick in the record are ignored because
// kap_Start takes fresh ones.
unsigned int startEntry(void* word) {
    auto* a = static_cast<StartArgs*>(word);
    return kap_Start(a->node, a->platform_id, a->cores);
}

// Goes through slot 1 of the table instead of calling kap_Prepare directly, so the caller's table
// decides which function runs. That function must accept a PrepareArgs pointer, as prepareEntry
// does.
unsigned int runPrepare(KAP_CONTROL_OP* table, KAP_DEVICE_INFO* devices, uint32_t count, const void** lbr_lists,
                        uint32_t* cpus, void* topology, uint32_t topology_bytes, void* ipt_config) {
    PrepareArgs a{devices, count, lbr_lists, cpus, topology, topology_bytes, ipt_config};
    return table[1](&a);
}

// Works in a fixed order: CPU count, driver configuration, driver initialisation, device
// programming, then marker and wall-clock files. The first failing step returns its status at once
// and the later steps do not run.
unsigned int kap_Prepare(KAP_DEVICE_INFO* devices, uint32_t count, const void** lbr_lists, uint32_t word,
                         uint32_t* cpus, void* topology, uint32_t topology_bytes, void* ipt_config) {
    __dlsa_sampling_params& p = p_options->params;
    vcall<Set_Num_Devices>(count);
    num_targets = 1;
    uint32_t cpuCount = 0;
    unsigned int rc = 0;
    // For a remote target the count comes from the agent's record, and the driver layer's core
    // query is not made.
    if (const KAP_REMOTE_AGENT* agent = remoteAgent()) {
        cpuCount = agent->cpu_count;
    } else if ((rc = vcall<Get_Num_Cores>(&cpuCount)) != 0) {
        return rc;
    }
    LOGIT_A(kLogInfo, "kap_Prepare: num_cpus = %d\n", cpuCount);
    // Setting the mask needs the CPU count, so it cannot move above the query. The driver layer
    // gets the mask later, through Set_Up_Cpu_Mask, once the devices are programmed.
    if (p.cpu_mask != nullptr) {
        rc = DRV_CONFIG_Set_CPU_Mask(p.cpu_mask, cpuCount);
        if (rc != 0) {
            std::fprintf(stderr, "ERROR - cpu mask configuration failed - Aborting current run.\n");
            return rc;
        }
    }
    if (p.verbose != 0) printEventNames();
    // Packs two settings into one word: the timer in the low 16 bits, the multiplexing factor
    // above it. A timer of 10 and a factor of 2 give 0x0002000A. The halves stay apart only while
    // the timer fits in 16 bits.
    drv_cfg->uncore_settings = static_cast<uint32_t>(p.uncore_read_timer_ms) | (static_cast<uint32_t>(p.uncore_multiplexing_factor) << 16);
    // Has to be set before Prepare_For_Start_Init, which receives drv_cfg.
    if ((p.rdt_auto_rmid & 1u) != 0) drv_cfg->flags |= DRV_CONFIG_FLAG_AUTO_RMID;
    vcall<Set_Api_Mode>(p_options->run.api_mode);
    rc = vcall<Prepare_For_Start_Init>(drv_cfg, cpus != nullptr ? cpus : &cpuCount, num_event_descriptors, desc, topology,
               topology_bytes, p.start_preparation_word, p.output_mode, static_cast<void*>(remote_agents), ipt_config);
    if (rc != 0) {
        LOGIT_A(kLogError, "kap_Prepare: VENEER_Prepare_For_Start_Init returned error=%d\n", rc);
        return rc;
    }
    // Must be decided before the loop below, where this flag determines whether devices without
    // events are still programmed.
    if (SHARED_KIT_Is_Drv_Feature_Available("feature.sampling.hetero") != 0) drv_cfg->flags |= DRV_CONFIG_FLAG_HYBRID;
    std::vector<uint8_t> regcheck;
    // The record is allocated only when the driver reports that it can fill it. Otherwise a null
    // pointer is passed and a refused register is reported by status alone, without its type and
    // keys.
    if (SHARED_KIT_Is_Drv_Feature_Available("feature.sampling.register_check_handle_error") != 0) regcheck.assign(56, 0);
    void* check = regcheck.empty() ? nullptr : regcheck.data();
    uint32_t core = 0;
    for (uint32_t i = 0; i < count; ++i) {
        KAP_DEVICE_INFO& d = devices[i];
        // Counts core devices only, and does so before the skip below, so the index stays in step
        // with lbr_lists. For core, uncore, core the two core devices get 0 and 1, even if the
        // first has no events.
        const uint32_t coreIndex = d.kind == KAP_DEVICE_CORE ? core++ : 0;
        if (d.event_count == 0 && (drv_cfg->flags & DRV_CONFIG_FLAG_HYBRID) == 0) continue;
        if ((d.kind == KAP_DEVICE_UNCORE || d.kind == KAP_DEVICE_PMT) && d.unc_config != nullptr) {
            auto* unc = static_cast<DEV_UNC_CONFIG*>(d.unc_config);
            // Overrides the dispatch id before the configuration is handed to the driver two lines
            // down; changing it later would not affect this call.
            if (d.unit_type == 39 && SHARED_KIT_Is_Drv_Feature_Available("feature.sampling.rdt") == 0) unc->dispatch_id = 130;
            rc = vcall<Prepare_For_Start_UNC>(d.unc_config, d.event_config, static_cast<void*>(d.ecbs), d.group_word,
                       d.unit_count, d.group_count, num_packages, check);
            if (rc != 0) {
                std::fprintf(stderr, "Uncore configuration failed with status %d - Aborting sampling run ...\n", rc);
                if (rc == kap::status::RegisterRefused && check != nullptr) {
                    const RegisterCheck r = registerCheck(check);
                    reportRefusal(p.verbose != 0, "Invalid uncore event programming information: reg_prog_type=%u, "
                                                  "reg_key1=0x%llx, reg_key2=0x%x\n", r.type,
                                  static_cast<unsigned long long>(r.key1), r.key2);
                }
                return rc;
            }
        } else if (d.kind == KAP_DEVICE_CORE && d.dev_config != nullptr) {
            // lbr_lists has to hold one entry per core device, including those skipped for having
            // no events. A null array means no list for any of them.
            const void* lbr = lbr_lists != nullptr ? lbr_lists[coreIndex] : nullptr;
            rc = vcall<Prepare_For_Start>(d.dev_config, d.event_config, static_cast<void*>(d.ecbs), d.group_word, lbr,
                       word, d.group_count, check);
            // This status is translated and shown to the user before the general failure branch,
            // so callers see ConfigurationRejected and not 48.
            if (rc == 48) {
                KAP_Print_Error(p.output_mode, stderr, kap::status::ConfigurationRejected);
                return kap::status::ConfigurationRejected;
            }
            if (rc != 0) {
                LOGIT_A(kLogError, "kap_Prepare: VENEER_Prepare_For_Start on DEVICE_INFO_CORE returned error=%d\n", rc);
                if (rc == kap::status::RegisterRefused && check != nullptr) {
                    const RegisterCheck r = registerCheck(check);
                    reportRefusal(p.verbose != 0, "Invalid core event programming information: reg_prog_type=%u, "
                                                  "reg_key=0x%llx\n", r.type, static_cast<unsigned long long>(r.key1));
                }
                return rc;
            }
        }
    }
    SHARED_KIT_Verbose_Timestamp(0, 0, p_options);
    SHARED_KIT_Verbose_Timestamp(1, 1, p_options);
    // Both copies are taken before Set_Up_Cpu_Mask, which is given the address of cpuCount, so
    // they keep the count from before the mask was applied.
    p_options->run.num_cpus = cpuCount;
    if (cpus != nullptr) *cpus = cpuCount;
    if (p.cpu_mask != nullptr) {
        rc = vcall<Set_Up_Cpu_Mask>(static_cast<void*>(drv_cfg->cpu_mask), cpuCount, &cpuCount, static_cast<void*>(drv_cfg));
        if (rc != 0) {
            std::fprintf(stderr, "ERROR - cpu mask configuration failed - Aborting current run.\n");
            return rc;
        }
    }
    // One zero-filled block holds a fixed-size name row per target, which is why it can be passed
    // to MARKER_Init as an array of rows. Copying at most KAP_MARKER_NAME_SIZE - 1 characters
    // leaves the terminator in place.
    std::vector<char> seeds(static_cast<size_t>(num_targets) * KAP_MARKER_NAME_SIZE, '\0');
    if (wallclk_file_names == nullptr) {
        // calloc leaves the entries null, so the free of entry 0 below does nothing on the first
        // run and releases the previous name on later ones.
        wallclk_file_names = static_cast<wchar_t**>(std::calloc(num_targets, sizeof(wchar_t*)));
        if (wallclk_file_names == nullptr) {
            std::fprintf(stderr, "Unable to allocate memory for wallclk_file_names\n");
            return kap::status::OutOfMemory;
        }
    }
    std::strncpy(seeds.data(), drv_cfg->seed_name != nullptr ? drv_cfg->seed_name : "", KAP_MARKER_NAME_SIZE - 1);
    std::free(wallclk_file_names[0]);
    wallclk_file_names[0] = QD5GEN_Create_Wallclock_File(seeds.data());
    MARKER_Init(num_targets, reinterpret_cast<const char(*)[KAP_MARKER_NAME_SIZE]>(seeds.data()));
    if (vmSwitchTraced()) mapVirtualCpus(seeds.data());
    return 0;
}

// Records the start, then enters the process-control block. Outside API mode the run is finalized
// here and the returned status is that of kap_Finalize; in API mode a return of 0 leaves
// finalizing to the caller.
unsigned int kap_Start(EVENT_CONFIG_NODE_S* node, uint32_t platform_id, uint32_t cores) {
    const __dlsa_sampling_params& p = p_options->params;
    const char** names = nullptr;
    if (p.continuous_profiling != 0) {
        const uint32_t n = drv_cfg != nullptr ? drv_cfg->num_events : 0;
        // At least one slot is requested because calloc may return null for zero elements, which
        // would look like running out of memory.
        names = static_cast<const char**>(std::calloc(n == 0 ? 1 : n, sizeof(char*)));
        if (names == nullptr) {
            std::fprintf(stderr, "Unable to allocate memory for event_names!\n");
            return kap::status::OutOfMemory;
        }
        // Restarts the name walk with 1 for the first entry and continues with 0. Only pointers
        // are stored here, unlike the copies made in printEventNames.
        for (uint32_t i = 0; i < n; ++i) names[i] = QD5_UTIL_Get_Event_Names(i == 0 ? 1 : 0);
    }
    // The time is read once and used in both forms: as separate halves for Set_Event_Names and
    // joined for the trace, so the two agree.
    uint32_t lo = 0, hi = 0, tick = 0;
    GKW_Get_FileTime(&lo, &hi);
    const uint64_t start = (static_cast<uint64_t>(hi) << 32) | lo;
    GKW_Get_DateTime_And_Tick(nullptr, &tick);
    // The driver owns the array from here on.
    if (names != nullptr) vcall<Set_Event_Names>(static_cast<void*>(names), platform_id, tick, lo, hi, static_cast<void*>(p.output_file));
    // Must be filled before the process-control block is entered, since kap_Finalize takes the
    // node, platform, cores and start values from here.
    g_start_op_args = StartArgs{node, platform_id, cores, start, tick};
    // Cleared for each run; otherwise a launch failure from an earlier run would become the status
    // of this one in kap_Finalize.
    g_app_launch_status.store(0);
    const unsigned int rc = GKW_Set_Up_Process_Control_Block(&kap_app_exit_status);
    if (rc != 0) {
        std::fprintf(stderr, "Process Control failed: qd5 files will not be generated\n");
        return rc;
    }
    if (p_options->run.api_mode != 0) return 0;
    return kap_Finalize();
}

// Ends the run in a fixed order: end time, stop, markers and VM traces, trace output, driver
// shutdown. It relies on the values kap_Start left in g_start_op_args.
unsigned int kap_Finalize() {
    // Outside API mode a trace is wanted in every case; in API mode only when
    // kap_api_output_type_qd7 is non-zero.
    const bool writeTrace = p_options->run.api_mode == 0 || kap_api_output_type_qd7 != 0;
    if (remote_collection == 0 && writeTrace) KAP_Wclk_Stream_Stop();
    uint32_t endTick = 0;
    // The end is read before Stop_Sampling, so the time the stop itself takes is not counted as
    // collection.
    GKW_Get_DateTime_And_Tick(nullptr, &endTick);
    const uint64_t end = fileTime();
    // Unsigned subtraction stays correct when the tick counter wraps once: a start of 4294967290
    // and an end of 10 give 16.
    const uint32_t elapsed = endTick - g_start_op_args.start_tick;
    LOGIT_A(kLogInfo, "Generate Normal Stop\n");
    vcall<Stop_Sampling>(1u);
    SHARED_KIT_Verbose_Timestamp(2, 0, p_options);
    LOGIT_A(kLogInfo, "Normal Stop Done\n");
    SHARED_KIT_Verbose_Timestamp(3, 1, p_options);
    nameTargetThreads();
    MARKER_Cleanup();
    if (vmSwitchTraced()) {
        VMTRACE_CPUMAP_Cleanup();
        VMTRACE_VMSWITCH_Cleanup();
    }
    unsigned int status = 0;
    if (writeTrace) {
        LOGIT_A(kLogInfo, "kap_Finalize: Running KAP_Process_Output (api_mode=%d, output_type=0x%x)\n",
                p_options->run.api_mode, kap_api_output_type);
        status = KAP_Process_Output(g_start_op_args.platform_id, g_start_op_args.cores, g_start_op_args.node,
                                    g_start_op_args.start_time, end, elapsed, nullptr,
                                    drv_cfg != nullptr ? drv_cfg->seed_name : nullptr);
    } else {
        LOGIT_A(kLogInfo, "kap_Finalize: Skipping KAP_Process_Output in API memory-only mode (output_type=0x%x)\n",
                kap_api_output_type);
        // No trace: the run's temporary files go now, not at the next run.
        QD5GEN_Clean_Up_Temp_Files(drv_cfg != nullptr ? drv_cfg->seed_name : nullptr,
                                   static_cast<int>(g_start_op_args.cores), num_packages);
    }
    // An application that could not be launched fails the request, whatever
    // the trace of the collection around it became.
    if (const unsigned int launch = g_app_launch_status.load()) status = launch;
    // This check comes after the launch status, so an aborted collection takes precedence over a
    // failed launch.
    if (abnormalTermination() == 1) {
        status = kap::status::CollectionAborted;
    } else {
        LOGIT_A(kLogInfo, "Generate Driver Terminate Call\n");
        kap_Terminate_Driver();
        LOGIT_A(kLogInfo, "Finished Terminate\n");
    }
    if (p_options->params.verbose != 0) std::printf("Sampling completed.\n");
    return status;
}

// Asks for the loss counts first, because the session is gone after Terminate and Close_Driver. A
// failed query is only logged and the shutdown goes on.
void kap_Terminate_Driver() {
    LOGIT_A(kLogInfo, "Checking data loss during collection.\n");
    // Room for a four-byte word and 20 entries of 16 bytes: 4 + 20 * 16 = 324. The first word
    // carries the capacity in and the number of entries out.
    uint8_t record[324] = {};
    const uint32_t capacity = 20;
    std::memcpy(record, &capacity, 4);
    const unsigned int rc = vcall<Get_Sample_Drop_Info>(record);
    if (rc != 0) {
        LOGIT_A(kLogError, "VENEER_Get_Sample_Drop_Info failed: ret = %u\n", rc);
    } else {
        uint32_t n = 0;
        std::memcpy(&n, record, 4);
        const bool ipt = p_options != nullptr && p_options->params.processor_trace != 0;
        // The second bound keeps the reads inside the record even if the returned count exceeds
        // the capacity that was offered.
        for (uint32_t i = 0; i < n && i < 20; ++i) {
            uint32_t e[4];
            std::memcpy(e, record + 4 + 16 * i, sizeof e);
            // The last word is the loss: dropped samples, or buffers that failed to flush. Entries
            // with no loss produce no warning.
            if (e[3] == 0) continue;
            const char* text = ipt ? "%u IPT buffers flushed and %u buffers failed to flush on CPU%u on OS%u\n"
                                   : "%u samples were dropped and %u samples were captured on CPU%u on OS%u\n";
            // The two texts name the figures in opposite order, so the words are swapped to match.
            // For an entry of 0, 3, 900, 12 the sample text reports 12 dropped and 900 captured on
            // CPU3 on OS0, while the IPT text reports 900 flushed and 12 failed.
            const uint32_t a = ipt ? e[2] : e[3], b = ipt ? e[3] : e[2];
            std::fprintf(stderr, "WARNING: ");
            std::fprintf(stderr, text, a, b, e[1], e[0]);
            LOGIT_A(kLogWarning, text, a, b, e[1], e[0]);
        }
    }
    LOGIT_A(kLogInfo, "Terminating the Sampling Session.\n");
    vcall<Terminate>();
    vcall<Close_Driver>();
    gkw_Clean_Up_Process_Control_Block();
    LOGIT_A(kLogInfo, "Sampling Done.\n");
}

}  // namespace kap

using namespace kap;

// Collects the system records from the driver layer, fills the run context and generates the
// trace. After an abnormal end it shuts the driver down itself and writes no trace.
extern "C" unsigned int KAP_Process_Output(uint32_t platform_id, uint32_t cores, EVENT_CONFIG_NODE_S* node,
                                           uint64_t start_time, uint64_t end_time, uint32_t elapsed_ticks,
                                           const char* file_name, const char* seed) {
    if (abnormalTermination() == 1) {
        kap_Terminate_Driver();
        QD5GEN_Clean_Up_Temp_Files(seed, static_cast<int>(cores), num_packages);
        LOGIT_A(kLogInfo, "Abnormal termination detected.\n");
        return kap::status::CollectionAborted;
    }
    LOGIT_A(kLogInfo, "Generating the qd5 file\n");
    const __dlsa_sampling_params& p = p_options->params;
    // A run that started paused and was never resumed gets no trace: its temporary files are
    // removed and a distinct status is returned. The driver stays open here, and kap_Finalize
    // closes it.
    if (p.start_paused != 0 && vcall<Check_Resume_Received>() == 0) {
        QD5GEN_Clean_Up_Temp_Files(seed, static_cast<int>(cores), num_packages);
        return kap::status::NeverResumed;
    }
    uint32_t cpuCount = cores, size = 0;
    LOGIT_A(kLogInfo, "Get CPU Skew Called\n");
    // This function owns the skew, configuration, frequency and software records it fetches and
    // releases them with free at the end. A new return placed between here and there must free
    // them too.
    auto* skew = static_cast<int64_t*>(vrecord<Get_CPU_Skew>(cores));
    LOGIT_A(kLogInfo, "Get SYS INFO Called\n");
    void* sysConfig = vrecord<Get_Sys_Config>(&size);
    LOGIT_A(kLogInfo, "Get Freq Called\n");
    auto* freq = static_cast<uint64_t*>(vrecord<Get_Freq>());
    LOGIT_A(kLogInfo, "Get Software INFO Called\n");
    void* software = vrecord<Get_Software_Info>(&cpuCount);
    const KAP_REMOTE_AGENT* agent = remoteAgent();
    if (agent != nullptr && software != nullptr && agent->os_count > 0) {
        // The trace names the target's system, not the host's.
        auto* info = static_cast<KAP_SOFTWARE_INFO*>(software);
        // Both fields are cleared first so that a shorter target name leaves no tail of the
        // host's. strnlen stops at 64 characters in case the agent's text has no terminator.
        std::memset(info->os_name, 0, sizeof info->os_name);
        std::memset(info->os_version, 0, sizeof info->os_version);
        std::memcpy(info->os_name, agent->os[0].sysname, strnlen(agent->os[0].sysname, 64));
        std::memcpy(info->os_version, agent->os[0].release, strnlen(agent->os[0].release, 64));
    }
    auto* head = static_cast<KAP_SYS_INFO_HEAD_S*>(si);
    uint64_t freqIndex = 0;
    std::memcpy(&freqIndex, platform_data + 8, sizeof freqIndex);
    // The index is checked against the table length before use: a table of 4 accepts 0 to 3. With
    // no table or an index out of range the multiplier keeps its present value.
    if (head != nullptr && head->freq_table != nullptr && freqIndex < head->freq_table_length) {
        head->freq_multiplier = static_cast<float>(head->freq_table[freqIndex]);
    }
    uint64_t samples = 0;
    const unsigned int count = vcall<Get_Number_Of_Samples>(&samples);
    // A failed count is logged but does not stop the trace; samples starts at 0 so that it has a
    // defined value in that case.
    if (count != 0) LOGIT_A(kLogError, "Error returned from VENEER_Get_Number_Of_Samples %d\n", count);
    SHARED_KIT_Verbose_Timestamp(3, 0, p_options);
    __IPT_SETUP_INFO ipt{};
    std::memcpy(&ipt, ipt_setup_info, sizeof ipt);
    const KAP_VERSION_NODE_S version{driver_version};
    QD5GEN_RUN_CONTEXT context{};
    context.freq_multiplier = head != nullptr ? head->freq_multiplier : 0.0f;
    context.num_runs = num_runs;
    context.app_pid_list = app_pid_list;
    context.drv_setup_info = kap_drv_setup_info;
    // Separates a run without an agent from one whose first OS id is 0, as remote_os_id is 0 in
    // both.
    context.remote_agent_known = agent != nullptr ? 1 : 0;
    context.remote_os_id = agent != nullptr && agent->os_count > 0 ? agent->os[0].os_id : 0;
    QD5GEN_Set_Run_Context(&context);
    const unsigned int status = QD5GEN_Generate_File(
        p_options, node, desc, num_event_descriptors, platform_id, static_cast<int>(cores), num_packages, skew,
        sysConfig, seed, start_time, end_time, elapsed_ticks, host_name, samples,
        reinterpret_cast<const DRV_PLATFORM_INFO_NODE_S*>(platform_data), drv_cfg != nullptr ? drv_cfg->cpu_mask : nullptr,
        freq, static_cast<const KAP_SOFTWARE_INFO*>(software), file_name, drv_cfg != nullptr ? drv_cfg->group_mode : 0,
        add_uncore_stream, &version, ipt, head != nullptr ? head->lpe_core : 0, drv_feature_info);
    // The context is a local object, so the generator's pointer to it must be cleared before this
    // function returns.
    QD5GEN_Set_Run_Context(nullptr);
    // A failure is logged but does not return early, so the records below are freed on this path
    // as well.
    if (status != 0) LOGIT_A(kLogError, "Error returned from QD5GEN_Generate_File %d\n", status);
    std::free(freq);
    std::free(skew);
    std::free(sysConfig);
    std::free(software);
    return status;
}
