#include "utils/output_file.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>
#include <memory>

namespace pwr {

namespace {

constexpr std::size_t c_bufferSize = 65536;

int creationFlags(OutputCreation creation) {
    switch (creation) {
        case OutputCreation::Exclusive:
            return O_CREAT | O_EXCL;
        case OutputCreation::Append:
            return O_CREAT | O_APPEND;
        case OutputCreation::Truncate:
            break;
    }
    return O_CREAT | O_TRUNC;
}

// The descriptors kept from forked children. A mark is made in two places: the
// descriptor's open file description gets this process as its owner (F_SETOWN),
// and the descriptor's number gets a bit here. The owner lives in the kernel's
// record of the open file, so it ends when the last descriptor of that file is
// closed, however that happens (close(), fclose() of a stream over it, dup2()
// over it): a number taken again, for the same file or another, carries no owner
// of ours, and a child leaves it alone. Output files never need an owner for
// anything else: only sockets, terminals and pipes opened for signal-driven
// input deliver signals to one.
//
// The bits are looked at by the child's handler, which runs between fork() and
// its return in the child, where only async-signal-safe calls are allowed and no
// lock another thread held at the fork can be taken. They live in blocks of
// 2^20 numbers, the most a process may hold unless the system's ceiling was
// raised: the first block is fixed storage, and a later one is made on demand
// when a number of it is marked. A bit being set at the fork belongs to a file
// nothing was written to yet.
using Word = std::atomic<std::uint64_t>;
constexpr int c_blockShift = 20;
constexpr std::size_t c_blockWords = (std::size_t{1} << c_blockShift) / 64;
constexpr std::size_t c_blockCount = (static_cast<std::size_t>(INT_MAX) >> c_blockShift) + 1;
Word s_firstBlock[c_blockWords];

// The later blocks, freed with the library (unloaded, or at the process's end)
// by its finaliser: a destructor would be an exit handler that a library loaded
// during a host's call registers then (process_owned.h).
std::atomic<Word*> s_laterBlocks[c_blockCount] = {};

[[gnu::destructor]] void freeLaterBlocks() {
    for (std::atomic<Word*>& block : s_laterBlocks) delete[] block.exchange(nullptr);
}

// One past the highest descriptor marked: the child's handler looks no further.
std::atomic<int> s_markedEnd{0};
// The process that owns the marked files: the one that marked them.
std::atomic<pid_t> s_owner{0};

// The block of `index`, or null when none was made (never made in a child's handler).
Word* blockAt(std::size_t index, bool make) {
    if (index == 0) return s_firstBlock;
    std::atomic<Word*>& slot = s_laterBlocks[index];
    Word* block = slot.load(std::memory_order_acquire);
    if (block != nullptr || !make) return block;
    auto made = std::make_unique<Word[]>(c_blockWords);
    if (slot.compare_exchange_strong(block, made.get(), std::memory_order_acq_rel)) return made.release();
    return block;
}

// Async-signal-safe: a descriptor that swallows writes, or -1.
int openSink() {
    const int sink = open("/dev/null", O_RDWR | O_CLOEXEC);
    return sink >= 0 ? sink : static_cast<int>(memfd_create("hx-forked-child-sink", MFD_CLOEXEC));
}

// Whether `descriptor` still names a file the parent marked as its own.
bool ownedBy(int descriptor, pid_t owner) {
    struct stat file {};
    return fcntl(descriptor, F_GETOWN) == owner && fstat(descriptor, &file) == 0 && !S_ISSOCK(file.st_mode);
}

// In the child of a fork: the parent's files are the parent's. The marks are the
// child's own from here on.
void silenceInChild() {
    const int savedErrno = errno;
    const pid_t owner = s_owner.load(std::memory_order_acquire);
    const int end = s_markedEnd.load(std::memory_order_acquire);
    int sink = -1;
    for (std::size_t first = 0; first < static_cast<std::size_t>(end); first += c_blockWords * 64) {
        Word* block = blockAt(first >> c_blockShift, false);
        if (block == nullptr) continue;
        const std::size_t words = std::min(c_blockWords, (static_cast<std::size_t>(end) - first + 63) / 64);
        for (std::size_t word = 0; word < words; ++word) {
            std::uint64_t bits = block[word].exchange(0, std::memory_order_acq_rel);
            for (; bits != 0; bits &= bits - 1) {
                const int descriptor = static_cast<int>(first + word * 64 + __builtin_ctzll(bits));
                if (descriptor == sink || !ownedBy(descriptor, owner)) continue;
                if (sink < 0) sink = openSink();
                if (sink >= 0 && sink != descriptor) dup3(sink, descriptor, O_CLOEXEC);
            }
        }
    }
    s_markedEnd.store(0, std::memory_order_release);
    s_owner.store(0, std::memory_order_release);
    if (sink >= 0) close(sink);
    errno = savedErrno;
}

}  // namespace

void keepFromForkedChildren(int descriptor) {
    static const bool s_handlerInstalled = pthread_atfork(nullptr, nullptr, &silenceInChild) == 0;
    if (!s_handlerInstalled || descriptor < 0) return;
    const pid_t self = getpid();
    s_owner.store(self, std::memory_order_release);
    if (fcntl(descriptor, F_SETOWN, self) != 0) return;
    const auto number = static_cast<std::size_t>(descriptor);
    Word& word = blockAt(number >> c_blockShift, true)[(number & ((std::size_t{1} << c_blockShift) - 1)) / 64];
    word.fetch_or(std::uint64_t{1} << (descriptor % 64), std::memory_order_acq_rel);
    int end = s_markedEnd.load(std::memory_order_relaxed);
    while (end <= descriptor && !s_markedEnd.compare_exchange_weak(end, descriptor + 1, std::memory_order_acq_rel)) {
    }
}

int openOutputFile(const std::string& path, OutputCreation creation, const OutputOptions& options) {
    const int flags = (options.readable ? O_RDWR : O_WRONLY) | O_NOFOLLOW | O_CLOEXEC | creationFlags(creation);
    int descriptor = -1;
    do {
        descriptor = open(path.c_str(), flags, static_cast<mode_t>(options.permissions));
    } while (descriptor < 0 && errno == EINTR);
    keepFromForkedChildren(descriptor);
    return descriptor;
}

bool makeParentFolders(const std::string& path, std::string& folder, std::string& reason) {
    for (size_t slash = path.find('/', 1); slash != std::string::npos; slash = path.find('/', slash + 1)) {
        if (path[slash - 1] == '/') continue;
        folder = path.substr(0, slash + 1);
        if (mkdir(folder.c_str(), 0777) != 0 && errno != EEXIST) {
            reason = std::strerror(errno);
            return false;
        }
        struct stat status {};
        if (stat(folder.c_str(), &status) != 0 || !S_ISDIR(status.st_mode)) {
            reason = std::strerror(ENOTDIR);
            return false;
        }
    }
    return true;
}

bool writeAll(int descriptor, const void* data, std::size_t size) {
    const char* next = static_cast<const char*>(data);
    while (size > 0) {
        const ssize_t written = write(descriptor, next, size);
        if (written < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        next += written;
        size -= static_cast<std::size_t>(written);
    }
    return true;
}

OutputFileBuffer::OutputFileBuffer(const std::string& path, OutputCreation creation)
    : OutputFileBuffer(openOutputFile(path, creation)) {}

OutputFileBuffer::OutputFileBuffer(int descriptor) : m_descriptor(descriptor) {
    if (m_descriptor < 0) {
        m_error = errno;
        return;
    }
    m_buffer.resize(c_bufferSize);
    setp(m_buffer.data(), m_buffer.data() + m_buffer.size());
}

OutputFileBuffer::~OutputFileBuffer() { close(); }

bool OutputFileBuffer::close() {
    if (m_descriptor < 0) {
        return m_error == 0;
    }
    const bool drained = drain_i();
    if (::close(m_descriptor) != 0 && m_error == 0) {
        m_error = errno;
    }
    m_descriptor = -1;
    setp(nullptr, nullptr);
    return drained && m_error == 0;
}

bool OutputFileBuffer::drain_i() {
    const std::size_t pending = static_cast<std::size_t>(pptr() - pbase());
    setp(m_buffer.data(), m_buffer.data() + m_buffer.size());
    if (m_error != 0) {
        return false;
    }
    if (pending > 0 && !writeAll(m_descriptor, m_buffer.data(), pending)) {
        m_error = errno;
        return false;
    }
    return true;
}

OutputFileBuffer::int_type OutputFileBuffer::overflow(int_type ch) {
    if (m_descriptor < 0 || !drain_i()) {
        return traits_type::eof();
    }
    if (!traits_type::eq_int_type(ch, traits_type::eof())) {
        *pptr() = traits_type::to_char_type(ch);
        pbump(1);
    }
    return traits_type::not_eof(ch);
}

int OutputFileBuffer::sync() { return m_descriptor >= 0 && drain_i() ? 0 : -1; }

}  // namespace pwr
