/*
 * Turns debug counter field names into counter type numbers and supplies the constant texts that
 * belong to each number. A field name goes through getCounterType, whose result indexes the type
 * table for the text, tag and display name, and selects the note and the time-or-count choice. The
 * type's text then goes back with the field name into getIpShortName, which cuts out the part
 * naming the IP block. The feature table stands apart from this path and is keyed by metric id.
 * All tables are constant; the description map at the end is the one piece of state that callers
 * can change.
 */
#include "aggr_telem/aggr_telem_pkgc_dbg_vocabulary.h"

#include <algorithm>
#include <array>
#include <utility>
#include <vector>

#include "base/log.h"
#include "collector_interface/process_owned.h"
#include "utils/tokenizer.h"

namespace pkgcdbg {

const char* const c_aggrTelemPkgCDbgTag = "aggr-telem-pkgc-dbg";

namespace {

// Builds one feature table entry by position, so the order of the values must follow the members
// of AggrTelemPkgcDbgFeatureInfo. The two members between hidden and device start out empty in
// each row.
AggrTelemPkgcDbgFeatureInfo row(const char* name, const char* description, const char* title, const char* key,
                                std::vector<std::string> groups, bool hidden, const char* device) {
    return AggrTelemPkgcDbgFeatureInfo{name, description, title, key, std::move(groups), hidden, "", {}, device};
}

// The key is the metric id carried by the messages. Each title ends in an open " (" because the
// counter type's name is added to it: id 2 with a wake cause gives "CPU Package C-State Debug
// (Package Wake Cause)".
const std::map<uint32_t, AggrTelemPkgcDbgFeatureInfo> c_featureInfo = {
    {0,
     row("pmt-cpu-pkgc-dbg", "Block and wake reason residency for Package C-state entry and exit",
      "Platform Telemetry CPU Package C-State Debug (", "PMT-HIDDEN-CPU-PKGC-DBG", {"pmt-metrics"}, true, "Package")},
    {1,
     row("dgfx-pkgc-dbg", "Discrete Graphics blocking and wake reasons for Package C-state entry and exit",
      "Discrete Graphics Package C-State Debug (", "PMT-DGFX-PKGC-DBG", {"dgfx"}, false, "GPU")},
    {2,
     row("cpu-pkgc-dbg", "Block and wake reason counts for Package C-state entry and exit", "CPU Package C-State Debug (",
      "PMT-CPU-PKGC-DBG", {"cpu-hw", "cpu", "sys"}, false, "Package")},
    {3,
     row("cpu-pkgc-dbg-res", "Block and wake reason residency for Package C-state entry and exit",
      "CPU Package C-State Debug Residency (", "PMT-CPU-PKGC-DBG-RES", {"cpu-hw", "cpu", "sys"}, false, "Package")},
    {4,
     row("cdie-cstate-dbg", "Block causes and wake reasons for CDie DCx.y state entry and exit",
      "Compute Die (CDie) C-State Debug (", "PMT-CDIE-CSTATE-DBG", {"cpu-hw", "cpu", "sys", "cdie"}, false, "CDie")},
};

// A row's position in the table below is its counter type number. Moving or inserting a row
// therefore also changes what c_notes, c_classificationOrder and countsTime refer to, and these
// must be adapted together.
struct TypeTexts {
    // Searched for, case-sensitively, inside field names, so it must match their spelling exactly.
    std::string text;
    std::string tag;
    std::string name;
};

// Indexed by counter type; the tag is the text except for the block causes and categories.
const std::array<TypeTexts, c_counterTypes> c_types = {{
    {"PKG-BLOCK-CAUSE", "PKG-BLOCK-CAUSE-RESIDENCY", "Package Block Cause"},
    {"PKG-BLOCK-CATEGORY", "PKG-BLOCK-CATEGORY-RESIDENCY", "Package Block Category"},
    {"PKG-WAKE-CAUSE", "PKG-WAKE-CAUSE", "Package Wake Cause"},
    {"CDIE-BLOCK-CAUSE", "CDIE-BLOCK-CAUSE-RESIDENCY", "CDie Block Cause"},
    {"CDIE-BLOCK-CATEGORY", "CDIE-BLOCK-CATEGORY-RESIDENCY", "CDie Block Category"},
    {"CDIE-WAKE-CAUSE", "CDIE-WAKE-CAUSE", "CDie Wake Cause"},
    {"CANNOT-GO-DEEPER-THAN-PC0", "CANNOT-GO-DEEPER-THAN-PC0", "Cannot go deeper than PC0"},
    {"CANNOT-GO-DEEPER-THAN-PC2", "CANNOT-GO-DEEPER-THAN-PC2", "Cannot go deeper than PC2"},
    {"CANNOT-GO-DEEPER-THAN-PC2R", "CANNOT-GO-DEEPER-THAN-PC2R", "Cannot go deeper than PC2R"},
    {"CANNOT-GO-DEEPER-THAN-PC3", "CANNOT-GO-DEEPER-THAN-PC3", "Cannot go deeper than PC3"},
    {"CANNOT-GO-DEEPER-THAN-PC6", "CANNOT-GO-DEEPER-THAN-PC6", "Cannot go deeper than PC6"},
    {"CANNOT-GO-DEEPER-THAN-PC6-1", "CANNOT-GO-DEEPER-THAN-PC6-1", "Cannot go deeper than PC6.1"},
    {"CANNOT-GO-DEEPER-THAN-PC6-2", "CANNOT-GO-DEEPER-THAN-PC6-2", "Cannot go deeper than PC6.2"},
    {"CANNOT-GO-DEEPER-THAN-PC7", "CANNOT-GO-DEEPER-THAN-PC7", "Cannot go deeper than PC7"},
    {"CANNOT-GO-DEEPER-THAN-PC8", "CANNOT-GO-DEEPER-THAN-PC8", "Cannot go deeper than PC8"},
    {"CANNOT-GO-DEEPER-THAN-PC6-TO-PC8", "CANNOT-GO-DEEPER-THAN-PC6-TO-PC8", "Cannot go deeper than PC6 to PC8"},
    {"CANNOT-GO-DEEPER-THAN-PC6-TO-PC9", "CANNOT-GO-DEEPER-THAN-PC6-TO-PC9", "Cannot go deeper than PC6 to PC9"},
    {"CANNOT-GO-DEEPER-THAN-PC6-TO-PC10", "CANNOT-GO-DEEPER-THAN-PC6-TO-PC10", "Cannot go deeper than PC6 to PC10"},
    {"CANNOT-GO-DEEPER-THAN-PC10-1", "CANNOT-GO-DEEPER-THAN-PC10-1", "Cannot go deeper than PC10.1"},
    {"CANNOT-GO-DEEPER-THAN-PC10-2", "CANNOT-GO-DEEPER-THAN-PC10-2", "Cannot go deeper than PC10.2"},
    {"CANNOT-GO-DEEPER-THAN-PCx", "CANNOT-GO-DEEPER-THAN-PCx", "Cannot go deeper than PCx"},
    {"HIGH-RESIDENCY-PC0", "HIGH-RESIDENCY-PC0", "High Residency in PC0"},
    {"HIGH-RESIDENCY-PC2", "HIGH-RESIDENCY-PC2", "High Residency in PC2"},
    {"HIGH-RESIDENCY-PC2R", "HIGH-RESIDENCY-PC2R", "High Residency in PC2R"},
    {"HIGH-RESIDENCY-PC6-1", "HIGH-RESIDENCY-PC6-1", "High Residency in PC6.1"},
    {"HIGH-RESIDENCY-PC6-2", "HIGH-RESIDENCY-PC6-2", "High Residency in PC6.2"},
    {"HIGH-RESIDENCY-PC10-1", "HIGH-RESIDENCY-PC10-1", "High Residency in PC10.1"},
    {"HIGH-RESIDENCY-PC10-2", "HIGH-RESIDENCY-PC10-2", "High Residency in PC10.2"},
    {"HIGH-RESIDENCY-PC6", "HIGH-RESIDENCY-PC6", "High Residency in PC6"},
}};

// Indexed by counter type like the type table, but covering just types 0 to 5: three package
// texts, then three die texts, each in the order cause, category, wake.
const std::array<std::string, 6> c_notes = {
    "Note: Total (ms) below is an approximate residency calculation per Block Cause based on count of 1ms intervals "
    "during which entry to a Pkg C-state was blocked at least once. \nNote: The residency shown is for reasons "
    "preventing entry to package C-states below PC6 (counters do not increment until after entry to PC6).",
    "Note: Total (ms) below is an approximate residency calculation per Block Category based on count of 1ms "
    "intervals during which entry to a Pkg C-state was blocked at least once.\nNote: The residency shown is for "
    "reasons preventing entry to package C-states below PC6 (counters do not increment until after entry to PC6).",
    "Note: Total count below is the total number of exits from package c-state\nNote: The residency shown is for "
    "reasons causing exit from package C-states below PC6 (counters do not increment until after entry to PC6).",
    "Note: Total (ms) below is an approximate residency calculation per Block Cause based on count of 1ms intervals "
    "during which entry to a Die C-state was blocked at least once. \n",
    "Note: Total (ms) below is an approximate residency calculation per Block Category based on count of 1ms "
    "intervals during which entry to a Die C-state was blocked at least once.\n",
    "Note: Total count below is the total number of exits from Die C-state\n",
};

// Every text before the shorter texts that are its prefixes; the block and wake texts last.
constexpr std::array<CounterType, c_counterTypes> c_classificationOrder = {
    6, 8, 7, 9, 13, 14, 15, 16, 17, 11, 12, 10, 18, 19, 20, 21, 23, 22, 24, 25, 26, 27, 28, 0, 1, 2, 3, 4, 5};

// The accessors return references, so their "no text" answer needs an object that outlives the
// call; a temporary would leave the caller with a dangling reference.
const std::string c_empty;

// Guards the indexing of c_types. The "no type" result of getCounterType is 29, one past the last
// row, and fails this check.
bool valid(CounterType type) { return type >= 0 && type < c_counterTypes; }

}  // namespace

const std::map<uint32_t, AggrTelemPkgcDbgFeatureInfo>& featureTable() { return c_featureInfo; }

// This and the next two lookups answer an out-of-range type with the empty string, so a result of
// getCounterType can be passed in unchecked.
const std::string& counterTypeText(CounterType type) { return valid(type) ? c_types[type].text : c_empty; }
const std::string& metricTag(CounterType type) { return valid(type) ? c_types[type].tag : c_empty; }
const std::string& metricName(CounterType type) { return valid(type) ? c_types[type].name : c_empty; }
// The range here is the size of c_notes, not the number of types: type 6 is a valid type, yet gets
// the empty string.
const std::string& metricNote(CounterType type) {
    return type >= 0 && static_cast<size_t>(type) < c_notes.size() ? c_notes[type] : c_empty;
}
// True for the block causes and categories of package and die, whose notes describe a total in ms
// derived from 1 ms intervals. The wake causes 2 and 5 count exits, and types from 6 up also give
// false.
bool countsTime(CounterType type) { return type == 0 || type == 1 || type == 3 || type == 4; }

// Returns the first type in c_classificationOrder whose text occurs anywhere in the name, not just
// at its start. "CANNOT-GO-DEEPER-THAN-PC6-1-X" contains the texts of both 11 and 10 and gives 11,
// because 11 is tried first. "HIGH-RESIDENCY-PC0-PKG-WAKE-CAUSE" gives 21 rather than 2, because
// the wake texts come last.
CounterType getCounterType(const std::string& fieldName) {
    for (const CounterType type : c_classificationOrder) {
        if (fieldName.find(c_types[type].text) != std::string::npos) return type;
    }
    // Reached for an empty name, a lower-case one or one with an unlisted text.
    return c_noCounterType;
}

// Returns what follows the type text, joined by single dashes: "PKG-BLOCK-CAUSE-X-Y" with
// "PKG-BLOCK-CAUSE" gives "X-Y". The result is empty when nothing follows the text.
std::string getIpShortName(const std::string& tag, const std::string& fieldName, const std::string& typeText) {
    pwr::Tokenizer tokenizer(fieldName, "-");
    const std::vector<std::string>& tokens = tokenizer.get_all_tokens();
    // A name of fewer than three tokens, such as "PKG-X", is logged and handed back whole, so the
    // caller still has a label to show.
    if (tokens.size() < 3) {
        PW_LOG_TAG(tag.c_str(), pwr::PW_LOG_ERROR, "ERROR: Invalid entry to calculate ipShhortName %s.\n",
                   fieldName.c_str());
        return fieldName;
    }
    // The tokens after the type text where it occurs; without it, as many leading tokens as it has words.
    const size_t at = typeText.empty() ? std::string::npos : fieldName.find(typeText);
    // Holds its own copies, since the second tokenizer ends with its branch.
    std::vector<std::string> rest;
    if (at != std::string::npos) {
        // When the text ends the field name, the start position equals the length; substr allows
        // that and yields an empty string.
        pwr::Tokenizer after(fieldName.substr(at + typeText.size()), "-");
        rest = after.get_all_tokens();
    } else {
        // A text of n dashes has n + 1 words. "PKG--BLOCK-CAUSE-X" does not contain
        // "PKG-BLOCK-CAUSE" because of the double dash, but its tokens are PKG, BLOCK, CAUSE and
        // X; skipping 3 leaves "X". An empty type text counts as one word, so the first token is
        // dropped.
        const auto words = static_cast<size_t>(std::count(typeText.begin(), typeText.end(), '-')) + 1;
        // With no tokens beyond the skipped words, rest stays empty and no iterator runs past the
        // end.
        if (words < tokens.size()) rest.assign(tokens.begin() + static_cast<long>(words), tokens.end());
    }
    std::string name;
    for (const std::string& token : rest) name += (name.empty() ? "" : "-") + token;
    return name;
}

namespace {

// Made with the library, not at first use: a result's reading fills and reads it, also
// one that a thread of the host is finishing while another thread runs the process's exit.
// A forked child's exit leaves the parent's as it is (collector_interface/process_owned.h).
process_end::ProcessOwned<std::unordered_map<std::string, std::string>> s_ipNameDescriptions;

}  // namespace

// One map for the whole process, handed out for reading and writing. Its keys are full field
// names; the value is the field's description, or its short name where it has none, as "USB" for
// "PKG-WAKE-CAUSE-USB".
std::unordered_map<std::string, std::string>& ipNameDescriptionMap() { return s_ipNameDescriptions.get(); }

}  // namespace pkgcdbg
