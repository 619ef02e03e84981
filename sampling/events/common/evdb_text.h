// Text helpers of the event database readers shared by the core and uncore
// event libraries: file paths, the version line, tab-separated fields and
// checked number parsing. Database files are outside input, so every number
// is parsed whole and every field length is bounded.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace evdb {

// Longest name, description or other text field kept from a line.
constexpr size_t c_maxField = 511;

// "<dir>/<platform><suffix>", or "" when it exceeds 1024 bytes.
std::string dbPath(const char* dir, const char* prefix, const char* suffix);

// Version of a file whose first line is `line`: the first word of the last
// '-'-separated piece of a '#' line when it starts with 'V' or 'v', else "N/A".
std::string versionOf(const std::string& line);

// Splits at tab, CR and LF; consecutive separators count as one.
std::vector<std::string> splitFields(const std::string& line, bool trim);

// Splits a value list at ',', '"', CR and LF.
std::vector<std::string> splitList(const std::string& text);

std::string trimmed(const std::string& text);

// Whole-text numbers: an optional "0x"/"0X" prefix for base 16 texts; false
// on an empty text, trailing characters or a value above `max`.
bool parseUnsigned(const std::string& text, int base, uint64_t max, uint64_t* out);
bool parseSigned(const std::string& text, int64_t* out);
// Decimal, or hexadecimal with a "0x"/"0X" prefix.
bool parseAuto(const std::string& text, uint64_t max, uint64_t* out);

// Column setters of the database readers: false leaves `out` alone when the
// value is not a whole number of the field's width or the text is too long.
template <typename T>
bool hexInto(const std::string& v, T* out) {
    uint64_t value = 0;
    if (!parseUnsigned(v, 16, static_cast<T>(~T{0}), &value)) {
        return false;
    }
    *out = static_cast<T>(value);
    return true;
}

template <typename T>
bool decInto(const std::string& v, T* out) {
    int64_t value = 0;
    if (!parseSigned(v, &value)) {
        return false;
    }
    *out = static_cast<T>(value);
    return true;
}

bool textInto(const std::string& v, std::string* out);

// Reads one line of any length into `line` (without the newline). False at
// the end of the file.
bool readLine(std::FILE* file, std::string* line);

// The root under which absolute system paths are read (HX_SYSROOT).
std::string sysPath(const std::string& absolutePath);

}  // namespace evdb
