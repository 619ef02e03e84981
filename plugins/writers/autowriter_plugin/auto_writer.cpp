#include "autowriter_plugin/auto_writer.h"

#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <sstream>

#include "base/log.h"
#include "base/temp_paths.h"
#include "entity/entity_handle.h"
#include "messages/table_message.h"
#include "plugins/writer_plugin_capability.h"
#include "system/system_metadata.h"
#include "utils/file_utils.h"
#include "utils/output_file.h"
#include "writer/metric_container_info_message.h"
#include "writer/text_message.h"

namespace {

const char* const c_fileName = "Automation_Summary.csv";

bool ignoredTitle(const std::string& title) {
    for (const char* ignored : {"Summary: Total Samples Received", "Summary: Counts", "Summary: Entry Counts",
                                "Summary - Sampled: Total Samples Received"}) {
        if (title.find(ignored) != std::string::npos) {
            return true;
        }
    }
    return false;
}

// Cells that hold a comma, quote or line end are quoted (quotes doubled), so
// names taken from the measured system cannot shift the columns of a shared file.
std::string csvCell(const std::string& text) {
    if (text.find_first_of(",\"\r\n") == std::string::npos) {
        return text;
    }
    std::string quoted = "\"";
    for (const char c : text) {
        quoted += c;
        if (c == '"') {
            quoted += '"';
        }
    }
    return quoted + "\"";
}

std::string joinCells(const std::vector<std::string>& cells) {
    std::string line;
    for (const std::string& cell : cells) {
        line += csvCell(cell);
        line += ",";
    }
    return line;
}

// The whole content of the open file.
std::string readAll(int fd) {
    std::string content;
    char piece[65536];
    lseek(fd, 0, SEEK_SET);
    for (;;) {
        const ssize_t got = read(fd, piece, sizeof(piece));
        if (got <= 0) {
            break;
        }
        content.append(piece, static_cast<std::size_t>(got));
    }
    return content;
}

// Whether the last header line ("Output_Name...") of the content equals `header`.
bool lastHeaderMatches(const std::string& content, const std::string& header) {
    bool matches = false;
    std::istringstream lines(content);
    std::string line;
    while (std::getline(lines, line)) {
        if (!line.empty() && line.back() == '\r') {
            line.pop_back();
        }
        if (line.rfind("Output_Name", 0) == 0) {
            matches = line == header;
        }
    }
    return matches;
}

// The file at `path` (the name that the links at the summary's name lead to, itself
// no link), opened (made when missing) and locked; -1 with errno set when it
// cannot be. A holder of the lock may have replaced the file while this one waited:
// then the new file is opened and locked instead.
int openLocked(const std::string& path) {
    for (;;) {
        const int fd = pwr::openOutputFile(path, pwr::OutputCreation::Append, {true, 0644});
        if (fd < 0) {
            return -1;
        }
        flock(fd, LOCK_EX);
        struct stat locked {};
        struct stat named {};
        if (fstat(fd, &locked) == 0 && stat(path.c_str(), &named) == 0 && locked.st_dev == named.st_dev &&
            locked.st_ino == named.st_ino) {
            return fd;
        }
        close(fd);
    }
}

std::string errorText(int errnum) {
    char text[256] = {};
    pwr::pw_strerror(errnum, text, sizeof(text));
    return text;
}

}  // namespace

AutoWriter::AutoWriter() : WriterPlugin("894d2fa0-61c8-11e7-9598-0800200c9a66") {
    addCapability(new pwr::WriterPluginCapability(
        {}, "auto", "Write summary data as single line to file Automation_Summary.csv", ".csv", false));
}

std::string AutoWriter::summaryPath(const std::string& outputBase) {
    const std::size_t backslash = outputBase.rfind('\\');
    return backslash == std::string::npos ? std::string(c_fileName)
                                          : outputBase.substr(0, backslash) + "\\" + c_fileName;
}

int AutoWriter::init(const std::string& outputBase, bool) {
    // A new collection starts a new line: nothing of an earlier run is kept.
    m_titles.assign(1, "Output_Name");
    m_values.assign(1, outputBase);
    m_currentColumnTitles.clear();
    m_outputBase = outputBase;
    return 0;
}

int AutoWriter::writeMessage(const pwr::SystemMessage& message) {
    const pwr::SystemMetadata& system = message.getSystemMetadata();
    m_titles.emplace_back("Collection_Time");
    m_values.push_back(system.getCollectionStartTime());
    std::ostringstream duration;
    duration << system.getCollectionDurationSec();
    m_titles.emplace_back("Duration (sec)");
    m_values.push_back(duration.str());
    return 0;
}

int AutoWriter::writeMessage(const pwr::TableMessage& table) { return writeMessage_i(table); }

int AutoWriter::writeMessage(const pwr::MetricContainerInfoMessage& message) {
    return message.getStaticTableRowInfo() != nullptr ? writeMessage_i(*message.getStaticTableRowInfo()) : 0;
}

void AutoWriter::getColumnTitles(const pwr::TableMessage& table, std::deque<std::string>& titles) const {
    std::deque<std::string> base;
    WriterPlugin::getColumnTitles(table, base);
    if (table.getEntityCount() == 0) {
        titles.insert(titles.end(), base.begin(), base.end());
        return;
    }
    // The base lists shared titles first, then per entity per handle: prefix the entity's field name.
    std::size_t index = 0;
    for (; index < table.getSharedHandleCount() && index < base.size(); ++index) {
        titles.push_back(base[index]);
    }
    for (auto entity = table.entityBegin(); entity != table.entityEnd(); ++entity) {
        for (auto handle = table.handleBegin(); handle != table.handleEnd() && index < base.size(); ++handle) {
            std::string title = base[index++];
            const std::string& fieldName = (*entity) != nullptr ? (*entity)->getFieldName() : std::string();
            if (title.find(fieldName) == std::string::npos) {
                title = fieldName + "_" + title;
            }
            titles.push_back(title);
        }
    }
}

int AutoWriter::writeMessage_i(const pwr::TableMessage& table) {
    const std::string& title = table.getTitle();
    if (ignoredTitle(title)) {
        return 0;
    }
    if (table.getTableMessageType() == 0) {
        m_currentColumnTitles.clear();
        getColumnTitles(table, m_currentColumnTitles);
        return 0;
    }
    std::deque<std::string> values;
    getRowValues(table, values);
    if (values.size() != m_currentColumnTitles.size()) {
        return 1;
    }
    const long columns = static_cast<long>(values.size());
    long keys = 1;
    if (title.find("ACPI D-State Summary: Residency (Percentage and Time)") != std::string::npos ||
        title.find("ACPI F-State Summary: Residency (Percentage and Time)") != std::string::npos) {
        keys = 4;
    } else if (title.find("Summary: Average Rate and Total") != std::string::npos) {
        keys = columns - 2;
    } else if (title.find("Summary: Total") != std::string::npos) {
        keys = columns - 1;
    }
    keys = std::clamp(keys, 0L, columns);
    std::string rowKey;
    for (long i = 0; i < keys; ++i) {
        const std::string& columnTitle = m_currentColumnTitles[i];
        const std::string piece = columnTitle.empty() ? values[i] : columnTitle + "_" + values[i];
        rowKey += (i > 0 ? "_" : "") + piece;
    }
    if (rowKey.rfind("Total_", 0) == 0) {
        return 0;
    }
    for (long i = keys; i < columns; ++i) {
        m_titles.push_back(title + "_" + rowKey + "_" + m_currentColumnTitles[i]);
        m_values.push_back(values[i]);
    }
    return 0;
}

// Runs of several engines share the file: each takes its lock, and writes the file's
// lines with its own beside it, renamed over it under the lock, so the file holds
// whole runs only. A file this run made and could not fill is removed.
// The file is opened for appending, which follows a symbolic link at its name: the
// file the link leads to is locked, read and replaced (made when missing), and the
// link stays.
int AutoWriter::fini() {
    const std::string header = joinCells(m_titles);
    const std::string line = joinCells(m_values);
    const std::string path = summaryPath(m_outputBase);
    pwr::StagedOutput staged(path, pwr::LinkAtPath::Followed);
    const int fd = openLocked(staged.finalPath());
    if (fd < 0) {
        PW_LOG(pwr::PW_LOG_ERROR, "ERROR: Could not open automation summary file.\n");
        return 1;
    }
    std::string text = readAll(fd);
    const bool made = text.empty();
    if (!lastHeaderMatches(text, header)) {
        text += header + "\n";
    }
    text += line + "\n";
    std::string why;
    const int out = staged.create(0644);
    bool written = out >= 0 && pwr::writeAll(out, text.data(), text.size());
    if (!written) {
        why = errorText(errno);
    }
    if (out >= 0 && close(out) != 0 && written) {
        written = false;
        why = errorText(errno);
    }
    written = written && staged.commit(why);
    if (!written && made) {
        unlink(staged.finalPath().c_str());
    }
    flock(fd, LOCK_UN);
    close(fd);
    if (!written) {
        PW_LOG(pwr::PW_LOG_ERROR, "ERROR: Could not write %s completely: %s\n", path.c_str(), why.c_str());
        return 1;
    }
    return 0;
}
