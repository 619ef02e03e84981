// A file's identity: its device, its inode number, and what differs between two
// files that had the same inode number one after the other: its type, its birth
// time, for a regular file its generation, and its file handle, which names the
// inode with its generation. A filesystem hands a freed inode number to the next
// file made nearby (ext4 and ext2 at once, tmpfs not soon). ext4 and ext2 give
// the generation, ext4 with large inodes the birth time too. Overlay (a container's
// root) gives no generation, and a birth time at the clock's tick of a few
// milliseconds, the same for two files made within it; its file handle holds the
// generation of the file in the layer below, where the kernel can encode one for
// identification only (AT_HANDLE_FID). Where the filesystem gives no generation
// and the kernel no handle (overlay on an older kernel, or in a sandbox that
// refuses the call), only a host's new regular file on that inode number passes
// for ours: one made within the same tick, or at any time where the sandbox
// refuses statx as well and no birth time is read; and still only at the number
// of our descriptor, with our owner and signal set on it.
#include "output_file_identity.h"

#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <new>

namespace pwr {

namespace {

constexpr std::uint64_t c_hasBirth = std::uint64_t{1} << 20;
constexpr std::uint64_t c_hasGeneration = std::uint64_t{1} << 21;
constexpr std::uint64_t c_hasHandle = std::uint64_t{1} << 22;
constexpr int c_generationShift = 32;

// AT_HANDLE_FID: a handle that identifies the file, where the filesystem need not
// be able to open it by that handle again; newer than the C library's headers.
constexpr int c_handleForIdentity = 0x200;

// FNV-1a over the handle's type, length and bytes: two handles of one inode
// number differ in their generation, and their hashes are the same by chance only
// (one in 2^64).
std::uint64_t hashOf(const FileFacts& facts) {
    std::uint64_t hash = 14695981039346656037ull;
    const auto add = [&hash](std::uint64_t value, int bytes) {
        for (int byte = 0; byte < bytes; ++byte) {
            hash = (hash ^ ((value >> (8 * byte)) & 0xff)) * 1099511628211ull;
        }
    };
    add(static_cast<std::uint32_t>(facts.handleType), 4);
    add(facts.handleBytes, 4);
    for (std::uint32_t byte = 0; byte < facts.handleBytes && byte < MAX_HANDLE_SZ; ++byte) add(facts.handle[byte], 1);
    return hash;
}

}  // namespace

bool readFacts(int descriptor, FileFacts& facts) {
    struct statx& file = facts.status;
    if (statx(descriptor, "", AT_EMPTY_PATH, STATX_TYPE | STATX_INO | STATX_BTIME, &file) != 0) {
        struct stat status {};
        if (fstat(descriptor, &status) != 0) return false;
        file.stx_mask = STATX_TYPE | STATX_INO;
        file.stx_mode = static_cast<std::uint16_t>(status.st_mode);
        file.stx_ino = status.st_ino;
        file.stx_dev_major = major(status.st_dev);
        file.stx_dev_minor = minor(status.st_dev);
    }
    if ((file.stx_mask & (STATX_TYPE | STATX_INO)) != (STATX_TYPE | STATX_INO)) return false;
    // The filesystems write an int; the request's number names a long.
    union {
        unsigned int value;
        long room;
    } generation{};
    facts.hasGeneration = S_ISREG(file.stx_mode) && ioctl(descriptor, FS_IOC_GETVERSION, &generation) == 0;
    facts.generation = facts.hasGeneration ? generation.value : 0;
    alignas(file_handle) unsigned char room[sizeof(file_handle) + MAX_HANDLE_SZ];
    file_handle* const handle = new (room) file_handle;
    handle->handle_bytes = MAX_HANDLE_SZ;
    int mountId = 0;
    facts.hasHandle = name_to_handle_at(descriptor, "", handle, &mountId, AT_EMPTY_PATH | c_handleForIdentity) == 0;
    facts.handleType = facts.hasHandle ? handle->handle_type : 0;
    facts.handleBytes = facts.hasHandle ? handle->handle_bytes : 0;
    for (std::uint32_t byte = 0; byte < facts.handleBytes && byte < MAX_HANDLE_SZ; ++byte) {
        facts.handle[byte] = room[sizeof(file_handle) + byte];
    }
    return true;
}

void identityFrom(const FileFacts& facts, Identity& identity) {
    const struct statx& file = facts.status;
    identity[0] = makedev(file.stx_dev_major, file.stx_dev_minor);
    identity[1] = file.stx_ino;
    identity[2] = 0;
    identity[3] = file.stx_mode & S_IFMT;
    identity[4] = 0;
    if ((file.stx_mask & STATX_BTIME) != 0) {
        identity[2] = static_cast<std::uint64_t>(file.stx_btime.tv_sec) * 1000000000 + file.stx_btime.tv_nsec;
        identity[3] |= c_hasBirth;
    }
    if (facts.hasGeneration) identity[3] |= c_hasGeneration | std::uint64_t{facts.generation} << c_generationShift;
    if (facts.hasHandle) {
        identity[3] |= c_hasHandle;
        identity[4] = hashOf(facts);
    }
}

bool sameFile(const Identity& first, const Identity& second) {
    for (std::size_t word = 0; word < c_identityWords; ++word) {
        if (first[word] != second[word]) return false;
    }
    return true;
}

}  // namespace pwr
