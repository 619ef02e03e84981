// A collector's temp section while it is written: the file is created with room
// for the section descriptor, the collector appends its records to stream(), and
// finish() writes the descriptor over the head and closes the file. The engine
// takes the finished file by its path (release()); a section never finished is
// closed and removed when discarded or destroyed, so a failed or abandoned
// collection leaves nothing behind, unless its collector leaves the file as it
// stands (leave()). From its creation the file is also removed
// when a fatal signal ends the process: after the hand-over too, until the next
// section is created or this one destroyed, so that the file is never without a
// registration while the engine takes it over.
//
// In a forked child the file is neither written on close nor removed (see
// createCollectorTempFile).
//
// Failures come back as the step that failed, with errno as the call left it and
// path() still naming the file: each collector words its own messages for them.
// The file itself is already closed and removed then.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <cstdio>
#include <string>

#include "base/temp_paths.h"
#include "resultfile/collection_descriptor.h"

namespace pwr {

class TempSectionFile {
public:
    enum class Failure {
        None,
        Create,      // the file could not be made
        Reserve,     // no room could be left for the descriptor
        Rewind,      // the head could not be reached again
        Descriptor,  // the descriptor could not be written or flushed
        Sync,        // finished, but the device did not confirm the data (a warning)
    };

    TempSectionFile() = default;
    TempSectionFile(const TempSectionFile&) = delete;
    TempSectionFile& operator=(const TempSectionFile&) = delete;
    ~TempSectionFile() { discard(); }

    // Discards any earlier section, then creates "<directory><name>_tmp.<random>"
    // positioned after the descriptor's bytes.
    Failure create(const std::string& directory, const std::string& name);

    // Writes the descriptor at the head, flushes (and with `sync` waits for the
    // device) and closes; the file stays on disk for release().
    Failure finish(const CollectionDescriptor& descriptor, bool sync = false);

    // Cuts the records back to the first `payloadBytes` bytes and writes on from
    // there (the records of a failed pass are taken back); false on failure.
    bool takeBack(uint64_t payloadBytes);

    // The path of a finished section, handed over: it is no longer removed here, only
    // on a signal until the engine holds it. Empty when no section is finished.
    std::string release();

    // Closes and removes the file, finished or not; a handed-over file is left to its owner.
    void discard();

    // Closes the file and leaves it on disk as it stands: it is no longer removed,
    // neither here nor on a signal.
    void leave();

    FILE* stream() const { return m_file; }
    bool isOpen() const { return m_file != nullptr; }
    const std::string& path() const { return m_path; }

private:
    Failure fail_i(Failure failure);
    void close_i();

    FILE* m_file = nullptr;
    pid_t m_owner = 0;  // the process that created the file
    std::string m_path;
    bool m_onDisk = false;  // the file at m_path is ours to remove or hand over
    TempPath m_signalRemoval;
};

}  // namespace pwr
