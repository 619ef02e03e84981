// See publish.h. The trace's move is the one step that publishes the pair:
// the script goes first, swapped with an earlier one, which waits under the
// staged name until the trace is in place and is put back when it cannot be.
#include "publish.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace qd5gen {

namespace {

int exchange(const std::string& a, const std::string& b) {
    return ::syscall(SYS_renameat2, AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE) == 0 ? 0 : errno;
}

int move(const std::string& from, const std::string& to) { return std::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno; }

bool isFolder(const std::string& name) {
    struct stat st {};
    return ::lstat(name.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

PublishFailure publish(const StagedFile& trace, const StagedFile* script) {
    if (script == nullptr) {
        return {move(trace.staged, trace.name), &trace.name};
    }
    // A folder under either name would take the swap and refuse the move.
    for (const std::string* name : {&script->name, &trace.name}) {
        if (isFolder(*name)) {
            return {EISDIR, name};
        }
    }
    bool swapped = false;
    if (const int e = exchange(script->staged, script->name); e == 0) {
        swapped = true;
    } else if (e == ENOENT || e == EINVAL || e == ENOSYS) {
        // No earlier script, or a file system that cannot swap: a plain move.
        if (const int m = move(script->staged, script->name); m != 0) {
            return {m, &script->name};
        }
    } else {
        return {e, &script->name};
    }
    if (const int e = move(trace.staged, trace.name); e != 0) {
        if (swapped) {
            exchange(script->staged, script->name);
        } else {
            std::remove(script->name.c_str());
        }
        return {e, &trace.name};
    }
    if (swapped) {
        std::remove(script->staged.c_str());
    }
    return {};
}

}  // namespace qd5gen
