// Option parser: command lines of the command table parsed into the
// options record (compared as a dump of the members a case sets), with
// their messages on the right stream; the options file; state between parses.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <tuple>
#include <unistd.h>
#include <vector>

#include "fake_tree.h"
#include "folder_events.h"
#include "file_access_override.h"
#include "kap_options.h"
#include "samputil.h"

namespace {

// The result of one parse() call, owned until the end of the test: the options record goes back
// through KAP_PARSER_Release, the two application strings through std::free. The implicit copy
// would share these pointers and release them twice, so parse() fills an existing object by
// reference and dump() only reads one.
struct Parsed {
    unsigned int status = 0;
    __OPTIONS* options = nullptr;
    std::string out;
    std::string err;
    char* app = nullptr;
    char* appArgs = nullptr;
    // Runs after refused parses too, since a status such as 40 or 41 also leaves an options record
    // to release. The application strings stay null when the command line names no program, and
    // std::free ignores a null pointer.
    ~Parsed() {
        KAP_PARSER_Release(&options);
        std::free(app);
        std::free(appArgs);
    }
};

// Runs one command line through the parser and stores its status, record and messages in r. It
// captures both streams itself, and gtest allows one capture per stream at a time, so a caller
// must not hold a capture of its own around it.
void parse(const std::vector<std::string>& words, Parsed& r) {
    // The parser takes writable char pointers while words is const, hence the copies. The vector
    // must not grow once argv points into its strings. Copies and argv both end with this
    // function, so nothing a test later reads from r may point into them.
    std::vector<std::string> copies(words);
    std::vector<char*> argv;
    for (std::string& w : copies) {
        argv.push_back(w.data());
    }
    // Standard output and standard error are captured apart, because the cases check which of the
    // two a message went to and not just its text.
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    r.status = KAP_PARSER_Parse_CLI(static_cast<unsigned int>(argv.size()), argv.data(), nullptr, &r.options, nullptr,
                                    &r.app, &r.appArgs);
    r.out = testing::internal::GetCapturedStdout();
    r.err = testing::internal::GetCapturedStderr();
}

// Makes a possibly null C string comparable: building a std::string from a null pointer is
// undefined, so null becomes the visible text "(null)" and a failed comparison prints both sides.
std::string text(const char* s) { return s != nullptr ? s : "(null)"; }

// The members a parse changed from their defaults, one "name=value" per line.
std::string dump(const Parsed& r) {
    // The lines come out in the fixed order of the statements below, not in the order of the
    // options, and the expected texts must follow it: the request first, then the duration, with
    // the application last. A member added here appears in the dump of each case that changes it
    // from its fallback.
    std::ostringstream os;
    // The record is dereferenced unchecked, so a test has to know that the parse left one before
    // it dumps it.
    const __OPTIONS& o = *r.options;
    const __dlsa_sampling_params& p = o.params;
    // Prints a number only when it differs from its fallback, which is not 0 for all members:
    // blocking, tfactor, separate_ipt_output and the two uncore values have others. An option that
    // sets a member to its fallback therefore leaves no line, as "-platform-type 0" shows: its
    // expected dump has no platform_type.
    auto num = [&](const char* name, uint64_t value, uint64_t fallback) {
        if (value != fallback) {
            os << name << "=" << value << "\n";
        }
    };
    // Only a null pointer is left out. An empty string still prints its "name=" line, so a text
    // that was set to nothing can be told from one that was not set.
    auto str = [&](const char* name, const char* value) {
        if (value != nullptr) {
            os << name << "=" << value << "\n";
        }
    };
    num("request", o.request, 0);
    num("duration_ms", o.run.duration_ms, 0);
    num("sampling_delay_ms", o.run.sampling_delay_ms, 0);
    num("blocking", o.run.blocking, 1);
    // The names are joined with "|", which keeps apart what the parser split: the words "A," and
    // "B" give "A|B", two events, while "A" and "B" without the comma give "AB", a single one.
    if (p.num_events > 0) {
        os << "events=";
        for (uint32_t i = 0; i < p.num_events; ++i) {
            os << (i ? "|" : "") << p.events[i].name;
        }
        os << "\n";
    }
    // rfind with position 0 can match only at the start, so this tests for the prefix "qds". Names
    // with that prefix are left out and cases without -out need not spell one. A case that itself
    // passes such a name to -out would not find it in its dump.
    if (p.output_file != nullptr && std::string(p.output_file).rfind("qds", 0) != 0) {
        str("output_file", p.output_file);
    }
    str("cpu_mask", p.cpu_mask);
    num("experimental_options", p.experimental_options, 0);
    // The time slice has no fallback: it is printed whenever the em_config record exists. Refused
    // -em values show its absence, for "-em dts=10,factor=3" is expected to leave
    // event_multiplexing=1 and no em_time_slice line.
    if (p.em_config != nullptr) {
        os << "em_time_slice=" << p.em_config->time_slice << "\n";
        str("em_trigger", p.em_config->trigger);
    }
    // The multiplier is compared in thousandths, to keep floating-point text out of the expected
    // strings. Adding 0.5 before the cast, which truncates, rounds to the nearest: 0.5 gives 500.5
    // and so 500, and a multiplier of 1 gives 1000, the fallback, and prints nothing.
    num("sample_after_multiplier_x1000", static_cast<uint64_t>(p.sample_after_multiplier * 1000 + 0.5), 1000);
    num("privilege_mode", p.privilege_mode, 0);
    // One line per id, in list order, so that the number of ids shows as well as their values:
    // "-pid 12,12" must give a single "pid=12" line.
    for (uint32_t i = 0; i < p.num_pids; ++i) {
        os << "pid=" << p.pid_list[i] << "\n";
    }
    for (uint32_t i = 0; i < p.num_tids; ++i) {
        os << "tid=" << p.tid_list[i] << "\n";
    }
    num("event_based_counting", p.event_based_counting, 0);
    // The fallback is the largest 32-bit value because 0 is a result the cases have to see:
    // "tfactor=abc" is read as 0 and must appear as "tfactor=0".
    num("tfactor", p.tfactor, 0xFFFFFFFFu);
    num("use_perf_events", p.use_perf_events, 0);
    num("full_pebs_capture", p.full_pebs_capture, 0);
    num("adaptive_pebs", p.adaptive_pebs, 0);
    num("adaptive_pebs_lbr", p.adaptive_pebs_lbr, 0);
    for (uint32_t i = 0; i < p.num_adaptive_pebs_groups; ++i) {
        os << "apc_group=" << p.adaptive_pebs_groups[i] << "\n";
    }
    str("lbr_collector", p.lbr_collector);
    num("lbr_capture_mode", p.lbr_capture_mode, 0);
    str("lbr_filter", p.lbr_filter);
    str("pmu_type", p.pmu_type);
    num("pmu_types_available", p.pmu_types_available, 0);
    num("p_state", p.p_state, 0);
    str("p_state_trigger", p.p_state_trigger);
    num("multi_run", p.multi_run, 0);
    for (uint32_t i = 0; i < p.num_atype_groups; ++i) {
        os << "atype=" << p.atype_groups[i] << "\n";
    }
    num("atypelist_all", p.atypelist_all, 0);
    num("atypelist_config", p.atypelist_config, 0);
    num("continuous_profiling", p.continuous_profiling, 0);
    num("event_descriptions", p.event_descriptions, 0);
    str("marker_name", p.marker_name);
    num("dry_run", p.dry_run, 0);
    str("help_topic", p.help_topic);
    num("list_event_modifiers", p.list_event_modifiers, 0);
    num("multipebs_records", p.multipebs_records, 0);
    num("platform_type", p.platform_type, 0);
    num("uncore_read_timer_ms", p.uncore_read_timer_ms, 10);
    num("uncore_multiplexing_factor", p.uncore_multiplexing_factor, 100);
    str("target_ip", p.target_ip);
    num("display_features", p.display_features, 0);
    num("driverless", p.driverless, 0);
    num("processor_trace", p.processor_trace, 0);
    str("ipt_config", p.ipt_config);
    num("separate_ipt_output", p.separate_ipt_output, 1);
    num("perf_script", p.perf_script, 0);
    str("perf_script_options", p.perf_script_options);
    num("event_multiplexing", p.event_multiplexing, 0);
    str("driver_log_input", p.driver_log_input);
    str("driver_log_output", p.driver_log_output);
    // These two come from Parsed and not from the options record, since the parser hands them back
    // through output parameters of their own.
    str("app", r.app);
    str("app_args", r.appArgs);
    return os.str();
}

// One command line and all that it must produce. The dump of a refused line lists what the parse
// had stored when it stopped: "-start -tid 5 -tid 6" leaves "tid=5" but no request line, while
// "-start -lbr x -lbr-filter y" is refused later and has its request and default duration as well.
struct ParseCase {
    const char* name;
    std::vector<std::string> args;  // after the program name
    unsigned int status;
    std::string dump;
    std::string out;  // expected standard output (exact)
    std::string err;  // text standard error must contain ("" = must be empty)
};

// A parser test of its own cases, with the directories under the scratch folder.
template <typename Case>
class ScratchBaseTest : public testing::TestWithParam<Case> {
protected:
    // The environment belongs to the whole process, so a value from the shell or from an earlier
    // test would change the directories the parser picks. The three specific variables are removed
    // and only KAP_BASE_DIR is set, overwriting an older value, which leaves the scratch folder as
    // the one base.
    void SetUp() override {
        unsetenv("KAP_CONFIG_BASE");
        unsetenv("KAP_EVENT_BASE");
        unsetenv("KAP_ATYPE_BASE");
        setenv("KAP_BASE_DIR", hxtest::scratchDir().c_str(), 1);
    }
};

using KapParserTest = ScratchBaseTest<ParseCase>;

// Compares the whole record through its dump, so an option that also changes an unrelated dumped
// member fails its case, even when the member it was meant to set is right.
TEST_P(KapParserTest, ParsesIntoTheOptionsRecord) {
    const ParseCase& c = GetParam();
    std::vector<std::string> words{"kap"};
    words.insert(words.end(), c.args.begin(), c.args.end());
    Parsed r;
    parse(words, r);
    EXPECT_EQ(r.status, c.status);
    // Has to be fatal: dump() dereferences the record on the next line.
    ASSERT_NE(r.options, nullptr);
    EXPECT_EQ(dump(r), c.dump);
    EXPECT_EQ(r.out, c.out);
    // An empty expectation is a strict one, that nothing may be printed. Any other text needs only
    // to occur somewhere in standard error, so a case can give just the telling part of a long
    // message.
    if (c.err.empty()) {
        EXPECT_EQ(r.err, "");
    } else {
        EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
    }
}

// Stands right after the request line in the expected texts, where dump() prints it. It is absent
// when an application or continuous profiling takes the place of the default, and in refusals that
// come before the default is filled in: "-start -bogus" has no duration, "-start -ec A -atype g"
// has one.
const std::string D = "duration_ms=20000\n";  // the default duration of a run command

// Names become part of the gtest names, so they must be unique and hold only letters, digits and
// underscores. Several cases sit on a limit: 4294967 seconds are 4294967000 ms, still below
// 4294967295, while 4294968 seconds would be 4294968000 ms and are refused. Others show a value
// adjusted instead of refused: "-multipebs 40" is stored as 18 and "-multipebs 0" as 10. Where
// "-sd" is repeated the first value stays, 3 seconds as 3000 ms, and the warning names it.
INSTANTIATE_TEST_SUITE_P(
    Commands, KapParserTest,
    testing::Values(
        ParseCase{"no_command", {}, 0, "request=5\n", "", ""},
        ParseCase{"start_defaults", {"-start"}, 0, "request=1\n" + D, "", ""},
        ParseCase{"command_in_capitals", {"-START", "-d", "5x"}, 0, "request=1\nduration_ms=5000\n", "", ""},
        ParseCase{"stop_stays_blocking", {"-stop", "-nb"}, 0, "request=2\n" + D, "", ""},
        ParseCase{"pause", {"-pause"}, 0, "request=3\n" + D, "", ""},
        ParseCase{"reserve", {"-reserve"}, 0, "request=33\nblocking=0\n", "", ""},
        ParseCase{"mark_ignores_options", {"-mark", "phase", "-d", "3"}, 0, "request=8\nmarker_name=phase\n", "", ""},
        ParseCase{"mark_default_name", {"-mark-off"}, 0, "request=9\nmarker_name=Default_Marker\n", "", ""},
        ParseCase{"unknown_command", {"-go"}, 40, "", "", ""},
        // An unknown option, and the refused sampling-interval and buffer-size
        // options, end the pass without a message.
        ParseCase{"unknown_option", {"-start", "-bogus"}, 41, "", "", ""},
        ParseCase{"unknown_option_glued_to_its_value", {"-start", "-d1"}, 41, "", "", ""},
        ParseCase{"refused_option", {"-start", "-si", "5"}, 41, "", "", ""},
        ParseCase{"refused_sampling_interval", {"-dry-run", "-sampling-interval", "5"}, 41, "", "", ""},
        ParseCase{"refused_buffer_size", {"-start", "-sb", "8"}, 41, "", "", ""},
        ParseCase{"refused_sample_buffer_size", {"-dry-run", "-sample-buffer-size", "8"}, 41, "", "", ""},
        ParseCase{"dry_run", {"-dry-run"}, 0, "request=16\n" + D + "dry_run=1\n", "", ""},
        ParseCase{"continuous_profiling", {"-start", "-cp", "-d", "4"}, 0, "request=1\ncontinuous_profiling=1\n", "",
                  "WARNING: Continuous profiling mode enabled."},
        ParseCase{"multi_run_zero_duration", {"-start", "-mr", "-d", "0"}, 41, "multi_run=1\n",
                  "Zero (infinite) duration and multi run option cannot be specified together.\n", ""},
        ParseCase{"multi_run_with_multiplexing", {"-start", "-mr", "-em"}, 41,
                  "duration_ms=20000\nem_time_slice=50\nmulti_run=1\nevent_multiplexing=1\n",
                  "Event multiplexing and multi run options cannot be specified together\n", ""},
        ParseCase{"atype_with_events", {"-start", "-ec", "A", "-atype", "g"}, 41, D + "events=A\natype=g\n",
                  "-atype and -ec options cannot be specified together\n", ""},
        ParseCase{"output_name_gets_extension", {"-dry-run", "-out", "trace"}, 0,
                  "request=16\n" + D + "output_file=trace.qd7\ndry_run=1\n", "", ""},
        ParseCase{"output_name_with_extension_inside", {"-dry-run", "-out", "a.qd7.bak"}, 0,
                  "request=16\n" + D + "output_file=a.qd7.bak\ndry_run=1\n", "", ""},
        // A name that is empty once cleaned names the trace ".qd7".
        ParseCase{"output_name_empty", {"-dry-run", "-out", ""}, 0, "request=16\n" + D + "output_file=.qd7\ndry_run=1\n",
                  "", ""},
        ParseCase{"output_name_of_quotes_only", {"-dry-run", "-out", "''"}, 0,
                  "request=16\n" + D + "output_file=.qd7\ndry_run=1\n", "", ""},
        ParseCase{"output_directory_missing", {"-start", "-out", "/nonexistent-dir/t"}, 41,
                  D + "output_file=/nonexistent-dir/t.qd7\n", "",
                  "Error: Cannot create output file -- The file directory does not exist,  or the directory is not "
                  "writable\n"},
        // A CPU mask of separators only names no CPU.
        ParseCase{"cpu_mask_comma_only", {"-start", "-cm", ","}, 41, "", "",
                  "Error: the CPU mask \",\" names no CPU.\n"},
        ParseCase{"cpu_mask_separators_only", {"-start", "-cm", ",,-"}, 41, "", "",
                  "Error: the CPU mask \",,-\" names no CPU.\n"},
        ParseCase{"cpu_mask_one_cpu", {"-dry-run", "-cm", ",2,"}, 0, "request=16\n" + D + "cpu_mask=,2,\ndry_run=1\n",
                  "", ""},
        ParseCase{"delay_repeated", {"-dry-run", "-sd", "3", "-sd", "4"}, 0,
                  "request=16\n" + D + "sampling_delay_ms=3000\ndry_run=1\n", "", "\nSampling delay is set to 3000\n"},
        ParseCase{"user_then_os_mode", {"-start", "-um", "-osm"}, 41, "privilege_mode=1\n", "",
                  "Error: user-mode and os-mode can not be specified together!"},
        ParseCase{"user_mode_twice", {"-dry-run", "-um", "-um"}, 0, "request=16\n" + D + "privilege_mode=1\ndry_run=1\n",
                  "", ""},
        ParseCase{"pid_empty_item", {"-start", "-pid", "12,,13"}, 41, "", "", "-pid option: empty value in list\n"},
        ParseCase{"pid_blank_after_comma", {"-dry-run", "-pid", "12, 13"}, 0,
                  "request=16\n" + D + "pid=12\npid=13\ndry_run=1\n", "", ""},
        ParseCase{"pid_duplicate", {"-dry-run", "-pid", "12,12"}, 0, "request=16\n" + D + "pid=12\ndry_run=1\n", "",
                  "Warning: -pid list contains duplicate value 12, ignoring\n"},
        ParseCase{"pid_zero", {"-start", "-pid", "0"}, 41, "", "",
                  "-pid option: invalid value '0' (must be in 1..4294967294)\n"},
        // The longest run whose milliseconds fit 32 bits, and one second more.
        ParseCase{"duration_longest", {"-start", "-d", "4294967"}, 0, "request=1\nduration_ms=4294967000\n", "", ""},
        ParseCase{"duration_too_long", {"-start", "-d", "4294968"}, 41, "", "Error: invalid duration value!\n", ""},
        ParseCase{"pid_smallest", {"-dry-run", "-pid", "1"}, 0, "request=16\n" + D + "pid=1\ndry_run=1\n", "", ""},
        ParseCase{"tid_largest", {"-dry-run", "-tid", "4294967294"}, 0,
                  "request=16\n" + D + "tid=4294967294\ndry_run=1\n", "", ""},
        ParseCase{"tid_too_large", {"-start", "-tid", "4294967295"}, 41, "", "",
                  "-tid option: invalid value '4294967295' (must be in 1..4294967294)\n"},
        ParseCase{"tid_twice", {"-start", "-tid", "5", "-tid", "6"}, 41, "tid=5\n", "",
                  "Error: -tid option specified more than once\n"},
        ParseCase{"target_ip_takes_an_option", {"-dry-run", "-target-ip", "-d"}, 0,
                  "request=16\n" + D + "dry_run=1\ntarget_ip=-d\n", "", ""},
        ParseCase{"platform_type_zero", {"-dry-run", "-platform-type", "0"}, 0, "request=16\n" + D + "dry_run=1\n", "", ""},
        ParseCase{"platform_type_text", {"-start", "-platform-type", "abc"}, 41, "", "",
                  "Error: Invalid Platform Type value!\n"},
        ParseCase{"platform_type_after_146", {"-start", "-platform-type", "146", "-platform-type", "3"}, 41,
                  "platform_type=146\n", "", "Error: Invalid Platform Type!\n"},
        ParseCase{"events_joined_across_elements", {"-dry-run", "-ec", "A,", "B"}, 0,
                  "request=16\n" + D + "events=A|B\ndry_run=1\n", "", ""},
        ParseCase{"events_without_comma_join", {"-dry-run", "-ec", "A", "B"}, 0,
                  "request=16\n" + D + "events=AB\ndry_run=1\n", "", ""},
        ParseCase{"event_blanks_removed", {"-dry-run", "-ec", " INST : usr = yes ,'CYC'"}, 0,
                  "request=16\n" + D + "events=INST:usr=yes|CYC\ndry_run=1\n", "", ""},
        ParseCase{"data_collection_only", {"-dry-run", "-ec", "-dc", "power-states", "-d", "2"}, 0,
                  "request=16\nduration_ms=2000\ndry_run=1\n", "", ""},
        ParseCase{"data_collection_then_events", {"-dry-run", "-ec", "-dc", "power-states", "X"}, 0,
                  "request=16\n" + D + "events=X\ndry_run=1\n", "", ""},
        ParseCase{"data_collection_unknown", {"-start", "-ec", "-dc", "cstates"}, 41, "",
                  "Error: invalid data collection option: cstates\n", ""},
        ParseCase{"em_factor_and_dts", {"-start", "-em", "dts=10,factor=3"}, 41, "event_multiplexing=1\n",
                  "Error: event multiplexing factor and dts are not compatible!\n", ""},
        ParseCase{"em_factor_zero", {"-start", "-em", "factor=0"}, 41, "event_multiplexing=1\n",
                  "Error: invalid em trigger factor!\n", ""},
        ParseCase{"em_tfactor_16", {"-start", "-em", "tfactor=16"}, 41, "event_multiplexing=1\n",
                  "Error: invalid tfactor value!\n", ""},
        // A tfactor is the value of its leading digits: none read as 0.
        ParseCase{"em_tfactor_negative", {"-dry-run", "-em", "tfactor=-1"}, 0,
                  "request=16\n" + D + "em_time_slice=50\ntfactor=0\ndry_run=1\nevent_multiplexing=1\n", "", ""},
        ParseCase{"em_tfactor_letters", {"-dry-run", "-em", "tfactor=abc"}, 0,
                  "request=16\n" + D + "em_time_slice=50\ntfactor=0\ndry_run=1\nevent_multiplexing=1\n", "", ""},
        ParseCase{"ebc_tfactor_letters", {"-dry-run", "-ebc", "tfactor=abc"}, 0,
                  "request=16\n" + D + "event_based_counting=1\ntfactor=0\ndry_run=1\n", "", ""},
        ParseCase{"ebc_tfactor_negative", {"-dry-run", "-ebc", "tfactor=-1"}, 0,
                  "request=16\n" + D + "event_based_counting=1\ntfactor=0\ndry_run=1\n", "", ""},
        ParseCase{"ebc_tfactor_trailing_letters", {"-dry-run", "-ebc", "tfactor=3x"}, 0,
                  "request=16\n" + D + "event_based_counting=1\ntfactor=3\ndry_run=1\n", "", ""},
        ParseCase{"ebc_tfactor_16", {"-start", "-ebc", "tfactor=16"}, 41, "event_based_counting=1\n",
                  "Error: invalid tfactor value!\n", ""},
        ParseCase{"ebc_tfactor_15", {"-dry-run", "-ebc", "tfactor=15"}, 0,
                  "request=16\n" + D + "event_based_counting=1\ntfactor=15\ndry_run=1\n", "", ""},
        ParseCase{"em_dts_zero", {"-start", "-em", "dts=0"}, 41, "event_multiplexing=1\n",
                  "Error: invalid number in event multiplexing dts configuration: dts=0\n", ""},
        ParseCase{"em_trigger", {"-dry-run", "-em", "trigger=INST,factor=4"}, 0,
                  "request=16\n" + D + "em_time_slice=4\nem_trigger=INST\ndry_run=1\nevent_multiplexing=1\n", "", ""},
        ParseCase{"uem_factor_below_10", {"-start", "-uem", "factor=9"}, 41, "",
                  "Error: uncore multiplexing factor cannot be less than 10: factor=9\n", ""},
        ParseCase{"uem_timer_zero", {"-start", "-uem", "timer=0"}, 41, "",
                  "Error: uncore read timer interval cannot be less than 1 ms: timer=0\n", ""},
        // Values past 16 bits are refused, not cut: cut, 65536 would be a
        // 0-ms timer and 65545 a factor of 9, both past the checks above.
        ParseCase{"uem_timer_too_large", {"-start", "-uem", "timer=70000"}, 41, "",
                  "Error: invalid number for uncore read timer: timer=70000\n", ""},
        ParseCase{"uem_timer_past_16_bits", {"-start", "-uem", "timer=65536"}, 41, "",
                  "Error: invalid number for uncore read timer: timer=65536\n", ""},
        ParseCase{"uem_factor_past_16_bits", {"-start", "-uem", "factor=65545"}, 41, "",
                  "Error: invalid number for uncore multiplexing factor: factor=65545\n", ""},
        ParseCase{"uem_largest_values", {"-dry-run", "-uem", "timer=65535,factor=65535"}, 0,
                  "request=16\n" + D + "dry_run=1\nuncore_read_timer_ms=65535\nuncore_multiplexing_factor=65535\n", "",
                  ""},
        ParseCase{"uem_values", {"-dry-run", "-uem", "timer=20,factor=50"}, 0,
                  "request=16\n" + D + "dry_run=1\nuncore_read_timer_ms=20\nuncore_multiplexing_factor=50\n", "", ""},
        ParseCase{"multipebs_capped", {"-dry-run", "-multipebs", "40"}, 0,
                  "request=16\n" + D + "dry_run=1\nmultipebs_records=18\n", "", ""},
        ParseCase{"multipebs_zero_keeps_default", {"-dry-run", "-multipebs", "0"}, 0,
                  "request=16\n" + D + "dry_run=1\nmultipebs_records=10\n", "", ""},
        ParseCase{"multipebs_last", {"-start", "-multipebs"}, 41, "multipebs_records=10\n", "",
                  "Warning: set pebs record num to DEFAULT_MULTIPEBS_RECORDS!\n"},
        ParseCase{"lbr_user_mode", {"-dry-run", "-lbr", "callstack:usr"}, 0,
                  "request=16\n" + D + "lbr_collector=callstack\nlbr_capture_mode=1\ndry_run=1\n", "", ""},
        ParseCase{"lbr_unknown_mode", {"-dry-run", "-lbr", "callstack:kernel"}, 0,
                  "request=16\n" + D + "lbr_collector=callstack\ndry_run=1\n", "",
                  "\nInvalid LBR Capture mode. Collecting all branches\n"},
        // Separators alone name no collector.
        ParseCase{"lbr_separators_only", {"-start", "-lbr", ":"}, 41, "", "", "Error: Invalid lbr collector name: :\n"},
        ParseCase{"lbr_separators_only_twice", {"-start", "-lbr", "::"}, 41, "", "",
                  "Error: Invalid lbr collector name: ::\n"},
        ParseCase{"lbr_with_filter", {"-start", "-lbr", "x", "-lbr-filter", "y"}, 41,
                  "request=1\n" + D + "lbr_collector=x\nlbr_filter=y\n", "",
                  "Error: LBR filters cannot be specified in combination with LBR collection!\n"},
        ParseCase{"apc_without_groups", {"-dry-run", "-apc", "-target-ip", "h"}, 0,
                  "request=16\n" + D + "adaptive_pebs=1\ndry_run=1\ntarget_ip=h\n", "", ""},
        ParseCase{"apc_lbr_group", {"-dry-run", "-apc", "mem,lbr"}, 0,
                  "request=16\n" + D + "adaptive_pebs=1\nadaptive_pebs_lbr=1\napc_group=mem\napc_group=lbr\ndry_run=1\n",
                  "", ""},
        ParseCase{"experimental_full_pebs", {"-dry-run", "-ex", "0x10"}, 0,
                  "request=16\n" + D + "experimental_options=16\nfull_pebs_capture=1\ndry_run=1\n", "", ""},
        ParseCase{"sam_too_small", {"-start", "-sam", "0.001"}, 41, "",
                  "Error: sample after multiplier should be between 0.01 and 1000.0!\n", ""},
        ParseCase{"sam_too_large", {"-start", "-sam", "2000"}, 41, "",
                  "Error: sample after multiplier should be between 0.01 and 1000.0!\n", ""},
        ParseCase{"sam_not_a_number", {"-start", "-sam", "nan"}, 41, "",
                  "Error: sample after multiplier should be between 0.01 and 1000.0!\n", ""},
        ParseCase{"sam_half", {"-dry-run", "-sam", "0.5"}, 0,
                  "request=16\n" + D + "sample_after_multiplier_x1000=500\ndry_run=1\n", "", ""},
        ParseCase{"ipt_twice", {"-start", "-ipt", "branch", "-ipt", "power"}, 41,
                  "processor_trace=1\nipt_config=branch\n", "", "Error: Multiple ipt configugrations are requested!\n"},
        ParseCase{"p_state_trigger", {"-dry-run", "-p-state", "trigger=INST"}, 0,
                  "request=16\n" + D + "p_state=1\np_state_trigger=INST\ndry_run=1\n", "", ""},
        ParseCase{"perf_script", {"-dry-run", "-perf-script", "ip,sym"}, 0,
                  "request=16\n" + D + "dry_run=1\nperf_script=1\nperf_script_options=ip,sym\n", "", ""},
        ParseCase{"application_with_arguments", {"-dry-run", "-app", "/bin/true", "-args", "-x y"}, 0,
                  "request=16\ndry_run=1\napp=/bin/true\napp_args=-x y\n", "", ""},
        ParseCase{"yeq_refused", {"-start", "-yeq"}, 41, "", "", "Error: YEQ platform is not supported\n"},
        ParseCase{"atypelist_all", {"-atypelist"}, 0, "request=30\natypelist_all=1\n", "", ""},
        ParseCase{"atypelist_two_groups", {"-atypelist", "a", "b"}, 41, "request=30\n", "",
                  "\nInvalid value after -atypelist switch\n"},
        ParseCase{"atypelist_config_twice", {"-atypelist", "-config", "-config"}, 41,
                  "request=30\natypelist_config=1\n", "", "Error:Invalid duplicate -config after -atypelist switch\n"},
        ParseCase{"event_list", {"-el", "core", "-desc"}, 0, "request=7\npmu_type=core\nevent_descriptions=1\n", "", ""},
        ParseCase{"event_list_two_types", {"-event-list", "a", "b"}, 41, "request=7\npmu_type=a\n", "",
                  "Error: Only 1 PMU type can be given."},
        ParseCase{"pmu_types_available_then_platform", {"-pmu-types", "available", "-platform-type", "5"}, 41,
                  "request=26\npmu_types_available=1\n", "",
                  "Error: Invalid option after -pmu-types with 'available' argument.\n"},
        ParseCase{"pmu_types_driverless_then_platform", {"-pmu-types", "--driverless", "-platform-type", "5"}, 41,
                  "request=26\ndriverless=1\n", "", "Error: Invalid option after --driverless.\n"},
        ParseCase{"help_modifiers", {"-help", "-list-event-modifiers"}, 0, "request=5\nlist_event_modifiers=1\n", "", ""},
        ParseCase{"help_topic", {"/?", "events"}, 0, "request=5\nhelp_topic=events\n", "", ""},
        ParseCase{"version_features", {"-version", "-display-features"}, 0, "request=6\ndisplay_features=1\n", "", ""},
        ParseCase{"version_bad_option", {"-version", "-x"}, 41, "request=6\n", "", "Error: incorrect option\n"},
        ParseCase{"db_version", {"--db-version", "-platform-type", "7"}, 0, "request=45\nplatform_type=7\n", "", ""},
        ParseCase{"platform_list_extra", {"-pl", "x"}, 41, "request=36\n", "", ""},
        ParseCase{"dump_driver_log_default", {"-dump-driver-log"}, 0,
                  "request=38\ndriver_log_output=driver_log.dump\n", "", ""},
        ParseCase{"decode_driver_log_default", {"-decode-driver-log"}, 0,
                  "request=39\ndriver_log_input=driver_log.dump\n", "", ""},
        ParseCase{"decode_driver_log_named", {"-decode-driver-log", "x.dump"}, 0,
                  "request=39\ndriver_log_input=x.dump\n", "", ""},
        ParseCase{"extract_driver_log_default_output", {"-extract-driver-log", "mem"}, 0,
                  "request=41\ndriver_log_input=mem\ndriver_log_output=driver_log.dump\n", "", ""},
        ParseCase{"extract_driver_log_without_dump", {"-extract-driver-log"}, 41, "request=41\n", "",
                  "Expecting the crash dump's location (and optionally, an output log dump location).\n"}),
    [](const testing::TestParamInfo<ParseCase>& info) { return std::string(info.param.name); });

// The experimental-options word is 32 bits wide: a larger number is refused
// rather than cut to its low bits, which could switch on full PEBS capture
// (0x100000010 cut is 16).
INSTANTIATE_TEST_SUITE_P(
    ExperimentalOptionsWidth, KapParserTest,
    testing::Values(
        ParseCase{"largest", {"-dry-run", "-ex", "0xffffffff"}, 0,
                  "request=16\n" + D + "experimental_options=4294967295\ndry_run=1\n", "", ""},
        ParseCase{"one_past_32_bits", {"-dry-run", "-ex", "0x100000000"}, 41, "",
                  "Error: invalid experimental options!\n", ""},
        ParseCase{"full_pebs_in_the_low_bits", {"-dry-run", "-ex", "0x100000010"}, 41, "",
                  "Error: invalid experimental options!\n", ""},
        ParseCase{"past_64_bits", {"-dry-run", "-ex", "18446744073709551632"}, 41, "",
                  "Error: invalid experimental options!\n", ""}),
    [](const testing::TestParamInfo<ParseCase>& info) { return std::string(info.param.name); });

// Adds an options-file writer to the parser fixture and inherits its environment set-up. Its tests
// are TEST_F and run once without a parameter, so they must not call GetParam(), which gtest
// allows only in a parameterized test.
class KapParserFileTest : public KapParserTest {
protected:
    // Replaces an earlier file of that name. The stream is a temporary, closed at the end of the
    // statement, so the text is on disk before the parser opens the file. The string is written by
    // its length, which lets NUL bytes through.
    std::string write(const std::string& name, const std::string& content) {
        const std::string path = hxtest::scratchDir() + "/" + name;
        std::ofstream(path) << content;
        return path;
    }
};

// Gives a duration on both sides to show which one wins, then checks the three lines the record
// keeps of the command. They differ in what they leave out, and each token in them is followed by
// a blank, the last one included.
TEST_F(KapParserFileTest, OptionsFileTokensFollowTheCommandLine) {
    const std::string file = write("opts.txt", "-d 10 -out 'my trace'\n-nb\n");
    Parsed r;
    parse({"kap", "-dry-run", "-d", "5", "-of", file}, r);
    EXPECT_EQ(r.status, 0u);
    // The command line's duration stays; the file's repetition warns.
    EXPECT_EQ(r.options->run.duration_ms, 5000u);
    EXPECT_NE(r.err.find("\nThe duration is being set to 5\n"), std::string::npos) << r.err;
    EXPECT_STREQ(r.options->params.output_file, "my trace.qd7");
    EXPECT_EQ(r.options->run.blocking, 0u);
    // The full line: program name, the -of pair with its path, then the file's tokens. A quoted
    // token keeps its opening quote and loses the closing one, while the output name checked above
    // has neither.
    EXPECT_EQ(std::string(r.options->run.command_line), "kap -dry-run -d 5 -of " + file + " -d 10 -out 'my trace -nb ");
    // The background instance gets the quoted name, blank and all, as one argument.
    EXPECT_EQ(std::string(r.options->run.relaunch_line), "-dry-run -d 5 -d 10 -out \"'my trace\" ");
    // Holds the command line's own options only, without the program name, the -of pair or any
    // token of the file.
    EXPECT_EQ(std::string(r.options->run.options_line), "-dry-run -d 5 ");
}

// A NUL byte ends a quoted token of an options file as it ends an unquoted
// one: the option reads no further, and the command line and the relaunch
// line hold every token the parse used, those after the NUL included.
TEST_F(KapParserFileTest, ANulEndsAQuotedTokenAndTheLinesHoldTheTokensAfterIt) {
    using namespace std::string_literals;
    // The s suffix is essential: it builds the string with its full length, whereas a plain
    // literal would end at the NUL and the file would stop after 'a. The character after \0 must
    // not be an octal digit either, or it would become part of the escape.
    const std::string file = write("nul.txt", "-nb -out 'a\0b' -d 10 -verbose\n"s);
    Parsed r;
    parse({"kap", "-dry-run", "-of", file}, r);
    EXPECT_EQ(r.status, 0u) << r.err;
    // The rest of the quoted token, the b and the closing quote, is dropped. What remains loses
    // its opening quote and gets the extension, so the name is "a.qd7".
    EXPECT_STREQ(r.options->params.output_file, "a.qd7");
    // This duration and the -verbose below follow the NUL in the file, so they prove that only the
    // token ended there and not the reading of the file.
    EXPECT_EQ(r.options->run.duration_ms, 10000u);
    EXPECT_EQ(r.options->params.verbose, 1u);
    EXPECT_EQ(r.options->run.blocking, 0u);
    EXPECT_EQ(std::string(r.options->run.command_line), "kap -dry-run -of " + file + " -nb -out 'a -d 10 -verbose ");
    // No quotes are put around 'a here, unlike the name with a blank in the test above. The -of
    // pair and the -nb are left out, as this line is for the background instance.
    EXPECT_EQ(std::string(r.options->run.relaunch_line), "-dry-run -out 'a -d 10 -verbose ");
}

// The value holds two single quotes and one double quote, so the double quote has no partner
// although the single quotes around it match.
TEST_F(KapParserFileTest, UnpairedQuotesFailTheParse) {
    const std::string file = write("quotes.txt", "-out 'a\" b'\n");
    Parsed r;
    parse({"kap", "-dry-run", "-of", file}, r);
    EXPECT_EQ(r.status, 41u);
    EXPECT_NE(r.err.find("Error: Quotes are mismatched!"), std::string::npos);
}

// The comparison is exact because an unknown option is refused without a message of its own: the
// line about the file must be all that is printed.
TEST_F(KapParserFileTest, InvalidFileOptionsFailTheParse) {
    const std::string file = write("bad.txt", "-bogus\n");
    Parsed r;
    parse({"kap", "-dry-run", "-of", file}, r);
    EXPECT_EQ(r.status, 41u);
    EXPECT_EQ(r.err, "Error: options from file are not valid!\n");
}

// Parses three times in one process to catch values that survive from one parse to the next: the
// file's duration, then the marks that an option was already given.
TEST_F(KapParserFileTest, AParseWithoutAFileReadsNone) {
    const std::string first = write("first.txt", "-d 7\n");
    {
        // The inner block releases this result before the next parse begins. The 7000 ms prove
        // that the file was read, without which the 20000 ms expected afterwards would show
        // nothing.
        Parsed r;
        parse({"kap", "-dry-run", "-of", first}, r);
        ASSERT_EQ(r.status, 0u);
        EXPECT_EQ(r.options->run.duration_ms, 7000u);
    }
    Parsed r;
    parse({"kap", "-dry-run"}, r);
    EXPECT_EQ(r.options->run.duration_ms, 20000u);
    // Repetition flags were reset too: a single -d warns about nothing.
    Parsed again;
    parse({"kap", "-dry-run", "-d", "3"}, again);
    EXPECT_EQ(again.err, "");
}

// Relies on no test creating none.txt in the scratch folder. The expected text is the whole of
// standard error, so a file that cannot be opened does not also get the line about invalid
// options.
TEST_F(KapParserFileTest, MissingFileFailsTheParse) {
    Parsed r;
    const std::string name = hxtest::scratchDir() + "/none.txt";
    parse({"kap", "-dry-run", "-of", name}, r);
    EXPECT_EQ(r.status, 41u);
    EXPECT_EQ(r.err, "Error: could not open file \"" + name + "\"\n");
}

// Options of an options file are taken as if they followed on the command
// line, and as the background instance of -nb takes them (every token in one
// pass): an application the file gives suppresses the default duration (0:
// the run lasts as long as the program) unless a duration was given; what
// the command line refuses, the file's options are refused for too (41, the
// command line's message, then "Error: options from file are not valid!"),
// and what the command line takes is taken, a zero duration of the command
// line's application to which the file adds a duration and the continuous-
// profiling warning (said once) included. A -dry-run takes the file as a
// -start does.
struct FileFollowsCase {
    // One set of options split between the command line and a file. The expected values hold for
    // both ways of giving them, except that a refusal through the file prints one more line, which
    // the test adds by itself.
    const char* name;
    std::vector<std::string> line;  // after the request, before -of
    std::string file;               // the options file's text
    unsigned int status;
    // Checked for refused cases as well, where it is the value the parse had reached: an
    // application together with -mr ends at 0.
    uint32_t durationMs;
    std::string out;
    std::string err;                 // standard error of the command-line form
    std::string request = "-start";  // the command word
};

// gtest finds this by argument-dependent lookup, so it must stay in the namespace of the type.
// Without it gtest would print the bytes of the object, pointers included, which say nothing and
// can change from run to run.
void PrintTo(const FileFollowsCase& c, std::ostream* os) { *os << c.name; }

class KapParserFileFollowsTest : public ScratchBaseTest<FileFollowsCase> {
protected:
    // The tokens of an options file's text (blank-separated, no quotes here).
    static std::vector<std::string> tokens(const std::string& text) {
        std::istringstream in(text);
        std::vector<std::string> out;
        for (std::string t; in >> t;) out.push_back(t);
        return out;
    }
};

// Parses the same tokens up to three ways: all on the command line, split with a file, and as the
// background instance would get them. The first two must agree for every case, the third is tried
// only for accepted cases with -nb.
TEST_P(KapParserFileFollowsTest, AsOnTheCommandLine) {
    const FileFollowsCase& c = GetParam();
    const std::string file = hxtest::scratchDir() + "/follows.txt";
    std::ofstream(file) << c.file << "\n";
    // Both forms start from these words. The -of pair is appended last, so the file's tokens come
    // after all the others, exactly where the one-line form has them.
    std::vector<std::string> words{"kap", c.request};
    words.insert(words.end(), c.line.begin(), c.line.end());
    std::vector<std::string> whole = words;
    const std::vector<std::string> fromFile = tokens(c.file);
    whole.insert(whole.end(), fromFile.begin(), fromFile.end());
    words.insert(words.end(), {"-of", file});
    // The only permitted difference between the two forms: a refusal caused by the file is
    // followed by this line on standard error.
    const std::string refused = c.status == 0 ? "" : "Error: options from file are not valid!\n";

    Parsed onLine;
    parse(whole, onLine);
    EXPECT_EQ(onLine.status, c.status);
    EXPECT_EQ(onLine.options->run.duration_ms, c.durationMs);
    EXPECT_EQ(onLine.out, c.out);
    EXPECT_EQ(onLine.err, c.err);

    Parsed viaFile;
    parse(words, viaFile);
    EXPECT_EQ(viaFile.status, c.status);
    EXPECT_EQ(viaFile.options->run.duration_ms, c.durationMs);
    EXPECT_EQ(viaFile.out, c.out);
    EXPECT_EQ(viaFile.err, c.err + refused);
    // A refused parse starts no background instance, and its expected values have all been checked
    // by now.
    if (c.status != 0) return;
    // Covers the members the case does not name, by holding the two records against each other
    // instead of a written expectation.
    EXPECT_EQ(dump(viaFile), dump(onLine));
    if (viaFile.options->run.blocking != 0) return;
    // The background instance of -nb: every token in one pass, blocking.
    std::vector<std::string> background{"kap"};
    // The array ends with a null pointer and may itself be null. It carries no program name, which
    // is why "kap" is put in front of the tokens first.
    for (char** a = viaFile.options->run.relaunch_arguments; a != nullptr && *a != nullptr; ++a) {
        background.emplace_back(*a);
    }
    Parsed relaunched;
    parse(background, relaunched);
    EXPECT_EQ(relaunched.status, 0u) << relaunched.out << relaunched.err;
    EXPECT_EQ(relaunched.options->run.duration_ms, c.durationMs);
    std::string foreground = dump(viaFile);
    // The relaunch arguments leave out -nb, so the relaunched dump has no blocking line, and it is
    // cut from the other dump before the comparison. The text is sure to be found: blocking is 0
    // here and dump() prints it whenever it is not 1. Were it missing, erase would throw.
    foreground.erase(foreground.find("blocking=0\n"), std::strlen("blocking=0\n"));
    EXPECT_EQ(dump(relaunched), foreground);
}

// The trace an options file names is the one checked: the default name in a
// folder that cannot be written refuses nothing when the file names another.
TEST_F(KapParserFileTest, OutputOfTheFileIsTheOneChecked) {
    const std::string dir = hxtest::scratchDir() + "/file-output";
    // Starts from an empty tree, so nothing that an earlier run left under these names can decide
    // the result.
    std::filesystem::remove_all(dir);
    hxtest::FakeTree(dir).addDir("readonly");
    hxtest::FakeTree(dir).addDir("out");
    const std::string file = write("file-output.txt", "-ec INST_RETIRED.ANY -out " + dir + "/out/p\n");
    // Read and search permission stay: the test must be able to make this its working folder, and
    // only creating a file in it is to fail.
    std::filesystem::permissions(dir + "/readonly", std::filesystem::perms::owner_read | std::filesystem::perms::owner_exec);
    // The working folder is a setting of the whole process, so the old one is kept and put back
    // before any check is made. Since the parses run from another folder, the paths handed to them
    // must be absolute.
    const std::string before = std::filesystem::current_path();
    std::filesystem::current_path(dir + "/readonly");
    Parsed onLine, viaFile;
    {
        // Lives for just the two parses. Mode bits do not hold back a process running as root, for
        // which the read-only folder would refuse nothing and the test would show nothing.
        hxtest::FileAccessOverrideDropped unprivileged;
        parse({"kap", "-start", "-ec", "INST_RETIRED.ANY", "-out", dir + "/out/p"}, onLine);
        parse({"kap", "-start", "-of", file}, viaFile);
    }
    std::filesystem::current_path(before);
    std::filesystem::permissions(dir + "/readonly", std::filesystem::perms::owner_all);
    EXPECT_EQ(onLine.status, 0u) << onLine.err;
    EXPECT_EQ(viaFile.status, 0u) << viaFile.err;
    EXPECT_EQ(viaFile.err, "");
    EXPECT_EQ(text(viaFile.options->params.output_file), dir + "/out/p.qd7");
}

// Expected on standard output, so the cases pass it as out, while the continuous-profiling warning
// below belongs to standard error and goes into err.
const char* const c_zeroDurationMultiRun = "Zero (infinite) duration and multi run option cannot be specified together.\n";
const char* const c_continuousWarning =
    "WARNING: Continuous profiling mode enabled. Specified duration or application time will be ignored.\n";

// The multi-run cases show that the zero-duration check waits for the file. With "-mr -app" on the
// line and "-d 2" in the file the application alone would leave 0 ms, which -mr refuses, but the
// file raises it to 2000 ms and the parse is accepted. With the application and no duration
// anywhere it stays 0 and the status is 41. Continuous profiling ends at 0 although "-d 5" was
// given.
INSTANTIATE_TEST_SUITE_P(
    Options, KapParserFileFollowsTest,
    testing::Values(
        FileFollowsCase{"ApplicationLastsAsLongAsTheProgram", {},
                        "-ec INST_RETIRED.ANY -app /bin/sleep -args 25 -out viafile", 0, 0, "", ""},
        FileFollowsCase{"ApplicationInTheBackground", {},
                        "-nb -ec INST_RETIRED.ANY -app /bin/sleep -args 25 -out viafile", 0, 0, "", ""},
        FileFollowsCase{"ApplicationWithADurationOnTheLine", {"-d", "3"}, "-ec INST_RETIRED.ANY -app /bin/true", 0,
                        3000, "", ""},
        FileFollowsCase{"ApplicationOnTheLine", {"-app", "/bin/true"}, "-ec INST_RETIRED.ANY", 0, 0, "", ""},
        FileFollowsCase{"NeitherDurationNorApplication", {}, "-ec INST_RETIRED.ANY", 0, 20000, "", ""},
        FileFollowsCase{"MultiRunWithAnApplication", {},
                        "-nb -mr -ec INST_RETIRED.ANY -app /bin/true -out bg", 41, 0, c_zeroDurationMultiRun, ""},
        FileFollowsCase{"MultiRunOnTheLineApplicationInTheFile", {"-nb", "-mr"},
                        "-ec INST_RETIRED.ANY -app /bin/true -out bg", 41, 0, c_zeroDurationMultiRun, ""},
        FileFollowsCase{"ApplicationOnTheLineDurationInTheFile", {"-nb", "-mr", "-app", "/bin/true"},
                        "-d 2 -ec INST_RETIRED.ANY", 0, 2000, "", ""},
        FileFollowsCase{"ContinuousProfilingWarnsOnce", {"-cp", "-d", "5"}, "-ec INST_RETIRED.ANY", 0, 0, "",
                        c_continuousWarning},
        FileFollowsCase{"DryRunApplicationOnTheLineDurationInTheFile", {"-mr", "-app", "/bin/true"},
                        "-d 2 -ec INST_RETIRED.ANY", 0, 2000, "", "", "-dry-run"},
        FileFollowsCase{"DryRunContinuousProfilingWarnsOnce", {"-cp", "-d", "5"}, "-ec INST_RETIRED.ANY", 0, 0, "",
                        c_continuousWarning, "-dry-run"}),
    [](const testing::TestParamInfo<FileFollowsCase>& info) { return std::string(info.param.name); });

TEST_F(KapParserTest, ConfigBaseMustHoldBothDirectories) {
    const std::string base = hxtest::scratchDir() + "/cfg";
    // Only one of the two folders is created; the missing atypes folder is what the parse must
    // complain about.
    hxtest::FakeTree(base).addDir("sampling");
    setenv("KAP_CONFIG_BASE", base.c_str(), 1);
    Parsed r;
    parse({"kap", "-start"}, r);
    // Removed at once and before the checks: the other fixtures here do not all clear this
    // variable, and a base without an atypes folder would fail their parses.
    unsetenv("KAP_CONFIG_BASE");
    EXPECT_EQ(r.status, 4u);
    EXPECT_NE(r.err.find("The directory path " + base + "/atypes is invalid\n"), std::string::npos);
}

// The paths are compared as they are spelled, with their ".." parts unresolved: the atypes folder
// is reached from the config folder and not directly from the base. Joining them in another way
// would fail here even if it led to the same place.
TEST_F(KapParserTest, DirectoriesFollowTheBaseDirectory) {
    Parsed r;
    parse({"kap"}, r);
    ASSERT_EQ(r.status, 0u);
    const std::string base = hxtest::scratchDir();
    EXPECT_EQ(text(r.options->params.base_dir), base);
    EXPECT_EQ(text(r.options->params.config_dir), base + "/../config/sampling");
    EXPECT_EQ(text(r.options->params.atypes_dir), base + "/../config/sampling/../atypes");
    // This size and the next are compared with bare numbers, so a change to either value in the
    // parser has to be made here too.
    EXPECT_EQ(r.options->params.record_size, 896u);
    EXPECT_EQ(r.options->params.event_entry_size, 56u);
    // Compares addresses and not contents: the record must point at the global itself.
    EXPECT_EQ(r.options->params.driver_log_control, static_cast<void*>(kap_driver_log_control));
}

// The driver-log commands log the files they chose, and a refusal is
// logged as it is printed.
struct DriverLogChoice {
    const char* name;
    std::vector<std::string> args;
    // Needs only to occur in the collected log, so other lines logged during the parse do no harm.
    const char* logged;
};

class KapParserDriverLogTest : public testing::TestWithParam<DriverLogChoice> {
protected:
    void SetUp() override { setenv("KAP_BASE_DIR", hxtest::scratchDir().c_str(), 1); }
    // Log sink that appends each line to the std::string given as context. It is static because
    // the sink is passed as a plain function pointer, which has no object to go with it.
    static void keep(unsigned int, const char* line, void* log) { *static_cast<std::string*>(log) += line; }
};

TEST_P(KapParserDriverLogTest, ChoiceIsLogged) {
    std::vector<std::string> words{"kap"};
    words.insert(words.end(), GetParam().args.begin(), GetParam().args.end());
    std::string log;
    // Set before the parse, since the choice is logged while the options are read, and it receives
    // the address of a local string.
    SAMPUTIL_Set_Log_Sink(&keep, &log);
    Parsed r;
    parse(words, r);
    // The sink must be taken out before log goes out of scope, or later log lines would be
    // appended to a string that no longer exists.
    SAMPUTIL_Set_Log_Sink(nullptr, nullptr);
    EXPECT_NE(log.find(GetParam().logged), std::string::npos) << log;
}

// The status is not part of a case, so the list can hold a refusal too: the last one is a parse
// that ends with 41, and its message must be in the log with the same words that go to standard
// error.
INSTANTIATE_TEST_SUITE_P(
    Commands, KapParserDriverLogTest,
    testing::Values(
        DriverLogChoice{"DumpDefault", {"-dump-driver-log"}, "The driver log output file is set to driver_log.dump\n"},
        DriverLogChoice{"DecodeNamed", {"-decode-driver-log", "x.dump"}, "The driver log input file is set to x.dump\n"},
        DriverLogChoice{"DecodeDefault", {"-decode-driver-log"}, "The driver log input file is set to driver_log.dump\n"},
        DriverLogChoice{"Extract", {"-extract-driver-log", "mem", "out"},
                        "The driver log extraction reads mem and writes out\n"},
        DriverLogChoice{"ExtractWithoutDump", {"-extract-driver-log"},
                        "Expecting the crash dump's location (and optionally, an output log dump location).\n"}),
    [](const testing::TestParamInfo<DriverLogChoice>& i) { return std::string(i.param.name); });

// The command word itself is changed for the background instance, -reserve into -reservb, and the
// argument with a blank is quoted. This line has no -nb, while relaunch_arguments keeps it for the
// same words, as the Reserve case further down expects.
TEST_F(KapParserTest, ReserveRelaunchesAsTheBlockingForm) {
    Parsed r;
    parse({"kap", "-reserve", "-nb", "x y"}, r);
    ASSERT_EQ(r.status, 0u);
    EXPECT_EQ(text(r.options->run.relaunch_line), "-reservb \"x y\" ");
}

// The arguments of the background instance of -nb: every token as the
// parse took it, whatever characters it holds, but the non-blocking and
// options-file options (with the file's name), told as options and not by
// their spelling; an options file's tokens follow the command line's.
struct RelaunchArgumentsCase {
    // Words and result are lists and not joined lines, so that a blank inside a token, a tab or an
    // empty token can be told from a boundary between tokens. The expected list has no program
    // name.
    const char* name;
    std::vector<std::string> words;  // "@" stands for the options file's path
    std::string file;                // the options file's text
    std::vector<std::string> relaunched;
};

using KapParserRelaunchTest = ScratchBaseTest<RelaunchArgumentsCase>;

// Writes the file for each case, also for those without "@", where nothing refers to it. Comparing
// whole vectors checks the order and the number of tokens along with their text.
TEST_P(KapParserRelaunchTest, BackgroundInstanceGetsTheParsedTokens) {
    const RelaunchArgumentsCase& c = GetParam();
    const std::string file = hxtest::scratchDir() + "/relaunch.txt";
    std::ofstream(file) << c.file;
    std::vector<std::string> words{"kap"};
    for (const std::string& w : c.words) words.push_back(w == "@" ? file : w);
    Parsed r;
    parse(words, r);
    ASSERT_EQ(r.status, 0u) << r.err;
    std::vector<std::string> relaunched;
    for (char** a = r.options->run.relaunch_arguments; a != nullptr && *a != nullptr; ++a) relaunched.emplace_back(*a);
    EXPECT_EQ(relaunched, c.relaunched);
}

// In AnOptionsFile the "-verbose" stands after -of on the line and still comes before the file's
// tokens. The file's own "-nb" and "-of other" disappear, the name "other" included, and the
// quoted value keeps only its opening quote. In the case before it, the "-nb" after -args is a
// value of that option and stays.
INSTANTIATE_TEST_SUITE_P(
    Tokens, KapParserRelaunchTest,
    testing::Values(
        RelaunchArgumentsCase{"QuotesBlanksAndATab",
                              {"-dry-run", "-NB", "-out", "a \"\"b\t", "-d", "5"},
                              "",
                              {"-dry-run", "-out", "a \"\"b\t", "-d", "5"}},
        RelaunchArgumentsCase{"AnEmptyName", {"-dry-run", "-nb", "-out", ""}, "", {"-dry-run", "-out", ""}},
        RelaunchArgumentsCase{"AProgramsArgumentSpeltLikeTheOption",
                              {"-dry-run", "-non-blocking", "-app", "x", "-args", "-nb"},
                              "",
                              {"-dry-run", "-app", "x", "-args", "-nb"}},
        RelaunchArgumentsCase{"AnOptionsFile",
                              {"-dry-run", "-of", "@", "-verbose"},
                              "-d 10 -out \"a b\" -nb -of other -cp\n",
                              {"-dry-run", "-verbose", "-d", "10", "-out", "\"a b", "-cp"}},
        RelaunchArgumentsCase{"Reserve", {"-reserve", "-nb", "x y"}, "", {"-reservb", "-nb", "x y"}}),
    [](const testing::TestParamInfo<RelaunchArgumentsCase>& info) { return std::string(info.param.name); });

// Calls the checker directly, with the program name as the first element and included in the
// count. The same list is accepted first and refused once "-verbose" is added, so that word alone
// causes the refusal.
TEST_F(KapParserTest, DbVersionCheckerRefusesOtherOptions) {
    std::vector<std::string> words{"kap", "--db-version", "-platform-type", "3", "-experimental"};
    std::vector<char*> argv;
    for (auto& w : words) argv.push_back(w.data());
    EXPECT_EQ(COMMON_PARSER_DB_Version(static_cast<unsigned int>(argv.size()), argv.data()), 0u);
    // Kept in a string of its own: adding it to words could move the strings there and leave the
    // pointers already in argv dangling.
    std::string bad = "-verbose";
    argv.push_back(bad.data());
    testing::internal::CaptureStderr();
    EXPECT_EQ(COMMON_PARSER_DB_Version(static_cast<unsigned int>(argv.size()), argv.data()), 41u);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Error: -verbose option cannot be used with --db-version option.\n");
}

// Whether -out can be written is checked without creating, opening or
// removing anything under its name: a signal at any moment of the parse
// leaves no file there, and an earlier trace of that name is not touched.
// An -out that cannot be written is an error of the option pass (41), said
// in one line: a file (or a folder) under the name that cannot be replaced,
// else a folder that does not exist or cannot be written. The pass over an
// options file checks the -out it gives as the command line's pass does.
enum class Earlier { None, File, ReadOnlyFile, Folder };

// Describes what stands in the output folder before the parse and what the parse must say about
// it. The same expectation serves for -out on the command line and in an options file.
struct ProbeCase {
    const char* name;
    Earlier earlier;  // what stands under the name before the parse
    bool folderWritable;
    unsigned int status;
    const char* said;  // standard error
};

// gtest prints a tuple element by element and uses this for the case, so a failure shows its name
// in place of raw bytes.
void PrintTo(const ProbeCase& c, std::ostream* os) { *os << c.name; }

// Compared exactly with standard error, so this text and the next must match the parser's letter
// for letter, spelling and double blanks included.
const char* const c_cannotReplace =
    "Error: Cannot create output file -- The file already exists, but cannot be overwirten.\n";
const char* const c_noWritableFolder =
    "Error: Cannot create output file -- The file directory does not exist,  or the directory is not writable\n";

// The bool tells where -out is given: false for the command line, true for an options file.
class KapParserProbeTest : public testing::TestWithParam<std::tuple<ProbeCase, bool>> {};

// Sets the folder up, starts watching it, parses, and then checks both the answer and that the
// folder saw nothing. The order of the set-up steps matters, since the test's own changes must be
// over before the watch begins.
TEST_P(KapParserProbeTest, NothingHappensUnderTheOutputName) {
    const auto& [c, inOptionsFile] = GetParam();
    // Each case and each form has a folder of its own, so what one leaves behind cannot pass for
    // an earlier trace in another.
    const std::string dir = hxtest::scratchDir() + "/probe-" + c.name + (inOptionsFile ? "-file" : "");
    std::filesystem::remove_all(dir);
    hxtest::FakeTree(dir).addDir("out");
    const std::string earlier = "earlier trace";
    // The earlier item is named p.qd7 while the parse is given "out/p": the extension is added by
    // the parser, and the name with it is the one that must be left alone.
    if (c.earlier == Earlier::Folder) hxtest::FakeTree(dir).addDir("out/p.qd7");
    if (c.earlier == Earlier::File || c.earlier == Earlier::ReadOnlyFile) {
        hxtest::FakeTree(dir).addFile("out/p.qd7", earlier);
    }
    if (c.earlier == Earlier::ReadOnlyFile) {
        std::filesystem::permissions(dir + "/out/p.qd7", std::filesystem::perms::owner_read);
    }
    // Comes after the earlier item was made, because nothing can be created in the folder once
    // write permission is gone. Search permission stays, so the item inside can still be looked
    // up.
    std::filesystem::permissions(dir + "/out", c.folderWritable ? std::filesystem::perms::owner_all
                                                                : std::filesystem::perms::owner_read |
                                                                      std::filesystem::perms::owner_exec);
    kaptest::FolderEvents events(dir + "/out");
    // Has to stop the test: a watch that does not work would report no events, and the check for
    // none below would pass without proving anything.
    ASSERT_TRUE(events.watching());
    // Lies beside the watched folder and not in it, so writing it raises no event there and works
    // when that folder is read-only.
    hxtest::FakeTree(dir).addFile("options.txt", "-out " + dir + "/out/p\n");
    Parsed r;
    {
        hxtest::FileAccessOverrideDropped unprivileged;
        if (inOptionsFile) {
            parse({"kap", "-start", "-of", dir + "/options.txt"}, r);
        } else {
            parse({"kap", "-start", "-out", dir + "/out/p"}, r);
        }
    }
    // Given back before the checks, so that whichever of them fails, remove_all can empty the
    // folder on the next run.
    std::filesystem::permissions(dir + "/out", std::filesystem::perms::owner_all);
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_EQ(r.err, c.said);
    EXPECT_EQ(r.out, "");
    // Takes no argument and so answers from what the parser remembers, which means it has to be
    // asked before another parse is made.
    EXPECT_EQ(KAP_PARSER_Output_File_Refused(), c.status == 0 ? 0u : 1u);
    ASSERT_NE(r.options, nullptr);
    // The command word's request is set before an options file is read.
    EXPECT_EQ(r.options->request, c.status == 0 || inOptionsFile ? uint32_t{KAP_REQUEST_START} : 0u);
    // Looking at the folder afterwards could miss a file that was created and removed again, or
    // opened and left unchanged; the recorded events would show it.
    EXPECT_EQ(events.on("p.qd7"), "");
    EXPECT_EQ(std::filesystem::is_directory(dir + "/out/p.qd7"), c.earlier == Earlier::Folder);
    EXPECT_EQ(std::filesystem::exists(dir + "/out/p.qd7"), c.earlier != Earlier::None);
    if (c.earlier == Earlier::File || c.earlier == Earlier::ReadOnlyFile) {
        std::ifstream in(dir + "/out/p.qd7");
        // The content is compared too, because a trace that had been truncated would still exist.
        // Reading works for the read-only file as well, whose owner keeps read permission.
        EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()), earlier);
    }
}

// Six situations times two forms make twelve tests. An existing item decides the message before
// its folder does: a writable file in a folder that is not writable is expected to give the text
// about replacing, and the text about the folder appears only when nothing stands under the name.
INSTANTIATE_TEST_SUITE_P(
    Outputs, KapParserProbeTest,
    testing::Combine(testing::Values(ProbeCase{"New", Earlier::None, true, 0, ""},
                                     ProbeCase{"Earlier", Earlier::File, true, 0, ""},
                                     ProbeCase{"NewInAFolderNotWritable", Earlier::None, false, 41, c_noWritableFolder},
                                     ProbeCase{"EarlierInAFolderNotWritable", Earlier::File, false, 41, c_cannotReplace},
                                     ProbeCase{"EarlierNotWritable", Earlier::ReadOnlyFile, true, 41, c_cannotReplace},
                                     ProbeCase{"FolderUnderTheName", Earlier::Folder, true, 41, c_cannotReplace}),
                     testing::Bool()),
    [](const testing::TestParamInfo<std::tuple<ProbeCase, bool>>& i) {
        // The suffix keeps the two forms of a case apart, as gtest does not accept the same name
        // twice.
        return std::string(std::get<0>(i.param).name) + (std::get<1>(i.param) ? "InOptionsFile" : "");
    });

}  // namespace
