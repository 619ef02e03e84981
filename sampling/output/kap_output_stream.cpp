/*
 * Opens the descriptor first, then wraps it in a stdio stream whose fclose also closes it.
 */
#include "kap_output_stream.h"

#include <unistd.h>

#include <cerrno>

namespace kap {

std::FILE* openOutputStream(const std::string& path, pwr::OutputCreation creation, const char* mode,
                            const pwr::OutputOptions& options) {
    const int descriptor = pwr::openOutputFile(path, creation, options);
    if (descriptor < 0) return nullptr;
    std::FILE* stream = ::fdopen(descriptor, mode);
    if (stream == nullptr) {
        // close() can change errno, so fdopen's error is saved for the caller.
        const int error = errno;
        ::close(descriptor);
        errno = error;
    }
    return stream;
}

}  // namespace kap
