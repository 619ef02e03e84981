// Text helpers of the event database readers.
#include "evdb_text.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace evdb {

// A null part counts as empty but the slash stays, so a null `dir` gives a path directly under the
// root directory.
std::string dbPath(const char* dir, const char* prefix, const char* suffix) {
    std::string path = std::string(dir != nullptr ? dir : "") + "/" + (prefix != nullptr ? prefix : "") +
                       (suffix != nullptr ? suffix : "");
    // A path of 1023 characters passes; from 1024 on the result is empty, which readFile treats as
    // a file it cannot open.
    return path.size() < 1024 ? path : std::string();
}

std::string versionOf(const std::string& line) {
    if (line.empty() || line[0] != '#') {
        return "N/A";
    }
    // Empty pieces do not replace `last`, so a trailing dash is harmless: "# events - V1.2 beta -"
    // ends with " V1.2 beta " and yields "V1.2".
    std::string last;
    size_t start = 0;
    while (start <= line.size()) {
        const size_t end = line.find_first_of("-\n", start);
        const std::string piece = line.substr(start, end == std::string::npos ? std::string::npos : end - start);
        if (!piece.empty()) {
            last = piece;
        }
        if (end == std::string::npos) {
            break;
        }
        start = end + 1;
    }
    const size_t wordStart = last.find_first_not_of(" \t\r");
    if (wordStart == std::string::npos) {
        return "N/A";
    }
    const std::string word = last.substr(wordStart, last.find_first_of(" \t\r", wordStart) - wordStart);
    return !word.empty() && (word[0] == 'V' || word[0] == 'v') ? word : "N/A";
}

std::string trimmed(const std::string& text) {
    const size_t first = text.find_first_not_of(" \t\r\n\v\f");
    if (first == std::string::npos) {
        return std::string();
    }
    return text.substr(first, text.find_last_not_of(" \t\r\n\v\f") - first + 1);
}

// Adjacent separators collapse, but a piece of blanks is kept as an empty string when trimmed. So
// "A\t\tB" gives two fields and moves B one column left, while "A\t \tB" gives three and keeps B
// in place.
static std::vector<std::string> splitAt(const std::string& text, const char* separators, bool trim) {
    std::vector<std::string> out;
    size_t start = 0;
    while (start < text.size()) {
        const size_t end = text.find_first_of(separators, start);
        const size_t stop = end == std::string::npos ? text.size() : end;
        if (stop > start) {
            std::string piece = text.substr(start, stop - start);
            if (trim) {
                piece = trimmed(piece);
            }
            out.push_back(piece);
        }
        start = stop + 1;
    }
    return out;
}

std::vector<std::string> splitFields(const std::string& line, bool trim) { return splitAt(line, "\t\r\n", trim); }

// Unlike splitFields this drops blank pieces, so "0, 1, ,2" gives 0, 1 and 2.
std::vector<std::string> splitList(const std::string& text) {
    std::vector<std::string> out;
    for (const std::string& piece : splitAt(text, ",\"\r\n", true)) {
        if (!piece.empty()) {
            out.push_back(piece);
        }
    }
    return out;
}

bool parseUnsigned(const std::string& text, int base, uint64_t max, uint64_t* out) {
    std::string t = trimmed(text);
    if (base == 16 && t.size() > 2 && t[0] == '0' && (t[1] == 'x' || t[1] == 'X')) {
        t = t.substr(2);
    }
    // strtoull would accept "-1" and wrap it to a huge value, so signs are refused first, also
    // after a removed prefix.
    if (t.empty() || t[0] == '-' || t[0] == '+') {
        return false;
    }
    // strtoull sets errno on overflow but does not clear it on success, so an old error would
    // otherwise reject a good number.
    errno = 0;
    char* end = nullptr;
    const unsigned long long value = std::strtoull(t.c_str(), &end, base);
    if (errno != 0 || end == nullptr || *end != '\0' || value > max) {
        return false;
    }
    *out = value;
    return true;
}

bool parseSigned(const std::string& text, int64_t* out) {
    const std::string t = trimmed(text);
    if (t.empty()) {
        return false;
    }
    errno = 0;
    char* end = nullptr;
    const long long value = std::strtoll(t.c_str(), &end, 10);
    if (errno != 0 || end == nullptr || *end != '\0') {
        return false;
    }
    *out = value;
    return true;
}

// Only the prefix chooses the base: "010" is ten, not octal eight.
bool parseAuto(const std::string& text, uint64_t max, uint64_t* out) {
    const std::string t = trimmed(text);
    const bool hex = t.size() > 1 && t[0] == '0' && (t[1] == 'x' || t[1] == 'X');
    return parseUnsigned(t, hex ? 16 : 10, max, out);
}

// `any` tells an unterminated last line, which is returned, from the real end of the file. An
// empty line returns true with empty text, and a CR stays in the line.
bool readLine(std::FILE* file, std::string* line) {
    line->clear();
    int c;
    bool any = false;
    while ((c = std::fgetc(file)) != EOF) {
        any = true;
        if (c == '\n') {
            return true;
        }
        line->push_back(static_cast<char>(c));
    }
    return any;
}

// An overlong text is refused rather than cut short.
bool textInto(const std::string& v, std::string* out) {
    if (v.size() > c_maxField) {
        return false;
    }
    *out = v;
    return true;
}

std::string sysPath(const std::string& absolutePath) {
    const char* root = std::getenv("HX_SYSROOT");
    std::string prefix = root != nullptr ? root : "";
    // Dropping trailing slashes avoids a double one: "/tmp/root/" with "/sys" gives
    // "/tmp/root/sys", and a root of "/" becomes empty.
    while (!prefix.empty() && prefix.back() == '/') {
        prefix.pop_back();
    }
    return prefix + absolutePath;
}

}  // namespace evdb
