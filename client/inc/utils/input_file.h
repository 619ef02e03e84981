// Opening of the files the system reads as input (result files, configuration
// files, layouts, profiles, databases): of the files a program finds by itself only
// a regular file is read. The open never waits (a FIFO with no writer would block it
// for ever) and a FIFO, device, socket or directory is refused with a message that
// says what the path is. A file the user names on the command line may also be a
// pipe or FIFO (a shell's "<(...)", /dev/stdin), read as any command-line tool
// reads one. A reader that takes devices as well (qvmon's configuration) says so.
// The descriptor is kept from forked children (utils/output_file.h): a child
// shares its read position, and the exit of one that inherited a stdio stream
// over it moves that position back by what the stream had read ahead, under
// the reader in this process.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

namespace pwr {

// A descriptor open for reading on the regular file at `path`, or -1 with errno
// set and `why` (when given) saying why in words: "<path>: is a FIFO, not a regular file".
int openInputFile(const std::string& path, std::string* why = nullptr);

// The same for a file the user named: a regular file, or a pipe or FIFO, whose open
// waits for a writer as a command-line tool's does. A device, socket or directory is
// refused as above.
int openNamedInputFile(const std::string& path, std::string* why = nullptr);

// The kinds of file that an open takes besides a regular file.
struct InputKinds {
    bool pipes = false;    // a pipe or FIFO, whose open waits for a writer
    bool devices = false;  // a character or block device, read as it gives
};

// A descriptor open for reading on the file at `path` if it is a regular file or
// of one of `kinds`; refused as above otherwise.
int openInputOfKinds(const std::string& path, InputKinds kinds, std::string* why = nullptr);

// The same as a stdio stream (binary reading); null on failure.
FILE* openInputStream(const std::string& path, std::string* why = nullptr);

// The whole content of the regular file at `path`, refused when it holds more than
// `limitBytes` (a file larger than the limit is refused before it is read); false
// with errno set and `why` filled on failure.
bool readInputFile(const std::string& path, std::string& content, std::string* why = nullptr,
                   uint64_t limitBytes = UINT64_MAX);

}  // namespace pwr
