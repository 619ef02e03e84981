#include "utils/line_reader.h"

#include <cerrno>
#include <cstring>
#include <sstream>

#include "base/log.h"
#include "utils/input_file.h"

namespace pwr {

namespace {

constexpr const char* c_blanks = " \r\t\n";
constexpr int c_pieceSize = 1024;  // fgets reads at most 1,023 characters

template <typename Container>
void readPathLines(const char* path, Container& lines, bool report) {
    if (path == nullptr) {
        return;
    }
    std::string content;
    if (!readInputFile(path, content)) {
        if (report) {
            PW_LOGS(PW_LOG_ERROR) << "could NOT open file " << path << "!" << std::endl;
        }
        return;
    }
    std::istringstream in(content);
    std::string line;
    while (std::getline(in, line)) {
        if (!line.empty()) {
            lines.push_back(line);
        }
    }
}

// How many bytes the last fgets read into `piece`, NUL bytes among them, when the
// piece was filled with newlines before: fgets stops after a newline and writes a NUL
// behind what it read, so the first newline is either the one it read, followed by
// that NUL, or the first fill byte behind that NUL. A piece without one is full.
size_t pieceLength(const char* piece, size_t size) {
    const char* newline = static_cast<const char*>(std::memchr(piece, '\n', size));
    if (newline == nullptr) {
        return size - 1;
    }
    const size_t at = static_cast<size_t>(newline - piece);
    return at + 1 < size && piece[at + 1] == '\0' ? at + 1 : at - 1;
}

// Reads one line in fgets pieces; false on a read error other than end of file.
// A NUL byte is dropped and nothing else: the line keeps what follows it, its line
// end included, so a NUL neither cuts a line nor joins it to the next one.
bool readLine(FILE* stream, std::string& line) {
    char piece[c_pieceSize];
    for (;;) {
        std::memset(piece, '\n', sizeof(piece));
        if (std::fgets(piece, sizeof(piece), stream) == nullptr) {
            return !std::ferror(stream);
        }
        const size_t n = pieceLength(piece, sizeof(piece));
        for (const char* text = piece; text < piece + n;) {
            const char* nul = static_cast<const char*>(std::memchr(text, '\0', static_cast<size_t>(piece + n - text)));
            const char* end = nul != nullptr ? nul : piece + n;
            line.append(text, end);
            text = end + (nul != nullptr ? 1 : 0);
        }
        if (n > 0 && piece[n - 1] == '\n') {
            return true;
        }
    }
}

template <typename Container>
void readStreamLines(FILE* stream, Container& lines) {
    if (stream == nullptr || std::feof(stream)) {
        return;
    }
    do {
        std::string line;
        if (!readLine(stream, line)) {
            return;
        }
        LineReader::trim(line);
        lines.push_back(line);
    } while (!std::feof(stream));
}

}  // namespace

void LineReader::get_all_lines(const char* path, std::vector<std::string>& lines, bool report) {
    readPathLines(path, lines, report);
}

void LineReader::get_all_lines(const char* path, std::deque<std::string>& lines, bool report) {
    readPathLines(path, lines, report);
}

void LineReader::get_all_lines(FILE* stream, std::vector<std::string>& lines) { readStreamLines(stream, lines); }

void LineReader::get_all_lines(FILE* stream, std::deque<std::string>& lines) { readStreamLines(stream, lines); }

int LineReader::getline(FILE* stream, std::string& line, bool trimLine) {
    if (stream == nullptr) {
        PW_LOG(PW_LOG_WARNING, "WARNING: NULL fp in %s:%d!\n", "getline", 197);
        return -1;
    }
    line.clear();
    if (!readLine(stream, line)) {
        return -1;
    }
    if (trimLine) {
        trim(line);
    }
    return static_cast<int>(line.size());
}

void LineReader::trim(std::string& text) {
    const size_t first = text.find_first_not_of(c_blanks);
    if (first == std::string::npos) {
        text.clear();
        return;
    }
    const size_t last = text.find_last_not_of(c_blanks);
    text = text.substr(first, last - first + 1);
}

std::string LineReader::trim(const std::string& text) {
    std::string copy = text;
    trim(copy);
    return copy;
}

void LineReader::strip(std::string& text, char c) {
    std::string kept;
    kept.reserve(text.size());
    for (char ch : text) {
        if (ch != c) kept.push_back(ch);
    }
    text.swap(kept);
}

}  // namespace pwr
