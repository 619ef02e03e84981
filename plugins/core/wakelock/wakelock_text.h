// Decoding of the wakelock metric's inputs: Android log lines, dumpsys power
// output, the kernel's wakeup-source table, the UID-to-package list, per-thread
// process-name paths and the kernel-driver collector's wakelock, fork and exit
// tracepoint payloads. All of it is outside input: every cut and offset is
// checked against the text or payload, and what does not fit is refused.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace pwr {

// Lock levels of user-space wakelocks; 5 names the level of kernel wakelocks.
extern const char* const g_wakelockLevelNames[6];
// Names of the wakelock mask values.
extern const char* const g_wakelockMaskNames[5];

// The level whose name `text` begins with; false when none does.
bool wakelockLevel(const std::string& text, uint32_t& level);

struct AplogWakelock {
    uint32_t operation = 0;  // 0 acquire, 1 release
    bool hasTime = false;
    uint64_t timeNs = 0;
    std::string name;
    std::string levelText;
    int32_t count = 0;
    int32_t pid = 0;
    int32_t uid = 0;
    unsigned unmatchedNumbers = 0;  // how many of COUNT=, PID= and UID= did not match (each such number is 0)
};

enum class AplogDecode {
    NotWakelock,  // no "WAKELOCK_" in the line
    NoState,      // neither WAKELOCK_ACQUIRE nor WAKELOCK_RELEASE
    Malformed,    // the fixed cuts do not fit the line
    Ok,
};

// One Android log line: after 51 characters, fields separated by ", ":
// (skipped), 4-character key + name, 5-character key + lock level, COUNT=n,
// PID=n, UID=n; the time is the decimal number strtoull reads from the text
// after "TIMESTAMP=" up to the next ',' (the line has a time when it holds "TIMESTAMP=").
AplogDecode decodeAplogWakelock(const std::string& line, AplogWakelock& out);

struct DumpsysWakelock {
    std::string name;
    uint32_t level = 0;
    uint32_t uid = 0;
    uint32_t pid = 0;
};

// The wake locks listed from the "Wake Locks: size=" line of dumpsys power output:
// "<LEVEL> '<name>' ... (uid=<n>, pid=<n>, ...)": the name lies between the first and
// the last "'" (empty with one), the numbers up to the next ',' as strtoul reads them
// with base 0. Lines without a "'", a known level, or "uid=" and "pid=" each followed
// by a ',' are skipped.
std::vector<DumpsysWakelock> decodeDumpsysWakelocks(const std::string& text);

// Names of the active wakeup sources of the kernel's table (tab-separated
// columns; `column` holds the active-since time; the header and inactive ones
// are skipped; a line with too few columns ends the table).
std::vector<std::string> decodeWakeupSources(const std::string& table, uint32_t column);

// (UID, package) of each "<package> <uid> ..." line, the UID as strtoul reads it with
// base 0; lines of fewer than two words are skipped.
std::vector<std::pair<uint32_t, std::string>> decodeUidPackages(const std::string& text);

// pid and tid of a task path "/proc/<pid>/task/<tid>/<file>": the path's second
// and fourth '/'-separated parts (empty parts skipped), each as strtoul reads it
// with base 0; false for a path of fewer than four parts.
bool decodeTaskPath(const std::string& path, uint32_t& pid, uint32_t& tid);

// The text of a text payload: up to its first NUL, never past its length.
std::string payloadText(const uint8_t* payload, size_t length);

struct KernelWakelockEvent {
    uint64_t timeoutMs = 0;
    uint32_t operation = 0;
    std::string name;
    uint32_t pid = 0;
    uint32_t spare = 0;
    std::string processName;
};
constexpr size_t c_kernelWakelockEventSize = 136;

// The 136-byte wakelock tracepoint payload; false when it is shorter.
bool decodeKernelWakelockEvent(const uint8_t* payload, size_t length, KernelWakelockEvent& out);
// Fork (pid, tid, name) and exit (pid, tid) payloads; false when shorter than 8 bytes.
bool decodeProcessFork(const uint8_t* payload, size_t length, uint32_t& pid, uint32_t& tid, std::string& name);
bool decodeProcessExit(const uint8_t* payload, size_t length, uint32_t& pid, uint32_t& tid);

}  // namespace pwr
