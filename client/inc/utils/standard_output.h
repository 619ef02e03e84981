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

// The reason of the first flush of standard output that failed, 0 while none has:
// a program that flushes as it goes keeps it for the line it ends with.
inline int g_standardOutputError = 0;

// Flushes standard output, keeping the reason when this is the first flush that failed.
inline void flushStandardOutput() {
    errno = 0;
    if (std::fflush(stdout) != 0 && g_standardOutputError == 0) {
        g_standardOutputError = errno;
    }
}

// Flushes standard output. True when everything printed to it was written;
// otherwise false, and `reason` holds the system's reason when one of the
// flushes failed (empty when only a write was lost: its reason is gone).
inline bool standardOutputWritten(std::string& reason) {
    flushStandardOutput();
    if (std::ferror(stdout) == 0) {
        return true;
    }
    reason = g_standardOutputError != 0 ? std::strerror(g_standardOutputError) : "";
    return false;
}

// The line that says so: "<what>: <reason>" or, with no reason known, "<what>".
inline std::string withReason(const std::string& what, const std::string& reason) {
    return reason.empty() ? what : what + ": " + reason;
}

}  // namespace pwr
