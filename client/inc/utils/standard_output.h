// A program's last check of its standard output. What it printed may still sit
// in the stream's buffer, or may already have been lost (a full device, a
// failing disk): a program whose output did not get out must not end as if it
// had, so it asks here before it chooses its exit status.
#pragma once

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

namespace pwr {

// Flushes standard output. True when everything printed to it was written;
// otherwise false, and `reason` holds the system's reason when this flush
// failed (empty when only an earlier write was lost: its reason is gone).
inline bool standardOutputWritten(std::string& reason) {
    errno = 0;
    const bool flushed = std::fflush(stdout) == 0;
    if (flushed && std::ferror(stdout) == 0) {
        return true;
    }
    reason = !flushed && errno != 0 ? std::strerror(errno) : "";
    return false;
}

// The line that says so: "<what>: <reason>" or, with no reason known, "<what>".
inline std::string withReason(const std::string& what, const std::string& reason) {
    return reason.empty() ? what : what + ": " + reason;
}

}  // namespace pwr
