// Helpers the text writers share: their log tag, the opening of their output
// file, the notes and headers printed around tables and metric containers, and
// the 64-bit table keys made of a metric-container id and a table-message id.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <unordered_map>

#include "base/temp_paths.h"
#include "writer/text_notes.h"

// Level-2 warnings of the text writers print at debug level 2 or with this tag enabled.
extern const char* const c_textWriterConditionalLogTag;

// Notes kept by id (table-message or metric-container id). The writers keep
// copies, so a table that the engine drops early leaves nothing dangling.
using TextNotesMap = std::unordered_map<std::uint32_t, pwr::TextNotes>;

// Closes `output` when open (an unfinished report is removed) and creates the report
// `path` in its place, written beside it (`staged`) until finishTextOutput; what an open
// of `path` for writing refuses (a folder, a file this thread may not write) is refused
// here. On failure warns, leaves `output` null and answers false.
bool reopenTextOutput(FILE*& output, std::unique_ptr<pwr::StagedOutput>& staged, const std::string& path);

// Writes out and closes the report and puts it under its final name: false, with an
// error naming the report and the reason, when that fails (no part of it is left then).
bool finishTextOutput(FILE*& output, std::unique_ptr<pwr::StagedOutput>& staged);

// Each note of the location, in the order added, as "<note>\n\n".
void processPreTableTextNotes(FILE* out, TextNotesMap::const_iterator entry);
void processPostTableTextNotes(FILE* out, TextNotesMap::const_iterator entry);
void processPreMetricTextNotes(FILE* out, TextNotesMap::const_iterator entry);
void processPostMetricTextNotes(FILE* out, TextNotesMap::const_iterator entry);
// "<header>\n\n".
void processMetricContainerHeader(FILE* out, const std::string& header);

constexpr std::uint64_t makeCombinedId(std::uint32_t containerId, std::uint32_t tableId) {
    return (static_cast<std::uint64_t>(containerId) << 32) | tableId;
}
constexpr std::uint32_t extractMetricIdFromCombinedId(std::uint64_t id) { return static_cast<std::uint32_t>(id >> 32); }
constexpr std::uint32_t extractTableIdFromCombinedId(std::uint64_t id) { return static_cast<std::uint32_t>(id); }
