/*
 * Opens a report under a staged name, prints notes and headers into it, and moves it to its final
 * name once its bytes are out. The stream and the staged object travel as a pair: reopenTextOutput
 * sets both or leaves both null, and finishTextOutput consumes both whether it succeeds or fails.
 * The printing functions in between do nothing on a null stream.
 */
#include "textwriter_plugin/text_notes_helpers.h"

#include <cerrno>

#include "base/log.h"
#include "utils/file_utils.h"

const char* const c_textWriterConditionalLogTag = "text-writer-plugin";

bool reopenTextOutput(FILE*& output, std::unique_ptr<pwr::StagedOutput>& staged, const std::string& path) {
    if (output != nullptr) {
        std::fclose(output);
        output = nullptr;
    }
    // The old stream is closed by now, so the assignment destroys the previous staged object with
    // no handle open on its file.
    staged = std::make_unique<pwr::StagedOutput>(path);
    const auto create = [&staged] { return staged->createForFinalPath(); };
    if (!pwr::openFileHandle(&output, staged->path().c_str(), create)) {
        output = nullptr;
        staged.reset();
        PW_LOG_TAG(c_textWriterConditionalLogTag, pwr::PW_LOG_WARNING, "WARNING: Could not create %s\n", path.c_str());
        return false;
    }
    return true;
}

bool finishTextOutput(FILE*& output, std::unique_ptr<pwr::StagedOutput>& staged) {
    // Needs an open stream. ferror catches a write that failed earlier, which a clean flush would
    // not report, and EIO stands in when errno is 0, so a failure never looks like success.
    int errnum = std::fflush(output) != 0 || std::ferror(output) != 0 ? (errno != 0 ? errno : EIO) : 0;
    // The stream is closed even after a failed flush, and the first error is the one kept for the
    // message.
    if (std::fclose(output) != 0 && errnum == 0) {
        errnum = errno;
    }
    output = nullptr;
    std::string why;
    if (errnum != 0) {
        char text[256] = {};
        pwr::pw_strerror(errnum, text, sizeof(text));
        why = text;
        staged->abandon();
    } else if (staged->commit(why)) {
        staged.reset();
        return true;
    }
    // Reached after an abandon or a failed commit; the staged object must outlive this line
    // because the message reads its path.
    PW_LOG(pwr::PW_LOG_ERROR, "ERROR: Could not write %s completely: %s\n", staged->path().c_str(), why.c_str());
    staged.reset();
    return false;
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

// Container notes use the same two locations as table notes, so BEFORE_TABLE here means before the
// container's tables.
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
