// Every output file the system creates is opened here. Unless the writer asks
// for it, the open does not follow a symbolic link at the file's own path: the
// open fails (ELOOP) and the link stays as it was. Each writer picks how an
// existing file at the path is treated.
#pragma once

#include <cstddef>
#include <streambuf>
#include <string>
#include <vector>

namespace pwr {

enum class OutputCreation {
    Truncate,   // create, or empty the file already there
    Exclusive,  // create; fails with EEXIST when anything is already there
    Append,     // create, or write after the end of the file already there
};

// How the descriptor may be used and who may read a file it creates.
struct OutputOptions {
    bool readable = false;        // read as well as write (a writer that reads its own file back)
    unsigned permissions = 0666;  // of a created file, before the umask
    bool followLinks = false;     // a symbolic link at the path leads to the file written
};

// A close-on-exec descriptor of `path`, write-only unless `options` ask to
// read too, or -1 with errno set. It is kept from forked children (below).
int openOutputFile(const std::string& path, OutputCreation creation, const OutputOptions& options = {});

// Marks a descriptor of a file this process writes as its own. A child forked
// without exec shares the file's offset, and whatever it writes through its copy
// (a buffered stream it inherited and flushes at its exit, a destructor that
// finishes a writer) would land in the middle of this process's file. In such a
// child every marked descriptor that still refers to the open file it was marked
// on is pointed at /dev/null before fork() returns there, so the file holds
// exactly what this process wrote, however the descriptor is later closed. The
// mark ends with the last close of that open file, by whatever call: a number
// opened again afterwards, on any file, is the child's to use, and so is every
// descriptor the host made itself, whatever it set on it, but one: where the
// filesystem gives no generation and the kernel no file handle (overlay, on a
// kernel too old to encode one for identification or in a sandbox that refuses
// name_to_handle_at), a new regular file the host made on the inode number of a
// marked file it deleted, at that file's descriptor number and with the mark's
// owner and signal set on it, passes for ours when it was made within the clock
// tick of ours, or at any time where statx is refused too. Descriptors of every
// number are covered. The mark is held by settings of the open file that
// signal-driven I/O does not make (its owner, this process named as a thread:
// F_SETOWN_EX; its signal, SIGURG: F_SETSIG) and by the file's identity, kept for
// the descriptor's number: its device and inode, and its type, birth time,
// generation and file handle, which tell it from a later file given the same
// inode number.
void keepFromForkedChildren(int descriptor);

// Creates every missing folder of `path` up to its last "/" (the folders an output
// named `path` needs); false with the first folder that cannot be made, or that is
// not a folder, and the reason.
bool makeParentFolders(const std::string& path, std::string& folder, std::string& reason);

// Writes all `size` bytes, resuming after short or interrupted writes; false
// with errno set when the descriptor refuses them.
bool writeAll(int descriptor, const void* data, std::size_t size);

// A stream buffer over an output file opened by openOutputFile, for writers
// that format through std::ostream. is_open() is false when the open failed
// (errno kept in error()); a failed write makes sync()/overflow report failure.
class OutputFileBuffer : public std::streambuf {
public:
    OutputFileBuffer(const std::string& path, OutputCreation creation);
    // Over a descriptor made for writing elsewhere (a staged output's), which it
    // takes over; -1, with errno set by the failed creation, leaves it not open.
    explicit OutputFileBuffer(int descriptor);
    ~OutputFileBuffer() override;
    OutputFileBuffer(const OutputFileBuffer&) = delete;
    OutputFileBuffer& operator=(const OutputFileBuffer&) = delete;

    bool is_open() const { return m_descriptor >= 0; }
    int error() const { return m_error; }
    // Writes what is buffered and closes; false when any write failed.
    bool close();

protected:
    int_type overflow(int_type ch) override;
    int sync() override;

private:
    bool drain_i();

    int m_descriptor = -1;
    int m_error = 0;
    std::vector<char> m_buffer;
};

}  // namespace pwr
