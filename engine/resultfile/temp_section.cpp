/*
 * Creates collector temp files, writes their descriptors and appends finished ones to a result
 * file. appendTempSection() checks the descriptor through a SectionReader before a byte of the
 * section reaches the output, then goes back to the start and copies descriptor and payload
 * together. kernelCopy_i() moves what the kernel will take and copySection_i() the rest; they
 * share the count of bytes left and the positions of both streams, so the second resumes where the
 * first stopped.
 */
#include "resultfile/temp_section.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <memory>

#include "base/log.h"
#include "resultfile/section_reader.h"
#include "utils/file_utils.h"
#include "utils/output_file.h"

namespace pwr {

namespace {

constexpr size_t c_copyPiece = 65536;
// Limit of one copy_file_range() request, 1 GiB; a section of 2.5 GiB therefore needs at least
// three.
constexpr size_t c_largestKernelCopy = size_t{1} << 30;

std::string errorText(int errnum) {
    char text[256] = {};
    pw_strerror(errnum, text, sizeof(text));
    return text;
}

// unique_ptr does not call its deleter for a null pointer, so a failed open never reaches
// fclose().
struct FileCloser {
    void operator()(FILE* f) const { fclose(f); }
};
using FilePtr = std::unique_ptr<FILE, FileCloser>;

// Sets `why` (when given) and fails.
int fail_i(std::string* why, const std::string& text) {
    if (why != nullptr) {
        *why = text;
    }
    return -1;
}

// Copies from the current position of both streams. With 150,000 bytes left it asks for 65,536,
// 65,536 and 18,928; a short read is written as it is and the loop asks again. The output is not
// flushed here, so the last bytes may still be in its buffer on return.
int copySection_i(FILE* in, FILE* output, uint64_t total, const std::string& tempPath, std::string* why) {
    if (total == 0) {
        return 0;
    }
    std::vector<char> piece(c_copyPiece);
    while (total > 0) {
        const size_t want = total < piece.size() ? static_cast<size_t>(total) : piece.size();
        const size_t n = fread(piece.data(), 1, want, in);
        if (n == 0) {
            // The end of the file sets no errno, so it gets a text of its own. It can still occur
            // after the descriptor's check if the file has shrunk since.
            const std::string reason = ferror(in) ? errorText(errno) : "file shorter than its section descriptor";
            PW_LOG(PW_LOG_WARNING, "WARNING: ERROR while reading contents of tmp result %s: %s\n", tempPath.c_str(),
                   reason.c_str());
            return fail_i(why, "the collector file " + tempPath + " cannot be read: " + reason);
        }
        if (fwrite(piece.data(), 1, n, output) != n) {
            const std::string reason = errorText(errno);
            PW_LOG(PW_LOG_WARNING, "WARNING: ERROR while writing contents of tmp result %s to output file: %s\n",
                   tempPath.c_str(), reason.c_str());
            return fail_i(why, reason);
        }
        total -= n;
    }
    return 0;
}

// Lets the kernel copy the section from the temp file (from its start) to the output's
// position, without passing the bytes through this process; both streams are left behind
// the bytes copied and `total` counts the rest. Whatever the kernel does not copy (the
// files do not allow it, an error, an early end) is left to the copy loop, which tells
// the error if there is one. -1 only when the output cannot be flushed or repositioned.
int kernelCopy_i(FILE* in, FILE* output, uint64_t& total, const std::string& tempPath, std::string* why) {
    // The kernel copies between the descriptors beneath the streams, so bytes still in the
    // output's buffer have to reach the file first to keep their place before the section.
    if (fflush(output) != 0) {
        const std::string reason = errorText(errno);
        PW_LOG(PW_LOG_WARNING, "WARNING: ERROR while writing contents of tmp result %s to output file: %s\n",
               tempPath.c_str(), reason.c_str());
        return fail_i(why, reason);
    }
    const off_t outputAt = ftello(output);
    if (outputAt < 0) {
        return 0;  // not a seekable file: the copy loop writes it
    }
    // With explicit offsets the kernel advances these variables and leaves the descriptors' own
    // positions alone, so what the reader has buffered from the input does not matter.
    loff_t inAt = 0;
    loff_t outAt = outputAt;
    while (total > 0) {
        const size_t want = total < c_largestKernelCopy ? static_cast<size_t>(total) : c_largestKernelCopy;
        const ssize_t n = copy_file_range(fileno(in), &inAt, fileno(output), &outAt, want, 0);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            break;
        }
        total -= static_cast<uint64_t>(n);
    }
    // Brings both streams to where the kernel stopped, also when it copied nothing: after 1 GiB of
    // a 1.5 GiB section the copy loop goes on at 1 GiB.
    if (fseeko(in, static_cast<off_t>(inAt), SEEK_SET) != 0 || fseeko(output, static_cast<off_t>(outAt), SEEK_SET) != 0) {
        const std::string reason = errorText(errno);
        PW_LOG(PW_LOG_WARNING, "WARNING: ERROR while writing contents of tmp result %s to output file: %s\n",
               tempPath.c_str(), reason.c_str());
        return fail_i(why, reason);
    }
    return 0;
}

}  // namespace

FILE* createCollectorTempFile(const std::string& directory, const std::string& collectorName, std::string& path,
                              TempPath& registration) {
    // The directory is joined as given and must end in a slash: "/tmp/" and "cpu" make
    // "/tmp/cpu_tmp.XXXXXX". The caller's path and registration are set only on success.
    std::string name = directory + collectorName + "_tmp.XXXXXX";
    TempPath made;
    const int fd = createRegisteredFile(name, 0, made);
    if (fd < 0) {
        return nullptr;
    }
    FILE* file = fdopen(fd, "wb");
    if (file == nullptr) {
        // close() and unlink() may change errno, which the caller is to find as fdopen() left it.
        const int errnum = errno;
        close(fd);
        unlink(name.c_str());
        errno = errnum;
        return nullptr;
    }
    registration = std::move(made);
    path = name;
    return file;
}

int writeCollectionDescriptor(FILE* file, const CollectionDescriptor& descriptor) {
    uint8_t raw[c_collectionDescriptorSize];
    descriptor.encode(raw);
    return fwrite(raw, 1, sizeof(raw), file) == sizeof(raw) ? 0 : -1;
}

int appendTempSection(FILE* output, const std::string& tempPath, std::string* why) {
    const int fd = open(tempPath.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    // A forked child's exit would move the read position it shares (utils/input_file.h).
    keepFromForkedChildren(fd);
    // On success the stream owns the descriptor; otherwise it is closed by hand below.
    FilePtr in(fd >= 0 ? fdopen(fd, "rb") : nullptr);
    if (!in) {
        const int errnum = errno;
        if (fd >= 0) {
            close(fd);
        }
        PW_LOG(PW_LOG_WARNING, "WARNING: ERROR opening tmp result file %s: %s\n", tempPath.c_str(),
               errorText(errnum).c_str());
        return fail_i(why, "the collector file " + tempPath + " cannot be opened: " + errorText(errnum));
    }
    SectionReader reader(in.get());
    CollectionDescriptor descriptor;
    const int got = reader.readDescriptor(descriptor);
    if (got == 0) {
        PW_LOG(PW_LOG_WARNING, "WARNING: EOF while reading result file?!\n");
        return fail_i(why, "the collector file " + tempPath + " holds no whole section descriptor");
    }
    if (got < 0) {
        PW_LOG(PW_LOG_WARNING, "WARNING: ERROR reading in section descriptor of tmp result file %s: %s\n",
               tempPath.c_str(), reader.error().c_str());
        return fail_i(why, "the collector file " + tempPath + ": " + reader.error());
    }
    if (descriptor.sortingLevel == SORTING_NONE) {
        PW_LOG(PW_LOG_WARNING,
               "WARNING: collector section in tmp result file %s is unsorted and doesn't meet MIN sorting "
               "requirements\n",
               tempPath.c_str());
        return fail_i(why, "the collector file " + tempPath + " is unsorted");
    }
    if (descriptor.sortingLevel > SORTING_GLOBAL) {
        PW_LOG(PW_LOG_WARNING, "WARNING: invalid sorting description %d stored in tmp result file: %s\n",
               descriptor.sortingLevel, tempPath.c_str());
        return fail_i(why, "the collector file " + tempPath + " has the invalid sorting level " +
                               std::to_string(descriptor.sortingLevel));
    }
    // The descriptor is copied along with the records, so the copy starts at byte 0.
    // copySection_i() relies on this position when the output cannot seek, as kernelCopy_i() then
    // leaves the input untouched.
    if (!reader.seek(0)) {
        const std::string reason = errorText(errno);
        PW_LOG(PW_LOG_WARNING, "WARNING: ERROR seeking back to begin of tmp result file %s: %s\n", tempPath.c_str(),
               reason.c_str());
        return fail_i(why, "the collector file " + tempPath + " cannot be read from its start: " + reason);
    }
    // A payload of 100 bytes makes 147; whatever follows it in the temp file is not copied. The
    // sum cannot wrap, as readDescriptor() has refused a count beyond the end of the file.
    uint64_t total = c_collectionDescriptorSize + descriptor.byteCount;
    if (kernelCopy_i(in.get(), output, total, tempPath, why) != 0) {
        return -1;
    }
    return copySection_i(in.get(), output, total, tempPath, why);
}

}  // namespace pwr
