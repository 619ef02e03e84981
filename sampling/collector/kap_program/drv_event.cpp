// Event-string grammar: splits "NAME:modifier:..." into a DRV_EVENTS
// record through the common, short and long modifier tables, keeps the
// canonical string, and the small routines around event records.
#include "drv_events.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "kap_status.h"
#include "samputil.h"

extern "C" {
// Parses event strings into DRV_EVENTS records and rebuilds a canonical form of each string.
// DRV_EVENT_Split_Event_String cuts the text at separators, takes the first part as the name and
// offers each further part to the common table, then to the short or long table chosen by the
// syntax mode. The tables write to the record through a shared Context and return an Outcome that
// decides whether the part enters the canonical string. A record needs DRV_EVENT_Set_Defaults
// before its first split, since the parser frees the strings it replaces, and
// DRV_EVENT_Free_Strings at the end.
uint32_t num_retire_latency_events = 0;
}

namespace {

// Accepted appends the modifier to the canonical string. NotKept means it was dealt with but is
// not appended by the main loop. Refused drops it, and NoMatch from the common table passes it on
// to the syntax table. Refused does not promise an untouched record: a bad eq value still stores
// 255.
enum class Outcome { Accepted, NotKept, Refused, NoMatch };

// Working state of one split call. The record belongs to the caller, while the strings live only
// until the call ends and are copied into the record when it finishes.
struct Context {
    DRV_EVENTS* record;
    std::string name;        // event name for messages
    std::string canonical;   // the canonical string being built
    std::string extended;    // extended offcore name
    bool offcore = false;
    bool perfEvents = false;
    std::string fullString;  // the whole event string (lower-cased)
    bool failed = false;     // an allocation failed
};

// Formats with a single %s are fine here, because printf ignores surplus arguments. A format must
// not hold more than two.
void warn(const char* format, const std::string& a, const std::string& b = std::string()) {
    std::fprintf(stderr, format, a.c_str(), b.c_str());
    std::fflush(stderr);
}

// The word selects the text and need not be the full modifier name: rx_match and tx_match both
// pass "match". Each message has exactly one %s, for the event name.
const char* refusalMessage(const std::string& word) {
    static const struct {
        const char* word;
        const char* message;
    } c_messages[] = {
        {"cmask", "Warning: %s includes an incorrect cmask modifier value. Discarding cmask modifier.\n"},
        {"eq", "Warning: %s includes an incorrect eq modifier value. Discarding eq modifier.\n"},
        {"filter0", "Warning: %s includes an incorrect filter0 modifier value. Discarding filter0 modifier.\n"},
        {"filter1", "Warning: %s includes an incorrect filter1 modifier value. Discarding filter1 modifier.\n"},
        {"link", "Warning: %s includes an incorrect link modifier value. Discarding link modifier.\n"},
        {"nid", "Warning: %s includes an incorrect nid modifier value. Discarding nid modifier.\n"},
        {"opc", "Warning: %s includes an incorrect opc modifier value. Discarding opc modifier.\n"},
        {"state", "Warning: %s includes an incorrect state modifier value. Discarding state modifier.\n"},
        {"tid", "Warning: %s includes an incorrect tid modifier value. Discarding tid modifier.\n"},
        {"umask_ext", "Warning: %s includes an incorrect umask_ext modifier value. Discarding umask_ext modifier.\n"},
        {"match", "Warning: %s includes an incorrect match modifier value. Discarding match modifier.\n"},
        {"mask", "Warning: %s includes an incorrect mask modifier value. Discarding mask modifier.\n"},
        {"threshold", "Warning: %s includes an incorrect threshold modifier value. Discarding threshold modifier.\n"},
        {"c", "Warning: %s includes an incorrect c modifier value. Discarding c modifier.\n"},
        {"e", "Warning: %s includes an incorrect e modifier value. Discarding e modifier.\n"},
        {"i", "Warning: %s includes an incorrect i modifier value. Discarding i modifier.\n"},
        {"p", "Warning: %s includes an incorrect p modifier value. Discarding p modifier.\n"},
        {"u", "Warning: %s includes an incorrect u modifier value. Discarding u modifier.\n"},
    };
    for (const auto& m : c_messages) {
        if (word == m.word) {
            return m.message;
        }
    }
    return "Warning: %s includes an incorrect modifier value. Discarding modifier.\n";
}

Outcome refuse(Context& c, const std::string& word) {
    warn(refusalMessage(word), c.name);
    return Outcome::Refused;
}

// Searching backwards from position 0 can match only at the start, so the rest of the text is not
// scanned.
bool startsWith(const std::string& text, const char* prefix) { return text.rfind(prefix, 0) == 0; }

// Callers test with this before strtoull, which by itself would also take leading blanks, a sign
// or a "0x" prefix, and would stop quietly at a bad character.
bool hexDigits(const std::string& text) {
    if (text.empty()) {
        return false;
    }
    for (char ch : text) {
        if (!std::isxdigit(static_cast<unsigned char>(ch))) {
            return false;
        }
    }
    return true;
}

// Rule N: "0x" hexadecimal (any value); a-f anywhere hexadecimal (0
// refused); a leading '0' is 0; otherwise decimal (0 refused). Values that
// do not fit max are refused.
bool ruleN(const std::string& v, uint64_t max, uint64_t& out) {
    // strtoull sets errno on overflow but does not clear it on success, so an old ERANGE would
    // refuse a good value.
    errno = 0;
    char* end = nullptr;
    unsigned long long value;
    if (startsWith(v, "0x")) {
        value = std::strtoull(v.c_str() + 2, &end, 16);
        if (errno == ERANGE || value > max) {
            return false;
        }
        out = value;
        return true;
    }
    // The letter test comes before the leading-zero test, so "0a" is 10 and not 0. Other examples:
    // "1f" is 31, "010" is 0 and "10" is 10.
    if (drv_event_Check_If_Hex(v.c_str())) {
        value = std::strtoull(v.c_str(), &end, 16);
    } else if (startsWith(v, "0")) {
        out = 0;
        return true;
    } else {
        value = std::strtoull(v.c_str(), &end, 10);
    }
    // The zero test also catches text without digits, for which strtoull returns 0.
    if (errno == ERANGE || value == 0 || value > max) {
        return false;
    }
    out = value;
    return true;
}

// Rule Y.
uint8_t ruleY(const std::string& v) { return drv_event_Parse_Yes_No(v.c_str()); }

// Rule D: 1 for '1', 0 for '0', -1 otherwise.
int ruleD(char ch) { return ch == '1' ? 1 : ch == '0' ? 0 : -1; }

// "0" (leading) gives 0, otherwise a decimal number; false for no number.
bool zeroOrDecimal(const std::string& v, uint64_t max, uint64_t& out) {
    if (startsWith(v, "0")) {
        out = 0;
        return true;
    }
    // Asking for a digit first keeps out signs and blanks. strtoull would accept "-1" and wrap it
    // to a huge value.
    if (v.empty() || !std::isdigit(static_cast<unsigned char>(v[0]))) {
        return false;
    }
    errno = 0;
    const unsigned long long value = std::strtoull(v.c_str(), nullptr, 10);
    if (errno == ERANGE || value > max) {
        return false;
    }
    out = value;
    return true;
}

std::string upper(const std::string& text) {
    std::string out(text);
    for (char& ch : out) {
        // The cast is needed because toupper is undefined for negative char values other than EOF.
        ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    }
    return out;
}

// On refusal the field keeps its former value, so a discarded modifier leaves the default or an
// earlier setting in force. The limit passed to ruleN makes the narrowing cast lossless.
Outcome numeric32(Context& c, const std::string& value, uint32_t& field, const char* word) {
    uint64_t n = 0;
    if (!ruleN(value, 0xFFFFFFFFu, n)) {
        return refuse(c, word);
    }
    field = static_cast<uint32_t>(n);
    return Outcome::Accepted;
}

Outcome numeric64(Context& c, const std::string& value, uint64_t& field, const char* word) {
    uint64_t n = 0;
    if (!ruleN(value, ~0ull, n)) {
        return refuse(c, word);
    }
    field = n;
    return Outcome::Accepted;
}

// Copies before freeing, so on failure the record still owns its old string. The field must be
// null or come from malloc, which is why a record needs its defaults set before parsing.
bool replaceOwned(char*& field, const std::string& text) {
    char* copy = static_cast<char*>(std::malloc(text.size() + 1));
    if (copy == nullptr) {
        return false;
    }
    std::memcpy(copy, text.c_str(), text.size() + 1);
    std::free(field);
    field = copy;
    return true;
}

// Tries the modifiers shared by all syntax modes. m is the lower-cased text used for matching,
// while written keeps the user's spelling. The "=" in a prefix separates similar words, so
// "umask=" does not catch "umask_ext=".
Outcome common(Context& c, const std::string& m, const std::string& written) {
    DRV_EVENTS& r = *c.record;
    auto after = [&](size_t n) { return m.substr(n); };
    if (startsWith(m, "all")) {
        r.user_mode = 1;
        r.os_mode = 1;
        return Outcome::Accepted;
    }
    if (startsWith(m, "cmask=")) return numeric32(c, after(6), r.counter_mask, "cmask");
    if (startsWith(m, "counters=")) {
        const std::string v = after(9);
        // The value is hexadecimal without a prefix: "counters=10" stores 16, and "0x10" is
        // refused because x is not a hex digit. Zero stands for bad text here, so a mask of 0 is
        // refused as well.
        const unsigned long long n = hexDigits(v) ? std::strtoull(v.c_str(), nullptr, 16) : 0;
        if (n == 0 || n > 0xFFFFFFFFull) {
            warn("Warning: %s includes an incorrect counters modifier value. Discarding modifier.\n", c.name);
            return Outcome::Refused;
        }
        r.counters = static_cast<uint32_t>(n);
        return Outcome::Accepted;
    }
    if (startsWith(m, "eq")) {
        const int d = ruleD(m.size() > 2 ? m[2] : '\0');
        if (d < 0) {
            // Returns the field to its default, so a bad eq also cancels a good one given earlier.
            r.equal = 255;
            return refuse(c, "eq");
        }
        r.equal = static_cast<uint8_t>(d);
        return Outcome::Accepted;
    }
    if (startsWith(m, "filter0=")) return numeric32(c, after(8), r.filter0, "filter0");
    if (startsWith(m, "filter1=")) return numeric32(c, after(8), r.filter1, "filter1");
    if (startsWith(m, "inv=")) {
        r.invert = ruleY(after(4));
        return Outcome::Accepted;
    }
    if (startsWith(m, "link=")) return numeric32(c, after(5), r.link, "link");
    if (startsWith(m, "nid=")) return numeric32(c, after(4), r.node_id, "nid");
    if (startsWith(m, "nc=")) {
        const int d = ruleD(m.size() > 3 ? m[3] : '\0');
        // Any character other than 0 or 1 stores all ones and is still accepted, unlike eq, which
        // refuses it.
        r.non_coherent = d < 0 ? 0xFFFFFFFFu : static_cast<uint32_t>(d);
        return Outcome::Accepted;
    }
    if (startsWith(m, "os=")) {
        // Yes is stored as 1 and no as 255, which leaves 0 for a modifier that was absent or not
        // understood.
        r.os_mode = ruleY(after(3));
        return Outcome::NotKept;
    }
    if (startsWith(m, "opc=")) return numeric32(c, after(4), r.opcode, "opc");
    if (startsWith(m, "ocr_msr_val=")) {
        uint64_t n = 0;
        if (!ruleN(after(12), ~0ull, n)) {
            warn("Warning: %s includes an incorrect offcore_msr_value modifier. Discarding the modifier.\n", c.name);
            return Outcome::Refused;
        }
        r.offcore_msr_value = n;
        return Outcome::Accepted;
    }
    if (m == "perf_metrics") {
        r.perf_metrics = 1;
        return Outcome::Accepted;
    }
    if (startsWith(m, "request=")) {
        // Lower-casing works character by character, so both texts have the same length and offset
        // 8 skips "request=" in the original too.
        const std::string value = upper(written.substr(8));
        if (!replaceOwned(r.request, value)) {
            warn("Warning: Failed to allocate memory for modifier request of %s. Discarding the modifier.\n", c.name);
            return Outcome::Refused;
        }
        // This assigns and does not append, so the canonical string restarts from the name:
        // "NAME:cmask=1:request=ab" becomes "NAME:request=AB". Modifiers that follow are appended
        // as usual.
        c.canonical = c.name + ":request=" + value;
        if (c.offcore) {
            c.extended += ":request=" + value;
        }
        return Outcome::NotKept;  // already part of the rebuilt canonical string
    }
    if (startsWith(m, "response=")) {
        const std::string value = upper(written.substr(9));
        if (!replaceOwned(r.response, value)) {
            warn("Warning: Failed to allocate memory for modifier response of %s. Discarding the modifier.\n", c.name);
            return Outcome::Refused;
        }
        c.canonical += ":response=" + value;
        if (c.offcore) {
            c.extended += ":response=" + value;
        }
        return Outcome::NotKept;
    }
    if (startsWith(m, "rx_match=")) return numeric64(c, after(9), r.rx_match, "match");
    if (startsWith(m, "tx_match=")) return numeric64(c, after(9), r.tx_match, "match");
    if (startsWith(m, "rx_mask=")) return numeric64(c, after(8), r.rx_mask, "mask");
    if (startsWith(m, "tx_mask=")) return numeric64(c, after(8), r.tx_mask, "mask");
    if (startsWith(m, "state=")) return numeric32(c, after(6), r.state, "state");
    if (startsWith(m, "tid=")) {
        uint64_t n = 0;
        if (!ruleN(after(4), 0xFFFFFFFFu, n)) {
            return refuse(c, "tid");
        }
        // Replaces the low 12 bits with 0x800 plus the low 11 bits of the number: tid 5 on a zero
        // field gives 0x805. Bit 11 makes tid 0 (0x800) differ from no tid at all.
        r.thread_id = (r.thread_id & ~0xFFFu) + 0x800u + (static_cast<uint32_t>(n) & 0x7FFu);
        return Outcome::Accepted;
    }
    if (startsWith(m, "usr=")) {
        r.user_mode = ruleY(after(4));
        return Outcome::NotKept;
    }
    if (startsWith(m, "umask=")) {
        const std::string v = after(6);
        uint64_t n = 0;
        if (startsWith(v, "0x")) {
            // Hexadecimal as written; a bare leading '0' would program the wrong mask.
            if (!hexDigits(v.substr(2)) || std::strtoull(v.c_str() + 2, nullptr, 16) > 0xFFFFFFFFull) {
                // NoMatch lets the syntax table report the bad value: the short table refuses it
                // under its "u" rule, the long table as an invalid attribute.
                return Outcome::NoMatch;
            }
            r.umask = static_cast<uint32_t>(std::strtoull(v.c_str() + 2, nullptr, 16));
            return Outcome::Accepted;
        }
        // Plain values are decimal, so "umask=10" stores 10 while "umask=0x10" stores 16.
        if (!zeroOrDecimal(v, 0xFFFFFFFFu, n)) {
            return Outcome::NoMatch;
        }
        r.umask = static_cast<uint32_t>(n);
        return Outcome::Accepted;
    }
    if (startsWith(m, "umask_ext=")) return numeric32(c, after(10), r.umask_ext, "umask_ext");
    return Outcome::NoMatch;
}

// "c"/"u" values: "0x" and hex digits, else rule N; at most 255.
Outcome byteValue(Context& c, const std::string& v, uint32_t& field, const char* word) {
    if (startsWith(v, "0x") && hexDigits(v.substr(2))) {
        const unsigned long long n = std::strtoull(v.c_str() + 2, nullptr, 16);
        if (n == 0) {
            field = 0;
            return refuse(c, word);
        }
        if (n > 255) {
            return refuse(c, word);
        }
        field = static_cast<uint32_t>(n);
        return Outcome::Accepted;
    }
    uint64_t n = 0;
    // The parser gets the 32-bit limit and the byte limit is tested here. For example "c16" stores
    // 16, "cff" stores 255 and "c300" is refused.
    if (!ruleN(v, 0xFFFFFFFFu, n) || n > 255) {
        return refuse(c, word);
    }
    field = static_cast<uint32_t>(n);
    return Outcome::Accepted;
}

// Looks only at the character after the letter, so "e1" stores 1 and "e0" stores 0, while "e"
// alone is refused and leaves the field unchanged.
Outcome digitFlag(Context& c, const std::string& m, uint8_t& field, const char* word) {
    const int d = ruleD(m.size() > 1 ? m[1] : '\0');
    if (d < 0) {
        return refuse(c, word);
    }
    field = static_cast<uint8_t>(d);
    return Outcome::Accepted;
}

bool msrEvent(const Context& c) { return c.name == "MSR_EVENT"; }

// Order matters, since the one-letter tests match any word with that first letter: "cp" must come
// before "c", "int1" before "i", "percore" before "p" and "user" before "u". A new word starting
// with c, e, i, p, u or v has to be placed above its letter. Unmatched text is refused at the end,
// so NoMatch does not come from here.
Outcome shortModifier(Context& c, const std::string& m) {
    DRV_EVENTS& r = *c.record;
    if (startsWith(m, "amt")) {
        const char d = m.size() > 3 ? m[3] : '\0';
        if (d == '1' || d == '0') {
            // An explicit 0 is stored as 255, as with a "no" answer, so it stays distinct from the
            // default 0.
            r.any_thread = d == '1' ? 1 : 255;
            return Outcome::Accepted;
        }
        warn("Warning: %s includes an incorrect amt modifier value. Discarding amt modifier.\n", c.name);
        return Outcome::Refused;
    }
    if (m == "cp") {
        r.checkpoint = 1;
        return Outcome::Accepted;
    }
    if (startsWith(m, "ccst_debug=")) {
        const std::string v = m.substr(11);
        if (!hexDigits(v) || std::strtoull(v.c_str(), nullptr, 16) > 0xFFFFFFFFull) {
            warn("Warning: %s includes an unrecognized modifier %s. Discarding modifier.\n", c.name, m);
            return Outcome::Refused;
        }
        r.cstate_debug = static_cast<uint32_t>(std::strtoull(v.c_str(), nullptr, 16));
        return Outcome::Accepted;
    }
    if (startsWith(m, "c")) return byteValue(c, m.substr(1), r.counter_mask, "c");
    if (startsWith(m, "e")) return digitFlag(c, m, r.edge, "e");
    if (startsWith(m, "int1")) {
        r.interrupt1 = 1;
        return Outcome::Accepted;
    }
    if (startsWith(m, "i")) return digitFlag(c, m, r.invert, "i");
    if (startsWith(m, "msr=")) {
        if (!msrEvent(c)) {
            warn("Warning: msr specification is not allowed for the event %s. Discarding msr modifier \n", c.name);
            return Outcome::Refused;
        }
        // Searches the whole event string, so type and scope may stand before or after msr. Only
        // their presence is tested here; their own branches check the values.
        if (c.fullString.find("type") == std::string::npos || c.fullString.find("scope") == std::string::npos) {
            warn("Warning: type and scope should be specified with msr for the event %s. Discarding current event \n",
                 c.name);
            return Outcome::Refused;
        }
        unsigned int address = 0;
        // The literal "0x" is required. An upper-case "0X" also works, because m is already
        // lower-cased.
        if (std::sscanf(m.c_str() + 4, "0x%x", &address) != 1) {
            return Outcome::Refused;
        }
        r.msr_address = address;
        return Outcome::Accepted;
    }
    if (m == "percore") {
        r.per_core = 1;
        return Outcome::Accepted;
    }
    if (startsWith(m, "p")) return digitFlag(c, m, r.pin_control, "p");
    if (m == "retire_latency") {
        r.retire_latency = 1;
        // The total grows across split calls and counts only this syntax. The long table accepts
        // the same word without changing it.
        ++num_retire_latency_events;
        return Outcome::Accepted;
    }
    if (m == "sup") {
        r.os_mode = 1;
        return Outcome::Accepted;
    }
    if (startsWith(m, "scope=")) {
        if (!msrEvent(c)) {
            warn("Warning: scope specification is not allowed for the event %s. Discarding scope modifier \n", c.name);
            return Outcome::Refused;
        }
        const std::string v = m.substr(6);
        if (v == "thread" || v == "module" || v == "package") {
            // Thread is 3, module 2 and package 1. Thread is also the value that
            // DRV_EVENT_Set_Defaults stores.
            r.msr_scope = v == "thread" ? 3 : v == "module" ? 2 : 1;
            return Outcome::Accepted;
        }
        warn("Warning: %s Invalid scope specified - must be THREAD or MODULE or PACKAGE. Discarding scope= modifier.\n",
             c.name);
        return Outcome::Refused;
    }
    if (m == "tx") {
        r.transaction = 1;
        return Outcome::Accepted;
    }
    if (startsWith(m, "t=")) return numeric32(c, m.substr(2), r.threshold, "threshold");
    if (startsWith(m, "type=")) {
        if (!msrEvent(c)) {
            warn("Warning: type specification is not allowed for the event %s. Discarding type modifier \n", c.name);
            return Outcome::Refused;
        }
        const std::string v = m.substr(5);
        if (v == "static" || v == "freerun") {
            // Static is 1 and freerun is 2. The default of 4 shows that no type was given.
            r.msr_type = v == "static" ? 1 : 2;
            return Outcome::Accepted;
        }
        warn("Warning: %s Invalid type specified - must be STATIC or FREERUN. Discarding type= modifier.\n", c.name);
        return Outcome::Refused;
    }
    if (startsWith(m, "user")) {
        r.user_mode = 1;
        return Outcome::Accepted;
    }
    if (startsWith(m, "u")) return byteValue(c, m.substr(1), r.umask, "u");
    if (startsWith(m, "v")) {
        r.v_flag = 1;
        return Outcome::Accepted;
    }
    warn("Warning: %s includes an unrecognized modifier %s. Discarding modifier.\n", c.name, m);
    return Outcome::Refused;
}

Outcome invalidAttribute(Context& c, const std::string& m) {
    warn("Warning: Discarding invalid attribute \"%s\" for event %s\n", m, c.name);
    return Outcome::Refused;
}

// Takes the word-style modifiers for syntax modes 0 and 2. Whatever matches no test ends in
// invalidAttribute, so NoMatch does not come from here. Warnings about bad attributes quote
// written, so users see their own spelling.
Outcome longModifier(Context& c, const std::string& m, const std::string& written) {
    DRV_EVENTS& r = *c.record;
    uint64_t n = 0;
    if (startsWith(m, "anythr=")) {
        r.any_thread = ruleY(m.substr(7));
        return Outcome::Accepted;
    }
    if (m == "cp") {
        r.checkpoint = 1;
        return Outcome::Accepted;
    }
    if (startsWith(m, "ctxsw")) {
        // Like lbr, sample and sa=, this sets the record but stays out of the canonical string.
        r.context_switch = 1;
        return Outcome::NotKept;
    }
    if (startsWith(m, "e=")) {
        r.edge = ruleY(m.substr(2));
        return Outcome::Accepted;
    }
    if (startsWith(m, "en=")) {
        r.enable = drv_event_Parse_Yes_No(m.c_str() + 3);
        return Outcome::Accepted;
    }
    if (startsWith(m, "event_select=")) {
        // The field is signed and -1 means not set, so the limit keeps an accepted number from
        // turning negative.
        if (!zeroOrDecimal(m.substr(13), 0x7FFFFFFF, n)) {
            return invalidAttribute(c, written);
        }
        r.event_select = static_cast<int32_t>(n);
        return Outcome::Accepted;
    }
    if (startsWith(m, "freq=")) {
        const std::string v = m.substr(5);
        // The value is read as hexadecimal although it has no prefix: "freq=10" stores 16.
        if (!hexDigits(v) || std::strtoull(v.c_str(), nullptr, 16) > 0xFFFFFFFFull) {
            return invalidAttribute(c, written);
        }
        r.frequency = static_cast<uint32_t>(std::strtoull(v.c_str(), nullptr, 16));
        return Outcome::Accepted;
    }
    if (startsWith(m, "int=")) {
        r.interrupt = ruleY(m.substr(4));
        return Outcome::Accepted;
    }
    if (m == "intread") {
        r.interrupt_read = 1;
        return Outcome::Accepted;
    }
    if (m == "lbr") {
        r.lbr = 1;
        return Outcome::NotKept;
    }
    if (m == "mg") {
        r.multiplexing_group = 1;
        return Outcome::Accepted;
    }
    if (startsWith(m, "occ_e=") || startsWith(m, "occ_inv=")) {
        // One branch serves both words, and the value's position follows from the prefix length, 6
        // or 8. Anything but 0 or 1 stores all ones and is still accepted.
        const bool edge = startsWith(m, "occ_e=");
        const char ch = m.size() > (edge ? 6u : 8u) ? m[edge ? 6 : 8] : '\0';
        const int d = ruleD(ch);
        (edge ? r.occupancy_edge : r.occupancy_invert) = d < 0 ? 0xFFFFFFFFu : static_cast<uint32_t>(d);
        return Outcome::Accepted;
    }
    if (startsWith(m, "pc=")) {
        r.pin_control = ruleY(m.substr(3));
        return Outcome::Accepted;
    }
    if (startsWith(m, "precise=")) {
        // With perf events on, the record's precise field is left alone and the attribute travels
        // on only inside the string.
        if (c.perfEvents) {
            warn("Warning: Perf Events enabled: discarding attribute \"%s\" for event %s\n", written, c.name);
            return Outcome::Accepted;  // stays in the canonical string
        }
        r.precise = drv_event_Parse_Yes_No(m.c_str() + 8);
        return Outcome::NotKept;
    }
    if (startsWith(m, "port=qpi")) {
        // The limit stops one short of 0xFFFFFFFF, since that value is the default for no port.
        // "port=qpi1" stores 1.
        if (!zeroOrDecimal(m.substr(8), 0xFFFFFFFEu, n)) {
            return invalidAttribute(c, written);
        }
        r.port = static_cast<uint32_t>(n);
        return Outcome::Accepted;
    }
    if (m == "pdir") {
        r.precise_distribution = 1;
        return Outcome::Accepted;
    }
    if (m == "retire_latency") {
        LOGIT_A(0x11000000u, "Accepting 'retire_latency' attribute for event %s; KAP collection behavior is unchanged.\n",
                c.name.c_str());
        return Outcome::Accepted;
    }
    if (startsWith(m, "sa=")) {
        if (!zeroOrDecimal(m.substr(3), 0x7FFFFFFF, n)) {
            return invalidAttribute(c, written);
        }
        r.sample_after = static_cast<int32_t>(n);
        return Outcome::NotKept;
    }
    if (m == "sample") {
        r.sample = 1;
        return Outcome::NotKept;
    }
    if (m == "tx") {
        r.transaction = 1;
        return Outcome::Accepted;
    }
    if (startsWith(m, "t=")) return numeric32(c, m.substr(2), r.threshold, "threshold");
    return invalidAttribute(c, written);
}

std::string lowerText(const std::string& text) {
    std::string out(text);
    for (char& ch : out) {
        ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    }
    return out;
}

}  // namespace

extern "C" {

// Clears the whole record, including its string pointers, without freeing them. Use it on a fresh
// record or after DRV_EVENT_Free_Strings.
void DRV_EVENT_Set_Defaults(DRV_EVENTS* r) {
    if (r == nullptr) {
        return;
    }
    std::memset(r, 0, sizeof *r);
    // Where 0 could be a real setting, the default is -1 or all ones, so an unset field can be
    // told from an explicit 0.
    r->library_word20 = -1;
    r->library_word24 = -1;
    r->event_select = -1;
    r->sample_after = -1;
    r->list_index = -1;
    r->umask = 0xFFFFFFFFu;
    r->counter_mask = 0xFFFFFFFFu;
    r->equal = 255;
    r->port = 0xFFFFFFFFu;
    r->msr_type = 4;
    r->msr_scope = 3;
    r->library_word394 = 0xFFFF;
}

// Returns 0 even if modifiers were refused; an error means null input, no event name or a failed
// allocation. "EV:USR=yes:cmask=2" sets user_mode to 1 and counter_mask to 2 and yields
// "EV:cmask=2", because usr is not kept.
unsigned int DRV_EVENT_Split_Event_String(unsigned int syntax_mode, DRV_EVENTS* record, const char* event_string,
                                          unsigned int perf_events, unsigned int platform_code) {
    if (event_string == nullptr || record == nullptr) {
        return kap::status::UnknownEvent;
    }
    const std::string text(event_string);
    std::vector<std::string> parts;
    std::string current;
    for (char ch : text) {
        // A backslash separates like a colon. Empty parts are dropped, so "EV::cp" gives two
        // parts.
        if (ch == ':' || ch == '\\') {
            if (!current.empty()) {
                parts.push_back(current);
            }
            current.clear();
        } else {
            current += ch;
        }
    }
    if (!current.empty()) {
        parts.push_back(current);
    }
    if (parts.empty()) {
        std::fputs("Event name not provided\n", stderr);
        return kap::status::UnknownEvent;
    }
    Context c;
    c.record = record;
    c.name = parts[0];
    c.canonical = parts[0];
    c.perfEvents = perf_events != 0;
    c.fullString = lowerText(text);
    // The extended name is used only for these two platform codes. The search is case-sensitive
    // and looks at the name as written.
    c.offcore = (platform_code == 127 || platform_code == 132) && c.name.find("OFFCORE_RESPONSE") != std::string::npos;
    c.extended = c.name;
    if (!replaceOwned(record->name, c.name)) {
        LOGIT_A(0x82000000u, "%s:%d Calloc failed\n", __FILE__, __LINE__);
        LOGIT_A(0x82000000u, "%s:%d Encountered null pointer\n", __FILE__, __LINE__);
        return kap::status::OutOfMemory;
    }
    for (size_t i = 1; i < parts.size(); ++i) {
        const std::string& written = parts[i];
        const std::string m = lowerText(written);
        // The common table goes first, so "cmask=2" is recognised whole before the short table
        // could read it as "c" with a bad value.
        Outcome outcome = common(c, m, written);
        if (outcome == Outcome::NoMatch) {
            if (syntax_mode == 1) {
                outcome = shortModifier(c, m);
            } else if (syntax_mode == 0 || syntax_mode == 2) {
                outcome = longModifier(c, m, written);
            } else {
                // For any other syntax mode, a part the common table does not know is skipped
                // without a message.
                outcome = Outcome::NotKept;
            }
        }
        if (outcome == Outcome::Accepted) {
            c.canonical += ":" + written;
        }
    }
    // Replaces the plain name stored earlier with the name plus its request and response parts, in
    // the order given.
    if (c.offcore && !replaceOwned(record->name, c.extended)) {
        return kap::status::OutOfMemory;
    }
    if (!replaceOwned(record->event_string, c.canonical)) {
        return kap::status::OutOfMemory;
    }
    return 0;
}

// A count of 0 still allocates one record, so null means only that memory ran out. That single
// record is zeroed but gets no defaults.
DRV_EVENTS* DRV_EVENT_Create_Sub_Compound_Counter_Events(unsigned int count) {
    auto* records = static_cast<DRV_EVENTS*>(std::calloc(count > 0 ? count : 1, sizeof(DRV_EVENTS)));
    if (records == nullptr) {
        std::fputs("Unable to allocate memory for DRV_EVENTS\n", stderr);
        return nullptr;
    }
    for (unsigned int i = 0; i < count; ++i) {
        DRV_EVENT_Set_Defaults(&records[i]);
    }
    return records;
}

// Closes the gaps left by removed groups by lowering each id once for every removed id below it.
unsigned int DRV_EVENT_Rearrange_GroupID(DRV_EVENTS* records, unsigned int count, const int* removed_ids,
                                         unsigned int removed_count) {
    if (records == nullptr || removed_ids == nullptr) {
        return 0;
    }
    // Runs from the last removed id to the first, which relies on ascending order. With 2 and 4
    // removed, id 5 becomes 4 and then 3. Starting with 2 would give 4, which no longer exceeds 4,
    // and stop there.
    for (unsigned int k = removed_count; k-- > 0;) {
        for (unsigned int i = 0; i < count; ++i) {
            if (records[i].group_id > removed_ids[k]) {
                --records[i].group_id;
            }
        }
    }
    return 0;
}

// Frees only the strings; the record itself stays with the caller. Setting the pointers to null
// allows a second call or another split on the same record.
void DRV_EVENT_Free_Strings(DRV_EVENTS* record) {
    if (record == nullptr) {
        return;
    }
    for (char** text : {&record->name, &record->event_string, &record->request, &record->response}) {
        std::free(*text);
        *text = nullptr;
    }
}

// Returns the argument itself when nothing changes or memory runs out, otherwise a new malloc
// block. The caller must compare the pointers to know whether there is a second string to free.
char* drv_event_Replace_Clock_Cycle_Event(char* event_string) {
    if (event_string == nullptr) {
        return event_string;
    }
    const std::string text(event_string);
    const char* replacement = nullptr;
    // The second test leaves names that already have the _P ending unchanged.
    if (startsWith(text, "CPU_CLK_UNHALTED.THREAD") && !startsWith(text, "CPU_CLK_UNHALTED.THREAD_P")) {
        replacement = "CPU_CLK_UNHALTED.THREAD_P";
    } else if (startsWith(text, "CPU_CLK_UNHALTED.CORE") && !startsWith(text, "CPU_CLK_UNHALTED.CORE_P")) {
        replacement = "CPU_CLK_UNHALTED.CORE_P";
    } else {
        return event_string;
    }
    // Everything up to the first colon is replaced and the modifiers are kept:
    // "CPU_CLK_UNHALTED.THREAD:cp" becomes "CPU_CLK_UNHALTED.THREAD_P:cp".
    const size_t colon = text.find(':');
    const std::string result = std::string(replacement) + (colon == std::string::npos ? "" : text.substr(colon));
    char* copy = static_cast<char*>(std::malloc(std::max(text.size() + 3, result.size()) + 1));
    if (copy == nullptr) {
        return event_string;
    }
    std::memcpy(copy, result.c_str(), result.size() + 1);
    LOGIT_A(0x11000000u, "drv_event_Replace_Clock_Cycle_Event: from %s to %s\n", event_string, copy);
    return copy;
}

// Finds only lower-case a to f, so the text must be lower-cased first. A digits-only value such as
// "10" returns 0 and is then read as decimal.
int drv_event_Check_If_Hex(const char* text) {
    if (text == nullptr) {
        return 0;
    }
    for (const char* p = text; *p != '\0'; ++p) {
        if (*p >= 'a' && *p <= 'f') {
            return 1;
        }
    }
    return 0;
}

// Compares only the first letters, in lower case, so longer words such as "none" count as no. Null
// and other text print the message and give 0.
uint8_t drv_event_Parse_Yes_No(const char* text) {
    if (text != nullptr && std::strncmp(text, "yes", 3) == 0) {
        return 1;
    }
    if (text != nullptr && std::strncmp(text, "no", 2) == 0) {
        return 255;
    }
    std::fputs("Expecting YES/NO - discarding this attribute\n", stderr);
    return 0;
}

}  // extern "C"
