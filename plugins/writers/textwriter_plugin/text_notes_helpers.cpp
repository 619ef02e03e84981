#include "textwriter_plugin/text_notes_helpers.h"

#include "base/log.h"
#include "utils/file_utils.h"

const char* const c_textWriterConditionalLogTag = "text-writer-plugin";

bool reopenTextOutput(FILE*& output, const std::string& path) {
    if (output != nullptr) {
        std::fclose(output);
        output = nullptr;
    }
    if (!pwr::openFileHandle(&output, path.c_str(), "wb")) {
        output = nullptr;
        PW_LOG_TAG(c_textWriterConditionalLogTag, pwr::PW_LOG_WARNING, "WARNING: Could not create %s\n", path.c_str());
        return false;
    }
    return true;
}

namespace {

void printNotes(FILE* out, const pwr::TextNotes& notes, pwr::TextNotes::TextLocation location) {
    const auto found = notes.getNotes().find(location);
    if (out == nullptr || found == notes.getNotes().end()) {
        return;
    }
    for (const std::string& note : found->second) {
        std::fprintf(out, "%s\n\n", note.c_str());
    }
}

}  // namespace

void processPreTableTextNotes(FILE* out, TextNotesMap::const_iterator entry) {
    printNotes(out, entry->second, pwr::TextNotes::BEFORE_TABLE);
}

void processPostTableTextNotes(FILE* out, TextNotesMap::const_iterator entry) {
    printNotes(out, entry->second, pwr::TextNotes::AFTER_TABLE);
}

void processPreMetricTextNotes(FILE* out, TextNotesMap::const_iterator entry) {
    printNotes(out, entry->second, pwr::TextNotes::BEFORE_TABLE);
}

void processPostMetricTextNotes(FILE* out, TextNotesMap::const_iterator entry) {
    printNotes(out, entry->second, pwr::TextNotes::AFTER_TABLE);
}

void processMetricContainerHeader(FILE* out, const std::string& header) {
    if (out != nullptr) {
        std::fprintf(out, "%s\n\n", header.c_str());
    }
}
