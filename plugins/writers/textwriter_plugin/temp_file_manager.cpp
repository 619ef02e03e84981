/*
 * Spools the cells of a table and prints them once the final column widths are known. Each push
 * appends a record to the main spool or to an entity's own, which is made on that entity's first
 * cell, and widens the column; flush then reads the spools back and pads each cell. Cells carry no
 * position, so one column counter runs through all spools in turn. Failed appends are remembered
 * and make flush return 1, and some failures are logged only once per process.
 */
#include "textwriter_plugin/temp_file_manager.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>

#include "base/log.h"
#include "entity/entity_handle.h"
#include "environment/plugin_environment.h"
#include "textwriter_plugin/record_reader.h"
#include "textwriter_plugin/text_notes_helpers.h"
#include "utils/file_utils.h"
#include "utils/output_file.h"
#include "writer/text_message.h"

namespace {

const char* const c_tooManyFiles =
    "Warning: Could not post process metric data: Too many open file handles. Results may be incomplete for some "
    "metrics. Try post processing results with only one -r option at a time. If the problem persists; try "
    "collecting fewer metrics.\n";
const char* const c_noSpace = "Warning: Could not generate result files. No space is left on the disk.\n";
const char* const c_readOnly = "Warning: Could not generate result files. The file system is not writeable.\n";

// One flag per message: each is reported at most once per process.
std::atomic<bool> s_reportedTooManyFiles{false};
// Separate from the log's flag: it is set only when a writer stream exists, so a first failure
// before that is logged and a later one can still send the message.
std::atomic<bool> s_sentTooManyFiles{false};
std::atomic<bool> s_reportedNoSpace{false};
std::atomic<bool> s_reportedReadOnly{false};

bool firstTime(std::atomic<bool>& flag) { return !flag.exchange(true); }

std::string errorText(int errnum) {
    char text[256] = {};
    pwr::pw_strerror(errnum, text, sizeof(text));
    return text;
}


// Reports a failed creation of the main file by its error number.
void reportCreateFailure(const std::string& path, int errnum) {
    switch (errnum) {
    case EMFILE:
        if (firstTime(s_reportedTooManyFiles)) {
            PW_LOG(pwr::PW_LOG_ERROR, "%s", c_tooManyFiles);
        }
        // The reports themselves carry the warning at their head.
        if (g_pluginEnvironment != nullptr && g_pluginEnvironment->writerStream != nullptr &&
            firstTime(s_sentTooManyFiles)) {
            pwr::HeaderTextMessage message;
            message.setMessage(c_tooManyFiles);
        }
        break;
    // Write failures come here too, so a disk found full at creation and again at a write is
    // reported once.
    case ENOSPC:
        if (firstTime(s_reportedNoSpace)) {
            PW_LOG(pwr::PW_LOG_ERROR, "%s", c_noSpace);
        }
        break;
    case EROFS:
        if (firstTime(s_reportedReadOnly)) {
            PW_LOG(pwr::PW_LOG_ERROR, "%s", c_readOnly);
        }
        break;
    default:
        PW_LOG(pwr::PW_LOG_ERROR, "ERROR: Cannot create temp output file: %s. error: errnum=%d: %s\n", path.c_str(),
               errnum, errorText(errnum).c_str());
        break;
    }
}

// A write that did not reach the disk: the disk-full and read-only cases get their own texts.
void reportWriteFailure(const std::string& path, int errnum) {
    if (errnum == ENOSPC || errnum == EROFS || errnum == EMFILE) {
        reportCreateFailure(path, errnum);
        return;
    }
    PW_LOG_TAG(c_textWriterConditionalLogTag, pwr::PW_LOG_WARNING, "WARNING: Error writing file %s: %d\n",
               path.c_str(), errnum);
}

// On success the stream owns the descriptor. If fdopen fails, the descriptor is closed here and
// errno put back, since close may change it. A negative fd gives null and leaves errno alone.
FILE* openStream(int fd) {
    FILE* file = fd >= 0 ? fdopen(fd, "w+b") : nullptr;
    if (file == nullptr && fd >= 0) {
        const int errnum = errno;
        close(fd);
        errno = errnum;
    }
    return file;
}

// A null stream is skipped, as its path is kept only for messages. The unlink runs in the
// destructor's body, before the members are destroyed, so the file stays registered until its name
// is gone.
void closeAndRemove(TempFile& file) {
    if (file.file != nullptr) {
        std::fclose(file.file);
        file.file = nullptr;
        unlink(file.path.c_str());
    }
}

}  // namespace

TempFileManager::CreateFileFn TempFileManager::s_createFile = pwr::createRegisteredFile;
std::uint32_t TempFileManager::s_nextTempFileId = 1;

TempFileManager::TempFileManager(int columnCount) : m_widths(columnCount > 0 ? columnCount : 0, 0) {
    const std::uint32_t number = s_nextTempFileId++;
    // The number orders the files of a process; pid and random part keep
    // processes and runs apart, so no two engines share a spool file.
    std::string path = pwr::hx_temp_directory_path() + "_halv_" + std::to_string(number) + "_" +
                       std::to_string(getpid()) + "_XXXXXX.tmp";
    pwr::TempPath registration;
    const int fd = s_createFile(path, 4, registration);
    const int createErrno = errno;
    m_main.file = openStream(fd);
    if (m_main.file == nullptr) {
        // A file that was made but got no stream has to go now, because the destructor skips null
        // streams.
        if (fd >= 0) {
            unlink(path.c_str());
        }
        reportCreateFailure(path, fd >= 0 ? errno : createErrno);
        m_main.path = path;
    } else {
        m_main.path = path;
        m_main.registration = std::move(registration);
    }
    // Drops ".tmp" so that entity files share the unique part: for _halv_7_123_Ab12Cd.tmp, entity
    // 42 gets _halv_7_123_Ab12Cd___42.tmp.
    m_baseName = m_main.path.substr(0, m_main.path.size() - 4);
}

TempFileManager::~TempFileManager() {
    closeAndRemove(m_main);
    for (auto& entry : m_entityFiles) {
        closeAndRemove(entry.second);
    }
}

// Writes the length and the text as one block. Success means only that stdio took the bytes; a
// full disk may show up no earlier than the fflush in copyFile_i. m_writeFailed is never cleared.
int TempFileManager::append_i(TempFile& target, const std::string& text) {
    std::string record;
    record.reserve(4 + text.size());
    hxwriters::appendRecord(record, text);
    if (std::fwrite(record.data(), 1, record.size(), target.file) != record.size()) {
        const int errnum = errno;
        reportWriteFailure(target.path, errnum);
        m_writeFailed = true;
        return 1;
    }
    return 0;
}

int TempFileManager::pushRecord(const std::string& text) {
    return m_main.file == nullptr ? 1 : append_i(m_main, text);
}

// The column number serves only the width. A cell's place in the table follows from the order of
// the pushes, so each row has to be pushed from left to right.
int TempFileManager::pushString(const pwr::EntityHandle* entity, const std::string& text, int column) {
    TempFile* target = &m_main;
    if (entity != nullptr) {
        auto found = m_entityFiles.find(entity->getId());
        if (found == m_entityFiles.end()) {
            std::string path = m_baseName + "___" + std::to_string(entity->getId()) + ".tmp";
            // The name is this process's own; made as every spool file is, registered before it exists.
            pwr::TempPath registration;
            const int fd = pwr::createRegisteredFileNamed(path, registration);
            FILE* file = openStream(fd);
            if (file == nullptr) {
                const int errnum = errno;
                if (fd >= 0) {
                    unlink(path.c_str());
                }
                PW_LOG(pwr::PW_LOG_ERROR, "ERROR: Cannot open temp output file: %s, error: errnum=%d: %s\n",
                       path.c_str(), errnum, errorText(errnum).c_str());
                // Nothing entered the map, so the entity's next cell tries the creation again.
                return 1;
            }
            found = m_entityFiles.emplace(entity->getId(), TempFile{file, path, std::move(registration)}).first;
        }
        target = &found->second;
    }
    if (target->file == nullptr || append_i(*target, text) != 0) {
        return 1;
    }
    // Widths count bytes and grow only after a successful append. A column outside the table is
    // accepted but widens nothing.
    if (column >= 0 && static_cast<std::size_t>(column) < m_widths.size() &&
        static_cast<std::int64_t>(text.size()) > m_widths[column]) {
        m_widths[column] = static_cast<std::int32_t>(text.size());
    }
    return 0;
}

void TempFileManager::writeCell_i(FILE* out, const char* text, std::size_t size, std::size_t column,
                                  const std::string& delimiter) {
    m_line.assign(text, size);
    const std::size_t width = column < m_widths.size() ? static_cast<std::size_t>(m_widths[column]) : 0;
    // With width 8, the 5 bytes of "Value" get 3 blanks; the last column is padded too.
    if (size < width) {
        m_line.append(width - size, ' ');
    }
    const bool last = m_widths.empty() || column + 1 >= m_widths.size();
    m_line += last ? std::string("\n") : delimiter;
    std::fwrite(m_line.data(), 1, m_line.size(), out);
    if (m_echo) {
        std::fwrite(m_line.data(), 1, m_line.size(), stdout);
        std::fflush(stdout);
    }
}

// The counter belongs to flush: a spool that stops inside a row leaves the next one to continue
// that row. After an error the cells already copied stay in the output.
int TempFileManager::copyFile_i(TempFile& source, FILE* out, const std::string& delimiter, std::size_t& column) {
    if (source.file == nullptr) {
        PW_LOG_TAG(c_textWriterConditionalLogTag, pwr::PW_LOG_WARNING, "WARNING: Unable to open temp file: %s\n",
                   source.path.c_str());
        return 0;
    }
    FILE* in = source.file;
    if (std::fflush(in) != 0) {
        // The spool never reached the disk whole: nothing of it can be trusted.
        reportWriteFailure(source.path, errno);
        m_writeFailed = true;
        return 1;
    }
    if (std::fseek(in, 0, SEEK_SET) != 0) {
        PW_LOG_TAG(c_textWriterConditionalLogTag, pwr::PW_LOG_WARNING, "WARNING: fseek failed\n");
        return 1;
    }
    // The reader gets the byte count, 0 at the end of the file, or -1 on a read error. 256 is only
    // the starting buffer size.
    auto reader = hxwriters::makeRecordReader(
        [in](char* dst, std::size_t n) -> long {
            const std::size_t got = std::fread(dst, 1, n, in);
            return got == 0 && std::ferror(in) ? -1 : static_cast<long>(got);
        },
        256);
    std::string_view text;
    for (;;) {
        switch (reader.next(text)) {
        case hxwriters::Record:
            writeCell_i(out, text.data(), text.size(), column, delimiter);
            // With 2 columns this runs 0, 1, 0, 1; with no columns it stays 0 and each cell is a
            // line.
            column = column + 1 >= m_widths.size() ? 0 : column + 1;
            break;
        case hxwriters::End:
            // Appends write at the stream's position, which reading has moved. Each way out of
            // this loop returns to the end, so later pushes follow the old cells and flush can run
            // again.
            std::fseek(in, 0, SEEK_END);
            return 0;
        case hxwriters::Error:
            PW_LOG_TAG(c_textWriterConditionalLogTag, pwr::PW_LOG_WARNING, "WARNING: Error reading file %s: %d\n",
                       source.path.c_str(), std::ferror(in));
            std::fseek(in, 0, SEEK_END);
            return 1;
        case hxwriters::Truncated:
            PW_LOG_TAG(c_textWriterConditionalLogTag, pwr::PW_LOG_WARNING,
                       "WARNING: Temp file %s ends inside a record; the rest of the table is lost\n",
                       source.path.c_str());
            std::fseek(in, 0, SEEK_END);
            return 1;
        default:
            // A length no cell has (too large, or the row-end mark that only the column store writes).
            PW_LOG_TAG(c_textWriterConditionalLogTag, pwr::PW_LOG_WARNING,
                       "WARNING: Temp file %s holds a corrupt record length; the rest of the table is lost\n",
                       source.path.c_str());
            std::fseek(in, 0, SEEK_END);
            return 1;
        }
    }
}

int TempFileManager::flush(FILE* out, const std::string& delimiter) {
    if (out == nullptr) {
        return 1;
    }
    std::fprintf(out, "%s\n", m_title.c_str());
    if (m_echo) {
        std::fprintf(stdout, "%s\n", m_title.c_str());
        std::fflush(stdout);
    }
    int result = 0;
    std::size_t column = 0;
    if (copyFile_i(m_main, out, delimiter, column) != 0) {
        result = 1;
    }
    // The map is sorted by entity id, so the order of the pushes between entities does not matter.
    for (auto& entry : m_entityFiles) {
        if (copyFile_i(entry.second, out, delimiter, column) != 0) {
            result = 1;
        }
    }
    // Gives a blank line after a full row, but only ends the line after a cut one.
    std::fputs("\n", out);
    if (m_echo) {
        std::fputs("\n", stdout);
        std::fflush(stdout);
    }
    return m_writeFailed ? 1 : result;
}
