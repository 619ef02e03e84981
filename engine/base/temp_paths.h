// Files that must not outlive the process: spool files, and outputs written beside
// their final names until they are complete. Their paths are kept where a signal
// handler can reach them, so SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGXFSZ, SIGXCPU or
// SIGPIPE, where it would end the process, first removes them and then ends it as the
// signal would have. What is still registered when the process exits (exit() or a
// return from main, also after a handler of the host took the signal) is removed then,
// and so it is at the end of an embedding interpreter that raises the signal again
// after finalising itself (a Python host's unhandled Ctrl-C).
#pragma once

#include <sys/types.h>

#include <string>

namespace pwr {

// A path registered for removal on a fatal signal or at exit while the object lives.
// Registering installs the removing handler for each of those signals whose action is
// still the default one (a handler the host installed is left alone). A path the registry has no
// room for is not removed on a signal, and otherwise treated the same. Letting the
// registration go hands the file back to its owner, except once a signal's removal has
// begun: the process is ending then, and the file is removed first.
class TempPath {
public:
    TempPath() = default;
    explicit TempPath(const std::string& path);
    ~TempPath();
    TempPath(TempPath&& other) noexcept;
    TempPath& operator=(TempPath&& other) noexcept;
    TempPath(const TempPath&) = delete;
    TempPath& operator=(const TempPath&) = delete;

    // How many paths are registered now (for tests).
    static size_t registered();

private:
    int m_slot = -1;
};

// Creates a new file of this process from `pathTemplate`, whose last `suffixLength`
// characters follow six 'X' that are replaced by a unique part (as mkostemps does), and
// registers it in `registration` before the file exists: a signal at any moment of the
// creation, on this thread or another, leaves no file behind. Returns the descriptor
// (read-write, close-on-exec, mode 0600) with `pathTemplate` naming the file, or -1 with
// errno set and nothing registered (EINTR once a signal's removal has begun).
int createRegisteredFile(std::string& pathTemplate, int suffixLength, TempPath& registration);

// The same for a file of a name this process already made its own: -1 with errno
// EEXIST when anything is at `path`.
int createRegisteredFileNamed(const std::string& path, TempPath& registration);

// An output written beside its final path, as "<path>.<pid>.part", and renamed over the
// final path once complete: a reader never finds a partial file under the final name.
// The staged file is registered as a TempPath and removed unless committed; it is made
// by create() only, which a signal's removal waits for, so it never outlives the
// process, whichever thread takes the signal. It belongs to the process that made the
// object: in a child forked without exec, create() and commit() fail and nothing is
// removed, and the descriptor create() hands out is kept from such children
// (keepFromForkedChildren).
//
// A symbolic link at the final path is treated as an open of that path for writing
// would treat it: LinkAtPath::Refused (openFileHandle's "w") refuses it with ELOOP and
// leaves it as it was; LinkAtPath::Followed (an ordinary open) writes the file the link
// leads to: the staged file is made beside that file and renamed over it, and the link
// stays.
enum class LinkAtPath { Refused, Followed };

class StagedOutput {
public:
    explicit StagedOutput(const std::string& path, LinkAtPath link = LinkAtPath::Refused);
    ~StagedOutput();
    StagedOutput(const StagedOutput&) = delete;
    StagedOutput& operator=(const StagedOutput&) = delete;

    // The path as asked for.
    const std::string& path() const { return m_path; }
    // The file the output replaces: the path, or the file a followed link leads to.
    const std::string& finalPath() const { return m_final; }
    const std::string& stagedPath() const { return m_staged; }
    // Creates (or empties) the staged file, never through a symbolic link, and returns
    // a close-on-exec descriptor for writing it, or -1 with errno set: EINTR once a
    // signal's removal has begun, EINVAL after commit() or abandon() or in a forked
    // child. `permissions`
    // are those of a new file, before the umask.
    int create(unsigned permissions = 0666);
    // create() for an output that stands for an open of the final path for writing: first
    // refuses, with the error such an open would give the calling thread, a folder (EISDIR),
    // a socket (ENXIO) or a file it may not write (EACCES, EROFS, ETXTBSY) at the final
    // path, and a symbolic link there that the output does not follow, or a chain of
    // links that does not end (ELOOP). That file is opened without being emptied and
    // closed at once, so an earlier output stays whole until commit(). A FIFO or a
    // device is not opened, and a missing file is left to the creation beside it.
    int createForFinalPath(unsigned permissions = 0666);
    // Renames the staged file over finalPath(); false with the reason in `why`
    // (the staged file is removed then).
    bool commit(std::string& why);
    // Removes the staged file.
    void abandon();

private:
    std::string m_path;
    int m_linkError = 0;  // why the links at the path lead nowhere, or 0 (set with m_final)
    std::string m_final;
    std::string m_staged;
    TempPath m_registration;
    pid_t m_owner;
    bool m_done = false;
};

}  // namespace pwr
