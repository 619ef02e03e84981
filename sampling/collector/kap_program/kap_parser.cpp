// Option parser of the sampling collector: turns a request's argument
// vector (command word, then options) into one options record, with a
// second option pass over an options file for the run commands.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "kap_options.h"
#include "kap_parser_state.h"

// Parses a command line into an options record that is allocated here and released by the matching
// call at the end. The command word picks a row of a table, and the row decides whether the option
// pass runs or a handler of that command reads the remaining arguments. Option handlers share one
// parser state that is reset once per parse, so an options file's pass builds on what the command
// line gave. Alongside the settings, the parser keeps the texts and the argument list from which a
// background instance can be started. Errors leave the partly filled record with the caller, who
// still has to release it.
extern "C" unsigned int COMMON_PARSER_Control_Driver_Log(uint32_t count, char** vector, __dlsa_sampling_params* params);
#include "kap_status.h"
#include "samputil.h"
#include "sysglue.h"

extern "C" {
// One static buffer for the whole process. Each options record only points at it, so its contents
// are shared between records and it must not be freed with them.
uint8_t kap_driver_log_control[KAP_DRIVER_LOG_CONTROL_SIZE];
}

namespace kap_parser {
namespace {

// Used when neither a duration nor an application was given: 20000 ms, that is 20 seconds.
constexpr uint32_t c_defaultDurationMs = 20000;
constexpr const char* c_defaultDriverLogDump = "driver_log.dump";

// One command word. alias may be null; optionPass selects the general option pass, which the two
// marker commands nevertheless skip in favour of their own handler.
struct CommandRow {
    const char* word;
    const char* alias;
    uint32_t request;
    bool optionPass;
};

// Searched from the top without regard to case, and the first match wins. Several words may map to
// one request, as the dry-run pair does.
constexpr CommandRow c_commands[] = {
    {"-start", nullptr, KAP_REQUEST_START, true},
    {"-dry-run", nullptr, KAP_REQUEST_DRY_RUN, true},
    {"-presilicon-events", nullptr, KAP_REQUEST_DRY_RUN, true},
    {"-pause", nullptr, KAP_REQUEST_PAUSE, true},
    {"-resume", nullptr, KAP_REQUEST_RESUME, true},
    {"-mark", nullptr, KAP_REQUEST_MARK, true},
    {"-mark-off", nullptr, KAP_REQUEST_MARK_OFF, true},
    {"-stop", nullptr, KAP_REQUEST_STOP, true},
    {"-flush", nullptr, KAP_REQUEST_FLUSH, true},
    {"-cancel", nullptr, KAP_REQUEST_CANCEL, true},
    {"-pl", "-platform-list", KAP_REQUEST_PLATFORM_LIST, false},
    {"-el", "-event-list", KAP_REQUEST_EVENT_LIST, false},
    {"-pmu-types", nullptr, KAP_REQUEST_PMU_TYPES, false},
    {"-atypelist", nullptr, KAP_REQUEST_ATYPELIST, false},
    {"-help", "/?", KAP_REQUEST_HELP, false},
    {"-dump-driver-log", nullptr, KAP_REQUEST_DUMP_DRIVER_LOG, false},
    {"-decode-driver-log", nullptr, KAP_REQUEST_DECODE_DRIVER_LOG, false},
    {"-control-driver-log", nullptr, KAP_REQUEST_CONTROL_DRIVER_LOG, false},
    {"-extract-driver-log", nullptr, KAP_REQUEST_EXTRACT_DRIVER_LOG, false},
    {"-version", nullptr, KAP_REQUEST_VERSION, false},
    {"-platform-info", nullptr, KAP_REQUEST_PLATFORM_INFO, false},
    {"-reserve", nullptr, KAP_REQUEST_RESERVE, false},
    {"-reservb", nullptr, KAP_REQUEST_RESERVE_BLOCKING, false},
    {"-release", nullptr, KAP_REQUEST_RELEASE, false},
    {"--db-version", nullptr, KAP_REQUEST_DB_VERSION, false},
};

// A null on either side is no match, so rows without an alias and a null argument can be passed in
// directly.
bool equalsNoCase(const char* a, const char* b) { return a != nullptr && b != nullptr && strcasecmp(a, b) == 0; }

// Flags that set their member and may be repeated silently.
bool plainFlag(const std::string& option, __dlsa_sampling_params& p) {
    if (option == "-fpc" || option == "-full-pebs-capture") {
        p.full_pebs_capture = 1;
    } else if (option == "-combine-ipt-output") {
        // Clears a member that starts as 1, unlike the other flags here, which set theirs from 0.
        p.separate_ipt_output = 0;
    } else if (option == "-cst" || option == "-context-switch-trace") {
        p.context_switch_trace = 1;
    } else if (option == "-pcl") {
        p.use_perf_events = 1;
    } else if (option == "-virtual-counter") {
        p.virtual_counter = 1;
    } else if (option == "-virt-phys-translation") {
        p.virt_phys_translation = 1;
    } else if (option == "-gen-collection-traces") {
        p.gen_collection_traces = 1;
    } else if (option == "-debug-dump") {
        p.debug_dump = 1;
    } else if (option == "--print-uncore-discovery") {
        p.print_uncore_discovery = 1;
    } else if (option == "-experimental") {
        p.experimental = 1;
    } else if (option == "-rdt-auto-rmid") {
        p.rdt_auto_rmid = 1;
    } else {
        return false;
    }
    return true;
}

// One option; an element that is no option of the table ends the pass
// without a message.
unsigned int dispatch(const std::string& option, uint32_t& pos, const Args& args, __OPTIONS& o, char** app,
                      char** appArgs) {
    __dlsa_sampling_params& p = o.params;
    // Compares exactly, because the option pass has already lowered the token; names in this chain
    // must therefore be written in lower case.
    auto is = [&](const char* name, const char* alias) { return option == name || (alias && option == alias); };
    // Handlers that take values get pos by reference and leave it on the last element they used,
    // so the pass continues behind it.
    if (is("-cm", "-cpu-mask")) return cpuMask(pos, args, p);
    if (is("-d", "-duration")) return duration(pos, args, o.run);
    if (is("-ec", "-event-config")) return eventConfig(pos, args, p);
    if (is("-em", "-event-multiplexing")) return eventMultiplexing(pos, args, p);
    if (is("-mr", "-multi-run")) return multiRun(p);
    if (is("-uem", "-uncore-event-multiplexing")) return uncoreMultiplexing(pos, args, p);
    if (is("-ex", "-experimental-options")) return experimentalOptions(pos, args, p);
    if (is("-apc", "-adaptive-pebs-capture")) {
        p.adaptive_pebs = 1;
        return adaptivePebs(pos, args, p);
    }
    if (is("-ebc", "-event-based-counts")) return eventBasedCounting(pos, args, p);
    if (is("-lbr", "-last-branch-records")) return lbr(pos, args, p);
    if (is("-lbr-filter", "-last-branch-records-filter")) return lbrFilter(pos, args, p);
    if (is("-ipt", "-vexiq-processor-trace")) {
        // The feature is switched on only after its arguments were accepted, so a failed parse
        // does not leave it enabled.
        const unsigned int rc = iptConfig(pos, args, p);
        if (rc == c_ok) {
            p.processor_trace = 1;
        }
        return rc;
    }
    if (is("-multipebs", nullptr)) return multiPebs(pos, args, p);
    if (is("-nb", "-non-blocking")) return nonBlocking(o.run);
    if (is("-out", "-output-file")) return outputFile(pos, args, p);
    if (is("-perf-script", nullptr)) {
        const unsigned int rc = perfScript(pos, args, p);
        if (rc == c_ok) {
            p.perf_script = 1;
        }
        return rc;
    }
    // Known words that are refused like an unknown option; the pass ends with an error.
    if (is("-sb", "-sample-buffer-size") || is("-si", "-sampling-interval")) {
        return c_badOption;
    }
    if (is("-sd", "-sampling-delay")) return samplingDelay(pos, args, o.run);
    if (is("-sam", "-sample-after-multiplier")) return sampleAfterMultiplier(pos, args, p);
    if (is("-um", "-user-mode")) return collectionMode(1, p);
    if (is("-osm", "-os-mode")) return collectionMode(2, p);
    if (is("-sp", "-start-paused")) return startPaused(p);
    if (is("-app", nullptr)) return application(pos, args, app, appArgs);
    if (is("-pid", "--pid")) return pidList(pos, args, p);
    if (is("-tid", "--tid")) return tidList(pos, args, p);
    if (is("-nobind", nullptr)) return noBind(p);
    if (is("-verbose", nullptr)) return verbose(p);
    if (is("-of", "-options-from-file")) return optionsFromFile(pos, args);
    if (is("-p-state", nullptr)) return pState(pos, args, p);
    if (is("-atype", nullptr)) return atype(pos, args, p);
    if (is("-cp", "-continuous-profiling")) return continuousProfiling(p);
    if (is("-platform-type", nullptr)) return platformType(pos, args, p);
    if (is("-target-ip", nullptr)) return targetIp(pos, args, p);
    if (is("-target-port", nullptr)) return targetPort(pos, args, p);
    if (is("-target-osid", nullptr)) return targetOsid(pos, args, p);
    if (is("-yeq", nullptr)) {
        line(stderr, "Error: YEQ platform is not supported\n");
        return c_badOption;
    }
    // Reached when no option above matched. Flags without values are tried last, and what they do
    // not know is a bad option.
    if (plainFlag(option, p)) return c_ok;
    return c_badOption;
}

// The output file must be creatable. The trace is written beside it and
// renamed onto it, so that takes a folder this process may write in, and an
// existing file it may replace (a folder under the name is none). Nothing is
// created or opened: a signal at any moment of the check leaves no file
// behind, and an earlier trace is never touched. A failure is an option
// error of the pass, said in one line.
unsigned int probeOutputFile(const char* name) {
    const char* slash = std::strrchr(name, '/');
    // The part before the last slash, with two special cases: "a" gives ".", "/a" gives "/", and
    // "dir/a" gives "dir".
    const std::string folder = slash == nullptr ? "." : slash == name ? "/" : std::string(name, slash);
    struct stat st {};
    // Creating or renaming an entry needs write and search permission on the folder. AT_EACCESS
    // asks for the effective user, the identity file operations are carried out with.
    const bool inFolder = ::stat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode) &&
                          ::faccessat(AT_FDCWD, folder.c_str(), W_OK | X_OK, AT_EACCESS) == 0;
    // Reuses st, so the folder's verdict has to be complete before this call overwrites it.
    const bool existed = ::stat(name, &st) == 0;
    if (inFolder && (!existed || (!S_ISDIR(st.st_mode) && ::faccessat(AT_FDCWD, name, W_OK, AT_EACCESS) == 0))) {
        return c_ok;
    }
    // The wording depends only on whether the name exists, so an existing file in a folder without
    // write permission gets the first message.
    if (existed) {
        print(stderr, "Error: Cannot create output file -- The file already exists, but cannot be overwirten.\n");
    } else {
        print(stderr,
              "Error: Cannot create output file -- The file directory does not exist,  or the directory is not "
              "writable\n");
    }
    // Remembers that the reason has already been printed. The options file pass then leaves out
    // its general message, and the caller can query the flag after the parse.
    state().outputRefused = true;
    return c_badOption;
}

// Whether an option goes to the background instance of -nb: that instance
// is the one in the background, and it takes the options file's tokens on
// its command line.
bool relaunched(const std::string& option) {
    return option != "-nb" && option != "-non-blocking" && option != "-of" && option != "-options-from-file";
}

// The option pass; `kept` (one flag per element) loses the elements of the
// options the background instance of -nb does not take. An options file's
// options follow the command line's as one pass over both takes them (the
// background instance of -nb reads them so): each pass makes the settings
// from what the passes gave so far, and what the file may still change (the
// output file, a zero duration that only an application gave) is checked,
// and the continuous-profiling warning said, after the file's pass only.
unsigned int startOptions(const Args& args, uint32_t start, __OPTIONS& o, char** app, char** appArgs,
                          uint32_t request, bool commandLine, std::vector<bool>& kept) {
    __dlsa_sampling_params& p = o.params;
    State& s = state();
    for (uint32_t pos = start; pos < args.count; ++pos) {
        // A null element becomes an empty text, which matches no option and ends the pass. The
        // original spelling is kept in param for values and messages, while token is the lowered
        // form used for matching.
        s.param = args.at(pos) != nullptr ? args.at(pos) : "";
        s.token = lower(s.param);
        // Remembered because the handler may move pos over the option's values.
        const uint32_t option = pos;
        const unsigned int rc = dispatch(s.token, pos, args, o, app, appArgs);
        if (rc != c_ok) {
            return rc == c_noMemory ? c_noMemory : c_badOption;
        }
        if (!relaunched(s.token)) {
            // Drops the option together with its values. If -of stands at index 3 and its handler
            // leaves pos on 4, the flags of 3 and 4 are cleared.
            std::fill(kept.begin() + option, kept.begin() + pos + 1, false);
        }
    }
    const bool run = request == KAP_REQUEST_START || request == KAP_REQUEST_DRY_RUN;
    // True only in the command line's pass of a start or dry run that named an options file; other
    // commands do not read the file, so their checks are not postponed.
    const bool fileFollows = commandLine && run && s.optionsFromFile;
    if ((s.repeated[RepDuration] || s.repeated[RepApplication]) && p.continuous_profiling && !fileFollows) {
        print(stderr,
              "WARNING: Continuous profiling mode enabled. Specified duration or application time will be "
              "ignored.\n");
    }
    // Decided anew in each pass from the flags gathered so far. An application alone gives 0,
    // meaning no time limit; a duration in the options file then sets its flag, and its value
    // stands.
    if (!s.repeated[RepDuration]) {
        o.run.duration_ms = s.repeated[RepApplication] ? 0 : c_defaultDurationMs;
    }
    // Comes after the default so that it overrides an explicit duration as well.
    if (p.continuous_profiling) {
        o.run.duration_ms = 0;
    }
    // A non-null event list is taken as the sign that events were configured, in this pass or in
    // the one before it.
    if (s.repeated[RepAtype] && p.events != nullptr) {
        line(stdout, "-atype and -ec options cannot be specified together");
        return c_badOption;
    }
    if (p.multi_run) {
        if (p.em_config != nullptr) {
            line(stdout, "Event multiplexing and multi run options cannot be specified together");
            return c_badOption;
        }
        // A zero that comes from the application alone may still be replaced by the options file.
        // The file's pass runs this check again with the question closed.
        const bool durationOpen = fileFollows && !s.repeated[RepDuration] && !p.continuous_profiling;
        if (o.run.duration_ms == 0 && !durationOpen) {
            line(stdout, "Zero (infinite) duration and multi run option cannot be specified together.");
            return c_badOption;
        }
    }
    // The output file the parse leaves is checked: an options file may name another.
    if (request == KAP_REQUEST_START && p.output_file != nullptr && !fileFollows) {
        return probeOutputFile(p.output_file);
    }
    return c_ok;
}

// An argument as the relaunch line holds it: one that contains a blank is
// wrapped in double quotes, so that the background instance gets it as one.
std::string relaunchWord(const std::string& argument) {
    return argument.find(' ') != std::string::npos ? "\"" + argument + "\"" : argument;
}

// The argument texts of the record, built from the vector.
struct Lines {
    std::string command;
    std::string options;
    std::string relaunch;
};

// The elements from `first` on that the flags keep.
std::vector<std::string> keptElements(const Args& args, uint32_t first, const std::vector<bool>& kept) {
    // Null elements are kept as empty texts, so the list has one entry for each flag still set.
    std::vector<std::string> out;
    for (uint32_t i = first; i < args.count; ++i) {
        if (kept[i]) {
            out.emplace_back(args.at(i) != nullptr ? args.at(i) : "");
        }
    }
    return out;
}

// Builds the three texts from the raw vector before any option is parsed. For "prog -start -nb
// -out f -d 5", command holds everything, options becomes "-start -nb -d 5 " and relaunch "-start
// -out f -d 5 ". Each element is followed by a blank, which lets the tokens of an options file be
// appended later.
Lines buildLines(uint32_t argc, char** argv) {
    Lines l;
    for (uint32_t i = 0; i < argc; ++i) {
        l.command += std::string(argv[i] != nullptr ? argv[i] : "") + " ";
    }
    for (uint32_t i = 1; i < argc; ++i) {
        const std::string element = argv[i] != nullptr ? argv[i] : "";
        if (element == "-out" || element == "-of" || element == "-app") {
            // Steps over the option's value too; the loop's own increment then passes the option.
            ++i;
            continue;
        }
        l.options += element + " ";
    }
    for (uint32_t i = 1; i < argc; ++i) {
        const std::string element = argv[i] != nullptr ? argv[i] : "";
        const std::string low = lower(element);
        if (low == "-nb" || low == "-non-blocking") {
            continue;
        }
        if (low == "-of" || low == "-options-from-file") {
            ++i;
            continue;
        }
        l.relaunch += relaunchWord(element) + " ";
    }
    return l;
}

// Finds the base folder through the location of a loaded library and derives the config and atypes
// folders from it. Environment variables are applied afterwards, so the derived paths are in place
// wherever none of them takes effect.
unsigned int resolveDirectories(__dlsa_sampling_params& p) {
    GKW_HANDLE lib = GKW_DLL_Open("libsysglue.so", 2);
    if (lib == GKW_INVALID_HANDLE || lib == nullptr) {
        return kap::status::LibraryNotLoaded;
    }
    // The symbol serves only as an address inside the library for the base path lookup; it is not
    // called.
    void* anchor = GKW_DLL_Sym(lib, "GKW_Get_Freq");
    if (anchor == nullptr) {
        GKW_DLL_Close(lib);
        return kap::status::EntryPointMissing;
    }
    // One zeroed byte more than the size passed on, so the text is terminated even if the call
    // fills all KAP_PATH_MAX bytes.
    char buffer[KAP_PATH_MAX + 1] = {};
    const unsigned int rc = GKW_Get_Base_Path(lib, anchor, buffer, KAP_PATH_MAX, "KAP_BASE_DIR");
    GKW_DLL_Close(lib);
    if (rc != 0) {
        return kap::status::InvalidArgument;
    }
    std::string base(buffer);
    const std::string config = base + "/../config/sampling";
    // Goes one level up from the config folder: with base "/b" this is
    // "/b/../config/sampling/../atypes", which is the atypes folder beside sampling.
    const std::string atypes = config + "/../atypes";
    if (!setText(p.base_dir, base) || !setText(p.config_dir, config) || !setText(p.atypes_dir, atypes)) {
        return c_noMemory;
    }
    const char* configBase = std::getenv("KAP_CONFIG_BASE");
    // This variable replaces both folders and is strict: if either subfolder is missing, the parse
    // fails. The two single variables are not read in that case.
    if (configBase != nullptr) {
        const std::string sampling = std::string(configBase) + "/sampling";
        const std::string atypeDir = std::string(configBase) + "/atypes";
        for (const std::string* dir : {&sampling, &atypeDir}) {
            if (GKW_Check_Valid_Directory(dir->c_str()) != 0) {
                print(stderr, "The directory path %s is invalid\n", dir->c_str());
                LOGIT_A(0x81000000u, "The directory path %s is invalid\n", dir->c_str());
                return kap::status::BadConfigDirectory;
            }
        }
        if (!setText(p.config_dir, sampling) || !setText(p.atypes_dir, atypeDir)) {
            return c_noMemory;
        }
    } else {
        auto fromEnv = [](const char* variable, char*& field) {
            const char* value = std::getenv(variable);
            if (value == nullptr) {
                return true;
            }
            // Unlike above, a bad folder here only causes a warning, and the derived default
            // stays. True therefore means "go on", and false is left for a failed copy.
            if (GKW_Check_Valid_Directory(value) != 0) {
                print(stderr, "Warning: The directory %s does not exist, it will be set to default\n", value);
                return true;
            }
            return setText(field, value);
        };
        if (!fromEnv("KAP_EVENT_BASE", p.config_dir) || !fromEnv("KAP_ATYPE_BASE", p.atypes_dir)) {
            return c_noMemory;
        }
    }
    LOGIT_A(0x11000000u, "The config directory is set to %s\n", p.config_dir);
    LOGIT_A(0x11000000u, "The atypes directory is set to %s\n", p.atypes_dir);
    return c_ok;
}

// Sets the members whose default is not zero; the rest rely on the record coming from calloc.
void setDefaults(__OPTIONS& o) {
    __dlsa_sampling_params& p = o.params;
    o.run.blocking = 1;
    p.record_size = sizeof(__dlsa_sampling_params);
    p.event_entry_size = sizeof(KAP_EVENT_ENTRY);
    p.reserved_one = 1;
    p.no_bind = 1;
    p.sample_after_multiplier = 1.0;
    p.tfactor = 0xFFFFFFFFu;
    p.pebs_enabled = 1;
    p.lbr_enabled = 1;
    p.pstate_msrs = 1;
    p.uncore_read_timer_ms = 10;
    p.uncore_multiplexing_factor = 100;
    p.run_count = 1;
    p.driver_log_control = kap_driver_log_control;
    // On until an event asks for LBRs itself; the event interpretation then clears it.
    p.all_lbr = 1;
    p.separate_ipt_output = 1;
}

// Element 0 is the program and 1 the command word, so the first argument of these commands is
// element 2.
unsigned int driverLogArguments(uint32_t request, const Args& args, __dlsa_sampling_params& p) {
    switch (request) {
    case KAP_REQUEST_DUMP_DRIVER_LOG:
    case KAP_REQUEST_DECODE_DRIVER_LOG: {
        const bool dump = request == KAP_REQUEST_DUMP_DRIVER_LOG;
        const char* name = args.has(2) ? args.at(2) : c_defaultDriverLogDump;
        // The one file name has two roles: dumping writes to it, decoding reads from it. Without
        // an argument both use the same default name, so a dump can be decoded without naming it.
        if (!setText(dump ? p.driver_log_output : p.driver_log_input, name)) {
            return c_noMemory;
        }
        LOGIT_A(0x11000000u, "The driver log %s file is set to %s\n", dump ? "output" : "input", name);
        return c_ok;
    }
    case KAP_REQUEST_EXTRACT_DRIVER_LOG:
        // The input has no default, so its absence is an error; the output, element 3, falls back
        // to the default dump name.
        if (!args.has(2)) {
            const char* text = "Expecting the crash dump's location (and optionally, an output log dump location).\n";
            print(stderr, "%s", text);
            LOGIT_A(0x81000000u, "%s", text);
            return c_badOption;
        }
        if (!setText(p.driver_log_input, args.at(2)) ||
            !setText(p.driver_log_output, args.has(3) ? args.at(3) : c_defaultDriverLogDump)) {
            return c_noMemory;
        }
        LOGIT_A(0x11000000u, "The driver log extraction reads %s and writes %s\n", p.driver_log_input,
                p.driver_log_output);
        return c_ok;
    case KAP_REQUEST_CONTROL_DRIVER_LOG:
        return COMMON_PARSER_Control_Driver_Log(args.count, args.vector, &p);
    default:
        return c_ok;
    }
}

}  // namespace
}  // namespace kap_parser

using namespace kap_parser;

extern "C" {

unsigned int KAP_PARSER_Parse_CLI(unsigned int argc, char** argv, wchar_t**, __OPTIONS** options, char**, char** app,
                                  char** app_args) {
    // Cleared ahead of the first possible return, so the query after a call that fails early does
    // not report the refusal of a previous parse.
    state().outputRefused = false;
    if (options == nullptr) {
        return kap::status::NullRecord;
    }
    *options = nullptr;
    // A null vector counts as an empty one. No element is then read, and the request becomes help.
    if (argv == nullptr) {
        argc = 0;
    }
    const Lines lines = buildLines(argc, argv);
    auto* o = static_cast<__OPTIONS*>(std::calloc(1, sizeof(__OPTIONS)));
    if (o == nullptr) {
        return c_noMemory;
    }
    *options = o;
    // The record already belongs to the caller at this point, so the error returns below do not
    // free it; it has to go to the release call after a failure too.
    setDefaults(*o);
    __dlsa_sampling_params& p = o->params;

    std::srand(static_cast<unsigned int>(std::time(nullptr)));
    char name[256];
    // Default output name, for example "qds1234.qd7" when rand gives 1234. An output option in
    // either pass may replace it.
    snprintf_safe(name, sizeof name, "qds%d%s", std::rand(), ".qd7");
    if (!setText(p.output_file, name)) {
        return c_noMemory;
    }
    if (const unsigned int rc = resolveDirectories(p)) {
        return rc;
    }
    const Args args{argc, argv};
    std::vector<bool> kept(argc, true);
    // Stored before options are read, so the texts are available even when the parse fails. The
    // argument list is preliminary, as no element has lost its flag yet.
    if (!setText(o->run.program_name, argc > 0 && argv[0] != nullptr ? argv[0] : "") ||
        !setText(o->run.command_line, lines.command) || !setText(o->run.options_line, lines.options) ||
        !setText(o->run.relaunch_line, lines.relaunch) ||
        !setTextList(o->run.relaunch_arguments, keptElements(args, 1, kept))) {
        return c_noMemory;
    }
    if (argc < 2) {
        o->request = KAP_REQUEST_HELP;
        return c_ok;
    }
    // One reset serves both option passes. Another one before the options file would lose which
    // options the command line had already given.
    state().reset();
    const CommandRow* row = nullptr;
    for (const CommandRow& r : c_commands) {
        if (equalsNoCase(argv[1], r.word) || equalsNoCase(argv[1], r.alias)) {
            row = &r;
            break;
        }
    }
    if (row == nullptr) {
        return c_badCommand;
    }
    if (row->optionPass) {
        const bool marker = row->request == KAP_REQUEST_MARK || row->request == KAP_REQUEST_MARK_OFF;
        // Markers bring free arguments instead of options, so they are left to markerInfo, which
        // runs once the request is set.
        if (!marker) {
            const unsigned int rc = startOptions(args, 2, *o, app, app_args, row->request, true, kept);
            if (rc != c_ok) {
                return rc == c_noMemory ? c_noMemory : c_badOption;
            }
        }
        // Rebuilt now that the pass has cleared the flags of elements a background instance must
        // not get. The pass starts at element 2, so the command word stays first.
        std::vector<std::string> relaunchArguments = keptElements(args, 1, kept);
        if (!setTextList(o->run.relaunch_arguments, relaunchArguments)) {
            return c_noMemory;
        }
        // Set only after the pass succeeded; after a bad option the request is still the zero from
        // calloc.
        o->request = row->request;
        if (marker) {
            return markerInfo(args, *o);
        }
        // Stopping and cancelling are made blocking whatever the options said.
        if (row->request == KAP_REQUEST_STOP || row->request == KAP_REQUEST_CANCEL) {
            o->run.blocking = 1;
        }
        if (std::strcmp(row->word, "-dry-run") == 0 || std::strcmp(row->word, "-presilicon-events") == 0) {
            p.dry_run = 1;
        }
        const bool run = row->request == KAP_REQUEST_START || row->request == KAP_REQUEST_DRY_RUN;
        if (!run) {
            return c_ok;
        }
        if (state().optionsFromFile) {
            std::vector<std::string> tokens;
            if (readOptionsFile(tokens) != c_ok) {
                return c_badOption;
            }
            std::string command = o->run.command_line;
            std::string relaunch = o->run.relaunch_line;
            // The full command line takes each token, the relaunch line leaves out the background
            // option, since the relaunched instance would otherwise try to go to the background
            // again.
            for (const std::string& t : tokens) {
                command += t + " ";
                const std::string low = lower(t);
                if (low != "-nb" && low != "-non-blocking") {
                    relaunch += relaunchWord(t) + " ";
                }
            }
            if (!setText(o->run.command_line, command) || !setText(o->run.relaunch_line, relaunch)) {
                return c_noMemory;
            }
            std::vector<char*> vector;
            for (std::string& t : tokens) {
                // Points into the token strings, so tokens must neither grow nor change until the
                // pass is over and the kept elements have been copied.
                vector.push_back(t.data());
            }
            const Args fileArgs{static_cast<uint32_t>(vector.size()), vector.data()};
            std::vector<bool> fileKept(vector.size(), true);
            // Starts at 0, as a file has neither program name nor command word. Passing false
            // makes this the final pass, which performs the checks the first one put off.
            const unsigned int rc = startOptions(fileArgs, 0, *o, app, app_args, row->request, false, fileKept);
            if (rc != c_ok) {
                // Skipped when the output file was refused, because that check has printed its own
                // reason.
                if (!state().outputRefused) print(stderr, "Error: options from file are not valid!\n");
                return rc == c_noMemory ? c_noMemory : c_badOption;
            }
            const std::vector<std::string> fromFile = keptElements(fileArgs, 0, fileKept);
            // Appended behind the command line's arguments, which keeps the order in which the two
            // passes took them.
            relaunchArguments.insert(relaunchArguments.end(), fromFile.begin(), fromFile.end());
            if (!setTextList(o->run.relaunch_arguments, relaunchArguments)) {
                return c_noMemory;
            }
        }
        // Checked after both passes, so the conflict is found even when one option came from the
        // command line and the other from the file.
        if (p.lbr_filter != nullptr && p.lbr_collector != nullptr) {
            print(stderr, "Error: LBR filters cannot be specified in combination with LBR collection!\n");
            return c_badOption;
        }
        return c_ok;
    }
    // Commands without an option pass: the request is set before their arguments are checked, so
    // it is known even if the handler then reports an error.
    o->request = row->request;
    switch (row->request) {
    case KAP_REQUEST_PLATFORM_LIST: return platformList(args);
    case KAP_REQUEST_EVENT_LIST: return eventListArguments(args, p);
    case KAP_REQUEST_PMU_TYPES: return pmuTypes(args, p);
    case KAP_REQUEST_ATYPELIST: return atypelistArguments(args, p);
    case KAP_REQUEST_HELP: return helpDetail(args, p);
    case KAP_REQUEST_VERSION: return versionArguments(args, p);
    case KAP_REQUEST_DB_VERSION: return dbVersionArguments(args, p);
    case KAP_REQUEST_RESERVE:
        o->run.blocking = 0;
        // The rewrite below touches index 7, so the line must hold at least the 8 characters of
        // the command word.
        if (o->run.relaunch_line == nullptr || std::strlen(o->run.relaunch_line) < 8) {
            return c_badCommand;
        }
        // Turns "-reserve" into "-reservb" by replacing its last letter, in the line and in the
        // list alike. The background instance thus runs the blocking form while this one returns
        // without waiting.
        o->run.relaunch_line[7] = 'b';
        o->run.relaunch_arguments[0][7] = 'b';
        return c_ok;
    case KAP_REQUEST_RESERVE_BLOCKING:
    case KAP_REQUEST_RELEASE:
        o->run.blocking = 1;
        return c_ok;
    case KAP_REQUEST_DUMP_DRIVER_LOG:
    case KAP_REQUEST_DECODE_DRIVER_LOG:
    case KAP_REQUEST_CONTROL_DRIVER_LOG:
    case KAP_REQUEST_EXTRACT_DRIVER_LOG:
        return driverLogArguments(row->request, args, p);
    default:
        return c_ok;
    }
}

unsigned int KAP_PARSER_Output_File_Refused(void) { return state().outputRefused ? 1 : 0; }

// Frees the record with everything it owns and clears the caller's pointer, so a second call does
// nothing. A record from a failed parse is accepted too, as members not yet set are null.
unsigned int KAP_PARSER_Release(__OPTIONS** options) {
    if (options == nullptr || *options == nullptr) {
        return 0;
    }
    __OPTIONS* o = *options;
    __dlsa_sampling_params& p = o->params;
    freeEventList(p.events);
    // The table is grown by the event interpretation, one malloc copy per name, so names go first
    // and the array after them.
    if (p.default_events != nullptr) {
        for (uint32_t i = 0; i < p.num_default_events; ++i) {
            freeText(p.default_events[i].name);
        }
        std::free(p.default_events);
        p.default_events = nullptr;
    }
    if (p.em_config != nullptr) {
        freeText(p.em_config->trigger);
        std::free(p.em_config);
        p.em_config = nullptr;
    }
    std::free(p.pid_list);
    // Pointers and counts are reset together, so no list is left with a count but no data.
    p.pid_list = nullptr;
    p.num_pids = 0;
    std::free(p.tid_list);
    p.tid_list = nullptr;
    p.num_tids = 0;
    freeTextArray(p.adaptive_pebs_groups, p.num_adaptive_pebs_groups);
    freeTextArray(p.atype_groups, p.num_atype_groups);
    // Every text member set through the parser has to be listed here, or it leaks;
    // driver_log_control is left out because it points to static storage.
    for (char** text : {&p.pmu_type, &p.cpu_mask, &p.output_file, &p.ipt_config, &p.lbr_collector, &p.lbr_filter,
                        &p.p_state_trigger, &p.config_dir, &p.base_dir, &p.atypes_dir, &p.marker_name, &p.help_topic,
                        &p.driver_log_input, &p.driver_log_output, &p.target_ip, &p.target_port, &p.target_osid,
                        &p.perf_script_options, &o->run.command_line, &o->run.options_line, &o->run.program_name,
                        &o->run.relaunch_line}) {
        freeText(*text);
    }
    freeTextList(o->run.relaunch_arguments);
    std::free(o);
    *options = nullptr;
    return 0;
}

}  // extern "C"
