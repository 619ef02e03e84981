// The descriptors kept from forked children (keepFromForkedChildren), and the
// child's handler that points them at /dev/null.
#include <fcntl.h>
#include <pthread.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <new>

#include "output_file_identity.h"
#include "utils/output_file.h"

namespace pwr {

namespace {

// A mark is held in two places, and a child takes a descriptor as ours only when
// both still agree:
// - the descriptor's open file description (the kernel's record of the open file,
//   shared by its duplicates and freed by its last close, however that happens:
//   close(), fclose() of a stream over it, dup2() over it) gets settings that no
//   host's signal-driven I/O gives one: the marking process named as a thread
//   (F_SETOWN_EX, F_OWNER_TID, the process id) as owner, and SIGURG as the signal
//   (F_SETSIG). Signal-driven I/O names a process or a group (F_SETOWN), and a
//   socket's urgent data raises SIGURG whatever is set. The file of a descriptor
//   this process reads or writes delivers no signal to its owner;
// - the descriptor's number gets a bit here and the identity of the file marked
//   (identityOf, output_file_identity.h), so that a host's pipe, socket, FIFO or
//   other file at that number is never taken as ours, whatever it set on it: also
//   one made on the inode number of a file of ours that was deleted, which a
//   filesystem hands to the next file made nearby (ext4 does at once), but for a
//   regular file where the filesystem and the kernel keep nothing that tells it
//   from ours (output_file_identity.cpp says where).
// A number reused after our last close holds a new open file without our settings:
// a host's descriptor of the very file we wrote (reopened to read it) is the host's.
//
// The marks are read by the child's handler, which runs between fork() and its
// return in the child, where only async-signal-safe calls are allowed and no lock
// another thread held at the fork can be taken. They live in blocks of atomic
// words: the first, fixed storage, holds numbers below 2^10; block k holds
// [2^(k+9), 2^(k+10)), as many numbers as all blocks before it, and is made when
// a number of it is first marked, so that its size follows the descriptor table
// the process already has. A block is its numbers' bits, then the identity words
// of each number's file. A mark made while the fork happens belongs to a file
// nothing was written to yet.
using Word = std::atomic<std::uint64_t>;
constexpr int c_firstShift = 10;
constexpr std::size_t c_firstNumbers = std::size_t{1} << c_firstShift;
constexpr std::size_t c_blockCount = 31 - c_firstShift + 1;

constexpr int c_markSignal = SIGURG;

constexpr std::size_t wordsOf(std::size_t numbers) { return numbers / 64 + c_identityWords * numbers; }

Word s_firstBlock[wordsOf(c_firstNumbers)];

// Where a number's mark is: its block, the block's first number and its size.
struct Place {
    std::size_t block;
    std::size_t first;
    std::size_t numbers;
};

Place placeOf(std::size_t number) {
    if (number < c_firstNumbers) return {0, 0, c_firstNumbers};
    const int top = 63 - __builtin_clzll(number);
    const std::size_t first = std::size_t{1} << top;
    return {static_cast<std::size_t>(top - c_firstShift + 1), first, first};
}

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

// The block at `place`, or null when none was made (never made in a child's
// handler, nor when there is no memory for it: the number then goes unmarked).
Word* blockAt(const Place& place, bool make) {
    if (place.block == 0) return s_firstBlock;
    std::atomic<Word*>& slot = s_laterBlocks[place.block];
    Word* block = slot.load(std::memory_order_acquire);
    if (block != nullptr || !make) return block;
    Word* made = new (std::nothrow) Word[wordsOf(place.numbers)]();
    if (made == nullptr) return nullptr;
    if (slot.compare_exchange_strong(block, made, std::memory_order_acq_rel)) return made;
    delete[] made;
    return block;
}

// Async-signal-safe: a descriptor that swallows writes, or -1.
int openSink() {
    const int sink = open("/dev/null", O_RDWR | O_CLOEXEC);
    return sink >= 0 ? sink : static_cast<int>(memfd_create("hx-forked-child-sink", MFD_CLOEXEC));
}

// The identity of the file `descriptor` names; false when it cannot be read.
// Async-signal-safe.
bool identityOf(int descriptor, Identity& identity) {
    FileFacts facts;
    if (!readFacts(descriptor, facts)) return false;
    identityFrom(facts, identity);
    return true;
}

// Whether `descriptor` still names the open file `owner` marked, of the file
// whose identity is `marked`. Async-signal-safe.
bool stillMarked(int descriptor, const Word* marked, pid_t owner) {
    f_owner_ex holder{};
    Identity file{};
    if (fcntl(descriptor, F_GETOWN_EX, &holder) != 0 || holder.type != F_OWNER_TID || holder.pid != owner ||
        fcntl(descriptor, F_GETSIG) != c_markSignal || !identityOf(descriptor, file)) {
        return false;
    }
    Identity kept{};
    for (std::size_t word = 0; word < c_identityWords; ++word) {
        kept[word] = marked[word].load(std::memory_order_relaxed);
    }
    return sameFile(file, kept);
}

// In the child of a fork: the parent's files are the parent's. The marks are the
// child's own from here on.
void silenceInChild() {
    const int savedErrno = errno;
    const pid_t owner = s_owner.load(std::memory_order_acquire);
    const auto end = static_cast<std::size_t>(s_markedEnd.load(std::memory_order_acquire));
    int sink = -1;
    for (std::size_t first = 0; first < end;) {
        const Place place = placeOf(first);
        first = place.first + place.numbers;
        Word* block = blockAt(place, false);
        if (block == nullptr) continue;
        const std::size_t words = std::min(place.numbers, end - place.first + 63) / 64;
        for (std::size_t word = 0; word < words; ++word) {
            std::uint64_t bits = block[word].exchange(0, std::memory_order_acq_rel);
            for (; bits != 0; bits &= bits - 1) {
                const std::size_t offset = word * 64 + static_cast<std::size_t>(__builtin_ctzll(bits));
                const int descriptor = static_cast<int>(place.first + offset);
                const Word* marked = block + place.numbers / 64 + c_identityWords * offset;
                if (descriptor == sink || !stillMarked(descriptor, marked, owner)) {
                    continue;
                }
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
    Identity file{};
    if (!s_handlerInstalled || descriptor < 0 || !identityOf(descriptor, file)) return;
    const Place place = placeOf(static_cast<std::size_t>(descriptor));
    Word* block = blockAt(place, true);
    if (block == nullptr) return;
    const pid_t self = getpid();
    s_owner.store(self, std::memory_order_release);
    const f_owner_ex holder{F_OWNER_TID, self};
    if (fcntl(descriptor, F_SETOWN_EX, &holder) != 0 || fcntl(descriptor, F_SETSIG, c_markSignal) != 0) return;
    const std::size_t offset = static_cast<std::size_t>(descriptor) - place.first;
    Word* marked = block + place.numbers / 64 + c_identityWords * offset;
    for (std::size_t word = 0; word < c_identityWords; ++word) {
        marked[word].store(file[word], std::memory_order_relaxed);
    }
    block[offset / 64].fetch_or(std::uint64_t{1} << (offset % 64), std::memory_order_acq_rel);
    int end = s_markedEnd.load(std::memory_order_relaxed);
    while (end <= descriptor && !s_markedEnd.compare_exchange_weak(end, descriptor + 1, std::memory_order_acq_rel)) {
    }
}

}  // namespace pwr
