/*
 * Turns raw text and byte payloads into plain values through free functions that keep no state
 * between calls. The text decoders cut their input at fixed or searched positions, drop or refuse
 * what does not fit, and hand the pieces to the small helpers in the unnamed namespace. The
 * dumpsys decoder looks its level up through wakelockLevel, while the log decoder stores the level
 * text and leaves the lookup to the caller. The payload decoders compare the length first and then
 * read at fixed offsets in host byte order.
 */
#include "wakelock/wakelock_text.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>

namespace pwr {

// A level is an index into this table, so the order of the first five entries fixes the numbers
// wakelockLevel gives out. "Unknown" at index 5 lies outside its search.
const char* const g_wakelockLevelNames[6] = {"PARTIAL_WAKE_LOCK",       "FULL_WAKE_LOCK",
                                             "SCREEN_DIM_WAKE_LOCK",    "SCREEN_BRIGHT_WAKE_LOCK",
                                             "PROXIMITY_SCREEN_OFF_WAKE_LOCK", "Unknown"};
const char* const g_wakelockMaskNames[5] = {"WAKE_LOCK", "WAKE_UNLOCK", "WAKELOCK_TIMEOUT", "WAKELOCK_INITIAL",
                                            "WAKE_UNLOCK_ALL"};

namespace {

constexpr size_t c_aplogSkip = 51;

// Text made of blanks alone gives an empty string, since begin stops at end. The casts are needed
// because isspace is undefined for negative char values.
std::string trimBlanks(const std::string& text) {
    size_t begin = 0;
    size_t end = text.size();
    while (begin < end && std::isspace(static_cast<unsigned char>(text[begin])) != 0) ++begin;
    while (end > begin && std::isspace(static_cast<unsigned char>(text[end - 1])) != 0) --end;
    return text.substr(begin, end - begin);
}

// A number as strtoul reads it with base 0 (0 when the text starts with none).
uint32_t numberOf(const std::string& text) { return static_cast<uint32_t>(std::strtoul(text.c_str(), nullptr, 0)); }

// "<key><int>" as sscanf("<key>%d") reads it; false (value 0) when it does not match.
bool keyedNumber(const std::string& field, const char* key, int32_t& value) {
    // The key must match from the field's first character, and text after the digits is ignored:
    // "PID=500 x" gives 500. A key must not hold a '%', which sscanf would read as a conversion.
    const std::string pattern = std::string(key) + "%d";
    int parsed = 0;
    if (std::sscanf(field.c_str(), pattern.c_str(), &parsed) != 1) {
        value = 0;
        return false;
    }
    value = parsed;
    return true;
}

// memcpy works at any alignment, which the offsets into a payload do not promise. The caller has
// to make sure four bytes are there.
uint32_t u32At(const uint8_t* p) {
    uint32_t v = 0;
    std::memcpy(&v, p, 4);
    return v;
}

std::string textIn(const uint8_t* p, size_t length) {
    // The search is bounded by length, so a field filled to its last byte without a NUL comes back
    // whole.
    const void* nul = std::memchr(p, 0, length);
    return std::string(reinterpret_cast<const char*>(p),
                       nul != nullptr ? static_cast<const uint8_t*>(nul) - p : length);
}

}  // namespace

bool wakelockLevel(const std::string& text, uint32_t& level) {
    for (uint32_t i = 0; i < 5; ++i) {
        const size_t length = std::strlen(g_wakelockLevelNames[i]);
        if (text.compare(0, length, g_wakelockLevelNames[i]) == 0) {
            level = i;
            return true;
        }
    }
    return false;
}

AplogDecode decodeAplogWakelock(const std::string& line, AplogWakelock& out) {
    // Clearing first keeps an earlier line's values out of the result. A Malformed return can
    // still leave operation and the time set, because both are read before the cuts.
    out = AplogWakelock();
    if (line.find("WAKELOCK_") == std::string::npos) return AplogDecode::NotWakelock;
    if (line.find("WAKELOCK_ACQUIRE") != std::string::npos) {
        out.operation = 0;
    } else if (line.find("WAKELOCK_RELEASE") != std::string::npos) {
        out.operation = 1;
    } else {
        return AplogDecode::NoState;
    }
    const size_t stamp = line.find("TIMESTAMP=");
    if (stamp != std::string::npos) {
        const size_t begin = stamp + std::strlen("TIMESTAMP=");
        const size_t comma = line.find(',', begin);
        const std::string time = line.substr(begin, comma == std::string::npos ? std::string::npos : comma - begin);
        out.timeNs = std::strtoull(time.c_str(), nullptr, 10);
        out.hasTime = true;
    }
    if (line.size() < c_aplogSkip) return AplogDecode::Malformed;

    // Six fields, each after the previous field's ',' and one blank; the last runs to the end.
    std::vector<std::string> fields;
    size_t at = c_aplogSkip;
    for (int i = 0; i < 5; ++i) {
        const size_t comma = line.find(',', at);
        // comma + 2 may equal the line's size, which leaves an empty next field; one more and
        // substr would throw. An empty last field counts as an unmatched UID=.
        if (comma == std::string::npos || comma + 2 > line.size()) return AplogDecode::Malformed;
        fields.push_back(line.substr(at, comma - at));
        at = comma + 2;
    }
    fields.push_back(line.substr(at));
    // The keys are removed by length and not compared: "TAG=AudioMix" loses 4 characters and gives
    // "AudioMix", while a bare "TAG=" gives an empty name.
    if (fields[1].size() < 4 || fields[2].size() < 5) return AplogDecode::Malformed;
    out.name = fields[1].substr(4);
    out.levelText = fields[2].substr(5);
    // Adding the results, unlike joining them with &&, runs all three calls, so a COUNT= that
    // fails does not keep pid and uid from being read.
    out.unmatchedNumbers = (keyedNumber(fields[3], "COUNT=", out.count) ? 0 : 1) +
                           (keyedNumber(fields[4], "PID=", out.pid) ? 0 : 1) +
                           (keyedNumber(fields[5], "UID=", out.uid) ? 0 : 1);
    return AplogDecode::Ok;
}

std::vector<DumpsysWakelock> decodeDumpsysWakelocks(const std::string& text) {
    std::vector<DumpsysWakelock> locks;
    std::istringstream lines(text);
    std::string line;
    bool inList = false;
    while (std::getline(lines, line)) {
        if (!inList) {
            if (line.compare(0, std::strlen("Wake Locks: size="), "Wake Locks: size=") != 0) continue;
            // Nothing resets this flag: after the header, each remaining line of the text is tried
            // against the tests below.
            inList = true;
        }
        const size_t first = line.find('\'');
        if (first == std::string::npos) continue;
        const size_t last = line.rfind('\'');
        DumpsysWakelock lock;
        if (last > first) lock.name = line.substr(first + 1, last - first - 1);
        const auto numberAfter = [&line](const char* key, uint32_t& value) {
            const size_t begin = line.find(key);
            if (begin == std::string::npos) return false;
            const size_t from = begin + std::strlen(key);
            const size_t comma = line.find(',', from);
            if (comma == std::string::npos) return false;
            value = numberOf(line.substr(from, comma - from));
            return true;
        };
        if (!numberAfter("uid=", lock.uid) || !numberAfter("pid=", lock.pid)) continue;
        // wakelockLevel compares from the first character, so the indentation before the level has
        // to go first.
        if (!wakelockLevel(trimBlanks(line.substr(0, first)), lock.level)) continue;
        locks.push_back(lock);
    }
    return locks;
}

std::vector<std::string> decodeWakeupSources(const std::string& table, uint32_t column) {
    std::vector<std::string> names;
    std::istringstream lines(table);
    std::string line;
    while (std::getline(lines, line)) {
        std::vector<std::string> columns;
        std::istringstream cells(line);
        std::string cell;
        while (std::getline(cells, cell, '\t')) columns.push_back(cell);
        // A blank line has no columns and therefore ends the table as well. Past this test both
        // columns[0] and columns[column] exist.
        if (columns.size() <= column) break;
        if (columns[column] == "active_since" || columns[column] == "0") continue;
        const std::string& first = columns[0];
        if (first.size() < 4) continue;
        // With column 4 the name loses its first and last character, so a quoted "wlan_rx" comes
        // out bare; the size test above keeps size() - 2 from wrapping. With another column the
        // name ends at its first blank, or is the whole cell when it has none.
        names.push_back(column == 4 ? first.substr(1, first.size() - 2) : first.substr(0, first.find(' ')));
    }
    return names;
}

std::vector<std::pair<uint32_t, std::string>> decodeUidPackages(const std::string& text) {
    std::vector<std::pair<uint32_t, std::string>> entries;
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream words(line);
        std::string package;
        std::string uid;
        if (!(words >> package >> uid)) continue;
        // A second word that is no number still makes an entry, with UID 0. Input order and
        // duplicates are kept.
        entries.emplace_back(numberOf(uid), package);
    }
    return entries;
}

bool decodeTaskPath(const std::string& path, uint32_t& pid, uint32_t& tid) {
    std::vector<std::string> parts;
    std::istringstream split(path);
    std::string part;
    while (std::getline(split, part, '/')) {
        if (!part.empty()) parts.push_back(part);
    }
    // For "/proc/12/task/13" the parts are proc, 12, task and 13, hence indexes 1 and 3 below. The
    // fixed words are not compared, and pid and tid keep their old values on failure.
    if (parts.size() < 4) return false;
    pid = static_cast<uint32_t>(std::strtoul(parts[1].c_str(), nullptr, 0));
    tid = static_cast<uint32_t>(std::strtoul(parts[3].c_str(), nullptr, 0));
    return true;
}

std::string payloadText(const uint8_t* payload, size_t length) {
    if (payload == nullptr) return std::string();
    return textIn(payload, length);
}

bool decodeKernelWakelockEvent(const uint8_t* payload, size_t length, KernelWakelockEvent& out) {
    // Bytes 0-7 hold the timeout, 8-11 the operation, 12-111 the name, 112-115 the pid, 116-119
    // the spare word and 120-135 the process name. A longer payload is accepted and its tail
    // ignored.
    if (payload == nullptr || length < c_kernelWakelockEventSize) return false;
    std::memcpy(&out.timeoutMs, payload, 8);
    out.operation = u32At(payload + 8);
    out.name = textIn(payload + 12, 100);
    out.pid = u32At(payload + 112);
    out.spare = u32At(payload + 116);
    out.processName = textIn(payload + 120, 16);
    return true;
}

bool decodeProcessFork(const uint8_t* payload, size_t length, uint32_t& pid, uint32_t& tid, std::string& name) {
    if (payload == nullptr || length < 8) return false;
    pid = u32At(payload);
    tid = u32At(payload + 4);
    // The name has no fixed size and takes the rest of the payload; at exactly 8 bytes it is
    // empty.
    name = textIn(payload + 8, length - 8);
    return true;
}

bool decodeProcessExit(const uint8_t* payload, size_t length, uint32_t& pid, uint32_t& tid) {
    if (payload == nullptr || length < 8) return false;
    pid = u32At(payload);
    tid = u32At(payload + 4);
    return true;
}

}  // namespace pwr
