// Event database reader of the uncore CMS library: the columns a platform's
// row enables, counter lists over the box's counters, filters, and the
// kernel's built-in events that driverless runs keep lines for. Lines are
// outside input: bad numbers, surplus fields and overlong texts skip the
// line with a message.
#include <dirent.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "cms_state.h"
#include "evdb_queries.h"
#include "evdb_text.h"
#include "kap_status.h"
#include "samputil.h"
#include "utils/input_file.h"

using namespace cms;

// The kernel's built-in events, exported as perf_event_list.
extern "C" cms::PerfEventList perf_event_list;
// Starts empty. loadDatabase takes a zero count as a sign that the kernel's list has yet to be
// read, and the array grows by realloc, so events must be null or a heap block.
cms::PerfEventList perf_event_list{0, nullptr};

namespace {

// A reference and not a copy: growing or clearing the list through it changes the exported
// perf_event_list itself.
PerfEventList& g_builtin = perf_event_list;
constexpr size_t c_maxLine = 2048;

// One database file of a platform. The suffix completes the file name, the number decides the
// file's turn in loadDatabase, and experimental marks each event read from it.
struct Kind {
    uint32_t kind;
    const char* suffix;
    bool experimental;
};

// loadDatabase looks these rows up by number, so their order here has no effect. A new row also
// needs its number in the list there, otherwise its file is not read.
constexpr Kind c_kinds[] = {{0, "_db.txt", false},
                            {1, "_db_private.txt", false},
                            {5, "_db_experimental.txt", true},
                            {6, "_db_nda.txt", false},
                            {7, "_db_experimental_nda.txt", true},
                            {8, "_db_experimental_private.txt", true}};


// Reports to the log and to stderr, with the value cut to 64 bytes. It skips nothing itself: the
// caller has to move on to the next line.
void skipLine(const std::string& path, uint32_t line, const char* why, const std::string& value) {
    LOGIT_A(0x42000000, "%s line %u: %s \"%.64s\" - line skipped\n", path.c_str(), line, why, value.c_str());
    std::fprintf(stderr, "Warning: %s line %u: %s \"%.64s\" - line skipped\n", path.c_str(), line, why, value.c_str());
}

using evdb::decInto;
using evdb::hexInto;
using evdb::textInto;

// "CBoFilter0[hi:lo]" and kin: sets bits lo..hi of that filter's mask.
bool applyFilter(UncoreEvent& e, const std::string& v, std::string* filterText) {
    *filterText = v;
    // Stays -1 for text that names neither register here. That is no error, because the text is
    // already in filterText, where applyFilterValue looks for other prefixes.
    int filter = -1;
    if (v.rfind("CBoFilter0", 0) == 0 || v.rfind("CHAFilter0", 0) == 0) {
        filter = 0;
    } else if (v.rfind("CBoFilter1", 0) == 0 || v.rfind("CHAFilter1", 0) == 0) {
        filter = 1;
    }
    if (filter < 0) {
        return true;
    }
    // Each search starts at the mark found before it, so the three must come in the order "[",
    // ":", "]". After a miss the next search starts at 0 just to have a valid position; the test
    // below rejects the text anyway.
    const size_t open = v.find('[');
    const size_t colon = v.find(':', open == std::string::npos ? 0 : open);
    const size_t close = v.find(']', colon == std::string::npos ? 0 : colon);
    uint64_t hi = 0;
    uint64_t lo = 0;
    // The missing-mark tests come first, so substr never sees npos as a start. The limit of 63
    // keeps the shifts below inside 64 bits, and "[5:9]" fails because its low bit is above its
    // high one.
    if (open == std::string::npos || colon == std::string::npos || close == std::string::npos ||
        !evdb::parseUnsigned(v.substr(open + 1, colon - open - 1), 10, 63, &hi) ||
        !evdb::parseUnsigned(v.substr(colon + 1, close - colon - 1), 10, 63, &lo) || lo > hi) {
        return false;
    }
    for (uint64_t b = lo; b <= hi; ++b) {
        // "CBoFilter0[12:9]" sets bits 9 to 12, which is 0x1E00 in the mask of filter 0.
        e.filterMask[filter] |= uint64_t{1} << b;
    }
    return true;
}

// 0, or the line is dropped (1) or the file ends (2).
int applyCounters(UncoreEvent& e, const std::string& list, const std::string& path) {
    // The mask holds the box's own counters first, then the extra ones, then the fixed ones. With
    // 4 per box and 2 extra, "0,1" gives 0x3, free-running counter 1 gives bit 5 and fixed counter
    // 0 gives bit 6.
    const uint32_t perBox = countersPerBox();
    e.counterMask = 0;
    if (evdb::trimmed(list) == "FIXED") {
        e.fixed = 1;
        e.counterMask = uint64_t{1} << (perBox + extraCounters());
    } else {
        for (const std::string& item : evdb::splitList(list)) {
            uint64_t n = 0;
            // One bad number drops the whole line, not just that item: with 4 counters per box,
            // "0,4" is refused. The same limit holds for free-running and fixed counters, as it is
            // tested before their bits are moved up.
            if (!evdb::parseUnsigned(item, 10, 63, &n) || n >= perBox) {
                std::fprintf(stderr, "WARNING: Counter list is not processed correctly for %s\n", e.name.c_str());
                return 1;
            }
            // Needs the final counterType and fixed values, which is why readFile calls this after
            // all columns are applied.
            const uint64_t bit = e.counterType == 2 ? perBox + n : e.fixed != 0 ? perBox + extraCounters() + n : n;
            // Shifting a 64-bit one by 64 or more is undefined, so such a counter is left out of
            // the mask. If no other bit is set, the empty-mask case below applies.
            if (bit < 64) {
                e.counterMask |= uint64_t{1} << bit;
            }
        }
    }
    if (e.counterMask == 0) {
        std::fprintf(stderr, "Counter list was not processed correctly for %s\n", e.name.c_str());
        LOGIT_A(0x82000000, "%s (%s, %d) value: 0x%x\n", "Operation failed with error code ", path.c_str(), 0, 161u);
        return 2;
    }
    return 0;
}

// Applies one column; false when its value is bad.
bool applyColumn(UncoreEvent& e, const std::string& column, const std::string& v, std::string* counters,
                 bool* haveCounters, std::string* filterText, std::string* filterValue) {
    // A column the platform's row switches off is accepted without reading its value, so bad text
    // in it cannot drop the line.
    if (column == "NAME") return !enabled(F_NAME) || textInto(v, &e.name);
    if (column == "DESCRIPTION") return !enabled(F_DESCRIPTION) || textInto(v, &e.description);
    if (column == "HELP_ID") return !enabled(F_HELP_ID) || hexInto(v, &e.helpId);
    if (column == "HELP_FILE") return !enabled(F_HELP_FILE) || textInto(v, &e.helpFile);
    if (column == "UNIT") return textInto(v, &e.unit);  // also matched against built-in events
    // A byte-sized code is parsed into its own variable and then widened. With neither size
    // enabled the code becomes 0 and the value is not examined.
    if (column == "CODE") {
        if (enabled(F_CODE_WORD)) return hexInto(v, &e.code);
        uint8_t byte = 0;
        if (enabled(F_CODE_BYTE) && !hexInto(v, &byte)) return false;
        e.code = byte;
        return true;
    }
    if (column == "UMASK") return !enabled(F_UMASK) || hexInto(v, &e.umask);
    if (column == "UMASK_EXT") return !enabled(F_UMASK_EXT) || hexInto(v, &e.umaskExt);
    if (column == "HW_GROUP") return !enabled(F_HW_GROUP) || hexInto(v, &e.hwGroup);
    if (column == "OTHER") return !enabled(F_OTHER) || hexInto(v, &e.option);
    if (column == "COMMON") return !enabled(F_COMMON) || hexInto(v, &e.common);
    // The list is just stored here. Its bits depend on COUNTER_TYPE and FIXED, which may stand in
    // later columns.
    if (column == "COUNTER" || column == "COUNTERS") {
        if (!enabled(F_COUNTER)) return true;
        *haveCounters = true;
        return textInto(v, counters);
    }
    if (column == "COUNTER_TYPE") {
        if (!enabled(F_COUNTER_TYPE)) return true;
        // FIXED sets the fixed flag and leaves counterType as it was. A word outside these four
        // makes the value bad.
        if (v == "STATIC") e.counterType = 1;
        else if (v == "FREERUN") e.counterType = 2;
        else if (v == "PROG_FREERUN") e.counterType = 3;
        else if (v == "FIXED") e.fixed = 1;
        else return false;
        return true;
    }
    if (column == "FIXED") return !enabled(F_FIXED) || decInto(v, &e.fixed);
    if (column == "EDGE_DETECT") return !enabled(F_EDGE) || decInto(v, &e.edge);
    if (column == "TID_FILTER") return !enabled(F_TID) || decInto(v, &e.tidFilter);
    if (column == "THRESHOLD") return !enabled(F_THRESHOLD) || decInto(v, &e.threshold);
    if (column == "EVENT_SCOPE") {
        if (!enabled(F_SCOPE)) return true;
        // Text that is none of the three names counts as 1, so this column never drops a line.
        e.scope = v == "MODULE" ? 2 : v == "THREAD" ? 3 : v == "SYSTEM" ? 4 : 1;
        return true;
    }
    if (column == "OFFSET") return !enabled(F_OFFSET) || hexInto(v, &e.offset);
    if (column == "MSR_INDEX") return !enabled(F_MSR_INDEX) || hexInto(v, &e.msrIndex);
    if (column == "MAX_COUNTER") return !enabled(F_MAX_COUNTER) || hexInto(v, &e.maxCounter);
    if (column == "FILTER") return !enabled(F_FILTER) || applyFilter(e, v, filterText);
    if (column == "FILTER_VALUE") return !enabled(F_FILTER_VALUE) || textInto(v, filterValue);
    if (column == "FC_MASK") return !enabled(F_FC_MASK) || hexInto(v, &e.fcMask);
    if (column == "PORT_MASK") return !enabled(F_PORT_MASK) || hexInto(v, &e.portMask);
    if (column == "INTERNAL") return !enabled(F_INTERNAL) || decInto(v, &e.internal);
    if (column == "INVERT") return !enabled(F_INVERT) || decInto(v, &e.invert);
    if (column == "EVENT_STATUS") return !enabled(F_EVENT_STATUS) || hexInto(v, &e.status);
    // A column with no case above is ignored, so a file may carry columns this reader does not
    // know.
    return true;
}

// FILTER_VALUE applies when the filter text names "Filter0" or "Filter1".
bool applyFilterValue(UncoreEvent& e, const std::string& filterText, const std::string& value) {
    if (value.empty()) {
        return true;
    }
    // These prefixes differ from the ones applyFilter looks for, so a mask built from
    // "CBoFilter0[12:9]" is not overwritten here.
    const int filter = filterText.rfind("Filter0", 0) == 0 ? 0 : filterText.rfind("Filter1", 0) == 0 ? 1 : -1;
    if (filter < 0) {
        return true;
    }
    uint64_t number = 0;
    // The first two characters are skipped unread as the place of "0x": "0x1F" gives 31. A value
    // of one or two characters has no digits left and is bad.
    if (value.size() < 3 || !evdb::parseUnsigned(value.substr(2), 16, ~uint64_t{0}, &number)) {
        return false;
    }
    e.filterValue[filter] = number;
    // The value describes the whole register, so all 64 mask bits are set, unlike the bit range
    // applyFilter takes from its text.
    e.filterMask[filter] = ~uint64_t{0};
    return true;
}

// The line's HW_GROUP, which a vtd line shares with its built-in event
// whether or not the platform's row keeps the column; 0 without one.
uint32_t lineGroup(const std::vector<std::string>& header, const std::vector<std::string>& fields) {
    uint32_t group = 0;
    for (size_t i = 0; i < fields.size(); ++i) {
        // header[i] is in range because readFile has already dropped lines with more fields than
        // columns. A group that cannot be read counts as no group.
        if (header[i] == "HW_GROUP" && hexInto(fields[i], &group)) {
            return group;
        }
    }
    return 0;
}

// 0, 44 or 8.
uint32_t readFile(const char* dir, const Kind& kind, const char* platform) {
    const std::string path = evdb::dbPath(dir, platform, kind.suffix);
    LOGIT_A(0x12000000, "base_dir: %s\n, event_type: %d, dbname_prefix: %s\n", dir != nullptr ? dir : "",
            static_cast<int>(kind.kind), platform != nullptr ? platform : "");
    // A file that does not open returns before anything is added to the state, so it leaves no
    // entry in fileNames or versions.
    std::FILE* file = path.empty() ? nullptr : pwr::openInputStream(path);
    if (file == nullptr) {
        return kap::status::FileNotOpened;
    }
    State& s = state();
    std::string line;
    // The first line is read ahead of the loop for its version. The loop's first pass then treats
    // the same text as an ordinary line, so it may also be a comment or the column header.
    const bool any = evdb::readLine(file, &line);
    s.fileNames.push_back(std::string(platform != nullptr ? platform : "") + kind.suffix);
    // Pushed together with fileNames, so that equal indexes describe the same file. A file without
    // a line gets "N/A".
    s.versions.push_back(any ? evdb::versionOf(line) : "N/A");
    // When the kernel lists none of the platform's events, no line is kept: a
    // run without a driver could count none of them.
    const bool filterBuiltin = keepsOnlyBuiltinEvents(platform);
    std::vector<std::string> header;
    uint32_t lineNumber = any ? 1 : 0;
    bool first = true;
    uint32_t result = 0;
    while (any && (first || evdb::readLine(file, &line))) {
        // Blank lines and comments are counted too, so that messages give the line's real position
        // in the file.
        lineNumber += first ? 0 : 1;
        first = false;
        if (line.empty() || line[0] == '#') {
            continue;
        }
        if (line.size() >= c_maxLine) {
            skipLine(path, lineNumber, "line longer than 2047 bytes", line.substr(0, 32));
            continue;
        }
        const std::vector<std::string> fields = evdb::splitFields(line, false);
        // The first line that gets this far names the columns, and later fields belong to them by
        // position.
        if (header.empty()) {
            header = fields;
            continue;
        }
        // Surplus fields would index past the header in the loop below and in lineGroup. Fewer
        // fields are fine: the columns left over keep the event's defaults.
        if (fields.size() > header.size()) {
            skipLine(path, lineNumber, "more fields than columns", line.substr(0, 32));
            continue;
        }
        UncoreEvent e;
        e.experimental = kind.experimental ? 1 : 0;
        std::string counters;
        std::string filterText;
        std::string filterValue;
        bool haveCounters = false;
        bool good = true;
        // Stops at the first bad value, so a line gives one message.
        for (size_t i = 0; i < fields.size() && good; ++i) {
            if (!applyColumn(e, header[i], fields[i], &counters, &haveCounters, &filterText, &filterValue)) {
                skipLine(path, lineNumber, ("invalid value in column " + header[i]).c_str(), fields[i]);
                good = false;
            }
        }
        // Waits for the end of the loop because FILTER_VALUE may come before FILTER in the header.
        if (good && !applyFilterValue(e, filterText, filterValue)) {
            skipLine(path, lineNumber, "invalid value in column FILTER_VALUE", filterValue);
            good = false;
        }
        if (!good) {
            continue;
        }
        // Without an enabled counter column the event is kept with the mask it started with.
        if (haveCounters) {
            const int rc = applyCounters(e, counters, path);
            if (rc == 1) {
                continue;
            }
            // Ends this file but not the load: events of earlier lines stay in the list, and the
            // break still reaches fclose.
            if (rc == 2) {
                result = kap::status::IncompletePlatform;
                break;
            }
            if (!enabled(F_COUNTER_COUNT)) {
                e.counterCount = 0;
            } else {
                // The number of counters the event can use: "0,1,2,3" gives mask 0xF and count 4.
                // DLL_Set_Up_Registers sorts by it.
                e.counterCount = static_cast<uint32_t>(__builtin_popcountll(e.counterMask));
            }
        }
        if (filterBuiltin && !builtinMatches(e, lineGroup(header, fields))) {
            LOGIT_A(0x12000000, "%s: no built-in event for %s - line dropped\n", path.c_str(), e.name.c_str());
            continue;
        }
        s.events.push_back(std::move(e));
    }
    std::fclose(file);
    return result;
}

// A vtd event's word as the kernel writes it, "event_group=0x0,event=0x001":
// the group, then the code, each the hexadecimal number after an 'x'.
bool groupAndCode(const std::string& word, uint64_t* group, uint64_t* code) {
    // "event_group=0x0,event=0x001" splits at the comma into group 0 and code 1. The word fails
    // when the comma, an 'x' or a valid number is missing, or when a number needs more than 32
    // bits.
    const size_t comma = word.find(',');
    if (comma == std::string::npos) {
        return false;
    }
    const auto numberAfterX = [](const std::string& part, uint64_t* value) {
        const size_t x = part.find('x');
        return x != std::string::npos && evdb::parseUnsigned(part.substr(x + 1), 16, 0xFFFFFFFFu, value);
    };
    return numberAfterX(word.substr(0, comma), group) && numberAfterX(word.substr(comma + 1), code);
}

// Reads the events of one kernel directory into the built-in list.
void readEventDirectory(const std::string& directory, const char* unit, bool vtd) {
    DIR* dir = opendir(evdb::sysPath(directory).c_str());
    if (dir == nullptr) {
        return;
    }
    std::vector<std::string> names;
    while (const dirent* entry = readdir(dir)) {
        const std::string name = entry->d_name;
        // The test for a dot leaves out hidden entries and the kernel's companion files, such as
        // those ending in .scale and .unit, which hold no event code.
        if (!name.empty() && name[0] != '.' && name.find('.') == std::string::npos && name.size() < 256) {
            names.push_back(name);
        }
    }
    closedir(dir);
    for (const std::string& name : names) {
        std::FILE* file = pwr::openInputStream(evdb::sysPath(directory + "/" + name));
        if (file == nullptr) {
            continue;
        }
        char word[40] = {};
        const size_t limit = vtd ? 32 : 15;
        const size_t n = std::fread(word, 1, limit, file);
        std::fclose(file);
        std::string text = evdb::trimmed(std::string(word, n));
        BuiltinEvent event{};
        uint64_t code = 0;
        uint64_t group = 0;
        if (!vtd) {
            // The prefix is 8 characters long, so "event=0x02" parses "02" into code 2. The group
            // stays 0 for these events.
            if (text.rfind("event=0x", 0) != 0 || !evdb::parseUnsigned(text.substr(8), 16, 0xFFFFFFFFu, &code)) {
                continue;
            }
        } else if (!groupAndCode(text, &group, &code)) {
            continue;
        }
        event.code = static_cast<uint32_t>(code);
        event.group = static_cast<uint32_t>(group);
        strcpy_safe(event.name, sizeof event.name, name.c_str());
        strcpy_safe(event.unit, sizeof event.unit, unit);
        // The result gets its own pointer because a failed realloc leaves the old array valid. The
        // events gathered so far then stay in the list.
        auto* grown = static_cast<BuiltinEvent*>(
            std::realloc(g_builtin.events, (size_t{g_builtin.count} + 1) * sizeof(BuiltinEvent)));
        if (grown == nullptr) {
            LOGIT_A(0x82000000, "%s:%d Realloc failed\n", __FILE__, __LINE__);
            return;
        }
        g_builtin.events = grown;
        g_builtin.events[g_builtin.count++] = event;
    }
}

}  // namespace

namespace cms {

// Tests the name for null before strstr reads it. The answer depends on the lent parameters, so
// they have to be in place before the database is loaded.
bool keepsOnlyBuiltinEvents(const char* platform) {
    if (platform == nullptr || (std::strstr(platform, "power") == nullptr && std::strstr(platform, "vtd") == nullptr)) {
        return false;
    }
    const __dlsa_sampling_params* p = lent().params;
    return p != nullptr && p->driverless != 0 && p->dry_run == 0;
}

// The guard also ensures that platform is not null for the strstr call below.
void readBuiltinEvents(const char* platform) {
    if (!keepsOnlyBuiltinEvents(platform)) {
        return;
    }
    const std::string root = "/sys/bus/event_source/devices/";
    if (std::strstr(platform, "power") != nullptr) {
        readEventDirectory(root + "power/events", "POWER", false);
        readEventDirectory(root + "cstate_pkg/events", "CSTATE_PKG", false);
        readEventDirectory(root + "cstate_core/events", "CSTATE_CORE", false);
    } else {
        // The guard let the name through and it lacks "power", so it contains "vtd". A name with
        // both words is read as power.
        readEventDirectory(root + "dmar0/events", "VTd", true);
    }
}

// An empty list matches nothing, so a filtered load then drops each line.
bool builtinMatches(const UncoreEvent& e, uint32_t group) {
    for (uint32_t i = 0; i < g_builtin.count; ++i) {
        const BuiltinEvent& b = g_builtin.events[i];
        const bool vtd = std::strcmp(b.unit, "VTd") == 0;
        // The group is compared for VTd alone, as the other directories give none.
        if (b.code == e.code && e.unit == b.unit && (!vtd || b.group == group)) {
            return true;
        }
    }
    return false;
}

// Resetting the count along with the pointer lets the next loadDatabase read the kernel's list
// again and makes a second call do nothing.
void dropBuiltinEvents() {
    std::free(g_builtin.events);
    g_builtin = {0, nullptr};
}

uint32_t loadDatabase(const char* dir, const char* platform) {
    State& s = state();
    if (s.loaded) {
        return 0;
    }
    // Set before reading, so later calls return at once even when no file was found. dropDatabase
    // clears it.
    s.loaded = true;
    // Has to come before the files, because readFile checks its lines against this list.
    if (g_builtin.count == 0) {
        readBuiltinEvents(platform);
    }
    const bool experimental = lent().params != nullptr && lent().params->experimental != 0;
    // Events, file names and versions are appended in this order, which is not the order of
    // c_kinds.
    for (uint32_t number : {0u, 6u, 1u, 5u, 7u, 8u}) {
        for (const Kind& kind : c_kinds) {
            // A version listing leaves out experimental files unless the run asks for them. Other
            // runs read them and mark their events.
            if (kind.kind == number && !(kind.experimental && s.versionListing && !experimental)) {
                readFile(dir, kind, platform);
            }
        }
    }
    return 0;
}

UncoreEvent* findEvent(const char* name) { return evdb::findByName(state().events, name); }

// Destroys the UncoreEvent objects, so no pointer to one of them, such as those events carry in
// populated, may be used afterwards.
void dropDatabase() {
    State& s = state();
    s.events.clear();
    s.loaded = false;
}

}  // namespace cms
