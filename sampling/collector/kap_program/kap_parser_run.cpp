// Option handlers for durations, blocking, CPU mask, output file, privilege
// mode, the application, ID lists, targets, platform type and the options
// file, and the arguments of -mark, -pl, -help, -version, --db-version and
// -pmu-types.
#include <algorithm>
#include <cstddef>
#include <cstdlib>
#include <cstring>

#include "kap_parser_state.h"
#include "kap_print.h"
#include "kap_status.h"
#include "samputil.h"
#include "sysglue.h"

namespace kap_parser {
namespace {

// Evaluates to 4294967, and 4294967 * 1000 = 4294967000 still fits in 32 bits. One second more
// would wrap the millisecond members.
constexpr uint64_t c_maxSeconds = 0xFFFFFFFFull / 1000;  // seconds that fit the 32-bit millisecond members
constexpr uint32_t c_unidentifiedPlatform = 146;
// One below the largest 32-bit value, so 4294967295 is refused as an ID although it would fit the
// uint32_t array.
constexpr uint64_t c_maxId = 4294967294ull;

// A seconds value: "0" alone is 0; otherwise leading digits, not 0.
bool seconds(const char* text, uint64_t& value) {
    // The exact text "0" has to be let through here, because the general test below refuses a
    // value of 0. That is also why "00" is rejected while "0" is accepted.
    if (std::strcmp(text, "0") == 0) {
        value = 0;
        return true;
    }
    return !dash(text) && leadingNumber(text, c_maxSeconds, value) && value != 0 && value <= c_maxSeconds;
}

// Strips blanks at both ends and returns an empty string when there is nothing else. For " 12 "
// begin is 1 and the last non-blank is 2, so two characters are kept. Once begin is found,
// find_last_not_of must succeed too.
std::string trim(const std::string& text) {
    const char* blanks = " \t\n\r";
    const size_t begin = text.find_first_not_of(blanks);
    if (begin == std::string::npos) {
        return {};
    }
    return text.substr(begin, text.find_last_not_of(blanks) - begin + 1);
}

// Shared body of -pid and -tid. On entry pos is the index of the option itself, and it moves to
// the value only after the presence and repeat checks have passed. Unlike duration or the target
// options, a second use is an error and not a warning, so two lists are not merged and neither
// silently wins.
unsigned int idList(uint32_t& pos, const Args& args, uint32_t** list, uint32_t* count, const char* name,
                    Repeated flag, const char* kind) {
    if (!args.has(pos + 1) || dash(args.at(pos + 1))) {
        line(stderr, std::string(name) + " option requires a " + kind + " ID or comma-separated list of " + kind +
                         " IDs");
        return c_badOption;
    }
    State& s = state();
    if (s.repeated[flag]) {
        line(stderr, std::string("Error: ") + name + " option specified more than once");
        return c_badOption;
    }
    // Set before the list is parsed, so the option counts as used even when parsing then fails.
    s.repeated[flag] = true;
    return parseIdList(args.at(++pos), list, count, name);
}

// Shared body of the three target options. The first value wins: a repeat is still consumed, so
// that it is not read as the next option, but it only produces a warning showing the value kept.
// field is a reference to the caller's member, which setText updates in place.
unsigned int target(uint32_t& pos, const Args& args, char*& field, Repeated flag, const char* missing,
                    const char* warning, const char* setTo, const char* logFormat) {
    if (!args.has(pos + 1)) {
        print(stderr, "%s", missing);
        return c_badOption;
    }
    const std::string value = args.at(++pos);
    State& s = state();
    if (s.repeated[flag]) {
        print(stderr, "%s", warning);
        // setTo and logFormat are used as format strings with one string argument, so a new caller
        // must pass exactly one %s in each. The warning text goes through "%s" and may hold any
        // character. A null field is printed as empty text.
        print(stderr, setTo, field != nullptr ? field : "");
    } else {
        s.repeated[flag] = true;
        // An empty first value leaves the field as it was, yet the option is already marked as
        // used, so a later non-empty value is treated as a duplicate.
        if (!value.empty() && !setText(field, value)) {
            return c_noMemory;
        }
    }
    LOGIT_A(0x11000000u, logFormat, field != nullptr ? field : "");
    return c_ok;
}

}  // namespace

// Takes whole seconds and stores milliseconds, for example "5" becomes 5000. The first value wins,
// but a repeated one must still be valid, because it is checked before the repeat test. On a bad
// value pos stays on the option.
unsigned int duration(uint32_t& pos, const Args& args, __RUN_OPTIONS& run) {
    if (!args.has(pos + 1)) {
        print(stderr, "Error: invalid duration value!\n");
        return c_badOption;
    }
    uint64_t value = 0;
    if (!seconds(args.at(pos + 1), value)) {
        print(stdout, "Error: invalid duration value!\n");
        return c_badOption;
    }
    // Moved before the repeat test so that a duplicate's value is consumed too. The handlers leave
    // pos on the last argument they used, and the loops that call them step past it.
    ++pos;
    State& s = state();
    if (s.repeated[RepDuration]) {
        print(stderr, "\nWarning: duplicate values for duration are given!");
        print(stderr, "\nThe duration is being set to %u\n", run.duration_ms / 1000);
        return c_ok;
    }
    s.repeated[RepDuration] = true;
    // The product cannot overflow, since seconds() caps the value at c_maxSeconds.
    run.duration_ms = static_cast<uint32_t>(value * 1000);
    return c_ok;
}

// Follows the same steps as duration: validate, consume, then keep the first value. The cap in
// seconds() protects the multiplication here as well.
unsigned int samplingDelay(uint32_t& pos, const Args& args, __RUN_OPTIONS& run) {
    if (!args.has(pos + 1)) {
        print(stderr, "Error: invalid delay value!\n");
        return c_badOption;
    }
    uint64_t value = 0;
    if (!seconds(args.at(pos + 1), value)) {
        print(stdout, "Error: invalid delay value!\n");
        return c_badOption;
    }
    ++pos;
    State& s = state();
    if (s.repeated[RepDelay]) {
        print(stderr, "\nWarning: sampling delay is specified twice!");
        print(stderr, "\nSampling delay is set to %u\n", run.sampling_delay_ms);
        return c_ok;
    }
    s.repeated[RepDelay] = true;
    run.sampling_delay_ms = static_cast<uint32_t>(value * 1000);
    return c_ok;
}

// A repeat only warns, because setting the flag to 0 again changes nothing.
unsigned int nonBlocking(__RUN_OPTIONS& run) {
    State& s = state();
    if (s.repeated[RepNonBlocking]) {
        print(stderr, "\nWarning: Non blocking flag is specified twice!");
    }
    s.repeated[RepNonBlocking] = true;
    run.blocking = 0;
    return c_ok;
}

// Checks the characters of the mask, not its structure or whether the CPUs exist. "0-3,8" passes,
// "0-x" fails on the letter, and "," fails for lack of a digit. An empty mask passes both tests.
unsigned int cpuMask(uint32_t& pos, const Args& args, __dlsa_sampling_params& p) {
    if (!args.has(pos + 1)) {
        print(stderr, "Error: invalid cpu-mask string!\n");
        return c_badOption;
    }
    if (dash(args.at(pos + 1))) {
        return c_badOption;
    }
    const std::string mask = removeQuotes(args.at(++pos), false);
    if (mask.find_first_not_of("0123456789,-") != std::string::npos) {
        KAP_Print_Error(0, stdout, kap::status::CpuOutOfRange);
        return c_badOption;
    }
    // Separators alone name no CPU: the run would sample nothing.
    if (!mask.empty() && mask.find_first_of("0123456789") == std::string::npos) {
        print(stderr, "Error: the CPU mask \"%s\" names no CPU.\n", mask.c_str());
        return c_badOption;
    }
    State& s = state();
    // Assigned ahead of the repeat test, so paramSTCHAR follows the latest mask while p.cpu_mask
    // keeps the first one.
    s.paramSTCHAR = mask;
    if (s.repeated[RepCpuMask]) {
        return c_ok;
    }
    s.repeated[RepCpuMask] = true;
    // With an empty mask p.cpu_mask is left untouched, but the option is already marked as used,
    // so a later mask no longer reaches it.
    if (!mask.empty() && !setText(p.cpu_mask, mask)) {
        return c_noMemory;
    }
    return c_ok;
}

unsigned int outputFile(uint32_t& pos, const Args& args, __dlsa_sampling_params& p) {
    if (!args.has(pos + 1) || dash(args.at(pos + 1))) {
        print(stderr, "Error: invalid file name!\n");
        return c_badOption;
    }
    const std::string typed = args.at(++pos);
    std::string name = removeQuotes(typed, true);
    // The extension is looked for anywhere in the text as typed, before quotes are removed. "run"
    // becomes "run.qd7", and "run.qd7" is left alone.
    if (typed.find(".qd7") == std::string::npos) {
        name += ".qd7";
    }
    // Tested after the extension is added, so those four characters count towards the limit. A
    // name of exactly KAP_PATH_MAX characters is accepted. The test also precedes the repeat
    // check, so an overlong duplicate is an error and not a warning.
    if (name.size() > KAP_PATH_MAX) {
        print(stderr, "The length of path cannot exceed %d characters\n", static_cast<int>(KAP_PATH_MAX));
        return c_badOption;
    }
    State& s = state();
    if (s.repeated[RepOutput]) {
        print(stderr, "\nWarning: duplicate values of output file are given!");
        print(stderr, "\nOutput filename is set to %s\n", p.output_file != nullptr ? p.output_file : "");
        return c_ok;
    }
    s.repeated[RepOutput] = true;
    return setText(p.output_file, name) ? c_ok : c_noMemory;
}

// Mode 1 is tracked as user mode and any other value as OS mode. The two exclude each other in
// either order, while repeating the same one is accepted silently and stores the same mode again.
unsigned int collectionMode(uint32_t mode, __dlsa_sampling_params& p) {
    State& s = state();
    const Repeated mine = mode == 1 ? RepUserMode : RepOsMode;
    const Repeated other = mode == 1 ? RepOsMode : RepUserMode;
    if (s.repeated[other]) {
        print(stderr, "\nError: user-mode and os-mode can not be specified together!\n");
        return c_badOption;
    }
    s.repeated[mine] = true;
    p.privilege_mode = mode;
    return c_ok;
}

// The warning prints the value held before the assignment below. A repeat then sets 1 again, which
// is harmless.
unsigned int startPaused(__dlsa_sampling_params& p) {
    State& s = state();
    if (s.repeated[RepStartPaused]) {
        print(stderr, "\nWarning: start paused is specified twice!");
        print(stderr, "\nStart paused is set to %u\n", p.start_paused);
    }
    s.repeated[RepStartPaused] = true;
    p.start_paused = 1;
    return c_ok;
}

// Here the last application wins, unlike the options that keep their first value. With the option
// at 3, the program at 4, "-args" at 5 and its text at 6, pos ends at 6. Without "-args" it ends
// at 4.
unsigned int application(uint32_t& pos, const Args& args, char** app, char** appArgs) {
    if (!args.has(pos + 1) || args.at(pos + 1)[0] == '\0' || dash(args.at(pos + 1))) {
        print(stderr, "Error: invalid application!\n");
        return c_badOption;
    }
    const std::string program = args.at(++pos);
    std::string programArgs;
    bool haveArgs = false;
    // Looks one argument ahead without consuming it, so an option other than "-args" stays in
    // place for the caller. "-args" must be followed by non-empty text, or the whole option fails
    // before app or appArgs is changed.
    if (args.has(pos + 1) && std::strcmp(args.at(pos + 1), "-args") == 0) {
        if (!args.has(pos + 2) || args.at(pos + 2)[0] == '\0') {
            print(stderr, "Error: Invalid arguments for the application specified!\n");
            return c_badOption;
        }
        programArgs = args.at(pos + 2);
        haveArgs = true;
        pos += 2;
    }
    State& s = state();
    // The old flag is saved before it is set, because the warning is printed only after the new
    // values are stored.
    const bool again = s.repeated[RepApplication];
    s.repeated[RepApplication] = true;
    if (app != nullptr) {
        // The old text is released here, so *app must be null or come from malloc on entry. An
        // uninitialised pointer would break this. If the copy fails, *app is left null and not
        // dangling.
        std::free(*app);
        *app = copyText(program);
        if (*app == nullptr) {
            return c_noMemory;
        }
    }
    // Replaced even when no "-args" was given: the pointer becomes null, so arguments of an
    // earlier application do not carry over to the new one.
    if (appArgs != nullptr) {
        std::free(*appArgs);
        *appArgs = haveArgs ? copyText(programArgs) : nullptr;
        if (haveArgs && *appArgs == nullptr) {
            return c_noMemory;
        }
    }
    if (again) {
        print(stderr, "\nWarning: only one application to launch can be specified!");
        print(stderr, "\nApplication to launch is \"%s\" with ", program.c_str());
        if (haveArgs) {
            print(stderr, "arguments \"%s\"\n", programArgs.c_str());
        } else {
            print(stderr, "no arguments\n");
        }
    }
    return c_ok;
}

// Turns a comma-separated list into a malloc array. Values are gathered in a vector first, and the
// caller's list and count change only once everything is valid, so a failure leaves both as they
// were. For "7, 9,7" the result is {7, 9} with a count of 2 and one duplicate warning.
unsigned int parseIdList(const std::string& text, uint32_t** list, uint32_t* count, const char* name) {
    const std::string option(name);
    if (text.empty()) {
        line(stderr, option + " option requires at least one value");
        return c_badOption;
    }
    std::vector<uint32_t> values;
    for (const std::string& raw : split(text, ',', false)) {
        const std::string item = trim(raw);
        if (item.empty()) {
            line(stderr, option + " option: empty value in list");
            return c_badOption;
        }
        // Checked on the whole item, because leadingNumber alone is about leading digits and is
        // not relied on to refuse text such as "12x".
        if (!allDigits(item)) {
            line(stderr, option + " option: non-numeric value '" + item + "'");
            return c_badOption;
        }
        // The result of leadingNumber is not tested. Starting from 0 means a conversion that
        // stores nothing is caught by the lower bound just below.
        uint64_t value = 0;
        leadingNumber(item.c_str(), c_maxId, value);
        if (value < 1 || value > c_maxId) {
            line(stderr, option + " option: invalid value '" + item + "' (must be in 1.." + std::to_string(c_maxId) + ")");
            return c_badOption;
        }
        bool duplicate = false;
        // A linear search keeps the IDs in the order given. Its cost grows with the square of the
        // list length, which matters only for very long lists.
        for (uint32_t v : values) {
            duplicate = duplicate || v == value;
        }
        if (duplicate) {
            // The cast matches %lu on platforms where uint64_t is a different type, and loses
            // nothing since the value has already been limited to 32 bits.
            print(stderr, "Warning: %s list contains duplicate value %lu, ignoring\n", name,
                  static_cast<unsigned long>(value));
            continue;
        }
        values.push_back(static_cast<uint32_t>(value));
    }
    auto* array = static_cast<uint32_t*>(std::malloc(values.size() * sizeof(uint32_t)));
    if (array == nullptr) {
        return c_noMemory;
    }
    std::memcpy(array, values.data(), values.size() * sizeof(uint32_t));
    // The previous array is freed only after the new one is filled, so running out of memory keeps
    // the old list. The pointer must be null or come from malloc.
    std::free(*list);
    *list = array;
    *count = static_cast<uint32_t>(values.size());
    return c_ok;
}

unsigned int pidList(uint32_t& pos, const Args& args, __dlsa_sampling_params& p) {
    return idList(pos, args, &p.pid_list, &p.num_pids, "-pid", RepPid, "process");
}

unsigned int tidList(uint32_t& pos, const Args& args, __dlsa_sampling_params& p) {
    return idList(pos, args, &p.tid_list, &p.num_tids, "-tid", RepTid, "thread");
}

unsigned int noBind(__dlsa_sampling_params& p) {
    State& s = state();
    if (s.repeated[RepNoBind]) {
        print(stderr, "\nWarning: nobind is specified twice!");
        print(stderr, "\nnobind is set to %u\n", p.no_bind);
    }
    s.repeated[RepNoBind] = true;
    p.no_bind = 1;
    return c_ok;
}

unsigned int verbose(__dlsa_sampling_params& p) {
    State& s = state();
    if (s.repeated[RepVerbose]) {
        print(stderr, "\nWarning: verbose is specified twice!");
        print(stderr, "\nVerbose is set to %u\n", p.verbose);
    }
    s.repeated[RepVerbose] = true;
    p.verbose = 1;
    return c_ok;
}

// Only records the file name; readOptionsFile opens it later through state().optionsFileName. The
// first name is kept, while paramSTCHAR takes the latest one.
unsigned int optionsFromFile(uint32_t& pos, const Args& args) {
    if (!args.has(pos + 1)) {
        print(stderr, "Error: invalid file name!\n");
        return c_badOption;
    }
    if (args.at(pos + 1)[0] == '\0' || dash(args.at(pos + 1))) {
        print(stdout, "Error: invalid file name!\n");
        return c_badOption;
    }
    State& s = state();
    s.paramSTCHAR = args.at(++pos);
    if (s.optionsFromFile) {
        print(stderr, "\nWarning: only one options-from-file can be specified!");
        print(stderr, "\nOptions are being read from \"%s\"\n", s.optionsFileName.c_str());
        return c_ok;
    }
    s.optionsFromFile = true;
    s.optionsFileName = args.at(pos);
    return c_ok;
}

unsigned int continuousProfiling(__dlsa_sampling_params& p) {
    State& s = state();
    if (s.repeated[RepContinuous]) {
        print(stderr, "\nWarning: -cp or -continuous-profiling flag is specified more than once!");
    }
    s.repeated[RepContinuous] = true;
    p.continuous_profiling = 1;
    return c_ok;
}

unsigned int targetIp(uint32_t& pos, const Args& args, __dlsa_sampling_params& p) {
    return target(pos, args, p.target_ip, RepTargetIp, "Error: invalid IP address string!\n",
                  "\nWarning: duplicate values of target IP are given!", "\nTarget IP is set to %s\n", "target_ip %s\n");
}

unsigned int targetPort(uint32_t& pos, const Args& args, __dlsa_sampling_params& p) {
    return target(pos, args, p.target_port, RepTargetPort, "Error: invalid target port string!\n",
                  "\nWarning: duplicate values of target port are given!", "\nTarget port is set to %s\n",
                  "target_port %s\n");
}

unsigned int targetOsid(uint32_t& pos, const Args& args, __dlsa_sampling_params& p) {
    return target(pos, args, p.target_osid, RepTargetOsid, "Error: invalid target osid string!\n",
                  "\nWarning: duplicate values of target osid are given!", "\nTarget OSID is set to %s\n",
                  "target_osid %s\n");
}

unsigned int platformType(uint32_t& pos, const Args& args, __dlsa_sampling_params& p) {
    if (!args.has(pos + 1)) {
        print(stderr, "Error: Invalid Platform Type value!\n");
        return c_badOption;
    }
    const char* text = args.at(pos + 1);
    uint64_t value = 0;
    // "0" is accepted by exact comparison and leaves value at its initial 0. Other texts must give
    // a non-zero number that fits 32 bits, so "00" is refused.
    if (std::strcmp(text, "0") != 0 &&
        (dash(text) || !leadingNumber(text, 0xFFFFFFFFu, value) || value == 0 || value > 0xFFFFFFFFu)) {
        print(stderr, "Error: Invalid Platform Type value!\n");
        return c_badOption;
    }
    ++pos;
    if (p.platform_type == c_unidentifiedPlatform) {
        LOGIT_A(0x81000000u, "Error: Invalid Platform Type!\n");
        print(stderr, "Error: Invalid Platform Type!\n");
        return c_badOption;
    }
    p.platform_type = static_cast<uint32_t>(value);
    return c_ok;
}

// Splits option text into tokens. The text -d 5 "a b" gives three: -d, then 5, then "a b with its
// opening quote kept and its closing quote dropped.
unsigned int tokenizeOptions(const std::string& text, std::vector<std::string>& tokens) {
    auto quote = [](char c) { return c == '\'' || c == '"'; };
    // Whatever falls outside this range separates tokens: blanks, line ends, NUL and bytes above
    // 0x7D. This holds whether char is signed or not, since negative values fail the lower bound.
    auto tokenChar = [](char c) { return c >= 0x21 && c <= 0x7D; };
    size_t quotes = 0;
    for (char c : text) {
        quotes += quote(c) ? 1 : 0;
    }
    // Single and double quotes are counted together, so one of each passes, while a lone
    // apostrophe inside a word makes the whole text fail. At this point tokens has not been
    // cleared and keeps its earlier content.
    if (quotes % 2 != 0) {
        print(stderr, "Error: Quotes are mismatched! Please examine collection options and try again!\n");
        return c_badCommand;
    }
    tokens.clear();
    size_t i = 0;
    while (i < text.size()) {
        if (!tokenChar(text[i])) {
            ++i;
            continue;
        }
        // Tested when a further token starts, so exactly c_maxFileTokens tokens are accepted, and
        // trailing blanks after the last one do no harm. The tokens gathered so far stay in the
        // vector on failure.
        if (tokens.size() == c_maxFileTokens) {
            print(stderr, "Error: the options file holds more than %zu options!\n", c_maxFileTokens);
            return c_badOption;
        }
        if (quote(text[i])) {
            size_t end = i + 1;
            // Either kind of quote ends the token, whichever kind opened it. The bound on end is
            // needed because an even count does not guarantee a closing quote here: in a" "b the
            // first quote belongs to the word before it.
            while (end < text.size() && !quote(text[end])) {
                ++end;
            }
            // A NUL ends the token's text as it ends an unquoted token: the
            // option reads no further, so neither do the command line and the
            // relaunch line built from the tokens. The rest up to the closing
            // quote is dropped.
            const auto first = text.begin() + static_cast<std::ptrdiff_t>(i);
            tokens.emplace_back(first, std::find(first, text.begin() + static_cast<std::ptrdiff_t>(end), '\0'));
            // Steps over the closing quote. If the text ended without one, i becomes text.size() +
            // 1, and the loop still stops because it tests for less than.
            i = end + 1;
            continue;
        }
        size_t end = i;
        // Inside an unquoted token a quote is an ordinary character, so blanks after it still
        // split the text.
        while (end < text.size() && tokenChar(text[end])) {
            ++end;
        }
        tokens.push_back(text.substr(i, end - i));
        i = end;
    }
    return c_ok;
}

// Reads the file named by optionsFromFile and tokenizes it. The handle is closed on every path
// after a successful open, so a new early return must close it too.
unsigned int readOptionsFile(std::vector<std::string>& tokens) {
    const std::string& name = state().optionsFileName;
    GKW_HANDLE file = GKW_File_Open(name.c_str(), GKW_FILE_READ);
    if (file == GKW_INVALID_HANDLE) {
        print(stderr, "Error: could not open file \"%s\"\n", name.c_str());
        return c_badOption;
    }
    std::string text;
    char byte;
    unsigned int got = 0;
    unsigned int readStatus = 0;
    // End of file shows up as status 0 with no byte read, a failure as a non-zero status. Both end
    // the loop, and the test after it tells them apart.
    while ((readStatus = GKW_File_Read(file, &byte, 1, &got)) == 0 && got == 1) {
        // Compared before the byte is appended: a file of exactly c_maxOptionsFileBytes is
        // accepted, and the next byte makes it too large.
        if (text.size() == c_maxOptionsFileBytes) {
            GKW_File_Close(file, 0);
            print(stderr, "Error: the options file \"%s\" is too large!\n", name.c_str());
            return c_badOption;
        }
        text += byte;
    }
    if (readStatus != 0) {
        GKW_File_Close(file, 0);
        // Uses the saved read status, so the close just before cannot change the reason reported.
        print(stderr, "Error: could not read file \"%s\": %s\n", name.c_str(),
              std::strerror(static_cast<int>(readStatus)));
        return c_badOption;
    }
    const unsigned int rc = tokenizeOptions(text, tokens);
    // A failed close is reported but does not alter the result, because the text has already been
    // read and tokenized.
    if (GKW_File_Close(file, 0) != 0) {
        print(stderr, "Error: could not close file \"%s\"\n", name.c_str());
    }
    return rc;
}

// Index 2 is the argument after the option. Without it the default name is stored, so on success
// the marker has a name from one source or the other.
unsigned int markerInfo(const Args& args, __OPTIONS& options) {
    const std::string name = args.has(2) ? args.at(2) : "Default_Marker";
    return setText(options.params.marker_name, name) ? c_ok : c_noMemory;
}

// Takes no arguments of its own: a count of 2 passes and 3 fails.
unsigned int platformList(const Args& args) { return args.count > 2 ? c_badOption : c_ok; }

// A missing or empty argument is fine and sets nothing. One exact spelling selects the modifier
// list, and any other text is stored as the topic without being checked here.
unsigned int helpDetail(const Args& args, __dlsa_sampling_params& p) {
    if (!args.has(2) || args.at(2)[0] == '\0') {
        return c_ok;
    }
    if (std::strcmp(args.at(2), "-list-event-modifiers") == 0) {
        p.list_event_modifiers = 1;
        return c_ok;
    }
    return setText(p.help_topic, args.at(2)) ? c_ok : c_noMemory;
}

// Scans from index 2 and lets the target handlers move pos onto their values. Option names are
// compared in lower case, and words without a leading dash are skipped.
unsigned int versionArguments(const Args& args, __dlsa_sampling_params& p) {
    unsigned int status = c_ok;
    for (uint32_t pos = 2; pos < args.count; ++pos) {
        if (!dash(args.at(pos))) {
            continue;
        }
        const std::string option = lower(args.at(pos));
        if (option == "-target-ip") {
            status = targetIp(pos, args, p);
        } else if (option == "-target-port") {
            status = targetPort(pos, args, p);
        } else if (option == "-target-osid") {
            status = targetOsid(pos, args, p);
        } else if (option == "-display-features") {
            p.display_features = 1;
        } else {
            line(stderr, "Error: incorrect option\n");
            return c_badOption;
        }
    }
    return status;
}

// Built like versionArguments, with its own set of options. The error shows the argument as typed,
// not the lowered copy used for comparing.
unsigned int dbVersionArguments(const Args& args, __dlsa_sampling_params& p) {
    unsigned int status = c_ok;
    for (uint32_t pos = 2; pos < args.count; ++pos) {
        if (!dash(args.at(pos))) {
            continue;
        }
        const std::string option = lower(args.at(pos));
        if (option == "-platform-type") {
            status = platformType(pos, args, p);
        } else if (option == "-experimental") {
            p.experimental = 1;
        } else {
            line(stderr, std::string("Error: ") + args.at(pos) + " option cannot be used with --db-version option.\n");
            return c_badOption;
        }
    }
    return status;
}

// Handles an optional word list at index 2, then options that must all be known. "units
// -platform-type 5" sets the units flag and type 5, while "available -platform-type 5" is refused.
// With no further argument it succeeds and sets nothing.
unsigned int pmuTypes(const Args& args, __dlsa_sampling_params& p) {
    if (args.count <= 2) {
        return c_ok;
    }
    unsigned int status = c_ok;
    uint32_t pos = 2;
    if (!dash(args.at(2))) {
        for (const std::string& word : split(args.at(2), ',', true)) {
            if (word == "available") {
                p.pmu_types_available = 1;
            } else if (word == "units") {
                p.pmu_types_units = 1;
            } else {
                print(stderr, "Error: Invalid argument '%s' after -pmu-types.\n", word.c_str());
                // The loop goes on after a bad word so that the remaining ones are reported in the
                // same run. The status is tested once the list is done.
                status = c_badOption;
            }
        }
        if (status != c_ok) {
            return status;
        }
        pos = 3;
    }
    for (; pos < args.count; ++pos) {
        const std::string option = lower(args.at(pos));
        if (option == "-platform-type") {
            if (p.pmu_types_available) {
                print(stderr, "Error: Invalid option after -pmu-types with 'available' argument.\n");
                return c_badOption;
            }
            // -platform-type and --driverless exclude each other. Each branch tests what the other
            // one stored, so the conflict is found in either order.
            if (p.driverless) {
                print(stderr, "Error: Invalid option after --driverless.\n");
                return c_badOption;
            }
            if ((status = platformType(pos, args, p)) != c_ok) {
                return status;
            }
        } else if (option == "--driverless") {
            // A stored type of 0 counts as not given, so "-platform-type 0" does not block
            // --driverless.
            if (p.platform_type != 0) {
                print(stderr, "Error: Invalid option after -platform-type.\n");
                return c_badOption;
            }
            p.driverless = 1;
        } else {
            print(stderr, "Error: Invalid option after -pmu-types.\n");
            return c_badOption;
        }
    }
    return status;
}

}  // namespace kap_parser

// Checks names only and stores nothing. It differs from dbVersionArguments in being case-sensitive
// and in refusing plain words: in "-platform-type 3 extra" the 3 is skipped and "extra" is an
// error. A null vector gives success, and a null element ends the scan.
extern "C" unsigned int COMMON_PARSER_DB_Version(unsigned int count, char** vector) {
    for (unsigned int i = 1; i < count && vector != nullptr; ++i) {
        const char* element = vector[i];
        if (element == nullptr) {
            break;
        }
        if (std::strcmp(element, "-platform-type") == 0) {
            // Skips the value without looking at it. If the option comes last, i simply passes
            // count and the loop ends.
            ++i;
        } else if (std::strcmp(element, "-experimental") != 0 && std::strcmp(element, "--db-version") != 0) {
            kap_parser::print(stderr, "Error: %s option cannot be used with --db-version option.\n", element);
            return kap_parser::c_badOption;
        }
    }
    return kap_parser::c_ok;
}
