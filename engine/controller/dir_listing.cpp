/*
 * Walks a directory with opendir and readdir and appends the path of each entry that is no
 * directory and has the wanted ending. Recursion hands the same output vector down, so all levels
 * gather in one list, and a failure at any depth ends the whole walk with -1.
 */
#include "controller/dir_listing.h"

#include <dirent.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "base/log.h"
#include "utils/file_utils.h"

namespace pwr {

namespace {

struct DirCloser {
    void operator()(DIR* dir) const { closedir(dir); }
};

bool endsWith(const std::string& text, const std::string& ending) {
    // The size check must come first: the subtraction is unsigned and would wrap for a text
    // shorter than the ending.
    return text.size() >= ending.size() && text.compare(text.size() - ending.size(), ending.size(), ending) == 0;
}

}  // namespace

int getFilesInDir_i(std::vector<std::string>& files, const std::string& directory, bool recurse,
                    const std::string& extension) {
    if (directory.empty()) {
        return 0;
    }
    const std::string base = directory.back() == '/' ? directory : directory + '/';
    std::unique_ptr<DIR, DirCloser> dir(opendir(base.c_str()));
    if (dir == nullptr) {
        // Saved at once, because building the log message may change errno.
        const int error = errno;
        PW_LOG(PW_LOG_WARNING, "WARNING: ERROR opening directory %s: %s\n", base.c_str(), std::strerror(error));
        return -1;
    }
    while (const dirent* entry = readdir(dir.get())) {
        const std::string name = entry->d_name;
        const std::string path = base + name;
        if (isDir(path)) {
            // Descending into "." or ".." would walk the same directories over and over.
            if (name == "." || name == ".." || !recurse) {
                continue;
            }
            if (getFilesInDir_i(files, path, true, extension) != 0) {
                PW_LOG_TAG("controller", PW_LOG_WARNING, "WARNING: couldn't recurse into directory %s\n", path.c_str());
                return -1;
            }
            continue;
        }
        if (!extension.empty() && !endsWith(path, extension)) {
            continue;
        }
        files.push_back(path);
    }
    return 0;
}

}  // namespace pwr
