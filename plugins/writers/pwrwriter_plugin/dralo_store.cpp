/*
 * Gathers records in one store per id during a run and joins them into a single output file at its
 * end. A run starts with reset, fills stores through getBackingStore and pushBuffer_i, and ends
 * with fini, which flushes the stores in map order and appends the trailer. Two flags steer fini:
 * an invalid run opens no file, and a run without data has its assembled file dropped. The stores
 * belong to DraloWriterImpl, so pointers handed out end with reset, releaseStores or fini.
 */
#include "pwrwriter_plugin/dralo_store.h"

#include <cerrno>
#include <vector>

#include "base/log.h"
#include "base/temp_paths.h"
#include "environment/plugin_environment.h"
#include "utils/file_utils.h"

namespace dralo {

namespace {

constexpr unsigned long c_storeWindow = 0x100000;
// Stores are copied into the file through a buffer of this size, so a large
// store never has to fit in memory at once.
constexpr std::size_t c_copyChunk = 0x100000;

// Falls back to the warning log when there is no plugin environment or it has no output logger, so
// the text can be issued at any stage.
void note(const std::string& text) {
    pwr::Logger* logger = g_pluginEnvironment != nullptr ? g_pluginEnvironment->outputLogger : nullptr;
    pwr::logText(logger != nullptr ? logger : pwr::logTarget(pwr::PW_LOG_WARNING), 0, text.c_str());
}

}  // namespace

DraloBackingStoreManager::DraloBackingStoreManager(const std::string& name) : m_store(c_storeWindow), m_name(name) {}

// Records reach the file in the order of these calls. A short count is a failure even if part of
// the bytes was taken.
int DraloBackingStoreManager::pushBuffer_i(const void* bytes, std::uint32_t size) {
    const std::size_t written = m_store.write(bytes, size);
    if (written != size) {
        PW_LOG(pwr::PW_LOG_WARNING, "WARNING: DraloWriterPlugin:    Failed to write to tmp file %s\n",
               m_store.path().c_str());
        return 1;
    }
    return 0;
}

int DraloBackingStoreManager::flush(FILE* file) {
    if (file == nullptr) {
        return 1;
    }
    if (!m_supported) {
        note("Note: The .pwr file will not contain data associated with '" + m_name +
             "'. This metric is not supported for visualization in Dralo(TM) Studio.\n");
        return 1;
    }
    std::vector<char> buffer;
    try {
        // A small store gets a buffer of just its size. An empty one gets an empty buffer, but
        // then the loop below does not run and the result is 0.
        buffer.resize(std::min<std::size_t>(m_store.size(), c_copyChunk));
    } catch (const std::bad_alloc&) {
        PW_LOG(pwr::PW_LOG_WARNING, "WARNING: DraloWriterPlugin:    Failed to allocate buffer of size %lld\n",
               static_cast<long long>(m_store.size()));
        return 1;
    }
    // Reading has to start at the first record, not where the writing stopped.
    m_store.resetForRead();
    std::size_t left = m_store.size();
    while (left > 0) {
        // A store of 0x280000 bytes is copied as 0x100000, 0x100000 and 0x80000.
        const std::size_t piece = std::min(left, buffer.size());
        if (m_store.read(buffer.data(), piece) != piece) {
            PW_LOG(pwr::PW_LOG_WARNING, "WARNING: DraloWriterPlugin:    Failed to read from backing store '%s'. \n",
                   m_store.path().c_str());
            return 1;
        }
        if (std::fwrite(buffer.data(), 1, piece, file) != piece) {
            PW_LOG(pwr::PW_LOG_WARNING,
                   "WARNING: DraloWriterPlugin:    Failed to write backing store '%s' buffer to main output file. \n",
                   m_store.path().c_str());
            return 1;
        }
        left -= piece;
    }
    return 0;
}

void DraloWriterImpl::reset(const std::string& outputBase) {
    m_stores.clear();
    m_fileName = outputBase + m_extension;
    // The trailer of the previous run must not end this file, so setTrailer has to be called after
    // reset.
    m_trailer.clear();
    m_valid = true;
    m_hasData = false;
}

// The name counts only when the store is created; a later call with the same id returns the
// existing store whatever name it passes.
DraloBackingStoreManager* DraloWriterImpl::getBackingStore(const std::string& name, std::uint64_t id) {
    auto found = m_stores.find(id);
    if (found == m_stores.end()) {
        found = m_stores.emplace(id, std::make_unique<DraloBackingStoreManager>(name)).first;
    }
    return found->second.get();
}

DraloBackingStoreManager* DraloWriterImpl::findStore(std::uint64_t id) {
    const auto found = m_stores.find(id);
    return found == m_stores.end() ? nullptr : found->second.get();
}

// The file is written beside its name and renamed once complete: a run that cannot
// write it whole leaves nothing under the name and says which file and why.
int DraloWriterImpl::fini() {
    pwr::StagedOutput staged(m_fileName);
    const auto create = [&staged] { return staged.createForFinalPath(); };
    FILE* file = nullptr;
    for (auto& store : m_stores) {
        if (m_valid) {
            // Opened at the first store, so a run without stores creates no file.
            if (file == nullptr && !pwr::openFileHandle(&file, staged.path().c_str(), create)) {
                PW_LOG(pwr::PW_LOG_WARNING, "WARNING: DraloWriterPlugin:    Could not create %s\n", m_fileName.c_str());
                m_stores.clear();
                return 1;
            }
            // The result does not stop the loop: an unsupported store adds no bytes and the ones
            // after it are still copied. A failed write remains visible through ferror below.
            store.second->flush(file);
        }
    }
    m_stores.clear();
    if (file != nullptr) {
        const bool trailer = m_trailer.empty() || std::fwrite(m_trailer.data(), 1, m_trailer.size(), file) == m_trailer.size();
        // EIO stands in when errno is 0, so a failure cannot be taken for success.
        int errnum = trailer && std::fflush(file) == 0 && std::ferror(file) == 0 ? 0 : (errno != 0 ? errno : EIO);
        // Closing can report a write error that was delayed until then; an earlier error keeps its
        // number.
        if (std::fclose(file) != 0 && errnum == 0) {
            errnum = errno;
        }
        if (m_valid && m_hasData) {
            std::string why;
            if (errnum != 0) {
                char text[256] = {};
                pwr::pw_strerror(errnum, text, sizeof(text));
                why = text;
            } else if (staged.commit(why)) {
                return 0;
            }
            PW_LOG(pwr::PW_LOG_ERROR, "ERROR: Could not write %s completely: %s\n", m_fileName.c_str(), why.c_str());
            return 1;
        }
        // A file of an earlier run under the name would pass for this run's.
        if (std::remove(m_fileName.c_str()) != 0 && errno != ENOENT) {
            PW_LOG(pwr::PW_LOG_ERROR,
                   "ERROR: Failed to remove the .pwr result file \"%s\", the file is unusable.\n", m_fileName.c_str());
            return 0;
        }
    }
    // Reached for an invalid run, one without stores and one without data; having nothing to write
    // counts as success.
    note("Note: A .pwr result file was not created. No supported metric was found.\n");
    return 0;
}

}  // namespace dralo
