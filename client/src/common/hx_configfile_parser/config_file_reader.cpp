// Line loop and line splitting of the engine's configuration files.
#include "hx_configfile_parser/config_file_reader.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include <unistd.h>

#include "base/log.h"
#include "utils/input_file.h"

namespace pwr {

namespace {
// The carriage return belongs to the set so that files with CRLF line ends parse like the others:
// the line is cut at "\n" and the "\r" left at its end is trimmed as a blank.
const char* const c_whitespace = " \n\r\t";
// Bytes of the file read at a time.
constexpr std::size_t c_readPieceBytes = 64 * 1024;
}

void logConfigLine(int level, const std::string& text) {
    if (level > PW_LOG_FATAL && !logEnabled(level)) {
        return;
    }
    LogLine line(logTarget(level), level);
    line.stream() << logLevelWord(level) << ": " << text << std::endl;
}

namespace {

// Closes a descriptor when the read loop is left.
class FdCloser {
public:
    explicit FdCloser(int fd) : m_fd(fd) {}
    // Copying is deleted because each object closes its descriptor on destruction, so a copy would
    // close the same number twice.
    FdCloser(const FdCloser&) = delete;
    FdCloser& operator=(const FdCloser&) = delete;
    ~FdCloser() { ::close(m_fd); }

private:
    int m_fd;
};

void reportOpenFailure(const std::string& path, const std::string& why) {
    // errno must still hold the error of the failed open or read on entry. It is read before the
    // first fprintf, which may change it. A missing file gets the first line only, without the
    // reason.
    const bool missing = errno == ENOENT;
    std::fprintf(stderr, "Error opening config file %s\n", path.c_str());
    if (!missing) {
        std::fprintf(stderr, "Error: %s\n", why.c_str());
    }
}

}  // namespace

// The file is read in pieces and its whole lines are parsed piece by piece: a
// line cut by a piece's end waits in `carry`. No buffer of the file's size is
// taken from the heap.
int ConfigFileReader::parse(const std::string& path) {
    std::string why;
    const int fd = openInputFile(path, &why);
    if (fd < 0) {
        reportOpenFailure(path, why);
        return -1;
    }
    // Built only once fd is known to be valid, and outside the try block, so every return below
    // and the catch path close the file.
    const FdCloser closer(fd);
    int result = 0;
    try {
        std::string carry;
        char piece[c_readPieceBytes];
        for (;;) {
            const ssize_t n = ::read(fd, piece, sizeof(piece));
            // A signal interrupted the read before any data came; the read is repeated and `carry`
            // keeps its partial line.
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n < 0) {
                // Building the text may change errno, so it is saved here and put back for
                // reportOpenFailure, which decides by it whether to print the reason.
                const int errnum = errno;
                why = path + ": " + std::strerror(errnum);
                errno = errnum;
                reportOpenFailure(path, why);
                return -1;
            }
            if (n == 0) {
                break;
            }
            const std::string_view chunk(piece, static_cast<std::size_t>(n));
            const std::size_t lastEnd = chunk.rfind('\n');
            // No line ends in this piece, so all of it joins `carry`. A line longer than several
            // pieces grows there until its end arrives.
            if (lastEnd == std::string_view::npos) {
                carry.append(chunk.data(), chunk.size());
                continue;
            }
            std::size_t begin = 0;
            if (!carry.empty()) {
                // The find cannot fail, since lastEnd showed that the piece has a line end. With
                // carry "A_B" and piece "_C_D_E=1\nX_", begin becomes 9, carry is parsed as
                // "A_B_C_D_E=1\n", the middle part is empty and "X_" becomes the new carry.
                begin = chunk.find('\n') + 1;
                carry.append(chunk.data(), begin);
                result = parse_i(carry);
                carry.clear();
            }
            if (result == 0) {
                result = parse_i(chunk.substr(begin, lastEnd + 1 - begin));
            }
            if (result != 0) {
                break;
            }
            carry.assign(chunk.data() + lastEnd + 1, chunk.size() - lastEnd - 1);
        }
        // A last line without a line end is still waiting in `carry` when the file ends.
        if (result == 0 && !carry.empty()) {
            result = parse_i(carry);
        }
    } catch (const std::string& text) {
        // Reached when parse_i throws for a line that cannot be split. This path reports through
        // the log alone, while a line refused by a rule also gets the stderr message below.
        logConfigLine(PW_LOG_ERROR, "EXCEPTION CAUGHT: " + text);
        return -1;
    }
    if (result != 0) {
        std::fprintf(stderr, "ERROR parsing config file %s\n", path.c_str());
        return -1;
    }
    return 0;
}

void ConfigFileReader::strip_comment_i(std::string& line) {
    const auto hash = line.find('#');
    if (hash != std::string::npos) {
        line.erase(hash);
    }
}

void ConfigFileReader::strip_whitespace_i(std::string& line) {
    const auto first = line.find_first_not_of(c_whitespace);
    if (first == std::string::npos) {
        line.clear();
        return;
    }
    line.erase(line.find_last_not_of(c_whitespace) + 1);
    line.erase(0, first);
}

int ConfigFileReader::parse_i(std::string_view text) {
    const std::string_view whitespace(c_whitespace);
    std::vector<std::string> tokens;
    std::size_t next = 0;
    while (next < text.size()) {
        // Without a further "\n", find gives npos and min turns it into the text's size; next then
        // lies past the end and the loop stops.
        const std::size_t end = std::min(text.find('\n', next), text.size());
        std::string_view view = text.substr(next, end - next);
        next = end + 1;
        // The comment goes before the blanks are trimmed, so that the blanks in front of "#" go
        // too.
        view = view.substr(0, view.find('#'));
        const std::size_t first = view.find_first_not_of(whitespace);
        if (first == std::string_view::npos) {
            continue;
        }
        view = view.substr(first, view.find_last_not_of(whitespace) - first + 1);
        if (!splitLine_i(view, tokens)) {
            throw "ERROR parsing line " + std::string(view);
        }
        // Starts at the first token again for each line; lineRule takes it by reference and may
        // move it.
        std::size_t currToken = 0;
        if (lineRule(tokens, currToken) != 0) {
            logConfigLine(PW_LOG_ERROR, "ERROR parsing line " + std::string(view));
            return -1;
        }
    }
    return 0;
}

bool ConfigFileReader::splitLine_i(std::string_view line, std::vector<std::string>& tokens) {
    constexpr std::size_t c_tokenCount = 6;
    tokens.resize(c_tokenCount);
    std::size_t from = 0;
    for (std::size_t index = 0; index + 1 < c_tokenCount; ++index) {
        // The first four separators are "_" and the fifth is "=". Extra underscores therefore stay
        // in the fifth token and extra "=" in the sixth: "A_B_C_D_E_F=G=H" ends with "E_F" and
        // "G=H". On failure the entries before the missing separator are already overwritten.
        const std::size_t at = line.find(index + 2 < c_tokenCount ? '_' : '=', from);
        if (at == std::string_view::npos) {
            return false;
        }
        tokens[index].assign(line.data() + from, at - from);
        from = at + 1;
    }
    tokens[c_tokenCount - 1].assign(line.data() + from, line.size() - from);
    return true;
}

void ConfigFileReader::logCallFailure_i(const char* name) const {
    PW_LOG_TAG(m_logTag, PW_LOG_WARNING, "WARNING: ERROR calling function \"%s\"\n", name);
}

}  // namespace pwr
