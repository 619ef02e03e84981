/*
 * Collects the file, path, environment and timing helpers shared by the program. Both
 * openFileHandle overloads follow one path: create the folders if the file is to be written,
 * obtain a descriptor, then let adoptDescriptor turn it into a stream or report the failure.
 * Failures travel as a negative descriptor plus errno, so each step that logs in between must put
 * errno back. The remaining helpers stand alone and mostly report failure through their return
 * value.
 */
#include "utils/file_utils.h"

#include <fcntl.h>
#include <glob.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "base/log.h"
#include "utils/output_file.h"

namespace pwr {

namespace {

constexpr size_t c_errorTextSize = 256;

std::string errorText(int errnum) {
    char buffer[c_errorTextSize];
    pw_strerror(errnum, buffer, sizeof(buffer));
    return buffer;
}

void logOpenFailure(const char* path, int errnum) {
    PW_LOG(PW_LOG_WARNING, "WARNING: Failed to open file: %s, errnum: %d, error: %s\n", path, errnum,
           errorText(errnum).c_str());
}

// Says where an open of `path` failed; errno is kept for the failure report that follows.
void logFailedOpen(const char* path) {
    const int errnum = errno;
    logOpenFailure(path, errnum);
    errno = errnum;
}

// A failure is only a warning, since the open that follows fails by itself if the folder is really
// missing.
void makeFolders(const char* path) {
    if (mkpath(path) != 0) {
        PW_LOG(PW_LOG_WARNING, "WARNING: Error creating file: %s!\n", path);
    }
}

// The stream of a descriptor just opened on `path` (-1, with errno set, when the
// open failed); false after the failure is logged.
bool adoptDescriptor(FILE** stream, const char* path, const char* mode, int descriptor) {
    int errnum = 0;
    if (descriptor < 0) {
        errnum = errno;
    } else {
        *stream = fdopen(descriptor, mode);
        if (*stream != nullptr) {
            return true;
        }
        // Saved before close(), which may overwrite errno. The descriptor is closed because no
        // stream took ownership of it.
        errnum = errno;
        close(descriptor);
    }
    // For a failed open this is the second warning, after the one logFailedOpen wrote at the place
    // of the open.
    logOpenFailure(path, errnum);
    if (errnum == EACCES) {
        PW_LOG(PW_LOG_ERROR,
               "ERROR: Cannot create output files. Check if you have write permissions to result directory.\n");
    }
    // Logging may have changed errno, and the caller may still want the cause.
    errno = errnum;
    return false;
}

// Wall-clock time in microseconds: 2 s and 500000 ns give 2000500. A failing clock gives 0.
double nowUs() {
    timespec ts{};
    if (clock_gettime(CLOCK_REALTIME, &ts) != 0) {
        std::perror("clock_gettime error");
        return 0.0;
    }
    return static_cast<double>(ts.tv_sec) * 1e6 + static_cast<double>(ts.tv_nsec) / 1e3;
}

// A directory we may share temp files in: a real directory (not a link), ours, not writable by others.
bool isPrivateDirectory(const std::string& path) {
    struct stat st {};
    // lstat looks at the link itself, so a symbolic link fails S_ISDIR even when it points to a
    // directory. The last test looks at the group and other write bits: 0755 passes, 0777 does
    // not.
    return lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == geteuid() &&
           (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

}  // namespace

// The result is inverted: true means the open failed, with the failure logged and errno kept.
bool pw_open(int& descriptor, const char* path, int flags) {
    descriptor = open(path, flags, 0644);
    if (descriptor < 0) {
        logFailedOpen(path);
        return true;
    }
    return false;
}

bool openFileHandle(FILE** stream, const char* path, const char* mode) {
    *stream = nullptr;
    // Nothing is logged or created for null arguments, nor for an unknown mode below; the stream
    // is just null.
    if (path == nullptr || mode == nullptr) {
        return false;
    }
    int flags = 0;
    switch (mode[0]) {
        case 'w':
            break;
        case 'a':
            // Without O_CREAT, appending to a missing file fails with ENOENT. O_NOFOLLOW refuses a
            // symbolic link as the last part of the path.
            flags = O_RDWR | O_APPEND | O_NOFOLLOW;
            break;
        case 'r':
            break;
        default:
            return false;
    }
    // Reading must not leave new folders behind when the file is missing.
    if (mode[0] != 'r') {
        makeFolders(path);
    }
    int descriptor = -1;
    if (mode[0] == 'w') {
        // Read-write, whatever the stream does with it: "w+" and "wb+" read their file back.
        descriptor = openOutputFile(path, OutputCreation::Truncate, OutputOptions{true, 0644});
        if (descriptor < 0) {
            logFailedOpen(path);
        }
    } else if (mode[0] == 'r') {
        descriptor = openForReading(path);
        if (descriptor < 0) {
            logFailedOpen(path);
        }
    } else if (pw_open(descriptor, path, flags)) {
        descriptor = -1;
    } else {
        keepFromForkedChildren(descriptor);
    }
    return adoptDescriptor(stream, path, mode, descriptor);
}

// Returns -1 with errno set on failure and logs nothing; the caller owns the descriptor.
int openForReading(const char* path) {
    // A FIFO without a writer opens at once (and reads as empty) instead of waiting for one.
    int descriptor;
    // A signal may interrupt the open before it completes, so EINTR means try again.
    do {
        descriptor = open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    } while (descriptor < 0 && errno == EINTR);
    if (descriptor >= 0) {
        // O_NONBLOCK was wanted for the open alone. Left on, later reads from a pipe or terminal
        // could fail with EAGAIN instead of waiting for data.
        fcntl(descriptor, F_SETFL, fcntl(descriptor, F_GETFL) & ~O_NONBLOCK);
        keepFromForkedChildren(descriptor);
    }
    return descriptor;
}

// `create` runs once the folders exist and must return a writable descriptor, or a negative value
// with errno set. The descriptor then belongs to the stream, or is closed if fdopen fails.
bool openFileHandle(FILE** stream, const char* path, const std::function<int()>& create) {
    *stream = nullptr;
    if (path == nullptr) {
        return false;
    }
    makeFolders(path);
    const int descriptor = create();
    if (descriptor < 0) {
        logFailedOpen(path);
    }
    return adoptDescriptor(stream, path, "wb", descriptor);
}

// Creates each directory that is followed by a slash, so the last part counts as a file name:
// "a/b/c" makes "a" and "a/b", while "a/b/c/" makes "a/b/c" too.
int mkpath(const std::string& path) {
    for (size_t slash = path.find('/'); slash != std::string::npos; slash = path.find('/', slash + 1)) {
        // A leading slash has an empty prefix, which mkdir would refuse.
        if (slash == 0) {
            continue;
        }
        const std::string dir = path.substr(0, slash);
        // EEXIST is the normal case for a path used before. It also covers a plain file in the
        // way, which then shows as ENOTDIR at the next level.
        if (mkdir(dir.c_str(), 0777) != 0 && errno != EEXIST) {
            std::perror("mkdir error");
            return -1;
        }
    }
    return 0;
}

// Logs when the path cannot be examined; hx_dirExists gives the same answer silently. Both follow
// symbolic links.
bool isDir(const std::string& path) {
    struct stat st {};
    if (stat(path.c_str(), &st) != 0) {
        PW_LOG(PW_LOG_WARNING, "WARNING: stat error in isDir for file %s: %s\n", path.c_str(),
               errorText(errno).c_str());
        return false;
    }
    return S_ISDIR(st.st_mode);
}

bool hx_dirExists(const std::string& path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// True means the path could be opened for reading, so a directory counts and an unreadable file
// does not.
bool pw_fileExists(const char* path) {
    if (path == nullptr) {
        return false;
    }
    // Non-blocking, so that a FIFO without a writer answers at once.
    const int fd = ::open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    ::close(fd);
    return true;
}

// freopen closes the old file even when it fails, so `stream` must not be used after -1.
int pw_freopen(FILE** result, const char* path, const char* mode, FILE* stream) {
    *result = std::freopen(path, mode, stream);
    return *result != nullptr ? 0 : -1;
}

// Works on descriptors, below the stream buffers: text still unflushed in `to` would come out at
// the new destination.
int pw_dup2(FILE* from, FILE* to) {
    if (from == nullptr || to == nullptr) {
        return -1;
    }
    return dup2(fileno(from), fileno(to)) < 0 ? -1 : 0;
}

std::string hx_temp_directory_path() {
    std::string base = "/tmp";
    // The first variable that is set decides, even if its directory turns out unusable; the later
    // ones are not tried.
    for (const char* name : {"TMPDIR", "TMP", "TEMP", "TEMPDIR"}) {
        const char* value = std::getenv(name);
        if (value != nullptr) {
            base = value;
            break;
        }
    }
    if (!hx_dirExists(base)) {
        return "./";
    }
    const std::string dir = base + "/halvorix_tmp";
    // An existing entry is accepted here only to be examined by isPrivateDirectory, since in a
    // shared directory another user may have made it first.
    if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
        return "./";
    }
    return isPrivateDirectory(dir) ? dir + "/" : "./";
}

// Appends to `results` without clearing it. Quotes are dropped wherever they stand, and no shell
// is involved.
bool doGlob(const std::string& input, std::deque<std::string>& results) {
    std::string pattern;
    for (char c : input) {
        if (c != '"') pattern.push_back(c);
    }
    if (pattern.empty()) {
        return false;
    }
    // A plain name is returned as it is, without a check that it exists.
    if (pattern.find_first_of("*[]^") == std::string::npos) {
        results.push_back(pattern);
        return true;
    }
    glob_t matches{};
    const int rc = glob(pattern.c_str(), 0, nullptr, &matches);
    if (rc == 0) {
        for (size_t i = 0; i < matches.gl_pathc; ++i) {
            results.emplace_back(matches.gl_pathv[i]);
        }
    }
    // The zeroed glob_t makes this valid after a failed glob as well.
    globfree(&matches);
    // No match is a success with nothing added; a read error or lack of memory is a failure.
    return rc == 0 || rc == GLOB_NOMATCH;
}

void getToolPath(std::string& path) {
    char buffer[4096];
    const ssize_t n = readlink("/proc/self/exe", buffer, sizeof(buffer));
    // readlink adds no terminator and cuts silently, so a completely filled buffer may hold a
    // shortened path. On failure `path` keeps its old value.
    if (n <= 0 || static_cast<size_t>(n) >= sizeof(buffer)) {
        return;
    }
    const std::string exe(buffer, static_cast<size_t>(n));
    const size_t slash = exe.rfind('/');
    if (slash == std::string::npos) {
        return;
    }
    // The slash is kept, so a file name can be appended directly: "/opt/x/tool" gives "/opt/x/".
    path = exe.substr(0, slash + 1);
}

// `dir` ends in a slash in every case, so `dir + file` names the same file: "f" gives "./" and
// "f", "d/" gives "d/" and an empty file.
void extract_dir_and_file_from_path(const std::string& path, std::string& dir, std::string& file) {
    if (path.empty()) {
        dir = "./";
        file.clear();
        return;
    }
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos) {
        dir = "./";
        file = path;
        return;
    }
    dir = path.substr(0, slash + 1);
    file = path.substr(slash + 1);
}

const std::string PathOps::m_pathSeparator = "/";

std::string PathOps::normalizePathSeparator(const std::string& path) {
    std::string out = path;
    for (char& c : out) {
        if (c == '\\') c = '/';
    }
    return out;
}

std::string PathOps::getFilenameFromPath(const std::string& path) {
    const std::string normal = normalizePathSeparator(path);
    const size_t slash = normal.rfind('/');
    return slash == std::string::npos ? normal : normal.substr(slash + 1);
}

std::string PathOps::getPathSeparator() { return m_pathSeparator; }

// Only the exact values "Y" and "y" switch something on; "yes" and "1" do not.
bool check_env(const char* name) {
    if (name == nullptr) {
        PW_LOG(PW_LOG_WARNING, "WARNING: NULL name passed to check_env!\n");
        return false;
    }
    const char* value = std::getenv(name);
    return value != nullptr && (std::strcmp(value, "Y") == 0 || std::strcmp(value, "y") == 0);
}

void pw_strerror(int errnum, char* buffer, size_t size) {
    if (buffer == nullptr || size == 0) {
        return;
    }
    // The text may or may not land in the supplied buffer, so it is written to a scratch one and
    // copied. Passing `buffer` itself could make snprintf copy between overlapping areas, which is
    // undefined.
    std::string scratch(size, '\0');
    // GNU strerror_r returns the text (possibly a static string), not an int.
    const char* text = strerror_r(errnum, &scratch[0], size);
    if (text == nullptr || std::snprintf(buffer, size, "%s", text) < 0) {
        buffer[0] = '\0';
        PW_LOG(PW_LOG_WARNING,
               "WARNING: SNPRINTF_S failed, when handling strerror_r returned char *, which(strerror_r) was used "
               "to get description of previous error\n");
    }
}

Timer::Timer(const std::string& name) { init_i(name, nullptr); }

Timer::Timer(double* result) { init_i(std::string(), result); }

void Timer::init_i(const std::string& name, double* result) {
    m_name = name;
    m_result = result;
    // Starts at minus the current time so that the destructor only adds: started at 100 and ended
    // at 130, -100 + 130 leaves 30.
    m_elapsedUs = -nowUs();
}

Timer::~Timer() {
    m_elapsedUs += nowUs();
    // The pointer is written at destruction, so its target must outlive the Timer.
    if (m_result != nullptr) {
        *m_result = m_elapsedUs;
    }
}

}  // namespace pwr
