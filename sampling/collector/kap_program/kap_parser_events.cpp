// Option handlers for events, multiplexing, PEBS, LBR, processor trace,
// P-state, atypes, the sample-after multiplier and perf-script output, and
// the arguments of the -event-list and -atypelist commands.
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "kap_parser_state.h"
#include "samputil.h"

namespace kap_parser {
namespace {

// Turns command-line text into fields of the sampling parameters p. A handler that takes pos looks
// at the argument after it, moves pos over what it consumes, stores the result in p and returns
// c_ok, c_badOption or c_noMemory. Lists are built completely before they replace the old ones, so
// a failure midway leaves the earlier list in place, but plain fields set before an error keep
// their new values. Repeats are noticed through the shared flags in state() or through a field
// already filled in p, and each handler decides whether a repeat replaces, is ignored or is
// refused.
constexpr uint32_t c_defaultTimeSlice = 50;
constexpr uint32_t c_defaultMultiPebs = 10;
constexpr uint32_t c_maxMultiPebs = 18;
// The group count ends up in an 8-bit field, so 255 is the largest count that fits; 256 would be
// stored as 0.
constexpr size_t c_maxApcGroups = 255;

// Drops whitespace anywhere in the item, not only at its ends, so "a b" becomes "ab".
std::string withoutSpace(const std::string& item) {
    std::string out;
    for (char c : item) {
        // The cast is needed because isspace is undefined for negative values, which a plain char
        // can hold for non-ASCII bytes.
        if (!std::isspace(static_cast<unsigned char>(c))) {
            out += c;
        }
    }
    return out;
}

// Splits "key=value"; false unless both parts are non-empty.
bool keyValue(const std::string& item, std::string& key, std::string& value) {
    // Only the first '=' separates, so "trigger=a=b" gives the key "trigger" and the value "a=b".
    // Nothing is trimmed or lowercased, and callers compare keys exactly.
    const size_t eq = item.find('=');
    if (eq == std::string::npos || eq == 0 || eq + 1 == item.size()) {
        return false;
    }
    key = item.substr(0, eq);
    value = item.substr(eq + 1);
    return true;
}

// A list of owned texts from the non-empty cleaned comma items of text.
unsigned int textArray(const std::string& text, char**& array, uint32_t& count, size_t limit, bool& tooMany) {
    std::vector<std::string> items;
    for (const std::string& item : split(text, ',', true)) {
        const std::string cleaned = removeQuotes(item, false);
        // Tested after the quotes are removed, so an item that held nothing but quotes does not
        // become an empty entry or count towards the limit.
        if (!cleaned.empty()) {
            items.push_back(cleaned);
        }
    }
    tooMany = items.size() > limit;
    if (tooMany) {
        return c_badOption;
    }
    // The extra slot keeps the request above zero bytes when there are no items, since calloc(0)
    // may return null and would look like lack of memory. It also leaves a null pointer after the
    // last text.
    auto** fresh = static_cast<char**>(std::calloc(items.size() + 1, sizeof(char*)));
    if (fresh == nullptr) {
        return c_noMemory;
    }
    for (size_t i = 0; i < items.size(); ++i) {
        if ((fresh[i] = copyText(items[i])) == nullptr) {
            // Exactly i texts have been copied at this point, so i is the count to release; slot i
            // holds null.
            freeTextArray(fresh, static_cast<uint32_t>(i));
            return c_noMemory;
        }
    }
    // The old list is released only now, when no later step can fail.
    freeTextArray(array, count);
    array = fresh;
    count = static_cast<uint32_t>(items.size());
    return c_ok;
}

// Takes the pointer by reference and nulls it, so a second call does nothing. The trigger text has
// to go first, because it is reachable only through the struct.
void freeEmConfig(KAP_EM_CONFIG*& config) {
    if (config != nullptr) {
        freeText(config->trigger);
        std::free(config);
        config = nullptr;
    }
}

// A tfactor is the decimal value of its leading digits (0 when there are
// none), below 16; a larger one is refused on standard output.
bool tfactorValue(const std::string& value, uint64_t& n) {
    // The return value is ignored because text without digits is accepted as 0, which leaves the
    // test on n to decide. "15ms" gives 15, while "16" is refused. The message is printed here, so
    // callers only pass the failure on.
    leadingNumber(value.c_str(), 15, n);
    if (n >= 16) {
        line(stdout, "Error: invalid tfactor value!");
        return false;
    }
    return true;
}

}  // namespace

// Accepts an event list, optionally preceded by -dc or -data-config with its own value. A repeated
// call replaces the earlier events instead of adding to them.
unsigned int eventConfig(uint32_t& pos, const Args& args, __dlsa_sampling_params& p) {
    if (!args.has(pos + 1)) {
        print(stderr, "Error: events no more arguments!\n");
        return c_badOption;
    }
    // The lowercase copy serves only to recognise the switch; event names are taken from the
    // original argument and keep their case.
    const std::string next = lower(args.at(pos + 1));
    if (next == "-dc" || next == "-data-config") {
        ++pos;
        if (!args.has(pos + 1) || dash(args.at(pos + 1))) {
            print(stdout, "Error: No data collection option specified. \n");
            return c_badOption;
        }
        // pos now stands on the data collection value, so the checks and takeList below look at
        // the argument after it.
        ++pos;
        // The value is only validated and nothing from it is stored. Each item must be exactly
        // "power-states", without case folding or trimming.
        for (const std::string& item : split(args.at(pos), ',', false)) {
            if (item != "power-states") {
                line(stdout, "Error: invalid data collection option: " + item);
                return c_badOption;
            }
        }
        // Data collection may be given alone. In that case the events already in p stay as they
        // are.
        if (!args.has(pos + 1) || dash(args.at(pos + 1))) {
            return c_ok;
        }
    } else if (dash(args.at(pos + 1))) {
        print(stdout, "Error: invalid event configuration!\n");
        return c_badOption;
    }
    const std::string joined = takeList(pos, args, false);
    std::vector<std::string> names;
    for (const std::string& item : split(joined, ',', true)) {
        // Whitespace goes first, so spaces inside quotes disappear as well.
        const std::string name = removeQuotes(withoutSpace(item), false);
        if (!name.empty()) {  // an item with no name left is skipped
            names.push_back(name);
        }
    }
    // calloc zeroes the entries, including one spare at the end. freeEventList receives no count,
    // so the unfilled entries with their null names must stay zeroed, both after a complete list
    // and when a copy fails partway.
    auto* events = static_cast<KAP_EVENT_ENTRY*>(std::calloc(names.size() + 1, sizeof(KAP_EVENT_ENTRY)));
    if (events == nullptr) {
        return c_noMemory;
    }
    for (size_t i = 0; i < names.size(); ++i) {
        if ((events[i].name = copyText(names[i])) == nullptr) {
            freeEventList(events);
            return c_noMemory;
        }
    }
    freeEventList(p.events);
    p.events = events;
    p.num_events = static_cast<uint32_t>(names.size());
    p.num_requested_events = p.num_events;
    return c_ok;
}

// Builds a configuration from key=value items. dts excludes both trigger and factor, in either
// order, while trigger and factor may be combined. Within one list the first value of a key wins:
// "dts=100,dts=200" warns and keeps 100.
unsigned int eventMultiplexing(uint32_t& pos, const Args& args, __dlsa_sampling_params& p) {
    // A configuration already stored in p is kept, and the warning reports its time slice.
    if (p.em_config != nullptr) {
        print(stderr, "\nWarning: event multiplexing is specified twice!");
        print(stderr, "\nDefault time slice is set to %u\n", p.em_config->time_slice);
        return c_ok;
    }
    auto* config = static_cast<KAP_EM_CONFIG*>(std::calloc(1, sizeof(KAP_EM_CONFIG)));
    if (config == nullptr) {
        print(stderr, "Unable to allocate memory --- kap_parser_Allocate_EMconfig.\n");
        return c_noMemory;
    }
    *config = KAP_EM_CONFIG{1, 1, 2, 0, c_defaultTimeSlice, 0, nullptr};
    // Set before the items are read, so it stays 1 even when the list is refused.
    p.event_multiplexing = 1;
    bool dts = false;
    bool factor = false;
    bool tfactor = false;
    // Captures config by reference, so the configuration is released and nulled before the error
    // is returned. Paths that print differently or return c_noMemory free it themselves.
    auto fail = [&](const std::string& message) {
        line(stdout, message);
        freeEmConfig(config);
        return c_badOption;
    };
    for (const std::string& item : split(takeList(pos, args, true), ',', true)) {
        std::string key, value;
        if (!keyValue(item, key, value)) {
            return fail("Error: invalid event multiplexing configuration: " + item);
        }
        if (key == "dts") {
            if (factor) {
                return fail("Error: event multiplexing factor and dts are not compatible!");
            }
            if (config->trigger != nullptr) {
                return fail("Error: event multiplexing trigger and dts are not compatible!");
            }
            if (dts) {
                line(stdout, "Warning: event multiplexing dts is specified twice!");
                line(stdout, "Default time slice is set to " + std::to_string(config->time_slice));
                continue;
            }
            uint64_t n = 0;
            // The whole value must be digits and lie between 1 and 4294967295, so "50ms" is
            // refused here, although factor below reads its leading digits.
            if (!allDigits(value) || !leadingNumber(value.c_str(), 0xFFFFFFFFu, n) || n < 1 || n > 0xFFFFFFFFu) {
                return fail("Error: invalid number in event multiplexing dts configuration: " + item);
            }
            config->time_slice = static_cast<uint32_t>(n);
            dts = true;
        } else if (key == "trigger") {
            if (dts) {
                return fail("Error: event multiplexing trigger and dts are not compatible!");
            }
            if (config->trigger != nullptr) {
                line(stdout, "Warning: event multiplexing trigger is specified twice!");
                line(stdout, std::string("Trigger is set to ") + config->trigger);
                continue;
            }
            if (!setText(config->trigger, value)) {
                freeEmConfig(config);
                return c_noMemory;
            }
        } else if (key == "factor") {
            if (dts) {
                return fail("Error: event multiplexing factor and dts are not compatible!");
            }
            if (factor) {
                line(stdout, "Warning: event multiplexing factor is specified twice!");
                line(stdout, "factor is set to " + std::to_string(config->time_slice));
                continue;
            }
            // factor is stored in time_slice, the same field dts uses, which is why the two cannot
            // be combined and why the repeat warning prints time_slice. Only the leading digits
            // count: "20x" gives 20, while "x20" gives 0 and is refused.
            uint64_t n = 0;
            leadingNumber(value.c_str(), 0xFFFFFFFFu, n);
            if (n == 0 || n > 0xFFFFFFFFu) {
                print(stdout, "Error: invalid em trigger factor!\n");
                freeEmConfig(config);
                return c_badOption;
            }
            config->time_slice = static_cast<uint32_t>(n);
            factor = true;
        } else if (key == "tfactor") {
            if (tfactor) {
                line(stdout, "Warning: time-based tfactor is specified multiple times!");
                line(stdout, "tfactor is set to " + std::to_string(p.tfactor));
                continue;
            }
            uint64_t n = 0;
            if (!tfactorValue(value, n)) {
                freeEmConfig(config);
                return c_badOption;
            }
            // Written straight into p and not into config, so it remains even if a later item
            // fails.
            p.tfactor = static_cast<uint32_t>(n);
            tfactor = true;
        } else {
            return fail("Error: invalid event multiplexing configuration: " + item);
        }
    }
    // Ownership passes to p only after the whole list has been accepted; until then each error
    // path has to free config.
    p.em_config = config;
    return c_ok;
}

// Items are applied as they are read. A repeated key overwrites the earlier value, and values
// stored before a bad item remain.
unsigned int uncoreMultiplexing(uint32_t& pos, const Args& args, __dlsa_sampling_params& p) {
    for (const std::string& item : split(takeList(pos, args, true), ',', true)) {
        std::string key, value;
        if (!keyValue(item, key, value)) {
            line(stdout, "Error: invalid uncore multiplexing configuration: " + item);
            return c_badOption;
        }
        uint64_t n = 0;
        // Values above 65535 do not fit the 16-bit fields and are refused:
        // cut to 16 bits they would pass the checks below as other values
        // (65536 a 0-ms timer, 65545 a factor of 9).
        const bool number = allDigits(value) && leadingNumber(value.c_str(), 0xFFFFu, n) && n <= 0xFFFFu;
        if (key == "timer") {
            if (!number) {
                line(stdout, "Error: invalid number for uncore read timer: " + item);
                return c_badOption;
            }
            if (n < 1) {
                line(stdout, "Error: uncore read timer interval cannot be less than 1 ms: " + item);
                return c_badOption;
            }
            p.uncore_read_timer_ms = static_cast<uint16_t>(n);
        } else if (key == "factor") {
            if (!number || n == 0) {
                line(stdout, "Error: invalid number for uncore multiplexing factor: " + item);
                return c_badOption;
            }
            // 0 was already refused as an invalid number, so this catches 1 to 9; 10 is the
            // smallest factor accepted.
            if (n < 10) {
                line(stdout, "Error: uncore multiplexing factor cannot be less than 10: " + item);
                return c_badOption;
            }
            p.uncore_multiplexing_factor = static_cast<uint16_t>(n);
        } else {
            line(stdout, "Error: invalid uncore multiplexing configuration: " + item);
            return c_badOption;
        }
    }
    return c_ok;
}

unsigned int multiRun(__dlsa_sampling_params& p) {
    if (p.multi_run == 1) {
        line(stderr, "Warning: -mr has been specified more than once!");
    }
    p.multi_run = 1;
    return c_ok;
}

unsigned int experimentalOptions(uint32_t& pos, const Args& args, __dlsa_sampling_params& p) {
    if (!args.has(pos + 1)) {
        print(stderr, "Error: invalid experimental options!\n");
        return c_badOption;
    }
    const char* text = args.at(pos + 1);
    // The literal "0" is let through before dash is consulted, so zero can be given whatever dash
    // makes of it.
    if (std::strcmp(text, "0") != 0 && dash(text)) {
        print(stdout, "Error: invalid experimental options!\n");
        return c_badOption;
    }
    char* end = nullptr;
    // strtoull does not clear errno on success, so an ERANGE left by an earlier call would
    // otherwise be taken for an overflow here.
    errno = 0;
    // Base 0 follows the C prefixes: "16" and "0x10" both give 16, while "010" is octal and gives
    // 8.
    const unsigned long long value = std::strtoull(text, &end, 0);
    if (errno == ERANGE || value > 0xFFFFFFFFull) {
        print(stdout, "Error: invalid experimental options!\n");
        return c_badOption;
    }
    ++pos;
    p.experimental_options = static_cast<uint32_t>(value);
    // Compares the whole value and does not test a bit: 16 sets the flag, 17 does not. Other
    // values leave the flag unchanged, so it is not cleared by a later option.
    if (value == 16) {
        p.full_pebs_capture = 1;
    }
    return c_ok;
}

// Turns counting on and accepts tfactor as the only key; without items just the flag is set. It
// writes the same p.tfactor as eventMultiplexing, so whichever option is handled last decides the
// value.
unsigned int eventBasedCounting(uint32_t& pos, const Args& args, __dlsa_sampling_params& p) {
    p.event_based_counting = 1;
    bool seen = false;
    for (const std::string& item : split(takeList(pos, args, true), ',', true)) {
        std::string key, value;
        if (!keyValue(item, key, value) || key != "tfactor") {
            line(stdout, "Error: invalid time-based counting configuration: " + item);
            return c_badOption;
        }
        // seen is local, so only a repeat within one list is ignored. A second use of the option
        // sets tfactor again.
        if (seen) {
            line(stdout, "Warning: time-based tfactor is specified multiple times!");
            line(stdout, "tfactor is set to " + std::to_string(p.tfactor));
            continue;
        }
        uint64_t n = 0;
        if (!tfactorValue(value, n)) {
            return c_badOption;
        }
        p.tfactor = static_cast<uint32_t>(n);
        seen = true;
    }
    return c_ok;
}

unsigned int adaptivePebs(uint32_t& pos, const Args& args, __dlsa_sampling_params& p) {
    // The group list is optional. Without one, earlier groups and the repeat flag are left alone.
    if (!args.has(pos + 1) || dash(args.at(pos + 1))) {
        return c_ok;
    }
    State& s = state();
    if (s.repeated[RepApcGroups]) {
        print(stderr, "\nWarning: apc option is specified more than once!");
    }
    s.repeated[RepApcGroups] = true;
    // textArray needs a 32-bit count, so the 8-bit field is copied out here and written back only
    // on success. The limit passed below keeps the narrowing cast lossless.
    uint32_t count = p.num_adaptive_pebs_groups;
    bool tooMany = false;
    const unsigned int rc = textArray(takeList(pos, args, false), p.adaptive_pebs_groups, count, c_maxApcGroups, tooMany);
    if (tooMany) {
        print(stderr, "Error: at most 255 adaptive PEBS groups can be given!\n");
    }
    if (rc != c_ok) {
        return rc;
    }
    p.num_adaptive_pebs_groups = static_cast<uint8_t>(count);
    // Recomputed from the new list, since a repeat replaces the groups and the old flag might no
    // longer apply. One group containing "lbr" in lower case, anywhere in its text, is enough.
    p.adaptive_pebs_lbr = 0;
    for (uint32_t i = 0; i < count; ++i) {
        if (std::strstr(p.adaptive_pebs_groups[i], "lbr") != nullptr) {
            p.adaptive_pebs_lbr = 1;
        }
    }
    return c_ok;
}

unsigned int multiPebs(uint32_t& pos, const Args& args, __dlsa_sampling_params& p) {
    // Stored first, so the default of 10 applies when the value is "0" and also on the error
    // returns below.
    p.multipebs_records = c_defaultMultiPebs;
    if (!args.has(pos + 1)) {
        print(stderr, "Warning: set pebs record num to DEFAULT_MULTIPEBS_RECORDS!\n");
        return c_badOption;
    }
    const char* text = args.at(pos + 1);
    if (std::strcmp(text, "0") == 0) {
        ++pos;
        return c_ok;
    }
    uint64_t n = 0;
    if (dash(text) || !leadingNumber(text, 0xFFFFFFFFu, n) || n == 0) {
        LOGIT_A(0x81000000u, "Error: invalid pebs record num!\n");
        return c_badOption;
    }
    ++pos;
    // Larger requests are lowered to the maximum without a message: 25 becomes 18, and 12 stays
    // 12.
    p.multipebs_records = n > c_maxMultiPebs ? c_maxMultiPebs : static_cast<uint32_t>(n);
    return c_ok;
}

// Parses "name" or "name:mode", where "usr" gives capture mode 1, "os" gives 2 and no mode gives
// 0. The first use wins; later ones only warn.
unsigned int lbr(uint32_t& pos, const Args& args, __dlsa_sampling_params& p) {
    if (!args.has(pos + 1) || dash(args.at(pos + 1))) {
        print(stderr, "Error: Invalid lbr collector name!\n");
        return c_badOption;
    }
    // pos advances before the repeat check, so an ignored value is still consumed and not read as
    // the next argument.
    const std::string text = removeQuotes(args.at(++pos), false);
    State& s = state();
    if (s.repeated[RepLbr]) {
        print(stderr, "\nWarning: duplicate values for lbr capture modes are given!");
        print(stderr, "\nLBR capture mode is set to %s\n", p.lbr_collector != nullptr ? p.lbr_collector : "");
        return c_ok;
    }
    // Set even when the text turns out to be empty or invalid, so such a first use also causes
    // later ones to be ignored.
    s.repeated[RepLbr] = true;
    if (text.empty()) {
        return c_ok;
    }
    const std::vector<std::string> parts = split(text, ':', true);
    if (parts.empty()) {
        // Only separators: no collector is named.
        print(stderr, "Error: Invalid lbr collector name: %s\n", text.c_str());
        return c_badOption;
    }
    if (!setText(p.lbr_collector, parts[0])) {
        return c_noMemory;
    }
    p.lbr_capture_mode = 0;
    if (parts.size() > 1) {
        if (parts[1] == "usr") {
            p.lbr_capture_mode = 1;
        } else if (parts[1] == "os") {
            p.lbr_capture_mode = 2;
        } else {
            // An unknown mode is not an error: the collector is kept, the mode stays 0 and the
            // option succeeds.
            print(stderr, "\nInvalid LBR Capture mode. Collecting all branches\n");
        }
    }
    return c_ok;
}

// Works like lbr: the value is consumed even on a repeat, and the first filter is kept. The text
// is stored whole, without being split or checked.
unsigned int lbrFilter(uint32_t& pos, const Args& args, __dlsa_sampling_params& p) {
    if (!args.has(pos + 1) || dash(args.at(pos + 1))) {
        print(stderr, "Error: Invalid lbr filter name!\n");
        return c_badOption;
    }
    const std::string text = removeQuotes(args.at(++pos), false);
    State& s = state();
    if (s.repeated[RepLbrFilter]) {
        print(stderr, "\nWarning: duplicate values for lbr filters are given!");
        print(stderr, "\nLBR filter is set to %s\n", p.lbr_filter != nullptr ? p.lbr_filter : "");
        return c_ok;
    }
    s.repeated[RepLbrFilter] = true;
    if (!text.empty() && !setText(p.lbr_filter, text)) {
        return c_noMemory;
    }
    return c_ok;
}

unsigned int iptConfig(uint32_t& pos, const Args& args, __dlsa_sampling_params& p) {
    if (!args.has(pos + 1) || dash(args.at(pos + 1))) {
        print(stderr, "Error: Invalid IPT collector name!\n");
        LOGIT_A(0x81000000u, "Error: Invalid IPT collector name!\n");
        return c_badOption;
    }
    State& s = state();
    // A repeat is an error here, unlike in lbr. The flag is needed besides the pointer because an
    // empty first value leaves ipt_config null yet still counts as a use.
    if (s.repeated[RepIpt] || p.ipt_config != nullptr) {
        print(stderr, "Error: Multiple ipt configugrations are requested!\n");
        LOGIT_A(0x81000000u, "Error: Multiple ipt configugrations are requested!\n");
        return c_badOption;
    }
    s.repeated[RepIpt] = true;
    const std::string text = removeQuotes(args.at(++pos), false);
    if (!text.empty() && !setText(p.ipt_config, text)) {
        return c_noMemory;
    }
    LOGIT_A(0x11000000u, "kap_parser_IPT: %s", text.c_str());
    return c_ok;
}

// The flag takes an optional "trigger=value" argument. A repeat without a trigger keeps the
// earlier one, and a repeat with a trigger replaces it.
unsigned int pState(uint32_t& pos, const Args& args, __dlsa_sampling_params& p) {
    State& s = state();
    if (s.repeated[RepPState]) {
        print(stderr, "\nWarning: p-state flag is specified more than once!");
    }
    s.repeated[RepPState] = true;
    p.p_state = 1;
    // An argument without '=' is not meant for this option, so pos stays put and the argument is
    // left for the caller.
    if (!args.has(pos + 1) || std::strchr(args.at(pos + 1), '=') == nullptr) {
        return c_ok;
    }
    const std::string text = args.at(pos + 1);
    const size_t eq = text.find('=');
    // An argument with '=' must have the key "trigger" and a non-empty value; "trigger=" is
    // refused. p_state is already 1 by then and stays so.
    if (text.substr(0, eq) != "trigger" || eq + 1 == text.size()) {
        return c_badOption;
    }
    ++pos;
    return setText(p.p_state_trigger, removeQuotes(text.substr(eq + 1), false)) ? c_ok : c_noMemory;
}

// Replaces the current groups rather than appending to them. The limit equals the largest value of
// the 32-bit count, and tooMany is not reported separately. Text without items gives a count of 0
// with a non-null array.
unsigned int addAtypes(const std::string& text, __dlsa_sampling_params& p) {
    bool tooMany = false;
    return textArray(text, p.atype_groups, p.num_atype_groups, 0xFFFFFFFFu, tooMany);
}

unsigned int atype(uint32_t& pos, const Args& args, __dlsa_sampling_params& p) {
    if (!args.has(pos + 1) || dash(args.at(pos + 1))) {
        line(stderr, "-atype option requires an event group to be specified");
        return c_badOption;
    }
    State& s = state();
    if (s.repeated[RepAtype]) {
        print(stderr, "\nWarning: atype option is specified more than once!");
    }
    s.repeated[RepAtype] = true;
    return addAtypes(takeList(pos, args, false), p);
}

unsigned int sampleAfterMultiplier(uint32_t& pos, const Args& args, __dlsa_sampling_params& p) {
    if (!args.has(pos + 1)) {
        print(stderr, "Error: sample_after_multiplier value!\n");
        return c_badOption;
    }
    const char* text = args.at(pos + 1);
    // A dashed argument is turned into 0.0, and strtod also returns 0 for text that is not a
    // number, so both are refused by the range test. The bounds themselves are accepted.
    const double value = dash(text) ? 0.0 : std::strtod(text, nullptr);
    // NaN fails the range test too.
    if (!(value >= 0.01 && value <= 1000.0)) {
        print(stdout, "Error: sample after multiplier should be between 0.01 and 1000.0!\n");
        return c_badOption;
    }
    ++pos;
    State& s = state();
    // The range check comes first, so a repeated value outside the range is still an error, while
    // a valid one is consumed and ignored in favour of the first.
    if (s.repeated[RepSam]) {
        print(stderr, "\nWarning: sample after multiplier is specified twice!");
        print(stderr, "\nsample after multiplier is set to %f\n", p.sample_after_multiplier);
        return c_ok;
    }
    s.repeated[RepSam] = true;
    p.sample_after_multiplier = value;
    return c_ok;
}

unsigned int perfScript(uint32_t& pos, const Args& args, __dlsa_sampling_params& p) {
    if (!args.has(pos + 1)) {
        line(stderr, "-perf-script option requires options to be specified");
        return c_badOption;
    }
    if (dash(args.at(pos + 1))) {
        line(stderr, "-perf-script option requires a options to be specified");
        return c_badOption;
    }
    State& s = state();
    if (s.repeated[RepPerfScript]) {
        print(stderr, "\nWarning: perf-script option is specified more than once!");
    }
    s.repeated[RepPerfScript] = true;
    // A repeat replaces the earlier options after the warning.
    return setText(p.perf_script_options, takeList(pos, args, false)) ? c_ok : c_noMemory;
}

unsigned int eventListArguments(const Args& args, __dlsa_sampling_params& p) {
    unsigned int status = c_ok;
    // The arguments of the command begin at index 2. Handlers called from the loop receive pos by
    // reference, so they can step over their own value before the loop moves on.
    for (uint32_t pos = 2; pos < args.count; ++pos) {
        const char* element = args.at(pos);
        if (!dash(element)) {
            // The test is on p itself, so a PMU type set before this call counts as the one
            // allowed.
            if (p.pmu_type != nullptr) {
                line(stderr, "Error: Only 1 PMU type can be given. Invalid value after PMU type.\n");
                return c_badOption;
            }
            if (!setText(p.pmu_type, element)) {
                return c_noMemory;
            }
            continue;
        }
        const std::string option = lower(element);
        if (option == "-yeq") {
            line(stderr, "Error: YEQ platform is not supported\n");
            return c_badOption;
        } else if (option == "-platform-type") {
            status = platformType(pos, args, p);
        } else if (option == "-target-ip") {
            status = targetIp(pos, args, p);
        } else if (option == "-target-port") {
            status = targetPort(pos, args, p);
        } else if (option == "-target-osid") {
            status = targetOsid(pos, args, p);
        } else if (option == "-desc") {
            p.event_descriptions = 1;
        } else if (option == "-experimental") {
            p.experimental = 1;
        } else if (option == "-all") {
            p.list_all_events = 1;
            // Listing all events switches on the experimental flag too, as if -experimental had
            // been given as well.
            p.experimental = 1;
        } else if (option == "-precise") {
            p.precise_events = 1;
        } else if (option == "-latency") {
            p.latency_events = 1;
        } else {
            line(stderr, "Error: Invalid value after -el switch\n");
            return c_badOption;
        }
    }
    return status;
}

// Without further arguments everything is listed. Otherwise a single comma list of groups may
// stand before, between or after the switches, and atypelist_all is left unset even if only
// switches are given.
unsigned int atypelistArguments(const Args& args, __dlsa_sampling_params& p) {
    if (args.count <= 2) {
        p.atypelist_all = 1;
        return c_ok;
    }
    std::string groups;
    bool haveGroups = false;
    for (uint32_t pos = 2; pos < args.count; ++pos) {
        const char* element = args.at(pos);
        if (!dash(element)) {
            if (haveGroups) {
                line(stderr, "\nInvalid value after -atypelist switch");
                return c_badOption;
            }
            // Only remembered here and stored after the loop, so a bad switch later on leaves the
            // groups in p untouched.
            groups = element;
            haveGroups = true;
            continue;
        }
        const std::string option = lower(element);
        if (option == "-config") {
            if (p.atypelist_config) {
                line(stderr, "Error:Invalid duplicate -config after -atypelist switch\n");
                return c_badOption;
            }
            p.atypelist_config = 1;
        } else if (option == "-details") {
            if (p.atypelist_details) {
                line(stderr, "Error:Invalid duplicate -details after -atypelist switch\n");
                return c_badOption;
            }
            p.atypelist_details = 1;
        } else if (option == "-platform-type") {
            if (unsigned int rc = platformType(pos, args, p)) {
                return rc;
            }
        } else {
            line(stderr, "Error: Invalid value after -atypelist switch\n");
            return c_badOption;
        }
    }
    // With switches alone, groups is empty and this stores a list of zero groups, replacing one
    // stored earlier.
    return addAtypes(groups, p);
}

}  // namespace kap_parser
