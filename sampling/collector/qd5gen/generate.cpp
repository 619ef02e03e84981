// Trace generation: the run's temporary files become one `.qd7` trace. The
// trace is written to "<output>_" (a perf-script text beside it to its own
// staged name) and published only when every step succeeded, so a failed
// generation leaves an earlier trace of the same name, and its script, in
// place. Whatever happens, the temporary files of the run are deleted and
// the partial files are removed.
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <new>

#include "appended_streams.h"
#include "config_records.h"
#include "kap_markers.h"
#include "kap_status.h"
#include "perf_script.h"
#include "publish.h"
#include "qd5_util.h"
#include "qd5gen_state.h"
#include "samputil.h"
#include "shared_kit.h"
#include "sysglue.h"

using namespace qd5gen;

namespace {

// Turns the inputs of one run into a single trace under a staged name. QD5GEN_Generate_File checks
// its arguments and puts a Generation on the stack, and generate() then works in a fixed order:
// flags and event files, global sections and stream 0, close, appended streams, publish. Each
// resource is recorded in the Generation as it comes into being, so an early return needs no
// clean-up of its own. Flags shared with the other generator modules live in state() and are set
// afresh before they steer which streams are written.
constexpr const char* c_prefix = "QD5GEN_Generate_File: ";
// Size limit for the names built from the output name: the staged trace and the processor trace
// files moved beside it.
constexpr size_t c_partialLimit = 1100;

// The text is passed as an argument and not as the format, so a percent sign in it is printed as
// it stands.
void log(const char* text) { LOGIT_A(c_levelTrace, "%s%s", c_prefix, text); }

// Any failure of stat counts as absent, so a file in a directory that cannot be searched is
// treated like a missing one.
bool exists(const std::string& name) {
    struct stat st {};
    return ::stat(name.c_str(), &st) == 0;
}

// One generation's resources; the destructor is the clean-up of every path,
// also of one that an exception ends, and nothing in it throws.
struct Generation {
    const __OPTIONS* options = nullptr;
    const char* seed = nullptr;
    int cpus = 0;
    uint32_t packages = 0;
    bool perfScript = false;
    // Stays empty until the staged name is known, which tells the destructor that there is no
    // partial file to remove.
    std::string partial;
    // Non-null only while a trace handle is open. It must be set back to null after a close or a
    // failed open, or the destructor would abort a handle that is no longer valid.
    QDRW_HANDLE open = nullptr;
    bool published = false;
    File modules;
    File userModules;

    // The order matters: the handle is given up before its partial file is removed, and the module
    // files are closed before the temporary files are deleted. The kept modules and the merge
    // callback are process-wide, so they are reset here to keep them from reaching the next
    // generation.
    ~Generation() {
        if (open != nullptr) {
            QDRW_abort_cleanup_and_close(open);
        }
        if (!partial.empty() && !published) {
            std::remove(partial.c_str());
        }
        modules.reset();
        userModules.reset();
        log("Clean up and delete temp files\n");
        QD5GEN_Clean_Up_Temp_Files(seed, cpus, packages);
        SHARED_KIT_Verbose_Timestamp(12, 0, options);
        if (perfScript) {
            perfScriptCleanUp();
        }
        keptModules().clear();
        MERGE_Set_Samples_Callback(nullptr);
    }
};

// A step that says nothing of its own failure (a libqdrw call, the
// perf-script set-up): the code's text on standard error, the step's line on
// standard output.
uint32_t step(const wchar_t* name, uint32_t code) {
    if (code != 0) {
        printCodeText(code);
        printStepFailure(name, code);
    }
    // The code is handed back unchanged, so a caller can assign and test it in one condition; 0
    // passes through without printing.
    return code;
}

// A generator step with a status of its own (its records already printed the code).
uint32_t ownStep(const wchar_t* name, uint32_t code) {
    if (code != 0) {
        printStepFailure(name, code);
    }
    return code;
}

// Moves the processor trace files only as a full set: if one selected CPU has no ".ipt" file, the
// flag drops to 0 and nothing is moved. A null mask selects every CPU; otherwise a zero entry
// leaves that CPU out of both the check and the move.
void moveProcessorTraceFiles(const char* seed, const std::string& output, int cpus, const uint8_t* mask) {
    const char* p = "qd5gen_Generate_IPT_File: ";
    LOGIT_A(c_levelTrace, "%sentering\n", p);
    LOGIT_A(c_levelTrace, "%sipt_temp_file_name = %s\n", p, format(c_nameLimit, "%s%d%s", seed, 0, ".ipt").c_str());
    LOGIT_A(c_levelTrace, "%sipt_info_temp_file_name = %s\n", p,
            format(c_nameLimit, "%s%d%s", seed, 0, ".pif").c_str());
    State& s = state();
    s.iptTracePresent = 1;
    for (int cpu = 0; cpu < cpus; ++cpu) {
        if ((mask == nullptr || mask[cpu] != 0) && !exists(format(c_nameLimit, "%s%d%s", seed, cpu, ".ipt"))) {
            s.iptTracePresent = 0;
        }
    }
    LOGIT_A(c_levelTrace, "%sipt_trace_present = %u\n", p, s.iptTracePresent);
    if (s.iptTracePresent == 0) {
        return;
    }
    // Only a real ".qd7" suffix is taken off the output name.
    std::string base = output;
    // The size is tested first because size() - 4 would wrap around for a shorter name. For CPU 0,
    // "run.qd7" gives "run.0.ipt" and "run.0.pif", while "run.dat" keeps its ending and gives
    // "run.dat.0.ipt".
    if (base.size() >= 4 && base.compare(base.size() - 4, 4, ".qd7") == 0) {
        base.resize(base.size() - 4);
    }
    unsigned int copied = 0;
    for (int cpu = 0; cpu < cpus; ++cpu) {
        if (mask != nullptr && mask[cpu] == 0) {
            continue;
        }
        for (const char* suffix : {".ipt", ".pif"}) {
            const std::string source = format(c_nameLimit, "%s%d%s", seed, cpu, suffix);
            const std::string destination = format(c_partialLimit, "%s.%d%s", base.c_str(), cpu, suffix);
            const bool info = std::strcmp(suffix, ".pif") == 0;
            std::remove(destination.c_str());
            LOGIT_A(c_levelTrace, "%s%s = %s\n", p, info ? "ipt_info_file_name" : "ipt_file_name", destination.c_str());
            // A rename cannot cross file systems, so when the temporary directory and the output
            // lie on different ones the contents are copied instead. errno is logged before the
            // copy, which could overwrite it.
            if (std::rename(source.c_str(), destination.c_str()) != 0) {
                LOGIT_A(c_levelTrace, "%sFailed to rename ipt %soutput files %d. Copying files...\n", c_prefix,
                        info ? "info " : "", errno);
                copied = GKW_Copy_File(destination.c_str(), source.c_str());
                std::remove(source.c_str());
            } else {
                LOGIT_A(c_levelTrace, "%sSucceed to rename ipt %soutput files%s\n", c_prefix, info ? "info " : "",
                        info ? "" : " ");
            }
        }
    }
    LOGIT_A(c_levelTrace, "%sret_val %u\n", p, copied);
}

// Creates one temporary event list through the given writer; populateEventsInfo and the uncore
// stream get these files by name later.
uint32_t writeEventFile(const std::string& name, uint32_t (*write)(std::FILE*)) {
    File f(createTemp(name, "wb+"));
    if (f == nullptr) {
        LOGIT_A(c_levelError, "%sUnable to create %s\n", c_prefix, name.c_str());
        return kap::status::FileNotOpened;
    }
    write(f.get());
    // Closing flushes the buffered text, so a full disk may show up only here and is reported as a
    // short write. release() gives up ownership first, which keeps the File's destructor from
    // closing the stream a second time.
    return std::fclose(f.release()) == 0 ? 0u : kap::status::ShortWrite;
}

// Passes sample blocks from the merge on to the perf script; it is registered only when a perf
// script was asked for.
void addPerfSamples(const void* block, uint64_t bytes, uint32_t unused) { perfAddSamples(block, bytes, unused); }

// Returns 0 only after the files have been published. Every other return leaves the partial work
// to the destructor of g, so a new resource must be stored in g before the next step that can
// fail.
uint32_t generate(Generation& g, const __OPTIONS* options, const EVENT_CONFIG_NODE_S* eventConfig,
                  EVENT_DESC_NODE_S* const* descriptors, uint32_t numDescriptors, uint32_t platformId,
                  const int64_t* skews, void* sysConfig, uint64_t startTime, uint64_t endTime, uint32_t duration,
                  const char* hostName, uint64_t samples, const DRV_PLATFORM_INFO_NODE_S* platform,
                  const uint8_t* mask, const uint64_t* freq, const KAP_SOFTWARE_INFO* software,
                  const char* outputFile, uint32_t groupMode, uint32_t addUncore, const KAP_VERSION_NODE_S* version,
                  const __IPT_SETUP_INFO& ipt, uint32_t lpe, const DRV_FEATURE_INFO_NODE_S* features) {
    State& s = state();
    const __dlsa_sampling_params& params = options->params;
    const char* seed = g.seed;
    const uint32_t cpus = static_cast<uint32_t>(g.cpus);
    // Set before anything can fail, because the destructor reads it to decide whether the perf
    // script needs cleaning up.
    g.perfScript = params.perf_script != 0;
    // Flags of an earlier generation never carry over.
    s.uncEventsPresent = 0;
    s.addUncoreStream = 0;
    s.addCpumapTraceStream = s.addVmswitchTraceStream = 0;
    s.ctxswitchTracePresent = s.addCtxswitchTraceStream = 0;
    MERGE_Set_Samples_Callback(g.perfScript ? addPerfSamples : nullptr);
    // Remote collection needs both a target address and a known agent. The flag later selects
    // whether the software section is filled from the target's data or from the host name.
    s.remoteCollection = params.target_ip != nullptr && s.remoteAgentKnown != 0 ? 1 : 0;
    // The explicit argument wins over the name in the options. Both may be null, which is rejected
    // only further down, so the processor trace step has to test for it itself.
    const char* output = outputFile != nullptr ? outputFile : params.output_file;
    LOGIT_A(c_levelTrace, "%sNumber of samples - %lld\n", c_prefix, static_cast<long long>(samples));
    if (params.processor_trace != 0 && params.separate_ipt_output != 0 && output != nullptr) {
        moveProcessorTraceFiles(seed, output, g.cpus, mask);
    }
    // Group mode marks context switch data as present but does not ask for its stream. The stream
    // is appended only when both flags are set, which takes the context_switch_trace option.
    if (groupMode != 0) {
        s.ctxswitchTracePresent = 1;
    }
    if (params.context_switch_trace != 0) {
        s.ctxswitchTracePresent = 1;
        s.addCtxswitchTraceStream = 1;
    }
    // Zero samples are acceptable when a processor trace or a context switch trace was requested,
    // since the trace then still has something to carry.
    if (samples == 0 && params.processor_trace == 0 && params.context_switch_trace == 0) {
        return QD5GEN_E_NOTHING_TO_WRITE;
    }

    s.addUncoreStream = addUncore;
    // hasSetup is tested first so that the vendor is read only from a setup that is there. The
    // result switches on both the CPU map and the VM switch streams.
    const bool vendor6 = s.hasSetup && DRV_SETUP_Vmm_Vendor(&s.setup) == 6;
    s.addCpumapTraceStream = vendor6 ? 1 : 0;
    s.addVmswitchTraceStream = vendor6 ? 1 : 0;
    std::vector<uint16_t> recordIds(numDescriptors);
    std::vector<uint32_t> recordSizes(numDescriptors);
    uint32_t largest = 0;
    // A missing descriptor counts as size 0 and keeps its index, so the sizes stay parallel to
    // recordIds. Sizes 48, 0 and 112 give a largest of 112, which the merge receives along with
    // the list.
    for (uint32_t i = 0; i < numDescriptors; ++i) {
        recordSizes[i] = descriptors != nullptr && descriptors[i] != nullptr ? descriptors[i]->layout.size : 0;
        largest = std::max(largest, recordSizes[i]);
    }
    s.uncEventsPresent = 0;
    uint32_t k = 0;
    // Passing 1 starts the walk and 0 continues it. Only trigger entries advance k, and just the
    // first numDescriptors of them can mark uncore events as present.
    for (QDRW_DATA_DESC_ENTRY* e = QD5_UTIL_Get_Next_Samp_Rec_Info(1); e != nullptr;
         e = QD5_UTIL_Get_Next_Samp_Rec_Info(0)) {
        if (e->type == QD5_TYPE_TRIGGER) {
            if (k < numDescriptors && e->sub_type == QD5GEN_RECORD_UNCORE) {
                s.uncEventsPresent = 1;
            }
            ++k;
        }
    }
    // Both the caller's request and an uncore record are needed. This one value governs the uncore
    // event file, the event count and the appended stream, so they cannot disagree.
    const bool uncoreStream = s.uncEventsPresent != 0 && s.addUncoreStream != 0;

    const std::string eventFile = format(c_nameLimit, "%s%s", seed, "events.txt");
    const std::string uncoreEventFile = format(c_nameLimit, "%s%s", seed, "events_unc.txt");
    LOGIT_A(c_levelTrace, "%sEvents Data temp file %s.\n", c_prefix, eventFile.c_str());
    g.modules.reset(openIntermediate(format(c_nameLimit, "%s%s", seed, ".mod")));
    g.userModules.reset(openIntermediate(userModuleName(seed).c_str()));
    uint32_t code = writeEventFile(eventFile, QD5_UTIL_Write_Events_QD5);
    if (code == 0 && uncoreStream) {
        code = writeEventFile(uncoreEventFile, QD5_UTIL_Write_Events_QD5_UNC);
    }
    if (code != 0) {
        return code;
    }
    log("Populated Event Info Section\n");
    const uint32_t coreEvents = QD5_UTIL_Get_Num_Events(0);
    const uint32_t uncoreEvents = uncoreStream ? QD5_UTIL_Get_Num_Events(1) : 0;

    if (output == nullptr) {
        LOGIT_A(0x82000000u, "%s:%d Encountered null pointer\n", __func__, __LINE__);
        return kap::status::OutOfMemory;
    }
    // The two extra places are for the underscore and the terminating null. A name of 1098
    // characters still fits (1098 + 2 = 1100), and one of 1099 is refused rather than cut short.
    if (std::strlen(output) + 2 > c_partialLimit) {
        LOGIT_A(c_levelError, "%sThe output name is too long: %s\n", c_prefix, output);
        return kap::status::OutOfMemory;
    }
    // From here on the destructor removes this file unless the trace was published.
    g.partial = format(c_partialLimit, "%s_", output);
    const CText<wchar_t> widePartial(QD5GEN_Convert_String(g.partial.c_str()));
    if (widePartial == nullptr) {
        LOGIT_A(0x82000000u, "%s:%d Encountered null pointer\n", __func__, __LINE__);
        return kap::status::OutOfMemory;
    }
    const std::wstring partial(widePartial.get());
    if (g.perfScript) {
        // The set-up needs the record sizes and has to be done before the merge, which starts
        // delivering samples to the callback.
        if ((code = step(L"qd5gen_Generate_Perf_Script_Data", perfScriptSetUp(options, features, recordSizes))) != 0) {
            return code;
        }
    }
    log("PerfScript created file\n");

    // The main file: global sections and sample stream 0.
    SHARED_KIT_Verbose_Timestamp(4, 1, options);
    if ((code = step(L"QDRW_open", QDRW_open(&g.open, partial.c_str(), QDRW_MODE_CREATE))) != 0) {
        // A failed open must not leave a handle value behind for the destructor to abort.
        g.open = nullptr;
        return code;
    }
    log("Opened final qd5 file for writing\n");
    const QDRW_HANDLE h = g.open;
    std::vector<unsigned int> sections{0, 3, 1, 5, 7};
    // Section 8 is opened and closed under the same condition, so the two lists must be changed
    // together.
    if (params.processor_trace != 0) {
        sections.push_back(8);
    }
    for (unsigned int section : sections) {
        if ((code = step(L"qd5gen_Write_Section", QDRW_writing_section(h, section))) != 0) {
            return code;
        }
    }
    // Section 1 of stream 0 is opened this early because the data descriptions are added next,
    // before the global records.
    if ((code = step(L"qd5gen_Write_Stream", QDRW_writing_stream(h, 0))) != 0 ||
        (code = step(L"qd5gen_Write_Stream_Section", QDRW_writing_stream_section(h, 0, 1))) != 0) {
        return code;
    }
    log("Populating Data Desc Info\n");
    // Fills recordIds, which the merge uses together with recordSizes; the same index means the
    // same descriptor in both.
    addDataDescEntries(h, recordIds);
    s.sysInfo = sysConfig;
    s.ctiType = platformId;
    // The CPU count is passed as the number of entries in freq.
    fillSysinfo(sysConfig, freq, cpus, platform, lpe);
    log("Populating Hardware Config Info\n");
    if ((code = ownStep(L"qd5gen_Populate_Hardware_Config_Info", populateHardwareConfigInfo(h, platform))) != 0) {
        return code;
    }
    log("Populating User Module Info\n");
    // The user modules are added before those of the main module file. Both calls are told whether
    // a perf script is wanted, and both must come before perfAddModules.
    if ((code = ownStep(L"qd5gen_Add_Module_Info",
                        addModuleInfo(h, g.userModules.get(), params.target_pid, g.perfScript))) != 0) {
        return code;
    }
    log("Populating Module Info\n");
    if ((code = ownStep(L"qd5gen_Add_Module_Info",
                        addModuleInfo(h, g.modules.get(), params.target_pid, g.perfScript))) != 0) {
        return code;
    }
    if (params.processor_trace != 0) {
        log("Populating IPT Auxiliary Info\n");
        if ((code = ownStep(L"qd5gen_Add_Aux_Info", addIptAuxInfo(h, ipt))) != 0) {
            return code;
        }
    }
    log("Populating Software Config Info\n");
    code = s.remoteCollection != 0
               ? ownStep(L"qd5gen_Populate_Software_Config_Info_Target", populateSoftwareConfigInfoTarget(h, software))
               : ownStep(L"qd5gen_Populate_Software_Config_Info", populateSoftwareConfigInfo(h, hostName));
    if (code != 0) {
        return code;
    }
    log("Populating Application Info\n");
    if ((code = ownStep(L"qd5gen_Populate_Application_Info", populateApplicationInfo(h))) != 0) {
        return code;
    }
    log("Populating Version Info\n");
    // Without a driver version node the version word is written as 0.
    if ((code = ownStep(L"qd5gen_Populate_Version_Info",
                        populateVersionInfo(h, version != nullptr ? version->word : 0))) != 0) {
        return code;
    }
    // Section 7 is missing from this list on purpose: it stays open until stream 0 is finished and
    // is ended just before the file is closed.
    std::vector<unsigned int> closing{5, 1, 3, 0};
    if (params.processor_trace != 0) {
        closing.push_back(8);
    }
    for (unsigned int section : closing) {
        if ((code = step(L"qd5gen_Done_Section", QDRW_done_section(h, section))) != 0) {
            return code;
        }
    }
    SHARED_KIT_Verbose_Timestamp(4, 0, options);
    SHARED_KIT_Verbose_Timestamp(5, 1, options);
    // Stream 0 is selected again after the global sections are done, and its remaining sections
    // are opened; section 1 has been open since the data descriptions.
    if ((code = step(L"qd5gen_Write_Stream", QDRW_writing_stream(h, 0))) != 0) {
        return code;
    }
    for (unsigned int section : {0u, 2u, 4u}) {
        if ((code = step(L"qd5gen_Write_Stream_Section", QDRW_writing_stream_section(h, 0, section))) != 0) {
            return code;
        }
    }
    log("Populating Events Config Info\n");
    if ((code = ownStep(L"qd5gen_Populate_Events_Info", populateEventsInfo(h, eventFile, coreEvents, 0))) != 0) {
        return code;
    }
    // The script gets its events and modules before the merge below begins to feed it samples.
    if (g.perfScript) {
        if ((code = ownStep(L"qd5gen_Perf_Add_Events_Info", perfAddEventsInfo(eventFile))) != 0 ||
            (code = ownStep(L"qd5gen_Perf_Add_Modules", perfAddModules())) != 0) {
            return code;
        }
    }
    log("Populating Sampling Data\n");
    if (samples != 0) {
        const int contextSwitch = SHARED_KIT_Is_Drv_Feature_Available("feature.sampling.context_switch_support");
        // A result of 0 means that nothing was merged. The file is still open at this point, so
        // the return leads the destructor to abort the handle and remove the partial trace.
        if (MERGE_Sample_Files(cpus, largest, seed, skews, recordSizes.data(), recordIds.data(), numDescriptors, mask,
                               h, groupMode, contextSwitch != 0 ? 1 : 0) == 0) {
            return QD5GEN_E_NOTHING_TO_WRITE;
        }
    } else {
        // Reached only for a run without samples that has a processor or context switch trace. One
        // zeroed block of 48 bytes is written in place of the merged data.
        const uint8_t zeros[48]{};
        QDRW_add_data(h, 0, sizeof zeros, zeros);
    }
    log("Populating Stream Info\n");
    if ((code = ownStep(L"qd5gen_Populate_Stream_Info",
                        populateStreamInfo(h, options, startTime, endTime, duration, eventConfig))) != 0) {
        return code;
    }
    // The names run parallel to order, so both arrays must change together: i = 0 closes section 4
    // and logs "stream info", and i = 3 closes section 0 and logs "event".
    static const char* const finished[] = {"stream info", "data", "data desc", "event"};
    const unsigned int order[] = {4, 2, 1, 0};
    for (int i = 0; i < 4; ++i) {
        if ((code = step(L"qd5gen_Done_Stream_Section", QDRW_done_stream_section(h, 0, order[i]))) != 0) {
            return code;
        }
        LOGIT_A(c_levelTrace, "%sFinished %s section\n", c_prefix, finished[i]);
    }
    if ((code = step(L"qd5gen_Done_Stream", QDRW_done_stream(h, 0))) != 0) {
        return code;
    }
    log("Finished stream section\n");
    log("Closing the qd5 file\n");
    QDRW_done_section(h, 7);
    code = QDRW_close(h);
    // Cleared before the code is tested, because the handle must not be aborted after a close,
    // even one that failed.
    g.open = nullptr;
    logError(code);
    if (code != 0) {
        printStepFailure(L"QDRW_close", code);
        return code;
    }
    LOGIT_A(c_levelTrace, "%sClosed the qd5 file with code - %d\n", c_prefix, 0);
    g.userModules.reset();
    g.modules.reset();
    SHARED_KIT_Verbose_Timestamp(5, 0, options);

    // Appended streams.
    if (uncoreStream) {
        SHARED_KIT_Verbose_Timestamp(6, 1, options);
        // The appended streams reopen the closed file by its staged name. They are given the
        // address of g.open so that a handle still open when one of them fails is aborted by the
        // destructor.
        const UncoreInput in{seed, g.packages, cpus, uncoreEventFile, uncoreEvents};
        if ((code = appendUncoreStream(partial, in, &g.open)) != 0) {
            return code;
        }
        SHARED_KIT_Verbose_Timestamp(6, 0, options);
    }
    SHARED_KIT_Verbose_Timestamp(7, 1, options);
    log("Start System Markers.\n");
    // CText owns the returned name, which has to last until the system markers have been appended.
    const CText<wchar_t> wallclock(QD5GEN_Create_Wallclock_File(seed));
    if (wallclock == nullptr) {
        LOGIT_A(0x82000000u, "%s:%d Encountered null pointer\n", __func__, __LINE__);
        return kap::status::OutOfMemory;
    }
    if ((code = appendSystemMarkers(partial, wallclock.get(), &g.open)) != 0) {
        return code;
    }
    if ((code = appendUserMarkers(partial, seed, &g.open)) != 0) {
        return code;
    }
    SHARED_KIT_Verbose_Timestamp(7, 0, options);
    if (s.addCpumapTraceStream != 0) {
        SHARED_KIT_Verbose_Timestamp(8, 1, options);
        if ((code = appendCpuMapStream(partial, seed, &g.open)) != 0) {
            return code;
        }
        SHARED_KIT_Verbose_Timestamp(8, 0, options);
    }
    // Needs the process-wide flag for recorded VM switch data as well as the vendor check made
    // earlier.
    if (vmswitch_trace_present != 0 && s.addVmswitchTraceStream != 0) {
        SHARED_KIT_Verbose_Timestamp(9, 1, options);
        if ((code = appendVmSwitchStream(partial, seed, &g.open)) != 0) {
            return code;
        }
        SHARED_KIT_Verbose_Timestamp(9, 0, options);
    }
    if (s.ctxswitchTracePresent != 0 && s.addCtxswitchTraceStream != 0) {
        SHARED_KIT_Verbose_Timestamp(11, 1, options);
        if ((code = generateContextSwitchTrace(cpus, seed, skews, mask, partial, &g.open)) != 0) {
            printStepFailure(L"Failed to store context switch traces", code);
            return code;
        }
        SHARED_KIT_Verbose_Timestamp(11, 0, options);
    }

    // Publish: the trace's rename replaces an earlier output file in one
    // step, and the script is in place before it.
    SHARED_KIT_Verbose_Timestamp(12, 1, options);
    StagedFile script;
    if (g.perfScript) {
        // The script is completed before publishing, so a failure here leaves the earlier trace
        // and script untouched.
        if ((code = perfScriptComplete()) != 0) {
            return ownStep(L"qd5gen_Generate_Perf_Script_Data", code);
        }
        script = StagedFile{perfScriptStagedName(), perfScriptName()};
    }
    const StagedFile trace{g.partial, output};
    // Without a perf script a null pointer is passed and only the trace is put in place. An error
    // of 0 means success; otherwise f names the file concerned and carries the errno value for the
    // messages.
    if (const PublishFailure f = publish(trace, g.perfScript ? &script : nullptr); f.error != 0) {
        LOGIT_A(c_levelError, "%sUnable to put %s in place: errno %d\n", c_prefix, f.name->c_str(), f.error);
        std::fprintf(stderr, "Unable to create %s: %s\n", f.name->c_str(), std::strerror(f.error));
        return kap::status::FileNotOpened;
    }
    // Set only after publish succeeded; until then the destructor treats the staged trace as
    // leftover work.
    g.published = true;
    return 0;
}

}  // namespace

// The entry point with C linkage: no exception may leave it, and 0 is returned only for a
// published trace. Apart from the null checks and the CPU count, the arguments go to generate() as
// they came.
extern "C" uint32_t QD5GEN_Generate_File(
    const __OPTIONS* options, const EVENT_CONFIG_NODE_S* event_config, EVENT_DESC_NODE_S* const* descriptors,
    uint32_t num_descriptors, uint32_t platform_id, int num_cpus, uint32_t num_packages, const int64_t* cpu_skew,
    void* sys_config, const char* seed, uint64_t start_time, uint64_t end_time, uint32_t duration_ticks,
    const char* host_name, uint64_t num_samples, const DRV_PLATFORM_INFO_NODE_S* platform_data,
    const uint8_t* cpu_mask, const uint64_t* freq, const KAP_SOFTWARE_INFO* software_info, const char* output_file,
    uint32_t group_mode, uint32_t add_uncore, const KAP_VERSION_NODE_S* driver_version, __IPT_SETUP_INFO ipt_setup,
    uint32_t lpe_flag, const DRV_FEATURE_INFO_NODE_S* feature_info) {
    if (options == nullptr || seed == nullptr) {
        // No Generation exists yet to do this, so the temporary files are cleaned up by a direct
        // call.
        QD5GEN_Clean_Up_Temp_Files(seed, num_cpus, num_packages);
        return kap::status::InvalidArgument;
    }
    try {
        Generation g;
        g.options = options;
        g.seed = seed;
        // A negative count becomes 0, because generate() converts it to unsigned and -1 would turn
        // into 4294967295 CPUs.
        g.cpus = num_cpus < 0 ? 0 : num_cpus;
        g.packages = num_packages;
        return generate(g, options, event_config, descriptors, num_descriptors, platform_id, cpu_skew, sys_config,
                        start_time, end_time, duration_ticks, host_name, num_samples, platform_data, cpu_mask, freq,
                        software_info, output_file, group_mode, add_uncore, driver_version, ipt_setup, lpe_flag,
                        feature_info);
    } catch (...) {
        // The generation's clean-up has run; a trace that was not written is
        // never reported as written.
        LOGIT_A(c_levelError, "QD5GEN_Generate_File:  Exception caught.\n");
        // Every kind of exception is reported with this one status, not just a failed allocation.
        return kap::status::OutOfMemory;
    }
}
