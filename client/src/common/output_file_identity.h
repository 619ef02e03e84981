// The identity of a file that the marks of output files keep for a descriptor's
// number (output_file_marks.cpp): its device and inode number, and what tells it
// from a later file given that inode number once it was deleted. It is read from
// the descriptor and composed apart, so that each part can be checked alone.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>

#include <cstddef>
#include <cstdint>

namespace pwr {

constexpr std::size_t c_identityWords = 5;
using Identity = std::uint64_t[c_identityWords];

// What a descriptor's file tells, each part where the filesystem gives it and the
// process may ask for it (a sandbox can refuse statx: fstat then tells no birth time).
struct FileFacts {
    struct statx status {};  // device, inode number and type; birth time where stx_mask has STATX_BTIME
    bool hasGeneration = false;
    std::uint32_t generation = 0;  // of a regular file
    bool hasHandle = false;        // the file handle that names the inode with its generation
    int handleType = 0;
    std::uint32_t handleBytes = 0;
    unsigned char handle[MAX_HANDLE_SZ] = {};
};

// What `descriptor`'s file tells; false when its type and inode number cannot be
// read. Async-signal-safe: system calls only, and the generation is asked of
// regular files alone, so that no device's driver meets the request.
bool readFacts(int descriptor, FileFacts& facts);

// The identity `facts` give. Async-signal-safe.
void identityFrom(const FileFacts& facts, Identity& identity);

// Whether two identities are of one file. Async-signal-safe.
bool sameFile(const Identity& first, const Identity& second);

}  // namespace pwr
