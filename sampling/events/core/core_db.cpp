// Event database reader of the core event libraries: the file kinds and
// their load order, the version line, the column table and the counter
// lists. Lines are outside input: a line with a bad number, too many
// fields or an overlong text is skipped with a message.
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>

#include "core_state.h"
#include "evdb_queries.h"
#include "evdb_text.h"
#include "kap_status.h"
#include "process_owned.h"
#include "samputil.h"
#include "utils/input_file.h"
#include "shared_kit.h"

namespace perf4 {

namespace {

// Lines of up to 1023 characters are accepted; readFile skips longer ones.
constexpr size_t c_maxLine = 1024;

// Describes one database file; readFile selects it by `kind` and copies `experimental` into the
// records it reads from it.
struct Kind {
    uint32_t kind;
    const char* suffix;
    bool prefixed;  // the file name starts with the platform name
    bool experimental;
};

// Rows are found by their number, so their position here does not set the load order; loadDatabase
// does that.
constexpr Kind c_kinds[] = {
    {0, "_db.txt", true, false},
    {1, "_db_private.txt", true, false},
    {3, "perfmon_v1_db.txt", false, false},
    {4, "perfmon_v2_db.txt", false, false},
    {5, "_db_experimental.txt", true, true},
    {6, "_db_nda.txt", true, false},
    {7, "_db_experimental_nda.txt", true, true},
    {8, "_db_experimental_private.txt", true, true},
};

const Kind* kindOf(uint32_t kind) {
    for (const Kind& k : c_kinds) {
        if (k.kind == kind) {
            return &k;
        }
    }
    return nullptr;
}

// What one line carries until its end: the list texts.
struct LineTexts {
    // These texts wait until all fields of the line are in, because the checks on them report the
    // event's name and that column may come later in the line.
    std::string counter;
    std::string code;
    std::string umask;
    std::string msrIndex;
};

// Counter is the value readFile acts on, to learn whether the line has a counter list; how a field
// is parsed is decided by the column's `apply`.
enum class Format { Text, Hex, Dec, Dec64, Hex64, U64, HelpId, List, Counter };

// `apply` stores one field in the event or in the line's texts, and returns false when the value
// is unusable, which costs the whole line.
struct Column {
    Format format;
    std::function<bool(CoreEvent&, LineTexts&, const std::string&)> apply;
};

// Reports to the log and to stderr, showing at most 64 bytes of the value. The result is false in
// every case, so that readFile can assign it straight to its `good` flag.
bool badValue(const char* column, const std::string& value, const char* file, uint32_t line) {
    LOGIT_A(0x42000000, "%s line %u: invalid value \"%.64s\" in column %s - line skipped\n", file, line,
            value.c_str(), column);
    std::fprintf(stderr, "Warning: %s line %u: invalid value \"%.64s\" in column %s - line skipped\n", file, line,
                 value.c_str(), column);
    return false;
}

using evdb::decInto;
using evdb::hexInto;
using evdb::textInto;

// The number itself is stored, not reduced to 0 or 1: a 2 in the file stays 2, so users of these
// flags should compare with zero, as readFile does.
bool flagInto(const std::string& v, uint8_t* out) {
    int64_t value = 0;
    if (!evdb::parseSigned(v, &value)) {
        return false;
    }
    *out = static_cast<uint8_t>(value);
    return true;
}

// Maps a header name to its setter. The map is built on the first call and shared afterwards.
// Names must match the header exactly, including case; readFile passes over columns that are not
// found here, so a new column needs an entry before its values have any effect.
const std::map<std::string, Column>& columns() {
    using E = CoreEvent;
    using L = LineTexts;
    using S = std::string;
    static const process_end::LibraryStatic<std::map<std::string, Column>> s_columns{[] {
        std::map<std::string, Column> m;
        m["NAME"] = {Format::Text, [](E& e, L&, const S& v) { return textInto(v, &e.name); }};
        m["DESCRIPTION"] = {Format::Text, [](E& e, L&, const S& v) { return textInto(v, &e.description); }};
        m["HELP_ID"] = {Format::HelpId, [](E& e, L&, const S& v) {
                            uint64_t value = 0;
                            if (!evdb::parseAuto(v, 0xFFFFFFFFu, &value)) {
                                return false;
                            }
                            e.helpId = static_cast<uint32_t>(value);
                            return true;
                        }};
        m["HELP_FILE"] = {Format::Text, [](E& e, L&, const S& v) { return textInto(v, &e.helpFile); }};
        m["CODE"] = {Format::List, [](E&, L& l, const S& v) { return textInto(v, &l.code); }};
        m["UMASK"] = {Format::List, [](E&, L& l, const S& v) { return textInto(v, &l.umask); }};
        m["MSR_INDEX"] = {Format::List, [](E&, L& l, const S& v) { return textInto(v, &l.msrIndex); }};
        m["MSR_VALUE"] = {Format::Hex64, [](E& e, L&, const S& v) { return hexInto(v, &e.auxValue); }};
        m["COUNTER"] = {Format::Counter, [](E&, L& l, const S& v) { return textInto(v, &l.counter); }};
        // An alias copies the finished entry, so it has to follow the original; placed before it,
        // it would copy an empty `apply`, and calling that throws.
        m["COUNTERS"] = m["COUNTER"];
        m["PEBS_COUNTER"] = {Format::Text, [](E& e, L&, const S& v) { return textInto(v, &e.pebsCounter); }};
        m["PEBS_COUNTERS"] = m["PEBS_COUNTER"];
        // The value is checked for length but not stored, so an overlong text here still rejects
        // the line.
        m["COUNTER_HT_OFF"] = {Format::Text, [](E&, L&, const S& v) { return v.size() <= evdb::c_maxField; }};
        m["PEBS_COUNTER_HT_OFF"] = {Format::Text,
                                    [](E& e, L&, const S& v) { return textInto(v, &e.pebsCounterHtOff); }};
        m["UMASK_EXT"] = {Format::Hex, [](E& e, L&, const S& v) { return hexInto(v, &e.umaskExt); }};
        m["OTHER"] = {Format::Hex, [](E& e, L&, const S& v) { return hexInto(v, &e.option); }};
        m["COMMON"] = {Format::Hex, [](E& e, L&, const S& v) { return hexInto(v, &e.common); }};
        m["WEIGHT"] = {Format::Dec, [](E& e, L&, const S& v) { return decInto(v, &e.weight); }};
        m["OVERFLOW"] = {Format::Dec64, [](E& e, L&, const S& v) { return decInto(v, &e.sav); }};
        m["SAV_LOWER_LIMIT"] = {Format::Dec, [](E& e, L&, const S& v) { return decInto(v, &e.savLowerLimit); }};
        m["DEFAULT"] = {Format::Dec, [](E& e, L&, const S& v) { return flagInto(v, &e.isDefault); }};
        m["CALIBRATION"] = {Format::Dec, [](E& e, L&, const S& v) { return flagInto(v, &e.calibration); }};
        m["PRECISE_EVENT"] = {Format::Dec, [](E& e, L&, const S& v) { return flagInto(v, &e.precise); }};
        m["COLLECT_PEBS_DEFAULT"] = {Format::Dec, [](E& e, L&, const S& v) { return flagInto(v, &e.pebsDefault); }};
        m["TAKEN_ALONE"] = {Format::Dec, [](E& e, L&, const S& v) { return flagInto(v, &e.takenAlone); }};
        m["EM_TRIGGER"] = {Format::Dec, [](E& e, L&, const S& v) { return flagInto(v, &e.emTrigger); }};
        // The spelling with a space reaches this map as one name because header lines are split at
        // tabs and line ends, not at spaces.
        m["EM TRIGGER"] = m["EM_TRIGGER"];
        m["LATENCY"] = {Format::Dec, [](E& e, L&, const S& v) { return flagInto(v, &e.latency); }};
        m["DATA_LA"] = {Format::Dec, [](E& e, L&, const S& v) { return flagInto(v, &e.dataLa); }};
        // This flag, unlike those set through flagInto, is reduced to 0 or 1.
        m["BRANCH_EVT"] = {Format::Dec, [](E& e, L&, const S& v) {
                               int64_t value = 0;
                               if (!evdb::parseSigned(v, &value)) {
                                   return false;
                               }
                               e.branch = value != 0 ? 1 : 0;
                               return true;
                           }};
        m["LBR_VALUE"] = {Format::U64, [](E& e, L&, const S& v) {
                              uint64_t value = 0;
                              if (!evdb::parseUnsigned(v, 10, ~uint64_t{0}, &value)) {
                                  return false;
                              }
                              e.lbrValue = value;
                              return true;
                          }};
        m["OFFCORE_EVENT"] = {Format::Dec, [](E& e, L&, const S& v) { return flagInto(v, &e.offcore); }};
        m["OFFMODULE"] = m["OFFCORE_EVENT"];
        m["EQUAL"] = {Format::Dec, [](E& e, L&, const S& v) { return flagInto(v, &e.equal); }};
        // For small cores these names stay out of the map, so readFile ignores such columns and
        // the fields keep their initial values.
        if (!c_smallCore) {
            m["L1_HIT_INDICATION"] = {Format::Dec, [](E& e, L&, const S& v) { return flagInto(v, &e.l1Hit); }};
            m["INTERNAL_EVENT"] = {Format::Dec, [](E& e, L&, const S& v) { return flagInto(v, &e.internal); }};
            m["UNCORE"] = {Format::Dec, [](E& e, L&, const S& v) { return flagInto(v, &e.uncore); }};
            m["UNCORE_QUEUE_RESET"] = {Format::Dec,
                                       [](E& e, L&, const S& v) { return flagInto(v, &e.uncoreQueueReset); }};
            m["EVENT_STATUS"] = {Format::Hex, [](E& e, L&, const S& v) { return hexInto(v, &e.status); }};
        }
        return m;
    }()};
    return *s_columns;
}

// Splits a hexadecimal list; false when an item is not a number.
bool hexList(const std::string& text, std::vector<uint64_t>* out) {
    // Items are limited to 32 bits, so readFile can later narrow codes and umasks to uint32_t
    // without loss. An empty text succeeds with an empty list; readFile reports that case
    // separately, as a missing value.
    out->clear();
    for (const std::string& item : evdb::splitList(text)) {
        uint64_t value = 0;
        if (!evdb::parseUnsigned(item, 16, 0xFFFFFFFFu, &value)) {
            return false;
        }
        out->push_back(value);
    }
    return true;
}

// The fixed counter a guest cannot use: the event is dropped.
bool fixedCounterUnavailable(const std::string& counters, const std::string& name) {
    // The check applies only to a VMM guest whose CPUID words are at hand. When sp_local is set, a
    // nonzero platform type or a dry run switches it off as well.
    if (!setupBit(DRV_SETUP_VMM_MODE) || !setupBit(DRV_SETUP_VMM_GUEST_VM) || lent().cpuid == nullptr ||
        (sp_local != nullptr && (sp_local->platform_type != 0 || sp_local->dry_run != 0))) {
        return false;
    }
    for (const std::string& item : evdb::splitList(counters)) {
        uint64_t n = 0;
        // Items 32 to 38 stand for fixed counters 0 to 6; anything else is passed over here and
        // left for processRegisters to judge.
        if (!evdb::parseUnsigned(item, 10, 64, &n) || n < 32 || n > 38) {
            continue;
        }
        const uint32_t fixed = static_cast<uint32_t>(n - 32);
        // A set bit in the CPUID word is enough to accept the counter. For item 33, `fixed` is 1
        // and bit 1 is tested; the shift binds tighter than the mask.
        if ((cpuidWord(KAP_CPUID_FIXED_COUNTERS) >> fixed & 1u) != 0) {
            continue;
        }
        // With the bit clear, the system's counter count decides: if it is 3, item 34 (counter 2)
        // passes and item 35 (counter 3) drops the event. Without system information the event is
        // dropped too. One unavailable counter suffices, even when the list names others.
        const KAP_CORE_TYPE_INFO* info = si_local != nullptr ? coreType(0) : nullptr;
        if (info == nullptr || fixed >= info->fixed_counters) {
            LOGIT_A(0x42000000,
                    "common_Read_In_DB_File: Fixed counter %d is not available on system. We drop the "
                    "corresponding event...\n",
                    static_cast<int>(fixed));
            (void)name;
            return true;
        }
    }
    return false;
}

}  // namespace

// Turns the counter list into bit masks. With at least two general counters, "0,1,33" gives gpMask
// 3, gpCount 2 and fixedMask 2. The fields are reset first, so a record can be processed again.
uint32_t processRegisters(CoreEvent* record, const std::string& counters) {
    record->gpMask = 0;
    record->fixedMask = 0;
    record->gpCount = 0;
    for (const std::string& item : evdb::splitList(counters)) {
        uint64_t n = 0;
        const bool number = evdb::parseUnsigned(item, 10, 0xFFFFFFFFu, &n);
        if (number && n < c_gpCounters) {
            record->gpMask |= uint64_t{1} << n;
            ++record->gpCount;
        } else if (number && n >= 32 && n <= 38) {
            record->fixedMask |= 1u << (n - 32);
        } else {
            LOGIT_A(0x82000000,
                    "Error: Max %d GP (HT OFF: %s) counters available, invalid counter constraint value %d \n",
                    static_cast<int>(c_gpCounters), "false", number ? static_cast<int>(n) : -1);
            // Clearing the mask makes a list of general counters fail as a whole: "0,x" ends with
            // both masks zero and returns 235 instead of keeping counter 0.
            record->gpMask = 0;
            break;
        }
    }
    // An empty list ends here too, so an event whose line has no counter column is refused and
    // readFile skips it.
    if (record->gpMask == 0 && record->fixedMask == 0) {
        std::fprintf(stderr, "WARNING: Counter list is not processed correctly for %s\n", record->name.c_str());
        return 235;
    }
    return 0;
}

// Appends the events of one file to the shared state. A malformed line costs only itself, but a
// line without a CODE, MSR_INDEX or UMASK value ends the reading of the file; events read before
// it stay. The file's name and version are recorded only once it is open, so absent files do not
// appear in the version list.
uint32_t readFile(const char* dir, uint32_t kindNumber, const char* platform) {
    const Kind* kind = kindOf(kindNumber);
    if (kind == nullptr) {
        return kap::status::IncompletePlatform;
    }
    const std::string path = kind->prefixed ? evdb::dbPath(dir, platform, kind->suffix)
                                            : evdb::dbPath(dir, "", kind->suffix);
    std::FILE* file = path.empty() ? nullptr : pwr::openInputStream(path);
    if (file == nullptr) {
        return kap::status::FileNotOpened;
    }
    State& s = state();
    std::string line;
    // The first line is read ahead for the version. `first` then lets the loop handle that same
    // line before reading on, so a file that starts directly with its column header does not lose
    // it.
    const bool any = evdb::readLine(file, &line);
    s.fileNames.push_back(std::string(platform != nullptr ? platform : "") + kind->suffix);
    s.versions.push_back(any ? evdb::versionOf(line) : "N/A");
    std::vector<std::string> header;
    uint32_t lineNumber = any ? 1 : 0;
    uint32_t result = 0;
    bool first = true;
    while (any && (first || evdb::readLine(file, &line))) {
        if (!first) {
            ++lineNumber;
        }
        first = false;
        // Comments and blank lines may stand anywhere. They are counted before being skipped, so
        // line numbers in messages match the file.
        if (line.empty() || line[0] == '#' || evdb::trimmed(line).empty()) {
            continue;
        }
        if (line.size() >= c_maxLine) {
            LOGIT_A(0x42000000, "%s line %u is longer than %zu bytes - line skipped\n", path.c_str(), lineNumber,
                    c_maxLine - 1);
            std::fprintf(stderr, "Warning: %s line %u is longer than %zu bytes - line skipped\n", path.c_str(),
                         lineNumber, c_maxLine - 1);
            continue;
        }
        // The first line that is neither blank, comment nor overlong names the columns; the lines
        // after it are events.
        if (header.empty()) {
            header = evdb::splitFields(line, true);
            continue;
        }
        const std::vector<std::string> fields = evdb::splitFields(line, true);
        // More fields than columns would index past `header` below. Fewer are allowed: the columns
        // left out at the end keep the record's initial values.
        if (fields.size() > header.size()) {
            LOGIT_A(0x42000000, "%s line %u has %zu fields for %zu columns - line skipped\n", path.c_str(),
                    lineNumber, fields.size(), header.size());
            std::fprintf(stderr, "Warning: %s line %u has %zu fields for %zu columns - line skipped\n", path.c_str(),
                         lineNumber, fields.size(), header.size());
            continue;
        }
        // A new record and new texts for each line keep values from leaking into the next event
        // when it leaves columns out.
        CoreEvent record;
        record.experimental = kind->experimental ? 1 : 0;
        LineTexts texts;
        bool good = true;
        bool haveCounter = false;
        for (size_t i = 0; i < fields.size() && good; ++i) {
            const auto column = columns().find(header[i]);
            if (column == columns().end()) {
                continue;
            }
            if (!column->second.apply(record, texts, fields[i])) {
                good = badValue(header[i].c_str(), fields[i], path.c_str(), lineNumber);
            }
            haveCounter = haveCounter || column->second.format == Format::Counter;
        }
        if (!good) {
            continue;
        }
        // This comes before processRegisters so that a counter the guest lacks drops the event
        // with a log entry, without a warning on stderr.
        if (haveCounter && fixedCounterUnavailable(texts.counter, record.name)) {
            continue;
        }
        if (processRegisters(&record, texts.counter) == 235) {
            continue;
        }
        std::vector<uint64_t> codes;
        std::vector<uint64_t> umasks;
        std::vector<uint64_t> msrs;
        // All three lists are parsed before any is judged; the message then names the first bad
        // one in the order CODE, MSR_INDEX, UMASK.
        const bool codesOk = hexList(texts.code, &codes);
        const bool msrsOk = hexList(texts.msrIndex, &msrs);
        const bool umasksOk = hexList(texts.umask, &umasks);
        if (!codesOk || !msrsOk || !umasksOk) {
            badValue(!codesOk ? "CODE" : !msrsOk ? "MSR_INDEX" : "UMASK",
                     !codesOk ? texts.code : !msrsOk ? texts.msrIndex : texts.umask, path.c_str(), lineNumber);
            continue;
        }
        // The chosen text doubles as the log format, so each one must keep exactly one %s for the
        // event name.
        const char* missing = codes.empty() ? "No CODE value(s) specified for event %s\n"
                              : msrs.empty() ? "No MSR_INDEX value(s) specified for event %s\n"
                              : umasks.empty() ? "No UMASK value(s) specified for event %s\n"
                                               : nullptr;
        if (missing != nullptr) {
            LOGIT_A(0x42000000, missing, record.name.c_str());
            LOGIT_A(0x82000000, "%s:%d error %d\n", "common_Read_In_DB_File", static_cast<int>(lineNumber), 8);
            result = kap::status::IncompletePlatform;
            // Leaving the loop instead of returning lets the file be closed below.
            break;
        }
        if (codes.size() > 255 || msrs.size() > 255 || umasks.size() > 255) {
            badValue("CODE", texts.code, path.c_str(), lineNumber);
            continue;
        }
        for (uint64_t c : codes) {
            record.codes.push_back(static_cast<uint32_t>(c));
        }
        for (uint64_t u : umasks) {
            record.umasks.push_back(static_cast<uint32_t>(u));
        }
        record.auxRegs = msrs;
        // The single fields mirror the first list entries, which exist because empty lists were
        // ruled out above. `code` and `umask` keep the low eight bits: a first code of 0x1C0 gives
        // 0xC0 here, while `codes` holds the full value.
        record.code = static_cast<uint8_t>(codes[0]);
        record.umask = static_cast<uint8_t>(umasks[0]);
        record.auxReg = msrs[0];
        // The tallies are raised here, after the last check, so they count only events that are
        // kept.
        s.defaultEvents += record.isDefault != 0 ? 1 : 0;
        s.calibEvents += record.calibration != 0 ? 1 : 0;
        s.events.push_back(std::move(record));
    }
    std::fclose(file);
    return result;
}

// Fills the shared state once; later calls return at once, whatever directory or platform they
// name, until dropDatabase resets it. The result is 0 even when no file could be read, so
// findLoaded then reports an unknown event rather than a load error.
uint32_t loadDatabase(const char* dir, const char* platform) {
    State& s = state();
    if (s.loaded) {
        return 0;
    }
    // Set before reading, so a load that finds no files is not repeated on every query.
    s.loaded = true;
    const __dlsa_sampling_params* p = sp_local;
    const uint32_t fallback = p != nullptr ? p->fallback_perfmon_version : 0;
    // A nonzero fallback implies that `p` is set, which is why it is dereferenced here without a
    // test of its own. In this case the one perfmon file replaces the platform's files entirely:
    // fallback 1 reads kind 3 and fallback 2 reads kind 4.
    if ((fallback == 1 || fallback == 2) && setupBit(DRV_SETUP_VMM_MODE) && vmmVendor() == 3 &&
        setupBit(DRV_SETUP_VMM_GUEST_VM) && p->platform_type == 0 && p->dry_run == 0) {
        if (readFile(dir, fallback == 1 ? 3 : 4, platform) == 44) {
            std::fputs("Unable to open a core event file.\n", stderr);
        }
        return 0;
    }
    // The order matters for duplicate names: events are appended and findEvent returns the first
    // match, so an event in kind 0 hides one of the same name in 6 or 1. Results are ignored
    // because a platform need not have every file.
    for (uint32_t kind : {0u, 6u, 1u}) {
        readFile(dir, kind, platform);
    }
    // Experimental files come last, so their events do not replace regular ones of the same name
    // in a lookup.
    if (!c_smallCore && p != nullptr && p->experimental != 0) {
        for (uint32_t kind : {5u, 7u, 8u}) {
            readFile(dir, kind, platform);
        }
    }
    return 0;
}

// The pointer leads into the shared deque. Appending further events leaves it valid; dropDatabase
// does not.
CoreEvent* findEvent(const char* name) { return evdb::findByName(state().events, name); }

// Returns the lowest fixed counter, numbered from 0 rather than from 32 as in the file: a list of
// "33,34" gives fixedMask 6 and the result 1. An event with general counters only gives -1.
int fixedCounterNumber(const CoreEvent& e) {
    for (int n = 0; n < 32; ++n) {
        if ((e.fixedMask >> n & 1u) != 0) {
            return n;
        }
    }
    return -1;
}

// Destroys the events, so pointers from findEvent and description texts taken from them must no
// longer be used. Clearing `loaded` lets the next loadDatabase read the files again.
void dropDatabase() {
    State& s = state();
    s.events.clear();
    s.loaded = false;
    s.defaultEvents = 0;
    s.calibEvents = 0;
}

// Built on first use, so it is ready even when called while other static objects are still being
// constructed.
State& state() {
    static process_end::LibraryStatic<State> s_state;
    return *s_state;
}

// Its `setup` and `cpuid` pointers may be null; the helpers below turn that into false or 0, so
// callers need no test.
Lent& lent() {
    static Lent s_lent;
    return s_lent;
}

// With several bits in `bit`, one that is set is enough for true.
bool setupBit(uint64_t bit) { return lent().setup != nullptr && (lent().setup->bits & bit) != 0; }

uint32_t vmmVendor() { return lent().setup != nullptr ? DRV_SETUP_Vmm_Vendor(lent().setup) : 0; }

// Without setup data both bits read as clear, and the second test makes the result false.
bool pebsUsable() { return !setupBit(DRV_SETUP_PEBS_IGNORED_BY_PTI) && setupBit(DRV_SETUP_PEBS_ACCESSIBLE); }

bool archPebs() { return cpuidWord(KAP_CPUID_ARCH_PEBS) != 0; }

bool featureAvailable(const char* name) { return SHARED_KIT_Is_Drv_Feature_Available(name) != 0; }

// The index is checked before the lookup; callers must handle null, as fixedCounterUnavailable
// does.
KAP_CORE_TYPE_INFO* coreType(uint32_t device) {
    return si_local != nullptr && device < KAP_SYS_INFO_TYPES ? KAP_Sys_Info_Core_Type(si_local, device) : nullptr;
}

// A missing table and an index out of range both read as 0, which callers cannot tell from a word
// that is really 0.
uint64_t cpuidWord(uint32_t word) {
    return lent().cpuid != nullptr && word < KAP_CPUID_WORDS ? lent().cpuid->words[word] : 0;
}

// `format` is a printf format, so text from a database has to be passed as an argument to %s.
void userError(const char* format, ...) {
    va_list args;
    va_start(args, format);
    std::vfprintf(stderr, format, args);
    va_end(args);
}

// Nothing is flushed here, so output may stay in the buffer and appear after messages written to
// stderr.
void userOut(const char* format, ...) {
    va_list args;
    va_start(args, format);
    std::vfprintf(stdout, format, args);
    va_end(args);
}

// The copy includes the terminator and belongs to the caller, who releases it with free, not
// delete. It is null when memory runs out.
char* ownedCopy(const std::string& text) {
    char* copy = static_cast<char*>(std::malloc(text.size() + 1));
    if (copy != nullptr) {
        std::memcpy(copy, text.c_str(), text.size() + 1);
    }
    return copy;
}

}  // namespace perf4
