/*
 * Carries a temp section from creation to hand-over or removal. m_file and m_onDisk hold its
 * state: both are set while records are written, m_onDisk alone after finish(), and neither after
 * release(), discard() or leave(). Failing steps in create() and finish() go through fail_i(),
 * which discards the file.
 */
#include "resultfile/temp_section_file.h"

#include <unistd.h>

#include <cerrno>

#include "resultfile/temp_section.h"

namespace pwr {

TempSectionFile::Failure TempSectionFile::create(const std::string& directory, const std::string& name) {
    discard();
    m_path.clear();
    m_file = createCollectorTempFile(directory, name, m_path, m_signalRemoval);
    if (m_file == nullptr) return Failure::Create;
    m_owner = getpid();
    m_onDisk = true;
    if (std::fseek(m_file, static_cast<long>(c_collectionDescriptorSize), SEEK_SET) != 0) {
        return fail_i(Failure::Reserve);
    }
    return Failure::None;
}

TempSectionFile::Failure TempSectionFile::finish(const CollectionDescriptor& descriptor, bool sync) {
    if (m_file == nullptr) {
        errno = EBADF;
        return Failure::Rewind;
    }
    if (std::fseek(m_file, 0, SEEK_SET) != 0) return fail_i(Failure::Rewind);
    if (writeCollectionDescriptor(m_file, descriptor) != 0 || std::fflush(m_file) != 0) {
        return fail_i(Failure::Descriptor);
    }
    // A failed sync does not discard the file: it is closed and can still be released. errno is
    // kept across the close for the caller.
    const bool synced = !sync || fsync(fileno(m_file)) == 0;
    const int errnum = errno;
    close_i();
    errno = errnum;
    return synced ? Failure::None : Failure::Sync;
}

bool TempSectionFile::takeBack(uint64_t payloadBytes) {
    if (m_file == nullptr) return false;
    const off_t keep = static_cast<off_t>(c_collectionDescriptorSize + payloadBytes);
    // The order matters: seeking first writes out buffered records, so the cut removes those too
    // instead of having them land behind it later. Keeping 100 payload bytes cuts at 147.
    return fseeko(m_file, keep, SEEK_SET) == 0 && ftruncate(fileno(m_file), keep) == 0;
}

std::string TempSectionFile::release() {
    if (m_file != nullptr || !m_onDisk) return std::string();
    m_onDisk = false;
    return m_path;
}

void TempSectionFile::discard() {
    // A forked child inherits this object but has another process number, so it leaves the
    // parent's file in place.
    const bool ours = m_owner == getpid();
    close_i();
    if (m_onDisk && ours) unlink(m_path.c_str());
    m_onDisk = false;
    m_signalRemoval = TempPath();
}

void TempSectionFile::leave() {
    close_i();
    m_onDisk = false;
    m_signalRemoval = TempPath();
}

void TempSectionFile::close_i() {
    if (m_file == nullptr) return;
    std::fclose(m_file);
    m_file = nullptr;
}

TempSectionFile::Failure TempSectionFile::fail_i(Failure failure) {
    const int errnum = errno;
    discard();
    errno = errnum;
    return failure;
}

}  // namespace pwr
