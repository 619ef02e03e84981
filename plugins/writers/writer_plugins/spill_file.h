// A writer's spill stream: a private temporary file, unlinked as soon as it is
// made so that it goes with its descriptor whatever ends the process. Writers
// move what passes their memory budget there and read it back when they print.
#pragma once

#include <cstddef>
#include <cstdint>

namespace hxwriters {

class SpillFile {
public:
    SpillFile() = default;
    ~SpillFile();
    SpillFile(SpillFile&& other) noexcept : m_fd(other.m_fd) { other.m_fd = -1; }
    SpillFile& operator=(SpillFile&& other) noexcept;
    SpillFile(const SpillFile&) = delete;
    SpillFile& operator=(const SpillFile&) = delete;

    // Makes the file in the temporary directory unless it is made; false when it cannot be.
    bool open();
    // Writes every byte at `offset`; false on an error or a full disk.
    bool writeAt(std::uint64_t offset, const char* data, std::size_t size);
    // Up to n bytes at `offset`: the count, 0 past the end, a negative value on an error.
    long readAt(std::uint64_t offset, char* dst, std::size_t n) const;
    // Drops the file's bytes; false when they stay.
    bool truncate();

private:
    int m_fd = -1;
};

}  // namespace hxwriters
