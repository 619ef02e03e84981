// Operating-system helpers shared by the engine and its plug-in libraries:
// files and directories, the temporary directory, pattern expansion, the
// program's own directory, path names, environment switches and error texts.
#pragma once

#include <cstddef>
#include <cstdio>
#include <deque>
#include <functional>
#include <string>

namespace pwr {

// Opens `path` by the first character of `mode` ("w" truncates, "a" appends to
// an existing file, both read-write, so that "w+" and "a+" read back; "r"
// reads, without waiting for a FIFO's writer); symbolic links are not followed
// for writing. A failed open is warned about where it failed and once more in
// the failure report.
bool openFileHandle(FILE** stream, const char* path, const char* mode);
// Opens for writing ("wb") the file that `create` makes for the output `path` (a staged
// output's creation beside it: a descriptor, or -1 with errno set), with the folders of
// openFileHandle's "w" and its failure lines, which name `path`.
bool openFileHandle(FILE** stream, const char* path, const std::function<int()>& create);
// The descriptor of openFileHandle's "r", of any kind of file: opened without waiting
// for a FIFO's writer, then reading as usual, and kept from forked children; -1 with
// errno set, nothing logged.
int openForReading(const char* path);
// open(path, flags, 0644); returns true on FAILURE (descriptor -1), after logging it.
bool pw_open(int& descriptor, const char* path, int flags);
// Creates every directory of `path` that is followed by "/"; 0, or -1 on failure
// (said on standard error as perror says it).
int mkpath(const std::string& path);
bool isDir(const std::string& path);
bool hx_dirExists(const std::string& path);
bool pw_fileExists(const char* path);
int pw_freopen(FILE** result, const char* path, const char* mode, FILE* stream);
int pw_dup2(FILE* from, FILE* to);

// The engine's temporary directory: <first of TMPDIR, TMP, TEMP, TEMPDIR or /tmp>/halvorix_tmp/,
// accepted only as a real directory of this user that others cannot write; else "./".
std::string hx_temp_directory_path();

// Expands a file pattern (without a shell) into `results`, in sorted order; a
// pattern without wildcard characters is added unchanged. False for an empty pattern.
bool doGlob(const std::string& pattern, std::deque<std::string>& results);

// `path` becomes the running program's directory and "/"; unchanged when it cannot be read.
void getToolPath(std::string& path);

void extract_dir_and_file_from_path(const std::string& path, std::string& dir, std::string& file);

class PathOps {
public:
    static std::string normalizePathSeparator(const std::string& path);
    static std::string getFilenameFromPath(const std::string& path);
    static std::string getPathSeparator();

private:
    static const std::string m_pathSeparator;
};

// True exactly when the variable is set to "Y" or "y".
bool check_env(const char* name);

// The system's text for errnum, truncated to size - 1 characters.
void pw_strerror(int errnum, char* buffer, size_t size);

// Scoped stopwatch: on destruction, the elapsed microseconds are stored through the result pointer.
class Timer {
public:
    explicit Timer(const std::string& name);
    explicit Timer(double* result);
    ~Timer();
    Timer(const Timer&) = delete;
    Timer& operator=(const Timer&) = delete;

private:
    void init_i(const std::string& name, double* result);

    std::string m_name;
    double m_elapsedUs = 0.0;
    double* m_result = nullptr;
};

}  // namespace pwr
