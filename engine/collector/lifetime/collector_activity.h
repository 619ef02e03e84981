// Whether the engine's collectors of this process have begun writing: a host
// that forks "while the collection runs" waits for it, since a start returns
// once the collectors are set up, before their first records.
#pragma once

#include <filesystem>
#include <string>
#include <system_error>

namespace hx_test {

// True once a collector of this process has written records into its temporary
// section (a file of "halvorix_tmp" it holds open): the collection runs, not only
// its set-up. A forked child's copies of its parent's files read as /dev/null.
inline bool collectorWrites() {
    namespace fs = std::filesystem;
    std::error_code error;
    for (const fs::directory_entry& entry : fs::directory_iterator("/proc/self/fd", error)) {
        const fs::path target = fs::read_symlink(entry.path(), error);
        if (error || target.string().find("/halvorix_tmp/") == std::string::npos) continue;
        if (fs::file_size(target, error) > 0 && !error) return true;
    }
    return false;
}

}  // namespace hx_test
