// Spools the cells of one summary table into private temporary files as
// length-prefixed records, remembers the widest text of every column, and at
// the end copies the table into the report as aligned, delimited lines. The
// files are created exclusively (mode 0600) in the engine's checked temporary
// directory under names unique to the process, and removed by the destructor
// (or, when a signal ends the process, by its handler).
#pragma once

#include <cstdint>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "base/temp_paths.h"

namespace pwr {
class EntityHandle;
}

struct TempFile {
    FILE* file = nullptr;
    std::string path;
    pwr::TempPath registration;  // removed on a fatal signal
};

class TempFileManager {
public:
    // Creates a temporary file registered for removal from its creation: the open descriptor,
    // or -1 with errno set. Replaceable by tests.
    using CreateFileFn = int (*)(std::string& pathTemplate, int suffixLength, pwr::TempPath& registration);
    static CreateFileFn s_createFile;
    // Process-wide number of the next manager's file, first 1.
    static std::uint32_t s_nextTempFileId;

    explicit TempFileManager(int columnCount);
    ~TempFileManager();
    TempFileManager(const TempFileManager&) = delete;
    TempFileManager& operator=(const TempFileManager&) = delete;

    // Appends the cell to the main file (no entity) or to the entity's file and
    // widens the column; 0, or 1 when the file is missing or the write failed.
    int pushString(const pwr::EntityHandle* entity, const std::string& text, int column);
    // Appends a record to the main file without widening any column; 0 or 1.
    int pushRecord(const std::string& text);
    // Copies the table into `out`; 0 when everything was copied, else 1.
    int flush(FILE* out, const std::string& delimiter);

    void setTitle(const std::string& title) { m_title = title; }
    const std::string& getTitle() const { return m_title; }
    void setEcho(bool echo) { m_echo = echo; }
    bool hasMainFile() const { return m_main.file != nullptr; }
    const std::string& getMainPath() const { return m_main.path; }
    const std::vector<std::int32_t>& getColumnWidths() const { return m_widths; }

private:
    int append_i(TempFile& target, const std::string& text);
    int copyFile_i(TempFile& source, FILE* out, const std::string& delimiter, std::size_t& column);
    void writeCell_i(FILE* out, const char* text, std::size_t size, std::size_t column, const std::string& delimiter);

    TempFile m_main;
    std::string m_title;
    std::string m_baseName;
    std::vector<std::int32_t> m_widths;
    std::map<std::uint64_t, TempFile> m_entityFiles;
    bool m_echo = false;
    bool m_writeFailed = false;
    std::string m_line;
};
